// The real program on a headless sway (run through with-sway.sh): its rules watch a native
// Wayland window of our own and their keys reach it; the hot keys' commands come through
// `pixelpress --send`, once from a sway key binding. Keys are judged by what the native
// window received.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "read_file.h"
#include "wayland/client_process.h"

namespace fs = std::filesystem;
using wltest::ColourClient;

namespace {

void sleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

const char* program() {
  const char* path = std::getenv("PIXELPRESS_BIN");
  return path != nullptr ? path : "pixelpress";
}

// One rule of a rule file: a point, red, green and blue tests (-1: not enabled; else
// "equal"), a letter key and its mode (0 tap, 1 "Down", 2 "Up").
struct Rule {
  int x, y;
  int r, g, b;
  char key;
  int mode;
};

std::string ruleFile(const std::vector<Rule>& rules, int ticksPerSecond) {
  std::string text = std::to_string(rules.size()) + "\r\n";
  int n = 0;
  for (const Rule& rule : rules) {
    const int checks = (rule.r >= 0) + (rule.g >= 0) + (rule.b >= 0);
    const int keyIndex = 34 + (rule.key - 'A');  // the selector's "A" is its 35th entry
    for (const std::string& line :
         {"KeyString_" + std::to_string(++n), std::string("0"), std::to_string(rule.x),
          std::to_string(rule.y), std::to_string(static_cast<int>(rule.key)),
          std::to_string(rule.mode), std::to_string(keyIndex), std::to_string(std::max(rule.r, 0)),
          std::to_string(rule.r >= 0), std::string("0"), std::to_string(std::max(rule.g, 0)),
          std::to_string(rule.g >= 0), std::string("0"), std::to_string(std::max(rule.b, 0)),
          std::to_string(rule.b >= 0), std::string("0"), std::to_string(checks)})
      text += line + "\r\n";
  }
  return text + "0\r\n\r\n" + std::to_string(ticksPerSecond) + "\r\n";
}

// The desktop the program is told to use (PIXELPRESS_TEST_DESKTOP: portal), or empty for its
// own choice.
std::string desktopOption() {
  const char* desktop = std::getenv("PIXELPRESS_TEST_DESKTOP");
  return desktop != nullptr && desktop[0] != '\0' ? std::string(" --desktop=") + desktop : "";
}

// Whether the program reads and keys through the desktop portals (with-mutter.sh's PORTAL=1).
bool throughPortal() {
  return desktopOption() == " --desktop=portal";
}

// The portal backend's folder of consent and dialog files.
fs::path portalRuntime() {
  const char* runtime = std::getenv("PORTAL_RUNTIME");
  return runtime != nullptr ? fs::path(runtime) : fs::path();
}

// Takes away every output but sway's first, as added by `swaymsg create_output`, and puts the
// pointer back where the tests keep it.
void unplugAddedOutputs() {
  wltest::run(
      "for o in $(swaymsg -t get_outputs | sed -n 's/^Output \\(HEADLESS-[0-9]*\\).*/\\1/p'); "
      "do [ \"$o\" = HEADLESS-1 ] || swaymsg -q output \"$o\" unplug; done; "
      "swaymsg -q seat - cursor set 640 700");
}

// A button held down over the test window keeps the pointer there: it does not enter the
// overlay that comes under it, so the overlay waits for a click (as where a compositor tells
// of the pointer only once it moves).
void holdPointer() {
  wltest::run("swaymsg -q seat - cursor press button1");
}
// Lets the button go (the pointer enters the overlay) and declines with the right button.
void declineWithTheRightButton() {
  wltest::run(
      "swaymsg -q seat - cursor release button1 && sleep 0.3 && "
      "swaymsg -q seat - cursor press button3 && swaymsg -q seat - cursor release button3");
}

// Whether the compositor is sway (with-sway.sh) or GNOME's (with-mutter.sh).
bool onSway() {
  return std::getenv("SWAYSOCK") != nullptr;
}

// `pixelpress --send COMMAND`; its exit status.
int send(const std::string& command) {
  return wltest::run(std::string(program()) + " --send " + command + " 2>/dev/null");
}

class WaylandEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("PIXELPRESS_TEST_DIR");
    folder = fs::path(dir != nullptr ? dir : fs::temp_directory_path().string()) /
             ("e2e-" + std::to_string(getpid()));
    fs::create_directories(folder);
    client = std::make_unique<ColourClient>();
    ASSERT_TRUE(client->ready()) << "the native test window did not show";
    ASSERT_TRUE(client->paint("fill 000000"));
    // sway draws the pointer into the screen here (no cursor plane): keep it off the points.
    // (GNOME's screen cast sends it beside the frames.)
    if (onSway()) {
      ASSERT_EQ(wltest::run("swaymsg -q seat - cursor set 640 700"), 0);
    }
  }

  void TearDown() override {
    if (HasFailure() && client) {
      std::string lines;
      for (const std::string& line : client->lines()) lines += line + "\n";
      ADD_FAILURE() << "the program's standard error:\n"
                    << readFileBytes(folder / "stderr") << "the window's lines:\n"
                    << lines;
    }
    pixelpress.reset();
    client.reset();
    fs::remove_all(folder);
  }

  // Starts the program with these rules; ready once it answers a command.
  void launch(const std::vector<Rule>& rules, int ticksPerSecond = 1000) {
    const fs::path rulesPath = folder / "rules.txt";
    std::ofstream(rulesPath, std::ios::binary) << ruleFile(rules, ticksPerSecond);
    const std::string err = (folder / "stderr").string();
    pixelpress = std::make_unique<wltest::Child>(std::vector<std::string>{
        "/bin/sh", "-c", "exec \"$0\"" + desktopOption() + " \"$1\" 2>\"$2\"", program(),
        rulesPath.string(), err});
    bool answered = false;
    for (int i = 0; i < 200 && !answered; ++i) {
      answered = send("stop") == 0;
      if (!answered) sleepMs(50);
    }
    ASSERT_TRUE(answered) << "the program never answered --send";
    if (!onSway()) {
      ASSERT_TRUE(wltest::focusByClick(*client)) << "the test window has no focus";
    }
  }

  // A "Down" rule holds H; end() takes the desktop's sessions away (0 once done): H goes up and
  // the one line is said.
  void expectTheRunEndsWith(const std::string& line, const std::function<int()>& end) {
    launch({{300, 100, -1, 255, -1, 'H', 1}});
    ASSERT_EQ(send("start"), 0);
    sleepMs(100);
    ASSERT_EQ(paintAndCollect("rect 300 100 1 1 00FF00", {"key h down"}),
              std::vector<std::string>{"key h down"});
    const std::size_t from = client->lines().size();
    ASSERT_EQ(end(), 0);
    EXPECT_GE(client->waitKey("h", false, 5000, from), 0) << "the held key stayed down";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (readFileBytes(folder / "stderr") != line && std::chrono::steady_clock::now() < deadline)
      sleepMs(20);
    EXPECT_EQ(readFileBytes(folder / "stderr"), line);
  }

  // Every key line the window received since `from`.
  std::vector<std::string> keysSince(std::size_t from) {
    std::vector<std::string> keys;
    const auto& lines = client->lines();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i].rfind("key ", 0) == 0) keys.push_back(lines[i].substr(0, lines[i].rfind(' ')));
    return keys;
  }

  // Paints and waits for the key lines expected to follow, and a moment for more; the key
  // lines that came.
  std::vector<std::string> paintAndCollect(const std::string& command,
                                           const std::vector<std::string>& expected) {
    const std::size_t from = client->lines().size();
    EXPECT_TRUE(client->paint(command)) << command;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (keysSince(from).size() < expected.size() && std::chrono::steady_clock::now() < deadline)
      client->waitForPrefix("key ", 50, client->lines().size());
    // Time for a key that should not come (a second tap, an early release) to show.
    client->waitForPrefix("key ", 200, client->lines().size());
    return keysSince(from);
  }

  fs::path folder;
  std::unique_ptr<ColourClient> client;
  std::unique_ptr<wltest::Child> pixelpress;
};

using Keys = std::vector<std::string>;

TEST_F(WaylandEndToEnd, TapDownAndUpRulesActOnEachChangeOfANativeWindow) {
  // A tap of T on red at (100, 100); H held while (300, 100) is green; H released while
  // (500, 100) is blue.
  launch({{100, 100, 255, -1, -1, 'T', 0},
          {300, 100, -1, 255, -1, 'H', 1},
          {500, 100, -1, -1, 255, 'H', 2}});
  ASSERT_EQ(send("start"), 0);
  sleepMs(100);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    EXPECT_EQ(paintAndCollect("rect 100 100 1 1 FF0000", {"key t down", "key t up"}),
              (Keys{"key t down", "key t up"}));
    EXPECT_EQ(paintAndCollect("rect 100 100 1 1 000000", {}), Keys{});
  }
  EXPECT_EQ(paintAndCollect("rect 300 100 1 1 00FF00", {"key h down"}), Keys{"key h down"});
  // Held while the colour holds, whatever else changes.
  EXPECT_EQ(paintAndCollect("rect 700 100 50 50 FFFFFF", {}), Keys{});
  EXPECT_EQ(paintAndCollect("rect 300 100 1 1 000000", {"key h up"}), Keys{"key h up"});
  EXPECT_EQ(paintAndCollect("rect 300 100 1 1 00FF00", {"key h down"}), Keys{"key h down"});
  EXPECT_EQ(paintAndCollect("rect 500 100 1 1 0000FF", {"key h up"}), Keys{"key h up"});
  // Stopped, nothing acts.
  ASSERT_EQ(send("stop"), 0);
  sleepMs(100);
  EXPECT_EQ(paintAndCollect("rect 100 100 1 1 FF0000", {}), Keys{});
}

// A keyboard layout switched while the rules run (sway's `input * xkb_layout fr`, which
// rewrites every keyboard's keymap, the program's virtual one too): a rule's key is still the
// key it names (on the French layout Z and Q sit where W and A are on the US one), and a key
// held across the switch is released with the keycode it was pressed with, which the French
// layout calls a.
TEST_F(WaylandEndToEnd, AKeyboardLayoutSwitchedWhileRunningKeepsEachKeyWhatItNames) {
  if (!onSway()) GTEST_SKIP() << "sway's input configuration";
  struct UsLayoutAfter {
    ~UsLayoutAfter() { wltest::run("swaymsg -q -- input '*' xkb_layout us"); }
  } usAfter;
  launch({{100, 100, 255, -1, -1, 'Z', 0}, {300, 100, -1, 255, -1, 'Q', 1}});
  ASSERT_EQ(send("start"), 0);
  sleepMs(100);
  EXPECT_EQ(paintAndCollect("rect 300 100 1 1 00FF00", {"key q down"}), Keys{"key q down"});
  ASSERT_EQ(wltest::run("swaymsg -q -- input '*' xkb_layout fr"), 0);
  sleepMs(300);
  EXPECT_EQ(paintAndCollect("rect 100 100 1 1 FF0000", {"key z down", "key z up"}),
            (Keys{"key z down", "key z up"}));
  EXPECT_EQ(paintAndCollect("rect 300 100 1 1 000000", {"key a up"}), Keys{"key a up"});
  EXPECT_EQ(paintAndCollect("rect 300 100 1 1 00FF00", {"key q down"}), Keys{"key q down"});
  EXPECT_EQ(paintAndCollect("rect 300 100 1 1 000000", {"key q up"}), Keys{"key q up"});
  // A layout without the letter (Russian): the key is added to the keymap, and arrives.
  ASSERT_EQ(wltest::run("swaymsg -q -- input '*' xkb_layout ru"), 0);
  sleepMs(300);
  EXPECT_EQ(paintAndCollect("rect 100 100 1 1 000000", {}), Keys{});
  EXPECT_EQ(paintAndCollect("rect 100 100 1 1 FF0000", {"key z down", "key z up"}),
            (Keys{"key z down", "key z up"}));
}

TEST_F(WaylandEndToEnd, ACommandBoundToKeysInSwayStartsTheRun) {
  // sway's socket is named sway-ipc.UID.PID.sock: what its bindings run, runs as UID.
  const char* sock = std::getenv("SWAYSOCK");
  if (sock == nullptr) GTEST_SKIP() << "sway's own bindings";
  const std::string name = fs::path(sock).filename().string();
  if (std::atoi(name.c_str() + std::string("sway-ipc.").size()) != static_cast<int>(geteuid()))
    GTEST_SKIP() << "sway runs as another user here: its bindings cannot command this program";
  launch({{100, 100, 255, -1, -1, 'T', 0}});
  const std::string binding =
      std::string("bindsym --no-repeat ctrl+alt+s exec ") + program() + " --send start";
  ASSERT_EQ(wltest::run("swaymsg -q -- '" + binding + "'"), 0);
  // The keys pressed as a user would, on a keyboard of their own (wtype's virtual one).
  ASSERT_EQ(wltest::run("wtype -M ctrl -M alt -k s -m alt -m ctrl"), 0);
  const std::size_t from = client->lines().size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::vector<std::string> keys;
  // The run starts some time after the binding: paint until the rule acts.
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(client->paint("rect 100 100 1 1 FF0000"));
    if (client->waitKey("t", true, 100, from) >= 0) break;
    ASSERT_TRUE(client->paint("rect 100 100 1 1 000000"));
  }
  EXPECT_GE(client->waitKey("t", true, 0, from), 0) << "the bound keys did not start the run";
  ASSERT_EQ(wltest::run("swaymsg -q -- 'unbindsym ctrl+alt+s'"), 0);
}

TEST_F(WaylandEndToEnd, AHeldKeyIsReleasedWhenTheProgramIsEndedOrKilled) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
    launch({{300, 100, -1, 255, -1, 'H', 1}});
    ASSERT_EQ(send("start"), 0);
    sleepMs(100);
    ASSERT_EQ(paintAndCollect("rect 300 100 1 1 00FF00", {"key h down"}), Keys{"key h down"});
    const std::size_t from = client->lines().size();
    pixelpress->stop(signal);
    pixelpress.reset();
    EXPECT_GE(client->waitKey("h", false, 5000, from), 0) << "the held key stayed down";
    ASSERT_TRUE(client->paint("rect 300 100 1 1 000000"));
  }
}

TEST_F(WaylandEndToEnd, AnotherUsersCommandsAndAnUnknownOneAreRefused) {
  launch({});
  EXPECT_EQ(send("point"), 0);
  // The socket is the user's alone.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  ASSERT_NE(runtime, nullptr);
  for (const auto& entry : fs::directory_iterator(runtime)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("pixelpress-", 0) != 0) continue;
    EXPECT_EQ(
        fs::status(entry.path()).permissions() & (fs::perms::group_all | fs::perms::others_all),
        fs::perms::none)
        << name;
  }
}

// The control socket of this display, as the runtime folder holds it.
fs::path controlSocket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return {};
  for (const auto& entry : fs::directory_iterator(runtime)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("pixelpress-", 0) == 0 && entry.path().extension() == ".sock")
      return entry.path();
  }
  return {};
}

// A connection to the socket, -1 where none could be made.
int connectTo(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a peer that writes these bytes (and then, with shut, ends its side) is answered.
std::string answerTo(const fs::path& path, const std::string& bytes, bool shut) {
  const int fd = connectTo(path);
  if (fd < 0) return "no connection";
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return "";
  if (shut) shutdown(fd, SHUT_WR);
  pollfd p{fd, POLLIN, 0};
  std::string reply;
  char buffer[256];
  while (reply.find('\n') == std::string::npos && poll(&p, 1, 5000) > 0) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

// The socket as its peers meet it: connections that never finish a line hold nothing up, a
// line ended by CR LF or by the peer's end is taken, and point and colour are refused while
// the rules run (their hot keys do nothing then), with status 1 and why.
TEST_F(WaylandEndToEnd, TheSocketAnswersEachLineAtOnceAndRefusesPointWhileRunning) {
  launch({{300, 100, -1, 255, -1, 'T', 0}});
  const fs::path socketPath = controlSocket();
  ASSERT_FALSE(socketPath.empty());
  const auto before = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connectTo(socketPath));
  EXPECT_EQ(answerTo(socketPath, "stop\r\n", false), "ok\n");
  EXPECT_EQ(answerTo(socketPath, "stop", true), "ok\n");
  // Each idle connection once held the program 20 ms: 100 of them, two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  ASSERT_EQ(send("start"), 0);
  sleepMs(100);
  EXPECT_EQ(paintAndCollect("rect 300 100 1 1 00FF00", {"key t down", "key t up"}),
            (Keys{"key t down", "key t up"}));
  for (int fd : idle)
    if (fd >= 0) close(fd);
  const std::string err = (folder / "send-err").string();
  EXPECT_EQ(wltest::run(std::string(program()) + " --send point 2>" + err), 1);
  EXPECT_NE(readFileBytes(err).find("not while the rules run"), std::string::npos)
      << readFileBytes(err);
  ASSERT_EQ(send("stop"), 0);
  EXPECT_EQ(send("point"), 0);
}

// A socket that cannot be had is said at start, one line naming the path and why: another
// program of this display has it, or something else stands at its path.
TEST_F(WaylandEndToEnd, ASocketThatCannotBeHadIsSaidAtStart) {
  launch({});
  const fs::path socketPath = controlSocket();
  ASSERT_FALSE(socketPath.empty());
  int starts = 0;
  auto startAndStop = [this, &starts] {
    const std::string err = (folder / ("err-" + std::to_string(++starts))).string();
    wltest::Child second(
        {"/bin/sh", "-c", "exec \"$0\"" + desktopOption() + " 2>\"$1\"", program(), err});
    // Up once its window shows: the line comes before it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readFileBytes(err).empty() && std::chrono::steady_clock::now() < deadline) sleepMs(50);
    second.stop(SIGTERM);
    return readFileBytes(err);
  };
  EXPECT_EQ(startAndStop(),
            "pixelpress: --send cannot reach this program: another pixelpress on this display "
            "listens at " +
                socketPath.string() + "; --send reaches that one\n");
  pixelpress->stop(SIGTERM);
  pixelpress.reset();
  fs::remove(socketPath);
  fs::create_directory(socketPath);
  EXPECT_EQ(startAndStop(), "pixelpress: --send cannot reach this program: " + socketPath.string() +
                                " is taken by something that is not this program's socket\n");
  fs::remove(socketPath);
}

// An output added while running gets its overlay too: the pointer there is found at once,
// not after a wait for a click that no overlay could take (20 s, and a "did not answer").
TEST_F(WaylandEndToEnd, ThePointerIsFoundOnAnOutputAddedWhileRunning) {
  if (!onSway()) GTEST_SKIP() << "the overlay of the wlroots desktop";
  launch({{300, 100, -1, 255, -1, 'T', 0}});
  ASSERT_EQ(wltest::run("swaymsg -q create_output"), 0);
  ASSERT_EQ(wltest::run("swaymsg -q seat - cursor set 1500 300"), 0);
  ASSERT_EQ(send("point"), 0);  // taken
  // Carried out: the next command is answered at once.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(send("stop"), 0) << "the program still waits for a click";
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  unplugAddedOutputs();
}

// While the program waits for the overlay's click, a command is answered at once and not
// carried out: `--send start` is told why (status 1), and once the wait ends (Escape) the run
// has not started.
TEST_F(WaylandEndToEnd, ACommandSentWhileThePointIsPickedIsAnsweredAndNotCarriedOut) {
  if (!onSway()) GTEST_SKIP() << "the overlay of the wlroots desktop";
  launch({{300, 100, -1, 255, -1, 'T', 0}});
  holdPointer();
  ASSERT_EQ(send("point &"), 0);
  sleepMs(1000);  // the overlay's wait for a click begun
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(send("start"), 1) << "carried out while the program waits for a click";
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2))
      << "not answered while the program waits for a click";
  declineWithTheRightButton();
  // Stopped: point is taken (it is refused while the rules run).
  int status = -1;
  for (int i = 0; i < 100 && status != 0; ++i) {
    status = send("point");
    if (status != 0) sleepMs(100);
  }
  EXPECT_EQ(status, 0) << "the run started after all";
}

// The compositor makes a remote desktop session's keyboard with its first key, which goes to
// the focused window: it is one no window can act on, a keycode the keymap leaves unbound.
// A second program started beside the first shows it best: the seat has a keyboard then.
TEST_F(WaylandEndToEnd, TheKeyboardsFirstKeyIsOneNoWindowActsOn) {
  if (onSway()) GTEST_SKIP() << "a remote desktop session's keyboard";
  std::size_t from = client->lines().size();
  launch({});
  for (const std::string& key : keysSince(from))
    EXPECT_EQ(key.rfind("key NoSymbol ", 0), 0u) << key;
  from = client->lines().size();
  wltest::Child second(
      {"/bin/sh", "-c", "exec \"$0\"" + desktopOption() + " 2>/dev/null", program()});
  sleepMs(2000);
  second.stop(SIGTERM);
  for (const std::string& key : keysSince(from))
    EXPECT_EQ(key.rfind("key NoSymbol ", 0), 0u) << key;
}

// A locked session (its screen saver says so on the session bus: here the tests' own GNOME
// screen saver, on GNOME's compositor) shows its lock screen, and a rule that matched it would
// type into the password field: no rule acts while it is locked; once unlocked they go on.
TEST_F(WaylandEndToEnd, NoRuleActsWhileTheSessionIsLocked) {
  if (onSway()) GTEST_SKIP() << "a screen saver on the session bus (swaylock tells nobody)";
  const fs::path ready = folder / "screensaver-ready";
  wltest::Child saver({"/usr/bin/python3", PIXELPRESS_FAKE_SCREENSAVER, ready.string()});
  for (int i = 0; i < 100 && !fs::exists(ready); ++i) sleepMs(50);
  ASSERT_TRUE(fs::exists(ready)) << "the tests' screen saver did not start";
  launch({{100, 100, 255, -1, -1, 'T', 0}});
  ASSERT_EQ(send("start"), 0);
  sleepMs(100);
  EXPECT_EQ(paintAndCollect("rect 100 100 1 1 FF0000", {"key t down", "key t up"}),
            (Keys{"key t down", "key t up"}));
  EXPECT_EQ(paintAndCollect("rect 100 100 1 1 000000", {}), Keys{});
  kill(saver.pid(), SIGUSR1);  // locked
  sleepMs(300);
  EXPECT_EQ(paintAndCollect("rect 100 100 1 1 FF0000", {}), Keys{}) << "a key went out locked";
  EXPECT_EQ(paintAndCollect("rect 100 100 1 1 FF1010", {}), Keys{}) << "a key went out locked";
  kill(saver.pid(), SIGUSR2);  // unlocked: the screen shows again
  sleepMs(300);
  EXPECT_EQ(paintAndCollect("rect 100 100 1 1 FF0000", {"key t down", "key t up"}),
            (Keys{"key t down", "key t up"}));
  EXPECT_NE(readFileBytes(folder / "stderr").find("the session is locked"), std::string::npos);
}

// Outputs rearranged in steps (one moved, then the other, as display settings and scripts
// do): for a moment a rule's point lies on no output. That moment is not the screen turning
// white: no rule acts on it, and a key held stays held. A point left on no output once the
// layout has settled reads white, as documented.
TEST_F(WaylandEndToEnd, OutputsRearrangedInStepsFireNoKey) {
  if (!onSway()) GTEST_SKIP() << "sway's outputs";
  struct Unplug {
    ~Unplug() { unplugAddedOutputs(); }
  } unplug;
  ASSERT_EQ(wltest::run("swaymsg -q create_output && swaymsg -q output HEADLESS-2 pos 4000 0"), 0);
  // T tapped on white at (100, 100); H held while (300, 100) is black.
  launch({{100, 100, 255, -1, -1, 'T', 0}, {300, 100, -1, 0, -1, 'H', 1}});
  const std::size_t from = client->lines().size();
  ASSERT_EQ(send("start"), 0);
  ASSERT_GE(client->waitKey("h", true, 2000, from), 0) << "the held key did not go down";
  const std::size_t moves = client->lines().size();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(wltest::run("swaymsg -q output HEADLESS-1 pos 1920 0; "
                          "swaymsg -q output HEADLESS-2 pos 0 0; "
                          "swaymsg -q output HEADLESS-2 pos 4000 0; "
                          "swaymsg -q output HEADLESS-1 pos 0 0"),
              0);
    sleepMs(500);
  }
  EXPECT_EQ(keysSince(moves), Keys{}) << "a key acted on a point between two steps";
}

// While the pointer overlay waits for a click (the pointer, hidden, has not entered it), a
// termination signal ends the program at once, not when the wait runs out.
TEST_F(WaylandEndToEnd, ASignalEndsTheProgramWhileTheOverlayWaitsForAClick) {
  if (!onSway()) GTEST_SKIP() << "the overlay of the wlroots desktop";
  launch({});
  holdPointer();
  ASSERT_EQ(send("point &"), 0);
  sleepMs(1000);  // the overlay shown, its wait for a click begun
  const auto before = std::chrono::steady_clock::now();
  const int status = pixelpress->stop(SIGTERM, 30000);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  pixelpress.reset();
  wltest::run("swaymsg -q seat - cursor release button1");
}

// Run alone: it ends GNOME's screen cast (PipeWire goes, as when the user stops the
// sharing in GNOME's top bar).
TEST_F(WaylandEndToEnd, WhenGnomeEndsTheScreenCastTheRunEndsWithOneLineAndNoKeyHeld) {
  const char* pipewire = std::getenv("PIPEWIRE_PID");
  if (pipewire == nullptr) GTEST_SKIP() << "GNOME's screen cast";
  expectTheRunEndsWith(std::string("pixelpress: ") + (throughPortal() ? "the desktop" : "GNOME") +
                           " ended the screen cast that the rules read; the run was stopped\n",
                       [pipewire] { return kill(std::atoi(pipewire), SIGKILL); });
  // Stopped, it still answers, and a restart sends nothing on a screen it cannot read.
  ASSERT_EQ(send("start"), 0);
  EXPECT_EQ(paintAndCollect("rect 300 100 1 1 000000", {}), Keys{});
  EXPECT_EQ(paintAndCollect("rect 300 100 1 1 00FF00", {}), Keys{});
}

// Run alone: WirePlumber, which links the screen cast's streams to the program, goes; the
// frames stop without an error. The held key goes up and one line says why; once WirePlumber
// is back and the frames come again, the rule presses its key again and a line says so.
TEST_F(WaylandEndToEnd, AScreenCastWhoseFramesStopReleasesTheHeldKeyUntilTheyComeAgain) {
  const char* wireplumber = std::getenv("WIREPLUMBER_PID");
  if (wireplumber == nullptr) GTEST_SKIP() << "GNOME's screen cast";
  launch({{300, 100, -1, 255, -1, 'H', 1}});
  ASSERT_EQ(send("start"), 0);
  sleepMs(100);
  ASSERT_EQ(paintAndCollect("rect 300 100 1 1 00FF00", {"key h down"}), Keys{"key h down"});
  std::size_t from = client->lines().size();
  ASSERT_EQ(kill(std::atoi(wireplumber), SIGKILL), 0);
  EXPECT_GE(client->waitKey("h", false, 5000, from), 0) << "the held key stayed down";
  const auto saidWithin = [this](const std::string& words, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (readFileBytes(folder / "stderr").find(words) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      sleepMs(20);
    return readFileBytes(folder / "stderr");
  };
  EXPECT_NE(saidWithin("the screen cast sends no frames", 3000)
                .find("pixelpress: the screen cannot be read (the screen cast sends no frames"),
            std::string::npos);
  // No key while the frames stay away, whatever the window shows meanwhile.
  EXPECT_EQ(paintAndCollect("rect 300 100 1 1 000000", {}), Keys{});
  EXPECT_EQ(paintAndCollect("rect 300 100 1 1 00FF00", {}), Keys{});
  sleepMs(4000);  // long enough for the program to cast afresh, streams that stall too
  from = client->lines().size();
  wltest::Child again({"/bin/sh", "-c", "exec wireplumber >/dev/null 2>&1"});
  EXPECT_GE(client->waitKey("h", true, 10000, from), 0) << "the key was not pressed again";
  EXPECT_NE(saidWithin("can be read again", 3000)
                .find("pixelpress: the screen can be read again; the rules go on\n"),
            std::string::npos);
  pixelpress.reset();  // its held key goes up while WirePlumber still runs
}

// The user's stopping the sharing (the desktop closes the portal's sessions) ends the run with
// one line, and no key stays held.
TEST_F(WaylandEndToEnd, WhenThePortalsSessionsCloseTheRunEndsWithOneLineAndNoKeyHeld) {
  if (!throughPortal()) GTEST_SKIP() << "the desktop portals";
  const char* backend = std::getenv("PORTAL_BACKEND_PID");
  ASSERT_NE(backend, nullptr);
  expectTheRunEndsWith(
      "pixelpress: the desktop closed the remote desktop session that the keys go through; the "
      "run was stopped\n",
      [backend] { return kill(std::atoi(backend), SIGUSR1); });
  ASSERT_EQ(send("start"), 0);
  EXPECT_EQ(paintAndCollect("rect 300 100 1 1 000000", {}), Keys{});
}

// The portal backend's dialogs shown so far, one line each.
std::string portalDialogs() {
  return readFileBytes(portalRuntime() / "portal-dialogs");
}

// The screen cast's consent is asked at the first start only: its restore token, kept in the
// user's state folder for this display, serves the next. (This desktop's remote desktop portal
// is version 1, whose consent cannot be kept: its dialog shows at every start.)
TEST_F(WaylandEndToEnd, ThePortalsConsentIsAskedOnceAndItsTokenServesTheNextStart) {
  if (!throughPortal()) GTEST_SKIP() << "the desktop portals";
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const fs::path state = fs::path(home) / ".local/state/pixelpress";
  fs::remove_all(state);
  std::string before = portalDialogs();
  launch({{300, 100, -1, 255, -1, 'T', 0}});
  EXPECT_EQ(portalDialogs().substr(before.size()), "dialog screencast\ndialog remote\n");
  std::vector<fs::path> tokens;
  for (const auto& entry : fs::directory_iterator(state)) tokens.push_back(entry.path());
  ASSERT_EQ(tokens.size(), 1u) << "one token for this display";
  EXPECT_EQ(fs::status(tokens[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
  pixelpress->stop(SIGTERM);
  pixelpress.reset();

  before = portalDialogs();
  launch({{300, 100, -1, 255, -1, 'T', 0}});
  EXPECT_EQ(portalDialogs().substr(before.size()), "dialog remote\n");
  ASSERT_EQ(send("start"), 0);
  sleepMs(100);
  EXPECT_EQ(paintAndCollect("rect 300 100 1 1 00FF00", {"key t down", "key t up"}),
            (Keys{"key t down", "key t up"}));
}

// The user declining: one line, status 1 where the portals were insisted on; nothing is sent.
TEST_F(WaylandEndToEnd, DecliningThePortalsDialogEndsWithOneLineAndSendsNothing) {
  if (!throughPortal()) GTEST_SKIP() << "the desktop portals";
  const fs::path consent = portalRuntime() / "portal-consent";
  std::ofstream(consent) << "decline\n";
  const std::size_t from = client->lines().size();
  const std::string err = (folder / "stderr").string();
  const int status =
      wltest::run("timeout 30 " + std::string(program()) + " --desktop=portal 2>" + err);
  fs::remove(consent);
  EXPECT_EQ(status, 1);
  // The screen's consent or, where its token served, the keys'.
  const std::string line = readFileBytes(folder / "stderr");
  EXPECT_EQ(line.rfind("pixelpress: the portal desktop cannot be used: the user declined ", 0), 0u)
      << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(keysSince(from), Keys{});
}

// Run alone: it ends the compositor.
TEST_F(WaylandEndToEnd, TheProgramEndsWhenTheCompositorGoes) {
  launch({{300, 100, -1, 255, -1, 'H', 1}});
  ASSERT_EQ(send("start"), 0);
  pid_t compositor = 0;
  if (const char* sock = std::getenv("SWAYSOCK")) {
    // sway's socket is named sway-ipc.UID.PID.sock.
    const std::string name = fs::path(sock).filename().string();
    const std::size_t dot = name.rfind('.', name.size() - 6);
    compositor = static_cast<pid_t>(std::atoi(name.c_str() + dot + 1));
  } else if (const char* mutter = std::getenv("MUTTER_PID")) {
    compositor = static_cast<pid_t>(std::atoi(mutter));
  }
  ASSERT_GT(compositor, 0);
  client.reset();
  kill(compositor, SIGKILL);
  const int status = pixelpress->wait(10000);
  ASSERT_GE(status, 0) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  // One line says why, not one for the screen and another for the window.
  const std::string said = readFileBytes(folder / "stderr");
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

}  // namespace
