// End to end: the six-page sample through xpsfilter with only the order
// filter and a booklet ticket comes out as one eight-page booklet whose two
// pad pages are blank and as large as the first page; mutool and xpstopng
// open the result.
#include <regex>

#include <testsupport/package_test_util.h>

namespace {

using namespace testsupport;

std::string BookletTicket(const std::string& option) {
  return "<psf:PrintTicket version=\"1\" "
         "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
         "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
         "xmlns:ns0000=\"http://schemas.xpsdriver.invalid/tqv/printing/2006/11/printschemakeywords\">"
         "<psf:Feature name=\"psk:JobBindAllDocuments\"><psf:Option name=\"" +
         option +
         "\"/></psf:Feature>"
         "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:TwoSidedShortEdge\"/>"
         "</psf:Feature></psf:PrintTicket>";
}

// The page sources of the fixed document, in order.
std::vector<std::string> PageSources(const fs::path& xps) {
  const std::string document = Part(xps, "/Documents/1/FixedDocument.fdoc");
  std::vector<std::string> sources;
  const std::regex source("Source=\"([^\"]+)\"");
  for (std::sregex_iterator it(document.begin(), document.end(), source), end; it != end; ++it)
    sources.push_back((*it)[1]);
  return sources;
}

// One page rendered as a grey map: its size and whether every pixel is white.
struct Raster {
  std::string size;
  bool blank = false;
};

std::vector<Raster> RenderGrey(const fs::path& xps, const fs::path& folder) {
  fs::create_directories(folder);
  std::vector<Raster> pages;
  if (QuietExitStatus("mutool draw -q -r 20 -o " + Quote(folder / "%d.pgm") + " " + Quote(xps)) != 0) return pages;
  for (int n = 1; fs::exists(folder / (std::to_string(n) + ".pgm")); ++n) {
    // "P5\n<width> <height>\n255\n" then one byte a pixel.
    const std::string bytes = ReadFile(folder / (std::to_string(n) + ".pgm"));
    std::istringstream header(bytes);
    std::string magic, width, height, depth;
    header >> magic >> width >> height >> depth;
    const size_t pixels = static_cast<size_t>(header.tellg()) + 1;
    Raster page;
    page.size = width + "x" + height;
    page.blank = pixels < bytes.size() && bytes.find_first_not_of('\xFF', pixels) == std::string::npos;
    pages.push_back(page);
  }
  return pages;
}

TEST(XpsfilterBooklet, SixPagesBecomeAnEightPageBooklet) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageorder"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  const fs::path input = Sample("pages6.xps");
  // The pads are copies of the first page's root with nothing inside.
  const std::string firstPage = Part(input, "/Documents/1/Pages/1.fpage");
  const size_t root = firstPage.find("<FixedPage");
  ASSERT_NE(root, std::string::npos);
  const std::string padRoot = firstPage.substr(root, firstPage.find('>', root) - root) + "/>";
  const std::string padMarkup = "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + padRoot;

  struct Row {
    const char* option;
    std::vector<std::string> order;  // "P" for a pad
  };
  const Row rows[] = {
      {"psk:Booklet", {"P", "1", "2", "P", "6", "3", "4", "5"}},
      {"ns0000:BookletReverseFlip", {"1", "P", "P", "2", "3", "6", "5", "4"}},
  };
  for (const Row& row : rows) {
    TempDir dir;
    std::ofstream(dir / "ticket.xml") << BookletTicket(row.option);
    const fs::path output = dir / "out.xps";
    ASSERT_EQ(QuietExitStatus(Quote(XpsfilterProgram()) + " -q --filters order --ticket " + Quote(dir / "ticket.xml") +
                              " " + Quote(input) + " -o " + Quote(output)),
              0)
        << row.option;

    std::vector<std::string> order;
    for (const std::string& source : PageSources(output)) {
      int page = 0;
      if (source.rfind("/Pad_page_", 0) == 0) {
        order.push_back("P");
        EXPECT_EQ(Part(output, source.c_str()), padMarkup) << row.option;
      } else if (std::sscanf(source.c_str(), "/Documents/1/Pages/%d.fpage", &page) == 1) {
        order.push_back(std::to_string(page));
      } else {
        order.push_back(source);
      }
    }
    EXPECT_EQ(order, row.order) << row.option;

    if (HaveTool("mutool")) {
      const std::vector<Raster> pages = RenderGrey(output, dir / "grey");
      ASSERT_EQ(pages.size(), row.order.size()) << row.option;
      for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i].blank, row.order[i] == "P") << row.option << " page " << i + 1;
        EXPECT_EQ(pages[i].size, pages[0].size) << row.option << " page " << i + 1;
      }
    }
    if (HaveTool("xpstopng")) {
      EXPECT_EQ(QuietExitStatus("xpstopng " + Quote(output) + " " + Quote(dir / "png")), 0) << row.option;
      EXPECT_TRUE(fs::exists(dir / "png-8.png")) << row.option;
    }
  }
}

}  // namespace
