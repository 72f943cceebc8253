// The GNOME desktop's screen and keys: the passes read the streams' newest frames (a screen of
// streams, remote/screen.h), the keys go to the remote desktop session (remote/keys.h, NumLock
// as the session tells it); the window, its hot keys and its frame stay on XWayland, in the X11
// session. The monitors are cast afresh when they change.
// A monitor's cast costs GNOME a copy of the whole monitor at every frame it paints, which
// slows the whole desktop while anything on it moves: while the rules run, GNOME casts only
// areas around their points (the planner's boxes), cast afresh when the points leave them. The
// hot keys' pointer and colour, wanted while the rules are stopped and anywhere on the screen,
// bring the monitors' cast back. PIXELPRESS_GNOME_CAST=monitors keeps the monitors' cast
// throughout (the benchmarks compare the two).
// Not supported: the pointer's position before it first moved over a cast monitor (then
// XWayland's is given).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "common/trace.h"
#include "desktop/desktops.h"
#include "desktop/gnome/gnome.h"
#include "desktop/remote/compositor.h"
#include "desktop/remote/screen.h"

namespace {

// A cast that could not be made is tried again this much later.
constexpr auto kRecastInterval = std::chrono::seconds(2);
// A new cast's first frames, and the judgement of a cast's end, are waited for this long:
// meanwhile a pass would find the screen unreadable, and say so, for a moment.
constexpr auto kCastSettles = std::chrono::seconds(1);

// Polls until done() or kCastSettles passed.
template <class Done>
void waitUntil(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + kCastSettles;
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool sessionsHold() {
  return gnomeSessionsLost().empty();
}

constexpr RemoteSession kSession = {sendGnomeInput, syncGnomeInput, gnomeNumLockOn};

// Whether the passes' points are cast as areas (else the monitors stay cast).
bool areaCastsWanted() {
  static const bool wanted = [] {
    const char* cast = std::getenv("PIXELPRESS_GNOME_CAST");
    return cast == nullptr || std::strcmp(cast, "monitors") != 0;
  }();
  return wanted;
}

struct GnomeDesktop {
  RemoteKeys keys;

  std::vector<GnomeStream> streams;           // what is cast now: the monitors, or areas
  std::vector<Area> monitors;                 // where the monitors lie, as their last cast said
  bool areasRefused = false;                  // GNOME would not cast areas: the monitors serve
  int areaFailures = 0;                       // area casts that failed in a row
  std::vector<Area> areas;                    // the areas cast; empty while the monitors are
  std::uint64_t castFor = ~std::uint64_t{0};  // the monitor changes the monitors' cast was made for
  std::chrono::steady_clock::time_point lastCast;
  bool castFailed = false;
  std::string castProblem;  // why the last cast failed
  // Since when the streams have sent no frames though they should (stalled), if they have not.
  std::optional<std::chrono::steady_clock::time_point> stalledSince;
  std::vector<ScreenPoint> points;  // the pass's, for the areas
  bool inPass = false;
  StreamScreen screen{sessionsHold};
};

GnomeDesktop desktop;

// Reads the streams just cast; a stalled cast's new streams are not waited for: they may stall
// too, and the ticks and hot keys must not wait meanwhile.
void readCast(bool wait) {
  GnomeDesktop& d = desktop;
  if (d.castFailed) d.streams.clear();
  std::vector<StreamSource> sources;
  for (const GnomeStream& s : d.streams) sources.push_back(s.source());
  readStreams(sources);
  d.screen.streamsReplaced();
  if (!d.streams.empty() && wait) waitUntil(streamsImaged);
}

// Our streams end before GNOME's cast does, so that none of them sees its producer go.
void castMonitorsNow(bool wait) {
  GnomeDesktop& d = desktop;
  readStreams({});
  d.castFor = gnomeMonitorChanges();
  d.castProblem.clear();
  d.areas.clear();
  d.castFailed = !castMonitors(d.streams, d.castProblem);
  d.monitors.clear();
  if (!d.castFailed)
    for (const GnomeStream& m : d.streams) d.monitors.push_back(m.layout);
  readCast(wait);
}

// The areas around the pass's points; where they cannot be cast, the monitors meanwhile. Where
// GNOME will not cast areas though it casts the monitors (kAreaTries times in a row: a busy
// compositor that let one call time out is not a refusal), the monitors serve from then on.
constexpr int kAreaTries = 3;
void castAreasNow(bool wait) {
  GnomeDesktop& d = desktop;
  std::vector<Area> areas = castAreasFor(d.points, d.monitors);
  if (areas.empty()) return;  // no point on a monitor: what is cast serves
  d.castProblem.clear();
  readStreams({});
  d.castFailed = !castAreas(areas, d.streams, d.castProblem);
  d.areas = d.castFailed ? std::vector<Area>() : std::move(areas);
  if (d.castFailed && gnomeSessionsLost().empty()) {
    castMonitorsNow(wait);
    if (!d.castFailed) d.areasRefused = ++d.areaFailures >= kAreaTries;
    return;
  }
  d.areaFailures = 0;
  readCast(wait);
}

// Whether (x, y) lies on a monitor but outside every area cast.
bool outsideTheAreas(int x, int y) {
  const GnomeDesktop& d = desktop;
  if (d.areas.empty()) return false;
  const ScreenPoint p{x, y};
  for (const Area& a : d.areas)
    if (a.contains(p)) return false;
  for (const Area& m : d.monitors)
    if (m.contains(p)) return true;
  return false;
}

// Whether areas copy much less than those cast (fewer points, or points closer together):
// worth casting afresh, though the areas cast still hold every point.
bool muchLess(const std::vector<Area>& planned, const std::vector<Area>& cast) {
  std::size_t plannedPixels = 0, castPixels = 0;
  for (const Area& a : planned) plannedPixels += a.pixels();
  for (const Area& a : cast) castPixels += a.pixels();
  return planned.size() < cast.size() || plannedPixels * 2 < castPixels;
}

// Cast afresh when due: the monitors when they changed; a cast that failed now and then, and
// so is one whose streams stalled (their links gone with PipeWire's session manager: new
// streams are linked once it is back). A pass's points are cast as areas when some lie
// outside the areas cast.
void castWhenDue(const ScreenPoint* points, std::size_t count) {
  GnomeDesktop& d = desktop;
  const std::uint64_t changes = gnomeMonitorChanges();
  const auto now = std::chrono::steady_clock::now();
  const bool stalled = !d.streams.empty() && streamsStalled(kRecastInterval);
  if (!stalled)
    d.stalledSince.reset();
  else if (!d.stalledSince)
    d.stalledSince = now;
  const bool recastStalled =
      stalled && now - *d.stalledSince >= kRecastInterval && now - d.lastCast >= kRecastInterval;
  if (!gnomeSessionsLost().empty()) return;
  const bool wantAreas = areaCastsWanted() && !d.areasRefused;
  const bool samePoints =
      count == d.points.size() && std::equal(points, points + count, d.points.begin());
  if (wantAreas && !samePoints) d.points.assign(points, points + count);
  if (changes != d.castFor || d.castFailed || recastStalled) {
    if (d.castFailed && now - d.lastCast < kRecastInterval) return;
    d.lastCast = now;
    if (changes != d.castFor || d.monitors.empty() || !wantAreas) castMonitorsNow(!recastStalled);
    if (wantAreas && !d.castFailed) castAreasNow(!recastStalled);
    return;
  }
  const bool areasCast = !d.areas.empty();
  if (!wantAreas || (areasCast && samePoints)) return;
  // Areas that could not be cast are tried again now and then, the monitors serving meanwhile.
  if (d.areaFailures > 0 && now - d.lastCast < kRecastInterval) return;
  if (!areasCast || !areasCover(d.areas, d.points, d.monitors) ||
      muchLess(castAreasFor(d.points, d.monitors), d.areas)) {
    d.lastCast = now;
    castAreasNow(true);
  }
}

// The monitors cast again, for what lies outside the areas.
void castMonitorsForAPoint() {
  desktop.lastCast = std::chrono::steady_clock::now();
  castMonitorsNow(true);
}

}  // namespace

namespace gnomeroles {

// A point read outside a pass and outside the areas cast (a hot key's colour, read while
// stopped) brings the monitors' cast back; a pass's own points were cast for as it began.
Colour readScreenPixel(int x, int y) {
  if (!desktop.inPass && outsideTheAreas(x, y)) castMonitorsForAPoint();
  return desktop.screen.read(x, y);
}

void beginPixelPass(const ScreenPoint* points, std::size_t count) {
  waitUntil([] { return !gnomeCastEndPending(); });
  castWhenDue(points, count);
  desktop.inPass = true;
  desktop.screen.begin(points, count);
}

void endPixelPass() {
  desktop.inPass = false;
  desktop.screen.end();
}

// The pointer's place comes beside the frames, of a monitor's stream only (an area's says
// where it is only while it is inside): the monitors are cast for it.
bool pointer(std::optional<ScreenPoint>& at) {
  if (!desktop.areas.empty() && !desktop.inPass) castMonitorsForAPoint();
  return StreamScreen::pointer(at);
}

bool pixelPassReadable() {
  return desktop.screen.readable();
}

void waited() {
  desktop.screen.waited();
}

bool watchable() {
  return true;
}

int changeNotifier(bool pixels) {
  return pixels ? gnomeWakeFd() : -1;
}

// The screen cast's frames arrive whether the ticks run or pause.
int changeNotifierWhileRunning() {
  return gnomeWakeFd();
}

TraceCause changed() {
  takeGnomeWakes();
  return desktop.screen.changed(!gnomeSessionsLost().empty() ||
                                gnomeMonitorChanges() != desktop.castFor);
}

// Once: the run ends, and no key stays down (remote/keys.h).
std::string sessionEnded() {
  RemoteKeys& keys = desktop.keys;
  return keys.ended() ? std::string()
                      : keys.sessionsEnded(kSession, gnomeSessionsLost(), gnomeKeysLost());
}

bool sendKeyInput(int code, bool release) {
  return desktop.keys.sendInput(kSession, code, release, gnomeKeysLost());
}

void releaseKeyOnExit(int code) {
  desktop.keys.releaseOnExit(kSession, code, gnomeKeysLost());
}

void flushKeyReleases() {
  syncGnomeInput();
}

std::uint64_t inputsSent() {
  return desktop.keys.sent();
}

const ScreenRole& screen() {
  static const ScreenRole role = {
      readScreenPixel,
      beginPixelPass,
      endPixelPass,
      pixelPassReadable,
      StreamScreen::unreadableWhy,  // the streams'
      waited,
      pointer,  // the streams' cursor metadata
      watchable,
      changeNotifier,
      changeNotifierWhileRunning,
      changed,
      sessionEnded,
      nullptr,  // a plain wait: the frames arrive on PipeWire's thread
      StreamScreen::pictureLost,
      StreamScreen::desktopLost,
  };
  return role;
}

const KeysRole& keys() {
  static const KeysRole role = {sendKeyInput, releaseKeyOnExit, flushKeyReleases, inputsSent};
  return role;
}

}  // namespace gnomeroles

bool openGnomeDesktop(DesktopRoles& roles, std::string& problem) {
  if (!openGnomeBus(problem)) {
    closeGnomeBus();
    return false;
  }
  if (!openStreams(-1, {wakeGnome, gnomeCastEnded}, problem)) {
    closeGnomeBus();
    return false;
  }
  watchCompositor();
  desktop.keys.resolve(*roles.session);
  warmUpKeyboard(kSession, roles.session->unboundKeycode());
  castMonitorsNow(true);
  if (desktop.monitors.empty()) {
    problem = desktop.castProblem;
    closeGnomeBus();
    return false;
  }
  roles.screen = &gnomeroles::screen();
  roles.keys = &gnomeroles::keys();
  return true;
}
