// End to end: the sample job through xpsfilter with only the finisher and a
// job ticket asking for a mirror or for transverse media. mutool renders each
// page of the result as the source page flipped or turned (compared with the
// source's render flipped or turned, against the wrong transform), and
// xpstopng opens the result.
#include <testsupport/package_test_util.h>

namespace {

using namespace testsupport;

std::string JobTicket(const std::string& features) {
  return "<psf:PrintTicket version=\"1\""
         " xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
         " xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
         " xmlns:ns0000=\"http://schemas.xpsdriver.invalid/tqv/printing/2006/11/printschemakeywords\">" +
         features + "</psf:PrintTicket>";
}

// A grey page as mutool renders it.
struct Raster {
  int width = 0;
  int height = 0;
  std::string pixels;  // one byte a pixel, row by row
  int At(int x, int y) const { return static_cast<unsigned char>(pixels[static_cast<size_t>(y) * width + x]); }
};

std::vector<Raster> RenderGrey(const fs::path& xps, const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<Raster> pages;
  if (QuietExitStatus("mutool draw -q -r 24 -o " + Quote(folder / "%d.pgm") + " " + Quote(xps)) != 0) return pages;
  for (int n = 1; fs::exists(folder / (std::to_string(n) + ".pgm")); ++n) {
    // "P5\n<width> <height>\n255\n" then one byte a pixel.
    const std::string bytes = ReadFile(folder / (std::to_string(n) + ".pgm"));
    std::istringstream header(bytes);
    std::string magic;
    int depth = 0;
    Raster page;
    header >> magic >> page.width >> page.height >> depth;
    const size_t start = static_cast<size_t>(header.tellg()) + 1;
    page.pixels = bytes.substr(std::min(start, bytes.size()));
    if (page.pixels.size() != static_cast<size_t>(page.width) * page.height) page = {};
    pages.push_back(page);
  }
  return pages;
}

enum class Turn { None, FlipAcrossWidth, FlipAcrossHeight, QuarterClockwise, QuarterCounterClockwise };

// The raster as it looks after the transform.
Raster Apply(const Raster& source, Turn turn) {
  const bool quarter = turn == Turn::QuarterClockwise || turn == Turn::QuarterCounterClockwise;
  Raster out;
  out.width = quarter ? source.height : source.width;
  out.height = quarter ? source.width : source.height;
  out.pixels.resize(source.pixels.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (turn) {
        case Turn::None: break;
        case Turn::FlipAcrossWidth: sx = source.width - 1 - x; break;
        case Turn::FlipAcrossHeight: sy = source.height - 1 - y; break;
        // The source's top edge becomes the right edge.
        case Turn::QuarterClockwise: sx = y; sy = source.height - 1 - x; break;
        case Turn::QuarterCounterClockwise: sx = source.width - 1 - y; sy = x; break;
      }
      out.pixels[static_cast<size_t>(y) * out.width + x] = static_cast<char>(source.At(sx, sy));
    }
  }
  return out;
}

// Mean absolute difference over the common area; sizes may differ by the
// rounding of one pixel.
double Distance(const Raster& a, const Raster& b) {
  if (std::abs(a.width - b.width) > 1 || std::abs(a.height - b.height) > 1) return 255;
  const int width = std::min(a.width, b.width);
  const int height = std::min(a.height, b.height);
  if (width <= 0 || height <= 0) return 255;
  double sum = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) sum += std::abs(a.At(x, y) - b.At(x, y));
  }
  return sum / (static_cast<double>(width) * height);
}

TEST(XpsfilterFinisher, SamplePagesComeOutMirroredOrTurned) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pagefinish"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  if (!HaveTool("mutool")) GTEST_SKIP() << "mutool is not installed";
  const fs::path input = Sample("sample.xps");
  TempDir dir;
  const std::vector<Raster> source = RenderGrey(input, dir / "source");
  ASSERT_EQ(source.size(), 3u);

  struct Row {
    const char* name;
    std::string features;
    // Per page: the transform expected, and a wrong one it must be far from.
    std::vector<std::pair<Turn, Turn>> pages;
  };
  const std::string transverse =
      "<psf:Property name=\"ns0000:PageMediaSizeData\"><psf:Property name=\"ns0000:TransverseMode\">"
      "<psf:Value xsi:type=\"xsd:string\">On</psf:Value></psf:Property></psf:Property>";
  const Row rows[] = {
      {"mirrored across the width",
       "<psf:Feature name=\"psk:PageMirrorImage\"><psf:Option name=\"psk:MirrorImageWidth\"/></psf:Feature>",
       {{Turn::FlipAcrossWidth, Turn::None}, {Turn::FlipAcrossWidth, Turn::None}, {Turn::FlipAcrossWidth, Turn::None}}},
      {"mirrored across the height",
       "<psf:Feature name=\"psk:PageMirrorImage\"><psf:Option name=\"psk:MirrorImageHeight\"/></psf:Feature>",
       {{Turn::FlipAcrossHeight, Turn::None}, {Turn::FlipAcrossHeight, Turn::None}, {Turn::FlipAcrossHeight, Turn::None}}},
      // The second page is Landscape: only its ticket changes.
      {"transverse media",
       transverse,
       {{Turn::QuarterClockwise, Turn::QuarterCounterClockwise},
        {Turn::None, Turn::FlipAcrossHeight},
        {Turn::QuarterClockwise, Turn::QuarterCounterClockwise}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string slug = std::to_string(&row - rows);
    std::ofstream(dir / ("ticket" + slug + ".xml")) << JobTicket(row.features);
    const fs::path output = dir / ("out" + slug + ".xps");
    ASSERT_EQ(QuietExitStatus(Quote(XpsfilterProgram()) + " -q --filters finish --ticket " +
                              Quote(dir / ("ticket" + slug + ".xml")) + " " + Quote(input) + " -o " + Quote(output)),
              0);
    const std::vector<Raster> result = RenderGrey(output, dir / ("render" + slug));
    ASSERT_EQ(result.size(), source.size());
    for (size_t page = 0; page < result.size(); ++page) {
      const double right = Distance(result[page], Apply(source[page], row.pages[page].first));
      const double wrong = Distance(result[page], Apply(source[page], row.pages[page].second));
      EXPECT_LT(right, 4.0) << "page " << page + 1 << ": " << right << " against " << wrong;
      EXPECT_LT(right * 3, wrong) << "page " << page + 1 << ": " << right << " against " << wrong;
    }
    if (HaveTool("xpstopng")) {
      EXPECT_EQ(QuietExitStatus("xpstopng " + Quote(output) + " " + Quote(dir / ("png" + slug))), 0);
      // xpstopng renders the first fixed document: the sample's two pages.
      EXPECT_TRUE(fs::exists(dir / ("png" + slug + "-2.png")));
    }
  }
}

// The poster's cut-out line on every printer: each tile sheet is clipped and
// carries its cut marks, round the imageable area or, on a printer that
// reports none, round the whole sheet.
TEST(XpsfilterFinisher, EveryPosterTileGetsItsClipAndCutMarks) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pagefinish"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  TempDir dir;
  for (const char* printer : {"standard", "no-imageable-size"}) {
    SCOPED_TRACE(printer);
    const fs::path output = dir / (std::string(printer) + ".xps");
    ASSERT_EQ(QuietExitStatus(Quote(XpsfilterProgram()) + " -q --filters layout,finish --printer " +
                              Quote(SourceDir() / "examples" / "printers" / printer) + " --ticket " +
                              Quote(SourceDir() / "examples" / "tickets" / "poster-4-cutline.xml") + " " +
                              Quote(Sample("sample.xps")) + " -o " + Quote(output)),
              0);
    int sheets = 0, clipped = 0, marked = 0, wholeSheet = 0;
    std::string document, error;
    for (int n = 1; SUCCEEDED(pipeline::ReadPackagePart(
             output, "/Documents/" + std::to_string(n) + "/FixedDocument.fdoc", &document, &error));
         ++n) {
      const std::string source = "Source=\"";
      for (size_t at = document.find(source); at != std::string::npos; at = document.find(source, at + 1)) {
        const size_t start = at + source.size();
        const std::string markup = Part(output, document.substr(start, document.find('"', start) - start).c_str());
        ++sheets;
        clipped += markup.find("<Canvas Clip=\"M ") != std::string::npos ? 1 : 0;
        marked += markup.find("<Path Stroke=\"#000000\" StrokeThickness=\"0.32\"") != std::string::npos ? 1 : 0;
        wholeSheet += markup.find("<Canvas Clip=\"M 0.00,0.00 ") != std::string::npos ? 1 : 0;
      }
    }
    // The sample's three pages, four tiles each.
    EXPECT_EQ(sheets, 12);
    EXPECT_EQ(clipped, sheets);
    EXPECT_EQ(marked, sheets);
    EXPECT_EQ(wholeSheet, std::string(printer) == "standard" ? 0 : sheets);
  }
}

}  // namespace
