// The markup writer base of the page rewriters, XML escaping and UTF-8 output
// to pipeline streams.
#include "fw/markup_writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fw/exception.h"
#include "fw/media_size.h"

namespace {

constexpr SIZE_T kChunkBytes = 0x10000;
constexpr SIZE_T kWholeWrite = std::numeric_limits<ULONG>::max();

// The characters that XML escaping replaces, in replacement order, and their
// entities. Ampersands go first so later entities are not escaped again.
// Tab, line feed and carriage return are written as character references:
// a reader normalises them to blanks when they stand as they are in an
// attribute value, so a page's text would not read back as it came.
struct Escape {
  WCHAR character;
  const WCHAR* entity;
};
constexpr Escape kEscapes[] = {
    {u'&', u"&amp;"}, {u'<', u"&lt;"},  {u'>', u"&gt;"},   {u'"', u"&quot;"},
    {u'\'', u"&apos;"}, {u'\t', u"&#9;"}, {u'\n', u"&#10;"}, {u'\r', u"&#13;"},
};

// The characters of kEscapes as bits of their code: all are below 64.
constexpr unsigned long long kEscapedMask = (1ull << u'&') | (1ull << u'<') | (1ull << u'>') | (1ull << u'"') |
                                            (1ull << u'\'') | (1ull << u'\t') | (1ull << u'\n') | (1ull << u'\r');

const WCHAR* EntityFor(WCHAR c) {
  if (c >= 64 || ((kEscapedMask >> c) & 1) == 0) return nullptr;
  for (const Escape& e : kEscapes) {
    if (e.character == c) return e.entity;
  }
  return nullptr;
}

// Writes bytes in calls of at most chunkLimit bytes until all are written.
// A short write goes on from where it stopped; a write that accepts nothing
// fails with E_FAIL rather than looping; a reported count above the asked
// one is clamped.
HRESULT WriteAll(IPrintWriteStream* stream, const BYTE* bytes, SIZE_T count, SIZE_T chunkLimit, SIZE_T* written) {
  SIZE_T done = 0;
  HRESULT hr = S_OK;
  if (count == 0) {
    ULONG none = 0;
    hr = stream->WriteBytes(bytes, 0, &none);
  }
  while (done < count) {
    const ULONG chunk = static_cast<ULONG>(std::min(count - done, chunkLimit));
    ULONG accepted = 0;
    hr = stream->WriteBytes(bytes + done, chunk, &accepted);
    if (FAILED(hr)) break;
    if (accepted > chunk) accepted = chunk;
    if (accepted == 0) {
      hr = E_FAIL;
      break;
    }
    done += accepted;
  }
  if (written != nullptr) *written = done;
  return hr;
}

}  // namespace

// ---------------------------------------------------------------------------
// CSaxMarkupWriter

CSaxMarkupWriter::CSaxMarkupWriter(IPrintWriteStream* writeStream)
    : CRefCountedInterface<ISAXContentHandler>(IID_ISAXContentHandler), writeStream_(writeStream) {}

CSaxMarkupWriter::~CSaxMarkupWriter() { (void)Flush(); }

HRESULT CSaxMarkupWriter::putDocumentLocator(ISAXLocator*) { return S_OK; }
HRESULT CSaxMarkupWriter::startDocument() { return S_OK; }
HRESULT CSaxMarkupWriter::endDocument() { return S_OK; }
HRESULT CSaxMarkupWriter::startPrefixMapping(const WCHAR*, int, const WCHAR*, int) { return S_OK; }
HRESULT CSaxMarkupWriter::endPrefixMapping(const WCHAR*, int) { return S_OK; }
HRESULT CSaxMarkupWriter::startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int, ISAXAttributes*) {
  return S_OK;
}
HRESULT CSaxMarkupWriter::endElement(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int) { return S_OK; }
HRESULT CSaxMarkupWriter::characters(const WCHAR*, int) { return S_OK; }
HRESULT CSaxMarkupWriter::ignorableWhitespace(const WCHAR*, int) { return S_OK; }
HRESULT CSaxMarkupWriter::processingInstruction(const WCHAR*, int, const WCHAR*, int) { return S_OK; }
HRESULT CSaxMarkupWriter::skippedEntity(const WCHAR*, int) { return S_OK; }

HRESULT CSaxMarkupWriter::WriteXmlDeclaration() noexcept { return Write(kXmlDeclaration); }

HRESULT CSaxMarkupWriter::Write(const WCHAR* text) noexcept {
  return Write(text, text != nullptr ? std::char_traits<WCHAR>::length(text) : 0);
}

HRESULT CSaxMarkupWriter::Write(const WCHAR* text, size_t count) noexcept {
  HRESULT result = S_OK;
  if (units_ >= static_cast<size_t>(kFlushThreshold)) result = Flush();
  if (text == nullptr || count == 0) return result;
  try {
    AppendUtf8(text, count);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return result;
}

void CSaxMarkupWriter::Reserve(size_t more) {
  if (capacity_ - size_ >= more) return;
  size_t capacity = capacity_ == 0 ? 0x10000 : capacity_;
  while (capacity - size_ < more) capacity *= 2;
  std::unique_ptr<char[]> grown(new char[capacity]);
  if (size_ != 0) std::memcpy(grown.get(), bytes_.get(), size_);
  bytes_ = std::move(grown);
  capacity_ = capacity;
}

namespace {

unsigned char* PutReplacement(unsigned char* out) {
  *out++ = 0xEF;
  *out++ = 0xBF;
  *out++ = 0xBD;
  return out;
}

unsigned char* PutSupplementary(unsigned char* out, char32_t high, char32_t low) {
  const char32_t c = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
  *out++ = static_cast<unsigned char>(0xF0 | (c >> 18));
  *out++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  *out++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return out;
}

bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

void CSaxMarkupWriter::AppendUtf8(const WCHAR* text, size_t count) {
  // At most three bytes per unit, and four for a waiting high surrogate
  // completed by the first unit.
  Reserve(count * 3 + 4);
  units_ += count;
  auto* out = reinterpret_cast<unsigned char*>(bytes_.get() + size_);
  size_t i = 0;
  if (pendingHigh_ != 0) {
    const char32_t high = pendingHigh_;
    pendingHigh_ = 0;
    if (IsLowSurrogate(text[0])) {
      out = PutSupplementary(out, high, text[0]);
      i = 1;
    } else {
      out = PutReplacement(out);
    }
  }
  while (i < count) {
    // Markup is mostly ASCII: runs of it are copied in a tight loop.
    while (i < count && text[i] < 0x80) *out++ = static_cast<unsigned char>(text[i++]);
    if (i == count) break;
    const char32_t c = text[i];
    if (c < 0x800) {
      *out++ = static_cast<unsigned char>(0xC0 | (c >> 6));
      *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
      ++i;
    } else if (c < 0xD800 || c > 0xDFFF) {
      *out++ = static_cast<unsigned char>(0xE0 | (c >> 12));
      *out++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
      ++i;
    } else if (c <= 0xDBFF && i + 1 == count) {
      pendingHigh_ = static_cast<WCHAR>(c);
      ++i;
    } else if (c <= 0xDBFF && IsLowSurrogate(text[i + 1])) {
      out = PutSupplementary(out, c, text[i + 1]);
      i += 2;
    } else {
      out = PutReplacement(out);
      ++i;
    }
  }
  size_ = static_cast<size_t>(reinterpret_cast<char*>(out) - bytes_.get());
}

HRESULT CSaxMarkupWriter::Flush() noexcept {
  if (units_ == 0) return S_OK;
  if (pendingHigh_ != 0) {
    // Room for it was reserved with the unit itself.
    pendingHigh_ = 0;
    bytes_[size_++] = static_cast<char>(0xEF);
    bytes_[size_++] = static_cast<char>(0xBF);
    bytes_[size_++] = static_cast<char>(0xBD);
  }
  HRESULT result = S_OK;
  if (writeStream_ != nullptr) {
    result = WriteAll(writeStream_, reinterpret_cast<const BYTE*>(bytes_.get()), size_, kWholeWrite, nullptr);
  }
  // Emptied whatever the result: a failed flush loses its text and says so.
  size_ = 0;
  units_ = 0;
  return result;
}

bool IsFixedPageNamespace(std::u16string_view uri) noexcept {
  constexpr std::u16string_view kXps = u"http://schemas.microsoft.com/xps/2005/06";
  constexpr std::u16string_view kOpenXps = u"http://schemas.openxps.org/oxps/v1.0";
  static_assert(kXps.size() != kOpenXps.size());
  if (uri.size() == kXps.size()) return uri == kXps;
  return uri.size() == kOpenXps.size() && uri == kOpenXps;
}

HRESULT FailSecondPageResources() noexcept { return FailWithReason(E_INVALIDARG, kSecondPageResourcesReason); }

HRESULT CheckPageSideLengths(std::optional<float> width, std::optional<float> height) noexcept {
  const auto usable = [](std::optional<float> side) { return !side || IsSideInRange(*side); };
  if (usable(width) && usable(height)) return S_OK;
  return FailWithReason(E_INVALIDARG, kPageSizeOutOfRangeReason);
}

HRESULT CSaxMarkupWriter::EscapeXml(BSTR* text) noexcept {
  if (text == nullptr) return E_POINTER;
  if (SysStringLen(*text) == 0) return S_OK;
  return HResultFromBody([&]() -> HRESULT {
    CHeapWideString escaped;
    escaped.Append(*text, SysStringLen(*text));
    for (const Escape& e : kEscapes) {
      const WCHAR character[] = {e.character, u'\0'};
      escaped.ReplaceAll(character, e.entity);
    }
    BSTR replacement = SysAllocStringLen(escaped.GetText(), static_cast<UINT>(escaped.GetLength()));
    if (replacement == nullptr) return E_OUTOFMEMORY;
    SysFreeString(*text);
    *text = replacement;
    return S_OK;
  });
}

void CSaxMarkupWriter::AppendAttribute(CHeapWideString& markup, const WCHAR* name, int nameLength,
                                       const WCHAR* value, int valueLength) {
  markup.Append(u" ");
  if (name != nullptr && nameLength > 0) markup.Append(name, static_cast<size_t>(nameLength));
  markup.Append(u"=\"");
  // Runs without special characters are appended as they are.
  const size_t length = value != nullptr && valueLength > 0 ? static_cast<size_t>(valueLength) : 0;
  size_t runStart = 0;
  for (size_t i = 0; i < length; ++i) {
    const WCHAR* entity = EntityFor(value[i]);
    if (entity == nullptr) continue;
    markup.Append(value + runStart, i - runStart);
    markup.Append(entity);
    runStart = i + 1;
  }
  markup.Append(value != nullptr ? value + runStart : nullptr, length - runStart);
  markup.Append(u"\"");
}

namespace {

// For each ASCII character, how an attribute value writes it: 0 as it is,
// 1 + the index of its entity in kEscapes, or kDropsRun for NUL.
constexpr unsigned char kDropsRun = 0xFF;
struct AsciiCodes {
  unsigned char code[128] = {};
  constexpr AsciiCodes() {
    for (size_t i = 0; i < sizeof(kEscapes) / sizeof(kEscapes[0]); ++i) {
      code[kEscapes[i].character] = static_cast<unsigned char>(i + 1);
    }
    code[0] = kDropsRun;
  }
};
constexpr AsciiCodes kAsciiCodes;

#if defined(__SSE2__)
// Two mask bits for each of the eight units that is escaped, a control
// character (NUL, tab, line feed, carriage return among them) or beyond
// ASCII. Units from 0x8000 on compare as negative, so below a blank too.
unsigned FlaggedUnits(__m128i v) {
  __m128i flagged = _mm_cmplt_epi16(v, _mm_set1_epi16(0x20));
  flagged = _mm_or_si128(flagged, _mm_cmpeq_epi16(v, _mm_set1_epi16('&')));
  flagged = _mm_or_si128(flagged, _mm_cmpeq_epi16(v, _mm_set1_epi16('<')));
  flagged = _mm_or_si128(flagged, _mm_cmpeq_epi16(v, _mm_set1_epi16('>')));
  flagged = _mm_or_si128(flagged, _mm_cmpeq_epi16(v, _mm_set1_epi16('"')));
  flagged = _mm_or_si128(flagged, _mm_cmpeq_epi16(v, _mm_set1_epi16('\'')));
  const __m128i ascii =
      _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80))), _mm_setzero_si128());
  flagged = _mm_or_si128(flagged, _mm_andnot_si128(ascii, _mm_set1_epi16(-1)));
  return static_cast<unsigned>(_mm_movemask_epi8(flagged));
}
#endif

bool IsEscaped(WCHAR c) { return c < 0x80 && kAsciiCodes.code[c] != 0 && kAsciiCodes.code[c] != kDropsRun; }

}  // namespace

void CSaxMarkupWriter::PutAttribute(std::u16string_view name, std::u16string_view value) {
  // The same text as AppendAttribute builds: a counted append stops at a
  // NUL, which drops the rest of the name, or of a value's run up to its
  // next escaped character.
  if (const size_t nul = name.find(u'\0'); nul != std::u16string_view::npos) name = name.substr(0, nul);
  // Room for the whole attribute: an entity is at most six bytes for one
  // unit, more than any encoding takes, and a waiting high surrogate four.
  Reserve(name.size() * 3 + value.size() * 6 + 8);
  Put(u" ");
  Put(name);
  Put(u"=\"");
  auto* out = reinterpret_cast<unsigned char*>(bytes_.get() + size_);
  size_t units = 0;
  const WCHAR* p = value.data();
  const WCHAR* const end = p + value.size();
  while (p < end) {
#if defined(__SSE2__)
    // Eight, or four, units at a time while none is escaped, NUL or beyond
    // ASCII; the bytes are stored whole, the room reserved covers them.
    if (end - p >= 4) {
      const bool eight = end - p >= 8;
      const __m128i v = eight ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                              : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      unsigned mask = FlaggedUnits(v);
      if (!eight) mask &= 0xFF;
      const __m128i bytes = _mm_packus_epi16(v, v);
      if (eight) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
      } else {
        const int four = _mm_cvtsi128_si32(bytes);
        std::memcpy(out, &four, 4);
      }
      const size_t block = eight ? 8 : 4;
      const size_t plain = mask == 0 ? block : static_cast<size_t>(__builtin_ctz(mask)) / 2;
      p += plain;
      out += plain;
      units += plain;
      if (plain == block) continue;
    }
#endif
    const WCHAR c = *p;
    if (c < 0x80) {
      const unsigned char code = kAsciiCodes.code[c];
      ++p;
      if (code == 0) {
        *out++ = static_cast<unsigned char>(c);
        ++units;
      } else if (code == kDropsRun) {
        while (p < end && !IsEscaped(*p)) ++p;
      } else {
        for (const WCHAR* entity = kEscapes[code - 1].entity; *entity != 0; ++entity) {
          *out++ = static_cast<unsigned char>(*entity);
          ++units;
        }
      }
      continue;
    }
    // Other characters go through the general encoder, a run at a time.
    size_ = static_cast<size_t>(reinterpret_cast<char*>(out) - bytes_.get());
    units_ += units;
    units = 0;
    const WCHAR* const run = p;
    while (p < end && *p >= 0x80) ++p;
    AppendUtf8(run, static_cast<size_t>(p - run));
    if (pendingHigh_ != 0 && p < end) {
      // A high surrogate before an ASCII character stands alone.
      pendingHigh_ = 0;
      Reserve(3);
      bytes_[size_++] = static_cast<char>(0xEF);
      bytes_[size_++] = static_cast<char>(0xBF);
      bytes_[size_++] = static_cast<char>(0xBD);
    }
    Reserve(static_cast<size_t>(end - p) * 6 + 4);
    out = reinterpret_cast<unsigned char*>(bytes_.get() + size_);
  }
  size_ = static_cast<size_t>(reinterpret_cast<char*>(out) - bytes_.get());
  units_ += units;
  Put(u"\"");
}

// ---------------------------------------------------------------------------
// UTF-8

CUtf8Buffer::~CUtf8Buffer() { FreeBytes(); }

void CUtf8Buffer::FreeBytes() noexcept {
  if (bytes_ != nullptr) HeapFree(GetProcessHeap(), 0, bytes_);
  bytes_ = nullptr;
  count_ = 0;
}

HRESULT CUtf8Buffer::Convert(const BYTE** bytes, SIZE_T* count) noexcept {
  if (bytes == nullptr || count == nullptr) return E_POINTER;
  *bytes = nullptr;
  *count = 0;
  FreeBytes();
  const int length = source_.GetLength();
  if (length <= 0) return E_FAIL;
  const WCHAR* text = source_.GetText();
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return E_FAIL;
  bytes_ = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(needed)));
  if (bytes_ == nullptr) return E_OUTOFMEMORY;
  const int converted =
      WideCharToMultiByte(CP_UTF8, 0, text, length, reinterpret_cast<char*>(bytes_), needed, nullptr, nullptr);
  if (converted <= 0) {
    FreeBytes();
    return E_FAIL;
  }
  count_ = static_cast<SIZE_T>(converted);
  *bytes = bytes_;
  *count = count_;
  return S_OK;
}

HRESULT WriteWideStringAsUtf8(CHeapWideString* text, IPrintWriteStream* stream) noexcept {
  if (text == nullptr || stream == nullptr) return E_POINTER;
  CUtf8Buffer utf8(*text);
  const BYTE* bytes = nullptr;
  SIZE_T count = 0;
  const HRESULT converted = utf8.Convert(&bytes, &count);
  if (FAILED(converted)) return converted;
  return WriteBytesInChunks(stream, bytes, count, nullptr);
}

HRESULT WriteBytesInChunks(IPrintWriteStream* stream, const void* bytes, SIZE_T count, SIZE_T* written) noexcept {
  if (written != nullptr) *written = 0;
  if (stream == nullptr || (bytes == nullptr && count != 0)) return E_POINTER;
  return WriteAll(stream, static_cast<const BYTE*>(bytes), count, kChunkBytes, written);
}
