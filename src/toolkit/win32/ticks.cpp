// Ticks on Win32: a high-resolution waitable timer on the grid's deadlines, waited on with
// the messages; a timer of the usual resolution or a thread of our own where it fails.
// While paused, the wait is for the pause's handle and the messages instead.

// windows.h before the headers that build on it.
#include <windows.h>
// clang-format off
#include <mmsystem.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "common/trace.h"
#include "toolkit/backend.h"
#include "toolkit/event_queue.h"
#include "toolkit/tick_grid.h"
#include "toolkit/win32/calls.h"
#include "toolkit/win32/win32.h"

// Windows slows a process down in the background (Windows 10 1709 on), and Windows 11
// lowers the timer resolution of a process whose windows are all minimized or covered:
// 1000 ticks a second would fall to about 64. The process opts out of each in a call of its
// own, since Windows 10 refuses the second flag and with it a call that carries both. The
// second is asked for only where it exists (Windows 11, build 22000 on): Windows 10's
// refusal of it says nothing. What is refused where it matters (under Wine, the first) is
// one line each, for the caller to write.
std::vector<std::string> keepTimerResolution(DWORD build,
                                             SetProcessInformationCall setInformation) {
  std::vector<std::string> lines;
  auto optOut = [setInformation, &lines](ULONG flag, const char* what) {
    PROCESS_POWER_THROTTLING_STATE throttling{};
    throttling.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    throttling.ControlMask = flag;
    throttling.StateMask = 0;  // not throttled
    if (setInformation != nullptr &&
        setInformation(GetCurrentProcess(), ProcessPowerThrottling, &throttling, sizeof throttling))
      return;
    lines.push_back(std::string("pixelpress: Windows refused to stop ") + what + " (error " +
                    std::to_string(setInformation != nullptr ? GetLastError() : 0ul) + ")");
  };
  optOut(PROCESS_POWER_THROTTLING_EXECUTION_SPEED, "slowing the program in the background");
  if (build >= kFirstWindows11Build)
    optOut(PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION,
           "lowering the timer resolution while the window is hidden");
  return lines;
}

DWORD windowsBuild() {
  // RtlGetVersion tells the truth whatever the manifest says.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto getVersion = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (getVersion == nullptr || getVersion(&version) != 0) return 0;
  return version.dwBuildNumber;
}

SetProcessInformationCall systemSetProcessInformation() {
  return reinterpret_cast<SetProcessInformationCall>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessInformation")));
}

namespace {

// The system timer at 1 ms instead of the usual 15.6 ms, for as long as one is held: only
// the timers that need it (the high-resolution timer does not) and the taps' waits.
class FineSystemClock {
 public:
  FineSystemClock() { timeBeginPeriod(1); }
  ~FineSystemClock() { timeEndPeriod(1); }
  FineSystemClock(const FineSystemClock&) = delete;
  FineSystemClock& operator=(const FineSystemClock&) = delete;
};

// Ticks on a high-resolution waitable timer that the GUI thread waits on together with its
// messages (MsgWaitForMultipleObjectsEx): no thread hands each tick over. It is re-armed
// for each absolute deadline; while a dialog's own loop runs, the signalled timer waits and
// gives one tick afterwards. Where no such timer can be made, a thread of our own ticks.
class WaitableTimerTicks {
 public:
  ~WaitableTimerTicks() { stop(); }

  void start(int periodMs, std::function<bool()> post) {
    stop();
    if (periodMs <= 0) return;
    post_ = std::move(post);
    periodMs_ = periodMs;
    grid_.start(steadyNowNs(), std::int64_t{periodMs} * 1000000);
    if (timer_ == nullptr) {
      timer_ = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
      highResolution_ = timer_ != nullptr;
      if (!highResolution_)  // before Windows 10 1803: a timer of the usual resolution
        timer_ = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    }
    // Every timer but the high-resolution one, the thread included, needs the 1 ms clock.
    if (!highResolution_) fineClock_.emplace();
    if (timer_ == nullptr) {
      startThread();
      return;
    }
    active_ = true;
    arm();
  }

  void stop() {
    fallback_.stop();
    if (active_) CancelWaitableTimer(timer_);
    active_ = false;
    fineClock_.reset();
    pausedOn_ = nullptr;
    changed_ = nullptr;
  }

  // Paused until changed() answers true, asked whenever news is signalled, a message
  // arrives, and every kPausedRecheckMs besides. The thread of our own does not pause.
  bool pause(HANDLE news, std::function<PauseEnd()> changed) {
    if (!active_ || news == nullptr) return false;
    pausedOn_ = news;
    changed_ = std::move(changed);
    recheckAtNs_ = steadyNowNs() + kRecheckNs;
    return true;
  }

  // The deadlines passed while paused were skipped, not missed: the next tick is the grid's
  // next deadline.
  void resume() {
    if (pausedOn_ == nullptr) return;
    pausedOn_ = nullptr;
    changed_ = nullptr;
    grid_.resumeAt(steadyNowNs());
    arm();
  }

  // What to wait on with the messages (the timer, or while paused the pause's handle), or
  // none; and for how long at most.
  HANDLE waitable() const {
    if (!active_) return nullptr;
    return pausedOn_ != nullptr ? pausedOn_ : timer_;
  }
  DWORD waitMs() const {
    if (pausedOn_ == nullptr) return INFINITE;
    const std::int64_t left = recheckAtNs_ - steadyNowNs();
    return left <= 0 ? 0 : static_cast<DWORD>((left + 999999) / 1000000);
  }

  // What was waited on was signalled: the timer fired (one tick, and the next deadline on
  // the same grid), or the pause's handle.
  void expired() {
    if (pausedOn_ != nullptr) {
      activity();
      return;
    }
    post_();
    grid_.fired(steadyNowNs());
    arm();
  }

  // Something arrived while paused. A change of the screen is acted on at once: a running
  // timer would have seen it at its next deadline, up to a period later, but a paused one has
  // nothing to wait for. Input waits for the next deadline: the hot keys are polled on the
  // grid, and a tick at the first key of a chord would see the chord's first key alone. The
  // ticks after it keep the grid.
  void activity() {
    if (pausedOn_ == nullptr) return;
    const std::int64_t now = steadyNowNs();
    if (now >= recheckAtNs_) recheckAtNs_ = now + kRecheckNs;
    const PauseEnd end = changed_ ? changed_() : PauseEnd::No;
    if (end == PauseEnd::No) return;
    trace(TraceKind::Woken, end == PauseEnd::Now ? 1 : 0);
    resume();
    if (end == PauseEnd::Now) post_();
  }

 private:
  static constexpr DWORD kHighResolutionTimer =
      0x00000002;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION

  // Armed relative to now for the absolute deadline: no drift, whatever the system clock.
  // A timer that cannot be armed would stop the ticks for good, rules and hot keys with
  // them: the high-resolution timer gives way to one of the usual resolution, and that to
  // a thread of our own.
  void arm() {
    const std::int64_t wait = grid_.nextNs() - steadyNowNs();
    LARGE_INTEGER due;
    due.QuadPart = -std::max<LONGLONG>(wait / 100, 0);  // negative: relative, 100 ns units
    if (win32ToolkitCalls().setWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) return;
    active_ = false;
    if (highResolution_) {
      useUsualTimer();
      if (timer_ != nullptr &&
          win32ToolkitCalls().setWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
        active_ = true;
        return;
      }
    }
    startThread();
  }

  // When the high-resolution timer fails: a waitable timer of the usual resolution, with the
  // system timer at 1 ms while it runs.
  void useUsualTimer() {
    if (timer_ != nullptr) CloseHandle(timer_);
    timer_ = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    highResolution_ = false;
    fineClock_.emplace();
  }

  // The last resort: a thread of our own hands the ticks over (the 1 ms clock is held already).
  void startThread() {
    fallback_.start(periodMs_, [post = post_] {
      if (post()) wakeToolkit();
    });
  }

  static constexpr std::int64_t kRecheckNs = std::int64_t{kPausedRecheckMs} * 1000000;

  HANDLE timer_ = nullptr;
  HANDLE pausedOn_ = nullptr;  // waited on instead of the timer while paused
  std::function<PauseEnd()> changed_;
  std::int64_t recheckAtNs_ = 0;
  bool highResolution_ = false;
  std::optional<FineSystemClock> fineClock_;
  bool active_ = false;
  std::function<bool()> post_;
  int periodMs_ = 0;
  TickGrid grid_;
  TickThread fallback_;
};

WaitableTimerTicks ticker;

}  // namespace

void startTicking(int periodMs, std::function<bool()> post) {
  ticker.start(periodMs, std::move(post));
}

void stopTicking() {
  ticker.stop();
}

// The desktop's notifier is an event handle; its value fits an int (Windows keeps kernel
// handles to 32 significant bits, for 32-bit programs).
bool pauseTicking(int handle, std::function<PauseEnd()> changed) {
  return ticker.pause(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle)),
                      std::move(changed));
}

void resumeTicking() {
  ticker.resume();
}

// No Windows desktop watches the screen between running ticks (duplication's watch would
// hold up the next tick's read), so the timer waits alone.
bool hurryTicking(int, bool, std::function<bool()>) {
  return false;
}

HANDLE tickWaitable() {
  return ticker.waitable();
}

DWORD tickWaitMs() {
  return ticker.waitMs();
}

void tickExpired() {
  ticker.expired();
}

void ticksPausedActivity() {
  ticker.activity();
}

Win32ToolkitCalls& win32ToolkitCalls() {
  static Win32ToolkitCalls calls;
  return calls;
}
