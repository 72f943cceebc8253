#pragma once

// The system calls of the Windows toolkit that the Windows tests make fail, as they may on
// real Windows: arming the tick timer.

#include <windows.h>

struct Win32ToolkitCalls {
  decltype(&SetWaitableTimer) setWaitableTimer = SetWaitableTimer;
};

Win32ToolkitCalls& win32ToolkitCalls();
