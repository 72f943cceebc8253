// The whole program driven as a user drives it: XTest pointer clicks and key presses on a
// real X server, nothing called inside the program.
#include "x11/end_to_end.h"
// clang-format off
#include <X11/Xatom.h>
#include <sched.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <tuple>

#include "common/trace.h"

namespace {

TEST_F(EndToEnd, RuleBuiltByHandPressesItsKeyAndClosingReleasesIt) {
  holdBThroughADownRule();
  paintProbe(255, 255, 255);
  EXPECT_TRUE(receives(XK_b, KeyRelease));
  paintProbe(17, 34, 51);
  EXPECT_TRUE(receives(XK_b, KeyPress));

  hold({XK_a, XK_w});
  EXPECT_EQ(indicatorBecomes(0xFF0000u), 0xFF0000u) << "A+W did not stop the run";
  EXPECT_TRUE(x.keyIsDown(XK_b));  // stopping leaves a held key down

  // The rule file holds exactly what was built.
  const fs::path file = makeTempDir() / "rules.txt";
  saveThroughDialog(file);
  sleepMs(100);
  const std::string bytes = readFileBytes(file);
  EXPECT_EQ(bytes,
            "1\r\nKeyString_1\r\n0\r\n330\r\n331\r\n66\r\n1\r\n35\r\n17\r\n1\r\n0\r\n34\r\n1\r\n"
            "0\r\n51\r\n1\r\n0\r\n3\r\n0\r\n\r\n50\r\n");

  // Closing the window releases the held key, then the program ends with 0.
  focusReceiver();
  x.closeWindow();
  EXPECT_TRUE(receives(XK_b, KeyRelease)) << "closing did not release the held key";
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_FALSE(x.keyIsDown(XK_b));
}

// "pixelpress RULEFILE" starts with the file loaded as "L" loads it: the rules run with A+R
// and "S" writes back the same file.
TEST_F(EndToEnd, ARuleFileOnTheCommandLineIsLoadedAsLLoadsIt) {
  const std::string bytes =
      "1\r\nKeyString_1\r\n0\r\n330\r\n331\r\n66\r\n1\r\n35\r\n17\r\n1\r\n0\r\n34\r\n1\r\n"
      "0\r\n51\r\n1\r\n0\r\n3\r\n1\r\n7\r\n200\r\n";
  const fs::path dir = makeTempDir();
  const fs::path given = dir / "start rules \xC3\xA9.txt";
  std::ofstream(given, std::ios::binary) << bytes;
  relaunch(-1, -1, {given.string()});

  focusReceiver();
  hold({XK_a, XK_r});
  ASSERT_EQ(indicatorBecomes(0x00FF00u), 0x00FF00u) << "A+R did not start: no rules were loaded";
  paintProbe(17, 34, 51);
  EXPECT_TRUE(receives(XK_b, KeyPress)) << "the loaded rule did not press its key";
  paintProbe(255, 255, 255);
  EXPECT_TRUE(receives(XK_b, KeyRelease));
  hold({XK_a, XK_w});
  ASSERT_EQ(indicatorBecomes(0xFF0000u), 0xFF0000u);

  saveThroughDialog(dir / "saved.txt");
  sleepMs(100);
  EXPECT_EQ(readFile(dir / "saved.txt"), bytes);
  x.closeWindow();
  EXPECT_EQ(waitForExit(), 0);
}

// A rule file that cannot be read shows "L"'s message box; the program goes on with no rules.
TEST_F(EndToEnd, ARuleFileOnTheCommandLineThatCannotBeReadShowsTheLoadMessage) {
  relaunch(-1, -1, {(makeTempDir() / "missing.txt").string()});
  const Window box = x.waitWindow("pixelpress");
  ASSERT_NE(box, 0u) << "no message box";
  XSetInputFocus(x.display, box, RevertToParent, CurrentTime);
  sleepMs(200);
  tap(XK_Return);
  for (int i = 0; i < 200 && x.findWindow("pixelpress") != 0; ++i) sleepMs(10);
  EXPECT_EQ(x.findWindow("pixelpress"), 0u) << "the message box did not close";
  focusReceiver();
  hold({XK_a, XK_r});
  EXPECT_EQ(indicatorBecomes(0xFF0000u), 0xFF0000u) << "A+R started a run with no rules";
  x.closeWindow();
  EXPECT_EQ(waitForExit(), 0);
}

// Between changes the rule settles and the program stops waking for ticks; each change at
// the probe, wherever it falls between two ticks, still brings its key event. Run also
// under each compositing manager (with-compositor.sh), whose paints show the changes.
TEST_F(EndToEnd, EveryChangeAtTheProbeIsSeenAfterTheRuleSettles) {
  if (const char* compositor = std::getenv("PIXELPRESS_COMPOSITOR")) {
    const Atom selection = XInternAtom(x.display, "_NET_WM_CM_S0", False);
    EXPECT_NE(XGetSelectionOwner(x.display, selection), 0u) << compositor << " is not running";
  }
  holdBThroughADownRule();
  std::mt19937 rng(3);
  for (int i = 0; i < 20; ++i) {
    sleepMs(static_cast<double>(rng() % 60));
    paintProbe(255, 255, 255);
    ASSERT_TRUE(receives(XK_b, KeyRelease)) << "change " << i << " to white was missed";
    sleepMs(static_cast<double>(rng() % 60));
    paintProbe(17, 34, 51);
    ASSERT_TRUE(receives(XK_b, KeyPress)) << "change " << i << " back was missed";
  }
  // A change somewhere else wakes nothing that matters; the next change at the probe counts.
  const Window elsewhere = x.makeWindow(1500, 900, 40, 40, 0x00FF00, false);
  for (int i = 0; i < 5; ++i) x.paint(elsewhere, i % 2 ? 0x00FF00 : 0x0000FF);
  paintProbe(255, 255, 255);
  EXPECT_TRUE(receives(XK_b, KeyRelease));
  x.closeWindow();
  EXPECT_EQ(waitForExit(), 0);
}

// A paused program acts on a change of the screen at once: in its trace (PIXELPRESS_TRACE),
// the wake-up for the probe's change is followed by the tick, with no deadline of the grid
// waited for in between; and the release comes of it. (The release's own key event wakes
// the ticks too, for the next deadline.)
TEST_F(EndToEnd, APausedProgramTicksAtOnceForAChangeAsItsTraceShows) {
  openAndCancel(loadButton, "Load item");  // as a user who loaded rules first
  holdBThroughADownRule();
  sleepMs(300);  // the rule settles and the ticks pause
  paintProbe(255, 255, 255);
  ASSERT_TRUE(receives(XK_b, KeyRelease));
  const std::vector<TraceRecord> records = traceRecords();
  ASSERT_FALSE(records.empty()) << "no trace";
  const std::uint64_t count = records.size();
  auto kind = [&](std::uint64_t n) { return static_cast<TraceKind>(records[n].kind); };
  std::uint64_t woken = count;
  for (std::uint64_t n = 0; n < count; ++n)
    if (kind(n) == TraceKind::Woken && records[n].a == 1) woken = n;
  ASSERT_LT(woken + 1, count) << "the ticks never paused and woke";
  EXPECT_EQ(kind(woken + 1), TraceKind::Tick) << "a deadline was waited for after the wake-up";
}

// While an "Up" rule keeps the ticks running, a change at a rule's point is acted on at once,
// not at the next deadline: at 5 ticks a second each of six changes brings its key within
// 80 ms, where waiting for the deadline would do so about once in three.
TEST_F(EndToEnd, RunningTicksActOnAChangeAtOnceNotAtTheNextDeadline) {
  const std::string down =
      "KeyString_1\r\n0\r\n330\r\n331\r\n66\r\n1\r\n35\r\n17\r\n1\r\n0\r\n34\r\n"
      "1\r\n0\r\n51\r\n1\r\n0\r\n3\r\n";
  const std::string up =
      "KeyString_2\r\n1\r\n10\r\n10\r\n77\r\n2\r\n46\r\n0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n0\r\n"
      "0\r\n0\r\n0\r\n";
  const fs::path file = makeTempDir() / "rules.txt";
  std::ofstream(file, std::ios::binary) << "2\r\n" + down + up + "0\r\n\r\n5\r\n";
  relaunch(-1, -1, {file.string()});
  openAndCancel(loadButton, "Load item");  // as a user who looked at the files first
  focusReceiver();
  hold({XK_a, XK_r});
  ASSERT_EQ(indicatorBecomes(0x00FF00u), 0x00FF00u);
  for (int i = 0; i < 6; ++i) {
    sleepMs(700);  // the two ticks after a key keep their deadlines
    const bool press = i % 2 == 0;
    const auto changed = xdriver::Clock::now();
    if (press)
      paintProbe(17, 34, 51);
    else
      paintProbe(255, 255, 255);
    xdriver::Clock::time_point arrived;
    ASSERT_TRUE(x.receives(receiver, XK_b, press ? KeyPress : KeyRelease, 2000, &arrived));
    const std::chrono::duration<double, std::milli> took = arrived - changed;
    EXPECT_LT(took.count(), 80.0) << "change " << i;
  }
  x.closeWindow();
  EXPECT_EQ(waitForExit(), 0);
}

// A+R pressed and released within a few milliseconds, as a macro keyboard or a remote tool
// sends it, starts the run: the key event that ends the stopped ticks' pause brings the
// tick its deadline would have, which sees the whole chord. A deadline can fall inside the
// chord (A seen, R not yet), as it could for ticks that never paused: two starts of three.
TEST_F(EndToEnd, AChordTappedWithinMillisecondsStartsTheRun) {
  openAndCancel(loadButton, "Load item");  // as a user who loaded rules first
  click(newButton);                        // a rule, so that A+R can start
  focusReceiver();
  int started = 0;
  for (int round = 0; round < 3; ++round) {
    sleepMs(300);  // the stopped ticks pause
    for (auto [sym, down] : {std::pair{XK_a, true}, std::pair{XK_r, true}, std::pair{XK_r, false},
                             std::pair{XK_a, false}}) {
      x.press(sym, down);
      XSync(x.display, False);
      sleepMs(1);
    }
    for (int i = 0; i < 50 && indicator() != 0x00FF00u; ++i) sleepMs(10);
    if (indicator() != 0x00FF00u) continue;
    ++started;
    hold({XK_a, XK_w});
    ASSERT_EQ(indicatorBecomes(0xFF0000u), 0xFF0000u) << "A+W did not stop the run";
  }
  EXPECT_GE(started, 2) << "runs started by three fast chords";
}

// Keys typed at different times are no chord. "Later" is judged by the program's own trace,
// not the clock: A goes down only once a tick has run after R (a program held up for a
// while would legitimately see both together).
TEST_F(EndToEnd, HotKeysTypedAtDifferentTimesStartAndStopNothing) {
  // True once the program's trace shows a key event heard after this moment and a tick
  // handed out after that: the key has been polled (and, alone, forgotten).
  const auto tickedSince = [&](std::chrono::steady_clock::time_point moment) {
    const std::int64_t since = moment.time_since_epoch().count();
    bool heard = false;
    for (const TraceRecord& r : traceRecords()) {
      const auto kind = static_cast<TraceKind>(r.kind);
      if (r.ns <= since) continue;
      if (kind == TraceKind::Changed && r.a == 1 && r.b == kCauseKeyEvent) heard = true;
      if (kind == TraceKind::Tick && heard) return true;
    }
    return false;
  };
  click(newButton);  // a rule, so that A+R could start
  focusReceiver();
  const auto tapped = std::chrono::steady_clock::now();
  tap(XK_r);
  sleepMs(100);
  for (int i = 0; i < 500 && !tickedSince(tapped); ++i) sleepMs(10);
  hold({XK_a});
  EXPECT_EQ(indicatorBecomes(0xFF0000u), 0xFF0000u) << "R, then later A, started the run";

  // "radar.txt" typed into the save dialog holds both keys of A+R.
  saveThroughDialog(makeTempDir() / "radar.txt");
  sleepMs(300);
  EXPECT_EQ(indicatorBecomes(0xFF0000u), 0xFF0000u)
      << "typing into the save dialog started the run";

  focusReceiver();
  hold({XK_a, XK_r});
  ASSERT_EQ(indicatorBecomes(0x00FF00u), 0x00FF00u);
  const auto tappedW = std::chrono::steady_clock::now();
  tap(XK_w);
  sleepMs(100);
  for (int i = 0; i < 500 && !tickedSince(tappedW); ++i) sleepMs(10);
  hold({XK_a});
  EXPECT_EQ(indicatorBecomes(0x00FF00u), 0x00FF00u) << "W, then later A, stopped the run";
  hold({XK_a, XK_w});
  EXPECT_EQ(indicatorBecomes(0xFF0000u), 0xFF0000u);
}

TEST_F(EndToEnd, ALineNobodyReadsNeitherBlocksNorEndsTheProgramAndTheReleaseFollows) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  relaunch(out[1]);
  // A reader that stopped reading leaves the pipe full.
  const std::string page(4096, 'x');
  for (pollfd p{out[1], POLLOUT, 0}; poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);)
    ASSERT_EQ(write(out[1], page.data(), page.size()), 4096);

  holdBThroughADownRule();  // its line found the pipe full
  paintProbe(255, 255, 255);
  EXPECT_TRUE(receives(XK_b, KeyRelease)) << "a full pipe held the key down";

  close(out[0]);  // the reader is gone: the next line meets a closed pipe
  paintProbe(17, 34, 51);
  EXPECT_TRUE(receives(XK_b, KeyPress));
  paintProbe(255, 255, 255);
  EXPECT_TRUE(receives(XK_b, KeyRelease)) << "a closed pipe held the key down";
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "a closed pipe ended the program";
  close(out[1]);
  x.closeWindow();
  EXPECT_EQ(waitForExit(), 0);
}

// While the rules run, the thread that runs them (the program's main thread) is at a
// real-time class, which root may set, and says so once on standard output; stopped, and
// with --priority=normal throughout, it is at normal priority.
TEST_F(EndToEnd, TheRulesRunAtRealTimePriorityAndStoppedAtNormal) {
  if (geteuid() != 0) GTEST_SKIP() << "a real-time class needs root (or RealtimeKit)";
  const fs::path out = makeTempDir() / "out.txt";
  for (const bool normal : {false, true}) {
    SCOPED_TRACE(normal ? "--priority=normal" : "raised");
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    relaunch(fd, -1,
             normal ? std::vector<std::string>{"--priority=normal"} : std::vector<std::string>{});
    close(fd);
    EXPECT_EQ(sched_getscheduler(pid) & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
    holdBThroughADownRule();
    EXPECT_EQ(sched_getscheduler(pid) & ~SCHED_RESET_ON_FORK, normal ? SCHED_OTHER : SCHED_FIFO)
        << (normal ? "--priority=normal" : "raised");
    hold({XK_a, XK_w});
    ASSERT_EQ(indicatorBecomes(0xFF0000u), 0xFF0000u);
    EXPECT_EQ(sched_getscheduler(pid) & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
    const std::string said = readFileBytes(out);
    const std::string line =
        "pixelpress: the rules run at real-time priority 10 (SCHED_FIFO, set by the program)\r\n";
    if (normal)
      EXPECT_EQ(said.find("priority"), std::string::npos) << said;
    else
      EXPECT_NE(said.find(line), std::string::npos) << said;
    // Stopping leaves B held; closing releases it, so that the next program's press of B is a
    // press and not a key the server already holds down.
    x.closeWindow();
    EXPECT_EQ(waitForExit(), 0);
    EXPECT_FALSE(x.keyIsDown(XK_b));
  }
}

TEST_F(EndToEnd, ASignalWhileTheSaveDialogIsOpenReleasesTheHeldKeyAndEnds) {
  holdBThroughADownRule();
  click(saveButton);
  ASSERT_NE(x.waitWindow("Save As"), 0u) << "no save dialog";
  sleepMs(500);
  focusReceiver();
  const auto sent = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  EXPECT_TRUE(receives(XK_b, KeyRelease)) << "the held key stayed down";
  EXPECT_EQ(waitForExit(), 0);
  // A dialog that held the request up would hold it until closed; a busy machine may take a
  // second or so.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2500));
  EXPECT_FALSE(x.keyIsDown(XK_b));
}

// Users load their rules through the dialog before anything else, and the chooser changes
// process-wide handlers when it first opens: the window's connection is killed in a fresh
// program, after a dialog was opened and cancelled, and while the save dialog is open; and
// the chooser's own connection is killed (xkill on the dialog), the window's still working.
TEST_F(EndToEnd, KillingTheWindowsConnectionReleasesTheHeldKeyAndEndsWithOne) {
  enum class Dialog { Never, Before, During, Killed };
  for (Dialog dialog : {Dialog::Never, Dialog::Before, Dialog::During, Dialog::Killed}) {
    SCOPED_TRACE(dialog == Dialog::Never    ? "no dialog"
                 : dialog == Dialog::Before ? "after one"
                 : dialog == Dialog::During ? "during one"
                                            : "the dialog's own connection");
    const fs::path log = makeTempDir() / "stderr.txt";
    relaunchLoggingErrors(log);
    if (dialog == Dialog::Before) openAndCancel(loadButton, "Load item");
    holdBThroughADownRule();
    Window chooser = 0;
    if (dialog == Dialog::During || dialog == Dialog::Killed) {
      click(saveButton);
      chooser = x.waitWindow("Save As");
      ASSERT_NE(chooser, 0u) << "no save dialog";
      sleepMs(500);
    }
    focusReceiver();
    // As xkill or a window manager's force quit does.
    XKillClient(x.display, dialog == Dialog::Killed ? chooser : x.program);
    XSync(x.display, False);
    EXPECT_TRUE(receives(XK_b, KeyRelease)) << "the held key stayed down";
    EXPECT_EQ(waitForExit(), 1);
    EXPECT_FALSE(x.keyIsDown(XK_b));
    const std::string said = readFile(log);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("released"), std::string::npos) << said;
    EXPECT_NE(said.find(dialog == Dialog::Killed ? "file dialog's" : "window's"), std::string::npos)
        << said;
    closeDialogs();
  }
}

TEST_F(EndToEnd, SigtermInsideALongPassOfTapsEndsBeforeThePassWould) {
  // New rules tap on the black corner (0, 0): the first pass waits 25 ms for each.
  for (int i = 0; i < 240; ++i) x.click(newButton, 10);
  sleepMs(300);
  focusReceiver();
  hold({XK_a, XK_r});  // the first pass has begun and lasts about 6 s
  EXPECT_EQ(indicatorBecomes(0x00FF00u), 0x00FF00u);
  const auto sent = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  EXPECT_EQ(xdriver::waitForExit(pid, 10000), 0);
  pid = 0;
  // Well before the pass's end, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2500));
}

TEST_F(EndToEnd, ClicksDuringTheSaveDialogWaitAndRunAfterIt) {
  click(saveButton);
  const Window first = x.waitWindow("Save As");
  ASSERT_NE(first, 0u) << "no save dialog";
  sleepMs(500);
  click(saveButton);  // "S" again, and "New", while the dialog is open
  click(newButton);
  XSetInputFocus(x.display, first, RevertToParent, CurrentTime);
  sleepMs(200);
  tap(XK_Escape);
  // The queued "S" opens a second dialog after the first one closed.
  bool closed = false;
  for (int i = 0; i < 300 && !closed; ++i) {
    sleepMs(10);
    closed = x.findWindow("Save As") == 0;
  }
  const Window second = x.waitWindow("Save As");
  ASSERT_NE(second, 0u) << "the \"S\" clicked during the dialog was lost";
  sleepMs(500);
  XSetInputFocus(x.display, second, RevertToParent, CurrentTime);
  sleepMs(200);
  tap(XK_Escape);
  sleepMs(300);
  // The queued "New" made a rule: A+R starts the run.
  focusReceiver();
  hold({XK_a, XK_r});
  EXPECT_EQ(indicatorBecomes(0x00FF00u), 0x00FF00u)
      << "the \"New\" clicked during the dialog was lost";
}

// "New", the red check box and "Mod" clicked during the dialog run in that order after it:
// "New" shows the new rule (red box checked), the click clears it, "Mod" stores that.
TEST_F(EndToEnd, ClicksDuringTheSaveDialogRunInTheirOrder) {
  click(saveButton);
  ASSERT_NE(x.waitWindow("Save As"), 0u) << "no save dialog";
  sleepMs(500);
  click(newButton);
  const std::vector<unsigned long> before = x.pixelsOf(rCheckBox);
  click(rCheckBox);
  EXPECT_NE(x.pixelsOf(rCheckBox), before) << "the box did not show its click at once";
  click(modButton);
  ASSERT_TRUE(escapeFrom("Save As"));
  sleepMs(300);
  const std::vector<std::string> lines = savedLines("order.txt");
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[9], "0") << "Rcheck: the red box was toggled before \"New\" showed the rule";
  EXPECT_EQ(lines[12], "1");  // Gcheck
  EXPECT_EQ(lines[17], "2");  // rgbChecksum
}

// The close box clicked while a dialog is open waits for the dialog, then ends the program.
TEST_F(EndToEnd, TheCloseBoxDuringAFileDialogEndsTheProgramAfterIt) {
  openAndCancel(saveButton, "Save As");  // the chooser has been opened once before
  click(saveButton);
  ASSERT_NE(x.waitWindow("Save As"), 0u) << "no save dialog";
  sleepMs(500);
  x.closeWindow();
  sleepMs(300);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the program ended under its dialog";
  ASSERT_TRUE(escapeFrom("Save As"));
  EXPECT_EQ(waitForExit(), 0) << "the close request was lost";
}

// A long pass holds the clicks on "L" and on a drop-down list; then the list opens, and the
// dialog after it must not open under the list's grab of the keyboard and pointer.
TEST_F(EndToEnd, AListOpenedWhileADialogIsQueuedDoesNotFreezeTheDesktop) {
  openAndCancel(loadButton, "Load item");
  for (int i = 0; i < 60; ++i) x.click(newButton, 10);  // 60 taps: a first pass of 1.5 s
  sleepMs(300);
  focusReceiver();
  x.press(XK_a, true);
  x.press(XK_r, true);
  XSync(x.display, False);
  sleepMs(150);  // the pass has begun
  x.press(XK_a, false);
  x.press(XK_r, false);
  click(loadButton);
  click(keyCombo);
  ASSERT_NE(x.waitWindow("Load item", 5000), 0u) << "no load dialog";
  sleepMs(500);
  EXPECT_TRUE(escapeFrom("Load item")) << "the dialog took no keys: the desktop is frozen";
  sleepMs(300);
  hold({XK_a, XK_w});
  EXPECT_EQ(indicatorBecomes(0xFF0000u), 0xFF0000u) << "the program no longer reacts";
}

TEST_F(EndToEnd, RulesKeepRunningWhileADropDownListIsOpen) {
  holdBThroughADownRule();
  x.click(ruleCombo);  // the list opens and stays open
  sleepMs(300);
  EXPECT_TRUE(x.keyIsDown(XK_b));
  paintProbe(255, 255, 255);
  bool released = false;
  for (int i = 0; i < 100 && !released; ++i) {
    sleepMs(10);
    released = !x.keyIsDown(XK_b);
  }
  EXPECT_TRUE(released) << "the rule was not evaluated while the list was open";
  tap(XK_Escape);  // closes the list
  sleepMs(150);
  x.closeWindow();
  EXPECT_EQ(waitForExit(), 0);
}

TEST_F(EndToEnd, TheWindowOpensCentredOnThePrimaryMonitor) {
  // Two monitors side by side on the 1920 x 1080 screen, the primary on either side.
  struct Case {
    const char* monitors;
    int clientX;
  };
  const Case cases[] = {
      {"xrandr --setmonitor left 960/254x1080/286+0+0 none && "
       "xrandr --setmonitor '*right' 960/254x1080/286+960+0 none",
       960 + (960 - 180) / 2},
      {"xrandr --setmonitor '*left' 960/254x1080/286+0+0 none && "
       "xrandr --setmonitor right 960/254x1080/286+960+0 none",
       (960 - 180) / 2},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(std::system(c.monitors), 0) << "xrandr could not set the monitors";
    relaunch(-1);
    EXPECT_EQ(x.clientX, c.clientX) << c.monitors;
    EXPECT_EQ(x.clientY, (1080 - 140) / 2) << c.monitors;
    ASSERT_EQ(std::system("xrandr --delmonitor left && xrandr --delmonitor right"), 0);
  }
}

// The window manager's icon property holds the program's icon at 16, 32 and 48 pixels, the
// sizes the Windows build's icon and the desktop menu's icons are drawn at.
TEST_F(EndToEnd, TheWindowCarriesTheProgramsIcon) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(
      XGetWindowProperty(x.display, x.program, XInternAtom(x.display, "_NET_WM_ICON", False), 0,
                         1 << 20, False, XA_CARDINAL, &type, &format, &count, &after, &data),
      Success);
  // Format 32 comes back as longs: width, height, then the ARGB pixels of each image.
  const auto* values = reinterpret_cast<const unsigned long*>(data);
  std::vector<unsigned long> sizes;
  for (unsigned long i = 0; i + 2 <= count; i += 2 + values[i] * values[i + 1]) {
    sizes.push_back(values[i]);
    EXPECT_EQ(values[i], values[i + 1]) << "an icon that is not square";
    EXPECT_EQ(values[i + 2] & 0xFFFFFFFFul, 0xFF808890ul) << "the frame's corner";
  }
  if (data != nullptr) XFree(data);
  EXPECT_EQ(sizes, (std::vector<unsigned long>{16, 32, 48}));
}

// A game changes the screen's size while rules hold keys on both sides of the new edge.
TEST_F(EndToEnd, ScreenSizeChangesNeitherReleaseNorPressWrongly) {
  struct RestoreSize {
    xdriver::XDriver& x;
    ~RestoreSize() { x.setScreenSize(1920, 1080); }
  } restore{x};
  const fs::path log = makeTempDir() / "stderr.txt";
  relaunchLoggingErrors(log);
  x.makeWindow(1250, 690, 80, 40, 0x112233, false);  // under both rules' points
  x.makeWindow(1450, 750, 100, 100, 0x405060, false);
  openAndCancel(saveButton, "Save As");
  // Two "Down" rules on the window's colour: B at (1270, 700), N at (1300, 710).
  for (const auto& [px, py, keyEntry] : {std::tuple{1270, 700, 35}, std::tuple{1300, 710, 47}}) {
    click(newButton);
    XTestFakeMotionEvent(x.display, -1, px, py, CurrentTime);
    focusReceiver();
    hold({XK_a, XK_d, XK_c});
    x.choose(keyCombo, 0, keyEntry);
    x.choose(modeCombo, 0, 1);  // "Down"
    click(modButton);
  }
  focusReceiver();
  hold({XK_a, XK_r});
  ASSERT_EQ(indicatorBecomes(0x00FF00u), 0x00FF00u);
  sleepMs(100);
  ASSERT_TRUE(x.keyIsDown(XK_b));
  ASSERT_TRUE(x.keyIsDown(XK_n));

  ASSERT_TRUE(x.setScreenSize(1280, 720));
  EXPECT_TRUE(x.keyBecomes(XK_n, false)) << "a point off the screen reads as white";
  // B must stay down through the check of the screen's change reports (once a second).
  sleepMs(1800);
  EXPECT_TRUE(x.keyIsDown(XK_b)) << "a point still showing its colour was taken for white";

  ASSERT_TRUE(x.setScreenSize(1920, 1080));
  EXPECT_TRUE(x.keyBecomes(XK_n, true)) << "the point back on the screen was not read";
  EXPECT_TRUE(x.keyIsDown(XK_b));

  x.closeWindow();
  EXPECT_EQ(waitForExit(), 0);
  EXPECT_EQ(readFile(log).find("reported no change"), std::string::npos) << readFile(log);

  // Started on the small screen, which then grows: A+C reads the new area.
  ASSERT_TRUE(x.setScreenSize(1280, 720));
  launch();
  ASSERT_TRUE(x.setScreenSize(1920, 1080));
  XTestFakeMotionEvent(x.display, -1, 1500, 800, CurrentTime);
  // Until the program has taken the new size in: A+C again, for up to 5 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    hold({XK_a, XK_c});
  } while (x.colourOf(colourSwatch) != 0x405060u && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(x.colourOf(colourSwatch), 0x405060u) << "A+C in the grown area";
}

// The largest rule file there can be (100000 rules with long names, just under the size
// limit) takes seconds to load; a termination request made meanwhile ends the program then,
// not once the load is over.
TEST_F(EndToEnd, ATerminationRequestEndsALongLoad) {
  const fs::path file = makeTempDir() / "largest.txt";
  {
    std::ofstream out(file, std::ios::binary);
    const int rules = 100000;
    std::string rule = std::string(2600, 'n') + "\r\n";
    for (int field = 0; field < 16; ++field) rule += "0\r\n";
    out << rules << "\r\n";
    for (int i = 0; i < rules; ++i) out << rule;
    out << "0\r\n\r\n50\r\n";
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = xdriver::spawn({std::getenv("PIXELPRESS_BIN"), file.string()});
  sleepMs(300);
  kill(pid, SIGTERM);
  const int status = xdriver::waitForExit(pid, 2000);
  EXPECT_EQ(status, 0) << "-1: still loading two seconds after the request";
  if (status >= 0) pid = 0;
}

TEST_F(EndToEnd, TerminationSignalsAreCloseRequests) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (pid == 0) launch();
    kill(pid, sig);
    EXPECT_EQ(waitForExit(), 0) << "signal " << sig;
  }
}

}  // namespace
