// The one event queue of the GUI thread and the end of the process, as every real toolkit
// has them (the test fake keeps a queue per session and turns the end into an exception).

#include <cstdlib>

#include "toolkit/backend.h"

EventQueue& eventQueue() {
  static EventQueue queue;
  return queue;
}

void endProcess(int status) {
  std::_Exit(status);
}
