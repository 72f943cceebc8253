#pragma once

// The native test client (colour_client) as a child process: commands written to it, the
// lines it writes waited for with a deadline. Also a helper to run a command's output.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace wltest {

inline long long nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// A child process with its standard input and output as pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  void write(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) < 0) std::perror("writing to the child");
  }

  // The lines written so far, read without waiting.
  const std::vector<std::string>& lines() {
    readFor(0);
    return lines_;
  }

  // Waits up to timeoutMs for a line (from position `from` on) that `match` accepts; its
  // position, or -1.
  int waitFor(const std::function<bool(const std::string&)>& match, int timeoutMs,
              std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (match(lines_[i])) return static_cast<int>(i);
      from = lines_.size();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || !readFor(static_cast<int>(left))) return -1;
    }
  }
  int waitForPrefix(const std::string& prefix, int timeoutMs, std::size_t from = 0) {
    return waitFor([&prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeoutMs,
                   from);
  }

  // Ends the child with a signal; its exit status (as waitpid gives it) or -1.
  int stop(int signal = SIGTERM, int timeoutMs = 10000) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    return wait(timeoutMs);
  }
  int wait(int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  // Reads what arrives within timeoutMs; false at the end of the output.
  bool readFor(int timeoutMs) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return true;
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    partial_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, end));
      partial_.erase(0, end + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

// The colour client, full screen on the first output, with its first paint shown.
class ColourClient : public Child {
 public:
  ColourClient() : Child({clientPath(), "--fullscreen", "--pointer"}) {}
  static std::string clientPath() {
    const char* path = std::getenv("COLOUR_CLIENT");
    return path != nullptr ? path : "colour_client";
  }
  // Paints and waits until the paint reached the screen; its presentation time in
  // shownNs.
  bool paint(const std::string& command, long long* shownNs = nullptr) {
    const std::size_t from = lines().size();
    write(command);
    const int painted = waitForPrefix("painted ", 5000, from);
    if (painted < 0) return false;
    const std::string prefix =
        "shown " + lines()[static_cast<std::size_t>(painted)].substr(8) + " ";
    const int at = waitForPrefix(prefix, 5000, from);
    if (at < 0) return false;
    if (shownNs != nullptr) {
      const std::string& line = lines()[static_cast<std::size_t>(at)];
      *shownNs = static_cast<long long>(std::strtod(line.c_str() + prefix.size(), nullptr) * 1e9);
    }
    return true;
  }
  // Waits for the window's first paint on the screen; false when it never came.
  bool ready() {
    return waitForPrefix("configured ", 5000) >= 0 && waitForPrefix("shown ", 5000) >= 0;
  }
  // The window's size as last configured.
  std::pair<int, int> size() {
    std::pair<int, int> s{0, 0};
    for (const std::string& l : lines())
      if (std::sscanf(l.c_str(), "configured %d %d", &s.first, &s.second) != 2) continue;
    return s;
  }
  // Waits for a key line ("key NAME down|up"); its time of arrival, or -1.
  long long waitKey(const std::string& name, bool down, int timeoutMs, std::size_t from = 0) {
    const std::string prefix = "key " + name + (down ? " down " : " up ");
    const int at = waitForPrefix(prefix, timeoutMs, from);
    if (at < 0) return -1;
    return std::atoll(lines()[static_cast<std::size_t>(at)].c_str() + prefix.size());
  }
};

// Runs a shell command; its exit status.
inline int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The tests' own mouse: "move X Y" or "click X Y"; its exit status, -1 where there is none.
// On GNOME through gnome_pointer.py (which with-mutter.sh names in GNOME_POINTER), on KWin
// through kwin_input (named in KWIN_INPUT).
inline int testPointer(const std::string& what) {
  if (const char* script = std::getenv("GNOME_POINTER"))
    return run(std::string("/usr/bin/python3 ") + script + " " + what);
  if (const char* input = std::getenv("KWIN_INPUT")) return run(std::string(input) + " " + what);
  return -1;
}

// GNOME gives a new window the focus, over the test window: clicks the test window, in a
// corner no rule reads, until it holds the focus and keeps it for a moment (the program's
// window may map after the first click). False when it never did.
inline bool focusByClick(ColourClient& client) {
  auto lastFocus = [&client] {
    const auto& lines = client.lines();
    for (std::size_t i = lines.size(); i-- > 0;)
      if (lines[i].rfind("focus ", 0) == 0) return lines[i];
    return std::string();
  };
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (lastFocus() == "focus in") {
      const std::size_t from = client.lines().size();
      if (client.waitForPrefix("focus out", 300, from) < 0) return true;
    }
    if (testPointer("click 1270 710") != 0) return false;
    client.waitForPrefix("focus in", 300, client.lines().size());
  }
  return false;
}

}  // namespace wltest
