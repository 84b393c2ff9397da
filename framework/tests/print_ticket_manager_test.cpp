// CPrintTicketManager over the PrintTicket stand-in: the ticket levels, their
// merges and copies, the provider's lifetime, capabilities and device mode.
#include "fw/print_ticket_manager.h"

#include <gtest/gtest.h>

#include <pipeline/parts.h>
#include <standin/printers.h>

#include <memory>
#include <vector>

#include "fw/exception.h"
#include "fw/filter_base.h"
#include "fw/print_schema.h"
#include "fw/ticket_read_cache.h"
#include <testsupport/print_schema_fixture.h>
#include <testsupport/trace_capture.h>

namespace {

using namespace testsupport;

constexpr WCHAR kPrinter[] = u"Ticket Manager Test Printer";

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += static_cast<char>(c);  // the tickets here are ASCII
  return out;
}

// A ticket selecting the duplex option; further body text may follow.
std::string DuplexTicket(const char* option, const char* more = "") {
  return Utf8(Ticket(u"")).insert(Utf8(Ticket(u"")).find("</psf:PrintTicket>"),
                                  std::string("<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\">"
                                              "<psf:Option name=\"psk:") +
                                      option + "\"/></psf:Feature>" + more);
}

CComPtr<IPrintReadStream> ReadStream(const std::string& bytes, bool atEnd = false) {
  CComPtr<IPrintReadStream> stream;
  EXPECT_EQ(S_OK, pipeline::CreateReadStreamFactory(pipeline::MemoryContent(bytes))->GetStream(&stream));
  if (atEnd) stream->Seek(0, STREAM_SEEK_END, nullptr);  // whoever read it before left it at its end
  return stream;
}

// A part of the kind given, carrying its own ticket when one is given.
template <class Part>
CComPtr<Part> MakePart(pipeline::PartKind kind, const char16_t* uri, const std::string* ticket) {
  CComPtr<IUnknown> unknown = pipeline::MakePart(kind, uri);
  CComPtr<Part> part;
  EXPECT_EQ(S_OK, unknown->QueryInterface(InterfaceId<Part>::value, reinterpret_cast<void**>(&part)));
  if (ticket != nullptr) {
    CComPtr<IPartPrintTicket> ticketPart;
    CComPtr<IUnknown> made = pipeline::MakePart(pipeline::PartKind::PrintTicket, u"/PT.xml", *ticket);
    EXPECT_EQ(S_OK, made->QueryInterface(IID_IPartPrintTicket, reinterpret_cast<void**>(&ticketPart)));
    EXPECT_EQ(S_OK, part->SetPrintTicket(ticketPart));
  }
  return part;
}

class PrintTicketManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StandinPrinter printer;
    printer.name = kPrinter;
    printer.mediaSizes = {{u"NorthAmericaLetter", 215900, 279400, 1000, 2000, 3000, 4000}};
    ASSERT_EQ(S_OK, StandinRegisterPrinter(printer));
    openBefore_ = StandinPtOpenProviderCount();
    StandinPtClearMergeLog();
  }
  void TearDown() override {
    StandinPtClearFailures();
    manager_.reset();
    EXPECT_EQ(openBefore_, StandinPtOpenProviderCount());
    StandinUnregisterPrinter(kPrinter);
  }

  HRESULT Initialize(const std::string& jobTicket, const WCHAR* printer = kPrinter) {
    BSTR name = SysAllocString(printer);
    const HRESULT hr = manager_->Initialize(ReadStream(jobTicket, true), name);
    SysFreeString(name);
    return hr;
  }

  // The duplex option of a level, or "(no ticket)".
  std::string Duplex(int level) {
    IXMLDOMDocument2* ticket = nullptr;
    if (manager_->GetTicket(level, &ticket) != S_OK || ticket == nullptr) return "(no ticket)";
    return DuplexOf(ticket);
  }
  static std::string DuplexOf(IXMLDOMDocument2* ticket) {
    CPrintTicketDocument document(kPrivateKeywordsNamespace, ticket);
    BSTR option = nullptr;
    if (document.GetSelectedOptionName(document.GetKeywordsPrefix(), u"JobDuplexAllDocumentsContiguously", &option) !=
        S_OK) {
      return "(none)";
    }
    return Narrow(TakeBstr(option));
  }
  IXMLDOMDocument2* Level(int level) {
    IXMLDOMDocument2* ticket = nullptr;
    manager_->GetTicket(level, &ticket);
    return ticket;
  }

  ComApartment apartment_;
  std::unique_ptr<CPrintTicketManager> manager_ = std::make_unique<CPrintTicketManager>();
  int openBefore_ = 0;
};

TEST_F(PrintTicketManagerTest, LevelsAreCopiesOrMergesOfTheirParents) {
  ASSERT_EQ(S_OK, Initialize(DuplexTicket("OneSided")));
  EXPECT_EQ(openBefore_ + 1, StandinPtOpenProviderCount());

  // A sequence without its own ticket: a copy of the job ticket.
  CComPtr<IFixedDocumentSequence> sequence =
      MakePart<IFixedDocumentSequence>(pipeline::PartKind::FixedDocumentSequence, u"/FDS.fdseq", nullptr);
  EXPECT_EQ(S_OK, manager_->UpdateSequenceTicket(sequence));
  EXPECT_EQ(FALSE, manager_->SequenceHasOwnTicket());
  EXPECT_EQ("OneSided", Duplex(2));
  EXPECT_TRUE(StandinPtMergeLog().empty());

  // A document with its own ticket: merged onto the sequence, job scope.
  const std::string documentTicket = DuplexTicket("TwoSidedLongEdge");
  CComPtr<IFixedDocument> document =
      MakePart<IFixedDocument>(pipeline::PartKind::FixedDocument, u"/Doc1.fdoc", &documentTicket);
  EXPECT_EQ(S_OK, manager_->UpdateDocumentTicket(document));
  EXPECT_EQ(TRUE, manager_->DocumentHasOwnTicket());
  EXPECT_EQ("TwoSidedLongEdge", Duplex(1));
  ASSERT_EQ(1u, StandinPtMergeLog().size());
  EXPECT_EQ(kPTJobScope, StandinPtMergeLog()[0].scope);
  EXPECT_NE(std::string::npos, StandinPtMergeLog()[0].delta.find("psk:TwoSidedLongEdge"));
  EXPECT_EQ("OneSided", Duplex(2));  // the parent level is untouched

  // GetTicket creates the missing page level as a copy of the document.
  EXPECT_EQ("TwoSidedLongEdge", Duplex(0));

  // A page with its own ticket wins at its level only.
  const std::string pageTicket = DuplexTicket("TwoSidedShortEdge");
  CComPtr<IFixedPage> page = MakePart<IFixedPage>(pipeline::PartKind::FixedPage, u"/P1.fpage", &pageTicket);
  EXPECT_EQ(S_OK, manager_->UpdatePageTicket(page));
  EXPECT_EQ("TwoSidedShortEdge", Duplex(0));
  EXPECT_EQ("TwoSidedLongEdge", Duplex(1));

  // A new sequence with its own ticket replaces level 2 only: the document
  // and page levels stay until their parts update them.
  const std::string sequenceTicket = DuplexTicket("TwoSidedShortEdge");
  CComPtr<IFixedDocumentSequence> second =
      MakePart<IFixedDocumentSequence>(pipeline::PartKind::FixedDocumentSequence, u"/FDS2.fdseq", &sequenceTicket);
  EXPECT_EQ(S_OK, manager_->UpdateSequenceTicket(second));
  EXPECT_EQ("TwoSidedShortEdge", Duplex(2));
  EXPECT_EQ("TwoSidedLongEdge", Duplex(1));

  // A document without a ticket drops the page level and copies the sequence.
  CComPtr<IFixedDocument> plain = MakePart<IFixedDocument>(pipeline::PartKind::FixedDocument, u"/Doc2.fdoc", nullptr);
  EXPECT_EQ(S_OK, manager_->UpdateDocumentTicket(plain));
  EXPECT_EQ(FALSE, manager_->DocumentHasOwnTicket());
  EXPECT_EQ("TwoSidedShortEdge", Duplex(1));
  EXPECT_EQ("TwoSidedShortEdge", Duplex(0));
}

TEST_F(PrintTicketManagerTest, RejectedMergeKeepsTheOldLevel) {
  ASSERT_EQ(S_OK, Initialize(DuplexTicket("OneSided")));
  IXMLDOMDocument2* before = Level(1);
  ASSERT_NE(nullptr, before);
  const HRESULT rejected = E_DELTA_PRINTTICKET_FORMAT;
  StandinPtSetFailure(StandinPtCall::Merge, rejected);
  const std::string ticket = DuplexTicket("TwoSidedLongEdge");
  CComPtr<IFixedDocument> document = MakePart<IFixedDocument>(pipeline::PartKind::FixedDocument, u"/D.fdoc", &ticket);
  EXPECT_EQ(rejected, manager_->UpdateDocumentTicket(document));
  EXPECT_EQ(TRUE, manager_->DocumentHasOwnTicket());
  EXPECT_EQ(before, Level(1));
  EXPECT_EQ("OneSided", Duplex(1));

  // A ticket part that is not a ticket at all is rejected the same way.
  StandinPtClearFailures();
  const std::string broken = "<not-a-ticket/>";
  document = MakePart<IFixedDocument>(pipeline::PartKind::FixedDocument, u"/D2.fdoc", &broken);
  EXPECT_EQ(E_DELTA_PRINTTICKET_FORMAT, manager_->UpdateDocumentTicket(document));
  EXPECT_EQ(before, Level(1));
}

TEST_F(PrintTicketManagerTest, MergeLevelChecks) {
  CComPtr<IXMLDOMDocument2> delta = LoadDom(Ticket(u""));
  EXPECT_EQ(E_PENDING, manager_->MergeAtLevel(2, delta));  // no job ticket yet
  ASSERT_EQ(S_OK, Initialize(DuplexTicket("OneSided")));
  EXPECT_EQ(E_INVALIDARG, manager_->MergeAtLevel(3, delta));
  EXPECT_EQ(E_PENDING, manager_->MergeAtLevel(0, delta));  // no document level
  EXPECT_EQ(E_POINTER, manager_->MergeAtLevel(0, nullptr));
  EXPECT_EQ(S_OK, manager_->MergeAtLevel(2, delta));
  IXMLDOMDocument2* ticket = reinterpret_cast<IXMLDOMDocument2*>(1);
  EXPECT_EQ(E_FAIL, manager_->GetTicket(3, &ticket));
  EXPECT_EQ(E_POINTER, manager_->GetTicket(0, nullptr));
}

TEST_F(PrintTicketManagerTest, ProviderLifetime) {
  // Before any Initialize nothing can be asked of the provider.
  CComPtr<IXMLDOMDocument2> ticket = LoadDom(Ticket(u""));
  IXMLDOMDocument2* capabilities = nullptr;
  EXPECT_EQ(E_PENDING, manager_->GetPrintCapabilities(ticket, &capabilities));
  ULONG size = 0;
  PDEVMODE devMode = nullptr;
  EXPECT_EQ(E_PENDING, manager_->ConvertTicketToDevMode(ticket, &size, &devMode));

  ASSERT_EQ(S_OK, Initialize(DuplexTicket("OneSided")));
  ASSERT_EQ(S_OK, Initialize(DuplexTicket("TwoSidedLongEdge")));  // the first provider is closed
  EXPECT_EQ(openBefore_ + 1, StandinPtOpenProviderCount());
  EXPECT_EQ("TwoSidedLongEdge", Duplex(2));

  // An empty printer name closes the open provider and is refused.
  EXPECT_EQ(E_INVALIDARG, Initialize(DuplexTicket("OneSided"), u""));
  EXPECT_EQ(openBefore_, StandinPtOpenProviderCount());
  EXPECT_EQ(HRESULT_ERROR_INVALID_PRINTER_NAME, Initialize(DuplexTicket("OneSided"), u"No Such Printer"));
  EXPECT_EQ(E_POINTER, manager_->Initialize(nullptr, nullptr));

  // A job ticket that does not load fails Initialize; the destructor closes the provider.
  EXPECT_EQ(E_FAIL, Initialize("not xml"));
  EXPECT_EQ(openBefore_ + 1, StandinPtOpenProviderCount());
  EXPECT_EQ(E_FAIL, manager_->GetTicket(2, &capabilities));
}

TEST_F(PrintTicketManagerTest, CapabilitiesAndDeviceModeOfATicket) {
  ASSERT_EQ(S_OK, Initialize(DuplexTicket(
                      "TwoSidedLongEdge", "<psf:Feature name=\"psk:PageOrientation\"><psf:Option "
                                          "name=\"psk:Landscape\"/></psf:Feature>")));
  IXMLDOMDocument2* ticket = Level(0);
  ASSERT_NE(nullptr, ticket);

  IXMLDOMDocument2* capabilities = nullptr;
  ASSERT_EQ(S_OK, manager_->GetPrintCapabilities(ticket, &capabilities));
  CComPtr<IXMLDOMDocument2> owned;
  owned.Attach(capabilities);
  CPrintCapabilitiesDocument document(kPrivateKeywordsNamespace, capabilities);
  LONG value = 0;
  // Landscape Letter: the portrait margins 1000/2000/3000/4000 (left, top,
  // right, bottom) turned, so the origin is (top, right).
  EXPECT_EQ(S_OK, document.GetValueInteger(u"//psf:Property[@name = \"psk:ImageableSizeWidth\"]", &value));
  EXPECT_EQ(279400, value);
  EXPECT_EQ(S_OK, document.GetValueInteger(u"//psf:Property[@name = \"psk:OriginWidth\"]", &value));
  EXPECT_EQ(2000, value);
  EXPECT_EQ(S_OK, document.GetValueInteger(u"//psf:Property[@name = \"psk:OriginHeight\"]", &value));
  EXPECT_EQ(3000, value);

  StandinPtSetFailure(StandinPtCall::Capabilities, E_ACCESSDENIED);
  capabilities = reinterpret_cast<IXMLDOMDocument2*>(1);
  EXPECT_EQ(E_ACCESSDENIED, manager_->GetPrintCapabilities(ticket, &capabilities));
  EXPECT_EQ(nullptr, capabilities);

  ULONG size = 0;
  PDEVMODE devMode = nullptr;
  ASSERT_EQ(S_OK, manager_->ConvertTicketToDevMode(ticket, &size, &devMode));
  ASSERT_NE(nullptr, devMode);
  EXPECT_EQ(DMDUP_VERTICAL, devMode->dmDuplex);
  EXPECT_EQ(DMORIENT_LANDSCAPE, devMode->dmOrientation);
  EXPECT_EQ(S_OK, manager_->ReleaseDevMode(devMode));
  EXPECT_EQ(E_POINTER, manager_->ConvertTicketToDevMode(nullptr, &size, &devMode));
}

TEST_F(PrintTicketManagerTest, SameTicketsAreMergedOnce) {
  ASSERT_EQ(S_OK, Initialize(DuplexTicket("OneSided")));
  CComPtr<IFixedDocument> document = MakePart<IFixedDocument>(pipeline::PartKind::FixedDocument, u"/D.fdoc", nullptr);
  ASSERT_EQ(S_OK, manager_->UpdateDocumentTicket(document));
  const std::string longEdge = DuplexTicket("TwoSidedLongEdge");
  const std::string shortEdge = DuplexTicket("TwoSidedShortEdge");
  auto page = [&](const std::string& ticket) {
    CComPtr<IFixedPage> part = MakePart<IFixedPage>(pipeline::PartKind::FixedPage, u"/P.fpage", &ticket);
    EXPECT_EQ(S_OK, manager_->UpdatePageTicket(part));
    return Duplex(0);
  };
  // Each page gets a document of its own, also from a kept merge: the
  // filters change their page's ticket in place.
  EXPECT_EQ("TwoSidedLongEdge", page(longEdge));
  IXMLDOMDocument2* first = Level(0);
  first->AddRef();
  EXPECT_EQ("TwoSidedLongEdge", page(longEdge));
  EXPECT_NE(first, Level(0));
  first->Release();
  EXPECT_EQ(1u, StandinPtMergeLog().size());
  EXPECT_EQ("TwoSidedShortEdge", page(shortEdge));
  EXPECT_EQ("TwoSidedLongEdge", page(longEdge));
  EXPECT_EQ(2u, StandinPtMergeLog().size());

  // A parent that changed in place is another pair.
  CComPtr<IXMLDOMDocument2> edited = LoadDom(Ticket(u""));
  ASSERT_EQ(S_OK, manager_->MergeAtLevel(1, edited));
  ASSERT_EQ(3u, StandinPtMergeLog().size());
  CPrintTicketDocument parent(kPrivateKeywordsNamespace, Level(1));
  ASSERT_TRUE(SUCCEEDED(parent.DeleteFeature(u"JobDuplexAllDocumentsContiguously")));
  EXPECT_EQ("TwoSidedLongEdge", page(longEdge));
  EXPECT_EQ(4u, StandinPtMergeLog().size());

  // A failed merge is met again, and a new provider merges afresh.
  StandinPtSetFailure(StandinPtCall::Merge, E_DELTA_PRINTTICKET_FORMAT);
  CComPtr<IFixedPage> rejected = MakePart<IFixedPage>(pipeline::PartKind::FixedPage, u"/P.fpage", &shortEdge);
  EXPECT_EQ(E_DELTA_PRINTTICKET_FORMAT, manager_->UpdatePageTicket(rejected));
  EXPECT_EQ(E_DELTA_PRINTTICKET_FORMAT, manager_->UpdatePageTicket(rejected));
  StandinPtClearFailures();
  ASSERT_EQ(S_OK, Initialize(DuplexTicket("OneSided")));
  ASSERT_EQ(S_OK, manager_->UpdateDocumentTicket(document));
  StandinPtClearMergeLog();
  EXPECT_EQ("TwoSidedLongEdge", page(longEdge));
  EXPECT_EQ(1u, StandinPtMergeLog().size());
}

// The page level comes with the bytes it was made from, whether copied from
// the document level or merged (afresh or kept), and only until it is lent:
// the hook it is lent to may change it. A page level whose parse is deferred
// reads the same.
TEST_F(PrintTicketManagerTest, PageLevelBytesHoldForTheLevelAsMade) {
  for (bool defer : {false, true}) {
    SCOPED_TRACE(defer ? "parse deferred" : "parsed at once");
    manager_ = std::make_unique<CPrintTicketManager>();
    manager_->DeferPageTicketParse(defer);
    ASSERT_EQ(S_OK, Initialize(DuplexTicket("OneSided")));
    CComPtr<IFixedDocument> document =
        MakePart<IFixedDocument>(pipeline::PartKind::FixedDocument, u"/D.fdoc", nullptr);
    ASSERT_EQ(S_OK, manager_->UpdateDocumentTicket(document));
    const std::string longEdge = DuplexTicket("TwoSidedLongEdge");
    const struct {
      const char* name;
      const std::string* ticket;
      const char* duplex;
    } rows[] = {{"no ticket of its own", nullptr, "OneSided"},
                {"merged", &longEdge, "TwoSidedLongEdge"},
                {"kept merge", &longEdge, "TwoSidedLongEdge"},
                {"no ticket again", nullptr, "OneSided"}};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      CComPtr<IFixedPage> page = MakePart<IFixedPage>(pipeline::PartKind::FixedPage, u"/P.fpage", row.ticket);
      ASSERT_EQ(S_OK, manager_->UpdatePageTicket(page));
      IXMLDOMDocument2* lent = nullptr;
      std::string bytes = "junk";
      bool known = false;
      ASSERT_EQ(S_OK, manager_->GetPageTicket(&lent, &bytes, &known));
      ASSERT_TRUE(known);
      EXPECT_EQ(lent, Level(0));
      EXPECT_EQ(row.duplex, DuplexOf(lent));
      CComPtr<IXMLDOMDocument2> fromBytes = LoadDom(Ticket(u""));
      ASSERT_EQ(S_OK, LoadTicketBytes(fromBytes, bytes));
      std::string expected;
      std::string got;
      ASSERT_EQ(S_OK, SerializeTicket(lent, &expected));
      ASSERT_EQ(S_OK, SerializeTicket(fromBytes, &got));
      EXPECT_EQ(expected, got);
      ASSERT_EQ(S_OK, manager_->GetPageTicket(&lent, &bytes, &known));
      EXPECT_FALSE(known);
      EXPECT_EQ("", bytes);
    }
  }
}

// A ticket whose root declares the framework and XML Schema namespaces
// only, more declarations and body given.
std::string BareTicket(const std::string& body, const std::string& declarations = "") {
  return "<psf:PrintTicket version=\"1\" xmlns:psf=\"" + Narrow(kFrameworkUri) +
         "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"" +
         declarations + ">" + body + "</psf:PrintTicket>";
}

const std::string kBareFourUp =
    "<psf:Feature name=\"JobNUpAllDocumentsContiguously\"><psf:Option>"
    "<psf:ScoredProperty name=\"PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">4</psf:Value>"
    "</psf:ScoredProperty></psf:Option></psf:Feature>";

// A job ticket that names its keywords bare, merged onto a default ticket
// that declares the keywords namespace, loses them: one warning that names
// them and says what to write, and the merge goes on without them.
TEST_F(PrintTicketManagerTest, BareKeywordsLostInTheMergeAreNamed) {
  TraceCapture trace;
  ASSERT_EQ(S_OK, Initialize(DuplexTicket("OneSided")));
  const std::string jobTicket = BareTicket(kBareFourUp);
  CComPtr<IFixedDocumentSequence> sequence =
      MakePart<IFixedDocumentSequence>(pipeline::PartKind::FixedDocumentSequence, u"/FDS.fdseq", &jobTicket);
  EXPECT_EQ(S_OK, manager_->UpdateSequenceTicket(sequence));
  EXPECT_EQ(trace.Texts(),
            std::vector<std::u16string>{
                u"101 the job's print ticket names JobNUpAllDocumentsContiguously, PagesPerSheet without a namespace; "
                u"merged onto the printer's default ticket, which declares the Print Schema keywords namespace, they "
                u"are no keywords and are ignored: declare that namespace on the ticket's root "
                u"(xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\") and "
                u"write each name with its prefix (psk:JobNUpAllDocumentsContiguously)"});
  CPrintTicketDocument merged(kPrivateKeywordsNamespace, Level(2));
  EXPECT_EQ(HRESULT_ERROR_NOT_FOUND, merged.FeatureExists(u"JobNUpAllDocumentsContiguously"));

  // The same names again, from another part, are not told twice in a run;
  // a new run tells them again.
  const std::string sameNames = BareTicket(kBareFourUp + " ");
  sequence = MakePart<IFixedDocumentSequence>(pipeline::PartKind::FixedDocumentSequence, u"/FDS2.fdseq", &sameNames);
  EXPECT_EQ(S_OK, manager_->UpdateSequenceTicket(sequence));
  EXPECT_TRUE(trace.Texts().empty());
  ASSERT_EQ(S_OK, Initialize(DuplexTicket("OneSided")));
  EXPECT_EQ(S_OK, manager_->UpdateSequenceTicket(sequence));
  EXPECT_EQ(trace.Numbers(), std::vector<int>{kWarnBareKeywords});
}

// Which tickets lose what: only bare names of public keywords, in no
// namespace, of a ticket read by its bare names (its root does not declare
// the keywords namespace) merged onto one whose root does; each name once,
// in document order, at the level of the part.
TEST_F(PrintTicketManagerTest, WhichBareNamesAreLost) {
  const std::string keywords = " xmlns:psk=\"" + Narrow(kKeywordsUri) + "\"";
  const std::string bareDuplex =
      "<psf:Feature name=\"JobDuplexAllDocumentsContiguously\"><psf:Option name=\"TwoSidedLongEdge\"/></psf:Feature>";
  const std::string bareMedia =
      "<psf:Feature name=\" PageMediaSize \"><psf:Option name=\"ISOA4\">"
      "<psf:ScoredProperty name=\"MediaSizeWidth\"><psf:ParameterRef name=\"PageMediaSizeMediaSizeWidth\"/>"
      "</psf:ScoredProperty></psf:Option></psf:Feature>"
      "<psf:ParameterInit name=\"PageMediaSizeMediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">210000"
      "</psf:Value></psf:ParameterInit><psf:Feature name=\"PageMediaSize\"/>";
  struct Row {
    const char* what;
    std::string base;
    int level;
    std::string part;
    const char16_t* named;  // the start of the one warning, or none
  };
  const Row rows[] = {
      {"the bare 4-up onto a default that declares the keywords", DuplexTicket("OneSided"), 2, BareTicket(kBareFourUp),
       u"the job's print ticket names JobNUpAllDocumentsContiguously, PagesPerSheet without a namespace; merged "
       u"onto the printer's default ticket,"},
      {"a default that is read by bare names too", BareTicket(""), 2, BareTicket(kBareFourUp), nullptr},
      {"a ticket that declares the keywords and uses them", DuplexTicket("OneSided"), 2,
       DuplexTicket("TwoSidedLongEdge"), nullptr},
      {"a ticket that declares the keywords is not read by bare names alone either", DuplexTicket("OneSided"), 2,
       BareTicket(kBareFourUp, keywords), nullptr},
      {"bare names that are no public keywords", DuplexTicket("OneSided"), 2,
       BareTicket("<psf:Feature name=\"BorderLine\"><psf:Option name=\"On\"/></psf:Feature>"
                  "<psf:Feature name=\"MyFeature\"><psf:Option name=\"None\"/></psf:Feature>"),
       nullptr},
      {"bare names in the keywords namespace by default", DuplexTicket("OneSided"), 2,
       BareTicket("<psf:Feature xmlns=\"" + Narrow(kKeywordsUri) + "\" name=\"JobDuplexAllDocumentsContiguously\">"
                  "<psf:Option name=\"TwoSidedLongEdge\"/></psf:Feature>"),
       nullptr},
      {"a default namespace undone below", DuplexTicket("OneSided"), 2,
       BareTicket("<psf:Feature xmlns=\"" + Narrow(kKeywordsUri) + "\" name=\"JobDuplexAllDocumentsContiguously\">"
                  "<psf:Option xmlns=\"\" name=\"TwoSidedLongEdge\"/></psf:Feature>"),
       u"the job's print ticket names TwoSidedLongEdge without a namespace; merged onto the printer's default "
       u"ticket, which declares the Print Schema keywords namespace, it is no keyword and is ignored: declare that "
       u"namespace on the ticket's root (xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/"
       u"printschemakeywords\") and write the name with its prefix (psk:TwoSidedLongEdge)"},
      {"a document's ticket", DuplexTicket("OneSided"), 1, BareTicket(bareDuplex),
       u"a document's print ticket names JobDuplexAllDocumentsContiguously, TwoSidedLongEdge without a namespace; "
       u"merged onto the job's ticket,"},
      {"a page's ticket, every kind of named element, each name once", DuplexTicket("OneSided"), 0,
       BareTicket(bareMedia),
       u"a page's print ticket names PageMediaSize, ISOA4, MediaSizeWidth, PageMediaSizeMediaSizeWidth without a "
       u"namespace; merged onto its document's ticket,"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TraceCapture trace;
    ASSERT_EQ(S_OK, Initialize(row.base));
    if (row.level == 2) {
      CComPtr<IFixedDocumentSequence> sequence =
          MakePart<IFixedDocumentSequence>(pipeline::PartKind::FixedDocumentSequence, u"/FDS.fdseq", &row.part);
      EXPECT_EQ(S_OK, manager_->UpdateSequenceTicket(sequence));
    } else {
      CComPtr<IFixedDocumentSequence> sequence =
          MakePart<IFixedDocumentSequence>(pipeline::PartKind::FixedDocumentSequence, u"/FDS.fdseq", nullptr);
      ASSERT_EQ(S_OK, manager_->UpdateSequenceTicket(sequence));
      CComPtr<IFixedDocument> document = MakePart<IFixedDocument>(
          pipeline::PartKind::FixedDocument, u"/D.fdoc", row.level == 1 ? &row.part : nullptr);
      EXPECT_EQ(S_OK, manager_->UpdateDocumentTicket(document));
      if (row.level == 0) {
        CComPtr<IFixedPage> page = MakePart<IFixedPage>(pipeline::PartKind::FixedPage, u"/P.fpage", &row.part);
        EXPECT_EQ(S_OK, manager_->UpdatePageTicket(page));
      }
    }
    const std::vector<std::u16string> texts = trace.Texts();
    if (row.named == nullptr) {
      EXPECT_TRUE(texts.empty()) << trace.Taken();
    } else {
      ASSERT_EQ(1u, texts.size()) << trace.Taken();
      EXPECT_TRUE(texts[0].starts_with(u"101 " + std::u16string(row.named))) << trace.Taken();
    }
  }
}

}  // namespace
