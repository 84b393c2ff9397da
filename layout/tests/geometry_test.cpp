// N-up and poster geometry against hand-computed values: Letter is
// 215900 x 279400 microns, 816.010 x 1056.013 in 1/96 inch; quarter-inch
// margins are 6350 microns (24.000).
#include <gtest/gtest.h>

#include <string>

#include "geometry.h"
#include "layout_engine.h"

namespace {

// The tolerance is in 1/96 inch, the unit of every expected coordinate below.
constexpr float kTolerance = 1e-3f;
// 264.58 microns make one 1/96 inch (25400 / 96), so the width is about 816.010 and the height
// about 1056.013.
const float w = 215900 / 264.58f;  // Letter in 1/96 inch
const float h = 279400 / 264.58f;
// Only passed to element constructors. None of these tests reads a ticket.
constexpr WCHAR kPrivateUri[] = u"http://example.com/private";

// Only the orientation is set. The size comes from CMediaSizeInfo's default, which the checks
// below treat as 215900 x 279400.
CMediaSizeInfo Letter(int orientation) {
  CMediaSizeInfo media;
  media.orientation = orientation;
  return media;
}

// Fields in order: imageable width and height, origin width and height, extent width and height.
// The full-bleed extents equal the page.
const CImageableSizeInfo kFullBleed{215900, 279400, 0, 0, 215900, 279400};
// The extents are Letter less 6350 on each side: 215900 − 12700 = 203200 and 279400 − 12700 =
// 266700.
const CImageableSizeInfo kQuarterInch{215900, 279400, 6350, 6350, 203200, 266700};
// All zero stands for an unknown area, which the planner replaces with the media's size.
const CImageableSizeInfo kNothingKnown{0, 0, 0, 0, 0, 0};

struct Expected {
  float m[6];
};

// GetElements must succeed before its six values are compared. The matrix must also not be left in
// a failed state.
void ExpectMatrix(CLayoutMatrix& matrix, const Expected& want, const std::string& name) {
  float got[6];
  ASSERT_EQ(matrix.GetElements(got), Gdiplus::Ok) << name;
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want.m[i], kTolerance) << name << ", element " << i;
  EXPECT_FALSE(matrix.Failed()) << name;
}

// A document element planned for a page of the given media and area, with
// the page size taken from the area or the media (the page-setup pass itself
// is tested in page_setup_test).
struct PlannedSheet {
  CDocumentLayoutElement element{kPrivateUri};

  // Extents from the media, as without a printer (the page's own fallback).
  PlannedSheet(int pagesPerSheet, const CMediaSizeInfo& page, const CImageableSizeInfo& area) {
    Prepare(pagesPerSheet, page, area);
    EXPECT_EQ(element.PlanSheet(page, area, CMirrorInfo(), nullptr, nullptr), S_OK);
  }
  // Extents as a printer reports them.
  PlannedSheet(int pagesPerSheet, const CMediaSizeInfo& page, const CImageableSizeInfo& area, float pw, float ph,
               float lw, float lh) {
    Prepare(pagesPerSheet, page, area);
    EXPECT_EQ(element.PlanSheetGeometry(page, area, CMirrorInfo(), pw, ph, lw, lh, nullptr), S_OK);
  }
  void Prepare(int pagesPerSheet, const CMediaSizeInfo& page, const CImageableSizeInfo& area) {
    element.nup.pagesPerSheet = pagesPerSheet;
    element.nup.found = 0;
    // The page size is the imageable area when one is known, otherwise the media. It is converted
    // to 1/96 inch, and found = 0 marks the pages-per-sheet setting as found.
    const CImageableSizeInfo pageArea = ImageableOrMedia(page, area);
    element.pageWidth = MicronsToDips(pageArea.imageableWidth);
    element.pageHeight = MicronsToDips(pageArea.imageableHeight);
    element.pagePortrait = IsPortraitClass(page.orientation) ? 1 : 0;
  }
  // Returns a reference to the element's one cell matrix, so each result must be checked before
  // the next Cell call overwrites it.
  CLayoutMatrix& Cell(int index) {
    element.cellIndex = index;
    element.ComputeCellMatrix();
    return element.cellMatrix;
  }
};

TEST(Geometry, FourUpLetter) {
  {
    PlannedSheet sheet(4, Letter(CMediaSizeInfo::kPortrait), kFullBleed);
    EXPECT_EQ(sheet.element.columns, 2);
    EXPECT_EQ(sheet.element.rows, 2);
    EXPECT_NEAR(sheet.element.scale, 0.5f, 1e-6);
    // At scale 0.5, each cell's offset is half of Letter in 1/96 inch: 816.010 / 2 = 408.005
    // across and 1056.013 / 2 = 528.007 down.
    const Expected cells[] = {{{0.5f, 0, 0, 0.5f, 0, 0}},
                              {{0.5f, 0, 0, 0.5f, 408.005f, 0}},
                              {{0.5f, 0, 0, 0.5f, 0, 528.007f}},
                              {{0.5f, 0, 0, 0.5f, 408.005f, 528.007f}}};
    for (int i = 0; i < 4; ++i) ExpectMatrix(sheet.Cell(i), cells[i], "full bleed, cell " + std::to_string(i));
    // A cell index that is not in the grid places the page in column 0, row 0.
    ExpectMatrix(sheet.Cell(4), cells[0], "full bleed, cell 4");
    ExpectMatrix(sheet.Cell(-1), cells[0], "full bleed, cell -1");
  }
  {
    // The printer's extents (203200 x 266700 microns) decide the scale.
    const float ew = 203200 / 264.58f, eh = 266700 / 264.58f;
    PlannedSheet sheet(4, Letter(CMediaSizeInfo::kPortrait), kQuarterInch, ew, eh, eh, ew);
    EXPECT_NEAR(sheet.element.scale, 0.484848f, 1e-5);
    const float s = 0.484848f;
    // Pitch: a whole page scaled so that the printable parts fill the width.
    const float pitchX = ew * w / (w + ew), pitchY = eh * h / (h + eh);
    // 12.364 = 24 × (1 − 0.484848). The page's 24-unit margin shrinks to 11.636 when scaled, so
    // this shift puts the printable part at the sheet's 24-unit margin.
    ExpectMatrix(sheet.Cell(0), {{s, 0, 0, s, 12.364f, 14.140f}}, "quarter inch, cell 0");
    ExpectMatrix(sheet.Cell(3), {{s, 0, 0, s, 12.364f + pitchX, 14.140f + pitchY}}, "quarter inch, cell 3");
  }
}

// On the landscape sheet (1056 x 816), each cell is 528 x 816. A portrait page then scales by
// 528.007 / 816.010 = 0.647059 and is centred down by (816.010 − 0.647059 × 1056.013) / 2 =
// 66.354.
TEST(Geometry, TwoUpTurnsTheSheet) {
  const struct {
    const char* name;
    int pageOrientation;
    int sheetOrientation;
    int columns, rows;
    Expected cell0, cell1;
  } rows[] = {
      {"portrait page, landscape sheet",
       CMediaSizeInfo::kPortrait,
       CMediaSizeInfo::kLandscape,
       2,
       1,
       {{0.647059f, 0, 0, 0.647059f, 0, 66.354f}},
       {{0.647059f, 0, 0, 0.647059f, 528.007f, 66.354f}}},
      {"reverse portrait page, reverse landscape sheet",
       CMediaSizeInfo::kReversePortrait,
       CMediaSizeInfo::kReverseLandscape,
       2,
       1,
       {{0.647059f, 0, 0, 0.647059f, 0, 66.354f}},
       {{0.647059f, 0, 0, 0.647059f, 528.007f, 66.354f}}},
      {"landscape page, portrait sheet",
       CMediaSizeInfo::kLandscape,
       CMediaSizeInfo::kPortrait,
       1,
       2,
       {{0.5f, 0, 0, 0.5f, 144.002f, 60.001f}},
       {{0.5f, 0, 0, 0.5f, 144.002f, 588.007f}}},
  };
  for (const auto& row : rows) {
    const bool portrait = IsPortraitClass(row.pageOrientation);
    // A landscape page's area is Letter with both pairs swapped, so the page size matches its
    // orientation.
    const CImageableSizeInfo area = portrait ? kFullBleed : CImageableSizeInfo{279400, 215900, 0, 0, 279400, 215900};
    PlannedSheet sheet(2, Letter(row.pageOrientation), area);
    EXPECT_EQ(sheet.element.sheetMedia.orientation, row.sheetOrientation) << row.name;
    EXPECT_EQ(sheet.element.columns, row.columns) << row.name;
    EXPECT_EQ(sheet.element.rows, row.rows) << row.name;
    ExpectMatrix(sheet.Cell(0), row.cell0, std::string(row.name) + ", cell 0");
    ExpectMatrix(sheet.Cell(1), row.cell1, std::string(row.name) + ", cell 1");
  }
}

// A page turned in its cell of a portrait 4-up sheet: a landscape page
// (1056 x 816) or, turned half-way, a portrait one.
TEST(Geometry, CellTurns) {
  const struct {
    const char* name;
    bool pagePortrait, rotateCell, rotate180, landscapeRotation90;
    Expected cell0;
  } rows[] = {
      {"landscape page: a quarter turn back", false, true, false, false, {{0, -0.5f, 0.5f, 0, 0, 528.007f}}},
      {"reversed: a quarter turn", false, true, true, false, {{0, 0.5f, -0.5f, 0, 408.005f, 0}}},
      {"rotation 90: a quarter turn", false, true, false, true, {{0, 0.5f, -0.5f, 0, 408.005f, 0}}},
      {"reversed with rotation 90", false, true, true, true, {{0, -0.5f, 0.5f, 0, 0, 528.007f}}},
      {"portrait page turned a quarter", true, true, false, false, {{0, 0.5f, -0.5f, 0, 468.006f, 60.001f}}},
      {"reversed portrait page: a half turn", true, false, true, false, {{-0.5f, 0, 0, -0.5f, 408.005f, 528.007f}}},
  };
  for (const auto& row : rows) {
    PlannedSheet sheet(4, Letter(CMediaSizeInfo::kPortrait), kFullBleed);
    // These fields are overwritten after planning, so the grid stays 4-up on portrait Letter while
    // the page is described as landscape or turned.
    sheet.element.pagePortrait = row.pagePortrait ? 1 : 0;
    sheet.element.pageWidth = row.pagePortrait ? w : h;
    sheet.element.pageHeight = row.pagePortrait ? h : w;
    sheet.element.rotateCell = row.rotateCell ? 1 : 0;
    sheet.element.rotate180 = row.rotate180 ? 1 : 0;
    sheet.element.landscapeRotation90 = row.landscapeRotation90 ? 1 : 0;
    ExpectMatrix(sheet.Cell(0), row.cell0, row.name);
  }
}

TEST(Geometry, CellOrders) {
  const struct {
    int pages;
    int direction;
    const char* order;  // column and row of cells 0, 1, ...
  } rows[] = {
      {4, CNUpRecord::kRightBottom, "00 10 01 11"},
      {4, CNUpRecord::kBottomRight, "00 01 10 11"},
      {4, CNUpRecord::kLeftBottom, "10 00 11 01"},
      {4, CNUpRecord::kBottomLeft, "10 11 00 01"},
      {9, CNUpRecord::kRightBottom, "00 10 20 01 11 21 02 12 22"},
      {9, CNUpRecord::kBottomRight, "00 01 02 10 11 12 20 21 22"},
      {9, CNUpRecord::kLeftBottom, "20 10 00 21 11 01 22 12 02"},
      {9, CNUpRecord::kBottomLeft, "20 21 22 10 11 12 00 01 02"},
  };
  for (const auto& row : rows) {
    CDocumentLayoutElement element(kPrivateUri);
    element.nup.pagesPerSheet = row.pages;
    element.nup.presentationDirection = row.direction;
    // The extents are all 1 and the checks read only the cell map, which depends on the page count
    // and the direction.
    ASSERT_EQ(element.PlanSheetGeometry(Letter(1), kFullBleed, CMirrorInfo(), 1, 1, 1, 1, nullptr), S_OK);
    std::string order;
    // Each cell's column and row are read from the pair in the order the container yields its
    // entries.
    for (const auto& [index, cell] : element.cells) {
      if (!order.empty()) order += ' ';
      order += std::to_string(cell.first) + std::to_string(cell.second);
    }
    EXPECT_EQ(order, row.order) << row.pages << "-up, direction " << row.direction;
  }
}

TEST(Geometry, GridsAndBorderLines) {
  const struct {
    const char* name;
    int pages;
    int borderLine;
    bool booklet;
    CImageableSizeInfo area;
    int side;
    int style;
    std::vector<CBorderSegment> horizontal, vertical;
  } rows[] = {
      {"9-up solid",
       9,
       1,
       false,
       kFullBleed,
       3,
       1,
       {{0, 352.004f, w}, {0, 704.009f, w}},
       {{272.003f, 0, h}, {544.007f, 0, h}}},
      {"4-up broken, margins",
       4,
       2,
       false,
       kQuarterInch,
       2,
       2,
       {{24, 528.007f, 792.010f}},
       {{408.005f, 24, 1032.013f}}},
      {"no lines", 4, 0, false, kFullBleed, 2, 0, {}, {}},
      {"booklet", 4, 1, true, kFullBleed, 0, 0, {}, {}},
      {"6 pages: 1 x 1", 6, 1, false, kFullBleed, 1, 1, {}, {}},
  };
  for (const auto& row : rows) {
    CDocumentLayoutElement element(kPrivateUri);
    element.nup.pagesPerSheet = row.pages;
    element.nup.borderLine = row.borderLine;
    if (row.booklet) element.booklet = {0, 2, 0, 0};
    ASSERT_EQ(element.PlanSheetGeometry(Letter(1), row.area, CMirrorInfo(), w, h, h, w, nullptr), S_OK);
    // Side 0 skips the grid check.
    if (row.side > 0) {
      EXPECT_EQ(element.columns, row.side) << row.name;
      EXPECT_EQ(element.rows, row.side) << row.name;
    }
    const CBorderLines& lines = element.borderLines;
    ASSERT_EQ(lines.horizontal.size(), row.horizontal.size()) << row.name;
    ASSERT_EQ(lines.vertical.size(), row.vertical.size()) << row.name;
    for (size_t i = 0; i < row.horizontal.size(); ++i) {
      EXPECT_NEAR(lines.horizontal[i].x, row.horizontal[i].x, kTolerance) << row.name << " h" << i;
      EXPECT_NEAR(lines.horizontal[i].y, row.horizontal[i].y, kTolerance) << row.name << " h" << i;
      EXPECT_NEAR(lines.horizontal[i].end, row.horizontal[i].end, kTolerance) << row.name << " h" << i;
    }
    for (size_t i = 0; i < row.vertical.size(); ++i) {
      EXPECT_NEAR(lines.vertical[i].x, row.vertical[i].x, kTolerance) << row.name << " v" << i;
      EXPECT_NEAR(lines.vertical[i].y, row.vertical[i].y, kTolerance) << row.name << " v" << i;
      EXPECT_NEAR(lines.vertical[i].end, row.vertical[i].end, kTolerance) << row.name << " v" << i;
    }
    EXPECT_EQ(lines.style, row.style) << row.name;
    if (row.style != 0) {
      // Both drawn styles expect the same line width and dash length.
      EXPECT_NEAR(lines.lineWidth, 0.302366f, 1e-6) << row.name;
      EXPECT_NEAR(lines.dashLength, 6.387482f, 1e-6) << row.name;
    }
  }
}

TEST(Geometry, PosterTilesAndClips) {
  const struct {
    const char* name;
    int sheets;
    float originX, originY, tileWidth, tileHeight;
    int tile;
    Expected matrix;
    CClipRect clip;
  } rows[] = {
      {"4: tile 0", 4, 0, 0, w, h, 0, {{2, 0, 0, 2, 0, 0}}, {0, 0, 408.005f, 528.007f}},
      {"4: tile 1", 4, 0, 0, w, h, 1, {{2, 0, 0, 2, -w, 0}}, {408.005f, 0, w, 528.007f}},
      {"4: tile 3", 4, 0, 0, w, h, 3, {{2, 0, 0, 2, -w, -h}}, {408.005f, 528.007f, w, h}},
      {"4 with margins: tile 1", 4, 24, 24, 768, 1008, 1, {{2, 0, 0, 2, -792, -24}}, {408, 24, 792, 528}},
      {"9: tile 4", 9, 0, 0, w, h, 4, {{3, 0, 0, 3, -w, -h}}, {272.003f, 352.004f, 544.007f, 704.009f}},
      {"9: tile 8", 9, 0, 0, w, h, 8, {{3, 0, 0, 3, -2 * w, -2 * h}}, {544.007f, 704.009f, w, h}},
      {"tile outside the map: column 0, row 0", 4, 0, 0, w, h, 7, {{2, 0, 0, 2, 0, 0}}, {0, 0, 408.005f, 528.007f}},
  };
  for (const auto& row : rows) {
    CSequenceLayoutElement element(kPrivateUri);
    CPosterInfo poster;
    poster.sheetsPerPage = row.sheets;
    element.SetPosterGrid(poster);
    element.originX = row.originX;
    element.originY = row.originY;
    element.extentWidth = row.tileWidth;
    element.extentHeight = row.tileHeight;
    // Set by hand to the column count, so the tile matrices scale by 2 for 4 sheets and by 3 for
    // 9.
    element.posterScale = static_cast<float>(element.columns);
    element.tileIndex = row.tile;
    element.ComputeTileMatrix();
    ExpectMatrix(element.tileMatrix, row.matrix, row.name);
    EXPECT_NEAR(element.tileClip.left, row.clip.left, kTolerance) << row.name;
    EXPECT_NEAR(element.tileClip.top, row.clip.top, kTolerance) << row.name;
    EXPECT_NEAR(element.tileClip.right, row.clip.right, kTolerance) << row.name;
    EXPECT_NEAR(element.tileClip.bottom, row.clip.bottom, kTolerance) << row.name;
  }
}

TEST(Geometry, PosterGrids) {
  const struct {
    int sheets;
    int side;
  } rows[] = {{4, 2}, {9, 3}, {16, 4}, {25, 5}, {8, 1}};
  for (const auto& row : rows) {
    CSequenceLayoutElement element(kPrivateUri);
    CPosterInfo poster;
    poster.sheetsPerPage = row.sheets;
    element.SetPosterGrid(poster);
    EXPECT_EQ(element.columns, row.side) << row.sheets;
    EXPECT_EQ(element.rows, row.side) << row.sheets;
    EXPECT_EQ(element.tiles.size(), static_cast<size_t>(row.side * row.side)) << row.sheets;
    // No poster afterwards: the record is taken, the grid stays.
    element.SetPosterGrid(CPosterInfo());
    EXPECT_EQ(element.poster.sheetsPerPage, 0);
    EXPECT_EQ(element.columns, row.side) << row.sheets;
    EXPECT_FALSE(element.IsValid());
  }
}

TEST(Geometry, OneUpFit) {
  const struct {
    const char* name;
    int sheetOrientation;
    bool pagePortrait;
    bool landscapeRotation90;
    CImageableSizeInfo sheetArea;
    Expected matrix;
  } rows[] = {
      {"portrait on portrait", 1, true, false, kFullBleed, {{1, 0, 0, 1, 0, 0}}},
      {"landscape on portrait", 1, false, false, kFullBleed, {{0, -1, 1, 0, 0, h}}},
      {"landscape on portrait, rotation 90", 1, false, true, kFullBleed, {{0, 1, -1, 0, w, 0}}},
      {"portrait on landscape", 0, true, false, {279400, 215900, 0, 0, 279400, 215900}, {{0, 1, -1, 0, h, 0}}},
      {"unknown sheet area: the media", 1, false, false, kNothingKnown, {{0, -1, 1, 0, 0, h}}},
  };
  for (const auto& row : rows) {
    CDocumentLayoutElement element(kPrivateUri);
    element.sheetMedia.orientation = row.sheetOrientation;
    element.sheetImageable = row.sheetArea;
    element.pagePortrait = row.pagePortrait ? 1 : 0;
    element.landscapeRotation90 = row.landscapeRotation90 ? 1 : 0;
    element.pageWidth = row.pagePortrait ? w : h;
    element.pageHeight = row.pagePortrait ? h : w;
    CLayoutMatrix fit;
    fit.Translate(5, 5);  // the fit starts from the identity
    EXPECT_EQ(element.ComputeFitMatrix(fit), Gdiplus::Ok) << row.name;
    ExpectMatrix(fit, row.matrix, row.name);
  }
}

TEST(Geometry, UnusableMediaAndUnknownAreas) {
  // A media under one unit (7 microns here, or not positive), or longer
  // than 10 m (2 km here), is refused and nothing is planned.
  for (LONG bad : {0, -215900, 7, 264, 2000000000}) {
    CDocumentLayoutElement element(kPrivateUri);
    element.nup.pagesPerSheet = 4;
    CMediaSizeInfo media = Letter(1);
    media.height = bad;
    EXPECT_EQ(element.PlanSheet(media, kFullBleed, CMirrorInfo(), nullptr, nullptr), E_INVALIDARG) << bad;
    // A refused media leaves the sheet stale and the cell map empty.
    EXPECT_EQ(element.sheetStale, 1) << bad;
    EXPECT_TRUE(element.cells.empty()) << bad;
  }
  // An unknown imageable area plans on the media as oriented.
  CDocumentLayoutElement element(kPrivateUri);
  element.nup.pagesPerSheet = 4;
  ASSERT_EQ(element.PlanSheet(Letter(1), kNothingKnown, CMirrorInfo(), nullptr, nullptr), S_OK);
  EXPECT_EQ(element.sheetStale, 0);
  EXPECT_NEAR(element.scale, 0.5f, 1e-6);
  // With no known area, the pitches are half the media: 408.005 and 528.007.
  EXPECT_NEAR(element.horizontalPitch, 408.005f, kTolerance);
  EXPECT_NEAR(element.verticalPitch, 528.007f, kTolerance);
  EXPECT_EQ(element.sheetImageable.extentWidth, 215900);
  EXPECT_EQ(element.sheetImageable.imageableHeight, 279400);
  // A sheet that is not stale is not planned again.
  element.nup.pagesPerSheet = 9;
  // With the sheet not stale, the 9-up request is ignored and the columns stay 2. Planning still
  // marks the cell matrix stale again.
  element.cellMatrixStale = 0;
  ASSERT_EQ(element.PlanSheet(Letter(1), kFullBleed, CMirrorInfo(), nullptr, nullptr), S_OK);
  EXPECT_EQ(element.columns, 2);
  EXPECT_EQ(element.cellMatrixStale, 1);
}

}  // namespace
