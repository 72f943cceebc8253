// pixelpress benchmarks on an X server (run by bench/run.sh under Xvfb 1920 x 1080):
//   pass cost of per-rule and batched pixel reads, achieved tick rate and jitter,
//   and, driving the real program and the tools people use instead from outside,
//   reaction latency, CPU and memory. Prints one markdown table.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "toolkit/toolkit.h"

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}
void sleepMs(double ms) {
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(ms * 1000)));
}

void row(const std::string& part, const std::string& what, const std::string& result) {
  std::printf("| %s | %s | %s |\n", part.c_str(), what.c_str(), result.c_str());
  std::fflush(stdout);
}

std::string format(const char* fmt, double a, double b = 0, double c = 0, double d = 0) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, fmt, a, b, c, d);
  return buffer;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ---- 1. Pass cost -----------------------------------------------------------------------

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
      row("1 pass cost", format("%.0f rules ", n) + (strip ? "in a 200 x 50 strip" : "spread"),
          format("one read per rule %.0f us; batched, read afresh %.0f us (%.0fx); "
                 "batched, screen unchanged %.1f us",
                 single, fresh, single / fresh, unchanged));
    }
  }
}

// ---- 3. Tick rate and jitter ---------------------------------------------------------------

void benchTicks() {
  // The event loop blocks only while a window is shown, as the program's is.
  createMainWindow("pixelpress bench", 10, 10, 40, 20);
  for (int hz : {15, 50, 250, 1000}) {
    const double seconds = hz < 50 ? 6 : 4;
    std::vector<Clock::time_point> ticks;
    ticks.reserve(static_cast<std::size_t>(hz * seconds) + 16);
    startTickTimer(hz);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      if (waitEvent().kind == EventKind::Tick) ticks.push_back(Clock::now());
    }
    stopTickTimer();
    const double period = 1000.0 / hz >= 1 ? static_cast<int>(1000 / hz) * 1000.0 : 1000.0;
    std::vector<double> deviation;
    for (std::size_t i = 1; i < ticks.size(); ++i)
      deviation.push_back(std::abs(microseconds(ticks[i] - ticks[i - 1]) - period));
    const double achieved = (static_cast<double>(ticks.size()) - 1) /
                            (microseconds(ticks.back() - ticks.front()) / 1e6);
    row("3 ticks", format("requested %.0f a second (period %.0f ms)", hz, period / 1000),
        format("achieved %.1f a second; jitter p99 %.0f us, max %.0f us", achieved,
               percentile(deviation, 0.99), percentile(deviation, 1.0)));
  }
}

// ---- 2, 4, 5. The program and the alternatives, driven from outside -----------------------

struct Driver {
  Display* display = nullptr;
  Window root = 0, probe = 0, receiver = 0;
  pid_t xvfb = 0;
  static constexpr int kProbeX = 1500, kProbeY = 200;

  void open() {
    display = XOpenDisplay(nullptr);
    root = DefaultRootWindow(display);
    if (const char* pid = std::getenv("XVFB_PID")) xvfb = static_cast<pid_t>(std::atoi(pid));
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0xFFFFFF;
    probe = XCreateWindow(display, root, kProbeX - 20, kProbeY - 20, 40, 40, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    a.event_mask = KeyPressMask | KeyReleaseMask;
    a.background_pixel = 0x404040;
    receiver = XCreateWindow(display, root, 1500, 800, 200, 100, 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(display, probe);
    XMapRaised(display, receiver);
    XSync(display, False);
  }

  void paintProbe(bool match) {
    XSetWindowBackground(display, probe, match ? 0x112233 : 0xFFFFFF);
    XClearWindow(display, probe);
    XSync(display, False);
  }

  void focusReceiver() {
    XSetInputFocus(display, receiver, RevertToParent, CurrentTime);
    XSync(display, False);
    drainKeys();
  }

  void drainKeys() {
    XEvent e;
    while (XCheckWindowEvent(display, receiver, KeyPressMask | KeyReleaseMask, &e)) {
    }
  }

  // Waits for the key event; the moment it is read, or nothing after timeoutMs.
  bool waitKey(KeySym sym, int type, int timeoutMs, Clock::time_point* when) {
    const unsigned code = XKeysymToKeycode(display, sym);
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    while (Clock::now() < end) {
      while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        if (e.type == type && e.xkey.keycode == code) {
          if (when != nullptr) *when = Clock::now();
          return true;
        }
      }
      poll(&fd, 1, 1);
    }
    return false;
  }

  void tapKeys(std::initializer_list<KeySym> syms, int holdMs) {
    for (KeySym s : syms) XTestFakeKeyEvent(display, XKeysymToKeycode(display, s), True, 0);
    XSync(display, False);
    sleepMs(holdMs);
    for (KeySym s : syms) XTestFakeKeyEvent(display, XKeysymToKeycode(display, s), False, 0);
    XSync(display, False);
    sleepMs(150);
  }

  void type(const std::string& text) {
    for (char c : text) {
      const char name[2] = {c, 0};
      const KeySym sym = c == '/'      ? XK_slash
                         : c == '.'    ? XK_period
                         : c == '-'    ? XK_minus
                         : c == '_'    ? XK_underscore
                         : c == '\x01' ? XK_Down
                                       : XStringToKeysym(name);
      const KeyCode code = XKeysymToKeycode(display, sym);
      const bool shift = c == '_' || (c >= 'A' && c <= 'Z');
      const KeyCode shiftCode = XKeysymToKeycode(display, XK_Shift_L);
      if (shift) XTestFakeKeyEvent(display, shiftCode, True, 0);
      XTestFakeKeyEvent(display, code, True, 0);
      XTestFakeKeyEvent(display, code, False, 0);
      if (shift) XTestFakeKeyEvent(display, shiftCode, False, 0);
      XSync(display, False);
      sleepMs(5);
    }
  }

  Window findWindow(const char* title) {
    Window r = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, root, &r, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes{};
      // A closed dialog may linger unmapped: only shown windows count.
      if (!XGetWindowAttributes(display, children[i], &attributes) ||
          attributes.map_state != IsViewable)
        continue;
      if (XFetchName(display, children[i], &name) && name != nullptr) {
        if (std::string(name) == title) found = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  Window waitWindow(const char* title) {
    for (int i = 0; i < 1000; ++i) {
      if (Window w = findWindow(title)) return w;
      sleepMs(10);
    }
    return 0;
  }

  void click(int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    sleepMs(200);
  }
};

// CPU seconds (user + system, children included) and peak resident memory of a process.
struct Usage {
  double cpuSeconds = 0;
  long peakKb = 0;
};

Usage usage(pid_t pid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    std::string field;
    while (fields >> field) f.push_back(field);
    // Fields from the state on: utime is the 12th, stime 13th, cutime 14th, cstime 15th.
    if (f.size() > 14) {
      const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      u.cpuSeconds =
          (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) / ticks;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) u.peakKb = std::atol(line.c_str() + 6);
  return u;
}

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
// until the key arrives in the focused window.
std::string latency(Driver& d, int samples) {
  std::mt19937 rng(42);
  std::vector<double> ms;
  int missed = 0;
  for (int i = 0; i < samples; ++i) {
    sleepMs(5 + static_cast<double>(rng() % 25000) / 1000);
    d.paintProbe(true);
    const auto changed = Clock::now();
    Clock::time_point arrived;
    if (d.waitKey(XK_b, KeyPress, 3000, &arrived))
      ms.push_back(microseconds(arrived - changed) / 1000);
    else
      ++missed;
    d.paintProbe(false);
    d.waitKey(XK_b, KeyRelease, 3000, nullptr);
  }
  std::string result =
      format("median %.2f ms, p99 %.2f ms, max %.2f ms (%.0f samples", percentile(ms, 0.5),
             percentile(ms, 0.99), percentile(ms, 1.0), static_cast<double>(ms.size()));
  if (missed > 0) result += format(", %.0f missed", missed);
  return result + ")";
}

// A window that changes between two colours the rules never look for, fps times a
// second, on a connection and a thread of its own.
class Animation {
 public:
  Animation(int x, int y, int fps) {
    thread_ = std::thread([this, x, y, fps] {
      Display* display = XOpenDisplay(nullptr);
      XSetWindowAttributes a{};
      a.override_redirect = True;
      const Window w =
          XCreateWindow(display, DefaultRootWindow(display), x, y, 40, 40, 0, CopyFromParent,
                        InputOutput, CopyFromParent, CWOverrideRedirect, &a);
      XMapRaised(display, w);
      auto next = Clock::now();
      for (int frame = 0; !stop_; ++frame) {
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

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

pid_t spawn(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    sleepMs(10);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct Program {
  Driver& d;
  pid_t pid = 0;
  Window window = 0;
  int x = 0, y = 0;  // client area origin

  bool start(const std::string& binary) {
    pid = spawn({binary});
    window = d.waitWindow("SERVER");
    if (window == 0) return false;
    Window child = 0;
    XTranslateCoordinates(d.display, window, d.root, 0, 0, &x, &y, &child);
    sleepMs(300);
    return true;
  }

  // Builds the probe rule in the editor as a user does: "New", A+D and A+C over the probe,
  // key B(66), mode "Down", "Mod".
  void buildProbeRule() {
    d.click(x + 20, y + 111);  // "New"
    d.paintProbe(true);
    XTestFakeMotionEvent(d.display, -1, Driver::kProbeX, Driver::kProbeY, CurrentTime);
    d.focusReceiver();
    d.tapKeys({XK_a, XK_d, XK_c}, 250);
    d.paintProbe(false);
    choose(x + 50, y + 31, 35);  // B(66)
    choose(x + 156, y + 31, 1);  // "Down"
    d.click(x + 100, y + 111);   // "Mod"
  }

  // Picks entry `index` of a drop-down list showing entry 0.
  void choose(int cx, int cy, int index) {
    d.click(cx, cy);
    for (int i = 0; i < index; ++i) d.type("\x01");
    d.tapKeys({XK_Return}, 1);
  }

  void setRate(int hz) { setField(125, 131, std::to_string(hz)); }

  // Types text into the text field at client (cx, cy), replacing what it holds.
  void setField(int cx, int cy, const std::string& text) {
    // With no window manager here, the keyboard goes where the focus is put.
    XSetInputFocus(d.display, window, RevertToParent, CurrentTime);
    d.click(x + cx, y + cy);
    const KeyCode control = XKeysymToKeycode(d.display, XK_Control_L);
    XTestFakeKeyEvent(d.display, control, True, 0);
    d.type("a");
    XTestFakeKeyEvent(d.display, control, False, 0);
    XSync(d.display, False);
    d.type(text);
  }

  // More rules, spread over the screen: "New", its point typed in, "Mod". They probe for
  // black with all three tests, as "New" leaves them, on a screen that is black there.
  void addSpreadRules(int count, std::mt19937& rng) {
    for (int i = 0; i < count; ++i) {
      d.click(x + 20, y + 111);  // "New"
      setField(127, 11, std::to_string(rng() % 1400));
      setField(167, 11, std::to_string(rng() % 1080));
      d.click(x + 100, y + 111);  // "Mod"
    }
  }

  void run() {
    d.focusReceiver();
    d.tapKeys({XK_a, XK_r}, 250);
    d.drainKeys();
  }
  void halt() {
    d.focusReceiver();
    d.tapKeys({XK_a, XK_w}, 250);
    d.drainKeys();
  }
};

void benchProgram(Driver& d, const std::string& binary) {
  Program p{d};
  if (!p.start(binary)) {
    row("2 latency", "pixelpress", "did not start");
    return;
  }
  row("4 resources", "pixelpress stopped (15 ticks a second)", cpuOver(d, p.pid, 5));
  p.buildProbeRule();
  for (int hz : {60, 250, 1000}) {
    p.setRate(hz);
    p.run();
    row("2 latency", format("pixelpress at %.0f ticks a second, 1 rule", hz), latency(d, 500));
    p.halt();
  }
  std::mt19937 rng(11);
  int rules = 1;
  for (int more : {9, 90}) {
    p.addSpreadRules(more, rng);
    rules += more;
    p.run();
    sleepMs(500);
    const std::string name = format("pixelpress, %.0f spread rules at 1000 ticks a second", rules);
    row("4 resources", name + ", screen still", cpuOver(d, p.pid, 5));
    row("2 latency", name, latency(d, 500));
    {
      Animation probeFlicker(Driver::kProbeX - 20, Driver::kProbeY - 20, 60);
      row("4 resources", name + ", probed area changing 60 times a second", cpuOver(d, p.pid, 5));
    }
    p.halt();
  }
  stop(p.pid);
}

void benchAlternative(Driver& d, const std::string& name, const std::vector<std::string>& command,
                      int samples) {
  d.paintProbe(false);
  const pid_t pid = spawn(command);
  sleepMs(1500);
  d.focusReceiver();
  row("5 alternatives", name + ", CPU on an unchanging screen", cpuOver(d, pid, 5));
  row("5 alternatives", name + ", latency", latency(d, samples));
  stop(pid);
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
  if (only.empty() || only == "ticks") benchTicks();
  Driver d;
  d.open();
  if (only.empty() || only == "program") benchProgram(d, program);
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
