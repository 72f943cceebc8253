// pixelpress benchmarks on an X server (run by bench/run.sh under Xvfb 1920 x 1080):
//   pass cost of per-rule and batched pixel reads, achieved tick rate and jitter,
//   and, driving the real program and the tools people use instead from outside,
//   reaction latency, CPU and memory. Prints one markdown table.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "desktop/desktop.h"
#include "measure.h"
#include "rule_files.h"
#include "rulefile/rulefile.h"
#include "rules/keystring.h"
#include "toolkit/toolkit.h"
#include "trace_file.h"
#include "window/runcontrol.h"
#include "x11/driver.h"

namespace {

namespace fs = std::filesystem;
using xdriver::Clock;
using xdriver::sleepMs;

void row(const std::string& part, const std::string& what, const std::string& result) {
  std::printf("| %s | %s | %s |\n", part.c_str(), what.c_str(), result.c_str());
  std::fflush(stdout);
}

std::vector<ScreenPoint> layoutPoints(std::mt19937& rng, int n, bool strip) {
  std::vector<ScreenPoint> points;
  for (int i = 0; i < n; ++i) {
    if (strip)
      points.push_back({860 + static_cast<int>(rng() % 199), 515 + static_cast<int>(rng() % 49)});
    else
      points.push_back({static_cast<int>(rng() % 1919), static_cast<int>(rng() % 1079)});
  }
  return points;
}

enum class Reads { OneEach, Batched, BatchedAfresh };

// Mean microseconds of one pass over the points. BatchedAfresh makes every pass read the
// screen again as if it had changed at every point: a zero wait at the start of the pass
// makes its snapshot stale, as a tap's wait does.
double passCost(const std::vector<ScreenPoint>& points, Reads reads, int reps) {
  volatile Colour sink = 0;
  auto pass = [&] {
    if (reads != Reads::OneEach) beginPixelPass(points.data(), points.size());
    if (reads == Reads::BatchedAfresh) waitMs(0);
    for (const auto& p : points) sink = sink + readScreenPixel(p.x, p.y);
    if (reads != Reads::OneEach) endPixelPass();
  };
  pass();
  const auto start = Clock::now();
  for (int r = 0; r < reps; ++r) pass();
  return microseconds(Clock::now() - start) / reps;
}

void benchPasses() {
  std::mt19937 rng(7);
  for (bool strip : {false, true}) {
    for (int n : {1, 10, 100, 1000}) {
      const auto points = layoutPoints(rng, n, strip);
      const double single = passCost(points, Reads::OneEach, std::max(3, 3000 / n));
      const double fresh = passCost(points, Reads::BatchedAfresh, std::max(50, 50000 / n));
      const double unchanged = passCost(points, Reads::Batched, 2000);
      row("pass cost", format("%.0f rules ", n) + (strip ? "in a 200 x 50 strip" : "spread"),
          format("one read per rule %.0f us; batched, read afresh %.0f us (%.0fx); "
                 "batched, screen unchanged %.1f us",
                 single, fresh, single / fresh, unchanged));
    }
  }
}

// The event loop blocks only while a window is shown, as the program's is; one for the
// whole run.
void showBenchWindow() {
  static bool shown = false;
  if (!shown) createMainWindow("pixelpress bench", 10, 10, 40, 20);
  shown = true;
}

void benchTicks() {
  showBenchWindow();
  for (int hz : {15, 50, 250, 1000}) {
    const TickStats stats = measureTicks(hz, hz < 50 ? 6 : 4);
    row("ticks",
        format("requested %.0f a second (period %.0f ms), every tick run as on a changing screen",
               hz, tickPeriodMs(hz)),
        format("achieved %.1f a second; jitter p99 %.0f us, max %.0f us", stats.achieved,
               stats.jitterP99Us, stats.jitterMaxUs));
  }
}

// The probe the rules watch and the window that receives their key, around the driver.
struct Driver {
  static constexpr int kProbeX = 1500, kProbeY = 200;
  xdriver::XDriver x;
  Window probe = 0, receiver = 0;
  pid_t xvfb = 0;

  Driver() {
    if (const char* pid = std::getenv("XVFB_PID")) xvfb = static_cast<pid_t>(std::atoi(pid));
    probe = x.makeWindow(kProbeX - 20, kProbeY - 20, 40, 40, 0xFFFFFF, false);
    receiver = x.makeWindow(1500, 800, 200, 100, 0x404040, true);
  }
  void paintProbe(bool match) { x.paint(probe, match ? 0x112233 : 0xFFFFFF); }
  void focusReceiver() { x.focus(receiver); }
  bool waitKey(KeySym sym, int type, int timeoutMs, Clock::time_point* when) {
    return x.receives(receiver, sym, type, timeoutMs, when);
  }
};

// CPU as percent of one core over `seconds`, of the process and of the X server.
std::string cpuOver(Driver& d, pid_t pid, double seconds) {
  const Usage p0 = usage(pid), x0 = usage(d.xvfb);
  const auto start = Clock::now();
  sleepMs(seconds * 1000);
  const double wall = microseconds(Clock::now() - start) / 1e6;
  const Usage p1 = usage(pid), x1 = usage(d.xvfb);
  const double program = 100 * (p1.cpuSeconds - p0.cpuSeconds) / wall;
  const double server = 100 * (x1.cpuSeconds - x0.cpuSeconds) / wall;
  return format("CPU %.1f %% (program %.1f %% + X server %.1f %%), peak memory %.1f MiB",
                program + server, program, server, static_cast<double>(p1.peakKb) / 1024);
}

// Reaction latency: the probe turns to the watched colour at a random moment; the time
// until the key (`sym`) arrives in the focused window. A tap's release follows by itself,
// a "Down" rule's when the probe turns back.
// The program's trace beside every reaction, split into three parts: from the change to
// the tick that reacted (DAMAGE's report reaching the program and the program waking up,
// whether the ticks were paused or running), that tick's pass up to the key going
// out (the read of the changed point, a round trip to the X server, and the rules), and the
// key's way to the receiver (the X server and the receiver waking up). Only the pass is the
// program's own work; the other two are what the X server and the machine's scheduler take.
// And the trace around the first few reactions over a millisecond, whole.
class ReactionsTraced {
 public:
  static constexpr std::size_t kMost = 3;

  ReactionsTraced(const fs::path& trace, int vk) : file_(trace), vk_(vk) {}

  void add(double ms, Clock::time_point changed, Clock::time_point arrived) {
    const std::vector<TraceRecord> records = file_.between(
        changed - std::chrono::milliseconds(3), arrived + std::chrono::microseconds(500));
    benchtrace::Reaction r;
    const std::int64_t zero = changed.time_since_epoch().count();
    if (benchtrace::findReaction(records, vk_, &r)) {
      // The program may hear of the change before the bench's own XSync returns: the change
      // counts from the earlier of the two.
      const std::int64_t from = std::min(zero, r.tick);
      const double part[3] = {
          static_cast<double>(r.tick - from) / 1e6, static_cast<double>(r.sent - r.tick) / 1e6,
          static_cast<double>(arrived.time_since_epoch().count() - r.sent) / 1e6};
      for (int i = 0; i < 3; ++i) parts_[i].push_back(part[i]);
      if (ms > 1.0) ++longest_[std::max_element(part, part + 3) - part];
      // The once-a-second check of DAMAGE's reports reads the whole plan: a long request for
      // the X server if it falls while the key is on its way.
      const std::int64_t end = arrived.time_since_epoch().count();
      for (const TraceRecord& t : records) {
        if (t.kind != static_cast<std::uint32_t>(TraceKind::Read) || t.b != 2 || t.ns < r.sent ||
            t.ns > end)
          continue;
        ++checksOnTheWay_;
        if (ms > 1.0) ++lateChecksOnTheWay_;
        break;
      }
    } else if (ms > 1.0) {
      ++untraced_;
    }
    if (ms <= 1.0 || excerpts.size() >= kMost) return;
    std::string text = format("reaction %.2f ms; the key arrived at %+.3f ms\n", ms, ms);
    for (const TraceRecord& t : records)
      text += format("  %+8.3f ms  ", static_cast<double>(t.ns - zero) / 1e6) +
              benchtrace::describe(t) + "\n";
    excerpts.push_back(text);
  }

  // Each part's median and p99, and which part was the longest in the reactions over 1 ms.
  std::string parts() const {
    static const std::string names[3] = {"to the tick", "the program's pass", "the key's way"};
    std::string out;
    for (int i = 0; i < 3; ++i)
      out += names[i] +
             format(" %.2f / %.2f ms, ", percentile(parts_[i], 0.5), percentile(parts_[i], 0.99));
    out += "median / p99";
    const int late = longest_[0] + longest_[1] + longest_[2];
    if (late > 0) {
      out += format("; the longest part of the %.0f reactions over 1 ms:", late);
      for (int i = 0; i < 3; ++i)
        if (longest_[i] > 0) out += " " + names[i] + format(" %.0f,", longest_[i]);
      out.pop_back();
    }
    if (untraced_ > 0) out += format(" (%.0f over 1 ms not found in the trace)", untraced_);
    if (checksOnTheWay_ > 0)
      out += format(
          "; the check of DAMAGE's reports read the whole plan while the key was on "
          "its way in %.0f (%.0f of them over 1 ms)",
          checksOnTheWay_, lateChecksOnTheWay_);
    return out;
  }

  // How many reactions over 1 ms had the program's own pass as their longest part.
  int lateInThePass() const { return longest_[1]; }
  int late() const { return longest_[0] + longest_[1] + longest_[2] + untraced_; }

  std::vector<std::string> excerpts;

 private:
  benchtrace::TraceFile file_;
  int vk_;
  std::vector<double> parts_[3];
  int longest_[3] = {};
  int untraced_ = 0;
  int checksOnTheWay_ = 0, lateChecksOnTheWay_ = 0;
};

// Every sample's times on the steady clock (CLOCK_MONOTONIC), a line each, appended to the
// file PIXELPRESS_BENCH_SAMPLES names (if any): the case, the change, the key's arrival, in
// nanoseconds. A scheduler's record taken with the same clock (`perf sched record -k
// CLOCK_MONOTONIC`) then shows what ran while a late key was on its way.
class SampleLog {
 public:
  explicit SampleLog(const std::string& name) : name_(name) {
    const char* path = std::getenv("PIXELPRESS_BENCH_SAMPLES");
    if (path != nullptr && *path != '\0') out_.open(path, std::ios::app);
  }
  void add(Clock::time_point changed, Clock::time_point arrived) {
    if (out_.is_open())
      out_ << name_ << '\t' << changed.time_since_epoch().count() << '\t'
           << arrived.time_since_epoch().count() << '\n';
  }

 private:
  std::string name_;
  std::ofstream out_;
};

std::vector<double> latencySamples(Driver& d, int samples, KeySym sym, int* missed,
                                   ReactionsTraced* traced = nullptr,
                                   const std::string& name = {}) {
  std::mt19937 rng(42);
  std::vector<double> ms;
  SampleLog log(name);
  for (int i = 0; i < samples; ++i) {
    // 5 to 45 ms: a whole number of periods at 50, 250 and 1000 ticks a second, so the
    // change falls anywhere between two ticks alike.
    sleepMs(5 + static_cast<double>(rng() % 40000) / 1000);
    d.paintProbe(true);
    const auto changed = Clock::now();
    Clock::time_point arrived;
    if (d.waitKey(sym, KeyPress, 3000, &arrived)) {
      ms.push_back(microseconds(arrived - changed) / 1000);
      log.add(changed, arrived);
      if (traced != nullptr) traced->add(ms.back(), changed, arrived);
    } else
      ++*missed;
    // Every mode's sample ends alike, the probe painted back and then the release taken (a
    // tap's comes by itself, 25 ms after its press): where the three tasks last ran before
    // the pause, and so where the scheduler puts them for the next change, depends on it.
    d.paintProbe(false);
    d.waitKey(sym, KeyRelease, 3000, nullptr);
  }
  return ms;
}

// The share of reactions over a millisecond, in per cent.
double shareOverOneMs(const std::vector<double>& ms) {
  if (ms.empty()) return 0;
  const auto over = std::count_if(ms.begin(), ms.end(), [](double v) { return v > 1.0; });
  return 100.0 * static_cast<double>(over) / static_cast<double>(ms.size());
}

std::string describe(const std::vector<double>& ms, int missed) {
  std::string result =
      format("median %.2f ms, p95 %.2f ms, p99 %.2f ms, max %.2f ms", percentile(ms, 0.5),
             percentile(ms, 0.95), percentile(ms, 0.99), percentile(ms, 1.0)) +
      format(", over 1 ms %.1f %%", shareOverOneMs(ms));
  result += format(" (%.0f samples", static_cast<double>(ms.size()));
  if (missed > 0) result += format(", %.0f missed", missed);
  return result + ")";
}

std::string latency(Driver& d, int samples) {
  int missed = 0;
  return describe(latencySamples(d, samples, XK_b, &missed), missed);
}

// The share of samples in each quarter of a millisecond up to 5 ms, and beyond: a second
// hump shows as a run of non-empty buckets after a gap.
std::string histogram(const std::vector<double>& ms) {
  constexpr int kBuckets = 20;  // 0.25 ms each
  int counts[kBuckets + 1] = {};
  for (double v : ms) ++counts[std::min(kBuckets, static_cast<int>(v / 0.25))];
  std::string out;
  for (int b = 0; b <= kBuckets; ++b) {
    if (counts[b] == 0) continue;
    const double share = 100.0 * counts[b] / static_cast<double>(ms.size());
    if (!out.empty()) out += ", ";
    out += b < kBuckets ? format("%.2f-%.2f: %.1f %%", b * 0.25, (b + 1) * 0.25, share)
                        : format("over 5 ms: %.1f %%", share);
  }
  return out;
}

// A window that changes between two colours the rules never look for, fps times a
// second, on a connection and a thread of its own.
class Animation {
 public:
  Animation(int x, int y, int fps, int width = 40, int height = 40) {
    thread_ = std::thread([this, x, y, fps, width, height] {
      Display* display = XOpenDisplay(nullptr);
      XSetWindowAttributes a{};
      a.override_redirect = True;
      const Window w =
          XCreateWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                        static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                        CopyFromParent, CWOverrideRedirect, &a);
      XMapRaised(display, w);
      auto next = Clock::now();
      for (int frame = 0; !stop_; ++frame) {
        // Taken before the paint is asked for: a tick that sees the frame may come before
        // this thread hears that the server painted it.
        lastFrame_ = Clock::now().time_since_epoch().count();
        XSetWindowBackground(display, w, frame % 2 ? 0xA0A0A0 : 0xFFFFFF);
        XClearWindow(display, w);
        XSync(display, False);
        next += std::chrono::microseconds(1000000 / fps);
        std::this_thread::sleep_until(next);
      }
      XDestroyWindow(display, w);
      XCloseDisplay(display);
    });
  }
  ~Animation() {
    stop_ = true;
    thread_.join();
  }

  // When the latest frame was asked for.
  Clock::time_point lastFrame() const { return Clock::time_point(Clock::duration(lastFrame_)); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<Clock::rep> lastFrame_{0};
  std::thread thread_;
};

// Ticks as the program skips them: after each pass over 100 spread points the ticks pause
// until the screen changes at one of them (or a key moves). On a still screen the ticks are
// skipped, not missed; with a point changing 60 times a second one tick runs per change, at
// once: the time from the frame's paint to the tick that saw it.
void benchSkippedTicks() {
  std::mt19937 rng(5);
  const std::vector<ScreenPoint> points = layoutPoints(rng, 100, false);
  for (bool changing : {false, true}) {
    std::unique_ptr<Animation> animation;
    if (changing) animation = std::make_unique<Animation>(points[0].x - 20, points[0].y - 20, 60);
    sleepMs(200);
    const double seconds = 4;
    std::vector<double> afterFrameUs;
    Clock::time_point previousTick = Clock::now();
    int ran = 0;
    const auto start = Clock::now();
    startTickTimer(1000);
    const auto end = start + std::chrono::duration<double>(seconds);
    // A paused wait on a still screen lasts for ever: a change at the first point just
    // after the end brings the last tick.
    std::thread ender([&] {
      std::this_thread::sleep_until(end + std::chrono::milliseconds(5));
      Animation flash(points[0].x - 20, points[0].y - 20, 60);
      sleepMs(50);
    });
    while (Clock::now() < end) {
      if (waitEvent().kind != EventKind::Tick) continue;
      if (Clock::now() >= end) break;
      const Clock::time_point now = Clock::now();
      if (animation && animation->lastFrame() > previousTick)
        afterFrameUs.push_back(microseconds(now - animation->lastFrame()));
      previousTick = now;
      ++ran;
      const DesktopMark mark = desktopMark();
      beginPixelPass(points.data(), points.size());
      for (const ScreenPoint& p : points) readScreenPixel(p.x, p.y);
      endPixelPass();
      if (!changedSince(mark, true))
        pauseTicks(changeNotifier(true), [mark] {
          return changedSince(mark, true) != kUnchanged ? PauseEnd::Now : PauseEnd::No;
        });
    }
    stopTickTimer();
    ender.join();
    const double deadlines = seconds * 1000;
    row("ticks",
        changing
            ? "1000 a second, skipped while nothing changes, a point changing 60 times a second"
            : "1000 a second, skipped while nothing changes, screen still",
        format("ran %.1f a second, skipped %.1f a second", ran / seconds,
               (deadlines - ran) / seconds) +
            (changing ? format("; a tick ran %.0f us (median), %.0f us (p99) after the frame",
                               percentile(afterFrameUs, 0.5), percentile(afterFrameUs, 0.99))
                      : std::string()));
  }
}

struct Program {
  Driver& d;
  pid_t pid = 0;

  bool start(const std::string& binary, const std::vector<std::string>& arguments = {},
             const fs::path& trace = {}) {
    std::vector<std::string> command{binary};
    command.insert(command.end(), arguments.begin(), arguments.end());
    xdriver::StartIn environment;
    if (!trace.empty()) environment.environment = {"PIXELPRESS_TRACE=" + trace.string()};
    pid = xdriver::spawn(command, -1, -1, environment);
    const Window window = d.x.waitWindow("SERVER");
    if (window == 0) return false;
    d.x.useWindow(window);
    sleepMs(300);
    return true;
  }

  // Builds the probe rule in the editor as a user does: "New", A+D and A+C over the probe,
  // key B(66), mode "Down", "Mod".
  void buildProbeRule() {
    d.x.click(newButton, 200);
    d.paintProbe(true);
    XTestFakeMotionEvent(d.x.display, -1, Driver::kProbeX, Driver::kProbeY, CurrentTime);
    d.focusReceiver();
    d.x.hold({XK_a, XK_d, XK_c});
    d.paintProbe(false);
    d.x.choose(keyCombo, 0, 35);  // B(66)
    d.x.choose(modeCombo, 0, 1);  // "Down"
    d.x.click(modButton, 200);
  }

  // Types text into a text field, replacing what it holds.
  void setField(const ControlId& field, const std::string& text) {
    // With no window manager here, the keyboard goes where the focus is put.
    XSetInputFocus(d.x.display, d.x.program, RevertToParent, CurrentTime);
    d.x.click(field, 200);
    d.x.press(XK_Control_L, true);
    d.x.type("a");
    d.x.press(XK_Control_L, false);
    d.x.type(text);
  }

  // More rules, spread over the screen: "New", its point typed in, "Mod". They probe for
  // black with all three tests, as "New" leaves them, on a screen that is black there.
  void addSpreadRules(int count, std::mt19937& rng) {
    for (int i = 0; i < count; ++i) {
      d.x.click(newButton, 200);
      setField(xField, std::to_string(rng() % 1400));
      setField(yField, std::to_string(rng() % 1080));
      d.x.click(modButton, 200);
    }
  }

  void run() { hotKeys(XK_r); }
  void halt() { hotKeys(XK_w); }
  void hotKeys(KeySym with) {
    d.focusReceiver();
    d.x.hold({XK_a, with});
    d.focusReceiver();
  }
};

void benchProgram(Driver& d, const std::string& binary) {
  Program p{d};
  if (!p.start(binary)) {
    row("latency", "pixelpress", "did not start");
    return;
  }
  row("resources", "pixelpress stopped (15 ticks a second)", cpuOver(d, p.pid, 5));
  p.buildProbeRule();
  for (int hz : {50, 250, 1000}) {
    p.setField(timerField, std::to_string(hz));
    p.run();
    row("latency", format("pixelpress at %.0f ticks a second, 1 rule", hz), latency(d, 500));
    p.halt();
  }
  std::mt19937 rng(11);
  int rules = 1;
  for (int more : {9, 90}) {
    p.addSpreadRules(more, rng);
    rules += more;
    p.run();
    // The first pass taps every spread rule's key once, 25 ms each: measure after it.
    sleepMs(1000 + 30 * rules);
    const std::string name = format("pixelpress, %.0f spread rules at 1000 ticks a second", rules);
    row("resources", name + ", screen still", cpuOver(d, p.pid, 5));
    row("latency", name, latency(d, 500));
    {
      // Far from every rule's point: the spread rules lie left of x = 1400.
      Animation elsewhere(1600, 450, 60);
      sleepMs(200);
      row("resources", name + ", an area no rule probes changing 60 times a second",
          cpuOver(d, p.pid, 5));
    }
    {
      Animation probeFlicker(Driver::kProbeX - 20, Driver::kProbeY - 20, 60);
      sleepMs(200);
      row("resources", name + ", probed area changing 60 times a second", cpuOver(d, p.pid, 5));
    }
    p.halt();
  }
  xdriver::stop(p.pid);
}

// Latency by the probe rule's mode, at 1000 ticks a second, with the probe rule alone and
// beside 9 and 99 spread rules, loaded through the "L" dialog: a tap ("Up+Down"), a "Down" rule,
// and a "Down" rule beside an "Up" rule that acts on every pass, so that the ticks never pause.
void benchModes(Driver& d, const std::string& binary) {
  const fs::path dir = fs::temp_directory_path() / ("pixelpress-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Program p{d};
  if (!p.start(binary, {}, dir / "trace")) {
    row("latency by mode", "pixelpress", "did not start");
    return;
  }
  struct Share {
    std::string mode;
    double overOneMs;
    int late, lateInThePass;  // reactions over 1 ms, and those whose longest part was the pass
  };
  std::vector<Share> shares;
  int late = 0, lateInThePass = 0;  // reactions over 1 ms of every mode
  std::string excerpts;
  std::mt19937 rng(11);
  const std::vector<RuleLines> spread = spreadRules(99, rng);
  struct Mode {
    const char* name;
    int mode;
    KeySym sym;
    char key;
    bool busy;
  };
  for (int rules : {1, 10, 100}) {
    for (const Mode& m : {Mode{"tap (\"Up+Down\")", kModeTap, XK_b, 'B', false},
                          Mode{"\"Down\"", kModeDown, XK_n, 'N', false},
                          Mode{"\"Down\" beside an \"Up\" rule acting on every pass", kModeDown,
                               XK_n, 'N', true}}) {
      std::vector<RuleLines> list{probeRule(Driver::kProbeX, Driver::kProbeY, m.mode, m.key)};
      if (m.busy) list.push_back(busyUpRule('M'));
      list.insert(list.end(), spread.begin(), spread.begin() + (rules - 1));
      const fs::path file = dir / "rules.txt";
      writeRuleFile(file, list, 1000);
      const std::string name = format("1000 ticks a second, %.0f rules, ", list.size()) + m.name;
      if (!d.x.loadThroughDialog(file.string())) {
        row("latency by mode", name, "the rule file did not load");
        continue;
      }
      p.run();
      sleepMs(500);
      int missed = 0;
      ReactionsTraced traced(dir / "trace", m.key);
      const double stolenBefore = stolenMs();
      const std::vector<double> ms = latencySamples(d, 1000, m.sym, &missed, &traced, name);
      const double stolen = stolenMs() - stolenBefore;
      p.halt();
      row("latency by mode", name, describe(ms, missed));
      row("latency by mode", name + ": histogram", histogram(ms));
      // A virtual machine's host that keeps a processor from running, a woken one above all,
      // delays whatever was to run there: the measure of a stall that is nobody's here.
      row("latency by mode", name + ": where the time went",
          traced.parts() + format("; the host held the processors back %.0f ms meanwhile", stolen));
      shares.push_back({name, shareOverOneMs(ms), traced.late(), traced.lateInThePass()});
      late += traced.late();
      lateInThePass += traced.lateInThePass();
      for (const std::string& e : traced.excerpts) excerpts += "\n### " + name + ": " + e;
    }
  }
  // The modes compared (each reacts at once, the ticks paused or running): a tail that one mode has
  // and another, in the same run, has not is the program's if the program's own pass held those
  // reactions; if their time went to the X server and the scheduler, something else ran on the
  // machine during that mode (bench/run.sh sched shows what).
  const auto [least, most] =
      std::minmax_element(shares.begin(), shares.end(),
                          [](const Share& a, const Share& b) { return a.overOneMs < b.overOneMs; });
  if (least != shares.end()) {
    // A share under 1 % is noise of the machine in any mode; above it, three times another
    // mode's share in the same run is the program's.
    const bool apart = most->overOneMs >= 1.0 && most->overOneMs >= 3 * least->overOneMs;
    row("latency by mode", "every mode at 1, 10 and 100 rules compared, in this run",
        format("over 1 ms: %.1f %% at most, %.1f %% at least", most->overOneMs, least->overOneMs) +
            (!apart ? "; no mode has several times another's share"
             : 2 * most->lateInThePass > most->late
                 ? "; " + most->mode + " has several times the share of " + least->mode +
                       ", and the program's pass held most of them: a tail of the program's"
                 : "; " + most->mode + " has several times the share of " + least->mode +
                       format(", but the program's pass held only %.0f of its %.0f: the "
                              "machine's, not the program's",
                              most->lateInThePass, most->late)));
    row("latency by mode", "every mode: whose the reactions over 1 ms were",
        format("the program's own pass was their longest part in %.0f of %.0f", lateInThePass,
               late) +
            (2 * lateInThePass > late ? ": the tail is the program's"
                                      : "; the rest went to the change's report, the program's "
                                        "waking up and the key's way (the X server and the "
                                        "scheduler)"));
  }
  if (!excerpts.empty())
    std::printf("\n## Reactions over 1 ms: the program's trace (first %zu of each mode)\n%s",
                ReactionsTraced::kMost, excerpts.c_str());
  fs::remove_all(dir);
  xdriver::stop(p.pid);
}

// Busy loops at normal priority, one per processor, standing in for a game that takes every
// core; they end with the object.
class BusyLoops {
 public:
  BusyLoops() {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < cores; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (volatile std::uint64_t n = 0;; n = n + 1) {
        }
      }
      pids_.push_back(pid);
    }
    sleepMs(200);
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  std::size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// The scheduling class the program's main thread (the one that runs the passes) is at now.
std::string schedulingOf(pid_t pid) {
  const int policy = sched_getscheduler(pid) & ~SCHED_RESET_ON_FORK;
  sched_param param{};
  sched_getparam(pid, &param);
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (policy == SCHED_FIFO) return format("SCHED_FIFO %.0f", param.sched_priority);
  if (policy == SCHED_RR) return format("SCHED_RR %.0f", param.sched_priority);
  return format("normal class, nice %.0f", nice);
}

// Reactions beside a game that takes every core: the real program with a tap rule on the probe
// and 9 spread rules at 1000 ticks a second, started as users start it (raised priority) and
// with --priority=normal, each quiet and beside one busy loop per processor, 1000 samples
// each, in one run; and the raised program's cost on a still screen.
void benchLoaded(Driver& d, const std::string& binary) {
  const fs::path dir =
      fs::temp_directory_path() / ("pixelpress-loaded-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::mt19937 rng(11);
  std::vector<RuleLines> list{probeRule(Driver::kProbeX, Driver::kProbeY, kModeTap, 'B')};
  const std::vector<RuleLines> spread = spreadRules(9, rng);
  list.insert(list.end(), spread.begin(), spread.end());
  const fs::path file = dir / "rules.txt";
  writeRuleFile(file, list, 1000);
  std::vector<double> quietMedian(2), loadedMedian(2), loadedP99(2);
  for (const bool raised : {true, false}) {
    const std::string name = raised ? "raised priority (the default)" : "--priority=normal";
    Program p{d};
    std::vector<std::string> arguments{file.string()};
    if (!raised) arguments.insert(arguments.begin(), "--priority=normal");
    if (!p.start(binary, arguments)) {
      row("beside busy loops", name, "did not start");
      continue;
    }
    d.paintProbe(false);
    p.run();
    sleepMs(1000);  // the first pass taps every spread rule's key once
    row("beside busy loops", name + ": the thread that runs the passes", schedulingOf(p.pid));
    if (raised)
      row("beside busy loops", name + ", 10 rules at 1000 ticks a second, screen still",
          cpuOver(d, p.pid, 5));
    int missed = 0;
    const std::vector<double> quiet = latencySamples(d, 1000, XK_b, &missed);
    row("beside busy loops", name + ", quiet", describe(quiet, missed));
    {
      BusyLoops loops;
      missed = 0;
      const std::vector<double> loaded = latencySamples(d, 1000, XK_b, &missed);
      row("beside busy loops",
          name + format(", beside %.0f busy loops", static_cast<double>(loops.count())),
          describe(loaded, missed));
      loadedMedian[raised ? 0 : 1] = percentile(loaded, 0.5);
      loadedP99[raised ? 0 : 1] = percentile(loaded, 0.99);
    }
    quietMedian[raised ? 0 : 1] = percentile(quiet, 0.5);
    p.halt();
    xdriver::stop(p.pid);
  }
  row("beside busy loops", "raised against its own quiet median, and against normal's p99",
      format("median beside the loops %.2f times the quiet one; p99 %.2f times normal's",
             loadedMedian[0] / quietMedian[0], loadedP99[0] / loadedP99[1]));
  fs::remove_all(dir);
}

// The passes' cost as the program runs them (evaluateRules: every rule's pixel read through
// the pass, every rule evaluated), back to back with a millisecond between them as at 1000
// ticks a second, for two seconds, after a first pass that plans the reads: median, p99 and
// the longest. Then, a second later, one pass that also makes the once-a-second check of the
// change reports (it reads every rule's point again): the check's cost is what that pass
// takes beyond the median.
std::string passesOver(double seconds) {
  std::vector<double> us;
  evaluateRules();
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    const auto start = Clock::now();
    evaluateRules();
    us.push_back(microseconds(Clock::now() - start));
    sleepMs(1);
  }
  sleepMs(1100);
  const auto start = Clock::now();
  evaluateRules();
  const double checked = microseconds(Clock::now() - start);
  return format(
      "pass median %.0f us, p99 %.0f us, longest %.0f us; the once-a-second check %.0f us",
      percentile(us, 0.5), percentile(us, 0.99), percentile(us, 1.0),
      std::max(0.0, checked - percentile(us, 0.5)));
}

// From 1 to 100000 rules spread over the screen (the rule file's limit), the probe rule
// last: what loading, a pass on a still, a little and a wholly changing screen, the key
// releases of closing, and the real program's reaction and close cost.
void benchScale(Driver& d, const std::string& binary) {
  const fs::path dir = fs::temp_directory_path() / ("pixelpress-scale-" + std::to_string(getpid()));
  fs::create_directories(dir);
  showBenchWindow();
  const ControlId list = createControl(ControlKind::DropDown, 0, 0, 40, 20, "");
  std::mt19937 rng(17);
  for (int n : {1, 100, 1000, 10000, 100000}) {
    std::vector<RuleLines> lines = spreadRules(n - 1, rng);
    lines.push_back(probeRule(Driver::kProbeX, Driver::kProbeY, kModeDown, 'N'));
    const fs::path file = dir / "rules.txt";
    writeRuleFile(file, lines, 1000);
    const std::string name = format("%.0f spread rules", n);

    // Loading as "L" does: the file read, the list filled.
    const auto readStart = Clock::now();
    std::optional<RuleFileContents> contents = readRuleFile(file.string());
    const auto read = Clock::now();
    listClear(list);
    for (std::size_t i = 0; i < contents->rules.count(); ++i)
      listAdd(list, contents->rules[i].name);
    const auto filled = Clock::now();
    keyStrings.replace(std::move(contents->rules));
    row("scale", name + ", loading",
        format("reading the file %.1f ms, filling the rule list %.1f ms",
               microseconds(read - readStart) / 1000, microseconds(filled - read) / 1000));

    d.paintProbe(false);
    sleepMs(100);
    row("scale", name + ", screen still", passesOver(2));
    {
      Animation one(Driver::kProbeX - 100, Driver::kProbeY - 20, 60);
      sleepMs(100);
      row("scale", name + ", one area changing 60 times a second", passesOver(2));
    }
    {
      Animation everything(0, 0, 60, 1920, 1080);
      sleepMs(100);
      row("scale", name + ", the whole screen changing 60 times a second", passesOver(2));
    }
    sleepMs(100);
    const auto releaseStart = Clock::now();
    releaseAllKeys();
    flushKeyReleases();
    row("scale", name + ", closing: every rule's key released",
        format("%.1f ms", microseconds(Clock::now() - releaseStart) / 1000));
    keyStrings.replace(RuleList{});

    // The real program with the file on its command line, running at 1000 ticks a second.
    Program p{d};
    if (!p.start(binary, {file.string()})) {
      row("scale", name + ", pixelpress", "did not start");
      continue;
    }
    p.run();
    sleepMs(500);
    int missed = 0;
    const std::vector<double> ms = latencySamples(d, 200, XK_n, &missed);
    row("scale", name + ", pixelpress reacting (the probe rule last)", describe(ms, missed));
    row("resources", name + ", pixelpress at 1000 ticks a second, screen still",
        cpuOver(d, p.pid, 3));
    const auto closeAsked = Clock::now();
    d.x.closeWindow();
    const int status = xdriver::waitForExit(p.pid, 10000);
    row("scale", name + ", pixelpress closing",
        status < 0 ? std::string("did not end within 10 s")
                   : format("close request to exit %.1f ms",
                            microseconds(Clock::now() - closeAsked) / 1000));
    if (status < 0) xdriver::stop(p.pid);
  }
  fs::remove_all(dir);
}

void benchAlternative(Driver& d, const std::string& name, const std::vector<std::string>& command,
                      int samples) {
  d.paintProbe(false);
  const pid_t pid = xdriver::spawn(command);
  sleepMs(1500);
  d.focusReceiver();
  row("alternatives", name + ", CPU on an unchanging screen", cpuOver(d, pid, 5));
  row("alternatives", name + ", latency", latency(d, samples));
  xdriver::stop(pid);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : "build/pixelpress";
  const std::string benchDir = argc > 2 ? argv[2] : "bench";
  const std::string only = argc > 3 ? argv[3] : "";
  if (!openDesktop() || !openToolkit()) {
    std::fprintf(stderr, "bench: no X display\n");
    return 1;
  }
  std::printf("| part | case | result |\n|---|---|---|\n");
  if (only.empty() || only == "passes") benchPasses();
  if (only.empty() || only == "ticks") {
    benchTicks();
    benchSkippedTicks();
  }
  Driver d;
  if (only.empty() || only == "program") benchProgram(d, program);
  if (only.empty() || only == "modes") benchModes(d, program);
  if (only.empty() || only == "scale") benchScale(d, program);
  if (only.empty() || only == "loaded") benchLoaded(d, program);
  if (only.empty() || only == "alternatives") {
    const std::string x = std::to_string(Driver::kProbeX), y = std::to_string(Driver::kProbeY);
    for (const char* pixels : {"10", "100"})
      benchAlternative(d, std::string("python3-xlib polling script, ") + pixels + " pixels",
                       {"/usr/bin/python3", benchDir + "/alternatives/poll_xlib.py", x, y, pixels},
                       500);
    benchAlternative(d, "shell loop of import and xdotool",
                     {"/bin/sh", benchDir + "/alternatives/poll_import.sh", x, y}, 100);
  }
  return 0;
}
