// The layout filter's ticket features: the writers against hand-written
// tickets, writer/reader round trips, refused records, the N-up reader and
// the input bins.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fw/exception.h"
#include "input_bins.h"
#include "nup_feature.h"
#include "support/ticket_support.h"
#include "ticket_writers.h"

using namespace layout_test;

namespace {

class TicketFeatures : public ::testing::Test {
 protected:
  ComApartment apartment;

  // Runs action on a ticket document over the body's ticket; gives the DOM.
  CComPtr<IXMLDOMDocument2> Run(const std::u16string& body,
                                const std::function<HRESULT(CPrintTicketDocument&)>& action, HRESULT* result) {
    CComPtr<IXMLDOMDocument2> dom = LoadDom(Ticket(body));
    *result = HResultFromBody([&] {
      CPrintTicketDocument ticket(kPrivateUri, dom);
      return action(ticket);
    });
    return dom;
  }
};

TEST_F(TicketFeatures, WritersAgainstHandWrittenTickets) {
  const std::u16string oldDuplex =
      u"<p:Feature name=\"psk:DocumentDuplex\"><p:Option name=\"psk:TwoSidedLongEdge\"/></p:Feature>"
      u"<p:Property name=\"prv:JobDuplexData\"><p:Property name=\"prv:TraySeparationMode\">"
      u"<p:Value xsi:type=\"xsd:string\">DuplexPrintFirstPage</p:Value></p:Property></p:Property>";
  const std::u16string keep = u"<p:Feature name=\"psk:PageOrientation\"><p:Option name=\"psk:Portrait\"/></p:Feature>";
  const char* keepText = "p:Feature[name=psk:PageOrientation](p:Option[name=psk:Portrait])";
  const struct {
    const char* name;
    std::u16string body;
    std::function<HRESULT(CPrintTicketDocument&)> action;
    std::string expected;
  } rows[] = {
      {"duplex, short edge, tray separation", keep + oldDuplex,
       [](CPrintTicketDocument& t) {
         CDuplexInfo duplex;
         duplex.found = 0;
         duplex.kind = CDuplexInfo::kShortEdge;
         duplex.traySeparation = 1;
         return WriteDuplex(t, duplex);
       },
       std::string(keepText) + "\n"
       "p:Feature[name=psk:JobDuplexAllDocumentsContiguously](p:Option[name=psk:TwoSidedShortEdge])\n"
       "p:Property[name=prv:JobDuplexData](p:Property[name=prv:TraySeparationMode](p:Value[xsi:type=xsd:string]"
       "(\"DuplexPrintFirstPaper\")))"},
      {"duplex, short edge manual, sub-data", oldDuplex,
       [](CPrintTicketDocument& t) {
         CDuplexInfo duplex;
         duplex.found = 0;
         duplex.kind = CDuplexInfo::kShortEdgeManual;
         duplex.duplexMode = CDuplexInfo::kModeAutomatic;  // only says that a mode is written
         duplex.modeSubData = CDuplexInfo::kModeManual;
         return WriteDuplex(t, duplex);
       },
       "p:Feature[name=psk:JobDuplexAllDocumentsContiguously](p:Option[name=psk:TwoSidedShortEdge]"
       "(p:ScoredProperty[name=psk:DuplexMode](p:Value[xsi:type=xsd:string](\"Manual\"))))\n"
       "p:Property[name=prv:JobDuplexData](p:Property[name=prv:TraySeparationMode](p:Value[xsi:type=xsd:string]"
       "(\"DuplexPrintFirstPage\")) p:Property[name=prv:DuplexModeSubData](p:Value[xsi:type=xsd:string]"
       "(\"Manual\")))"},
      {"duplex not found: only the private data", oldDuplex,
       [](CPrintTicketDocument& t) { return WriteDuplex(t, CDuplexInfo()); },
       "p:Property[name=prv:JobDuplexData](p:Property[name=prv:TraySeparationMode](p:Value[xsi:type=xsd:string]"
       "(\"DuplexPrintFirstPage\")))"},
      {"binding, booklet reverse flip", 
       u"<p:Feature name=\"psk:DocumentBinding\"><p:Option name=\"psk:BindTop\"/></p:Feature>"
       u"<p:ParameterInit name=\"psk:DocumentBindingGutter\"><p:Value xsi:type=\"xsd:integer\">5</p:Value></p:ParameterInit>",
       [](CPrintTicketDocument& t) {
         CBindingInfo binding;
         binding.found = 0;
         binding.kind = CBindingInfo::kBookletReverseFlip;
         binding.gutter = 5000;
         binding.gutterControl = 1;
         binding.unit = 1;
         binding.dependOnDuplex = 0;
         binding.printingMethod = 1;
         binding.divideSheets = 3;
         return WriteBindingGutter(t, binding);
       },
       "p:Feature[name=psk:JobBindAllDocuments](p:Option[name=prv:BookletReverseFlip]"
       "(p:ScoredProperty[name=psk:BindingGutter](p:ParameterRef[name=psk:JobBindAllDocumentsGutter]) "
       "p:ScoredProperty[name=prv:DependOnDuplex](p:Value[xsi:type=xsd:string](\"False\"))) "
       "p:Property[name=prv:BindingOptionControl](p:Value[xsi:type=xsd:string](\"On\")) "
       "p:Feature[name=prv:BindingGutterControl](p:Option[name=prv:On]) "
       "p:Feature[name=prv:BindingUnit](p:Option[name=prv:inches]) "
       "p:Feature[name=prv:BookletPrintingMethod](p:Option[name=prv:DivideIntoSets]))\n"
       "p:ParameterInit[name=psk:JobBindAllDocumentsGutter](p:Value[xsi:type=xsd:integer](\"5000\"))\n"
       "p:ParameterInit[name=prv:JobBindBookletDivideSheets](p:Value[xsi:type=xsd:integer](\"3\"))"},
      {"job data", u"",
       [](CPrintTicketDocument& t) {
         CJobInfo info;
         SysReAllocString(&info.defaultUserName, u"ann");
         SysReAllocString(&info.divideCondition, u"A&B");
         info.codePage = 932;
         info.separateTrayMode = 1;
         info.bandingPortraitSize = 65535;
         info.draftMode = 2;
         return WriteJobInfo(t, &info);
       },
       "p:Property[name=prv:JobInfoData](p:Property[name=prv:DefaultUserName](p:Value[xsi:type=xsd:string]"
       "(\"ann\")) p:Property[name=prv:ComputerName](p:Value[xsi:type=xsd:string]) "
       "p:Property[name=prv:CodePage](p:Value[xsi:type=xsd:integer](\"932\")))\n"
       "p:Property[name=prv:JobSettingData](p:Property[name=prv:SeparateTrayMode](p:Value[xsi:type=xsd:string]"
       "(\"On\")) p:Property[name=prv:DivideCondition](p:Value[xsi:type=xsd:string](\"A&B\")) "
       "p:Property[name=prv:BandingPortraitFlag](p:Value[xsi:type=xsd:integer](\"0\")) "
       "p:Property[name=prv:BandingPortraitSize](p:Value[xsi:type=xsd:integer](\"65535\")) "
       "p:Property[name=prv:BandingLandscapeFlag](p:Value[xsi:type=xsd:integer](\"0\")) "
       "p:Property[name=prv:BandingLandscapeSize](p:Value[xsi:type=xsd:integer](\"0\")))\n"
       "p:Property[name=prv:JobSecretFunctionData](p:Property[name=prv:HalftoneReduction]"
       "(p:Value[xsi:type=xsd:string](\"Off\")) p:Property[name=prv:DraftMode](p:Value[xsi:type=xsd:string]"
       "(\"On\")))"},
      {"mirror and reverse",
       u"<p:Feature name=\"psk:PageMirrorImage\"><p:Option name=\"psk:MirrorImageWidth\"/></p:Feature>"
       u"<p:Feature name=\"prv:PageReverseImage\"><p:Option name=\"prv:On\"/></p:Feature>",
       [](CPrintTicketDocument& t) {
         const CMirrorInfo mirror;
         return WritePageMirrorImage(t, &mirror);
       },
       "p:Feature[name=psk:PageMirrorImage](p:Option[name=psk:None])\n"
       "p:Feature[name=prv:PageReverseImage](p:Option[name=prv:Off])"},
      {"N-up back to one page",
       u"<p:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><p:Option><p:ScoredProperty "
       u"name=\"psk:PagesPerSheet\"><p:Value xsi:type=\"xsd:integer\">9</p:Value></p:ScoredProperty></p:Option>"
       u"</p:Feature><p:Feature name=\"psk:DocumentNUp\"><p:Option/></p:Feature>",
       [](CPrintTicketDocument& t) { return WriteNUp(t, CNUpRecord{0, 1, 0, 1}); },
       "p:Feature[name=psk:JobNUpAllDocumentsContiguously](p:Option(p:ScoredProperty[name=psk:PagesPerSheet]"
       "(p:Value[xsi:type=xsd:integer](\"1\"))) p:Feature[name=psk:PresentationDirection]"
       "(p:Option[name=psk:RightBottom]) p:Feature[name=prv:BorderLine](p:Option[name=prv:SolidLine]))"},
      {"N-up of no pages only removes", 
       u"<p:Feature name=\"psk:DocumentNUp\"><p:Option/></p:Feature>" + keep,
       [](CPrintTicketDocument& t) { return WriteNUp(t, CNUpRecord{0, 0, 3, 2}); }, keepText},
      {"input bins",
       u"<p:Feature name=\"psk:PageInputBin\"><p:Option name=\"psk:Manual\"/></p:Feature>" + keep,
       [](CPrintTicketDocument& t) {
         CInputBinSettings bins;
         bins.SetBin(0, 11);
         bins.invalidSecondBin = 1;
         return WriteInputBins(t, &bins);
       },
       std::string(keepText) + "\n"
       "p:Feature[name=psk:PageInputBin](p:Option[name=prv:MPTray])\n"
       "p:Feature[name=prv:JobInput2ndBin](p:Option[name=prv:SameTray])\n"
       "p:Property[name=prv:PageInputBinData](p:Property[name=prv:SecondBinData](p:Value[xsi:type=xsd:string]"
       "(\"InvalidSecondBinData\")))"},
  };
  for (const auto& row : rows) {
    HRESULT hr = E_UNEXPECTED;
    CComPtr<IXMLDOMDocument2> dom = Run(row.body, row.action, &hr);
    EXPECT_EQ(hr, S_OK) << row.name;
    EXPECT_EQ(DescribeTicket(dom), row.expected) << row.name;
  }
}

}  // namespace
