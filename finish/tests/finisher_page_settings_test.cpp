// The finisher's page settings evaluated on ticket documents directly: what
// a ticket that cannot be evaluated leaves, and a cut line whose imageable
// area cannot be had.
#include <gtest/gtest.h>

#include <atlcomcli.h>
#include <msxml6.h>

#include <string>
#include <vector>

#include <fw/media_size.h>
#include <standin/runtime.h>

#include "finisher_page_settings.h"
#include "support/finisher_rig.h"

namespace {

TEST(FinisherPageSettings, FailedEvaluationDecidesNothing) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  const std::string transverseMirrored =
      finisher_test::Ticket({.transverse = "On", .orientation = "Portrait", .mirror = "MirrorImageWidth"});
  CComPtr<IXMLDOMDocument2> good = finisher_test::LoadTicket(transverseMirrored);
  CComPtr<IXMLDOMDocument2> foreign = finisher_test::LoadTicket("<PrintTicket xmlns=\"urn:other\"/>");
  struct Row {
    const char* name;
    IXMLDOMDocument2* ticket;
    bool withFlag;
    HRESULT hr;
  };
  const Row rows[] = {
      {"no flag", good, false, E_POINTER},
      {"no ticket", nullptr, true, E_PENDING},
      {"not a print-schema ticket", foreign, true, E_FAIL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CPrintTicketManager manager;
    CFinisherPageSettings settings(manager, kPrivateKeywordsNamespace);
    // A record that decided something before must not keep it.
    settings.rotationKind = CFinisherPageSettings::kTurnPage;
    settings.mirrorKind = CFinisherPageSettings::kMirrorBoth;
    settings.cutLine = 1;
    BOOL changed = 7;
    EXPECT_EQ(settings.Evaluate(row.ticket, row.withFlag ? &changed : nullptr), row.hr);
    if (row.withFlag) {
      EXPECT_EQ(changed, FALSE);
      EXPECT_EQ(settings.rotationKind, 0);
      EXPECT_EQ(settings.mirrorKind, 0);
      EXPECT_EQ(settings.cutLine, 0);
      EXPECT_FALSE(settings.NeedsRewrite());
    }
  }
  CoUninitialize();
}

TEST(FinisherPageSettings, TransverseTicketIsCorrectedWholeOrEvaluationFails) {
  // Every allocation of an evaluation fails in turn: a failed evaluation
  // decides nothing and reports no change, and an evaluation that reports a
  // change left the whole correction in the ticket.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  const std::string transverse = finisher_test::Ticket({.transverse = "On", .orientation = "Portrait"});
  struct Control {
    const char* name;
    void (*failAfter)(long long);
  };
  const Control controls[] = {{"heap", StandinFailHeapAllocAfter}, {"BSTR", StandinFailSysAllocAfter}};
  for (const Control& control : controls) {
    int failures = 0;
    for (long long n = 0; n < 400; ++n) {
      SCOPED_TRACE(std::string(control.name) + " allocation " + std::to_string(n));
      CPrintTicketManager manager;
      CFinisherPageSettings settings(manager, kPrivateKeywordsNamespace);
      CComPtr<IXMLDOMDocument2> ticket = finisher_test::LoadTicket(transverse);
      BOOL changed = 7;
      control.failAfter(n);
      const HRESULT hr = settings.Evaluate(ticket, &changed);
      control.failAfter(-1);
      if (FAILED(hr)) {
        ++failures;
        EXPECT_EQ(changed, FALSE);
        EXPECT_EQ(settings.rotationKind, 0);
        continue;
      }
      EXPECT_EQ(changed, TRUE);
      EXPECT_EQ(settings.rotationKind, CFinisherPageSettings::kTurnPage);
      CPrintTicketDocument document(kPrivateKeywordsNamespace, ticket);
      CMediaSizeInfo media;
      EXPECT_TRUE(SUCCEEDED(ReadPageMediaSize(document, &media)));
      EXPECT_EQ(media.width, 279400);
      EXPECT_EQ(media.height, 215900);
      EXPECT_EQ(media.orientation, CMediaSizeInfo::kPortrait);
    }
    // The sweep reached the evaluation's allocations.
    EXPECT_GT(failures, 0) << control.name;
  }
  CoUninitialize();
}

// Without an imageable area (here no capabilities at all) the clip and the
// cut marks go round the whole media, as oriented.
TEST(FinisherPageSettings, CutLineWithoutCapabilitiesGoesRoundTheMedia) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  // A manager without a printer cannot give capabilities.
  CPrintTicketManager manager;
  CFinisherPageSettings settings(manager, kPrivateKeywordsNamespace);
  for (const char* orientation : {"Portrait", "Landscape"}) {
    SCOPED_TRACE(orientation);
    CComPtr<IXMLDOMDocument2> ticket =
        finisher_test::LoadTicket(finisher_test::Ticket({.orientation = orientation, .cutLine = "On"}));
    EXPECT_EQ(settings.ReadImageableArea(nullptr), E_POINTER);
    EXPECT_EQ(settings.ReadImageableArea(ticket), E_PENDING);
    BOOL changed = TRUE;
    EXPECT_EQ(settings.Evaluate(ticket, &changed), S_OK);
    EXPECT_EQ(changed, FALSE);
    EXPECT_EQ(settings.cutLine, 1);
    EXPECT_TRUE(settings.NeedsRewrite());
    EXPECT_TRUE(settings.DrawsCutLine());
    const bool portrait = std::string(orientation) == "Portrait";
    const LONG width = portrait ? 215900 : 279400;
    const LONG height = portrait ? 279400 : 215900;
    const CImageableSizeInfo& area = settings.imageable;
    EXPECT_EQ((std::vector<LONG>{area.imageableWidth, area.imageableHeight, area.originWidth, area.originHeight,
                                 area.extentWidth, area.extentHeight}),
              (std::vector<LONG>{width, height, 0, 0, width, height}));
  }
  CoUninitialize();
}

// Evaluations through the filter's read cache give what evaluating gives:
// the same decisions, area and corrected ticket for tickets met again in any
// order, and nothing of one ticket for another.
TEST(FinisherPageSettings, KeptEvaluationsGiveWhatEvaluatingGives) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  finisher_test::RegisterTestPrinter();
  CPrintTicketManager manager;
  CComPtr<IPrintReadStream> perUser;
  ASSERT_EQ(pipeline::CreateReadStreamFactory(pipeline::MemoryContent(pipeline::DefaultPrinterProfile().perUserTicket))
                ->GetStream(&perUser),
            S_OK);
  BSTR printer = SysAllocString(finisher_test::kPrinterName);
  ASSERT_EQ(manager.Initialize(perUser, printer), S_OK);
  SysFreeString(printer);
  using finisher_test::Ticket;
  const std::string turned = Ticket({.transverse = "On", .orientation = "Portrait", .mirror = "MirrorImageWidth"});
  const std::string landscape = Ticket({.transverse = "On", .orientation = "Landscape"});
  const std::string cut = Ticket({.orientation = "Portrait", .cutLine = "On"});
  const std::string plain = Ticket({.orientation = "Portrait"});
  const std::string* steps[] = {&turned, &turned, &cut, &landscape, &turned, &plain, &cut, &landscape};
  auto evaluate = [&](CFinisherReadCache* cache, const std::string& xml) {
    CComPtr<IXMLDOMDocument2> ticket = finisher_test::LoadTicket(xml);
    CFinisherPageSettings settings(manager, kPrivateKeywordsNamespace);
    settings.UseReadCache(cache);
    BOOL changed = 7;
    const HRESULT hr = settings.Evaluate(ticket, &changed);
    BSTR text = nullptr;
    ticket->get_xml(&text);
    std::string out = std::to_string(hr) + " " + std::to_string(changed);
    for (long value : {long(settings.rotationKind), long(settings.mirrorKind), long(settings.cutLine),
                       long(settings.imageableRead), long(settings.imageable.originWidth),
                       long(settings.imageable.extentHeight)}) {
      out += " " + std::to_string(value);
    }
    out += " " + finisher_test::Narrow(std::u16string(text, SysStringLen(text)));
    SysFreeString(text);
    return out;
  };
  CFinisherReadCache cache(2);  // small enough to let tickets go and come back
  int page = 0;
  for (const std::string* xml : steps) {
    SCOPED_TRACE(testing::Message() << "page " << ++page);
    const std::string expected = evaluate(nullptr, *xml);
    EXPECT_EQ(evaluate(&cache, *xml), expected);
    EXPECT_EQ(evaluate(&cache, *xml), expected);
  }
  CoUninitialize();
}

}  // namespace
