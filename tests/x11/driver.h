#pragma once

// Drives the real program from outside, as a user does: XTest pointer clicks and keys on a
// real X server, windows found by title, key events received in a window of our own.
// Control positions come from the window's own layout table. Used by the end-to-end tests
// and the benchmarks.
// gtest (where used) comes before Xlib, whose macros (None, Bool) would break it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "window/layout.h"

namespace xdriver {

using Clock = std::chrono::steady_clock;

inline void sleepMs(double ms) {
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(ms * 1000)));
}

// Where a spawned program starts: its current directory and the environment variables set
// for it (NAME=VALUE), both as the caller's when left empty.
struct StartIn {
  std::string directory;
  std::vector<std::string> environment;
};

// Starts a program with standard output (and error) on the given descriptors, /dev/null
// where -1, in a process group of its own.
inline pid_t spawn(const std::vector<std::string>& args, int out = -1, int err = -1,
                   const StartIn& in = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (!in.directory.empty() && chdir(in.directory.c_str()) != 0) _exit(126);
    for (const auto& variable : in.environment) putenv(const_cast<char*>(variable.c_str()));
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(out >= 0 ? out : null, STDOUT_FILENO);
    dup2(err >= 0 ? err : null, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The exit status of a process that ends within timeoutMs (128 + the signal that ended
// it), or -1 while it still runs.
inline int waitForExit(pid_t pid, int timeoutMs) {
  int status = 0;
  for (int waited = 0; waited <= timeoutMs; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    sleepMs(10);
  }
  return -1;
}

// Ends a process group: SIGTERM, then SIGKILL after two seconds.
inline void stop(pid_t pid) {
  kill(-pid, SIGTERM);
  if (waitForExit(pid, 2000) >= 0) return;
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class XDriver {
 public:
  XDriver() : display(XOpenDisplay(nullptr)), root(display ? DefaultRootWindow(display) : 0) {
    // A window can go away between listing and looking at it (a dialog closing, a program
    // ending): such a request fails quietly.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XDriver() {
    if (display != nullptr) XCloseDisplay(display);
  }
  XDriver(const XDriver&) = delete;
  XDriver& operator=(const XDriver&) = delete;

  // An override-redirect window of a plain colour (0xRRGGBB); receiving windows also get
  // key events.
  Window makeWindow(int x, int y, int w, int h, unsigned long colour, bool receivesKeys) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = colour;
    a.event_mask = receivesKeys ? KeyPressMask | KeyReleaseMask : 0;
    Window window = XCreateWindow(
        display, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    XMapRaised(display, window);
    XSync(display, False);
    made.push_back(window);
    return window;
  }

  // True while a window of the program's own shows over the others without the window
  // manager (override-redirect), as an opened drop-down list does; the driver's own windows
  // (makeWindow) do not count.
  bool popupShown() {
    Window r = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    bool shown = false;
    if (XQueryTree(display, root, &r, &up, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a{};
        if (std::find(made.begin(), made.end(), children[i]) == made.end() &&
            XGetWindowAttributes(display, children[i], &a) && a.override_redirect &&
            a.map_state == IsViewable)
          shown = true;
      }
      if (children != nullptr) XFree(children);
    }
    return shown;
  }
  // Waits up to three seconds for popupShown() to say shown; true once it does.
  bool waitPopup(bool shown) {
    for (int i = 0; i < 300; ++i, sleepMs(10))
      if (popupShown() == shown) return true;
    return false;
  }

  void paint(Window window, unsigned long colour) {
    XSetWindowBackground(display, window, colour);
    XClearWindow(display, window);
    XSync(display, False);
  }

  // A shown top-level window with this title, or 0; a window manager's frame around it
  // (as XWayland's has) is looked into.
  Window findWindow(const std::string& title) {
    const std::vector<Window> all = findWindows(title);
    return all.empty() ? 0 : all.front();
  }

  // Every shown top-level window with this title, from the bottom of the stack up.
  std::vector<Window> findWindows(const std::string& title) {
    std::vector<Window> found;
    findWindows(root, title, 2, found);
    return found;
  }

  void findWindows(Window parent, const std::string& title, int depth, std::vector<Window>& found) {
    Window r = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &r, &up, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      // A closed dialog may linger unmapped: only shown windows count.
      if (!XGetWindowAttributes(display, children[i], &attributes) ||
          attributes.map_state != IsViewable)
        continue;
      char* name = nullptr;
      bool named = false;
      if (XFetchName(display, children[i], &name) && name != nullptr) {
        named = title == name;
        XFree(name);
      }
      if (named)
        found.push_back(children[i]);
      else if (depth > 1)
        findWindows(children[i], title, depth - 1, found);
    }
    if (children != nullptr) XFree(children);
  }

  // True when top-level window a is stacked above window b.
  bool isAbove(Window a, Window b) {
    Window r = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &r, &up, &children, &count)) return false;
    int at = -1, below = -1;
    for (unsigned i = 0; i < count; ++i) {
      if (children[i] == a) at = static_cast<int>(i);
      if (children[i] == b) below = static_cast<int>(i);
    }
    if (children != nullptr) XFree(children);
    return at >= 0 && below >= 0 && at > below;  // bottom to top
  }

  Window waitWindow(const std::string& title, int timeoutMs = 5000) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      if (Window w = findWindow(title)) return w;
      sleepMs(10);
    }
    return 0;
  }

  // The program's window: its client area's origin on the screen, which control positions
  // are relative to.
  void useWindow(Window window) {
    program = window;
    Window child = 0;
    XTranslateCoordinates(display, window, root, 0, 0, &clientX, &clientY, &child);
  }

  void clickAt(int x, int y, int settleMs = 150) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    sleepMs(settleMs);
  }
  // A click in the middle of one of the program's controls (&newButton).
  void click(const ControlId& control, int settleMs = 150) {
    const ControlRow& row = layoutRow(control);
    clickAt(clientX + row.centreX(), clientY + row.centreY(), settleMs);
  }

  void press(KeySym sym, bool down) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, CurrentTime);
  }
  void tap(KeySym sym) {
    press(sym, true);
    press(sym, false);
    XSync(display, False);
    sleepMs(10);
  }
  // Holds keys together for long enough that several 66 ms hot-key polls see them.
  void hold(std::initializer_list<KeySym> syms, int holdMs = 250) {
    for (KeySym s : syms) press(s, true);
    XSync(display, False);
    sleepMs(holdMs);
    for (KeySym s : syms) press(s, false);
    XSync(display, False);
    sleepMs(150);
  }
  // Types plain text: letters, digits, / . - _ and space.
  void type(const std::string& text) {
    for (char c : text) {
      const char name[2] = {c, 0};
      const KeySym sym = c == '/'   ? XK_slash
                         : c == '.' ? XK_period
                         : c == '-' ? XK_minus
                         : c == '_' ? XK_underscore
                         : c == ' ' ? XK_space
                                    : XStringToKeysym(name);
      const bool shift = c == '_' || (c >= 'A' && c <= 'Z');
      if (shift) press(XK_Shift_L, true);
      tap(sym);
      if (shift) press(XK_Shift_L, false);
    }
  }

  // Picks entry `index` of one of the program's drop-down lists that shows entry `from`:
  // the keys go once the list is open and holds the keyboard, and the choice is made once
  // it has closed.
  void choose(const ControlId& list, int from, int index) {
    click(list, 0);
    waitPopup(true);
    sleepMs(50);  // the list's grab of the keyboard comes with its mapping
    for (int i = from; i < index; ++i) tap(XK_Down);
    tap(XK_Return);
    waitPopup(false);
    sleepMs(50);
  }

  // Clicks the button that opens a file dialog of this title; the dialog once it is shown
  // and filled, with the keyboard focus, or 0 when none came.
  Window openDialog(const ControlId& button, const std::string& title) {
    click(button, 200);
    const Window dialog = waitWindow(title);
    if (dialog == 0) return 0;
    sleepMs(500);
    XSetInputFocus(display, dialog, RevertToParent, CurrentTime);
    sleepMs(200);
    return dialog;
  }

  // Loads a rule file through the program's "L" dialog, as a user does; true once the dialog
  // has closed. The chooser shows the name of the file it selected in its location field:
  // Ctrl+L and Ctrl+A first, so that the path typed replaces it.
  bool loadThroughDialog(const std::string& path) {
    if (openDialog(loadButton, "Load item") == 0) return false;
    for (KeySym key : {XK_l, XK_a}) {
      press(XK_Control_L, true);
      tap(key);
      press(XK_Control_L, false);
    }
    sleepMs(100);
    type(path);
    tap(XK_Return);
    for (int i = 0; i < 300 && findWindow("Load item") != 0; ++i) sleepMs(10);
    sleepMs(300);
    return findWindow("Load item") == 0;
  }

  // Puts the keyboard focus on a window and forgets its key events so far.
  void focus(Window window) {
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    sleepMs(50);
    XEvent e;
    while (XCheckWindowEvent(display, window, KeyPressMask | KeyReleaseMask, &e)) {
    }
  }

  // Waits up to timeoutMs for the window to receive this key event, other keys passing by;
  // the moment it was read goes to *when.
  bool receives(Window window, KeySym sym, int type, int timeoutMs = 2000,
                Clock::time_point* when = nullptr) {
    const unsigned code = XKeysymToKeycode(display, sym);
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    while (Clock::now() < end) {
      XEvent e;
      while (XCheckWindowEvent(display, window, KeyPressMask | KeyReleaseMask, &e)) {
        if (e.type == type && e.xkey.keycode == code) {
          if (when != nullptr) *when = Clock::now();
          return true;
        }
      }
      poll(&fd, 1, 1);
    }
    return false;
  }

  // Whether the key's state becomes `down` within timeoutMs (checked every 10 ms).
  bool keyBecomes(KeySym sym, bool down, int timeoutMs = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (keyIsDown(sym) != down && Clock::now() < end) sleepMs(10);
    return keyIsDown(sym) == down;
  }

  // Lets go of every key the server holds down: a program a test killed cannot release its
  // held key, and the server would take the next program's press of it as a repeat.
  void releaseEveryKey() {
    char keys[32];
    XQueryKeymap(display, keys);
    for (int code = 8; code < 256; ++code)
      if ((keys[code / 8] >> (code % 8)) & 1)
        XTestFakeKeyEvent(display, static_cast<unsigned>(code), False, CurrentTime);
    XSync(display, False);
  }

  bool keyIsDown(KeySym sym) {
    char keys[32];
    XQueryKeymap(display, keys);
    const KeyCode code = XKeysymToKeycode(display, sym);
    return (keys[code / 8] >> (code % 8)) & 1;
  }

  // The colour shown at the middle of one of the program's controls, as 0xRRGGBB.
  unsigned long colourOf(const ControlId& control) {
    const ControlRow& row = layoutRow(control);
    XImage* image = XGetImage(display, root, clientX + row.centreX(), clientY + row.centreY(), 1, 1,
                              AllPlanes, ZPixmap);
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
  }

  // Every pixel of one of the program's controls, row by row: what it shows.
  std::vector<unsigned long> pixelsOf(const ControlId& control) {
    const ControlRow& row = layoutRow(control);
    XImage* image =
        XGetImage(display, root, clientX + row.x, clientY + row.y, static_cast<unsigned>(row.w),
                  static_cast<unsigned>(row.h), AllPlanes, ZPixmap);
    std::vector<unsigned long> pixels;
    if (image == nullptr) return pixels;
    for (int y = 0; y < row.h; ++y)
      for (int x = 0; x < row.w; ++x) pixels.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
    XDestroyImage(image);
    return pixels;
  }

  // Changes the screen's size through RandR, as a game does: a mode of that size on the
  // first output, the CRTC shrunk before the screen or the screen grown before the CRTC.
  bool setScreenSize(int width, int height) {
    XRRScreenResources* res = XRRGetScreenResources(display, root);
    if (res == nullptr) return false;
    bool done = false;
    if (res->noutput > 0 && res->ncrtc > 0) {
      RRMode mode = 0;
      for (int i = 0; i < res->nmode; ++i)
        if (static_cast<int>(res->modes[i].width) == width &&
            static_cast<int>(res->modes[i].height) == height)
          mode = res->modes[i].id;
      RROutput output = res->outputs[0];
      if (mode == 0) {
        std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
        XRRModeInfo info{};
        info.width = static_cast<unsigned>(width);
        info.height = static_cast<unsigned>(height);
        info.hTotal = info.width;
        info.vTotal = info.height;
        info.dotClock = static_cast<unsigned long>(width) * static_cast<unsigned long>(height) * 60;
        info.name = name.data();
        info.nameLength = static_cast<unsigned>(name.size());
        mode = XRRCreateMode(display, root, &info);
        XRRAddOutputMode(display, output, mode);
      }
      // The server's size now: Xlib's own stays at what it was when we connected.
      Window r = 0;
      int gx = 0, gy = 0;
      unsigned w = 0, h = 0, border = 0, depth = 0;
      XGetGeometry(display, root, &r, &gx, &gy, &w, &h, &border, &depth);
      const bool grow = width > static_cast<int>(w) || height > static_cast<int>(h);
      const int mmWidth = width * 254 / 960, mmHeight = height * 254 / 960;
      if (grow) XRRSetScreenSize(display, root, width, height, mmWidth, mmHeight);
      done = XRRSetCrtcConfig(display, res, res->crtcs[0], CurrentTime, 0, 0, mode, RR_Rotate_0,
                              &output, 1) == Success;
      if (!grow) XRRSetScreenSize(display, root, width, height, mmWidth, mmHeight);
      XSync(display, False);
    }
    XRRFreeScreenResources(res);
    return done;
  }

  // A close request to the program's window (or another), as a window manager's close box
  // sends it.
  void closeWindow(Window window = 0) {
    if (window == 0) window = program;
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    XSendEvent(display, window, False, NoEventMask, &close);
    XSync(display, False);
  }

  Display* display;
  Window root;
  Window program = 0;
  int clientX = 0, clientY = 0;
  std::vector<Window> made;  // the windows makeWindow made
};

}  // namespace xdriver
