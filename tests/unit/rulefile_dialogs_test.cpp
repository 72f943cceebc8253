/*
 * Drives the load and save buttons through a fake toolkit, with real files in a temporary folder,
 * and checks the rule list, the editor fields, the messages and the key events that result. A test
 * queues a path in dialogAnswers before it clicks; with nothing queued the dialog counts as
 * cancelled. A whileDialogOpen hook runs while a dialog is up, which is how typing, termination
 * and further clicks get in at that moment.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "read_file.h"
#include "unit/window_fixture.h"

namespace fs = std::filesystem;

namespace {

class RuleFileDialogs : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // The random number gives each test a folder of its own, so runs side by side don't see each
    // other's files.
    dir = fs::temp_directory_path() /
          ("pixelpress-dialogs-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    fs::remove_all(dir);
    ProgramTest::TearDown();
  }
  void write(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // load is clicked. Binary mode keeps each \r\n and odd byte as given on every platform.
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  std::string path(const std::string& name) { return (dir / name).u8string(); }
  void loadThroughDialog(const std::string& name) {
    tk().dialogAnswers.push_back(path(name));
    clickAndPump(loadButton);
  }
  fs::path dir;
};

TEST_F(RuleFileDialogs, SaveWritesTheListAndSettingsThroughTheSaveDialog) {
  clickAndPump(newButton);
  tk().dialogAnswers.push_back(path("rules.txt"));
  clickAndPump(saveButton);
  EXPECT_EQ(tk().dialogs, (std::vector<std::string>{"Save As|Text Files|txt"}));
  EXPECT_EQ(readFileBytes(dir / "rules.txt"),
            readFileBytes(fs::path(PIXELPRESS_GOLDEN_DIR) / "new_rule.txt"));
  EXPECT_TRUE(tk().messages.empty());
}

TEST_F(RuleFileDialogs, CancellingEitherDialogDoesNothing) {
  clickAndPump(newButton);
  clickAndPump(saveButton);
  clickAndPump(loadButton);
  EXPECT_EQ(tk().dialogs.size(), 2u);
  EXPECT_EQ(tk().dialogs[1], "Load item|Text Files|txt");
  EXPECT_TRUE(tk().messages.empty());
  EXPECT_EQ(keyStrings.count(), 1u);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(RuleFileDialogs, FailuresShowTheirMessageAndChangeNothing) {
  write("rules.txt", "old bytes");
  clickAndPump(newButton);
  tk().dialogAnswers.push_back(path("gone/rules.txt"));  // the save cannot complete
  clickAndPump(saveButton);
  EXPECT_EQ(readFileBytes(dir / "rules.txt"), "old bytes");

  // A marker value: a failed load that had already touched the settings would lose the 77.
  setText(timerField, "77");
  loadThroughDialog("missing.txt");
  // A count of two billion with no rules behind it must be refused like a missing file.
  write("huge.txt", "2000000000\r\n");
  loadThroughDialog("huge.txt");
  EXPECT_EQ(tk().messages, (std::vector<std::string>{"Could not save file", "Could not load file",
                                                     "Could not load file"}));
  EXPECT_EQ(ruleNames(), (std::vector<std::string>{"KeyString_1"}));
  EXPECT_EQ(entries(ruleCombo), ruleNames());
  EXPECT_EQ(getText(timerField), "77");
}

TEST_F(RuleFileDialogs, LoadReplacesTheListSelectsAndShowsTheLastRule) {
  clickAndPump(newButton);
  // After the count, each rule takes 17 lines, from its name to its checksum. In the second rule 7
  // is x, 5 the key list entry, the 2 after 20 the red check, and the closing 2 and 9 the blue
  // mode and the checksum. The last three lines are the strum flag, its text and the timer.
  write(
      "two.txt",
      "2\r\nfirst\r\n0\r\n5\r\n6\r\n65\r\n0\r\n34\r\n10\r\n1\r\n0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n"
      "1\r\nsecond\r\n1\r\n7\r\n8\r\n13\r\n1\r\n5\r\n20\r\n2\r\n3\r\n30\r\n1\r\n1\r\n40\r\n0\r\n"
      "2\r\n9\r\n1\r\nstrum\r\n250\r\n");
  loadThroughDialog("two.txt");
  EXPECT_EQ(ruleNames(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(entries(ruleCombo), ruleNames());
  EXPECT_EQ(listSelected(ruleCombo), 1);
  EXPECT_EQ(getText(xField), "7");
  EXPECT_EQ(listSelected(keyCombo), 5);
  EXPECT_EQ(listSelected(modeCombo), 1);
  EXPECT_TRUE(isChecked(rCheckBox));  // stored 2: shown checked
  EXPECT_EQ(listSelected(bModeCombo), 2);
  EXPECT_EQ(keyStrings[1].rgbChecksum, 9);  // taken as stored
  EXPECT_TRUE(isChecked(strumCheckBox));
  EXPECT_EQ(getText(strumField), "strum");
  EXPECT_EQ(getText(timerField), "250");
}

TEST_F(RuleFileDialogs, LoadingAnEmptyListKeepsTheEditorAndSetsTheSettings) {
  clickAndPump(newButton);
  setText(xField, "42");
  // The file holds one byte per character: \xE9 is read as é and reaches the field as the UTF-8
  // pair \xC3\xA9.
  write("empty.txt", "0\r\n1\r\n\xE9\r\n60\r\n");
  loadThroughDialog("empty.txt");
  EXPECT_TRUE(keyStrings.empty());
  EXPECT_TRUE(entries(ruleCombo).empty());
  EXPECT_EQ(getText(xField), "42");
  EXPECT_TRUE(isChecked(strumCheckBox));
  EXPECT_EQ(getText(strumField), "\xC3\xA9");
  EXPECT_EQ(getText(timerField), "60");
}

TEST_F(RuleFileDialogs, ShortFileShowsItsLastRuleByItsStoredId) {
  // Three rules are promised but only the first has its 17 lines. The second takes what is left,
  // so "1" becomes its name and 12 its ID, and the third gets nothing but empty values. No lines
  // remain for the settings either, which come out unchecked and empty.
  write("short.txt",
        "3\r\nKeyString_1\r\n0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n1\r\n0\r\n0\r\n1\r\n0\r\n0\r\n1\r\n"
        "0\r\n3\r\n1\r\n12\r\n50\r\n");
  // Set beforehand so that the unchecked box below proves the load cleared it.
  setChecked(strumCheckBox, true);
  loadThroughDialog("short.txt");
  ASSERT_EQ(keyStrings.count(), 3u);
  // The third rule has ID 0: showing it rewrote entry 0 with its empty name.
  EXPECT_EQ(entries(ruleCombo), (std::vector<std::string>{"", "1", ""}));
  EXPECT_EQ(listSelected(ruleCombo), 2);
  EXPECT_FALSE(isChecked(strumCheckBox));
  EXPECT_EQ(getText(strumField), "");
  EXPECT_EQ(getText(timerField), "");
}

TEST_F(RuleFileDialogs, LoadReleasesKeysHeldByDiscardedRulesAndKeepsTheRunState) {
  clickAndPump(newButton);
  keyStrings[0].VKkey = 66;
  keyStrings[0].keystatus = 11;
  running = 1;
  write("one.txt", "1\r\nnew\r\n");
  loadThroughDialog("one.txt");
  EXPECT_EQ(desk().keys, (std::vector<FakeKeyEvent>{{0, 66, true, false}}));
  EXPECT_EQ(running, 1);
  EXPECT_EQ(keyStrings[0].keystatus, 0);
}

TEST_F(RuleFileDialogs, KeysTypedIntoADialogAreNoHotKeysAfterIt) {
  using HotKey::kA, HotKey::kR, HotKey::kW;
  clickAndPump(newButton);
  // A and R tapped together start a run, as the later tick shows, so taps left over from the
  // dialog would start one here.
  tk().whileDialogOpen = [] { fakeDesktop().keysTapped = {kR, kA}; };  // "radar.txt"
  tk().dialogAnswers.push_back(path("radar.txt"));
  clickAndPump(saveButton);
  // A tick with no keys of its own: only leftover taps could change the run state.
  tickWith({});
  EXPECT_EQ(running, 0);
  EXPECT_TRUE(fs::exists(dir / "radar.txt"));

  tickWith({kA, kR});
  ASSERT_EQ(running, 1);
  tk().whileDialogOpen = [] { fakeDesktop().keysTapped = {kA, kW}; };  // "away.txt"
  clickAndPump(loadButton);                                            // cancelled
  tickWith({});
  EXPECT_EQ(running, 1);
}

TEST_F(RuleFileDialogs, TerminationWhileADialogIsOpenReleasesEveryKeyAndEndsWithZero) {
  clickAndPump(newButton);
  clickAndPump(newButton);
  keyStrings[0].VKkey = 66;
  keyStrings[0].keystatus = 12;
  // This rule's status is left as it was created, yet its key is released at the end too.
  keyStrings[1].VKkey = 67;
  for (ControlId button : {saveButton, loadButton}) {
    desk().keys.clear();
    tk().whileDialogOpen = [] { fakeToolkit().requestTermination(); };
    const int status = endStatusOf([&] { clickAndPump(button); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(desk().keys, (std::vector<FakeKeyEvent>{{0, 66, true, true}, {0, 67, true, true}}));
    EXPECT_EQ(desk().unflushedReleases, 0);
    // Without this the load button's pass would begin with termination already requested.
    tk().terminateRequested = false;
  }
}

TEST_F(RuleFileDialogs, ActionsDuringADialogWaitAndRunAfterItInOrder) {
  clickAndPump(newButton);
  int dialogsOpen = 0;
  tk().whileDialogOpen = [&] {
    // The saves queued below open dialogs that run this hook again; without the guard each would
    // queue two more and the pumping would not end.
    if (++dialogsOpen > 1) return;
    tk().click(saveButton);
    tk().click(saveButton);  // nothing clicked is dropped
    tk().fireTick();
    tk().click(newButton);
  };
  clickAndPump(saveButton);
  // One dialog from the first click and two from the queued saves; the queued "new" click brings
  // the list from one rule to two.
  EXPECT_EQ(tk().dialogs.size(), 3u);  // each "S" opened a dialog of its own afterwards
  EXPECT_EQ(keyStrings.count(), 2u);
}

}  // namespace
