// libpng reading from memory, for the oracles that have libpng judge an
// image directly: the source, its read callback and handlers that turn
// libpng's errors into a longjmp and keep its warnings quiet.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstring>

namespace fuzz {

struct PngMemory {
  const unsigned char* data;
  std::size_t size;
  std::size_t offset;
};

inline void ReadPngMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<PngMemory*>(png_get_io_ptr(png));
  if (count > source->size - source->offset) png_error(png, "truncated");
  std::memcpy(out, source->data + source->offset, count);
  source->offset += count;
}
inline void PngErrorJumps(png_structp png, png_const_charp) { png_longjmp(png, 1); }
inline void PngWarningQuiet(png_structp, png_const_charp) {}

}  // namespace fuzz
