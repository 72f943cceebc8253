// The duplication reader and the choice between duplication and GDI, against a fake
// duplication: the COM interfaces of a monitor's duplication and of its frames implemented
// by small test classes, the monitors' images in memory, GDI a function reading them.
#include <gtest/gtest.h>
// clang-format off
#include "desktop/win32/duplication.h"
#include "desktop/win32/calls.h"
#include "desktop/win32/win32.h"
// clang-format on

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// COM's reference counting and the methods of IDXGIObject, none of which the reader calls.
#define FAKE_DXGI_OBJECT                                                                 \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {                \
    *out = nullptr;                                                                      \
    return E_NOINTERFACE;                                                                \
  }                                                                                      \
  ULONG STDMETHODCALLTYPE AddRef() override {                                            \
    return ++references;                                                                 \
  }                                                                                      \
  ULONG STDMETHODCALLTYPE Release() override {                                           \
    const ULONG left = --references;                                                     \
    if (left == 0) delete this;                                                          \
    return left;                                                                         \
  }                                                                                      \
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {        \
    return E_NOTIMPL;                                                                    \
  }                                                                                      \
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override { \
    return E_NOTIMPL;                                                                    \
  }                                                                                      \
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override {             \
    return E_NOTIMPL;                                                                    \
  }                                                                                      \
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override {                         \
    return E_NOTIMPL;                                                                    \
  }                                                                                      \
  ULONG references = 1;

// A frame handed out by AcquireNextFrame; the fake system knows it by its address.
class FakeFrame final : public IDXGIResource {
 public:
  FAKE_DXGI_OBJECT
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSharedHandle(HANDLE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetUsage(DXGI_USAGE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetEvictionPriority(UINT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetEvictionPriority(UINT*) override { return E_NOTIMPL; }
};

// What one AcquireNextFrame answers: an error, or a frame with its rectangles (relative to
// the monitor, in the desktop's orientation).
struct ScriptedFrame {
  HRESULT result = S_OK;
  std::vector<RECT> dirty;
  std::vector<DXGI_OUTDUPL_MOVE_RECT> moves;
  bool pointerOnly = false;
};

// One monitor's duplication: frames as scripted, then none (the screen is still).
class FakeDuplication final : public IDXGIOutputDuplication {
 public:
  FAKE_DXGI_OBJECT
  void STDMETHODCALLTYPE GetDesc(DXGI_OUTDUPL_DESC*) override {}
  HRESULT STDMETHODCALLTYPE AcquireNextFrame(UINT waitMs, DXGI_OUTDUPL_FRAME_INFO* info,
                                             IDXGIResource** frame) override {
    *frame = nullptr;
    if (held != nullptr) return DXGI_ERROR_INVALID_CALL;  // the frame before was not released
    std::unique_lock<std::mutex> lock(mutex);
    for (UINT waited = 0; frames.empty() && waited < waitMs; ++waited) {
      lock.unlock();
      Sleep(1);
      lock.lock();
    }
    if (frames.empty()) return DXGI_ERROR_WAIT_TIMEOUT;
    current = frames.front();
    frames.pop_front();
    if (FAILED(current.result)) return current.result;
    imaged = imaged || !current.pointerOnly;
    *info = {};
    info->LastPresentTime.QuadPart = current.pointerOnly ? 0 : 1;
    info->AccumulatedFrames = current.pointerOnly ? 0 : 1;
    info->TotalMetadataBufferSize =
        static_cast<UINT>(current.dirty.size() * sizeof(RECT) +
                          current.moves.size() * sizeof(DXGI_OUTDUPL_MOVE_RECT));
    held = new FakeFrame;
    held->AddRef();  // ours, until ReleaseFrame
    *frame = held;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFrameDirtyRects(UINT size, RECT* rects, UINT* needed) override {
    return give(current.dirty, size, rects, needed);
  }
  HRESULT STDMETHODCALLTYPE GetFrameMoveRects(UINT size, DXGI_OUTDUPL_MOVE_RECT* moves,
                                              UINT* needed) override {
    return give(current.moves, size, moves, needed);
  }
  HRESULT STDMETHODCALLTYPE GetFramePointerShape(UINT, void*, UINT*,
                                                 DXGI_OUTDUPL_POINTER_SHAPE_INFO*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE MapDesktopSurface(DXGI_MAPPED_RECT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE UnMapDesktopSurface() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReleaseFrame() override {
    if (held == nullptr) return DXGI_ERROR_INVALID_CALL;
    held->Release();
    held = nullptr;
    return S_OK;
  }

  std::mutex mutex;  // the frames are scripted while a watch waits for them
  std::deque<ScriptedFrame> frames;
  ScriptedFrame current;
  FakeFrame* held = nullptr;
  bool imaged = false;  // a frame with a desktop image was handed out

 private:
  template <class T>
  HRESULT give(const std::vector<T>& from, UINT size, T* to, UINT* needed) {
    if (held == nullptr) return DXGI_ERROR_INVALID_CALL;
    *needed = static_cast<UINT>(from.size() * sizeof(T));
    if (size < *needed) return DXGI_ERROR_MORE_DATA;
    std::copy(from.begin(), from.end(), to);
    return S_OK;
  }
};

RECT rect(int left, int top, int right, int bottom) {
  return RECT{left, top, right, bottom};
}

// Colours as the frames hold them (0xAARRGGBB) and as the program gives them (0x00BBGGRR).
std::uint32_t bgra(int r, int g, int b) {
  return 0xFF000000u | static_cast<std::uint32_t>(r << 16 | g << 8 | b);
}
Colour colour(int r, int g, int b) {
  return static_cast<Colour>(r | g << 8 | b << 16);
}

// The monitors, their images (kept in the frame's orientation, as the graphics card keeps
// them) and what each new duplication of them answers.
class FakeSystem : public DuplicationSystem {
 public:
  struct Screen {
    MonitorFrame frame;
    std::vector<std::uint32_t> image;  // frame rows
    FakeDuplication* live = nullptr;   // the duplication now open
  };

  void addScreen(const Area& desktop, FrameRotation rotation = FrameRotation::None) {
    Screen screen;
    screen.frame = {desktop, rotation};
    screen.image.assign(desktop.pixels(), bgra(0, 0, 0));
    screens.push_back(screen);
  }

  // Paints a desktop pixel; the frame changes only where the next frame says so.
  void paint(std::size_t s, ScreenPoint p, int r, int g, int b) {
    Screen& screen = screens[s];
    const ScreenPoint f = screen.frame.toFrame(p);
    screen.image[static_cast<std::size_t>(f.y * screen.frame.frameWidth() + f.x)] = bgra(r, g, b);
  }
  // Paints a pixel of the frame itself, at frame coordinates.
  void paintFrame(std::size_t s, ScreenPoint f, int r, int g, int b) {
    Screen& screen = screens[s];
    screen.image[static_cast<std::size_t>(f.y * screen.frame.frameWidth() + f.x)] = bgra(r, g, b);
  }
  Colour at(ScreenPoint p) const {
    for (const Screen& screen : screens)
      if (screen.frame.desktop.contains(p)) {
        const ScreenPoint f = screen.frame.toFrame(p);
        return colourOfRgbPixel(
            screen.image[static_cast<std::size_t>(f.y * screen.frame.frameWidth() + f.x)]);
      }
    return kOffScreenColour;
  }
  // A new frame on screen s with these dirty rectangles.
  void frame(std::size_t s, std::vector<RECT> dirty,
             std::vector<DXGI_OUTDUPL_MOVE_RECT> moves = {}) {
    const std::lock_guard<std::mutex> lock(screens[s].live->mutex);
    screens[s].live->frames.push_back({S_OK, std::move(dirty), std::move(moves), false});
  }
  void failNext(std::size_t s, HRESULT error) {
    const std::lock_guard<std::mutex> lock(screens[s].live->mutex);
    screens[s].live->frames.push_back({error, {}, {}, false});
  }

  HRESULT duplicate(std::vector<Monitor>& monitors, std::vector<Refusal>& refused) override {
    ++duplications;
    if (FAILED(refuse)) return refuse;
    monitorScreen.clear();
    for (std::size_t s = 0; s < screens.size(); ++s) {
      Screen& screen = screens[s];
      if (const auto r = refuseScreen.find(s); r != refuseScreen.end()) {
        refused.push_back({screen.frame.desktop, r->second});
        continue;
      }
      monitorScreen.push_back(s);
      auto* duplication = new FakeDuplication;
      duplication->AddRef();  // kept for the test's scripting after the reader releases it
      made.push_back(duplication);
      // A new duplication's first frame is the whole monitor, unless told otherwise.
      if (first == First::Image)
        duplication->frames.push_back(
            {S_OK, {rect(0, 0, screen.frame.frameWidth(), screen.frame.frameHeight())}, {}, false});
      else if (first == First::PointerOnly)
        duplication->frames.push_back({S_OK, {}, {}, true});
      screen.live = duplication;
      monitors.push_back({duplication, screen.frame});
    }
    return monitors.empty() && !refused.empty() ? refused.front().error : S_OK;
  }

  Copy copy(std::size_t monitor, IDXGIResource* frame, int expectedWidth, int expectedHeight,
            const std::vector<Area>& boxes, std::vector<std::uint32_t>& pixels) override {
    const Screen& screen = screens[monitorScreen[monitor]];
    EXPECT_EQ(expectedWidth, screen.frame.frameWidth());
    EXPECT_EQ(expectedHeight, screen.frame.frameHeight());
    EXPECT_TRUE(frame != nullptr && frame == screen.live->held) << "a copy from no held frame";
    ++copies;
    if (notBgra) return Copy::NotBgra;
    if (copyFails) return Copy::Failed;
    pixels.clear();
    for (const Area& box : boxes) {
      if (box.x0 < 0 || box.y0 < 0 || box.x1 >= screen.frame.frameWidth() ||
          box.y1 >= screen.frame.frameHeight()) {
        ADD_FAILURE() << "a box outside the frame";
        return Copy::Failed;
      }
      copied.push_back(box);
      for (int y = box.y0; y <= box.y1; ++y)
        for (int x = box.x0; x <= box.x1; ++x)
          // Before the first image the surface holds whatever it held.
          pixels.push_back(
              screen.live->imaged
                  ? screen.image[static_cast<std::size_t>(y * screen.frame.frameWidth() + x)]
                  : bgra(255, 0, 255));
    }
    return Copy::Done;
  }

  ~FakeSystem() override {
    for (FakeDuplication* duplication : made) duplication->Release();
  }

  std::vector<Screen> screens;
  std::vector<FakeDuplication*> made;
  HRESULT refuse = S_OK;                        // every monitor refuses
  std::map<std::size_t, HRESULT> refuseScreen;  // these alone refuse
  std::vector<std::size_t> monitorScreen;       // per monitor duplicated, its screen
  bool notBgra = false;
  // Every copy fails (a staging texture that cannot be made, a failed Map, a frame of
  // another size than the monitor's).
  bool copyFails = false;
  // What a new duplication hands out first: the whole image, a pointer update alone, or
  // nothing (a still screen).
  enum class First { Image, PointerOnly, None } first = First::Image;
  int duplications = 0;
  int copies = 0;
  std::vector<Area> copied;  // every box copied, in frame coordinates
};

std::size_t pixelsIn(const std::vector<Area>& boxes) {
  std::size_t n = 0;
  for (const Area& box : boxes) n += box.pixels();
  return n;
}

class Duplication : public ::testing::Test {
 protected:
  Duplication() {
    system.addScreen(Area::of(0, 0, 1920, 1080));
    system.paint(0, {100, 100}, 17, 34, 51);
    system.paint(0, {1800, 900}, 200, 100, 50);
  }

  std::vector<Colour> readWithReader(const std::vector<ScreenPoint>& points) {
    const std::vector<Colour>& values = reader.read(points, unread);
    return values;
  }

  // The capture, with GDI reading the same images unless told to see otherwise.
  std::unique_ptr<DuplicationCapture> makeCapture() {
    return std::make_unique<DuplicationCapture>(
        system,
        [this](const std::vector<ScreenPoint>& points, std::vector<Colour>& values,
               std::vector<char>& failed, bool layered) {
          ++gdiReads;
          gdiLayered.push_back(layered);
          values.clear();
          failed.assign(points.size(), 0);
          for (const ScreenPoint& p : points) {
            auto seen = gdiSees.find({p.x, p.y});
            const bool lies = seen != gdiSees.end() && gdiReads <= gdiSeesForReads;
            if (gdiPlaying.count({p.x, p.y}) != 0)  // a video: another colour every read
              values.push_back(colour(gdiReads % 200, 7, 7));
            else
              values.push_back(lies ? seen->second : system.at(p));
          }
        },
        [this] { return desktopNormal; }, [this](const std::string& line) { said.push_back(line); },
        [this] { return pointer; });
  }

  FakeSystem system;
  DuplicationReader reader{system};
  std::vector<char> unread;
  // What GDI sees otherwise than duplication, in its first reads.
  std::map<std::pair<int, int>, Colour> gdiSees;
  std::set<std::pair<int, int>> gdiPlaying;  // where GDI sees a video play
  std::optional<Area> pointer;               // where the pointer's image lies
  int gdiSeesForReads = 1000;
  bool desktopNormal = true;
  int gdiReads = 0;
  std::vector<bool> gdiLayered;  // per GDI read, whether it asked for the layered windows
  std::vector<std::string> said;
};

// The first read copies the points out of the first frame; a frame whose rectangles miss
// the points copies nothing; dirty and moved rectangles have the points inside them read
// again, and only those.
TEST_F(Duplication, FramesHaveThePointsTheirRectanglesCoverReadAgain) {
  ASSERT_EQ(reader.open(), S_OK);
  const std::vector<ScreenPoint> points{{100, 100}, {1800, 900}, {5000, 5000}};
  const std::vector<Colour> first = readWithReader(points);
  EXPECT_TRUE(reader.changed());
  EXPECT_EQ(first[0], colour(17, 34, 51));
  EXPECT_EQ(first[1], colour(200, 100, 50));
  EXPECT_EQ(unread, (std::vector<char>{0, 0, 1})) << "a point off the monitors is left to GDI";

  system.copied.clear();
  system.paint(0, {100, 100}, 1, 2, 3);  // not yet in a frame
  system.frame(0, {rect(500, 500, 600, 600)});
  EXPECT_EQ(readWithReader(points)[0], colour(17, 34, 51));
  EXPECT_TRUE(system.copied.empty());
  EXPECT_FALSE(reader.changed());

  system.frame(0, {rect(90, 90, 110, 110)});
  system.paint(0, {1800, 900}, 4, 5, 6);
  EXPECT_EQ(readWithReader(points)[0], colour(1, 2, 3));
  EXPECT_EQ(reader.read(points, unread)[1], colour(200, 100, 50)) << "outside every rectangle";
  EXPECT_EQ(pixelsIn(system.copied), 1u);

  system.copied.clear();
  DXGI_OUTDUPL_MOVE_RECT move{};
  move.SourcePoint = {0, 0};
  move.DestinationRect = rect(1700, 800, 1900, 1000);
  system.frame(0, {}, {move});
  EXPECT_EQ(readWithReader(points)[1], colour(4, 5, 6));
  EXPECT_EQ(pixelsIn(system.copied), 1u);
}

// With no new frame nothing is copied and the values stay; a frame that only moved the
// pointer changes nothing either.
TEST_F(Duplication, NoNewFrameCopiesNothing) {
  ASSERT_EQ(reader.open(), S_OK);
  const std::vector<ScreenPoint> points{{100, 100}};
  readWithReader(points);
  system.copied.clear();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readWithReader(points)[0], colour(17, 34, 51));
  system.screens[0].live->frames.push_back({S_OK, {}, {}, true});
  EXPECT_EQ(readWithReader(points)[0], colour(17, 34, 51));
  EXPECT_TRUE(system.copied.empty());
  EXPECT_EQ(system.duplications, 1);
}

// A point new to the reads is copied from the frame still held; where none is held (the
// last read found no new frame), from the first frame of a duplication made afresh.
TEST_F(Duplication, APointNewToTheReadsIsReadFromTheScreenAsItIs) {
  ASSERT_EQ(reader.open(), S_OK);
  readWithReader({{100, 100}});  // holds the first frame
  EXPECT_EQ(readWithReader({{1800, 900}})[0], colour(200, 100, 50));
  EXPECT_EQ(system.duplications, 1);
  EXPECT_EQ(readWithReader({{100, 100}})[0], colour(17, 34, 51)) << "no frame was held";
  EXPECT_EQ(unread, std::vector<char>{0});
  EXPECT_EQ(system.duplications, 2);
}

// A new duplication's first frame may carry only a pointer update, its surface no image
// yet: nothing is read from it, and its points are left to GDI until an image comes. On a
// still screen no frame comes at all: the duplication made for a point new to the reads is
// not made again at every read, and no read waits for it.
TEST_F(Duplication, NothingIsReadBeforeADuplicationsFirstImage) {
  system.first = FakeSystem::First::PointerOnly;
  ASSERT_EQ(reader.open(), S_OK);
  const std::vector<ScreenPoint> points{{100, 100}};
  for (int i = 0; i < 3; ++i) {
    readWithReader(points);
    EXPECT_EQ(unread, std::vector<char>{1});
  }
  EXPECT_EQ(system.copies, 0) << "a frame without an image was read";
  EXPECT_EQ(system.duplications, 1);
  system.frame(0, {rect(0, 0, 1, 1)});  // the first image: every point is read from it
  EXPECT_EQ(readWithReader(points)[0], colour(17, 34, 51));
  EXPECT_EQ(unread, std::vector<char>{0});

  system.first = FakeSystem::First::None;
  readWithReader(points);                                        // no frame held now
  const std::vector<ScreenPoint> more{{100, 100}, {1800, 900}};  // a new list: read afresh
  for (int i = 0; i < 3; ++i) {
    readWithReader(more);
    EXPECT_EQ(unread, (std::vector<char>{1, 1}));
  }
  EXPECT_EQ(system.duplications, 2) << "made afresh at every read";
  system.frame(0, {rect(0, 0, 1920, 1080)});
  EXPECT_EQ(readWithReader(more)[1], colour(200, 100, 50));
  EXPECT_EQ(unread, (std::vector<char>{0, 0}));
}

// Only the boxes the planner chose are copied, never the whole frame: two points far
// apart are two one-pixel boxes, a cluster of points one small box.
TEST_F(Duplication, ReadingThePointsCopiesOnlyTheirBoxes) {
  ASSERT_EQ(reader.open(), S_OK);
  std::vector<ScreenPoint> points{{100, 100}, {1800, 900}};
  for (int i = 0; i < 10; ++i) points.push_back({300 + i, 400 + i});
  readWithReader(points);
  const std::size_t copied = pixelsIn(system.copied);
  std::printf("copied %zu boxes, %zu pixels, for %zu points of a %zu-pixel frame\n",
              system.copied.size(), copied, points.size(), Area::of(0, 0, 1920, 1080).pixels());
  EXPECT_LE(copied, 2u + 100u);
  EXPECT_GE(system.copied.size(), 2u);
}

// On a monitor turned a quarter the frame is not turned: the reader copies the frame's box
// that shows the point, and the frame's dirty rectangles, in the frame's coordinates, say
// which points changed. A monitor 1080 desktop pixels wide (W) and 1920 high, turned
// DXGI_MODE_ROTATION_ROTATE90 (portrait), has a frame 1920 wide and 1080 high; Microsoft's
// Desktop Duplication sample puts the frame's rectangle (left, top, right, bottom) on the
// desktop at (W - bottom, left, W - top, right): frame pixel (fx, fy) shows desktop pixel
// (W - 1 - fy, fx). So desktop (10, 1900) is frame (1900, 1069), desktop (1070, 5) frame
// (5, 9), desktop (0, 0) frame (0, 1079).
TEST_F(Duplication, ARotatedMonitorIsReadWhereItsFrameShowsThePoint) {
  FakeSystem turned;
  turned.addScreen(Area::of(0, 0, 1080, 1920), FrameRotation::Quarter);
  turned.paintFrame(0, {1900, 1069}, 9, 8, 7);
  turned.paintFrame(0, {5, 9}, 1, 1, 1);
  turned.paintFrame(0, {1079, 0}, 4, 4, 4);  // desktop (1080, 1079): off the points
  DuplicationReader onTurned(turned);
  ASSERT_EQ(onTurned.open(), S_OK);
  const std::vector<ScreenPoint> points{{10, 1900}, {1070, 5}, {0, 0}};
  const std::vector<Colour> values = onTurned.read(points, unread);
  EXPECT_EQ(values[0], colour(9, 8, 7));
  EXPECT_EQ(values[1], colour(1, 1, 1));
  EXPECT_EQ(values[2], colour(0, 0, 0));
  EXPECT_EQ(unread, (std::vector<char>{0, 0, 0}));

  // Desktop (0, 0) changes: frame pixel (0, 1079), reported as the frame's rectangle there.
  turned.paintFrame(0, {0, 1079}, 5, 6, 7);
  turned.frame(0, {rect(0, 1079, 1, 1080)});
  EXPECT_EQ(onTurned.read(points, unread)[2], colour(5, 6, 7))
      << "a change reported in the frame's coordinates was looked for elsewhere";
}

// Two monitors, one left of the primary: each point is read from its own monitor's frame,
// and a frame on one monitor copies nothing from the other.
TEST_F(Duplication, TwoMonitorsAreReadEachFromItsOwnFrames) {
  system.addScreen(Area::of(-1280, 0, 1280, 1024));
  system.paint(1, {-10, 10}, 70, 80, 90);
  ASSERT_EQ(reader.open(), S_OK);
  const std::vector<ScreenPoint> points{{100, 100}, {-10, 10}};
  EXPECT_EQ(readWithReader(points)[1], colour(70, 80, 90));
  EXPECT_EQ(reader.read(points, unread)[0], colour(17, 34, 51));
  system.copied.clear();
  system.paint(1, {-10, 10}, 1, 2, 3);
  system.frame(1, {rect(1260, 0, 1280, 20)});  // relative to the left monitor
  EXPECT_EQ(readWithReader(points)[1], colour(1, 2, 3));
  EXPECT_EQ(system.copied.size(), 1u);
}

// A frame that is not 8-bit BGRA leaves that monitor's points to GDI, which reads them
// from then on without the monitor's frames being copied again.
TEST_F(Duplication, AFrameOfAnotherFormatLeavesItsPointsToGdi) {
  system.notBgra = true;
  auto capture = makeCapture();
  capture->start(false, 0);
  std::vector<Colour> values;
  capture->read({{100, 100}}, 1, values, unread);
  EXPECT_EQ(values[0], colour(17, 34, 51));
  EXPECT_EQ(gdiReads, 1);
  system.frame(0, {rect(0, 0, 1920, 1080)});
  capture->read({{100, 100}}, 2, values, unread);
  EXPECT_EQ(gdiReads, 2);
  EXPECT_EQ(system.copies, 1);
}

// Access lost (a mode change): that read comes through GDI, the next from a duplication
// made again, which is checked against GDI again. Access denied (the secure desktop):
// GDI until duplication can be had again.
TEST_F(Duplication, LostOrRefusedDuplicationReadsThroughGdiMeanwhile) {
  auto capture = makeCapture();
  capture->start(true, 0);
  ASSERT_TRUE(capture->inUse());
  std::vector<Colour> values;
  const std::vector<ScreenPoint> points{{100, 100}};
  capture->read(points, 1, values, unread);
  const int gdiBefore = gdiReads;
  // The agreement check's GDI reads see the layered windows, as duplication does.
  ASSERT_GT(gdiBefore, 0);
  for (bool layered : gdiLayered) EXPECT_TRUE(layered);

  system.failNext(0, DXGI_ERROR_ACCESS_LOST);
  system.paint(0, {100, 100}, 5, 5, 5);
  capture->read(points, 2, values, unread);
  EXPECT_EQ(values[0], colour(5, 5, 5));
  EXPECT_EQ(gdiReads, gdiBefore + 1) << "the pass did not read through GDI";
  EXPECT_FALSE(gdiLayered.back()) << "a pass read with CAPTUREBLT";
  EXPECT_FALSE(capture->inUse());
  capture->read(points, 3, values, unread);
  EXPECT_TRUE(capture->inUse()) << "not made again";
  EXPECT_EQ(system.duplications, 2);
  EXPECT_GE(gdiReads, gdiBefore + 2) << "no second check against GDI";

  system.failNext(0, E_ACCESSDENIED);
  system.refuse = E_ACCESSDENIED;
  capture->read(points, 10, values, unread);
  EXPECT_FALSE(capture->inUse());
  system.paint(0, {100, 100}, 6, 6, 6);
  capture->read(points, 10 + DuplicationCapture::kRetryMs, values, unread);
  EXPECT_EQ(values[0], colour(6, 6, 6));
  EXPECT_FALSE(capture->inUse());
  system.refuse = S_OK;
  capture->read(points, 10 + 2 * DuplicationCapture::kRetryMs, values, unread);
  EXPECT_FALSE(capture->inUse()) << "refused twice: asked for again twice as late";
  capture->read(points, 10 + 3 * DuplicationCapture::kRetryMs, values, unread);
  EXPECT_TRUE(capture->inUse());
  EXPECT_FALSE(capture->off());
  EXPECT_TRUE(said.empty());
}

// A duplication refused again and again (DXGI_ERROR_UNSUPPORTED, in a desktop mode it does
// not support) is asked for ever less often, each attempt building a factory on the GUI
// thread: 250 ms after the first refusal, then twice as long each time, at most a minute.
// Over two minutes of reads every 10 ms: at 0, 250, 750, 1750, 3750, 7750, 15750, 31750 and
// 63750 ms. A change of the displays brings the next attempt at once.
TEST_F(Duplication, ARefusedDuplicationIsAskedForLessOftenUntilTheDisplaysChange) {
  system.refuse = DXGI_ERROR_UNSUPPORTED;
  auto capture = makeCapture();
  capture->start(true, 0);
  std::vector<Colour> values;
  const std::vector<ScreenPoint> points{{100, 100}};
  for (std::uint64_t ms = 10; ms <= 120000; ms += 10) capture->read(points, ms, values, unread);
  EXPECT_EQ(system.duplications, 9);
  EXPECT_EQ(values[0], colour(17, 34, 51)) << "GDI reads meanwhile";
  system.refuse = S_OK;
  capture->displayChanged();
  capture->read(points, 120010, values, unread);
  EXPECT_EQ(system.duplications, 10);
  EXPECT_TRUE(capture->inUse());
}

// A copy that fails leaves the points to GDI and counts as a failed duplication: it is made
// again no sooner than a refused one would be asked for again (250 ms, then twice as long
// after each failure in a row), never at every read. Ten reads a millisecond apart make no
// second duplication; over 8 s of reads every 10 ms, duplications at 0, 250, 750, 1750, 3750
// and 7750 ms.
TEST_F(Duplication, ACopyThatKeepsFailingBacksOffAsARefusalDoes) {
  for (const bool checked : {false, true}) {
    system.duplications = 0;
    system.copyFails = true;
    auto capture = makeCapture();
    capture->start(checked, 0);
    std::vector<Colour> values;
    const std::vector<ScreenPoint> points{{100, 100}};
    for (std::uint64_t ms = 1; ms <= 10; ++ms) {
      capture->read(points, ms, values, unread);
      EXPECT_EQ(values[0], colour(17, 34, 51)) << "GDI reads meanwhile";
      EXPECT_FALSE(unread[0]);
    }
    EXPECT_EQ(system.duplications, 1) << (checked ? "checked" : "unchecked");
    for (std::uint64_t ms = 20; ms <= 8000; ms += 10) capture->read(points, ms, values, unread);
    EXPECT_EQ(system.duplications, 6) << (checked ? "checked" : "unchecked");
    EXPECT_TRUE(said.empty());
    EXPECT_FALSE(capture->off());
    system.copyFails = false;
    for (std::uint64_t ms = 8010; ms <= 16000 && !capture->inUse(); ms += 10)
      capture->read(points, ms, values, unread);
    EXPECT_TRUE(capture->inUse()) << "copies that work again are used again";
  }
}

// Windows tells of a change of the displays (WM_DISPLAYCHANGE, broadcast to the top-level
// windows) and of a desktop switch (EVENT_SYSTEM_DESKTOPSWITCH, to a WinEvent hook); a mode
// change that keeps the virtual screen's size and the monitor count (colour depth, refresh
// rate, HDR on or off) shows only there. A duplication refused meanwhile
// (DXGI_ERROR_UNSUPPORTED: DuplicateOutput's documentation has the caller try again after
// such a change) is asked for at the next pass, not when its backoff ends (here, refused at
// 0, 250 and 750 ms, it would wait until 1750 ms).
TEST_F(Duplication, NewsOfADisplayChangeOrADesktopSwitchAsksForItAtOnce) {
  static FakeSystem* fake = nullptr;
  fake = &system;
  Win32DesktopCalls& calls = win32DesktopCalls();
  const Win32DesktopCalls real = calls;
  calls.duplication = []() -> DuplicationSystem& { return *fake; };
  const std::vector<ScreenPoint> points{{100, 100}};
  auto passesFor = [&points](DWORD ms) {
    const ULONGLONG start = GetTickCount64();
    do {
      win32screen::beginPixelPass(points.data(), points.size());
      win32screen::endPixelPass();
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(5);
    } while (GetTickCount64() - start < ms);
  };
  struct Case {
    const char* name;
    void (*tell)();
  };
  const Case cases[] = {
      {"WM_DISPLAYCHANGE",
       [] {
         SendMessageTimeoutW(
             HWND_BROADCAST, WM_DISPLAYCHANGE, 32,
             MAKELPARAM(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)),
             SMTO_ABORTIFHUNG, 1000, nullptr);
       }},
      {"a desktop switch",
       [] { NotifyWinEvent(EVENT_SYSTEM_DESKTOPSWITCH, GetDesktopWindow(), OBJID_WINDOW, 0); }},
  };
  for (const Case& c : cases) {
    system.refuse = DXGI_ERROR_UNSUPPORTED;
    system.duplications = 0;
    reopenCapture(ScreenCapture::Duplication);
    passesFor(900);
    // (A first look at the displays' geometry after the capture was made may add one.)
    const int before = system.duplications;
    EXPECT_GE(before, 3) << c.name;
    system.refuse = S_OK;
    c.tell();
    passesFor(50);
    EXPECT_EQ(system.duplications, before + 1) << c.name << ": not asked for at once";
    EXPECT_TRUE(pixelsWatchable()) << c.name;
  }
  calls = real;
  system.refuse = S_OK;
  reopenCapture(ScreenCapture::Auto);
}

// One monitor that cannot be duplicated (DuplicateOutput answers DXGI_ERROR_UNSUPPORTED for
// it: its mode) leaves the others duplicated: its points are read through GDI, one line
// names it, and a read that left a point to GDI cannot be watched. A change of the displays
// asks for it again.
TEST_F(Duplication, AMonitorThatCannotBeDuplicatedIsReadThroughGdiAlone) {
  system.addScreen(Area::of(1920, 0, 1280, 1024));
  system.paint(1, {2000, 100}, 90, 80, 70);
  system.refuseScreen[1] = DXGI_ERROR_UNSUPPORTED;
  auto capture = makeCapture();
  capture->start(true, 0);
  ASSERT_TRUE(capture->inUse()) << "one monitor's refusal turned duplication off";
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0],
            "pixelpress: a monitor cannot be duplicated: 1280 x 1024 at 1920,0 (error "
            "0x887A0004); reading it through GDI, the others through duplication");
  std::vector<Colour> values;
  const int gdiBefore = gdiReads;
  capture->read({{100, 100}, {2000, 100}}, 1, values, unread);
  EXPECT_EQ(values, (std::vector<Colour>{colour(17, 34, 51), colour(90, 80, 70)}));
  EXPECT_EQ(gdiReads, gdiBefore + 1) << "the refused monitor's point through GDI";
  EXPECT_FALSE(capture->watchable()) << "a point read through GDI cannot be watched";
  capture->read({{100, 100}}, 2, values, unread);
  EXPECT_TRUE(capture->watchable());
  EXPECT_EQ(gdiReads, gdiBefore + 1) << "the duplicated monitor's point through GDI";

  system.refuseScreen.clear();
  const int duplications = system.duplications;
  capture->displayChanged();
  capture->read({{100, 100}, {2000, 100}}, 3, values, unread);
  EXPECT_EQ(system.duplications, duplications + 1);
  EXPECT_EQ(values[1], colour(90, 80, 70));
  EXPECT_TRUE(capture->watchable()) << "both monitors duplicated now";
  EXPECT_EQ(said.size(), 1u);
}

// Where duplication does not exist (Wine, Windows 7), one line says so and GDI reads for
// the session, without asking again.
TEST_F(Duplication, DuplicationThatDoesNotExistIsAskedForOnce) {
  system.refuse = E_NOTIMPL;
  auto capture = makeCapture();
  capture->start(true, 0);
  std::vector<Colour> values;
  for (std::uint64_t now = 0; now < 2000; now += 100)
    capture->read({{100, 100}}, now, values, unread);
  EXPECT_EQ(values[0], colour(17, 34, 51));
  EXPECT_TRUE(capture->off());
  EXPECT_EQ(system.duplications, 1);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("0x80004001"), std::string::npos) << said[0];
}

// Duplication that reads another colour than GDI at a point, twice, is off for the session,
// said once; GDI reads from then on. Told to use duplication outright, no check is made.
TEST_F(Duplication, DisagreeingWithGdiTurnsDuplicationOff) {
  // (192, 108) is the first point of the spread checked on a 1920 x 1080 monitor.
  gdiSees[{192, 108}] = colour(255, 255, 255);
  auto capture = makeCapture();
  capture->start(true, 0);
  EXPECT_TRUE(capture->off());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("192,108"), std::string::npos) << said[0];
  std::vector<Colour> values;
  capture->read({{192, 108}}, 1000, values, unread);
  EXPECT_EQ(values[0], colour(255, 255, 255));
  EXPECT_EQ(system.duplications, 1);
  EXPECT_EQ(said.size(), 1u);

  auto unchecked = makeCapture();
  unchecked->start(false, 0);
  unchecked->read({{100, 100}}, 1, values, unread);
  EXPECT_TRUE(unchecked->inUse());
  EXPECT_EQ(values[0], colour(17, 34, 51));
}

// A new duplication often has no desktop image when the check first runs: its first frame
// carries only a pointer update (LastPresentTime 0: "the desktop image was not updated"),
// or no frame has come yet (DXGI_ERROR_WAIT_TIMEOUT). A check that compared nothing is no
// pass: duplication is not used (GDI reads) until the image comes and the check has run on
// it; an image that disagrees with GDI then turns duplication off with the one line. The
// same after a duplication is made again.
TEST_F(Duplication, ACheckWithoutTheFirstImageIsNoPass) {
  for (const FakeSystem::First first : {FakeSystem::First::PointerOnly, FakeSystem::First::None}) {
    said.clear();
    system.first = first;
    gdiSees[{192, 108}] = colour(255, 255, 255);
    auto capture = makeCapture();
    capture->start(true, 0);
    EXPECT_FALSE(capture->inUse()) << "used unchecked";
    EXPECT_FALSE(capture->off());
    std::vector<Colour> values;
    capture->read({{100, 100}}, 10, values, unread);
    EXPECT_FALSE(capture->inUse()) << "used unchecked";
    EXPECT_EQ(values[0], colour(17, 34, 51)) << "GDI reads meanwhile";
    system.frame(0, {rect(0, 0, 1920, 1080)});  // the first image
    capture->read({{100, 100}}, 20, values, unread);
    EXPECT_TRUE(capture->off()) << "the image disagreed with GDI";
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("192,108"), std::string::npos) << said[0];

    // An image that agrees is used once checked.
    gdiSees.clear();
    said.clear();
    auto agreeing = makeCapture();
    agreeing->start(true, 0);
    EXPECT_FALSE(agreeing->inUse());
    system.frame(0, {rect(0, 0, 1920, 1080)});
    agreeing->read({{100, 100}}, 10, values, unread);
    EXPECT_TRUE(agreeing->inUse());
    EXPECT_TRUE(said.empty());
    // Lost and made again: the new one is checked again, on its own first image.
    gdiSees[{192, 108}] = colour(255, 255, 255);
    system.failNext(0, DXGI_ERROR_ACCESS_LOST);
    agreeing->read({{100, 100}}, 20, values, unread);
    agreeing->read({{100, 100}}, 30, values, unread);
    EXPECT_FALSE(agreeing->inUse()) << "a duplication made again was used unchecked";
    system.frame(0, {rect(0, 0, 1920, 1080)});
    agreeing->read({{100, 100}}, 40, values, unread);
    EXPECT_TRUE(agreeing->off());
    gdiSees.clear();
  }
  system.first = FakeSystem::First::Image;
}

// A difference that is gone on the second read was a change in between, not a
// disagreement; and while a fullscreen program is shown, no check is made at all.
TEST_F(Duplication, TheCheckRulesOutChangesAndWaitsForTheUsualDesktop) {
  gdiSees[{192, 108}] = colour(255, 255, 255);
  gdiSeesForReads = 1;
  auto changing = makeCapture();
  changing->start(true, 0);
  EXPECT_TRUE(changing->inUse());
  EXPECT_TRUE(said.empty());

  desktopNormal = false;
  gdiReads = 0;
  auto capture = makeCapture();
  capture->start(true, 0);
  EXPECT_FALSE(capture->inUse()) << "used before it was ever checked";
  EXPECT_FALSE(capture->off());
  EXPECT_EQ(gdiReads, 0) << "checked against a fullscreen program";
  desktopNormal = true;
  std::vector<Colour> values;
  capture->read({{100, 100}}, DuplicationCapture::kRetryMs, values, unread);
  EXPECT_TRUE(capture->inUse());
  EXPECT_TRUE(said.empty());
}

// What may legitimately differ between the two is no disagreement: a video playing under a
// point (each read differs from the one before), a pointer drawn by software under another
// (the points around the pointer are left out of the check).
TEST_F(Duplication, AVideoOrThePointerIsNoDisagreement) {
  gdiPlaying.insert({192, 108});
  auto video = makeCapture();
  video->start(true, 0);
  EXPECT_TRUE(video->inUse()) << "a playing video turned duplication off";
  EXPECT_TRUE(said.empty());

  gdiPlaying.clear();
  gdiSees[{576, 324}] = colour(1, 1, 1);  // the pointer's image, in GDI's reads alone
  // A standard arrow (monochrome, a 32 x 64 mask) with its hot spot at 570, 330: the point
  // lies just above its image, within its shadow.
  pointer = pointerImage({570, 330}, 0, 0, 32, 64, false, 1.0);
  auto pointed = makeCapture();
  pointed->start(true, 0);
  EXPECT_TRUE(pointed->inUse()) << "the pointer's image turned duplication off";
  EXPECT_TRUE(said.empty());
  // An enlarged pointer (a 96 x 96 colour image, its hot spot at its top left corner, at
  // 500, 250): the point lies 76 pixels right of the hot spot and 74 below it, inside the
  // image.
  pointer = pointerImage({500, 250}, 0, 0, 96, 96, true, 1.0);
  auto enlarged = makeCapture();
  enlarged->start(true, 0);
  EXPECT_TRUE(enlarged->inUse()) << "an enlarged pointer's image turned duplication off";
  EXPECT_TRUE(said.empty());
  pointer = pointerImage({1500, 900}, 0, 0, 32, 64, false, 1.0);  // elsewhere: one
  auto elsewhere = makeCapture();
  elsewhere->start(true, 0);
  EXPECT_TRUE(elsewhere->off());
}

// Where the pointer's image lies, from what GetIconInfo gives (ICONINFO's documentation: a
// monochrome pointer has no colour bitmap and a mask twice its height, the AND mask above the
// XOR mask; a colour pointer's colour bitmap is its image), placed by its hot spot and scaled
// from the system's dots per inch to its monitor's.
TEST(PointerImage, ItsSizeComesFromItsBitmapsAndItsMonitorsScale) {
  EXPECT_EQ(pointerImage({100, 200}, 10, 5, 32, 64, false, 1.0), Area::of(90, 195, 32, 32));
  EXPECT_EQ(pointerImage({100, 200}, 0, 0, 48, 48, true, 1.0), Area::of(100, 200, 48, 48));
  EXPECT_EQ(pointerImage({100, 200}, 8, 8, 64, 64, true, 1.5), Area::of(88, 188, 96, 96));
  EXPECT_EQ(pointerImage({100, 200}, 0, 0, 32, 64, false, 2.0), Area::of(100, 200, 64, 64));
}

// While the ticks pause, the watch wakes the GUI thread for a frame that changes a point of
// the last read, not for one that changes nothing there; the read after it sees the change.
// A read that left a point on a monitor to GDI cannot be watched.
TEST_F(Duplication, TheWatchWakesOnlyForChangesAtThePointsRead) {
  auto capture = makeCapture();
  capture->start(true, 0);
  std::vector<Colour> values;
  const std::vector<ScreenPoint> points{{100, 100}, {-5, -5}};
  capture->read(points, 1, values, unread);
  ASSERT_TRUE(capture->watchable()) << "a point off the monitors keeps nothing from watching";
  HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  capture->watch(changed);
  system.frame(0, {rect(500, 500, 600, 600)});
  EXPECT_EQ(WaitForSingleObject(changed, 150), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(capture->changeSeen());
  system.paint(0, {100, 100}, 9, 9, 9);
  system.frame(0, {rect(90, 90, 110, 110)});
  EXPECT_EQ(WaitForSingleObject(changed, 2000), WAIT_OBJECT_0);
  EXPECT_TRUE(capture->changeSeen());
  capture->read(points, 2, values, unread);
  EXPECT_EQ(values[0], colour(9, 9, 9));
  EXPECT_FALSE(capture->changeSeen());

  // Stopping a watch that waits takes at most a slice.
  capture->watch(changed);
  const DWORD before = GetTickCount();
  capture->stopWatching();
  EXPECT_LE(GetTickCount() - before, 100u);
  CloseHandle(changed);

  system.notBgra = true;
  auto gdiToo = makeCapture();
  gdiToo->start(false, 0);
  gdiToo->read(points, 1, values, unread);
  EXPECT_TRUE(gdiToo->inUse());
  EXPECT_FALSE(gdiToo->watchable());
}

}  // namespace
