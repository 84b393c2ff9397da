// The decorations' markup against the numbers they are built from: the text
// watermark (plain and outline), the image watermark and the header/footer,
// prepared through the resource-part cache into a pipeline page.
#include <gtest/gtest.h>

#include <windows.h>
#include <standin/gdi.h>
#include <standin/spooler.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <fw/resource_part_cache.h>
#include <pipeline/host.h>
#include <pipeline/parts.h>
#include <pipeline/testing.h>

#include "decoration_cache.h"
#include "header_footer.h"
#include "image_watermark.h"
#include <testsupport/bmp.h>
#include "support/font_builder.h"
#include "support/prep_rig.h"
#include "text_watermark.h"

using namespace testsupport;

namespace {

namespace fs = std::filesystem;
using prep_test::Narrow;
using prep_test::Take;

const char* const kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const kLiberationSans = "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf";

std::string Fmt2(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  return text;
}

int Count(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A page watermark of the image file at `path`.
CWatermarkInfo ImageWatermarkOf(const std::string& path) {
  CWatermarkInfo info;
  info.PageWatermark = 1;
  info.WatermarkSettings.Type = CWatermarkSettings::kBitmap;
  info.WatermarkSettings.Filename = std::u16string(path.begin(), path.end());
  return info;
}

class DecorationsTest : public pipeline::PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "decorations-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    UseFonts({kDejaVuSans});
    consumer_ = pipeline::CreateConsumer({"consumer", nullptr, record_});
    CComPtr<IUnknown> part = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/Documents/1/Pages/1.fpage");
    part->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page_));
  }
  void TearDown() override {
    cache_.Clear();
    page_.Release();
    consumer_.Release();
    record_->Clear();
    StandinGdiUseFontFiles(nullptr, 0);
    if (printer_ != nullptr) ClosePrinter(printer_);
    StandinUnregisterSpoolerPrinter(kPrinterName);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    PipelineTest::TearDown();
  }
  void UseFonts(std::vector<std::string> paths) {
    std::vector<const char*> names;
    for (const auto& path : paths) names.push_back(path.c_str());
    ASSERT_TRUE(StandinGdiUseFontFiles(names.data(), names.size()));
  }

  static CWatermarkInfo Watermark(const std::u16string& text, USHORT angle, LONG outline, LONG overlay) {
    CWatermarkInfo info;
    info.PageWatermark = 1;
    info.OutlineTxt = outline;
    info.OverlayMethod = overlay;
    info.WatermarkSettings.Text = text;
    info.WatermarkSettings.FontName = u"DejaVu Sans";
    info.WatermarkSettings.Angle = angle;
    return info;
  }
  std::string Markup(CPageDecoration& decoration, int which) {
    BSTR markup = nullptr;
    EXPECT_EQ(decoration.GetMarkup(&markup, which), S_OK);
    return Narrow(Take(markup));
  }
  std::string FontUri() const {
    return Narrow(pipeline::AsPipelinePart(record_->NewParts().at(0))->Uri());
  }

  // A printer whose driver has the test language library, for the
  // header/footer's stamp text.
  HANDLE Printer() {
    StandinSpoolerPrinter printer;
    printer.name = kPrinterName;
    const std::string driver = (fs::path(std::getenv("XPS_BUILD_DIR")) / "tests" / "prepdriver").string();
    printer.driverDirectory = std::u16string(driver.begin(), driver.end());
    printer.configFile = u"prepui64.dll";
    EXPECT_EQ(StandinRegisterSpoolerPrinter(printer), S_OK);
    std::u16string name = kPrinterName;
    EXPECT_TRUE(OpenPrinterW(name.data(), &printer_, nullptr));
    return printer_;
  }

  static constexpr WCHAR kPrinterName[] = u"Decorations Test Printer";
  fs::path dir_;
  std::shared_ptr<pipeline::ConsumerRecord> record_ = std::make_shared<pipeline::ConsumerRecord>();
  CComPtr<IXpsDocumentConsumer> consumer_;
  CComPtr<IFixedPage> page_;
  CResourcePartCache cache_;
  HANDLE printer_ = nullptr;
};

TEST_F(DecorationsTest, PlainTextWatermark) {
  struct Row {
    const char* label;
    std::u16string text;
    USHORT angle;
    LONG overlay;
    std::string unicode;
    std::string opacity;
  };
  const Row rows[] = {
      {"opaque, a leading brace", u"{x}", 0, 1, "{}{x}", "1.00"},
      {"a brace inside", u"a{b}", 90, 1, "a{b}", "1.00"},
      {"transparent", u"Draft", static_cast<USHORT>(-45), 0, "Draft", "0.50"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const CDecorationSettings settings(Watermark(row.text, row.angle, 0, row.overlay), 1, nullptr);
    CTextWatermark watermark(settings);
    EXPECT_EQ(watermark.Render(816, 1056, 0, 0, 0, 0), E_PENDING);  // not prepared
    ASSERT_EQ(watermark.Prepare(consumer_, page_, &cache_), S_OK);
    ASSERT_EQ(watermark.Render(816, 1056, 0, 0, 0, 0), S_OK);

    BSTR transform = nullptr;
    ASSERT_EQ(watermark.GetRotationMatrixText(408, 528, &transform), S_OK);  // the page's middle
    const CFontResource& font = watermark.Font();
    const std::string expected =
        "<Canvas><Glyphs Fill=\"#C0C0C0\" Opacity=\"" + row.opacity + "\" RenderTransform=\"" +
        Narrow(Take(transform)) + "\" FontUri=\"" + FontUri() +
        "\" FontRenderingEmSize=\"96\" StyleSimulations=\"None\" OriginX=\"" +
        Fmt2(static_cast<float>(-(font.TextExtent().cx / 2))) + "\" OriginY=\"" +
        Fmt2(static_cast<float>((font.TextMetrics().tmAscent - font.TextMetrics().tmDescent) / 2)) +
        "\" UnicodeString=\"" + row.unicode + "\"/></Canvas>";
    EXPECT_EQ(Markup(watermark, CPageDecoration::kFront), expected);
    BSTR back = nullptr;
    EXPECT_EQ(watermark.GetMarkup(&back, CPageDecoration::kBack), E_PENDING);
    EXPECT_FALSE(watermark.HasBackgroundMarkup());
  }
  EXPECT_EQ(record_->NewParts().size(), 1u);  // one face, one part
}

TEST_F(DecorationsTest, OutlineTextWatermark) {
  for (LONG overlay : {1, 0}) {
    SCOPED_TRACE(overlay == 0 ? "transparent" : "opaque");
    const CDecorationSettings settings(Watermark(u"Draft", 45, 1, overlay), 1, nullptr);
    CTextWatermark watermark(settings);
    ASSERT_EQ(watermark.Prepare(consumer_, page_, &cache_), S_OK);
    ASSERT_EQ(watermark.Render(816, 1056, 0, 0, 0, 0), S_OK);
    const std::string front = Markup(watermark, CPageDecoration::kFront);
    const std::string back = Markup(watermark, CPageDecoration::kBack);
    EXPECT_EQ(Count(front, "<Glyphs "), 9);
    EXPECT_EQ(Count(front, "Fill=\"#C0C0C0\""), 8);
    EXPECT_EQ(Count(front, "Opacity=\"1.00\""), 9);  // outline copies are opaque
    // The white copy comes last, at the centred origin.
    const float originX = static_cast<float>(-(watermark.Font().TextExtent().cx / 2));
    const size_t white = front.rfind("<Glyphs Fill=\"#ffffff\"");
    ASSERT_NE(white, std::string::npos);
    EXPECT_NE(front.find("OriginX=\"" + Fmt2(originX) + "\"", white), std::string::npos);
    EXPECT_NE(front.find("OriginX=\"" + Fmt2(originX + 0.707f) + "\""), std::string::npos);
    EXPECT_NE(front.find("OriginX=\"" + Fmt2(originX - 1) + "\""), std::string::npos);
    if (overlay == 0) {
      EXPECT_EQ(front.rfind("<Canvas Opacity=\"0.5\">", 0), 0u);
      EXPECT_EQ(back, "<Canvas>" + front.substr(std::string("<Canvas Opacity=\"0.5\">").size()));
      EXPECT_TRUE(watermark.HasBackgroundMarkup());
    } else {
      EXPECT_EQ(front, back);  // made, but not drawn
      EXPECT_FALSE(watermark.HasBackgroundMarkup());
    }
  }
}

TEST_F(DecorationsTest, ImageWatermark) {
  const std::string path = (dir_ / "logo.bmp").string();
  std::ofstream(path, std::ios::binary) << Bmp(300, 150, 11811, '\x20');

  struct Row {
    USHORT scaling;
    LONG overlay;
    std::string data, viewport, opacity;
  };
  const Row rows[] = {
      {100, 1, "M 360.00,504.00 L 360.00,552.00 456.00,552.00 456.00,504.00 z", "360.00,504.00,96.00,48.00", "1.00"},
      {200, 0, "M 312.00,480.00 L 312.00,576.00 504.00,576.00 504.00,480.00 z", "312.00,480.00,192.00,96.00", "0.50"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scaling);
    CWatermarkInfo info = ImageWatermarkOf(path);
    info.OverlayMethod = row.overlay;
    info.WatermarkSettings.Scaling = row.scaling;
    const CDecorationSettings settings(info, 1, nullptr);
    CImageWatermark watermark(settings);
    EXPECT_EQ(watermark.Render(816, 1056, 0, 0, 0, 0), E_PENDING);
    ASSERT_EQ(watermark.Prepare(consumer_, page_, &cache_), S_OK);
    ASSERT_EQ(watermark.Render(816, 1056, 0, 0, 0, 0), S_OK);
    const std::string uri = Narrow(pipeline::AsPipelinePart(record_->NewParts().back())->Uri());
    EXPECT_EQ(Markup(watermark, CPageDecoration::kFront),
              "<Path Data=\"" + row.data + "\"><Path.Fill><ImageBrush ImageSource=\"" + uri + "\" Opacity=\"" +
                  row.opacity + "\" ViewboxUnits=\"Absolute\" Viewbox=\"0,0,96.00,48.00\" ViewportUnits=\"Absolute\" "
                  "Viewport=\"" + row.viewport + "\"/></Path.Fill></Path>");
  }
  EXPECT_EQ(record_->NewParts().size(), 1u);  // one path, one part

  CWatermarkInfo missing;
  missing.PageWatermark = 1;
  missing.WatermarkSettings.Type = CWatermarkSettings::kBitmap;
  missing.WatermarkSettings.Filename = u"/nonexistent/logo.bmp";
  CImageWatermark broken(CDecorationSettings(missing, 1, nullptr));
  TraceCapture warnings;
  EXPECT_EQ(broken.Prepare(consumer_, page_, &cache_), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  const std::vector<StandinTraceMessage> said = warnings.Take();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].number, 204);
  EXPECT_EQ(Narrow(said[0].text),
            "the watermark is left out: its image \"/nonexistent/logo.bmp\" cannot be read or is not an image "
            "(0x80070003)");
  // One too large: its size and the limit, also on a later page of the job.
  const std::string wide = (dir_ / "wide.gif").string();
  std::ofstream(wide, std::ios::binary) << std::string("GIF89a\x01\x20\x00\x20\x80\0\0\0\0\0\xFF\xFF\xFF;", 20);
  CWatermarkInfo large = missing;
  large.WatermarkSettings.Filename = std::u16string(wide.begin(), wide.end());
  CDecorationSettings largeSettings(large, 1, nullptr);
  CDecorationCache job;
  largeSettings.cache = &job;
  for (int page = 1; page <= 2; ++page) {
    CImageWatermark tooLarge(largeSettings);
    EXPECT_EQ(tooLarge.Prepare(consumer_, page_, &cache_), HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    const std::vector<StandinTraceMessage> large = warnings.Take();
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0].number, 216);
    EXPECT_EQ(Narrow(large[0].text), "the watermark is left out: its image \"" + wide +
                                         "\" of 8193 by 8192 pixels is too large; the limit is 67108864 pixels "
                                         "(8192 by 8192), and 65535 on a side");
  }
  const CDecorationSettings text(Watermark(u"x", 0, 0, 1), 1, nullptr);
  EXPECT_THROW(CImageWatermark{text}, CXDException);
}

TEST_F(DecorationsTest, HeaderFooter) {
  HANDLE printer = Printer();
  struct Row {
    const char* label;
    std::u16string text;
    LONG horizontal, vertical, background, italic, underline, strikeOut;
    bool defaultMetrics;  // drawn with a font without OS/2
  };
  const Row rows[] = {
      {"left bottom", u"ab", 0, 1, 0, 0, 0, 0, false},
      {"center top, opaque", u"ab", 1, 0, 1, 0, 0, 0, false},
      {"right, italic", u"ab", 2, 1, 0, 1, 0, 0, false},
      {"bars with the default metrics", u"ab", 0, 1, 0, 0, 1, 1, true},
      {"a brace and a character outside the BMP", u"{\U00010300b", 0, 1, 0, 0, 0, 0, false},
  };
  // An imageable area off the page's centre: 816 x 1056 page, area from
  // (40, 30), 700 x 1000.
  const float ix = 40, iy = 30, iw = 700, ih = 1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.defaultMetrics) {
      preptest::Tables tables;
      for (const auto& table : preptest::TablesOf(preptest::ReadFile(kLiberationSans))) {
        if (table.first != "OS/2") tables.push_back(table);
      }
      const std::string edited = (dir_ / "noos2.ttf").string();
      std::ofstream(edited, std::ios::binary) << preptest::Sfnt(tables);
      UseFonts({edited});
    } else {
      UseFonts({kDejaVuSans});
    }
    CHeaderFooterInfo info;
    info.on = 1;
    info.idKind = CHeaderFooterInfo::kCustom;
    info.customName = row.text;
    info.fontName = row.defaultMetrics ? u"Liberation Sans" : u"DejaVu Sans";
    info.horizontalPosition = row.horizontal;
    info.verticalPosition = row.vertical;
    info.background = row.background;
    info.italic = row.italic;
    info.underline = row.underline;
    info.strikeOut = row.strikeOut;
    const CDecorationSettings settings(printer, nullptr, nullptr, info, CPageScalingInfo(), CJobInfo(), nullptr);
    CHeaderFooter footer(settings);
    EXPECT_EQ(footer.Render(816, 1056, ix, iy, iw, ih), E_PENDING);
    cache_.Clear();
    ASSERT_EQ(footer.Prepare(consumer_, page_, &cache_), S_OK);
    ASSERT_EQ(footer.Render(816, 1056, ix, iy, iw, ih), S_OK);
    const std::string markup = Markup(footer, CPageDecoration::kFront);

    const CFontResource& font = footer.Font();
    const int em = 15;  // 11 points
    const float width = static_cast<float>(font.TextExtent().cx + (row.italic != 0 ? em / 2 : 0));
    const float x0 = row.horizontal == 1 ? (816 - width) * 0.5f : row.horizontal == 2 ? ix + iw - width : ix;
    const float baseline = row.vertical == 0 ? iy + font.TextMetrics().tmAscent : iy + ih - font.TextMetrics().tmDescent;
    EXPECT_NE(markup.find("OriginX=\"" + Fmt2(x0) + "\" OriginY=\"" + Fmt2(baseline) + "\""), std::string::npos)
        << markup;
    EXPECT_EQ(Count(markup, "<Glyphs "), font.CharacterCount());
    EXPECT_EQ(Count(markup, "<Path "), row.background + row.underline + row.strikeOut);
    if (row.background != 0) {
      const float top = baseline - font.TextMetrics().tmAscent, bottom = baseline + font.TextMetrics().tmDescent;
      EXPECT_EQ(markup.find("<Canvas><Path Data=\"M " + Fmt2(x0) + "," + Fmt2(bottom) + " L " + Fmt2(x0) + "," +
                            Fmt2(top) + " " + Fmt2(x0 + width) + "," + Fmt2(top)),
                0u)
          << markup;
    }
    if (row.underline != 0) {
      // 0.28125 em below the baseline, em / 16 high.
      const float top = baseline + 0.28125f * em;
      EXPECT_NE(markup.find("M " + Fmt2(x0) + "," + Fmt2(top) + " L " + Fmt2(x0) + "," + Fmt2(top + em / 16.0f)),
                std::string::npos)
          << markup;
    }
    if (row.text.front() == u'{') {
      EXPECT_NE(markup.find("UnicodeString=\"{}{\"/>"), std::string::npos);
      // DejaVu Sans maps U+10300 to glyph 5373; the next character starts
      // one width further.
      EXPECT_EQ(Count(markup, " Indices=\"(2:1)5373\"/>"), 1) << markup;
      const float third = x0 + font.CharacterWidths()[0] + font.CharacterWidths()[1];
      EXPECT_NE(markup.find("OriginX=\"" + Fmt2(third) + "\""), std::string::npos);
    }
  }
}

// Characters the embedded face lacks are named in a warning, each once, for
// the watermark and the header/footer alike, also when the measurement comes
// from the job's cache; a text the face covers says nothing.
TEST_F(DecorationsTest, CharactersTheFaceLacksAreSaid) {
  HANDLE printer = Printer();
  CHeaderFooterInfo footer;
  footer.on = 1;
  footer.idKind = CHeaderFooterInfo::kCustom;
  footer.customName = u"x\u4E2Dy";
  footer.fontName = u"DejaVu Sans";
  struct Row {
    const char* label;
    CDecorationSettings settings;
    std::vector<int> numbers;
    std::string text;
  };
  const Row rows[] = {
      {"covered", CDecorationSettings(Watermark(u"Draft \U00010300", 0, 0, 1), 1, nullptr), {}, ""},
      {"watermark", CDecorationSettings(Watermark(u"a\u4E2Db\u4E2D\U0002A6D6\t", 0, 0, 1), 1, nullptr), {214},
       "the watermark's face \"DejaVu Sans\" has no glyphs for U+4E2D \"?\", U+2A6D6 \"??\", U+0009: they print "
       "as empty boxes"},
      {"header/footer", CDecorationSettings(printer, nullptr, nullptr, footer, CPageScalingInfo(), CJobInfo(), nullptr),
       {215}, "the header/footer's face \"DejaVu Sans\" has no glyphs for U+4E2D \"?\": they print as empty boxes"},
  };
  TraceCapture warnings;
  CDecorationCache job;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CDecorationSettings cached = row.settings;
    cached.cache = &job;
    for (const CDecorationSettings* settings : std::vector<const CDecorationSettings*>{&row.settings, &cached, &cached}) {
      std::unique_ptr<CTextWatermark> decoration =
          settings->kindFlag == CDecorationSettings::kWatermark ? std::make_unique<CTextWatermark>(*settings)
                                                               : std::make_unique<CHeaderFooter>(*settings);
      const std::vector<StandinTraceMessage> said = warnings.Take();
      std::vector<int> numbers;
      for (const StandinTraceMessage& message : said) numbers.push_back(message.number);
      EXPECT_EQ(numbers, row.numbers);
      if (!said.empty()) {
        EXPECT_EQ(Narrow(said[0].text), row.text);
      }
    }
  }
}

// Decorations drawn where the page shows: the header/footer keeps its
// imageable area and its centring span inside the visible area, and its line
// inside what the printer prints (the printable area, in the page's own
// coordinates); a watermark whose centre would not show is placed across
// the visible area. Areas that hold them change nothing.
TEST_F(DecorationsTest, DecorationsKeepToTheVisibleArea) {
  HANDLE printer = Printer();
  const float ix = 40, iy = 30, iw = 700, ih = 1000;  // on an 816 x 1056 page
  struct Row {
    const char* label;
    LONG horizontal, vertical;
    CPageArea visible;
    float left, top, right, bottom;  // where the line goes
    float spanLeft, spanRight;       // what it is centred across
    CPageArea printable = {};        // none by default
  };
  const Row rows[] = {
      {"the whole page", 2, 1, {0, 0, 816, 1056}, ix, iy, ix + iw, iy + ih, 0, 816},
      {"cut at the bottom, right", 2, 1, {0, 0, 600, 900}, ix, iy, 600, 900, 0, 600},
      {"cut at the top, left", 0, 0, {100, 50, 816, 1056}, 100, 50, ix + iw, iy + ih, 100, 816},
      {"centred across what shows", 1, 1, {200, 0, 500, 1056}, 200, iy, 500, iy + ih, 200, 500},
      {"no imageable area shows", 0, 1, {760, 1040, 816, 1056}, 760, 1040, 816, 1056, 760, 816},
      {"printed up to the imageable area", 2, 1, {0, 0, 816, 1056}, ix, iy, ix + iw, iy + ih, 0, 816,
       {0, 0, 816, 1056}},
      {"a page moved down and right", 2, 1, {0, 0, 816, 1056}, ix, iy, 600, 900, 0, 816, {-100, -100, 600, 900}},
      {"a page moved up and left", 0, 0, {0, 0, 816, 1056}, 100, 200, ix + iw, iy + ih, 0, 816,
       {100, 200, 900, 1200}},
      {"centred, moved in from the printable edge", 1, 1, {0, 0, 816, 1056}, ix, iy, 405, iy + ih, 0, 816,
       {0, 0, 405, 1056}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CHeaderFooterInfo info;
    info.on = 1;
    info.idKind = CHeaderFooterInfo::kCustom;
    info.customName = u"ab";
    info.fontName = u"DejaVu Sans";
    info.horizontalPosition = row.horizontal;
    info.verticalPosition = row.vertical;
    const CDecorationSettings settings(printer, nullptr, nullptr, info, CPageScalingInfo(), CJobInfo(), nullptr);
    CHeaderFooter footer(settings);
    cache_.Clear();
    ASSERT_EQ(footer.Prepare(consumer_, page_, &cache_), S_OK);
    footer.SetVisibleArea(row.visible);
    footer.SetPrintableArea(row.printable);
    ASSERT_EQ(footer.Render(816, 1056, ix, iy, iw, ih), S_OK);
    const CFontResource& font = footer.Font();
    const float width = static_cast<float>(font.TextExtent().cx);
    const float x0 = row.horizontal == 1   ? std::min((row.spanLeft + row.spanRight - width) * 0.5f, row.right - width)
                     : row.horizontal == 2 ? row.right - width
                                           : row.left;
    const float baseline =
        row.vertical == 0 ? row.top + font.TextMetrics().tmAscent : row.bottom - font.TextMetrics().tmDescent;
    const std::string markup = Markup(footer, CPageDecoration::kFront);
    EXPECT_NE(markup.find("OriginX=\"" + Fmt2(x0) + "\" OriginY=\"" + Fmt2(baseline) + "\""), std::string::npos)
        << markup;
  }

  struct Centre {
    const char* label;
    LONG x, y;  // PostionX, PostionY
    CPageArea visible;
    float cx, cy;
  };
  const Centre centres[] = {
      {"the middle shows", 0, 0, {0, 0, 600, 1056}, 408, 528},
      {"the middle is cut off", 0, 0, {0, 0, 400, 500}, 200, 250},
      {"a corner that shows", 100, 100, {0, 0, 816, 1056}, 816, 0},
      {"a corner cut off", 100, -100, {100, 100, 700, 900}, 700, 900},
  };
  for (const Centre& row : centres) {
    SCOPED_TRACE(row.label);
    CWatermarkInfo info = Watermark(u"W", 0, 0, 1);
    info.WatermarkSettings.PostionX = row.x;
    info.WatermarkSettings.PostionY = row.y;
    CTextWatermark watermark(CDecorationSettings(info, 1, nullptr));
    ASSERT_EQ(watermark.Prepare(consumer_, page_, &cache_), S_OK);
    watermark.SetVisibleArea(row.visible);
    ASSERT_EQ(watermark.Render(816, 1056, 0, 0, 0, 0), S_OK);
    EXPECT_NE(Markup(watermark, CPageDecoration::kFront)
                  .find("RenderTransform=\"1.000000,0.000000,0.000000,1.000000," + Fmt2(row.cx) + "," + Fmt2(row.cy) +
                        "\""),
              std::string::npos)
        << Markup(watermark, CPageDecoration::kFront);
  }
}

// A line wider than the room it has across the page (what shows of it
// within what the printer prints, or the whole page without either) tells
// which of its ends lie beyond: the start of a right-aligned line, the end of
// a left-aligned or centred one kept to its room, both of a line centred on a
// page without bounds; a line that fits tells nothing.
TEST_F(DecorationsTest, ALineWiderThanItsRoomTellsWhichEndIsCut) {
  HANDLE printer = Printer();
  const float ix = 40, iy = 30, iw = 700, ih = 1000;  // on an 816 x 1056 page
  struct Row {
    const char* label;
    std::u16string text;
    LONG horizontal;
    bool bounded;  // the whole page shows and prints
    bool start, end;
  };
  const std::u16string wide(100, u'W');
  const Row rows[] = {
      {"right", wide, 2, true, true, false},          {"left", wide, 0, true, false, true},
      {"centred", wide, 1, true, false, true},        {"centred, unbounded", wide, 1, false, true, true},
      {"right, unbounded", wide, 2, false, true, false}, {"a line that fits", u"WW", 2, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    CHeaderFooterInfo info;
    info.on = 1;
    info.idKind = CHeaderFooterInfo::kCustom;
    info.customName = row.text;
    info.fontName = u"DejaVu Sans";
    info.horizontalPosition = row.horizontal;
    const CDecorationSettings settings(printer, nullptr, nullptr, info, CPageScalingInfo(), CJobInfo(), nullptr);
    CHeaderFooter footer(settings);
    cache_.Clear();
    ASSERT_EQ(footer.Prepare(consumer_, page_, &cache_), S_OK);
    if (row.bounded) {
      footer.SetVisibleArea({0, 0, 816, 1056});
      footer.SetPrintableArea({0, 0, 816, 1056});
    }
    ASSERT_EQ(footer.Render(816, 1056, ix, iy, iw, ih), S_OK);
    const CHeaderFooter::Overflow& overflow = footer.LineOverflow();
    EXPECT_EQ(overflow.start, row.start);
    EXPECT_EQ(overflow.end, row.end);
    EXPECT_EQ(overflow.width, static_cast<float>(footer.Font().TextExtent().cx));
    EXPECT_EQ(overflow.room, 816.0f);
  }
}

// Positions at the ends of their range are summed without wrapping.
TEST_F(DecorationsTest, PositionsAtTheEndsOfTheirRange) {
  const std::string path = (dir_ / "logo.bmp").string();
  std::ofstream(path, std::ios::binary) << Bmp(300, 150, 11811, '\x20');
  for (const auto& [x, y] : {std::pair<LONG, LONG>{2147483647, -2147483647 - 1}, {-2147483647 - 1, 2147483647}}) {
    SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
    const float cx = static_cast<float>(static_cast<long long>(x) + 100) * 816 / 200.0f;
    const float cy = static_cast<float>(100 - static_cast<long long>(y)) * 1056 / 200.0f;
    CWatermarkInfo text = Watermark(u"W", 0, 0, 1);
    text.WatermarkSettings.PostionX = x;
    text.WatermarkSettings.PostionY = y;
    CTextWatermark watermark(CDecorationSettings(text, 1, nullptr));
    ASSERT_EQ(watermark.Prepare(consumer_, page_, &cache_), S_OK);
    ASSERT_EQ(watermark.Render(816, 1056, 0, 0, 0, 0), S_OK);
    EXPECT_NE(Markup(watermark, CPageDecoration::kFront).find("," + Fmt2(cx) + "," + Fmt2(cy) + "\""),
              std::string::npos);

    CWatermarkInfo image = ImageWatermarkOf(path);
    image.WatermarkSettings.PostionX = x;
    image.WatermarkSettings.PostionY = y;
    CImageWatermark picture(CDecorationSettings(image, 1, nullptr));
    ASSERT_EQ(picture.Prepare(consumer_, page_, &cache_), S_OK);
    ASSERT_EQ(picture.Render(816, 1056, 0, 0, 0, 0), S_OK);
    EXPECT_NE(Markup(picture, CPageDecoration::kFront).find("Viewport=\"" + Fmt2(cx - 48) + "," + Fmt2(cy - 24)),
              std::string::npos)
        << Markup(picture, CPageDecoration::kFront);
  }
}

// Through the job's cache every decoration comes out as it does without
// one, on every page; the font is measured and the image encoded once, and
// an image file that changes is encoded again.
TEST_F(DecorationsTest, TheJobsCacheGivesWhatMakingGives) {
  HANDLE printer = Printer();
  const std::string path = (dir_ / "logo.bmp").string();
  std::ofstream(path, std::ios::binary) << Bmp(300, 150, 11811, '\x20');
  CWatermarkInfo image = ImageWatermarkOf(path);
  CHeaderFooterInfo footer;
  footer.on = 1;
  footer.idKind = CHeaderFooterInfo::kCustom;
  footer.customName = u"{\U00010300 page";
  footer.fontName = u"DejaVu Sans";
  footer.underline = 1;
  footer.background = 1;
  struct Row {
    const char* label;
    CDecorationSettings settings;
  };
  const Row rows[] = {
      {"text", CDecorationSettings(Watermark(u"Draft", 30, 0, 0), 1, nullptr)},
      {"outline", CDecorationSettings(Watermark(u"Draft", 30, 1, 0), 1, nullptr)},
      {"image", CDecorationSettings(image, 1, nullptr)},
      {"header/footer", CDecorationSettings(printer, nullptr, nullptr, footer, CPageScalingInfo(), CJobInfo(), nullptr)},
  };
  // The markups a decoration made from these settings has: front and back.
  auto make = [&](CDecorationSettings settings) {
    std::unique_ptr<CPageDecoration> decoration;
    if (settings.kindFlag == CDecorationSettings::kHeaderFooter) {
      decoration = std::make_unique<CHeaderFooter>(settings);
    } else if (settings.chosen.Type == CWatermarkSettings::kBitmap) {
      decoration = std::make_unique<CImageWatermark>(settings);
    } else {
      decoration = std::make_unique<CTextWatermark>(settings);
    }
    EXPECT_EQ(decoration->Prepare(consumer_, page_, &cache_), S_OK);
    decoration->SetVisibleArea({0, 0, 816, 1056});
    EXPECT_EQ(decoration->Render(816, 1056, 40, 30, 700, 1000), S_OK);
    std::string both = Markup(*decoration, CPageDecoration::kFront);
    BSTR back = nullptr;
    if (SUCCEEDED(decoration->GetMarkup(&back, CPageDecoration::kBack))) both += "|" + Narrow(Take(back));
    return both;
  };
  CDecorationCache job;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string made = make(row.settings);
    CDecorationSettings cached = row.settings;
    cached.cache = &job;
    for (int page = 1; page <= 3; ++page) EXPECT_EQ(make(cached), made) << "page " << page;
  }
}

// Every field of the caches' keys tells entries apart: two settings that
// differ in that field alone, made one after the other through one job's
// cache, each come out as they do without the cache, and differently. (A
// field left out of a key gives the second the first one's measurement or
// stamp.)
TEST_F(DecorationsTest, EachCacheKeyFieldTellsEntriesApart) {
  UseFonts({kDejaVuSans, "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", kLiberationSans,
            "/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf",
            "/usr/share/fonts/truetype/liberation2/LiberationSerif-Italic.ttf",
            "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"});
  HANDLE printer = Printer();
  auto watermark = [](auto change) {
    CWatermarkInfo info = Watermark(u"Draft", 0, 0, 1);
    change(info.WatermarkSettings);
    return CDecorationSettings(info, 1, nullptr);
  };
  const auto same = [](auto&) {};
  SYSTEMTIME noon{2026, 3, 6, 14, 12, 0, 0, 0};
  auto footer = [&](auto change) {
    CHeaderFooterInfo info;
    info.on = 1;
    info.fontName = u"DejaVu Sans";
    info.dateKind = info.timeKind = 0;
    info.dateStringFormat = u"%d-%02d-%02d";
    info.dateDataFormat = u"ymd";
    info.timeStringFormat = u"%d:%02d";
    info.timeDataFormat = u"hm";
    info.idKind = CHeaderFooterInfo::kCustom;
    info.customName = u"me";
    SYSTEMTIME time = noon;
    CJobInfo job;
    change(info, time, job);
    return CDecorationSettings(printer, nullptr, &time, info, CPageScalingInfo(), job, nullptr);
  };
  const auto sameFooter = [](CHeaderFooterInfo&, SYSTEMTIME&, CJobInfo&) {};
  struct Pair {
    const char* field;
    CDecorationSettings first, second;
  };
  const Pair pairs[] = {
      {"face", watermark(same), watermark([](CWatermarkSettings& s) { s.FontName = u"Liberation Sans"; })},
      {"point size", watermark(same), watermark([](CWatermarkSettings& s) { s.FontSize = 36; })},
      {"bold", watermark(same), watermark([](CWatermarkSettings& s) { s.FontBoldStyle = 1; })},
      {"italic", watermark([](CWatermarkSettings& s) { s.FontName = u"Liberation Serif"; }),
       watermark([](CWatermarkSettings& s) { s.FontName = u"Liberation Serif", s.FontItalicStyle = 1; })},
      {"character set", watermark([](CWatermarkSettings& s) { s.FontName = u"SimSun"; }),
       watermark([](CWatermarkSettings& s) { s.FontName = u"SimSun", s.SubData = GB2312_CHARSET; })},
      {"text", watermark(same), watermark([](CWatermarkSettings& s) { s.Text = u"Final"; })},
      {"time", footer(sameFooter), footer([](CHeaderFooterInfo&, SYSTEMTIME& t, CJobInfo&) { t.wMinute = 1; })},
      {"date template", footer(sameFooter),
       footer([](CHeaderFooterInfo& i, SYSTEMTIME&, CJobInfo&) { i.dateStringFormat = u"%d/%02d/%02d"; })},
      {"date values", footer(sameFooter),
       footer([](CHeaderFooterInfo& i, SYSTEMTIME&, CJobInfo&) { i.dateDataFormat = u"ydm"; })},
      {"time template", footer(sameFooter),
       footer([](CHeaderFooterInfo& i, SYSTEMTIME&, CJobInfo&) { i.timeStringFormat = u"%02d.%02d"; })},
      {"time values", footer(sameFooter),
       footer([](CHeaderFooterInfo& i, SYSTEMTIME&, CJobInfo&) { i.timeDataFormat = u"mh"; })},
      {"date kind", footer(sameFooter),
       footer([](CHeaderFooterInfo& i, SYSTEMTIME&, CJobInfo&) { i.dateKind = CHeaderFooterInfo::kFormatNone; })},
      {"time kind", footer(sameFooter),
       footer([](CHeaderFooterInfo& i, SYSTEMTIME&, CJobInfo&) { i.timeKind = CHeaderFooterInfo::kFormatNone; })},
      {"custom name", footer(sameFooter),
       footer([](CHeaderFooterInfo& i, SYSTEMTIME&, CJobInfo&) { i.customName = u"you"; })},
      {"what names the user", footer(sameFooter),
       footer([](CHeaderFooterInfo& i, SYSTEMTIME&, CJobInfo&) { i.idKind = CHeaderFooterInfo::kUserName; })},
      {"the job's user",
       footer([](CHeaderFooterInfo& i, SYSTEMTIME&, CJobInfo&) { i.idKind = CHeaderFooterInfo::kUserName; }),
       footer([](CHeaderFooterInfo& i, SYSTEMTIME&, CJobInfo& j) {
         i.idKind = CHeaderFooterInfo::kUserName;
         SysFreeString(j.defaultUserName);
         j.defaultUserName = SysAllocString(u"alice");
       })},
  };
  auto make = [&](const CDecorationSettings& settings) {
    std::unique_ptr<CTextWatermark> decoration =
        settings.kindFlag == CDecorationSettings::kHeaderFooter ? std::make_unique<CHeaderFooter>(settings)
                                                                : std::make_unique<CTextWatermark>(settings);
    EXPECT_EQ(decoration->Prepare(consumer_, page_, &cache_), S_OK);
    EXPECT_EQ(decoration->Render(816, 1056, 40, 30, 700, 1000), S_OK);
    return Markup(*decoration, CPageDecoration::kFront);
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.field);
    CDecorationCache job;
    CDecorationSettings first = pair.first, second = pair.second;
    first.cache = second.cache = &job;
    const std::string made = make(pair.second);
    EXPECT_NE(make(pair.first), made);
    make(first);
    EXPECT_EQ(make(second), made);
  }
  // A face of its own, a part of its own (SimSun gets two, one per face the
  // character sets choose); bold and italic share the regular face's.
  EXPECT_EQ(record_->NewParts().size(), 5u);
}

// A watermark image file replaced during the job: the pages after it get a
// part of their own holding the new image, and markup sized for it; the
// pages before keep theirs.
TEST_F(DecorationsTest, AnImageReplacedDuringTheJobGetsAPartOfItsOwn) {
  const std::string path = (dir_ / "logo.bmp").string();
  std::ofstream(path, std::ios::binary) << Bmp(300, 150, 11811, '\x20');
  CWatermarkInfo image = ImageWatermarkOf(path);
  CDecorationCache job;
  CDecorationSettings settings(image, 1, nullptr);
  settings.cache = &job;
  // The page's markup and the width of the PNG in the part it names.
  auto page = [&]() -> std::pair<std::string, uint32_t> {
    CImageWatermark watermark(settings);
    EXPECT_EQ(watermark.Prepare(consumer_, page_, &cache_), S_OK);
    EXPECT_EQ(watermark.Render(816, 1056, 0, 0, 0, 0), S_OK);
    const std::string markup = Markup(watermark, CPageDecoration::kFront);
    std::smatch source;
    EXPECT_TRUE(std::regex_search(markup, source, std::regex("ImageSource=\"([^\"]+)\"")));
    for (IUnknown* part : record_->NewParts()) {
      pipeline::PipelinePart* view = pipeline::AsPipelinePart(part);
      if (Narrow(view->Uri()) != source[1].str()) continue;
      std::string bytes;
      pipeline::ReadAllContent(*view->Content(), &bytes);
      if (bytes.size() < 24) break;
      return {markup, (uint32_t{static_cast<unsigned char>(bytes[16])} << 24) |
                          (uint32_t{static_cast<unsigned char>(bytes[17])} << 16) |
                          (uint32_t{static_cast<unsigned char>(bytes[18])} << 8) | static_cast<unsigned char>(bytes[19])};
    }
    ADD_FAILURE() << "no part " << source[1].str();
    return {markup, 0};
  };
  const auto [before, beforeWidth] = page();
  EXPECT_EQ(page().first, before);  // unchanged: the same part
  EXPECT_EQ(beforeWidth, 300u);
  EXPECT_EQ(record_->NewParts().size(), 1u);

  std::ofstream(path, std::ios::binary | std::ios::trunc) << Bmp(600, 150, 11811, '\x20');
  struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  const auto [after, afterWidth] = page();
  EXPECT_EQ(afterWidth, 600u);
  EXPECT_NE(after.find("Viewbox=\"0,0,192.00,48.00\""), std::string::npos) << after;
  EXPECT_EQ(record_->NewParts().size(), 2u);
  EXPECT_EQ(page().first, after);
}

}  // namespace
