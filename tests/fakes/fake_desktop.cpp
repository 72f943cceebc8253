/*
 * Implements the desktop functions over one in-memory FakeDesktop that a test fills in and
 * inspects. Screen reads come from a timeline of colours per pixel, judged at the virtual time
 * nowMs. beginPixelPass fetches its points in one go, later reads are answered from those values,
 * and a pass gone stale is fetched again by the next call that needs it. Key events and lines are
 * recorded in order, and their count is what desktopMark and changedSince compare.
 */
#include "fakes/fake_desktop.h"

#include <algorithm>
#include <cstdio>

FakeDesktop& fakeDesktop() {
  static FakeDesktop desktop;
  return desktop;
}

void FakeDesktop::setPixel(int x, int y, Colour colour, std::int64_t fromMs) {
  auto& changes = pixels[{x, y}];
  // upper_bound places a change behind those of the same time, so of two colours set for one
  // moment the later call wins, and the list stays sorted for pixelAt.
  auto at = std::upper_bound(changes.begin(), changes.end(), fromMs,
                             [](std::int64_t t, const auto& change) { return t < change.first; });
  changes.insert(at, {fromMs, colour});
}

Colour FakeDesktop::pixelAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= screenWidth || y >= screenHeight) return 0xFFFFFFFF;
  auto it = pixels.find({x, y});
  Colour colour = background;
  if (it == pixels.end()) return colour;
  for (const auto& [from, c] : it->second) {
    // The first change still to come ends the search: with changes at 0 and 100 and nowMs at 50,
    // the colour from 0 stands.
    if (from > nowMs) break;
    colour = c;
  }
  return colour;
}

bool openDesktop(const DesktopOptions&) {  // one desktop here
  return fakeDesktop().screenAvailable;
}

std::string desktopProblem() {
  return {};
}

bool takeControlCommand(ControlCommand& command) {
  FakeDesktop& d = fakeDesktop();
  if (d.commands.empty()) return false;
  command = d.commands.front();
  d.commands.erase(d.commands.begin());
  return true;
}

void setWaitInterrupter(bool (*)()) {}

void setControlCommandsRunning(bool running) {
  fakeDesktop().controlRunning = running;
}

bool sendControlCommand(ControlCommand command, std::string&) {
  fakeDesktop().commands.push_back(command);
  return true;
}

namespace {

void fetchPass(FakeDesktop& d) {
  ++d.passFetches;
  d.passReadable = !d.locked();
  if (!d.passReadable) {
    d.pass.fetched();
    return;
  }
  const std::vector<ScreenPoint>& points = d.pass.points();
  for (std::size_t i = 0; i < points.size(); ++i)
    d.pass.values()[i] = d.screenAvailable ? d.pixelAt(points[i].x, points[i].y) : 0xFFFFFFFF;
  d.pass.fetched();
}

}  // namespace

void beginPixelPass(const ScreenPoint* points, std::size_t count) {
  FakeDesktop& d = fakeDesktop();
  // With batching off no pass begins here, so reads go to the screen singly and count in
  // pixelReads.
  if (!d.batching) return;
  d.pass.begin(points, count);
  fetchPass(d);
}

void endPixelPass() {
  fakeDesktop().pass.end();
}

bool pixelPassReadable() {
  FakeDesktop& d = fakeDesktop();
  if (!d.batching) return true;
  // Fetching a stale pass first makes the answer describe the screen as it is now, not as it was
  // before the last wait.
  if (d.pass.active() && d.pass.stale()) fetchPass(d);
  return d.passReadable;
}

std::string pixelPassUnreadableWhy() {
  return pixelPassReadable() ? std::string() : fakeDesktop().unreadableWhy;
}

std::string desktopLost() {
  return fakeDesktop().lost;
}

bool pixelPassPictureLost() {
  return !pixelPassReadable() && fakeDesktop().pictureLost;
}

Colour readScreenPixel(int x, int y) {
  FakeDesktop& d = fakeDesktop();
  if (d.pass.active()) {
    if (d.pass.stale()) fetchPass(d);
    const std::size_t i = d.pass.find(x, y);
    // A point the pass does not hold falls through to a single read below.
    if (i != PixelPass::kNotInPass) return d.pass.values()[i];
  }
  ++d.pixelReads;
  return d.screenAvailable ? d.pixelAt(x, y) : 0xFFFFFFFF;
}

std::optional<ScreenPoint> cursorPosition() {
  return fakeDesktop().cursor;
}

bool isKeyDown(int code) {
  FakeDesktop& d = fakeDesktop();
  d.keyQueries.push_back(code);
  // The tap is erased before the held keys are looked at, so one query uses it up even when the
  // key is also held.
  const bool tapped = d.keysTapped.erase(code) > 0;
  return tapped || d.keysHeld.count(code) > 0;
}

bool sendKeyInput(int code, bool release) {
  FakeDesktop& d = fakeDesktop();
  if (d.keysRefused) return false;
  // The low byte of the code is what gets recorded: 321 (0x141) is stored as 65 (0x41).
  d.keys.push_back({d.nowMs, code & 0xFF, release, false});
  return true;
}

void forgetKeyPress(int code) {
  fakeDesktop().keysTapped.erase(code);
}

void releaseKeyOnExit(int code) {
  FakeDesktop& d = fakeDesktop();
  d.keys.push_back({d.nowMs, code & 0xFF, true, true});
  ++d.unflushedReleases;
}

void flushKeyReleases() {
  FakeDesktop& d = fakeDesktop();
  d.unflushedReleases = 0;
  ++d.releaseFlushes;
}

// The lines go to standard output as the real backends write them, so tests capture them.
void writeErrorLine(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
}

void writeDiagnosticLine(const std::string& text) {
  const std::string line = text + "\r\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  FakeDesktop& d = fakeDesktop();
  d.lines.push_back({d.keys.size(), text});
}

DesktopMark desktopMark() {
  FakeDesktop& d = fakeDesktop();
  d.keysHeldAtMark = d.keysHeld;
  d.keysTappedAtMark = d.keysTapped;
  return {0, d.keys.size() + d.lines.size()};
}

int changeNotifier(bool) {
  return fakeDesktop().watchable ? 0 : -1;
}

int changeNotifierWhileRunning() {
  return fakeDesktop().watchable ? 0 : -1;
}

Change changedSince(const DesktopMark& mark, bool pixels) {
  FakeDesktop& d = fakeDesktop();
  if (!d.watchable) return kScreenChanged;
  if (pixels) {
    // Without valid fetched values there is nothing to compare with, so the screen counts as
    // changed and no change can be missed.
    if (!d.pass.valid()) return kScreenChanged;
    const std::vector<ScreenPoint>& points = d.pass.points();
    for (std::size_t i = 0; i < points.size(); ++i)
      if (d.pixelAt(points[i].x, points[i].y) != d.pass.values()[i]) return kScreenChanged;
  }
  // Two key events and one line before the mark make sent 3; one more of either makes 4 and counts
  // as input. A command still waiting counts too, even if it arrived before the mark.
  const bool input = d.keysHeld != d.keysHeldAtMark || d.keysTapped != d.keysTappedAtMark ||
                     !d.commands.empty() || d.keys.size() + d.lines.size() != mark.sent;
  return input ? kInputChanged : kUnchanged;
}

void waitMs(int ms) {
  FakeDesktop& d = fakeDesktop();
  if (ms < 0) return;
  // The clock moves before the hook runs, so whileWaiting sees the time at which the wait ends. A
  // wait of 0 still marks the pass and runs the hook; a negative one does neither.
  d.nowMs += ms;
  d.pass.waited();
  if (d.whileWaiting) d.whileWaiting();
}

std::string desktopSessionEnded() {
  FakeDesktop& d = fakeDesktop();
  std::string why;
  why.swap(d.sessionEnd);
  return why;
}

void addWindowButtons(NativeWindow window, int kind) {
  fakeDesktop().windowButtons.emplace_back(window, kind);
}

PriorityGrant raiseRunPriority() {
  FakeDesktop& d = fakeDesktop();
  ++d.priorityRaises;
  // A Normal grant holds nothing, so a later lowerRunPriority returns early and counts no
  // lowering.
  d.priorityHeld = d.grant.kind != PriorityGrant::Kind::Normal;
  return d.grant;
}

void lowerRunPriority() {
  FakeDesktop& d = fakeDesktop();
  if (!d.priorityHeld) return;
  d.priorityHeld = false;
  ++d.priorityLowerings;
}

bool runPriorityTakenBack() {
  FakeDesktop& d = fakeDesktop();
  const bool taken = d.priorityTakenBack;
  d.priorityTakenBack = false;
  // A priority taken back is no longer held, so lowerRunPriority does not count giving it back as
  // well.
  if (taken) d.priorityHeld = false;
  return taken;
}

ThreadTimes runThreadTimes() {
  const FakeDesktop& d = fakeDesktop();
  return {d.nowMs * 1000, d.cpuMs * 1000};
}
