// The rule file on Windows. Paths are UTF-8 inside and UTF-16 at the system, so any file
// name opens.

#include <windows.h>

#include <algorithm>
#include <new>
#include <random>
#include <vector>

#include "rulefile/files.h"

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  bool close() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h == INVALID_HANDLE_VALUE || CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

bool writeAll(HANDLE file, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr) || written == 0)
      return false;
    done += written;
  }
  return FlushFileBuffers(file) != 0;
}

std::size_t nameStart(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/:");
  return slash == std::wstring::npos ? 0 : slash + 1;
}

// A name for the new file beside the target, no longer than the target's own.
std::wstring temporaryName(std::size_t targetLength, std::mt19937& random) {
  static const wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters / sizeof kLetters[0] - 2);
  const std::size_t length = std::min<std::size_t>(targetLength, 12);
  std::wstring name = length > 1 ? L"~" : L"";
  while (name.size() < length) name.push_back(kLetters[pick(random)]);
  return name;
}

// Writes through the path as a plain save does: links are followed, the file is truncated.
bool writeInPlace(const std::wstring& target, const std::string& bytes, DWORD creation) {
  Handle file(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, creation,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.valid() && GetFileType(file.get()) == FILE_TYPE_DISK && writeAll(file.get(), bytes) &&
         file.close();
}

// Whether the path is a link: a symbolic link or a mount point (junction). Other reparse
// points are files of their own: a cloud-synced folder's placeholders, deduplicated or
// compressed files.
bool isLink(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
          found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

// The file a link points at; empty, with the error in error, when it cannot be opened.
std::wstring finalPath(const std::wstring& path, DWORD& error) {
  Handle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  error = file.valid() ? ERROR_SUCCESS : GetLastError();
  if (!file.valid()) return std::wstring();
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetFinalPathNameByHandleW(
      file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  if (n == 0 || n >= buffer.size()) return path;
  return std::wstring(buffer.data(), n);
}

// Virus scanners, the search indexer and cloud-sync clients open a file just written, and
// for a moment it cannot be replaced: these errors pass.
bool passingError(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION;
}

// The new file takes the target's place. Errors that pass are retried for about a second.
// (ReplaceFileW would keep a replaced file's security descriptor, but where it fails it may
// leave a backup copy of its own beside the file, as Wine's does on every try; a rename
// leaves nothing, and the new file takes the folder's inherited permissions.)
bool putInPlace(const std::wstring& temp, const std::wstring& target) {
  constexpr int kAttempts = 20;
  constexpr DWORD kPauseMs = 50;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (MoveFileExW(temp.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
    if (!passingError(GetLastError())) return false;
    Sleep(kPauseMs);
  }
  return false;
}

}  // namespace

// A path as the file functions take it. A path whose full form is as long as MAX_PATH or
// longer opens only in its "\\?\" form (unless the system's long-path setting is on), which
// the system takes as it stands: made absolute and normalised first (separators, "." and
// ".."), a UNC path as "\\?\UNC\server\share\...". A relative path counts by its full
// form: short in itself, it may be long from the current folder. Shorter paths stay as they
// are.
std::wstring systemPath(const std::string& utf8) {
  std::wstring path = wide(utf8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  const DWORD got = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (got == 0 || got >= needed) return path;
  full.resize(got);
  if (full.size() < MAX_PATH - 12) return path;
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::optional<std::string> readRegularFile(const std::string& pathUtf8, const GiveUp& giveUp) {
  Handle file(CreateFileW(systemPath(pathUtf8).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  // A folder does not open without backup semantics; a pipe or a device is no disk file.
  if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
  std::string bytes;
  try {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart > kMaxRegularFileBytes)
      return std::nullopt;
    if (size.QuadPart > 0) bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[65536];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return std::nullopt;
      if (n == 0) break;
      bytes.append(buffer, n);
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
  std::wstring target = systemPath(pathUtf8);
  if (target.empty()) return false;
  DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      isLink(target)) {
    DWORD error = ERROR_SUCCESS;
    const std::wstring resolved = finalPath(target, error);
    if (resolved.empty()) {
      // A dangling link: the plain save creates its target through it. A link whose target
      // is there but cannot be opened now is not saved through.
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        return writeInPlace(target, bytes, CREATE_ALWAYS);
      return false;
    }
    target = resolved;
    attributes = GetFileAttributesW(target.c_str());
  }
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists) {
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return false;
    // The plain save's own check: may this user write the file, and is it a disk file?
    Handle probe(CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!probe.valid() || GetFileType(probe.get()) != FILE_TYPE_DISK) return false;
  }

  const std::size_t start = nameStart(target);
  const std::size_t nameLength = target.size() - start;
  if (nameLength == 0) return false;
  // The new file is plain: a read-only attribute copied from anywhere would block the
  // rename and every later save.
  const DWORD newAttributes = exists
                                  ? (attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                                   FILE_ATTRIBUTE_NOT_CONTENT_INDEXED))
                                  : 0;
  std::mt19937 random(std::random_device{}());
  std::wstring temp;
  HANDLE created = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && created == INVALID_HANDLE_VALUE;
       ++attempt) {
    temp = target.substr(0, start) + temporaryName(nameLength, random);
    if (temp == target) continue;
    created = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          newAttributes ? newAttributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    error = created == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (created == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS &&
        error != ERROR_ALREADY_EXISTS)
      break;
  }
  if (created == INVALID_HANDLE_VALUE) {
    if (exists && error == ERROR_ACCESS_DENIED)
      return writeInPlace(target, bytes, TRUNCATE_EXISTING);
    return false;
  }
  Handle file(created);
  if (!writeAll(file.get(), bytes) || !file.close() || !putInPlace(temp, target)) {
    DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}
