// A reader of PipeWire video streams, each a monitor (or part of the screen) at a place in
// the layout, in shared memory (a GPU's buffers are never asked for). It knows nothing of who
// made the streams (GNOME's screen cast, a portal's): it takes their nodes and a connection.
// The compositor sends a frame when the monitor changes,
// so the newest frame is the screen as it is: each stream keeps its newest frame (the buffer
// itself, handed back when a newer one comes), the passes read their points from it, and a
// frame that changes a watched point wakes the ticks. A frame's damage, where the compositor
// sends it, says where to look; without it the whole frame is looked at. The pointer is not
// drawn into the frames: each frame carries where it is.
// Supported: the 32-bit formats of 8 bits a channel in any order, scaled monitors (the frame
// holds the monitor's physical pixels, the layout its logical ones).

#include "desktop/pipewire/streams.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/trace.h"
#include "desktop/output_frame.h"
#include "desktop/pixel_format.h"

namespace {

// Room for the pointer's image beside its position, as the compositor wants to send it (GNOME
// asks for a 384 x 384 image; any size from the position alone up is taken).
constexpr int kCursorMetaSize =
    static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + 384 * 384 * 4;
constexpr int kCursorMetaLargest = 1 << 22;
constexpr int kDamageRegions = 16;

struct Watched {
  ScreenPoint at;
  Colour last = kOffScreenColour;
};

struct CastStream {
  StreamSource monitor;
  int index = 0;  // in the list read
  pw_stream* stream = nullptr;
  spa_hook listener{};
  // Written on PipeWire's thread, under the frames' lock.
  PixelChannels channels;
  int width = 0, height = 0;  // the frames' pixels
  pw_buffer* held = nullptr;  // the newest frame
  const std::uint8_t* pixels = nullptr;
  int stride = 0;
  bool streamed = false;               // it reached the streaming state
  bool failed = false;                 // it stopped or failed after that
  std::optional<ScreenPoint> pointer;  // in the frame's pixels
  std::uint64_t pointerSeen = 0;       // when, in frames counted over every stream

  OutputFrame frame() const {
    OutputFrame f;
    f.layout = monitor.layout;
    f.scale = monitor.layout.width() > 0 ? static_cast<double>(width) / monitor.layout.width() : 1;
    return f;
  }
  // The frame's pixel under a layout point on this monitor.
  Colour at(const ScreenPoint& p) const {
    const Area whole = Area::of(0, 0, monitor.layout.width(), monitor.layout.height());
    const ScreenPoint in = frame().inCopy(whole, p, width, height);
    std::uint32_t value = 0;
    std::memcpy(&value,
                pixels + static_cast<std::size_t>(in.y) * static_cast<std::size_t>(stride) +
                    static_cast<std::size_t>(in.x) * 4,
                sizeof value);
    return channels.colour(value);
  }
};

struct Streams {
  StreamEvents events{};
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  spa_hook coreListener{};
  std::mutex frames;  // guards the streams' frames and the watched points
  std::vector<std::unique_ptr<CastStream>> streams;
  std::vector<Watched> watched;
  std::atomic<std::uint64_t> changes{0};
  std::atomic<bool> coreLost{false};
  std::uint64_t framesSeen = 0;
  std::chrono::steady_clock::time_point readSince;  // when these streams were asked for
};

Streams streams;

// SPA's video formats, by the bytes of a pixel in memory, as channel masks of the 32-bit
// little-endian value.
bool channelsOf(std::uint32_t format, PixelChannels& channels) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA: channels = PixelChannels::of(0xFF0000, 0xFF00, 0xFF); return true;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA: channels = PixelChannels::of(0xFF, 0xFF00, 0xFF0000); return true;
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB:
      channels = PixelChannels::of(0xFF00, 0xFF0000, 0xFF000000);
      return true;
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR:
      channels = PixelChannels::of(0xFF000000, 0xFF0000, 0xFF00);
      return true;
    default: return false;
  }
}

// forGood: the stream will not come back (it failed, or PipeWire went): the cast has ended.
void failed(CastStream& s, bool forGood) {
  // Told first: a pass that finds the stream failed waits for the end to be judged.
  if (forGood) streams.events.ended();
  {
    std::lock_guard<std::mutex> lock(streams.frames);
    s.failed = true;
  }
  ++streams.changes;
  streams.events.changed();
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto& s = *static_cast<CastStream*>(data);
  if (state == PW_STREAM_STATE_STREAMING) {
    // A stream that stopped after it ran counts as stopped until a frame comes again: its
    // newest frame may be long out of date.
    std::lock_guard<std::mutex> lock(streams.frames);
    s.streamed = true;
  } else if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    failed(s, true);
  } else if (state == PW_STREAM_STATE_PAUSED && s.streamed) {
    failed(s, false);
  }
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  auto& s = *static_cast<CastStream*>(data);
  if (param == nullptr || id != SPA_PARAM_Format) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  PixelChannels channels;
  if (!channelsOf(info.format, channels)) return;
  {
    std::lock_guard<std::mutex> lock(streams.frames);
    s.channels = channels;
    s.width = static_cast<int>(info.size.width);
    s.height = static_cast<int>(info.size.height);
  }
  // Shared memory only, the newest frame's damage and the pointer beside each frame.
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[4];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                 SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(static_cast<int>(sizeof(spa_meta_region)) * kDamageRegions,
                               static_cast<int>(sizeof(spa_meta_region)),
                               static_cast<int>(sizeof(spa_meta_region)) * kDamageRegions)));
  params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(kCursorMetaSize, static_cast<int>(sizeof(spa_meta_cursor)),
                               kCursorMetaLargest)));
  pw_stream_update_params(s.stream, params, 4);
}

// Whether a buffer holds an image (a frame that only moved the pointer holds none).
bool holdsImage(const pw_buffer* b) {
  const spa_buffer* buffer = b->buffer;
  if (buffer->n_datas < 1 || buffer->datas[0].data == nullptr) return false;
  const spa_chunk* chunk = buffer->datas[0].chunk;
  return chunk->size > 0 && (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0;
}

void takePointer(CastStream& s, const pw_buffer* b) {
  const auto* cursor = static_cast<const spa_meta_cursor*>(
      spa_buffer_find_meta_data(b->buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
  if (cursor == nullptr || !spa_meta_cursor_is_valid(cursor)) return;
  const int x = cursor->position.x, y = cursor->position.y;
  if (x >= 0 && y >= 0 && x < s.width && y < s.height)
    s.pointer = ScreenPoint{x, y};
  else
    s.pointer.reset();
  s.pointerSeen = ++streams.framesSeen;
}

// The frame's damage as layout areas; empty when it sent none (the whole frame counts).
std::vector<Area> damageOf(const CastStream& s, const pw_buffer* b) {
  std::vector<Area> areas;
  const spa_meta* meta = spa_buffer_find_meta(b->buffer, SPA_META_VideoDamage);
  if (meta == nullptr) return areas;
  const double scale = s.frame().scale;
  spa_meta_region* region = nullptr;
  spa_meta_for_each(region, meta) {
    if (!spa_meta_region_is_valid(region)) break;
    const spa_region& r = region->region;
    // Frame pixels to layout pixels, widened to whole ones.
    const int x0 = static_cast<int>(r.position.x / scale);
    const int y0 = static_cast<int>(r.position.y / scale);
    const int x1 = static_cast<int>((r.position.x + static_cast<double>(r.size.width)) / scale + 1);
    const int y1 =
        static_cast<int>((r.position.y + static_cast<double>(r.size.height)) / scale + 1);
    areas.push_back({s.monitor.layout.x0 + x0, s.monitor.layout.y0 + y0, s.monitor.layout.x0 + x1,
                     s.monitor.layout.y0 + y1});
  }
  // A damage meta that names no region at all says nothing.
  if (areas.empty()) areas.push_back(s.monitor.layout);
  return areas;
}

void onProcess(void* data) {
  auto& s = *static_cast<CastStream*>(data);
  Streams& g = streams;
  pw_buffer* newest = nullptr;
  int images = 0;
  while (pw_buffer* b = pw_stream_dequeue_buffer(s.stream)) {
    {
      std::lock_guard<std::mutex> lock(g.frames);
      takePointer(s, b);
    }
    if (!holdsImage(b)) {
      pw_stream_queue_buffer(s.stream, b);
      continue;
    }
    if (newest != nullptr) pw_stream_queue_buffer(s.stream, newest);
    newest = b;
    ++images;
  }
  if (newest == nullptr) return;
  // Frames skipped here had damage of their own: then the whole frame is looked at.
  const std::vector<Area> damage =
      images == 1 ? damageOf(s, newest) : std::vector<Area>{s.monitor.layout};
  pw_buffer* old = nullptr;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(g.frames);
    if (s.failed) changed = true;  // it runs again
    s.failed = false;
    old = s.held;
    s.held = newest;
    const spa_data& d = newest->buffer->datas[0];
    s.pixels = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
    s.stride = d.chunk->stride;
    for (Watched& w : g.watched) {
      if (!s.monitor.layout.contains(w.at)) continue;
      const bool damaged =
          damage.empty() || std::any_of(damage.begin(), damage.end(),
                                        [&w](const Area& a) { return a.contains(w.at); });
      if (!damaged && old != nullptr) continue;
      const Colour now = s.at(w.at);
      if (now != w.last) changed = true;
      w.last = now;
    }
  }
  if (old != nullptr) pw_stream_queue_buffer(s.stream, old);
  if (changed) {
    trace(TraceKind::Frame, s.index);
    ++g.changes;
    streams.events.changed();
  }
}

// A buffer that goes (the format changed, the stream ends) takes its pixels with it.
void onRemoveBuffer(void* data, pw_buffer* b) {
  auto& s = *static_cast<CastStream*>(data);
  std::lock_guard<std::mutex> lock(streams.frames);
  if (s.held != b) return;
  s.held = nullptr;
  s.pixels = nullptr;
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateChanged;
  events.param_changed = onParamChanged;
  events.remove_buffer = onRemoveBuffer;
  events.process = onProcess;
  return events;
}();

void onCoreError(void*, std::uint32_t id, int, int, const char*) {
  if (id != PW_ID_CORE) return;
  streams.events.ended();
  streams.coreLost = true;
  ++streams.changes;
  streams.events.changed();
}

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.error = onCoreError;
  return events;
}();

bool connectStream(CastStream& s) {
  Streams& g = streams;
  s.stream = pw_stream_new(g.core, "pixelpress",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                             "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (s.stream == nullptr) return false;
  pw_stream_add_listener(s.stream, &s.listener, &kStreamEvents, &s);
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_rectangle size{static_cast<std::uint32_t>(std::max(s.monitor.layout.width(), 1)),
                     static_cast<std::uint32_t>(std::max(s.monitor.layout.height(), 1))};
  spa_rectangle smallest{1, 1}, largest{16384, 16384};
  spa_fraction rate{0, 1}, slowest{0, 1}, fastest{1000, 1};
  const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                             SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                             SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_ABGR),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &smallest, &largest),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest)));
  return pw_stream_connect(
             s.stream, PW_DIRECTION_INPUT, s.monitor.node,
             static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
             &format, 1) == 0;
}

}  // namespace

bool openStreams(int fd, const StreamEvents& events, std::string& problem) {
  Streams& g = streams;
  if (g.core != nullptr) return true;
  g.events = events;
  pw_init(nullptr, nullptr);
  g.loop = pw_thread_loop_new("pixelpress-cast", nullptr);
  if (g.loop == nullptr) {
    problem = "PipeWire could not be set up";
    return false;
  }
  g.context = pw_context_new(pw_thread_loop_get_loop(g.loop), nullptr, 0);
  if (g.context == nullptr || pw_thread_loop_start(g.loop) != 0) {
    problem = "PipeWire could not be set up";
    return false;
  }
  pw_thread_loop_lock(g.loop);
  g.core = fd >= 0 ? pw_context_connect_fd(g.context, fd, nullptr, 0)
                   : pw_context_connect(g.context, nullptr, 0);
  if (g.core != nullptr) pw_core_add_listener(g.core, &g.coreListener, &kCoreEvents, nullptr);
  pw_thread_loop_unlock(g.loop);
  if (g.core == nullptr) {
    problem = "PipeWire does not answer (the screen cast's streams come through it)";
    return false;
  }
  return true;
}

void readStreams(const std::vector<StreamSource>& monitors) {
  Streams& g = streams;
  pw_thread_loop_lock(g.loop);
  for (auto& s : g.streams) {
    {
      std::lock_guard<std::mutex> lock(g.frames);
      s->held = nullptr;  // the stream's buffers go with it
      s->pixels = nullptr;
    }
    spa_hook_remove(&s->listener);  // its end is ours, not the cast's
    pw_stream_destroy(s->stream);
  }
  {
    std::lock_guard<std::mutex> lock(g.frames);
    g.streams.clear();
    for (const StreamSource& m : monitors) {
      g.streams.push_back(std::make_unique<CastStream>());
      g.streams.back()->monitor = m;
      g.streams.back()->index = static_cast<int>(g.streams.size()) - 1;
    }
    for (Watched& w : g.watched) w.last = kOffScreenColour;
  }
  for (auto& s : g.streams)
    if (!connectStream(*s)) s->failed = true;
  g.readSince = std::chrono::steady_clock::now();
  pw_thread_loop_unlock(g.loop);
  ++g.changes;
}

void watchPoints(const std::vector<ScreenPoint>& points) {
  Streams& g = streams;
  std::lock_guard<std::mutex> lock(g.frames);
  g.watched.clear();
  for (const ScreenPoint& p : points) {
    Watched w{p, kOffScreenColour};
    for (const auto& s : g.streams)
      if (s->pixels != nullptr && s->monitor.layout.contains(p)) w.last = s->at(p);
    g.watched.push_back(w);
  }
}

bool streamsImaged() {
  Streams& g = streams;
  std::lock_guard<std::mutex> lock(g.frames);
  for (const auto& s : g.streams)
    if (s->pixels == nullptr) return false;
  return true;
}

namespace {

// framePixel with the frames' lock held.
std::optional<Colour> pixelOfFrames(const Streams& g, const ScreenPoint& p) {
  for (const auto& s : g.streams) {
    if (!s->monitor.layout.contains(p)) continue;
    if (s->pixels == nullptr || s->failed || g.coreLost) return std::nullopt;
    return s->at(p);
  }
  return kOffScreenColour;
}

}  // namespace

std::optional<Colour> framePixel(int x, int y) {
  std::lock_guard<std::mutex> lock(streams.frames);
  return pixelOfFrames(streams, {x, y});
}

bool framePixels(const std::vector<ScreenPoint>& points, std::vector<Colour>& values) {
  std::lock_guard<std::mutex> lock(streams.frames);
  bool all = true;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (const std::optional<Colour> value = pixelOfFrames(streams, points[i]))
      values[i] = *value;
    else
      all = false;
  }
  return all;
}

std::uint64_t frameChanges() {
  return streams.changes;
}

bool streamsHealthy() {
  Streams& g = streams;
  std::lock_guard<std::mutex> lock(g.frames);
  if (g.coreLost || g.streams.empty()) return false;
  for (const auto& s : g.streams)
    if (s->failed) return false;
  return true;
}

bool streamsStalled(std::chrono::milliseconds noFirstFrameFor) {
  Streams& g = streams;
  std::lock_guard<std::mutex> lock(g.frames);
  if (g.coreLost) return false;  // ended, not stalled
  const bool long_ = std::chrono::steady_clock::now() - g.readSince > noFirstFrameFor;
  for (const auto& s : g.streams)
    if (s->failed || (s->pixels == nullptr && long_)) return true;
  return false;
}

std::optional<ScreenPoint> streamPointer() {
  Streams& g = streams;
  std::lock_guard<std::mutex> lock(g.frames);
  const CastStream* latest = nullptr;
  for (const auto& s : g.streams)
    if (s->pointer && (latest == nullptr || s->pointerSeen > latest->pointerSeen)) latest = s.get();
  if (latest == nullptr) return std::nullopt;
  const double scale = latest->frame().scale;
  return ScreenPoint{latest->monitor.layout.x0 + static_cast<int>(latest->pointer->x / scale),
                     latest->monitor.layout.y0 + static_cast<int>(latest->pointer->y / scale)};
}
