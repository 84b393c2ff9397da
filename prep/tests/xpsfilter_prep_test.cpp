// End to end: the sample job and ghostscript's XPS output of a PDF through
// xpsfilter with only the preparation filter, on the standard example
// printer, for every scaling option: each output renders in mutool and opens
// in xpstopng, and a page scaled to half its size leaves the lower right
// quarter of the sheet blank. Decorations show whatever the page's size
// against the media and on a printer without an imageable area, and a
// decoration whose values cannot be drawn leaves the job and the other one.
#include <regex>

#include <testsupport/package_test_util.h>

namespace {

using namespace package_test;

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
  const fs::path printer = SourceDir() / "examples" / "printers" / "standard";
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
  const fs::path printer = SourceDir() / "examples" / "printers" / "standard";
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
  const fs::path printer = SourceDir() / "examples" / "printers" / "standard";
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
  const fs::path printer = SourceDir() / "examples" / "printers" / "standard";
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

}  // namespace
