// The font oracle of the fuzz targets: what a font file cut out of a
// collection must look like, judged by reading the bytes directly and by
// FreeType (never by the preparation filter's own table reader), and what a
// part name holding an obfuscation key looks like.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// One table record of a font file's directory.
struct SfntRecord {
  uint32_t tag = 0;
  uint32_t checksum = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
};

// The sum of bytes as big-endian 32-bit words, the last one filled up with
// zeros.
uint32_t SfntChecksum(std::string_view bytes);

// Whether FreeType opens face `index` of the bytes (a font file or a
// collection) as an SFNT font. FreeType tries its other drivers too, some
// of which take almost any bytes: only its SFNT reading says anything about
// a face cut out of an SFNT collection.
bool FreeTypeOpens(std::string_view bytes, long index);

// Fails unless `face` is a well-made standalone font file cut from the
// directory at `directoryOffset` of `source`: the same table records in the
// same order, each table starting on a 4-byte boundary after the directory,
// inside the file, overlapping no other, holding the source table's bytes
// (head's checkSumAdjustment aside) and zeros up to the next boundary, with
// its checksum in its record; a whole-file checksum of 0xB1B0AFBA when it
// has a head table of 12 bytes or more.
void ExpectWellMadeFace(std::string_view source, uint64_t directoryOffset, std::string_view face);

// maxp's numGlyphs of the font file whose directory begins at 0; nullopt
// when it has no maxp table of 6 bytes or more inside the file.
std::optional<uint16_t> GlyphCount(std::string_view font);

// The 16 key bytes the GUID in the last segment of a part name shows
// ("/x/{0123...}.odttf" or "/x/0123....odttf": the stem up to the first dot,
// braces allowed, 8-4-4-4-12 hexadecimal digits), read by a pattern of its
// own; nullopt when the name holds none.
std::optional<std::string> GuidKey(std::string_view partName);

}  // namespace fuzz
