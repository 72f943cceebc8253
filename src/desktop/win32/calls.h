#pragma once

// The system calls of the Windows desktop layer that fail on real Windows in ways Wine never
// shows: reads of the screen while the lock screen or a system prompt is up, key input
// while input belongs to that other desktop, and the scan code table of a keyboard layout
// switched while a key is held. The Windows tests put failing or switching versions in
// their place; the program uses the system's own.

#include <windows.h>

struct Win32DesktopCalls {
  decltype(&BitBlt) bitBlt = BitBlt;
  decltype(&GetPixel) getPixel = GetPixel;
  decltype(&GetDC) getDC = GetDC;
  decltype(&SendInput) sendInput = SendInput;
  decltype(&MapVirtualKeyW) mapVirtualKey = MapVirtualKeyW;
};

Win32DesktopCalls& win32DesktopCalls();
