// The whole program driven as a user drives it: XTest pointer clicks and key presses on a
// real X server, nothing called inside the program. The program's path comes in
// PIXELPRESS_BIN.
// gtest comes before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr int kClientX = 870, kClientY = 470;  // the window's client area on 1920 x 1080

void sleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    root = DefaultRootWindow(display);
    probe = makeWindow(300, 300, 60, 60, true);
    receiver = makeWindow(600, 700, 120, 80, false);
    paintProbe(255, 255, 255);
    launch();
  }

  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    XCloseDisplay(display);
    if (!tempDir.empty()) fs::remove_all(tempDir);
  }

  Window makeWindow(int x, int y, int w, int h, bool overrideRedirect) {
    XSetWindowAttributes a{};
    a.override_redirect = overrideRedirect ? True : False;
    a.event_mask = KeyPressMask | KeyReleaseMask;
    a.background_pixel = 0x808080;
    Window window = XCreateWindow(
        display, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
        InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
    XMapRaised(display, window);
    XSync(display, False);
    return window;
  }

  void paintProbe(int r, int g, int b) {
    XSetWindowBackground(display, probe, static_cast<unsigned long>(r << 16 | g << 8 | b));
    XClearWindow(display, probe);
    XSync(display, False);
  }

  // Starts the program with its standard output (and error) on the given descriptors, or
  // standard output on /dev/null.
  void launch(int out = -1, int err = -1) {
    const char* program = std::getenv("PIXELPRESS_BIN");
    ASSERT_NE(program, nullptr) << "PIXELPRESS_BIN names the program";
    server = 0;
    pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(out >= 0 ? out : null, STDOUT_FILENO);
      if (err >= 0) dup2(err, STDERR_FILENO);
      execl(program, program, static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && server == 0; ++i) {
      server = findWindow(root, "SERVER");
      sleepMs(10);
    }
    ASSERT_NE(server, 0u) << "no window titled SERVER appeared";
    sleepMs(300);
  }

  void relaunch(int out, int err = -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
    launch(out, err);
  }

  Window waitForWindow(const char* title) {
    Window window = 0;
    for (int i = 0; i < 500 && window == 0; ++i) {
      window = findWindow(root, title);
      sleepMs(10);
    }
    return window;
  }

  // A "Down" rule for B on the probe, running at 50 ticks a second and holding B down.
  void holdBThroughADownRule() {
    click(20, 111);  // "New"
    paintProbe(17, 34, 51);
    XTestFakeMotionEvent(display, -1, 330, 331, CurrentTime);
    focusReceiver();
    hold({XK_a, XK_d, XK_c});
    choose(50, 31, 0, 35);  // key B(66)
    choose(156, 31, 0, 1);  // mode "Down"
    click(100, 111);        // "Mod"
    paintProbe(255, 255, 255);
    focusReceiver();
    hold({XK_a, XK_r});
    ASSERT_EQ(indicator(), 0x00FF00u) << "A+R did not start the run";
    paintProbe(17, 34, 51);
    ASSERT_TRUE(receives(XK_b, KeyPress)) << "the rule did not press its key";
  }

  void closeWindow() {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = server;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    XSendEvent(display, server, False, NoEventMask, &close);
    XSync(display, False);
  }

  fs::path makeTempDir() {
    tempDir = fs::temp_directory_path() / ("pixelpress-e2e-" + std::to_string(getpid()));
    fs::create_directories(tempDir);
    return tempDir;
  }

  Window findWindow(Window parent, const char* title) {
    Window rootReturn = 0, parentReturn = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &rootReturn, &parentReturn, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) && name != nullptr) {
        if (std::string(name) == title) found = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // A click at the main window's client coordinates.
  void click(int x, int y) {
    XTestFakeMotionEvent(display, -1, kClientX + x, kClientY + y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    sleepMs(150);
  }

  void tap(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(display, sym);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
    sleepMs(10);
  }

  // Holds keys together for long enough that several 66 ms hot-key polls see them.
  void hold(std::initializer_list<KeySym> syms) {
    for (KeySym s : syms) XTestFakeKeyEvent(display, XKeysymToKeycode(display, s), True, 0);
    XSync(display, False);
    sleepMs(250);
    for (KeySym s : syms) XTestFakeKeyEvent(display, XKeysymToKeycode(display, s), False, 0);
    XSync(display, False);
    sleepMs(150);
  }

  void type(const std::string& text) {
    for (char c : text) {
      const char name[2] = {c, 0};
      KeySym sym = c == '/'   ? XK_slash
                   : c == '.' ? XK_period
                   : c == '-' ? XK_minus
                              : XStringToKeysym(name);
      tap(sym);
    }
  }

  // Picks entry `index` of a drop-down list at client (x, y) that shows entry `from`.
  void choose(int x, int y, int from, int index) {
    click(x, y);
    sleepMs(200);
    for (int i = from; i < index; ++i) tap(XK_Down);
    tap(XK_Return);
    sleepMs(150);
  }

  void focusReceiver() {
    XSetInputFocus(display, receiver, RevertToParent, CurrentTime);
    XSync(display, False);
    sleepMs(50);
    XEvent e;
    while (XCheckWindowEvent(display, receiver, KeyPressMask | KeyReleaseMask, &e)) {
    }
  }

  // Waits up to two seconds for the receiver to get this key event; other keys pass by.
  bool receives(KeySym sym, int type) {
    const unsigned code = XKeysymToKeycode(display, sym);
    for (int i = 0; i < 2000; ++i) {
      XEvent e;
      while (XCheckWindowEvent(display, receiver, KeyPressMask | KeyReleaseMask, &e))
        if (e.type == type && e.xkey.keycode == code) return true;
      sleepMs(1);
    }
    return false;
  }

  bool keyIsDown(KeySym sym) {
    char keys[32];
    XQueryKeymap(display, keys);
    const KeyCode code = XKeysymToKeycode(display, sym);
    return (keys[code / 8] >> (code % 8)) & 1;
  }

  unsigned long indicator() {
    XImage* image =
        XGetImage(display, root, kClientX + 150, kClientY + 131, 1, 1, AllPlanes, ZPixmap);
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
  }

  int waitForExit() {
    int status = 0;
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      sleepMs(10);
    }
    return -1;
  }

  Display* display = nullptr;
  Window root = 0, probe = 0, receiver = 0, server = 0;
  pid_t pid = 0;
  fs::path tempDir;
};

TEST_F(EndToEnd, RuleBuiltByHandPressesItsKeyAndClosingReleasesIt) {
  click(20, 111);  // "New"

  // Capture the probe's point and colour with A+D and A+C, pointing at it.
  paintProbe(17, 34, 51);
  XTestFakeMotionEvent(display, -1, 330, 331, CurrentTime);
  focusReceiver();
  hold({XK_a, XK_d, XK_c});

  choose(50, 31, 0, 35);  // key B(66)
  choose(156, 31, 0, 1);  // mode "Down"
  click(100, 111);        // "Mod"

  paintProbe(255, 255, 255);
  focusReceiver();
  EXPECT_EQ(indicator(), 0xFF0000u);
  hold({XK_a, XK_r});
  EXPECT_EQ(indicator(), 0x00FF00u) << "A+R did not start the run";

  paintProbe(17, 34, 51);
  EXPECT_TRUE(receives(XK_b, KeyPress)) << "the rule's key did not arrive";
  paintProbe(255, 255, 255);
  EXPECT_TRUE(receives(XK_b, KeyRelease));
  paintProbe(17, 34, 51);
  EXPECT_TRUE(receives(XK_b, KeyPress));

  hold({XK_a, XK_w});
  EXPECT_EQ(indicator(), 0xFF0000u) << "A+W did not stop the run";
  EXPECT_TRUE(keyIsDown(XK_b));  // stopping leaves a held key down

  // The rule file holds exactly what was built.
  tempDir = fs::temp_directory_path() / ("pixelpress-e2e-" + std::to_string(getpid()));
  fs::create_directories(tempDir);
  const fs::path file = tempDir / "rules.txt";
  click(130, 111);  // "S"
  Window dialog = 0;
  for (int i = 0; i < 500 && dialog == 0; ++i) {
    dialog = findWindow(root, "Save As");
    sleepMs(10);
  }
  ASSERT_NE(dialog, 0u) << "no save dialog";
  sleepMs(500);
  XSetInputFocus(display, dialog, RevertToParent, CurrentTime);
  sleepMs(200);
  type(file.string());
  tap(XK_Return);
  for (int i = 0; i < 300 && !fs::exists(file); ++i) sleepMs(10);
  sleepMs(100);
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes,
            "1\r\nKeyString_1\r\n0\r\n330\r\n331\r\n66\r\n1\r\n35\r\n17\r\n1\r\n0\r\n34\r\n1\r\n"
            "0\r\n51\r\n1\r\n0\r\n3\r\n0\r\n\r\n50\r\n");

  // Closing the window releases the held key, then the program ends with 0.
  focusReceiver();
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = server;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, server, False, NoEventMask, &close);
  XSync(display, False);
  EXPECT_TRUE(receives(XK_b, KeyRelease)) << "closing did not release the held key";
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_FALSE(keyIsDown(XK_b));
}

TEST_F(EndToEnd, HotKeysTypedAtDifferentTimesStartAndStopNothing) {
  click(20, 111);  // "New": a rule, so that A+R could start
  focusReceiver();
  tap(XK_r);
  sleepMs(300);  // several ticks pass
  hold({XK_a});
  EXPECT_EQ(indicator(), 0xFF0000u) << "R, then later A, started the run";

  // "radar.txt" typed into the save dialog holds both keys of A+R.
  const fs::path file = makeTempDir() / "radar.txt";
  click(130, 111);  // "S"
  const Window dialog = waitForWindow("Save As");
  ASSERT_NE(dialog, 0u) << "no save dialog";
  sleepMs(500);
  XSetInputFocus(display, dialog, RevertToParent, CurrentTime);
  sleepMs(200);
  type(file.string());
  tap(XK_Return);
  for (int i = 0; i < 300 && !fs::exists(file); ++i) sleepMs(10);
  ASSERT_TRUE(fs::exists(file));
  sleepMs(300);
  EXPECT_EQ(indicator(), 0xFF0000u) << "typing into the save dialog started the run";

  focusReceiver();
  hold({XK_a, XK_r});
  ASSERT_EQ(indicator(), 0x00FF00u);
  tap(XK_w);
  sleepMs(300);
  hold({XK_a});
  EXPECT_EQ(indicator(), 0x00FF00u) << "W, then later A, stopped the run";
  hold({XK_a, XK_w});
  EXPECT_EQ(indicator(), 0xFF0000u);
}

TEST_F(EndToEnd, ALineNobodyReadsNeitherBlocksNorEndsTheProgramAndTheReleaseFollows) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  relaunch(out[1]);
  // A reader that stopped reading leaves the pipe full.
  const std::string page(4096, 'x');
  for (pollfd p{out[1], POLLOUT, 0}; poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);)
    ASSERT_EQ(write(out[1], page.data(), page.size()), 4096);

  holdBThroughADownRule();  // its line found the pipe full
  paintProbe(255, 255, 255);
  EXPECT_TRUE(receives(XK_b, KeyRelease)) << "a full pipe held the key down";

  close(out[0]);  // the reader is gone: the next line meets a closed pipe
  paintProbe(17, 34, 51);
  EXPECT_TRUE(receives(XK_b, KeyPress));
  paintProbe(255, 255, 255);
  EXPECT_TRUE(receives(XK_b, KeyRelease)) << "a closed pipe held the key down";
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "a closed pipe ended the program";
  close(out[1]);
  closeWindow();
  EXPECT_EQ(waitForExit(), 0);
}

TEST_F(EndToEnd, ASignalWhileTheSaveDialogIsOpenReleasesTheHeldKeyAndEnds) {
  holdBThroughADownRule();
  click(130, 111);  // "S"
  ASSERT_NE(waitForWindow("Save As"), 0u) << "no save dialog";
  sleepMs(500);
  focusReceiver();
  const auto sent = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  EXPECT_TRUE(receives(XK_b, KeyRelease)) << "the held key stayed down";
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  EXPECT_FALSE(keyIsDown(XK_b));
}

TEST_F(EndToEnd, KillingTheWindowsConnectionReleasesTheHeldKeyAndEndsWithOne) {
  const fs::path log = makeTempDir() / "stderr.txt";
  const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  relaunch(-1, err);
  close(err);
  holdBThroughADownRule();
  focusReceiver();
  XKillClient(display, server);  // as xkill or a window manager's force quit does
  XSync(display, False);
  EXPECT_TRUE(receives(XK_b, KeyRelease)) << "the held key stayed down";
  EXPECT_EQ(waitForExit(), 1);
  EXPECT_FALSE(keyIsDown(XK_b));
  std::ifstream in(log);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("released"), std::string::npos) << said;
}

TEST_F(EndToEnd, SigtermInsideALongPassOfTapsEndsWithinASecond) {
  // New rules tap on the black corner (0, 0): the first pass waits 25 ms for each.
  for (int i = 0; i < 120; ++i) {
    XTestFakeMotionEvent(display, -1, kClientX + 20, kClientY + 111, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    sleepMs(10);
  }
  sleepMs(300);
  focusReceiver();
  hold({XK_a, XK_r});  // the first pass has begun and lasts about 3 s
  EXPECT_EQ(indicator(), 0x00FF00u);
  const auto sent = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
}

TEST_F(EndToEnd, TerminationSignalsAreCloseRequests) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (pid == 0) launch();
    kill(pid, sig);
    EXPECT_EQ(waitForExit(), 0) << "signal " << sig;
  }
}

}  // namespace
