#pragma once

// What the Windows desktop files share: desktop.cpp opens the pixels (pixels.cpp) and the
// keys (keys.cpp) and makes the three roles of them.

// windows.h before the headers that build on it.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/desktop.h"

// The screen's device context, the scaling switch, and the duplication unless told to read
// through GDI alone.
void openPixels(ScreenCapture capture);
// Lets go of the screen's device context, as a failed GetDC leaves the program: the next
// reads ask for it again, and are unreadable while there is none.
void dropScreenContext();
// Lets go of the duplication and makes it again as openPixels does (through
// win32DesktopCalls().duplication), for the tests.
void reopenCapture(ScreenCapture capture);
// A wait inside the pass: its later reads copy afresh.
void pixelsWaited();

// The message-only window that takes the keys' raw input.
void registerRawKeys();
// Whether key events are counted (raw input could be registered); the key events (down or
// up, anywhere) taken in so far, the raw input waiting first; the key inputs sent so far.
bool keyEventsCounted();
std::uint64_t keyEventsTaken();
std::uint64_t keyInputsSent();

// Watching the screen while the ticks pause, where duplication reads every point of the
// passes: whether it can; the event that turns signalled when a change at a point of the
// last pass shows (with pixels, watched for from now on); whether one showed since.
bool pixelsWatchable();
HANDLE watchPixels(bool pixels);
bool pixelsChangedWhileWatched();

// The pass's reads and the pointer, in physical pixels.
namespace win32screen {
Colour readScreenPixel(int x, int y);
void beginPixelPass(const ScreenPoint* points, std::size_t count);
void endPixelPass();
bool pixelPassReadable();
std::string unreadableWhy();
std::optional<ScreenPoint> cursorPosition();
}  // namespace win32screen

// The keys the hot keys read and the keys the rules send.
namespace win32keys {
bool isKeyDown(int code);
void forgetKeyPress(int code);
bool sendKeyInput(int code, bool release);
void releaseKeyOnExit(int code);
void flushKeyReleases();
}  // namespace win32keys
