// The soak: the real program, hour after hour, driven from outside on its own X server (run
// by bench/run.sh soak MINUTES under Xvfb 1920 x 1080). Rules are loaded through the "L"
// dialog, 100 of them at 1000 ticks a second: one rule on a probe window that a loop here
// turns to the rule's colour at random gaps, and 99 spread rules that never hold. Keys are
// judged by what the X server sees (raw key events of every device, whatever window has the
// focus), timed on the same clock as the probe's changes. Three phases, one program:
//   tap     an "Up+Down" rule (B): each change must bring a press;
//   down    a "Down" rule (N): each change to the colour a press, each change back a release;
//   tap+up  the tap rule beside an "Up" rule (M) that holds and keeps every tick running.
// Changes shorter than a tick period come in between (some programs may see them, some
// not); they are not counted, but the key must not stay down after them. A counted change
// whose key does not come within 500 ms is a miss: the program's own trace (its decisions,
// PIXELPRESS_TRACE) around it is printed beside the probe's timeline.
// Prints one markdown table, then the misses.
// gtest is not used here; Xlib's macros stay out of the way of the standard library.
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "common/trace.h"
#include "measure.h"
#include "rule_files.h"
#include "trace_file.h"
#include "x11/driver.h"

namespace fs = std::filesystem;

namespace {

using benchtrace::describe;
using benchtrace::TraceFile;
using xdriver::Clock;
using xdriver::sleepMs;

constexpr int kMissMs = 500;
constexpr int kHz = 1000;
constexpr int kProbeX = 1500, kProbeY = 200;    // the probe's centre
constexpr int kFlickerPercent = 15;             // changes shorter than a tick period
constexpr double kLateMs = 1000.0 / kHz + 0.5;  // a period and the pass, with room to spare

// Every key press and release the X server sees, from any device, with the moment it was
// read here.
class KeyWatch {
 public:
  struct Key {
    Clock::time_point at;
    unsigned code;
    bool press;
  };

  KeyWatch() : display_(XOpenDisplay(nullptr)) {
    int event = 0, error = 0;
    if (display_ == nullptr || !XQueryExtension(display_, "XInputExtension", &xi_, &event, &error))
      return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }
  ~KeyWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // The first event of this key and kind at or after `from`, waiting up to timeoutMs.
  bool await(unsigned code, bool press, Clock::time_point from, int timeoutMs,
             Clock::time_point* when) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      for (const Key& k : keys_)
        if (k.code == code && k.press == press && k.at >= from) {
          if (when != nullptr) *when = k.at;
          return true;
        }
      if (arrived_.wait_until(lock, end) == std::cv_status::timeout) return false;
    }
  }

  // Forgets what came before `before`.
  void forget(Clock::time_point before) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!keys_.empty() && keys_.front().at < before) keys_.pop_front();
  }

 private:
  void run() {
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        const auto now = Clock::now();
        if (e.type != GenericEvent || e.xcookie.extension != xi_ ||
            !XGetEventData(display_, &e.xcookie))
          continue;
        const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          keys_.push_back(
              {now, static_cast<unsigned>(raw->detail), e.xcookie.evtype == XI_RawKeyPress});
        }
        arrived_.notify_all();
        XFreeEventData(display_, &e.xcookie);
      }
      poll(&fd, 1, 20);
    }
  }

  Display* display_;
  int xi_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Key> keys_;
};

// Where the time of a late key went, from the program's trace between the change and the
// key: the first of these that took more than a millisecond.
enum LateCause {
  kLateNotice,  // the program heard of the change late (the X server or the CPU was busy)
  kLateTick,    // heard of it, but its tick came late
  kLateCheck,   // the pass first read the whole plan to check DAMAGE's reports
  kLateRead,    // the pass's read of the changed point came back late
  kLatePass,    // the pass itself (the rules before the probe's) took long
  kLateOther,   // none of these, or no trace
  kLateCauses
};

constexpr const char* kLateCauseNames[kLateCauses] = {
    "heard of late", "tick late", "the check's read first", "read late", "pass long", "other"};

struct Counts {
  int counted = 0, flickers = 0, misses = 0, stuck = 0;
  int unseen = 0;  // misses of a change whose colour before it no pass could see
  std::vector<double> latencyMs;
  int late[kLateCauses] = {};
};

LateCause lateCause(const std::vector<TraceRecord>& records, std::int64_t changedNs) {
  constexpr std::int64_t kLong = 1000000;  // ns
  std::int64_t heard = -1, tick = -1, readStart = -1;
  for (const TraceRecord& r : records) {
    const auto kind = static_cast<TraceKind>(r.kind);
    if (r.ns < changedNs) continue;
    if (kind == TraceKind::Changed && r.a == 1 && heard < 0) heard = r.ns;
    if (kind == TraceKind::Tick && tick < 0) tick = r.ns;
    if (kind == TraceKind::Read && r.b == 2 && tick >= 0) return kLateCheck;
    if (kind == TraceKind::Read && readStart < 0 && tick >= 0) readStart = r.ns;
    if (kind == TraceKind::Key && r.b >= 0) {
      if (heard >= 0 && heard - changedNs > kLong) return kLateNotice;
      if (tick >= 0 && heard >= 0 && tick - heard > kLong) return kLateTick;
      if (tick >= 0 && heard < 0 && tick - changedNs > kLong) return kLateTick;
      if (readStart >= 0 && r.ns - readStart > kLong) return kLateRead;
      if (tick >= 0 && r.ns - tick > kLong) return kLatePass;
      return kLateOther;
    }
  }
  return kLateOther;
}

class Soak {
 public:
  Soak(const std::string& binary, const fs::path& dir) : dir_(dir) {
    probe_ = x_.makeWindow(kProbeX - 20, kProbeY - 20, 40, 40, 0xFFFFFF, false);
    receiver_ = x_.makeWindow(1500, 800, 200, 100, 0x404040, true);
    if (const char* pid = std::getenv("XVFB_PID")) xvfb_ = static_cast<pid_t>(std::atoi(pid));
    tracePath_ = dir / "trace";
    pid_ = xdriver::spawn({binary}, -1, -1, {"", {"PIXELPRESS_TRACE=" + tracePath_.string()}});
    const Window window = x_.waitWindow("SERVER");
    if (window == 0) return;
    x_.useWindow(window);
    sleepMs(500);
    started_ = true;
  }
  ~Soak() {
    if (pid_ > 0) xdriver::stop(pid_);
  }

  bool started() const { return started_; }
  pid_t pid() const { return pid_; }

  bool load(const fs::path& file) { return x_.loadThroughDialog(file.string()); }

  void hotKeys(KeySym with) {
    x_.focus(receiver_);
    x_.hold({XK_a, with});
  }

  void paint(bool match) { x_.paint(probe_, match ? 0x112233 : 0xFFFFFF); }

  // Changes at the probe for `seconds`: a tap rule's press, or (down) a "Down" rule's press
  // and release, must follow each counted change.
  Counts drive(double seconds, bool down, const std::string& phase) {
    Counts c;
    const unsigned code = XKeysymToKeycode(x_.display, down ? XK_n : XK_b);
    std::mt19937 rng(down ? 23 : 17);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto whiteSince = Clock::now();  // when the probe last turned to the other colour
    paint(false);
    sleepMs(50);
    while (Clock::now() < end) {
      sleepMs(5 + static_cast<double>(rng() % 20000) / 1000);  // 5 to 25 ms of white
      keys_.forget(Clock::now() - std::chrono::seconds(1));
      // The receiver's key events, read here so that the server never holds them for us.
      while (XPending(x_.display) > 0) {
        XEvent e;
        XNextEvent(x_.display, &e);
      }
      if (static_cast<int>(rng() % 100) < kFlickerPercent) {
        // Shorter than a tick period: may be seen or not; the key must not stay down.
        paint(true);
        sleepMs(0.2 + static_cast<double>(rng() % 600) / 1000);
        whiteSince = Clock::now();
        paint(false);
        ++c.flickers;
        sleepMs(60);  // a tap the flicker brought is over by now
        if (x_.keyIsDown(down ? XK_n : XK_b)) {
          const auto since = Clock::now();
          if (!keys_.await(code, false, since - std::chrono::milliseconds(60), kMissMs, nullptr)) {
            ++c.stuck;
            report(phase + ": key still down after a flicker", since);
          }
        }
        continue;
      }
      ++c.counted;
      // The moment the change is asked for: the program may see it before paint returns.
      const auto changed = Clock::now();
      paint(true);
      Clock::time_point arrived;
      if (keys_.await(code, true, changed, kMissMs, &arrived)) {
        note(c, phase + ": a late press", changed, arrived);
      } else {
        ++c.misses;
        report(phase + ": no press within 500 ms of the change to the colour", changed,
               unseen(c, whiteSince, changed));
      }
      if (!down) {
        keys_.await(code, false, changed, kMissMs, nullptr);  // the tap's release
        sleepMs(static_cast<double>(rng() % 5000) / 1000);
        whiteSince = Clock::now();
        paint(false);
        continue;
      }
      sleepMs(2 + static_cast<double>(rng() % 18000) / 1000);
      const auto back = Clock::now();
      whiteSince = back;
      paint(false);
      ++c.counted;
      if (keys_.await(code, false, back, kMissMs, &arrived)) {
        note(c, phase + ": a late release", back, arrived);
      } else {
        ++c.misses;
        report(phase + ": no release within 500 ms of the change back", back,
               unseen(c, changed, back));
      }
    }
    return c;
  }

  // A key that came: its latency, and the first few that came late, explained.
  void note(Counts& c, const std::string& what, Clock::time_point changed,
            Clock::time_point arrived) {
    const double ms = microseconds(arrived - changed) / 1000;
    c.latencyMs.push_back(ms);
    if (ms > kLateMs) {
      const TraceFile trace(tracePath_);
      ++c.late[lateCause(trace.between(changed, arrived + std::chrono::milliseconds(1)),
                         changed.time_since_epoch().count())];
    }
    if (ms > kExplainLateMs && explainedLate_ < kExplainedLate) {
      ++explainedLate_;
      report(what + format(" (%.2f ms)", ms), changed);
    }
  }

  // For a miss: whether the program ran no pass while the probe showed the colour before the
  // change (from `since` to `changed`), so that it could not see the change at all. Said in
  // words with the longest stretch in that time without a trace record (a stall of the
  // program, or of the X server it waited on), and counted.
  std::string unseen(Counts& c, Clock::time_point since, Clock::time_point changed) {
    const TraceFile trace(tracePath_);
    const auto records = trace.between(since - std::chrono::milliseconds(50), changed);
    int passes = 0;
    std::int64_t longest = 0, previous = since.time_since_epoch().count();
    for (const TraceRecord& r : records) {
      if (r.ns < since.time_since_epoch().count()) continue;
      if (static_cast<TraceKind>(r.kind) == TraceKind::PassStart) ++passes;
      longest = std::max(longest, r.ns - previous);
      previous = r.ns;
    }
    longest = std::max(longest, changed.time_since_epoch().count() - previous);
    const double shown = microseconds(changed - since) / 1000;
    if (passes > 0)
      return format(
          "The program ran %.0f passes while the colour before the change showed "
          "(%.1f ms): not explained by a stall.",
          passes, shown);
    ++c.unseen;
    return format(
        "No pass ran while the colour before the change showed (%.1f ms): the "
        "program went %.1f ms without a record (a stall of the program, or of the X "
        "server it waited on), so it never saw that colour, and the change after it "
        "was no change to it.",
        shown, static_cast<double>(longest) / 1e6);
  }

  // A miss or a late key, with the probe's moment and the program's decisions around it.
  void report(const std::string& what, Clock::time_point at, const std::string& why = "") {
    std::ostringstream out;
    // The moment on the steady clock (CLOCK_MONOTONIC), to find it in `perf sched` records.
    out << "\n### " << what << " (at " << at.time_since_epoch().count() / 1000 << " us)\n\n";
    const TraceFile trace(tracePath_);
    const auto records = trace.between(at - std::chrono::milliseconds(30),
                                       at + std::chrono::milliseconds(kMissMs + 20));
    if (!why.empty()) out << why << "\n\n";
    if (records.empty()) out << "(no trace records around it)\n";
    const std::int64_t zero = at.time_since_epoch().count();
    for (const TraceRecord& r : records) {
      char ms[32];
      std::snprintf(ms, sizeof ms, "%+9.3f ms", static_cast<double>(r.ns - zero) / 1e6);
      out << "    " << ms << "  " << describe(r) << "\n";
    }
    misses_ += out.str();
  }

  const std::string& misses() const { return misses_; }
  pid_t xvfb() const { return xvfb_; }

 private:
  xdriver::XDriver x_;
  KeyWatch keys_;
  Window probe_ = 0, receiver_ = 0;
  pid_t pid_ = 0, xvfb_ = 0;
  fs::path dir_, tracePath_;
  bool started_ = false;
  std::string misses_;
  static constexpr double kExplainLateMs = 3;
  static constexpr int kExplainedLate = 5;
  int explainedLate_ = 0;
};

std::string summary(const Counts& c) {
  std::string s = format("%.0f counted changes, %.0f misses", c.counted, c.misses);
  if (c.unseen > 0)
    s += format(" (%.0f of them after a colour no pass saw: the program or the X server stalled)",
                c.unseen);
  if (c.stuck > 0) s += format(", %.0f keys left down", c.stuck);
  s += format(" (and %.0f changes shorter than a tick); latency median %.2f ms", c.flickers,
              percentile(c.latencyMs, 0.5));
  s += format(", p99 %.2f ms, p99.9 %.2f ms", percentile(c.latencyMs, 0.99),
              percentile(c.latencyMs, 0.999));
  const auto late =
      std::count_if(c.latencyMs.begin(), c.latencyMs.end(), [](double ms) { return ms > kLateMs; });
  s += format(", max %.2f ms; %.0f later than a period + 0.5 ms", percentile(c.latencyMs, 1.0),
              static_cast<double>(late));
  std::string causes;
  for (int k = 0; k < kLateCauses; ++k)
    if (c.late[k] > 0)
      causes += (causes.empty() ? "" : ", ") + std::string(kLateCauseNames[k]) + " " +
                std::to_string(c.late[k]);
  if (!causes.empty()) s += " (" + causes + ")";
  return s;
}

// The program's resident memory, sampled every few seconds on a thread of its own from
// start() to stop(), to tell whether it levels off.
class MemorySamples {
 public:
  void start(pid_t pid) {
    thread_ = std::thread([this, pid] {
      std::unique_lock<std::mutex> lock(mutex_);
      do samples_.push_back(residentKb(pid));
      while (!wake_.wait_for(lock, std::chrono::seconds(5), [this] { return stopping_; }));
    });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // The sample at this share of the time (0 the first, 1 the last).
  long at(double share) const {
    if (samples_.empty()) return 0;
    return samples_[static_cast<std::size_t>(share * static_cast<double>(samples_.size() - 1))];
  }
  long highest() const {
    return samples_.empty() ? 0 : *std::max_element(samples_.begin(), samples_.end());
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<long> samples_;
};

// A program whose memory levels off grows by less than this in the last third of a soak.
constexpr long kLevelledOffKb = 256;

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : "build/pixelpress";
  const double minutes = argc > 2 ? std::atof(argv[2]) : 20;
  const fs::path dir = fs::temp_directory_path() / ("pixelpress-soak-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::mt19937 rng(11);
  const std::vector<RuleLines> spread = spreadRules(99, rng);
  auto file = [&](const char* name, std::vector<RuleLines> rules) {
    rules.insert(rules.end(), spread.begin(), spread.end());
    writeRuleFile(dir / name, rules, kHz);
    return dir / name;
  };
  const fs::path tapFile = file("tap.txt", {probeRule(kProbeX, kProbeY, kModeTap, 'B')});
  const fs::path downFile = file("down.txt", {probeRule(kProbeX, kProbeY, kModeDown, 'N')});
  const fs::path upFile =
      file("tap-up.txt", {probeRule(kProbeX, kProbeY, kModeTap, 'B'), busyUpRule('M')});

  Soak soak(binary, dir);
  if (!soak.started()) {
    std::fprintf(stderr, "soak: the program did not start\n");
    return 1;
  }
  std::printf("| phase | minutes | result |\n|---|---|---|\n");
  // Memory and open files from the first run on, once the dialog has loaded GTK.
  Usage before, serverBefore;
  auto start = Clock::now();
  long rssBefore = 0;
  int filesBefore = 0;
  bool first = true;
  MemorySamples memory;
  struct Phase {
    const char* name;
    fs::path file;
    bool down;
    double share;
  };
  // Each phase loads its rules through the file dialog, which costs the GTK chooser some
  // memory each time (bench/run.sh chooser): the last phase begins before the last third,
  // so that the last third is the program running, and nothing else.
  for (const Phase& phase : {Phase{"tap (\"Up+Down\", 100 rules)", tapFile, false, 0.3},
                             Phase{"\"Down\" (100 rules)", downFile, true, 0.3},
                             Phase{"tap beside an \"Up\" rule (101 rules)", upFile, false, 0.4}}) {
    if (!soak.load(phase.file)) {
      std::printf("| %s | | the rule file did not load |\n", phase.name);
      continue;
    }
    soak.hotKeys(XK_r);
    sleepMs(500);
    if (first) {
      first = false;
      before = usage(soak.pid());
      serverBefore = usage(soak.xvfb());
      start = Clock::now();
      rssBefore = residentKb(soak.pid());
      filesBefore = openFiles(soak.pid());
      memory.start(soak.pid());
    }
    const Counts c = soak.drive(minutes * 60 * phase.share, phase.down, phase.name);
    soak.hotKeys(XK_w);
    std::printf("| %s | %.1f | %s; then resident memory %ld kB, open files %d |\n", phase.name,
                minutes * phase.share, summary(c).c_str(), residentKb(soak.pid()),
                openFiles(soak.pid()));
    std::fflush(stdout);
  }
  memory.stop();
  const double wall = microseconds(Clock::now() - start) / 1e6;
  const Usage after = usage(soak.pid()), serverAfter = usage(soak.xvfb());
  std::printf(
      "| whole soak | %.1f | from the first run on: resident memory %ld -> %ld kB, open files %d "
      "-> %d, CPU %.1f %% of a core (program) + %.1f %% (X server) |\n",
      wall / 60, rssBefore, residentKb(soak.pid()), filesBefore, openFiles(soak.pid()),
      100 * (after.cpuSeconds - before.cpuSeconds) / wall,
      100 * (serverAfter.cpuSeconds - serverBefore.cpuSeconds) / wall);
  // Whether memory levels off: what the last third of the soak added.
  const long lastThird = memory.at(1.0) - memory.at(2.0 / 3);
  std::printf(
      "| memory | %.1f | resident %ld kB at a third, %ld kB at two thirds, %ld kB at the end "
      "(highest %ld kB): the last third %s by %ld kB; %s (under %ld kB) |\n",
      wall / 60, memory.at(1.0 / 3), memory.at(2.0 / 3), memory.at(1.0), memory.highest(),
      lastThird >= 0 ? "grew" : "shrank", lastThird >= 0 ? lastThird : -lastThird,
      lastThird < kLevelledOffKb ? "levels off" : "STILL GROWS", kLevelledOffKb);
  if (!soak.misses().empty())
    std::printf("\n## Misses, and the first keys later than 3 ms\n%s", soak.misses().c_str());
  fs::remove_all(dir);
  return 0;
}
