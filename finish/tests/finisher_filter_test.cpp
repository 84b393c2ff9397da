// The finisher filter run over jobs in the in-memory pipeline: how a page's
// ticket decides its rotation, mirror and markup, which tickets go
// downstream, the clip and cut marks, and a page that cannot be parsed.
#include <pipeline/host.h>
#include <pipeline/observe.h>
#include <pipeline/testing.h>
#include <standin/printers.h>
#include <standin/runtime.h>

#include <set>
#include <string>
#include <vector>

#include "finisher_page_settings.h"
#include "support/finisher_rig.h"

namespace {

using finisher_test::Rig;
using finisher_test::Ticket;
using finisher_test::TicketOf;
using pipeline::JobBuilder;

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr char kRootStart[] = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\"";
constexpr char kContent[] = "<Path Data=\"M 10,20 L 710,20 710,1020 Z\" Fill=\"#FF000000\"/>";

// A Letter page with a symmetric BleedBox and an asymmetric ContentBox: the
// content sits 10 from the left, 106 from the right, 20 from the top and 36
// from the bottom.
std::string SourcePage() {
  return std::string(kRootStart) +
         " Width=\"816\" Height=\"1056\" BleedBox=\"-10,-10,836,1076\" ContentBox=\"10,20,700,1000\""
         " xml:lang=\"en-US\">" +
         kContent + "</FixedPage>";
}

using FinisherFilterTest = pipeline::PipelineTest;

TEST_F(FinisherFilterTest, TicketDecidesTurnMirrorAndBoxes) {
  // Expected boxes are the source boxes mapped through the RenderTransform
  // (x' = m11 x + m21 y + dx, y' = m12 x + m22 y + dy); an empty transform
  // means the page leaves unchanged.
  struct Row {
    const char* transverse;
    const char* orientation;
    const char* mirror;
    const char* reverse;
    int rotationKind;
    int mirrorKind;
    const char* transform;
    const char* size;  // Width and Height
    const char* bleedBox;
    const char* contentBox;
    bool ticketSwapped;
  };
  const char* kUpright = "816.00,1056.00";
  const char* kTurned = "1056.00,816.00";
  const char* kBleed = "-10.00,-10.00,836.00,1076.00";
  const char* kBleedTurned = "-10.00,-10.00,1076.00,836.00";
  const Row rows[] = {
      {"Off", "Portrait", "None", "Off", 0, 0, "", "", "", "", false},
      {"Off", "Portrait", "MirrorImageWidth", "Off", 0, 1, "-1,0,0,1,816.00,0", kUpright, kBleed,
       "106.00,20.00,700.00,1000.00", false},
      // No PageMediaSizeData at all: not transverse.
      {"", "Landscape", "MirrorImageHeight", "Off", 0, 2, "1,0,0,-1,0,1056.00", kUpright, kBleed,
       "10.00,36.00,700.00,1000.00", false},
      {"Off", "Portrait", "None", "On", 0, 3, "-1,0,0,-1,816.00,1056.00", kUpright, kBleed,
       "106.00,36.00,700.00,1000.00", false},
      {"Off", "Portrait", "MirrorImageWidth", "On", 0, 2, "1,0,0,-1,0,1056.00", kUpright, kBleed,
       "10.00,36.00,700.00,1000.00", false},
      {"Off", "Portrait", "MirrorImageHeight", "On", 0, 1, "-1,0,0,1,816.00,0", kUpright, kBleed,
       "106.00,20.00,700.00,1000.00", false},
      {"On", "Portrait", "None", "Off", 1, 0, "0,1,-1,0,1056.00,0", kTurned, kBleedTurned,
       "36.00,10.00,1000.00,700.00", true},
      {"On", "ReversePortrait", "MirrorImageWidth", "Off", 1, 1, "0,-1,-1,0,1056.00,816.00", kTurned, kBleedTurned,
       "36.00,106.00,1000.00,700.00", true},
      {"On", "ReverseLandscape", "MirrorImageHeight", "Off", 1, 2, "0,1,1,0,0,0", kTurned, kBleedTurned,
       "20.00,10.00,1000.00,700.00", true},
      {"On", "Portrait", "None", "On", 1, 3, "0,-1,1,0,0,816.00", kTurned, kBleedTurned, "20.00,106.00,1000.00,700.00",
       true},
      // Landscape on transverse media: only the ticket changes.
      {"On", "Landscape", "None", "Off", 2, 0, "", "", "", "", true},
      {"On", "Landscape", "MirrorImageWidth", "Off", 2, 1, "-1,0,0,1,816.00,0", kUpright, kBleed,
       "106.00,20.00,700.00,1000.00", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.transverse) + " " + row.orientation + " " + row.mirror + " " + row.reverse);
    const std::string pageTicket = Ticket(
        {.transverse = row.transverse, .orientation = row.orientation, .mirror = row.mirror, .reverse = row.reverse});
    {
      // The decisions the page settings take from that ticket.
      ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
      {
        CPrintTicketManager manager;
        CFinisherPageSettings settings(manager, kPrivateKeywordsNamespace);
        CComPtr<IXMLDOMDocument2> ticket = finisher_test::LoadTicket(pageTicket);
        BOOL changed = FALSE;
        EXPECT_EQ(settings.Evaluate(ticket, &changed), S_OK);
        EXPECT_EQ(settings.rotationKind, row.rotationKind);
        EXPECT_EQ(settings.mirrorKind, row.mirrorKind);
        EXPECT_EQ(changed, row.ticketSwapped ? TRUE : FALSE);
      }
      CoUninitialize();
    }
    Rig rig;
    JobBuilder job;
    job.Sequence().Document().Page(SourcePage()).Ticket(pageTicket);
    ASSERT_EQ(rig.Run(job), S_OK);

    std::string expected = SourcePage();
    if (*row.transform != '\0') {
      const std::string size = row.size;
      const std::string width = size.substr(0, size.find(','));
      const std::string height = size.substr(size.find(',') + 1);
      expected = std::string(kDeclaration) + kRootStart + " xml:lang=\"en-US\" Width=\"" + width + "\" Height=\"" +
                 height + "\" BleedBox=\"" + row.bleedBox + "\" ContentBox=\"" + row.contentBox +
                 "\"><Canvas RenderTransform=\"" + row.transform + "\">" + kContent + "</Canvas></FixedPage>";
    }
    EXPECT_EQ(rig.SentPage(), expected);

    const finisher_test::AttachedTicket ticket = TicketOf(rig.SentPart("SendFixedPage"));
    if (row.ticketSwapped) {
      EXPECT_EQ(ticket.uri.rfind("/PT_FI_", 0), 0u) << ticket.uri;
      EXPECT_EQ(ticket.media.width, 279400);
      EXPECT_EQ(ticket.media.height, 215900);
      EXPECT_EQ(ticket.media.orientation, CMediaSizeInfo::kPortrait);
    } else {
      // The page keeps the ticket it came with.
      EXPECT_EQ(ticket.uri, "/Documents/1/Pages/1_PT.xml");
    }
  }
}

TEST_F(FinisherFilterTest, CorrectedTicketsGoOnlyToPartsWithTheirOwn) {
  Rig rig;
  JobBuilder job;
  job.Sequence()
      .Ticket(Ticket({.transverse = "On", .orientation = "Portrait"}))
      .Document()
      .Page(SourcePage())
      .Ticket(Ticket({.orientation = "Portrait"}))
      .Page(SourcePage());
  ASSERT_EQ(rig.Run(job), S_OK);

  const finisher_test::AttachedTicket sequence = TicketOf(rig.SentPart("SendFixedDocumentSequence"));
  EXPECT_EQ(sequence.uri.rfind("/PT_FI_JOB_", 0), 0u) << sequence.uri;
  EXPECT_EQ(TicketOf(rig.SentPart("SendFixedDocument")).uri, "");
  const finisher_test::AttachedTicket first = TicketOf(rig.SentPart("SendFixedPage", 0));
  EXPECT_EQ(first.uri.rfind("/PT_FI_", 0), 0u) << first.uri;
  EXPECT_EQ(first.uri.rfind("/PT_FI_JOB_", 0), std::string::npos);
  EXPECT_EQ(TicketOf(rig.SentPart("SendFixedPage", 1)).uri, "");
  for (const finisher_test::AttachedTicket* ticket : {&sequence, &first}) {
    EXPECT_EQ(ticket->media.width, 279400);
    EXPECT_EQ(ticket->media.height, 215900);
    EXPECT_EQ(ticket->media.orientation, CMediaSizeInfo::kPortrait);
  }
  // Both pages inherit transverse media and are turned, whether or not they
  // carried a ticket.
  for (size_t page = 0; page < 2; ++page) {
    EXPECT_NE(rig.SentPage(page).find("<Canvas RenderTransform=\"0,1,-1,0,1056.00,0\">"), std::string::npos)
        << rig.SentPage(page);
  }
}

// Within one millisecond the runtime's rand repeats a number (its 341st and
// 349th from a thread's first state): the corrected tickets of pages made in
// that time still get a name each, so none replaces another downstream.
TEST_F(FinisherFilterTest, CorrectedTicketsOfOneMillisecondHaveNamesOfTheirOwn) {
  constexpr size_t kPages = 360;
  Rig rig;
  JobBuilder job;
  auto& document = job.Sequence().Document();
  for (size_t i = 0; i < kPages; ++i) {
    document.Page(SourcePage()).Ticket(Ticket({.transverse = "On", .orientation = "Portrait"}));
  }
  StandinFreezeTickCount(5000);
  const HRESULT ran = rig.Run(job);
  StandinUnfreezeTickCount();
  ASSERT_EQ(ran, S_OK);

  std::set<std::string> names;
  for (size_t page = 0; page < kPages; ++page) {
    const std::string uri = TicketOf(rig.SentPart("SendFixedPage", page)).uri;
    EXPECT_EQ(uri.rfind("/PT_FI_5000_", 0), 0u) << uri;
    EXPECT_TRUE(names.insert(uri).second) << "page " << page << " repeats " << uri;
  }
}

// A document with its own transverse ticket gets the corrected "FI_DOC"
// ticket; the sequence, without one, gets none, and the page inherits the
// document's media.
TEST_F(FinisherFilterTest, ADocumentsOwnTransverseTicketIsCorrected) {
  Rig rig;
  JobBuilder job;
  job.Sequence().Document().Ticket(Ticket({.transverse = "On", .orientation = "Portrait"})).Page(SourcePage());
  ASSERT_EQ(rig.Run(job), S_OK);

  EXPECT_EQ(TicketOf(rig.SentPart("SendFixedDocumentSequence")).uri, "");
  const finisher_test::AttachedTicket document = TicketOf(rig.SentPart("SendFixedDocument"));
  EXPECT_EQ(document.uri.rfind("/PT_FI_DOC_", 0), 0u) << document.uri;
  EXPECT_EQ(document.media.width, 279400);
  EXPECT_EQ(document.media.height, 215900);
  EXPECT_EQ(document.media.orientation, CMediaSizeInfo::kPortrait);
  EXPECT_NE(rig.SentPage(0).find("<Canvas RenderTransform=\"0,1,-1,0,1056.00,0\">"), std::string::npos)
      << rig.SentPage(0);
}

TEST_F(FinisherFilterTest, CutLineClipsAndMarksInsideTheTransform) {
  const std::string clip = "<Canvas Clip=\"M 24.00,24.00 h 768.01 v 1008.01 h -768.01 v -1008.01 z\" >";
  const std::string marks =
      "<Path Stroke=\"#000000\" StrokeThickness=\"0.32\" Data=\""
      "M 24.64,24.64 v 67.12 M 24.64,24.64 h 51.12 M 791.37,24.64 v 67.12 M 791.37,24.64 h -51.12 "
      "M 24.64,1031.37 v -67.12 M 24.64,1031.37 h 51.12 M 791.37,1031.37 v -67.12 M 791.37,1031.37 h -51.12 "
      "M 24.64,494.45 v 67.12 M 791.37,494.45 v 67.12 M 382.45,24.64 h 51.12 M 382.45,1031.37 h 51.12 \" />";
  const std::string root = std::string(kDeclaration) + kRootStart +
                           " xml:lang=\"en-US\" Width=\"816.00\" Height=\"1056.00\""
                           " BleedBox=\"-10.00,-10.00,836.00,1076.00\" ContentBox=";
  const std::string mirrored = root + "\"106.00,20.00,700.00,1000.00\"><Canvas RenderTransform=\"-1,0,0,1,816.00,0\">";
  const std::string upright = root + "\"10.00,20.00,700.00,1000.00\">";
  struct Row {
    const char* name;
    const char* mirror;
    bool capabilitiesFail;
    std::string expected;
  };
  const Row rows[] = {
      {"mirrored", "MirrorImageWidth", false,
       mirrored + clip + kContent + "</Canvas>" + marks + "</Canvas></FixedPage>"},
      {"cut line alone", "None", false, upright + clip + kContent + "</Canvas>" + marks + "</FixedPage>"},
      // Without the area the clip and the marks go round the whole media.
      {"capabilities fail", "MirrorImageWidth", true,
       mirrored + "<Canvas Clip=\"M 0.00,0.00 h 816.01 v 1056.01 h -816.01 v -1056.01 z\" >" + kContent +
           "</Canvas><Path Stroke=\"#000000\" StrokeThickness=\"0.32\" Data=\""
           "M 0.64,0.64 v 70.32 M 0.64,0.64 h 54.32 M 815.37,0.64 v 70.32 M 815.37,0.64 h -54.32 "
           "M 0.64,1055.37 v -70.32 M 0.64,1055.37 h 54.32 M 815.37,1055.37 v -70.32 M 815.37,1055.37 h -54.32 "
           "M 0.64,492.85 v 70.32 M 815.37,492.85 v 70.32 M 380.85,0.64 h 54.32 M 380.85,1055.37 h 54.32 \" />"
           "</Canvas></FixedPage>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    JobBuilder job;
    job.Sequence().Document().Page(SourcePage()).Ticket(
        Ticket({.orientation = "Portrait", .mirror = row.mirror, .cutLine = "On"}));
    if (row.capabilitiesFail) StandinPtSetFailure(StandinPtCall::Capabilities, E_FAIL);
    const HRESULT hr = rig.Run(job);
    StandinPtClearFailures();
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(rig.SentPage(), row.expected);
  }
}

TEST_F(FinisherFilterTest, PageTicketNotFoundLetsThePageGoOnUntouched) {
  // The page's own ticket cannot be merged: "not found" sends the page as it
  // came, any other failure ends the job before it is sent.
  struct Row {
    HRESULT mergeFailure;
    HRESULT hr;
    bool sent;
  };
  const Row rows[] = {{HRESULT_ERROR_NOT_FOUND, S_OK, true}, {E_FAIL, E_FAIL, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mergeFailure);
    Rig rig;
    JobBuilder job;
    job.Sequence().Document().Page(SourcePage()).Ticket(Ticket({.transverse = "On", .orientation = "Portrait"}));
    StandinPtSetFailure(StandinPtCall::Merge, row.mergeFailure);
    const HRESULT hr = rig.Run(job);
    StandinPtClearFailures();
    EXPECT_EQ(hr, row.hr);
    if (!row.sent) {
      EXPECT_EQ(rig.SentPart("SendFixedPage"), nullptr);
    } else {
      EXPECT_EQ(rig.SentPage(), SourcePage());
      EXPECT_EQ(TicketOf(rig.SentPart("SendFixedPage")).uri, "/Documents/1/Pages/1_PT.xml");
    }
  }
}

TEST_F(FinisherFilterTest, PageThatCannotBeFinishedIsNotSent) {
  // "Not found" lets a page go on only when its ticket cannot be found, not
  // when its markup or its new ticket cannot be written.
  const std::string broken = std::string(kRootStart) + " Width=\"816\" Height=\"1056\"><Path></FixedPage>";
  const char* page = "/Documents/1/Pages/1.fpage";
  struct Row {
    const char* name;
    std::string markup;
    const char* call;  // the pipeline call made to fail, none when empty
    const char* source;
    HRESULT hr;
  };
  const Row rows[] = {
      {"markup not well-formed", broken, "", "", S_OK},
      {"page markup unreadable", SourcePage(), "GetStream", page, HRESULT_ERROR_NOT_FOUND},
      {"page markup unwritable", SourcePage(), "WriteBytes", page, HRESULT_ERROR_NOT_FOUND},
      {"ticket part not made", SourcePage(), "GetNewEmptyPart", "consumer", HRESULT_ERROR_NOT_FOUND},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pipeline::observe::Reset();
    Rig rig;
    JobBuilder job;
    job.Sequence()
        .Document()
        .Page(row.markup)
        .Ticket(Ticket({.transverse = "On", .orientation = "Portrait"}))
        .Page(SourcePage());
    if (*row.call != '\0') {
      ASSERT_TRUE(pipeline::observe::FailCall(row.call, 1, row.hr, row.source));
    }
    pipeline::observe::StartRecording();
    const HRESULT hr = rig.Run(job);
    pipeline::observe::StopRecording();
    EXPECT_TRUE(FAILED(hr));
    if (*row.call != '\0') {
      EXPECT_EQ(hr, row.hr);
    }

    EXPECT_EQ(rig.sent->SentTexts(), (std::vector<std::string>{"SendFixedDocumentSequence /FixedDocumentSequence.fdseq",
                                                               "SendFixedDocument /Documents/1/FixedDocument.fdoc"}));
    // The page's write stream was closed all the same.
    EXPECT_EQ(pipeline::observe::EventTexts({"Close"}, page).size(), 1u);
    EXPECT_EQ(rig.controls->ShutdownCount(), 1);
  }
}

}  // namespace
