// The event pump on FLTK: the GUI thread's wait on the window's connection and FLTK's
// watched files (the ticks' timerfd among them), woken from other threads through an eventfd.

#include <FL/Fl.H>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "toolkit/backend.h"
#include "toolkit/fltk/fltk.h"

namespace {

int wakeFd = -1;  // an eventfd other threads write to, to end the GUI thread's wait

void onWake(int fd, void*) {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(fd, &count, sizeof count);
}

}  // namespace

void openEventPump() {
  wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd >= 0) Fl::add_fd(wakeFd, FL_READ, onWake);
}

void waitForToolkitEvents() {
  Fl::wait();
}

void handlePendingToolkitEvents() {
  Fl::check();
}

// Called from any thread: one write, which ends the GUI thread's wait.
void wakeToolkit() {
  const std::uint64_t one = 1;
  if (wakeFd < 0) return;
  [[maybe_unused]] const ssize_t n = write(wakeFd, &one, sizeof one);
}

void handingOut(const Event& event) {
  if (event.kind == EventKind::Action) checkBoxClicks().handedOut(event.source);
}
