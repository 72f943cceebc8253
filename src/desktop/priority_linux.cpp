// The run's thread priority on Linux (priority.h): SCHED_FIFO set by the program where it may
// (root, CAP_SYS_NICE, an rtprio limit), else granted by RealtimeKit on the system bus, else
// RealtimeKit's nice level. Always with SCHED_RESET_ON_FORK, so that no thread or process
// started from the raised thread inherits it, and with a limit on the processor time a
// real-time thread may take without a pause (RLIMIT_RTTIME), whose signal (SIGXCPU) puts the
// thread back to normal instead of ending the program.

#include <gio/gio.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "desktop/priority.h"

namespace {

// Ahead of every normal thread, and below what audio servers ask for (RealtimeKit's default
// ceiling is 20): a sound that stutters would be worse than a key a millisecond late.
constexpr int kRealTimeLevel = 10;
// How long the thread may run at real-time priority without a pause: a pass, a tap's wait or
// drawing the window each take far less; at the soft limit comes SIGXCPU, at the hard one the
// kernel would end the program, which the handler keeps from happening.
constexpr std::int64_t kRunWithoutPauseUs = 200000;
// How long a call to RealtimeKit may take; an absent one answers at once.
constexpr int kBusTimeoutMs = 1000;

constexpr const char* kRealtimeKit = "org.freedesktop.RealtimeKit1";
constexpr const char* kRealtimeKitPath = "/org/freedesktop/RealtimeKit1";

enum class Held { Normal, RealTime, Nice };
Held held = Held::Normal;

// The raised thread, for the signal handler; 0 while none is raised to a real-time class.
std::atomic<pid_t> realTimeThread{0};
std::atomic<bool> takenBack{false};

pid_t ownThreadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// SIGXCPU: the raised thread ran past the soft limit without a pause. Back to normal at once
// (a system call, safe in a handler); the GUI thread says so at its next tick.
void onProcessorLimit(int) {
  const pid_t thread = realTimeThread.exchange(0);
  if (thread == 0) return;
  sched_param normal{};
  sched_setscheduler(thread, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
  takenBack = true;
}

// The handler, and the limit set at most to ceilingUs (RealtimeKit grants only to a process
// whose hard limit is within its own): false when the limit cannot be had, and then nothing
// may run at a real-time class.
bool limitRunWithoutPause(std::int64_t ceilingUs) {
  static bool handled = false;
  if (!handled) {
    struct sigaction action = {};
    action.sa_handler = onProcessorLimit;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGXCPU, &action, nullptr) != 0) return false;
    handled = true;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
  rlim_t hard = static_cast<rlim_t>(std::min(kRunWithoutPauseUs, ceilingUs));
  if (limit.rlim_max != RLIM_INFINITY) hard = std::min(hard, limit.rlim_max);
  if (hard < 2) return false;
  const rlimit wanted{hard / 2, hard};
  return setrlimit(RLIMIT_RTTIME, &wanted) == 0;
}

// SCHED_FIFO, set by the program itself; false where it may not.
bool setRealTime(int level) {
  if (!limitRunWithoutPause(kRunWithoutPauseUs)) return false;
  sched_param param{};
  param.sched_priority = level;
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

// The highest level below ours that an rtprio limit lets an unprivileged program set, 0 for
// none.
int rtprioLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kRealTimeLevel - 1));
}

// The system bus, connected once (a connection of its own, which does not end the program when
// it closes); nullptr, with why, where there is none.
GDBusConnection* systemBus(std::string& problem) {
  static GDBusConnection* bus = nullptr;
  static std::string why;
  static bool tried = false;
  if (!tried) {
    tried = true;
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address != nullptr)
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
    g_free(address);
    if (bus != nullptr)
      g_dbus_connection_set_exit_on_close(bus, FALSE);
    else
      why = "no system bus";
    g_clear_error(&error);
  }
  problem = why;
  return bus;
}

// A call to RealtimeKit; its reply, or nullptr with why.
GVariant* callRealtimeKit(GDBusConnection* bus, const char* interface, const char* method,
                          GVariant* arguments, const GVariantType* reply, std::string& problem) {
  GError* error = nullptr;
  GVariant* answer =
      g_dbus_connection_call_sync(bus, kRealtimeKit, kRealtimeKitPath, interface, method, arguments,
                                  reply, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
  if (answer == nullptr) {
    if (g_dbus_error_is_remote_error(error) != FALSE) {
      gchar* name = g_dbus_error_get_remote_error(error);
      problem = std::string("RealtimeKit refused: ") + (name != nullptr ? name : "");
      g_free(name);
    } else {
      problem = std::string("RealtimeKit did not answer: ") + error->message;
    }
    g_clear_error(&error);
  }
  return answer;
}

// One of RealtimeKit's properties, as a whole number; fallback where it has none.
std::int64_t realtimeKitProperty(GDBusConnection* bus, const char* name, std::int64_t fallback) {
  std::string ignored;
  GVariant* answer =
      callRealtimeKit(bus, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", kRealtimeKit, name), G_VARIANT_TYPE("(v)"), ignored);
  if (answer == nullptr) return fallback;
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  std::int64_t number = fallback;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32) != FALSE)
    number = g_variant_get_int32(value);
  else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64) != FALSE)
    number = g_variant_get_int64(value);
  g_variant_unref(value);
  g_variant_unref(answer);
  return number;
}

bool callRealtimeKitFor(GDBusConnection* bus, const char* method, GVariant* arguments,
                        std::string& problem) {
  GVariant* answer = callRealtimeKit(bus, kRealtimeKit, method, arguments, nullptr, problem);
  if (answer == nullptr) return false;
  g_variant_unref(answer);
  return true;
}

}  // namespace

PriorityGrant raiseRunPriority() {
  lowerRunPriority();
  takenBack = false;
  const pid_t thread = ownThreadId();
  // The thread's own scheduling first: where the program may set a real-time class (as root,
  // with CAP_SYS_NICE, or up to an rtprio limit).
  realTimeThread = thread;
  for (const int level : {kRealTimeLevel, rtprioLimit()}) {
    if (level < 1 || !setRealTime(level)) continue;
    held = Held::RealTime;
    return PriorityGrant::of(
        PriorityGrant::Kind::RealTime,
        "real-time priority " + toText(level) + " (SCHED_FIFO, set by the program)");
  }
  realTimeThread = 0;
  std::string problem;
  GDBusConnection* bus = systemBus(problem);
  if (bus == nullptr)
    return PriorityGrant::of(PriorityGrant::Kind::Normal, "normal priority (" + problem + ")");
  const std::int64_t ceiling = realtimeKitProperty(bus, "MaxRealtimePriority", 0);
  const std::int64_t rtTimeMax = realtimeKitProperty(bus, "RTTimeUSecMax", 0);
  const auto tid = static_cast<guint64>(thread);
  if (ceiling > 0 && rtTimeMax > 0 && limitRunWithoutPause(rtTimeMax)) {
    const int wanted = static_cast<int>(std::min<std::int64_t>(ceiling, kRealTimeLevel));
    realTimeThread = thread;
    if (callRealtimeKitFor(bus, "MakeThreadRealtime",
                           g_variant_new("(tu)", tid, static_cast<guint32>(wanted)), problem)) {
      held = Held::RealTime;
      return PriorityGrant::of(
          PriorityGrant::Kind::RealTime,
          "real-time priority " + toText(wanted) + " (SCHED_FIFO, through RealtimeKit)");
    }
    realTimeThread = 0;
  } else if (problem.empty()) {
    problem = ceiling <= 0 && rtTimeMax <= 0 ? "no RealtimeKit on the system bus"
                                             : "RealtimeKit grants no real-time priority";
  }
  // A nice level, which a thread or process started from here must not inherit either: the
  // flag first (a program may set it on itself), then RealtimeKit's level.
  const std::int64_t nice = realtimeKitProperty(bus, "MinNiceLevel", 0);
  sched_param normal{};
  if (nice < 0 && sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal) == 0) {
    std::string niceProblem;
    if (callRealtimeKitFor(bus, "MakeThreadHighPriority",
                           g_variant_new("(ti)", tid, static_cast<gint32>(nice)), niceProblem)) {
      held = Held::Nice;
      return PriorityGrant::of(PriorityGrant::Kind::Higher,
                               "nice level " + toText(static_cast<int>(nice)) +
                                   " (through RealtimeKit; " + problem + ")");
    }
  }
  return PriorityGrant::of(PriorityGrant::Kind::Normal, "normal priority (" + problem + ")");
}

void lowerRunPriority() {
  realTimeThread = 0;
  if (held == Held::Normal) return;
  sched_param normal{};
  sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
  if (held == Held::Nice) setpriority(PRIO_PROCESS, static_cast<id_t>(ownThreadId()), 0);
  held = Held::Normal;
}

bool runPriorityTakenBack() {
  return takenBack.exchange(false);
}

ThreadTimes runThreadTimes() {
  timespec wall{}, cpu{};
  clock_gettime(CLOCK_MONOTONIC, &wall);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  return {wall.tv_sec * 1000000LL + wall.tv_nsec / 1000,
          cpu.tv_sec * 1000000LL + cpu.tv_nsec / 1000};
}
