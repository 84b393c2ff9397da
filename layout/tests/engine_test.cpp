// The layout engine: its elements and their dispatch, Reset, BindPage with
// the ticket it holds, the input bins it hands out, and sheet planning with
// a printer's imageable areas.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <pipeline/parts.h>
#include <standin/printers.h>
#include <standin/runtime.h>

#include "fw/print_ticket_manager.h"
#include "input_bins.h"
#include "layout_engine.h"
#include "layout_passes.h"
#include "level_settings.h"
#include "support/ticket_support.h"

using namespace layout_test;

namespace {

constexpr WCHAR kPrinter[] = u"Layout Engine Test Printer";

// Each UTF-16 code unit is converted to one char, so the bytes equal the text only while every
// unit is below 128.
std::string Utf8(const std::u16string& text) { return std::string(text.begin(), text.end()); }  // ASCII tickets

// The bytes are wrapped as memory content behind a read-stream factory. A failed GetStream only
// records a test failure, so the caller still receives whatever pointer came back.
CComPtr<IPrintReadStream> ReadStream(const std::string& bytes) {
  CComPtr<IPrintReadStream> stream;
  EXPECT_EQ(S_OK, pipeline::CreateReadStreamFactory(pipeline::MemoryContent(bytes))->GetStream(&stream));
  return stream;
}

// The part is made as an IUnknown and queried for Part's interface through InterfaceId<Part>. With
// a ticket body, a PrintTicket part is built from the ticket text and attached with
// SetPrintTicket. Every part made this way uses the same ticket URI, /PT.xml.
template <class Part>
CComPtr<Part> MakePart(pipeline::PartKind kind, const char16_t* uri, const std::u16string* ticketBody = nullptr) {
  CComPtr<IUnknown> unknown = pipeline::MakePart(kind, uri);
  CComPtr<Part> part;
  EXPECT_EQ(S_OK, unknown->QueryInterface(InterfaceId<Part>::value, reinterpret_cast<void**>(&part)));
  if (ticketBody != nullptr) {
    CComPtr<IPartPrintTicket> ticketPart;
    CComPtr<IUnknown> made = pipeline::MakePart(pipeline::PartKind::PrintTicket, u"/PT.xml", Utf8(Ticket(*ticketBody)));
    EXPECT_EQ(S_OK, made->QueryInterface(IID_IPartPrintTicket, reinterpret_cast<void**>(&ticketPart)));
    EXPECT_EQ(S_OK, part->SetPrintTicket(ticketPart));
  }
  return part;
}

// Builds one Feature holding one Option, both names in the psk prefix. For example,
// Option(u"PageOrientation", u"Portrait") gives <p:Feature name="psk:PageOrientation"><p:Option
// name="psk:Portrait"/></p:Feature>.
std::u16string Option(const std::u16string& feature, const std::u16string& option) {
  return u"<p:Feature name=\"psk:" + feature + u"\"><p:Option name=\"psk:" + option + u"\"/></p:Feature>";
}

class LayoutEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StandinPrinter printer;
    printer.name = kPrinter;
    // Quarter-inch margins all round.
    printer.mediaSizes = {{u"NorthAmericaLetter", 215900, 279400, 6350, 6350, 6350, 6350}};
    ASSERT_EQ(S_OK, StandinRegisterPrinter(printer));
    // Initialize takes the printer name as a BSTR, which is allocated here and freed as soon as
    // the call returns.
    BSTR name = SysAllocString(kPrinter);
    ASSERT_EQ(S_OK, manager.Initialize(ReadStream(Utf8(Ticket(Option(u"PageOrientation", u"Portrait")))), name));
    SysFreeString(name);
  }
  void TearDown() override { StandinUnregisterPrinter(kPrinter); }

  // Sequence and document levels for a job ticket.
  void StartDocument(const std::u16string& jobBody) {
    // The job body goes on the sequence part's ticket and the document part carries none. The
    // manager is then updated at sequence level first and document level second.
    sequence = MakePart<IFixedDocumentSequence>(pipeline::PartKind::FixedDocumentSequence, u"/FDS.fdseq", &jobBody);
    document = MakePart<IFixedDocument>(pipeline::PartKind::FixedDocument, u"/D1.fdoc");
    ASSERT_EQ(S_OK, manager.UpdateSequenceTicket(sequence));
    ASSERT_EQ(S_OK, manager.UpdateDocumentTicket(document));
  }

  // Members are destroyed in reverse order, so the apartment, declared first, outlives the manager
  // and both COM pointers.
  ComApartment apartment;
  CPrintTicketManager manager;
  CComPtr<IFixedDocumentSequence> sequence;
  CComPtr<IFixedDocument> document;
};

// Records which visit an element's Accept reached.
class RecordingVisitor : public CLayoutVisitor {
 public:
  HRESULT VisitSequence(CSequenceLayoutElement&) override { return Record("sequence"); }
  HRESULT VisitDocument(CDocumentLayoutElement&) override { return Record("document"); }
  HRESULT VisitPage(CPageLayoutElement&) override { return Record("page"); }
  std::string log;

 private:
  HRESULT Record(const char* what) {
    // The first name is written bare and each later one gets a leading space, which gives logs
    // such as "page document sequence".
    log += log.empty() ? what : std::string(" ") + what;
    return S_OK;
  }
};

// Calls Accept on each element in the vector's order and ignores what Accept returns. Only the log
// shows which visits ran.
std::string Visit(const std::vector<CLayoutElement*>& elements) {
  RecordingVisitor visitor;
  for (CLayoutElement* element : elements) element->Accept(visitor);
  return visitor.log;
}

// A fresh engine collects all three elements, always page, document, sequence, yet none of them is
// valid. Each row changes one engine and checks which elements become valid, and that Reset makes
// all of them invalid again.
TEST_F(LayoutEngineTest, ElementsValidityAndOrder) {
  CLayoutEngine engine(&manager, kPrivateUri);
  std::vector<CLayoutElement*> all, valid;
  engine.CollectElements(all);
  engine.CollectValidElements(valid);
  EXPECT_EQ(Visit(all), "page document sequence");
  EXPECT_EQ(Visit(valid), "");

  const struct {
    const char* name;
    void (*change)(CLayoutEngine&);
    const char* valid;
  } rows[] = {
      {"binding found", [](CLayoutEngine& e) { e.pageElement.binding.found = 0; }, "page"},
      {"duplex found", [](CLayoutEngine& e) { e.pageElement.duplex.found = 0; }, "page"},
      {"pages per sheet", [](CLayoutEngine& e) { e.documentElement.nup.pagesPerSheet = 1; }, "document"},
      {"poster", [](CLayoutEngine& e) { e.sequenceElement.poster.sheetsPerPage = 4; }, "sequence"},
      {"all three",
       [](CLayoutEngine& e) {
         e.sequenceElement.poster.sheetsPerPage = 9;
         e.documentElement.nup.pagesPerSheet = 4;
         e.pageElement.binding.found = 0;
       },
       "page document sequence"},
  };
  for (const auto& row : rows) {
    // Each row gets its own engine, so no change carries over into the next row.
    CLayoutEngine changed(&manager, kPrivateUri);
    row.change(changed);
    std::vector<CLayoutElement*> elements;
    changed.CollectValidElements(elements);
    EXPECT_EQ(Visit(elements), row.valid) << row.name;
    changed.Reset();  // no element is valid after Reset
    elements.clear();
    changed.CollectValidElements(elements);
    EXPECT_EQ(Visit(elements), "") << row.name;
  }
}

TEST_F(LayoutEngineTest, BindPageHoldsItsTicket) {
  StartDocument(Option(u"JobDuplexAllDocumentsContiguously", u"TwoSidedLongEdge"));
  CLayoutEngine engine(&manager, kPrivateUri);
  // A null page is refused with E_POINTER and leaves the engine without a page.
  EXPECT_EQ(engine.BindPage(nullptr), E_POINTER);
  EXPECT_EQ(engine.page, nullptr);

  const std::u16string own = Option(u"PageMirrorImage", u"MirrorImageWidth");
  // The page's own ticket asks for width mirroring, while the job ticket from StartDocument asks
  // for long-edge duplex. The checks below expect the engine's ticket to carry both.
  CComPtr<IFixedPage> withTicket = MakePart<IFixedPage>(pipeline::PartKind::FixedPage, u"/1.fpage", &own);
  ASSERT_EQ(engine.BindPage(withTicket), S_OK);
  EXPECT_EQ(engine.page, withTicket.Get());
  EXPECT_TRUE(manager.PageHasOwnTicket());
  ASSERT_NE(engine.ticket, nullptr);
  // A raw pointer with no reference of its own. It stays usable only because the engine still
  // holds the ticket after the manager has moved on to the next document.
  IXMLDOMDocument2* held = engine.ticket;

  // The manager drops its page level when the next document comes; the
  // engine's ticket stays alive through its own reference.
  CComPtr<IFixedDocument> next = MakePart<IFixedDocument>(pipeline::PartKind::FixedDocument, u"/D2.fdoc");
  ASSERT_EQ(S_OK, manager.UpdateDocumentTicket(next));
  {
    // The held DOM is wrapped with the private namespace URI, so the readers below can find the
    // features in it.
    CPrintTicketDocument ticket(kPrivateUri, held);
    CDuplexInfo duplex;
    CMirrorInfo mirror;
    EXPECT_EQ(ReadDuplex(ticket, &duplex), S_OK);
    EXPECT_EQ(ReadPageMirrorImage(ticket, &mirror), S_OK);
    EXPECT_EQ(duplex.kind, CDuplexInfo::kLongEdge);  // merged onto the job's
    EXPECT_EQ(mirror.mirror, CMirrorInfo::kMirrorWidth);
  }

  // Even a page with no ticket of its own leaves the engine with a non-null ticket, as the assert
  // below shows.
  CComPtr<IFixedPage> plain = MakePart<IFixedPage>(pipeline::PartKind::FixedPage, u"/2.fpage");
  ASSERT_EQ(engine.BindPage(plain), S_OK);
  EXPECT_FALSE(manager.PageHasOwnTicket());
  ASSERT_NE(engine.ticket, nullptr);
  // The sheet ticket is set to the same object as the page ticket, so Reset has two references to
  // that one document to let go.
  engine.SetSheetTicket(engine.ticket);
  engine.Reset();  // releases page, ticket and sheet ticket, each once
  EXPECT_EQ(engine.page, nullptr);
  EXPECT_EQ(engine.ticket, nullptr);
  EXPECT_EQ(engine.sheetTicket, nullptr);
}

TEST_F(LayoutEngineTest, ResetKeepsWhatOutlivesASequence) {
  CLayoutEngine engine(&manager, kPrivateUri);
  engine.landscapeRotation = 90;
  engine.documentElement.landscapeRotation90 = 1;
  engine.outputSheet.sheetCanvasOpen = 1;
  // Detach moves the reference into the engine's output sheet, so the temporary CComPtr does not
  // release the page at the end of the statement.
  engine.outputSheet.page = MakePart<IFixedPage>(pipeline::PartKind::FixedPage, u"/open.fpage").Detach();
  engine.sheetMedia.orientation = CMediaSizeInfo::kLandscape;
  engine.firstSheetSides = 2;
  engine.firstSheetSidesDecided = 1;
  engine.inputBinPrimed = 1;
  engine.pageElement.binding.found = 0;
  engine.pageElement.sheetSidesSent = 3;
  engine.pageElement.gutterMatrixStale = 0;
  engine.documentElement.cellIndex = 2;
  engine.documentElement.scale = 0.5f;
  engine.documentElement.documentSent = 1;
  engine.sequenceElement.tileIndex = 3;
  engine.sequenceElement.columns = 3;
  engine.pendingEntries.emplace_back(false, false, false);

  // The rotation, the open output sheet and the sheet media survive Reset. The sheet-sides
  // decisions, the input-bin priming, the element state and the pending entries go back to their
  // defaults, for example scale 1.0, columns 1 and binding.found -1.
  engine.Reset();
  EXPECT_EQ(engine.landscapeRotation, 90);
  EXPECT_EQ(engine.documentElement.landscapeRotation90, 1);
  EXPECT_NE(engine.outputSheet.page, nullptr);
  EXPECT_EQ(engine.outputSheet.sheetCanvasOpen, 1);
  EXPECT_EQ(engine.sheetMedia.orientation, CMediaSizeInfo::kLandscape);
  EXPECT_EQ(engine.firstSheetSides, 0);
  EXPECT_EQ(engine.firstSheetSidesDecided, 0);
  EXPECT_EQ(engine.inputBinPrimed, 0);
  EXPECT_EQ(engine.pageElement.binding.found, -1);
  EXPECT_EQ(engine.pageElement.sheetSidesSent, 0);
  EXPECT_EQ(engine.pageElement.gutterMatrixStale, 1);
  EXPECT_EQ(engine.documentElement.cellIndex, 0);
  EXPECT_EQ(engine.documentElement.scale, 1.0f);
  EXPECT_EQ(engine.documentElement.documentSent, 0);
  EXPECT_EQ(engine.sequenceElement.tileIndex, 0);
  EXPECT_EQ(engine.sequenceElement.columns, 1);
  EXPECT_TRUE(engine.pendingEntries.empty());
  // Dropping the open sheet is a separate step from Reset.
  engine.ResetOutputSheet();
  EXPECT_EQ(engine.outputSheet.page, nullptr);
}

TEST_F(LayoutEngineTest, SheetBinsFromTheSequence) {
  const struct {
    int firstPage, second, current;
    const char* first;
    const char* other;
  } rows[] = {
      {3, 11, 10, "3 11", "10 11"},
      {12, -1, 2, "0 1", "2 1"},  // outside the table: the slot keeps its default
      {-1, 0, 12, "0 0", "0 0"},
  };
  for (const auto& row : rows) {
    CLayoutEngine engine(&manager, kPrivateUri);
    engine.firstPageInputBin = row.firstPage;
    engine.secondInputBin = row.second;
    engine.currentInputBin = row.current;
    CInputBinSettings first, other;
    EXPECT_EQ(engine.GetFirstSheetBins(&first), S_OK);
    EXPECT_EQ(engine.GetOtherSheetBins(&other), S_OK);
    EXPECT_EQ(std::to_string(first.binIndex[0]) + " " + std::to_string(first.binIndex[1]), row.first);
    EXPECT_EQ(std::to_string(other.binIndex[0]) + " " + std::to_string(other.binIndex[1]), row.other);
    // The private flag of slot 0 must match the isPrivate flag of the table row for that bin.
    EXPECT_EQ(first.binIsPrivate[0], InputBinRow(first.binIndex[0])->isPrivate ? 1 : 0);
  }
  // A bin name that cannot be copied is reported, not taken for the default.
  CLayoutEngine engine(&manager, kPrivateUri);
  engine.firstPageInputBin = 4;
  engine.secondInputBin = 11;
  CInputBinSettings bins;
  // String allocations fail after the first one, and -1 switches the injection off again. The
  // first slot still takes bin 4, but the second keeps its default 1 instead of 11, and the call
  // reports E_OUTOFMEMORY.
  StandinFailSysAllocAfter(1);
  EXPECT_EQ(engine.GetFirstSheetBins(&bins), E_OUTOFMEMORY);
  StandinFailSysAllocAfter(-1);
  EXPECT_EQ(bins.binIndex[0], 4);
  EXPECT_EQ(bins.binIndex[1], 1);  // kept its bin
  // A null output pointer is refused with E_POINTER.
  EXPECT_EQ(engine.GetOtherSheetBins(nullptr), E_POINTER);
}

TEST_F(LayoutEngineTest, PageEntries) {
  // With these arguments the entry is a poster tile that ends a sheet, and it is neither duplex
  // nor the start of a sheet. Its matrix starts as the identity.
  CPageEntry entry(false, true, false);
  EXPECT_EQ(entry.isPosterTile, 1);
  EXPECT_EQ(entry.isDuplex, 0);
  EXPECT_EQ(entry.startsSheet, 0);
  EXPECT_EQ(entry.endsSheet, 1);
  EXPECT_TRUE(entry.matrix.IsIdentity());
  entry.matrix.Translate(5, 6);
  entry.borderLines.horizontal.push_back({1, 2, 3});
  // The copy carries the border lines but gets a matrix of its own. Translating the copy leaves
  // the original's x offset at 5.
  CPageEntry copy(entry);
  copy.matrix.Translate(1, 1);  // a matrix of its own
  float m[6];
  // Element 4 of the six matrix values is the x offset.
  entry.matrix.GetElements(m);
  EXPECT_EQ(m[4], 5);
  EXPECT_EQ(copy.borderLines.horizontal.size(), 1u);
  EXPECT_NE(copy.matrix.Native(), entry.matrix.Native());
}

TEST_F(LayoutEngineTest, PlanSheetWithThePrintersAreas) {
  StartDocument(u"");
  IXMLDOMDocument2* ticket = nullptr;  // lent by the manager
  ASSERT_EQ(S_OK, manager.GetTicket(CPrintTicketManager::kDocumentLevel, &ticket));
  CMediaSizeInfo letter;
  // The page area is Letter (215900 x 279400) with a 6350 origin. Its extents, 203200 x 266700,
  // are Letter less 6350 on each side.
  const CImageableSizeInfo page{215900, 279400, 6350, 6350, 203200, 266700};

  // 4-up: the printer's extents give the scale.
  CDocumentLayoutElement fourUp(kPrivateUri);
  fourUp.nup.pagesPerSheet = 4;
  ASSERT_EQ(fourUp.PlanSheet(letter, page, CMirrorInfo(), ticket, &manager), S_OK);
  // In 1/96 inch the extents are 768 x 1008. The width ratio 768 / (816 + 768) gives this scale,
  // and it is below the height ratio 1008 / (1056 + 1008).
  EXPECT_NEAR(fourUp.scale, 0.484848f, 1e-5);
  {
    // The media written for the questions is put back as the page's.
    CPrintTicketDocument document(kPrivateUri, ticket);
    CMediaSizeInfo back;
    // -1 is not an orientation, so a read that left the field untouched would fail the check
    // below.
    back.orientation = -1;
    ReadPageMediaSize(document, &back);
    EXPECT_EQ(back.orientation, CMediaSizeInfo::kPortrait);
  }

  // 2-up: the turned sheet's area is asked of the printer.
  CDocumentLayoutElement twoUp(kPrivateUri);
  twoUp.nup.pagesPerSheet = 2;
  ASSERT_EQ(twoUp.PlanSheet(letter, page, CMirrorInfo(), ticket, &manager), S_OK);
  EXPECT_EQ(twoUp.sheetMedia.orientation, CMediaSizeInfo::kLandscape);
  EXPECT_EQ(twoUp.sheetImageable.imageableWidth, 279400);
  EXPECT_EQ(twoUp.sheetImageable.extentWidth, 266700);
  EXPECT_EQ(twoUp.sheetImageable.originWidth, 6350);
}

TEST_F(LayoutEngineTest, PlanSheetWithoutThePrintersAreas) {
  StandinPrinter printer;
  printer.name = kPrinter;
  // Without page imageable sizes from the printer, the planner has only the page's own area to
  // turn.
  printer.hasPageImageableSize = false;
  ASSERT_EQ(S_OK, StandinRegisterPrinter(printer));
  BSTR name = SysAllocString(kPrinter);
  // The manager is initialized a second time, after SetUp, now with an empty ticket body for the
  // printer registered just above.
  ASSERT_EQ(S_OK, manager.Initialize(ReadStream(Utf8(Ticket(u""))), name));
  SysFreeString(name);
  StartDocument(u"");
  IXMLDOMDocument2* ticket = nullptr;
  ASSERT_EQ(S_OK, manager.GetTicket(CPrintTicketManager::kDocumentLevel, &ticket));
  CDocumentLayoutElement twoUp(kPrivateUri);
  twoUp.nup.pagesPerSheet = 2;
  // Origins and extents differ between width and height, so each swapped pair in the checks below
  // can be told apart.
  const CImageableSizeInfo page{215900, 279400, 1000, 2000, 200000, 270000};
  ASSERT_EQ(twoUp.PlanSheet(CMediaSizeInfo(), page, CMirrorInfo(), ticket, &manager), S_OK);
  // Every pair of the page's area swapped.
  EXPECT_EQ(twoUp.sheetImageable.imageableWidth, 279400);
  EXPECT_EQ(twoUp.sheetImageable.imageableHeight, 215900);
  EXPECT_EQ(twoUp.sheetImageable.originWidth, 2000);
  EXPECT_EQ(twoUp.sheetImageable.originHeight, 1000);
  EXPECT_EQ(twoUp.sheetImageable.extentWidth, 270000);
  EXPECT_EQ(twoUp.sheetImageable.extentHeight, 200000);
}

// The page settings pass keeps what it read per distinct ticket: an engine
// meeting tickets again (in any order) ends up as one that reads every page.
TEST_F(LayoutEngineTest, KeptPageReadsGiveWhatReadingGives) {
  StartDocument(Option(u"PageOrientation", u"Portrait"));
  // Builds a JobInfoData property carrying a DivideCondition string, so the tickets differ in a
  // job-level value as well as in page features.
  auto divide = [](const std::u16string& condition) {
    return u"<p:Property name=\"prv:JobInfoData\"><p:Property name=\"prv:DivideCondition\"><p:Value "
           u"xsi:type=\"xsd:string\">" +
           condition + u"</p:Value></p:Property></p:Property>";
  };
  const std::u16string poster =
      u"<p:Feature name=\"psk:PagePoster\"><p:Option><p:ScoredProperty name=\"psk:SheetsPerPage\"><p:Value "
      u"xsi:type=\"xsd:integer\">4</p:Value></p:ScoredProperty></p:Option></p:Feature>";
  // Tickets b and c share divide condition "B" while a uses "A", so moving between them checks
  // whether the divide tracker sees a change. The empty body is a fourth distinct ticket.
  const std::u16string a = Option(u"PageOrientation", u"Landscape") + divide(u"A");
  const std::u16string b = Option(u"PageMirrorImage", u"MirrorImageHeight") + Option(u"PageInputBin", u"Manual") +
                           divide(u"B");
  const std::u16string c = poster + divide(u"B");
  const std::u16string none;
  // Ten pages revisit the four bodies in mixed order, with immediate repeats and returns to
  // earlier ones, so kept reads meet every kind of reuse.
  const std::u16string* steps[] = {&a, &a, &b, &a, &c, &b, &none, &c, &c, &a};

  // Loads the body into a fresh DOM, runs the page-level settings pass and lists the HRESULT
  // followed by every field the pass can set. Two engines in the same state give the same string.
  auto state = [](CLayoutEngine& engine, const std::u16string& body) {
    CComPtr<IXMLDOMDocument2> ticket = LoadDom(Ticket(body));
    engine.SetTicket(ticket);
    // The applier is built without a manager and works only at page level.
    CSettingsApplierVisitor applier(nullptr, kPrivateUri, CSettingsApplierVisitor::kPage);
    const HRESULT hr = ApplyLevelSettings(applier, engine);
    std::string out = std::to_string(hr);
    for (long value : {long(engine.pageMedia.width), long(engine.pageMedia.height), long(engine.pageMedia.orientation),
                       long(engine.pageImageable.originWidth), long(engine.pageImageable.extentHeight),
                       long(engine.pageMirror.mirror), long(engine.pageMirror.reverse), long(engine.firstPageInputBin),
                       long(engine.currentInputBin), long(engine.divideTracker.changed), long(engine.firstSheetSides),
                       long(applier.poster.sheetsPerPage), long(applier.poster.cutOutLine)}) {
      out += " " + std::to_string(value);
    }
    return out;
  };
  CLayoutEngine reading(&manager, kPrivateUri);
  CLayoutEngine keeping(&manager, kPrivateUri);
  // Both engines start from one sheet side, so only the page reads can make their states differ.
  reading.firstSheetSides = keeping.firstSheetSides = 1;
  int page = 0;
  for (const std::u16string* body : steps) {
    SCOPED_TRACE(testing::Message() << "page " << ++page);
    // Clearing the cache before each page makes the reading engine read every ticket afresh, while
    // the keeping engine reuses its entries.
    reading.pageReadCache.Clear();
    const std::string expected = state(reading, *body);
    EXPECT_EQ(state(keeping, *body), expected);
  }
  // Each page loads a new DOM, so entries are matched by ticket content rather than by object. The
  // ten pages leave one entry per distinct body.
  EXPECT_EQ(keeping.pageReadCache.Size(), 4u);  // a, b, c and none
}

}  // namespace
