#pragma once

// The program's own record of its decisions, to explain afterwards why a change on the
// screen got its key late or not at all: the tick deadlines, the pauses, what woke a pause,
// the passes and the keys sent. Off unless the environment variable PIXELPRESS_TRACE names a
// file when the program starts; then the last kTraceCapacity records live in that file as a
// ring (a shared mapping: nothing is written by a system call), which another process (the
// soak) can read at any moment. Off, each trace call costs a test of one pointer.
//
// The file: a TraceHeader, then kTraceCapacity TraceRecords; record n (counting from 0) is
// at n % kTraceCapacity, and its seq is n + 1 once it is complete.

#include <atomic>
#include <cstdint>

enum class TraceKind : std::uint32_t {
  Deadline = 1,  // the timer's deadline came: a = microseconds late, b = deadlines passed
  Tick,          // the event loop hands out a tick: a = running
  PassStart,     // a = rules
  PassEnd,       // a = whether a rule's state changed
  Pause,         // the ticks pause until something changes
  Woken,         // the paused wait ended for a change: a = 1 its tick comes at once (the
                 // screen), 0 at the next deadline (input); a = 2 the screen changed between
                 // running ticks and the next comes at once
  Changed,       // asked whether anything changed: a = answer, b = TraceCause
  Key,           // a key sent: a = key code, b = 1 for a release; negative b: refused
  Read,          // the screen read: a = points; b = 0 changed points, 1 the whole plan,
                 // 2 the whole plan for the check of DAMAGE's reports
  Frame,         // a screen cast's frame arrived that changed a watched point: a = monitor
  PassPutOff,    // the pass waits for the last pass's key on its way: a = rules
};

// Why the desktop answered that something changed (or not).
enum TraceCause : std::int32_t {
  kCauseNone = 0,
  kCauseKeyEvent = 1,   // a key or button went down or up, or a key was sent
  kCauseEveryTick = 2,  // the desktop cannot tell: every tick runs
  kCauseDamage = 3,     // DAMAGE reported a change at a rule's point
  kCauseCheck = 4,      // the once-a-second check found a change nobody reported
};

struct TraceRecord {
  std::int64_t ns;  // steady clock (CLOCK_MONOTONIC on Linux)
  std::uint32_t kind;
  std::int32_t a, b;
  std::uint32_t seq;
};

constexpr std::uint32_t kTraceMagic = 0x70707472;  // "pptr"
constexpr std::uint32_t kTraceCapacity = 1u << 16;

struct TraceHeader {
  std::uint32_t magic, capacity;
  std::atomic<std::uint64_t> next;  // records begun
};

// Opens the trace file PIXELPRESS_TRACE names, if any; once, at start-up.
void openTrace();

// The ring while tracing, else null.
extern TraceHeader* traceRing;

void traceRecord(TraceKind kind, std::int32_t a, std::int32_t b);

inline void trace(TraceKind kind, std::int32_t a = 0, std::int32_t b = 0) {
  if (traceRing != nullptr) traceRecord(kind, a, b);
}
