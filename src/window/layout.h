#pragma once

#include "toolkit/toolkit.h"

// The main window's controls, in creation order.
extern ControlId ruleCombo, xLabel, xField, yLabel, yField, keyCombo, modeLabel, modeCombo, rLabel,
    rField, rCheckBox, rCheckLabel, rModeCombo, rSwatch, colourSwatch, gLabel, gField, gCheckBox,
    gCheckLabel, gModeCombo, gSwatch, bLabel, bField, bCheckBox, bCheckLabel, bModeCombo, bSwatch,
    newButton, delButton, modButton, saveButton, loadButton, strumLabel, strumCheckBox, strumField,
    timerLabel, timerField, statusPanel;

constexpr int kClientWidth = 180;
constexpr int kClientHeight = 140;

// Builds the window "SERVER" centred on the primary screen with every control in place,
// its minimize box added, timerField at "50" and the indicator red.
void buildMainWindow();

void showStopped();  // statusPanel red
void showRunning();  // statusPanel green
