#pragma once

// How an X server stores pixels, apart from the server: a TrueColor visual's channel masks
// turned into red, green and blue (depths 16, 24 and 30 alike), the bytes of a ZPixmap image
// row, and where boxes read one after another land in one buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/pixel_pass.h"

// A TrueColor channel: where it sits in a pixel value and how many levels it has.
struct Channel {
  int shift = 0;
  unsigned long max = 0;  // 0: the visual has no such channel

  static Channel of(unsigned long mask) {
    Channel c;
    if (mask == 0) return c;
    while (((mask >> c.shift) & 1) == 0) ++c.shift;
    c.max = mask >> c.shift;
    return c;
  }
  // The channel's value scaled to 0..255.
  Colour level(unsigned long pixel) const {
    if (max == 0) return 0;
    const unsigned long value = (pixel >> shift) & max;
    return static_cast<Colour>(max == 255 ? value : (value * 255 + max / 2) / max);
  }
};

// A visual's three channels.
struct PixelChannels {
  Channel red, green, blue;

  static PixelChannels of(unsigned long redMask, unsigned long greenMask, unsigned long blueMask) {
    return {Channel::of(redMask), Channel::of(greenMask), Channel::of(blueMask)};
  }
  Colour colour(unsigned long pixel) const {
    return red.level(pixel) | green.level(pixel) << 8 | blue.level(pixel) << 16;
  }
};

// How the server lays out a ZPixmap image of the screen's depth.
struct PixelLayout {
  unsigned bytesPerPixel = 4;
  unsigned scanlinePad = 32;  // bits
  bool msbFirst = false;
  bool rgb888 = false;  // 32-bit little-endian pixels 0x00RRGGBB: the common case, fast

  std::size_t stride(unsigned width) const {
    const std::size_t bits = std::size_t{width} * bytesPerPixel * 8;
    return (bits + scanlinePad - 1) / scanlinePad * scanlinePad / 8;
  }
  unsigned long read(const std::uint8_t* p) const {
    unsigned long v = 0;
    for (unsigned i = 0; i < bytesPerPixel; ++i)
      v |= static_cast<unsigned long>(p[msbFirst ? i : bytesPerPixel - 1 - i])
           << (8 * (bytesPerPixel - 1 - i));
    return v;
  }
};

// A server's pixels: its layout and its visual's channels.
struct PixelFormat {
  PixelLayout layout;
  PixelChannels channels;

  // The colour of the pixel stored at p.
  Colour colourAt(const std::uint8_t* p) const {
    if (layout.rgb888) {
      std::uint32_t v;
      std::memcpy(&v, p, sizeof v);
      return colourOfRgbPixel(v);
    }
    return channels.colour(layout.read(p));
  }
  // The colour of point p in a box read whole, its rows padded as the server pads them.
  Colour colourInBox(const std::uint8_t* data, const Area& box, const ScreenPoint& p) const {
    const std::size_t stride = layout.stride(static_cast<unsigned>(box.width()));
    return colourAt(data + static_cast<std::size_t>(p.y - box.y0) * stride +
                    static_cast<std::size_t>(p.x - box.x0) * layout.bytesPerPixel);
  }
};

// Boxes read into one buffer lie one after the other, each starting on this boundary.
constexpr std::size_t kBoxAlignment = 4;

// The bytes a box takes in the buffer: its rows padded as the server pads them.
inline std::size_t boxBytes(const PixelLayout& layout, const Area& box) {
  const std::size_t bytes =
      layout.stride(static_cast<unsigned>(box.width())) * static_cast<std::size_t>(box.height());
  return (bytes + kBoxAlignment - 1) / kBoxAlignment * kBoxAlignment;
}

// Lays boxes out one after the other: per box, its offset in the buffer; the bytes they
// take together.
inline std::size_t placeBoxes(const PixelLayout& layout, const std::vector<Area>& boxes,
                              std::vector<std::size_t>& offsets) {
  offsets.clear();
  std::size_t offset = 0;
  for (const Area& box : boxes) {
    offsets.push_back(offset);
    offset += boxBytes(layout, box);
  }
  return offset;
}

// A Wayland shared-memory format (wl_shm.format: DRM's four-character codes, but 0 and 1
// for ARGB8888 and XRGB8888) as little-endian pixels of these channels; nullopt for one
// without red, green and blue this program can read.
inline std::optional<PixelFormat> shmPixelFormat(std::uint32_t format) {
  constexpr auto code = [](const char(&c)[5]) {
    return static_cast<std::uint32_t>(c[0]) | static_cast<std::uint32_t>(c[1]) << 8 |
           static_cast<std::uint32_t>(c[2]) << 16 | static_cast<std::uint32_t>(c[3]) << 24;
  };
  struct Known {
    std::uint32_t format;
    unsigned bytes;
    unsigned long red, green, blue;
  };
  const Known known[] = {
      {0, 4, 0xFF0000, 0xFF00, 0xFF},  // ARGB8888
      {1, 4, 0xFF0000, 0xFF00, 0xFF},  // XRGB8888
      {code("AB24"), 4, 0xFF, 0xFF00, 0xFF0000},
      {code("XB24"), 4, 0xFF, 0xFF00, 0xFF0000},
      {code("RA24"), 4, 0xFF000000, 0xFF0000, 0xFF00},
      {code("RX24"), 4, 0xFF000000, 0xFF0000, 0xFF00},
      {code("BA24"), 4, 0xFF00, 0xFF0000, 0xFF000000},
      {code("BX24"), 4, 0xFF00, 0xFF0000, 0xFF000000},
      {code("AR30"), 4, 0x3FF00000, 0xFFC00, 0x3FF},
      {code("XR30"), 4, 0x3FF00000, 0xFFC00, 0x3FF},
      {code("AB30"), 4, 0x3FF, 0xFFC00, 0x3FF00000},
      {code("XB30"), 4, 0x3FF, 0xFFC00, 0x3FF00000},
      {code("RG24"), 3, 0xFF0000, 0xFF00, 0xFF},
      {code("BG24"), 3, 0xFF, 0xFF00, 0xFF0000},
      {code("RG16"), 2, 0xF800, 0x7E0, 0x1F},
  };
  for (const Known& k : known) {
    if (k.format != format) continue;
    PixelFormat f;
    f.layout.bytesPerPixel = k.bytes;
    f.layout.msbFirst = false;
    f.layout.rgb888 = k.bytes == 4 && k.red == 0xFF0000 && k.green == 0xFF00 && k.blue == 0xFF;
    f.channels = PixelChannels::of(k.red, k.green, k.blue);
    return f;
  }
  return std::nullopt;
}
