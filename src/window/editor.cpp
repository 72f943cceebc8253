#include "window/editor.h"

#include <algorithm>
#include <memory>

#include "common/text.h"
#include "desktop/desktop.h"
#include "rules/keystring.h"
#include "toolkit/toolkit.h"
#include "window/keytable.h"
#include "window/layout.h"

namespace {

bool isEntry(ControlId list, std::int32_t index) {
  return index >= 0 && index < listCount(list);
}

// The selected entry; a list with none selected counts as entry 0.
std::int32_t selectedOrFirst(ControlId list) {
  return std::max(listSelected(list), 0);
}

// Swatches show thresholds outside 0 to 255 at the nearest end of the range.
int swatchLevel(std::int32_t threshold) {
  return std::clamp(threshold, 0, 255);
}

// The selected rule's position, or -1 when no rule is selected.
int selectedRule() {
  const int s = listSelected(ruleCombo);
  return s >= 0 && static_cast<std::size_t>(s) < keyStrings.count() ? s : -1;
}

}  // namespace

void KeyString::set() {
  if (isEntry(ruleCombo, ID)) listRewrite(ruleCombo, ID, name);
  setText(xField, toText(x));
  setText(yField, toText(y));
  // A stored position that is no entry of its list (a rule file's) shows no selection.
  listSelect(keyCombo, isEntry(keyCombo, keyIndex) ? keyIndex : -1);
  listSelect(modeCombo, isEntry(modeCombo, mode) ? mode : -1);

  struct Channel {
    ControlId field, checkBox, modeList;
    std::int32_t threshold, check, comparison;
  };
  for (const Channel& c : {Channel{rField, rCheckBox, rModeCombo, R, Rcheck, Rcheckmode},
                           Channel{gField, gCheckBox, gModeCombo, G, Gcheck, Gcheckmode},
                           Channel{bField, bCheckBox, bModeCombo, B, Bcheck, Bcheckmode}}) {
    setText(c.field, toText(c.threshold));
    setChecked(c.checkBox, c.check != 0);
    listSelect(c.modeList, isEntry(c.modeList, c.comparison) ? c.comparison : -1);
  }

  const int r = swatchLevel(R), g = swatchLevel(G), b = swatchLevel(B);
  setColour(colourSwatch, r, g, b);
  setColour(rSwatch, r, 0, 0);
  setColour(gSwatch, 0, g, 0);
  setColour(bSwatch, 0, 0, b);
}

void KeyString::modify() {
  if (isEntry(ruleCombo, ID)) name = listText(ruleCombo, ID);
  x = toInt(getText(xField));
  y = toInt(getText(yField));
  keyIndex = selectedOrFirst(keyCombo);
  const std::int32_t key =
      static_cast<std::size_t>(keyIndex) < vkCodes.size() ? vkCodes[keyIndex] : 0;
  // A held key that the rule no longer names would never be released: release it now. The
  // rule stays in its held state, so its later release goes to the new key.
  if (holdsKey(*this) && (key & 0xFF) != (VKkey & 0xFF)) sendKeyInput(VKkey, true);
  VKkey = key;
  mode = selectedOrFirst(modeCombo);
  R = toInt(getText(rField));
  Rcheck = isChecked(rCheckBox) ? 1 : 0;
  Rcheckmode = selectedOrFirst(rModeCombo);
  G = toInt(getText(gField));
  Gcheck = isChecked(gCheckBox) ? 1 : 0;
  Gcheckmode = selectedOrFirst(gModeCombo);
  B = toInt(getText(bField));
  Bcheck = isChecked(bCheckBox) ? 1 : 0;
  Bcheckmode = selectedOrFirst(bModeCombo);
  rgbChecksum = Rcheck + Gcheck + Bcheck;
}

void KeyString::createnew() {
  KeyString& rule = keyStrings.append(std::make_unique<KeyString>());
  const auto n = static_cast<std::int32_t>(keyStrings.count());
  rule.name = "KeyString_" + toText(n);
  rule.Rcheck = rule.Gcheck = rule.Bcheck = 1;
  rule.rgbChecksum = 3;
  listAdd(ruleCombo, rule.name);
  listSelect(ruleCombo, n - 1);
  rule.set();
}

void deleteRule(std::size_t s) {
  releaseHeldKey(keyStrings[s]);
  keyStrings.remove(s);
  listRemove(ruleCombo, static_cast<int>(s));
  if (listCount(ruleCombo) > 0) listSelect(ruleCombo, 0);
}

void onRuleChosen() {
  const int s = selectedRule();
  if (s >= 0) keyStrings[static_cast<std::size_t>(s)].set();
}

void onNew() {
  KeyString::createnew();
}

void onMod() {
  const int s = selectedRule();
  if (s >= 0) keyStrings[static_cast<std::size_t>(s)].modify();
}

void onDel() {
  const int s = selectedRule();
  if (s >= 0) deleteRule(static_cast<std::size_t>(s));
}
