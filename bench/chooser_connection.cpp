// What the file chooser's own connection to the X server holds unread between dialogs, on
// a busy desktop: the real program on its own X server (bench/run.sh chooser, under Xvfb).
// Dialogs are opened and cancelled through "L"; then for a while windows come and go, the
// root window's properties change as a window manager's do, Shift is tapped and Caps Lock
// toggled as a typing user does. Every few seconds the largest receive queue among the
// program's sockets is printed (read with ss, from iproute2): a queue that grows is a
// connection nobody reads. The program's resident memory after each tenth of the dialogs
// shows what the chooser costs each time it is shown.
#include <X11/Xatom.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "measure.h"
#include "window/layout.h"
#include "x11/driver.h"

using xdriver::sleepMs;

namespace {

// The receive queues of the program's Unix sockets, in bytes, as ss shows them.
std::string queues(pid_t pid) {
  const std::string command =
      "ss -xpn 2>/dev/null | grep 'pid=" + std::to_string(pid) + ",' | awk '{printf \"%s \", $3}'";
  FILE* p = popen(command.c_str(), "r");
  char line[1024] = {0};
  if (p != nullptr) {
    if (std::fgets(line, sizeof line, p) == nullptr) line[0] = 0;
    pclose(p);
  }
  return line[0] != 0 ? line : "(none: is ss there?)";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : "build/pixelpress";
  const int dialogs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  xdriver::XDriver x;
  const pid_t pid = xdriver::spawn({binary});
  const Window window = x.waitWindow("SERVER");
  if (window == 0) {
    std::fprintf(stderr, "chooser: the program did not start\n");
    return 1;
  }
  x.useWindow(window);
  sleepMs(500);
  std::printf("| when | what was measured |\n|---|---|\n");
  std::printf("| before any dialog | resident memory %ld kB |\n", residentKb(pid));
  for (int i = 0; i < dialogs; ++i) {
    if (x.openDialog(loadButton, "Load item") == 0) {
      std::fprintf(stderr, "chooser: no dialog\n");
      return 1;
    }
    x.tap(XK_Escape);
    for (int k = 0; k < 300 && x.findWindow("Load item") != 0; ++k) sleepMs(10);
    if ((i + 1) % std::max(1, dialogs / 10) == 0 || i + 1 == dialogs) {
      sleepMs(200);
      std::printf("| after %d dialogs | resident memory %ld kB |\n", i + 1, residentKb(pid));
    }
  }
  sleepMs(500);
  std::printf("| after %d dialogs | receive queues of the program's sockets: %s(bytes) |\n",
              dialogs, queues(pid).c_str());
  const Atom active = XInternAtom(x.display, "_NET_ACTIVE_WINDOW", False);
  for (int second = 1; second <= seconds; ++second) {
    for (int i = 0; i < 100; ++i) {
      const Window w = XCreateSimpleWindow(x.display, x.root, 10, 10, 10, 10, 0, 0, 0);
      XMapWindow(x.display, w);
      const long value = static_cast<long>(w);
      XChangeProperty(x.display, x.root, active, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&value), 1);
      XDestroyWindow(x.display, w);
      if (i % 5 == 0) x.tap(XK_Shift_L);
      if (i % 25 == 0) x.tap(XK_Caps_Lock);
      XSync(x.display, False);
      sleepMs(10);
    }
    if (second % 10 == 0 || second == seconds)
      std::printf("| %d s of a busy desktop | receive queues: %s(bytes) |\n", second,
                  queues(pid).c_str());
    std::fflush(stdout);
  }
  xdriver::stop(pid);
  return 0;
}
