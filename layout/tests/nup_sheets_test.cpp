// N-up sheets: which page lands in which cell, how sheets turn for 2-up and
// which border lines they carry.
#include <gtest/gtest.h>

#include <pipeline/testing.h>

#include "support/layout_rig.h"

namespace {

using layout_test::LayoutRig;
using layout_test::LetterJob;
using layout_test::TicketBuilder;

using NUpSheetsTest = pipeline::PipelineTest;

TEST_F(NUpSheetsTest, PresentationDirectionsFillTheCells) {
  struct Row {
    int pagesPerSheet;
    const char* direction;
    int side;
    const char* cells;  // "column,row" of pages 1, 2, ... on the first sheet
  };
  const Row rows[] = {
      {4, "RightBottom", 2, "0,0 1,0 0,1 1,1"},
      {4, "BottomRight", 2, "0,0 0,1 1,0 1,1"},
      {4, "LeftBottom", 2, "1,0 0,0 1,1 0,1"},
      {4, "BottomLeft", 2, "1,0 1,1 0,0 0,1"},
      {9, "RightBottom", 3, "0,0 1,0 2,0 0,1 1,1 2,1 0,2 1,2 2,2"},
      {9, "BottomRight", 3, "0,0 0,1 0,2 1,0 1,1 1,2 2,0 2,1 2,2"},
      {9, "LeftBottom", 3, "2,0 1,0 0,0 2,1 1,1 0,1 2,2 1,2 0,2"},
      {9, "BottomLeft", 3, "2,0 2,1 2,2 1,0 1,1 1,2 0,0 0,1 0,2"},
      {16, "RightBottom", 4, "0,0 1,0 2,0 3,0 0,1 1,1 2,1 3,1 0,2 1,2 2,2 3,2 0,3 1,3 2,3 3,3"},
      {25, "BottomLeft", 5,
       "4,0 4,1 4,2 4,3 4,4 3,0 3,1 3,2 3,3 3,4 2,0 2,1 2,2 2,3 2,4 1,0 1,1 1,2 1,3 1,4 0,0 0,1 0,2 0,3 0,4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.pagesPerSheet) + "-up " + row.direction);
    LayoutRig rig;
    ASSERT_EQ(rig.Run(LetterJob(TicketBuilder().NUp(row.pagesPerSheet, row.direction).Xml(), row.pagesPerSheet + 1)),
              S_OK);
    const auto pages = rig.Pages();
    ASSERT_EQ(pages.size(), 2u) << "a full sheet and one holding the last page";
    const std::string sheet = layout_test::ContentOf(pages[0]);
    EXPECT_EQ(layout_test::CellsOf(sheet, 816.01, 1056.01, row.side, row.side), row.cells);
    // Pages keep their order on the sheet.
    size_t previous = 0;
    for (int n = 1; n <= row.pagesPerSheet; ++n) {
      const size_t at = sheet.find("Name=\"Mark" + std::to_string(n) + "\"");
      EXPECT_GT(at, previous) << "page " << n;
      previous = at;
    }
    EXPECT_EQ(layout_test::CellsOf(layout_test::ContentOf(pages[1]), 816.01, 1056.01, row.side, row.side),
              std::string(row.cells).substr(0, 3));
    for (const auto& terms : layout_test::CanvasTransforms(sheet)) {
      EXPECT_NEAR(terms[0], 1.0 / row.side, 1e-5);
      EXPECT_EQ(terms[1], 0.0);
    }
  }
}

TEST_F(NUpSheetsTest, TwoUpTurnsTheSheet) {
  struct Row {
    const char* orientation;      // of the pages
    long width, height;           // media of the pages, microns
    const char* sheetSize;        // Width x Height of the sheet
    const char* sheetOrientation; // in the sheet's ticket
    const char* cells;
  };
  const Row rows[] = {
      {"Portrait", 215900, 279400, "1056.01x816.01", "psk:Landscape", "0,0 1,0"},
      {"Landscape", 215900, 279400, "816.01x1056.01", "psk:Portrait", "0,0 0,1"},
      {"ReversePortrait", 215900, 279400, "1056.01x816.01", "psk:ReverseLandscape", "0,0 1,0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.orientation);
    LayoutRig rig;
    pipeline::JobBuilder job;
    job.Sequence()
        .Ticket(TicketBuilder().NUp(2).Media("NorthAmericaLetter", row.width, row.height, row.orientation).Xml())
        .Document()
        .Page(layout_test::LetterPage("1"))
        .Page(layout_test::LetterPage("2"));
    ASSERT_EQ(rig.Run(job), S_OK);
    const auto pages = rig.Pages();
    ASSERT_EQ(pages.size(), 1u);
    const std::string sheet = layout_test::ContentOf(pages[0]);
    EXPECT_EQ(layout_test::AttributeOf(sheet, "Width") + "x" + layout_test::AttributeOf(sheet, "Height"),
              row.sheetSize);
    const std::string ticket = layout_test::TicketOf(pages[0]);
    EXPECT_NE(ticket.find("<psf:Option name=\"" + std::string(row.sheetOrientation) + "\"/>"), std::string::npos)
        << ticket;
    const bool landscapeSheet = std::string(row.sheetSize).rfind("1056", 0) == 0;
    EXPECT_EQ(layout_test::CellsOf(sheet, landscapeSheet ? 1056.01 : 816.01, landscapeSheet ? 816.01 : 1056.01,
                                   landscapeSheet ? 2 : 1, landscapeSheet ? 1 : 2),
              row.cells);
  }
}

TEST_F(NUpSheetsTest, BorderLines) {
  struct Row {
    const char* border;
    const char* path;  // "" for none
  };
  const Row rows[] = {
      {"None", ""},
      {"SolidLine", "<Path Stroke=\"#000000\" StrokeThickness=\"0.30\" Data=\"M 0.00,352.00 H 816.01 M 0.00,704.01 "
                    "H 816.01 M 272.00,0.00 V 1056.01 M 544.01,0.00 V 1056.01 \" />"},
      {"BreakLine", "<Path Stroke=\"#000000\" StrokeDashArray=\"6.39 6.39\" StrokeThickness=\"0.30\" "
                    "Data=\"M 0.00,352.00 H 816.01 M 0.00,704.01 H 816.01 M 272.00,0.00 V 1056.01 M 544.01,0.00 V "
                    "1056.01 \" />"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.border);
    LayoutRig rig;
    ASSERT_EQ(rig.Run(LetterJob(TicketBuilder().NUp(9, "RightBottom", row.border).Xml(), 10)), S_OK);
    const auto pages = rig.Pages();
    ASSERT_EQ(pages.size(), 2u);
    for (const auto& page : pages) {
      const std::string sheet = layout_test::ContentOf(page);
      if (*row.path == '\0') {
        EXPECT_EQ(sheet.find("<Path Stroke="), std::string::npos) << sheet;
      } else {
        EXPECT_NE(sheet.find(std::string(row.path) + "</FixedPage>"), std::string::npos) << sheet;
      }
    }
  }
}

}  // namespace
