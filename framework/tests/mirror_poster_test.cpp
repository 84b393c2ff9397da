// Mirror, reverse and poster readers against hand-written tickets; removal
// of the N-up features, also from the job ticket the manager loads.
#include "fw/mirror_poster.h"

#include <gtest/gtest.h>
#include <pipeline/parts.h>
#include <standin/printers.h>

#include "fw/print_ticket_manager.h"
#include "support/feature_tickets.h"
#include <testsupport/print_schema_fixture.h>

namespace {

using namespace feature_test;

CMirrorInfo Mirror(int mirror, int reverse) {
  CMirrorInfo m;
  m.mirror = mirror;
  m.reverse = reverse;
  return m;
}

CPosterInfo Poster(LONG sheets, BYTE hide, int cut) {
  CPosterInfo p;
  p.sheetsPerPage = sheets;
  p.hideFlag = hide;
  p.cutOutLine = cut;
  return p;
}

TEST(MirrorTest, ReadsHandWrittenTickets) {
  testsupport::ComApartment apartment;
  struct Row {
    const char* name;
    std::u16string body;
    CMirrorInfo start;
    CMirrorInfo expected;
    HRESULT result;
  };
  auto mirror = [](const char16_t* option) { return Feature(u"K:PageMirrorImage", Option(option)); };
  auto reverse = [](const char16_t* option) { return Feature(u"P:PageReverseImage", Option(option)); };
  const Row rows[] = {
      {"nothing", u"", Mirror(2, 0), Mirror(2, 0), S_OK},
      {"width, reverse on", mirror(u"K:MirrorImageWidth") + reverse(u"P:On"), Mirror(2, 0), Mirror(0, 1), S_OK},
      {"none, reverse off", mirror(u"K:None") + reverse(u"P:Off"), Mirror(1, 1), Mirror(2, 0), S_OK},
      {"reverse with a public option name is left", reverse(u"K:On"), Mirror(2, 0), Mirror(2, 0), S_OK},
      {"mirror with a private option name is left", mirror(u"P:None"), Mirror(0, 0), Mirror(0, 0), S_OK},
      {"names differing in case are left", mirror(u"K:mirrorImageHeight") + reverse(u"P:on"), Mirror(2, 0),
       Mirror(2, 0), S_OK},
      {"a public reverse feature is not read", Feature(u"K:PageReverseImage", Option(u"P:On")), Mirror(2, 0),
       Mirror(2, 0), S_OK},
      {"an unnamed mirror option is not reported",
       u"<F:Feature name=\"K:PageMirrorImage\"><F:Option name=\"\"/></F:Feature>" + reverse(u"P:On"), Mirror(2, 0),
       Mirror(2, 1), S_OK},
      {"an unnamed reverse option is reported",
       mirror(u"K:MirrorImageHeight") + u"<F:Feature name=\"P:PageReverseImage\"><F:Option name=\"\"/></F:Feature>",
       Mirror(2, 0), Mirror(1, 0), E_INVALIDARG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CComPtr<IXMLDOMDocument2> dom = testsupport::LoadDom(Render(row.body));
    std::unique_ptr<CPrintTicketDocument> ticket = OpenTicket(dom);
    ASSERT_NE(nullptr, ticket);
    CMirrorInfo info = row.start;
    EXPECT_EQ(Hex(row.result), Hex(ReadPageMirrorImage(*ticket, &info)));
    EXPECT_EQ(Describe(row.expected), Describe(info));
    EXPECT_EQ(E_POINTER, ReadPageMirrorImage(*ticket, nullptr));
  }
}

TEST(PosterTest, ReadsHandWrittenTickets) {
  testsupport::ComApartment apartment;
  struct Row {
    const char* name;
    std::u16string body;
    CPosterInfo expected;
  };
  auto poster = [](const std::u16string& sheets, const std::u16string& cutOut = u"") {
    return Feature(u"K:PagePoster",
                   Option(u"K:Poster", sheets.empty() ? u"" : Scored(u"K:SheetsPerPage", IntegerValue(sheets))) +
                       (cutOut.empty() ? u"" : Feature(u"P:PagePrintCutOutLine", Option(cutOut))));
  };
  auto data = [](const std::u16string& hide) {
    return Property(u"P:PagePosterData", Property(u"P:HideFlag", IntegerValue(hide)));
  };
  const Row rows[] = {
      {"nothing", u"", Poster(0, 7, 1)},
      {"nine sheets, private cut-out on", poster(u"9", u"P:On"), Poster(9, 7, 1)},
      {"public cut-out on counts the same", poster(u"4", u"K:On"), Poster(4, 7, 1)},
      {"cut-out off", poster(u"4", u"P:Off"), Poster(4, 7, 0)},
      {"zero sheets", poster(u"0"), Poster(0, 7, 1)},
      {"negative sheets", poster(u"-4"), Poster(0, 7, 1)},
      {"no SheetsPerPage", poster(u""), Poster(0, 7, 1)},
      {"an unnamed cut-out option is not reported",
       Feature(u"K:PagePoster", Option(u"K:Poster", Scored(u"K:SheetsPerPage", IntegerValue(u"4"))) +
                                    u"<F:Feature name=\"P:PagePrintCutOutLine\"><F:Option name=\"\"/></F:Feature>"),
       Poster(4, 7, 1)},
      {"cut-out outside the poster is not read", poster(u"2") + Feature(u"P:PagePrintCutOutLine", Option(u"P:Off")),
       Poster(2, 7, 1)},
      {"HideFlag 257 keeps its low byte", data(u"257"), Poster(0, 1, 1)},
      {"HideFlag first in the ticket, outside its parent", Property(u"P:HideFlag", IntegerValue(u"3")) + data(u"4"),
       Poster(0, 3, 1)},
      {"HideFlag without PagePosterData is not read", Property(u"P:Other", Property(u"P:HideFlag", IntegerValue(u"3"))),
       Poster(0, 7, 1)},
      {"PagePosterData without HideFlag", Property(u"P:PagePosterData", u""), Poster(0, 7, 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CComPtr<IXMLDOMDocument2> dom = testsupport::LoadDom(Render(row.body));
    std::unique_ptr<CPrintTicketDocument> ticket = OpenTicket(dom);
    ASSERT_NE(nullptr, ticket);
    CPosterInfo info = Poster(5, 7, 1);
    EXPECT_EQ(S_OK, ReadPagePoster(*ticket, &info));
    EXPECT_EQ(Describe(row.expected), Describe(info));
    EXPECT_EQ(E_POINTER, ReadPagePoster(*ticket, nullptr));
  }
}

const std::u16string kJobNUp =
    Feature(u"K:JobNUpAllDocumentsContiguously",
            Option(u"", Scored(u"K:PagesPerSheet", ParameterRef(u"K:JobNUpAllDocumentsContiguouslyPagesPerSheet"))));
const std::u16string kJobNUpInit = ParameterInit(u"K:JobNUpAllDocumentsContiguouslyPagesPerSheet", u"4");
const std::u16string kDocumentNUp =
    Feature(u"K:DocumentNUp", Option(u"", Scored(u"K:PagesPerSheet", ParameterRef(u"K:DocumentNUpPagesPerSheet"))));
const std::u16string kDocumentNUpInit = ParameterInit(u"K:DocumentNUpPagesPerSheet", u"2");
const std::u16string kOther = Feature(u"K:PageColor", Option(u"K:Monochrome")) +
                              ParameterInit(u"K:JobCopiesAllDocuments", u"3") +
                              Feature(u"P:DocumentNUp", Option(u"P:Keep"));

TEST(RemoveNUpFeaturesTest, RemovesBothFeaturesWithTheirParametersAndNothingElse) {
  testsupport::ComApartment apartment;
  struct Row {
    const char* name;
    std::u16string body;
  };
  const Row rows[] = {
      {"neither", kOther},
      {"document N-up only", kDocumentNUp + kOther + kDocumentNUpInit},
      {"both, twice", kJobNUp + kDocumentNUp + kOther + kJobNUpInit + kDocumentNUpInit + kJobNUp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CComPtr<IXMLDOMDocument2> dom = testsupport::LoadDom(Render(row.body));
    std::unique_ptr<CPrintTicketDocument> ticket = OpenTicket(dom);
    ASSERT_NE(nullptr, ticket);
    EXPECT_EQ(S_OK, RemoveNUpFeatures(*ticket));
    CComPtr<IXMLDOMDocument2> expected = testsupport::LoadDom(Render(kOther));
    CComPtr<IXMLDOMElement> expectedRoot;
    CComPtr<IXMLDOMElement> root;
    ASSERT_EQ(S_OK, expected->get_documentElement(&expectedRoot));
    ASSERT_EQ(S_OK, dom->get_documentElement(&root));
    EXPECT_EQ(Narrow(testsupport::Describe(expectedRoot)), Narrow(testsupport::Describe(root)));
  }
}

TEST(RemoveNUpFeaturesTest, TheLoadedJobTicketHasNoNUp) {
  testsupport::ComApartment apartment;
  constexpr WCHAR kPrinter[] = u"N-up Removal Test Printer";
  StandinPrinter printer;
  printer.name = kPrinter;
  printer.mediaSizes = {{u"NorthAmericaLetter", 215900, 279400, 0, 0, 0, 0}};
  ASSERT_EQ(S_OK, StandinRegisterPrinter(printer));
  {
    CComPtr<IPrintReadStream> perUser;
    ASSERT_EQ(S_OK, pipeline::CreateReadStreamFactory(
                        pipeline::MemoryContent(Narrow(Render(kJobNUp + kOther + kJobNUpInit + kDocumentNUp))))
                        ->GetStream(&perUser));
    CPrintTicketManager manager;
    BSTR name = SysAllocString(kPrinter);
    EXPECT_EQ(S_OK, manager.Initialize(perUser, name));
    SysFreeString(name);
    IXMLDOMDocument2* job = nullptr;
    ASSERT_EQ(S_OK, manager.GetTicket(CPrintTicketManager::kSequenceLevel, &job));
    CComPtr<IXMLDOMDocument2> expected = testsupport::LoadDom(Render(kOther));
    CComPtr<IXMLDOMElement> expectedRoot;
    CComPtr<IXMLDOMElement> root;
    ASSERT_EQ(S_OK, expected->get_documentElement(&expectedRoot));
    ASSERT_EQ(S_OK, job->get_documentElement(&root));
    EXPECT_EQ(Narrow(testsupport::Describe(expectedRoot)), Narrow(testsupport::Describe(root)));
  }
  StandinUnregisterPrinter(kPrinter);
}

}  // namespace
