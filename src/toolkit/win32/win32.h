#pragma once

// What the Win32 toolkit files share: toolkit.cpp (the main window and its controls),
// events.cpp (the event pump), ticks.cpp, dialogs.cpp.

// windows.h before the headers that build on it.
#include <windows.h>

#include <string>
#include <vector>

#include "toolkit/check_box_clicks.h"

// Posted to the main window to end the GUI thread's wait.
constexpr UINT kWakeMessage = WM_APP + 1;
// Posted to the main window every millisecond while the system runs a loop of its own for
// it (a drag, a size, the system menu): the ticks due are taken inside that loop.
constexpr UINT kSystemLoopMessage = WM_APP + 2;

// Text is UTF-8 inside the program and UTF-16 at the system.
std::wstring wide(const std::string& utf8);
std::string utf8(const std::wstring& text);

// The main window once created; null before.
HWND mainWindow();

// While a dialog of the toolkit's own is open (a file dialog, a message box), the rules wait
// for it: the loops run inside it (its own menus) take no ticks.
class ToolkitDialogOpen {
 public:
  ToolkitDialogOpen();
  ~ToolkitDialogOpen();
  ToolkitDialogOpen(const ToolkitDialogOpen&) = delete;
  ToolkitDialogOpen& operator=(const ToolkitDialogOpen&) = delete;
};
// The event loop waits again: a loop of Windows' own that it was inside has ended.
void backInTheEventLoop();
// The event loop took the message that brings the ticks inside such a loop.
void systemLoopMessageTaken();
// The check boxes' clicks: shown at once, seen by the program when handed out.
CheckBoxClicks& checkBoxClicks();

// Keeps Windows from slowing the program and its timers down in the background, on this
// build of Windows, through this SetProcessInformation (null where the system has none);
// what Windows refused where it matters, a line each.
using SetProcessInformationCall = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
constexpr DWORD kFirstWindows11Build = 22000;
std::vector<std::string> keepTimerResolution(DWORD build, SetProcessInformationCall setInformation);
DWORD windowsBuild();
SetProcessInformationCall systemSetProcessInformation();
// The tick timer (while paused, the pause's handle) to wait on with the messages, or none,
// and at most how long; tickExpired when it was signalled. After the messages were handled,
// ticksPausedActivity asks a pause whether something changed.
HANDLE tickWaitable();
DWORD tickWaitMs();
void tickExpired();
void ticksPausedActivity();
