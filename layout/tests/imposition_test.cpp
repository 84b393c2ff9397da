// Posters, booklets, the binding gutter and the 1-up fit, judged by the
// sheets the layout filter sends.
#include <gtest/gtest.h>

#include <cmath>

#include <pipeline/testing.h>

#include "support/layout_rig.h"

namespace {

using layout_test::CanvasTransforms;
using layout_test::LayoutRig;
using layout_test::LetterJob;
using layout_test::LetterPage;
using layout_test::TicketBuilder;
using pipeline::JobBuilder;

using ImpositionTest = pipeline::PipelineTest;

constexpr double kGutter = 10000 / 264.58;  // 10 mm in 1/96 inch

std::string Repeat(const std::vector<std::string>& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) {
    for (const std::string& kind : unit) text += kind + ";";
  }
  return text;
}

std::string Joined(const std::vector<std::string>& kinds, size_t from) {
  std::string text;
  for (size_t i = from; i < kinds.size(); ++i) text += kinds[i] + ";";
  return text;
}

TEST_F(ImpositionTest, PosterTilesAndTheirBacks) {
  struct Row {
    int sheetsPerPage;
    const char* duplex;  // "" one-sided
    const char* mode;
    int tiles;
    bool backs;
  };
  const Row rows[] = {
      {4, "", "", 4, false},
      {9, "", "", 9, false},
      {16, "TwoSidedLongEdge", "", 16, true},
      {25, "TwoSidedShortEdge", "", 25, true},
      {4, "TwoSidedLongEdge", "Manual", 4, false},
      // Hostile counts: never more tiles than the grid has cells.
      {8, "", "", 1, false},
      {2000000000, "TwoSidedLongEdge", "", 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.sheetsPerPage) + " " + row.duplex + " " + row.mode);
    TicketBuilder ticket;
    if (*row.duplex != '\0') ticket.Duplex(row.duplex, row.mode);
    JobBuilder job;
    job.Sequence().Ticket(ticket.Xml()).Document().Page(LetterPage("1")).Ticket(
        TicketBuilder().Poster(row.sheetsPerPage).Xml());
    LayoutRig rig;
    ASSERT_EQ(rig.Run(job), S_OK);
    std::vector<std::string> unit = {"SendFixedPage /LO_NUpPage_*"};
    if (row.backs) unit.push_back("SendFixedPage /LO_Empty_*");
    EXPECT_EQ(Joined(rig.SentKinds(), 2), Repeat(unit, row.tiles));

    // Each tile shows its own part of the page, enlarged by the grid's side.
    const int side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(row.tiles))));
    const auto pages = rig.Pages();
    int tile = 0;
    for (const auto& page : pages) {
      const std::string sheet = layout_test::ContentOf(page);
      if (sheet.find("Mark1") == std::string::npos) {
        EXPECT_EQ(sheet.find("<Canvas"), std::string::npos) << "a blank back carries nothing";
        continue;
      }
      const auto transforms = CanvasTransforms(sheet);
      ASSERT_EQ(transforms.size(), 1u);
      EXPECT_NEAR(transforms[0][0], side, 1e-4);
      EXPECT_NEAR(transforms[0][4], -(tile % side) * 816.0103, 0.01);
      EXPECT_NEAR(transforms[0][5], -(tile / side) * 1056.0133, 0.01);
      ++tile;
    }
    EXPECT_EQ(tile, row.tiles);
  }
}

TEST_F(ImpositionTest, BookletSheetsMovePagesApartByTheGutter) {
  for (const char* binding : {"Booklet", "BookletReverseFlip"}) {
    SCOPED_TRACE(binding);
    LayoutRig rig;
    ASSERT_EQ(
        rig.Run(LetterJob(TicketBuilder().Binding(binding, 10000, true).Duplex("TwoSidedShortEdge").Xml(), 4)),
        S_OK);
    EXPECT_EQ(layout_test::TicketUriOf(rig.Sent()[0].part).find("/PT_LO_"), std::string::npos)
        << "nothing to reconcile, so the job ticket is not rewritten";
    const auto pages = rig.Pages();
    ASSERT_EQ(pages.size(), 4u);
    double previous = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
      const std::string sheet = layout_test::ContentOf(pages[i]);
      EXPECT_EQ(layout_test::AttributeOf(sheet, "Width"), "1056.01") << "a turned sheet";
      const auto transforms = CanvasTransforms(sheet);
      ASSERT_EQ(transforms.size(), 1u);
      EXPECT_EQ(std::fabs(transforms[0][1]), 1.0) << "the page is turned onto the sheet";
      // The two pages of a sheet side move apart, each away from the fold.
      if (i % 2 == 1) {
        EXPECT_NEAR(transforms[0][4] - previous, 2 * kGutter, 0.01);
      }
      previous = transforms[0][4];
    }
  }
}

TEST_F(ImpositionTest, BookletOnOneSidedJobFallsBackToBindLeft) {
  // The printer's default ticket says one-sided.
  LayoutRig rig;
  ASSERT_EQ(rig.Run(LetterJob(TicketBuilder().Binding("Booklet", 10000, true).Xml(), 2)), S_OK);
  EXPECT_NE(layout_test::TicketUriOf(rig.Sent()[0].part).find("/PT_LO_"), std::string::npos);
  const std::string jobTicket = layout_test::TicketOf(rig.Sent()[0].part);
  EXPECT_NE(jobTicket.find("<psf:Option name=\"psk:BindLeft\">"), std::string::npos) << jobTicket;
  EXPECT_NE(jobTicket.find("<psf:Feature name=\"ns0000:BindingGutterControl\"><psf:Option name=\"ns0000:Off\"/>"),
            std::string::npos)
      << jobTicket;
  // Gutter control off: the pages stand alone, untouched.
  for (const auto& page : rig.Pages()) EXPECT_EQ(layout_test::ContentOf(page).find("<Canvas"), std::string::npos);
}

TEST_F(ImpositionTest, OneSidedGutterRewritesPagesInPlace) {
  LayoutRig rig;
  ASSERT_EQ(rig.Run(LetterJob(TicketBuilder().Binding("BindLeft", 10000, true).Xml(), 2)), S_OK);
  EXPECT_EQ(Joined(rig.SentKinds(), 2),
            "SendFixedPage /Documents/1/Pages/1.fpage;SendFixedPage /Documents/1/Pages/2.fpage;");
  for (const auto& page : rig.Pages()) {
    const std::string markup = layout_test::ContentOf(page);
    EXPECT_NE(markup.find("<Canvas RenderTransform=\"1.000000,0.000000,0.000000,1.000000,37.796,0.000\" "
                          "Clip=\"M 0,0 L 816.00,0 L 816.00,1056.00 L 0, 1056.00 Z\">"),
              std::string::npos)
        << markup;
    EXPECT_NE(markup.find("Name=\"P"), std::string::npos) << "the FixedPage keeps its attributes";
    EXPECT_EQ(layout_test::TicketOf(page), "") << "no first-sheet bin to hand on";
  }
}

TEST_F(ImpositionTest, JobWithoutSettingsPassesPagesUnchanged) {
  LayoutRig rig;
  JobBuilder job = LetterJob(TicketBuilder().Xml(), 2);
  ASSERT_EQ(rig.Run(job), S_OK);
  const auto pages = rig.Pages();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(layout_test::ContentOf(pages[0]), LetterPage("1"));
  EXPECT_EQ(layout_test::TicketUriOf(rig.Sent()[0].part), "/FixedDocumentSequence_PT.xml")
      << "the job ticket is not rewritten";
}

TEST_F(ImpositionTest, TwoSidedFitTurnsPagesOfTheOtherOrientation) {
  // The bag's "LandscapeRotation" chooses the direction of the quarter turn.
  double turnBy90 = 0;
  for (int rotation : {90, 270}) {
    SCOPED_TRACE(rotation);
    LayoutRig rig;
    pipeline::AddIntProperty(rig.bag, u"LandscapeRotation", rotation);
    JobBuilder job;
    job.Sequence()
        .Ticket(TicketBuilder().Duplex("TwoSidedLongEdge").Xml())
        .Document()
        .Page(LetterPage("1"))
        .Page(layout_test::LetterLandscapePage("2"))
        .Ticket(TicketBuilder().Orientation("Landscape").Xml());
    ASSERT_EQ(rig.Run(job), S_OK);
    const auto pages = rig.Pages();
    ASSERT_EQ(pages.size(), 2u);
    const auto portrait = CanvasTransforms(layout_test::ContentOf(pages[0]));
    const auto landscape = CanvasTransforms(layout_test::ContentOf(pages[1]));
    ASSERT_EQ(portrait.size(), 1u);
    ASSERT_EQ(landscape.size(), 1u);
    EXPECT_EQ(portrait[0], (std::vector<double>{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(layout_test::AttributeOf(layout_test::ContentOf(pages[1]), "Width"), "816.01");
    EXPECT_EQ(std::fabs(landscape[0][1]), 1.0) << "a quarter turn onto the portrait sheet";
    // Centred: the turned page's centre is the sheet's.
    const double cx = landscape[0][0] * 528 + landscape[0][2] * 408 + landscape[0][4];
    const double cy = landscape[0][1] * 528 + landscape[0][3] * 408 + landscape[0][5];
    EXPECT_NEAR(cx, 408.005, 0.01);
    EXPECT_NEAR(cy, 528.007, 0.01);
    if (rotation == 90) {
      turnBy90 = landscape[0][1];
    } else {
      EXPECT_EQ(landscape[0][1], -turnBy90) << "270 turns the other way";
    }
  }
}

}  // namespace
