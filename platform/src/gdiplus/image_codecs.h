// The image codecs behind the GDI+ image calls: each decoder turns the bytes
// of one format into 32-bit ARGB pixels and a resolution, and the PNG encoder
// turns them back into a file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gdiplus.h"
#include "standin/gdiplus.h"

namespace gdiplus_image {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "ARGB words are stored as the bytes B, G, R, A");

// A decoded image: rows top-down, each pixel 0xAARRGGBB (not premultiplied).
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float dpiX = 96.0f;  // dots per inch; 96 when the file gives none
  float dpiY = 96.0f;
  std::vector<std::uint32_t> pixels;
  // Over the pixel limit: the size its header gives, without pixels.
  bool sizeOnly = false;
};

using Bytes = std::vector<std::uint8_t>;

// Sizes the pixel buffer for `width` by `height`: OutOfMemory, before any
// allocation, for an empty size or more than kStandinGdiplusMaxImagePixels
// (the size is then kept, marked sizeOnly), and when the allocation itself
// fails.
Gdiplus::Status AllocatePixels(Decoded& image, std::uint64_t width, std::uint64_t height);

// Dots per inch from dots per metre, or 96 for a value that is not positive.
float DpiFromPixelsPerMetre(double perMetre);

// Each decoder returns Ok, or OutOfMemory for data it cannot decode (as GDI+
// reports it), for a truncated or malformed file and for a size over the limit.
Gdiplus::Status DecodePng(const std::uint8_t* data, std::size_t size, Decoded& image);
Gdiplus::Status DecodeJpeg(const std::uint8_t* data, std::size_t size, Decoded& image);
Gdiplus::Status DecodeGif(const std::uint8_t* data, std::size_t size, Decoded& image);
Gdiplus::Status DecodeTiff(const std::uint8_t* data, std::size_t size, Decoded& image);
Gdiplus::Status DecodeBmp(const std::uint8_t* data, std::size_t size, Decoded& image);

// A PNG of the image: RGBA, 8 bits a sample, with a pHYs chunk of the
// resolution in pixels per metre.
Gdiplus::Status EncodePng(const Decoded& image, Bytes& out);

}  // namespace gdiplus_image
