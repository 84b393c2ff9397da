// What the rip resource target judges the rip filter's image and font
// callbacks against: the image libraries read directly (libpng, libjpeg,
// libtiff), never through the imaging stand-in, and the font obfuscation
// written out again from its definition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// An image as its own library sees it.
struct ReferenceImage {
  bool header = false;   // the header was read
  bool decoded = false;  // every row decoded without an error (tried only when small)
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The record's channels the image's layout implies (gray 1, colour 3,
  // anything with alpha or a palette 4, CMYK 4); 0 when not judged.
  unsigned channels = 0;
  bool hasProfile = false;
  std::string profile;  // the embedded ICC profile
};

// Reads the header and, when the decoded rows take at most maxDecodeBytes,
// every row. libpng gets the same width, height and chunk limits the
// imaging stand-in sets, so both refuse the same files for size.
ReferenceImage ReferencePng(std::string_view bytes, std::uint64_t maxDecodeBytes);
ReferenceImage ReferenceJpeg(std::string_view bytes, std::uint64_t maxDecodeBytes);
// The first directory's width and height only.
ReferenceImage ReferenceTiff(std::string_view bytes);

// The name of an obfuscated font part whose key is `key`:
// "/Resources/Fonts/<GUID>.odttf", the GUID's 32 hex digits being the key's
// bytes in order.
std::string ObfuscatedFontName(const std::uint8_t key[16]);
// Obfuscates or restores a font: each of its first 32 bytes XORed with the
// key read from its end (byte i with key[15 - i % 16]).
void XorFontKey(const std::uint8_t key[16], std::string& bytes);

}  // namespace fuzz
