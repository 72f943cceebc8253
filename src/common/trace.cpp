#include "common/trace.h"

#include <chrono>

TraceHeader* traceRing = nullptr;

void traceRecord(TraceKind kind, std::int32_t a, std::int32_t b) {
  const std::uint64_t n = traceRing->next.fetch_add(1, std::memory_order_relaxed);
  auto* records = reinterpret_cast<TraceRecord*>(traceRing + 1);
  TraceRecord& r = records[n % kTraceCapacity];
  r.seq = 0;  // being written
  r.ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count();
  r.kind = static_cast<std::uint32_t>(kind);
  r.a = a;
  r.b = b;
  std::atomic_thread_fence(std::memory_order_release);
  r.seq = static_cast<std::uint32_t>(n + 1);
}
