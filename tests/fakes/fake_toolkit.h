#pragma once

// A scripted toolkit for tests: controls held in memory, the program's own event queue and
// event loop over a toolkit whose events and ticks come when the test says, a timer that
// records its rate, and dialogs that give the answers the test queued.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/backend.h"
#include "toolkit/event_queue.h"
#include "toolkit/toolkit.h"

struct FakeControl {
  ControlKind kind;
  int x, y, w, h;
  std::string text;
  std::vector<std::string> items;
  int selected = -1;
  bool checked = false;
  bool coloured = false;
  int red = 0, green = 0, blue = 0;
};

struct FakeToolkit {
  bool displayAvailable = true;
  ScreenSize screen{1920, 1080};
  std::string title;
  int clientX = 0, clientY = 0, clientWidth = 0, clientHeight = 0;
  bool windowCreated = false;
  std::vector<FakeControl> controls;
  EventQueue queue;
  int timerHz = 0;                 // rate of the running timer, 0 for none
  std::vector<int> timerStarts;    // the rate of every timer started
  std::function<bool()> postTick;  // the running timer's, as the event loop gave it
  // Events the toolkit holds, not yet handled: they arrive (this runs) when the event loop
  // has the toolkit handle its pending events or wait for them.
  std::function<void()> nativeEvents;

  std::deque<std::string> dialogAnswers;  // paths the next dialogs return; none: cancel
  std::vector<std::string> dialogs;       // "title|filter|extension" of each dialog shown
  std::vector<std::string> messages;      // each message box's text
  std::function<void()> whileDialogOpen;  // runs while a dialog is open
  bool terminateRequested = false;

  // SIGTERM or the end of the session, as the real toolkits report it while they wait.
  void requestTermination() {
    terminateRequested = true;
    if (EndHandler handler = endHandler()) handler(EndRequest::Terminate);
  }

  // While the ticks are paused: what ends the pause. Each deadline of a paused timer asks
  // it, as if something had arrived just before, and the tick is skipped while it says no.
  std::function<PauseEnd()> pausedUntil;
  PauseEnd lastPauseEnd = PauseEnd::No;  // how the last pause ended
  int skippedTicks = 0;
  // Between running ticks: what brings the next tick forward, and how many it brought.
  std::function<bool()> hurriedBy;
  int hurriedTicks = 0;
  bool hurriedSinceDeadline = false;

  // The user's side. A deadline of the timer.
  void fireTick() {
    if (!postTick) return;
    hurriedBy = nullptr;
    hurriedSinceDeadline = false;
    if (pausedUntil) {
      lastPauseEnd = pausedUntil();
      if (lastPauseEnd == PauseEnd::No) {
        ++skippedTicks;
        return;
      }
      pausedUntil = nullptr;
    }
    postTick();
  }
  // Something arrived between two deadlines (the notifier turned readable).
  void betweenTicks() {
    if (!hurriedBy || !hurriedBy()) return;
    hurriedBy = nullptr;
    hurriedSinceDeadline = true;
    ++hurriedTicks;
    postTick();
  }
  void click(ControlId c) { queue.postAction(c); }
  void type(ControlId c, const std::string& text) {
    controls.at(static_cast<std::size_t>(c)).text = text;
    queue.postAction(c, shownBy(ControlKind::TextField, c));
  }
  void choose(ControlId c, int index) {
    controls.at(static_cast<std::size_t>(c)).selected = index;
    queue.postAction(c, shownBy(ControlKind::DropDown, c));
  }
  void toggle(ControlId c) {
    auto& control = controls.at(static_cast<std::size_t>(c));
    control.checked = !control.checked;
    queue.postAction(c);
  }
  FakeControl& control(ControlId c) { return controls.at(static_cast<std::size_t>(c)); }
};

// What endProcess throws on the fake, so that a test sees the end and its status.
struct FakeProcessEnd {
  int status;
};

FakeToolkit& fakeToolkit();
// A fresh toolkit with no window.
void resetFakeToolkit();
