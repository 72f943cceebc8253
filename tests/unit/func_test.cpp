/*
 * Runs colour rules against a fake desktop and checks which key events go out, when, and what
 * state the rule is left in. A test sets pixels on the desktop, fills in a KeyString and calls
 * func(), which reads the pixel, decides whether the condition holds, sends input and steps
 * keystatus. That state carries over between calls, so repeated calls on one rule stand for
 * successive passes. The desktop's key log and clock are shared too, and loops that need a fresh
 * log clear it themselves.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fakes/fake_desktop.h"
#include "rules/keystring.h"

namespace {

// desk is a reference to the one shared desktop, so the reset in SetUp, which runs after the
// member is bound, also clears what the tests see through it.
class Func : public ::testing::Test {
 protected:
  void SetUp() override { fakeDesktop().reset(); }
  FakeDesktop& desk = fakeDesktop();
};

// A rule at (10, 20) whose only test is red with the given comparison and threshold.
KeyString redRule(int comparison, int threshold, int mode = 2) {
  KeyString k;
  k.x = 10;
  k.y = 20;
  k.VKkey = 65;
  k.mode = mode;
  k.R = threshold;
  k.Rcheck = 1;
  k.Rcheckmode = comparison;
  k.rgbChecksum = 1;
  return k;
}

TEST(ChannelTest, ComparisonsAtTheirBoundaries) {
  struct Case {
    int comparison, threshold, pixel;
    bool passes;
  };
  // 0 is equality, 1 is pixel above threshold, 2 and 3 are both pixel strictly below it, and 4 or
  // -1 fail even on equal values. Thresholds outside 0 to 255 are compared as they are, not
  // clamped or wrapped: 256 is above pixel 255, so comparison 2 passes, and INT32_MIN must not
  // overflow.
  const Case cases[] = {
      {0, 100, 100, true},       {0, 100, 101, false},  {0, -1, 0, false},
      {0, 256, 255, false},      {1, 100, 100, false},  {1, 100, 101, true},
      {1, -1, 0, true},          {1, 256, 255, false},  {1, 255, 255, false},
      {2, 100, 100, false},      {2, 100, 99, true},    {2, -1, 0, false},
      {2, 256, 255, true},       {2, 0, 0, false},      {3, 100, 100, false},
      {3, 100, 99, true},        {3, -1, 0, true},      {3, 256, 255, true},
      {4, 100, 100, false},      {-1, 100, 100, false}, {1, INT32_MIN, 0, true},
      {2, INT32_MAX, 255, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(channelPasses(c.comparison, c.threshold, c.pixel), c.passes)
        << "comparison " << c.comparison << " threshold " << c.threshold << " pixel " << c.pixel;
}

TEST_F(Func, ReadsTheRulesPixelAndTestsEachChannelAgainstItsOwnByte) {
  desk.setPixel(10, 20, rgbColour(17, 34, 51));
  KeyString k = redRule(0, 17);
  k.G = 34;
  k.Gcheck = 1;
  k.B = 51;
  k.Bcheck = 1;
  k.rgbChecksum = 3;
  k.func();
  ASSERT_EQ(desk.keys.size(), 1u);  // "Up" sends one release when the condition holds
  EXPECT_EQ(desk.pixelReads, 1);

  // Swapping two thresholds breaks the condition.
  desk.keys.clear();
  // Red now wants 51 but reads 17, and blue wants 17 but reads 51. Only green passes, and a count
  // of 1 is not the checksum 3.
  std::swap(k.R, k.B);
  k.func();
  EXPECT_TRUE(desk.keys.empty());
}

TEST_F(Func, ConditionIsTheNumberOfPassedTestsEqualToTheChecksum) {
  desk.setPixel(10, 20, rgbColour(200, 0, 0));  // red passes "> 100", green fails "> 100"
  struct Case {
    int Rcheck, Gcheck, rgbChecksum;
    bool holds;
  };
  const Case cases[] = {
      {0, 0, 0, true},                     // no test enabled: always holds
      {1, 0, 1, true},  {1, 1, 2, false},  // one of two enabled tests passes
      {1, 1, 1, true},                     // the stored checksum decides, not the enabled count
      {2, 0, 0, true},                     // only exactly 1 enables a test
      {2, 0, 1, false}, {-1, 0, 0, true}, {1, 0, 0, false},
  };
  for (const auto& c : cases) {
    // Red and green share the threshold 100, so a row's count is 1 when Rcheck is 1 and otherwise
    // 0; green can be enabled but adds nothing. The row {1, 0, 0} therefore fails: one pass
    // against a checksum of 0.
    KeyString k = redRule(1, 100);
    k.G = 100;
    k.Gcheckmode = 1;
    k.Rcheck = c.Rcheck;
    k.Gcheck = c.Gcheck;
    k.rgbChecksum = c.rgbChecksum;
    desk.keys.clear();
    k.func();
    EXPECT_EQ(desk.keys.size(), c.holds ? 1u : 0u)
        << "Rcheck " << c.Rcheck << " Gcheck " << c.Gcheck << " sum " << c.rgbChecksum;
  }
}

TEST_F(Func, KeyStateMachineEveryRow) {
  enum Sent { kNone, kTap, kPress, kRelease };
  struct Row {
    int before;
    bool holds;
    int mode;
    Sent sent;
    int after;
  };
  // While the condition holds, the mode matters only from state 0; 1 steps to 2 and 11 to 12
  // whatever the mode, and the other states stay put. When it fails, states above 10 own a pressed
  // key and release it, 1 to 10 drop to 0 silently, and 0 or negative states are left alone. The
  // pair 10 and 11 pins that boundary.
  const Row rows[] = {
      {0, true, 0, kTap, 1},       {0, true, 1, kPress, 11},    {0, true, 2, kRelease, 0},
      {0, true, 3, kNone, 0},      {0, true, -1, kNone, 0},     {1, true, 0, kNone, 2},
      {1, true, 1, kNone, 2},      {11, true, 1, kNone, 12},    {11, true, 0, kNone, 12},
      {2, true, 0, kNone, 2},      {12, true, 1, kNone, 12},    {5, true, 0, kNone, 5},
      {-4, true, 0, kNone, -4},    {11, false, 1, kRelease, 0}, {12, false, 1, kRelease, 0},
      {99, false, 0, kRelease, 0}, {10, false, 1, kNone, 0},    {1, false, 0, kNone, 0},
      {2, false, 0, kNone, 0},     {0, false, 0, kNone, 0},     {-7, false, 1, kNone, -7},
  };
  for (const auto& row : rows) {
    desk.setPixel(10, 20, rgbColour(row.holds ? 50 : 51, 0, 0));
    KeyString k = redRule(0, 50, row.mode);
    k.keystatus = row.before;
    desk.keys.clear();
    // A tap moves the fake clock on by 25 ms and the rows share that clock, so expected times are
    // counted from the row's own start.
    const std::int64_t start = desk.nowMs;
    // Keeps the lines a "Down" rule prints out of the test's output. The capture has to be ended
    // before the next row begins one, as googletest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    EXPECT_EQ(k.func(), row.after);
    testing::internal::GetCapturedStdout();

    std::vector<FakeKeyEvent> expected;
    if (row.sent == kTap) expected = {{start, 65, false, false}, {start + 25, 65, true, false}};
    if (row.sent == kPress) expected = {{start, 65, false, false}};
    if (row.sent == kRelease) expected = {{start, 65, true, false}};
    EXPECT_EQ(desk.keys, expected)
        << "keystatus " << row.before << " holds " << row.holds << " mode " << row.mode;
    EXPECT_EQ(k.keystatus, row.after);
  }
}

// A key input the system refuses (Windows, while the lock screen has the input) leaves the
// state where it was, so the rule acts again once input is taken, and never believes it
// holds a key that did not go down.
TEST_F(Func, ARefusedKeyInputLeavesTheStateWhereItWas) {
  struct Row {
    int before;
    bool holds;
    int mode;
  };
  // In each row the first input func() tries is refused: a tap's press, a held press, or the
  // release of a key in state 11 or 12.
  const Row rows[] = {{0, true, 0}, {0, true, 1}, {11, false, 1}, {12, false, 1}};
  for (const Row& row : rows) {
    desk.setPixel(10, 20, rgbColour(row.holds ? 50 : 51, 0, 0));
    KeyString k = redRule(0, 50, row.mode);
    k.keystatus = row.before;
    desk.keysRefused = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(k.func(), row.before) << "keystatus " << row.before << " mode " << row.mode;
    desk.keysRefused = false;
    // Pixel and rule are unchanged and only the refusal is lifted, so the state must now move, for
    // example 0 to 11 for a press or 12 to 0 for a release.
    EXPECT_NE(k.func(), row.before) << "keystatus " << row.before << " mode " << row.mode;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(desk.keys.size(), row.mode == 0 ? 2u : 1u) << "the key went out once, when taken";
    desk.keys.clear();
  }
}

// A tap whose press went through but whose release was refused (the desktop switched in
// its 25 ms) holds its key: the release goes out at the next pass that is let through,
// whether the condition still holds (no second tap on this edge) or not.
TEST_F(Func, ATapsRefusedReleaseGoesOutAtTheNextPass) {
  for (const bool stillHolds : {true, false}) {
    desk.keys.clear();
    desk.setPixel(10, 20, rgbColour(50, 0, 0));
    KeyString k = redRule(0, 50, KeyMode::kTap);
    // The hook runs during the wait between press and release, so the press is accepted and the
    // release refused within a single func() call.
    desk.whileWaiting = [&] { desk.keysRefused = true; };
    k.func();
    desk.whileWaiting = nullptr;
    EXPECT_TRUE(holdsKey(k)) << "the key is down: the rule must own it";
    k.func();  // still refused
    EXPECT_TRUE(holdsKey(k));
    desk.keysRefused = false;
    // Both cases owe the same release but end differently: tapped earlier if the condition still
    // holds, so this edge is spent, or idle if it has ended.
    if (!stillHolds) desk.setPixel(10, 20, rgbColour(51, 0, 0));
    k.func();
    ASSERT_EQ(desk.keys.size(), 2u);
    EXPECT_TRUE(desk.keys[0].code == 65 && !desk.keys[0].release);
    EXPECT_TRUE(desk.keys[1].code == 65 && desk.keys[1].release) << "the release never went out";
    EXPECT_EQ(k.keystatus, stillHolds ? KeyState::kTappedEarlier : KeyState::kIdle);
    k.func();
    EXPECT_EQ(desk.keys.size(), 2u) << "a second tap on the same edge";
  }
}

TEST_F(Func, TapOncePerRisingEdgeWithTwentyFiveMillisecondsBetweenPressAndRelease) {
  KeyString k;  // every test disabled, checksum 0: the condition always holds
  k.VKkey = 32;
  desk.nowMs = 1000;
  // The first call taps and sets state 1, the second steps to 2 and the third stays there, so only
  // the first one sends anything.
  k.func();
  k.func();
  k.func();
  EXPECT_EQ(desk.keys,
            (std::vector<FakeKeyEvent>{{1000, 32, false, false}, {1025, 32, true, false}}));
  EXPECT_EQ(k.keystatus, 2);
}

TEST_F(Func, DownRuleWritesItsLinesAndHoldsUntilTheConditionFails) {
  desk.setPixel(10, 20, rgbColour(50, 0, 0));
  desk.setPixel(10, 20, rgbColour(0, 0, 0), 3);  // fails from the fourth evaluation on
  KeyString k = redRule(0, 50, 1);
  testing::internal::CaptureStdout();
  // The state runs 0, 11, 12, 12, 0. With the clock moved 1 ms after each call, the press is
  // logged at 0 and the release at 3.
  for (int i = 0; i < 4; ++i) {
    k.func();
    desk.nowMs += 1;
  }
  // The text is matched byte for byte, including the wording and the \r\n endings. The two middle
  // evaluations print nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Key was Presse down =65\r\nCONDITIONS ARE FALSE\r\n");
  EXPECT_EQ(desk.keys, (std::vector<FakeKeyEvent>{{0, 65, false, false}, {3, 65, true, false}}));
  EXPECT_EQ(k.keystatus, 0);
}

TEST_F(Func, OnlyTheLowEightBitsOfTheKeyAreSentButTheLineShowsTheWholeCode) {
  KeyString k;
  k.mode = 1;
  // 321 is 256 + 65, so its low byte is 65; further down, -1 gives 255 in the same way.
  k.VKkey = 321;
  testing::internal::CaptureStdout();
  k.func();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Key was Presse down =321\r\n");
  ASSERT_EQ(desk.keys.size(), 1u);
  EXPECT_EQ(desk.keys[0].code, 65);

  k.VKkey = -1;
  // The first press left the rule holding its key, and from that state it would not press again.
  k.keystatus = 0;
  testing::internal::CaptureStdout();
  k.func();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Key was Presse down =-1\r\n");
  EXPECT_EQ(desk.keys.back().code, 255);
}

TEST_F(Func, UnknownModeNeverSendsAndStaysIdle) {
  KeyString k;
  // With no test enabled the condition holds, so only the mode stops a key from going out.
  k.mode = 7;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(k.func(), 0);
  EXPECT_TRUE(desk.keys.empty());
}

TEST_F(Func, UpRuleReleasesOnEveryEvaluationWhileTheConditionHolds) {
  KeyString k;
  k.mode = 2;
  k.VKkey = 13;
  // Mode 2 leaves the state at 0, so there is no edge to wait for and three calls give three
  // releases.
  for (int i = 0; i < 3; ++i) k.func();
  EXPECT_EQ(desk.keys.size(), 3u);
  for (const auto& e : desk.keys) EXPECT_TRUE(e.release);
}

TEST_F(Func, OffScreenPixelReadsAsWhite) {
  // The threshold 255 is met only if red reads 255, so the single release shows that x = -1 gave
  // full red; white is also what 0xFFFFFFFF splits into.
  KeyString k = redRule(0, 255);
  k.x = -1;
  k.func();
  EXPECT_EQ(desk.keys.size(), 1u);
  EXPECT_EQ(splitColour(0xFFFFFFFF).b, 255);
  // Bits above the low 24 must not leak into a channel: with 0xAB in the top byte the split still
  // gives 17, 34, 51.
  const Rgb split = splitColour(rgbColour(17, 34, 51) | 0xAB000000u);
  EXPECT_EQ(split.r, 17);
  EXPECT_EQ(split.g, 34);
  EXPECT_EQ(split.b, 51);
}

}  // namespace
