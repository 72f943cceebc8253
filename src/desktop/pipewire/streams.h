#pragma once

// The reader of PipeWire video streams (streams.cpp), shared by the desktops whose screen
// comes as streams: GNOME's screen cast, and a portal's. One set of streams at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/pixel_pass.h"

// A stream to read: its PipeWire node and where its frames lie in the layout (logical
// pixels; the frames may hold physical ones, of a scaled monitor).
struct StreamSource {
  std::uint32_t node = 0;
  Area layout;
};

// What the reader tells its desktop, on PipeWire's thread.
struct StreamEvents {
  void (*changed)();  // a frame changed a watched point, or a stream stopped
  void (*ended)();    // a stream ended for good, or PipeWire went
};

// Connects to PipeWire: through fd where it is 0 or more (a portal's remote, which the reader
// then owns), to the user's PipeWire otherwise; false, with why in problem.
bool openStreams(int fd, const StreamEvents& events, std::string& problem);
// Reads these streams from now on (the last ones end).
void readStreams(const std::vector<StreamSource>& sources);
// Whether every stream has a frame.
bool streamsImaged();
// The points whose changes are told (StreamEvents::changed).
void watchPoints(const std::vector<ScreenPoint>& points);
// A point's colour in the newest frame of its stream; nullopt when that stream has no frame
// or stopped; kOffScreenColour off every stream.
std::optional<Colour> framePixel(int x, int y);
// The same for a pass's points at once (values as many as points): false when any could not
// be read, which keeps its value.
bool framePixels(const std::vector<ScreenPoint>& points, std::vector<Colour>& values);
// Frames that changed a watched point, so far; false from healthy once a stream stopped or
// failed.
std::uint64_t frameChanges();
bool streamsHealthy();
// Whether the streams stopped sending frames without ending (a stream paused after it ran:
// its link to the compositor went, as when PipeWire's session manager, which makes the links,
// goes), or one read for longer than noFirstFrameFor has sent none yet.
bool streamsStalled(std::chrono::milliseconds noFirstFrameFor);
// Where the pointer is, as the streams' cursor metadata last said; nullopt before any did.
std::optional<ScreenPoint> streamPointer();
