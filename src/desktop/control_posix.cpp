// The control socket: one per display in the user's runtime folder ($XDG_RUNTIME_DIR, or a
// private folder in /tmp), the socket itself readable and writable by the user only, and a
// peer of another user refused by its credentials. A command is one line ("point",
// "colour", "start", "stop"; LF or CR LF, or the connection's end after the word); the answer
// "ok", "unknown", or why it is not carried out ("point" and "colour" while the rules run).
// Connections are read without waiting: one that has not sent a whole line yet costs the
// ticks nothing, and is answered as soon as its line is whole.

#include "desktop/control_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace {

// A connection whose line is not whole yet.
struct Pending {
  int fd = -1;
  std::string line;
  std::chrono::steady_clock::time_point since;
};

// A line is a command word: anything longer is not one.
constexpr std::size_t kLongestLine = 64;
// Connections that never finish their line are closed this late, the oldest first beyond this
// many.
constexpr auto kPendingLimit = std::chrono::seconds(5);
constexpr std::size_t kMostPending = 32;

struct Control {
  int listening = -1;
  int watch = -1;  // epoll: the listening socket and the pending connections
  std::vector<Pending> pending;
  std::deque<ControlCommand> arrived;
  unsigned long long taken = 0;
  bool running = false;        // the rules run: point and colour are not carried out
  const char* busy = nullptr;  // why no command is carried out just now
};

constexpr const char* kNotWhileRunning =
    "not while the rules run: point and colour act only while stopped, as A+D and A+C do\n";

Control control;

constexpr struct {
  ControlCommand command;
  const char* word;
} kWords[] = {{ControlCommand::Point, "point"},
              {ControlCommand::PixelColour, "colour"},
              {ControlCommand::Start, "start"},
              {ControlCommand::Stop, "stop"}};

// A folder only this user may use: owned by them, not a link, no one else may write to it.
bool privateFolder(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string runtimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && privateFolder(runtime)) return runtime;
  const std::string own = "/tmp/pixelpress-" + std::to_string(geteuid());
  if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return privateFolder(own) ? own : std::string();
}

// The display both the program and --send see: the Wayland one where there is one (the
// program's window is on XWayland then, whose DISPLAY a compositor's binding may not know).
std::string displayKey() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x = std::getenv("DISPLAY");
  std::string key;
  if (wayland != nullptr && wayland[0] != '\0')
    key = std::string("wayland-") + wayland;
  else if (x != nullptr && x[0] != '\0')
    key = std::string("x11-") + x;
  else
    return {};
  for (char& c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == ':'))
      c = '_';
  return key;
}

bool addressOf(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Reads the program's answer, one line, within the time left; false when none came.
bool readAnswer(int fd, std::string& line, int timeoutMs) {
  constexpr std::size_t kLongestAnswer = 256;
  char buffer[kLongestAnswer];
  while (line.find('\n') == std::string::npos && line.size() < kLongestAnswer) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  line.resize(line.find('\n') == std::string::npos ? line.size() : line.find('\n'));
  return true;
}

// False when the peer is gone (it gave up waiting: a closed connection takes no answer).
bool answer(int fd, const char* text) {
  const std::size_t size = std::strlen(text);
  return send(fd, text, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// A whole line: its command taken (or refused) and answered.
void answerLine(int fd, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  for (const auto& w : kWords) {
    if (line != w.word) continue;
    const bool refused = control.running && (w.command == ControlCommand::Point ||
                                             w.command == ControlCommand::PixelColour);
    if (refused) {
      answer(fd, kNotWhileRunning);
      return;
    }
    if (control.busy != nullptr) {
      answer(fd, (std::string("not now: ") + control.busy + "\n").c_str());
      return;
    }
    // A command is carried out only when its sender has the answer: one that gave up waiting
    // (the program held up meanwhile) was told it was not.
    if (!answer(fd, "ok\n")) return;
    control.arrived.push_back(w.command);
    ++control.taken;
    return;
  }
  answer(fd, "unknown\n");
}

void closePending(std::size_t i) {
  epoll_ctl(control.watch, EPOLL_CTL_DEL, control.pending[i].fd, nullptr);
  close(control.pending[i].fd);
  control.pending.erase(control.pending.begin() + static_cast<std::ptrdiff_t>(i));
}

// Reads what a connection has sent; true when it is done with (answered, or gone).
bool readPending(Pending& p) {
  char buffer[kLongestLine];
  for (;;) {
    const ssize_t n = read(p.fd, buffer, sizeof buffer);
    if (n > 0) {
      p.line.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = p.line.find('\n');
      if (end != std::string::npos) {
        answerLine(p.fd, p.line.substr(0, end));
        return true;
      }
      if (p.line.size() > kLongestLine) {
        answer(p.fd, "unknown\n");
        return true;
      }
      continue;
    }
    if (n == 0) {  // the peer's end: what it sent is its line
      if (!p.line.empty()) answerLine(p.fd, p.line);
      return true;
    }
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// A connection of the same user is kept until its line is whole; another user's is closed
// unheard.
void acceptConnections() {
  for (;;) {
    const int fd = accept4(control.listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
      close(fd);
      continue;
    }
    if (control.pending.size() >= kMostPending) closePending(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(control.watch, EPOLL_CTL_ADD, fd, &event);
    control.pending.push_back({fd, {}, std::chrono::steady_clock::now()});
  }
}

void takeInConnections() {
  if (control.listening < 0) return;
  acceptConnections();
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = control.pending.size(); i-- > 0;) {
    Pending& p = control.pending[i];
    if (readPending(p) || now - p.since > kPendingLimit) closePending(i);
  }
}

}  // namespace

std::string controlSocketPath(std::string& problem) {
  const std::string key = displayKey();
  if (key.empty()) {
    problem = "no display (neither WAYLAND_DISPLAY nor DISPLAY is set)";
    return {};
  }
  const std::string folder = runtimeFolder();
  if (folder.empty()) {
    problem = "no private runtime folder (XDG_RUNTIME_DIR, or /tmp/pixelpress-UID)";
    return {};
  }
  return folder + "/pixelpress-" + key + ".sock";
}

bool openControlSocket(std::string& problem) {
  if (control.listening >= 0) return true;
  const std::string path = controlSocketPath(problem);
  sockaddr_un address{};
  if (path.empty()) return false;
  if (!addressOf(path, address)) {
    problem = "the socket's path is too long: " + path;
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    problem = std::string("no socket: ") + std::strerror(errno);
    return false;
  }
  const auto* any = reinterpret_cast<const sockaddr*>(&address);
  const mode_t mask = umask(0177);
  int bound = bind(fd, any, sizeof address);
  int why = errno;
  if (bound != 0 && why == EADDRINUSE) {
    // Left by a program that ended without removing it, unless one still answers there; only
    // a socket of ours is taken away, never what else stands at the path.
    struct stat st {};
    const bool ourSocket =
        lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && connect(probe, any, sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      problem =
          "another pixelpress on this display listens at " + path + "; --send reaches that one";
    } else if (!ourSocket) {
      problem = path + " is taken by something that is not this program's socket";
    } else {
      unlink(path.c_str());
      bound = bind(fd, any, sizeof address);
      why = errno;
    }
  }
  umask(mask);
  if (bound == 0 && listen(fd, 8) != 0) {
    bound = -1;
    why = errno;
  }
  if (bound != 0) {
    if (problem.empty()) problem = path + ": " + std::strerror(why);
    close(fd);
    return false;
  }
  control.listening = fd;
  control.watch = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (control.watch >= 0) epoll_ctl(control.watch, EPOLL_CTL_ADD, fd, &event);
  return true;
}

int controlSocketFd() {
  return control.watch >= 0 ? control.watch : control.listening;
}

void setControlCommandsRunning(bool running) {
  control.running = running;
}

unsigned long long controlCommandsTaken() {
  return control.taken;
}

void takeInControlCommands() {
  takeInConnections();
}

void refuseControlCommandsWhile(const char* why) {
  control.busy = why;
}

bool takeControlCommand(ControlCommand& command) {
  takeInConnections();
  if (control.arrived.empty()) return false;
  command = control.arrived.front();
  control.arrived.pop_front();
  return true;
}

int eitherReadable(int fd, int otherFd) {
  if (fd < 0) return otherFd;
  if (otherFd < 0) return fd;
  // Made once per pair: the Wayland desktop joins its two, the control socket joins theirs.
  static std::map<std::pair<int, int>, int> joined;
  const auto found = joined.find({fd, otherFd});
  if (found != joined.end()) return found->second;
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return -1;
  for (int each : {fd, otherFd}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = each;
    epoll_ctl(epoll, EPOLL_CTL_ADD, each, &event);
  }
  joined[{fd, otherFd}] = epoll;
  return epoll;
}

bool sendControlCommand(ControlCommand command, std::string& problem) {
  const std::string path = controlSocketPath(problem);
  if (path.empty()) return false;
  sockaddr_un address{};
  if (!addressOf(path, address)) {
    problem = "the socket's path is too long: " + path;
    return false;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    problem = "no pixelpress is running on this display (nothing listens at " + path + ")";
    return false;
  }
  const char* word = "";
  for (const auto& w : kWords)
    if (w.command == command) word = w.word;
  const std::string line = std::string(word) + "\n";
  std::string reply;
  // The program answers as soon as the line is whole, between ticks, unless a dialog or a
  // long pass of taps holds it.
  const bool answered =
      send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()) &&
      readAnswer(fd, reply, 5000);
  close(fd);
  if (!answered || reply != "ok") {
    problem = answered ? "the program did not take '" + std::string(word) + "': " + reply
                       : "the program at " + path + " did not answer within 5 seconds";
    return false;
  }
  return true;
}
