// The rip filter's resource callbacks as the converter calls them back: the
// font, colour-profile and image callbacks over a page with one resource
// part, and the raster record the image callback makes.
//
// Input: a mode byte, a line naming the part (its last segment), then the
// part's bytes. The mode byte:
//   bits 0-1  0 font, 1 colour profile, 2 encoded image (PNG, JPEG, TIFF,
//             JPEG XR as the bytes are), 3 a synthetic image: the bytes
//             describe it (format, size, profile, palette, pixels) to a test
//             decoder, and the raster record's own limits are tried with
//             any 32-bit sizes
//   bits 2-4  how the URI names the part: as it is named, relative to the
//             page, percent-encoded, in other ASCII case, a name that is no
//             part, asked of the wrong callback, the line itself as the URI
//             (the part then being "/Resources/r.bin"), or twice through the
//             job's cache
//   bit 5     the converter's allocator refuses every size
//   bit 6     the part is whole but broken (its data ends before its size, or
//             holds more than its size says)
//   bit 7     fonts: the font comes out of a package where it is stored
//             obfuscated
//
// Oracles: a font or profile handed over equals the part's bytes (a font from
// a package: the plain bytes); a raster record's header agrees with its size
// and with the image as its own library reads it (libpng, libjpeg, libtiff;
// JPEG XR: the header and size alone), and with the synthetic image exactly;
// a record over 2^28 pixels or 1 GiB, or an image with a side over the
// filters' side limit (kMaxImageSidePixels), is refused before the allocator
// is asked; every failure logs one warning with its reason and clears the out
// pointers; a part that is named and whole is found and read; no call waits
// (each returns within a second); nothing the converter was given leaks.
#include <windows.h>
#include <atlcomcli.h>
#include <objbase.h>
#include <standin/trace.h>
#include <standin/wic.h>
#include <wincodec.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <pipeline/host.h>
#include <pipeline/package.h>
#include <pipeline/parts.h>

#include <fw/image_limits.h>
#include <fw/module.h>

#include "fuzz_support.h"
#include "raster_record.h"
#include "resource_callbacks.h"
#include "resource_part.h"
#include "rip_warnings.h"
#include "rip_resources.h"
// The rip filter's own test decoder and fake parts: a synthetic image in any
// pixel format, and resource parts whose streams break in chosen ways.
#include <testsupport/fake_parts.h>
#include <testsupport/test_decoder.h>

using namespace testsupport;

namespace {

using pipeline::MakePart;
using pipeline::PartKind;

constexpr char kPageName[] = "/Documents/1/Pages/1.fpage";
// Records above this are refused by the allocator, which keeps the target
// fast; the callback must then fail cleanly (as it does for any refusal).
constexpr std::uint32_t kAllocatorCap = 4u << 20;
constexpr auto kQuick = std::chrono::seconds(1);

// The converter's allocator: what it handed out, what it was asked.
struct Allocator {
  bool refuseAll = false;
  std::vector<std::uint32_t> requests;
  std::set<void*> live;
  int releases = 0;
};
Allocator* allocator = nullptr;

void* Allocate(std::uint32_t size) {
  allocator->requests.push_back(size);
  if (allocator->refuseAll || size > kAllocatorCap) return nullptr;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) allocator->live.insert(block);
  return block;
}
void Release(void* block) {
  if (allocator->live.erase(block) == 0) fuzz::Fail("the callback released a buffer the allocator never gave");
  ++allocator->releases;
  std::free(block);
}

// pagerip's trace provider (its control and message GUIDs), registered once so
// the warnings of failed calls can be read.
constexpr FilterModuleRow kRipTrace = {
    {},
    {0x1E2B7D4C, 0x5A3F, 0x4C81, {0x9D, 0x62, 0x3B, 0x0E, 0x7A, 0x41, 0xC5, 0x96}},
    {0x6F0C2A93, 0xB84E, 0x47D5, {0xA1, 0x37, 0x5C, 0xE9, 0x02, 0x8B, 0x64, 0xF1}},
    nullptr,
};

void SetUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz::SetUp();
  StandinTraceReset();
  FilterModuleMain(kRipTrace, nullptr, DLL_PROCESS_ATTACH, nullptr);
  StandinTraceEnable(kRipTrace.traceControlGuid, TRACE_LEVEL_WARNING, 0);
}

// Every pixel format the record accepts: bits per source pixel, the record's
// channels and colour type, and whether its samples are copied as they are.
struct FormatRow {
  const GUID* format;
  UINT bits;
  BYTE channels;
  BYTE colourType;
  bool copied;
};
const FormatRow kFormats[] = {
    {&GUID_WICPixelFormat1bppIndexed, 1, 4, 9, false},          {&GUID_WICPixelFormat2bppIndexed, 2, 4, 9, false},
    {&GUID_WICPixelFormat4bppIndexed, 4, 4, 9, false},          {&GUID_WICPixelFormat8bppIndexed, 8, 4, 9, false},
    {&GUID_WICPixelFormatBlackWhite, 1, 1, 0, false},           {&GUID_WICPixelFormat2bppGray, 2, 1, 0, false},
    {&GUID_WICPixelFormat4bppGray, 4, 1, 0, false},             {&GUID_WICPixelFormat8bppGray, 8, 1, 0, true},
    {&GUID_WICPixelFormat16bppBGR555, 16, 3, 1, false},         {&GUID_WICPixelFormat16bppBGR565, 16, 3, 1, false},
    {&GUID_WICPixelFormat16bppGray, 16, 1, 0, false},           {&GUID_WICPixelFormat24bppBGR, 24, 3, 1, false},
    {&GUID_WICPixelFormat24bppRGB, 24, 3, 1, true},             {&GUID_WICPixelFormat32bppBGR, 32, 3, 1, false},
    {&GUID_WICPixelFormat32bppBGRA, 32, 4, 9, false},           {&GUID_WICPixelFormat32bppPBGRA, 32, 4, 9, false},
    {&GUID_WICPixelFormat32bppGrayFloat, 32, 1, 0, false},      {&GUID_WICPixelFormat48bppRGBFixedPoint, 48, 3, 1, false},
    {&GUID_WICPixelFormat16bppGrayFixedPoint, 16, 1, 0, false}, {&GUID_WICPixelFormat32bppBGR101010, 32, 3, 1, false},
    {&GUID_WICPixelFormat48bppRGB, 48, 3, 1, false},            {&GUID_WICPixelFormat64bppRGBA, 64, 4, 9, false},
    {&GUID_WICPixelFormat64bppPRGBA, 64, 4, 9, false},          {&GUID_WICPixelFormat96bppRGBFixedPoint, 96, 3, 1, false},
    {&GUID_WICPixelFormat128bppRGBAFloat, 128, 4, 9, false},    {&GUID_WICPixelFormat128bppPRGBAFloat, 128, 4, 9, false},
    {&GUID_WICPixelFormat128bppRGBFloat, 128, 3, 1, false},     {&GUID_WICPixelFormat32bppCMYK, 32, 4, 2, true},
    {&GUID_WICPixelFormat64bppRGBAFixedPoint, 64, 4, 9, false}, {&GUID_WICPixelFormat64bppRGBFixedPoint, 64, 3, 1, false},
    {&GUID_WICPixelFormat128bppRGBAFixedPoint, 128, 4, 9, false},
    {&GUID_WICPixelFormat128bppRGBFixedPoint, 128, 3, 1, false},
    {&GUID_WICPixelFormat64bppRGBAHalf, 64, 4, 9, false},       {&GUID_WICPixelFormat64bppRGBHalf, 64, 3, 1, false},
    {&GUID_WICPixelFormat48bppRGBHalf, 48, 3, 1, false},        {&GUID_WICPixelFormat32bppRGBE, 32, 3, 1, false},
    {&GUID_WICPixelFormat16bppGrayHalf, 16, 1, 0, false},       {&GUID_WICPixelFormat32bppGrayFixedPoint, 32, 1, 0, false},
    {&GUID_WICPixelFormat64bppCMYK, 64, 4, 2, false},           {&GUID_WICPixelFormat24bpp3Channels, 24, 3, 5, true},
    {&GUID_WICPixelFormat32bpp4Channels, 32, 4, 5, true},       {&GUID_WICPixelFormat40bpp5Channels, 40, 5, 5, true},
    {&GUID_WICPixelFormat48bpp6Channels, 48, 6, 5, true},       {&GUID_WICPixelFormat56bpp7Channels, 56, 7, 5, true},
    {&GUID_WICPixelFormat64bpp8Channels, 64, 8, 5, true},       {&GUID_WICPixelFormat48bpp3Channels, 48, 3, 5, false},
    {&GUID_WICPixelFormat64bpp4Channels, 64, 4, 5, false},      {&GUID_WICPixelFormat80bpp5Channels, 80, 5, 5, false},
    {&GUID_WICPixelFormat96bpp6Channels, 96, 6, 5, false},      {&GUID_WICPixelFormat112bpp7Channels, 112, 7, 5, false},
    {&GUID_WICPixelFormat128bpp8Channels, 128, 8, 5, false},    {&GUID_WICPixelFormat40bppCMYKAlpha, 40, 5, 10, true},
    {&GUID_WICPixelFormat80bppCMYKAlpha, 80, 5, 10, false},     {&GUID_WICPixelFormat32bpp3ChannelsAlpha, 32, 4, 13, true},
    {&GUID_WICPixelFormat40bpp4ChannelsAlpha, 40, 5, 13, true}, {&GUID_WICPixelFormat48bpp5ChannelsAlpha, 48, 6, 13, true},
    {&GUID_WICPixelFormat56bpp6ChannelsAlpha, 56, 7, 13, true}, {&GUID_WICPixelFormat64bpp7ChannelsAlpha, 64, 8, 13, true},
    {&GUID_WICPixelFormat72bpp8ChannelsAlpha, 72, 9, 13, true}, {&GUID_WICPixelFormat64bpp3ChannelsAlpha, 64, 4, 13, false},
    {&GUID_WICPixelFormat80bpp4ChannelsAlpha, 80, 5, 13, false},
    {&GUID_WICPixelFormat96bpp5ChannelsAlpha, 96, 6, 13, false},
    {&GUID_WICPixelFormat112bpp6ChannelsAlpha, 112, 7, 13, false},
    {&GUID_WICPixelFormat128bpp7ChannelsAlpha, 128, 8, 13, false},
    {&GUID_WICPixelFormat144bpp8ChannelsAlpha, 144, 9, 13, false},
};
constexpr size_t kFormatCount = sizeof(kFormats) / sizeof(kFormats[0]);
static_assert(kFormatCount == 65, "every accepted format");
// Formats the record has no row for, which the synthetic image may also take.
const GUID* const kRefused[] = {&GUID_WICPixelFormatDontCare, &GUID_WICPixelFormat32bppRGBA,
                                &GUID_WICPixelFormat96bppRGBFloat};

UINT BitsOf(const GUID& format) {
  for (const FormatRow& row : kFormats) {
    if (IsEqualGUID(*row.format, format)) return row.bits;
  }
  return 32;
}

unsigned Le16(const BYTE* p) { return p[0] | (p[1] << 8); }
std::uint32_t Be32(const BYTE* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// What one callback call gave.
struct Outcome {
  int result = 0;
  std::string bytes;       // a font's or profile's bytes; a record's whole buffer
  std::string warning;     // the one warning of a failed call
  bool quick = true;       // returned within a second
  bool withinFive = true;  // within five
};

// Checks what every call owes: the out pointers cleared on failure and one
// warning with a reason; on success no warning. Collects the warnings.
std::string TakeWarning(int result, USHORT number) {
  std::vector<StandinTraceMessage> messages = StandinTraceTakeMessages();
  if (result == 1) {
    if (!messages.empty()) fuzz::Fail("a call that succeeded logged \"" + fuzz::Narrow(messages[0].text) + "\"");
    return {};
  }
  if (messages.size() != 1) fuzz::Fail("a failed call logged " + std::to_string(messages.size()) + " warnings");
  const std::string text = fuzz::Narrow(messages[0].text);
  if (messages[0].number != number) fuzz::Fail("a failed call logged warning " + std::to_string(messages[0].number));
  fuzz::ExpectOneLine(text, "a failed callback's warning");
  const size_t colon = text.rfind(": ");
  if (colon == std::string::npos || colon + 2 >= text.size()) fuzz::Fail("a failed call gave no reason: " + text);
  return text;
}

using ResourceFn = int (*)(ConverterAllocFn, ConverterFreeFn, IFixedPage*, const char*, void*, void*, void**, LONG*);

Outcome CallResource(ResourceFn callback, IFixedPage* page, const std::string& uri) {
  Outcome outcome;
  void* data = reinterpret_cast<void*>(1);
  LONG size = -1;
  const auto start = std::chrono::steady_clock::now();
  outcome.result = callback(&Allocate, &Release, page, uri.c_str(), nullptr, nullptr, &data, &size);
  outcome.quick = std::chrono::steady_clock::now() - start < kQuick;
  if (outcome.result == 1) {
    if (data == nullptr || size <= 0) fuzz::Fail("a resource handed over has no bytes");
    if (allocator->live.count(data) == 0) fuzz::Fail("a resource handed over is not in the allocator's buffer");
    if (allocator->requests.empty() || allocator->requests.back() != static_cast<std::uint32_t>(size)) {
      fuzz::Fail("a resource handed over is not the size its buffer was asked for");
    }
    outcome.bytes.assign(static_cast<const char*>(data), static_cast<size_t>(size));
    allocator->live.erase(data);
    std::free(data);
  } else {
    if (outcome.result != 0) fuzz::Fail("a resource callback answered " + std::to_string(outcome.result));
    if (data != nullptr || size != 0) fuzz::Fail("a failed resource callback left its out pointers set");
  }
  outcome.warning = TakeWarning(outcome.result, rip::kWarnFontOrProfile);
  if (!allocator->live.empty()) fuzz::Fail("a resource callback kept a buffer of the converter's");
  return outcome;
}

Outcome CallImage(IFixedPage* page, const std::string& uri) {
  Outcome outcome;
  void* record = reinterpret_cast<void*>(1);
  const auto start = std::chrono::steady_clock::now();
  outcome.result = XpsImageDataCallback(&Allocate, &Release, page, uri.c_str(), nullptr, nullptr, &record);
  const auto took = std::chrono::steady_clock::now() - start;
  outcome.quick = took < kQuick;
  outcome.withinFive = took < 5 * kQuick;
  if (outcome.result == 1) {
    if (record == nullptr || allocator->live.count(record) == 0) {
      fuzz::Fail("a record handed over is not the allocator's buffer");
    }
    outcome.bytes.assign(static_cast<const char*>(record), allocator->requests.back());
    allocator->live.erase(record);
    std::free(record);
  } else {
    if (outcome.result != 0) fuzz::Fail("the image callback answered " + std::to_string(outcome.result));
    if (record != nullptr) fuzz::Fail("a failed image callback left its record set");
  }
  outcome.warning = TakeWarning(outcome.result, rip::kWarnImage);
  if (!allocator->live.empty()) fuzz::Fail("the image callback kept a buffer of the converter's");
  for (std::uint32_t request : allocator->requests) {
    if (request > CImageRasterRecord::kMaxRecordBytes) fuzz::Fail("a record over 1 GiB was allocated");
  }
  return outcome;
}

// The header's numbers, checked against each other and the record's size.
struct Header {
  unsigned width = 0;
  unsigned height = 0;
  unsigned channels = 0;
  unsigned colourType = 0;
  bool profile = false;
  std::uint32_t profileOffset = 0;
  std::uint32_t profileSize = 0;
};

Header CheckHeader(const std::string& record) {
  if (record.size() < CImageRasterRecord::kHeaderSize) fuzz::Fail("a record shorter than its header");
  const BYTE* r = reinterpret_cast<const BYTE*>(record.data());
  if (std::memcmp(r, "TITN", 4) != 0 || Le16(r + 4) != 6 || Le16(r + 6) != 28 || r[20] != 1 || r[21] != 0x31) {
    fuzz::Fail("a record's header lacks its fixed fields");
  }
  Header h;
  h.width = Le16(r + 8);
  h.height = Le16(r + 10);
  h.channels = r[16];
  h.colourType = r[17];
  static const std::set<std::pair<unsigned, unsigned>> kTypes = {
      {1, 0}, {3, 1}, {3, 5}, {4, 9}, {4, 2}, {4, 5}, {4, 13}, {5, 5}, {5, 10}, {5, 13}, {6, 5},
      {6, 13}, {7, 5}, {7, 13}, {8, 5}, {8, 13}, {9, 13}};
  if (kTypes.count({h.channels, h.colourType}) == 0) {
    fuzz::Fail("a record of " + std::to_string(h.channels) + " channels has colour type " +
               std::to_string(h.colourType));
  }
  // Rows of C bytes a pixel, no padding: the stride is C x width.
  const std::uint64_t pixels = std::uint64_t{h.channels} * h.width * h.height;
  const std::uint64_t end = CImageRasterRecord::kHeaderSize + pixels;
  if (record.size() < end) fuzz::Fail("a record is shorter than its header's pixels");
  h.profile = r[23] == 2;
  if (h.profile) {
    h.profileOffset = Be32(r + 24);
    h.profileSize = Be32(r + 28);
    if (h.profileOffset != end || std::uint64_t{h.profileOffset} + h.profileSize != record.size() ||
        h.profileSize == 0) {
      fuzz::Fail("a record's profile is not where its header says");
    }
  } else if (r[23] != 0 || Be32(r + 24) != 0 || Be32(r + 28) != 0) {
    fuzz::Fail("a record without a profile has profile fields");
  }
  return h;
}

// The part's name segment from the input line: one segment, no NUL, not a dot
// segment.
std::string Segment(std::string_view line) {
  std::string segment(line.substr(0, 80));
  for (char& c : segment) {
    if (c == '/' || c == '\0' || c == '\r') c = '_';
  }
  if (segment.find_first_not_of('.') == std::string::npos) segment = "r" + segment + ".bin";
  return segment;
}

bool ValidUtf8(const std::string& text) { return fuzz::Narrow(fuzz::Widen(text)) == text; }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Percent-encodes every byte but '.' and the escapes the name already holds
// (a '%' and two hex digits, which name and URI decode alike). A '%' that
// begins no escape is no character a part name may hold as it is: markup
// names it "%25", as a writer encodes it.
std::string PercentEncoded(const std::string& segment) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    const auto c = static_cast<unsigned char>(segment[i]);
    if (c == '%' && i + 2 < segment.size() && IsHex(segment[i + 1]) && IsHex(segment[i + 2])) {
      out.append(segment, i, 3);
      i += 2;
    } else if (c == '.') {
      out.push_back('.');
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string OtherCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return text;
}

enum class Naming { Exact, Relative, Encoded, Case, Missing, WrongKind, Raw, Cached };

// A page with one resource part, and the URI the callback is asked with.
struct Rig {
  CComPtr<IUnknown> pageUnknown;
  CComPtr<IFixedPage> page;
  std::string uri;
  bool expectFound = false;  // the URI names the part, of the callback's kind
  bool maybeFound = false;   // the URI may name the part
};

bool Attach(Rig* rig, IUnknown* part) {
  if (part == nullptr) return false;
  CComPtr<IFixedPage> page;
  rig->pageUnknown->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page));
  return page != nullptr && SUCCEEDED(page->SetPagePart(part));
}

// Makes the page, names the part and sets the URI; false declines the input.
bool MakeRig(Naming naming, const std::string& line, Rig* rig, std::string* partName) {
  rig->pageUnknown = MakePart(PartKind::FixedPage, fuzz::Widen(kPageName));
  if (rig->pageUnknown == nullptr) fuzz::Fail("no page part");
  rig->pageUnknown->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&rig->page));
  const std::string segment = Segment(line);
  const bool utf8 = ValidUtf8(segment);
  *partName = naming == Naming::Raw ? "/Resources/r.bin" : "/Resources/" + segment;
  switch (naming) {
    case Naming::Exact:
    case Naming::Cached:
      rig->uri = *partName;
      break;
    case Naming::Relative:
      rig->uri = "../../../Resources/" + segment;
      break;
    case Naming::Encoded:
      rig->uri = "/Resources/" + PercentEncoded(segment);
      break;
    case Naming::Case:
      rig->uri = OtherCase(*partName);
      break;
    case Naming::Missing:
      rig->uri = "/Resources/missing-" + segment;
      break;
    case Naming::WrongKind:
      rig->uri = *partName;
      break;
    case Naming::Raw:
      rig->uri = std::string(line.substr(0, line.find('\0')));
      break;
  }
  rig->expectFound = utf8 && naming != Naming::Missing && naming != Naming::WrongKind && naming != Naming::Raw;
  rig->maybeFound = rig->expectFound || naming == Naming::Raw || (!utf8 && naming != Naming::WrongKind);
  return true;
}

// Fonts and colour profiles -------------------------------------------------

void CheckBytes(const Outcome& outcome, const Rig& rig, const std::string& bytes, bool refuse, const char* what) {
  if (!outcome.quick) fuzz::Fail(std::string("the ") + what + " callback took more than a second");
  if (outcome.result == 1) {
    if (!rig.maybeFound) fuzz::Fail(std::string("a ") + what + " was handed over for a URI that names no part");
    if (outcome.bytes != bytes) fuzz::Fail(std::string("the ") + what + " handed over is not the part's bytes");
    if (refuse) fuzz::Fail(std::string("a ") + what + " was handed over though the allocator refused");
  } else if (rig.expectFound && !bytes.empty() && !refuse && bytes.size() <= kAllocatorCap) {
    fuzz::Fail(std::string("a whole ") + what + " part was not handed over: " + outcome.warning);
  }
}

void FontOrProfile(bool profile, Naming naming, bool refuse, bool broken, const std::string& line,
                   const std::string& bytes) {
  Rig rig;
  std::string name;
  if (!MakeRig(naming, line, &rig, &name)) return;
  const std::u16string wide = fuzz::Widen(name);
  CComPtr<IUnknown> part;
  if (broken) {
    // A whole part whose stream is wrong: its data ends before its size, or
    // it holds more than its size says. Either fails at once.
    FakeStreamSettings settings;
    settings.content = bytes;
    if (bytes.size() % 2 == 0) {
      settings.endsAt = bytes.size() / 2;
      settings.maxPerRead = 7;
    } else {
      settings.reportedSize = bytes.size() / 2;
    }
    part.Attach(static_cast<IPartFont*>(new FakeFontPart(wide, std::move(settings))));
    profile = false;
  } else {
    part = MakePart(profile ? PartKind::ColorProfile : PartKind::Font, wide, bytes);
  }
  if (!Attach(&rig, part)) return;
  ResourceFn callback = profile ? XpsIccDataCallback : XpsFontDataCallback;
  if (naming == Naming::WrongKind) callback = profile ? XpsFontDataCallback : XpsIccDataCallback;
  const char* what = profile ? "colour profile" : "font";
  if (naming == Naming::Cached) {
    CResourceCache cache;
    CResourceCacheScope scope(&cache);
    const Outcome first = CallResource(callback, rig.page, rig.uri);
    const Outcome second = CallResource(callback, rig.page, OtherCase(rig.uri));
    if (broken) {
      if (first.result != 0 || second.result != 0) fuzz::Fail("a broken part was handed over");
    } else {
      CheckBytes(first, rig, bytes, refuse, what);
      CheckBytes(second, rig, bytes, refuse, what);
    }
    if (!first.quick || !second.quick) fuzz::Fail("a cached call took more than a second");
    return;
  }
  const Outcome outcome = CallResource(callback, rig.page, rig.uri);
  if (broken) {
    if (outcome.result != 0) fuzz::Fail("a broken part was handed over");
    if (!outcome.quick) fuzz::Fail("a whole but broken part was waited for");
    return;
  }
  CheckBytes(outcome, rig, bytes, refuse, what);
}

// A font stored obfuscated in a package: the callback hands over the plain
// font, as the package reader restores it.
void PackagedFont(bool refuse, const std::string& line, const std::string& plain) {
  if (plain.size() < 32) return;
  std::uint8_t key[16] = {};
  for (size_t i = 0; i < 16 && i < line.size(); ++i) key[i] = static_cast<std::uint8_t>(line[i]);
  const std::string fontName = fuzz::ObfuscatedFontName(key);
  std::string stored = plain;
  fuzz::XorFontKey(key, stored);
  const std::string xps = "http://schemas.microsoft.com/xps/2005/06";
  const std::vector<fuzz::ListedPart> parts = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><Types "
       "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
       "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
       "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>"
       "<Default Extension=\"odttf\" ContentType=\"application/vnd.ms-package.obfuscated-opentype\"/></Types>"},
      {"_rels/.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"R0\" "
       "Type=\"" + xps + "/fixedrepresentation\" Target=\"/FixedDocumentSequence.fdseq\"/></Relationships>"},
      {"FixedDocumentSequence.fdseq", "<FixedDocumentSequence xmlns=\"" + xps +
                                          "\"><DocumentReference Source=\"/Documents/1/FixedDocument.fdoc\"/>"
                                          "</FixedDocumentSequence>"},
      {"Documents/1/FixedDocument.fdoc",
       "<FixedDocument xmlns=\"" + xps + "\"><PageContent Source=\"Pages/1.fpage\"/></FixedDocument>"},
      {"Documents/1/Pages/1.fpage", "<FixedPage xmlns=\"" + xps + "\" Width=\"10\" Height=\"10\" xml:lang=\"en\"/>"},
      {"Documents/1/Pages/_rels/1.fpage.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"R1\" "
       "Type=\"http://schemas.microsoft.com/xps/2005/06/required-resource\" Target=\"" + fontName +
           "\"/></Relationships>"},
      {fontName.substr(1), stored},
  };
  static const std::filesystem::path path = fuzz::ScratchPath("rip_resources.xps");
  if (!fuzz::WriteZip(path, parts)) fuzz::Fail("the package could not be written");
  std::unique_ptr<pipeline::PackageReader> reader;
  std::string error;
  if (FAILED(pipeline::PackageReader::Open(path, &reader, &error))) fuzz::Fail("the package was refused: " + error);
  CComPtr<IXpsDocumentProvider> provider = reader->Provider();
  CComPtr<IFixedPage> page;
  for (int i = 0; i < 16 && page == nullptr; ++i) {
    CComPtr<IUnknown> part;
    if (provider->GetXpsPart(&part) != S_OK || part == nullptr) break;
    part->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page));
  }
  if (page == nullptr) fuzz::Fail("the package gave no page");
  const Outcome outcome = CallResource(XpsFontDataCallback, page, fontName);
  if (!outcome.quick) fuzz::Fail("a packaged font took more than a second");
  if (refuse || plain.size() > kAllocatorCap) {
    if (outcome.result != 0) fuzz::Fail("a font was handed over though the allocator refused");
  } else if (outcome.result != 1) {
    fuzz::Fail("a packaged font was not handed over: " + outcome.warning);
  } else if (outcome.bytes != plain) {
    fuzz::Fail(outcome.bytes == stored ? "a packaged font was handed over obfuscated"
                                       : "a packaged font handed over is not the plain font");
  }
}

// Encoded images --------------------------------------------------------------

bool StartsWith(const std::string& bytes, std::string_view head) {
  return bytes.size() >= head.size() && std::memcmp(bytes.data(), head.data(), head.size()) == 0;
}

void EncodedImage(Naming naming, bool refuse, bool broken, const std::string& line, const std::string& bytes) {
  // Once a synthetic image has registered the test decoder, bytes with its
  // signature decode to that image whatever follows, broken or not: they
  // are no encoded image to judge.
  if (StartsWith(bytes, std::string_view(kTestImageSignature))) return;
  Rig rig;
  std::string name;
  if (!MakeRig(naming, line, &rig, &name)) return;
  const std::u16string wide = fuzz::Widen(name);
  CComPtr<IUnknown> part;
  if (broken) {
    FakeStreamSettings settings;
    settings.content = bytes;
    settings.endsAt = bytes.size() / 2;
    part.Attach(static_cast<IPartImage*>(new FakeImagePart(wide, std::move(settings))));
  } else {
    part = MakePart(naming == Naming::WrongKind ? PartKind::Font : PartKind::Image, wide, bytes);
  }
  if (!Attach(&rig, part)) return;

  const Outcome outcome = CallImage(rig.page, rig.uri);
  // JPEG XR is decoded in a child process; one that libjxr aborts in spends
  // most of a second in the sanitizer's report under the fuzz build, so it
  // gets a looser bound (still far below the codec's own child timeout).
  const bool jpegXr = StartsWith(bytes, std::string_view("II\xBC", 3));
  if (!outcome.quick && (!jpegXr || !outcome.withinFive)) fuzz::Fail("the image callback took more than a second");
  if (broken) {
    if (outcome.result != 0) fuzz::Fail("a broken image part was handed over");
    return;
  }
  fuzz::ReferenceImage reference;
  const bool png = StartsWith(bytes, "\x89PNG\r\n\x1A\n");
  const bool jpeg = StartsWith(bytes, "\xFF\xD8\xFF");
  const bool tiff = StartsWith(bytes, std::string_view("II*\0", 4)) || StartsWith(bytes, std::string_view("MM\0*", 4));
  if (png) reference = fuzz::ReferencePng(bytes, kAllocatorCap);
  if (jpeg) reference = fuzz::ReferenceJpeg(bytes, kAllocatorCap);
  if (tiff) reference = fuzz::ReferenceTiff(bytes);
  // Pixels and record bytes the reference's size implies at the least.
  const std::uint64_t pixels = std::uint64_t{reference.width} * reference.height;
  const bool overLimit = reference.header && (pixels > CImageRasterRecord::kMaxPixels ||
                                              CImageRasterRecord::kHeaderSize + pixels * std::max(reference.channels, 1u) >
                                                  CImageRasterRecord::kMaxRecordBytes);
  if (overLimit && !allocator->requests.empty()) {
    fuzz::Fail("a record for " + std::to_string(reference.width) + " x " + std::to_string(reference.height) +
               " pixels was allocated");
  }
  if (outcome.result != 1) {
    // A PNG that libpng reads whole, small enough for the allocator, is one
    // the callback must hand over.
    const std::uint64_t size = CImageRasterRecord::kHeaderSize + pixels * reference.channels + reference.profile.size();
    if (png && reference.decoded && rig.expectFound && !refuse && size <= kAllocatorCap &&
        reference.width <= kMaxImageSidePixels && reference.height <= kMaxImageSidePixels) {
      fuzz::Fail("a PNG libpng decodes was not handed over: " + outcome.warning);
    }
    return;
  }
  if (!rig.maybeFound) fuzz::Fail("a record was handed over for a URI that names no image");
  if (refuse) fuzz::Fail("a record was handed over though the allocator refused");
  const Header header = CheckHeader(outcome.bytes);
  if (!header.profile && outcome.bytes.size() != CImageRasterRecord::kHeaderSize +
                                                     std::uint64_t{header.channels} * header.width * header.height) {
    // Room for a profile the frame then did not give is not kept either.
    fuzz::Fail("a record without a profile is larger than its pixels");
  }
  if (png || jpeg || tiff) {
    if (!reference.header) fuzz::Fail("a record was made of an image its own library cannot read");
    if (header.width != reference.width || header.height != reference.height) {
      fuzz::Fail("a record of " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                 " pixels for an image of " + std::to_string(reference.width) + " x " +
                 std::to_string(reference.height));
    }
    if (reference.channels != 0 && header.channels != reference.channels) {
      fuzz::Fail("a record of " + std::to_string(header.channels) + " channels for an image of " +
                 std::to_string(reference.channels));
    }
    if (header.profile) {
      const std::string profile = outcome.bytes.substr(header.profileOffset);
      if ((png || jpeg) && profile != reference.profile) fuzz::Fail("a record's profile is not the image's");
    }
  }
}

// Synthetic images ----------------------------------------------------------

// A width or height: small, or (both at once) large enough that any pair is
// beyond the record's limits, so the target never decodes a huge image the
// record accepts.
UINT Dimension(bool large, std::uint8_t value) {
  static const UINT kLarge[] = {16385, 32768, 65535, 65536, 100000, 0xFFFFFFFFu};
  return large ? kLarge[value % 6] : value % 40;
}

// The raster record's own limits against any sizes: refused exactly when the
// header cannot hold them or they pass 2^28 pixels or 1 GiB.
void PlanLimits(fuzz::InputReader& input) {
  auto word = [&] {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | input.Byte();
    return value;
  };
  const std::uint32_t width = word();
  const std::uint32_t height = word();
  const std::uint32_t profile = word();
  const FormatRow& row = kFormats[input.Byte() % kFormatCount];
  const RasterFormat* format = FindRasterFormat(*row.format);
  if (format == nullptr) fuzz::Fail("an accepted format has no raster row");
  CImageRasterRecord record;
  const HRESULT hr = record.Plan(*format, width, height, profile, 96.0, 96.0);
  const bool tooWide = width > CImageRasterRecord::kMaxDimension || height > CImageRasterRecord::kMaxDimension;
  const std::uint64_t size = CImageRasterRecord::kHeaderSize + std::uint64_t{row.channels} * width * height + profile;
  const bool tooLarge = std::uint64_t{width} * height > (std::uint64_t{1} << 28) || size > (std::uint64_t{1} << 30);
  if (tooWide || tooLarge) {
    if (SUCCEEDED(hr)) fuzz::Fail("a record of " + std::to_string(size) + " bytes was planned");
    if (record.Refusal() == nullptr || record.Refusal()[0] == u'\0') fuzz::Fail("a refused plan gave no reason");
  } else {
    if (FAILED(hr)) fuzz::Fail("a record of " + std::to_string(size) + " bytes was refused");
    if (record.Size() != size || record.ProfileOffset() != size - profile) {
      fuzz::Fail("a planned record's size disagrees with its pixels and profile");
    }
  }
}

void SyntheticImage(Naming naming, bool refuse, const std::string& line, const std::string& bytes) {
  fuzz::InputReader input(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  PlanLimits(input);
  static TestImage image;
  static TestDecoderRegistration registration(&image, &BitsOf);
  image = TestImage{};
  const std::uint8_t formatByte = input.Byte();
  const FormatRow* row = nullptr;
  if (formatByte < 240) {
    row = &kFormats[formatByte % kFormatCount];
    image.format = *row->format;
  } else {
    image.format = *kRefused[formatByte % 3];
  }
  const std::uint8_t w0 = input.Byte(), w1 = input.Byte(), h0 = input.Byte(), h1 = input.Byte();
  const bool large = ((w0 | h0) & 0x80) != 0;
  image.width = Dimension(large, w1);
  image.height = Dimension(large, h1);
  const std::uint8_t profileSize = input.Byte();
  const std::uint8_t paletteSize = input.Byte();
  const std::uint8_t dpi = input.Byte();
  image.dpiX = dpi == 0 ? 0.0 : dpi * 2.5;
  image.dpiY = dpi * 1.5;
  for (int i = 0; i < profileSize; ++i) image.profile.push_back(input.Byte());
  for (int i = 0; i < paletteSize % 64; ++i) {
    image.palette.push_back(WICColor{input.Byte()} << 24 | WICColor{input.Byte()} << 16 | input.Byte() << 8 |
                            input.Byte());
  }
  const std::string_view rest = input.Rest();
  image.pixels.assign(rest.begin(), rest.end());

  Rig rig;
  std::string name;
  if (!MakeRig(naming, line, &rig, &name)) return;
  CComPtr<IUnknown> part = MakePart(naming == Naming::WrongKind ? PartKind::Font : PartKind::Image,
                                    fuzz::Widen(name), kTestImageSignature);
  if (!Attach(&rig, part)) return;
  const Outcome outcome = CallImage(rig.page, rig.uri);
  if (!outcome.quick) fuzz::Fail("the image callback took more than a second");

  const bool dimensions = image.width <= kMaxImageSidePixels && image.height <= kMaxImageSidePixels;
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  const std::uint64_t size =
      CImageRasterRecord::kHeaderSize + (row != nullptr ? row->channels : 1) * pixels + image.profile.size();
  const bool withinLimits = dimensions && pixels <= CImageRasterRecord::kMaxPixels &&
                            size <= CImageRasterRecord::kMaxRecordBytes;
  if (!withinLimits && (!allocator->requests.empty() || image.pixelCopies != 0)) {
    fuzz::Fail("a record for " + std::to_string(image.width) + " x " + std::to_string(image.height) +
               " pixels was allocated or its pixels copied");
  }
  // The four indexed formats: colour type 9 at 8 bits or fewer.
  const bool indexed = row != nullptr && row->colourType == 9 && row->bits <= 8;
  const bool expected = rig.expectFound && row != nullptr && withinLimits && !refuse && size <= kAllocatorCap &&
                        (!indexed || !image.palette.empty());
  if (outcome.result != 1) {
    if (expected) fuzz::Fail("a synthetic image the record accepts was refused: " + outcome.warning);
    return;
  }
  if (!rig.maybeFound || row == nullptr || !withinLimits || refuse) {
    fuzz::Fail("a record was made of an image it must refuse");
  }
  if (indexed && image.palette.empty()) fuzz::Fail("an indexed image without a palette was handed over");
  const Header header = CheckHeader(outcome.bytes);
  if (header.width != image.width || header.height != image.height || header.channels != row->channels ||
      header.colourType != row->colourType) {
    fuzz::Fail("a synthetic image's record header disagrees with the image");
  }
  if (outcome.bytes.size() != size) fuzz::Fail("a synthetic image's record is not its size");
  if (header.profile != !image.profile.empty()) fuzz::Fail("a synthetic image's profile is lost or invented");
  if (header.profile &&
      outcome.bytes.compare(header.profileOffset, std::string::npos,
                            reinterpret_cast<const char*>(image.profile.data()), image.profile.size()) != 0) {
    fuzz::Fail("a synthetic image's profile is not its own");
  }
  const BYTE* r = reinterpret_cast<const BYTE*>(outcome.bytes.data());
  const double dpiX = image.dpiX == 0.0 ? 96.0 : image.dpiX;
  const double dpiY = image.dpiX == 0.0 ? 96.0 : image.dpiY;
  if (Le16(r + 12) != static_cast<unsigned>(std::floor(dpiX)) || Le16(r + 14) != static_cast<unsigned>(std::floor(dpiY))) {
    fuzz::Fail("a synthetic image's record has another resolution");
  }
  if (row->copied) {
    // 8-bit samples in record order: the pixels as they are (rows the image
    // does not fill are zeros).
    const size_t rowBytes = size_t{row->channels} * image.width;
    std::string expectedPixels(rowBytes * image.height, '\0');
    if (!image.pixels.empty()) {
      std::memcpy(expectedPixels.data(), image.pixels.data(), std::min(image.pixels.size(), expectedPixels.size()));
    }
    if (outcome.bytes.compare(CImageRasterRecord::kHeaderSize, expectedPixels.size(), expectedPixels) != 0) {
      fuzz::Fail("a synthetic image's copied samples changed");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpOnce();
  fuzz::InputReader input(data, size);
  const std::uint8_t mode = input.Byte();
  const std::string line(input.Line());
  const std::string bytes(input.Rest());
  Allocator memory;
  memory.refuseAll = (mode & 0x20) != 0;
  allocator = &memory;
  StandinTraceTakeMessages();
  const auto naming = static_cast<Naming>((mode >> 2) & 7);
  const bool broken = (mode & 0x40) != 0;
  switch (mode & 3) {
    case 0:
      if ((mode & 0x80) != 0) {
        PackagedFont(memory.refuseAll, line, bytes);
      } else {
        FontOrProfile(false, naming, memory.refuseAll, broken, line, bytes);
      }
      break;
    case 1:
      FontOrProfile(true, naming, memory.refuseAll, broken, line, bytes);
      break;
    case 2:
      EncodedImage(naming, memory.refuseAll, broken, line, bytes);
      break;
    case 3:
      SyntheticImage(naming, memory.refuseAll, line, bytes);
      break;
  }
  allocator = nullptr;
  return 0;
}
