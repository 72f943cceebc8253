#include "window/runcontrol.h"

#include <cstdio>
#include <vector>

#include "common/text.h"
#include "desktop/desktop.h"
#include "rulefile/dialogs.h"
#include "rules/keystring.h"
#include "toolkit/event_queue.h"
#include "window/editor.h"
#include "window/keytable.h"
#include "window/layout.h"

int running = 0;
int timerHz = kStoppedHz;

namespace {

constexpr int kKeyA = 65, kKeyC = 67, kKeyD = 68, kKeyR = 82, kKeyW = 87;

void captureCursor() {
  const ScreenPoint p = cursorPosition();
  setText(xField, toText(p.x));
  setText(yField, toText(p.y));
}

void captureColour() {
  const ScreenPoint p = cursorPosition();
  const Rgb c = splitColour(readScreenPixel(p.x, p.y));
  setColour(colourSwatch, c.r, c.g, c.b);
  setColour(rSwatch, c.r, 0, 0);
  setColour(gSwatch, 0, c.g, 0);
  setColour(bSwatch, 0, 0, c.b);
  setText(rField, toText(c.r));
  setText(gField, toText(c.g));
  setText(bField, toText(c.b));
}

// A rate that gives no timer does not start the run: a green indicator with nothing
// running, and the stop hot key dead, would be a failure shown as success.
void startRun() {
  const int hz = toInt(getText(timerField));
  if (tickPeriodMs(hz) == 0) return;
  running = 1;
  showRunning();
  createTickTimer(hz);
}

void stopRun() {
  running = 0;
  showStopped();
  createTickTimer(kStoppedHz);
}

}  // namespace

void evaluateRules() {
  // Reused from pass to pass: after the first passes the tick allocates nothing.
  static std::vector<ScreenPoint> points;
  points.clear();
  keyStrings.visit([](const KeyString& rule) { points.push_back({rule.x, rule.y}); });
  beginPixelPass(points.data(), points.size());
  keyStrings.visit([](KeyString& rule) { rule.func(); });
  endPixelPass();
}

void createTickTimer(int hz) {
  startTickTimer(hz);
  timerHz = hz;
}

void onTick() {
  if (running) {
    if (isKeyDown(kKeyA) && isKeyDown(kKeyW)) stopRun();
    evaluateRules();
    return;
  }
  if (!isKeyDown(kKeyA)) return;
  if (isKeyDown(kKeyD)) captureCursor();
  if (isKeyDown(kKeyC)) captureColour();
  if (isKeyDown(kKeyR) && !keyStrings.empty()) startRun();
}

void releaseAllKeys() {
  keyStrings.visit([](const KeyString& rule) { releaseKeyOnExit(rule.VKkey); });
}

bool dispatchEvent(const Event& event) {
  switch (event.kind) {
    case EventKind::Action:
      if (event.source == ruleCombo)
        onRuleChosen();
      else if (event.source == newButton)
        onNew();
      else if (event.source == modButton)
        onMod();
      else if (event.source == delButton)
        onDel();
      else if (event.source == saveButton)
        onSave();
      else if (event.source == loadButton)
        onLoad();
      return true;
    case EventKind::Tick: onTick(); return true;
    case EventKind::Close: return false;
    case EventKind::Other: return true;
  }
  return true;
}

bool startUp() {
  if (!openDesktop() || !openToolkit()) {
    std::fprintf(stderr,
                 "pixelpress: cannot open the display (is DISPLAY set to a running X server? "
                 "Under Wayland, XWayland provides one)\n");
    return false;
  }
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

int runProgram() {
  return startUp() ? runEventLoop() : 1;
}
