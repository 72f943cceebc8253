#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>

#include "toolkit/toolkit.h"

// The main window's controls, in creation order; each gets its id when the window is built.
inline ControlId ruleCombo, xLabel, xField, yLabel, yField, keyCombo, modeLabel, modeCombo, rLabel,
    rField, rCheckBox, rCheckLabel, rModeCombo, rSwatch, colourSwatch, gLabel, gField, gCheckBox,
    gCheckLabel, gModeCombo, gSwatch, bLabel, bField, bCheckBox, bCheckLabel, bModeCombo, bSwatch,
    newButton, delButton, modButton, saveButton, loadButton, strumLabel, strumCheckBox, strumField,
    timerLabel, timerField, statusPanel;

struct ControlRow {
  ControlId* name;
  ControlKind kind;
  int x, y, w, h;
  const char* text;
  std::initializer_list<const char*> items;

  int centreX() const { return x + w / 2; }
  int centreY() const { return y + h / 2; }
};

// Positions are in the panel's client coordinates. modeCombo reaches one pixel past the
// panel's right edge and the bottom row one pixel below it; they stand as laid out.
inline const ControlRow kLayout[] = {
    {&ruleCombo, ControlKind::DropDown, 0, 1, 100, 20, "", {}},
    {&xLabel, ControlKind::Label, 100, 3, 15, 16, "X:", {}},
    {&xField, ControlKind::TextField, 115, 1, 25, 20, "", {}},
    {&yLabel, ControlKind::Label, 140, 3, 15, 16, "Y:", {}},
    {&yField, ControlKind::TextField, 155, 1, 25, 20, "", {}},
    {&keyCombo, ControlKind::DropDown, 0, 21, 100, 20, "", {}},
    {&modeLabel, ControlKind::Label, 100, 23, 32, 16, "Mode:", {}},
    {&modeCombo, ControlKind::DropDown, 132, 21, 49, 20, "", {"Up+Down", "Down", "Up"}},
    {&rLabel, ControlKind::Label, 0, 43, 15, 16, "R:", {}},
    {&rField, ControlKind::TextField, 15, 41, 25, 20, "", {}},
    {&rCheckBox, ControlKind::CheckBox, 40, 44, 15, 15, "", {}},
    {&rCheckLabel, ControlKind::Label, 55, 43, 36, 16, "Check:", {}},
    {&rModeCombo, ControlKind::DropDown, 91, 41, 44, 20, "", {"=", "x<", "x>", "<>"}},
    {&rSwatch, ControlKind::ColourPanel, 135, 41, 20, 20, "", {}},
    {&colourSwatch, ControlKind::ColourPanel, 155, 41, 20, 60, "", {}},
    {&gLabel, ControlKind::Label, 0, 63, 15, 16, "G:", {}},
    {&gField, ControlKind::TextField, 15, 61, 25, 20, "", {}},
    {&gCheckBox, ControlKind::CheckBox, 40, 64, 15, 15, "", {}},
    {&gCheckLabel, ControlKind::Label, 55, 63, 36, 16, "Check:", {}},
    {&gModeCombo, ControlKind::DropDown, 91, 61, 44, 20, "", {"=", "<", ">", "<>"}},
    {&gSwatch, ControlKind::ColourPanel, 135, 61, 20, 20, "", {}},
    {&bLabel, ControlKind::Label, 0, 83, 15, 16, "B:", {}},
    {&bField, ControlKind::TextField, 15, 81, 25, 20, "", {}},
    {&bCheckBox, ControlKind::CheckBox, 40, 84, 15, 15, "", {}},
    {&bCheckLabel, ControlKind::Label, 55, 83, 36, 16, "Check:", {}},
    {&bModeCombo, ControlKind::DropDown, 91, 81, 44, 20, "", {"=", "<", ">", "<>"}},
    {&bSwatch, ControlKind::ColourPanel, 135, 81, 20, 20, "", {}},
    {&newButton, ControlKind::Button, 0, 101, 40, 20, "New", {}},
    {&delButton, ControlKind::Button, 40, 101, 40, 20, "Del", {}},
    {&modButton, ControlKind::Button, 80, 101, 40, 20, "Mod", {}},
    {&saveButton, ControlKind::Button, 120, 101, 20, 20, "S", {}},
    {&loadButton, ControlKind::Button, 140, 101, 20, 20, "L", {}},
    {&strumLabel, ControlKind::Label, 0, 123, 30, 16, "Strum:", {}},
    {&strumCheckBox, ControlKind::CheckBox, 30, 123, 15, 15, "", {}},
    {&strumField, ControlKind::TextField, 45, 121, 25, 20, "", {}},
    {&timerLabel, ControlKind::Label, 70, 123, 40, 16, "EVtimer:", {}},
    {&timerField, ControlKind::TextField, 110, 121, 30, 20, "50", {}},
    {&statusPanel, ControlKind::ColourPanel, 140, 121, 20, 20, "", {}},
};

// The row of a control, by its name (&newButton).
inline const ControlRow& layoutRow(const ControlId& name) {
  for (const ControlRow& row : kLayout)
    if (row.name == &name) return row;
  return kLayout[0];
}

// A control's place in creation order (its row in kLayout), -1 for none: how tests that see
// only the native windows find a control.
inline int layoutIndex(const ControlId& name) {
  for (std::size_t i = 0; i < std::size(kLayout); ++i)
    if (kLayout[i].name == &name) return static_cast<int>(i);
  return -1;
}

constexpr int kClientWidth = 180;
constexpr int kClientHeight = 140;

// Builds the window "SERVER" centred on the primary screen with every control in place,
// its minimize box added, timerField at "50" and the indicator red.
void buildMainWindow();

void showStopped();  // statusPanel red
void showRunning();  // statusPanel green
