// The composer on its own: a sheet's ticket is written whole or not at all,
// and a sheet still open when a new one starts is finished and sent first.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <pipeline/host.h>
#include <pipeline/parts.h>
#include <standin/runtime.h>

#include "layout_engine.h"
#include "sheet_composer.h"
#include "support/ticket_support.h"

namespace {

using namespace layout_test;

std::string ContentText(IUnknown* part) {
  pipeline::PipelinePart* host = pipeline::AsPipelinePart(part);
  std::string bytes;
  if (host != nullptr) pipeline::ReadAllContent(*host->Content(), &bytes);
  return bytes;
}

std::string TicketText(IUnknown* page) {
  pipeline::PipelinePart* host = pipeline::AsPipelinePart(page);
  if (host == nullptr || host->PrintTicket() == nullptr) return {};
  return ContentText(host->PrintTicket());
}

// The job's user and its separate-tray setting, as a driver's UI writes them.
const std::u16string kJobData =
    u"<p:Property name=\"prv:JobInfoData\"><p:Property name=\"prv:DefaultUserName\">"
    u"<p:Value xsi:type=\"xsd:string\">alice</p:Value></p:Property></p:Property>"
    u"<p:Property name=\"prv:JobSettingData\"><p:Property name=\"prv:SeparateTrayMode\">"
    u"<p:Value xsi:type=\"xsd:string\">On</p:Value></p:Property></p:Property>";

// A sheet's ticket edit kept from an earlier sheet is taken only for the same
// ticket and the same edit inputs, and gives the ticket the edits give: on
// the sheet's part at once, and in the ticket document (which the engine
// may hold with the edit still pending) before it is edited again, as a
// blank back's edit does.
TEST(Composer, KeptSheetTicketEditsGiveWhatEditingGives) {
  ComApartment apartment;
  CComPtr<IXpsDocumentConsumer> writer = pipeline::CreateConsumer({.source = "consumer"});
  CSheetPartCounter counter;
  const std::u16string landscape =
      kJobData + u"<p:Feature name=\"psk:PageOrientation\"><p:Option name=\"psk:Landscape\"/></p:Feature>";
  struct Step {
    const std::u16string* body;
    int flags;
    int firstSheetSides;
    int firstBin;
    LONG sheetWidth;
  };
  const Step steps[] = {
      {&kJobData, kSheetTicketBins, 1, 4, 215900},       {&kJobData, kSheetTicketBins, 1, 4, 215900},
      {&kJobData, kSheetTicketBins, 0, 4, 215900},       {&kJobData, kSheetTicketBins, 1, 5, 215900},
      {&kJobData, kSheetTicketMedia, 1, 4, 215900},      {&kJobData, kSheetTicketMedia, 1, 4, 297000},
      {&landscape, kSheetTicketMedia, 1, 4, 297000},     {&kJobData, kSheetTicketBins, 1, 4, 215900},
      {&kJobData, kSheetTicketOwnPage, 0, 4, 215900},    {&kJobData, kSheetTicketOwnPage, 1, 4, 215900},
  };
  // The back's sheet differs for every step, so its edit is never kept.
  auto write = [&](CLayoutEngine& engine, const Step& step, int index) {
    engine.firstSheetSides = step.firstSheetSides;
    engine.firstPageInputBin = step.firstBin;
    engine.secondInputBin = 11;
    engine.sheetMedia.width = step.sheetWidth;
    CComPtr<IXMLDOMDocument2> ticket = LoadDom(Ticket(*step.body));
    engine.SetTicket(ticket);
    std::string result;
    for (int flags : {step.flags, static_cast<int>(kSheetTicketMedia)}) {
      CComPtr<IUnknown> sheet = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/LO_NUpPage_1.xml");
      CComPtr<IFixedPage> page;
      EXPECT_EQ(sheet.QueryInterface(&page), S_OK);
      CComposerVisitor composer(writer, kPrivateUri, &counter);
      const HRESULT hr = composer.WriteSheetTicket(page, ticket, engine, flags);
      result += std::to_string(hr) + " " + TicketText(sheet) + "\n";
      engine.sheetMedia.width = 100000 + index * 1000;
    }
    EXPECT_EQ(engine.SettleTicket(ticket), S_OK);
    std::string document;
    EXPECT_EQ(SerializeTicket(ticket, &document), S_OK);
    engine.SetTicket(nullptr);
    return result + document;
  };
  CLayoutEngine editing(nullptr, kPrivateUri);
  CLayoutEngine keeping(nullptr, kPrivateUri);
  int sheet = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "sheet " << ++sheet);
    editing.sheetTicketCache.Clear();
    const std::string kept = write(keeping, step, sheet);
    editing.sheetTicketCache.Clear();
    EXPECT_EQ(kept, write(editing, step, sheet));
  }
}

// Whichever allocation fails while the composer fills a sheet's ticket, the
// sheet either gets no ticket and the failure comes back, or gets one that
// carries the sheet's bins and the job's own data.
TEST(Composer, FailedAllocationsLeaveNoHalfWrittenTicket) {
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
      // Each round edits the ticket itself, not the edit kept from the last.
      engine.sheetTicketCache.Clear();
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

// A sheet can only be left open by an earlier page (or a failure), but a new
// sheet must never take its place unseen: its pages would be lost.
TEST(Composer, OpenSheetIsSentBeforeANewSheetStarts) {
  ComApartment apartment;
  auto record = std::make_shared<pipeline::ConsumerRecord>();
  CComPtr<IXpsDocumentConsumer> writer =
      pipeline::CreateConsumer({.source = "consumer", .downstream = nullptr, .record = record});
  CSheetPartCounter counter;
  CLayoutEngine engine(nullptr, kPrivateUri);
  engine.sheetImageable.imageableWidth = 215900;
  engine.sheetImageable.imageableHeight = 279400;
  CLayoutMatrix identity;
  COutputSheet open;
  ASSERT_EQ(CreateNUpSheet(writer, 215900, 279400, identity, &open, counter), S_OK);
  engine.outputSheet = open;
  const std::u16string openUri = pipeline::AsPipelinePart(open.page)->Uri();

  CComPtr<IUnknown> source = pipeline::MakePart(
      pipeline::PartKind::FixedPage, u"/Documents/1/Pages/1.fpage",
      "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\">"
      "<Path Data=\"M 0,0 L 10,10\" Name=\"Mark\"/></FixedPage>");
  ASSERT_EQ(source->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&engine.page)), S_OK);
  CPageEntry entry(false, false, false);
  entry.startsSheet = 1;
  entry.clipRect = {0, 0, 816, 1056};
  engine.pendingEntries.push_back(entry);

  CComposerVisitor composer(writer, kPrivateUri, &counter);
  ASSERT_EQ(ComposeSheets(composer, engine), S_OK);
  const std::vector<pipeline::SentPart> sent = record->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Uri(), openUri) << "the open sheet goes first";
  const std::string first = ContentText(sent[0].part);
  EXPECT_EQ(first.substr(first.size() - 12), "</FixedPage>") << "finished: " << first;
  EXPECT_EQ(first.find("Mark"), std::string::npos);
  EXPECT_NE(sent[1].Uri(), openUri);
  EXPECT_NE(ContentText(sent[1].part).find("Name=\"Mark\""), std::string::npos);
  EXPECT_EQ(engine.outputSheet.page, nullptr);
}

}  // namespace
