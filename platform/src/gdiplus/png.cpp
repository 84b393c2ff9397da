// PNG through libpng: decoding with its simplified reader to BGRA bytes (the
// ARGB words; 16-bit samples to their nearest 8-bit value in the same
// transfer), the resolution from the pHYs chunk, and encoding RGBA with a
// pHYs chunk through the full writer.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cmath>
#include <cstring>

#include "gdiplus/image_codecs.h"

namespace gdiplus_image {
namespace {

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The CRC of a chunk's type and data, as PNG defines it.
std::uint32_t ChunkCrc(const std::uint8_t* bytes, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

// Reads a pHYs chunk in metres, if one comes before the image data with a
// good CRC (libpng drops an ancillary chunk whose CRC is wrong).
void ReadPhysicalSize(const std::uint8_t* data, std::size_t size, Decoded& image) {
  std::size_t at = 8;
  while (size - at >= 12) {
    const std::uint32_t length = BigEndian32(data + at);
    const std::uint8_t* type = data + at + 4;
    if (length > size - at - 12) return;
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return;
    if (std::memcmp(type, "pHYs", 4) == 0) {
      const std::uint8_t* body = type + 4;
      if (length == 9 && body[8] == 1 && ChunkCrc(type, 4 + length) == BigEndian32(body + length)) {
        image.dpiX = DpiFromPixelsPerMetre(BigEndian32(body));
        image.dpiY = DpiFromPixelsPerMetre(BigEndian32(body + 4));
      }
      return;
    }
    at += 12 + static_cast<std::size_t>(length);
  }
}

struct WriteTarget {
  Bytes* out;
};

void WriteData(png_structp png, png_bytep data, png_size_t length) {
  auto* target = static_cast<WriteTarget*>(png_get_io_ptr(png));
  bool stored = true;
  try {
    target->out->insert(target->out->end(), data, data + length);
  } catch (...) {
    stored = false;
  }
  if (!stored) png_error(png, "out of memory");
}

void FlushData(png_structp) {}

[[noreturn]] void QuietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void QuietWarning(png_structp, png_const_charp) {}

// The setjmp frame: holds no objects with destructors.
bool WriteRows(png_structp png, png_infop info, const Decoded& image, png_bytep* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // pHYs holds 1 to 2^31 - 1 pixels per metre: the nearest value in that
  // range (a resolution that is no positive number, which no decoder gives,
  // is written as 96 dpi).
  const auto perMetre = [](float dpi) {
    if (!(dpi > 0)) return png_uint_32{3780};
    const double value = std::round(static_cast<double>(dpi) / 0.0254);
    return static_cast<png_uint_32>(std::min(std::max(value, 1.0), static_cast<double>(PNG_UINT_31_MAX)));
  };
  png_set_pHYs(png, info, perMetre(image.dpiX), perMetre(image.dpiY), PNG_RESOLUTION_METER);
  png_write_info(png, info);
  png_set_bgr(png);  // the words' bytes are B, G, R, A
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

}  // namespace

Gdiplus::Status DecodePng(const std::uint8_t* data, std::size_t size, Decoded& image) {
  png_image reader;
  std::memset(&reader, 0, sizeof reader);
  reader.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&reader, data, size)) {
    png_image_free(&reader);
    return Gdiplus::OutOfMemory;
  }
  const Gdiplus::Status status = AllocatePixels(image, reader.width, reader.height);
  if (status != Gdiplus::Ok) {
    png_image_free(&reader);
    return status;
  }
  reader.format = PNG_FORMAT_BGRA;
  // Sixteen-bit samples without gamma information have the transfer of
  // eight-bit ones (sRGB), as the PNG standard gives them; the simplified
  // reader would otherwise take them as linear light and lighten them.
  reader.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  if (!png_image_finish_read(&reader, nullptr, image.pixels.data(), 0, nullptr)) {
    png_image_free(&reader);
    return Gdiplus::OutOfMemory;
  }
  ReadPhysicalSize(data, size, image);
  return Gdiplus::Ok;
}

Gdiplus::Status EncodePng(const Decoded& image, Bytes& out) {
  out.clear();
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = reinterpret_cast<png_bytep>(const_cast<std::uint32_t*>(image.pixels.data()) +
                                          static_cast<std::size_t>(y) * image.width);
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, QuietError, QuietWarning);
  if (png == nullptr) return Gdiplus::OutOfMemory;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return Gdiplus::OutOfMemory;
  }
  WriteTarget target{&out};
  png_set_write_fn(png, &target, WriteData, FlushData);
  const bool written = WriteRows(png, info, image, rows.data());
  png_destroy_write_struct(&png, &info);
  return written ? Gdiplus::Ok : Gdiplus::OutOfMemory;
}

}  // namespace gdiplus_image
