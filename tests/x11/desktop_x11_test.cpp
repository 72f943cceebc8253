// The X11 desktop backend against a real X server (run through with-xvfb.sh).
// gtest comes before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "desktop_contracts.h"

namespace {

Display* testDisplay = nullptr;

void settle() {
  XSync(testDisplay, False);
  // Raw events travel to the backend's own connection; give the server a moment to flush.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

unsigned long maskedChannel(int value, unsigned long mask) {
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long max = mask >> shift;
  return ((static_cast<unsigned long>(value) * max + 127) / 255) << shift;
}

// The pixel value a TrueColor visual uses for (r, g, b).
unsigned long pixelFor(int r, int g, int b) {
  Visual* v = DefaultVisual(testDisplay, DefaultScreen(testDisplay));
  return maskedChannel(r, v->red_mask) | maskedChannel(g, v->green_mask) |
         maskedChannel(b, v->blue_mask);
}

int rootDepth() {
  return DefaultDepth(testDisplay, DefaultScreen(testDisplay));
}

// At 16 bits a channel keeps 5 or 6 bits, so it comes back within half a step.
int tolerance() {
  return rootDepth() < 24 ? 4 : 0;
}

class X11Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testDisplay = XOpenDisplay(nullptr);
    ASSERT_NE(testDisplay, nullptr) << "these tests need an X server (tests/x11/with-xvfb.sh)";
    ASSERT_TRUE(openDesktop());
  }

  void TearDown() override {
    for (Window w : windows) XDestroyWindow(testDisplay, w);
    windows.clear();
    settle();
  }

  // A window with the keyboard focus and NumLock off, so that keypad digits go out through
  // spare keycodes; numLock is the modifier NumLock sets.
  Window focusedWindowNumLockOff(unsigned& numLock) {
    Window w = paintedWindow(10, 10, 100, 100, 0, 0, 0);
    XSetInputFocus(testDisplay, w, RevertToParent, CurrentTime);
    numLock = XkbKeysymToModifiers(testDisplay, XK_Num_Lock);
    XkbLockModifiers(testDisplay, XkbUseCoreKbd, numLock, 0);
    settle();
    return w;
  }

  // An unmanaged window at root coordinates, filled with one colour.
  Window paintedWindow(int x, int y, int w, int h, int r, int g, int b) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = pixelFor(r, g, b);
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ExposureMask;
    Window window =
        XCreateWindow(testDisplay, DefaultRootWindow(testDisplay), x, y, static_cast<unsigned>(w),
                      static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
    XMapRaised(testDisplay, window);
    windows.push_back(window);
    waitForExpose(window);
    return window;
  }

  void fillRect(Window window, int x, int y, int w, int h, int r, int g, int b) {
    GC gc = XCreateGC(testDisplay, window, 0, nullptr);
    XSetForeground(testDisplay, gc, pixelFor(r, g, b));
    XFillRectangle(testDisplay, window, gc, x, y, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));
    XFreeGC(testDisplay, gc);
    XSync(testDisplay, False);
  }

  void waitForExpose(Window window) {
    XEvent event;
    while (!XCheckTypedWindowEvent(testDisplay, window, Expose, &event)) {
      XSync(testDisplay, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    XSync(testDisplay, False);
  }

  // The next key event for the window, or type 0 after two seconds.
  XEvent nextKeyEvent(Window window) {
    XEvent event{};
    for (int i = 0; i < 2000; ++i) {
      if (XCheckWindowEvent(testDisplay, window, KeyPressMask | KeyReleaseMask, &event))
        return event;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    event.type = 0;
    return event;
  }

  std::vector<Window> windows;
};

// Earlier tests pressed keys; a key's first query reports presses since the start.
void forgetEarlierPresses() {
  for (int vk = 0; vk < 256; ++vk) isKeyDown(vk);
}

void expectColour(int x, int y, int r, int g, int b) {
  const Rgb got = splitColour(readScreenPixel(x, y));
  EXPECT_NEAR(got.r, r, tolerance()) << "at " << x << ", " << y;
  EXPECT_NEAR(got.g, g, tolerance()) << "at " << x << ", " << y;
  EXPECT_NEAR(got.b, b, tolerance()) << "at " << x << ", " << y;
}

TEST_F(X11Desktop, PaintedColoursReadBackAtTheirPointsAndEdges) {
  Window w = paintedWindow(100, 50, 200, 100, 17, 34, 51);
  fillRect(w, 0, 0, 1, 1, 255, 0, 0);     // top-left corner pixel
  fillRect(w, 199, 99, 1, 1, 0, 255, 0);  // bottom-right corner pixel
  fillRect(w, 50, 20, 10, 10, 0, 0, 255);
  fillRect(w, 120, 60, 10, 10, 255, 255, 255);
  fillRect(w, 150, 10, 10, 10, 200, 100, 7);

  expectColour(100, 50, 255, 0, 0);
  expectColour(299, 149, 0, 255, 0);
  expectColour(101, 50, 17, 34, 51);
  expectColour(299, 148, 17, 34, 51);
  expectColour(155, 75, 0, 0, 255);
  expectColour(225, 115, 255, 255, 255);
  expectColour(255, 65, 200, 100, 7);
  expectColour(99, 50, 0, 0, 0);  // the black root just outside
  expectColour(300, 149, 0, 0, 0);
  expectColour(0, 0, 0, 0, 0);
  expectColour(1919, 1079, 0, 0, 0);
  // Exact, not merely close, where the depth holds every 8-bit value.
  if (rootDepth() >= 24) {
    EXPECT_EQ(readScreenPixel(101, 51), 0x332211u);
  }
}

TEST_F(X11Desktop, PointsOffTheScreenReadAsWhite) {
  contract::pointsOffTheScreenReadWhite(1920, 1080);
}

TEST_F(X11Desktop, PassReadsMatchSingleReadsForClusteredAndSpreadPoints) {
  Window w = paintedWindow(200, 100, 64, 64, 10, 20, 30);
  for (int i = 0; i < 8; ++i) fillRect(w, i * 8, i * 8, 8, 8, 30 * i, 255 - 30 * i, 7 * i);
  const std::vector<ScreenPoint> clustered = {{200, 100}, {263, 163}, {212, 140}, {-1, 5},
                                              {230, 131}, {200, 100}, {1920, 0}};
  const std::vector<ScreenPoint> spread = {{0, 0},   {1919, 1079}, {205, 105}, {260, 160},
                                           {900, 3}, {-5, -5},     {233, 133}};
  for (const auto& points : {clustered, spread})
    contract::passReadsEqualSingleReads(points, {201, 101});
}

TEST_F(X11Desktop, PassesSeeEveryChangeAtTheirPoints) {
  Window w = paintedWindow(300, 300, 40, 40, 0, 0, 0);
  const std::vector<ScreenPoint> points = {{305, 305}, {1000, 1000}, {339, 339}};
  for (int round = 0; round < 4; ++round) {
    const int level = 60 * round;
    fillRect(w, 5, 5, 1, 1, level, 0, 0);
    fillRect(w, 39, 39, 1, 1, 0, level, 0);
    settle();
    beginPixelPass(points.data(), points.size());
    EXPECT_NEAR(splitColour(readScreenPixel(305, 305)).r, level, tolerance()) << round;
    EXPECT_EQ(splitColour(readScreenPixel(1000, 1000)).r, 0);
    EXPECT_NEAR(splitColour(readScreenPixel(339, 339)).g, level, tolerance()) << round;
    endPixelPass();
  }
}

// What may end a pause of the ticks: a change at a point of the last pass, a key event,
// a key sent; not a change elsewhere. The notifier turns readable for each and is read
// empty by the question.
TEST_F(X11Desktop, ChangesSinceAMarkCountOnlyAtThePassPointsKeysAndSends) {
  Window w = paintedWindow(300, 300, 40, 40, 0, 0, 0);
  settle();
  const std::vector<ScreenPoint> points = {{305, 305}, {1200, 900}};
  beginPixelPass(points.data(), points.size());
  for (const ScreenPoint& p : points) readScreenPixel(p.x, p.y);
  endPixelPass();
  settle();
  const int fd = changeNotifier(true);
  ASSERT_GE(fd, 0);
  auto readable = [fd] {
    pollfd in{fd, POLLIN, 0};
    return poll(&in, 1, 0) == 1;
  };
  DesktopMark mark = desktopMark();
  EXPECT_FALSE(changedSince(mark, true));
  EXPECT_FALSE(readable());

  fillRect(w, 30, 30, 5, 5, 9, 9, 9);  // in the window, away from the point
  settle();
  EXPECT_TRUE(readable());
  EXPECT_FALSE(changedSince(mark, true));
  EXPECT_FALSE(readable());
  fillRect(w, 5, 5, 1, 1, 9, 9, 9);  // at the point
  settle();
  EXPECT_TRUE(changedSince(mark, true));
  EXPECT_FALSE(changedSince(mark, false));  // the keys alone: nothing

  const KeyCode shift = XKeysymToKeycode(testDisplay, XK_Shift_L);
  XTestFakeKeyEvent(testDisplay, shift, True, CurrentTime);
  XTestFakeKeyEvent(testDisplay, shift, False, CurrentTime);
  settle();
  EXPECT_TRUE(changedSince(mark, false));

  mark = desktopMark();
  EXPECT_FALSE(changedSince(mark, false));
  sendKeyInput(0x10, false);  // Shift
  sendKeyInput(0x10, true);
  EXPECT_TRUE(changedSince(mark, false));
}

// A painter the X server does not know about (here a write straight into Xvfb's framebuffer
// file) changes a point without a DAMAGE report: the paused program's check finds it within
// its interval, and from then on every question says changed and every pass reads afresh.
// Run alone, in a process of its own (ctest x11_desktop_unreported_change).
// Xvfb's screen kept in a file (XVFB_FBDIR): a pixel written there changes the screen
// behind the X server's back, and DAMAGE never hears of it.
class Framebuffer {
 public:
  bool open() {
    const char* dir = std::getenv("XVFB_FBDIR");
    if (dir == nullptr) return false;
    const int fd = ::open((std::string(dir) + "/Xvfb_screen0").c_str(), O_RDWR);
    if (fd < 0) return false;
    struct stat info {};
    if (fstat(fd, &info) != 0) return false;
    size_ = static_cast<std::size_t>(info.st_size);
    void* mapped = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) return false;
    file_ = static_cast<std::uint8_t*>(mapped);
    return true;
  }
  ~Framebuffer() {
    if (file_ != nullptr) munmap(file_, size_);
  }
  // The XWD header: big-endian 32-bit fields, then the colour map, then the pixels.
  std::size_t field(int n) const {
    const std::uint8_t* p = file_ + 4 * n;
    return static_cast<std::size_t>(p[0]) << 24 | static_cast<std::size_t>(p[1]) << 16 |
           static_cast<std::size_t>(p[2]) << 8 | p[3];
  }
  bool thirtyTwoBits() const { return field(11) == 32; }
  // Writes a 32-bit pixel in the server's own byte order (LSBFirst here).
  void write(const ScreenPoint& p, std::uint32_t pixel) {
    const std::size_t at = field(0) + field(19) * 12 + static_cast<std::size_t>(p.y) * field(12) +
                           static_cast<std::size_t>(p.x) * 4;
    if (at + 4 <= size_) std::memcpy(file_ + at, &pixel, sizeof pixel);
  }

 private:
  std::uint8_t* file_ = nullptr;
  std::size_t size_ = 0;
};

TEST_F(X11Desktop, AChangeNeverReportedTurnsTheReportsOff) {
  Framebuffer screen;
  if (!screen.open()) GTEST_SKIP() << "needs Xvfb's screen in a file (XVFB_FBDIR)";
  if (!screen.thirtyTwoBits()) GTEST_SKIP() << "painted at 32 bits a pixel only";
  const ScreenPoint p{700, 600};

  beginPixelPass(&p, 1);
  EXPECT_EQ(readScreenPixel(p.x, p.y), Colour{0});  // the black root
  endPixelPass();
  settle();
  const DesktopMark mark = desktopMark();
  EXPECT_FALSE(changedSince(mark, true));
  screen.write(p, 0x00FF0000);  // red
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The check is due, but a key just sent is on its way to its window: the whole plan's read
  // waits until it is there.
  const auto sent = std::chrono::steady_clock::now();
  sendKeyInput(0x10, false);  // Shift
  const Change asKeyWentOut = changedSince(mark, true);
  if (std::chrono::steady_clock::now() - sent >= std::chrono::milliseconds(2)) {
    screen.write(p, 0);
    sendKeyInput(0x10, true);
    GTEST_SKIP() << "the machine stalled over 2 ms between the key and the question";
  }
  EXPECT_EQ(asKeyWentOut, kInputChanged) << "the check ran as the key went out";
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_EQ(changedSince(mark, true), kScreenChanged) << "the unreported change was not found";
  sendKeyInput(0x10, true);
  EXPECT_TRUE(changedSince(desktopMark(), true));
  beginPixelPass(&p, 1);
  EXPECT_EQ(readScreenPixel(p.x, p.y), Colour{0xFF});  // red
  endPixelPass();
  screen.write(p, 0);
}

// Ticks that keep running (an "Up" rule acting) never pause: the passes themselves make sure
// of the change reports, on the same schedule.
TEST_F(X11Desktop, AChangeNeverReportedIsSeenWhileTheTicksRun) {
  Framebuffer screen;
  if (!screen.open()) GTEST_SKIP() << "needs Xvfb's screen in a file (XVFB_FBDIR)";
  if (!screen.thirtyTwoBits()) GTEST_SKIP() << "painted at 32 bits a pixel only";
  const std::vector<ScreenPoint> points = {{710, 600}, {720, 610}};
  const auto pass = [&points] {
    beginPixelPass(points.data(), points.size());
    const Colour c = readScreenPixel(points[1].x, points[1].y);
    endPixelPass();
    return c;
  };
  EXPECT_EQ(pass(), Colour{0});
  screen.write(points[1], 0x00FF0000);
  const auto start = std::chrono::steady_clock::now();
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2000)) {
    seen = pass() == Colour{0xFF};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(seen) << "running passes never saw the change DAMAGE did not report";
  screen.write(points[1], 0);
}

TEST_F(X11Desktop, AWaitInsideAPassReadsAfresh) {
  Window w = paintedWindow(500, 500, 10, 10, 1, 2, 3);
  const std::vector<ScreenPoint> points = {{505, 505}, {505, 505}};
  beginPixelPass(points.data(), points.size());
  EXPECT_NEAR(splitColour(readScreenPixel(505, 505)).b, 3, tolerance());
  fillRect(w, 0, 0, 10, 10, 1, 2, 99);
  waitMs(25);  // as a tap does
  EXPECT_NEAR(splitColour(readScreenPixel(505, 505)).b, 99, tolerance());
  endPixelPass();
}

TEST_F(X11Desktop, CursorPositionFollowsThePointerAndProbesTheSamePoint) {
  Window w = paintedWindow(400, 300, 50, 50, 0, 0, 0);
  fillRect(w, 13, 27, 1, 1, 255, 0, 255);
  XTestFakeMotionEvent(testDisplay, -1, 413, 327, CurrentTime);
  settle();
  const ScreenPoint p = cursorPosition().value();
  EXPECT_EQ(p.x, 413);
  EXPECT_EQ(p.y, 327);
  expectColour(p.x, p.y, 255, 0, 255);
  expectColour(p.x + 1, p.y, 0, 0, 0);

  XTestFakeMotionEvent(testDisplay, -1, 0, 1079, CurrentTime);
  settle();
  EXPECT_EQ(cursorPosition().value().x, 0);
  EXPECT_EQ(cursorPosition().value().y, 1079);
}

TEST_F(X11Desktop, InjectedKeysReachTheFocusedWindowWithTheirKeysyms) {
  Window w = paintedWindow(10, 10, 100, 100, 0, 0, 0);
  XSetInputFocus(testDisplay, w, RevertToParent, CurrentTime);
  settle();

  struct Case {
    int vk;
    KeySym keysym;
  };
  const Case cases[] = {
      {'A', XK_a},          {'Z', XK_z},          {'0', XK_0},
      {'9', XK_9},          {0x0D, XK_Return},    {0x20, XK_space},
      {0x25, XK_Left},      {0x26, XK_Up},        {0x27, XK_Right},
      {0x28, XK_Down},      {0x6B, XK_KP_Add},    {0x10, XK_Shift_L},
      {0x11, XK_Control_L}, {0x12, XK_Alt_L},     {0xA0, XK_Shift_L},
      {0xA1, XK_Shift_R},   {0xA2, XK_Control_L}, {0xA3, XK_Control_R},
      {0xA4, XK_Alt_L},     {0x08, XK_BackSpace}, {0x09, XK_Tab},
      {0x1B, XK_Escape},    {0x21, XK_Prior},     {0x24, XK_Home},
      {0x5B, XK_Super_L},   {0x70, XK_F1},        {0xBA, XK_semicolon},
      {0x141, XK_a},  // only the low 8 bits count: 321 is A
  };
  for (const auto& c : cases) {
    const unsigned expected = XKeysymToKeycode(testDisplay, c.keysym);
    ASSERT_NE(expected, 0u) << "the test server's keymap lacks keysym " << c.keysym;
    sendKeyInput(c.vk, false);
    sendKeyInput(c.vk, true);
    XEvent press = nextKeyEvent(w);
    XEvent release = nextKeyEvent(w);
    EXPECT_EQ(press.type, KeyPress) << "vk " << c.vk;
    EXPECT_EQ(press.xkey.keycode, expected) << "vk " << c.vk;
    EXPECT_EQ(release.type, KeyRelease) << "vk " << c.vk;
    EXPECT_EQ(release.xkey.keycode, expected) << "vk " << c.vk;
  }

  // The right Alt key is Alt_R or, on many layouts, the AltGr shift.
  sendKeyInput(0xA5, false);
  sendKeyInput(0xA5, true);
  XEvent altGr = nextKeyEvent(w);
  KeySym sym = XkbKeycodeToKeysym(testDisplay, static_cast<KeyCode>(altGr.xkey.keycode), 0, 0);
  EXPECT_TRUE(sym == XK_Alt_R || sym == XK_ISO_Level3_Shift) << sym;
  nextKeyEvent(w);

  // Codes with no X equivalent send nothing: the next event is the key after them.
  for (int vk : {0x00, 0xFF, 0xFC, 0x07}) {
    sendKeyInput(vk, false);
    sendKeyInput(vk, true);
  }
  sendKeyInput('B', false);
  sendKeyInput('B', true);
  XEvent next = nextKeyEvent(w);
  EXPECT_EQ(next.xkey.keycode, XKeysymToKeycode(testDisplay, XK_b));
  nextKeyEvent(w);
}

// The keysym a window sees for a key event by the core rules, from the keymap as the
// server holds it now: the second keysym of a keypad key while NumLock is on, else the first.
KeySym keysymSeen(const XKeyEvent& event, unsigned numLockMask) {
  int perCode = 0;
  KeySym* syms = XGetKeyboardMapping(testDisplay, static_cast<KeyCode>(event.keycode), 1, &perCode);
  KeySym seen = syms[0];
  if ((event.state & numLockMask) != 0 && perCode > 1 && IsKeypadKey(syms[1])) seen = syms[1];
  XFree(syms);
  return seen;
}

TEST_F(X11Desktop, KeypadDigitsArriveAsDigitsWithNumLockOffAndOn) {
  Window w = paintedWindow(10, 10, 100, 100, 0, 0, 0);
  XSetInputFocus(testDisplay, w, RevertToParent, CurrentTime);
  const unsigned numLock = XkbKeysymToModifiers(testDisplay, XK_Num_Lock);
  ASSERT_NE(numLock, 0u) << "the test server's keymap has no NumLock";
  // The keypad's own keys, before spare keycodes bound to the same keysyms can be found.
  unsigned keypad[10];
  for (int d = 0; d < 10; ++d) keypad[d] = XKeysymToKeycode(testDisplay, XK_KP_0 + d);
  for (bool on : {false, true}) {
    XkbLockModifiers(testDisplay, XkbUseCoreKbd, numLock, on ? numLock : 0);
    settle();
    for (int vk = 0x60; vk <= 0x69; ++vk) {
      sendKeyInput(vk, false);
      const XEvent press = nextKeyEvent(w);
      ASSERT_EQ(press.type, KeyPress) << "vk " << vk;
      EXPECT_EQ(keysymSeen(press.xkey, numLock), XK_KP_0 + static_cast<KeySym>(vk - 0x60))
          << "vk " << vk << ", NumLock " << (on ? "on" : "off");
      if (on) {  // the keypad's own key
        EXPECT_EQ(press.xkey.keycode, keypad[vk - 0x60]);
      }
      sendKeyInput(vk, true);
      const XEvent release = nextKeyEvent(w);
      EXPECT_EQ(release.type, KeyRelease);
      EXPECT_EQ(release.xkey.keycode, press.xkey.keycode);
    }
  }
  XkbLockModifiers(testDisplay, XkbUseCoreKbd, numLock, 0);
  // A digit held when the program ends is released, and no spare keycode stays bound.
  sendKeyInput(0x61, false);
  const XEvent press = nextKeyEvent(w);
  releaseKeyOnExit(0x61);
  flushKeyReleases();
  EXPECT_EQ(nextKeyEvent(w).type, KeyRelease);
  int perCode = 0;
  KeySym* syms =
      XGetKeyboardMapping(testDisplay, static_cast<KeyCode>(press.xkey.keycode), 1, &perCode);
  EXPECT_NE(syms[0], XK_KP_1);  // the spare is empty again (or the keypad key's own KP_End)
  XFree(syms);
}

// A layout switch (setxkbmap, as every layout switcher does) resets the keymap, spares
// and all: the next digit must still arrive as the digit, and nothing else.
TEST_F(X11Desktop, KeypadDigitsSurviveALayoutSwitch) {
  unsigned numLock = 0;
  const Window w = focusedWindowNumLockOff(numLock);
  for (const char* layout : {"us", "de", "us"}) {
    SCOPED_TRACE(layout);
    ASSERT_EQ(std::system((std::string("setxkbmap ") + layout).c_str()), 0);
    XSync(testDisplay, False);
    settle();
    for (int vk : {0x61, 0x65, 0x69}) {
      sendKeyInput(vk, false);
      const XEvent press = nextKeyEvent(w);
      ASSERT_EQ(press.type, KeyPress);
      EXPECT_EQ(keysymSeen(press.xkey, numLock), XK_KP_0 + static_cast<KeySym>(vk - 0x60))
          << "vk " << vk;
      sendKeyInput(vk, true);
      EXPECT_EQ(nextKeyEvent(w).type, KeyRelease);
    }
  }
  flushKeyReleases();
}

// A busy client reads its events late and looks the keycode up then: the spare must still
// say which digit it was, whichever digits were typed since.
TEST_F(X11Desktop, KeypadDigitsThroughSparesReachAClientThatReadsLate) {
  unsigned numLock = 0;
  const Window w = focusedWindowNumLockOff(numLock);
  const int digits[] = {0x61, 0x62, 0x61, 0x63, 0x64, 0x65, 0x66, 0x67};
  for (int vk : digits) {
    sendKeyInput(vk, false);
    sendKeyInput(vk, true);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int vk : digits) {
    const XEvent press = nextKeyEvent(w);
    EXPECT_EQ(keysymSeen(press.xkey, numLock), XK_KP_0 + static_cast<KeySym>(vk - 0x60))
        << "vk " << vk;
    nextKeyEvent(w);
  }
  flushKeyReleases();  // as the program ends: the spares are given back
}

TEST_F(X11Desktop, KeyHeldThroughXTestIsDownUntilReleased) {
  const KeyCode a = XKeysymToKeycode(testDisplay, XK_a);
  forgetEarlierPresses();
  XTestFakeKeyEvent(testDisplay, a, True, CurrentTime);
  settle();
  EXPECT_TRUE(isKeyDown('A'));
  EXPECT_TRUE(isKeyDown('A'));
  EXPECT_FALSE(isKeyDown('B'));
  XTestFakeKeyEvent(testDisplay, a, False, CurrentTime);
  settle();
  EXPECT_FALSE(isKeyDown('A'));
}

TEST_F(X11Desktop, TapBetweenTwoQueriesCountsExactlyOnce) {
  const KeyCode w = XKeysymToKeycode(testDisplay, XK_w);
  forgetEarlierPresses();
  EXPECT_FALSE(isKeyDown('W'));
  XTestFakeKeyEvent(testDisplay, w, True, CurrentTime);
  XTestFakeKeyEvent(testDisplay, w, False, CurrentTime);
  settle();
  EXPECT_TRUE(isKeyDown('W'));
  EXPECT_FALSE(isKeyDown('W'));

  // Each key keeps its own "since the previous query": a tap seen by one query of W is
  // still news to the first query of SHIFT.
  const KeyCode shiftR = XKeysymToKeycode(testDisplay, XK_Shift_R);
  XTestFakeKeyEvent(testDisplay, shiftR, True, CurrentTime);
  XTestFakeKeyEvent(testDisplay, shiftR, False, CurrentTime);
  settle();
  EXPECT_TRUE(isKeyDown(0xA1));   // RSHIFT
  EXPECT_TRUE(isKeyDown(0x10));   // SHIFT, either side
  EXPECT_FALSE(isKeyDown(0xA0));  // LSHIFT
  EXPECT_FALSE(isKeyDown(0x10));
}

TEST_F(X11Desktop, LeftButtonIsInjectedAndSeen) {
  paintedWindow(600, 600, 40, 40, 0, 0, 0);
  XTestFakeMotionEvent(testDisplay, -1, 610, 610, CurrentTime);
  settle();
  forgetEarlierPresses();
  sendKeyInput(0x01, false);
  sendKeyInput(0x01, true);
  settle();
  EXPECT_TRUE(isKeyDown(0x01));
  EXPECT_FALSE(isKeyDown(0x01));
}

TEST_F(X11Desktop, ReleaseOnExitLiftsAHeldKey) {
  sendKeyInput(0x10, false);
  settle();
  EXPECT_TRUE(isKeyDown(0x10));
  releaseKeyOnExit(0x10);
  flushKeyReleases();
  EXPECT_FALSE(isKeyDown(0x10));
}

TEST_F(X11Desktop, AForgottenPressNoLongerCountsButALaterOneDoes) {
  const KeyCode r = XKeysymToKeycode(testDisplay, XK_r);
  forgetEarlierPresses();
  XTestFakeKeyEvent(testDisplay, r, True, CurrentTime);
  XTestFakeKeyEvent(testDisplay, r, False, CurrentTime);
  settle();
  forgetKeyPress('R');
  EXPECT_FALSE(isKeyDown('R'));
  XTestFakeKeyEvent(testDisplay, r, True, CurrentTime);
  settle();
  forgetKeyPress('R');  // a key still down counts whatever was forgotten
  EXPECT_TRUE(isKeyDown('R'));
  XTestFakeKeyEvent(testDisplay, r, False, CurrentTime);
  settle();
  EXPECT_FALSE(isKeyDown('R'));
}

TEST_F(X11Desktop, WaitSleepsAndNegativeReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  waitMs(-5);
  waitMs(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

// The last test of the file (gtest keeps file order): nothing may stay down on the server.
TEST_F(X11Desktop, NoKeyIsLeftDownAfterTheOthers) {
  char keys[32];
  XQueryKeymap(testDisplay, keys);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(keys[i], 0) << "keycodes " << i * 8 << "..";
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(testDisplay, DefaultRootWindow(testDisplay), &root, &child, &rx, &ry, &wx, &wy,
                &mask);
  EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask), 0u);
}

}  // namespace
