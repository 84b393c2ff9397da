// Code-page conversion between UTF-16 and UTF-8 or Windows-1252, the ANSI
// code page CP_ACP stands for (1252 unless a test chooses UTF-8).
//
// UTF-8 input: each maximal ill-formed subsequence becomes one U+FFFD, or the
// call fails with ERROR_NO_UNICODE_TRANSLATION under MB_ERR_INVALID_CHARS.
// UTF-16 input: a lone surrogate becomes U+FFFD (EF BF BD in UTF-8, the
// default character in 1252), or fails under WC_ERR_INVALID_CHARS (UTF-8
// only). 1252 maps its five unassigned bytes to the C1 controls of the same
// value, both ways, as Windows does. Deliberate difference: no "best fit"
// mapping to 1252 (Windows turns U+0100 into 'A'); every character outside
// the code page becomes the default character.
#include <winbase.h>
#include <standin/runtime.h>

#include "kernel/utf.h"

#include <atomic>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr UINT kCp1252 = 1252;
std::atomic<UINT> g_acp{kCp1252};

constexpr DWORD MB_PRECOMPOSED = 0x1;
constexpr DWORD MB_COMPOSITE = 0x2;
constexpr DWORD MB_USEGLYPHCHARS = 0x4;
constexpr DWORD WC_DISCARDNS = 0x10;
constexpr DWORD WC_SEPCHARS = 0x20;
constexpr DWORD WC_DEFAULTCHAR = 0x40;
constexpr DWORD WC_COMPOSITECHECK = 0x200;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x400;

// Characters of bytes 0x80 to 0x9F in code page 1252.
constexpr WCHAR kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// 0, 1252 or 65001; 0 for a code page this stand-in does not convert.
UINT Resolve(UINT codePage) {
  if (codePage == CP_ACP) return g_acp.load(std::memory_order_relaxed);
  if (codePage == kCp1252 || codePage == CP_UTF8) return codePage;
  return 0;
}

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// Writes units while they fit and counts them all.
template <class T>
struct Output {
  T* dst;
  long long capacity;  // 0: measure only
  long long count = 0;
  void Put(T unit) {
    if (count < capacity) dst[count] = unit;
    ++count;
  }
};

// The result of a conversion: the unit count, or 0 with the last error.
template <class T>
int Finish(const Output<T>& out) {
  if (out.count > INT_MAX) return Fail(ERROR_INVALID_PARAMETER);
  if (out.capacity != 0 && out.count > out.capacity) return Fail(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<int>(out.count);
}

// Decodes UTF-8; false on the first invalid sequence when `strict`.
bool DecodeUtf8(const BYTE* s, size_t length, bool strict, Output<WCHAR>& out) {
  size_t i = 0;
  while (i < length) {
    const BYTE lead = s[i];
    if (lead < 0x80) {
      out.Put(lead);
      ++i;
      continue;
    }
    int extra = 0;
    BYTE low = 0x80, high = 0xBF;
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    size_t next = i + 1;
    bool valid = extra > 0;
    for (int k = 0; valid && k < extra; ++k, ++next) {
      if (next >= length || s[next] < low || s[next] > high) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (s[next] & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    if (!valid) {
      if (strict) return false;
      out.Put(0xFFFD);
      i = next;  // the byte that broke the sequence starts the next one
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.Put(static_cast<WCHAR>(0xD800 + (cp >> 10)));
      out.Put(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.Put(static_cast<WCHAR>(cp));
    }
    i = next;
  }
  return true;
}

void Decode1252(const BYTE* s, size_t length, Output<WCHAR>& out) {
  for (size_t i = 0; i < length; ++i) {
    const BYTE b = s[i];
    out.Put(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<WCHAR>(b));
  }
}

// Reads one code point; a lone surrogate gives 0xFFFFFFFF.
char32_t NextCodePoint(const WCHAR* s, size_t length, size_t& i) {
  const WCHAR unit = s[i++];
  if (unit >= 0xD800 && unit <= 0xDBFF && i < length && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) | (s[i++] - 0xDC00));
  }
  if (unit >= 0xD800 && unit <= 0xDFFF) return 0xFFFFFFFF;
  return unit;
}

bool EncodeUtf8(const WCHAR* s, size_t length, bool strict, Output<char>& out) {
  size_t i = 0;
  while (i < length) {
    char32_t cp = NextCodePoint(s, length, i);
    if (cp == 0xFFFFFFFF) {
      if (strict) return false;
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.Put(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.Put(static_cast<char>(0xC0 | (cp >> 6)));
      out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.Put(static_cast<char>(0xE0 | (cp >> 12)));
      out.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.Put(static_cast<char>(0xF0 | (cp >> 18)));
      out.Put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

// A character outside 1252 (a surrogate pair counts as one) becomes the
// default character.
void Encode1252(const WCHAR* s, size_t length, char defaultChar, BOOL* usedDefault, Output<char>& out) {
  size_t i = 0;
  while (i < length) {
    const char32_t cp = NextCodePoint(s, length, i);
    int byte = -1;
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      byte = static_cast<int>(cp);
    } else {
      for (int k = 0; k < 32; ++k) {
        if (kCp1252High[k] == cp) byte = 0x80 + k;
      }
    }
    if (byte < 0) {
      out.Put(defaultChar);
      if (usedDefault != nullptr) *usedDefault = TRUE;
    } else {
      out.Put(static_cast<char>(byte));
    }
  }
}

}  // namespace

namespace kernel {

void AppendUtf8AsUtf16(std::u16string& out, const char* text, std::size_t length) {
  // UTF-16 never needs more code units than UTF-8 has bytes.
  const std::size_t start = out.size();
  out.resize(start + length);
  // A leading ASCII run is widened as it is: no ill-formed sequence can
  // begin inside it, so decoding the rest on its own gives the same units.
  WCHAR* const dst = out.data() + start;
  std::size_t ascii = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time while all are ASCII.
  while (length - ascii >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + ascii));
    if (_mm_movemask_epi8(bytes) != 0) break;
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + ascii), _mm_unpacklo_epi8(bytes, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + ascii + 8), _mm_unpackhi_epi8(bytes, zero));
    ascii += 16;
  }
  if (length - ascii >= 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + ascii));
    if (_mm_movemask_epi8(bytes) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + ascii), _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
      ascii += 8;
    }
  }
#endif
  while (ascii < length && static_cast<unsigned char>(text[ascii]) < 0x80) {
    dst[ascii] = static_cast<WCHAR>(text[ascii]);
    ++ascii;
  }
  if (ascii == length) return;
  Output<WCHAR> sink{dst + ascii, static_cast<long long>(length - ascii)};
  DecodeUtf8(reinterpret_cast<const BYTE*>(text) + ascii, length - ascii, false, sink);
  out.resize(start + ascii + static_cast<std::size_t>(sink.count));
}

std::string Utf16ToUtf8(std::u16string_view text) {
  // A UTF-16 code unit never needs more than three UTF-8 bytes.
  std::string out(text.size() * 3, '\0');
  Output<char> sink{out.data(), static_cast<long long>(out.size())};
  EncodeUtf8(text.data(), text.size(), false, sink);
  out.resize(static_cast<std::size_t>(sink.count));
  return out;
}

}  // namespace kernel

BOOL StandinSetAcp(UINT codePage) {
  if (codePage == 0) codePage = kCp1252;
  if (codePage != kCp1252 && codePage != CP_UTF8) return FALSE;
  g_acp.store(codePage, std::memory_order_relaxed);
  return TRUE;
}

// cbMultiByte -1: the text is NUL-terminated and the NUL is converted and
// counted. cchWideChar 0: returns the size needed. Too small a buffer: 0 and
// ERROR_INSUFFICIENT_BUFFER.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
  const UINT cp = Resolve(CodePage);
  if (cp == 0 || lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (lpWideCharStr == nullptr && cchWideChar != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const DWORD allowed =
      cp == CP_UTF8 ? MB_ERR_INVALID_CHARS : (MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS);
  if ((dwFlags & ~allowed) != 0) return Fail(ERROR_INVALID_FLAGS);
  const size_t length = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  const auto* bytes = reinterpret_cast<const BYTE*>(lpMultiByteStr);
  Output<WCHAR> out{lpWideCharStr, cchWideChar};
  if (cp == CP_UTF8) {
    if (!DecodeUtf8(bytes, length, (dwFlags & MB_ERR_INVALID_CHARS) != 0, out)) {
      return Fail(ERROR_NO_UNICODE_TRANSLATION);
    }
  } else {
    Decode1252(bytes, length, out);
  }
  return Finish(out);
}

// cchWideChar -1: the text is NUL-terminated and the NUL is converted and
// counted. cbMultiByte 0: returns the size needed. For UTF-8 the default
// character arguments must be NULL, as on Windows; for 1252 the default
// character is '?' unless lpDefaultChar gives one, and *lpUsedDefaultChar
// tells whether it was used.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCSTR lpDefaultChar, BOOL* lpUsedDefaultChar) {
  const UINT cp = Resolve(CodePage);
  if (cp == 0 || lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (lpMultiByteStr == nullptr && cbMultiByte != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (cp == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const DWORD allowed = cp == CP_UTF8 ? WC_ERR_INVALID_CHARS
                                      : (WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_COMPOSITECHECK |
                                         WC_NO_BEST_FIT_CHARS);
  if ((dwFlags & ~allowed) != 0) return Fail(ERROR_INVALID_FLAGS);
  size_t length = 0;
  if (cchWideChar == -1) {
    while (lpWideCharStr[length] != 0) ++length;
    ++length;
  } else {
    length = static_cast<size_t>(cchWideChar);
  }
  Output<char> out{lpMultiByteStr, cbMultiByte};
  if (cp == CP_UTF8) {
    if (!EncodeUtf8(lpWideCharStr, length, (dwFlags & WC_ERR_INVALID_CHARS) != 0, out)) {
      return Fail(ERROR_NO_UNICODE_TRANSLATION);
    }
  } else {
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = FALSE;
    Encode1252(lpWideCharStr, length, lpDefaultChar != nullptr ? *lpDefaultChar : '?', lpUsedDefaultChar, out);
  }
  return Finish(out);
}
