#pragma once

// What the Windows desktop files share: desktop_win32.cpp opens the pixels
// (pixels_win32.cpp) and the keys (keys_win32.cpp).

#include "desktop/desktop.h"

// The screen's device context, the scaling switch, and the duplication unless told to read
// through GDI alone.
void openPixels(ScreenCapture capture);
// A wait inside the pass: its later reads copy afresh.
void pixelsWaited();

// The message-only window that takes the keys' raw input.
void registerRawKeys();
