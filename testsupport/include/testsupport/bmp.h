// A 24-bit bottom-up BMP of one colour, the image the preparation tests and
// the prep_page fuzz target give an image watermark.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// `pixelsPerMetre` 0 carries no resolution; 11811 is 300 dpi.
inline std::string Bmp(std::uint32_t width, std::uint32_t height, std::uint32_t pixelsPerMetre = 11811,
                       char fill = '\x40') {
  std::string bmp = "BM";
  auto le32 = [&](std::uint32_t v) {
    bmp.append({static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)});
  };
  const std::uint32_t pixels = (width * 3 + 3) / 4 * 4 * height;
  le32(54 + pixels), le32(0), le32(54), le32(40), le32(width), le32(height);
  bmp.append({1, 0, 24, 0});
  le32(0), le32(pixels), le32(pixelsPerMetre), le32(pixelsPerMetre), le32(0), le32(0);
  bmp.append(pixels, fill);
  return bmp;
}

}  // namespace testsupport
