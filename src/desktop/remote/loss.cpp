// How a remote desktop's sessions end (loss.h).

#include "desktop/remote/loss.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

void SessionLoss::open() {
  if (wake_ < 0) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void SessionLoss::lose(const std::string& why, bool keys) {
  if (keys) keysLost_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_) return;
    why_ = why;
    lost_ = true;
  }
  wake();
}

std::string SessionLoss::why() {
  if (!lost_) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  return why_;
}

void SessionLoss::wake() {
  if (wake_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
}

void SessionLoss::takeWakes() {
  if (wake_ < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t taken = read(wake_, &count, sizeof count);
}
