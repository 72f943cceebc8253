#include "window/runcontrol.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/trace.h"
#include "desktop/desktop.h"
#include "desktop/priority.h"
#include "rules/keystring.h"
#include "toolkit/toolkit.h"
#include "window/command_line.h"
#include "window/editor.h"
#include "window/file_buttons.h"
#include "window/keytable.h"
#include "window/layout.h"

int running = 0;
int timerHz = kStoppedHz;

namespace {

// How long a key the rules sent takes to reach its window, with room to spare (0.1 to 0.6 ms
// on a quiet machine).
constexpr int kKeyOnItsWayMs = 2;

// The running ticks left whose pass waits for the last pass's key (see passPutOff).
int passesPutOff = 0;

using HotKey::kA, HotKey::kC, HotKey::kD, HotKey::kR, HotKey::kW;

// The hot keys as one tick sees them. A key counts when it is down or was pressed since the
// previous tick: when the tick is over, the presses of the keys it did not ask about are
// dropped, so an R typed minutes before an A, or while a dialog was open, starts nothing.
class HotKeys {
 public:
  HotKeys() = default;
  HotKeys(const HotKeys&) = delete;
  HotKeys& operator=(const HotKeys&) = delete;
  ~HotKeys() {
    for (int code : HotKey::kAll)
      if (!asked(code)) forgetKeyPress(code);
  }
  bool down(int code) {
    asked_[static_cast<std::size_t>(code)] = true;
    return isKeyDown(code);
  }

 private:
  bool asked(int code) const { return asked_[static_cast<std::size_t>(code)]; }
  std::array<bool, 256> asked_{};
};

// Where the user points, asked once a tick for both captures. Nothing is captured when it
// cannot be told (pointing declined).
class Pointer {
 public:
  std::optional<ScreenPoint> at() {
    if (!asked_) at_ = cursorPosition();
    asked_ = true;
    return at_;
  }

 private:
  bool asked_ = false;
  std::optional<ScreenPoint> at_;
};

void captureCursor(Pointer& pointer) {
  const std::optional<ScreenPoint> p = pointer.at();
  if (!p) return;
  setText(xField, toText(p->x));
  setText(yField, toText(p->y));
}

void captureColour(Pointer& pointer) {
  const std::optional<ScreenPoint> at = pointer.at();
  if (!at) return;
  const ScreenPoint p = *at;
  const Rgb c = splitColour(readScreenPixel(p.x, p.y));
  setColour(colourSwatch, c.r, c.g, c.b);
  setColour(rSwatch, c.r, 0, 0);
  setColour(gSwatch, 0, c.g, 0);
  setColour(bSwatch, 0, 0, c.b);
  setText(rField, toText(c.r));
  setText(gField, toText(c.g));
  setText(bField, toText(c.b));
}

// The priority of the thread that runs the passes: raised for the run, unless the command line
// said otherwise, and given back when the run stops or the passes take more of a processor than
// a tool beside a game should.
class RunPriority {
 public:
  explicit RunPriority(bool allowed = true) : allowed_(allowed) {}

  void raise() {
    if (!allowed_) return;
    const PriorityGrant got = raiseRunPriority();
    held_ = got.kind != PriorityGrant::Kind::Normal;
    // What it got, once, and again only when that changes.
    if (got.what != said_) writeDiagnosticLine("pixelpress: the rules run at " + got.what);
    said_ = got.what;
    watch_.start(runThreadTimes());
  }

  void lower() {
    if (held_) lowerRunPriority();
    held_ = false;
  }

  bool held() const { return held_; }

  // At every running tick: a priority the system took back, or passes that overran, leave
  // the rest of the run at normal priority, with one line; the next start asks again.
  void giveBackIfOverrun() {
    if (!held_) return;
    const bool taken = runPriorityTakenBack();
    if (!taken && !watch_.overran(runThreadTimes())) return;
    lower();
    said_.clear();
    writeDiagnosticLine(
        std::string("pixelpress: the rules gave their raised priority back: ") +
        (taken ? "they ran too long without a pause"
               : "they took more than half a processor (too many rules for the rate?)") +
        "; they go on at normal priority until the run is started again");
  }

 private:
  bool allowed_;
  bool held_ = false;
  std::string said_;
  OverrunWatch watch_;
};
RunPriority runPriority;

// A rate that gives no timer does not start the run: a green indicator with nothing
// running, and the stop hot key dead, would be a failure shown as success.
void startRun() {
  const int hz = toInt(getText(timerField));
  if (tickPeriodMs(hz) == 0) return;
  running = 1;
  setControlCommandsRunning(true);
  showRunning();
  createTickTimer(hz);
  runPriority.raise();
}

void stopRun() {
  running = 0;
  runPriority.lower();
  setControlCommandsRunning(false);
  showStopped();
  createTickTimer(kStoppedHz);
}

// Ends the program from wherever the GUI thread is (a dialog, the middle of a pass), with
// every rule's key released first.
[[noreturn]] void endAtOnce(EndRequest why) {
  stopTickTimer();
  releaseAllKeys();
  if (why == EndRequest::WindowLost || why == EndRequest::DialogLost) {
    std::fprintf(stderr,
                 "pixelpress: the %s connection to the display was lost; every rule's key was "
                 "released\n",
                 why == EndRequest::WindowLost ? "window's" : "file dialog's");
    endProcess(kExitFailure);
  }
  endProcess(0);
}

// The desktop took back what the rules need (GNOME's screen cast ended): the run ends, with
// the one line that says why; true then. The desktop gone for good (its compositor ended)
// ends the program, status 1, with its own line and no other.
bool endRunIfDesktopEnded() {
  const std::string lost = desktopLost();
  if (!lost.empty()) {
    stopTickTimer();
    releaseAllKeys();
    writeErrorLine("pixelpress: " + lost + "; the program ends");
    endProcess(kExitFailure);
  }
  const std::string ended = desktopSessionEnded();
  if (ended.empty()) return false;
  stopRun();
  writeErrorLine("pixelpress: " + ended + "; the run was stopped");
  return true;
}

// The screen's picture stopped coming: no key stays held on a colour no one sees any more.
// The rules start afresh once it comes again (a "Down" rule presses on its colour).
void releaseKeysOfALostPicture() {
  keyStrings.visit([](KeyString& rule) {
    if (!holdsKey(rule)) return;
    releaseHeldKey(rule);
    rule.keystatus = KeyState::kIdle;
  });
}

// One line on standard error when the screen stops being readable, with why; none while it
// stays so; one when it can be read again.
void sayWhetherScreenReadable(bool readable) {
  static bool said = false;
  if (!readable && !said)
    writeErrorLine("pixelpress: the screen cannot be read (" + pixelPassUnreadableWhy() +
                   "); the rules wait, sending no key, until it can be read again");
  if (readable && said) writeErrorLine("pixelpress: the screen can be read again; the rules go on");
  said = !readable;
}

}  // namespace

bool evaluateRules() {
  // Reused from pass to pass: after the first passes the tick allocates nothing.
  static std::vector<ScreenPoint> points;
  points.clear();
  keyStrings.visit([](const KeyString& rule) { points.push_back({rule.x, rule.y}); });
  trace(TraceKind::PassStart, static_cast<std::int32_t>(points.size()));
  beginPixelPass(points.data(), points.size());
  const std::uint64_t sentBefore = keysSentByRules();
  bool statesChanged = false;
  bool quietOnTheSameScreen = true;
  keyStrings.visit([&statesChanged, &quietOnTheSameScreen](KeyString& rule) {
    // A screen that cannot be read (or stops being readable during the pass, while a tap
    // waits) shows nothing to act on: the rules left keep their states and send nothing.
    if (!pixelPassReadable()) return;
    const std::int32_t before = rule.keystatus;
    const std::uint64_t sent = keysSentByRules();
    const std::int32_t after = rule.func();
    if (after != before) statesChanged = true;
    // A rule that acted moved on, and the same pixel makes it send nothing more; one that
    // sent and stayed where it was (an "Up" rule, a key refused) or still owes a release
    // sends again. A tap's wait lets the screen change within the pass: the rules before it
    // saw it as it was, and the read after the wait took in the report of the change.
    if ((after == before && keysSentByRules() != sent) || after == KeyState::kReleaseOwed ||
        after == KeyState::kTapped)
      quietOnTheSameScreen = false;
    // A pass of many taps lasts seconds: a termination request must not wait for its end.
    if (endRequested()) endAtOnce(EndRequest::Terminate);
  });
  // A desktop that took back what the rules need (found during the pass) ends the run with
  // a line of its own instead.
  const bool readable = pixelPassReadable();
  if (!endRunIfDesktopEnded()) sayWhetherScreenReadable(readable);
  // Once a spell: no rule presses a key while the screen cannot be read.
  static bool releasedThisSpell = false;
  if (readable)
    releasedThisSpell = false;
  else if (!releasedThisSpell && pixelPassPictureLost()) {
    releaseKeysOfALostPicture();
    releasedThisSpell = true;
  }
  endPixelPass();
  trace(TraceKind::PassEnd, statesChanged ? 1 : 0);
  // A screen that stopped being readable during the pass left rules unevaluated.
  if (!readable) quietOnTheSameScreen = false;
  const bool sent = keysSentByRules() != sentBefore;
  passesPutOff = running != 0 && sent && statesChanged && quietOnTheSameScreen
                     ? kKeyOnItsWayMs * timerHz / 1000
                     : 0;
  return statesChanged;
}

void createTickTimer(int hz) {
  startTickTimer(hz);
  timerHz = hz;
  passesPutOff = 0;
}

namespace {

// The control commands that arrived since the last tick, as the hot keys they stand for.
struct Commands {
  bool point = false, colour = false, start = false, stop = false;

  static Commands taken() {
    Commands c;
    ControlCommand command;
    while (takeControlCommand(command)) {
      switch (command) {
        case ControlCommand::Point: c.point = true; break;
        case ControlCommand::PixelColour: c.colour = true; break;
        case ControlCommand::Start: c.start = true; break;
        case ControlCommand::Stop: c.stop = true; break;
      }
    }
    return c;
  }
};

// After a pass that sent a key and left every rule quiet on the same screen (a "Down" rule's
// press, a held key's release), the next pass would send nothing while the screen stays the
// same at the rules' points: at most it steps a press on to still held. While that key is on
// its way to its window, such a pass waits, and the program keeps off the processors the X
// server and the receiving window need just then: the ticks go on and poll the hot keys, a
// change at a rule's point brings the pass at once, and a press steps on to still held at
// the first tick after the wait. True when this tick's pass waits.
bool passPutOff(const DesktopMark& mark) {
  if (passesPutOff <= 0) return false;
  --passesPutOff;
  // Only where the desktop tells of a change between running ticks: Windows watches its
  // screen only while the ticks pause, and a running pass there is what looks.
  if (changeNotifierWhileRunning() < 0 || changedSince(mark, true) == kScreenChanged) {
    passesPutOff = 0;
    return false;
  }
  trace(TraceKind::PassPutOff, static_cast<std::int32_t>(keyStrings.count()));
  return true;
}

// A running tick; true when it changed nothing: no stop, no rule's state, nothing sent
// (the pass's keys and lines show in the desktop's mark). Commands other than stop mean
// nothing while running, as their hot keys do.
bool runningTick(const DesktopMark& mark) {
  if (endRunIfDesktopEnded()) return false;
  bool stop = Commands::taken().stop;
  {
    HotKeys keys;
    stop = (keys.down(kA) && keys.down(kW)) || stop;
  }
  if (stop) stopRun();
  // The ticks go on after a pass put off: a press is still to step on to still held.
  if (!stop && passPutOff(mark)) return false;
  const bool statesChanged = evaluateRules();
  runPriority.giveBackIfOverrun();
  return !stop && !statesChanged;
}

// A stopped tick; true when it did nothing, as when A is up.
bool stoppedTick() {
  const Commands commands = Commands::taken();
  HotKeys keys;
  const bool a = keys.down(kA);
  if (!a && !commands.point && !commands.colour && !commands.start) return !commands.stop;
  Pointer pointer;
  if ((a && keys.down(kD)) || commands.point) captureCursor(pointer);
  if ((a && keys.down(kC)) || commands.colour) captureColour(pointer);
  if (((a && keys.down(kR)) || commands.start) && !keyStrings.empty()) startRun();
  return false;
}

// After a tick that changed nothing, the next ones would do the same until a key or button
// event arrives or (running) the screen changes at a rule's point: the ticks pause until
// then. A change of the screen brings a tick at once; a key brings the tick its deadline
// would have brought, so that the hot keys are polled as if the ticks had never paused (a
// chord tapped within a few milliseconds is seen whole). Where the desktop cannot tell,
// every tick runs. change: what changed since the mark, as the tick's end found it. True when
// paused.
bool pauseWhileUnchanged(Change change, const DesktopMark& mark, bool pixels) {
  if (change != kUnchanged) return false;
  trace(TraceKind::Pause);
  return pauseTicks(changeNotifier(pixels), [mark, pixels] {
    switch (changedSince(mark, pixels)) {
      case kUnchanged: return PauseEnd::No;
      case kInputChanged: return PauseEnd::OnGrid;
      case kScreenChanged: break;
    }
    return PauseEnd::Now;
  });
}

// Running ticks that go on (an "Up" rule sends its release on every pass) react to a change
// of the screen at a rule's point as paused ones do: at once, not up to a period later at the
// next deadline. Input still waits for the grid.
void hurryOnScreenChange(Change change, const DesktopMark& mark) {
  hurryTicks(changeNotifierWhileRunning(), change == kScreenChanged,
             [mark] { return changedSince(mark, true) == kScreenChanged; });
}

}  // namespace

void onTick() {
  trace(TraceKind::Tick, running);
  const DesktopMark mark = desktopMark();
  const bool pixels = running != 0;
  if (!(running ? runningTick(mark) : stoppedTick())) return;
  // Asked once: what pausing and hurrying both go by.
  const Change change = changedSince(mark, pixels);
  if (pauseWhileUnchanged(change, mark, pixels)) return;
  // Only after a pass that moved no rule's state: a key pressed or released now sends its own
  // events back over the notifier while it is on its way, and waking for them would take a
  // processor from the X server and the receiving window just then. The tick after it keeps
  // its deadline, a period at most.
  if (pixels && running) hurryOnScreenChange(change, mark);
}

void forgetHotKeys() {
  for (int code : HotKey::kAll) forgetKeyPress(code);
}

void releaseAllKeys() {
  // Each key once, in the order the rules first name it: a second release of a key already
  // released changes nothing, and a list of 100000 rules shares at most 256 keys.
  std::array<bool, 256> released{};
  keyStrings.visit([&released](const KeyString& rule) {
    const auto vk = static_cast<std::size_t>(virtualKeyOf(rule.VKkey));
    if (released[vk]) return;
    released[vk] = true;
    releaseKeyOnExit(rule.VKkey);
  });
  flushKeyReleases();
}

bool dispatchEvent(const Event& event) {
  switch (event.kind) {
    case EventKind::Action:
      resumeTicks();  // the rules, the rate or the run may change
      passesPutOff = 0;
      if (event.source == ruleCombo)
        onRuleChosen();
      else if (event.source == newButton)
        onNew();
      else if (event.source == modButton)
        onMod();
      else if (event.source == delButton)
        onDel();
      else if (event.source == saveButton || event.source == loadButton) {
        // The rules wait while a file dialog is open: its work (the chooser, filling the list
        // after a load) is not theirs, and goes on at normal priority.
        const bool held = runPriority.held();
        runPriority.lower();
        if (event.source == saveButton)
          onSave();
        else
          onLoad();
        if (held && running != 0) runPriority.raise();
        // What was typed into the dialog or pressed while it was open is not a hot key.
        forgetHotKeys();
      }
      return true;
    case EventKind::Tick: onTick(); return true;
    case EventKind::Close: return false;
  }
  return true;
}

bool startUp(const DesktopOptions& desktop) {
  openTrace();
  runPriority = RunPriority(desktop.raisePriority);
  if (!openDesktop(desktop)) {
    const std::string problem = desktopProblem();
    std::fprintf(stderr, "pixelpress: %s\n",
                 problem.empty() ? noDisplayMessage().c_str() : problem.c_str());
    return false;
  }
  if (!openToolkit()) {
    std::fprintf(stderr, "pixelpress: %s\n", noDisplayMessage().c_str());
    return false;
  }
  for (const std::string& line : toolkitStartLines()) writeErrorLine(line);
  setEndHandler(endAtOnce);
  setWaitInterrupter(endRequested);  // a signal during the pointer overlay's wait
  setSystemLoopTickHandler(onTick);  // a window dragged on Windows: the rules go on
  forgetHotKeys();                   // presses made before start-up do not count
  buildMainWindow();
  fillVkNames();
  buildKeyList();
  createTickTimer(kStoppedHz);
  return true;
}

int runEventLoop() {
  while (dispatchEvent(waitEvent())) {
  }
  stopTickTimer();
  releaseAllKeys();
  return 0;
}

int runProgram(const std::string& ruleFile, const DesktopOptions& desktop) {
  if (!startUp(desktop)) return kExitFailure;
  if (!ruleFile.empty()) {
    loadRulesFrom(ruleFile);
    forgetHotKeys();  // nothing pressed while its message box was shown counts
  }
  return runEventLoop();
}
