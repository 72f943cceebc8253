#include "desktop/win32/duplication.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

Area pointerImage(ScreenPoint at, int hotX, int hotY, int width, int height, bool hasColour,
                  double scale) {
  const int shownHeight = hasColour ? height : height / 2;
  auto scaled = [scale](int n) { return static_cast<int>(n * scale + 0.5); };
  return Area::of(at.x - scaled(hotX), at.y - scaled(hotY), scaled(width), scaled(shownHeight));
}

Area pointerReachAround(ScreenPoint at) {
  constexpr int kReach = 64;
  return {at.x - kReach, at.y - kReach, at.x + kReach, at.y + kReach};
}

namespace {

// What copying out of a frame costs, roughly, in microseconds: each box a copy on the
// graphics card; the pixels, once mapped, hardly count.
constexpr ReadCost kCopyCost{5.0, 0.001};

// Failures after which duplication cannot come later in the session: not there at all
// (before Windows 8, under Wine), or no monitor to duplicate. A desktop mode duplication
// does not support (DXGI_ERROR_UNSUPPORTED) may change: asked for again.
bool permanent(HRESULT error) {
  return error == E_NOTIMPL || error == E_NOINTERFACE || error == DXGI_ERROR_NOT_FOUND ||
         error == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) ||
         error == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
}

std::string hex(HRESULT error) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(error));
  return text;
}

}  // namespace

HRESULT DuplicationReader::open() {
  releaseDuplications();  // the devices behind them are kept
  return duplicate();
}

HRESULT DuplicationReader::duplicate() {
  std::vector<DuplicationSystem::Monitor> monitors;
  refused_.clear();
  HRESULT result = system_.duplicate(monitors, refused_);
  if (SUCCEEDED(result) && monitors.empty()) result = DXGI_ERROR_NOT_FOUND;
  if (FAILED(result)) {
    for (auto& monitor : monitors)
      if (monitor.duplication != nullptr) monitor.duplication->Release();
    // A device that is gone is made afresh at the next attempt; one that works is kept, so
    // that asking again while the lock screen shows costs no new device each time.
    if (result == DXGI_ERROR_DEVICE_REMOVED || result == DXGI_ERROR_DEVICE_RESET) system_.closed();
    return result;
  }
  monitors_ = std::move(monitors);
  held_.assign(monitors_.size(), Held{});
  bgra_.assign(monitors_.size(), 1);
  imaged_.assign(monitors_.size(), 0);
  points_.clear();  // placed on the monitors afresh by the next read
  status_ = Status::Ok;
  error_ = S_OK;
  return S_OK;
}

void DuplicationReader::releaseDuplications() {
  for (std::size_t m = 0; m < monitors_.size(); ++m) {
    releaseFrame(m);
    if (monitors_[m].duplication != nullptr) monitors_[m].duplication->Release();
  }
  monitors_.clear();
  held_.clear();
  bgra_.clear();
  imaged_.clear();
  points_.clear();
}

void DuplicationReader::close() {
  releaseDuplications();
  system_.closed();
}

void DuplicationReader::releaseFrame(std::size_t m) {
  Held& held = held_[m];
  if (held.frame == nullptr) return;
  held.frame->Release();
  monitors_[m].duplication->ReleaseFrame();
  held.frame = nullptr;
}

void DuplicationReader::takePoints(const std::vector<ScreenPoint>& points) {
  if (points == points_ && !monitors_.empty() && on_.size() == monitors_.size()) return;
  points_ = points;
  values_.assign(points.size(), kOffScreenColour);
  known_.assign(points.size(), 0);
  monitorOf_.assign(points.size(), -1);
  onRefused_.assign(points.size(), 0);
  for (std::size_t i = 0; i < points.size(); ++i)
    for (const DuplicationSystem::Refusal& r : refused_)
      onRefused_[i] = onRefused_[i] || r.desktop.contains(points[i]);
  on_.assign(monitors_.size(), {});
  plans_.resize(monitors_.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    for (std::size_t m = 0; m < monitors_.size(); ++m)
      if (monitors_[m].frame.desktop.contains(points[i])) {
        monitorOf_[i] = static_cast<int>(m);
        on_[m].push_back(i);
        break;
      }
  std::vector<ScreenPoint> mine;
  for (std::size_t m = 0; m < monitors_.size(); ++m) {
    mine.clear();
    for (std::size_t i : on_[m]) mine.push_back(points[i]);
    plans_[m].make(mine, {monitors_[m].frame.desktop}, kCopyCost);
  }
}

bool DuplicationReader::anyUnknown(std::size_t m) const {
  return std::any_of(on_[m].begin(), on_[m].end(), [this](std::size_t i) { return !known_[i]; });
}

void DuplicationReader::fail(HRESULT error, Status status) {
  error_ = error;
  status_ = status;
}

bool DuplicationReader::nextFrame(std::size_t m, UINT waitMs) {
  IDXGIOutputDuplication* duplication = monitors_[m].duplication;
  DXGI_OUTDUPL_FRAME_INFO info{};
  IDXGIResource* frame = nullptr;
  const HRESULT acquired = duplication->AcquireNextFrame(waitMs, &info, &frame);
  if (acquired == DXGI_ERROR_WAIT_TIMEOUT) return false;
  if (FAILED(acquired) || frame == nullptr) {
    fail(acquired, acquired == DXGI_ERROR_ACCESS_LOST ? Status::Lost : Status::Failed);
    return false;
  }
  if (info.LastPresentTime.QuadPart == 0 && !imaged_[m]) {
    // Only the pointer moved, and no desktop image came yet: nothing to read in it.
    frame->Release();
    duplication->ReleaseFrame();
    return false;
  }
  held_[m].frame = frame;
  if (info.LastPresentTime.QuadPart == 0) return true;  // the pointer alone moved

  auto forgetAll = [&] {
    for (std::size_t i : on_[m]) known_[i] = 0;
  };
  if (!imaged_[m]) {
    // The duplication's first image: every point of the monitor is read from it.
    imaged_[m] = 1;
    forgetAll();
    return true;
  }
  const MonitorFrame& monitor = monitors_[m].frame;
  auto forget = [&](const Area& changed) {
    for (std::size_t i : on_[m])
      if (changed.contains(points_[i])) known_[i] = 0;
  };
  // The metadata: the moved rectangles' destinations and the dirty rectangles. Where it
  // cannot be had, every point of the monitor is read again.
  const UINT metadata = info.TotalMetadataBufferSize;
  if (metadata == 0) {
    forgetAll();
    return true;
  }
  UINT needed = 0;
  moves_.resize(metadata / sizeof(DXGI_OUTDUPL_MOVE_RECT) + 1);
  HRESULT got = duplication->GetFrameMoveRects(
      static_cast<UINT>(moves_.size() * sizeof(DXGI_OUTDUPL_MOVE_RECT)), moves_.data(), &needed);
  if (SUCCEEDED(got)) {
    for (std::size_t k = 0; k < needed / sizeof(DXGI_OUTDUPL_MOVE_RECT); ++k) {
      const RECT& to = moves_[k].DestinationRect;
      forget(monitor.changedOnDesktop(to.left, to.top, to.right, to.bottom));
    }
    rects_.resize(metadata / sizeof(RECT) + 1);
    got = duplication->GetFrameDirtyRects(static_cast<UINT>(rects_.size() * sizeof(RECT)),
                                          rects_.data(), &needed);
  }
  if (got == DXGI_ERROR_ACCESS_LOST) {
    fail(got, Status::Lost);
    return false;
  }
  if (FAILED(got)) {
    forgetAll();
    return true;
  }
  for (std::size_t k = 0; k < needed / sizeof(RECT); ++k) {
    const RECT& r = rects_[k];
    forget(monitor.changedOnDesktop(r.left, r.top, r.right, r.bottom));
  }
  return true;
}

void DuplicationReader::copyUnknown(std::size_t m) {
  const FetchPlan& plan = plans_[m];
  const MonitorFrame& monitor = monitors_[m].frame;
  boxAt_.assign(plan.boxes.size(), -1);
  frameBoxes_.clear();
  for (std::size_t k = 0; k < on_[m].size(); ++k) {
    const int box = plan.pointBox[k];
    if (known_[on_[m][k]] || box < 0 || boxAt_[static_cast<std::size_t>(box)] >= 0) continue;
    boxAt_[static_cast<std::size_t>(box)] = static_cast<int>(frameBoxes_.size());
    frameBoxes_.push_back(monitor.toFrame(plan.boxes[static_cast<std::size_t>(box)]));
  }
  if (frameBoxes_.empty()) return;
  const DuplicationSystem::Copy copied = system_.copy(m, held_[m].frame, monitor.frameWidth(),
                                                      monitor.frameHeight(), frameBoxes_, pixels_);
  if (copied == DuplicationSystem::Copy::NotBgra) bgra_[m] = 0;
  // A copy that failed (a staging texture that could not be made, a failed Map, a frame of
  // another size) fails the duplication: made again at once, it would fail again at every
  // read; the caller asks for it again after a while, as after a refusal.
  if (copied == DuplicationSystem::Copy::Failed) fail(E_FAIL, Status::Failed);
  if (copied != DuplicationSystem::Copy::Done) return;
  boxStart_.clear();
  std::size_t start = 0;
  for (const Area& box : frameBoxes_) {
    boxStart_.push_back(start);
    start += box.pixels();
  }
  if (pixels_.size() < start) return;
  for (std::size_t k = 0; k < on_[m].size(); ++k) {
    const std::size_t i = on_[m][k];
    const int box = plan.pointBox[k];
    if (known_[i] || box < 0) continue;
    const auto at = static_cast<std::size_t>(boxAt_[static_cast<std::size_t>(box)]);
    const Area& frameBox = frameBoxes_[at];
    const ScreenPoint p = monitor.toFrame(points_[i]);
    const std::size_t pixel =
        boxStart_[at] +
        static_cast<std::size_t>(p.y - frameBox.y0) * static_cast<std::size_t>(frameBox.width()) +
        static_cast<std::size_t>(p.x - frameBox.x0);
    values_[i] = colourOfRgbPixel(pixels_[pixel]);
    known_[i] = 1;
    changed_ = true;
  }
}

const std::vector<Colour>& DuplicationReader::read(const std::vector<ScreenPoint>& points,
                                                   std::vector<char>& unread) {
  changed_ = false;
  answeredAll_ = false;
  answeredReadable_ = false;
  unread.assign(points.size(), 1);
  if (monitors_.empty()) {
    values_.resize(points.size(), kOffScreenColour);
    return values_;
  }
  takePoints(points);
  for (std::size_t m = 0; m < monitors_.size() && status_ == Status::Ok; ++m) {
    if (!bgra_[m]) continue;
    // The held frame is the screen until the next one says what changed since.
    if (held_[m].frame != nullptr && anyUnknown(m)) copyUnknown(m);
    releaseFrame(m);
    if (nextFrame(m, 0) && anyUnknown(m)) copyUnknown(m);
  }
  // Points new to the reads on a monitor that showed an image before, but no new frame now
  // and held none: a duplication made afresh starts with a whole frame. A monitor still
  // waiting for its first image keeps waiting (its points unread meanwhile): made afresh at
  // every read, it would never get to one.
  bool fresh = false;
  for (std::size_t m = 0; m < monitors_.size() && status_ == Status::Ok; ++m)
    fresh = fresh || (bgra_[m] && imaged_[m] && held_[m].frame == nullptr && anyUnknown(m));
  if (fresh) {
    std::vector<ScreenPoint> keptPoints = std::move(points_);
    std::vector<Colour> values = std::move(values_);
    std::vector<char> known = std::move(known_);
    releaseDuplications();
    if (const HRESULT again = duplicate(); FAILED(again)) {
      fail(again, Status::Failed);
    } else {
      takePoints(keptPoints);
      values_ = std::move(values);
      known_ = std::move(known);
      for (std::size_t m = 0; m < monitors_.size() && status_ == Status::Ok; ++m)
        if (anyUnknown(m) && nextFrame(m, kFirstFrameWaitMs)) copyUnknown(m);
    }
  }
  if (status_ != Status::Ok) {
    const Status status = status_;
    const HRESULT error = error_;
    if (status == Status::Lost)
      releaseDuplications();  // a mode change or a desktop switch: the devices still work
    else
      close();
    status_ = status;
    error_ = error;
    values_.resize(points.size(), kOffScreenColour);
    return values_;
  }
  answeredAll_ = true;
  answeredReadable_ = true;
  for (std::size_t i = 0; i < points.size(); ++i) {
    unread[i] = !known_[i];
    answeredAll_ = answeredAll_ && (known_[i] || (monitorOf_[i] < 0 && !onRefused_[i]));
    answeredReadable_ = answeredReadable_ && (known_[i] || monitorOf_[i] < 0 ||
                                              !bgra_[static_cast<std::size_t>(monitorOf_[i])]);
  }
  return values_;
}

bool DuplicationReader::waitForChange(const std::atomic<bool>& stop, UINT sliceMs) {
  if (monitors_.empty()) return false;
  const UINT each = std::max<UINT>(1, sliceMs / static_cast<UINT>(monitors_.size()));
  while (!stop) {
    bool waited = false;
    for (std::size_t m = 0; m < monitors_.size() && !stop; ++m) {
      if (!bgra_[m]) continue;
      if (anyUnknown(m) && imaged_[m]) return true;  // already something to read
      releaseFrame(m);
      nextFrame(m, each);
      waited = true;
      if (status_ != Status::Ok || (imaged_[m] && anyUnknown(m))) return true;
    }
    if (!waited) return false;  // no monitor's frames can be read
  }
  return false;
}

void DuplicationCapture::start(bool checked, std::uint64_t nowMs) {
  checked_ = checked;
  const HRESULT opened = reader_.open();
  if (FAILED(opened)) {
    say_("pixelpress: the screen cannot be duplicated (error " + hex(opened) +
         "); reading it through GDI");
    off_ = permanent(opened);
    if (off_) reader_.close();
    retryLater(nowMs);
    return;
  }
  retryDelayMs_ = kRetryMs;
  sayRefusedMonitors();
  settleTrust({}, nowMs);
  askAgainAfterFailure(nowMs);
}

void DuplicationCapture::sayRefusedMonitors() {
  std::string line;
  for (const DuplicationSystem::Refusal& r : reader_.refused())
    line += (line.empty() ? "" : ", ") + std::to_string(r.desktop.width()) + " x " +
            std::to_string(r.desktop.height()) + " at " + std::to_string(r.desktop.x0) + "," +
            std::to_string(r.desktop.y0) + " (error " + hex(r.error) + ")";
  if (line == saidRefused_) return;
  saidRefused_ = line;
  if (!line.empty())
    say_("pixelpress: a monitor cannot be duplicated: " + line +
         "; reading it through GDI, the others through duplication");
}

void DuplicationCapture::settleTrust(const std::vector<ScreenPoint>& points, std::uint64_t nowMs) {
  if (!checked_) {
    trusted_ = true;
  } else if (normal_()) {
    const Verdict verdict = agrees(points);
    trusted_ = verdict == Verdict::Agreed;
    // Not compared yet (the first image has not come): GDI reads, and the next read checks
    // again, until the image is there.
    checkPending_ = verdict == Verdict::NotYet;
    checkAtMs_ = nowMs;
  } else {
    // A fullscreen program: GDI would not show what it shows. A duplication that agreed
    // before is used, and checked once the desktop is shown as usual again (asked again
    // after a while: not at every pass).
    trusted_ = agreedOnce_;
    checkPending_ = true;
    checkAtMs_ = nowMs + kRetryMs;
  }
}

void DuplicationCapture::retryLater(std::uint64_t nowMs) {
  retryAtMs_ = nowMs + retryDelayMs_;
  retryDelayMs_ = std::min(retryDelayMs_ * 2, kLongestRetryMs);
}

void DuplicationCapture::askAgainAfterFailure(std::uint64_t nowMs) {
  // Lost (a mode change, a fullscreen program, a desktop switch): made again at the next
  // read; refused or failed: asked for again after a while.
  if (reader_.status() == DuplicationReader::Status::Lost)
    retryAtMs_ = nowMs;
  else if (reader_.status() == DuplicationReader::Status::Failed)
    retryLater(nowMs);
}

void DuplicationCapture::displayChanged() {
  // A monitor that could not be duplicated may be now: all are duplicated again.
  if (reader_.isOpen() && !reader_.refused().empty()) reader_.close();
  retryAtMs_ = 0;
  retryDelayMs_ = kRetryMs;
}

bool DuplicationCapture::reopen(const std::vector<ScreenPoint>& points, std::uint64_t nowMs) {
  if (off_) return false;
  if (!reader_.isOpen()) {
    if (nowMs < retryAtMs_) return false;
    const HRESULT opened = reader_.open();
    if (FAILED(opened)) {
      off_ = permanent(opened) && !agreedOnce_;
      retryLater(nowMs);
      return false;
    }
    // The delay grows on until a read works: a duplication made whose copies fail is a
    // failure in a row too.
    sayRefusedMonitors();
    trusted_ = false;
    checkPending_ = false;
    checkAtMs_ = 0;
  }
  if ((!trusted_ || checkPending_) && nowMs >= checkAtMs_) {
    settleTrust(points, nowMs);
    askAgainAfterFailure(nowMs);
  }
  return inUse();
}

DuplicationCapture::Verdict DuplicationCapture::agrees(const std::vector<ScreenPoint>& points) {
  check_.clear();
  for (const DuplicationSystem::Monitor& monitor : reader_.monitors()) {
    const Area& a = monitor.frame.desktop;
    for (int row = 0; row < kCheckGrid; ++row)
      for (int column = 0; column < kCheckGrid; ++column)
        check_.push_back({a.x0 + (2 * column + 1) * a.width() / (2 * kCheckGrid),
                          a.y0 + (2 * row + 1) * a.height() / (2 * kCheckGrid)});
  }
  check_.insert(check_.end(), points.begin(), points.end());
  if (const std::optional<Area> image = pointer_ ? pointer_() : std::nullopt) {
    const Area around{image->x0 - kPointerMargin, image->y0 - kPointerMargin,
                      image->x1 + kPointerMargin, image->y1 + kPointerMargin};
    const auto nearPointer = [&around](const ScreenPoint& p) { return around.contains(p); };
    check_.erase(std::remove_if(check_.begin(), check_.end(), nearPointer), check_.end());
  }
  // A point counts as a disagreement when it differs in both rounds with the same colours
  // on each side: a side that changed in between (a video, an animation) proves nothing.
  std::vector<std::size_t> differ;
  std::vector<Colour> firstDuplicated, firstGdi;
  for (int round = 0; round < 2; ++round) {
    const std::vector<Colour>& duplicated = reader_.read(check_, dupUnread_);
    // Every point on a readable monitor is compared, or the check has not been made (a
    // duplication that failed meanwhile compared nothing either).
    if (reader_.status() != DuplicationReader::Status::Ok || !reader_.answeredEveryReadablePoint())
      return Verdict::NotYet;
    gdi_(check_, gdiValues_, gdiUnread_, true);
    std::vector<std::size_t> still;
    for (std::size_t i = 0; i < check_.size(); ++i) {
      if (round == 0 && gdiUnread_[i] && !dupUnread_[i]) return Verdict::NotYet;
      if (round == 1 && std::find(differ.begin(), differ.end(), i) == differ.end()) continue;
      if (dupUnread_[i] || gdiUnread_[i] || duplicated[i] == gdiValues_[i]) continue;
      if (round == 1 && (duplicated[i] != firstDuplicated[i] || gdiValues_[i] != firstGdi[i]))
        continue;
      still.push_back(i);
    }
    differ.swap(still);
    if (differ.empty()) {
      agreedOnce_ = true;
      return Verdict::Agreed;
    }
    firstDuplicated = duplicated;
    firstGdi = gdiValues_;
  }
  const std::size_t i = differ.front();
  const Rgb seen = splitColour(reader_.read(check_, dupUnread_)[i]);
  const Rgb gdi = splitColour(gdiValues_[i]);
  say_("pixelpress: screen duplication and GDI read different colours at " +
       std::to_string(check_[i].x) + "," + std::to_string(check_[i].y) + " (" +
       std::to_string(seen.r) + "," + std::to_string(seen.g) + "," + std::to_string(seen.b) +
       " against " + std::to_string(gdi.r) + "," + std::to_string(gdi.g) + "," +
       std::to_string(gdi.b) + "); reading the screen through GDI for the rest of this session");
  off_ = true;
  reader_.close();
  return Verdict::Disagreed;
}

DuplicationCapture::~DuplicationCapture() {
  if (!watcher_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(watchMutex_);
    quitWatching_ = true;
    stopWatch_ = true;
  }
  watchTurn_.notify_all();
  watcher_.join();
}

void DuplicationCapture::watch(HANDLE changed) {
  stopWatching();
  if (!watchable()) return;
  if (!watcher_.joinable()) watcher_ = std::thread([this] { watchLoop(); });
  {
    const std::lock_guard<std::mutex> lock(watchMutex_);
    watchSignal_ = changed;
    stopWatch_ = false;
    watchWanted_ = true;
  }
  watchTurn_.notify_all();
}

void DuplicationCapture::stopWatching() {
  {
    std::unique_lock<std::mutex> lock(watchMutex_);
    watchWanted_ = false;
    stopWatch_ = true;
    watchTurn_.wait(lock, [this] { return !watching_; });
  }
  changeSeen_ = false;
}

void DuplicationCapture::watchLoop() {
  std::unique_lock<std::mutex> lock(watchMutex_);
  for (;;) {
    watchTurn_.wait(lock, [this] { return watchWanted_ || quitWatching_; });
    if (quitWatching_) return;
    watchWanted_ = false;
    watching_ = true;
    const HANDLE signal = watchSignal_;
    lock.unlock();
    if (reader_.waitForChange(stopWatch_, kWatchSliceMs)) {
      changeSeen_ = true;
      if (signal != nullptr) SetEvent(signal);
    }
    lock.lock();
    watching_ = false;
    watchTurn_.notify_all();
  }
}

void DuplicationCapture::read(const std::vector<ScreenPoint>& points, std::uint64_t nowMs,
                              std::vector<Colour>& values, std::vector<char>& unread) {
  stopWatching();
  watchable_ = false;
  values.resize(points.size(), kOffScreenColour);
  unread.assign(points.size(), 1);
  if (reopen(points, nowMs)) {
    const std::vector<Colour>& duplicated = reader_.read(points, dupUnread_);
    watchable_ =
        reader_.status() == DuplicationReader::Status::Ok && reader_.answeredEveryPointOnAMonitor();
    if (reader_.status() == DuplicationReader::Status::Ok) {
      if (reader_.answeredEveryReadablePoint()) retryDelayMs_ = kRetryMs;
      for (std::size_t i = 0; i < points.size(); ++i)
        if (!dupUnread_[i]) {
          values[i] = duplicated[i];
          unread[i] = 0;
        }
    } else {
      // GDI reads meanwhile.
      trusted_ = false;
      askAgainAfterFailure(nowMs);
    }
  }
  // What duplication did not answer, through GDI.
  rest_.clear();
  restAt_.clear();
  for (std::size_t i = 0; i < points.size(); ++i)
    if (unread[i]) {
      rest_.push_back(points[i]);
      restAt_.push_back(i);
    }
  if (rest_.empty()) return;
  gdi_(rest_, gdiValues_, gdiUnread_, false);
  for (std::size_t k = 0; k < rest_.size(); ++k) {
    values[restAt_[k]] = gdiValues_[k];
    unread[restAt_[k]] = gdiUnread_[k];
  }
}
