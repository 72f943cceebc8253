// The trace file on Windows: a shared mapping of the file PIXELPRESS_TRACE names.
#include <windows.h>

#include <cstdio>
#include <new>
#include <string>

#include "common/trace.h"

void openTrace() {
  if (traceRing != nullptr) return;
  const DWORD length = GetEnvironmentVariableW(L"PIXELPRESS_TRACE", nullptr, 0);
  if (length <= 1) return;
  std::wstring path(length, L'\0');
  GetEnvironmentVariableW(L"PIXELPRESS_TRACE", path.data(), length);
  path.resize(length - 1);
  const DWORD size = sizeof(TraceHeader) + kTraceCapacity * sizeof(TraceRecord);
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  void* mapped = nullptr;
  if (file != INVALID_HANDLE_VALUE) {
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, size, nullptr);
    if (mapping != nullptr) {
      mapped = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size);
      CloseHandle(mapping);  // the view keeps it
    }
    CloseHandle(file);
  }
  if (mapped == nullptr) {
    std::fputs("pixelpress: cannot trace into the file PIXELPRESS_TRACE names\n", stderr);
    return;
  }
  traceRing = new (mapped) TraceHeader{kTraceMagic, kTraceCapacity, {0}};
}
