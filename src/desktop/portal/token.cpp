// The consent's restore token, kept per Wayland display in the user's state folder: a file of
// the user's alone (0600, in a folder of 0700), written to a new file and renamed over the
// last one, so that a crash leaves the old token or the new one, never half of one.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "desktop/portal/portal.h"

namespace {

constexpr std::size_t kLongestToken = 512;

// The portals' tokens are UUIDs; anything else in the file is not taken as one.
bool tokenLike(const std::string& text) {
  return !text.empty() && text.size() <= kLongestToken &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  c == '-' || c == '_' || c == '.';
         });
}

// Makes each missing folder of path, the user's alone.
bool makeFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::string restoreTokenPath() {
  std::string state;
  if (const char* set = std::getenv("XDG_STATE_HOME"); set != nullptr && set[0] == '/')
    state = set;
  else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    state = std::string(home) + "/.local/state";
  else
    return {};
  std::string display = "wayland-0";
  if (const char* named = std::getenv("WAYLAND_DISPLAY"); named != nullptr && named[0] != '\0')
    display = named;
  // A display named by a path is kept under its path's characters, each other one an '_'.
  for (char& c : display)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
          c == '.'))
      c = '_';
  return state + "/pixelpress/portal-token-" + display;
}

std::string readRestoreToken(const std::string& path) {
  if (path.empty()) return {};
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat about {};
  std::string text(kLongestToken + 1, '\0');
  ssize_t got = -1;
  if (fstat(fd, &about) == 0 && S_ISREG(about.st_mode) && about.st_uid == geteuid())
    got = read(fd, text.data(), text.size());
  close(fd);
  if (got <= 0) return {};
  text.resize(static_cast<std::size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return tokenLike(text) ? text : std::string();
}

bool writeRestoreToken(const std::string& path, const std::string& token) {
  if (path.empty() || !tokenLike(token)) return false;
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!makeFolders(folder)) return false;
  const std::string temporary = path + ".new";
  unlink(temporary.c_str());
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string line = token + "\n";
  const bool written =
      write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd) == 0;
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}
