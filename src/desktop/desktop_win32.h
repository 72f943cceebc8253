#pragma once

// What the Windows desktop files share: desktop_win32.cpp opens the pixels
// (pixels_win32.cpp) and the keys (keys_win32.cpp).

// The screen's device context and the scaling switch.
void openPixels();
// A wait inside the pass: its later reads copy afresh.
void pixelsWaited();

// The message-only window that takes the keys' raw input.
void registerRawKeys();
