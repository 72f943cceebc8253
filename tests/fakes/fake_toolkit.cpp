/*
 * Implements the toolkit functions on a FakeToolkit kept in memory, with controls as entries of a
 * vector and dialog answers taken from a queue. Nothing here blocks: held events arrive through
 * the nativeEvents function, and the timer functions store the tick, pause and hurry callbacks
 * instead of measuring time. resetFakeToolkit puts a new instance in place, so references, control
 * ids and the window handle obtained earlier must not be used after it.
 */
#include "fakes/fake_toolkit.h"

namespace {

// Hands out the pointer itself by reference, which lets resetFakeToolkit swap in a new toolkit
// while fakeToolkit keeps working for every caller.
std::unique_ptr<FakeToolkit>& instance() {
  static std::unique_ptr<FakeToolkit> toolkit = std::make_unique<FakeToolkit>();
  return toolkit;
}

bool validEntry(const FakeControl& c, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < c.items.size();
}

std::string showDialog(const std::string& title, const std::string& filter,
                       const std::string& extension) {
  FakeToolkit& t = fakeToolkit();
  t.dialogs.push_back(title + "|" + filter + "|" + extension);
  // The hook runs before the answer is taken, so it can still queue the answer for this very
  // dialog. With no answer queued the path is empty.
  if (t.whileDialogOpen) t.whileDialogOpen();
  if (t.dialogAnswers.empty()) return "";
  std::string path = t.dialogAnswers.front();
  t.dialogAnswers.pop_front();
  return path;
}

}  // namespace

FakeToolkit& fakeToolkit() {
  return *instance();
}
void resetFakeToolkit() {
  instance() = std::make_unique<FakeToolkit>();
  setEndHandler(nullptr);  // the event loop's, kept from the session before
}

bool openToolkit() {
  return fakeToolkit().displayAvailable;
}
std::vector<std::string> toolkitStartLines() {
  return {};
}

std::string noDisplayMessage() {
  return "no display";
}
ScreenSize primaryScreenSize() {
  return fakeToolkit().screen;
}

void createMainWindow(const std::string& title, int clientX, int clientY, int clientWidth,
                      int clientHeight) {
  FakeToolkit& t = fakeToolkit();
  t.title = title;
  t.clientX = clientX;
  t.clientY = clientY;
  t.clientWidth = clientWidth;
  t.clientHeight = clientHeight;
  t.windowCreated = true;
}

NativeWindow mainWindowHandle() {
  // The toolkit's own address serves as the handle: it is never null and stays the same until the
  // next reset.
  return &fakeToolkit();
}
void refreshFrame() {}

ControlId createControl(ControlKind kind, int x, int y, int width, int height,
                        const std::string& text) {
  FakeToolkit& t = fakeToolkit();
  FakeControl c{kind, x, y, width, height, cutControlText(text), {}};
  t.controls.push_back(c);
  // The id is the control's index in the vector, 0 for the first one, so entries must keep their
  // places for ids to stay good.
  return static_cast<ControlId>(t.controls.size() - 1);
}

void setText(ControlId c, const std::string& text) {
  fakeToolkit().control(c).text = cutControlText(text);
}
std::string getText(ControlId c) {
  return fakeToolkit().control(c).text;
}

void setColour(ControlId c, int red, int green, int blue) {
  FakeControl& control = fakeToolkit().control(c);
  control.coloured = true;
  control.red = red;
  control.green = green;
  control.blue = blue;
}

void setChecked(ControlId c, bool checked) {
  fakeToolkit().control(c).checked = checked;
}
bool isChecked(ControlId c) {
  return fakeToolkit().control(c).checked;
}

void listAdd(ControlId c, const std::string& text) {
  fakeToolkit().control(c).items.push_back(cutControlText(text));
}

void listRewrite(ControlId c, int index, const std::string& text) {
  FakeControl& control = fakeToolkit().control(c);
  if (validEntry(control, index))
    control.items[static_cast<std::size_t>(index)] = cutControlText(text);
}

void listRemove(ControlId c, int index) {
  FakeControl& control = fakeToolkit().control(c);
  if (!validEntry(control, index)) return;
  control.items.erase(control.items.begin() + index);
  // The selection follows its item, not its index: with 3 selected, removing 1 makes it 2,
  // removing 3 makes it -1 (none), and removing 5 leaves it at 3.
  if (control.selected == index)
    control.selected = -1;
  else if (control.selected > index)
    --control.selected;
}

void listClear(ControlId c) {
  FakeControl& control = fakeToolkit().control(c);
  control.items.clear();
  control.selected = -1;
}

void listSelect(ControlId c, int index) {
  FakeControl& control = fakeToolkit().control(c);
  // An index outside the list clears the selection instead of keeping the old one.
  control.selected = validEntry(control, index) ? index : -1;
}

int listSelected(ControlId c) {
  return fakeToolkit().control(c).selected;
}
int listCount(ControlId c) {
  return static_cast<int>(fakeToolkit().control(c).items.size());
}

std::string listText(ControlId c, int index) {
  const FakeControl& control = fakeToolkit().control(c);
  return validEntry(control, index) ? control.items[static_cast<std::size_t>(index)] : "";
}

// The functions a real toolkit gives the shared event loop (event_loop.cpp), which the
// tests run as the program does.

EventQueue& eventQueue() {
  return fakeToolkit().queue;
}

void handingOut(const Event&) {}

// The events the toolkit holds arrive when it handles them.
void handlePendingToolkitEvents() {
  FakeToolkit& t = fakeToolkit();
  if (!t.nativeEvents) return;
  // The function is taken out and the member cleared before the call, so it runs once and may
  // itself set nativeEvents for the next round. The explicit nullptr is needed because a
  // moved-from std::function has no specified content.
  std::function<void()> arrive = std::move(t.nativeEvents);
  t.nativeEvents = nullptr;
  arrive();
}

// With nothing queued and nothing held the scripted session is over: the window is closed.
void waitForToolkitEvents() {
  FakeToolkit& t = fakeToolkit();
  if (t.nativeEvents)
    handlePendingToolkitEvents();
  else
    t.queue.postClose();
}

void wakeToolkit() {}

// A start also drops the pause and hurry callbacks of the timer before it. The rate is a
// whole-number division, so a period of 66 gives 15, and periodMs must not be 0.
void startTicking(int periodMs, std::function<bool()> post) {
  FakeToolkit& t = fakeToolkit();
  // The rates the tests use (1, 15, 50, 1000) come back exactly from their periods.
  t.timerHz = 1000 / periodMs;
  t.timerStarts.push_back(t.timerHz);
  t.postTick = std::move(post);
  t.pausedUntil = nullptr;
  t.hurriedBy = nullptr;
}

void stopTicking() {
  FakeToolkit& t = fakeToolkit();
  t.timerHz = 0;
  t.postTick = nullptr;
  t.pausedUntil = nullptr;
  t.hurriedBy = nullptr;
}

bool pauseTicking(int, std::function<PauseEnd()> changed) {
  FakeToolkit& t = fakeToolkit();
  // Without a running timer there is nothing to pause; the callback is then dropped and the caller
  // told so.
  if (!t.postTick) return false;
  t.pausedUntil = std::move(changed);
  t.hurriedBy = nullptr;
  return true;
}

bool hurryTicking(int, bool changedAlready, std::function<bool()> changed) {
  FakeToolkit& t = fakeToolkit();
  // A pause outranks a hurry: while pausedUntil is set no hurry is accepted, and pauseTicking
  // clears one already stored.
  if (!t.postTick || t.pausedUntil || t.hurriedSinceDeadline) return false;
  t.hurriedBy = std::move(changed);
  if (changedAlready) {
    // The change is already known, so the caller's check is replaced by one that is true at once,
    // before betweenTicks runs.
    t.hurriedBy = [] { return true; };
    t.betweenTicks();
  }
  return true;
}

void resumeTicking() {
  fakeToolkit().pausedUntil = nullptr;
}

bool endRequested() {
  return fakeToolkit().terminateRequested;
}

void endProcess(int status) {
  // Throwing keeps the rule that this call does not return, while the test process lives on and
  // can read the status from the exception.
  throw FakeProcessEnd{status};
}

std::string saveFileDialog(const std::string& title, const std::string& filterName,
                           const std::string& extension) {
  return showDialog(title, filterName, extension);
}

std::string openFileDialog(const std::string& title, const std::string& filterName,
                           const std::string& extension) {
  return showDialog(title, filterName, extension);
}

void messageBox(const std::string& text) {
  fakeToolkit().messages.push_back(text);
}
