// Diagnostic lines on standard output, written by a thread of their own.

// windows.h before the headers that build on it.
#include "desktop/diagnostics.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "desktop/desktop.h"

namespace {

// Diagnostic lines go out from a thread of their own, so that the GUI thread never waits
// for a reader, and the handle's mode (a pipe shared with the shell that started the
// program) stays as it is. The queue is bounded: while the reader lags that far behind,
// new lines are dropped, never parts of lines.
class LineWriter {
 public:
  static constexpr std::size_t kMaxQueued = 1024;

  void add(HANDLE out, std::string line) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.size() >= kMaxQueued) return;
      queue_.emplace_back(out, std::move(line));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

  // Waits up to timeout for the lines queued so far to be written (at the program's end).
  void drain(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    drained_.wait_for(lock, timeout, [this] { return queue_.empty() && !writing_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      std::pair<HANDLE, std::string> line = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      writeWhole(line.first, line.second);
      lock.lock();
      writing_ = false;
      if (queue_.empty()) drained_.notify_all();
    }
  }

  // WriteFile may take part of a line (a pipe, a console); the rest follows.
  static void writeWhole(HANDLE out, const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      DWORD written = 0;
      if (!WriteFile(out, line.data() + done, static_cast<DWORD>(line.size() - done), &written,
                     nullptr) ||
          written == 0)
        return;  // a closed pipe, a broken console: the line is lost, nothing else
      done += written;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, drained_;
  std::deque<std::pair<HANDLE, std::string>> queue_;
  bool started_ = false, writing_ = false;
};

std::uint64_t linesWritten = 0;

LineWriter& lineWriter() {
  static LineWriter* writer = new LineWriter;  // never destroyed: its thread outlives main
  return *writer;
}

}  // namespace

std::uint64_t diagnosticLinesWritten() {
  return linesWritten;
}

void drainDiagnosticLines() {
  // The lines before the end get a moment to go out.
  lineWriter().drain(std::chrono::milliseconds(200));
}

// Through the writer thread: a console whose window has a selection (QuickEdit) holds every
// write until the selection ends. Where standard error leads to no handle of its own (the
// starting console, reopened as a stream), the stream takes it.
void writeErrorLine(const std::string& text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    return;
  }
  lineWriter().add(err, text + "\r\n");
}

void writeDiagnosticLine(const std::string& text) {
  ++linesWritten;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;  // no console, nothing redirected
  lineWriter().add(out, text + "\r\n");
}
