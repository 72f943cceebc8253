#pragma once

// How a remote desktop's sessions end, told from any thread (the bus's signals, PipeWire's):
// why, once and for good; whether the keys' session went too; and an event file descriptor
// that wakes the ticks when something they must look at happened.

#include <atomic>
#include <mutex>
#include <string>

class SessionLoss {
 public:
  // Makes the event file descriptor.
  void open();
  // The sessions are gone, for why (the first why stays); keys: the keys' session too.
  void lose(const std::string& why, bool keys);
  // Empty while the sessions hold.
  std::string why();
  bool keysLost() const { return keysLost_; }

  int wakeFd() const { return wake_; }
  void wake();
  // Drains the wakes so far.
  void takeWakes();

 private:
  std::mutex mutex_;  // guards why_
  std::string why_;
  std::atomic<bool> lost_{false};
  std::atomic<bool> keysLost_{false};
  int wake_ = -1;
};
