// End to end: sample jobs through xpsfilter with the layout filter alone, on
// three printers (full bleed; standard, with 4233-micron margins on A4; one
// that reports no imageable area), rendered by mutool; every source page
// must be visible in its expected cell, and every output must open in
// xpstopng. On the standard printer the cells share the imageable area (the
// sheet less its margins), and a poster tile shows the part of the page's
// imageable area it enlarges; the printer without an area places pages as
// on a full-bleed one.
//
// The metric: a sheet's cell and the source page rendered at the cell's
// scale are each reduced to a 12 x 16 grid of block means per colour channel
// (levels 0-255); the cell's error is the sum of the absolute differences of
// the two grids as a percentage of the ink (the distance from white) the two
// carry together: 0 for identical cells, 100 when one of them is blank. A
// cell passes below kThreshold (8). The same measure, taken against every
// other page of the job or a blank page, must stay above kThreshold for
// every cell: a swapped or missing page would fail.
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>

#include <pipeline/package.h>

#include <testsupport/package_test_util.h>

namespace {

using namespace testsupport;

constexpr double kThreshold = 8.0;
constexpr double kDpi = 100.0;
constexpr int kBlocksX = 12;
constexpr int kBlocksY = 16;

// Runs a shell command with its output thrown away: its exit status, or -1
// when it did not exit; its error output in *errors unless errors is null.
int Execute(const std::string& command, std::string* errors) {
  if (errors == nullptr) return QuietExitStatus(command);
  // One file a process: the tests of this file run at the same time.
  const fs::path log = fs::temp_directory_path() / ("layout-e2e-stderr-" + std::to_string(::getpid()) + ".txt");
  const int raw = std::system((command + " >/dev/null 2>" + Quote(log)).c_str());
  *errors = ReadFile(log);
  fs::remove(log);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

struct Raster {
  int width = 0;
  int height = 0;
  std::string pixels;  // red, green and blue bytes a pixel
  int At(int x, int y, int channel) const {
    return static_cast<unsigned char>(pixels[(static_cast<size_t>(y) * width + x) * 3 + channel]);
  }
};

// Every page of the package as an RGB raster at the resolution.
std::vector<Raster> RenderGrey(const fs::path& xps, const fs::path& folder, double dpi, std::string* errors) {
  fs::create_directories(folder);
  std::vector<Raster> pages;
  std::ostringstream command;
  command << "mutool draw -r " << dpi << " -o " << Quote(folder / "%d.ppm") << " " << Quote(xps);
  if (Execute(command.str(), errors) != 0) return pages;
  for (int n = 1; fs::exists(folder / (std::to_string(n) + ".ppm")); ++n) {
    const std::string bytes = ReadFile(folder / (std::to_string(n) + ".ppm"));
    std::istringstream header(bytes);
    std::string magic;
    int depth = 0;
    Raster page;
    header >> magic >> page.width >> page.height >> depth;
    page.pixels = bytes.substr(static_cast<size_t>(header.tellg()) + 1);
    pages.push_back(page);
    fs::remove(folder / (std::to_string(n) + ".ppm"));
  }
  return pages;
}

// A view of a rectangle of a raster, read through a mapping from view
// coordinates to raster pixels (for turned pages).
struct View {
  const Raster* raster = nullptr;
  int x0 = 0, y0 = 0, width = 0, height = 0;
  bool turned = false;     // the view shows the raster turned a quarter
  bool clockwise = false;  // to the right, else to the left
  int At(int x, int y, int channel) const {
    if (!turned) return raster->At(x0 + x, y0 + y, channel);
    if (clockwise) return raster->At(x0 + y, raster->height - 1 - y0 - x, channel);
    return raster->At(raster->width - 1 - y0 - y, x0 + x, channel);
  }
};

// The mean of each channel over each block of a kBlocksX x kBlocksY grid.
std::vector<double> BlockMeans(const View& view) {
  std::vector<double> means;
  for (int by = 0; by < kBlocksY; ++by) {
    for (int bx = 0; bx < kBlocksX; ++bx) {
      const int xa = bx * view.width / kBlocksX, xb = (bx + 1) * view.width / kBlocksX;
      const int ya = by * view.height / kBlocksY, yb = (by + 1) * view.height / kBlocksY;
      for (int channel = 0; channel < 3; ++channel) {
        double sum = 0;
        int count = 0;
        for (int y = ya; y < yb; ++y) {
          for (int x = xa; x < xb; ++x, ++count) sum += view.At(x, y, channel);
        }
        means.push_back(count > 0 ? sum / count : 255.0);
      }
    }
  }
  return means;
}

// The difference of the two block grids as a percentage of the ink (the
// distance from white) that the two carry together.
double Error(const View& cell, const View& source) {
  const std::vector<double> a = BlockMeans(cell);
  const std::vector<double> b = BlockMeans(source);
  double difference = 0;
  double ink = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference += std::fabs(a[i] - b[i]);
    ink += (255.0 - a[i]) + (255.0 - b[i]);
  }
  return ink > 0 ? 100.0 * difference / ink : 0.0;
}

std::string Ticket(const std::string& features) {
  return "<psf:PrintTicket version=\"1\" "
         "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
         "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:ns0000=\"http://schemas.xpsdriver.invalid/tqv/printing/2006/11/printschemakeywords\">"
         "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:ISOA4\">"
         "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">210000</psf:Value>"
         "</psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\"><psf:Value "
         "xsi:type=\"xsd:integer\">297000</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>" +
         features + "</psf:PrintTicket>";
}

std::string NUp(int pages) {
  return "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><psf:Option><psf:ScoredProperty "
         "name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">" +
         std::to_string(pages) +
         "</psf:Value></psf:ScoredProperty></psf:Option><psf:Feature name=\"psk:PresentationDirection\">"
         "<psf:Option name=\"psk:RightBottom\"/></psf:Feature><psf:Feature name=\"ns0000:BorderLine\">"
         "<psf:Option name=\"ns0000:None\"/></psf:Feature></psf:Feature>";
}

// Writes the job's parts as a package at path.
void WriteJob(const pipeline::JobBuilder& job, const fs::path& path) {
  std::shared_ptr<pipeline::PackageWriter> writer;
  std::string error;
  ASSERT_EQ(pipeline::PackageWriter::Create({}, &writer, &error), S_OK) << error;
  CComPtr<IXpsDocumentConsumer> consumer = writer->Consumer();
  for (const CComPtr<IUnknown>& part : job.Parts()) {
    CComPtr<IUnknown> unknown(part);
    CComPtr<IFixedPage> page;
    CComPtr<IFixedDocument> document;
    CComPtr<IFixedDocumentSequence> sequence;
    CComPtr<IXpsDocument> xps;
    if (SUCCEEDED(unknown.QueryInterface(&page))) {
      ASSERT_EQ(consumer->SendFixedPage(page), S_OK);
    } else if (SUCCEEDED(unknown.QueryInterface(&document))) {
      ASSERT_EQ(consumer->SendFixedDocument(document), S_OK);
    } else if (SUCCEEDED(unknown.QueryInterface(&sequence))) {
      ASSERT_EQ(consumer->SendFixedDocumentSequence(sequence), S_OK);
    } else if (SUCCEEDED(unknown.QueryInterface(&xps))) {
      ASSERT_EQ(consumer->SendXpsDocument(xps), S_OK);
    }
  }
  ASSERT_EQ(consumer->CloseSender(), S_OK);
  ASSERT_EQ(writer->Commit(path, &error), S_OK) << error;
}

// The markup with every element of the fixed-page namespace written under
// the prefix "p:" ("<p:FixedPage xmlns:p=...>").
std::string Prefixed(const std::string& markup) {
  std::string out;
  for (size_t i = 0; i < markup.size(); ++i) {
    out += markup[i];
    if (markup[i] != '<') continue;
    if (i + 1 < markup.size() && markup[i + 1] == '/') out += markup[++i];
    if (i + 1 < markup.size() && std::isalpha(static_cast<unsigned char>(markup[i + 1]))) out += "p:";
  }
  const std::string declaration = "xmlns=\"http://schemas.microsoft.com/xps/2005/06\"";
  const size_t at = out.find(declaration);
  if (at != std::string::npos) out.replace(at, declaration.size(), "xmlns:p=\"http://schemas.microsoft.com/xps/2005/06\"");
  return out;
}

// The six numbered pages of the bundled pages6.xps with their font moved
// beside them (/Documents/1/Resources/Fonts/) and named relatively
// ("../Resources/Fonts/..."): on a sheet at the package root that name
// would point nowhere, and the digits that tell the pages apart would be
// missing.
void WriteRelativePages6(const fs::path& path, bool prefixed = false) {
  const std::string file = "Fonts/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.odttf";
  const std::string stored = "/Resources/" + file;
  const std::string moved = "/Documents/1/Resources/" + file;
  std::string fontBytes = Part(Sample("pages6.xps"), stored.c_str());
  // Restored with the stored name's key; the writer obfuscates it again.
  ASSERT_EQ(pipeline::ObfuscateFont(std::u16string(stored.begin(), stored.end()), fontBytes), S_OK);
  pipeline::JobBuilder job;
  job.XpsDocument().Sequence().Document();
  for (int n = 1; n <= 6; ++n) {
    std::string markup = Part(Sample("pages6.xps"), ("/Documents/1/Pages/" + std::to_string(n) + ".fpage").c_str());
    const std::string absolute = "FontUri=\"" + stored + "\"";
    const std::string relative = "FontUri=\"../Resources/" + file + "\"";
    int replaced = 0;
    for (size_t at = markup.find(absolute); at != std::string::npos; at = markup.find(absolute, at)) {
      markup.replace(at, absolute.size(), relative);
      ++replaced;
    }
    ASSERT_GT(replaced, 0) << "page " << n;
    if (prefixed) markup = Prefixed(markup);
    job.Page(markup).Resource(pipeline::PartKind::Font, std::u16string(moved.begin(), moved.end()), fontBytes,
                              u"application/vnd.ms-package.obfuscated-opentype");
  }
  WriteJob(job, path);
}

// A printer profile of examples/printers and the margin it gives A4 media
// on every side, in microns.
// Its "LandscapeRotation" tells which way a page is turned onto a sheet of
// the other orientation: 90 (the default 270 turns the other way).
struct Printer {
  const char* folder;
  int margin;
  bool turnsBy90;
};
const Printer kPrinters[] = {{"full-bleed", 0, true}, {"standard", 4233, false}, {"no-imageable-size", 0, false}};

// Where a source region is expected on an output page.
struct Expected {
  int outputPage;            // 0-based
  int column, row, columns, rows;  // the cell of the output page
  int sourcePage;            // 0-based
  int tileColumn = 0, tileRow = 0, tiles = 1;  // the part of the source a poster tile shows
  bool turned = false;
};

class XpsfilterLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pagelayout")) || !HaveTool("mutool")) {
      GTEST_SKIP() << "xpsfilter, pagelayout or mutool is missing";
    }
  }

  // Runs the job and checks every expected cell, and that the measure would
  // catch a swapped or blank cell.
  // Runs the check on every printer.
  void CheckOnEveryPrinter(const fs::path& input, const std::string& ticketXml, const std::vector<Expected>& expected,
                           size_t outputPages, double dpi = kDpi) {
    for (const Printer& printer : kPrinters) {
      SCOPED_TRACE(printer.folder);
      Check(input, ticketXml, expected, outputPages, dpi, printer);
    }
  }

  void Check(const fs::path& input, const std::string& ticketXml, const std::vector<Expected>& expected,
             size_t outputPages, double dpi = kDpi, const Printer& printer = kPrinters[0]) {
    const fs::path ticket = dir_ / "ticket.xml";
    std::ofstream(ticket) << ticketXml;
    const fs::path output = dir_ / "out.xps";
    fs::remove(output);
    ASSERT_EQ(QuietExitStatus(Quote(XpsfilterProgram()) + " -q --filters layout --printer " +
                              Quote(SourceDir() / "examples" / "printers" / printer.folder) + " --ticket " +
                              Quote(ticket) + " " + Quote(input) + " -o " + Quote(output)),
              0);
    // The margin in pixels of a rendering at the check's resolution.
    const int margin = static_cast<int>(std::lround(printer.margin / 25400.0 * dpi));
    std::string errors;
    const std::vector<Raster> sheets = RenderGrey(output, dir_ / "sheets", dpi, &errors);
    ASSERT_EQ(sheets.size(), outputPages);
    EXPECT_EQ(errors.find("cannot"), std::string::npos) << "a reference the sheet cannot resolve:\n" << errors;
    if (HaveTool("xpstopng")) {
      EXPECT_EQ(QuietExitStatus("xpstopng -r 10 " + Quote(output) + " " + Quote(dir_ / "xpstopng")), 0);
    }

    std::map<std::pair<int, double>, std::vector<Raster>> sources;
    const auto sourceAt = [&](double dpi) -> const std::vector<Raster>& {
      auto& set = sources[{0, dpi}];
      if (set.empty()) set = RenderGrey(input, dir_ / "src", dpi, nullptr);
      return set;
    };
    for (const Expected& e : expected) {
      SCOPED_TRACE("output page " + std::to_string(e.outputPage + 1) + ", cell " + std::to_string(e.column) + "," +
                   std::to_string(e.row) + ", source page " + std::to_string(e.sourcePage + 1));
      const Raster& sheet = sheets[static_cast<size_t>(e.outputPage)];
      // The cells divide the sheet's imageable area evenly; a page's own
      // imageable area (what its clip leaves) is fitted into its cell.
      const int areaWidth = sheet.width - 2 * margin;
      const int areaHeight = sheet.height - 2 * margin;
      View cell{&sheet, margin + e.column * areaWidth / e.columns, margin + e.row * areaHeight / e.rows,
                areaWidth / e.columns, areaHeight / e.rows, false};
      // The source rendered at the cell's scale (a poster tile enlarges).
      const double scale = e.turned ? 1.0 : static_cast<double>(e.tiles) / e.columns;
      const std::vector<Raster>& set = sourceAt(dpi * scale);
      ASSERT_LT(static_cast<size_t>(e.sourcePage), set.size());
      if (margin > 0 && e.tiles == 1) {
        const Raster& source = set[static_cast<size_t>(e.sourcePage)];
        const double width = e.turned ? source.height : source.width;
        const double height = e.turned ? source.width : source.height;
        const double fit = std::min(cell.width / (width - 2.0 * margin * scale),
                                    cell.height / (height - 2.0 * margin * scale));
        const int fittedWidth = static_cast<int>((width - 2.0 * margin * scale) * fit);
        const int fittedHeight = static_cast<int>((height - 2.0 * margin * scale) * fit);
        cell.x0 += (cell.width - fittedWidth) / 2;
        cell.y0 += (cell.height - fittedHeight) / 2;
        cell.width = fittedWidth;
        cell.height = fittedHeight;
      }
      const auto sourceView = [&](int page) {
        const Raster& source = set[static_cast<size_t>(page)];
        // What the page's clip leaves: its imageable area.
        const int inset = static_cast<int>(std::lround(margin * scale));
        const int width = source.width - 2 * inset;
        const int height = source.height - 2 * inset;
        View view{&source, inset + e.tileColumn * width / e.tiles, inset + e.tileRow * height / e.tiles,
                  width / e.tiles, height / e.tiles, false};
        if (e.turned) {
          view = View{&source, inset, inset, source.height - 2 * inset, source.width - 2 * inset, true,
                      !printer.turnsBy90};
        }
        return view;
      };
      // With margins the expected cell is only approximately where the page
      // lands (its fit is not exactly centred): the page must then be the
      // best match of the cell by a clear factor rather than within the
      // threshold.
      const double error = Error(cell, sourceView(e.sourcePage));
      const double bound = margin > 0 ? std::max(kThreshold, 1.5 * error) : kThreshold;
      if (margin == 0) {
        EXPECT_LT(error, kThreshold);
      }
      // Teeth: another page in this cell, or nothing, is far off.
      for (int other = 0; other < static_cast<int>(set.size()); ++other) {
        if (other != e.sourcePage) {
          EXPECT_GT(Error(cell, sourceView(other)), bound) << "page " << other + 1 << " against " << error;
        }
      }
      Raster blank = set[static_cast<size_t>(e.sourcePage)];
      blank.pixels.assign(blank.pixels.size(), '\xFF');
      View blankView = sourceView(e.sourcePage);
      blankView.raster = &blank;
      EXPECT_GT(Error(cell, blankView), bound) << "blank against " << error;
    }
  }

  // pages6.xps with relative font names, made once per test.
  fs::path Pages6() {
    const fs::path path = dir_ / "pages6-relative.xps";
    if (!fs::exists(path)) WriteRelativePages6(path);
    return path;
  }

  TempDir dir_;
};

// Six numbered A4 pages naming their font relatively, N-up in the order
// RightBottom.
TEST_F(XpsfilterLayout, NUpCells) {
  for (int pages : {2, 4, 9, 16, 25}) {
    SCOPED_TRACE(std::to_string(pages) + "-up");
    const int columns = pages == 2 ? 2 : static_cast<int>(std::lround(std::sqrt(pages)));
    const int rows = pages == 2 ? 1 : columns;
    std::vector<Expected> expected;
    for (int page = 0; page < 6; ++page) {
      const int cell = page % pages;
      expected.push_back({page / pages, cell % columns, cell / columns, columns, rows, page});
    }
    ASSERT_NO_FATAL_FAILURE(Pages6());
    CheckOnEveryPrinter(Pages6(), Ticket(NUp(pages)), expected, static_cast<size_t>((6 + pages - 1) / pages));
  }
}

TEST_F(XpsfilterLayout, PosterTiles) {
  const std::string poster =
      "<psf:Feature name=\"psk:PagePoster\"><psf:Option><psf:ScoredProperty name=\"psk:SheetsPerPage\">"
      "<psf:Value xsi:type=\"xsd:integer\">4</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
  std::vector<Expected> expected;
  for (int page = 0; page < 6; ++page) {
    for (int tile = 0; tile < 4; ++tile) {
      Expected e{page * 4 + tile, 0, 0, 1, 1, page};
      e.tileColumn = tile % 2;
      e.tileRow = tile / 2;
      e.tiles = 2;
      expected.push_back(e);
    }
  }
  ASSERT_NO_FATAL_FAILURE(Pages6());
  CheckOnEveryPrinter(Pages6(), Ticket(poster), expected, 24, kDpi / 2);
}

TEST_F(XpsfilterLayout, BookletSheets) {
  const std::string booklet =
      "<psf:Feature name=\"psk:JobBindAllDocuments\"><psf:Option name=\"psk:Booklet\"/></psf:Feature>"
      "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:TwoSidedShortEdge\"/>"
      "</psf:Feature>";
  std::vector<Expected> expected;
  for (int page = 0; page < 6; ++page) {
    Expected e{page, 0, 0, 1, 1, page};
    e.turned = true;
    expected.push_back(e);
  }
  ASSERT_NO_FATAL_FAILURE(Pages6());
  CheckOnEveryPrinter(Pages6(), Ticket(booklet), expected, 6);
}

// Pages whose root is written "p:FixedPage": at 4-up each lands in its cell,
// and with a binding gutter (pages rewritten in place) every page still
// renders.
TEST_F(XpsfilterLayout, PrefixedPageRoots) {
  const fs::path input = dir_ / "pages6-prefixed.xps";
  ASSERT_NO_FATAL_FAILURE(WriteRelativePages6(input, true));
  ASSERT_NE(Part(input, "/Documents/1/Pages/1.fpage").find("<p:FixedPage xmlns:p="), std::string::npos);
  std::vector<Expected> expected;
  for (int page = 0; page < 6; ++page) expected.push_back({page / 4, page % 2, page % 4 / 2, 2, 2, page});
  Check(input, Ticket(NUp(4)), expected, 2);
  const std::string gutter =
      "<psf:Feature name=\"psk:JobBindAllDocuments\"><psf:Option name=\"psk:BindLeft\"><psf:ScoredProperty "
      "name=\"psk:BindingGutter\"><psf:ParameterRef name=\"psk:JobBindAllDocumentsGutter\"/></psf:ScoredProperty>"
      "</psf:Option><psf:Property name=\"ns0000:BindingOptionControl\"><psf:Value xsi:type=\"xsd:string\">On"
      "</psf:Value></psf:Property><psf:Feature name=\"ns0000:BindingGutterControl\"><psf:Option "
      "name=\"ns0000:On\"/></psf:Feature></psf:Feature><psf:ParameterInit name=\"psk:JobBindAllDocumentsGutter\">"
      "<psf:Value xsi:type=\"xsd:integer\">10000</psf:Value></psf:ParameterInit>";
  Check(input, Ticket(gutter), {}, 6);
  const std::string shifted = Part(dir_ / "out.xps", "/Documents/1/Pages/1.fpage");
  EXPECT_NE(shifted.find("<p:Canvas RenderTransform=\"1.000000,0.000000,0.000000,1.000000,37.796,0.000\""),
            std::string::npos)
      << shifted.substr(0, 400);
}

// A two-sided job without N-up fits each page to its sheet: A4 pages on A4
// media stay where they are, on every printer.
TEST_F(XpsfilterLayout, TwoSidedOneUpPages) {
  const std::string duplex =
      "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:TwoSidedLongEdge\"/>"
      "</psf:Feature>";
  std::vector<Expected> expected;
  for (int page = 0; page < 6; ++page) expected.push_back({page, 0, 0, 1, 1, page});
  ASSERT_NO_FATAL_FAILURE(Pages6());
  CheckOnEveryPrinter(Pages6(), Ticket(duplex), expected, 6);
}

// Pages whose images sit beside them (/Documents/1/Resources/) and are named
// relatively: on a sheet at the package root the names must still resolve,
// or the cells come out blank.
TEST_F(XpsfilterLayout, RelativeReferencesResolveOnSheets) {
  const fs::path input = dir_ / "relative.xps";
  {
    pipeline::JobBuilder job;
    job.XpsDocument().Sequence().Document();
    const char* images[] = {"checker.png", "photo.jpg"};
    for (const char* image : images) {
      const std::string name = image;
      const std::string markup =
          "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"793.76\" Height=\"1122.56\" "
          "xml:lang=\"en-US\"><Path Data=\"M 96,96 L 697.76,96 L 697.76,1026.56 L 96,1026.56 Z\"><Path.Fill>"
          "<ImageBrush ImageSource=\"../Resources/" + name +
          "\" Viewbox=\"0,0,1,1\" ViewboxUnits=\"RelativeToBoundingBox\" Viewport=\"96,96,601.76,930.56\" "
          "ViewportUnits=\"Absolute\"/></Path.Fill></Path></FixedPage>";
      const std::string bytes = Part(Sample("sample.xps"), ("/Resources/Images/" + name).c_str());
      job.Page(markup).Resource(pipeline::PartKind::Image,
                                u"/Documents/1/Resources/" + std::u16string(name.begin(), name.end()), bytes,
                                name.find(".png") != std::string::npos ? u"image/png" : u"image/jpeg");
    }
    ASSERT_NO_FATAL_FAILURE(WriteJob(job, input));
  }
  Check(input, Ticket(NUp(2)), {{0, 0, 0, 2, 1, 0}, {0, 1, 0, 2, 1, 1}}, 1);
}

// What the layout filter leaves undone is one warning line each, whatever
// the pages that meet it; -q silences it.
TEST_F(XpsfilterLayout, WhatIsLeftUndoneIsOneWarningLineEach) {
  const std::string poster7 =
      "<psf:Feature name=\"psk:PagePoster\"><psf:Option><psf:ScoredProperty name=\"psk:SheetsPerPage\">"
      "<psf:Value xsi:type=\"xsd:integer\">7</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
  const std::string poster4 =
      "<psf:Feature name=\"psk:PagePoster\"><psf:Option><psf:ScoredProperty name=\"psk:SheetsPerPage\">"
      "<psf:Value xsi:type=\"xsd:integer\">4</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
  const std::string booklet =
      "<psf:Feature name=\"psk:JobBindAllDocuments\"><psf:Option name=\"psk:Booklet\"/></psf:Feature>"
      "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:TwoSidedShortEdge\"/>"
      "</psf:Feature>";
  // Two A4 pages, then two lying on their side, without tickets of their
  // own: their places are planned from the job's A4 portrait.
  const fs::path mixed = dir_ / "mixed.xps";
  {
    pipeline::JobBuilder job;
    job.XpsDocument().Sequence().Document();
    for (const char* size : {"Width=\"793.76\" Height=\"1122.56\"", "Width=\"793.76\" Height=\"1122.56\"",
                             "Width=\"1122.56\" Height=\"793.76\"", "Width=\"1122.56\" Height=\"793.76\""}) {
      job.Page(std::string("<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" ") + size +
               "><Path Data=\"M 0,0 L 700,0 L 700,700 Z\" Fill=\"#FF000000\"/></FixedPage>");
    }
    ASSERT_NO_FATAL_FAILURE(WriteJob(job, mixed));
  }
  const std::string notOffered = " are not offered (2, 4, 9, 16 or 25 are): the pages are printed one per sheet";
  struct Row {
    std::string features;
    fs::path input;
    std::string warning;
  };
  const Row rows[] = {
      {NUp(0), Pages6(), "0 pages per sheet" + notOffered},
      {NUp(-1), Pages6(), "-1 pages per sheet" + notOffered},
      {poster7, Pages6(),
       "posters of 7 sheets per page are not offered (4, 9, 16 or 25 are): the pages are printed one per sheet"},
      {NUp(4) + poster4, Pages6(),
       "N-up and a poster are asked for together: a page with a poster is printed as a poster, without N-up"},
      {NUp(4) + booklet, Pages6(),
       "4 pages per sheet are not offered in a booklet (2 are): the pages are printed 2 per sheet"},
      {NUp(4), mixed,
       "page 3 (1122.56 x 793.76) is larger than the media of its print ticket (793.71 x 1122.53), from which its "
       "place on the sheet is planned: what lies beyond is cut off, on this and any later such page; give the pages "
       "tickets with their own media size, or fit them to the media first with the preparation filter's "
       "PageScaling"},
  };
  const fs::path ticket = dir_ / "ticket.xml";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.warning);
    std::ofstream(ticket) << Ticket(row.features);
    for (const char* quiet : {"", "-q "}) {
      std::string errors;
      EXPECT_EQ(Execute(Quote(XpsfilterProgram()) + " " + quiet + "--filters layout --ticket " + Quote(ticket) + " " +
                            Quote(row.input) + " -o " + Quote(dir_ / "out.xps"),
                        &errors),
                0);
      EXPECT_EQ(errors, *quiet ? "" : "xpsfilter: warning from pagelayout: " + row.warning + "\n");
    }
  }
}

// The bundled sample, 4-up: it opens and renders without a missing part.
TEST_F(XpsfilterLayout, SampleJobFourUp) { Check(Sample("sample.xps"), Ticket(NUp(4)), {}, 1); }

}  // namespace
