// UTF-8 <-> UTF-16 conversion for part names, markup attributes, profile
// text and log lines, done by the platform's code-page functions. Malformed
// input becomes U+FFFD rather than failing: these strings are only compared
// and reported, never trusted as lengths.
#pragma once

#include <winbase.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace pipeline::detail {

// Text is converted in pieces that fit the int lengths of the code-page
// functions, each cut where it splits no character.
inline constexpr std::size_t kUtfPiece = std::size_t{1} << 28;

inline std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  while (!in.empty()) {
    std::size_t piece = std::min(in.size(), kUtfPiece);
    // A sequence has at most three continuation bytes; a longer run of them
    // is malformed byte by byte and may be cut anywhere.
    for (int k = 0; k < 3 && piece < in.size() && (static_cast<unsigned char>(in[piece]) & 0xC0) == 0x80; ++k) --piece;
    // UTF-16 never needs more code units than UTF-8 has bytes.
    const std::size_t start = out.size();
    out.resize(start + piece);
    const int made = MultiByteToWideChar(CP_UTF8, 0, in.data(), static_cast<int>(piece), out.data() + start,
                                         static_cast<int>(piece));
    out.resize(start + static_cast<std::size_t>(made));
    in.remove_prefix(piece);
  }
  return out;
}

inline std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  while (!in.empty()) {
    std::size_t piece = std::min(in.size(), kUtfPiece);
    if (piece < in.size() && in[piece - 1] >= 0xD800 && in[piece - 1] <= 0xDBFF) --piece;
    // A UTF-16 code unit never needs more than three UTF-8 bytes.
    const std::size_t start = out.size();
    out.resize(start + piece * 3);
    const int made = WideCharToMultiByte(CP_UTF8, 0, in.data(), static_cast<int>(piece), out.data() + start,
                                         static_cast<int>(piece * 3), nullptr, nullptr);
    out.resize(start + static_cast<std::size_t>(made));
    in.remove_prefix(piece);
  }
  return out;
}

}  // namespace pipeline::detail
