// The four streaming filter libraries chained on threads by the chain runner,
// carrying a long job through in order and releasing everything, and keeping
// a page's text as it came through every filter that rewrites it.
#include <pipeline/chain.h>
#include <pipeline/host.h>
#include <pipeline/parts.h>
#include <pipeline/testing.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <testsupport/filter_bag.h>

namespace {

using pipeline::JobBuilder;

std::u16string LibraryPath(const char* name) {
  const char* dir = std::getenv("XPS_BUILD_DIR");
  const std::string path = std::string(dir ? dir : "..") + "/filters/" + name + ".so";
  return std::u16string(path.begin(), path.end());
}

// Options that run the job through the named filters, in this order, into
// `sent`; the bag is the caller's to fill.
pipeline::ChainOptions ChainOver(JobBuilder& job, const std::vector<const char*>& names,
                                 std::shared_ptr<pipeline::ConsumerRecord>* sent) {
  static const std::map<std::string, CLSID> kClasses = {{"pagelayout", pipeline::CLSID_LayoutFilter},
                                                        {"pageprep", pipeline::CLSID_PrepFilter},
                                                        {"pagefinish", pipeline::CLSID_FinishFilter},
                                                        {"pageorder", pipeline::CLSID_OrderFilter}};
  pipeline::ChainOptions options;
  for (const char* name : names) options.filters.push_back({name, LibraryPath(name), kClasses.at(name), {}});
  options.source = job.Provider();
  *sent = std::make_shared<pipeline::ConsumerRecord>();
  options.sink = pipeline::CreateConsumer({.source = "sink", .record = *sent});
  options.bag = pipeline::CreatePropertyBag();
  return options;
}

using FilterChainTest = pipeline::PipelineTest;

TEST_F(FilterChainTest, FourFiltersCarryAThousandPagesInOrder) {
  JobBuilder job;
  job.Sequence().Document();
  for (int page = 0; page < 1000; ++page) job.Page();

  std::shared_ptr<pipeline::ConsumerRecord> sent;
  pipeline::ChainOptions options = ChainOver(job, {"pagelayout", "pageprep", "pagefinish", "pageorder"}, &sent);
  testsupport::FillFilterBag(options.bag);

  const pipeline::ChainResult result = pipeline::RunChain(options);
  EXPECT_EQ(result.hr, S_OK) << result.failedName;
  EXPECT_EQ(result.startResults, std::vector<HRESULT>(4, S_OK));
  for (const auto& controls : result.controls) {
    EXPECT_EQ(controls->Texts(), std::vector<std::string>{"FilterFinished"});
  }
  EXPECT_EQ(result.leakedFilters, std::vector<std::string>{});

  const std::vector<pipeline::SentPart> out = sent->Sent();
  ASSERT_EQ(out.size(), job.Parts().size());
  for (size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i].part.Get(), job.Parts()[i].Get()) << "part " << i << " out of order";
  }
  EXPECT_EQ(sent->CloseCount(), 1);
  sent->Clear();
}

// Tab, line feed and carriage return in an attribute value survive the
// layout filter's sheet, the preparation filter's scaling and the
// finisher's mirror: each writes them as character references, which read
// back as the characters themselves (standing as they are, a reader would
// turn them into blanks).
TEST_F(FilterChainTest, PageTextReadsBackTheSameAfterEveryRewrite) {
  const std::string text = "a&#9;b&#10;c&#13;&#10;d";
  JobBuilder job;
  job.Sequence()
      .Ticket(
          "<psf:PrintTicket version=\"1\" "
          "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
          "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
          "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
          "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><psf:Option><psf:ScoredProperty "
          "name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">2</psf:Value></psf:ScoredProperty>"
          "</psf:Option></psf:Feature>"
          "<psf:Feature name=\"psk:PageScaling\"><psf:Option name=\"psk:FitApplicationMediaSizeToPageImageableSize\"/>"
          "</psf:Feature>"
          "<psf:Feature name=\"psk:PageMirrorImage\"><psf:Option name=\"psk:MirrorImageWidth\"/></psf:Feature>"
          "</psf:PrintTicket>")
      .Document()
      .Page("<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\">"
            "<Glyphs OriginX=\"96\" OriginY=\"96\" FontRenderingEmSize=\"12\" FontUri=\"/f.ttf\" "
            "UnicodeString=\"" + text + "\"/></FixedPage>");

  std::shared_ptr<pipeline::ConsumerRecord> sent;
  pipeline::ChainOptions options = ChainOver(job, {"pagelayout", "pageprep", "pagefinish"}, &sent);
  testsupport::FillFilterBag(options.bag);
  const pipeline::ChainResult result = pipeline::RunChain(options);
  ASSERT_EQ(result.hr, S_OK) << result.failedName;

  std::vector<std::string> pages;
  for (const pipeline::SentPart& part : sent->Sent()) {
    if (part.call != "SendFixedPage") continue;
    std::string markup;
    ASSERT_EQ(pipeline::ReadAllContent(*pipeline::AsPipelinePart(part.part)->Content(), &markup), S_OK);
    pages.push_back(markup);
  }
  sent->Clear();
  ASSERT_EQ(pages.size(), 1u);
  // A sheet of the layout filter, scaled and mirrored.
  EXPECT_NE(pages[0].find("<Canvas"), std::string::npos) << pages[0];
  EXPECT_NE(pages[0].find("UnicodeString=\"" + text + "\""), std::string::npos) << pages[0];
}

// A printer whose default ticket, and a job whose ticket, name their
// keywords bare, without declaring the keywords namespace: the layout filter
// reads them as keywords and puts four pages on a sheet.
TEST_F(FilterChainTest, ABareKeywordTicketGetsItsFourUp) {
  const std::string framework =
      "<psf:PrintTicket version=\"1\" "
      "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";
  const std::string defaultTicket =
      framework +
      "<psf:Feature name=\"PageMediaSize\"><psf:Option name=\"NorthAmericaLetter\"><psf:ScoredProperty "
      "name=\"MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">215900</psf:Value></psf:ScoredProperty>"
      "<psf:ScoredProperty name=\"MediaSizeHeight\"><psf:Value xsi:type=\"xsd:integer\">279400</psf:Value>"
      "</psf:ScoredProperty></psf:Option></psf:Feature></psf:PrintTicket>";
  JobBuilder job;
  job.Sequence().Ticket(framework +
                        "<psf:Feature name=\"JobNUpAllDocumentsContiguously\"><psf:Option><psf:ScoredProperty "
                        "name=\"PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">4</psf:Value>"
                        "</psf:ScoredProperty></psf:Option></psf:Feature></psf:PrintTicket>");
  job.Document();
  for (int page = 0; page < 6; ++page) job.Page();

  std::shared_ptr<pipeline::ConsumerRecord> sent;
  pipeline::ChainOptions options = ChainOver(job, {"pagelayout"}, &sent);
  pipeline::AddStringProperty(options.bag, u"PrinterName", testsupport::TestPrinterName());
  CComPtr<IPrintReadStreamFactory> factory =
      pipeline::CreateReadStreamFactory(pipeline::MemoryContent(defaultTicket));
  pipeline::AddUnknownProperty(options.bag, u"PerUserPrintTicket", factory);
  const pipeline::ChainResult result = pipeline::RunChain(options);
  ASSERT_EQ(result.hr, S_OK) << result.failedName;
  int sheets = 0;
  for (const pipeline::SentPart& part : sent->Sent()) sheets += part.call == "SendFixedPage" ? 1 : 0;
  sent->Clear();
  EXPECT_EQ(sheets, 2);
}

}  // namespace
