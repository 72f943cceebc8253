// The run's thread priority on Linux, with the real scheduler: set by the program as root,
// granted by a RealtimeKit (the tests' own, on a bus of their own) to a program that may not
// set it, never inherited by what the thread starts, and put back to normal, not killed, when
// the thread runs too long without a pause. Needs root (to be the root that sets it, and to
// become the user who cannot): skipped otherwise.

#include "desktop/priority.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#ifndef PIXELPRESS_FAKE_REALTIMEKIT
#error "the build names the tests' RealtimeKit as PIXELPRESS_FAKE_REALTIMEKIT"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The calling thread's class without the flag, and whether the flag is set.
int policyOf(pid_t thread) {
  return sched_getscheduler(thread) & ~SCHED_RESET_ON_FORK;
}
bool resetsOnFork(pid_t thread) {
  return (sched_getscheduler(thread) & SCHED_RESET_ON_FORK) != 0;
}
pid_t ownThread() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}
int niceOf(pid_t thread) {
  return getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
}

// What a process forked from the calling thread and a thread started from it run at:
// "policy nice" each.
std::string whatChildrenGet() {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    const std::string got = std::to_string(policyOf(0)) + " " + std::to_string(niceOf(ownThread()));
    [[maybe_unused]] const ssize_t n = write(pipeFds[1], got.data(), got.size());
    _exit(0);
  }
  close(pipeFds[1]);
  char buffer[64] = {};
  [[maybe_unused]] const ssize_t n = read(pipeFds[0], buffer, sizeof buffer - 1);
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  std::string threadGot;
  std::thread([&threadGot] {
    threadGot = std::to_string(policyOf(0)) + " " + std::to_string(niceOf(ownThread()));
  }).join();
  return std::string("process ") + buffer + ", thread " + threadGot;
}

class PriorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  void TearDown() override { lowerRunPriority(); }
};

TEST_F(PriorityTest, RootSetsARealTimeClassThatNothingStartedFromTheThreadInherits) {
  const PriorityGrant got = raiseRunPriority();
  EXPECT_EQ(got.kind, PriorityGrant::Kind::RealTime);
  EXPECT_EQ(got.what, "real-time priority 10 (SCHED_FIFO, set by the program)");
  EXPECT_EQ(policyOf(0), SCHED_FIFO);
  EXPECT_TRUE(resetsOnFork(0));
  sched_param param{};
  sched_getparam(0, &param);
  EXPECT_EQ(param.sched_priority, 10);
  // The limit that makes a thread that never pauses a signal, not a hog.
  rlimit limit{};
  getrlimit(RLIMIT_RTTIME, &limit);
  EXPECT_LE(limit.rlim_max, 200000u);
  EXPECT_LT(limit.rlim_cur, limit.rlim_max);
  EXPECT_EQ(whatChildrenGet(), "process 0 0, thread 0 0");
  lowerRunPriority();
  EXPECT_EQ(policyOf(0), SCHED_OTHER);
}

// A thread at real-time priority that runs without a pause past the limit's soft part gets
// SIGXCPU: it is back at normal priority at once, the program goes on, and the next question
// says that the system took the priority back, once.
TEST_F(PriorityTest, AThreadThatRunsTooLongWithoutAPauseIsPutBackToNormalNotKilled) {
  ASSERT_EQ(raiseRunPriority().kind, PriorityGrant::Kind::RealTime);
  EXPECT_FALSE(runPriorityTakenBack());
  const auto start = Clock::now();
  volatile std::uint64_t spins = 0;
  while (policyOf(0) == SCHED_FIFO && Clock::now() - start < std::chrono::seconds(3)) ++spins;
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(policyOf(0), SCHED_OTHER) << "still real-time after " << took << " ms";
  EXPECT_LT(took, 1000);
  EXPECT_TRUE(runPriorityTakenBack());
  EXPECT_FALSE(runPriorityTakenBack());
}

// A bus of the tests' own, with or without their RealtimeKit on it, which a program that
// cannot set a real-time class itself (the user nobody) asks.
class Broker {
 public:
  explicit Broker(const char* mode) {
    char pattern[] = "/tmp/pixelpress-rtkit-XXXXXX";
    dir_ = mkdtemp(pattern);
    chmod(dir_.c_str(), 0755);
    address_ = "unix:path=" + dir_ + "/bus";
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
           "</policy></busconfig>\n";
    bus_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + dir_ + "/bus.conf"});
    waitFor(dir_ + "/bus");
    if (mode == nullptr) return;
    broker_ =
        spawn({"/usr/bin/python3", PIXELPRESS_FAKE_REALTIMEKIT, address_, dir_ + "/ready", mode});
    waitFor(dir_ + "/ready");
  }
  ~Broker() {
    for (pid_t pid : {broker_, bus_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::remove((dir_ + "/ready").c_str());
    std::remove((dir_ + "/bus.conf").c_str());
    std::remove((dir_ + "/bus").c_str());
    rmdir(dir_.c_str());
  }
  const std::string& address() const { return address_; }

 private:
  static pid_t spawn(const std::vector<std::string>& command) {
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  static void waitFor(const std::string& path) {
    for (int i = 0; i < 500 && access(path.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string dir_, address_;
  pid_t bus_ = -1, broker_ = -1;
};

// What a thread of a process that became nobody got, asking the system bus at address:
// the grant's kind and text, then what it and its children run at.
std::string raisedAsNobody(const std::string& address) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    std::string got;
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0) {
      got = "could not become nobody";
    } else {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
      const PriorityGrant grant = raiseRunPriority();
      sched_param param{};
      sched_getparam(0, &param);
      got = std::to_string(static_cast<int>(grant.kind)) + " | " + grant.what + " | policy " +
            std::to_string(policyOf(0)) + " level " + std::to_string(param.sched_priority) +
            " nice " + std::to_string(niceOf(ownThread())) + " | " + whatChildrenGet();
      lowerRunPriority();
      got += " | lowered: policy " + std::to_string(policyOf(0)) + " nice " +
             std::to_string(niceOf(ownThread()));
    }
    [[maybe_unused]] const ssize_t n = write(pipeFds[1], got.data(), got.size());
    _exit(0);
  }
  close(pipeFds[1]);
  std::string got;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  return got;
}

// A program that may not set a real-time class itself asks RealtimeKit (with the limit it
// wants set first), falls back to its nice level, and to nothing; what it got is said, and no
// process or thread started from the raised thread inherits it.
TEST_F(PriorityTest, AProgramThatMayNotAsksRealtimeKitThenItsNiceLevelThenNothing) {
  struct Case {
    const char* name;
    const char* brokerMode;  // nullptr: a bus without RealtimeKit
    bool bus;
    std::string expected;
  };
  const Case cases[] = {
      {"granted", "grant", true,
       "2 | real-time priority 10 (SCHED_FIFO, through RealtimeKit) | policy 1 level 10 nice 0 | "
       "process 0 0, thread 0 0 | lowered: policy 0 nice 0"},
      {"real-time refused", "nice", true,
       "1 | nice level -11 (through RealtimeKit; RealtimeKit refused: "
       "org.freedesktop.DBus.Error.AccessDenied) | policy 0 level 0 nice -11 | "
       "process 0 0, thread 0 0 | lowered: policy 0 nice 0"},
      {"no RealtimeKit", nullptr, true,
       "0 | normal priority (no RealtimeKit on the system bus) | policy 0 level 0 nice 0 | "
       "process 0 0, thread 0 0 | lowered: policy 0 nice 0"},
      {"no system bus", nullptr, false,
       "0 | normal priority (no system bus) | policy 0 level 0 nice 0 | "
       "process 0 0, thread 0 0 | lowered: policy 0 nice 0"},
  };
  for (const Case& c : cases) {
    Broker broker(c.brokerMode);
    const std::string address =
        c.bus ? broker.address() : "unix:path=/nonexistent/pixelpress-no-bus";
    EXPECT_EQ(raisedAsNobody(address), c.expected) << c.name;
  }
}

}  // namespace
