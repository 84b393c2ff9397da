// A sheet's ticket is written whole or not at all: whichever allocation
// fails while the composer fills it, the sheet either gets no ticket and the
// failure comes back, or gets one that carries the sheet's bins and the
// job's own data.
#include <gtest/gtest.h>

#include <string>

#include <pipeline/host.h>
#include <pipeline/parts.h>
#include <standin/runtime.h>

#include "layout_engine.h"
#include "sheet_composer.h"
#include "support/ticket_support.h"

namespace {

using namespace layout_test;

std::string TicketText(IUnknown* page) {
  pipeline::PipelinePart* host = pipeline::AsPipelinePart(page);
  if (host == nullptr || host->PrintTicket() == nullptr) return {};
  std::string bytes;
  pipeline::ReadAllContent(*pipeline::AsPipelinePart(host->PrintTicket())->Content(), &bytes);
  return bytes;
}

// The job's user and its separate-tray setting, as a driver's UI writes them.
const std::u16string kJobData =
    u"<p:Property name=\"prv:JobInfoData\"><p:Property name=\"prv:DefaultUserName\">"
    u"<p:Value xsi:type=\"xsd:string\">alice</p:Value></p:Property></p:Property>"
    u"<p:Property name=\"prv:JobSettingData\"><p:Property name=\"prv:SeparateTrayMode\">"
    u"<p:Value xsi:type=\"xsd:string\">On</p:Value></p:Property></p:Property>";

TEST(SheetTicket, FailedAllocationsLeaveNoHalfWrittenTicket) {
  ComApartment apartment;
  CComPtr<IXpsDocumentConsumer> writer = pipeline::CreateConsumer({.source = "consumer"});
  CSheetPartCounter counter;
  CLayoutEngine engine(nullptr, kPrivateUri);
  // The first sheet: its first page's bin is row 4 ("Tray3"), the job's
  // second bin row 11 ("MPTray"); the defaults would be "AutoSelect" and
  // "SameTray".
  engine.firstSheetSides = 1;
  engine.firstPageInputBin = 4;
  engine.secondInputBin = 11;

  for (bool strings : {false, true}) {
    int failures = 0;
    int successesInARow = 0;
    for (long long n = 0; n < 5000 && successesInARow < 20; ++n) {
      SCOPED_TRACE(std::string(strings ? "string" : "heap") + " allocation " + std::to_string(n));
      CComPtr<IXMLDOMDocument2> ticket = LoadDom(Ticket(kJobData));
      CComPtr<IUnknown> sheet = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/LO_NUpPage_1.xml");
      CComPtr<IFixedPage> page;
      ASSERT_EQ(sheet.QueryInterface(&page), S_OK);
      CComposerVisitor composer(writer, kPrivateUri, &counter);
      if (strings) {
        StandinFailSysAllocAfter(n);
      } else {
        StandinFailHeapAllocAfter(n);
      }
      const HRESULT hr = composer.WriteSheetTicket(page, ticket, engine, kSheetTicketBins);
      StandinFailSysAllocAfter(-1);
      StandinFailHeapAllocAfter(-1);
      const std::string text = TicketText(sheet);
      if (FAILED(hr)) {
        EXPECT_EQ(text, "") << "a failed ticket is not attached";
        ++failures;
        successesInARow = 0;
        continue;
      }
      ++successesInARow;
      EXPECT_NE(text.find("<p:Feature name=\"psk:PageInputBin\"><p:Option name=\"prv:Tray3\"/>"), std::string::npos)
          << text;
      EXPECT_NE(text.find("<p:Option name=\"prv:MPTray\"/>"), std::string::npos) << text;
      EXPECT_NE(text.find(">alice</p:Value>"), std::string::npos) << text;
      EXPECT_NE(text.find("<p:Property name=\"prv:SeparateTrayMode\"><p:Value xsi:type=\"xsd:string\">Off</p:Value>"),
                std::string::npos)
          << text;
    }
    EXPECT_GT(failures, 0) << "no allocation failure reached the ticket";
    EXPECT_EQ(successesInARow, 20) << "the ticket was never written";
  }
}

}  // namespace
