// Saving on Windows: the read-only attribute, a file held open for a moment by another program.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "read_file.h"
#include "rulefile/rulefile.h"

namespace fs = std::filesystem;

namespace {

TEST(RuleFileWin32, AReadOnlyFileIsRefusedAndLeavesNothingBehindThatBlocksLaterSaves) {
  const fs::path dir =
      fs::temp_directory_path() / ("pixelpress-win32-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path file = dir / "rules.txt";
  std::ofstream(file, std::ios::binary) << "old bytes";
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  RuleList rules;
  EXPECT_FALSE(writeRuleFile(file.u8string(), rules, {false, "", "50"}));
  EXPECT_EQ(readFileBytes(file), "old bytes");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(writeRuleFile(file.u8string(), rules, {false, "", "50"}));
    EXPECT_EQ(readFileBytes(file), "0\r\n0\r\n\r\n50\r\n");
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

// A virus scanner or a sync client holds the file open without letting it be deleted or
// renamed, for 300 ms: the save waits for it and replaces the file, nothing left behind.
TEST(RuleFileWin32, AFileHeldOpenForAMomentIsStillReplaced) {
  const fs::path dir =
      fs::temp_directory_path() / ("pixelpress-win32-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const fs::path file = dir / "rules.txt";
  std::ofstream(file, std::ios::binary) << "old bytes";
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread scanner([held] {
    Sleep(300);
    CloseHandle(held);
  });
  RuleList rules;
  const bool saved = writeRuleFile(file.u8string(), rules, {false, "", "50"});
  scanner.join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(readFileBytes(file), "0\r\n0\r\n\r\n50\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

}  // namespace

namespace {

// A rule file whose path is longer than MAX_PATH (260) saves and loads, written with forward
// slashes as users and programs pass them, whatever the system's long-path setting says.
TEST(RuleFileWin32, APathLongerThanMaxPathSavesAndLoads) {
  const std::wstring base = fs::temp_directory_path().wstring() + L"pixelpress-long-" +
                            std::to_wstring(std::random_device{}());
  std::wstring folder = L"\\\\?\\" + base;
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  std::string path = fs::path(base).u8string();
  for (int i = 0; i < 6; ++i) {
    const std::string part = std::string(50, static_cast<char>('a' + i));
    folder += L"\\" + std::wstring(part.begin(), part.end());
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    path += "/" + part;
  }
  path += "/rules.txt";
  ASSERT_GT(path.size(), 300u);
  RuleList rules;
  ASSERT_TRUE(writeRuleFile(path, rules, {false, "", "50"})) << "saving to a long path";
  ASSERT_TRUE(writeRuleFile(path, rules, {false, "", "60"})) << "replacing a file there";
  const std::optional<RuleFileContents> read = readRuleFile(path);
  ASSERT_TRUE(read.has_value()) << "loading from a long path";
  EXPECT_EQ(read->settings.timerText, "60");
  // A relative path short in itself whose full form passes MAX_PATH, from a current folder
  // two levels down: the same.
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  const std::wstring current =
      base + L"\\" + std::wstring(50, L'a') + L"\\" + std::wstring(50, L'b');
  ASSERT_TRUE(SetCurrentDirectoryW(current.c_str()));
  std::string relative;
  for (int i = 2; i < 6; ++i) relative += std::string(50, static_cast<char>('a' + i)) + "/";
  relative += "relative.txt";
  ASSERT_LT(relative.size(), 248u);
  ASSERT_GT(current.size() + relative.size(), 300u);
  const bool saved_ = writeRuleFile(relative, rules, {false, "", "70"});
  const std::optional<RuleFileContents> readRelative = readRuleFile(relative);
  SetCurrentDirectoryW(saved);
  EXPECT_TRUE(saved_) << "saving to a relative path whose full form is long";
  ASSERT_TRUE(readRelative.has_value()) << "loading from a relative path whose full form is long";
  EXPECT_EQ(readRelative->settings.timerText, "70");
  // Wine opens such a path whatever its form; Windows, whose documentation limits a relative
  // path to MAX_PATH in all ("you cannot use the \\?\ prefix with a relative path"), only in
  // the long form of its full path.
  SetCurrentDirectoryW(current.c_str());
  const std::wstring given = systemPath(relative);
  SetCurrentDirectoryW(saved);
  std::wstring expected = L"\\\\?\\" + current;
  for (int i = 2; i < 6; ++i) expected += L"\\" + std::wstring(50, static_cast<wchar_t>('a' + i));
  expected += L"\\relative.txt";
  EXPECT_EQ(given, expected);
  EXPECT_EQ(systemPath("short.txt"), L"short.txt") << "a short path stays as it is";
  // The folders go with the long form too.
  std::error_code ec;
  fs::remove_all(fs::path(L"\\\\?\\" + base), ec);
}

}  // namespace
