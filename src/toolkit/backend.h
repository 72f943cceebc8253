#pragma once

// What each real toolkit backend gives the shared event loop (event_loop.cpp).

#include <functional>

#include "toolkit/event_queue.h"

// The one queue every backend feeds: control actions, close requests and ticks.
EventQueue& eventQueue();

// Blocks until the toolkit has handled at least one native event or wakeToolkit was called.
void waitForToolkitEvents();
// Handles every native event already waiting, without blocking.
void handlePendingToolkitEvents();

// Calls fire every periodMs milliseconds on a thread of the backend's own, on absolute
// deadlines; stopTicking returns once no call of fire runs or follows.
void startTicking(int periodMs, std::function<void()> fire);
void stopTicking();

// The handler setEndHandler registered, or none yet.
EndHandler endHandler();
// Wakes waitForToolkitEvents from any thread.
void wakeToolkit();
