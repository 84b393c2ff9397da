// The preparation filter driven by the pipeline host: which pages are
// rewritten, which parts get a scaling ticket, and the pages that go on
// unchanged.
#include <gtest/gtest.h>
#include <pipeline/testing.h>

#include <string>
#include <thread>

#include "preparation_filter.h"
#include "support/prep_rig.h"

namespace {

using namespace prep_test;
using testsupport::TraceCapture;

// Narrows UTF-16 text by keeping the low byte of each unit, which is exact for the ASCII tickets
// and pages built here.
std::string Bytes(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += static_cast<char>(c);
  return out;
}

// Reads all the content a sent part carries; anything that is not a pipeline part gives an empty
// string.
std::string ContentOf(IUnknown* part) {
  std::string bytes;
  if (pipeline::PipelinePart* view = pipeline::AsPipelinePart(part)) {
    pipeline::ReadAllContent(*view->Content(), &bytes);
  }
  return bytes;
}

// Returns the URI of the print ticket attached to a sent part. It is empty when the part is not a
// pipeline part or has no ticket.
std::string TicketUri(IUnknown* part) {
  pipeline::PipelinePart* view = pipeline::AsPipelinePart(part);
  if (view == nullptr || view->PrintTicket() == nullptr) return "";
  CComPtr<IPartPrintTicket> ticket = view->PrintTicket();
  return Narrow(pipeline::AsPipelinePart(ticket)->Uri());
}

// Filter harness: registers the test printers and puts the printer name and a per-user Letter
// ticket into the property bag before any job runs.
struct Rig : pipeline::FilterRig<CPreparationFilter> {
  explicit Rig(const WCHAR* printer = kPrinter) {
    RegisterTestPrinters();
    pipeline::AddStringProperty(bag, u"PrinterName", printer);
    CComPtr<IPrintReadStreamFactory> factory =
        pipeline::CreateReadStreamFactory(pipeline::MemoryContent(Bytes(Ticket(Letter()))));
    pipeline::AddUnknownProperty(bag, u"PerUserPrintTicket", factory);
  }
  // Initializes the filter with the job's provider and the rig's consumer. It then runs
  // StartOperation on its own thread, waits for it, and returns its HRESULT.
  HRESULT Run(const pipeline::JobBuilder& job) {
    CComPtr<IXpsDocumentProvider> provider = job.Provider();
    EXPECT_EQ(Initialize(provider, consumer), S_OK);
    HRESULT result = E_UNEXPECTED;
    std::thread([&] { result = filter->StartOperation(); }).join();
    return result;
  }
  // Lists the parts the filter passed to the named consumer call, in the order they were sent.
  std::vector<IUnknown*> Sent(const std::string& call) const {
    std::vector<IUnknown*> parts;
    for (const pipeline::SentPart& part : sent->Sent()) {
      if (part.call == call) parts.push_back(part.part);
    }
    return parts;
  }
};

// A Letter-sized page, 816 by 1056 units, with a single path.
const std::string kPage =
    "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\"><Path "
    "Data=\"M 0,0 L 10,10\"/></FixedPage>";

// Builds a ticket that selects the given PageScaling option.
std::string Scaling(const std::u16string& option) {
  return Bytes(Ticket(Feature(u"K:PageScaling", Option(option))));
}
// Builds a ticket that turns on CorrectFixedPageSize in the scaling data. As the table shows, this
// alone gets a page rewritten.
std::string CorrectSize() {
  return Bytes(Ticket(Property(u"P:PageScalingData", Property(u"P:CorrectFixedPageSize", Str(u"On")))));
}

class PreparationFilter : public pipeline::PipelineTest {};

// Each row runs a one-page job. A ticket added right after Sequence() goes to the sequence, and
// one added right after Page() goes to that page.
TEST_F(PreparationFilter, PageDecisionTable) {
  struct Row {
    const char* name;
    const WCHAR* printer;
    std::string jobTicket;   // empty: none
    std::string pageTicket;  // empty: none
    bool rewritten;
    const char* sequenceTicket;  // tag of the sequence's new ticket, or ""
    const char* pageTicketTag;   // tag of the page's new ticket, or ""
  };
  const Row rows[] = {
      {"nothing to do", kPrinter, "", "", false, "", ""},
      {"nothing to do with a page ticket", kPrinter, "", Bytes(Ticket(u"")), false, "", ""},
      {"CorrectFixedPageSize on the page", kPrinter, "", CorrectSize(), true, "", "/PT_SC_"},
      {"scaling from the job only", kPrinter, Scaling(u"K:FitApplicationMediaSizeToPageImageableSize"), "", true,
       "/PT_SC_JOB_", ""},
      {"a job ticket without scaling gets none", kPrinter, Bytes(Ticket(u"")), "", false, "", ""},
      // The media size stands in for the imageable area the printer does
      // not report: the page is fitted to it.
      {"no imageable size: scaled to the media", kPrinterWithoutArea, "",
       Scaling(u"K:FitApplicationMediaSizeToPageImageableSize"), true, "", "/PT_SC_"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(row.printer);
    pipeline::JobBuilder job;
    job.Sequence();
    if (!row.jobTicket.empty()) job.Ticket(row.jobTicket);
    job.Document().Page(kPage);
    if (!row.pageTicket.empty()) job.Ticket(row.pageTicket);
    ASSERT_EQ(rig.Run(job), S_OK);
    const std::vector<IUnknown*> pages = rig.Sent("SendFixedPage");
    ASSERT_EQ(pages.size(), 1u);
    const std::string content = ContentOf(pages[0]);
    // A rewritten page gets the 816.01 by 1056.01 size texts of the Letter ticket and its content
    // wrapped in a Canvas that closes just before the page ends. Any other page must come out byte
    // for byte as sent.
    if (row.rewritten) {
      EXPECT_NE(content.find("Width=\"816.01\" Height=\"1056.01\"><Canvas RenderTransform="), std::string::npos)
          << content;
      EXPECT_NE(content.find("</Canvas>\n</FixedPage>\n"), std::string::npos) << content;
    } else {
      EXPECT_EQ(content, kPage);
    }
    const std::vector<IUnknown*> sequences = rig.Sent("SendFixedDocumentSequence");
    ASSERT_EQ(sequences.size(), 1u);
    // rfind at position 0 checks that the URI starts with the expected tag. An empty tag always
    // matches, so the next check covers rows where a job ticket was given but no new one is
    // expected.
    EXPECT_EQ(TicketUri(sequences[0]).rfind(row.sequenceTicket, 0), 0u) << TicketUri(sequences[0]);
    if (std::string(row.sequenceTicket).empty() && !row.jobTicket.empty()) {
      EXPECT_EQ(TicketUri(sequences[0]).find("/PT_SC"), std::string::npos);
    }
    const std::string pageTicket = TicketUri(pages[0]);
    // Scaling tickets carry /PT_SC_; a page with none expected must not have one.
    if (std::string(row.pageTicketTag).empty()) {
      EXPECT_EQ(pageTicket.find("/PT_SC"), std::string::npos) << pageTicket;
    } else {
      EXPECT_EQ(pageTicket.rfind(row.pageTicketTag, 0), 0u) << pageTicket;
    }
  }
}

// Each processing hook rejects a null part with E_POINTER.
TEST_F(PreparationFilter, HooksRefuseNullParts) {
  Rig rig;
  EXPECT_EQ(rig.filter->ProcessFixedPage(nullptr), E_POINTER);
  EXPECT_EQ(rig.filter->ProcessFixedDocument(nullptr), E_POINTER);
  EXPECT_EQ(rig.filter->ProcessFixedDocumentSequence(nullptr), E_POINTER);
}

}  // namespace

namespace {

// A decoration whose front markup names the watermark text it was made
// with, and whose preparation fails when told.
class NamedDecoration : public CPageDecoration {
 public:
  // Test decoration whose Render adds one element to the markup document. A watermark names it wm-
  // plus the chosen text, and anything else names it footer, so a page's content shows which
  // settings it used.
  NamedDecoration(const CDecorationSettings& settings, bool failPrepare)
      : CPageDecoration(settings), failPrepare_(failPrepare) {}
  HRESULT Render(float, float, float, float, float, float) override {
    const std::u16string name = settings.kindFlag == CDecorationSettings::kWatermark
                                    ? u"wm-" + settings.chosen.Text
                                    : std::u16string(u"footer");
    BSTR tag = SysAllocString(name.c_str());
    const HRESULT hr = markupDocument->createElement(tag, &frontElement);
    SysFreeString(tag);
    return hr;
  }
  // Fails preparation when told to, which models a decoration that cannot be prepared.
  HRESULT Prepare(IXpsDocumentConsumer*, IFixedPage*, CResourcePartCache*) override {
    return failPrepare_ ? E_FAIL : S_OK;
  }

 private:
  bool failPrepare_;
};

// Read when MakeWatermark runs, so it is set before each job starts and reset at the end of the
// test for later tests.
bool g_failWatermarkPreparation = false;
CPageDecoration* MakeWatermark(const CDecorationSettings& s) {
  return new NamedDecoration(s, g_failWatermarkPreparation);
}
CPageDecoration* MakeFooter(const CDecorationSettings& s) { return new NamedDecoration(s, false); }

// Turns the watermark on with custom settings: one set with the text first and one with the text
// other. It also turns on a custom header/footer, so both makers are used on every page.
std::string WatermarkTicket() {
  auto set = [](const std::u16string& name, const std::u16string& text) {
    return Property(u"P:" + name, Property(u"P:ID", Int(u"1")) + Property(u"P:Type", Str(u"Text")) +
                                      Property(u"P:PostionX", Int(u"0")) + Property(u"P:PostionY", Int(u"0")) +
                                      Property(u"P:FontColor", Int(u"0")) + Property(u"P:FontSize", Int(u"20")) +
                                      Property(u"P:Text", Str(text)));
  };
  return Bytes(Ticket(
      Feature(u"K:PageWatermark", Option(u"K:On") + Feature(u"P:CustomSettings", Option(u"P:On"))) +
      Property(u"P:PageWatermarkData", set(u"CustomWatermarkSettingsFirst", u"first") +
                                           set(u"CustomWatermarkSettingsOther", u"other")) +
      Feature(u"P:PageHeaderFooter", Option(u"P:On") + Feature(u"P:IDPrint", Option(u"P:Custom"))) +
      Property(u"P:PageHeaderFooterData", Property(u"P:IDPrintCustomName", Str(u"me")))));
}

// A page left at its size (PageScaling None) that is larger than the
// ticket's Letter media is cut off by it: one warning a job, naming the first
// such page.
TEST_F(PreparationFilter, APageCutOffByItsMediaIsSaidOnceAJob) {
  // An A3-sized page of 1122.5 by 1587.4 units, larger than the Letter media in both directions.
  const std::string a3 =
      "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"1122.5\" Height=\"1587.4\"><Path "
      "Data=\"M 0,0 L 10,10\"/></FixedPage>";
  TraceCapture warnings;
  Rig rig;
  pipeline::JobBuilder job;
  // Pages 2 and 4 both overflow the media, but only one warning is expected, and it names page 2.
  job.Sequence().Ticket(CorrectSize()).Document().Page(kPage).Page(a3).Page(kPage).Page(a3);
  ASSERT_EQ(rig.Run(job), S_OK);
  ASSERT_EQ(rig.Sent("SendFixedPage").size(), 4u);
  const std::vector<StandinTraceMessage> said = warnings.Take();
  // Taken() shows every captured message when the count is wrong.
  ASSERT_EQ(said.size(), 1u) << warnings.Taken();
  EXPECT_EQ(said[0].number, 217);
  EXPECT_EQ(Narrow(said[0].text),
            "page 2 does not fit on its output page: what lies beyond the media's edges is cut off, there and on any "
            "later page like it; PageScaling FitApplicationMediaSizeToPageMediaSize or "
            "FitApplicationMediaSizeToPageImageableSize fits pages to the media");
}

// A page whose ContentBox has no area is clipped to nothing: one warning a
// job, naming that page (not the page another warning names); a box of four
// zeros counts as none.
TEST_F(PreparationFilter, AContentBoxWithoutAreaIsSaidOfItsPage) {
  // Builds a page of the given size with an optional ContentBox; an empty box string leaves the
  // attribute out.
  auto page = [](const std::string& size, const std::string& box) {
    return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" " + size +
           (box.empty() ? "" : " ContentBox=\"" + box + "\"") + "><Path Data=\"M 0,0 L 10,10\"/></FixedPage>";
  };
  const std::string letter = "Width=\"816\" Height=\"1056\"";
  TraceCapture warnings;
  Rig rig;
  pipeline::JobBuilder job;
  // Page 1's box of four zeros counts as none and is not warned about. Page 2 gets the size
  // warning and page 3's zero width gets the area warning. Page 4's negative width adds no second
  // area warning, and page 5's box has area.
  job.Sequence().Ticket(CorrectSize()).Document()
      .Page(page(letter, "0,0,0,0"))
      .Page(page("Width=\"1122.5\" Height=\"1587.4\"", ""))
      .Page(page(letter, "10,10,0,500"))
      .Page(page(letter, "10,10,-100,500"))
      .Page(page(letter, "10,10,100,500"));
  ASSERT_EQ(rig.Run(job), S_OK);
  ASSERT_EQ(rig.Sent("SendFixedPage").size(), 5u);
  const std::vector<StandinTraceMessage> said = warnings.Take();
  ASSERT_EQ(said.size(), 2u) << warnings.Taken();
  EXPECT_EQ(said[0].number, 217);
  EXPECT_EQ(Narrow(said[0].text).rfind("page 2 does not fit", 0), 0u);
  EXPECT_EQ(said[1].number, 220);
  EXPECT_EQ(Narrow(said[1].text),
            "page 3's ContentBox 10,10,0,500 has no area: the page is clipped to it, so nothing of it is printed, "
            "its watermark and header/footer included, there and on any later page like it");
}

// The job's first page alone takes the first-page settings, also when a
// second document follows; a watermark whose preparation fails is dropped
// and the page is still rewritten with the rest.
TEST_F(PreparationFilter, DecorationsAcrossDocuments) {
  // Each row lists, per page, the decoration elements expected right before the page's closing
  // tags.
  struct Row {
    const char* name;
    bool failWatermark;
    std::vector<std::string> marks;  // per page, in order
  };
  const Row rows[] = {
      {"first page of the job only", false, {"<wm-first/><footer/>", "<wm-other/><footer/>", "<wm-other/><footer/>"}},
      {"a watermark that cannot be prepared", true, {"<footer/>", "<footer/>", "<footer/>"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_failWatermarkPreparation = row.failWatermark;
    Rig rig;
    // Decorations come from these makers; the middle slot is left empty.
    rig.filter->decorationMakers = {MakeWatermark, nullptr, MakeFooter};
    pipeline::JobBuilder job;
    // Two documents, with two pages and then one, so only page 1 of the whole job takes the
    // first-page settings.
    job.Sequence().Ticket(WatermarkTicket()).Document().Page(kPage).Page(kPage).Document().Page(kPage);
    ASSERT_EQ(rig.Run(job), S_OK);
    const std::vector<IUnknown*> pages = rig.Sent("SendFixedPage");
    ASSERT_EQ(pages.size(), row.marks.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      const std::string content = ContentOf(pages[i]);
      // The marks must sit immediately before the closing Canvas and FixedPage tags, in the order
      // rendered.
      EXPECT_NE(content.find(row.marks[i] + "</Canvas>\n</FixedPage>"), std::string::npos)
          << "page " << i + 1 << ": " << content;
    }
  }
  // Reset so later tests get a watermark whose preparation succeeds.
  g_failWatermarkPreparation = false;
}

}  // namespace
