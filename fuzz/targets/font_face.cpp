// The preparation filter's font handling: a face cut out of a collection
// (or out of a lone font file, whose directory is at 0), glyphs looked up in
// the face's cmap, and the obfuscation of the font part the face becomes.
//
// Input: one flags byte, a part name line, then the font bytes.
//   flags & 15 == 1: the font also goes through the package writer and
//   reader (one input in 16: it writes and reads a file).
// Oracle: a face cut out is a well-made font file (fonts.h) that FreeType
// opens whenever it opens the member it came from; a failed cut is E_FAIL or
// E_OUTOFMEMORY with no bytes and happens only when a table lies outside the
// data; a glyph found is below maxp's numGlyphs; obfuscating twice gives the
// bytes back, touches only the first 32 with the key the name's GUID shows,
// and a name without a GUID is refused with the bytes untouched; through the
// package, the font read back equals the font written.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fw/resource_part_cache.h>
#include <pipeline/package.h>
#include <pipeline/parts.h>

#include "font_tables.h"
#include "fonts.h"
#include "fuzz_support.h"

namespace {

uint32_t U32At(std::string_view bytes, uint64_t at) {
  if (at + 4 > bytes.size()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Whether every table record of the directory lies inside the data with the
// tables adding up to no more than the data: when a cut must succeed.
bool CutMustSucceed(std::string_view bytes, uint64_t directory) {
  if (directory + 12 > bytes.size()) return false;
  const uint32_t count = (uint32_t{static_cast<unsigned char>(bytes[directory + 4])} << 8) |
                         static_cast<unsigned char>(bytes[directory + 5]);
  if (directory + 12 + 16 * uint64_t{count} > bytes.size()) return false;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t record = directory + 12 + 16 * uint64_t{i};
    const uint64_t offset = U32At(bytes, record + 8), length = U32At(bytes, record + 12);
    if (offset + length > bytes.size()) return false;
    total += length;
  }
  return total <= bytes.size();
}

const prep::FontBytes View(std::string_view bytes) {
  return prep::FontBytes(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size());
}

// Code points to look up: the starts, ends and middles of the groups of
// every format-12 subtable the cmap seems to hold, and a few fixed ones.
std::vector<char32_t> ProbeCodePoints(std::string_view face) {
  std::vector<char32_t> points = {0x10000, 0x1F600, 0x10FFFF, 0xFFFFFFFF};
  for (size_t at = 0; at + 16 <= face.size() && points.size() < 64; at += 2) {
    if (U32At(face, at) != 0x000C0000) continue;  // format 12, reserved 0
    const uint32_t groups = U32At(face, at + 12);
    for (uint32_t g = 0; g < groups && g < 8 && at + 28 + 12 * uint64_t{g} <= face.size(); ++g) {
      const uint32_t start = U32At(face, at + 16 + 12 * g), end = U32At(face, at + 20 + 12 * g);
      points.insert(points.end(), {start, end, start + (end - start) / 2});
    }
  }
  return points;
}

void CheckGlyphs(std::string_view face) {
  const std::optional<uint16_t> glyphs = fuzz::GlyphCount(face);
  for (char32_t point : ProbeCodePoints(face)) {
    UINT index = 12345;
    const bool found = prep::GetGlyphIndex(View(face), point, &index);
    if (!found && index != 0) fuzz::Fail("a code point with no glyph gave index " + std::to_string(index));
    if (found && (!glyphs || index >= *glyphs)) {
      char text[16];
      std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(point));
      fuzz::Fail(std::string(text) + " gave glyph " + std::to_string(index) + " of a font with " +
                 (glyphs ? std::to_string(*glyphs) : std::string("no maxp")) + " glyphs");
    }
  }
}

void CheckCut(std::string_view bytes, uint64_t directory, long freeTypeIndex) {
  std::vector<BYTE> face(3, 7);
  const HRESULT hr = prep::ExtractFace(View(bytes), directory, &face);
  if (FAILED(hr)) {
    if (hr != E_FAIL && hr != E_OUTOFMEMORY) fuzz::Fail("the cut failed with an unexpected HRESULT");
    if (!face.empty()) fuzz::Fail("a failed cut left bytes behind");
    if (hr == E_FAIL && CutMustSucceed(bytes, directory)) fuzz::Fail("a cut whose tables all lie inside failed");
    return;
  }
  if (hr != S_OK) fuzz::Fail("the cut succeeded with an HRESULT other than S_OK");
  const std::string_view cut(reinterpret_cast<const char*>(face.data()), face.size());
  fuzz::ExpectWellMadeFace(bytes, directory, cut);
  if (fuzz::FreeTypeOpens(bytes, freeTypeIndex) && !fuzz::FreeTypeOpens(cut, 0)) {
    fuzz::Fail("FreeType opens the member but not the face cut out of it");
  }
  CheckGlyphs(cut);
  prep::ReadLineMetrics(View(cut));
}

void CheckObfuscation(const std::string& name, const std::string& font) {
  const std::optional<std::string> key = fuzz::GuidKey(name);
  std::string bytes = font;
  const HRESULT hr = pipeline::ObfuscateFont(fuzz::Widen(name), bytes);
  if (!key || font.size() < 32) {
    if (hr != E_INVALIDARG) fuzz::Fail("obfuscation without a GUID name or 32 bytes did not fail with E_INVALIDARG");
    if (bytes != font) fuzz::Fail("a refused obfuscation changed the bytes");
    return;
  }
  if (hr != S_OK) fuzz::Fail("obfuscation with a GUID name failed: " + name);
  for (size_t i = 0; i < font.size(); ++i) {
    const char expected = i < 32 ? static_cast<char>(font[i] ^ (*key)[15 - i % 16]) : font[i];
    if (bytes[i] != expected) fuzz::Fail("obfuscated byte " + std::to_string(i) + " is not the key's");
  }
  if (pipeline::ObfuscateFont(fuzz::Widen(name), bytes) != S_OK || bytes != font) {
    fuzz::Fail("obfuscating twice did not give the font back");
  }
}

template <class Interface>
CComPtr<Interface> As(IUnknown* part) {
  CComPtr<Interface> typed;
  part->QueryInterface(InterfaceId<Interface>::value, reinterpret_cast<void**>(&typed));
  return typed;
}

// The font as an obfuscated font part of a one-page package, written by the
// package writer and read back by the reader.
void CheckPackageRoundTrip(std::string name, const std::string& font) {
  // Only characters a part name may hold in its last segment.
  std::string segment = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  std::erase_if(segment, [](char c) {
    return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
             c == '{' || c == '}' || c == '_');
  });
  // The key is in the stem; the extension is always a font's (a name such
  // as "x.rels" is refused for what it is, not for its key).
  segment = segment.substr(0, segment.find('.'));
  if (segment.empty()) segment = "x";
  const std::string uri = "/Resources/" + segment + ".odttf";
  const std::u16string wideUri = fuzz::Widen(uri);
  const bool valid = fuzz::GuidKey(uri).has_value() && font.size() >= 32;

  std::shared_ptr<pipeline::PackageWriter> writer;
  std::string error;
  if (pipeline::PackageWriter::Create({}, &writer, &error) != S_OK) fuzz::Fail("no package writer: " + error);
  CComPtr<IXpsDocumentConsumer> consumer = writer->Consumer();
  const std::string markup =
      "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"100\" Height=\"100\" xml:lang=\"en\">"
      "<Glyphs FontUri=\"" + uri + "\" FontRenderingEmSize=\"10\" OriginX=\"0\" OriginY=\"10\" Fill=\"#000000\" "
      "UnicodeString=\"a\"/></FixedPage>";
  CComPtr<IUnknown> page = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/Documents/1/Pages/1.fpage", markup);
  CComPtr<IUnknown> sequence = pipeline::MakePart(pipeline::PartKind::FixedDocumentSequence, u"/FixedDocumentSequence.fdseq");
  CComPtr<IUnknown> document = pipeline::MakePart(pipeline::PartKind::FixedDocument, u"/Documents/1/FixedDocument.fdoc");
  CComPtr<IUnknown> part = pipeline::MakePart(pipeline::PartKind::Font, wideUri, font,
                                              u"application/vnd.ms-package.obfuscated-opentype");
  if (page == nullptr || part == nullptr || sequence == nullptr || document == nullptr) fuzz::Fail("no parts");
  As<IFixedPage>(page)->SetPagePart(part);
  HRESULT hr = consumer->SendFixedDocumentSequence(As<IFixedDocumentSequence>(sequence));
  if (SUCCEEDED(hr)) hr = consumer->SendFixedDocument(As<IFixedDocument>(document));
  if (SUCCEEDED(hr)) hr = consumer->SendFixedPage(As<IFixedPage>(page));
  if (SUCCEEDED(hr)) hr = consumer->CloseSender();
  static const std::filesystem::path path = fuzz::ScratchPath("font.xps");
  std::string commitError;
  if (SUCCEEDED(hr)) hr = writer->Commit(path, &commitError);
  if (!valid) {
    if (SUCCEEDED(hr)) fuzz::Fail("the writer obfuscated a font named " + uri + " of " + std::to_string(font.size()) + " bytes");
    std::string sendError;
    writer->SendError(&sendError);
    fuzz::ExpectOneLine(commitError.empty() ? sendError : commitError, "writing an unobfuscatable font");
    return;
  }
  if (FAILED(hr)) fuzz::Fail("writing the package failed: " + commitError);

  std::string stored;
  if (pipeline::ReadPackagePart(path, uri, &stored, &error) != S_OK) fuzz::Fail("the font part is not stored: " + error);
  std::string restored = stored;
  if (pipeline::ObfuscateFont(wideUri, restored) != S_OK || restored != font) {
    fuzz::Fail("the stored font is not the font obfuscated with its name's key");
  }
  std::unique_ptr<pipeline::PackageReader> reader;
  if (pipeline::PackageReader::Open(path, &reader, &error) != S_OK) fuzz::Fail("the package does not open: " + error);
  CComPtr<IXpsDocumentProvider> provider = reader->Provider();
  bool seen = false;
  for (;;) {
    CComPtr<IUnknown> next;
    if (FAILED(provider->GetXpsPart(&next))) fuzz::Fail("reading the package failed: " + reader->ReadError());
    if (next == nullptr) break;
    for (const pipeline::PageResource& resource : pipeline::AsPipelinePart(next)->Resources()) {
      std::string read;
      if (FAILED(pipeline::ReadAllContent(*pipeline::AsPipelinePart(resource.part)->Content(), &read))) {
        fuzz::Fail("reading the font back failed: " + reader->ReadError());
      }
      if (read != font) fuzz::Fail("the font read back differs from the font written");
      seen = true;
    }
  }
  if (!seen) fuzz::Fail("the page read back has no font");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  fuzz::InputReader input(data, size);
  const uint8_t flags = input.Byte();
  const std::string name(input.Line());
  const std::string font(input.Rest());

  if (font.size() >= 12 && font.compare(0, 4, "ttcf") == 0) {
    const uint32_t members = U32At(font, 8);
    for (uint32_t i = 0; i < members && i < 4 && 16 + 4 * uint64_t{i} <= font.size(); ++i) {
      CheckCut(font, U32At(font, 12 + 4 * uint64_t{i}), static_cast<long>(i));
    }
  } else {
    CheckCut(font, 0, 0);
    CheckGlyphs(font);
  }
  CheckObfuscation(name, font);
  if ((flags & 15) == 1) CheckPackageRoundTrip(name, font);
  return 0;
}
