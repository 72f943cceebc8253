// The rule file on POSIX systems.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <random>

#include "rulefile/files.h"

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the failure a delayed write error shows as.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the kernel would follow this link, as fs.protected_symlinks has it: in a folder
// anyone may write that has the sticky bit (/tmp), only a link of the folder's owner or of
// the user, so that a link another user planted there cannot point a save elsewhere.
bool followable(const std::string& path, const struct stat& link) {
  struct stat folder {};
  if (stat(folderOf(path).c_str(), &folder) != 0) return false;
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == folder.st_uid || link.st_uid == geteuid();
}

// Where writing to path ends up: links followed, dangling ones too; nullopt for a link the
// kernel would not follow. A loop of links is left as it is, and opening it fails later.
std::optional<std::string> followLinks(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
    if (!followable(path, link)) return std::nullopt;
    std::string target(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) return path;
    target.resize(static_cast<std::size_t>(n));
    path = target[0] == '/' ? target : folderOf(path) + "/" + target;
  }
  return path;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fsync(fd) == 0;
}

// A name for the new file beside the target, no longer than the target's own, so that it
// fits wherever the target's name fits.
std::string temporaryName(std::size_t targetLength, std::mt19937& random) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  const std::size_t length = std::min<std::size_t>(targetLength, 12);
  std::string name = length > 1 ? "." : "";
  while (name.size() < length) name.push_back(kLetters[pick(random)]);
  return name;
}

// Without a new file to rename over the old one, the old one is written over. Room for the
// new bytes is made first, so that a full disk refuses the save before anything is
// overwritten; only then are they written and the file cut to their length. Should a write
// still fail, the old bytes are put back where they could be read.
bool writeInPlace(const std::string& target, const std::string& bytes) {
  Descriptor fd(open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto length = static_cast<off_t>(bytes.size());
  if (length > 0) {
    const int refused = posix_fallocate(fd.get(), 0, length);
    // A file system that cannot make room ahead (no fallocate, and the emulation needs to
    // read) still takes bytes that fit in the file as it is.
    const bool unsupported = refused == EOPNOTSUPP || refused == EBADF || refused == EINVAL;
    if (refused != 0 && !(unsupported && length <= st.st_size)) return false;
  }
  const std::optional<std::string> old = readRegularFile(target);  // where the user may read
  if (writeAll(fd.get(), bytes) && ftruncate(fd.get(), length) == 0 && fsync(fd.get()) == 0)
    return fd.close();
  if (old && lseek(fd.get(), 0, SEEK_SET) == 0 && writeAll(fd.get(), *old)) {
    [[maybe_unused]] const int cut = ftruncate(fd.get(), static_cast<off_t>(old->size()));
  }
  return false;
}

}  // namespace

std::optional<std::string> readRegularFile(const std::string& pathUtf8, const GiveUp& giveUp) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer, for ever.
  Descriptor fd(open(pathUtf8.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size > kMaxRegularFileBytes) return std::nullopt;
  std::string bytes;
  try {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      // A file that grows while it is read is no rule file either.
      if (static_cast<long long>(bytes.size()) > kMaxRegularFileBytes) return std::nullopt;
      if (giveUp && giveUp()) return std::nullopt;
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return bytes;
}

bool replaceFile(const std::string& pathUtf8, const std::string& bytes) {
  if (pathUtf8.empty()) return false;
  const std::optional<std::string> followed = followLinks(pathUtf8);
  if (!followed) return false;
  const std::string& target = *followed;
  struct stat old {};
  const bool exists = stat(target.c_str(), &old) == 0;
  if (exists && (!S_ISREG(old.st_mode) || access(target.c_str(), W_OK) != 0)) return false;

  const std::string folder = folderOf(target);
  const std::size_t nameLength = nameOf(target).size();
  if (nameLength == 0) return false;
  std::mt19937 random(std::random_device{}());
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
    temp = folder + "/" + temporaryName(nameLength, random);
    if (temp == target) continue;
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    // A folder the user may not write, holding a file the user may: save as a plain write.
    if (exists && (errno == EACCES || errno == EPERM)) return writeInPlace(target, bytes);
    return false;
  }

  Descriptor file(fd);
  if (exists) {
    // The new file takes over the old one's permissions and, where allowed, its owner.
    fchmod(fd, old.st_mode & 07777);
    [[maybe_unused]] const int owned = fchown(fd, old.st_uid, old.st_gid);
  }
  if (!writeAll(fd, bytes) || !file.close()) {
    unlink(temp.c_str());
    return false;
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    const int refused = errno;
    unlink(temp.c_str());
    // A shared folder (the sticky bit, as /tmp) refuses to replace a file of another user's
    // that the user may still write: save as a plain write, as for a folder the user cannot
    // write.
    if (exists && (refused == EACCES || refused == EPERM)) return writeInPlace(target, bytes);
    return false;
  }
  // The rename itself reaches the disk with the folder.
  Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
  return true;
}
