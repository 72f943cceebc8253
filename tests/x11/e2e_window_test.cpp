// The main window and its dialogs as a hand meets them: focus, the folder a dialog opens
// in, what the dialogs accept, the controls while a dialog is open, the drop-down boxes'
// keys and mouse, the message box's place. Driven from outside with XTest.
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "x11/end_to_end.h"
// clang-format off
#include <sys/stat.h>
// clang-format on

namespace {

// What the window manager does on a click, where there is none: the window gets the focus.
void focusProgram(xdriver::XDriver& x) {
  XSetInputFocus(x.display, x.program, RevertToParent, CurrentTime);
  XSync(x.display, False);
  sleepMs(50);
}

// A click on the panel's background takes the keyboard focus from the field that had it:
// digits typed next, and the letters of a hot key, no longer land in the field.
TEST_F(EndToEnd, AClickOnTheBackgroundTakesTheFocusFromAField) {
  openAndCancel(loadButton, "Load item");  // as a user who loaded rules first
  focusProgram(x);
  click(timerField);
  tap(XK_End);
  x.type("7");
  x.clickAt(x.clientX + 170, x.clientY + 110);  // the empty panel right of "L"
  x.type("12");
  hold({XK_a, XK_d});
  const std::vector<std::string> lines = savedLines("focus.txt");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "507") << "what was typed after the click went into the field";
}

// A new user's home folder holds no recent files; the dialogs still open in a real folder:
// the current directory, or the home folder when started from a desktop menu (from "/").
// A bare name is saved there.
TEST_F(EndToEnd, ABareNameInTheSaveDialogIsSavedInTheFolderItOpensIn) {
  const fs::path dir = makeTempDir();
  const fs::path home = dir / "home", work = dir / "work";
  fs::create_directories(home);
  fs::create_directories(work);
  for (const auto& [start, expected] : {std::pair{work, work}, std::pair{fs::path("/"), home}}) {
    startIn = {start.string(), {"HOME=" + home.string()}};
    relaunch(-1);
    ASSERT_NE(x.openDialog(saveButton, "Save As"), 0u) << "no save dialog";
    x.type("rules.txt");
    tap(XK_Return);
    for (int i = 0; i < 300 && !fs::exists(expected / "rules.txt"); ++i) sleepMs(10);
    EXPECT_TRUE(fs::exists(expected / "rules.txt")) << "started in " << start;
    EXPECT_TRUE(escapeFrom("Save As"));
  }
}

// The file dialogs open in the folder of the last file chosen: after a save into another
// folder than the one they first open in, the next save dialog opens there, and a bare name
// typed into it is saved in that folder.
TEST_F(EndToEnd, TheDialogsOpenInTheFolderOfTheLastFileChosen) {
  const fs::path other = makeTempDir() / "other";
  fs::create_directories(other);
  saveThroughDialog(other / "first.txt");
  ASSERT_NE(x.openDialog(saveButton, "Save As"), 0u) << "no second save dialog";
  x.press(XK_Control_L, true);  // whatever the name field holds is replaced
  x.type("a");
  x.press(XK_Control_L, false);
  x.type("second.txt");
  tap(XK_Return);
  const fs::path expected = other / "second.txt";
  for (int i = 0; i < 500 && !fs::exists(expected); ++i) sleepMs(10);
  EXPECT_TRUE(fs::exists(expected)) << "the second dialog did not open in " << other;
  EXPECT_FALSE(fs::exists(fs::current_path() / "second.txt"));
  EXPECT_TRUE(escapeFrom("Save As"));
}

// The load dialog takes only a file that is there: a missing name leaves it open, with a
// message over it that says so, and no "Could not load file" follows.
TEST_F(EndToEnd, TheLoadDialogTakesOnlyAFileThatExists) {
  const fs::path missing = makeTempDir() / "missing.txt";
  const Window dialog = x.openDialog(loadButton, "Load item");
  ASSERT_NE(dialog, 0u) << "no load dialog";
  x.type(missing.string());
  tap(XK_Return);
  std::vector<Window> shown;
  for (int i = 0; i < 100 && shown.size() < 2; ++i, sleepMs(10)) shown = x.findWindows("Load item");
  ASSERT_EQ(shown.size(), 2u) << "no message over the dialog";
  EXPECT_EQ(shown.front(), dialog);
  XSetInputFocus(x.display, shown.back(), RevertToParent, CurrentTime);
  sleepMs(200);
  tap(XK_Return);  // the message's OK
  sleepMs(300);
  EXPECT_EQ(x.findWindows("Load item"), std::vector<Window>{dialog}) << "the dialog closed";
  EXPECT_EQ(x.findWindow("pixelpress"), 0u) << "the missing file was taken";
  EXPECT_TRUE(escapeFrom("Load item"));
  EXPECT_EQ(x.findWindow("pixelpress"), 0u);
}

// The main window stays usable while a file dialog is open: a list opens, takes its choice
// and shows it, and the choice is acted on after the dialog ("New" twice, then the first
// rule chosen during Save As: the editor shows the first rule, whose X is 11); a field takes
// what is typed into it.
TEST_F(EndToEnd, ListsAndFieldsWorkWhileAFileDialogIsOpen) {
  focusProgram(x);
  click(newButton);
  click(xField);
  tap(XK_End);
  x.type("11");
  click(modButton);
  click(newButton);  // the second rule, shown with its own X
  const std::vector<unsigned long> second = x.pixelsOf(ruleCombo);

  click(saveButton);
  ASSERT_NE(x.waitWindow("Save As"), 0u) << "no save dialog";
  sleepMs(500);
  focusProgram(x);
  click(ruleCombo);
  tap(XK_Up);
  tap(XK_Return);
  sleepMs(150);
  EXPECT_NE(x.pixelsOf(ruleCombo), second) << "the list did not show the entry chosen";
  click(timerField);  // a field the rule chosen does not rewrite
  tap(XK_End);
  x.type("7");
  ASSERT_TRUE(escapeFrom("Save As"));
  sleepMs(300);

  click(modButton);  // stores what the editor shows into the rule chosen
  const std::vector<std::string> lines = savedLines("during.txt");
  ASSERT_EQ(lines.size(), 38u);
  EXPECT_EQ(lines[3], "11") << "the first rule was not shown after the dialog";
  EXPECT_EQ(lines[37], "507") << "the digit typed during the dialog was lost";
}

// Everything clicked while a file dialog is open runs after it, in click order and on what
// each control showed when it was used, as the same clicks do with no dialog open: "New"
// three times; "New", the first rule chosen in the list as it stood, "Del"; "New", "Down"
// and 99 in G, "Mod".
TEST_F(EndToEnd, ClicksDuringAFileDialogRunAfterItAsTheyWereMade) {
  const auto duringSaveDialog = [&](const std::function<void()>& clicks) {
    click(saveButton);
    ASSERT_NE(x.waitWindow("Save As"), 0u) << "no save dialog";
    sleepMs(500);
    focusProgram(x);
    clicks();
    ASSERT_TRUE(escapeFrom("Save As"));
    sleepMs(300);
  };
  duringSaveDialog([&] {
    for (int i = 0; i < 3; ++i) click(newButton);
  });
  duringSaveDialog([&] {
    click(newButton);
    click(ruleCombo);  // a list of three, the third shown: Up twice
    tap(XK_Up);
    tap(XK_Up);
    tap(XK_Return);
    sleepMs(150);
    click(delButton);
  });
  duringSaveDialog([&] {
    click(newButton);
    x.choose(modeCombo, 0, 1);  // "Down"
    click(gField);
    tap(XK_End);
    x.type("99");
    click(modButton);
  });
  const std::vector<std::string> lines = savedLines("clicks.txt");
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines[0], "4") << "rules saved";
  ASSERT_EQ(lines.size(), 1u + 4 * 17 + 3);
  std::vector<std::string> names;
  for (int rule = 0; rule < 4; ++rule) names.push_back(lines[1 + 17 * rule]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"KeyString_2", "KeyString_3", "KeyString_4", "KeyString_4"}));
  EXPECT_EQ(lines[1 + 17 * 3 + 5], "1") << "the new rule's mode";
  EXPECT_EQ(lines[1 + 17 * 3 + 10], "99") << "the new rule's G";
}

// The closed drop-down box chooses from the keyboard as on Windows: a letter the next entry
// starting with it, Left and Right the previous and next entry (not another control), Page
// Down and Up a page of the opened list. Each step is stored with "Mod" and saved; each
// starts from the choice before, so the first step that fails ends the test.
TEST_F(EndToEnd, TheClosedBoxChoosesByLetterArrowAndPage) {
  focusProgram(x);
  click(newButton);
  int step = 0;
  // The key selector's entry that the keys lead to, as the rule file stores it.
  auto keyIndexAfter = [&](std::initializer_list<KeySym> keys) {
    focusProgram(x);
    click(keyCombo);  // opens the list; Escape closes it and leaves the box the focus
    x.waitPopup(true);
    tap(XK_Escape);
    x.waitPopup(false);
    for (KeySym key : keys) tap(key);
    click(modButton);
    const std::vector<std::string> lines = savedLines("step" + std::to_string(++step) + ".txt");
    return lines.size() == 21u ? std::stoi(lines[7]) : -1;
  };
  ASSERT_EQ(keyIndexAfter({XK_b}), 2) << "step 1: B to BACK(8)";
  ASSERT_EQ(keyIndexAfter({XK_b}), 35) << "step 2: B again to B(66)";
  ASSERT_EQ(keyIndexAfter({XK_Right, XK_Right, XK_Left}), 36) << "step 3: C(67)";
  const int paged = keyIndexAfter({XK_Page_Down});
  ASSERT_GT(paged, 37) << "step 4: Page Down moved less than a page";
  EXPECT_EQ(keyIndexAfter({XK_Page_Up}), 36) << "step 5: Page Up";
}

// The closed drop-down box as on Windows: Space, Return, F4 and Alt+Down open its list (an
// open list holds the keyboard), Escape closes it; Home, End, Up and Down choose the first,
// the last, the entry before and the one after, the list closed.
TEST_F(EndToEnd, TheClosedBoxOpensWithItsKeysAndChoosesWithHomeEndUpDown) {
  focusProgram(x);
  click(newButton);
  // The opened list is a window of its own, shown without the window manager.
  const auto waitUntil = [&](bool open) { return x.waitPopup(open); };
  const std::pair<const char*, std::vector<KeySym>> openers[] = {{"Space", {XK_space}},
                                                                 {"Return", {XK_Return}},
                                                                 {"F4", {XK_F4}},
                                                                 {"Alt+Down", {XK_Alt_L, XK_Down}}};
  for (const auto& [name, keys] : openers) {
    focusProgram(x);
    click(keyCombo);  // opens the list; Escape closes it and leaves the box the focus
    tap(XK_Escape);
    ASSERT_TRUE(waitUntil(false)) << "the list did not close on Escape";
    for (KeySym key : keys) x.press(key, true);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) x.press(*key, false);
    XSync(x.display, False);
    EXPECT_TRUE(waitUntil(true)) << name << " did not open the list";
    tap(XK_Escape);
    ASSERT_TRUE(waitUntil(false)) << "the list opened by " << name << " did not close";
  }
  int step = 0;
  auto keyIndexAfter = [&](std::initializer_list<KeySym> keys) {
    focusProgram(x);
    click(keyCombo);
    tap(XK_Escape);
    for (KeySym key : keys) tap(key);
    click(modButton);
    const std::vector<std::string> lines = savedLines("keys" + std::to_string(++step) + ".txt");
    return lines.size() == 21u ? std::stoi(lines[7]) : -1;
  };
  EXPECT_EQ(keyIndexAfter({XK_End}), 93) << "the last key";
  EXPECT_EQ(keyIndexAfter({XK_Home, XK_Down, XK_Down, XK_Up}), 1);
}

// Pressing on the box opens the list; dragging onto an entry and releasing there chooses it
// ("Down", the second of the mode box's entries).
TEST_F(EndToEnd, PressDragAndReleaseOnAnEntryChoosesIt) {
  openAndCancel(loadButton, "Load item");  // as a user who loaded rules first
  focusProgram(x);
  click(newButton);
  const ControlRow& box = layoutRow(modeCombo);
  const int left = x.clientX + box.centreX(), top = x.clientY + box.y;
  XTestFakeMotionEvent(x.display, -1, left, top + box.h / 2, CurrentTime);
  XTestFakeButtonEvent(x.display, 1, True, CurrentTime);
  XSync(x.display, False);
  sleepMs(200);
  for (int y = top + box.h; y <= top + box.h + 22; y += 4) {
    XTestFakeMotionEvent(x.display, -1, left, y, CurrentTime);
    XSync(x.display, False);
    sleepMs(20);
  }
  XTestFakeButtonEvent(x.display, 1, False, CurrentTime);
  XSync(x.display, False);
  sleepMs(200);
  click(modButton);
  const std::vector<std::string> lines = savedLines("dragged.txt");
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[6], "1") << "the mode released on was not chosen";
}

// The message box stays above the main window, also when the main window is raised over it
// (as a window manager raises a clicked window; here there is none to keep the box above).
// The box comes from "L" given a FIFO, after the GTK chooser has run.
// While a message box is open ("Could not load file", a FIFO given to "L"), a termination
// signal still ends the program, and a close request ends it once the box is closed: the
// key a "Down" rule holds is released either way.
TEST_F(EndToEnd, AMessageBoxHoldsUpNeitherATerminationNorACloseRequest) {
  const fs::path fifo = makeTempDir() / "fifo.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool signal : {true, false}) {
    SCOPED_TRACE(signal ? "SIGTERM" : "a close request");
    if (pid == 0) launch();
    holdBThroughADownRule();
    ASSERT_TRUE(x.loadThroughDialog(fifo.string()));
    const Window box = x.waitWindow("pixelpress");
    ASSERT_NE(box, 0u) << "no message box";
    if (signal) {
      kill(pid, SIGTERM);
    } else {
      x.closeWindow();
      sleepMs(300);
      XSetInputFocus(x.display, box, RevertToParent, CurrentTime);
      sleepMs(200);
      tap(XK_Return);  // the box's OK: the close request is handled after it
    }
    EXPECT_EQ(waitForExit(), 0);
    EXPECT_FALSE(x.keyIsDown(XK_b)) << "the held key stayed down";
    closeDialogs();
  }
}

TEST_F(EndToEnd, TheMessageBoxStaysAboveTheMainWindow) {
  const fs::path fifo = makeTempDir() / "fifo.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(x.loadThroughDialog(fifo.string()));
  const Window box = x.waitWindow("pixelpress");
  ASSERT_NE(box, 0u) << "no message box";
  sleepMs(200);
  EXPECT_TRUE(x.isAbove(box, x.program));
  XRaiseWindow(x.display, x.program);
  XSync(x.display, False);
  sleepMs(300);
  EXPECT_TRUE(x.isAbove(box, x.program)) << "the main window covers the message box";
  XSetInputFocus(x.display, box, RevertToParent, CurrentTime);
  sleepMs(200);
  tap(XK_Return);
  for (int i = 0; i < 200 && x.findWindow("pixelpress") != 0; ++i) sleepMs(10);
  EXPECT_EQ(x.findWindow("pixelpress"), 0u) << "the message box did not close";
}

}  // namespace
