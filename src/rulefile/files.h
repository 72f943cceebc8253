#pragma once

// The rule file on disk, one file per platform (files_posix.cpp, files_win32.cpp).

#include <functional>
#include <optional>
#include <string>

// Asked between the steps of a long read (every 64 KiB, every rule); true gives the read up
// (the program is ending).
using GiveUp = std::function<bool()>;

// The whole contents of a regular file. Empty when it cannot be opened or is no regular
// file (a folder, a FIFO, a device), or when giveUp said so; opening never waits for a
// writer or a device.
std::optional<std::string> readRegularFile(const std::string& pathUtf8, const GiveUp& giveUp = {});

// Larger than any rule file: 100000 rules (the most a file may hold) with names of a few
// hundred characters stay far below it. A bigger file is refused unread, rather than read
// into memory for minutes.
constexpr long long kMaxRegularFileBytes = 256LL * 1024 * 1024;

// Replaces the file's contents with bytes where a plain open for writing would be allowed
// to, but never leaves a half-written file: the bytes go to a new file beside it, which
// then takes its place. On a failure the answer is false and, but for the last case
// below, the old file stays as it was. In detail:
// - a file the user may not write (read-only), a folder or a device is refused;
// - a link is followed, a dangling one too: its target is written, as a plain open would;
// - the new file has a name no longer than the target's, is created exclusively (a file
//   or link already there is never followed or replaced) and never stays behind;
// - it takes over the old file's permissions;
// - where no file can be made beside a writable file (a folder the user may not write),
//   the file is written in place, as a plain save would.
bool replaceFile(const std::string& pathUtf8, const std::string& bytes);

#ifdef _WIN32
// A path as Windows' file functions take it: UTF-16, in its "\\?\" form where its full form
// is too long for the plain one (files_win32.cpp).
std::wstring systemPath(const std::string& pathUtf8);
#endif

// How many random names replaceFile tries for the new file before it gives up on one.
constexpr int kTemporaryNameAttempts = 32;
