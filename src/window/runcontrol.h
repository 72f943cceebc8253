#pragma once

#include "desktop/desktop.h"
#include "toolkit/toolkit.h"

// 0 stopped, 1 running.
extern int running;
// The rate the tick timer was created with: 15 while stopped, the typed rate while running.
extern int timerHz;

constexpr int kStoppedHz = 15;

// The hot keys, by virtual-key code (see onTick).
namespace HotKey {
constexpr int kA = 65, kC = 67, kD = 68, kR = 82, kW = 87;
constexpr int kAll[] = {kA, kC, kD, kR, kW};
}  // namespace HotKey

// Replaces the tick timer by one at hz ticks per second.
void createTickTimer(int hz);

// One timer tick: while running, A+W stops and then every rule is evaluated; while
// stopped, with A down, D captures the cursor position, C the colour under it and R starts.
// A tick that changed nothing pauses the ticks until the desktop may have changed.
void onTick();

// Drops every press of a hot key made so far: after a dialog, nothing typed into it counts.
void forgetHotKeys();

// One evaluation pass: func on every rule in list order, the pass's pixels fetched in one go.
// True when some rule's keystatus changed.
bool evaluateRules();

// A key-up for every rule's key, whatever its state; a key several rules share, once.
void releaseAllKeys();

// Handles one event; false when it asks the program to end.
bool dispatchEvent(const Event& event);

// Start-up: the desktop (as the options choose it), the window with its controls and key list, the
// timer at 15 ticks a second. False, with a line on standard error, when there is no display.
bool startUp(const DesktopOptions& desktop = {});

// Handles events until a close request, then stops the timer and releases every rule's
// key; the process's exit code.
int runEventLoop();

// Start-up (the desktop as the options choose it; with the rules of ruleFile loaded, as "L"
// loads them, unless it is empty), the event loop and shutdown; the process's exit code.
int runProgram(const std::string& ruleFile, const DesktopOptions& desktop = {});
