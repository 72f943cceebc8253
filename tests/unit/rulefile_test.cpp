#include "rulefile/rulefile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "read_file.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::optional<RuleFileContents> parse(const std::string& bytes) {
  std::istringstream in(bytes);
  return parseRuleFile(in);
}

// The rule "New" makes first: all three tests on, checksum 3.
std::unique_ptr<KeyString> newRule(const std::string& name) {
  auto k = std::make_unique<KeyString>();
  k->name = name;
  k->Rcheck = k->Gcheck = k->Bcheck = 1;
  k->rgbChecksum = 3;
  return k;
}

std::string fields(const KeyString& k) {
  std::ostringstream s;
  s << k.name << '|' << k.ID << ',' << k.x << ',' << k.y << ',' << k.VKkey << ',' << k.mode << ','
    << k.keyIndex << ',' << k.R << ',' << k.Rcheck << ',' << k.Rcheckmode << ',' << k.G << ','
    << k.Gcheck << ',' << k.Gcheckmode << ',' << k.B << ',' << k.Bcheck << ',' << k.Bcheckmode
    << ',' << k.rgbChecksum << ',' << k.keystatus;
  return s.str();
}

class RuleFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("pixelpress-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST(RuleFileBytes, NewRuleMatchesTheGoldenFile) {
  RuleList rules;
  rules.append(newRule("KeyString_1"));
  const std::string bytes = ruleFileBytes(rules, {false, "", "50"});
  EXPECT_EQ(bytes, readFileBytes(fs::path(PIXELPRESS_GOLDEN_DIR) / "new_rule.txt"));
}

TEST(RuleFileBytes, EmptyListIsFourLines) {
  EXPECT_EQ(ruleFileBytes(RuleList{}, {true, "x", "50"}), "0\r\n1\r\nx\r\n50\r\n");
  auto read = parse("0\r\n1\r\nx\r\n50\r\n");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->rules.empty());
  EXPECT_TRUE(read->settings.strumChecked);
  EXPECT_EQ(read->settings.strumText, "x");
  EXPECT_EQ(read->settings.timerText, "50");
}

TEST(RuleFileBytes, OneBytePerCharacterLowEightBits) {
  // U+00E9 is the byte E9; U+0141 keeps only its low byte 41; bytes that are not UTF-8
  // stand for themselves.
  EXPECT_EQ(ruleFileBytes(RuleList{}, {false, "caf\xC3\xA9", "\xC5\x81\xFF"}),
            "0\r\n0\r\ncaf\xE9\r\nA\xFF\r\n");
  EXPECT_EQ(ruleFileBytes(RuleList{}, {false, "\xF0\x9F\x98\x80", "\xE2\x82\xAC"}),
            "0\r\n0\r\n\x00\r\n\xAC\r\n"s);
  auto read = parse("0\r\n0\r\ncaf\xE9\r\n50\r\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->settings.strumText, "caf\xC3\xA9");
}

TEST(RuleFileBytes, RoundTripGivesBackTheSameRulesWithKeystatusZero) {
  RuleList rules;
  auto a = newRule("first \xC3\xA9");
  a->x = 1919;
  a->y = -5;
  a->VKkey = 321;
  a->mode = 1;
  a->keyIndex = 93;
  a->R = 256;
  a->Rcheckmode = 3;
  a->G = -1;
  a->Gcheck = 2;
  a->B = INT32_MIN;
  a->Bcheckmode = 7;
  a->rgbChecksum = 9;
  a->keystatus = 12;
  rules.append(std::move(a));
  rules.append(newRule(""));
  rules.push(newRule("stored id"));
  rules[2].ID = 40;
  const RuleFileSettings settings{true, "strum", "1000"};

  auto read = parse(ruleFileBytes(rules, settings));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->rules.count(), 3u);
  rules[0].keystatus = 0;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(fields(read->rules[i]), fields(rules[i]));
  EXPECT_EQ(read->settings.strumChecked, true);
  EXPECT_EQ(read->settings.strumText, "strum");
  EXPECT_EQ(read->settings.timerText, "1000");
  EXPECT_EQ(ruleFileBytes(read->rules, read->settings), ruleFileBytes(rules, settings));
}

TEST(RuleFileReader, LineEndsAreLfOrNulAndEveryCrIsDropped) {
  RuleList rules;
  rules.append(newRule("KeyString_1"));
  const std::string crlf = ruleFileBytes(rules, {false, "", "50"});
  std::string lf;
  for (char c : crlf)
    if (c != '\r') lf += c;
  std::string nul = lf;
  for (char& c : nul)
    if (c == '\n') c = '\0';
  std::string strayCr = "\r1\r\nKey\rString_1" + crlf.substr(crlf.find("\r\n", 3));

  for (const std::string& variant : {lf, nul, strayCr, lf.substr(0, lf.size() - 1)}) {
    auto read = parse(variant);
    ASSERT_TRUE(read);
    EXPECT_EQ(ruleFileBytes(read->rules, read->settings), crlf);
  }
}

TEST(RuleFileReader, CountBelowOneGivesAnEmptyList) {
  for (const char* count : {"0", "-5", "abc", "", "-2147483648"}) {
    auto read = parse(std::string(count) + "\r\n1\r\ns\r\n60\r\n");
    ASSERT_TRUE(read) << count;
    EXPECT_TRUE(read->rules.empty());
    EXPECT_TRUE(read->settings.strumChecked);
    EXPECT_EQ(read->settings.timerText, "60");
  }
}

TEST(RuleFileReader, ShortFileReadsMissingLinesAsEmpty) {
  // Count 3, then one rule and the three settings lines.
  std::string bytes =
      "3\r\nKeyString_1\r\n0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n1\r\n0\r\n0\r\n"
      "1\r\n0\r\n0\r\n1\r\n0\r\n3\r\n1\r\n12\r\n50\r\n";
  auto read = parse(bytes);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->rules.count(), 3u);
  EXPECT_EQ(fields(read->rules[0]), "KeyString_1|0,0,0,0,0,0,0,1,0,0,1,0,0,1,0,3,0");
  EXPECT_EQ(fields(read->rules[1]), "1|12,50,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
  EXPECT_EQ(fields(read->rules[2]), "|0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
  EXPECT_FALSE(read->settings.strumChecked);
  EXPECT_EQ(read->settings.strumText, "");
  EXPECT_EQ(read->settings.timerText, "");

  auto nothing = parse("");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->rules.empty());
}

TEST(RuleFileReader, NothingReadIsCheckedOrRecomputed) {
  auto read = parse(
      "1\r\n  n \r\n$10\r\n12x\r\n-%11\r\n999\r\nabc\r\n4294967295\r\n"
      "0\r\n2\r\n9\r\n0\r\n1\r\n0\r\n0\r\n0\r\n0\r\n7\r\n -3\r\n\r\n\r\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(fields(read->rules[0]), "  n |16,12,-3,999,0,-1,0,2,9,0,1,0,0,0,0,7,0");
  EXPECT_TRUE(read->settings.strumChecked);  // any non-zero number checks the box
}

TEST(RuleFileReader, RefusesCountsBeyondItsBound) {
  EXPECT_FALSE(parse("2000000000\r\n"));
  EXPECT_FALSE(parse(std::to_string(kMaxRuleFileRules + 1) + "\r\n"));
  auto atBound = parse(std::to_string(kMaxRuleFileRules) + "\r\n");
  ASSERT_TRUE(atBound);
  EXPECT_EQ(atBound->rules.count(), kMaxRuleFileRules);
}

TEST_F(RuleFileOnDisk, SavesAndLoadsThroughAPath) {
  RuleList rules;
  rules.append(newRule("KeyString_1"));
  const fs::path file = dir / "r\xC3\xA9gles.txt";
  ASSERT_TRUE(writeRuleFile(file.u8string(), rules, {false, "", "50"}));
  EXPECT_EQ(readFileBytes(file), readFileBytes(fs::path(PIXELPRESS_GOLDEN_DIR) / "new_rule.txt"));
  auto read = readRuleFile(file.u8string());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rules[0].name, "KeyString_1");
  // Saving again replaces the file and leaves nothing else in the folder.
  ASSERT_TRUE(writeRuleFile(file.u8string(), RuleList{}, {false, "", "50"}));
  EXPECT_EQ(readFileBytes(file), "0\r\n0\r\n\r\n50\r\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(RuleFileOnDisk, FailedSaveLeavesTheOldFileIntact) {
  const fs::path file = dir / "rules.txt";
  spit(file, "old bytes");
  RuleList rules;
  rules.append(newRule("KeyString_1"));

  // A file planted at every name the new file could take (a name of one character has 36)
  // leaves no room beside the target: nothing is followed or replaced.
  const fs::path one = dir / "x";
  spit(one, "old x");
  const std::string others = "abcdefghijklmnopqrstuvwyz0123456789";
  for (char c : others) spit(dir / std::string(1, c), "planted");
  EXPECT_FALSE(writeRuleFile(one.u8string(), rules, {}));
  EXPECT_EQ(readFileBytes(one), "old x");
  EXPECT_EQ(readFileBytes(dir / "a"), "planted");
  for (char c : others) fs::remove(dir / std::string(1, c));

  // A folder that does not exist, and a folder in the way of the file.
  EXPECT_FALSE(writeRuleFile((dir / "gone" / "rules.txt").u8string(), rules, {}));
  fs::create_directory(dir / "folder.txt");
  EXPECT_FALSE(writeRuleFile((dir / "folder.txt").u8string(), rules, {}));
  EXPECT_TRUE(fs::is_directory(dir / "folder.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
}

TEST_F(RuleFileOnDisk, LoadFailsForMissingFilesAndFolders) {
  EXPECT_FALSE(readRuleFile((dir / "missing.txt").u8string()));
  EXPECT_FALSE(readRuleFile(dir.u8string()));
}

}  // namespace
