// Font bytes as the font resource reads them: collection members found by
// full name or by family and style, faces cut out of collections, line
// metrics and format-12 glyph indexes, over installed fonts and over hostile
// bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "font_tables.h"
#include "support/font_builder.h"

namespace {

using namespace preptest;
using prep::FontBytes;

const char* const kLiberationSans = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
const char* const kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

FontBytes View(const std::string& bytes) { return FontBytes(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size()); }

std::string Str(const std::vector<BYTE>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class FontTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    liberation = ReadFile(kLiberationSans);
    dejavu = ReadFile(kDejaVuSans);
    ASSERT_FALSE(liberation.empty());
    ASSERT_FALSE(dejavu.empty());
    collection = Collection({liberation, dejavu});
  }
  uint32_t MemberDirectory(uint32_t i) const { return ReadU32(collection, 12 + 4 * i); }

  std::string liberation;
  std::string dejavu;
  std::string collection;
};

TEST_F(FontTablesTest, CollectionMemberFoundByFullName) {
  struct Row {
    std::u16string face;
    HRESULT hr;
    int member;  // -1: none
  };
  const Row rows[] = {
      {u"Liberation Sans", S_OK, 0},
      {u"DejaVu Sans", S_OK, 1},
      {u"@DejaVu Sans", S_OK, 1},        // a vertical face's name
      {u"DejaVu San", E_FAIL, -1},       // no prefix match
      {u"DejaVu Sans Bold", E_FAIL, -1},
      {u"dejavu sans", E_FAIL, -1},      // exact code units
      {u"@@DejaVu Sans", E_FAIL, -1},    // only one '@' is left out
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.face.begin(), row.face.end()));
    uint32_t directory = 0xDEAD;
    EXPECT_EQ(prep::FindCollectionMember(View(collection), row.face, FW_NORMAL, false, &directory), row.hr);
    EXPECT_EQ(directory, row.member < 0 ? 0u : MemberDirectory(row.member));
  }
}

// Only full names of the Windows Unicode platform count, in any language.
TEST_F(FontTablesTest, NameRecordsThatCount) {
  struct Row {
    const char* label;
    NameRecord record;
    bool matches;
  };
  const Row rows[] = {
      {"windows full name", {3, 1, 0x409, 4, u"Face"}, true},
      {"other language", {3, 1, 0x407, 4, u"Face"}, true},
      {"family name", {3, 1, 0x409, 1, u"Face"}, false},
      {"macintosh", {1, 0, 0, 4, u"Face"}, false},
      {"symbol encoding", {3, 0, 0x409, 4, u"Face"}, false},
      {"longer", {3, 1, 0x409, 4, u"Faces"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string font = Sfnt({{"name", NameTable({{3, 1, 0x409, 1, u"Family"}, row.record})}});
    EXPECT_EQ(prep::FaceMatches(View(font), 0, u"Face"), row.matches);
  }
  // A collection whose members all carry other names has no match.
  const std::string others = Collection({Sfnt({{"name", NameTable({{3, 1, 0x409, 4, u"One"}})}}),
                                         Sfnt({{"name", NameTable({{3, 1, 0x409, 4, u"Two"}})}})});
  uint32_t directory = 0;
  EXPECT_EQ(prep::FindCollectionMember(View(others), u"Three", FW_NORMAL, false, &directory), E_FAIL);
}

// A member whose full name is not the face name is found by its family
// name (typographic or not) in the style asked for.
TEST_F(FontTablesTest, CollectionMemberFoundByFamilyAndStyle) {
  auto member = [](std::vector<NameRecord> names, uint16_t weight, uint16_t selection) {
    std::string os2(96, '\0');
    PutU16(os2, 4, weight);
    PutU16(os2, 62, selection);
    return Sfnt({{"OS/2", os2}, {"name", NameTable(names)}});
  };
  const std::string family = Collection({
      member({{3, 1, 0x409, 1, u"Fam"}, {3, 1, 0x409, 4, u"Fam Bold"}}, 700, 0x20),
      member({{3, 1, 0x409, 1, u"Fam"}, {3, 1, 0x409, 4, u"Fam Italic"}}, 400, 0x01),
      member({{3, 1, 0x409, 1, u"Fam"}, {3, 1, 0x409, 4, u"Fam Book"}}, 400, 0x40),
      member({{3, 1, 0x409, 1, u"Typo Light"}, {3, 1, 0x409, 16, u"Typo"}, {3, 1, 0x409, 4, u"Typo Light"}}, 300,
             0x40),
      member({{1, 0, 0, 1, u"Mac"}, {3, 1, 0x409, 4, u"Mac Regular"}}, 400, 0x40),
  });
  const auto directory = [&](int i) { return ReadU32(family, 12 + 4 * i); };
  struct Row {
    std::u16string face;
    LONG weight;
    bool italic;
    int member;  // -1: none
  };
  const Row rows[] = {
      {u"Fam", FW_NORMAL, false, 2},
      {u"Fam", FW_BOLD, false, 0},
      {u"Fam", FW_NORMAL, true, 1},
      {u"Fam", FW_BOLD, true, -1},  // no bold italic member
      {u"Fam Bold", FW_NORMAL, false, 0},  // a full name wins whatever the style
      {u"Typo", FW_NORMAL, false, 3},  // weight 300 is not bold
      {u"Typo Light", FW_NORMAL, false, 3},
      {u"Mac", FW_NORMAL, false, -1},  // family names count on the Windows platform only
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.face.begin(), row.face.end()) + " " + std::to_string(row.weight) +
                 (row.italic ? " italic" : ""));
    uint32_t found = 0xDEAD;
    EXPECT_EQ(prep::FindCollectionMember(View(family), row.face, row.weight, row.italic, &found),
              row.member < 0 ? E_FAIL : S_OK);
    EXPECT_EQ(found, row.member < 0 ? 0u : directory(row.member));
  }
}

// The cut-out face is a well-formed font file: every table on a 4-byte
// boundary, zeros up to it, each record's checksum that of its table, and
// the whole file summing to 0xB1B0AFBA through head's checkSumAdjustment.
TEST_F(FontTablesTest, ExtractedFaceIsAlignedAndChecksummed) {
  auto sum = [](const std::string& bytes, size_t offset, size_t length) {
    uint32_t total = 0;
    for (size_t i = 0; i < length; i += 4) {
      std::string word = bytes.substr(offset + i, 4);
      word.resize(4, '\0');
      total += ReadU32(word, 0);
    }
    return total;
  };
  const std::string odd = Collection({Sfnt({{"aaaa", "12345"}, {"head", std::string(54, '\7')}, {"bbbb", "678"}})});
  struct Row {
    const char* label;
    std::string collection;
    uint32_t directory;
    std::string original;  // the member as a file of its own
  };
  const Row rows[] = {
      {"DejaVu Sans", collection, MemberDirectory(1), dejavu},
      {"odd lengths", odd, ReadU32(odd, 12), Sfnt({{"aaaa", "12345"}, {"head", std::string(54, '\7')}, {"bbbb", "678"}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<BYTE> face;
    ASSERT_EQ(prep::ExtractFace(View(row.collection), row.directory, &face), S_OK);
    const std::string cut = Str(face);
    EXPECT_EQ(cut.substr(0, 12), row.original.substr(0, 12));
    const Tables tables = TablesOf(cut);
    Tables expected = TablesOf(row.original);
    ASSERT_EQ(tables.size(), expected.size());
    size_t place = 12 + 16 * tables.size();
    for (size_t i = 0; i < tables.size(); ++i) {
      SCOPED_TRACE(tables[i].first);
      const size_t record = 12 + 16 * i;
      EXPECT_EQ(tables[i].first, expected[i].first);
      EXPECT_EQ(ReadU32(cut, record + 8), place);  // in record order, each on a 4-byte boundary
      const size_t length = tables[i].second.size();
      if (tables[i].first == "head") {
        EXPECT_EQ(tables[i].second.substr(0, 8), expected[i].second.substr(0, 8));
        EXPECT_EQ(tables[i].second.substr(12), expected[i].second.substr(12));
        std::string zeroed = tables[i].second;
        PutU32(zeroed, 8, 0);
        EXPECT_EQ(ReadU32(cut, record + 4), sum(zeroed, 0, length));
      } else {
        EXPECT_EQ(tables[i].second, expected[i].second);
        EXPECT_EQ(ReadU32(cut, record + 4), sum(cut, place, length));
      }
      const size_t padded = (length + 3) / 4 * 4;
      EXPECT_EQ(cut.substr(place + length, padded - length), std::string(padded - length, '\0'));
      place += padded;
    }
    EXPECT_EQ(cut.size(), place);
    EXPECT_EQ(sum(cut, 0, cut.size()), 0xB1B0AFBAu);
  }
}

TEST_F(FontTablesTest, LineMetrics) {
  // Liberation Sans: unitsPerEm 2048, yStrikeoutSize 102, yStrikeoutPosition
  // 530, underlinePosition -67, underlineThickness 150.
  const prep::FontLineMetrics real = prep::ReadLineMetrics(View(liberation));
  EXPECT_FLOAT_EQ(real.strikeoutPosition, 530.0f / 2048);
  EXPECT_FLOAT_EQ(real.strikeoutThickness, 102.0f / 2048);
  EXPECT_FLOAT_EQ(real.underlinePosition, -67.0f / 2048);
  EXPECT_FLOAT_EQ(real.underlineThickness, 150.0f / 2048);

  Tables tables = TablesOf(liberation);
  auto without = [&](const char* tag) {
    Tables kept;
    for (const auto& table : tables) {
      if (table.first != tag) kept.push_back(table);
    }
    return Sfnt(kept);
  };
  auto changed = [&](const char* tag, auto edit) {
    Tables edited = tables;
    for (auto& table : edited) {
      if (table.first == tag) edit(table.second);
    }
    return Sfnt(edited);
  };
  const std::pair<const char*, std::string> defaults[] = {
      {"no OS/2", without("OS/2")},
      {"no post", without("post")},
      {"no head", without("head")},
      {"post of 11 bytes", changed("post", [](std::string& t) { t.resize(11); })},
      {"OS/2 of 29 bytes", changed("OS/2", [](std::string& t) { t.resize(29); })},
      {"unitsPerEm 0", changed("head", [](std::string& t) { PutU16(t, 18, 0); })},
      {"no tables", Sfnt({})},
      {"no bytes", std::string()},
  };
  for (const auto& [label, font] : defaults) {
    SCOPED_TRACE(label);
    const prep::FontLineMetrics metrics = prep::ReadLineMetrics(View(font));
    EXPECT_EQ(metrics.strikeoutPosition, 0.0520833358f);
    EXPECT_EQ(metrics.strikeoutThickness, 0.0625f);
    EXPECT_EQ(metrics.underlinePosition, -0.28125f);
    EXPECT_EQ(metrics.underlineThickness, 0.0625f);
  }
  EXPECT_EQ(prep::DefaultLineMetrics().strikeoutPosition, std::bit_cast<float>(0x3D555556u));
}

TEST_F(FontTablesTest, GlyphIndexesFromTheFormat12Subtable) {
  struct Row {
    const char* label;
    const std::string* font;
    char32_t codePoint;
    bool found;
    UINT index;
  };
  // DejaVu Sans maps U+10300 to glyph 5373 and U+10305 to 5378 (its own
  // format-12 subtable, read with a font tool); Liberation Sans has none.
  const std::string placedApart = Sfnt({{"cmap", Cmap({{300, Format4Stub()},  // the first record, stored last
                                                        {20, Format12({{0x1F600, 0x1F64F, 100}})}})},
                                        {"maxp", Maxp(180)}});
  const std::string twoFormat12 =
      Sfnt({{"cmap", Cmap({{20, Format12({{0x10000, 0x10010, 7}})}, {100, Format12({{0x10000, 0x10010, 900}})}})},
            {"maxp", Maxp(1000)}});
  // Glyphs a group names past the font's last one, or past 2^32, are none.
  const std::string pastTheEnd = Sfnt({{"cmap", Cmap({{20, Format12({{0x10000, 0x10010, 7},
                                                                      {0x10020, 0x10FFFF, 0xFFFFFF00}})}})},
                                       {"maxp", Maxp(10)}});
  const std::string noMaxp = Sfnt({{"cmap", Cmap({{20, Format12({{0x10000, 0x10010, 7}})}})}});
  const Row rows[] = {
      {"group start", &dejavu, 0x10300, true, 5373},
      {"inside a group", &dejavu, 0x10305, true, 5378},
      {"unmapped", &dejavu, 0x10FFFD, false, 0},
      {"no format 12", &liberation, 0x10300, false, 0},
      {"stored before the first record's", &placedApart, 0x1F602, true, 102},
      {"group end", &placedApart, 0x1F64F, true, 179},
      {"the first in record order wins", &twoFormat12, 0x10001, true, 8},
      {"the last glyph", &pastTheEnd, 0x10002, true, 9},
      {"past the last glyph", &pastTheEnd, 0x10003, false, 0},
      {"past 2^32", &pastTheEnd, 0x10200, false, 0},
      {"no maxp", &noMaxp, 0x10001, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    UINT index = 77;
    EXPECT_EQ(prep::GetGlyphIndex(View(*row.font), row.codePoint, &index), row.found);
    EXPECT_EQ(index, row.index);
  }
}

// Every parsing function over damaged bytes gives its "nothing here" answer:
// no member, no face, the default metrics, no glyph; never a read outside the
// data (the sanitizer builds check that).
TEST_F(FontTablesTest, HostileBytes) {
  const std::string face = Sfnt({{"OS/2", std::string(96, '\1')},
                                 {"cmap", Cmap({{12, Format12({{0x10000, 0x10010, 7}})}})},
                                 {"maxp", Maxp(100)},
                                 {"head", std::string(54, '\1')},
                                 {"name", NameTable({{3, 1, 0x409, 4, u"Face"}})},
                                 {"post", std::string(32, '\1')}});
  const std::string good = Collection({face});
  const uint32_t directory = ReadU32(good, 12);
  auto record = [&](const char* tag) {
    for (uint16_t i = 0; i < ReadU16(good, directory + 4); ++i) {
      if (good.compare(directory + 12 + 16 * i, 4, tag) == 0) return directory + 12 + 16 * i;
    }
    return 0u;
  };
  auto edited = [&](auto edit) {
    std::string bytes = good;
    edit(bytes);
    return bytes;
  };
  const uint32_t nameOffset = ReadU32(good, record("name") + 8);
  const uint32_t cmapOffset = ReadU32(good, record("cmap") + 8);
  struct Case {
    const char* label;
    std::string bytes;
    bool member;  // the member is still found by its name
    bool cut;     // the face can still be cut out
    bool glyph;   // the cut face still maps U+10001
  };
  const Case cases[] = {
      {"member count huge", edited([](std::string& b) { PutU32(b, 8, 0xFFFFFFFF); }), false, true, true},
      {"directory past the end", edited([](std::string& b) { PutU32(b, 12, 0x7FFFFFF0); }), false, false, false},
      {"table count huge", edited([&](std::string& b) { PutU16(b, directory + 4, 0xFFFF); }), false, false, false},
      {"name offset past the end", edited([&](std::string& b) { PutU32(b, record("name") + 8, 0xFFFFFFF0); }), false,
       false, false},
      {"name length past the end", edited([&](std::string& b) { PutU32(b, record("name") + 12, 0x10000000); }),
       false, false, false},
      {"cmap offset plus length wraps", edited([&](std::string& b) {
         PutU32(b, record("cmap") + 8, 0xFFFFFFF0);
         PutU32(b, record("cmap") + 12, 0x20);
       }),
       true, false, false},
      // The one record lies inside the table, whatever the count says.
      {"name count huge", edited([&](std::string& b) { PutU16(b, nameOffset + 2, 0xFFFF); }), true, true, true},
      {"name string past its table", edited([&](std::string& b) { PutU16(b, nameOffset + 6 + 10, 0x7FF0); }), false,
       true, true},
      {"name storage past its table", edited([&](std::string& b) { PutU16(b, nameOffset + 4, 0xFFFF); }), false,
       true, true},
      {"cmap subtable length 0", edited([&](std::string& b) { PutU32(b, cmapOffset + 12 + 4, 0); }), true, true,
       false},
      {"cmap subtable past the end", edited([&](std::string& b) { PutU32(b, cmapOffset + 12 + 4, 0x7FFFFFFF); }),
       true, true, false},
      {"cmap group count huge", edited([&](std::string& b) { PutU32(b, cmapOffset + 12 + 12, 0x7FFFFFFF); }), true,
       true, false},
      {"cmap record offset past the end", edited([&](std::string& b) { PutU32(b, cmapOffset + 8, 0xFFFFFFF0); }),
       true, true, false},
      {"cmap record count huge", edited([&](std::string& b) { PutU16(b, cmapOffset + 2, 0xFFFF); }), true, true,
       true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    const FontBytes view = View(row.bytes);
    uint32_t member = 0;
    EXPECT_EQ(prep::FindCollectionMember(view, u"Face", FW_NORMAL, false, &member), row.member ? S_OK : E_FAIL);
    std::vector<BYTE> cut;
    EXPECT_EQ(prep::ExtractFace(view, ReadU32(row.bytes, 12), &cut), row.cut ? S_OK : E_FAIL);
    if (!row.cut) {
      EXPECT_TRUE(cut.empty());
      continue;
    }
    UINT index = 77;
    EXPECT_EQ(prep::GetGlyphIndex(View(Str(cut)), 0x10001, &index), row.glyph);
    EXPECT_EQ(index, row.glyph ? 8u : 0u);
    prep::ReadLineMetrics(View(Str(cut)));
  }
  // The undamaged collection gives every answer.
  uint32_t member = 0;
  ASSERT_EQ(prep::FindCollectionMember(View(good), u"Face", FW_NORMAL, false, &member), S_OK);
  std::vector<BYTE> cut;
  ASSERT_EQ(prep::ExtractFace(View(good), member, &cut), S_OK);
  UINT index = 0;
  EXPECT_TRUE(prep::GetGlyphIndex(View(Str(cut)), 0x10001, &index));
  EXPECT_EQ(index, 8u);
  EXPECT_FLOAT_EQ(prep::ReadLineMetrics(View(Str(cut))).underlineThickness, 257.0f / 257);

  // Every prefix of the collection, and of the cut face, is read safely: the
  // member is found once its name table is whole, the face never.
  const uint32_t nameEnd = nameOffset + ReadU32(good, record("name") + 12);
  for (size_t length = 0; length < good.size(); ++length) {
    const FontBytes prefix(reinterpret_cast<const BYTE*>(good.data()), length);
    std::vector<BYTE> partial;
    EXPECT_EQ(prep::FindCollectionMember(prefix, u"Face", FW_NORMAL, false, &member), length >= nameEnd ? S_OK : E_FAIL) << length;
    EXPECT_EQ(prep::ExtractFace(prefix, ReadU32(good, 12), &partial), E_FAIL) << length;
  }
  const std::string whole = Str(cut);
  for (size_t length = 0; length < whole.size(); ++length) {
    const FontBytes prefix(reinterpret_cast<const BYTE*>(whole.data()), length);
    prep::ReadLineMetrics(prefix);
    prep::GetGlyphIndex(prefix, 0x10001, &index);
    prep::FaceMatches(prefix, 0, u"Face");
  }
}

}  // namespace
