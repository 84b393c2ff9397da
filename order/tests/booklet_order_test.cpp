// The order filter over whole jobs: booklet order with pad pages, which
// documents are sent, where booklets begin, and what a failure leaves.
#include <pipeline/parts.h>
#include <pipeline/testing.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <set>

#include "support/order_rig.h"

namespace {

using namespace order_test;
using pipeline::JobBuilder;
namespace observe = pipeline::observe;

using BookletOrderTest = pipeline::PipelineTest;

std::string ContentOf(IUnknown* part) {
  std::string bytes;
  pipeline::PipelinePart* view = pipeline::AsPipelinePart(part);
  if (view != nullptr) {
    EXPECT_EQ(pipeline::ReadAllContent(*view->Content(), &bytes), S_OK);
  }
  return bytes;
}

CComPtr<IPartPrintTicket> TicketOf(IUnknown* part) {
  pipeline::PipelinePart* view = pipeline::AsPipelinePart(part);
  return view != nullptr ? view->PrintTicket() : CComPtr<IPartPrintTicket>();
}

std::string PageMarkup(const char* width) {
  return std::string("<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"") + width +
         "\" Height=\"1056\" xml:lang=\"en-US\"><Path Data=\"M 0,0 L 10,10\" Stroke=\"#FF000000\"/>"
         "<Canvas><Glyphs UnicodeString=\"x\"/></Canvas></FixedPage>";
}

TEST_F(BookletOrderTest, BookletOrderWithPadPages) {
  struct Row {
    int pages;
    const char* duplexMode;
    const char* booklet;
    const char* reverseFlip;
  };
  const Row rows[] = {
      {1, "Manual", "P,1.1", "1.1,P"},
      {1, "Automatic", "P,1.1,P,P", "1.1,P,P,P"},
      {4, "Automatic", "1.4,1.1,1.2,1.3", "1.1,1.4,1.3,1.2"},
      {5, "Automatic", "P,1.1,1.2,P,P,1.3,1.4,1.5", "1.1,P,P,1.2,1.3,P,1.5,1.4"},
      {8, "Automatic", "1.8,1.1,1.2,1.7,1.6,1.3,1.4,1.5", "1.1,1.8,1.7,1.2,1.3,1.6,1.5,1.4"},
      {12, "Automatic", "1.12,1.1,1.2,1.11,1.10,1.3,1.4,1.9,1.8,1.5,1.6,1.7",
       "1.1,1.12,1.11,1.2,1.3,1.10,1.9,1.4,1.5,1.8,1.7,1.6"},
  };
  // The pad pages copy the first page's root, which differs from the others.
  const std::string padMarkup = std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>") +
                                "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"500\" "
                                "Height=\"1056\" xml:lang=\"en-US\"/>";
  for (const Row& row : rows) {
    for (const char* option : {"psk:Booklet", "ns0000:BookletReverseFlip"}) {
      const std::string name = std::to_string(row.pages) + " pages, " + row.duplexMode + ", " + option;
      const std::string ticket = Ticket(Binding(option) + Duplex("TwoSidedShortEdge", row.duplexMode));
      JobBuilder job;
      job.Sequence().Ticket(ticket).Document();
      for (int i = 0; i < row.pages; ++i) job.Page(PageMarkup(i == 0 ? "500" : "816"));
      OrderRig rig;
      ASSERT_EQ(rig.Run(job), S_OK) << name;

      const std::string expected = option[0] == 'p' ? row.booklet : row.reverseFlip;
      std::vector<std::string> parts = Split(expected);
      parts.insert(parts.begin(), {"S", "D1"});
      EXPECT_EQ(rig.SentParts(), parts) << name;

      std::set<IPartPrintTicket*> padTickets;
      for (const pipeline::SentPart& part : rig.sent->Sent()) {
        if (part.call != "SendFixedPage") continue;
        CComPtr<IPartPrintTicket> pageTicket = TicketOf(part.part);
        if (!IsPad(UriOf(part.part))) {
          EXPECT_EQ(pageTicket, nullptr) << name << ": a source page got a ticket";
          continue;
        }
        EXPECT_TRUE(std::regex_match(UriOf(part.part), std::regex("/Pad_page_[0-9]+_[0-9]+\\.xaml")))
            << name << ": " << UriOf(part.part);
        EXPECT_EQ(ContentOf(part.part), padMarkup) << name;
        ASSERT_NE(pageTicket, nullptr) << name << ": a pad without a ticket";
        EXPECT_EQ(UriOf(pageTicket).rfind("/PT_OD_", 0), 0u) << name << ": " << UriOf(pageTicket);
        // A copy of the first page's effective ticket: the job's booklet
        // binding merged in.
        EXPECT_NE(ContentOf(pageTicket).find("JobBindAllDocuments"), std::string::npos) << name;
        EXPECT_TRUE(padTickets.insert(pageTicket.Get()).second) << name << ": two pads share a ticket";
      }
    }
  }
}

TEST_F(BookletOrderTest, OnlyTheFirstDocumentOfABookletIsSent) {
  const std::string booklet = BookletTicket("psk:Booklet");
  struct Row {
    const char* name;
    std::function<void(JobBuilder&)> build;
    const char* expected;
  };
  auto pages = [](JobBuilder& job, int count) {
    for (int i = 0; i < count; ++i) job.Page();
  };
  const Row rows[] = {
      {"booklet from the sequence",
       [&](JobBuilder& job) {
         job.Sequence().Ticket(booklet).Document();
         pages(job, 3);
         job.Document();
         pages(job, 4);
         job.Document();
         pages(job, 2);
       },
       "S,D1,P,1.1,1.2,P,P,1.3,2.1,3.2,3.1,2.2,2.3,2.4"},
      {"booklet from document 2",
       [&](JobBuilder& job) {
         job.Sequence().Document();
         pages(job, 3);
         job.Document().Ticket(booklet);
         pages(job, 4);
         job.Document();
         pages(job, 2);
       },
       "S,D1,1.1,1.2,1.3,D2,P,2.1,2.2,P,3.2,2.3,2.4,3.1"},
      {"no booklet",
       [&](JobBuilder& job) {
         job.Sequence().Document();
         pages(job, 2);
         job.Document();
         pages(job, 1);
       },
       "S,D1,1.1,1.2,D2,2.1"},
      {"a booklet sequence, then one without",
       [&](JobBuilder& job) {
         job.Sequence().Ticket(booklet).Document();
         pages(job, 4);
         job.Sequence().Document();
         pages(job, 2);
       },
       "S,D1,1.4,1.1,1.2,1.3,S,D2,2.1,2.2"},
      {"two booklet sequences",
       [&](JobBuilder& job) {
         job.Sequence().Ticket(booklet).Document();
         pages(job, 4);
         job.Sequence().Ticket(booklet).Document();
         pages(job, 4);
       },
       "S,D1,1.4,1.1,1.2,1.3,S,D2,2.4,2.1,2.2,2.3"},
  };
  for (const Row& row : rows) {
    JobBuilder job;
    row.build(job);
    OrderRig rig;
    ASSERT_EQ(rig.Run(job), S_OK) << row.name;
    EXPECT_EQ(rig.SentParts(), Split(row.expected)) << row.name;
    EXPECT_TRUE(rig.filter->bufferedPages.empty()) << row.name;
  }
}

TEST_F(BookletOrderTest, BookletsBeginAtEachSetAndDivideCondition) {
  struct Row {
    const char* name;
    std::string ticket;
    int pages;
    int conditionChangesAt;  // 0: no page tickets
    const char* expected;
  };
  const std::string sets = "DivideIntoSets";
  // 41 pages in sets of 10 sheets: a booklet of 40, then one of the last.
  const char* tenSheets =
      "1.40,1.1,1.2,1.39,1.38,1.3,1.4,1.37,1.36,1.5,1.6,1.35,1.34,1.7,1.8,1.33,1.32,1.9,1.10,1.31,1.30,1.11,1.12,"
      "1.29,1.28,1.13,1.14,1.27,1.26,1.15,1.16,1.25,1.24,1.17,1.18,1.23,1.22,1.19,1.20,1.21,P,1.41,P,P";
  const Row rows[] = {
      {"sets of 2 sheets",
       Ticket(Binding("psk:Booklet", sets) + Duplex("TwoSidedShortEdge") + DivideSheets(2)), 9, 0,
       "1.8,1.1,1.2,1.7,1.6,1.3,1.4,1.5,P,1.9,P,P"},
      {"divide condition changes at page 5", BookletTicket("psk:Booklet"), 8, 5,
       "1.4,1.1,1.2,1.3,1.8,1.5,1.6,1.7"},
      {"sets of the default 10 sheets", Ticket(Binding("psk:Booklet", sets) + Duplex("TwoSidedShortEdge")), 41, 0,
       tenSheets},
      // Sheets per set below 1 are taken as the default.
      {"sets of 0 sheets", Ticket(Binding("psk:Booklet", sets) + Duplex("TwoSidedShortEdge") + DivideSheets(0)), 41,
       0, tenSheets},
      {"sets of -1 sheets", Ticket(Binding("psk:Booklet", sets) + Duplex("TwoSidedShortEdge") + DivideSheets(-1)), 41,
       0, tenSheets},
  };
  for (const Row& row : rows) {
    JobBuilder job;
    job.Sequence().Ticket(row.ticket).Document();
    for (int page = 1; page <= row.pages; ++page) {
      job.Page();
      if (row.conditionChangesAt > 0)
        job.Ticket(Ticket(DivideCondition(page < row.conditionChangesAt ? "A" : "B")));
    }
    OrderRig rig;
    ASSERT_EQ(rig.Run(job), S_OK) << row.name;
    EXPECT_EQ(rig.SentPages(), Split(row.expected)) << row.name;
  }
}

TEST_F(BookletOrderTest, FailuresSendNothingFromAnIncompleteBooklet) {
  constexpr HRESULT kInjected = E_ACCESSDENIED;
  struct Row {
    const char* name;
    int pages;
    int badTicketPage;  // 0: none
    bool brokenFirstPage;
    std::function<void()> fault;
    bool anyFailure;  // the failure is not the injected one
    const char* expected;
  };
  const Row rows[] = {
      {"the 3rd send of a flush fails", 4, 0, false,
       [] { observe::FailCall("SendFixedPage", 3, kInjected, "consumer"); }, false, "1.4,1.1"},
      // Pad 1's page and ticket are the first two new parts; pad 2's page is
      // the third.
      {"the second pad cannot be made", 5, 0, false,
       [] { observe::FailCall("GetNewEmptyPart", 3, kInjected, "consumer"); }, false, ""},
      // The pad's markup reaches its stream in the writer's explicit flush.
      {"a pad page's markup cannot be written", 5, 0, false,
       [] { observe::FailCall("WriteBytes", 1, kInjected, "/Pad_page_"); }, false, ""},
      {"the pad ticket cannot be made", 5, 0, false,
       [] { observe::FailCall("GetNewEmptyPart", 2, kInjected, "consumer"); }, false, ""},
      // The first page's ticket is asked for again when the pads are made.
      {"the first page's ticket fails at the flush", 5, 0, false,
       [] { observe::FailCall("GetPrintTicket", 2, kInjected, "/Documents/1/Pages/1.fpage"); }, false, ""},
      {"a page ticket that cannot be merged", 3, 2, false, [] {}, true, ""},
      // The pads copy the first page's root, which cannot be read.
      {"the first page's markup is broken", 5, 0, true, [] {}, true, ""},
  };
  for (const Row& row : rows) {
    observe::Reset();
    {
      JobBuilder job;
      job.Sequence().Ticket(BookletTicket("psk:Booklet")).Document();
      for (int page = 1; page <= row.pages; ++page) {
        job.Page(page == 1 && row.brokenFirstPage ? "<FixedPage Width=\"1\"" : "");
        if (page == row.badTicketPage) job.Ticket("<psf:PrintTicket");
      }
      row.fault();
      OrderRig rig;
      const HRESULT hr = rig.Run(job);
      if (row.anyFailure) {
        EXPECT_TRUE(FAILED(hr)) << row.name;
      } else {
        EXPECT_EQ(hr, kInjected) << row.name;
      }
      EXPECT_EQ(rig.SentPages(), Split(row.expected)) << row.name;
      EXPECT_EQ(rig.controls->ShutdownCount(), 1) << row.name;
    }
    // The held pages and any pads made went with the filter.
    pipeline::ExpectNoLivePipelineObjects();
  }
}

TEST_F(BookletOrderTest, HooksWithoutAWriter) {
  CComPtr<TestOrderFilter> filter;
  filter.Attach(new TestOrderFilter());
  CComPtr<IUnknown> page = pipeline::MakePart(pipeline::PartKind::FixedPage, u"/p.fpage");
  CComPtr<IFixedPage> fixedPage;
  ASSERT_EQ(page->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&fixedPage)), S_OK);
  EXPECT_EQ(filter->ProcessFixedPage(nullptr), E_POINTER);
  EXPECT_EQ(filter->ProcessFixedPage(fixedPage), E_PENDING);
  EXPECT_EQ(filter->ProcessFixedDocument(nullptr), E_POINTER);
  EXPECT_EQ(filter->ProcessFixedDocumentSequence(nullptr), E_POINTER);
  EXPECT_EQ(filter->FlushBookletPages(), E_PENDING);
  EXPECT_EQ(filter->FinishProcessing(), E_PENDING);
  EXPECT_EQ(filter->CreatePadPage(nullptr, fixedPage), E_POINTER);
  // The out pointer is cleared before anything is refused.
  IFixedPage* junk = reinterpret_cast<IFixedPage*>(uintptr_t{0x1});
  EXPECT_EQ(filter->CreatePadPage(&junk, fixedPage), E_PENDING);
  EXPECT_EQ(junk, nullptr);
  EXPECT_EQ(filter->ReadOrderSettings(nullptr), E_POINTER);
}

}  // namespace
