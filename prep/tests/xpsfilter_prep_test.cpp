// End to end: the sample job and ghostscript's XPS output of a PDF through
// xpsfilter with only the preparation filter, on the standard example
// printer, for every scaling option: each output renders in mutool and opens
// in xpstopng, and a page scaled to half its size leaves the lower right
// quarter of the sheet blank. Decorations show whatever the page's size
// against the media and on a printer without an imageable area, and a
// decoration whose values cannot be drawn leaves the job and the other one.
// Every recipe writes well-formed pages and sanitizer-clean faces; a CJK
// substitute face is embedded, a 16-bit PNG keeps its shade, a shifted
// page's footer stays printable and a media over 10 m fails the job, as does
// a page under one unit wide. A CustomSquare Scale of 0 or less prints as no
// scaling, a footer wider than its page is said, and a user name a page
// cannot hold still gives well-formed pages.
#include <algorithm>
#include <regex>
#include <set>

#include <testsupport/package_test_util.h>

namespace {

using namespace testsupport;

std::string JobTicket(const std::string& scaling) {
  return "<psf:PrintTicket version=\"1\""
         " xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
         " xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
         " xmlns:ns0000=\"http://schemas.xpsdriver.invalid/tqv/printing/2006/11/printschemakeywords\">"
         "<psf:Feature name=\"psk:PageScaling\">" + scaling + "</psf:Feature></psf:PrintTicket>";
}

struct Grey {
  int width = 0;
  int height = 0;
  std::string pixels;
  int At(int x, int y) const { return static_cast<unsigned char>(pixels[static_cast<size_t>(y) * width + x]); }
};

std::vector<Grey> RenderGrey(const fs::path& xps, const fs::path& folder, int resolution = 24) {
  fs::create_directories(folder);
  std::vector<Grey> pages;
  if (QuietExitStatus("mutool draw -q -r " + std::to_string(resolution) + " -o " + Quote(folder / "%d.pgm") + " " + Quote(xps)) != 0) return pages;
  for (int n = 1; fs::exists(folder / (std::to_string(n) + ".pgm")); ++n) {
    const std::string bytes = ReadFile(folder / (std::to_string(n) + ".pgm"));
    std::istringstream header(bytes);
    std::string magic;
    int depth = 0;
    Grey page;
    header >> magic >> page.width >> page.height >> depth;
    page.pixels = bytes.substr(std::min(static_cast<size_t>(header.tellg()) + 1, bytes.size()));
    if (page.pixels.size() != static_cast<size_t>(page.width) * page.height) page = {};
    pages.push_back(page);
  }
  return pages;
}

// Pixels darker than near-white in the lower right quarter.
int InkInLowerRightQuarter(const Grey& page) {
  int ink = 0;
  for (int y = page.height / 2 + 2; y < page.height; ++y) {
    for (int x = page.width / 2 + 2; x < page.width; ++x) ink += page.At(x, y) < 240 ? 1 : 0;
  }
  return ink;
}

TEST(XpsfilterPrep, EveryScalingOptionRendersAndHalfScaleLeavesAQuarterBlank) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  if (!HaveTool("mutool")) GTEST_SKIP() << "mutool is not installed";
  const fs::path printer = BuildDir() / "printers" / "standard";
  TempDir dir;
  const char* options[] = {"psk:None",
                           "ns0000:FitToPaper",
                           "psk:CustomSquare",
                           "psk:FitApplicationBleedSizeToPageImageableSize",
                           "psk:FitApplicationContentSizeToPageImageableSize",
                           "psk:FitApplicationMediaSizeToPageImageableSize",
                           "psk:FitApplicationMediaSizeToPageMediaSize"};
  for (const char* job : {"sample.xps", "gs-job.xps"}) {
    const fs::path input = Sample(job);
    const std::vector<Grey> source = RenderGrey(input, dir / (std::string(job) + "-source"));
    ASSERT_FALSE(source.empty()) << job;
    int sourceInk = 0;
    for (const Grey& page : source) sourceInk += InkInLowerRightQuarter(page);
    ASSERT_GT(sourceInk, 0) << job << ": the check below would show nothing";
    for (const char* option : options) {
      SCOPED_TRACE(std::string(job) + " " + option);
      const std::string slug = std::string(job) + "-" + std::string(option).substr(std::string(option).find(':') + 1);
      std::string scaling = "<psf:Option name=\"" + std::string(option) + "\">";
      if (std::string(option) == "psk:CustomSquare") {
        // Half size from the top left corner of the imageable area.
        scaling += "<psf:ScoredProperty name=\"psk:Scale\"><psf:Value xsi:type=\"xsd:integer\">50</psf:Value>"
                   "</psf:ScoredProperty><psf:ScoredProperty name=\"psk:OffsetWidth\"><psf:Value "
                   "xsi:type=\"xsd:integer\">0</psf:Value></psf:ScoredProperty><psf:ScoredProperty "
                   "name=\"psk:OffsetHeight\"><psf:Value xsi:type=\"xsd:integer\">0</psf:Value></psf:ScoredProperty>";
      }
      scaling += "</psf:Option>";
      std::ofstream(dir / (slug + ".xml")) << JobTicket(scaling);
      const fs::path output = dir / (slug + ".xps");
      ASSERT_EQ(QuietExitStatus(Quote(XpsfilterProgram()) + " -q --filters prep --printer " + Quote(printer) +
                                " --ticket " + Quote(dir / (slug + ".xml")) + " " + Quote(input) + " -o " +
                                Quote(output)),
                0);
      const std::vector<Grey> result = RenderGrey(output, dir / (slug + "-render"));
      ASSERT_EQ(result.size(), source.size());
      if (std::string(option) == "psk:CustomSquare") {
        for (size_t page = 0; page < result.size(); ++page) {
          EXPECT_EQ(InkInLowerRightQuarter(result[page]), 0) << "page " << page + 1;
        }
      }
      if (HaveTool("xpstopng")) {
        EXPECT_EQ(QuietExitStatus("xpstopng " + Quote(output) + " " + Quote(dir / (slug + "-png"))), 0);
        EXPECT_TRUE(fs::exists(dir / (slug + "-png-1.png")));
      }
    }
  }
}

// Pixels in [x0, x1) x [y0, y1) that differ by more than 12 between the
// two renders and whose grey in `page` lies in [low, high].
int Changed(const Grey& page, const Grey& plain, int x0, int y0, int x1, int y1, int low, int high) {
  int count = 0;
  if (page.width != plain.width || page.height != plain.height) return -1;
  for (int y = std::max(y0, 0); y < std::min(y1, page.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, page.width); ++x) {
      const int v = page.At(x, y);
      count += std::abs(v - plain.At(x, y)) > 12 && v >= low && v <= high ? 1 : 0;
    }
  }
  return count;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The example preparation ticket on both jobs, against the same ticket with
// the watermark and the header/footer switched off: the light grey DRAFT
// watermark across the middle of every page, and the footer's text in the
// band just above the bottom of Letter's imageable area.
TEST(XpsfilterPrep, ExampleTicketDrawsTheWatermarkAndTheFooter) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  if (!HaveTool("mutool")) GTEST_SKIP() << "mutool is not installed";
  const fs::path printer = BuildDir() / "printers" / "standard";
  if (!fs::exists(printer / "driver" / "3" / "lang64.so")) GTEST_SKIP() << "the example language library is not built";
  TempDir dir;
  const std::string ticket = ReadFile(SourceDir() / "examples" / "prep-ticket.xml");
  std::ofstream(dir / "decorated.xml") << ticket;
  std::ofstream(dir / "plain.xml") << Replace(Replace(ticket, "<psf:Option name=\"psk:On\"/>", "<psf:Option name=\"psk:Off\"/>"),
                                              "<psf:Option name=\"ns0000:On\"/>", "<psf:Option name=\"ns0000:Off\"/>");
  for (const char* job : {"sample.xps", "gs-job.xps"}) {
    SCOPED_TRACE(job);
    std::vector<Grey> renders[2];
    const char* kinds[] = {"decorated", "plain"};
    for (int k = 0; k < 2; ++k) {
      const fs::path output = dir / (std::string(job) + "-" + kinds[k] + ".xps");
      ASSERT_EQ(QuietExitStatus(Quote(XpsfilterProgram()) + " -q --filters prep --printer " + Quote(printer) +
                                " --ticket " + Quote(dir / (std::string(kinds[k]) + ".xml")) + " " +
                                Quote(Sample(job)) + " -o " + Quote(output)),
                0);
      // 48 dpi: a Letter page is 408 by 528 pixels.
      renders[k] = RenderGrey(output, dir / (std::string(job) + "-" + kinds[k]), 48);
      if (HaveTool("xpstopng")) {
        EXPECT_EQ(QuietExitStatus("xpstopng " + Quote(output) + " " + Quote(dir / (std::string(job) + kinds[k]))), 0);
      }
    }
    ASSERT_FALSE(renders[0].empty());
    ASSERT_EQ(renders[0].size(), renders[1].size());
    for (size_t i = 0; i < renders[0].size(); ++i) {
      const Grey& page = renders[0][i];
      const Grey& plain = renders[1][i];
      EXPECT_GT(Changed(page, plain, 0, page.height * 5 / 6, page.width, page.height, 0, 128), 30)
          << "footer text, page " << i + 1;
      EXPECT_EQ(Changed(page, plain, 0, 0, page.width, page.height / 10, 0, 255), 0) << "top band, page " << i + 1;
      EXPECT_GT(Changed(page, plain, page.width / 4, page.height / 4, page.width * 3 / 4, page.height * 3 / 4, 150, 240),
                300)
          << "watermark, page " << i + 1;
    }
  }
}

// The watermark and header/footer recipes in one ticket, with `extra`
// (features) added.
std::string DecorationTicket(const std::string& extra = "") {
  const std::string watermark = ReadFile(SourceDir() / "examples" / "tickets" / "watermark.xml");
  const std::string footer = ReadFile(SourceDir() / "examples" / "tickets" / "header-footer.xml");
  const size_t bodyStart = footer.find('>', footer.find("<psf:PrintTicket")) + 1;
  const std::string body = footer.substr(bodyStart, footer.rfind("</psf:PrintTicket>") - bodyStart);
  const size_t end = watermark.rfind("</psf:PrintTicket>");
  return watermark.substr(0, end) + body + extra + watermark.substr(end);
}

// examples/pages6.xps with every page made `size` (a Width and a Height
// attribute), zipped again.
fs::path ResizedPages(const fs::path& dir, const std::string& size) {
  const fs::path unpacked = dir / "unpacked";
  EXPECT_EQ(QuietExitStatus("unzip -q " + Quote(Sample("pages6.xps")) + " -d " + Quote(unpacked)), 0);
  for (const auto& entry : fs::directory_iterator(unpacked / "Documents" / "1" / "Pages")) {
    if (entry.path().extension() != ".fpage") continue;
    const std::string page = Replace(ReadFile(entry.path()), "Width=\"793.76\" Height=\"1122.56\"", size);
    std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << page;
  }
  const fs::path job = dir / "resized.xps";
  EXPECT_EQ(QuietExitStatus("cd " + Quote(unpacked) + " && zip -q -X -r " + Quote(job) + " ."), 0);
  return job;
}

float Number(const std::string& text) { return std::strtof(text.c_str(), nullptr); }

// A Letter page under the standard printer's A4 ticket, as it comes and
// fitted to the page: the footer and the watermark lie inside the content's
// clip and, through the page's Canvas, on the output page, and mutool draws
// the footer's text there.
TEST(XpsfilterPrep, DecorationsShowOnALetterPageUnderAnA4Ticket) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  if (!HaveTool("mutool") || !HaveTool("zip") || !HaveTool("unzip")) GTEST_SKIP() << "mutool, zip or unzip is missing";
  const fs::path printer = BuildDir() / "printers" / "standard";
  if (!fs::exists(printer / "driver" / "3" / "lang64.so")) GTEST_SKIP() << "the example language library is not built";
  TempDir dir;
  const fs::path letter = ResizedPages(dir.path(), "Width=\"816\" Height=\"1056\"");
  const std::string fit =
      "<psf:Feature name=\"psk:PageScaling\"><psf:Option name=\"psk:FitApplicationMediaSizeToPageImageableSize\"/>"
      "</psf:Feature>";
  // The page is rewritten to the ticket's size also without decorations,
  // for the render to compare with.
  const std::string correct =
      "<psf:Property name=\"ns0000:PageScalingData\"><psf:Property name=\"ns0000:CorrectFixedPageSize\">"
      "<psf:Value xsi:type=\"xsd:string\">On</psf:Value></psf:Property></psf:Property>";
  for (const std::string& scaling : {correct, fit}) {
    SCOPED_TRACE(scaling == correct ? "as it comes" : "fitted to the page");
    const std::string slug = scaling == correct ? "plain" : "fit";
    std::vector<Grey> renders[2];
    for (int decorated = 1; decorated >= 0; --decorated) {
      std::string ticket = DecorationTicket(scaling);
      if (!decorated) {
        ticket = Replace(Replace(ticket, "<psf:Option name=\"psk:On\"/>", "<psf:Option name=\"psk:Off\"/>"),
                         "<psf:Option name=\"ns0000:On\"/>", "<psf:Option name=\"ns0000:Off\"/>");
      }
      const fs::path ticketFile = dir / (slug + std::to_string(decorated) + ".xml");
      std::ofstream(ticketFile) << ticket;
      const fs::path output = dir / (slug + std::to_string(decorated) + ".xps");
      ASSERT_EQ(QuietExitStatus(Quote(XpsfilterProgram()) + " -q --filters prep --printer " + Quote(printer) +
                                " --ticket " + Quote(ticketFile) + " " + Quote(letter) + " -o " + Quote(output)),
                0);
      renders[decorated] = RenderGrey(output, dir / (slug + std::to_string(decorated) + "-render"), 48);
      if (!decorated) continue;
      if (HaveTool("xpstopng")) {
        EXPECT_EQ(QuietExitStatus("xpstopng " + Quote(output) + " " + Quote(dir / (slug + "-png"))), 0);
      }
      for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE("page " + std::to_string(n));
        const std::string page = Part(output, ("/Documents/1/Pages/" + std::to_string(n) + ".fpage").c_str());
        if (HaveTool("xmllint")) {
          const fs::path copy = dir / "page.xml";
          std::ofstream(copy, std::ios::binary | std::ios::trunc) << page;
          EXPECT_EQ(QuietExitStatus("xmllint --noout " + Quote(copy)), 0);
        }
        std::smatch root, canvas;
        ASSERT_TRUE(std::regex_search(page, root, std::regex("<FixedPage[^>]* Width=\"([0-9.]+)\" Height=\"([0-9.]+)\"")));
        const float width = Number(root[1]), height = Number(root[2]);
        ASSERT_TRUE(std::regex_search(
            page, canvas,
            std::regex("<Canvas RenderTransform=\"([-0-9.]+),0.000000,0.000000,([-0-9.]+),([-0-9.]+),([-0-9.]+)\" "
                       "Clip=\"M ([-0-9.]+),([-0-9.]+) L ([-0-9.]+),[-0-9.]+ [-0-9.]+,([-0-9.]+) ")));
        const float sx = Number(canvas[1]), sy = Number(canvas[2]), dx = Number(canvas[3]), dy = Number(canvas[4]);
        const float left = Number(canvas[5]), top = Number(canvas[6]), right = Number(canvas[7]),
                    bottom = Number(canvas[8]);
        // A point of the page's own coordinates that shows: inside the clip,
        // and mapped onto the output page.
        auto shows = [&](float x, float y) {
          const float mx = sx * x + dx, my = sy * y + dy;
          return x >= left && x <= right && y >= top && y <= bottom && mx >= 0 && mx <= width && my >= 0 &&
                 my <= height;
        };
        const std::regex footerGlyph("<Glyphs Fill=\"#000000\" FontUri=\"[^\"]+\" FontRenderingEmSize=\"15\" "
                                     "StyleSimulations=\"None\" OriginX=\"([-0-9.]+)\" OriginY=\"([-0-9.]+)\"");
        int glyphs = 0;
        for (std::sregex_iterator it(page.begin(), page.end(), footerGlyph), end; it != end; ++it, ++glyphs) {
          EXPECT_TRUE(shows(Number((*it)[1]), Number((*it)[2]))) << (*it)[0] << " clip " << left << "," << top << ","
                                                                << right << "," << bottom;
        }
        EXPECT_GT(glyphs, 20);  // the date, the time and the user
        std::smatch watermark;
        ASSERT_TRUE(std::regex_search(page, watermark,
                                      std::regex("RenderTransform=\"[-0-9.]+,[-0-9.]+,[-0-9.]+,[-0-9.]+,([-0-9.]+),"
                                                 "([-0-9.]+)\" FontUri=\"[^\"]+\" FontRenderingEmSize=\"128\"")));
        EXPECT_TRUE(shows(Number(watermark[1]), Number(watermark[2]))) << watermark[0];
      }
    }
    ASSERT_EQ(renders[1].size(), 6u);
    ASSERT_EQ(renders[0].size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      const Grey& page = renders[1][i];
      EXPECT_GT(Changed(page, renders[0][i], 0, page.height * 4 / 5, page.width, page.height, 0, 128), 30)
          << "footer text, page " << i + 1;
    }
  }
}

// On a printer without an imageable area the media stands in: pages are
// still decorated (and scaled).
TEST(XpsfilterPrep, APrinterWithoutImageableAreaKeepsTheWatermark) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  if (!HaveTool("mutool")) GTEST_SKIP() << "mutool is not installed";
  TempDir dir;
  const std::string fit =
      "<psf:Feature name=\"psk:PageScaling\"><psf:Option name=\"psk:FitApplicationMediaSizeToPageImageableSize\"/>"
      "</psf:Feature>";
  const std::string watermark = ReadFile(SourceDir() / "examples" / "tickets" / "watermark.xml");
  std::ofstream(dir / "ticket.xml") << Replace(watermark, "</psf:PrintTicket>", fit + "</psf:PrintTicket>");
  const fs::path output = dir / "out.xps";
  ASSERT_EQ(QuietExitStatus(Quote(XpsfilterProgram()) + " -q --filters prep --printer " +
                            Quote(SourceDir() / "examples" / "printers" / "no-imageable-size") + " --ticket " +
                            Quote(dir / "ticket.xml") + " " + Quote(Sample("pages6.xps")) + " -o " + Quote(output)),
            0);
  for (int n = 1; n <= 6; ++n) {
    const std::string page = Part(output, ("/Documents/1/Pages/" + std::to_string(n) + ".fpage").c_str());
    EXPECT_NE(page.find("UnicodeString=\"DRAFT\""), std::string::npos) << "page " << n;
  }
  EXPECT_EQ(RenderGrey(output, dir / "render").size(), 6u);
}

// Values a decoration cannot be drawn with leave it out and nothing else:
// the job succeeds with the other decoration.
TEST(XpsfilterPrep, UndrawableValuesLeaveTheJobAndTheOtherDecoration) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  const fs::path printer = BuildDir() / "printers" / "standard";
  if (!fs::exists(printer / "driver" / "3" / "lang64.so")) GTEST_SKIP() << "the example language library is not built";
  TempDir dir;
  const std::string fontSize = "<psf:Property name=\"ns0000:FontSize\"><psf:Value xsi:type=\"xsd:integer\">";
  const std::string footerFont =
      "<psf:Property name=\"ns0000:PageHeaderFooterData\"><psf:Property name=\"ns0000:FontSettings\">"
      "<psf:Property name=\"ns0000:FontName\"><psf:Value xsi:type=\"xsd:string\">Arial</psf:Value></psf:Property>"
      "<psf:Property name=\"ns0000:FontCharSet\"><psf:Value xsi:type=\"xsd:integer\">1</psf:Value></psf:Property>"
      "<psf:Property name=\"ns0000:FontItalicStyle\"><psf:Value xsi:type=\"xsd:integer\">0</psf:Value></psf:Property>"
      "<psf:Property name=\"ns0000:FontBoldStyle\"><psf:Value xsi:type=\"xsd:integer\">0</psf:Value></psf:Property>"
      "<psf:Property name=\"ns0000:FontUnderLine\"><psf:Value xsi:type=\"xsd:integer\">0</psf:Value></psf:Property>"
      "<psf:Property name=\"ns0000:FontStruckOut\"><psf:Value xsi:type=\"xsd:integer\">0</psf:Value></psf:Property>"
      "<psf:Property name=\"ns0000:FontSize\"><psf:Value xsi:type=\"xsd:integer\">-5</psf:Value></psf:Property>"
      "<psf:Property name=\"ns0000:FontColor\"><psf:Value xsi:type=\"xsd:integer\">0</psf:Value></psf:Property>"
      "</psf:Property></psf:Property>";
  const std::string zeroSizeScaling =
      "<psf:Feature name=\"psk:PageScaling\"><psf:Option name=\"ns0000:FitToPaper\">"
      "<psf:Feature name=\"ns0000:FitMediaSize\"><psf:Option name=\"psk:ISOA4\">"
      "<psf:ScoredProperty name=\"psk:FitMediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">0</psf:Value>"
      "</psf:ScoredProperty><psf:ScoredProperty name=\"psk:FitMediaSizeHeight\"><psf:Value xsi:type=\"xsd:integer\">"
      "0</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature></psf:Option></psf:Feature>";
  struct Row {
    const char* name;
    std::string ticket;
    bool watermark, footer;
  };
  const Row rows[] = {
      {"a watermark of 0 points", Replace(DecorationTicket(), fontSize + "96", fontSize + "0"), false, true},
      {"a footer of -5 points", DecorationTicket(footerFont), true, false},
      {"a watermark at the end of the positions",
       Replace(DecorationTicket(), "<psf:Property name=\"ns0000:PostionX\"><psf:Value xsi:type=\"xsd:integer\">0",
               "<psf:Property name=\"ns0000:PostionX\"><psf:Value xsi:type=\"xsd:integer\">2147483647"),
       true, true},
      {"fitted to a paper of no size", DecorationTicket(zeroSizeScaling), true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(dir / "ticket.xml", std::ios::trunc) << row.ticket;
    const fs::path output = dir / "out.xps";
    ASSERT_EQ(QuietExitStatus(Quote(XpsfilterProgram()) + " -q --filters prep --printer " + Quote(printer) +
                              " --ticket " + Quote(dir / "ticket.xml") + " " + Quote(Sample("pages6.xps")) + " -o " +
                              Quote(output)),
              0);
    const std::string page = Part(output, "/Documents/1/Pages/1.fpage");
    EXPECT_EQ(page.find("UnicodeString=\"DRAFT\"") != std::string::npos, row.watermark) << page.substr(0, 400);
    EXPECT_EQ(page.find("FontRenderingEmSize=\"15\"") != std::string::npos, row.footer);
    // The page keeps a size that can be drawn.
    EXPECT_NE(page.find("Width=\"793.7"), std::string::npos) << page.substr(0, 200);
  }
}

// Runs xpsfilter with only the preparation filter on the standard printer:
// its exit status, with what it said on stderr in *errors when given.
int RunPrep(const fs::path& ticket, const fs::path& input, const fs::path& output, std::string* errors = nullptr,
            const char* filters = "prep") {
  const fs::path said = output.string() + ".stderr";
  const int raw = std::system((Quote(XpsfilterProgram()) + " -q --filters " + filters + " --printer " +
                               Quote(BuildDir() / "printers" / "standard") + " --ticket " +
                               Quote(ticket) + " " + Quote(input) + " -o " + Quote(output) + " >/dev/null 2>" +
                               Quote(said))
                                  .c_str());
  if (errors != nullptr) *errors = ReadFile(said);
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The part names of a package, with a leading slash; `folder` holds the
// list for a moment.
std::set<std::string> PartNames(const fs::path& xps, const fs::path& folder) {
  std::set<std::string> names;
  const fs::path list = folder / "parts.txt";
  if (std::system(("unzip -Z1 " + Quote(xps) + " >" + Quote(list) + " 2>/dev/null").c_str()) != 0) return names;
  std::istringstream lines(ReadFile(list));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() != '/') names.insert("/" + line);
  }
  return names;
}

// A font part restored from its obfuscation and passed through ots-sanitize:
// empty when it passes, else what the sanitizer said.
std::string SanitizerComplaint(const fs::path& xps, const std::string& name, const fs::path& folder) {
  std::string bytes = Part(xps, name.c_str());
  if (pipeline::ObfuscateFont(std::u16string(name.begin(), name.end()), bytes) != S_OK) {
    return name + " has no GUID name";
  }
  const fs::path face = folder / "face.ttf", said = folder / "ots.txt";
  WriteBytes(face, bytes);
  if (std::system(("ots-sanitize " + Quote(face) + " >/dev/null 2>" + Quote(said)).c_str()) == 0) return "";
  return name + ": " + ReadFile(said);
}

// A watermark property's value in a ticket made of the watermark recipe.
std::string WithWatermarkValue(const std::string& ticket, const std::string& property, const std::string& value) {
  const std::regex pattern("name=\"ns0000:" + property + "\"><psf:Value xsi:type=\"xsd:[a-z]+\">([^<]*)</psf:Value>");
  std::smatch found;
  if (!std::regex_search(ticket, found, pattern)) {
    ADD_FAILURE() << "no " << property;
    return ticket;
  }
  return std::string(ticket).replace(static_cast<size_t>(found.position(1)), static_cast<size_t>(found.length(1)),
                                     value);
}

// Every recipe, with the watermark and the footer added where it has
// neither, through the layout and preparation filters on ghostscript's XPS
// of a real PDF: every page the job ends with is well-formed, and every face
// the filter embedded (none of the job's own) passes the sanitizer.
TEST(XpsfilterPrep, EveryRecipeWritesWellFormedPagesAndSaneFaces) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  if (!HaveTool("xmllint") || !HaveTool("ots-sanitize") || !HaveTool("unzip")) {
    GTEST_SKIP() << "xmllint, ots-sanitize or unzip is missing";
  }
  if (!fs::exists(BuildDir() / "printers" / "standard" / "driver" / "3" / "lang64.so")) {
    GTEST_SKIP() << "the example language library is not built";
  }
  TempDir dir;
  const fs::path input = Sample("gs-job.xps");
  const std::set<std::string> inputParts = PartNames(input, dir.path());
  ASSERT_FALSE(inputParts.empty());
  const std::string decorations = DecorationTicket();
  const size_t bodyStart = decorations.find('>', decorations.find("<psf:PrintTicket")) + 1;
  const std::string body = decorations.substr(bodyStart, decorations.rfind("</psf:PrintTicket>") - bodyStart);
  std::vector<fs::path> recipes = {Sample("prep-ticket.xml")};
  for (const auto& entry : fs::directory_iterator(SourceDir() / "examples" / "tickets")) {
    if (entry.path().extension() == ".xml") recipes.push_back(entry.path());
  }
  std::sort(recipes.begin() + 1, recipes.end());
  int faces = 0;
  for (const fs::path& recipe : recipes) {
    SCOPED_TRACE(recipe.filename().string());
    std::string ticket = ReadFile(recipe);
    if (ticket.find("PageWatermark") == std::string::npos && ticket.find("PageHeaderFooter") == std::string::npos) {
      if (ticket.find("xmlns:ns0000=") == std::string::npos) {
        ticket = Replace(ticket, "<psf:PrintTicket ",
                         "<psf:PrintTicket xmlns:ns0000=\"http://schemas.xpsdriver.invalid/tqv/printing/2006/11/"
                         "printschemakeywords\" ");
      }
      if (ticket.find("xmlns:xsi=") == std::string::npos) {
        ticket = Replace(ticket, "<psf:PrintTicket ",
                         "<psf:PrintTicket xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" ");
      }
      ticket.insert(ticket.rfind("</psf:PrintTicket>"), body);
    }
    const fs::path ticketFile = dir / "ticket.xml";
    std::ofstream(ticketFile, std::ios::trunc) << ticket;
    const fs::path output = dir / (recipe.stem().string() + ".xps");
    std::string errors;
    ASSERT_EQ(RunPrep(ticketFile, input, output, &errors, "layout,prep"), 0) << errors;
    int pages = 0;
    for (const std::string& name : PartNames(output, dir.path())) {
      auto endsWith = [&](const std::string& end) {
        return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
      };
      if (endsWith(".fpage") || endsWith(".xml")) {
        // Pages, whatever their names (the layout filter's sheets end in .xml).
        const std::string bytes = Part(output, name.c_str());
        if (bytes.find("<FixedPage") == std::string::npos) continue;
        ++pages;
        const fs::path copy = dir / "page.xml";
        WriteBytes(copy, bytes);
        EXPECT_EQ(QuietExitStatus("xmllint --noout " + Quote(copy)), 0) << name;
      } else if (endsWith(".odttf") && inputParts.count(name) == 0) {
        ++faces;
        EXPECT_EQ(SanitizerComplaint(output, name, dir.path()), "");
      }
    }
    EXPECT_GT(pages, 0);
  }
  EXPECT_GE(faces, static_cast<int>(recipes.size()));  // at least one face a recipe
}

// A face the system lacks, asked for with the simplified Chinese character
// set: the font mapper's CJK substitute is measured and embedded, the
// watermark is in the markup naming it, no character goes without a glyph,
// and the face passes the sanitizer.
TEST(XpsfilterPrep, ACjkSubstituteFaceIsEmbedded) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  if (!HaveTool("ots-sanitize")) GTEST_SKIP() << "ots-sanitize is not installed";
  if (!fs::exists("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc")) GTEST_SKIP() << "no CJK collection installed";
  TempDir dir;
  std::string ticket = ReadFile(SourceDir() / "examples" / "tickets" / "watermark.xml");
  ticket = WithWatermarkValue(ticket, "FontName", "SimSun");
  ticket = WithWatermarkValue(ticket, "SubData", "134");
  ticket = WithWatermarkValue(ticket, "Text", "\u8349\u7A3F");  // "draft"
  std::ofstream(dir / "ticket.xml") << ticket;
  const fs::path output = dir / "out.xps";
  std::string errors;
  ASSERT_EQ(RunPrep(dir / "ticket.xml", Sample("pages6.xps"), output, &errors), 0) << errors;
  EXPECT_EQ(errors, "");  // -q keeps warnings out; a failure would be here
  const std::string page = Part(output, "/Documents/1/Pages/1.fpage");
  std::smatch glyphs;
  ASSERT_TRUE(std::regex_search(page, glyphs,
                                std::regex("<Glyphs [^>]*FontUri=\"([^\"]+)\"[^>]*UnicodeString=\"\u8349\u7A3F\"")))
      << page.substr(0, 600);
  EXPECT_EQ(SanitizerComplaint(output, glyphs[1].str(), dir.path()), "");
  // Without -q: no warning of a face that cannot be used or lacks glyphs.
  const int raw = std::system((Quote(XpsfilterProgram()) + " --filters prep --printer " +
                               Quote(BuildDir() / "printers" / "standard") + " --ticket " +
                               Quote(dir / "ticket.xml") + " " + Quote(Sample("pages6.xps")) + " -o " +
                               Quote(dir / "again.xps") + " >/dev/null 2>" + Quote(dir / "said.txt"))
                                  .c_str());
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  const std::string said = ReadFile(dir / "said.txt");
  EXPECT_EQ(said.find("cannot be used"), std::string::npos) << said;
  EXPECT_EQ(said.find("has no glyphs"), std::string::npos) << said;
}

// A 16-bit grey PNG of 0x8080 as an opaque image watermark across the page's
// middle prints the grey of its 8-bit twin, 128.
TEST(XpsfilterPrep, ASixteenBitPngKeepsItsShade) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  if (!HaveTool("mutool")) GTEST_SKIP() << "mutool is not installed";
  TempDir dir;
  // 64 x 64 grey samples of 0x8080, 96 dpi.
  const std::string png(
      "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x00\x40\x00\x00\x00\x40\x10\x00\x00"
      "\x00\x00\xDF\x92\xF2\x41\x00\x00\x00\x09\x70\x48\x59\x73\x00\x00\x0E\xC4\x00\x00\x0E\xC4\x01\x95\x2B"
      "\x0E\x1B\x00\x00\x00\x39\x49\x44\x41\x54\x78\xDA\xED\xCE\x21\x01\x00\x00\x00\x02\x20\xA7\x3B\xDD\x19"
      "\x16\x58\x40\x7A\x16\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
      "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x81\x77\x60\x3F\x21\x00\xF1\x97\xCB\x07\x45\x00\x00\x00\x00"
      "\x49\x45\x4E\x44\xAE\x42\x60\x82",
      135);
  WriteBytes(dir / "grey16.png", png);
  std::string ticket = ReadFile(SourceDir() / "examples" / "tickets" / "watermark.xml");
  ticket = Replace(ticket, "ns0000:Transparent", "ns0000:Opaque");
  ticket = WithWatermarkValue(ticket, "Type", "Bitmap");
  ticket = WithWatermarkValue(ticket, "Filename", (dir / "grey16.png").string());
  ticket = WithWatermarkValue(ticket, "Scaling", "400");  // 256 units square
  std::ofstream(dir / "ticket.xml") << ticket;
  const fs::path output = dir / "out.xps";
  ASSERT_EQ(RunPrep(dir / "ticket.xml", Sample("pages6.xps"), output), 0);
  const std::vector<Grey> pages = RenderGrey(output, dir / "render", 48);
  ASSERT_FALSE(pages.empty());
  const Grey& first = pages[0];
  for (const auto& [dx, dy] : {std::pair{0, 0}, {-40, -40}, {40, 40}}) {
    EXPECT_NEAR(first.At(first.width / 2 + dx, first.height / 2 + dy), 128, 3) << dx << "," << dy;
  }
}

// A page moved 50 mm right and down, and one at twice its size: the footer
// (right, bottom, on a box) lies inside what the printer prints of the A4
// output page (16 units in from each edge), in output coordinates.
TEST(XpsfilterPrep, AShiftedPagesFooterStaysPrintable) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  if (!fs::exists(BuildDir() / "printers" / "standard" / "driver" / "3" / "lang64.so")) {
    GTEST_SKIP() << "the example language library is not built";
  }
  TempDir dir;
  std::string footer = ReadFile(SourceDir() / "examples" / "tickets" / "header-footer.xml");
  footer = Replace(footer, "ns0000:Center", "ns0000:Right");
  footer = Replace(footer, "ns0000:Transparent", "ns0000:Opaque");
  struct Row {
    const char* name;
    int scale, offset;  // percent, microns
  };
  const Row rows[] = {{"moved 50 mm", 100, 50000}, {"twice the size", 200, 0}, {"as it is", 100, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto integer = [](const char* name, int value) {
      return std::string("<psf:ScoredProperty name=\"psk:") + name + "\"><psf:Value xsi:type=\"xsd:integer\">" +
             std::to_string(value) + "</psf:Value></psf:ScoredProperty>";
    };
    const std::string scaling = "<psf:Feature name=\"psk:PageScaling\"><psf:Option name=\"psk:CustomSquare\">" +
                                integer("Scale", row.scale) + integer("OffsetWidth", row.offset) +
                                integer("OffsetHeight", row.offset) + "</psf:Option></psf:Feature>";
    std::ofstream(dir / "ticket.xml", std::ios::trunc) << Replace(footer, "</psf:PrintTicket>", scaling + "</psf:PrintTicket>");
    const fs::path output = dir / "out.xps";
    ASSERT_EQ(RunPrep(dir / "ticket.xml", Sample("pages6.xps"), output), 0);
    const std::string page = Part(output, "/Documents/1/Pages/1.fpage");
    std::smatch root, canvas, box;
    ASSERT_TRUE(std::regex_search(page, root, std::regex("<FixedPage[^>]* Width=\"([0-9.]+)\" Height=\"([0-9.]+)\"")));
    const float width = Number(root[1]), height = Number(root[2]);
    EXPECT_NEAR(width, 793.7f, 0.1f);
    ASSERT_TRUE(std::regex_search(
        page, canvas, std::regex("<Canvas RenderTransform=\"([-0-9.]+),0.000000,0.000000,([-0-9.]+),([-0-9.]+),([-0-9.]+)\"")));
    const float s = Number(canvas[1]), dx = Number(canvas[3]), dy = Number(canvas[4]);
    EXPECT_FLOAT_EQ(s, row.scale / 100.0f);
    // The footer's background box: the first Path of the last Canvas.
    ASSERT_TRUE(std::regex_search(
        page, box, std::regex("<Canvas><Path Data=\"M ([-0-9.]+),([-0-9.]+) L ([-0-9.]+),([-0-9.]+) ([-0-9.]+),([-0-9.]+) ")));
    const float left = s * Number(box[1]) + dx, bottom = s * Number(box[2]) + dy;
    const float top = s * Number(box[4]) + dy, right = s * Number(box[5]) + dx;
    const float margin = 4233 / 264.58f;
    EXPECT_GE(left, margin - 0.01f);
    EXPECT_GE(top, margin - 0.01f);
    EXPECT_LE(right, width - margin + 0.01f) << box[0];
    EXPECT_LE(bottom, height - margin + 0.01f) << box[0];
    // Right and bottom: against the printable area's corner.
    EXPECT_NEAR(right, width - margin, 0.05f) << box[0];
  }
}

// A page under one unit wide that the filter rewrites fails the job, with
// the one line the other filters give for it (exit status 4).
TEST(XpsfilterPrep, APageUnderOneUnitFailsTheJob) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  if (!HaveTool("zip") || !HaveTool("unzip")) GTEST_SKIP() << "zip or unzip is missing";
  TempDir dir;
  const fs::path narrow = ResizedPages(dir.path(), "Width=\"0.5\" Height=\"1122.56\"");
  std::ofstream(dir / "ticket.xml") << ReadFile(SourceDir() / "examples" / "tickets" / "watermark.xml");
  std::string errors;
  EXPECT_EQ(RunPrep(dir / "ticket.xml", narrow, dir / "out.xps", &errors), 4);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  EXPECT_NE(errors.find("/Documents/1/Pages/1.fpage: the page's Width or Height is shorter than one unit (1/96 inch) "
                        "or longer than 10 m"),
            std::string::npos)
      << errors;
  EXPECT_FALSE(fs::exists(dir / "out.xps"));
}

// A CustomSquare Scale of 0 or less is printed as if the ticket asked for no
// scaling, watermark and footer included, with one warning that says so.
TEST(XpsfilterPrep, ACustomScaleOfZeroOrLessPrintsUnscaled) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  if (!HaveTool("mutool")) GTEST_SKIP() << "mutool is not installed";
  if (!fs::exists(BuildDir() / "printers" / "standard" / "driver" / "3" / "lang64.so")) {
    GTEST_SKIP() << "the example language library is not built";
  }
  TempDir dir;
  const std::string ticket = ReadFile(Sample("prep-ticket.xml"));
  const std::string fit = "<psf:Option name=\"psk:FitApplicationMediaSizeToPageImageableSize\"/>";
  ASSERT_NE(ticket.find(fit), std::string::npos);
  // The example ticket with this scaling option: its pages, and what the job
  // said on stderr in *said.
  auto run = [&](const std::string& name, const std::string& option, std::string* said) {
    std::ofstream(dir / (name + ".xml")) << Replace(ticket, fit, option);
    const fs::path output = dir / (name + ".xps");
    const int raw = std::system((Quote(XpsfilterProgram()) + " --filters prep --printer " +
                                 Quote(BuildDir() / "printers" / "standard") + " --ticket " +
                                 Quote(dir / (name + ".xml")) + " " + Quote(Sample("sample.xps")) + " -o " +
                                 Quote(output) + " >/dev/null 2>" + Quote(dir / (name + ".txt")))
                                    .c_str());
    *said = ReadFile(dir / (name + ".txt"));
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << *said;
    return RenderGrey(output, dir / (name + "-render"));
  };
  std::string said;
  const std::vector<Grey> unscaled = run("none", "<psf:Option name=\"psk:None\"/>", &said);
  ASSERT_FALSE(unscaled.empty());
  // What is compared shows: the page, its watermark and its footer.
  EXPECT_GT(InkInLowerRightQuarter(unscaled[0]), 0);
  for (const std::string scale : {"0", "-50"}) {
    SCOPED_TRACE(scale);
    const std::vector<Grey> pages = run(
        "scale" + scale,
        "<psf:Option name=\"psk:CustomSquare\"><psf:ScoredProperty name=\"psk:Scale\"><psf:Value "
        "xsi:type=\"xsd:integer\">" + scale + "</psf:Value></psf:ScoredProperty></psf:Option>",
        &said);
    EXPECT_EQ(said, "xpsfilter: warning from pageprep: pages are not scaled: PageScaling CustomSquare's Scale of " +
                        scale + " percent cannot be used\n");
    ASSERT_EQ(pages.size(), unscaled.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      EXPECT_TRUE(pages[i].pixels == unscaled[i].pixels) << "page " << i + 1;
    }
  }
}

// A footer wider than its page is cut off at one end: one warning a job,
// naming the first page and the end; the recipe's footer says nothing.
TEST(XpsfilterPrep, AFooterWiderThanThePageIsSaid) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  if (!fs::exists(BuildDir() / "printers" / "standard" / "driver" / "3" / "lang64.so")) {
    GTEST_SKIP() << "the example language library is not built";
  }
  TempDir dir;
  const std::string footer = ReadFile(SourceDir() / "examples" / "tickets" / "header-footer.xml");
  auto integer = [](const char* name, int value) {
    return std::string("<psf:Property name=\"ns0000:") + name + "\"><psf:Value xsi:type=\"xsd:integer\">" +
           std::to_string(value) + "</psf:Value></psf:Property>";
  };
  // 40 points: date, time and user take some 1,000 units.
  const std::string large =
      "<psf:Property name=\"ns0000:PageHeaderFooterData\"><psf:Property name=\"ns0000:FontSettings\">"
      "<psf:Property name=\"ns0000:FontName\"><psf:Value xsi:type=\"xsd:string\">Arial</psf:Value></psf:Property>" +
      integer("FontCharSet", 1) + integer("FontItalicStyle", 0) + integer("FontBoldStyle", 0) +
      integer("FontUnderLine", 0) + integer("FontStruckOut", 0) + integer("FontSize", 40) + integer("FontColor", 0) +
      "</psf:Property></psf:Property></psf:PrintTicket>";
  struct Row {
    const char* name;
    std::string ticket;
    const char* end;  // the end said to be cut off; NULL: no warning
  };
  const Row rows[] = {
      {"the recipe", footer, nullptr},
      {"40 points, right", Replace(Replace(footer, "ns0000:Center", "ns0000:Right"), "</psf:PrintTicket>", large),
       "left"},
      {"40 points, centred", Replace(footer, "</psf:PrintTicket>", large), "right"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(dir / "ticket.xml", std::ios::trunc) << row.ticket;
    const int raw = std::system((Quote(XpsfilterProgram()) + " --filters prep --printer " +
                                 Quote(BuildDir() / "printers" / "standard") + " --ticket " +
                                 Quote(dir / "ticket.xml") + " " + Quote(Sample("pages6.xps")) + " -o " +
                                 Quote(dir / "out.xps") + " >/dev/null 2>" + Quote(dir / "said.txt"))
                                    .c_str());
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    const std::string said = ReadFile(dir / "said.txt");
    if (row.end == nullptr) {
      EXPECT_EQ(said, "");
      continue;
    }
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.rfind("xpsfilter: warning from pageprep: page 1's header/footer is ", 0), 0u) << said;
    EXPECT_NE(said.find(std::string("its ") + row.end + " end is cut off, there and on any later page like it"),
              std::string::npos)
        << said;
  }
}

// A copy of the standard example printer in `folder` whose job is
// submitted by `user`: its printer.ini, with the driver and the default
// ticket taken from where they are.
fs::path PrinterOfUser(const fs::path& folder, const std::string& user) {
  const fs::path standard = BuildDir() / "printers" / "standard";
  std::string ini = ReadFile(standard / "printer.ini");
  ini = Replace(ini, "DriverDirectory=driver", "DriverDirectory=" + (standard / "driver").string());
  ini = Replace(ini, "DefaultTicket=default-ticket.xml",
                "DefaultTicket=" + (standard / "default-ticket.xml").string());
  ini = Replace(ini, "UserName=alice", "UserName=" + user);
  fs::create_directories(folder);
  WriteBytes(folder / "printer.ini", ini);
  return folder;
}

// A user name with a character XML cannot hold (from the spooler, here the
// profile's job) is printed with U+FFFD in its place, with a warning, by the
// preparation filter alone and by the default chain: every page the job
// ends with is well-formed and the footer shows the rest of the name.
TEST(XpsfilterPrep, AUserNameAPageCannotHoldGivesWellFormedPages) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  if (!HaveTool("xmllint") || !HaveTool("unzip")) GTEST_SKIP() << "xmllint or unzip is missing";
  if (!fs::exists(BuildDir() / "printers" / "standard" / "driver" / "3" / "lang64.so")) {
    GTEST_SKIP() << "the example language library is not built";
  }
  TempDir dir;
  struct Row {
    const char* name;
    std::string user;
    const char* printed;  // the name's UnicodeString values after U+FFFD
    const char* replaced;
  };
  const Row rows[] = {
      {"a control character", "al\x01ice", "ice", "U+0001"},
      {"U+FFFE", "bo\xEF\xBF\xBE" "b", "b", "U+FFFE"},
  };
  const std::string ticket = ReadFile(SourceDir() / "examples" / "tickets" / "header-footer.xml");
  std::ofstream(dir / "ticket.xml") << Replace(ticket, "ns0000:Center", "ns0000:Left");
  for (const Row& row : rows) {
    for (const char* filters : {"prep", "layout,prep,finish,order"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + filters);
      const fs::path printer = PrinterOfUser(dir / "printer", row.user);
      const fs::path output = dir / "out.xps";
      const int raw = std::system((Quote(XpsfilterProgram()) + " --filters " + filters + " --printer " +
                                   Quote(printer) + " --ticket " + Quote(dir / "ticket.xml") + " " +
                                   Quote(Sample("pages6.xps")) + " -o " + Quote(output) + " >/dev/null 2>" +
                                   Quote(dir / "said.txt"))
                                      .c_str());
      const std::string said = ReadFile(dir / "said.txt");
      ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << said;
      EXPECT_NE(said.find(std::string("U+FFFD stands for ") + row.replaced + ", which a page cannot hold"),
                std::string::npos)
          << said;
      int pages = 0;
      for (const std::string& name : PartNames(output, dir.path())) {
        const std::string bytes = Part(output, name.c_str());
        if (bytes.find("<FixedPage") == std::string::npos) continue;
        ++pages;
        WriteBytes(dir / "page.xml", bytes);
        EXPECT_EQ(QuietExitStatus("xmllint --noout " + Quote(dir / "page.xml")), 0) << name;
        // The footer's characters, one Glyphs each: U+FFFD, then the rest.
        const size_t replacement = bytes.find("UnicodeString=\"\xEF\xBF\xBD\"");
        ASSERT_NE(replacement, std::string::npos) << name;
        EXPECT_NE(bytes.find(std::string("UnicodeString=\"") + row.printed[0] + "\"", replacement), std::string::npos);
      }
      EXPECT_EQ(pages, 6);
    }
  }
}

// A media of 20 m cannot be a page: the job fails with one line that says
// so (exit status 4), decorated or fitted.
TEST(XpsfilterPrep, AMediaOverTenMetresFailsTheJob) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  TempDir dir;
  const std::string media =
      "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:CustomMediaSize\"><psf:ScoredProperty "
      "name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">20000000</psf:Value></psf:ScoredProperty>"
      "<psf:ScoredProperty name=\"psk:MediaSizeHeight\"><psf:Value xsi:type=\"xsd:integer\">297000</psf:Value>"
      "</psf:ScoredProperty></psf:Option></psf:Feature>";
  const std::string watermark = ReadFile(SourceDir() / "examples" / "tickets" / "watermark.xml");
  const std::string fitted = JobTicket("<psf:Option name=\"psk:FitApplicationMediaSizeToPageMediaSize\"/>");
  for (const std::string& ticket : {watermark, fitted}) {
    std::ofstream(dir / "ticket.xml", std::ios::trunc) << Replace(ticket, "</psf:PrintTicket>", media + "</psf:PrintTicket>");
    std::string errors;
    EXPECT_EQ(RunPrep(dir / "ticket.xml", Sample("pages6.xps"), dir / "out.xps", &errors), 4);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find("the media size cannot be a page: a side is shorter than one unit (1/96 inch) or longer than 10 m"), std::string::npos) << errors;
  }
}

}  // namespace
