#pragma once

// What each real toolkit backend gives the shared event loop (event_loop.cpp).

#include <functional>

#include "toolkit/event_queue.h"

// The one queue every backend feeds: control actions, close requests and ticks.
EventQueue& eventQueue();

// Called with each event as the event loop hands it out, before the program sees it: the
// program sees a check box's click at its place in the queue (CheckBoxClicks).
void handingOut(const Event& event);

// What a control of this kind shows now, for the action its use posts.
Shown shownBy(ControlKind kind, ControlId control);

// Blocks until the toolkit has handled at least one native event or wakeToolkit was called.
void waitForToolkitEvents();
// Handles every native event already waiting, without blocking.
void handlePendingToolkitEvents();

// Calls post every periodMs milliseconds, on absolute deadlines; post queues a tick and
// answers whether the GUI thread must be woken for it. A backend may call it on a thread of
// its own (and then wakes the GUI thread) or from the GUI thread's own wait. stopTicking
// returns once no call of post runs or follows.
void startTicking(int periodMs, std::function<bool()> post);
void stopTicking();
// The running ticks paused until changed() answers true, asked whenever fd turns readable
// (see pauseTicks); false where the backend cannot wait on fd.
bool pauseTicking(int fd, std::function<PauseEnd()> changed);
void resumeTicking();
// The next tick at once when changedAlready, or once changed() answers true, asked whenever fd
// turns readable until a tick is posted (see hurryTicks); false where the backend cannot wait
// on fd beside the timer.
bool hurryTicking(int fd, bool changedAlready, std::function<bool()> changed);

// The handler setSystemLoopTickHandler registered, or none.
TickHandler systemLoopTickHandler();
// Inside a system loop of the main window: takes the ticks due (as waitForToolkitEvents
// would) and hands each to the system loop's handler. GUI thread only.
void tickInsideSystemLoop();

// The handler setEndHandler registered, or none yet.
EndHandler endHandler();
// Wakes waitForToolkitEvents from any thread.
void wakeToolkit();
