/*
 * Checks font files cut out of a collection directly against the bytes of their source directory,
 * and separately asks FreeType whether a face opens as SFNT. It also reads the glyph count from a
 * font's maxp table and turns a part name's GUID into key bytes. Big-endian readers and text
 * helpers at the top serve these checks. ExpectWellMadeFace walks the face's table records beside
 * the matching records of the source directory. It ends the run through Fail at the first
 * difference, then checks that no two tables overlap and that the whole-file sum matches.
 */
#include "fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>
#include <regex>
#include <vector>

#include "fuzz_support.h"

namespace fuzz {

namespace {

// Reads four bytes at `at` as a big-endian word, so bytes 00 00 01 02 give 0x00000102; the caller
// must keep `at + 4` within the bytes, because no bound is checked here.
uint32_t U32At(std::string_view bytes, uint64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Reads two bytes as a big-endian 16-bit value; as with U32At, the caller keeps the read inside
// the bytes.
uint16_t U16At(std::string_view bytes, uint64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Formats the value as eight upper-case hex digits after 0x, so 255 gives "0x000000FF", for the
// failure messages.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// Spells a table tag most significant byte first and shows each byte outside printable ASCII as
// '?', so a damaged tag still prints as four characters.
std::string TagText(uint32_t tag) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>(tag >> shift);
    text += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return text;
}

constexpr uint32_t kHead = 0x68656164;  // "head"
constexpr uint32_t kMaxp = 0x6D617870;  // "maxp"

}  // namespace

uint32_t SfntChecksum(std::string_view bytes) {
  uint32_t sum = 0;
  size_t i = 0;
  // Whole 4-byte words are summed first, with unsigned wrap-around on overflow.
  for (; i + 4 <= bytes.size(); i += 4) sum += U32At(bytes, i);
  uint32_t last = 0;
  // The 1 to 3 bytes left over fill the top of one last word, and the rest of it stays zero; for 5
  // bytes, the fifth byte lands at bit 24, so bytes 00 00 00 01 02 sum to 0x00000001 + 0x02000000
  // = 0x02000001.
  for (int shift = 24; i < bytes.size(); ++i, shift -= 8) {
    last |= uint32_t{static_cast<unsigned char>(bytes[i])} << shift;
  }
  return sum + last;
}

bool FreeTypeOpens(std::string_view bytes, long index) {
  // The FreeType library is started once, on the first call, and kept for the rest of the process;
  // if it cannot start, Fail ends the run.
  static FT_Library library = [] {
    FT_Library made = nullptr;
    if (FT_Init_FreeType(&made) != 0) Fail("FreeType cannot start");
    return made;
  }();
  FT_Face face = nullptr;
  const FT_Error error = FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                                            static_cast<FT_Long>(bytes.size()), index, &face);
  // Any error from FreeType, including an index past the last face, counts as not opening.
  if (error != 0) return false;
  const bool sfnt = FT_IS_SFNT(face);
  // The face is freed before returning; only the SFNT flag read from it beforehand survives.
  FT_Done_Face(face);
  return sfnt;
}

void ExpectWellMadeFace(std::string_view source, uint64_t directoryOffset, std::string_view face) {
  if (face.size() < 12) Fail("a face of " + std::to_string(face.size()) + " bytes has no offset table");
  if (face.size() % 4 != 0) Fail("the face's size " + std::to_string(face.size()) + " is no multiple of 4");
  // The face's table count must equal the count in the source directory, and its first four bytes
  // must equal the directory's version.
  const uint16_t count = U16At(face, 4);
  if (count != U16At(source, directoryOffset + 4)) Fail("the face's table count differs from its directory's");
  if (face.compare(0, 4, source.substr(directoryOffset, 4)) != 0) Fail("the face's version differs");
  // The offset table takes 12 bytes and each record 16, so 3 tables need a header of 12 + 48 = 60
  // bytes.
  const uint64_t header = 12 + 16 * uint64_t{count};
  if (face.size() < header) Fail("the face's table records run past its end");
  std::vector<SfntRecord> records;
  bool hasHead = false;
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t at = 12 + 16 * uint64_t{i};
    SfntRecord record{U32At(face, at), U32At(face, at + 4), U32At(face, at + 8), U32At(face, at + 12)};
    const uint64_t sourceAt = directoryOffset + at;
    const SfntRecord original{U32At(source, sourceAt), U32At(source, sourceAt + 4), U32At(source, sourceAt + 8),
                              U32At(source, sourceAt + 12)};
    const std::string name = "table " + std::to_string(i) + " '" + TagText(record.tag) + "'";
    if (record.tag != original.tag || record.length != original.length) Fail(name + ": tag or length changed");
    if (record.offset % 4 != 0) Fail(name + ": offset " + Hex(record.offset) + " is not 4-byte aligned");
    // A table must begin after the records and end inside the face; the sum is taken in 64 bits so
    // that offset + length cannot wrap.
    if (record.offset < header || uint64_t{record.offset} + record.length > face.size()) {
      Fail(name + ": offset " + Hex(record.offset) + " length " + Hex(record.length) + " is outside the file");
    }
    // The length is rounded up to the next multiple of 4, so 13 gives 16, and those 3 padding
    // bytes must also lie inside the face and hold only zeros.
    const uint64_t padded = (uint64_t{record.length} + 3) & ~uint64_t{3};
    if (record.offset + padded > face.size()) Fail(name + ": its padding runs past the end");
    std::string table(face.substr(record.offset, record.length));
    std::string expected(source.substr(original.offset, original.length));
    // For a head table of 12 bytes or more, bytes 8 to 11 are zeroed in both copies before they
    // are compared. The record's checksum is then checked against the zeroed copy, so a head
    // record must hold the sum taken with that field zero.
    if (record.tag == kHead && record.length >= 12) {
      hasHead = true;
      std::memset(table.data() + 8, 0, 4);
      std::memset(expected.data() + 8, 0, 4);
    }
    if (table != expected) Fail(name + ": its bytes differ from the source table's");
    const std::string_view padding = face.substr(record.offset + record.length, padded - record.length);
    if (padding.find_first_not_of('\0') != std::string_view::npos) Fail(name + ": its padding is not zeros");
    if (SfntChecksum(table) != record.checksum) {
      Fail(name + ": checksum " + Hex(record.checksum) + " where the table sums to " + Hex(SfntChecksum(table)));
    }
    records.push_back(record);
  }
  // Sorting by offset puts any overlapping tables next to each other, so checking each
  // neighbouring pair is enough.
  std::sort(records.begin(), records.end(), [](const SfntRecord& a, const SfntRecord& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < records.size(); ++i) {
    if (uint64_t{records[i - 1].offset} + records[i - 1].length > records[i].offset) {
      Fail("tables '" + TagText(records[i - 1].tag) + "' and '" + TagText(records[i].tag) + "' overlap");
    }
  }
  // The whole-face sum is checked only when a head table of 12 bytes or more was found.
  if (hasHead && SfntChecksum(face) != 0xB1B0AFBAu) {
    Fail("the whole face sums to " + Hex(SfntChecksum(face)) + ", not 0xB1B0AFBA: checkSumAdjustment is wrong");
  }
}

// Scans the table records of a directory at offset 0 for the maxp tag and reads numGlyphs at
// offset 4 of that table. It stops with nullopt at the first record that runs past the end.
std::optional<uint16_t> GlyphCount(std::string_view font) {
  if (font.size() < 12) return std::nullopt;
  const uint16_t count = U16At(font, 4);
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t at = 12 + 16 * uint64_t{i};
    if (at + 16 > font.size()) return std::nullopt;
    if (U32At(font, at) != kMaxp) continue;
    const uint64_t offset = U32At(font, at + 8), length = U32At(font, at + 12);
    if (length < 6 || offset + length > font.size()) return std::nullopt;
    return U16At(font, offset + 4);
  }
  return std::nullopt;
}

// The regex must match the whole stem, so "x0123…" with anything before or after the GUID fails.
// The stem ends at the first dot, so "a.b.odttf" is tested as "a".
std::optional<std::string> GuidKey(std::string_view partName) {
  static const std::regex kGuid(
      "\\{?([0-9A-Fa-f]{8})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{12})\\}?");
  const size_t slash = partName.rfind('/');
  std::string stem(partName.substr(slash == std::string_view::npos ? 0 : slash + 1));
  stem = stem.substr(0, stem.find('.'));
  std::smatch match;
  if (!std::regex_match(stem, match, kGuid)) return std::nullopt;
  // Braces come in pairs or not at all.
  if ((stem.front() == '{') != (stem.back() == '}')) return std::nullopt;
  std::string digits;
  // The five hex groups are joined into 32 digits, and each pair becomes one key byte in the order
  // written, with no reordering of groups: a stem starting "01" gives a first byte of 0x01.
  for (size_t group = 1; group <= 5; ++group) digits += match[group].str();
  std::string key;
  for (size_t i = 0; i < 32; i += 2) key += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return key;
}

}  // namespace fuzz
