// The event pump on Win32: the GUI thread waits for its messages and the tick timer (while
// the ticks pause, the pause's handle) together.

// windows.h before the headers that build on it.
#include <windows.h>

#include "toolkit/backend.h"
#include "toolkit/win32/win32.h"

void waitForToolkitEvents() {
  backInTheEventLoop();
  HANDLE timer = tickWaitable();
  const DWORD woke = MsgWaitForMultipleObjectsEx(timer != nullptr ? 1 : 0, &timer, tickWaitMs(),
                                                 QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  // The timer wins when both are ready: the messages waiting are handled too, so that
  // ticks running late never leave them waiting.
  if (timer != nullptr && woke == WAIT_OBJECT_0) tickExpired();
  handlePendingToolkitEvents();
  // A key's raw input among them, or the time to ask again, may end a pause.
  ticksPausedActivity();
}

void tickInsideSystemLoop() {
  const TickHandler handler = systemLoopTickHandler();
  if (handler == nullptr) return;
  HANDLE timer = tickWaitable();
  if (timer != nullptr && WaitForSingleObject(timer, 0) == WAIT_OBJECT_0) tickExpired();
  ticksPausedActivity();
  // Only a tick is handed out here; clicks and close requests keep their place in the queue.
  while (eventQueue().tickIsNext() && eventQueue().tryPop()) handler();
}

void handingOut(const Event& event) {
  if (event.kind == EventKind::Action) checkBoxClicks().handedOut(event.source);
}

void handlePendingToolkitEvents() {
  MSG msg;
  // Bounded, so that messages posted while these are handled cannot hold the loop.
  for (int i = 0; i < 1000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    if (msg.message == WM_QUIT) {
      eventQueue().postClose();
      return;
    }
    // The message that takes the ticks inside a loop of Windows' own, come to ours after
    // the loop ended: ours takes the ticks itself.
    if (msg.message == kSystemLoopMessage && msg.hwnd == mainWindow()) {
      systemLoopMessageTaken();
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Signals do not reach a Windows program; the end of the session calls the handler itself.
bool endRequested() {
  return false;
}

void wakeToolkit() {
  if (mainWindow() != nullptr) PostMessageW(mainWindow(), kWakeMessage, 0, 0);
}
