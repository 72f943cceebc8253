#pragma once

// Opaque native handle of a toolkit window (HWND on Windows, the X window id on X11): the
// toolkit hands it out, the desktop layer changes the window's frame through it.
using NativeWindow = void*;
