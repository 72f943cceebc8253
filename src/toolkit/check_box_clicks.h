#pragma once

// Check box clicks that wait in the event queue behind other events (during a file dialog,
// a long pass). The box shows its new state at once, as a box does under the hand; the
// program sees the click only when its action is handed out, so that clicks run in the
// order they were made (a "New" queued before the click shows its rule first, and the
// click then toggles what "New" showed). Both toolkits keep their boxes' shown state in the
// widget and answer the program through this. GUI thread only.

#include <map>

#include "toolkit/toolkit.h"

class CheckBoxClicks {
 public:
  // The box under the hand toggled itself; queued says whether its action got into the queue.
  // False when the click must be undone: its action was dropped (the queue is full) and no
  // earlier click of this box waits to carry it.
  bool clicked(ControlId box, bool queued) {
    if (!queued && waiting_.count(box) == 0) return false;
    ++waiting_[box];
    return true;
  }

  // The box's queued action is handed out: every click of it so far takes effect now.
  void handedOut(ControlId box) { waiting_.erase(box); }

  // True when the box shows the opposite of what the program has seen: an odd number of
  // its clicks wait. The program's state is the shown one flipped then, both ways.
  bool flipped(ControlId box) const {
    const auto at = waiting_.find(box);
    return at != waiting_.end() && at->second % 2 == 1;
  }

 private:
  std::map<ControlId, int> waiting_;
};
