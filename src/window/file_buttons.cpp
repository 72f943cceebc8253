#include "window/file_buttons.h"

#include <utility>

#include "rulefile/dialogs.h"
#include "rules/keystring.h"
#include "toolkit/toolkit.h"
#include "window/layout.h"

void onSave() {
  const std::string path = askSavePath();
  if (path.empty()) return;
  saveKeyStrings(path, keyStrings,
                 {isChecked(strumCheckBox), getText(strumField), getText(timerField)});
}

void onLoad() {
  const std::string path = askLoadPath();
  if (!path.empty()) loadRulesFrom(path);
}

void loadRulesFrom(const std::string& path) {
  std::optional<RuleFileContents> file = loadKeyStrings(path);
  if (!file) return;
  // The rules being discarded must not leave a key held down for good.
  keyStrings.visit([](const KeyString& rule) { releaseHeldKey(rule); });
  keyStrings.replace(std::move(file->rules));

  listClear(ruleCombo);
  const int n = static_cast<int>(keyStrings.count());
  for (int i = 0; i < n; ++i) {
    if (endRequested()) return;  // the program ends once back in its loop
    listAdd(ruleCombo, keyStrings[static_cast<std::size_t>(i)].name);
  }
  if (n > 0) {
    listSelect(ruleCombo, n - 1);
    keyStrings[static_cast<std::size_t>(n - 1)].set();
  }
  setChecked(strumCheckBox, file->settings.strumChecked);
  setText(strumField, file->settings.strumText);
  setText(timerField, file->settings.timerText);
}
