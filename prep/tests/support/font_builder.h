// Font files made byte by byte for the font tests: standalone fonts from
// tables, collections from fonts, and the name and cmap tables the font
// resource reads. Everything big-endian, as the formats are.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace preptest {

inline std::string U16(uint32_t value) {
  return {static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}
inline std::string U32(uint32_t value) { return U16(value >> 16) + U16(value & 0xFFFF); }
inline uint32_t ReadU32(const std::string& bytes, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}
inline uint16_t ReadU16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]));
}
inline void PutU32(std::string& bytes, size_t at, uint32_t value) { bytes.replace(at, 4, U32(value)); }
inline void PutU16(std::string& bytes, size_t at, uint32_t value) { bytes.replace(at, 2, U16(value)); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Tables = std::vector<std::pair<std::string, std::string>>;  // tag, bytes, in record order

// The tables of a standalone font, in record order.
inline Tables TablesOf(const std::string& font) {
  Tables tables;
  const uint16_t count = ReadU16(font, 4);
  for (uint16_t i = 0; i < count; ++i) {
    const size_t record = 12 + 16 * i;
    tables.emplace_back(font.substr(record, 4), font.substr(ReadU32(font, record + 8), ReadU32(font, record + 12)));
  }
  return tables;
}

// A standalone font: offset table, records, then the tables each padded to
// four bytes (checksums are left 0; nothing here reads them).
inline std::string Sfnt(const Tables& tables) {
  const uint32_t count = static_cast<uint32_t>(tables.size());
  std::string font = U32(0x00010000) + U16(count) + U16(0) + U16(0) + U16(0);
  uint32_t place = 12 + 16 * count;
  std::string body;
  for (const auto& [tag, bytes] : tables) {
    font += tag + U32(0) + U32(place) + U32(static_cast<uint32_t>(bytes.size()));
    std::string padded = bytes;
    padded.resize((bytes.size() + 3) / 4 * 4, '\0');
    body += padded;
    place += static_cast<uint32_t>(padded.size());
  }
  return font + body;
}

// A collection of standalone fonts: "ttcf" header, then each member's offset
// table and records, then all tables (offsets rewritten to the collection).
inline std::string Collection(const std::vector<std::string>& fonts) {
  const uint32_t count = static_cast<uint32_t>(fonts.size());
  std::string header = "ttcf" + U32(0x00010000) + U32(count);
  uint32_t directories = 12 + 4 * count;
  std::vector<uint32_t> directoryOffsets;
  uint32_t place = directories;
  for (const auto& font : fonts) {
    directoryOffsets.push_back(place);
    place += 12 + 16 * ReadU16(font, 4);
  }
  for (uint32_t offset : directoryOffsets) header += U32(offset);
  std::string directoryBytes;
  std::string body;
  for (const auto& font : fonts) {
    std::string directory = font.substr(0, 12 + 16 * ReadU16(font, 4));
    for (uint16_t i = 0; i < ReadU16(font, 4); ++i) {
      const size_t record = 12 + 16 * i;
      std::string table = font.substr(ReadU32(font, record + 8), ReadU32(font, record + 12));
      PutU32(directory, record + 8, place + static_cast<uint32_t>(body.size()));
      table.resize((table.size() + 3) / 4 * 4, '\0');
      body += table;
    }
    directoryBytes += directory;
  }
  return header + directoryBytes + body;
}

struct NameRecord {
  uint16_t platform, encoding, language, nameId;
  std::u16string text;
};

// A format-0 name table with the strings stored in record order.
inline std::string NameTable(const std::vector<NameRecord>& records) {
  const uint32_t count = static_cast<uint32_t>(records.size());
  std::string table = U16(0) + U16(count) + U16(6 + 12 * count);
  std::string strings;
  for (const auto& record : records) {
    std::string text;
    for (char16_t unit : record.text) text += U16(unit);
    table += U16(record.platform) + U16(record.encoding) + U16(record.language) + U16(record.nameId) +
             U16(static_cast<uint32_t>(text.size())) + U16(static_cast<uint32_t>(strings.size()));
    strings += text;
  }
  return table + strings;
}

struct Group {
  uint32_t start, end, glyph;
};

inline std::string Format12(const std::vector<Group>& groups) {
  std::string subtable = U16(12) + U16(0) + U32(16 + 12 * static_cast<uint32_t>(groups.size())) + U32(0) +
                         U32(static_cast<uint32_t>(groups.size()));
  for (const auto& group : groups) subtable += U32(group.start) + U32(group.end) + U32(group.glyph);
  return subtable;
}

// A version-0.5 maxp table: the glyph count alone.
inline std::string Maxp(uint16_t glyphs) { return U32(0x00005000) + U16(glyphs); }

// A format-4 subtable with only its closing segment: it maps nothing.
inline std::string Format4Stub() {
  return U16(4) + U16(24) + U16(0) + U16(2) + U16(2) + U16(0) + U16(0) + U16(0xFFFF) + U16(0) + U16(0xFFFF) + U16(1) +
         U16(0);
}

// A cmap table whose encoding records point at the subtables by the offsets
// given (relative to the table); the subtables are placed at those offsets.
inline std::string Cmap(const std::vector<std::pair<uint32_t, std::string>>& placed) {
  std::string table = U16(0) + U16(static_cast<uint32_t>(placed.size()));
  for (const auto& [offset, subtable] : placed) table += U16(3) + U16(10) + U32(offset);
  for (const auto& [offset, subtable] : placed) {
    if (table.size() < offset + subtable.size()) table.resize(offset + subtable.size(), '\0');
    table.replace(offset, subtable.size(), subtable);
  }
  return table;
}

}  // namespace preptest
