// Every feature reader over one realistic ticket, and over its variants:
// other prefixes, a private namespace the reader does not know, features
// absent, sub-properties outside their parent, texts differing in case and
// values out of range.
#include <gtest/gtest.h>
#include <standin/runtime.h>

#include <functional>

#include "support/feature_tickets.h"
#include <testsupport/print_schema_fixture.h>

namespace {

using namespace feature_test;

// A job as the driver's user interface leaves it: booklet binding with a
// gutter parameter, divided into sets, manual short-edge duplex, a custom
// media size through parameters, landscape, every private data property
// (the input-bin data too, which none of these readers takes), mirror,
// reverse and a poster with cut-out lines.
std::u16string RealisticBody() {
  return Feature(u"K:JobBindAllDocuments",
                 Option(u"K:Booklet", Scored(u"K:BindingGutter", ParameterRef(u"K:JobBindAllDocumentsGutter")) +
                                          Scored(u"P:DependOnDuplex", StringValue(u"False"))) +
                     Property(u"P:BindingOptionControl", StringValue(u"Off")) +
                     Feature(u"P:BindingGutterControl", Option(u"P:On")) +
                     Feature(u"P:BindingUnit", Option(u"P:inches")) +
                     Feature(u"P:BookletPrintingMethod", Option(u"P:DivideIntoSets"))) +
         ParameterInit(u"K:JobBindAllDocumentsGutter", u"7000") + ParameterInit(u"P:JobBindBookletDivideSheets", u"5") +
         Feature(u"K:JobDuplexAllDocumentsContiguously",
                 Option(u"K:TwoSidedShortEdge", Scored(u"K:DuplexMode", StringValue(u"Manual")))) +
         Property(u"P:JobDuplexData", Property(u"P:TraySeparationMode", StringValue(u"DuplexPrintFirstPaper")) +
                                          Property(u"P:DuplexModeSubData", StringValue(u"Manual"))) +
         Feature(u"K:PageMediaSize",
                 Option(u"K:CustomMediaSize",
                        Scored(u"K:MediaSizeWidth", ParameterRef(u"K:PageMediaSizeMediaSizeWidth")) +
                            Scored(u"K:MediaSizeHeight", ParameterRef(u"K:PageMediaSizeMediaSizeHeight")))) +
         ParameterInit(u"K:PageMediaSizeMediaSizeWidth", u"100000") +
         ParameterInit(u"K:PageMediaSizeMediaSizeHeight", u"148000") +
         Feature(u"K:PageOrientation", Option(u"K:Landscape")) +
         Property(u"P:PageMediaSizeData", Property(u"P:CustomUnitType", StringValue(u"inch")) +
                                              Property(u"P:TransverseMode", StringValue(u"On")) +
                                              Property(u"P:ThicknessType", StringValue(u"Thick")) +
                                              Property(u"P:UseFixedMargin", StringValue(u"On")) +
                                              Property(u"P:DocMarginLeft", IntegerValue(u"1000")) +
                                              Property(u"P:DocMarginRight", IntegerValue(u"2000")) +
                                              Property(u"P:DocMarginTop", IntegerValue(u"3000")) +
                                              Property(u"P:DocMarginBottom", IntegerValue(u"4000")) +
                                              Property(u"P:OutMarginLeft", IntegerValue(u"500")) +
                                              Property(u"P:OutMarginRight", IntegerValue(u"600")) +
                                              Property(u"P:OutMarginTop", IntegerValue(u"700")) +
                                              Property(u"P:OutMarginBottom", IntegerValue(u"800")) +
                                              Property(u"P:CustomPaperTemp", IntegerValue(u"300"))) +
         Property(u"P:JobInfoData", Property(u"P:DefaultUserName", StringValue(u"alice")) +
                                        Property(u"P:ComputerName", StringValue(u"WS-07")) +
                                        Property(u"P:CodePage", IntegerValue(u"932"))) +
         Property(u"P:JobSettingData", Property(u"P:SeparateTrayMode", StringValue(u"On")) +
                                           Property(u"P:DivideCondition", StringValue(u"Dept A")) +
                                           Property(u"P:BandingPortraitFlag", IntegerValue(u"1")) +
                                           Property(u"P:BandingPortraitSize", IntegerValue(u"64")) +
                                           Property(u"P:BandingLandscapeFlag", IntegerValue(u"0")) +
                                           Property(u"P:BandingLandscapeSize", IntegerValue(u"128"))) +
         Property(u"P:JobSecretFunctionData", Property(u"P:HalftoneReduction", StringValue(u"On")) +
                                                  Property(u"P:DraftMode", StringValue(u"Off"))) +
         Feature(u"K:PageMirrorImage", Option(u"K:MirrorImageHeight")) +
         Feature(u"P:PageReverseImage", Option(u"P:On")) +
         Feature(u"K:PagePoster", Option(u"K:Poster", Scored(u"K:SheetsPerPage", IntegerValue(u"4"))) +
                                      Feature(u"P:PagePrintCutOutLine", Option(u"P:On"))) +
         Property(u"P:PagePosterData", Property(u"P:HideFlag", IntegerValue(u"1"))) +
         Property(u"P:PageInputBinData", Property(u"P:SecondBinData", StringValue(u"InvalidSecondBinData")));
}

// The records of the realistic ticket, written down from the ticket.
AllRecords RealisticRecords() {
  AllRecords r;
  r.media = {u"CustomMediaSize", 0, 100000, 148000, 0, 1, 1, 1, 1, {1000, 2000, 3000, 4000, 500, 600, 700, 800}, 300};
  r.job = {u"alice", u"WS-07", 932, 1, u"Dept A", {1, 64, 0, 128}, 1, 0};
  r.duplex.found = 0;
  r.duplex.kind = CDuplexInfo::kShortEdgeManual;
  r.duplex.duplexMode = CDuplexInfo::kModeManual;
  r.duplex.traySeparation = 1;
  r.duplex.modeSubData = CDuplexInfo::kModeManual;
  r.binding.found = 0;
  r.binding.kind = CBindingInfo::kBooklet;
  r.binding.gutter = 7000;
  r.binding.gutterControl = 1;
  r.binding.unit = 1;
  r.binding.dependOnDuplex = 0;
  r.binding.optionControl = 0;
  r.binding.printingMethod = 1;
  r.binding.divideSheets = 5;
  r.mirror.mirror = CMirrorInfo::kMirrorHeight;
  r.mirror.reverse = 1;
  r.poster.sheetsPerPage = 4;
  r.poster.hideFlag = 1;
  r.poster.cutOutLine = 1;
  return r;
}

// Moves an element (given by its opening text up to its closing text) to the
// start of the body.
std::u16string MoveToFront(const std::u16string& body, const std::u16string& element) {
  const size_t at = body.find(element);
  EXPECT_NE(std::u16string::npos, at) << Narrow(element);
  if (at == std::u16string::npos) return body;
  std::u16string rest = body;
  rest.erase(at, element.size());
  return element + rest;
}

// Removes an element, or a whole run of text.
std::u16string Remove(const std::u16string& body, const std::u16string& element) { return Replace(body, element, u""); }

struct Variant {
  const char* name;
  std::function<std::u16string()> ticket;
  std::function<void(AllRecords&)> adjust;  // from the realistic records
};

TEST(FeatureReadersTest, RealisticTicketAndItsVariants) {
  testsupport::ComApartment apartment;
  const std::u16string body = RealisticBody();
  const Variant variants[] = {
      {"as written", [&] { return Render(body); }, [](AllRecords&) {}},
      {"renamed prefixes",
       [&] {
         Prefixes other;
         other.framework = u"f";
         other.keywords = u"kw";
         other.privateName = u"drv";
         return Render(body, other);
       },
       [](AllRecords&) {}},
      {"private namespace the reader does not know",
       [&] {
         Prefixes other;
         other.privateUri = u"http://example.com/another-driver/keywords";
         return Render(body, other);
       },
       [](AllRecords& r) {
         // Every private name stays unmatched: only public settings are read.
         const AllRecords defaults;
         r.media.customUnitType = 0;
         r.media.transverseMode = 0;
         r.media.thicknessType = 0;
         r.media.useFixedMargin = 0;
         r.media.margins = defaults.media.margins;
         r.media.customPaperTemp = 256;
         r.mediaResult = S_PARTIAL_FEATURE;
         r.job = defaults.job;
         r.duplex.traySeparation = 0;
         r.duplex.modeSubData = 0;
         r.binding.dependOnDuplex = 1;
         r.binding.gutterControl = 0;
         r.binding.unit = 0;
         r.binding.optionControl = 1;
         r.binding.printingMethod = 0;
         r.binding.divideSheets = 10;
         r.mirror.reverse = 0;
         r.poster.hideFlag = 0;
         r.poster.cutOutLine = 0;
       }},
      {"features absent", [] { return Render(u""); },
       [](AllRecords& r) {
         r = AllRecords();
         r.mediaResult = S_PARTIAL_FEATURE;
       }},
      {"sub-properties first in the ticket, outside their parents",
       [&] {
         std::u16string moved = body;
         for (const std::u16string& element :
              {Property(u"P:TransverseMode", StringValue(u"On")),
               Property(u"P:DivideCondition", StringValue(u"Dept A")),
               Property(u"P:DuplexModeSubData", StringValue(u"Manual")), Property(u"P:HideFlag", IntegerValue(u"1"))}) {
           moved = MoveToFront(moved, element);
         }
         return Render(moved);
       },
       [](AllRecords&) {}},
      {"a stray sub-property stands before the one in its parent",
       [&] {
         return Render(Property(u"P:Other", Property(u"P:CodePage", IntegerValue(u"1250")) +
                                                Property(u"P:TransverseMode", StringValue(u"Off"))) +
                       body);
       },
       [](AllRecords& r) {
         r.job.codePage = 1250;
         r.media.transverseMode = 0;
       }},
      {"sub-properties without their parents are not read",
       [&] {
         std::u16string moved = body;
         for (const char16_t* parent : {u"P:JobSettingData", u"P:PagePosterData", u"P:JobDuplexData"}) {
           moved = Replace(moved, std::u16string(u"<F:Property name=\"") + parent + u"\">",
                           u"<F:Property name=\"P:Elsewhere\">");
         }
         return Render(moved);
       },
       [](AllRecords& r) {
         const JobRecord defaults;
         r.job.separateTrayMode = 0;
         r.job.divideCondition = u"";
         r.job.banding = defaults.banding;
         r.duplex.traySeparation = 0;
         r.duplex.modeSubData = 0;
         r.poster.hideFlag = 0;
       }},
      {"texts differing in case",
       [&] {
         std::u16string cased = body;
         for (const char16_t* text :
              {u">inch<", u">On<", u">Thick<", u">Off<", u">Manual<", u">False<", u">DuplexPrintFirstPaper<", u"P:On\"",
               u"P:inches\"", u"P:DivideIntoSets\"", u"K:Landscape\"", u"K:MirrorImageHeight\"", u"K:Booklet\"",
               u"K:TwoSidedShortEdge\""}) {
           // The first letter of the word changes case.
           std::u16string other = text;
           char16_t& first = other[other.find_first_of(u":>") + 1];
           first = (first >= u'A' && first <= u'Z') ? first - u'A' + u'a' : first - u'a' + u'A';
           cased = Replace(cased, text, other);
         }
         return Render(cased);
       },
       [](AllRecords& r) {
         const AllRecords defaults;
         r.media.orientation = 1;
         r.media.customUnitType = 0;
         r.media.transverseMode = 0;
         r.media.thicknessType = 0;
         r.media.useFixedMargin = 0;
         r.job.separateTrayMode = 0;
         r.job.halftoneReduction = 0;
         r.duplex = defaults.duplex;
         r.duplex.found = 0;  // an option was selected, it matches no row
         r.binding = defaults.binding;
         r.binding.found = 0;
         r.binding.divideSheets = 5;
         r.mirror.mirror = CMirrorInfo::kMirrorNone;
         r.mirror.reverse = 0;
         r.poster.cutOutLine = 0;
       }},
      {"values out of range",
       [&] {
         std::u16string wide = body;
         wide = Replace(wide, IntegerValue(u"300"), IntegerValue(u"70000"));
         wide = Replace(wide, IntegerValue(u"64"), IntegerValue(u"70000"));
         wide =
             Replace(wide, Property(u"P:HideFlag", IntegerValue(u"1")), Property(u"P:HideFlag", IntegerValue(u"257")));
         wide = Replace(wide, Scored(u"K:SheetsPerPage", IntegerValue(u"4")),
                        Scored(u"K:SheetsPerPage", IntegerValue(u"-4")));
         wide = Replace(wide, u"K:Landscape\"", u"K:Sideways\"");
         wide = Replace(wide, StringValue(u"Thick"), StringValue(u"Heavy"));
         return Render(wide);
       },
       [](AllRecords& r) {
         r.media.customPaperTemp = 4464;
         r.job.banding[1] = 4464;
         r.poster.hideFlag = 1;
         r.poster.sheetsPerPage = 0;
         r.media.orientation = 1;
         r.media.thicknessType = 0;
       }},
      {"media without a height, duplex and binding features removed",
       [&] {
         std::u16string less =
             Remove(body, Scored(u"K:MediaSizeHeight", ParameterRef(u"K:PageMediaSizeMediaSizeHeight")));
         less = Remove(less, Feature(u"K:JobDuplexAllDocumentsContiguously",
                                     Option(u"K:TwoSidedShortEdge", Scored(u"K:DuplexMode", StringValue(u"Manual")))));
         const size_t start = less.find(u"<F:Feature name=\"K:JobBindAllDocuments\">");
         const size_t end = less.find(u"<F:ParameterInit name=\"K:JobBindAllDocumentsGutter\">");
         less.erase(start, end - start);
         return Render(less);
       },
       [](AllRecords& r) {
         const AllRecords defaults;
         r.media.optionName = defaults.media.optionName;
         r.media.width = defaults.media.width;
         r.media.height = defaults.media.height;
         r.duplex.found = -1;
         r.duplex.kind = 0;
         r.duplex.duplexMode = 0;
         r.binding = defaults.binding;
         r.binding.divideSheets = 5;  // its ParameterInit stands at the root
       }},
  };
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    CComPtr<IXMLDOMDocument2> dom = testsupport::LoadDom(variant.ticket());
    AllRecords expected = RealisticRecords();
    variant.adjust(expected);
    ExpectRecords(expected, ReadAll(dom));
  }
}

// Everything the readers and the media writer make of one fresh copy of the
// realistic ticket: results, records and the written ticket.
std::string ReadAndWriteAll(const std::u16string& text, void (*arm)(long long), long long n) {
  CComPtr<IXMLDOMDocument2> dom = testsupport::LoadDom(text);
  std::unique_ptr<CPrintTicketDocument> ticket = OpenTicket(dom);
  if (ticket == nullptr) return "no ticket";
  CMediaSizeInfo media;
  CJobInfo job;
  AllRecords r;
  arm(n);
  r.mediaResult = ReadPageMediaSize(*ticket, &media);
  r.jobResult = ReadJobInfo(*ticket, &job);
  r.duplexResult = ReadDuplex(*ticket, &r.duplex);
  r.bindingResult = ReadBindingGutter(*ticket, &r.binding);
  r.mirrorResult = ReadPageMirrorImage(*ticket, &r.mirror);
  r.posterResult = ReadPagePoster(*ticket, &r.poster);
  const HRESULT written = WritePageMediaSize(*ticket, media);
  arm(-1);
  r.media = FromInfo(media);
  r.job = FromInfo(job);
  for (HRESULT hr :
       {r.mediaResult, r.jobResult, r.duplexResult, r.bindingResult, r.mirrorResult, r.posterResult, written}) {
    EXPECT_TRUE(hr == S_OK || hr == S_PARTIAL_FEATURE || hr == E_OUTOFMEMORY) << Hex(hr);
  }
  BSTR xml = nullptr;
  dom->get_xml(&xml);
  return Describe(r.media) + Hex(r.mediaResult) + Describe(r.job) + Hex(r.jobResult) + Describe(r.duplex) +
         Hex(r.duplexResult) + Describe(r.binding) + Hex(r.bindingResult) + Describe(r.mirror) + Hex(r.mirrorResult) +
         Describe(r.poster) + Hex(r.posterResult) + Hex(written) + Narrow(testsupport::TakeBstr(xml));
}

// A failed allocation at any point of any reader or of the media writer ends
// in a clean answer: a success or E_OUTOFMEMORY, nothing leaked. Every
// failure changes what comes out (a swallowed one leaves a field unread), so
// the first run that matches the run without failures has gone past the last
// allocation.
TEST(FeatureReadersTest, FailedAllocationsAnywhereEndCleanly) {
  testsupport::ComApartment apartment;
  const std::u16string text = Render(RealisticBody());
  const std::string undisturbed = ReadAndWriteAll(
      text, [](long long) {}, 0);
  long long n = 0;
  while (n < 5000 && ReadAndWriteAll(text, StandinFailSysAllocAfter, n) != undisturbed) ++n;
  EXPECT_LT(0, n);
  EXPECT_GT(5000, n);
}

}  // namespace
