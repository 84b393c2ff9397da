/*
 * Reads and rebuilds OpenType font data held as big-endian bytes behind a FontBytes view, whose
 * reads check bounds with Has and report failure rather than read past the end. Table lookups
 * start from a table directory at a given offset: 0 for a standalone font, or a member's directory
 * inside a collection. FindCollectionMember and IsCollectionMember pick a collection member, and
 * ExtractFace copies it out as a standalone font with fresh offsets and checksums. ReadLineMetrics
 * and GetGlyphIndex then read that face's tables at directory 0. The functions keep no state
 * between calls.
 */
#include "font_tables.h"

#include <bit>
#include <cstring>
#include <new>

namespace prep {

namespace {

// The offset table (version, table count, three search fields) takes 12 bytes and each table
// record (tag, checksum, offset, length) takes 16, so record i starts at directory + 12 + 16 * i.
constexpr uint64_t kOffsetTableSize = 12;
constexpr uint64_t kTableRecordSize = 16;

// The tag as a table record stores it, first character in the high byte; it reads four characters,
// so every tag passed here has at least four.
uint32_t TagValue(const char* tag) {
  return (static_cast<uint32_t>(static_cast<BYTE>(tag[0])) << 24) |
         (static_cast<uint32_t>(static_cast<BYTE>(tag[1])) << 16) |
         (static_cast<uint32_t>(static_cast<BYTE>(tag[2])) << 8) | static_cast<uint32_t>(static_cast<BYTE>(tag[3]));
}

// Writes big-endian, the byte order of every field in font data.
void StoreU32(BYTE* at, uint32_t value) {
  at[0] = static_cast<BYTE>(value >> 24);
  at[1] = static_cast<BYTE>(value >> 16);
  at[2] = static_cast<BYTE>(value >> 8);
  at[3] = static_cast<BYTE>(value);
}

// The number of table records of a directory, when its records fit the data.
bool ReadTableCount(const FontBytes& font, uint64_t directoryOffset, uint16_t* count) {
  // The count is the u16 at directory + 4; checking the whole header lets callers read any record
  // without further bounds checks, e.g. 10 tables need 12 + 160 = 172 bytes from the directory.
  return font.ReadU16(directoryOffset + 4, count) &&
         font.Has(directoryOffset, kOffsetTableSize + kTableRecordSize * *count);
}

}  // namespace

// Leaves *value untouched when either byte lies outside the data.
bool FontBytes::ReadU16(uint64_t offset, uint16_t* value) const noexcept {
  if (!Has(offset, 2)) return false;
  *value = static_cast<uint16_t>((data_[offset] << 8) | data_[offset + 1]);
  return true;
}

bool FontBytes::ReadU32(uint64_t offset, uint32_t* value) const noexcept {
  if (!Has(offset, 4)) return false;
  *value = (static_cast<uint32_t>(data_[offset]) << 24) | (static_cast<uint32_t>(data_[offset + 1]) << 16) |
           (static_cast<uint32_t>(data_[offset + 2]) << 8) | static_cast<uint32_t>(data_[offset + 3]);
  return true;
}

// Reinterprets the two bytes as signed, e.g. 0xFFE0 gives -32.
bool FontBytes::ReadS16(uint64_t offset, int16_t* value) const noexcept {
  uint16_t raw = 0;
  if (!ReadU16(offset, &raw)) return false;
  *value = static_cast<int16_t>(raw);
  return true;
}

// The first record with the tag decides: if its offset or length cannot be read, or its table runs
// past the data, the search fails rather than trying later records.
bool FindFontTable(const FontBytes& font, uint64_t directoryOffset, const char* tag, FontTable* table) noexcept {
  uint16_t count = 0;
  if (!ReadTableCount(font, directoryOffset, &count)) return false;
  const uint32_t wanted = TagValue(tag);
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t record = directoryOffset + kOffsetTableSize + kTableRecordSize * i;
    uint32_t recordTag = 0;
    FontTable found;
    if (!font.ReadU32(record, &recordTag) || recordTag != wanted) continue;
    if (!font.ReadU32(record + 8, &found.offset) || !font.ReadU32(record + 12, &found.length)) return false;
    if (!font.Has(found.offset, found.length)) return false;  // a table past the end is no table
    *table = found;
    return true;
  }
  return false;
}

namespace {

// Whether a record of the name table (platform 3, encoding 1, the name ID,
// any language) holds the face name.
bool NameRecordMatches(const FontBytes& font, const FontTable& nameTable, uint16_t wantedId,
                       std::u16string_view faceName) {
  if (!font.Has(nameTable.offset, nameTable.length)) return false;
  // A leading '@' is dropped, so "@Name" matches the records of "Name".
  if (!faceName.empty() && faceName.front() == u'@') faceName.remove_prefix(1);
  const FontBytes table(font.Data() + nameTable.offset, nameTable.length);
  uint16_t count = 0;
  uint16_t stringOffset = 0;
  // Name table header: count at 2, string storage offset at 4, then 12-byte records from 6.
  if (!table.ReadU16(2, &count) || !table.ReadU16(4, &stringOffset)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // Record fields: platform at 0, encoding at 2, language at 4, name ID at 6, byte length at 8,
    // string offset at 10.
    const uint64_t record = 6 + 12 * static_cast<uint64_t>(i);
    if (!table.Has(record, 12)) return false;  // the records run past the table
    uint16_t platform = 0, encoding = 0, nameId = 0, length = 0, offset = 0;
    table.ReadU16(record, &platform);
    table.ReadU16(record + 2, &encoding);
    table.ReadU16(record + 6, &nameId);
    table.ReadU16(record + 8, &length);
    table.ReadU16(record + 10, &offset);
    // Only platform 3 encoding 1 records are compared; their strings are UTF-16 big-endian.
    if (platform != 3 || encoding != 1 || nameId != wantedId) continue;
    const uint64_t start = static_cast<uint64_t>(stringOffset) + offset;
    // The length is in bytes, so a 5-unit name needs exactly 10; the comparison below is exact per
    // code unit and case-sensitive.
    if (!table.Has(start, length) || length % 2 != 0 || length / 2 != faceName.size()) continue;
    bool equal = true;
    for (size_t unit = 0; unit < faceName.size() && equal; ++unit) {
      uint16_t value = 0;
      table.ReadU16(start + 2 * unit, &value);
      equal = value == faceName[unit];
    }
    if (equal) return true;
  }
  return false;
}

// The member's `name` table.
bool FindNameTable(const FontBytes& font, uint64_t directoryOffset, FontTable* table) {
  uint16_t count = 0;
  if (!ReadTableCount(font, directoryOffset, &count)) return false;
  const uint32_t nameTag = TagValue("name");
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t record = directoryOffset + kOffsetTableSize + kTableRecordSize * i;
    uint32_t tag = 0;
    // Unlike FindFontTable, the found table's bounds are not checked here; NameRecordMatches
    // checks them before reading.
    font.ReadU32(record, &tag);
    if (tag != nameTag) continue;
    font.ReadU32(record + 8, &table->offset);
    font.ReadU32(record + 12, &table->length);
    return true;
  }
  return false;
}

// The sum of a table's bytes as big-endian 32-bit words, the last one filled
// up with zeros.
uint32_t TableChecksum(const BYTE* bytes, size_t length) {
  uint32_t sum = 0;
  size_t i = 0;
  // Sums whole words with wraparound; for a 6-byte table, bytes 0-3 form one word and bytes 4 and
  // 5 fill the high half of the last.
  for (; i + 4 <= length; i += 4) {
    sum += (static_cast<uint32_t>(bytes[i]) << 24) | (static_cast<uint32_t>(bytes[i + 1]) << 16) |
           (static_cast<uint32_t>(bytes[i + 2]) << 8) | static_cast<uint32_t>(bytes[i + 3]);
  }
  uint32_t last = 0;
  for (size_t shift = 24; i < length; ++i, shift -= 8) last |= static_cast<uint32_t>(bytes[i]) << shift;
  return sum + last;
}

// Rounds up to a multiple of 4: Padded(13) is 16, Padded(16) stays 16.
constexpr uint64_t Padded(uint64_t length) { return (length + 3) & ~uint64_t{3}; }

}  // namespace

bool NameTableMatches(const FontBytes& font, const FontTable& nameTable, std::u16string_view faceName) {
  // Name ID 4 is the full font name.
  return NameRecordMatches(font, nameTable, 4, faceName);
}

bool FamilyNameMatches(const FontBytes& font, const FontTable& nameTable, std::u16string_view faceName) {
  // Tries the typographic family name (ID 16) first, then the family name (ID 1).
  return NameRecordMatches(font, nameTable, 16, faceName) || NameRecordMatches(font, nameTable, 1, faceName);
}

bool FaceMatches(const FontBytes& font, uint64_t directoryOffset, std::u16string_view faceName) {
  FontTable table;
  return FindNameTable(font, directoryOffset, &table) && NameTableMatches(font, table, faceName);
}

FontStyle ReadFontStyle(const FontBytes& font, uint64_t directoryOffset) {
  FontStyle style;
  FontTable os2, head;
  uint16_t weight = 0, selection = 0, macStyle = 0;
  // OS/2 weight class is at 4 and fsSelection at 62 (bit 0 italic); without a usable OS/2 table,
  // head's macStyle at 44 gives bit 0 bold and bit 1 italic; with neither, the style stays
  // regular.
  if (FindFontTable(font, directoryOffset, "OS/2", &os2) && os2.length >= 64 &&
      font.ReadU16(os2.offset + 4, &weight) && font.ReadU16(os2.offset + 62, &selection)) {
    style.bold = weight >= 600;
    style.italic = (selection & 0x1) != 0;
  } else if (FindFontTable(font, directoryOffset, "head", &head) && head.length >= 46 &&
             font.ReadU16(head.offset + 44, &macStyle)) {
    style.bold = (macStyle & 0x1) != 0;
    style.italic = (macStyle & 0x2) != 0;
  }
  return style;
}

bool IsCollectionMember(const FontBytes& collection, uint64_t directoryOffset) noexcept {
  uint32_t count = 0;
  // Collection header: member count at 8, then one u32 directory offset per member from 12.
  if (!collection.ReadU32(8, &count) || !collection.Has(12, 4 * static_cast<uint64_t>(count))) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t offset = 0;
    collection.ReadU32(12 + 4 * static_cast<uint64_t>(i), &offset);
    if (offset == directoryOffset) return true;
  }
  return false;
}

HRESULT FindCollectionMember(const FontBytes& collection, std::u16string_view faceName, LONG weight, bool italic,
                             uint32_t* directoryOffset) {
  *directoryOffset = 0;
  uint32_t count = 0;
  if (!collection.ReadU32(8, &count) || !collection.Has(12, 4 * static_cast<uint64_t>(count))) return E_FAIL;
  auto member = [&](uint32_t i) {
    uint32_t offset = 0;
    collection.ReadU32(12 + 4 * static_cast<uint64_t>(i), &offset);
    return offset;
  };
  // First pass matches the full name; the first matching member wins.
  for (uint32_t i = 0; i < count; ++i) {
    if (FaceMatches(collection, member(i), faceName)) {
      *directoryOffset = member(i);
      return S_OK;
    }
  }
  // A face name may be a family's: its member of the style asked for.
  for (uint32_t i = 0; i < count; ++i) {
    FontTable names;
    if (!FindNameTable(collection, member(i), &names) || !FamilyNameMatches(collection, names, faceName)) continue;
    const FontStyle style = ReadFontStyle(collection, member(i));
    // Uses the same 600 threshold as ReadFontStyle, so a weight of FW_NORMAL (400) asks for a
    // member that is not bold.
    if (style.bold == (weight >= 600) && style.italic == italic) {
      *directoryOffset = member(i);
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT ExtractFace(const FontBytes& collection, uint64_t directoryOffset, std::vector<BYTE>* face) noexcept {
  face->clear();
  uint16_t count = 0;
  if (!ReadTableCount(collection, directoryOffset, &count)) return E_FAIL;
  // The rebuilt file is the header plus each table padded to 4 bytes: two tables of 13 and 8 bytes
  // give 12 + 32 + 16 + 8 = 68.
  const uint64_t headerSize = kOffsetTableSize + kTableRecordSize * count;
  uint64_t total = headerSize;
  uint64_t bytes = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t record = directoryOffset + kOffsetTableSize + kTableRecordSize * i;
    FontTable table;
    collection.ReadU32(record + 8, &table.offset);
    collection.ReadU32(record + 12, &table.length);
    if (!collection.Has(table.offset, table.length)) return E_FAIL;
    bytes += table.length;
    // Capping the running sum of table lengths at the collection's size keeps the allocation near
    // the input's size, padding aside.
    if (bytes > collection.Size()) return E_FAIL;
    total += Padded(table.length);
  }
  try {
    face->assign(static_cast<size_t>(total), 0);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  BYTE* out = face->data();
  // The directory and records are copied unchanged first; each record's checksum and offset are
  // rewritten below, while its tag and length stay.
  std::memcpy(out, collection.Data() + directoryOffset, static_cast<size_t>(headerSize));
  const uint32_t headTag = TagValue("head");
  uint64_t place = headerSize;
  uint64_t headPlace = 0;
  uint32_t headLength = 0;
  for (uint16_t i = 0; i < count; ++i) {
    // This record offset is relative to the directory, so it addresses both the collection (with
    // directoryOffset added) and the copied header in out.
    const uint64_t record = kOffsetTableSize + kTableRecordSize * i;
    FontTable table;
    uint32_t tag = 0;
    collection.ReadU32(directoryOffset + record, &tag);
    collection.ReadU32(directoryOffset + record + 8, &table.offset);
    collection.ReadU32(directoryOffset + record + 12, &table.length);
    // Tables are laid out in record order at 4-byte-aligned places; the padding stays zero from
    // assign.
    std::memcpy(out + place, collection.Data() + table.offset, table.length);
    if (tag == headTag && table.length >= 12) {
      std::memset(out + place + 8, 0, 4);  // checkSumAdjustment counts as 0 in the sums
      headPlace = place;
      headLength = table.length;
    }
    // Record field +4 is the checksum, +8 the table's new offset in the standalone file.
    StoreU32(out + record + 4, TableChecksum(out + place, table.length));
    StoreU32(out + record + 8, static_cast<uint32_t>(place));
    place += Padded(table.length);
  }
  if (headLength != 0) {
    // checkSumAdjustment is set last, after every table checksum is stored and while the field is
    // still zero, as 0xB1B0AFBA minus the checksum of the whole file.
    StoreU32(out + headPlace + 8, 0xB1B0AFBAu - TableChecksum(out, face->size()));
  }
  return S_OK;
}

// The fields are strikeout position, strikeout thickness, underline position and underline
// thickness, as fractions of the em.
FontLineMetrics DefaultLineMetrics() noexcept {
  // 5/96 as the float the drawing code has always used.
  return {std::bit_cast<float>(0x3D555556u), 0.0625f, -0.28125f, 0.0625f};
}

FontLineMetrics ReadLineMetrics(const FontBytes& font) noexcept {
  FontTable os2, post, head;
  int16_t strikeoutSize = 0, strikeoutPosition = 0, underlinePosition = 0, underlineThickness = 0;
  uint16_t unitsPerEm = 0;
  // The minimum lengths cover the fields read: OS/2 strikeout size and position at 26 and 28, post
  // underline position and thickness at 8 and 10, head unitsPerEm at 18; any table missing or
  // short gives the defaults.
  if (!FindFontTable(font, 0, "OS/2", &os2) || os2.length < 30 || !FindFontTable(font, 0, "post", &post) ||
      post.length < 12 || !FindFontTable(font, 0, "head", &head) || head.length < 20) {
    return DefaultLineMetrics();
  }
  font.ReadS16(os2.offset + 26, &strikeoutSize);
  font.ReadS16(os2.offset + 28, &strikeoutPosition);
  font.ReadS16(post.offset + 8, &underlinePosition);
  font.ReadS16(post.offset + 10, &underlineThickness);
  font.ReadU16(head.offset + 18, &unitsPerEm);
  if (unitsPerEm == 0) return DefaultLineMetrics();
  const float em = static_cast<float>(unitsPerEm);
  // E.g. unitsPerEm 2048 with strikeout position 528 gives about 0.258 em.
  return {strikeoutPosition / em, strikeoutSize / em, underlinePosition / em, underlineThickness / em};
}

bool GetGlyphIndex(const FontBytes& font, char32_t codePoint, UINT* index) noexcept {
  *index = 0;
  FontTable cmap, maxp;
  uint16_t glyphCount = 0;
  // Reads the directory at 0 only, so the bytes must be a standalone font such as ExtractFace
  // produces.
  if (!FindFontTable(font, 0, "cmap", &cmap)) return false;
  // A glyph the font does not have is no glyph: a page naming it would not
  // render.
  if (!FindFontTable(font, 0, "maxp", &maxp) || maxp.length < 6 || !font.ReadU16(maxp.offset + 4, &glyphCount)) {
    return false;
  }
  const FontBytes table(font.Data() + cmap.offset, cmap.length);
  uint16_t count = 0;
  // cmap header: subtable count at 2, then 8-byte encoding records from 4 whose subtable offset
  // sits at +4, relative to the cmap start.
  if (!table.ReadU16(2, &count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t offset = 0;
    uint16_t format = 0;
    uint32_t length = 0;
    uint32_t groups = 0;
    if (!table.ReadU32(4 + 8 * static_cast<uint64_t>(i) + 4, &offset)) return false;
    if (!table.ReadU16(offset, &format) || format != 12) continue;
    // Format 12 header: length at 4, group count at 12, then 12-byte groups (start, end, first
    // glyph) from 16; all of them must lie inside the stated length.
    if (!table.ReadU32(static_cast<uint64_t>(offset) + 4, &length) || length < 16 || !table.Has(offset, length) ||
        !table.ReadU32(static_cast<uint64_t>(offset) + 12, &groups) ||
        16 + 12 * static_cast<uint64_t>(groups) > length) {
      continue;  // a broken subtable is no subtable
    }
    for (uint32_t g = 0; g < groups; ++g) {
      const uint64_t group = static_cast<uint64_t>(offset) + 16 + 12 * static_cast<uint64_t>(g);
      uint32_t start = 0, end = 0, glyph = 0;
      table.ReadU32(group, &start);
      table.ReadU32(group + 4, &end);
      table.ReadU32(group + 8, &glyph);
      // Groups are searched linearly, so their order does not matter.
      if (start <= codePoint && codePoint <= end) {
        // In 64 bits: a group's first glyph plus the distance may pass 2^32.
        const uint64_t found = uint64_t{glyph} + (codePoint - start);
        // E.g. first glyph 100, start U+1F600, code point U+1F605 gives glyph 105, accepted only
        // below the maxp glyph count.
        if (found >= glyphCount) return false;
        *index = static_cast<UINT>(found);
        return true;
      }
    }
    return false;  // the first well-formed format-12 subtable decides
  }
  return false;
}

}  // namespace prep
