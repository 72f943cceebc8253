#include "rulefile/dialogs.h"

#include "rulefile/rulefile.h"
#include "toolkit/toolkit.h"
#include "window/layout.h"

namespace {

const char kFilterName[] = "Text Files";
const char kExtension[] = "txt";

}  // namespace

void saveKeyStrings(const std::string& path) {
  const RuleFileSettings settings{isChecked(strumCheckBox), getText(strumField),
                                  getText(timerField)};
  if (!writeRuleFile(path, keyStrings, settings)) messageBox("Could not save file");
}

void loadKeyStrings(const std::string& path) {
  std::optional<RuleFileContents> file = readRuleFile(path);
  if (!file) {
    messageBox("Could not load file");
    return;
  }
  // The rules being discarded must not leave a key held down for good.
  keyStrings.visit([](const KeyString& rule) { releaseHeldKey(rule); });
  keyStrings.replace(std::move(file->rules));

  listClear(ruleCombo);
  const int n = static_cast<int>(keyStrings.count());
  for (int i = 0; i < n; ++i) listAdd(ruleCombo, keyStrings[static_cast<std::size_t>(i)].name);
  if (n > 0) {
    listSelect(ruleCombo, n - 1);
    keyStrings[static_cast<std::size_t>(n - 1)].set();
  }
  setChecked(strumCheckBox, file->settings.strumChecked);
  setText(strumField, file->settings.strumText);
  setText(timerField, file->settings.timerText);
}

void onSave() {
  const std::string path = saveFileDialog("Save As", kFilterName, kExtension);
  if (!path.empty()) saveKeyStrings(path);
}

void onLoad() {
  const std::string path = openFileDialog("Load item", kFilterName, kExtension);
  if (!path.empty()) loadKeyStrings(path);
}
