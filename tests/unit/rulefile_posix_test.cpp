// Saving on POSIX systems: a full disk, symbolic links and file modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "rulefile/rulefile.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RuleFilePosix : public ::testing::Test {
 protected:
  void SetUp() override {
    dir =
        fs::temp_directory_path() / ("pixelpress-posix-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    std::ofstream(dir / "rules.txt", std::ios::binary) << "old bytes";
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

RuleList manyRules(int n) {
  RuleList rules;
  for (int i = 0; i < n; ++i) {
    auto k = std::make_unique<KeyString>();
    k->name = "KeyString_" + std::to_string(i + 1);
    rules.append(std::move(k));
  }
  return rules;
}

TEST_F(RuleFilePosix, DiskFullWhileWritingLeavesTheOldFileIntact) {
  // A file size limit makes writes fail the way a full disk does.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved = writeRuleFile((dir / "rules.txt").string(), manyRules(500), {});
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved);
  EXPECT_EQ(slurp(dir / "rules.txt"), "old bytes");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(RuleFilePosix, SavingThroughALinkReplacesItsTargetAndKeepsTheMode) {
  fs::permissions(dir / "rules.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(dir / "rules.txt", dir / "link.txt");
  ASSERT_TRUE(writeRuleFile((dir / "link.txt").string(), manyRules(1), {false, "", "50"}));
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(slurp(dir / "rules.txt").substr(0, 3), "1\r\n");
  EXPECT_EQ(fs::status(dir / "rules.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
