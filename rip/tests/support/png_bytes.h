// PNG files written by hand, chunk by chunk, so a test can make any header:
// dimensions no codec would write, a resolution to the dot per metre.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace png_bytes {

// One chunk: length, type, data and the CRC of type and data.
inline std::string Chunk(const char* type, const std::string& data) {
  std::string bytes;
  const auto put32 = [&bytes](uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
  };
  put32(static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  bytes += body;
  put32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return bytes;
}

inline std::string Big32(uint32_t value) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
  return bytes;
}

// A PNG of the given header whose image data is `filtered` (rows, each with
// its filter byte) deflated; a resolution chunk when dotsPerMetre is not 0.
inline std::string Png(uint32_t width, uint32_t height, int depth, int colourType, const std::string& filtered,
                       uint32_t dotsPerMetre = 0) {
  std::string header = Big32(width) + Big32(height);
  header += static_cast<char>(depth);
  header += static_cast<char>(colourType);
  header += std::string(3, '\0');
  uLongf size = compressBound(static_cast<uLong>(filtered.size()));
  std::string deflated(size, '\0');
  compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(filtered.data()),
           static_cast<uLong>(filtered.size()));
  deflated.resize(size);
  std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + Chunk("IHDR", header);
  if (dotsPerMetre != 0) png += Chunk("pHYs", Big32(dotsPerMetre) + Big32(dotsPerMetre) + std::string(1, '\1'));
  return png + Chunk("IDAT", deflated) + Chunk("IEND", "");
}

}  // namespace png_bytes
