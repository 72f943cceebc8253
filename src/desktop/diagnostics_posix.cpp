// Diagnostic lines on standard output, never blocking the GUI thread.

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "desktop/desktop.h"
#include "desktop/diagnostics.h"

namespace {

std::uint64_t linesWritten = 0;

}  // namespace

std::uint64_t diagnosticLinesWritten() {
  return linesWritten;
}

void writeDiagnosticLine(const std::string& text) {
  ++linesWritten;
  const std::string line = text + "\r\n";
  // A pipe nobody empties would block the write, and with it the GUI thread: only a standard
  // output ready to take the line gets it. A line this short goes into a writable pipe whole.
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) return;
  // A reader that has gone gives EPIPE (SIGPIPE is ignored), and the line is lost.
  [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
}

// Standard error is left as the program was given it (a terminal, a log file, a journal),
// which takes a short line without waiting.
void writeErrorLine(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Each line goes out (or is dropped) as it is written: nothing waits.
void drainDiagnosticLines() {}
