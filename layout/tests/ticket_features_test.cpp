// The layout filter's ticket features: the writers against hand-written
// tickets, writer/reader round trips, refused records, the N-up reader and
// the input bins.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <standin/runtime.h>

#include "fw/exception.h"
#include "input_bins.h"
#include "nup_feature.h"
#include "support/ticket_support.h"
#include "ticket_writers.h"

using namespace layout_test;

namespace {

// Called by a test action right before the operation under test.
using Arm = std::function<void()>;

class TicketFeatures : public ::testing::Test {
 protected:
  ComApartment apartment;

  // Runs action on a ticket document over the body's ticket; gives the DOM.
  CComPtr<IXMLDOMDocument2> Run(const std::u16string& body, const std::function<HRESULT(CPrintTicketDocument&)>& action,
                                HRESULT* result) {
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
    std::function<HRESULT(CPrintTicketDocument&, const Arm&)> action;
    std::string expected;
  } rows[] = {
      {"duplex, short edge, tray separation", keep + oldDuplex,
       [](CPrintTicketDocument& t, const Arm& arm) {
         CDuplexInfo duplex;
         duplex.found = 0;
         duplex.kind = CDuplexInfo::kShortEdge;
         duplex.traySeparation = 1;
         arm();
         return WriteDuplex(t, duplex);
       },
       std::string(keepText) +
           "\n"
           "p:Feature[name=psk:JobDuplexAllDocumentsContiguously](p:Option[name=psk:TwoSidedShortEdge])\n"
           "p:Property[name=prv:JobDuplexData](p:Property[name=prv:TraySeparationMode](p:Value[xsi:type=xsd:string]"
           "(\"DuplexPrintFirstPaper\")))"},
      {"duplex, short edge manual, sub-data", oldDuplex,
       [](CPrintTicketDocument& t, const Arm& arm) {
         CDuplexInfo duplex;
         duplex.found = 0;
         duplex.kind = CDuplexInfo::kShortEdgeManual;
         duplex.duplexMode = CDuplexInfo::kModeAutomatic;  // only says that a mode is written
         duplex.modeSubData = CDuplexInfo::kModeManual;
         arm();
         return WriteDuplex(t, duplex);
       },
       "p:Feature[name=psk:JobDuplexAllDocumentsContiguously](p:Option[name=psk:TwoSidedShortEdge]"
       "(p:ScoredProperty[name=psk:DuplexMode](p:Value[xsi:type=xsd:string](\"Manual\"))))\n"
       "p:Property[name=prv:JobDuplexData](p:Property[name=prv:TraySeparationMode](p:Value[xsi:type=xsd:string]"
       "(\"DuplexPrintFirstPage\")) p:Property[name=prv:DuplexModeSubData](p:Value[xsi:type=xsd:string]"
       "(\"Manual\")))"},
      {"duplex not found: only the private data",
       u"<p:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><p:Option name=\"psk:OneSided\"/></p:Feature>" +
           oldDuplex,
       [](CPrintTicketDocument& t, const Arm& arm) {
         arm();
         return WriteDuplex(t, CDuplexInfo());
       },
       "p:Property[name=prv:JobDuplexData](p:Property[name=prv:TraySeparationMode](p:Value[xsi:type=xsd:string]"
       "(\"DuplexPrintFirstPage\")))"},
      {"binding, booklet reverse flip",
       u"<p:Feature name=\"psk:DocumentBinding\"><p:Option name=\"psk:BindTop\"/></p:Feature>"
       u"<p:ParameterInit name=\"psk:DocumentBindingGutter\"><p:Value "
       u"xsi:type=\"xsd:integer\">5</p:Value></p:ParameterInit>",
       [](CPrintTicketDocument& t, const Arm& arm) {
         CBindingInfo binding;
         binding.found = 0;
         binding.kind = CBindingInfo::kBookletReverseFlip;
         binding.gutter = 5000;
         binding.gutterControl = 1;
         binding.unit = 1;
         binding.dependOnDuplex = 0;
         binding.printingMethod = 1;
         binding.divideSheets = 3;
         arm();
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
       [](CPrintTicketDocument& t, const Arm& arm) {
         CJobInfo info;
         SysReAllocString(&info.defaultUserName, u"ann");
         SysReAllocString(&info.divideCondition, u"A&B");
         info.codePage = 932;
         info.separateTrayMode = 1;
         info.bandingPortraitSize = 65535;
         info.draftMode = 2;
         arm();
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
       [](CPrintTicketDocument& t, const Arm& arm) {
         const CMirrorInfo mirror;
         arm();
         return WritePageMirrorImage(t, &mirror);
       },
       "p:Feature[name=psk:PageMirrorImage](p:Option[name=psk:None])\n"
       "p:Feature[name=prv:PageReverseImage](p:Option[name=prv:Off])"},
      {"N-up back to one page",
       u"<p:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><p:Option><p:ScoredProperty "
       u"name=\"psk:PagesPerSheet\"><p:Value xsi:type=\"xsd:integer\">9</p:Value></p:ScoredProperty></p:Option>"
       u"</p:Feature><p:Feature name=\"psk:DocumentNUp\"><p:Option/></p:Feature>",
       [](CPrintTicketDocument& t, const Arm& arm) {
         arm();
         return WriteNUp(t, CNUpRecord{0, 1, 0, 1});
       },
       "p:Feature[name=psk:JobNUpAllDocumentsContiguously](p:Option(p:ScoredProperty[name=psk:PagesPerSheet]"
       "(p:Value[xsi:type=xsd:integer](\"1\"))) p:Feature[name=psk:PresentationDirection]"
       "(p:Option[name=psk:RightBottom]) p:Feature[name=prv:BorderLine](p:Option[name=prv:SolidLine]))"},
      {"N-up of no pages only removes", u"<p:Feature name=\"psk:DocumentNUp\"><p:Option/></p:Feature>" + keep,
       [](CPrintTicketDocument& t, const Arm& arm) {
         arm();
         return WriteNUp(t, CNUpRecord{0, 0, 3, 2});
       },
       keepText},
      {"input bins", u"<p:Feature name=\"psk:PageInputBin\"><p:Option name=\"psk:Manual\"/></p:Feature>" + keep,
       [](CPrintTicketDocument& t, const Arm& arm) {
         CInputBinSettings bins;
         bins.SetBin(0, 11);
         bins.invalidSecondBin = 1;
         arm();
         return WriteInputBins(t, &bins);
       },
       std::string(keepText) +
           "\n"
           "p:Feature[name=psk:PageInputBin](p:Option[name=prv:MPTray])\n"
           "p:Feature[name=prv:JobInput2ndBin](p:Option[name=prv:SameTray])\n"
           "p:Property[name=prv:PageInputBinData](p:Property[name=prv:SecondBinData](p:Value[xsi:type=xsd:string]"
           "(\"InvalidSecondBinData\")))"},
  };
  for (const auto& row : rows) {
    HRESULT hr = E_UNEXPECTED;
    CComPtr<IXMLDOMDocument2> dom = Run(
        row.body, [&](CPrintTicketDocument& t) { return row.action(t, [] {}); }, &hr);
    EXPECT_EQ(hr, S_OK) << row.name;
    EXPECT_EQ(DescribeTicket(dom), row.expected) << row.name;

    // One failed allocation at every point of the writer: either the whole
    // ticket is written and S_OK returned, or a failure is returned.
    for (void (*failAfter)(long long) : {StandinFailSysAllocAfter, StandinFailHeapAllocAfter}) {
      int successesInARow = 0;
      for (long long n = 0; n < 5000 && successesInARow < 20; ++n) {
        CComPtr<IXMLDOMDocument2> injected = LoadDom(Ticket(row.body));
        HRESULT result = HResultFromBody([&] {
          CPrintTicketDocument ticket(kPrivateUri, injected);
          const HRESULT written = row.action(ticket, [&] { failAfter(n); });
          failAfter(-1);
          return written;
        });
        failAfter(-1);
        successesInARow = SUCCEEDED(result) ? successesInARow + 1 : 0;
        if (SUCCEEDED(result)) {
          EXPECT_EQ(DescribeTicket(injected), row.expected) << row.name << ", allocation " << n;
        }
      }
    }
  }
}

}  // namespace

namespace {

std::string Text(BSTR text) { return text != nullptr ? Narrow(std::u16string(text)) : "(null)"; }

std::string DescribeRecord(const CDuplexInfo& d) {
  return "duplex " + std::to_string(d.found) + " " + std::to_string(d.kind) + " " + std::to_string(d.duplexMode) + " " +
         std::to_string(d.traySeparation) + " " + std::to_string(d.modeSubData);
}
std::string DescribeRecord(const CBindingInfo& b) {
  return "binding " + std::to_string(b.found) + " " + std::to_string(b.kind) + " " + std::to_string(b.gutter) + " " +
         std::to_string(b.gutterControl) + " " + std::to_string(b.unit) + " " + std::to_string(b.dependOnDuplex) + " " +
         std::to_string(b.optionControl) + " " + std::to_string(b.printingMethod) + " " +
         std::to_string(b.divideSheets);
}
std::string DescribeRecord(const CNUpRecord& n) {
  return "nup " + std::to_string(n.found) + " " + std::to_string(n.pagesPerSheet) + " " +
         std::to_string(n.presentationDirection) + " " + std::to_string(n.borderLine);
}
std::string DescribeRecord(const CMirrorInfo& m) {
  return "mirror " + std::to_string(m.mirror) + " " + std::to_string(m.reverse);
}
std::string DescribeRecord(const CJobInfo& j) {
  return "job " + Text(j.defaultUserName) + "|" + Text(j.computerName) + "|" + std::to_string(j.codePage) + " " +
         std::to_string(j.separateTrayMode) + " " + Text(j.divideCondition) + " " +
         std::to_string(j.bandingPortraitFlag) + " " + std::to_string(j.bandingPortraitSize) + " " +
         std::to_string(j.bandingLandscapeFlag) + " " + std::to_string(j.bandingLandscapeSize) + " " +
         std::to_string(j.halftoneReduction) + " " + std::to_string(j.draftMode);
}
std::string DescribeRecord(const CInputBinSettings& b) {
  return "bins " + std::to_string(b.binIndex[0]) + ":" + Text(b.binName[0]) + ":" + std::to_string(b.binIsPrivate[0]) +
         " " + std::to_string(b.binIndex[1]) + ":" + Text(b.binName[1]) + ":" + std::to_string(b.binIsPrivate[1]) +
         " " + std::to_string(b.invalidSecondBin);
}

// Writes a record, reads it back from the same ticket into a record at its
// defaults, and gives both descriptions.
template <class Record>
struct RoundTrip {
  static std::pair<std::string, std::string> Run(CPrintTicketDocument& ticket, const Record& written,
                                                 HRESULT (*write)(CPrintTicketDocument&, const Record&),
                                                 HRESULT (*read)(CPrintTicketDocument&, Record*)) {
    EXPECT_EQ(write(ticket, written), S_OK);
    Record back;
    EXPECT_EQ(read(ticket, &back), S_OK);
    return {DescribeRecord(written), DescribeRecord(back)};
  }
};

HRESULT WriteMirrorRef(CPrintTicketDocument& t, const CMirrorInfo& m) { return WritePageMirrorImage(t, &m); }

TEST_F(TicketFeatures, WriterReaderRoundTrips) {
  // A ticket that already holds every setting, so each writer replaces.
  const std::u16string full =
      u"<p:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><p:Option name=\"psk:OneSided\"/></p:Feature>"
      u"<p:Feature name=\"psk:JobBindAllDocuments\"><p:Option name=\"psk:BindTop\"/></p:Feature>"
      u"<p:Feature name=\"psk:PageMirrorImage\"><p:Option name=\"psk:MirrorImageHeight\"/></p:Feature>"
      u"<p:Feature name=\"psk:PageInputBin\"><p:Option name=\"prv:Tray4\"/></p:Feature>";
  const struct {
    const char* name;
    std::function<std::pair<std::string, std::string>(CPrintTicketDocument&)> trip;
  } rows[] = {
      {"duplex long edge automatic",
       [](CPrintTicketDocument& t) {
         return RoundTrip<CDuplexInfo>::Run(t, CDuplexInfo{0, 3, 1, 1, 2}, WriteDuplex, ReadDuplex);
       }},
      {"duplex long edge manual",
       [](CPrintTicketDocument& t) {
         return RoundTrip<CDuplexInfo>::Run(t, CDuplexInfo{0, 4, 2, 0, 1}, WriteDuplex, ReadDuplex);
       }},
      {"duplex short edge manual",
       [](CPrintTicketDocument& t) {
         return RoundTrip<CDuplexInfo>::Run(t, CDuplexInfo{0, 2, 2, 1, 0}, WriteDuplex, ReadDuplex);
       }},
      {"no duplex",
       [](CPrintTicketDocument& t) {
         return RoundTrip<CDuplexInfo>::Run(t, CDuplexInfo{-1, 0, 0, 0, 0}, WriteDuplex, ReadDuplex);
       }},
      {"binding right with gutter",
       [](CPrintTicketDocument& t) {
         return RoundTrip<CBindingInfo>::Run(t, CBindingInfo{0, 2, 7000, 1, 1, 0, 1, 1, 4}, WriteBindingGutter,
                                             ReadBindingGutter);
       }},
      {"booklet reverse flip, controls off",
       [](CPrintTicketDocument& t) {
         return RoundTrip<CBindingInfo>::Run(t, CBindingInfo{0, 5, 0, 0, 0, 1, 0, 0, 10}, WriteBindingGutter,
                                             ReadBindingGutter);
       }},
      {"N-up 9, bottom left, broken lines",
       [](CPrintTicketDocument& t) {
         return RoundTrip<CNUpRecord>::Run(t, CNUpRecord{0, 9, 3, 2}, WriteNUp, ReadNUp);
       }},
      {"N-up 2, bottom right, no lines",
       [](CPrintTicketDocument& t) {
         return RoundTrip<CNUpRecord>::Run(t, CNUpRecord{0, 2, 1, 0}, WriteNUp, ReadNUp);
       }},
      {"mirror height, reversed",
       [](CPrintTicketDocument& t) {
         return RoundTrip<CMirrorInfo>::Run(t, CMirrorInfo{1, 1}, WriteMirrorRef, ReadPageMirrorImage);
       }},
      {"job data",
       [](CPrintTicketDocument& t) {
         CJobInfo info;
         SysReAllocString(&info.defaultUserName, u"ann");
         SysReAllocString(&info.computerName, u"host-1");
         SysReAllocString(&info.divideCondition, u"<set 2>");
         info.codePage = -5;
         info.separateTrayMode = 1;
         info.bandingPortraitFlag = 1;
         info.bandingPortraitSize = 65535;
         info.bandingLandscapeFlag = 2;
         info.bandingLandscapeSize = 300;
         info.halftoneReduction = 1;
         EXPECT_EQ(WriteJobInfo(t, &info), S_OK);
         CJobInfo back;
         EXPECT_EQ(ReadJobInfo(t, &back), S_OK);
         return std::make_pair(DescribeRecord(info), DescribeRecord(back));
       }},
      {"input bins",
       [](CPrintTicketDocument& t) {
         CInputBinSettings bins;
         bins.SetBin(0, 3);
         bins.SetBin(1, 10);
         bins.invalidSecondBin = 1;
         EXPECT_EQ(WriteInputBins(t, &bins), S_OK);
         CInputBinSettings back;
         EXPECT_EQ(ReadInputBins(t, &back), S_OK);
         return std::make_pair(DescribeRecord(bins), DescribeRecord(back));
       }},
  };
  for (const auto& row : rows) {
    std::pair<std::string, std::string> descriptions;
    HRESULT hr = E_UNEXPECTED;
    Run(
        full,
        [&](CPrintTicketDocument& t) {
          descriptions = row.trip(t);
          return S_OK;
        },
        &hr);
    EXPECT_EQ(hr, S_OK) << row.name;
    EXPECT_EQ(descriptions.second, descriptions.first) << row.name;
  }
}

TEST_F(TicketFeatures, RefusedRecordsLeaveTheTicket) {
  const std::u16string body =
      u"<p:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><p:Option name=\"psk:OneSided\"/></p:Feature>"
      u"<p:Feature name=\"psk:JobBindAllDocuments\"><p:Option name=\"psk:BindTop\"/></p:Feature>"
      u"<p:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><p:Option/></p:Feature>"
      u"<p:Feature name=\"psk:PageMirrorImage\"><p:Option name=\"psk:None\"/></p:Feature>"
      u"<p:Feature name=\"psk:PageInputBin\"><p:Option name=\"psk:Manual\"/></p:Feature>"
      u"<p:Property name=\"prv:JobInfoData\"/>";
  const struct {
    const char* name;
    std::function<HRESULT(CPrintTicketDocument&)> action;
    HRESULT want;
  } rows[] = {
      {"duplex found 2",
       [](CPrintTicketDocument& t) {
         return WriteDuplex(t, {2, 1, 0, 0, 0});
       },
       E_INVALIDARG},
      {"duplex kind 5",
       [](CPrintTicketDocument& t) {
         return WriteDuplex(t, {0, 5, 0, 0, 0});
       },
       E_INVALIDARG},
      {"duplex kind -1",
       [](CPrintTicketDocument& t) {
         return WriteDuplex(t, {0, -1, 0, 0, 0});
       },
       E_INVALIDARG},
      {"duplex mode 3",
       [](CPrintTicketDocument& t) {
         return WriteDuplex(t, {0, 1, 3, 0, 0});
       },
       E_INVALIDARG},
      {"duplex sub-data 3",
       [](CPrintTicketDocument& t) {
         return WriteDuplex(t, {0, 1, 0, 0, 3});
       },
       E_INVALIDARG},
      {"binding kind 6",
       [](CPrintTicketDocument& t) {
         return WriteBindingGutter(t, {0, 6, 0, 0, 0, 1, 1, 0, 10});
       },
       E_INVALIDARG},
      {"binding found -2",
       [](CPrintTicketDocument& t) {
         return WriteBindingGutter(t, {-2, 1, 0, 0, 0, 1, 1, 0, 10});
       },
       E_INVALIDARG},
      {"binding gutter control 2",
       [](CPrintTicketDocument& t) {
         return WriteBindingGutter(t, {0, 1, 0, 2, 0, 1, 1, 0, 10});
       },
       E_INVALIDARG},
      {"binding unit 2",
       [](CPrintTicketDocument& t) {
         return WriteBindingGutter(t, {0, 1, 0, 0, 2, 1, 1, 0, 10});
       },
       E_INVALIDARG},
      {"binding option control -1",
       [](CPrintTicketDocument& t) {
         return WriteBindingGutter(t, {0, 1, 0, 0, 0, 1, -1, 0, 10});
       },
       E_INVALIDARG},
      {"binding printing method 2",
       [](CPrintTicketDocument& t) {
         return WriteBindingGutter(t, {0, 1, 0, 0, 0, 1, 1, 2, 10});
       },
       E_INVALIDARG},
      {"N-up direction 4",
       [](CPrintTicketDocument& t) {
         return WriteNUp(t, {0, 4, 4, 1});
       },
       E_INVALIDARG},
      {"N-up border line 3",
       [](CPrintTicketDocument& t) {
         return WriteNUp(t, {0, 4, 0, 3});
       },
       E_INVALIDARG},
      {"N-up border line -1",
       [](CPrintTicketDocument& t) {
         return WriteNUp(t, {0, 2, 0, -1});
       },
       E_INVALIDARG},
      {"mirror 3",
       [](CPrintTicketDocument& t) {
         const CMirrorInfo mirror{3, 0};
         return WritePageMirrorImage(t, &mirror);
       },
       E_INVALIDARG},
      {"reverse 2",
       [](CPrintTicketDocument& t) {
         const CMirrorInfo mirror{2, 2};
         return WritePageMirrorImage(t, &mirror);
       },
       E_INVALIDARG},
      {"separate tray mode 2",
       [](CPrintTicketDocument& t) {
         CJobInfo info;
         info.separateTrayMode = 2;
         return WriteJobInfo(t, &info);
       },
       E_INVALIDARG},
      {"input bin 12",
       [](CPrintTicketDocument& t) {
         CInputBinSettings bins;
         bins.binIndex[0] = 12;
         return WriteInputBins(t, &bins);
       },
       E_INVALIDARG},
      {"second input bin -1",
       [](CPrintTicketDocument& t) {
         CInputBinSettings bins;
         bins.binIndex[1] = -1;
         return WriteInputBins(t, &bins);
       },
       E_INVALIDARG},
      {"no job data", [](CPrintTicketDocument& t) { return WriteJobInfo(t, nullptr); }, E_POINTER},
      {"no mirror record", [](CPrintTicketDocument& t) { return WritePageMirrorImage(t, nullptr); }, E_POINTER},
      {"no bins to write", [](CPrintTicketDocument& t) { return WriteInputBins(t, nullptr); }, E_POINTER},
      {"no bins to read", [](CPrintTicketDocument& t) { return ReadInputBins(t, nullptr); }, E_POINTER},
      {"no N-up record", [](CPrintTicketDocument& t) { return ReadNUp(t, nullptr); }, E_POINTER},
  };
  const std::string before = Serialize(LoadDom(Ticket(body)));
  for (const auto& row : rows) {
    HRESULT hr = E_UNEXPECTED;
    CComPtr<IXMLDOMDocument2> dom = Run(body, row.action, &hr);
    EXPECT_EQ(hr, row.want) << row.name;
    EXPECT_EQ(Serialize(dom), before) << row.name;
  }
}

TEST_F(TicketFeatures, ReadNUp) {
  auto nup = [](const std::u16string& content) {
    return u"<p:Feature name=\"psk:JobNUpAllDocumentsContiguously\">" + content + u"</p:Feature>";
  };
  auto pages = [](const std::u16string& count) {
    return u"<p:Option><p:ScoredProperty name=\"psk:PagesPerSheet\"><p:Value xsi:type=\"xsd:integer\">" + count +
           u"</p:Value></p:ScoredProperty></p:Option>";
  };
  auto direction = [](const std::u16string& name) {
    return u"<p:Feature name=\"psk:PresentationDirection\"><p:Option name=\"psk:" + name + u"\"/></p:Feature>";
  };
  auto border = [](const std::u16string& name) {
    return u"<p:Feature name=\"prv:BorderLine\"><p:Option name=\"prv:" + name + u"\"/></p:Feature>";
  };
  const CNUpRecord start{-1, 7, 2, 0};  // what the caller set
  const struct {
    const char* name;
    std::u16string body;
    CNUpRecord want;
  } rows[] = {
      {"no feature", u"", {-1, 7, 2, 0}},
      {"4, bottom left, no border line", nup(pages(u"4") + direction(u"BottomLeft")), {0, 4, 3, 0}},
      {"9, right bottom, broken lines",
       nup(pages(u"9") + direction(u"RightBottom") + border(u"BreakLine")),
       {0, 9, 0, 2}},
      {"0 pages: one page, not found", nup(pages(u"0") + direction(u"BottomLeft")), {-1, 1, 2, 0}},
      {"-3 pages: one page, not found", nup(pages(u"-3")), {-1, 1, 2, 0}},
      {"pages without a direction: found, right bottom", nup(pages(u"4")), {0, 4, 0, 0}},
      {"unknown direction keeps the caller's", nup(pages(u"16") + direction(u"Diagonal")), {0, 16, 2, 0}},
      {"direction differing in case", nup(pages(u"4") + direction(u"bottomLeft")), {0, 4, 2, 0}},
      {"border line without pages per sheet", nup(u"<p:Option/>" + border(u"SolidLine")), {-1, 7, 2, 1}},
      {"document N-up is not read",
       u"<p:Feature name=\"psk:DocumentNUp\">" + pages(u"4") + u"</p:Feature>",
       {-1, 7, 2, 0}},
  };
  for (const auto& row : rows) {
    CNUpRecord record = start;
    HRESULT hr = E_UNEXPECTED;
    Run(
        row.body, [&](CPrintTicketDocument& t) { return ReadNUp(t, &record); }, &hr);
    EXPECT_EQ(hr, S_OK) << row.name;
    EXPECT_EQ(DescribeRecord(record), DescribeRecord(row.want)) << row.name;
  }
}

// A failed allocation at any point of a reader: either the reader fails
// (never with "not found", which would read as an absent setting) or it
// gives the whole record.
TEST_F(TicketFeatures, ReadersWithoutMemory) {
  const std::u16string body =
      u"<p:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><p:Option><p:ScoredProperty "
      u"name=\"psk:PagesPerSheet\"><p:Value xsi:type=\"xsd:integer\">9</p:Value></p:ScoredProperty></p:Option>"
      u"<p:Feature name=\"psk:PresentationDirection\"><p:Option name=\"psk:BottomLeft\"/></p:Feature>"
      u"<p:Feature name=\"prv:BorderLine\"><p:Option name=\"prv:BreakLine\"/></p:Feature></p:Feature>"
      u"<p:Feature name=\"psk:PageInputBin\"><p:Option name=\"prv:Tray3\"/></p:Feature>"
      u"<p:Feature name=\"prv:JobInput2ndBin\"><p:Option name=\"prv:MPTray\"/></p:Feature>"
      u"<p:Property name=\"prv:PageInputBinData\"><p:Property name=\"prv:SecondBinData\">"
      u"<p:Value xsi:type=\"xsd:string\">InvalidSecondBinData</p:Value></p:Property></p:Property>";
  const struct {
    const char* name;
    std::function<HRESULT(CPrintTicketDocument&, const Arm&, std::string*)> read;
    std::string want;
  } rows[] = {
      {"N-up",
       [](CPrintTicketDocument& t, const Arm& arm, std::string* got) {
         CNUpRecord record;
         arm();
         const HRESULT hr = ReadNUp(t, &record);
         *got = DescribeRecord(record);
         return hr;
       },
       "nup 0 9 3 2"},
      {"input bins",
       [](CPrintTicketDocument& t, const Arm& arm, std::string* got) {
         CInputBinSettings bins;
         arm();
         const HRESULT hr = ReadInputBins(t, &bins);
         *got = DescribeRecord(bins);
         return hr;
       },
       "bins 4:Tray3:1 11:MPTray:1 1"},
  };
  for (const auto& row : rows) {
    for (void (*failAfter)(long long) : {StandinFailSysAllocAfter, StandinFailHeapAllocAfter}) {
      int successesInARow = 0;
      for (long long n = 0; n < 5000 && successesInARow < 20; ++n) {
        CComPtr<IXMLDOMDocument2> dom = LoadDom(Ticket(body));
        std::string got;
        const HRESULT hr = HResultFromBody([&] {
          CPrintTicketDocument ticket(kPrivateUri, dom);
          const HRESULT read = row.read(ticket, [&] { failAfter(n); }, &got);
          failAfter(-1);
          return read;
        });
        failAfter(-1);
        successesInARow = hr == S_OK ? successesInARow + 1 : 0;
        EXPECT_NE(hr, HRESULT_ERROR_NOT_FOUND) << row.name << ", allocation " << n;
        if (hr == S_OK) {
          EXPECT_EQ(got, row.want) << row.name << ", allocation " << n;
        } else {
          EXPECT_TRUE(FAILED(hr)) << row.name << ", allocation " << n << ": " << std::hex << hr;
        }
      }
    }
  }
}

TEST_F(TicketFeatures, InputBinTable) {
  const struct {
    const char* name;
    bool isPrivate;
  } rows[] = {{"AutoSelect", false}, {"SameTray", true}, {"Tray1", true},   {"Tray2", true},
              {"Tray3", true},       {"Tray4", true},    {"TrayID1", true}, {"TrayID2", true},
              {"TrayID3", true},     {"TrayID4", true},  {"Manual", false}, {"MPTray", true}};
  for (int i = 0; i < 12; ++i) {
    const CInputBinRow* row = InputBinRow(i);
    ASSERT_NE(row, nullptr) << i;
    EXPECT_EQ(Narrow(row->name), rows[i].name) << i;
    EXPECT_EQ(row->isPrivate != FALSE, rows[i].isPrivate) << i;
    CInputBinSettings bins;
    EXPECT_EQ(SelectInputBinByName(&bins, 1, row->name), S_OK) << i;
    EXPECT_EQ(bins.binIndex[1], i);
    EXPECT_EQ(Text(bins.binName[1]), rows[i].name);
    EXPECT_EQ(bins.binIsPrivate[1], rows[i].isPrivate ? 1 : 0);
  }
  EXPECT_EQ(InputBinRow(12), nullptr);
  EXPECT_EQ(InputBinRow(-1), nullptr);
  CInputBinSettings bins;
  const std::string defaults = DescribeRecord(bins);
  EXPECT_EQ(defaults, "bins 0:AutoSelect:0 1:SameTray:1 0");
  EXPECT_EQ(bins.SetBin(2, 0), E_FAIL);
  EXPECT_EQ(bins.SetBin(0, 12), E_FAIL);
  EXPECT_EQ(bins.SetBin(1, -1), E_FAIL);
  EXPECT_EQ(SelectInputBinByName(&bins, 0, u"manual"), E_FAIL);
  EXPECT_EQ(SelectInputBinByName(&bins, 2, u"Manual"), E_FAIL);
  EXPECT_EQ(DescribeRecord(bins), defaults);
}

TEST_F(TicketFeatures, ReadInputBins) {
  auto first = [](const std::u16string& option) {
    return u"<p:Feature name=\"psk:PageInputBin\"><p:Option name=\"" + option + u"\"/></p:Feature>";
  };
  auto second = [](const std::u16string& option) {
    return u"<p:Feature name=\"prv:JobInput2ndBin\"><p:Option name=\"" + option + u"\"/></p:Feature>";
  };
  auto data = [](const std::u16string& text) {
    return u"<p:Property name=\"prv:PageInputBinData\"><p:Property name=\"prv:SecondBinData\">"
           u"<p:Value xsi:type=\"xsd:string\">" +
           text + u"</p:Value></p:Property></p:Property>";
  };
  const struct {
    const char* name;
    std::u16string body;
    int slot0, slot1, invalid;
  } rows[] = {
      {"nothing", u"", 0, 1, 0},
      {"private Tray2", first(u"prv:Tray2"), 3, 1, 0},
      {"keyword Tray2 falls back", first(u"psk:Tray2"), 0, 1, 0},
      {"keyword Manual", first(u"psk:Manual"), 10, 1, 0},
      {"private Manual falls back", first(u"prv:Manual"), 0, 1, 0},
      {"second bin private MPTray", second(u"prv:MPTray"), 0, 11, 0},
      {"second bin keyword MPTray falls back", second(u"psk:MPTray"), 0, 1, 0},
      {"case differs", first(u"prv:tray2"), 0, 1, 0},
      {"name outside the table", first(u"prv:Tray9"), 0, 1, 0},
      {"second bin invalid", first(u"psk:Manual") + data(u"InvalidSecondBinData"), 10, 1, 1},
      {"second bin valid", data(u"ValidSecondBinData"), 0, 1, 0},
      {"SecondBinData without PageInputBinData",
       u"<p:Property name=\"prv:SecondBinData\"><p:Value xsi:type=\"xsd:string\">InvalidSecondBinData</p:Value>"
       u"</p:Property>",
       0, 1, 0},
  };
  for (const auto& row : rows) {
    CInputBinSettings bins;
    HRESULT hr = E_UNEXPECTED;
    Run(
        row.body, [&](CPrintTicketDocument& t) { return ReadInputBins(t, &bins); }, &hr);
    EXPECT_EQ(hr, S_OK) << row.name;
    EXPECT_EQ(bins.binIndex[0], row.slot0) << row.name;
    EXPECT_EQ(bins.binIndex[1], row.slot1) << row.name;
    EXPECT_EQ(Text(bins.binName[0]), Narrow(InputBinRow(row.slot0)->name)) << row.name;
    EXPECT_EQ(bins.invalidSecondBin, row.invalid) << row.name;
  }
}

}  // namespace
