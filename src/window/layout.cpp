#include "window/layout.h"

#include <initializer_list>

#include "desktop/desktop.h"

ControlId ruleCombo, xLabel, xField, yLabel, yField, keyCombo, modeLabel, modeCombo, rLabel, rField,
    rCheckBox, rCheckLabel, rModeCombo, rSwatch, colourSwatch, gLabel, gField, gCheckBox,
    gCheckLabel, gModeCombo, gSwatch, bLabel, bField, bCheckBox, bCheckLabel, bModeCombo, bSwatch,
    newButton, delButton, modButton, saveButton, loadButton, strumLabel, strumCheckBox, strumField,
    timerLabel, timerField, statusPanel;

namespace {

using K = ControlKind;

struct ControlRow {
  ControlId* name;
  ControlKind kind;
  int x, y, w, h;
  const char* text;
  std::initializer_list<const char*> items;
};

// Positions are in the panel's client coordinates. modeCombo reaches one pixel past the
// panel's right edge and the bottom row one pixel below it; they stand as laid out.
const ControlRow kLayout[] = {
    {&ruleCombo, K::DropDown, 0, 1, 100, 20, "", {}},
    {&xLabel, K::Label, 100, 3, 15, 16, "X:", {}},
    {&xField, K::TextField, 115, 1, 25, 20, "", {}},
    {&yLabel, K::Label, 140, 3, 15, 16, "Y:", {}},
    {&yField, K::TextField, 155, 1, 25, 20, "", {}},
    {&keyCombo, K::DropDown, 0, 21, 100, 20, "", {}},
    {&modeLabel, K::Label, 100, 23, 32, 16, "Mode:", {}},
    {&modeCombo, K::DropDown, 132, 21, 49, 20, "", {"Up+Down", "Down", "Up"}},
    {&rLabel, K::Label, 0, 43, 15, 16, "R:", {}},
    {&rField, K::TextField, 15, 41, 25, 20, "", {}},
    {&rCheckBox, K::CheckBox, 40, 44, 15, 15, "", {}},
    {&rCheckLabel, K::Label, 55, 43, 36, 16, "Check:", {}},
    {&rModeCombo, K::DropDown, 91, 41, 44, 20, "", {"=", "x<", "x>", "<>"}},
    {&rSwatch, K::ColourPanel, 135, 41, 20, 20, "", {}},
    {&colourSwatch, K::ColourPanel, 155, 41, 20, 60, "", {}},
    {&gLabel, K::Label, 0, 63, 15, 16, "G:", {}},
    {&gField, K::TextField, 15, 61, 25, 20, "", {}},
    {&gCheckBox, K::CheckBox, 40, 64, 15, 15, "", {}},
    {&gCheckLabel, K::Label, 55, 63, 36, 16, "Check:", {}},
    {&gModeCombo, K::DropDown, 91, 61, 44, 20, "", {"=", "<", ">", "<>"}},
    {&gSwatch, K::ColourPanel, 135, 61, 20, 20, "", {}},
    {&bLabel, K::Label, 0, 83, 15, 16, "B:", {}},
    {&bField, K::TextField, 15, 81, 25, 20, "", {}},
    {&bCheckBox, K::CheckBox, 40, 84, 15, 15, "", {}},
    {&bCheckLabel, K::Label, 55, 83, 36, 16, "Check:", {}},
    {&bModeCombo, K::DropDown, 91, 81, 44, 20, "", {"=", "<", ">", "<>"}},
    {&bSwatch, K::ColourPanel, 135, 81, 20, 20, "", {}},
    {&newButton, K::Button, 0, 101, 40, 20, "New", {}},
    {&delButton, K::Button, 40, 101, 40, 20, "Del", {}},
    {&modButton, K::Button, 80, 101, 40, 20, "Mod", {}},
    {&saveButton, K::Button, 120, 101, 20, 20, "S", {}},
    {&loadButton, K::Button, 140, 101, 20, 20, "L", {}},
    {&strumLabel, K::Label, 0, 123, 30, 16, "Strum:", {}},
    {&strumCheckBox, K::CheckBox, 30, 123, 15, 15, "", {}},
    {&strumField, K::TextField, 45, 121, 25, 20, "", {}},
    {&timerLabel, K::Label, 70, 123, 40, 16, "EVtimer:", {}},
    {&timerField, K::TextField, 110, 121, 30, 20, "50", {}},
    {&statusPanel, K::ColourPanel, 140, 121, 20, 20, "", {}},
};

}  // namespace

void buildMainWindow() {
  const ScreenSize screen = primaryScreenSize();
  createMainWindow("SERVER", (screen.width - kClientWidth) / 2, (screen.height - kClientHeight) / 2,
                   kClientWidth, kClientHeight);
  addWindowButtons(mainWindowHandle(), WindowButtons::kMinimize);
  refreshFrame();
  for (const ControlRow& row : kLayout) {
    *row.name = createControl(row.kind, row.x, row.y, row.w, row.h, row.text);
    for (const char* item : row.items) listAdd(*row.name, item);
  }
  showStopped();
}

void showStopped() {
  setColour(statusPanel, 255, 0, 0);
}
void showRunning() {
  setColour(statusPanel, 0, 255, 0);
}
