// Saving on POSIX systems: a full disk, symbolic links and file modes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "read_file.h"
#include "rulefile/rulefile.h"
#include "unit/window_fixture.h"

namespace fs = std::filesystem;

namespace {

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
  EXPECT_EQ(readFileBytes(dir / "rules.txt"), "old bytes");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(RuleFilePosix, SavingThroughALinkReplacesItsTargetAndKeepsTheMode) {
  fs::permissions(dir / "rules.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(dir / "rules.txt", dir / "link.txt");
  ASSERT_TRUE(writeRuleFile((dir / "link.txt").string(), manyRules(1), {false, "", "50"}));
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(readFileBytes(dir / "rules.txt").substr(0, 3), "1\r\n");
  EXPECT_EQ(fs::status(dir / "rules.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

// Runs check as an ordinary user: root may write any file, and the save must refuse what
// an ordinary open would refuse. The answer is check's.
bool asOrdinaryUser(const std::function<bool()>& check) {
  if (geteuid() != 0) return check();
  const pid_t pid = fork();
  if (pid == 0) {
    const gid_t nogroup = 65534;
    const uid_t nobody = 65534;
    if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(nobody) != 0) _exit(2);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::size_t entriesIn(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST_F(RuleFilePosix, AReadOnlyFileIsRefusedAsAPlainOpenWouldRefuseIt) {
  fs::permissions(dir, fs::perms::all);  // the folder would allow a rename
  fs::permissions(dir / "rules.txt",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(asOrdinaryUser(
      [&] { return !writeRuleFile((dir / "rules.txt").string(), manyRules(1), {}); }));
  EXPECT_EQ(readFileBytes(dir / "rules.txt"), "old bytes");
  EXPECT_EQ(entriesIn(dir), 1u);
}

TEST_F(RuleFilePosix, AWritableFileInAFolderNobodyMayWriteIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder only root may write";
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "rules.txt", fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::group_write |
                                         fs::perms::others_read | fs::perms::others_write);
  EXPECT_TRUE(asOrdinaryUser([&] {
    return writeRuleFile((dir / "rules.txt").string(), manyRules(1), {false, "", "50"}) &&
           !writeRuleFile((dir / "new.txt").string(), manyRules(1), {});
  }));
  EXPECT_EQ(readFileBytes(dir / "rules.txt").substr(0, 16), "1\r\nKeyString_1\r\n");
  EXPECT_EQ(entriesIn(dir), 1u);
}

// A shared folder (mode 1777, as /tmp) holding another user's file that anyone may write:
// the folder lets a third user make the new file but not rename it over one not theirs.
TEST_F(RuleFilePosix, AWritableFileOfAnotherUserInAStickyFolderIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(dir / "rules.txt", fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::group_write |
                                         fs::perms::others_read | fs::perms::others_write);
  ASSERT_EQ(chown((dir / "rules.txt").c_str(), 4242, 4242), 0);  // neither root nor nobody
  EXPECT_TRUE(asOrdinaryUser([&] {
    return writeRuleFile((dir / "rules.txt").string(), manyRules(1), {false, "", "50"});
  }));
  EXPECT_EQ(readFileBytes(dir / "rules.txt").substr(0, 16), "1\r\nKeyString_1\r\n");
  EXPECT_EQ(entriesIn(dir), 1u) << "the new file was left behind";
}

// A full disk under a folder the user may not write, holding a file they may: the save
// cannot go through a new file, and must cost neither the old bytes nor their length.
TEST_F(RuleFilePosix, AFullDiskNeverCostsAFileWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  if (mount("pixelpress", disk.c_str(), "tmpfs", 0, "size=64k,mode=755") != 0)
    GTEST_SKIP() << "no tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string old(3000, 'o');
  std::ofstream(disk / "rules.txt", std::ios::binary) << old;
  fs::permissions(disk / "rules.txt", fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read | fs::perms::group_write |
                                          fs::perms::others_read | fs::perms::others_write);
  // The rest of the disk filled.
  {
    const int fd = open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  EXPECT_TRUE(asOrdinaryUser(
      [&] { return !writeRuleFile((disk / "rules.txt").string(), manyRules(500), {}); }));
  EXPECT_EQ(readFileBytes(disk / "rules.txt"), old) << "the failed save cost the old bytes";

  // With room again, a shorter list leaves exactly its own bytes, none of the old ones.
  fs::remove(disk / "filler");
  EXPECT_TRUE(asOrdinaryUser(
      [&] { return writeRuleFile((disk / "rules.txt").string(), manyRules(2), {}); }));
  ASSERT_TRUE(writeRuleFile((dir / "reference.txt").string(), manyRules(2), {}));
  EXPECT_EQ(readFileBytes(disk / "rules.txt"), readFileBytes(dir / "reference.txt"));
}

// A link another user planted in a shared folder (mode 1777, as /tmp), pointing at a file
// of the user's own: the kernel would not follow it there, and neither does the save.
TEST_F(RuleFilePosix, ALinkAnotherUserPlantedInASharedFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  const fs::path shared = dir / "shared";
  const fs::path home = dir / "home";
  fs::create_directories(shared);
  fs::create_directories(home);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  std::ofstream(home / "precious.txt", std::ios::binary) << "precious";
  ASSERT_EQ(chown((home / "precious.txt").c_str(), 65534, 65534), 0);
  fs::create_symlink(home / "precious.txt", shared / "rules.txt");
  ASSERT_EQ(lchown((shared / "rules.txt").c_str(), 4242, 4242), 0);  // the other user's link
  // The user's own link there is followed, as the kernel would.
  fs::create_symlink(home / "mine.txt", shared / "mine.txt");
  ASSERT_EQ(lchown((shared / "mine.txt").c_str(), 65534, 65534), 0);

  EXPECT_TRUE(asOrdinaryUser([&] {
    return !writeRuleFile((shared / "rules.txt").string(), manyRules(1), {}) &&
           writeRuleFile((shared / "mine.txt").string(), manyRules(1), {});
  }));
  EXPECT_EQ(readFileBytes(home / "precious.txt"), "precious");
  EXPECT_EQ(readFileBytes(home / "mine.txt").substr(0, 3), "1\r\n");
}

// A file of gigabytes (sparse here) is no rule file: refused unread, not read into memory.
TEST_F(RuleFilePosix, AFileOfGigabytesIsRefusedUnread) {
  const fs::path huge = dir / "huge.txt";
  std::ofstream(huge, std::ios::binary) << "1\r\nKeyString_1\r\n";
  fs::resize_file(huge, 4ull << 30);
  EXPECT_FALSE(readRuleFile(huge.string()).has_value());
  fs::resize_file(huge, 1 << 20);  // a long file of one rule and zeros is still read
  EXPECT_TRUE(readRuleFile(huge.string()).has_value());
}

// A load asks between its steps (the reading, the rules) whether to give up, and does.
TEST_F(RuleFilePosix, ALoadIsGivenUpWhenItsQuestionSaysSo) {
  const fs::path file = dir / "many.txt";
  ASSERT_TRUE(writeRuleFile(file.string(), manyRules(3000), {}));
  ASSERT_GT(fs::file_size(file), 3u * 65536);  // several reads
  for (int answeredNo : {0, 1, 2000}) {
    int asked = 0;
    EXPECT_FALSE(readRuleFile(file.string(), [&] { return ++asked > answeredNo; })) << answeredNo;
    EXPECT_EQ(asked, answeredNo + 1);
  }
  EXPECT_TRUE(readRuleFile(file.string(), [] { return false; }));
}

TEST_F(RuleFilePosix, NamesNearTheLengthLimitSave) {
  const std::string name = std::string(246, 'r') + ".txt";  // 250 bytes; the limit is 255
  ASSERT_TRUE(writeRuleFile((dir / name).string(), manyRules(1), {}));
  ASSERT_TRUE(writeRuleFile((dir / name).string(), manyRules(2), {}));
  EXPECT_EQ(readFileBytes(dir / name).substr(0, 3), "2\r\n");
  EXPECT_EQ(entriesIn(dir), 2u);
}

TEST_F(RuleFilePosix, LinksPlantedWhereTheNewFileCouldGoAreNeverFollowed) {
  // A name of one character leaves the new file 36 names; links sit at all the others.
  std::ofstream(dir / "victim", std::ios::binary) << "victim";
  std::ofstream(dir / "x", std::ios::binary) << "old x";
  for (char c : std::string("abcdefghijklmnopqrstuvwyz0123456789"))
    fs::create_symlink(dir / "victim", dir / std::string(1, c));
  EXPECT_FALSE(writeRuleFile((dir / "x").string(), manyRules(1), {}));
  EXPECT_EQ(readFileBytes(dir / "victim"), "victim");
  EXPECT_EQ(readFileBytes(dir / "x"), "old x");
  EXPECT_TRUE(fs::is_symlink(dir / "a"));
}

TEST_F(RuleFilePosix, SavingOntoADanglingLinkWritesItsTarget) {
  fs::create_symlink("made.txt", dir / "link.txt");
  ASSERT_TRUE(writeRuleFile((dir / "link.txt").string(), manyRules(1), {}));
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(readFileBytes(dir / "made.txt").substr(0, 3), "1\r\n");
  EXPECT_EQ(entriesIn(dir), 3u);
}

TEST_F(RuleFilePosix, AFifoOrADeviceIsNeitherLoadedNorSavedAndNothingWaits) {
  ASSERT_EQ(mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
  EXPECT_FALSE(readRuleFile((dir / "fifo.txt").string()));  // no writer: would wait for ever
  EXPECT_FALSE(writeRuleFile((dir / "fifo.txt").string(), manyRules(1), {}));
  EXPECT_FALSE(readRuleFile("/dev/zero"));  // would never end
  EXPECT_EQ(entriesIn(dir), 2u);
}

using LoadDialogPosix = ProgramTest;

TEST_F(LoadDialogPosix, AFifoChosenInTheLoadDialogIsRefusedAtOnce) {
  const fs::path fifo =
      fs::temp_directory_path() / ("pixelpress-fifo-" + std::to_string(getpid()) + ".txt");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  clickAndPump(newButton);
  tk().dialogAnswers.push_back(fifo.string());
  clickAndPump(loadButton);
  fs::remove(fifo);
  EXPECT_EQ(tk().messages, (std::vector<std::string>{"Could not load file"}));
  EXPECT_EQ(keyStrings.count(), 1u);
}

}  // namespace
