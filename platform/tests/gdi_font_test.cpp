// The GDI font stand-in against the installed DejaVu and Liberation faces:
// which file a LOGFONTW resolves to, extents and metrics against the font
// files' own tables (read here with FreeType), GetFontData against the files'
// bytes, collections, and the failure rows.
#include <gtest/gtest.h>
#include <windows.h>
#include <standin/gdi.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H

namespace {

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/";
const std::string kLiberation = "/usr/share/fonts/truetype/liberation2/";
const std::string kUrwType1 = "/usr/share/fonts/X11/Type1/NimbusSans-Regular.pfb";
const std::string kUrwCff = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";

constexpr DWORD Tag(char a, char b, char c, char d) {  // the tag's bytes as a little-endian DWORD
  return DWORD(BYTE(a)) | DWORD(BYTE(b)) << 8 | DWORD(BYTE(c)) << 16 | DWORD(BYTE(d)) << 24;
}

std::vector<BYTE> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<BYTE>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::uint32_t BigEndian32(const std::vector<BYTE>& bytes, std::size_t at) {
  return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8 |
         bytes[at + 3];
}

// Offset and length of table `tag` in the table directory at `directory`.
bool FindTable(const std::vector<BYTE>& file, std::size_t directory, const char* tag, std::size_t& offset,
               std::size_t& length) {
  const std::size_t count = std::size_t(file[directory + 4]) << 8 | file[directory + 5];
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t record = directory + 12 + 16 * i;
    if (std::memcmp(&file[record], tag, 4) == 0) {
      offset = BigEndian32(file, record + 8);
      length = BigEndian32(file, record + 12);
      return true;
    }
  }
  return false;
}

LOGFONTW MakeLogFont(const std::u16string& face, LONG height, LONG weight = FW_NORMAL, BYTE italic = 0,
                     BYTE charset = DEFAULT_CHARSET, BYTE precision = OUT_TT_ONLY_PRECIS) {
  LOGFONTW lf{};
  lf.lfHeight = height;
  lf.lfWeight = weight;
  lf.lfItalic = italic;
  lf.lfCharSet = charset;
  lf.lfOutPrecision = precision;
  lf.lfQuality = CLEARTYPE_QUALITY;
  face.copy(lf.lfFaceName, LF_FACESIZE - 1);
  return lf;
}

// What a face's own tables say, read with FreeType: the expected values.
class Reference {
 public:
  explicit Reference(const std::string& path, long index = 0) {
    EXPECT_EQ(FT_Init_FreeType(&library_), 0);
    EXPECT_EQ(FT_New_Face(library_, path.c_str(), index, &face_), 0) << path;
  }
  ~Reference() {
    if (face_) FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }
  long UnitsPerEm() const { return face_->units_per_EM; }
  const TT_OS2& Os2() const { return *static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face_, FT_SFNT_OS2)); }
  // GDI's pixel size: the character height, or for a positive height the cell
  // height scaled by em / (winAscent + winDescent).
  long Ppem(LONG height) const {
    if (height < 0) return -height;
    return std::lround(double(height) * UnitsPerEm() / (Os2().usWinAscent + Os2().usWinDescent));
  }
  long Scaled(long units, long ppem) const { return std::lround(double(units) * ppem / UnitsPerEm()); }
  FT_UInt Glyph(char32_t c) const { return FT_Get_Char_Index(face_, c); }
  // The whole-pixel width GDI gives: the sum of each character's rounded
  // advance.
  long Width(const std::u32string& text, long ppem) const {
    long width = 0;
    for (char32_t c : text) {
      FT_Fixed advance = 0;
      EXPECT_EQ(FT_Get_Advance(face_, FT_Get_Char_Index(face_, c), FT_LOAD_NO_SCALE, &advance), 0);
      width += Scaled(advance, ppem);
    }
    return width;
  }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/gdi_font_test.XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Matching against only the given files for the life of the object.
class FontSet {
 public:
  explicit FontSet(const std::vector<std::string>& files) {
    std::vector<const char*> paths;
    for (const std::string& file : files) paths.push_back(file.c_str());
    ok_ = StandinGdiUseFontFiles(paths.data(), paths.size()) == TRUE;
  }
  ~FontSet() { StandinGdiUseFontFiles(nullptr, 0); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// A display device context; Select() creates a font and selects it.
class Display {
 public:
  Display() : dc_(CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr)) {}
  ~Display() {
    if (font_) {
      SelectObject(dc_, previous_);
      DeleteObject(font_);
    }
    if (dc_) DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  bool Select(const LOGFONTW& lf) {
    EXPECT_EQ(font_, nullptr);
    font_ = CreateFontIndirectW(&lf);
    if (font_ == nullptr) return false;
    previous_ = SelectObject(dc_, font_);
    return previous_ != nullptr;
  }
  std::vector<BYTE> Data(DWORD table) {
    const DWORD size = GetFontData(dc_, table, 0, nullptr, 0);
    if (size == GDI_ERROR) return {};
    std::vector<BYTE> bytes(size);
    EXPECT_EQ(GetFontData(dc_, table, 0, bytes.data(), size), size);
    return bytes;
  }

 private:
  HDC dc_;
  HFONT font_ = nullptr;
  HGDIOBJ previous_ = nullptr;
};

TEST(GdiFont, FaceResolvesToFile) {
  struct Row {
    const char16_t* face;
    LONG weight;
    BYTE italic;
    BYTE charset;
    BYTE precision;
    std::string file;
  };
  const Row rows[] = {
      {u"DejaVu Sans", FW_NORMAL, 0, ANSI_CHARSET, OUT_TT_ONLY_PRECIS, kDejaVu + "DejaVuSans.ttf"},
      {u"DejaVu Sans", FW_BOLD, 0, ANSI_CHARSET, OUT_TT_ONLY_PRECIS, kDejaVu + "DejaVuSans-Bold.ttf"},
      {u"DejaVu Sans", FW_NORMAL, 1, ANSI_CHARSET, OUT_TT_ONLY_PRECIS, kDejaVu + "DejaVuSans-Oblique.ttf"},
      {u"DejaVu Sans", FW_BOLD, 1, RUSSIAN_CHARSET, OUT_TT_ONLY_PRECIS, kDejaVu + "DejaVuSans-BoldOblique.ttf"},
      {u"DejaVu Serif", FW_BOLD, 1, DEFAULT_CHARSET, OUT_TT_ONLY_PRECIS, kDejaVu + "DejaVuSerif-BoldItalic.ttf"},
      {u"DejaVu Sans Mono", FW_NORMAL, 0, DEFAULT_CHARSET, OUT_TT_ONLY_PRECIS, kDejaVu + "DejaVuSansMono.ttf"},
      {u"Liberation Sans", FW_NORMAL, 0, DEFAULT_CHARSET, OUT_TT_ONLY_PRECIS,
       kLiberation + "LiberationSans-Regular.ttf"},
      {u"Liberation Serif", FW_BOLD, 1, DEFAULT_CHARSET, OUT_TT_ONLY_PRECIS,
       kLiberation + "LiberationSerif-BoldItalic.ttf"},
      // The default header/footer face and the other core faces map to their
      // metric-compatible substitutes.
      {u"Arial", FW_NORMAL, 0, ANSI_CHARSET, OUT_TT_ONLY_PRECIS, kLiberation + "LiberationSans-Regular.ttf"},
      {u"Arial", FW_BOLD, 1, ANSI_CHARSET, OUT_TT_ONLY_PRECIS, kLiberation + "LiberationSans-BoldItalic.ttf"},
      {u"@Arial", FW_NORMAL, 0, ANSI_CHARSET, OUT_TT_ONLY_PRECIS, kLiberation + "LiberationSans-Regular.ttf"},
      {u"Times New Roman", FW_NORMAL, 0, ANSI_CHARSET, OUT_TT_ONLY_PRECIS,
       kLiberation + "LiberationSerif-Regular.ttf"},
      {u"Courier New", FW_BOLD, 0, ANSI_CHARSET, OUT_TT_ONLY_PRECIS, kLiberation + "LiberationMono-Bold.ttf"},
      // A family that is not installed gets a substitute, the system's default
      // sans-serif face on Debian.
      {u"No Such Family", FW_NORMAL, 0, ANSI_CHARSET, OUT_TT_ONLY_PRECIS, kDejaVu + "DejaVuSans.ttf"},
      {u"", FW_NORMAL, 0, ANSI_CHARSET, OUT_TT_ONLY_PRECIS, kDejaVu + "DejaVuSans.ttf"},
      // A face installed only as Type 1 and CFF: TrueType only takes its
      // metric-compatible TrueType substitute; otherwise the face itself (the
      // CFF OpenType file, whose data GetFontData can serve).
      {u"Nimbus Sans", FW_NORMAL, 0, ANSI_CHARSET, OUT_TT_ONLY_PRECIS, kLiberation + "LiberationSans-Regular.ttf"},
      {u"Nimbus Sans", FW_NORMAL, 0, ANSI_CHARSET, OUT_DEFAULT_PRECIS, kUrwCff},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.face, row.face + std::char_traits<char16_t>::length(row.face)) + " " +
                 std::to_string(row.weight) + (row.italic ? " italic" : "") + " precision " +
                 std::to_string(row.precision));
    Display display;
    ASSERT_TRUE(display.Select(MakeLogFont(row.face, -16, row.weight, row.italic, row.charset, row.precision)));
    const std::vector<BYTE> expected = ReadFile(row.file);
    ASSERT_FALSE(expected.empty()) << row.file;
    EXPECT_TRUE(display.Data(0) == expected) << "font data is not " << row.file;
  }
}

// The character set is a language preference: it never beats the family
// asked for, and picks among substitutes the face that covers the language.
TEST(GdiFont, CharacterSetChoosesAmongSubstitutes) {
  const std::string serif = kLiberation + "LiberationSerif-Regular.ttf";  // no Arabic
  const std::string mono = kDejaVu + "DejaVuSansMono.ttf";                 // Arabic
  FontSet set({serif, mono});
  ASSERT_TRUE(set.ok());
  struct Row {
    const char16_t* face;
    BYTE charset;
    const std::string& file;
  } const rows[] = {
      {u"Liberation Serif", ARABIC_CHARSET, serif},
      {u"Other Family", ARABIC_CHARSET, mono},
      {u"DejaVu Sans Mono", ANSI_CHARSET, mono},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file + " charset " + std::to_string(row.charset));
    Display display;
    ASSERT_TRUE(display.Select(MakeLogFont(row.face, -16, FW_NORMAL, 0, row.charset)));
    EXPECT_TRUE(display.Data(0) == ReadFile(row.file));
  }
}

TEST(GdiFont, ExtentsAndMetricsFollowTheFontTables) {
  struct Row {
    std::string file;
    const char16_t* face;
    LONG weight;
    BYTE italic;
    LONG height;
    bool fixedPitch;
  };
  const Row rows[] = {
      {kDejaVu + "DejaVuSans.ttf", u"DejaVu Sans", FW_NORMAL, 0, -16, false},
      {kDejaVu + "DejaVuSans.ttf", u"DejaVu Sans", FW_NORMAL, 0, -13, false},
      {kDejaVu + "DejaVuSans.ttf", u"DejaVu Sans", FW_NORMAL, 0, 20, false},  // cell height
      {kDejaVu + "DejaVuSansMono.ttf", u"DejaVu Sans Mono", FW_NORMAL, 0, -37, true},
      {kLiberation + "LiberationSans-Bold.ttf", u"Arial", FW_BOLD, 0, -16, false},
      {kLiberation + "LiberationSerif-Italic.ttf", u"Liberation Serif", FW_NORMAL, 1, -133, false},
      {kLiberation + "LiberationSerif-Italic.ttf", u"Liberation Serif", FW_NORMAL, 1, 1, false},
  };
  // Kerning pairs, accents, a ligature candidate, a character outside the
  // Basic Multilingual Plane (one character from two units) and one the
  // faces lack (measured with the missing glyph).
  const std::u16string texts[] = {u"Hello, World!", u"AVAWAY To", u"\u00C4rger \u00FCber \u00D6l fi",
                                  u"a\U0001D400b", u"\u4E2D"};
  const std::u32string texts32[] = {U"Hello, World!", U"AVAWAY To", U"\u00C4rger \u00FCber \u00D6l fi",
                                    U"a\U0001D400b", U"\u4E2D"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file + " height " + std::to_string(row.height));
    Reference reference(row.file);
    const long ppem = reference.Ppem(row.height);
    const long ascent = reference.Scaled(reference.Os2().usWinAscent, ppem);
    const long descent = reference.Scaled(reference.Os2().usWinDescent, ppem);

    Display display;
    ASSERT_TRUE(display.Select(MakeLogFont(row.face, row.height, row.weight, row.italic)));
    ASSERT_TRUE(display.Data(0) == ReadFile(row.file));
    for (std::size_t i = 0; i < std::size(texts); ++i) {
      SIZE size{-1, -1};
      ASSERT_TRUE(GetTextExtentPoint32W(display.dc(), texts[i].c_str(), int(texts[i].size()), &size));
      EXPECT_EQ(size.cx, reference.Width(texts32[i], ppem)) << "text " << i;
      EXPECT_EQ(size.cy, ascent + descent) << "text " << i;
    }
    SIZE empty{-1, -1};
    ASSERT_TRUE(GetTextExtentPoint32W(display.dc(), nullptr, 0, &empty));
    EXPECT_EQ(empty.cx, 0);
    EXPECT_EQ(empty.cy, ascent + descent);

    TEXTMETRICW tm;
    std::memset(&tm, 0xA5, sizeof tm);
    ASSERT_TRUE(GetTextMetricsW(display.dc(), &tm));
    EXPECT_EQ(tm.tmAscent, ascent);
    EXPECT_EQ(tm.tmDescent, descent);
    EXPECT_EQ(tm.tmHeight, ascent + descent);
    EXPECT_EQ(tm.tmInternalLeading, ascent + descent - ppem);
    EXPECT_EQ(tm.tmAveCharWidth, reference.Scaled(reference.Os2().xAvgCharWidth, ppem));
    EXPECT_EQ(tm.tmWeight, row.weight);
    EXPECT_EQ(tm.tmItalic != 0, row.italic != 0);
    EXPECT_EQ(tm.tmUnderlined, 0);
    EXPECT_EQ(tm.tmStruckOut, 0);
    EXPECT_EQ(tm.tmOverhang, 0);
    EXPECT_EQ(tm.tmDigitizedAspectY, 96);
    EXPECT_EQ(tm.tmFirstChar, reference.Os2().usFirstCharIndex);
    EXPECT_EQ(tm.tmLastChar, reference.Os2().usLastCharIndex);
    EXPECT_EQ(tm.tmCharSet, ANSI_CHARSET);  // DEFAULT_CHARSET realizes as ANSI
    // TMPF_FIXED_PITCH set means variable pitch.
    EXPECT_EQ(tm.tmPitchAndFamily & (TMPF_FIXED_PITCH | TMPF_VECTOR | TMPF_TRUETYPE),
              (row.fixedPitch ? 0 : TMPF_FIXED_PITCH) | TMPF_VECTOR | TMPF_TRUETYPE);
  }
}

// At the header/footer's usual size the substitute for Arial measures as
// Arial does: the two share their advance widths and Windows metrics.
// One index per UTF-16 unit from the face's character map, as FreeType
// reads it; what the face lacks, and each half of a surrogate pair, is
// marked 0xFFFF when asked, else glyph 0.
TEST(GdiFont, GlyphIndicesFromTheCharacterMap) {
  const std::string file = kDejaVu + "DejaVuSans.ttf";
  Reference reference(file);
  Display display;
  ASSERT_TRUE(display.Select(MakeLogFont(u"DejaVu Sans", -16)));
  const std::u16string text = u"A\u00C4\u4E2D\U0001D400";
  for (DWORD flags : {DWORD{0}, GGI_MARK_NONEXISTING_GLYPHS}) {
    SCOPED_TRACE(flags);
    const WORD missing = flags != 0 ? 0xFFFF : 0;
    std::vector<WORD> glyphs(text.size(), 0x1234);
    EXPECT_EQ(GetGlyphIndicesW(display.dc(), text.c_str(), static_cast<int>(text.size()), glyphs.data(), flags),
              text.size());
    EXPECT_EQ(glyphs, (std::vector<WORD>{static_cast<WORD>(reference.Glyph(U'A')),
                                         static_cast<WORD>(reference.Glyph(U'\u00C4')), missing, missing, missing}));
  }
  EXPECT_EQ(GetGlyphIndicesW(display.dc(), nullptr, 0, nullptr, 0), 0u);
}

TEST(GdiFont, ArialSubstituteHasArialMetrics) {
  Display display;
  ASSERT_EQ(GetDeviceCaps(display.dc(), LOGPIXELSY), 96);
  ASSERT_EQ(GetDeviceCaps(display.dc(), LOGPIXELSX), 96);
  ASSERT_TRUE(display.Select(MakeLogFont(u"Arial", -MulDiv(12, 96, 72))));
  // Arial: 2048 units per em, winAscent 1854, winDescent 434; 'H' 1479, 'i'
  // 455 units wide: at 16 pixels per em 14 + 3 pixels high, 'H' 12 and 'i' 4
  // pixels wide.
  TEXTMETRICW tm{};
  ASSERT_TRUE(GetTextMetricsW(display.dc(), &tm));
  EXPECT_EQ(tm.tmAscent, 14);
  EXPECT_EQ(tm.tmDescent, 3);
  SIZE size{};
  ASSERT_TRUE(GetTextExtentPoint32W(display.dc(), u"HiH", 3, &size));
  EXPECT_EQ(size.cx, 12 + 4 + 12);
  EXPECT_EQ(size.cy, 17);
}

TEST(GdiFont, FontDataReadsTablesAndRanges) {
  const std::string path = kDejaVu + "DejaVuSans.ttf";
  const std::vector<BYTE> file = ReadFile(path);
  ASSERT_GT(file.size(), 1000u);
  Display display;
  ASSERT_TRUE(display.Select(MakeLogFont(u"DejaVu Sans", -16)));
  const HDC dc = display.dc();
  const DWORD fileSize = DWORD(file.size());

  // Named tables: exactly the bytes the directory points at.
  for (const char* tag : {"head", "cmap", "name", "OS/2", "glyf"}) {
    std::size_t offset = 0, length = 0;
    ASSERT_TRUE(FindTable(file, 0, tag, offset, length)) << tag;
    const std::vector<BYTE> expected(file.begin() + offset, file.begin() + offset + length);
    EXPECT_TRUE(display.Data(Tag(tag[0], tag[1], tag[2], tag[3])) == expected) << tag;
  }

  struct Row {
    const char* what;
    DWORD table, offset;
    bool buffer;
    DWORD bufferSize, expected, error;
    std::size_t from;  // where in the file the copied bytes start
  };
  const Row rows[] = {
      {"size of the file", 0, 0, false, 0, fileSize, 0, 0},
      {"size query with a buffer of size 0", 0, 0, true, 0, fileSize, 0, 0},
      {"size from an offset", 0, 100, false, 0, fileSize - 100, 0, 0},
      {"read from an offset", 0, 100, true, 16, 16, 0, 100},
      {"read running past the end copies what is there", 0, fileSize - 4, true, 16, 4, 0, fileSize - 4},
      {"offset at the end", 0, fileSize, true, 16, 0, 0, 0},
      {"offset past the end", 0, fileSize + 1, true, 16, GDI_ERROR, ERROR_INVALID_PARAMETER, 0},
      {"offset past the end, size query", 0, fileSize + 1, false, 0, GDI_ERROR, ERROR_INVALID_PARAMETER, 0},
      {"not a collection", Tag('t', 't', 'c', 'f'), 0, false, 0, GDI_ERROR, ERROR_NOT_FOUND, 0},
      {"missing table", Tag('C', 'F', 'F', ' '), 0, true, 16, GDI_ERROR, ERROR_NOT_FOUND, 0},
      {"tag in the wrong byte order", 0x68656164 /* 'head' big-endian */, 0, false, 0, GDI_ERROR,
       ERROR_NOT_FOUND, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<BYTE> buffer(16, 0xA5);
    SetLastError(0);
    const DWORD got = GetFontData(dc, row.table, row.offset, row.buffer ? buffer.data() : nullptr, row.bufferSize);
    EXPECT_EQ(got, row.expected);
    if (row.expected == GDI_ERROR) {
      EXPECT_EQ(GetLastError(), row.error);
    } else if (row.buffer && row.bufferSize > 0) {
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, file.begin() + row.from));
      EXPECT_EQ(buffer[got < 16 ? got : 15], got < 16 ? 0xA5 : file[row.from + 15]);  // nothing beyond
    }
  }
}

// A collection built from two faces: each member is chosen by its family,
// 'ttcf' answers with the whole collection, table 0 and named tables with the
// member's own data.
TEST(GdiFont, CollectionMembers) {
  TempDir dir;
  const std::string ttc = dir / "pair.ttc";
  const std::string script =
      "import sys\n"
      "from fontTools.ttLib import TTFont, TTCollection\n"
      "c = TTCollection()\n"
      "c.fonts = [TTFont(sys.argv[1]), TTFont(sys.argv[2])]\n"
      "c.save(sys.argv[3])\n";
  WriteFile(dir / "make.py", std::vector<BYTE>(script.begin(), script.end()));
  const std::string command = "/usr/bin/python3 " + (dir / "make.py") + " " + kLiberation +
                              "LiberationSans-Regular.ttf " + kLiberation + "LiberationSerif-Regular.ttf " + ttc;
  ASSERT_EQ(std::system(command.c_str()), 0) << "needs python3-fonttools";
  const std::vector<BYTE> file = ReadFile(ttc);
  ASSERT_GT(file.size(), 20u);
  ASSERT_EQ(BigEndian32(file, 0), 0x74746366u);  // 'ttcf'
  ASSERT_EQ(BigEndian32(file, 8), 2u);

  FontSet set({ttc});
  ASSERT_TRUE(set.ok());
  struct Row {
    const char16_t* face;
    long member;
  } const rows[] = {{u"Liberation Sans", 0}, {u"Liberation Serif", 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.member);
    const std::size_t directory = BigEndian32(file, 12 + 4 * row.member);
    Display display;
    ASSERT_TRUE(display.Select(MakeLogFont(row.face, -16)));
    EXPECT_EQ(GetFontData(display.dc(), Tag('t', 't', 'c', 'f'), 0, nullptr, 0), file.size());
    EXPECT_TRUE(display.Data(Tag('t', 't', 'c', 'f')) == file);
    EXPECT_TRUE(display.Data(0) == std::vector<BYTE>(file.begin() + directory, file.end()));
    std::size_t offset = 0, length = 0;
    ASSERT_TRUE(FindTable(file, directory, "OS/2", offset, length));
    EXPECT_TRUE(display.Data(Tag('O', 'S', '/', '2')) ==
                std::vector<BYTE>(file.begin() + offset, file.begin() + offset + length));
    // Measured with the member's own metrics.
    Reference reference(ttc, row.member);
    TEXTMETRICW tm{};
    ASSERT_TRUE(GetTextMetricsW(display.dc(), &tm));
    EXPECT_EQ(tm.tmAscent, reference.Scaled(reference.Os2().usWinAscent, 16));
    SIZE size{};
    ASSERT_TRUE(GetTextExtentPoint32W(display.dc(), u"Wow", 3, &size));
    EXPECT_EQ(size.cx, reference.Width(U"Wow", 16));
  }
}

// A bitmap-only face, written here in BDF: two glyphs of 6 and 4 pixels, 8
// pixels above the baseline and 2 below.
const char kBitmapFont[] =
    "STARTFONT 2.1\n"
    "FONT -fixture-bitmapfixture-medium-r-normal--10-100-75-75-p-50-iso10646-1\n"
    "SIZE 10 75 75\n"
    "FONTBOUNDINGBOX 6 10 0 -2\n"
    "STARTPROPERTIES 6\n"
    "FAMILY_NAME \"Bitmap Fixture\"\n"
    "CHARSET_REGISTRY \"ISO10646\"\n"
    "CHARSET_ENCODING \"1\"\n"
    "PIXEL_SIZE 10\n"
    "FONT_ASCENT 8\n"
    "FONT_DESCENT 2\n"
    "ENDPROPERTIES\n"
    "CHARS 2\n"
    "STARTCHAR space\nENCODING 32\nSWIDTH 400 0\nDWIDTH 4 0\nBBX 1 1 0 0\nBITMAP\n00\nENDCHAR\n"
    "STARTCHAR A\nENCODING 65\nSWIDTH 600 0\nDWIDTH 6 0\nBBX 6 10 0 -2\nBITMAP\n"
    "30\n48\n84\n84\nFC\n84\n84\n84\n00\n00\nENDCHAR\n"
    "ENDFONT\n";

// Faces that are not TrueType: refused under OUT_TT_ONLY_PRECIS when nothing
// else is installed; otherwise measured, but only sfnt data is served.
TEST(GdiFont, FacesWithoutTrueTypeOutlines) {
  TempDir dir;
  const std::string bdf = dir / "fixture.bdf";
  WriteFile(bdf, std::vector<BYTE>(kBitmapFont, kBitmapFont + sizeof kBitmapFont - 1));
  struct Row {
    std::string file;
    const char16_t* face;
    DWORD fontDataError;  // 0: GetFontData(0) gives the whole file
  } const rows[] = {
      {bdf, u"Bitmap Fixture", ERROR_NOT_FOUND},
      {kUrwType1, u"Nimbus Sans", ERROR_NOT_FOUND},
      {kUrwCff, u"Nimbus Sans", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    FontSet set({row.file});
    ASSERT_TRUE(set.ok());
    LOGFONTW lf = MakeLogFont(row.face, -10, FW_NORMAL, 0, ANSI_CHARSET, OUT_TT_ONLY_PRECIS);
    SetLastError(0);
    EXPECT_EQ(CreateFontIndirectW(&lf), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    lf.lfOutPrecision = OUT_DEFAULT_PRECIS;
    Display display;
    ASSERT_TRUE(display.Select(lf));
    SIZE size{};
    ASSERT_TRUE(GetTextExtentPoint32W(display.dc(), u"A A", 3, &size));
    EXPECT_GT(size.cx, 0);
    TEXTMETRICW tm{};
    ASSERT_TRUE(GetTextMetricsW(display.dc(), &tm));
    EXPECT_EQ(tm.tmPitchAndFamily & TMPF_TRUETYPE, 0);
    SetLastError(0);
    if (row.fontDataError != 0) {
      EXPECT_EQ(GetFontData(display.dc(), 0, 0, nullptr, 0), GDI_ERROR);
      EXPECT_EQ(GetLastError(), row.fontDataError);
    } else {
      EXPECT_TRUE(display.Data(0) == ReadFile(row.file));
    }
    if (row.file == bdf) {  // the strike's own widths and heights
      EXPECT_EQ(size.cx, 6 + 4 + 6);
      EXPECT_EQ(size.cy, 10);
      EXPECT_EQ(tm.tmAscent, 8);
      EXPECT_EQ(tm.tmDescent, 2);
    }
  }
}

// The chosen file is read when the font is created: a file that became a FIFO
// is refused at once instead of blocking, a truncated one is refused, and a
// table record pointing outside the file is not served.
TEST(GdiFont, UntrustedFiles) {
  TempDir dir;
  const std::vector<BYTE> original = ReadFile(kDejaVu + "DejaVuSans.ttf");
  const std::string copy = dir / "copy.ttf";
  WriteFile(copy, original);
  LOGFONTW lf = MakeLogFont(u"DejaVu Sans", -16);
  {
    FontSet set({copy});
    ASSERT_TRUE(set.ok());
    ASSERT_EQ(unlink(copy.c_str()), 0);
    ASSERT_EQ(mkfifo(copy.c_str(), 0600), 0);
    SetLastError(0);
    EXPECT_EQ(CreateFontIndirectW(&lf), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    const char* fifo = copy.c_str();
    EXPECT_FALSE(StandinGdiUseFontFiles(&fifo, 1));
    ASSERT_EQ(unlink(copy.c_str()), 0);
    SetLastError(0);
    EXPECT_EQ(CreateFontIndirectW(&lf), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  {
    WriteFile(copy, original);
    FontSet set({copy});
    ASSERT_TRUE(set.ok());
    WriteFile(copy, std::vector<BYTE>(original.begin(), original.begin() + 1000));
    SetLastError(0);
    EXPECT_EQ(CreateFontIndirectW(&lf), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  }
  {
    std::vector<BYTE> damaged = original;
    const std::size_t count = std::size_t(damaged[4]) << 8 | damaged[5];
    bool patched = false;
    for (std::size_t i = 0; i < count; ++i) {
      BYTE* record = &damaged[12 + 16 * i];
      if (std::memcmp(record, "GSUB", 4) == 0) {
        std::memset(record + 8, 0xFF, 4);  // offset far past the end
        patched = true;
      }
    }
    ASSERT_TRUE(patched);
    WriteFile(copy, damaged);
    FontSet set({copy});
    ASSERT_TRUE(set.ok());
    Display display;
    ASSERT_TRUE(display.Select(lf));
    SetLastError(0);
    EXPECT_EQ(GetFontData(display.dc(), Tag('G', 'S', 'U', 'B'), 0, nullptr, 0), GDI_ERROR);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_TRUE(display.Data(0) == damaged);
  }
}

// A font realized once is kept, as GDI keeps it: the same request is served
// without reading the file again (another face was written over it
// meanwhile), also with a face name that differs only after its terminator;
// a new font set reads the files afresh.
TEST(GdiFont, RealizedFontsAreKeptUntilTheFontSetChanges) {
  TempDir dir;
  const std::vector<BYTE> dejavu = ReadFile(kDejaVu + "DejaVuSans.ttf");
  const std::vector<BYTE> liberation = ReadFile(kLiberation + "LiberationSans-Regular.ttf");
  const std::string copy = dir / "copy.ttf";
  WriteFile(copy, dejavu);
  const LOGFONTW lf = MakeLogFont(u"DejaVu Sans", -20);
  {
    FontSet set({copy});
    ASSERT_TRUE(set.ok());
    {
      Display display;
      ASSERT_TRUE(display.Select(lf));
      EXPECT_TRUE(display.Data(0) == dejavu);
    }
    WriteFile(copy, liberation);
    LOGFONTW same = lf;
    same.lfFaceName[LF_FACESIZE - 1] = u'x';  // after the terminator
    Display display;
    ASSERT_TRUE(display.Select(same));
    EXPECT_TRUE(display.Data(0) == dejavu);
  }
  FontSet set({copy});
  ASSERT_TRUE(set.ok());
  Display display;
  ASSERT_TRUE(display.Select(lf));  // the only face there is stands in
  EXPECT_TRUE(display.Data(0) == liberation);
}

TEST(GdiFont, BadArgumentsAndHandles) {
  const long long live = StandinGdiLiveObjects();
  const HDC dc = CreateDCW(u"display", nullptr, nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  HDC const bogusDc = reinterpret_cast<HDC>(std::uintptr_t{0x1234});
  LOGFONTW lf = MakeLogFont(u"DejaVu Sans", -16);
  const HFONT font = CreateFontIndirectW(&lf);
  ASSERT_NE(font, nullptr);
  TEXTMETRICW tm{};
  SIZE size{};
  BYTE byte = 0;
  WORD glyph = 0;

  // Each call fails and sets its own last error. Known deviation in the rows
  // without a font: Windows measures with the stock bitmap System font; no
  // such face exists here, so measuring fails.
  struct Row {
    const char* what;
    std::function<bool()> succeeded;
    DWORD error;
  };
  const Row rows[] = {
      {"CreateDCW null driver", [&] { return CreateDCW(nullptr, nullptr, nullptr, nullptr) != nullptr; },
       ERROR_INVALID_PARAMETER},
      {"CreateDCW printer driver", [&] { return CreateDCW(u"WINSPOOL", u"Printer", nullptr, nullptr) != nullptr; },
       ERROR_INVALID_PARAMETER},
      {"CreateDCW DISPLAYX", [&] { return CreateDCW(u"DISPLAYX", nullptr, nullptr, nullptr) != nullptr; },
       ERROR_INVALID_PARAMETER},
      {"CreateFontIndirectW null", [&] { return CreateFontIndirectW(nullptr) != nullptr; }, ERROR_INVALID_PARAMETER},
      {"GetDeviceCaps bad dc", [&] { return GetDeviceCaps(bogusDc, LOGPIXELSY) != 0; }, ERROR_INVALID_HANDLE},
      {"extent without a font", [&] { return GetTextExtentPoint32W(dc, u"a", 1, &size) != FALSE; },
       ERROR_INVALID_HANDLE},
      {"metrics without a font", [&] { return GetTextMetricsW(dc, &tm) != FALSE; }, ERROR_INVALID_HANDLE},
      {"data without a font", [&] { return GetFontData(dc, 0, 0, &byte, 1) != GDI_ERROR; }, ERROR_INVALID_HANDLE},
      {"select into a bad dc", [&] { return SelectObject(bogusDc, font) != nullptr; }, ERROR_INVALID_HANDLE},
      {"select a bad object", [&] { return SelectObject(dc, reinterpret_cast<HGDIOBJ>(0x5678)) != nullptr; },
       ERROR_INVALID_HANDLE},
      {"select a dc", [&] { return SelectObject(dc, dc) != nullptr; }, ERROR_INVALID_HANDLE},
      {"delete a dc as an object", [&] { return DeleteObject(dc) != FALSE; }, ERROR_INVALID_HANDLE},
      {"DeleteDC a font", [&] { return DeleteDC(reinterpret_cast<HDC>(font)) != FALSE; }, ERROR_INVALID_HANDLE},
      {"extent of a bad dc", [&] { return GetTextExtentPoint32W(bogusDc, u"a", 1, &size) != FALSE; },
       ERROR_INVALID_HANDLE},
      {"extent, null size", [&] { return GetTextExtentPoint32W(dc, u"a", 1, nullptr) != FALSE; },
       ERROR_INVALID_PARAMETER},
      {"extent, null text", [&] { return GetTextExtentPoint32W(dc, nullptr, 1, &size) != FALSE; },
       ERROR_INVALID_PARAMETER},
      {"extent, negative count", [&] { return GetTextExtentPoint32W(dc, u"a", -1, &size) != FALSE; },
       ERROR_INVALID_PARAMETER},
      {"metrics, null output", [&] { return GetTextMetricsW(dc, nullptr) != FALSE; }, ERROR_INVALID_PARAMETER},
      {"data of a bad dc", [&] { return GetFontData(bogusDc, 0, 0, nullptr, 0) != GDI_ERROR; },
       ERROR_INVALID_HANDLE},
      {"glyphs without a font", [&] { return GetGlyphIndicesW(dc, u"a", 1, &glyph, 0) != GDI_ERROR; },
       ERROR_INVALID_HANDLE},
      {"glyphs, null output", [&] { return GetGlyphIndicesW(dc, u"a", 1, nullptr, 0) != GDI_ERROR; },
       ERROR_INVALID_PARAMETER},
      {"glyphs, negative count", [&] { return GetGlyphIndicesW(dc, u"a", -1, &glyph, 0) != GDI_ERROR; },
       ERROR_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SetLastError(0);
    EXPECT_FALSE(row.succeeded()) << row.what;
    EXPECT_EQ(GetLastError(), row.error) << row.what;
  }

  // The lifecycle: the stock font comes back when the font is selected out,
  // a deleted font keeps serving the device context it is selected into, and
  // every handle is refused once deleted.
  const HGDIOBJ stock = SelectObject(dc, font);
  ASSERT_NE(stock, nullptr);
  EXPECT_EQ(SelectObject(dc, font), font);
  EXPECT_TRUE(DeleteObject(font));
  EXPECT_FALSE(DeleteObject(font));
  EXPECT_TRUE(GetTextExtentPoint32W(dc, u"a", 1, &size));
  EXPECT_EQ(SelectObject(dc, font), nullptr);
  EXPECT_EQ(SelectObject(dc, stock), font);
  EXPECT_TRUE(DeleteObject(stock));  // stock objects are never deleted
  EXPECT_EQ(SelectObject(dc, stock), stock);
  EXPECT_TRUE(DeleteDC(dc));
  EXPECT_FALSE(DeleteDC(dc));
  EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 0);
  EXPECT_EQ(StandinGdiLiveObjects(), live);
}

// Sizes whose metrics or extents do not fit a LONG fail instead of wrapping.
TEST(GdiFont, HugeSizesFailInsteadOfWrapping) {
  LOGFONTW lf = MakeLogFont(u"DejaVu Sans", std::numeric_limits<LONG>::min());
  SetLastError(0);
  EXPECT_EQ(CreateFontIndirectW(&lf), nullptr);  // a cell of over 2^31 pixels
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  Display display;
  ASSERT_TRUE(display.Select(MakeLogFont(u"DejaVu Sans", -1000000000)));
  SIZE size{};
  ASSERT_TRUE(GetTextExtentPoint32W(display.dc(), u"W", 1, &size));
  EXPECT_GT(size.cx, 500000000);
  SetLastError(0);
  EXPECT_FALSE(GetTextExtentPoint32W(display.dc(), u"WWW", 3, &size));
  EXPECT_EQ(GetLastError(), ERROR_ARITHMETIC_OVERFLOW);
}

TEST(GdiFont, InjectedFailures) {
  LOGFONTW lf = MakeLogFont(u"DejaVu Sans", -16);
  Display display;
  ASSERT_TRUE(display.Select(lf));
  struct Row {
    StandinGdiCall call;
    DWORD error;
    bool (*run)(HDC, const LOGFONTW&);
  } const rows[] = {
      {StandinGdiCall::CreateDC, ERROR_NOT_ENOUGH_MEMORY,
       [](HDC, const LOGFONTW&) {
         const HDC dc = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
         return dc != nullptr && DeleteDC(dc);
       }},
      {StandinGdiCall::CreateFont, ERROR_OUTOFMEMORY,
       [](HDC, const LOGFONTW& lf) {
         const HFONT font = CreateFontIndirectW(&lf);
         return font != nullptr && DeleteObject(font);
       }},
      {StandinGdiCall::GetFontData, ERROR_READ_FAULT,
       [](HDC dc, const LOGFONTW&) { return GetFontData(dc, 0, 0, nullptr, 0) != GDI_ERROR; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.call));
    StandinGdiFailCallAfter(row.call, 1, row.error);  // one passes, the second fails, then no more
    EXPECT_TRUE(row.run(display.dc(), lf));
    SetLastError(0);
    EXPECT_FALSE(row.run(display.dc(), lf));
    EXPECT_EQ(GetLastError(), row.error);
    EXPECT_TRUE(row.run(display.dc(), lf));
    StandinGdiFailCallAfter(row.call, 0, row.error);
    StandinGdiFailCallAfter(row.call, -1, row.error);  // disarmed before it fires
    EXPECT_TRUE(row.run(display.dc(), lf));
  }
}

}  // namespace
