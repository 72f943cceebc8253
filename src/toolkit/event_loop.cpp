// The event loop and the tick timer over any toolkit backend (backend.h): the backend feeds
// the queue and wakes the GUI thread's wait; its ticks come from a timer it waits on with its
// events, or from a thread that posts them and wakes the GUI thread.

#include "toolkit/backend.h"

namespace {

EndHandler registeredEndHandler = nullptr;
TickHandler registeredSystemLoopTickHandler = nullptr;

// The control of an action shows again what it showed when it was used: actions queued
// behind a file dialog run in the order of use, and one that ran before ("New" rewriting
// the editor) must not change what a later one acts on. Only the control's last waiting
// action does so: the ones before it (each digit typed into a field) would only move the
// field's caret back and forth, and the last one shows what the user left.
void showAsUsed(const Event& event) {
  const Shown& shown = event.shown;
  if (event.kind != EventKind::Action || eventQueue().actionWaits(event.source)) return;
  if (shown.what == Shown::What::Text && getText(event.source) != shown.text)
    setText(event.source, shown.text);
  if (shown.what == Shown::What::Entry && shown.entry != listSelected(event.source) &&
      shown.entry < listCount(event.source))
    listSelect(event.source, shown.entry);
}

}  // namespace

Shown shownBy(ControlKind kind, ControlId control) {
  if (kind == ControlKind::TextField) return {Shown::What::Text, getText(control)};
  if (kind == ControlKind::DropDown) return {Shown::What::Entry, {}, listSelected(control)};
  return {};
}

void setSystemLoopTickHandler(TickHandler handler) {
  registeredSystemLoopTickHandler = handler;
}

TickHandler systemLoopTickHandler() {
  return registeredSystemLoopTickHandler;
}

void setEndHandler(EndHandler handler) {
  registeredEndHandler = handler;
}

EndHandler endHandler() {
  return registeredEndHandler;
}

Event waitEvent() {
  for (bool lookedAtToolkit = false;; lookedAtToolkit = true) {
    // When passes take longer than the tick period a tick is always waiting; taking it
    // before the toolkit's own events would leave clicks and the close box unanswered.
    // A tick that came in through the toolkit's wait found its events handled already.
    if (!lookedAtToolkit && eventQueue().tickIsNext()) handlePendingToolkitEvents();
    if (std::optional<Event> event = eventQueue().tryPop()) {
      handingOut(*event);
      showAsUsed(*event);
      return *event;
    }
    waitForToolkitEvents();
  }
}

void startTickTimer(int hz) {
  stopTickTimer();
  const int period = tickPeriodMs(hz);
  if (period == 0) return;
  const std::uint64_t number = eventQueue().replaceTimer();
  // A tick that merged into the pending one needs no second wake-up.
  startTicking(period, [number] { return eventQueue().postTick(number); });
}

bool pauseTicks(int fd, std::function<PauseEnd()> changed) {
  return fd >= 0 && pauseTicking(fd, std::move(changed));
}

void resumeTicks() {
  resumeTicking();
}

bool hurryTicks(int fd, bool changedAlready, std::function<bool()> changed) {
  return fd >= 0 && hurryTicking(fd, changedAlready, std::move(changed));
}

void stopTickTimer() {
  stopTicking();
  eventQueue().replaceTimer();
}
