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
  // A termination request ends a long load: the program ends once it is back in its loop.
  std::optional<RuleFileContents> file = readRuleFile(path, endRequested);
  if (!file && !endRequested()) messageBox("Could not load file");
  return file;
}
