// Reading the tables of a TrueType/OpenType font file, or of a collection of
// them, as GDI hands out their bytes: finding a collection member by its full
// name, cutting that member out as a font file of its own, the strike-out and
// underline metrics, and glyph indexes from a format-12 cmap subtable.
//
// The bytes come from a file nobody here checked, so every read is checked
// against the size of the data: a table, record or string that does not fit
// counts as absent (no match, default metrics, no glyph) instead of being
// read.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace prep {

// A read-only view of font bytes with big-endian reads that fail, instead of
// reading, past the end.
class FontBytes {
 public:
  FontBytes(const BYTE* data, size_t size) noexcept : data_(data), size_(data == nullptr ? 0 : size) {}

  size_t Size() const noexcept { return size_; }
  const BYTE* Data() const noexcept { return data_; }
  // Whether `length` bytes from `offset` lie inside the data.
  bool Has(uint64_t offset, uint64_t length) const noexcept {
    return offset <= size_ && length <= size_ - offset;
  }
  bool ReadU16(uint64_t offset, uint16_t* value) const noexcept;
  bool ReadU32(uint64_t offset, uint32_t* value) const noexcept;
  bool ReadS16(uint64_t offset, int16_t* value) const noexcept;

 private:
  const BYTE* data_;
  size_t size_;
};

// One table of a font: where its bytes lie in the data.
struct FontTable {
  uint32_t offset = 0;
  uint32_t length = 0;
};

// The table of the font whose table directory begins at `directoryOffset`
// with the tag (four letters such as "cmap"); false when the font has none or
// its bytes do not lie inside the data.
bool FindFontTable(const FontBytes& font, uint64_t directoryOffset, const char* tag, FontTable* table) noexcept;

// Whether a `name` table holds a full font name (platform 3, encoding 1,
// name 4, any language) equal to the face name, code unit by code unit; a
// leading '@' of the face name is left out. Records and strings outside the
// table count as absent.
bool NameTableMatches(const FontBytes& font, const FontTable& nameTable, std::u16string_view faceName);

// The same test on the family names: the typographic family (name 16) or
// the family (name 1), as a face name may be either.
bool FamilyNameMatches(const FontBytes& font, const FontTable& nameTable, std::u16string_view faceName);

// Whether the font whose table directory begins at `directoryOffset` has a
// `name` table that NameTableMatches the face name.
bool FaceMatches(const FontBytes& font, uint64_t directoryOffset, std::u16string_view faceName);

// The style of the font whose table directory begins at `directoryOffset`:
// bold when its `OS/2` weight class is 600 or more (without `OS/2`, the
// bold bit of `head`'s macStyle), italic when the italic bit of `OS/2`'s
// fsSelection (else of macStyle) is set.
struct FontStyle {
  bool bold = false;
  bool italic = false;
};
FontStyle ReadFontStyle(const FontBytes& font, uint64_t directoryOffset);

// Whether a collection's ("ttcf") header lists a member whose table
// directory begins at `directoryOffset`.
bool IsCollectionMember(const FontBytes& collection, uint64_t directoryOffset) noexcept;

// In a collection ("ttcf" header), the table-directory offset of the member
// that is the face: the first whose full name is the face name, else the
// first whose family name is the face name and whose style is the one asked
// for (bold for a weight of 600 or more, and italic). E_FAIL when no member
// is, or the header does not fit the data.
HRESULT FindCollectionMember(const FontBytes& collection, std::u16string_view faceName, LONG weight, bool italic,
                             uint32_t* directoryOffset);

// Builds a standalone font file from the collection member whose table
// directory begins at `directoryOffset`: its 12-byte offset table and its
// table records, then the tables in record order, each starting on a 4-byte
// boundary and padded with zeros to the next one; each record gets its
// table's new offset and checksum, and `head`'s checkSumAdjustment is made
// for the new file. E_FAIL, with `face` empty, when the directory or a table
// does not lie inside the data, or when the tables add up to more than the
// whole collection (which a real member never does); E_OUTOFMEMORY when the
// buffer cannot be had.
HRESULT ExtractFace(const FontBytes& collection, uint64_t directoryOffset, std::vector<BYTE>* face) noexcept;

// Strike-out and underline placement in ems above the baseline.
struct FontLineMetrics {
  float strikeoutPosition;
  float strikeoutThickness;
  float underlinePosition;
  float underlineThickness;
};

// What a font without usable `OS/2`, `post` and `head` tables draws with.
FontLineMetrics DefaultLineMetrics() noexcept;

// The line metrics from the `OS/2` (30 bytes or more), `post` (12 or more)
// and `head` (20 or more, unitsPerEm not 0) tables of a standalone font;
// DefaultLineMetrics when one of them is missing or too short.
FontLineMetrics ReadLineMetrics(const FontBytes& font) noexcept;

// The glyph of a code point in the font's first well-formed format-12 cmap
// subtable, found through each encoding record's own offset in record order.
// True with the index when a group maps the code point to a glyph below
// maxp's numGlyphs; false with index 0 when none does, the glyph is past the
// font's last, there is no such subtable, or the font has no cmap or maxp.
bool GetGlyphIndex(const FontBytes& font, char32_t codePoint, UINT* index) noexcept;

}  // namespace prep
