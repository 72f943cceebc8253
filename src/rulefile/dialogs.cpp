#include "rulefile/dialogs.h"

#include "toolkit/toolkit.h"

namespace {

const char kFilterName[] = "Text Files";
const char kExtension[] = "txt";

}  // namespace

std::string askSavePath() {
  return saveFileDialog("Save As", kFilterName, kExtension);
}

std::string askLoadPath() {
  return openFileDialog("Load item", kFilterName, kExtension);
}

void saveKeyStrings(const std::string& path, const RuleList& rules,
                    const RuleFileSettings& settings) {
  if (!writeRuleFile(path, rules, settings)) messageBox("Could not save file");
}

std::optional<RuleFileContents> loadKeyStrings(const std::string& path) {
  std::optional<RuleFileContents> file = readRuleFile(path);
  if (!file) messageBox("Could not load file");
  return file;
}
