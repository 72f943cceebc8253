#include <algorithm>
#include <tuple>

#include "common/text.h"
#include "unit/window_fixture.h"
#include "window/editor.h"

namespace {

using HotKey::kA, HotKey::kC, HotKey::kD, HotKey::kR, HotKey::kW;

using Window = ProgramTest;
using Editor = ProgramTest;
using RunControl = ProgramTest;

TEST_F(Window, OpensCentredWithTheMinimizeBoxAndTheIndicatorRed) {
  EXPECT_EQ(tk().title, "SERVER");
  EXPECT_EQ(tk().clientX, 870);
  EXPECT_EQ(tk().clientY, 470);
  EXPECT_EQ(tk().clientWidth, 180);
  EXPECT_EQ(tk().clientHeight, 140);
  ASSERT_EQ(desk().windowButtons.size(), 1u);
  EXPECT_EQ(desk().windowButtons[0].second, 2);

  EXPECT_EQ(tk().controls.size(), 38u);
  const FakeControl& status = tk().control(statusPanel);
  EXPECT_TRUE(status.coloured);
  EXPECT_EQ(std::tie(status.red, status.green, status.blue), std::make_tuple(255, 0, 0));
  EXPECT_EQ(getText(timerField), "50");
  EXPECT_FALSE(tk().control(colourSwatch).coloured);  // button face until a colour is set
}

TEST_F(Window, CentringRoundsTowardZero) {
  resetFakeToolkit();
  tk().screen = {1365, 767};
  buildMainWindow();
  EXPECT_EQ(tk().clientX, 592);
  EXPECT_EQ(tk().clientY, 313);
}

TEST_F(Window, ControlsStandWhereTheyBelongWithTheirTextsAndItems) {
  struct Expected {
    ControlId id;
    ControlKind kind;
    int x, y, w, h;
    const char* text;
  };
  // A sample across every kind and row, including the two that reach past the panel.
  const Expected expected[] = {
      {ruleCombo, ControlKind::DropDown, 0, 1, 100, 20, ""},
      {yLabel, ControlKind::Label, 140, 3, 15, 16, "Y:"},
      {modeCombo, ControlKind::DropDown, 132, 21, 49, 20, ""},
      {rCheckBox, ControlKind::CheckBox, 40, 44, 15, 15, ""},
      {rCheckLabel, ControlKind::Label, 55, 43, 36, 16, "Check:"},
      {colourSwatch, ControlKind::ColourPanel, 155, 41, 20, 60, ""},
      {bModeCombo, ControlKind::DropDown, 91, 81, 44, 20, ""},
      {loadButton, ControlKind::Button, 140, 101, 20, 20, "L"},
      {strumCheckBox, ControlKind::CheckBox, 30, 123, 15, 15, ""},
      {timerLabel, ControlKind::Label, 70, 123, 40, 16, "EVtimer:"},
      {statusPanel, ControlKind::ColourPanel, 140, 121, 20, 20, ""},
  };
  for (const auto& e : expected) {
    const FakeControl& c = tk().control(e.id);
    EXPECT_EQ(c.kind, e.kind) << e.text;
    EXPECT_EQ(std::tie(c.x, c.y, c.w, c.h), std::tie(e.x, e.y, e.w, e.h)) << "control " << e.id;
    EXPECT_EQ(c.text, e.text);
  }
  EXPECT_EQ(entries(modeCombo), (std::vector<std::string>{"Up+Down", "Down", "Up"}));
  EXPECT_EQ(entries(rModeCombo), (std::vector<std::string>{"=", "x<", "x>", "<>"}));
  EXPECT_EQ(entries(gModeCombo), (std::vector<std::string>{"=", "<", ">", "<>"}));
  EXPECT_EQ(entries(bModeCombo), entries(gModeCombo));
  for (ControlId list : {ruleCombo, keyCombo, modeCombo, rModeCombo})
    EXPECT_EQ(listSelected(list), -1);
}

TEST_F(Window, KeySelectorHoldsTheNinetyFourKeysInCodeOrder) {
  const auto& keys = entries(keyCombo);
  ASSERT_EQ(keys.size(), 94u);
  ASSERT_EQ(vkCodes.size(), 94u);
  const std::pair<std::size_t, const char*> samples[] = {
      {0, "LBUTTON(1)"},   {1, "CANCEL(3)"},    {24, "0(48)"},
      {34, "A(65)"},       {59, "Z(90)"},       {60, "LWIN(91)"},
      {63, "NUMPAD0(96)"}, {79, "LSHIFT(160)"}, {93, "OEM_CLEAR(254)"},
  };
  for (auto [index, text] : samples) EXPECT_EQ(keys[index], text);
  for (std::size_t i = 0; i < 94; ++i) {
    EXPECT_EQ(keys[i], vkNames[static_cast<std::size_t>(vkCodes[i])] + "(" +
                           std::to_string(vkCodes[i]) + ")");
    if (i > 0) {
      EXPECT_LT(vkCodes[i - 1], vkCodes[i]);
    }
  }
  for (int absent : {0, 2, 4, 45, 46, 112, 245}) {
    EXPECT_TRUE(vkNames[static_cast<std::size_t>(absent)].empty()) << absent;
  }
}

TEST_F(Editor, NewThreeTimesNamesSelectsAndShowsTheLast) {
  setText(xField, "999");
  for (int i = 0; i < 3; ++i) clickAndPump(newButton);
  EXPECT_EQ(ruleNames(), (std::vector<std::string>{"KeyString_1", "KeyString_2", "KeyString_3"}));
  EXPECT_EQ(ruleIds(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(entries(ruleCombo), ruleNames());
  EXPECT_EQ(listSelected(ruleCombo), 2);
  // Shown: the new rule's defaults with its three tests enabled.
  EXPECT_EQ(getText(xField), "0");
  EXPECT_EQ(listSelected(keyCombo), 0);
  EXPECT_EQ(listSelected(modeCombo), 0);
  EXPECT_TRUE(isChecked(rCheckBox) && isChecked(gCheckBox) && isChecked(bCheckBox));
  EXPECT_EQ(keyStrings[2].rgbChecksum, 3);
  EXPECT_EQ(keyStrings[2].VKkey, 0);  // LBUTTON(1) is shown, but only "Mod" takes it
}

TEST_F(Editor, DelClosesUpSelectsTheFirstAndLeavesTheControlsAlone) {
  for (int i = 0; i < 3; ++i) clickAndPump(newButton);
  tk().choose(ruleCombo, 1);
  pump();
  setText(xField, "77");
  clickAndPump(delButton);
  EXPECT_EQ(ruleNames(), (std::vector<std::string>{"KeyString_1", "KeyString_3"}));
  EXPECT_EQ(ruleIds(), (std::vector<int>{0, 1}));
  EXPECT_EQ(entries(ruleCombo), ruleNames());
  EXPECT_EQ(listSelected(ruleCombo), 0);
  EXPECT_EQ(getText(xField), "77");

  clickAndPump(newButton);
  EXPECT_EQ(ruleNames().back(), "KeyString_3");  // names are not kept unique

  for (int i = 0; i < 3; ++i) clickAndPump(delButton);
  EXPECT_TRUE(keyStrings.empty());
  EXPECT_EQ(listSelected(ruleCombo), -1);
}

// Clicks made while a file dialog holds the program all run after it, in the order they
// were made, each on what its control showed then: the same as with no dialog open.
TEST_F(Editor, ClicksQueuedBehindADialogRunInOrderOnWhatTheirControlsShowed) {
  for (int i = 0; i < 3; ++i) tk().click(newButton);
  pump();
  EXPECT_EQ(ruleNames(), (std::vector<std::string>{"KeyString_1", "KeyString_2", "KeyString_3"}));

  tk().choose(ruleCombo, 0);
  pump();
  tk().click(newButton);
  tk().choose(ruleCombo, 0);  // the first rule, as the list showed it before "New" ran
  tk().click(delButton);
  pump();
  EXPECT_EQ(ruleNames(), (std::vector<std::string>{"KeyString_2", "KeyString_3", "KeyString_4"}));

  tk().click(newButton);
  tk().choose(modeCombo, 1);  // "Down"
  tk().type(gField, "9");
  tk().type(gField, "99");
  tk().click(modButton);
  pump();
  ASSERT_EQ(keyStrings.count(), 4u);
  EXPECT_EQ(keyStrings[3].mode, 1);
  EXPECT_EQ(keyStrings[3].G, 99);
  EXPECT_EQ(getText(gField), "99");
}

TEST_F(Editor, ModReadsTheControlsIntoTheSelectedRule) {
  clickAndPump(newButton);
  clickAndPump(newButton);
  tk().choose(ruleCombo, 0);
  pump();

  struct Case {
    const char* typed;
    int stored;
  };
  for (const Case& c : {Case{"12x", 12}, Case{"abc", 0}, Case{" -$1F", -31}}) {
    tk().type(xField, c.typed);
    tk().type(yField, "%101");
    tk().choose(keyCombo, 34);
    tk().choose(modeCombo, 1);
    tk().type(rField, "200");
    tk().choose(rModeCombo, 2);
    setChecked(gCheckBox, false);
    setChecked(bCheckBox, false);
    clickAndPump(modButton);
    const KeyString& k = keyStrings[0];
    EXPECT_EQ(k.x, c.stored) << c.typed;
    EXPECT_EQ(k.y, 5);
    EXPECT_EQ(k.keyIndex, 34);
    EXPECT_EQ(k.VKkey, 65);
    EXPECT_EQ(k.mode, 1);
    EXPECT_EQ(k.R, 200);
    EXPECT_EQ(k.Rcheckmode, 2);
    EXPECT_EQ(std::make_tuple(k.Rcheck, k.Gcheck, k.Bcheck, k.rgbChecksum),
              std::make_tuple(1, 0, 0, 1));
    EXPECT_EQ(k.name, "KeyString_1");
  }
  EXPECT_EQ(keyStrings[1].x, 0);  // the other rule is untouched
}

TEST_F(Editor, ModKeepsTheKeyStateAndCountsUnselectedListsAsTheFirstEntry) {
  clickAndPump(newButton);
  keyStrings[0].keystatus = 12;
  listSelect(keyCombo, -1);
  listSelect(modeCombo, -1);
  clickAndPump(modButton);
  EXPECT_EQ(keyStrings[0].keystatus, 12);
  EXPECT_EQ(keyStrings[0].keyIndex, 0);
  EXPECT_EQ(keyStrings[0].VKkey, 1);
  EXPECT_EQ(keyStrings[0].mode, 0);
}

TEST_F(Editor, ChoosingARuleShowsItAndItsSwatches) {
  clickAndPump(newButton);
  clickAndPump(newButton);
  KeyString& k = keyStrings[0];
  k.x = 5;
  k.y = -6;
  k.R = 17;
  k.G = 300;  // outside the range: the swatch shows the nearest end
  k.B = 51;
  k.Gcheck = 0;
  k.Bcheckmode = 3;
  tk().choose(ruleCombo, 0);
  pump();
  EXPECT_EQ(getText(xField), "5");
  EXPECT_EQ(getText(yField), "-6");
  EXPECT_EQ(getText(gField), "300");
  EXPECT_FALSE(isChecked(gCheckBox));
  EXPECT_EQ(listSelected(bModeCombo), 3);
  const FakeControl& swatch = tk().control(colourSwatch);
  EXPECT_EQ(std::tie(swatch.red, swatch.green, swatch.blue), std::make_tuple(17, 255, 51));
  const FakeControl& red = tk().control(rSwatch);
  EXPECT_EQ(std::tie(red.red, red.green, red.blue), std::make_tuple(17, 0, 0));
}

TEST(ControlText, IsCutToItsLimitInWholeCharacters) {
  EXPECT_EQ(cutControlText(std::string(5000, 'x')).size(), kMaxControlText);
  std::string accented;
  for (int i = 0; i < 5000; ++i) accented += "\xC3\xA9";  // U+00E9, two bytes each
  EXPECT_EQ(cutControlText(accented).size(), 2 * kMaxControlText);
  EXPECT_EQ(cutControlText("short \xC3\xA9"), "short \xC3\xA9");
}

TEST_F(Editor, ModDelAndChooseDoNothingOnAnEmptyList) {
  setText(xField, "3");
  for (ControlId c : {modButton, delButton, ruleCombo}) clickAndPump(c);
  EXPECT_TRUE(keyStrings.empty());
  EXPECT_EQ(getText(xField), "3");
}

TEST_F(Editor, StoredCheckTwoShowsCheckedAndModStoresOne) {
  clickAndPump(newButton);
  keyStrings[0].Rcheck = 2;
  keyStrings[0].keyIndex = 200;  // no such entry: shown unselected
  keyStrings[0].set();
  EXPECT_TRUE(isChecked(rCheckBox));
  EXPECT_EQ(listSelected(keyCombo), -1);
  clickAndPump(modButton);
  EXPECT_EQ(keyStrings[0].Rcheck, 1);
  EXPECT_EQ(keyStrings[0].keyIndex, 0);
}

TEST_F(Editor, DelReleasesTheKeyOfAHeldRule) {
  clickAndPump(newButton);
  clickAndPump(newButton);
  keyStrings[0].VKkey = 321;
  keyStrings[0].keystatus = 12;
  keyStrings[1].keystatus = 2;
  tk().choose(ruleCombo, 0);
  clickAndPump(delButton);
  EXPECT_EQ(desk().keys, (std::vector<FakeKeyEvent>{{0, 65, true, false}}));
  clickAndPump(delButton);  // a tapped rule holds nothing
  EXPECT_EQ(desk().keys.size(), 1u);
}

TEST_F(Editor, ModThatChangesTheKeyOfAHeldRuleReleasesTheOldKey) {
  clickAndPump(newButton);
  keyStrings[0].VKkey = 66;
  keyStrings[0].keystatus = 12;
  tk().choose(keyCombo, 35);  // B(66): the same key, nothing to release
  clickAndPump(modButton);
  EXPECT_TRUE(desk().keys.empty());

  tk().choose(keyCombo, 36);  // C(67)
  clickAndPump(modButton);
  EXPECT_EQ(desk().keys, (std::vector<FakeKeyEvent>{{0, 66, true, false}}));
  EXPECT_EQ(keyStrings[0].VKkey, 67);
  EXPECT_EQ(keyStrings[0].keystatus, 12);  // still held: the later release goes to C

  keyStrings[0].VKkey = 0x141;  // the same injected key as A(65)
  tk().choose(keyCombo, 34);
  clickAndPump(modButton);
  keyStrings[0].keystatus = 2;  // a tapped rule holds nothing
  tk().choose(keyCombo, 37);
  clickAndPump(modButton);
  EXPECT_EQ(desk().keys.size(), 1u);
}

TEST_F(RunControl, HotKeysCountOnlyPressesSinceThePreviousTick) {
  clickAndPump(newButton);
  desk().cursor = {5, 6};
  // R, D and C typed somewhere, a tick, then A alone: nothing happens.
  desk().keysTapped = {kR, kD, kC};
  tickWith({});
  desk().keysTapped = {kA};
  tickWith({});
  EXPECT_EQ(running, 0);
  EXPECT_EQ(getText(xField), "0");
  EXPECT_EQ(getText(rField), "0");

  // A and R tapped together between two ticks still start the run.
  desk().keysTapped = {kA, kR};
  tickWith({});
  EXPECT_EQ(running, 1);

  // While running: W, a tick, then A does not stop.
  desk().keysTapped = {kW};
  tickWith({});
  desk().keysTapped = {kA};
  tickWith({});
  EXPECT_EQ(running, 1);
  desk().keysTapped = {kA, kW};
  tickWith({});
  EXPECT_EQ(running, 0);
}

TEST_F(RunControl, StoppedTicksQueryAThenDCThenRBeforeLookingAtTheList) {
  tickWith({});
  EXPECT_EQ(desk().keyQueries, (std::vector<int>{kA}));
  desk().keyQueries.clear();
  tickWith({kA, kR});  // the list is empty: R is read, nothing starts
  EXPECT_EQ(desk().keyQueries, (std::vector<int>{kA, kD, kC, kR}));
  EXPECT_EQ(running, 0);
  EXPECT_EQ(tk().control(statusPanel).red, 255);
  tickWith({kA, kW});
  EXPECT_EQ(running, 0);
}

TEST_F(RunControl, CaptureHotKeysFillTheEditorTogetherOnOneTick) {
  desk().cursor = {640, 360};
  desk().setPixel(640, 360, rgbColour(17, 34, 51));
  tickWith({kD});  // without A nothing happens
  EXPECT_EQ(getText(xField), "");
  tickWith({kA, kD, kC});
  EXPECT_EQ(getText(xField), "640");
  EXPECT_EQ(getText(yField), "360");
  EXPECT_EQ(getText(rField), "17");
  EXPECT_EQ(getText(gField), "34");
  EXPECT_EQ(getText(bField), "51");
  const FakeControl& swatch = tk().control(colourSwatch);
  EXPECT_EQ(std::tie(swatch.red, swatch.green, swatch.blue), std::make_tuple(17, 34, 51));
  const FakeControl& blue = tk().control(bSwatch);
  EXPECT_EQ(std::tie(blue.red, blue.green, blue.blue), std::make_tuple(0, 0, 51));
  EXPECT_TRUE(keyStrings.empty());  // capturing fills the controls, not a rule
}

TEST_F(RunControl, StartAndStopReplaceTheTimerAndEvaluateOnlyWhenRunning) {
  clickAndPump(newButton);  // checks all tests against (0, 0) = black: holds
  EXPECT_EQ(tk().timerStarts, (std::vector<int>{15}));

  tickWith({kA, kR});
  EXPECT_EQ(running, 1);
  EXPECT_EQ(timerHz, 50);
  EXPECT_EQ(tk().timerStarts, (std::vector<int>{15, 50}));
  EXPECT_EQ(tk().control(statusPanel).green, 255);
  EXPECT_EQ(tk().control(statusPanel).red, 0);
  EXPECT_TRUE(desk().keys.empty());  // no evaluation on the starting tick

  tickWith({kD});
  EXPECT_EQ(desk().keys.size(), 2u);  // the new rule taps VKkey 0
  EXPECT_EQ(getText(xField), "0");    // A+D is not looked at while running
  desk().keyQueries.clear();
  tickWith({kW});
  EXPECT_EQ(desk().keyQueries, (std::vector<int>{kA}));  // W only with A down

  keyStrings[0].keystatus = 0;
  tickWith({kA, kW});
  EXPECT_EQ(running, 0);
  EXPECT_EQ(timerHz, 15);
  EXPECT_EQ(tk().timerStarts, (std::vector<int>{15, 50, 15}));
  EXPECT_EQ(tk().control(statusPanel).red, 255);
  EXPECT_EQ(desk().keys.size(), 4u);  // the stopping tick still evaluates every rule

  tickWith({});
  EXPECT_EQ(desk().keys.size(), 4u);
}

// What `pixelpress --send` hands over does what its hot key does, in the same states.
TEST_F(RunControl, ControlCommandsDoWhatTheirHotKeysDo) {
  auto tickWithCommand = [this](ControlCommand command) {
    desk().commands.push_back(command);
    tickWith({});
    EXPECT_TRUE(desk().commands.empty());
  };
  desk().cursor = {640, 360};
  desk().setPixel(640, 360, rgbColour(17, 34, 51));
  tickWithCommand(ControlCommand::Point);
  EXPECT_EQ(getText(xField), "640");
  EXPECT_EQ(getText(yField), "360");
  EXPECT_EQ(getText(rField), "");
  tickWithCommand(ControlCommand::PixelColour);
  EXPECT_EQ(getText(rField), "17");
  EXPECT_EQ(getText(bField), "51");
  tickWithCommand(ControlCommand::Start);  // no rules: nothing starts
  EXPECT_EQ(running, 0);
  tickWithCommand(ControlCommand::Stop);
  EXPECT_EQ(running, 0);

  clickAndPump(newButton);
  tickWithCommand(ControlCommand::Start);
  EXPECT_EQ(running, 1);
  desk().cursor = {1, 2};
  tickWithCommand(ControlCommand::Point);  // not while running, as A+D
  EXPECT_EQ(getText(xField), "0");
  tickWithCommand(ControlCommand::Stop);
  EXPECT_EQ(running, 0);
}

// The thread that runs the passes holds a raised priority while the rules run and only
// then: it is asked for at every start, given back at every stop, and the line saying what it
// got comes once, and again only when that changes.
TEST_F(RunControl, TheRunHoldsARaisedPriorityAndSaysWhatItGot) {
  auto priorityLines = [this] {
    std::vector<std::string> lines;
    for (const auto& [keys, text] : desk().lines)
      if (text.find("priority") != std::string::npos) lines.push_back(text);
    return lines;
  };
  clickAndPump(newButton);
  EXPECT_EQ(desk().priorityRaises, 0);  // stopped ticks run at normal priority
  tickWith({kA, kR});
  EXPECT_TRUE(desk().priorityHeld);
  tickWith({kA, kW});
  EXPECT_FALSE(desk().priorityHeld);
  tickWith({kA, kR});
  EXPECT_TRUE(desk().priorityHeld);
  EXPECT_EQ(desk().priorityRaises, 2);
  EXPECT_EQ(priorityLines(),
            (std::vector<std::string>{
                "pixelpress: the rules run at real-time priority 10 (the fake's)"}));
  tickWith({kA, kW});
  desk().grant = {PriorityGrant::Kind::Normal,
                  "normal priority (no RealtimeKit on the system bus)"};
  tickWith({kA, kR});
  EXPECT_FALSE(desk().priorityHeld);
  EXPECT_EQ(priorityLines().back(),
            "pixelpress: the rules run at normal priority (no RealtimeKit on the system bus)");
}

// Passes that take more than half a processor (too many rules for the rate), or a thread the
// system put back to normal after it ran too long without a pause, leave the rest of the run
// at normal priority, with one line; the next start asks again. A thread that works a little
// at each tick keeps its priority.
TEST_F(RunControl, PassesThatTakeTooMuchOfAProcessorGiveThePriorityBack) {
  struct Case {
    const char* name;
    std::int64_t cpuMsPerTick;  // of the 20 ms between two ticks at 50 a second
    bool takenBack;
    const char* why;  // in the line; nullptr: the priority is kept
  };
  const Case cases[] = {
      {"a little each tick", 2, false, nullptr},
      {"just under half", 9, false, nullptr},
      {"over half", 11, false, "more than half a processor"},
      {"taken back by the system", 0, true, "too long without a pause"},
  };
  clickAndPump(newButton);
  for (const Case& c : cases) {
    desk().lines.clear();
    tickWith({kA, kR});
    ASSERT_TRUE(desk().priorityHeld) << c.name;
    desk().priorityTakenBack = c.takenBack;
    for (int tick = 0; tick < 40; ++tick) {  // 800 ms
      desk().nowMs += 20;
      desk().cpuMs += c.cpuMsPerTick;
      tickWith({});
    }
    EXPECT_EQ(running, 1) << c.name;
    int gaveBack = 0;
    for (const auto& [keys, text] : desk().lines) {
      if (text.find("gave their raised priority back") == std::string::npos) continue;
      ++gaveBack;
      if (c.why != nullptr) {
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
      }
    }
    EXPECT_EQ(gaveBack, c.why != nullptr ? 1 : 0) << c.name;
    EXPECT_EQ(desk().priorityHeld, c.why == nullptr) << c.name;
    tickWith({kA, kW});
    EXPECT_FALSE(desk().priorityHeld) << c.name;
  }
}

// --priority=normal: the thread is never raised and nothing is said about it.
TEST_F(RunControl, NormalPriorityIsNeverRaised) {
  resetFakeToolkit();
  fakeDesktop().reset();
  DesktopOptions options;
  options.raisePriority = false;
  ASSERT_TRUE(startUp(options));
  clickAndPump(newButton);
  tickWith({kA, kR});
  EXPECT_EQ(running, 1);
  EXPECT_EQ(desk().priorityRaises, 0);
  for (const auto& [keys, text] : desk().lines)
    EXPECT_EQ(text.find("priority"), std::string::npos) << text;
  tickWith({kA, kW});
  resetFakeToolkit();
  fakeDesktop().reset();
  ASSERT_TRUE(startUp());  // the program of the tests after this one raises again
}

TEST_F(RunControl, RatesThatGiveNoTimerDoNotStart) {
  clickAndPump(newButton);
  for (const char* rate : {"0", "", "abc", "2000", "-5", "1001"}) {
    tk().type(timerField, rate);
    tickWith({kA, kR});
    EXPECT_EQ(running, 0) << rate;
    EXPECT_EQ(tk().control(statusPanel).red, 255) << rate;
    EXPECT_EQ(tk().timerHz, 15) << rate;
  }
  desk().cursor = {9, 8};
  tickWith({kA, kD});  // the hot keys keep working
  EXPECT_EQ(getText(xField), "9");

  for (const char* rate : {"1000", "1"}) {
    tk().type(timerField, rate);
    tickWith({kA, kR});
    EXPECT_EQ(running, 1) << rate;
    EXPECT_EQ(tk().timerHz, toInt(rate));
    tickWith({kA, kW});
  }
}

TEST_F(RunControl, ATickOfTheReplacedTimerIsNeverHandled) {
  clickAndPump(newButton);
  tk().fireTick();  // pending tick of the stopped-state timer
  desk().keysHeld = {kA, kR};
  std::optional<Event> first = tk().queue.tryPop();
  ASSERT_TRUE(first);
  tk().fireTick();
  dispatchEvent(*first);  // starts: the timer is replaced
  desk().keysHeld.clear();
  EXPECT_EQ(running, 1);
  EXPECT_FALSE(tk().queue.tryPop());  // the tick that fired meanwhile is gone
}

TEST_F(RunControl, ClosingReleasesEveryRulesKeyAndEndsWithZero) {
  clickAndPump(newButton);
  clickAndPump(newButton);
  keyStrings[0].VKkey = 0x41;
  keyStrings[0].mode = 1;
  keyStrings[1].VKkey = 0x1A0;
  tickWith({kA, kR});
  tickWith({});
  ASSERT_EQ(keyStrings[0].keystatus, 11);
  desk().keys.clear();
  const std::int64_t t = desk().nowMs;
  tk().click(newButton);  // still handled before the close request
  tk().queue.postClose();
  tk().click(newButton);
  EXPECT_EQ(runEventLoop(), 0);
  EXPECT_EQ(keyStrings.count(), 3u);
  EXPECT_EQ(desk().keys, (std::vector<FakeKeyEvent>{
                             {t, 0x41, true, true}, {t, 0xA0, true, true}, {t, 0, true, true}}));
  EXPECT_EQ(tk().timerHz, 0);
  // Sent together and handed over once, not one round trip per rule.
  EXPECT_EQ(desk().releaseFlushes, 1);
  EXPECT_EQ(desk().unflushedReleases, 0);
}

// 100000 rules share at most 256 keys: each is released once, in the order rules name it.
TEST_F(RunControl, ClosingReleasesAKeySharedByManyRulesOnce) {
  for (int i = 0; i < 4; ++i) clickAndPump(newButton);
  keyStrings[0].VKkey = 0x42;
  keyStrings[1].VKkey = 0x41;
  keyStrings[2].VKkey = 0x142;  // the same key, flags above its low byte
  keyStrings[3].VKkey = 0x41;
  desk().keys.clear();
  const std::int64_t t = desk().nowMs;
  tk().queue.postClose();
  EXPECT_EQ(runEventLoop(), 0);
  EXPECT_EQ(desk().keys, (std::vector<FakeKeyEvent>{{t, 0x42, true, true}, {t, 0x41, true, true}}));
}

TEST_F(RunControl, TerminationInsideALongPassEndsAfterTheTapUnderwayWithEveryKeyReleased) {
  for (int i = 0; i < 3; ++i) clickAndPump(newButton);  // three taps of VKkey 0 on black
  for (std::size_t i = 0; i < 3; ++i) keyStrings[i].VKkey = 0x41 + static_cast<int>(i);
  tickWith({kA, kR});
  desk().keys.clear();
  tk().terminateRequested = true;  // SIGTERM arrives during the first tap's wait
  const int status = endStatusOf([&] { tickWith({}); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(desk().keys, (std::vector<FakeKeyEvent>{{0, 0x41, false, false},
                                                    {25, 0x41, true, false},
                                                    {25, 0x41, true, true},
                                                    {25, 0x42, true, true},
                                                    {25, 0x43, true, true}}));
  EXPECT_EQ(desk().unflushedReleases, 0);
  EXPECT_EQ(tk().timerHz, 0);
}

// While the screen cannot be read (the lock screen), a pass evaluates nothing: no key, the
// states kept, one line on standard error saying why; once readable, one line saying so, and
// the rules act on what is shown.
// The screen locking while a tap waits stops the rules after it.
TEST_F(RunControl, APassOverAScreenThatCannotBeReadEvaluatesNothing) {
  for (int i = 0; i < 3; ++i) clickAndPump(newButton);
  keyStrings[0].VKkey = 0x41;  // a tap on black (every test of a new rule passes on black)
  keyStrings[1].VKkey = 0x42;
  keyStrings[1].mode = 1;  // "Down"
  keyStrings[2].VKkey = 0x43;
  keyStrings[2].mode = 1;
  tickWith({kA, kR});
  desk().lockedFromMs = desk().nowMs + 10;  // from inside the first rule's tap
  desk().lockedUntilMs = desk().nowMs + 1000;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  tickWith({});
  EXPECT_EQ(desk().keys,
            (std::vector<FakeKeyEvent>{{0, 0x41, false, false}, {25, 0x41, true, false}}));
  EXPECT_EQ(keyStrings[1].keystatus, 0);
  EXPECT_EQ(keyStrings[2].keystatus, 0);
  desk().setPixel(0, 0, rgbColour(1, 2, 3), desk().nowMs);  // what the locked screen hides
  for (int i = 0; i < 3; ++i) {
    desk().nowMs += 20;
    tickWith({});
  }
  EXPECT_EQ(desk().keys.size(), 2u) << "a key went out while the screen could not be read";
  EXPECT_EQ(keyStrings[0].keystatus, 1);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_EQ(said,
            "pixelpress: the screen cannot be read (a locked screen or a system prompt is "
            "shown); the rules wait, sending no key, until it can be read again\n");

  desk().setPixel(0, 0, rgbColour(0, 0, 0), 1000);
  desk().nowMs = 1000;
  testing::internal::CaptureStderr();
  tickWith({});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pixelpress: the screen can be read again; the rules go on\n");
  EXPECT_EQ(keyStrings[1].keystatus, 11);
  EXPECT_EQ(keyStrings[2].keystatus, 11);
  EXPECT_EQ(desk().keys.size(), 4u);
}

// A screen whose picture stopped coming (a screen cast's streams that send no frames) is not a
// lock screen: the keys the rules hold go up at once, with the one line, and the rules start
// afresh once it can be read (a "Down" rule presses again on its colour). Hidden (locked), the
// keys stay held.
TEST_F(RunControl, AScreenWhosePictureStoppedReleasesTheHeldKeys) {
  for (int i = 0; i < 2; ++i) clickAndPump(newButton);
  for (int i = 0; i < 2; ++i) {
    keyStrings[i].VKkey = 0x41 + i;
    keyStrings[i].mode = 1;  // "Down", on black
  }
  tickWith({kA, kR});
  testing::internal::CaptureStdout();
  tickWith({});
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(desk().keys.size(), 2u);
  for (const bool lost : {false, true}) {
    desk().pictureLost = lost;
    desk().unreadableWhy = lost ? "the screen cast sends no frames" : "a locked screen";
    desk().lockedFromMs = desk().nowMs;
    desk().lockedUntilMs = desk().nowMs + 100;
    const std::size_t before = desk().keys.size();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
      desk().nowMs += 20;
      tickWith({});
    }
    const std::vector<FakeKeyEvent> released(desk().keys.begin() + before, desk().keys.end());
    if (lost) {
      EXPECT_EQ(released, (std::vector<FakeKeyEvent>{{desk().nowMs - 40, 0x41, true, false},
                                                     {desk().nowMs - 40, 0x42, true, false}}));
    } else {
      EXPECT_EQ(released, std::vector<FakeKeyEvent>{}) << "a hidden screen's key went up";
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pixelpress: the screen cannot be read (" + desk().unreadableWhy +
                  "); the rules wait, sending no key, until it can be read again\n");
    desk().nowMs = desk().lockedUntilMs;
    testing::internal::CaptureStderr();
    tickWith({});
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(desk().keys.size(), before + (lost ? 4u : 0u)) << "pressed again: " << lost;
  }
}

// The desktop taking back what the rules need (GNOME's screen cast ended) stops the run once,
// with its own line and not the unreadable screen's; a new start runs again.
TEST_F(RunControl, TheDesktopEndingItsSessionsStopsTheRunWithOneLine) {
  clickAndPump(newButton);
  tickWith({kA, kR});
  ASSERT_EQ(running, 1);
  desk().sessionEnd = "GNOME ended the screen cast that the rules read";
  testing::internal::CaptureStderr();
  tickWith({});
  tickWith({});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pixelpress: GNOME ended the screen cast that the rules read; the run was stopped\n");
  EXPECT_EQ(running, 0);
  tickWith({kA, kR});
  EXPECT_EQ(running, 1);
}

}  // namespace
