// The font resource over the GDI stand-in: construction and measuring, the
// font bytes it loads (whole files, faces cut out of collections), the line
// metrics and glyph indexes, its part name and what it writes into a part.
#include <gtest/gtest.h>

#include <windows.h>
#include <standin/gdi.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fw/exception.h>
#include <fw/resource_part_cache.h>
#include <pipeline/parts.h>
#include <pipeline/testing.h>

#include "font_resource.h"
#include "support/font_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace preptest;

const char* const kLiberationSans = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";
const char* const kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kDejaVuSansBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

prep::FontRequest Request(const WCHAR* face, std::u16string text = u"Draft", int points = 72) {
  prep::FontRequest request;
  request.faceName = face;
  request.pointSize = points;
  request.text = std::move(text);
  return request;
}

HRESULT ConstructionResult(const prep::FontRequest& request) {
  try {
    CFontResource font(request);
    return S_OK;
  } catch (const CXDException& e) {
    return e.GetHResult();
  }
}

class FontResourceTest : public pipeline::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "font-resource-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    liveAtStart_ = StandinGdiLiveObjects();
  }
  void TearDown() override {
    StandinGdiUseFontFiles(nullptr, 0);
    EXPECT_EQ(StandinGdiLiveObjects(), liveAtStart_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    PipelineTest::TearDown();
  }
  // Writes the bytes as a font file and makes the given files the only fonts.
  void UseFonts(std::vector<std::string> paths) {
    std::vector<const char*> names;
    for (const auto& path : paths) names.push_back(path.c_str());
    ASSERT_TRUE(StandinGdiUseFontFiles(names.data(), names.size()));
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
  long long liveAtStart_ = 0;
};

TEST_F(FontResourceTest, FaceNameLengthAndPresence) {
  UseFonts({kLiberationSans});
  const std::u16string name31(31, u'x');
  const std::u16string name32(32, u'x');
  struct Row {
    const char* label;
    const WCHAR* face;
    HRESULT hr;
  };
  const Row rows[] = {
      {"31 characters", name31.c_str(), S_OK},  // mapped to the one font there is
      {"32 characters", name32.c_str(), E_INVALIDARG},
      {"none", nullptr, E_INVALIDARG},
      {"installed", u"Liberation Sans", S_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(ConstructionResult(Request(row.face)), row.hr);
  }
}

TEST_F(FontResourceTest, MeasuresCharactersAndTheWholeText) {
  UseFonts({kDejaVuSans});
  HDC dc = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
  LOGFONTW logFont{};
  logFont.lfHeight = -MulDiv(72, GetDeviceCaps(dc, LOGPIXELSY), 72);
  logFont.lfWeight = FW_NORMAL;
  logFont.lfOutPrecision = OUT_TT_ONLY_PRECIS;
  std::u16string(u"DejaVu Sans").copy(logFont.lfFaceName, 11);
  HFONT reference = CreateFontIndirectW(&logFont);
  HGDIOBJ previous = SelectObject(dc, reference);
  auto extent = [&](std::u16string_view text) {
    SIZE size{};
    GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &size);
    return size.cx;
  };

  struct Row {
    const char* label;
    std::u16string text;
    std::u16string measured;  // as drawn
    std::vector<std::u16string> characters;
  };
  const Row rows[] = {
      {"pair in the middle", u"A\U00010300B", u"A\U00010300B", {u"A", u"\U00010300", u"B"}},
      {"high surrogate at the end", u"AB\xD800", u"AB\xFFFD", {u"A", u"B", u"\xFFFD"}},
      {"high surrogate before a letter", u"A\xD800" u"B", u"A\xFFFD" u"B", {u"A", u"\xFFFD", u"B"}},
      {"lone low surrogate", u"\xDC00" u"A", u"\xFFFD" u"A", {u"\xFFFD", u"A"}},
      {"empty", u"", u"", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CFontResource font(Request(u"DejaVu Sans", row.text));
    EXPECT_EQ(font.Text(), row.measured);
    EXPECT_EQ(font.CharacterCount(), static_cast<int>(row.characters.size()));
    ASSERT_EQ(font.CharacterWidths().size(), row.characters.size());
    for (size_t i = 0; i < row.characters.size(); ++i) EXPECT_EQ(font.CharacterWidths()[i], extent(row.characters[i]));
    EXPECT_EQ(font.TextExtent().cx, extent(row.measured));  // all units of the text
    EXPECT_GT(font.TextMetrics().tmAscent, 0);
  }
  SelectObject(dc, previous);
  DeleteObject(reference);
  DeleteDC(dc);
}

TEST_F(FontResourceTest, LoadsTheRegularFilesBytesAndMetrics) {
  UseFonts({kDejaVuSans, kDejaVuSansBold});
  prep::FontRequest bold = Request(u"DejaVu Sans");
  bold.bold = true;
  bold.italic = true;
  CFontResource font(bold);
  EXPECT_EQ(std::string(font.FontData().begin(), font.FontData().end()), ReadFile(kDejaVuSans));  // the regular face
  // DejaVu Sans: unitsPerEm 2048, strike-out 102 at 530, underline 90 at -40.
  EXPECT_FLOAT_EQ(font.LineMetrics().strikeoutPosition, 530.0f / 2048);
  EXPECT_FLOAT_EQ(font.LineMetrics().underlinePosition, -40.0f / 2048);
  UINT index = 0;
  EXPECT_TRUE(font.GetGlyphIndex(0x10305, &index));
  EXPECT_EQ(index, 5378u);

  // A font without OS/2, or with a short post table, draws with the defaults.
  Tables withoutOs2;
  Tables shortPost;
  for (const auto& table : TablesOf(ReadFile(kLiberationSans))) {
    if (table.first != "OS/2") withoutOs2.push_back(table);
    shortPost.push_back(table);
    if (table.first == "post") shortPost.back().second.resize(11);
  }
  for (const auto& [label, tables] : {std::pair{"no OS/2", withoutOs2}, std::pair{"post of 11 bytes", shortPost}}) {
    SCOPED_TRACE(label);
    UseFonts({Write("edited.ttf", Sfnt(tables))});
    CFontResource edited(Request(u"Liberation Sans"));
    EXPECT_EQ(edited.LineMetrics().strikeoutPosition, 0.0520833358f);
    EXPECT_EQ(edited.LineMetrics().strikeoutThickness, 0.0625f);
    EXPECT_EQ(edited.LineMetrics().underlinePosition, -0.28125f);
    EXPECT_EQ(edited.LineMetrics().underlineThickness, 0.0625f);
    EXPECT_FALSE(edited.GetGlyphIndex(0x10305, &index));  // Liberation Sans has no format-12 subtable
    EXPECT_EQ(index, 0u);
  }
}

TEST_F(FontResourceTest, CutsTheFaceOutOfItsCollection) {
  const std::string dejavu = ReadFile(kDejaVuSans);
  UseFonts({Write("pair.ttc", Collection({ReadFile(kLiberationSans), dejavu}))});
  for (const WCHAR* face : {u"DejaVu Sans", u"@DejaVu Sans"}) {
    CFontResource font(Request(face));
    const std::string bytes(font.FontData().begin(), font.FontData().end());
    EXPECT_EQ(TablesOf(bytes), TablesOf(dejavu));
    EXPECT_FLOAT_EQ(font.LineMetrics().underlineThickness, 90.0f / 2048);
  }
  // The member the font mapper chose is embedded, whatever its name: the
  // family's only face is bold (full name "DejaVu Sans Bold"), and a face
  // the system lacks gets a substitute.
  // (Tables compared without head, whose checkSumAdjustment is made for
  // the file cut out.)
  auto tables = [](const std::string& font) {
    Tables all = TablesOf(font);
    all.erase(std::remove_if(all.begin(), all.end(), [](const auto& table) { return table.first == "head"; }), all.end());
    return all;
  };
  const Tables bold = tables(ReadFile(kDejaVuSansBold));
  const Tables liberation = tables(ReadFile(kLiberationSans));
  UseFonts({Write("other.ttc", Collection({ReadFile(kLiberationSans), ReadFile(kDejaVuSansBold)}))});
  CFontResource family(Request(u"DejaVu Sans"));
  EXPECT_TRUE(tables(std::string(family.FontData().begin(), family.FontData().end())) == bold);
  CFontResource substitute(Request(u"No Such Face"));
  const Tables embedded = tables(std::string(substitute.FontData().begin(), substitute.FontData().end()));
  EXPECT_TRUE(embedded == bold || embedded == liberation);
}

TEST_F(FontResourceTest, GdiFailures) {
  UseFonts({kDejaVuSans});
  struct Row {
    const char* label;
    StandinGdiCall call;
    long long after;
    HRESULT hr;
  };
  const Row rows[] = {
      {"display", StandinGdiCall::CreateDC, 0, E_FAIL},
      {"measured font", StandinGdiCall::CreateFont, 0, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)},
      // The first GetFontData asks for a collection: its failure means "none".
      {"collection query", StandinGdiCall::GetFontData, 0, S_OK},
      {"file size", StandinGdiCall::GetFontData, 1, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)},
      {"file bytes", StandinGdiCall::GetFontData, 2, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    StandinGdiFailCallAfter(row.call, row.after, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ConstructionResult(Request(u"DejaVu Sans")), row.hr);
    StandinGdiFailCallAfter(row.call, -1, 0);
  }
  // The regular font cannot be made: measured, but nothing to embed.
  StandinGdiFailCallAfter(StandinGdiCall::CreateFont, 1, ERROR_INVALID_PARAMETER);
  CFontResource font(Request(u"DejaVu Sans"));
  EXPECT_GT(font.TextExtent().cx, 0);
  EXPECT_TRUE(font.FontData().empty());
  auto part = pipeline::MakePart(pipeline::PartKind::Font, u"/f.odttf");
  CComPtr<IPrintWriteStream> stream;
  ASSERT_EQ(pipeline::CreateWriteStream(part, &stream), S_OK);
  EXPECT_EQ(font.WriteContent(part, stream), E_POINTER);
  stream->Close();
}

TEST_F(FontResourceTest, NamesAndContent) {
  UseFonts({kDejaVuSans});
  CFontResource font(Request(u"DejaVu Sans"));
  CFontResource other(Request(u"DejaVu Sans"));
  CResourcePartCache cache;
  BSTR name = nullptr;
  BSTR otherName = nullptr;
  ASSERT_EQ(font.GetPartName(cache, &name), S_OK);
  ASSERT_EQ(other.GetPartName(cache, &otherName), S_OK);
  const std::u16string partName(name);
  EXPECT_EQ(partName.size(), 43u);
  EXPECT_TRUE(std::regex_match(std::string(partName.begin(), partName.end()),
                               std::regex("/[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.odttf")));
  EXPECT_NE(partName, std::u16string(otherName));
  SysFreeString(name);
  SysFreeString(otherName);
  // The part's key: the face name, then the embedded face's length and
  // digest; the same face gives the same key.
  ASSERT_EQ(font.GetName(&name), S_OK);
  ASSERT_EQ(other.GetName(&otherName), S_OK);
  const std::u16string key(name);
  EXPECT_TRUE(std::regex_match(std::string(key.begin(), key.end()),
                               std::regex("DejaVu Sans\n" + std::to_string(ReadFile(kDejaVuSans).size()) +
                                          "-[0-9A-F]{16}")));
  EXPECT_EQ(key, std::u16string(otherName));
  SysFreeString(name);
  SysFreeString(otherName);
  EXPECT_EQ(font.GetName(nullptr), E_POINTER);
  EXPECT_EQ(font.GetPartName(cache, nullptr), E_POINTER);

  // Into a font part: the plain bytes, declared obfuscated for the writer.
  auto part = pipeline::MakePart(pipeline::PartKind::Font, u"/f.odttf");
  CComPtr<IPrintWriteStream> stream;
  ASSERT_EQ(pipeline::CreateWriteStream(part, &stream), S_OK);
  ASSERT_EQ(font.WriteContent(part, stream), S_OK);
  stream->Close();
  pipeline::PipelinePart* written = pipeline::AsPipelinePart(part);
  EXPECT_EQ(written->ContentType(), u"application/vnd.ms-package.obfuscated-opentype");
  EXPECT_EQ(written->FontOptions(), Font_Obfusticate);
  std::string bytes;
  ASSERT_EQ(pipeline::ReadAllContent(*written->Content(), &bytes), S_OK);
  EXPECT_EQ(bytes, ReadFile(kDejaVuSans));

  auto image = pipeline::MakePart(pipeline::PartKind::Image, u"/i.png");
  EXPECT_EQ(font.WriteContent(image, stream), E_NOINTERFACE);
  EXPECT_EQ(font.WriteContent(nullptr, stream), E_POINTER);
  EXPECT_EQ(font.WriteContent(part, nullptr), E_POINTER);
}

// Every face the filter embeds is an OpenType file a strict sanitizer takes:
// a plain TrueType file as it is, a member cut out of a real collection
// (whose own tables are not aligned), and a member found by its family name.
TEST_F(FontResourceTest, EmbeddedFacesPassTheSanitizer) {
  if (std::system("command -v ots-sanitize >/dev/null 2>&1") != 0) GTEST_SKIP() << "ots-sanitize is not installed";
  const char* const kCollection = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
  if (!fs::exists(kCollection)) GTEST_SKIP() << kCollection << " is not installed";
  // DejaVu Sans under a full name of its own, in a collection after another face.
  Tables renamed;
  for (const auto& table : TablesOf(ReadFile(kDejaVuSans))) {
    renamed.push_back(table);
    if (table.first == "name") {
      renamed.back().second = NameTable({{3, 1, 0x409, 1, u"DejaVu Sans"}, {3, 1, 0x409, 2, u"Book"},
                                          {3, 1, 0x409, 4, u"DejaVu Sans Book"}});
    }
  }
  const std::string family = Write("family.ttc", Collection({ReadFile(kLiberationSans), Sfnt(renamed)}));
  struct Row {
    const char* label;
    std::string file;
    const WCHAR* face;
    BYTE charSet;
    bool collection;
  };
  const Row rows[] = {
      {"a TrueType file", kDejaVuSans, u"DejaVu Sans", DEFAULT_CHARSET, false},
      {"a collection's second member", kCollection, u"WenQuanYi Micro Hei Mono", DEFAULT_CHARSET, true},
      {"a member found by family", family, u"DejaVu Sans", DEFAULT_CHARSET, true},
      {"a substitute from a collection", kCollection, u"SimSun", GB2312_CHARSET, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    UseFonts({row.file});
    prep::FontRequest request = Request(row.face, u"\u4E2D\u6587");
    request.charSet = row.charSet;
    CFontResource font(request);
    ASSERT_FALSE(font.FontData().empty());
    const std::string bytes(font.FontData().begin(), font.FontData().end());
    if (!row.collection) {
      EXPECT_EQ(bytes, ReadFile(row.file));
    }
    const std::string embedded = Write("embedded.ttf", bytes);
    EXPECT_EQ(std::system(("ots-sanitize '" + embedded + "' >/dev/null 2>'" + (dir_ / "ots.txt").string() + "'").c_str()),
              0)
        << ReadFile((dir_ / "ots.txt").string());
  }
}

}  // namespace
