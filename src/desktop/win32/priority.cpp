// The run's thread priority on Windows (priority.h): the GUI thread joins the multimedia class
// scheduler's "Games" task at high priority while the rules run. The scheduler itself keeps
// a thread of its tasks from starving the rest of the system (it leaves the others a share of
// every period), and the program's own watch gives the task up when the passes take too much.

#include "desktop/priority.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "desktop/win32/calls.h"

namespace {

HANDLE task = nullptr;  // the GUI thread's place in the "Games" task while it holds one

// avrt.dll from the system folder only, never one planted beside the program.
void loadScheduler(Win32DesktopCalls& calls) {
  static bool tried = false;
  if (tried || calls.avSetMmThreadCharacteristics != nullptr) return;
  tried = true;
  HMODULE avrt = LoadLibraryExW(L"avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (avrt == nullptr) return;
  calls.avSetMmThreadCharacteristics = reinterpret_cast<decltype(&AvSetMmThreadCharacteristicsW)>(
      reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW")));
  calls.avSetMmThreadPriority = reinterpret_cast<decltype(&AvSetMmThreadPriority)>(
      reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadPriority")));
  calls.avRevertMmThreadCharacteristics =
      reinterpret_cast<decltype(&AvRevertMmThreadCharacteristics)>(
          reinterpret_cast<void*>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")));
}

}  // namespace

PriorityGrant raiseRunPriority() {
  lowerRunPriority();
  Win32DesktopCalls& calls = win32DesktopCalls();
  loadScheduler(calls);
  if (calls.avSetMmThreadCharacteristics == nullptr || calls.avSetMmThreadPriority == nullptr ||
      calls.avRevertMmThreadCharacteristics == nullptr)
    return PriorityGrant::of(PriorityGrant::Kind::Normal,
                             "normal priority (no multimedia class scheduler)");
  DWORD index = 0;
  task = calls.avSetMmThreadCharacteristics(L"Games", &index);
  if (task == nullptr)
    return PriorityGrant::of(
        PriorityGrant::Kind::Normal,
        "normal priority (the multimedia class scheduler refused the \"Games\" task, "
        "error " +
            toText(static_cast<std::int32_t>(GetLastError())) + ")");
  if (calls.avSetMmThreadPriority(task, AVRT_PRIORITY_HIGH) == FALSE)
    return PriorityGrant::of(
        PriorityGrant::Kind::Higher,
        "the multimedia class scheduler's \"Games\" task, at its normal priority");
  return PriorityGrant::of(PriorityGrant::Kind::Higher,
                           "high priority in the multimedia class scheduler's \"Games\" task");
}

void lowerRunPriority() {
  if (task == nullptr) return;
  win32DesktopCalls().avRevertMmThreadCharacteristics(task);
  task = nullptr;
}

// The scheduler takes nothing back by itself in a way the program must say: it lowers the
// thread for a moment whenever its share is used, and gives it back.
bool runPriorityTakenBack() {
  return false;
}

ThreadTimes runThreadTimes() {
  FILETIME created, exited, kernel, user;
  std::int64_t cpu = 0;
  if (GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user) != FALSE) {
    auto units = [](const FILETIME& t) {
      return (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    cpu = (units(kernel) + units(user)) / 10;  // 100 ns units
  }
  const auto wall = std::chrono::steady_clock::now().time_since_epoch();
  return {std::chrono::duration_cast<std::chrono::microseconds>(wall).count(), cpu};
}
