#pragma once

// The system calls of the Windows desktop layer that fail on real Windows in ways Wine never
// shows: reads of the screen while the lock screen or a system prompt is up, key input
// while input belongs to that other desktop, and the scan code table of a keyboard layout
// switched while a key is held; and the multimedia class scheduler, which Wine only stubs.
// The Windows tests put failing, switching or recording versions in their place; the program
// uses the system's own.

#include <windows.h>
// clang-format off
#include <avrt.h>
// clang-format on

// True when the window in front belongs to a process of a higher integrity level than this
// one (a game started as administrator): Windows drops, without an error, the keys sent to
// it (UIPI).
bool foregroundRunsHigher();

// True when the screen this program reads is the one the user sees: its desktop is the
// input desktop (not the lock screen's or a UAC prompt's), and its session is connected to
// a console or a remote client (a disconnected session draws nothing: every read is black).
bool screenIsSeen();

class DuplicationSystem;
DuplicationSystem& dxgiDuplication();

struct Win32DesktopCalls {
  decltype(&BitBlt) bitBlt = BitBlt;
  decltype(&GetPixel) getPixel = GetPixel;
  decltype(&GetDC) getDC = GetDC;
  decltype(&SendInput) sendInput = SendInput;
  decltype(&MapVirtualKeyW) mapVirtualKey = MapVirtualKeyW;
  bool (*foregroundAbove)() = foregroundRunsHigher;
  // What foregroundRunsHigher asks: another account's process cannot be opened or its token
  // not read (a game started with an administrator's password from a standard account).
  decltype(&OpenProcess) openProcess = OpenProcess;
  decltype(&OpenProcessToken) openProcessToken = OpenProcessToken;
  bool (*screenSeen)() = screenIsSeen;
  // The duplication the program reads through: the system's (DXGI), or a test's fake.
  DuplicationSystem& (*duplication)() = dxgiDuplication;
  // The multimedia class scheduler (avrt.dll, loaded from the system folder when first
  // needed); null where the system has none.
  decltype(&AvSetMmThreadCharacteristicsW) avSetMmThreadCharacteristics = nullptr;
  decltype(&AvSetMmThreadPriority) avSetMmThreadPriority = nullptr;
  decltype(&AvRevertMmThreadCharacteristics) avRevertMmThreadCharacteristics = nullptr;
};

Win32DesktopCalls& win32DesktopCalls();
