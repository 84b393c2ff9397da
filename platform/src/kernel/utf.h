// UTF-8 <-> UTF-16 conversion inside the platform, the same algorithm as
// MultiByteToWideChar and WideCharToMultiByte with CP_UTF8 and no flags: each
// maximal ill-formed UTF-8 subsequence and each lone surrogate becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kernel {

// Appends the UTF-16 form of `length` bytes of UTF-8 text.
void AppendUtf8AsUtf16(std::u16string& out, const char* text, std::size_t length);

inline std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  AppendUtf8AsUtf16(out, text.data(), text.size());
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace kernel
