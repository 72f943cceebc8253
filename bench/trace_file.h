#pragma once

// The program's own trace (PIXELPRESS_TRACE), read by the benchmarks while it writes: the
// records of a stretch of time, and each record in words.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/trace.h"

namespace benchtrace {

using Clock = std::chrono::steady_clock;  // the trace's clock: CLOCK_MONOTONIC

// The program's trace file, read while it writes.
class TraceFile {
 public:
  explicit TraceFile(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    size_ = sizeof(TraceHeader) + kTraceCapacity * sizeof(TraceRecord);
    if (fd >= 0) {
      void* mapped = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
      if (mapped != MAP_FAILED) map_ = static_cast<const char*>(mapped);
      close(fd);
    }
  }
  ~TraceFile() {
    if (map_ != nullptr) munmap(const_cast<char*>(map_), size_);
  }

  // The records from `from` to `to`, in order. The ring is read from its newest record
  // back, to a little before `from` (records of two threads, the GUI thread's and a screen
  // cast's, may stand a little out of time order): a bench reads a few milliseconds of it
  // after each sample.
  std::vector<TraceRecord> between(Clock::time_point from, Clock::time_point to) const {
    std::vector<TraceRecord> found;
    if (map_ == nullptr) return found;
    const auto* header = reinterpret_cast<const TraceHeader*>(map_);
    const auto* records = reinterpret_cast<const TraceRecord*>(map_ + sizeof(TraceHeader));
    const std::uint64_t next = header->next.load();
    const std::uint64_t first = next > kTraceCapacity ? next - kTraceCapacity : 0;
    const std::int64_t lo = from.time_since_epoch().count(), hi = to.time_since_epoch().count();
    for (std::uint64_t n = next; n > first; --n) {
      const TraceRecord r = records[(n - 1) % kTraceCapacity];
      if (r.seq != static_cast<std::uint32_t>(n)) continue;  // torn or overwritten
      if (r.ns < lo - kOutOfOrderNs) break;
      if (r.ns >= lo && r.ns <= hi) found.push_back(r);
    }
    std::reverse(found.begin(), found.end());
    return found;
  }

 private:
  static constexpr std::int64_t kOutOfOrderNs = 10'000'000;
  const char* map_ = nullptr;
  std::size_t size_ = 0;
};

// One reaction in the trace: the tick whose pass sent the key, and the key going out.
struct Reaction {
  std::int64_t tick = 0, sent = 0;  // steady clock, nanoseconds
};

// The first press of key `vk` among the records, and the last tick before it; none when the
// key is not there (a trace that wrapped, or a key the records do not reach).
inline bool findReaction(const std::vector<TraceRecord>& records, int vk, Reaction* found) {
  std::int64_t tick = 0;
  for (const TraceRecord& r : records) {
    if (r.kind == static_cast<std::uint32_t>(TraceKind::Tick)) tick = r.ns;
    if (r.kind == static_cast<std::uint32_t>(TraceKind::Key) && r.a == vk && r.b == 0) {
      if (tick == 0) return false;
      *found = {tick, r.ns};
      return true;
    }
  }
  return false;
}

inline std::string describe(const TraceRecord& r) {
  static const char* const kinds[] = {
      "?",     "deadline", "tick",     "pass start", "pass end", "pause",
      "woken", "changed?", "key sent", "read",       "frame",    "pass put off (a key on its way)"};
  const std::uint32_t k = r.kind < std::size(kinds) ? r.kind : 0;
  std::ostringstream out;
  out << kinds[k];
  switch (static_cast<TraceKind>(r.kind)) {
    case TraceKind::Deadline: out << " (" << r.a << " us late, " << r.b << " passed)"; break;
    case TraceKind::Tick: out << (r.a ? " (running)" : " (stopped)"); break;
    case TraceKind::PassStart:
    case TraceKind::PassPutOff: out << " (" << r.a << " rules)"; break;
    case TraceKind::PassEnd: out << (r.a ? " (a state changed)" : " (nothing changed)"); break;
    case TraceKind::Woken:
      out << (r.a == 2 ? " (between running ticks)" : r.a ? " (at once)" : " (on the grid)");
      break;
    case TraceKind::Changed: {
      static const char* const causes[] = {"no", "yes: a key", "yes: every tick runs",
                                           "yes: DAMAGE at a point", "yes: the check"};
      out << " " << (r.b >= 0 && r.b < 5 ? causes[r.b] : "?");
      break;
    }
    case TraceKind::Key: out << " " << r.a << (r.b < 0 ? " refused" : r.b ? " up" : " down"); break;
    case TraceKind::Read:
      out << " " << r.a
          << (r.b == 2   ? " points, the whole plan, for the check"
              : r.b == 1 ? " points, the whole plan"
                         : " changed points");
      break;
    case TraceKind::Frame: out << " (monitor " << r.a << ")"; break;
    default: break;
  }
  return out.str();
}

}  // namespace benchtrace
