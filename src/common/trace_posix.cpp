// The trace file on POSIX: a shared mapping of the file PIXELPRESS_TRACE names.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/trace.h"

void openTrace() {
  const char* path = std::getenv("PIXELPRESS_TRACE");
  if (path == nullptr || path[0] == 0 || traceRing != nullptr) return;
  const std::size_t size = sizeof(TraceHeader) + kTraceCapacity * sizeof(TraceRecord);
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  void* mapped = MAP_FAILED;
  if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0)
    mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (fd >= 0) close(fd);
  if (mapped == MAP_FAILED) {
    std::fprintf(stderr, "pixelpress: cannot trace into %s\n", path);
    return;
  }
  // Every page of the ring resident from the start: the program's memory does not seem to
  // grow for hours while the ring fills.
  std::memset(mapped, 0, size);
  auto* header = new (mapped) TraceHeader{kTraceMagic, kTraceCapacity, {0}};
  traceRing = header;
}
