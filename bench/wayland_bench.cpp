// The Wayland part of the benchmarks, on a private headless sway (bench/run.sh wayland) or
// GNOME's mutter (bench/run.sh gnome, through its screen cast and remote desktop):
// the real program's reaction from the moment a native window's colour reached the screen
// to its key's arrival in that window, at 1000 ticks a second with 1, 10 and 100 rules, tap
// and "Down"; the CPU of the program and of the compositor on a still screen and with a
// window changing beside the rules; and the same reaction of a shell loop of grim and
// wtype, as users write it today (on sway).
// Usage: wayland_bench PROGRAM BENCH_DIR (with COLOUR_CLIENT naming the test client);
//        wayland_bench PROGRAM BENCH_DIR soak MINUTES   (the soak, below).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "trace_file.h"
#include "wayland/client_process.h"

namespace fs = std::filesystem;
using wltest::Child;
using wltest::ColourClient;

namespace {

void sleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The rule file: rule 0 watches (100, 100) for red, taps or holds T; the others watch
// points spread over the screen for a colour never shown there. busy: one more, an "Up" rule
// for U with no test, which releases U on every pass so that the ticks never pause.
std::string ruleFile(int rules, int mode, bool busy = false) {
  std::string text = std::to_string(rules + (busy ? 1 : 0)) + "\r\n";
  for (int i = 0; i < rules; ++i) {
    const int x = i == 0 ? 100 : 150 + (i * 97) % 1000;
    const int y = i == 0 ? 100 : 150 + (i * 61) % 500;
    const int red = i == 0 ? 255 : 1;
    for (const std::string& line :
         {"KeyString_" + std::to_string(i + 1), std::string("0"), std::to_string(x),
          std::to_string(y), std::string("84"), std::to_string(mode), std::string("53"),
          std::to_string(red), std::string("1"), std::string("0"), std::string("0"),
          std::string("0"), std::string("0"), std::string("0"), std::string("0"), std::string("0"),
          std::string("1")})
      text += line + "\r\n";
  }
  if (busy) {
    text += "KeyString_" + std::to_string(rules + 1) + "\r\n";
    for (const char* line :
         {"0", "50", "50", "85", "2", "54", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0"})
      text += std::string(line) + "\r\n";
  }
  return text + "0\r\n\r\n1000\r\n";
}

struct Stats {
  double median = 0, p95 = 0, p99 = 0, max = 0;
  std::size_t n = 0, missed = 0;
};

Stats statsOf(std::vector<double> ms, std::size_t missed) {
  Stats s;
  s.n = ms.size();
  s.missed = missed;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  auto at = [&ms](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
  };
  s.median = at(0.5);
  s.p95 = at(0.95);
  s.p99 = at(0.99);
  s.max = ms.back();
  return s;
}

std::string describe(const Stats& s) {
  char text[200];
  std::snprintf(text, sizeof text,
                "median %.2f ms, p95 %.2f, p99 %.2f, max %.2f (%zu samples, %zu missed)", s.median,
                s.p95, s.p99, s.max, s.n, s.missed);
  return text;
}

// The time a key line names, or -1.
long long keyTime(ColourClient& client, const std::string& name, bool down, std::size_t from,
                  int timeoutMs) {
  return client.waitKey(name, down, timeoutMs, from);
}

// Samples of shown -> key down in the client: red at (100, 100), the key, black (for a
// "Down" rule, its release), a pause of a random part of a frame, again. With the program's
// trace, fromFrame gets each sample's time from the frame's arrival in the program (a screen
// cast's frame) to the key: the program's own part; toFrame the time from the paint's
// presentation to that frame's arrival: the compositor's.
std::vector<double> reactions(ColourClient& client, int samples, bool hold, std::size_t& missed,
                              const benchtrace::TraceFile* trace = nullptr,
                              std::vector<double>* fromFrame = nullptr,
                              std::vector<double>* toSent = nullptr,
                              std::vector<double>* toFrame = nullptr) {
  std::vector<double> ms;
  unsigned seed = 7;
  for (int i = 0; i < samples; ++i) {
    const std::size_t from = client.lines().size();
    long long shown = 0;
    if (!client.paint("rect 100 100 1 1 FF0000", &shown)) {
      const auto& lines = client.lines();
      std::fprintf(stderr, "paint %d failed; last lines:\n", i);
      for (std::size_t k = lines.size() > 12 ? lines.size() - 12 : 0; k < lines.size(); ++k)
        std::fprintf(stderr, "  %s\n", lines[k].c_str());
      break;
    }
    const long long key = keyTime(client, "t", true, from, 2000);
    if (key < 0)
      ++missed;
    else
      ms.push_back(static_cast<double>(key - shown) / 1e6);
    if (key >= 0 && trace != nullptr && fromFrame != nullptr) {
      using benchtrace::Clock;
      const auto at = [](long long ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); };
      long long frame = -1, sent = -1;
      for (const TraceRecord& r : trace->between(at(shown - 50000000), at(key))) {
        if (r.kind == static_cast<std::uint32_t>(TraceKind::Frame)) frame = r.ns, sent = -1;
        if (r.kind == static_cast<std::uint32_t>(TraceKind::Key) && frame >= 0 && sent < 0)
          sent = r.ns;
      }
      if (frame >= 0) fromFrame->push_back(static_cast<double>(key - frame) / 1e6);
      if (frame >= 0 && toFrame != nullptr)
        toFrame->push_back(static_cast<double>(frame - shown) / 1e6);
      if (frame >= 0 && sent >= 0 && toSent != nullptr)
        toSent->push_back(static_cast<double>(sent - frame) / 1e6);
    }
    const std::size_t back = client.lines().size();
    client.paint("rect 100 100 1 1 000000");
    keyTime(client, "t", false, hold ? back : from, 2000);
    seed = seed * 1103515245 + 12345;
    sleepMs(static_cast<int>((seed >> 16) % 17));
  }
  return ms;
}

// User + system CPU seconds of a process so far.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool onSway() {
  return std::getenv("SWAYSOCK") != nullptr;
}

// The compositor's process: sway's, or mutter's.
pid_t compositorPid() {
  const char* sock = std::getenv("SWAYSOCK");
  if (sock == nullptr) {
    const char* mutter = std::getenv("MUTTER_PID");
    return mutter != nullptr ? static_cast<pid_t>(std::atoi(mutter)) : -1;
  }
  const std::string name = fs::path(sock).filename().string();  // sway-ipc.UID.PID.sock
  const std::size_t end = name.rfind('.');
  const std::size_t dot = name.rfind('.', end - 1);
  return static_cast<pid_t>(std::atoi(name.substr(dot + 1, end - dot - 1).c_str()));
}

// Percent of a core the program and the compositor take over `seconds`, while `during` runs.
template <class During>
std::pair<double, double> cpuOver(pid_t program, double seconds, During&& during) {
  const pid_t sway = compositorPid();
  const double p0 = cpuSeconds(program), s0 = cpuSeconds(sway);
  const auto start = std::chrono::steady_clock::now();
  during(seconds);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {100 * (cpuSeconds(program) - p0) / wall, 100 * (cpuSeconds(sway) - s0) / wall};
}

int send(const std::string& program, const std::string& command) {
  return wltest::run(program + " --send " + command + " 2>/dev/null");
}

// The desktop the program is told to use (PIXELPRESS_TEST_DESKTOP: portal), or none.
std::vector<std::string> desktopArguments() {
  const char* desktop = std::getenv("PIXELPRESS_TEST_DESKTOP");
  if (desktop == nullptr || desktop[0] == '\0') return {};
  return {std::string("--desktop=") + desktop};
}

std::vector<std::string> programLine(const std::string& program, const fs::path& rules) {
  std::vector<std::string> line{program};
  for (const std::string& argument : desktopArguments()) line.push_back(argument);
  line.push_back(rules.string());
  return line;
}

class Program {
 public:
  Program(const std::string& program, const fs::path& rules, ColourClient& client)
      : child_(programLine(program, rules)), program_(program) {
    for (int i = 0; i < 200 && send(program, "stop") != 0; ++i) sleepMs(50);
    if (!onSway() && !wltest::focusByClick(client))
      std::fprintf(stderr, "the test window did not keep the focus\n");
  }
  bool start() { return send(program_, "start") == 0; }
  pid_t pid() const { return child_.pid(); }

 private:
  Child child_;
  std::string program_;
};

// Resident memory (kB) and open files of a process now.
std::pair<long, int> residentAndFiles(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long kb = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) kb = std::atol(line.c_str() + 6);
  int files = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error))
    ++files;
  return {kb, files};
}

// The soak's rules: a tap rule on (100, 100) for T, a "Down" rule on (200, 100) for N, an
// "Up" rule on (300, 100) for U (it acts on every pass while that point is red, which keeps
// every tick running), and 97 spread rules that never hold; all on red, 1000 ticks a second.
std::string soakRules() {
  struct One {
    int x, y, key, mode;
  };
  std::vector<One> rules{{100, 100, 'T', 0}, {200, 100, 'N', 1}, {300, 100, 'U', 2}};
  for (int i = 0; i < 97; ++i)
    rules.push_back({150 + (i * 97) % 1000, 200 + (i * 61) % 450, 'Z', 0});
  std::string text = std::to_string(rules.size()) + "\r\n";
  int n = 0;
  for (const One& r : rules) {
    const int red = r.key == 'Z' ? 1 : 255;  // the spread rules' colour never shows
    for (const std::string& line :
         {"KeyString_" + std::to_string(++n), std::string("0"), std::to_string(r.x),
          std::to_string(r.y), std::to_string(r.key), std::to_string(r.mode),
          std::to_string(34 + r.key - 'A'), std::to_string(red), std::string("1"), std::string("0"),
          std::string("0"), std::string("0"), std::string("0"), std::string("0"), std::string("0"),
          std::string("0"), std::string("1")})
      text += line + "\r\n";
  }
  return text + "0\r\n\r\n1000\r\n";
}

// The soak on the Wayland desktop the bench runs on: one program with the soak's rules for
// `minutes`, a third each in three phases (taps; "Down"; taps beside the "Up" rule acting on
// every pass), the probe turning red after 5 to 25 ms of black, 15 % of the changes flickers
// of one frame (not counted, but no key may stay down after one). A counted change whose key
// does not come within 500 ms is a miss. Keys are judged by what the native window received.
// Prints one row per phase: changes, misses, latency, and the program's memory and open
// files after it.
int soak(const std::string& program, const fs::path& folder, ColourClient& client, double minutes) {
  const fs::path file = folder / "soak.txt";
  std::ofstream(file, std::ios::binary) << soakRules();
  Program p(program, file, client);
  if (!p.start()) {
    std::printf("| soak | the program | did not start |\n");
    return 1;
  }
  sleepMs(500);
  const auto [kb0, files0] = residentAndFiles(p.pid());
  std::printf("| phase | minutes | result |\n|---|---|---|\n");
  std::printf("| start | 0 | resident memory %ld kB, open files %d |\n", kb0, files0);
  std::fflush(stdout);
  struct Phase {
    const char* name;
    const char* probe;  // the rect command's place
    const char* key;
    bool down, busy;
  };
  const Phase phases[] = {
      {"tap (\"Up+Down\", 100 rules)", "100 100", "t", false, false},
      {"\"Down\" (100 rules)", "200 100", "n", true, false},
      {"tap beside an \"Up\" rule acting on every pass", "100 100", "t", false, true}};
  std::mt19937 rng(17);
  int failures = 0;
  for (const Phase& phase : phases) {
    client.paint(std::string("rect 300 100 1 1 ") + (phase.busy ? "FF0000" : "000000"));
    const std::string red = std::string("rect ") + phase.probe + " 1 1 FF0000";
    const std::string black = std::string("rect ") + phase.probe + " 1 1 000000";
    client.paint(black);
    sleepMs(200);
    std::vector<double> ms;
    int counted = 0, misses = 0, flickers = 0, stuck = 0;
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(minutes * 60 / 3);
    while (std::chrono::steady_clock::now() < end) {
      sleepMs(5 + static_cast<int>(rng() % 21));
      std::size_t from = client.lines().size();
      if (static_cast<int>(rng() % 100) < 15) {
        ++flickers;
        client.paint(red);
        client.paint(black);
        sleepMs(100);
        // Whatever the flicker brought has gone up again.
        long long down = -1, up = -1;
        const auto& lines = client.lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
          if (lines[i].rfind("key " + std::string(phase.key) + " down ", 0) == 0) down = i;
          if (lines[i].rfind("key " + std::string(phase.key) + " up ", 0) == 0) up = i;
        }
        if (down > up && client.waitKey(phase.key, false, 500, static_cast<std::size_t>(down)) < 0)
          ++stuck;
        continue;
      }
      ++counted;
      long long shown = 0;
      client.paint(red, &shown);
      const long long key = client.waitKey(phase.key, true, 500, from);
      if (key < 0)
        ++misses;
      else
        ms.push_back(static_cast<double>(key - shown) / 1e6);
      // A tap's release, or a "Down" rule's release after the change back.
      if (!phase.down) client.waitKey(phase.key, false, 500, from);
      sleepMs(static_cast<int>(rng() % 18) + 2);
      from = client.lines().size();
      client.paint(black);
      if (phase.down) {
        ++counted;
        if (client.waitKey(phase.key, false, 500, from) < 0) ++misses;
      }
    }
    const Stats s = statsOf(ms, static_cast<std::size_t>(misses));
    const auto [kb, files] = residentAndFiles(p.pid());
    std::printf(
        "| %s | %.1f | %d counted changes, %d misses, %d flickers (%d keys left down after "
        "one); reaction median %.2f ms, p95 %.2f, p99 %.2f, max %.2f; then resident memory %ld "
        "kB, open files %d |\n",
        phase.name, minutes / 3, counted, misses, flickers, stuck, s.median, s.p95, s.p99, s.max,
        kb, files);
    std::fflush(stdout);
    failures += misses + stuck;
  }
  client.paint("rect 300 100 1 1 000000");
  return failures == 0 ? 0 : 1;
}

// A 40 x 40 square beside the rules changing at every frame for `seconds`: the CPU the
// program and the compositor took meanwhile, and the frames the compositor showed a second
// (each paint waits until it is shown).
struct Animated {
  std::pair<double, double> cpu;
  double framesPerSecond = 0;
};
Animated animate(ColourClient& client, pid_t program, double seconds) {
  int frames = 0;
  Animated a;
  a.cpu = cpuOver(program, seconds, [&client, &frames](double s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    unsigned colour = 0;
    while (std::chrono::steady_clock::now() < end) {
      char command[64];
      std::snprintf(command, sizeof command, "rect 1200 650 40 40 %06X", colour);
      colour = (colour + 0x010203) & 0xFFFFFF;
      if (client.paint(command)) ++frames;
    }
  });
  a.framesPerSecond = frames / seconds;
  return a;
}

// The rows of one desktop (labelled where): reactions at 1, 10 and 100 rules in the first
// `modes` of tap, "Down" and "Down" beside an "Up" rule; CPU on a still and a changing screen.
void desktopRows(const std::string& program, const fs::path& folder, ColourClient& client,
                 std::unique_ptr<benchtrace::TraceFile>& trace, const char* where,
                 const char* compositor, int modes) {
  constexpr int kSamples = 200;
  for (int rules : {1, 10, 100}) {
    // Tap, "Down", and "Down" beside an "Up" rule acting on every pass.
    for (int mode = 0; mode < modes; ++mode) {
      const fs::path file = folder / "rules.txt";
      std::ofstream(file, std::ios::binary) << ruleFile(rules, std::min(mode, 1), mode == 2);
      Program p(program, file, client);
      p.start();
      sleepMs(300);
      if (!onSway() && !trace) trace = std::make_unique<benchtrace::TraceFile>(folder / "trace");
      std::size_t missed = 0;
      std::vector<double> fromFrame, toSent, toFrame;
      const std::vector<double> ms = reactions(client, kSamples, mode != 0, missed, trace.get(),
                                               &fromFrame, &toSent, &toFrame);
      const Stats s = statsOf(ms, missed);
      static const char* const kModes[] = {"tap", "\"Down\"", "\"Down\" beside an \"Up\" rule"};
      std::printf("| %s reaction | %d rule%s, %s, 1000 ticks a second | %s |\n", where, rules,
                  rules == 1 ? "" : "s", kModes[mode], describe(s).c_str());
      if (trace) {
        std::printf(
            "| %s reaction | the same, from the paint's presentation to the frame's "
            "arrival in the program | %s |\n",
            where, describe(statsOf(toFrame, 0)).c_str());
        std::printf("| %s reaction | the same, from the frame's arrival in the program | %s |\n",
                    where, describe(statsOf(fromFrame, 0)).c_str());
        std::printf("| %s reaction | the same, from the frame's arrival to the key sent | %s |\n",
                    where, describe(statsOf(toSent, 0)).c_str());
      }
      std::fflush(stdout);
    }
  }
  {
    const fs::path file = folder / "rules.txt";
    std::ofstream(file, std::ios::binary) << ruleFile(10, 1);
    Program p(program, file, client);
    p.start();
    sleepMs(500);
    const auto still = cpuOver(p.pid(), 10, [](double s) { sleepMs(static_cast<int>(s * 1000)); });
    std::printf(
        "| %s CPU | 10 rules running, a still screen, 10 s | program %.2f %%, %s %.2f %% of "
        "a core |\n",
        where, still.first, compositor, still.second);
    // sway's own share: the same still screen with the program's run stopped.
    send(program, "stop");
    sleepMs(500);
    const auto stopped =
        cpuOver(p.pid(), 10, [](double s) { sleepMs(static_cast<int>(s * 1000)); });
    std::printf(
        "| %s CPU | the same, the run stopped, 10 s | program %.2f %%, %s %.2f %% of a core "
        "|\n",
        where, stopped.first, compositor, stopped.second);
    p.start();
    sleepMs(500);
    const auto beside = animate(client, p.pid(), 10);
    std::printf(
        "| %s CPU | 10 rules running, a 40 x 40 square beside them changing every frame, 10 s "
        "| program %.2f %%, %s %.2f %% of a core, %.1f frames a second |\n",
        where, beside.cpu.first, compositor, beside.cpu.second, beside.framesPerSecond);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : "build/pixelpress";
  const std::string benchDir = argc > 2 ? argv[2] : "bench";
  const fs::path folder =
      fs::path(std::getenv("PIXELPRESS_TEST_DIR") != nullptr ? std::getenv("PIXELPRESS_TEST_DIR")
                                                             : fs::temp_directory_path().string()) /
      "wayland-bench";
  fs::create_directories(folder);
  if (onSway()) wltest::run("swaymsg -q seat - cursor set 640 700");
  const char* where = onSway()                      ? "Wayland"
                      : !desktopArguments().empty() ? "GNOME through the portals"
                                                    : "GNOME";
  const char* compositor = onSway() ? "sway" : "mutter";
  // On GNOME the frames come from a stream whose own latency is the compositor's: the
  // program's trace tells when each arrived.
  std::unique_ptr<benchtrace::TraceFile> trace;
  if (!onSway()) {
    const fs::path traceFile = folder / "trace";
    setenv("PIXELPRESS_TRACE", traceFile.c_str(), 1);
    // The file exists, its size set, once the first program opened it.
  }
  ColourClient client;
  if (!client.ready() || !client.paint("fill 000000")) {
    std::fprintf(stderr, "the native test window did not show\n");
    return 1;
  }
  if (argc > 4 && std::string(argv[3]) == "soak")
    return soak(program, folder, client, std::atof(argv[4]));
  std::printf("| part | case | result |\n|---|---|---|\n");
  // On GNOME both ways of casting, side by side: areas round the rules' points (the
  // program's way), and whole monitors; then the compositor on its own, for its frame rate.
  std::vector<const char*> casts{nullptr};
  if (!onSway() && desktopArguments().empty()) casts = {"areas", "monitors"};
  for (const char* cast : casts) {
    std::string label = where;
    if (cast != nullptr) {
      setenv("PIXELPRESS_GNOME_CAST", cast, 1);
      if (std::string(cast) == "monitors") label += ", monitors cast";
    }
    // The monitors' cast only for taps: the comparison.
    const bool all = cast == nullptr || std::string(cast) == "areas";
    desktopRows(program, folder, client, trace, label.c_str(), compositor, all ? 3 : 1);
  }
  if (casts.size() > 1) {
    // Last: a cast started after such a run of paints found headless mutter 43 rendering for
    // seconds (llvmpipe, both ways of casting), which the rows above would take for the
    // program's.
    const auto alone = animate(client, getpid(), 10);
    std::printf(
        "| %s CPU | no program, a 40 x 40 square changing every frame, 10 s | program 0.00 %%, "
        "%s %.2f %% of a core, %.1f frames a second |\n",
        where, compositor, alone.cpu.second, alone.framesPerSecond);
    std::fflush(stdout);
  }
  if (onSway()) {
    // What users write today: a loop of grim for the pixel and wtype for the key.
    Child loop({"/bin/sh", benchDir + "/alternatives/wayland_grim_wtype.sh"});
    sleepMs(500);
    std::size_t missed = 0;
    const std::vector<double> ms = reactions(client, 40, false, missed);
    const Stats s = statsOf(ms, missed);
    std::printf("| Wayland reaction | grim + wtype shell loop, 1 pixel | %s |\n",
                describe(s).c_str());
  }
  return 0;
}
