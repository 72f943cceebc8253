#pragma once

// The screen through DXGI Desktop Duplication: the frames each monitor shows, what
// fullscreen programs present included, and the rectangles that changed since the frame
// before. DuplicationReader reads points out of the newest frames, copying only the boxes
// the shared planner chose; DuplicationCapture decides when duplication is trusted (it
// must agree with GDI first) and when GDI reads instead.

// windows.h before the headers that build on it.
#include <windows.h>
// clang-format off
#include <dxgi1_2.h>
// clang-format on

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/monitor_frame.h"
#include "desktop/pixel_pass.h"

// What the reader needs of Windows: a duplication per monitor, and copies of boxes out of a
// frame. The program's is DXGI with Direct3D 11 (dxgi.cpp); the tests give a fake.
class DuplicationSystem {
 public:
  struct Monitor {
    IDXGIOutputDuplication* duplication = nullptr;  // the reader releases it
    MonitorFrame frame;
  };
  // A monitor that could not be duplicated: where it lies on the desktop, and why.
  struct Refusal {
    Area desktop;
    HRESULT error;
  };
  enum class Copy { Done, Failed, NotBgra };

  virtual ~DuplicationSystem() = default;
  // Duplicates every monitor of the desktop it can: S_OK with those in monitors and the
  // others in refused (GDI reads them), or, where it could duplicate none, why not.
  virtual HRESULT duplicate(std::vector<Monitor>& monitors, std::vector<Refusal>& refused) = 0;
  // Copies boxes of a monitor's frame (frame coordinates) into pixels, box after box, row
  // by row, as 8-bit BGRA values (0xAARRGGBB); NotBgra for a frame of another format,
  // Failed for a frame of another size than expected (frameAsExpected).
  virtual Copy copy(std::size_t monitor, IDXGIResource* frame, int expectedWidth,
                    int expectedHeight, const std::vector<Area>& boxes,
                    std::vector<std::uint32_t>& pixels) = 0;
  // The duplications were released: the devices behind them may go too.
  virtual void closed() {}
};

// Reads points out of the monitors' newest frames. A frame is held from one read to the
// next: its image is the screen until the next frame says what changed, so a point new to
// the reads is copied from it; a read that finds no new frame copies nothing.
class DuplicationReader {
 public:
  // How the last read went.
  enum class Status { Ok, Lost, Failed };

  explicit DuplicationReader(DuplicationSystem& system) : system_(system) {}
  ~DuplicationReader() { close(); }
  DuplicationReader(const DuplicationReader&) = delete;
  DuplicationReader& operator=(const DuplicationReader&) = delete;

  // Duplicates the monitors: S_OK, or why not.
  HRESULT open();
  void close();
  bool isOpen() const { return !monitors_.empty(); }
  const std::vector<DuplicationSystem::Monitor>& monitors() const { return monitors_; }
  // The monitors the last open could not duplicate, which GDI reads.
  const std::vector<DuplicationSystem::Refusal>& refused() const { return refused_; }

  // Reads the points from the newest frames: per point its colour, or unread[i] set where
  // the duplication could not answer (off every monitor, or a monitor whose frame could not
  // be had); the caller reads those another way. A lost or failed duplication is closed
  // (status(), error()); every point is then unread.
  const std::vector<Colour>& read(const std::vector<ScreenPoint>& points,
                                  std::vector<char>& unread);
  Status status() const { return status_; }
  HRESULT error() const { return error_; }
  // True when the last read found that a point's pixel may have changed, or read a point
  // for the first time.
  bool changed() const { return changed_; }
  // Whether the last read answered every point that lies on a monitor (a monitor it could not
  // duplicate too: GDI reads those points, and their changes cannot be watched).
  bool answeredEveryPointOnAMonitor() const { return answeredAll_; }
  // Whether it answered every point on a monitor whose frames can be read (8-bit BGRA): false
  // while such a monitor waits for its first image.
  bool answeredEveryReadablePoint() const { return answeredReadable_; }

  // Waits for frames, sliceMs on each monitor in turn, until one shows a change at a point of
  // the last read, or a duplication's first image comes (true: the next read copies it from
  // the frame held), the duplication fails (true: the next read says so), or stop is set
  // (false). Called on a thread of its own, while no read runs.
  bool waitForChange(const std::atomic<bool>& stop, UINT sliceMs);

  // How long a duplication made to read a point new to the reads waits for its first
  // image on the GUI thread: not at all. Its points are left unread (GDI reads them) until
  // the image comes, to a read or to the watch (waitForChange).
  static constexpr UINT kFirstFrameWaitMs = 0;

 private:
  struct Held {
    IDXGIResource* frame = nullptr;
  };
  HRESULT duplicate();
  void releaseDuplications();
  void releaseFrame(std::size_t m);
  void takePoints(const std::vector<ScreenPoint>& points);
  // Acquires monitor m's next frame, waiting up to waitMs; false when none came. The
  // points its rectangles cover are marked unknown.
  bool nextFrame(std::size_t m, UINT waitMs);
  // Copies the unknown points of monitor m out of its held frame.
  void copyUnknown(std::size_t m);
  bool anyUnknown(std::size_t m) const;
  void fail(HRESULT error, Status status);

  DuplicationSystem& system_;
  std::vector<DuplicationSystem::Monitor> monitors_;
  std::vector<DuplicationSystem::Refusal> refused_;
  std::vector<Held> held_;
  std::vector<char> bgra_;  // per monitor: its frames can be read (8-bit BGRA)
  // Per monitor: a frame with a desktop image has come since the duplication was made.
  // Before it, a frame may carry only a pointer update, and its surface no image at all.
  std::vector<char> imaged_;

  std::vector<ScreenPoint> points_;
  std::vector<Colour> values_;
  std::vector<char> known_;                    // per point: its value stands for the screen
  std::vector<int> monitorOf_;                 // per point: its monitor, or -1
  std::vector<char> onRefused_;                // per point: on a monitor not duplicated
  std::vector<std::vector<std::size_t>> on_;   // per monitor: its points
  std::vector<FetchPlan> plans_;               // per monitor: the boxes over its points
  std::vector<RECT> rects_;                    // reused by nextFrame
  std::vector<DXGI_OUTDUPL_MOVE_RECT> moves_;  // reused by nextFrame
  std::vector<std::uint32_t> pixels_;          // reused by copyUnknown
  std::vector<Area> frameBoxes_;
  std::vector<int> boxAt_;
  std::vector<std::size_t> boxStart_;
  Status status_ = Status::Ok;
  HRESULT error_ = S_OK;
  bool changed_ = false;
  bool answeredAll_ = false;
  bool answeredReadable_ = false;
};

// Where a pointer's image lies on the screen: its hot spot at `at`, its bitmap's size and hot
// spot as GetIconInfo gives them (ICONINFO: a colour pointer's colour bitmap is the image; a
// monochrome one has none, and its mask holds the AND mask above the XOR mask, twice the
// image's height), which Windows loads larger for an enlarged pointer or a higher system
// scale; scale: the monitor's dots per inch over the system's, as a pointer on a monitor of
// another scale is shown scaled.
Area pointerImage(ScreenPoint at, int hotX, int hotY, int width, int height, bool hasColour,
                  double scale);
// Where no image can be had: a standard pointer's reach (32 x 32 at 100 %) at 200 %, its hot
// spot anywhere in it.
Area pointerReachAround(ScreenPoint at);

// How the screen is read: through duplication where it can be had and (unless asked for
// it outright) agrees with GDI, through GDI everywhere else.
class DuplicationCapture {
 public:
  // Reads points through GDI: values, and unread where a read failed. layered: with the
  // layered windows, as duplication sees them (CAPTUREBLT, which makes the mouse cursor
  // flicker): the agreement check's reads alone.
  using GdiRead = std::function<void(const std::vector<ScreenPoint>&, std::vector<Colour>&,
                                     std::vector<char>&, bool layered)>;
  // Whether the desktop is shown as usual (no fullscreen program): GDI shows what
  // duplication shows only then.
  using DesktopIsNormal = std::function<bool()>;
  // Says one line on standard error.
  using Say = std::function<void(const std::string&)>;
  // Where the pointer's image lies, if it can be told: a pointer drawn by software is in one
  // read and not in the other, so the check leaves out the points under it.
  using PointerAt = std::function<std::optional<Area>()>;

  DuplicationCapture(DuplicationSystem& system, GdiRead gdi, DesktopIsNormal normal, Say say,
                     PointerAt pointer = {})
      : reader_(system),
        gdi_(std::move(gdi)),
        normal_(std::move(normal)),
        say_(std::move(say)),
        pointer_(std::move(pointer)) {}
  ~DuplicationCapture();
  DuplicationCapture(const DuplicationCapture&) = delete;
  DuplicationCapture& operator=(const DuplicationCapture&) = delete;

  // Opens the duplication; checked against GDI first where checked is true.
  void start(bool checked, std::uint64_t nowMs);

  // Reads the points: through duplication where it is in use, GDI for what it could not
  // answer; unread where neither could.
  void read(const std::vector<ScreenPoint>& points, std::uint64_t nowMs,
            std::vector<Colour>& values, std::vector<char>& unread);

  // Duplication is in use (open and trusted).
  bool inUse() const { return reader_.isOpen() && trusted_; }
  // The last read came through duplication alone (GDI read no point that lies on a
  // monitor): its changes can be watched for.
  bool watchable() const { return inUse() && watchable_; }

  // While the ticks pause: a thread (made once, waiting between pauses) waits for the next
  // frames and, when one shows a change at a point of the last read (or the duplication
  // fails), notes it and signals changed. The next read, or stopWatching, ends the watch.
  void watch(HANDLE changed);
  void stopWatching();
  bool changeSeen() const { return changeSeen_; }
  // How long each wait for a frame lasts, in all monitors together: how long a read
  // may wait for the watch to end.
  static constexpr UINT kWatchSliceMs = 8;
  // Off for the rest of the session (not available at all, or it disagreed with GDI).
  bool off() const { return off_; }

  // How soon a duplication that was refused or failed is asked for again: after kRetryMs,
  // then twice as long after each failure in a row, up to kLongestRetryMs; at once after
  // displayChanged. Each attempt builds a factory on the GUI thread.
  static constexpr std::uint64_t kRetryMs = 250;
  static constexpr std::uint64_t kLongestRetryMs = 60000;
  // The displays changed (a mode, a monitor added or turned): a refused duplication may be
  // had now.
  void displayChanged();
  // The spread of points checked on each monitor besides the rules' points: a grid this wide.
  static constexpr int kCheckGrid = 5;

 private:
  void retryLater(std::uint64_t nowMs);
  // One line when the monitors that could not be duplicated are others than last said.
  void sayRefusedMonitors();
  // After a read or a check that found the duplication lost or failed: when to make it again.
  void askAgainAfterFailure(std::uint64_t nowMs);
  // Opens the duplication again where it is time to; true when it is open.
  bool reopen(const std::vector<ScreenPoint>& points, std::uint64_t nowMs);
  // Checks the open duplication against GDI over a spread of points and these: Disagreed, and
  // duplication off for the session, when a point differs in two reads in a row while
  // neither side changed in between (a playing video differs between any two reads); NotYet
  // when a point could not be compared (no desktop image yet, GDI refused): no pass, the
  // check runs again at the next read. Points near the pointer are left out.
  enum class Verdict { Agreed, Disagreed, NotYet };
  Verdict agrees(const std::vector<ScreenPoint>& points);
  // Decides whether the open duplication is used, checking it where it must be and can be.
  void settleTrust(const std::vector<ScreenPoint>& points, std::uint64_t nowMs);

  DuplicationReader reader_;
  GdiRead gdi_;
  DesktopIsNormal normal_;
  Say say_;
  PointerAt pointer_;
  // How far beyond the pointer's image the check looks away (its shadow).
  static constexpr int kPointerMargin = 8;
  bool checked_ = true;   // duplication must agree with GDI before it is used
  bool trusted_ = false;  // it agreed (or need not)
  bool off_ = false;
  bool agreedOnce_ = false;
  bool checkPending_ = false;    // in use unchecked while a fullscreen program was shown
  std::uint64_t checkAtMs_ = 0;  // when a check waiting for the usual desktop is tried
  bool watchable_ = false;
  void watchLoop();
  std::thread watcher_;
  std::mutex watchMutex_;
  std::condition_variable watchTurn_;
  bool watchWanted_ = false;  // a watch asked for, not yet begun
  bool watching_ = false;     // the thread is in the reader
  bool quitWatching_ = false;
  HANDLE watchSignal_ = nullptr;
  std::atomic<bool> stopWatch_{false};
  std::atomic<bool> changeSeen_{false};
  std::uint64_t retryAtMs_ = 0;
  std::uint64_t retryDelayMs_ = kRetryMs;
  std::string saidRefused_;
  std::vector<ScreenPoint> check_, rest_;
  std::vector<std::size_t> restAt_;
  std::vector<char> dupUnread_, gdiUnread_;
  std::vector<Colour> gdiValues_;
};

// The system's duplication: DXGI 1.2 and Direct3D 11, loaded when first asked for (a system
// without them reads through GDI).
DuplicationSystem& dxgiDuplication();
