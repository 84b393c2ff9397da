// The page scaler's markup for each kind of fit, its degenerate inputs and
// GDI+ failures, and the preparation filter's HRESULT conversions.
#include <gtest/gtest.h>
#include <standin/gdiplus.h>

#include <cmath>
#include <string>

#include <testsupport/comma_locale.h>
#include "page_scaler.h"
#include "support/prep_rig.h"

using namespace testsupport;

namespace {

using prep_test::Narrow;
using prep_test::Take;

// Imageable areas in microns; 2646 microns is 10.00 in page units, 105832 is
// 400.00, 5292 is 20.00 and 211664 is 800.00.
CImageableSizeInfo Area(LONG x, LONG y, LONG width, LONG height) { return {0, 0, x, y, width, height}; }

// Default scaler inputs, which each table row copies and changes. They are no scaling, centred,
// 100 percent, and equal source and target imageable areas with origin 10,10 and extent 400 by 400
// in page units. The page is 800 by 1000, and its bleed and content boxes cover all of it.
struct ScalerSetup {
  LONG option = CPageScalingInfo::kNone;
  LONG alignment = CPageScalingInfo::kCenter;
  LONG scale = 100;
  // Offsets are in microns like the areas, and 4233 comes to about 16 page units. The rows that
  // keep the option at None or pick a fit show no trace of them in the expected markup.
  LONG offsetWidth = 4233;
  LONG offsetHeight = 4233;
  int orientation = CMediaSizeInfo::kPortrait;
  CImageableSizeInfo source = Area(2646, 2646, 105832, 105832);
  CImageableSizeInfo target = Area(2646, 2646, 105832, 105832);
  float width = 800;
  float height = 1000;
  // Boxes are x, y, width, height in page units: the content box {50, 100, 200, 400} below clips
  // to 50..250 by 100..500.
  CScalerBox bleed{0, 0, 800, 1000};
  CScalerBox content{0, 0, 800, 1000};
};

// Builds a scaler from the setup and then sets the page size and both boxes, so every markup or
// area query in these tests sees a fully configured page. A test may call SetPageSize again
// afterwards to replace the size.
std::unique_ptr<CPageScaler> MakeScaler(const ScalerSetup& s) {
  CPageScalingInfo scaling;
  scaling.option = s.option;
  scaling.alignment = s.alignment;
  scaling.scale = s.scale;
  scaling.offsetWidth = s.offsetWidth;
  scaling.offsetHeight = s.offsetHeight;
  CMediaSizeInfo media;
  media.orientation = s.orientation;
  auto scaler = std::make_unique<CPageScaler>(CPageScalerParams(scaling, media, s.source, s.target));
  scaler->SetPageSize(s.width, s.height);
  scaler->SetBleedBox(s.bleed);
  scaler->SetContentBox(s.content);
  return scaler;
}

// Builds the expected opening Canvas tag. Its RenderTransform holds six values, m11, m12, m21,
// m22, then the x and y offsets. The Clip path defaults to the whole 800 by 1000 page rectangle.
std::string Canvas(const std::string& matrix, const std::string& clip = "M 0.00,0.00 L 800.00,0.00 800.00,1000.00 0.00,1000.00 z") {
  return "<Canvas RenderTransform=\"" + matrix + "\" Clip=\"" + clip + "\">";
}
// The identity transform as the scaler writes it: six decimals for the matrix entries and two for
// the translation.
const char kIdentity[] = "1.000000,0.000000,0.000000,1.000000,0.00,0.00";

// One expectation: the setup plus the exact opening and closing markup. Box fits nest two Canvases
// and so close with two tags.
struct Row {
  const char* name;
  ScalerSetup setup;
  std::string open;
  std::string close = "</Canvas>\n";
};

// Rows build on one another. The lambda takes the setup by value at each add, so later changes to
// s, paper, custom and the rest never reach rows already added.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  auto add = [&](const char* name, ScalerSetup setup, std::string open, std::string close = "</Canvas>\n") {
    rows.push_back({name, setup, std::move(open), std::move(close)});
  };
  ScalerSetup s;
  add("None", s, Canvas(kIdentity));
  s.option = CPageScalingInfo::kFitMediaToImageable;
  // Media 800 by 1000 goes into the 400 by 400 imageable area at scale min(400/800, 400/1000) =
  // 0.4, giving 320 by 400 and leaving 80 spare in x. Centring adds 40 to the origin 10 for 50,
  // TopLeft keeps 10, and BottomRight adds all 80 for 90.
  add("media into imageable, Center", s, Canvas("0.400000,0.000000,0.000000,0.400000,50.00,10.00"));
  s.alignment = CPageScalingInfo::kTopLeft;
  add("media into imageable, TopLeft", s, Canvas("0.400000,0.000000,0.000000,0.400000,10.00,10.00"));
  s.alignment = CPageScalingInfo::kBottomRight;
  add("media into imageable, BottomRight", s, Canvas("0.400000,0.000000,0.000000,0.400000,90.00,10.00"));
  s.alignment = CPageScalingInfo::kCenter;
  s.width = 1000;
  s.height = 800;
  s.content = {0, 0, 1000, 800};
  // Turned wide, the 1000 by 800 page scales to 400 by 320, so the 80 spare units move to y: 50
  // centred and 90 at the bottom.
  add("wide media into imageable, Center", s,
      Canvas("0.400000,0.000000,0.000000,0.400000,10.00,50.00", "M 0.00,0.00 L 1000.00,0.00 1000.00,800.00 0.00,800.00 z"));
  s.alignment = CPageScalingInfo::kBottomLeft;
  add("wide media into imageable, BottomLeft", s,
      Canvas("0.400000,0.000000,0.000000,0.400000,10.00,90.00", "M 0.00,0.00 L 1000.00,0.00 1000.00,800.00 0.00,800.00 z"));

  ScalerSetup paper;
  paper.option = CPageScalingInfo::kFitToPaper;
  paper.source = Area(5292, 5292, 211664, 211664);
  // FitToPaper maps the source imageable area (origin 20,20, extent 800) onto the target (origin
  // 10,10, extent 400). That gives scale 0.5 and translation 10 - 20 * 0.5 = 0, whatever the
  // alignment or orientation.
  add("FitToPaper maps the imageable areas, whatever the alignment", paper,
      Canvas("0.500000,0.000000,0.000000,0.500000,0.00,0.00"));
  paper.orientation = CMediaSizeInfo::kLandscape;
  paper.alignment = CPageScalingInfo::kTopRight;
  add("FitToPaper on a landscape page", paper, Canvas("0.500000,0.000000,0.000000,0.500000,0.00,0.00"));

  ScalerSetup custom;
  custom.option = CPageScalingInfo::kCustomSquare;
  custom.scale = 50;
  custom.offsetWidth = 2646;
  custom.offsetHeight = 5292;
  custom.source = Area(5292, 5292, 211664, 211664);
  // CustomSquare takes the scale percentage and the offsets as given: 2646 and 5292 microns are 10
  // and 20 units, exactly the translation here.
  add("CustomSquare 50% with offsets", custom, Canvas("0.500000,0.000000,0.000000,0.500000,10.00,20.00"));
  custom.scale = 100;
  custom.offsetWidth = custom.offsetHeight = 0;
  custom.source = custom.target;
  add("CustomSquare 100% without offsets on equal areas", custom, Canvas(kIdentity));

  ScalerSetup bleed;
  bleed.option = CPageScalingInfo::kFitBleedToImageable;
  bleed.bleed = {-100, -50, 1000, 1000};
  // The bleed box at -100,-50 of 1000 by 1000 scales by 0.4 to exactly 400 by 400. The outer
  // Canvas places it at the imageable origin, and the inner Canvas shifts by 100,50 to bring the
  // box's corner to the origin.
  add("bleed box into imageable", bleed,
      "<Canvas RenderTransform=\"0.400000,0.000000,0.000000,0.400000,10.00,10.00\">" +
          Canvas("1.000000,0.000000,0.000000,1.000000,100.00,50.00"),
      "</Canvas>\n</Canvas>\n");
  ScalerSetup content;
  content.option = CPageScalingInfo::kFitContentToImageable;
  content.content = {50, 100, 200, 400};
  content.alignment = CPageScalingInfo::kRightCenter;
  const std::string contentClip = "M 50.00,100.00 L 250.00,100.00 250.00,500.00 50.00,500.00 z";
  // The 200 by 400 content box scales by min(400/200, 400/400) = 1, leaving 200 spare units in x.
  // It lands at 10 + 200 = 210 when right-aligned and at 10 when left-aligned. The inner Canvas
  // moves the box to the origin and clips to it.
  add("content box into imageable, RightCenter", content,
      "<Canvas RenderTransform=\"1.000000,0.000000,0.000000,1.000000,210.00,10.00\">" +
          Canvas("1.000000,0.000000,0.000000,1.000000,-50.00,-100.00", contentClip),
      "</Canvas>\n</Canvas>\n");
  content.alignment = CPageScalingInfo::kLeftCenter;
  add("content box into imageable, LeftCenter", content,
      "<Canvas RenderTransform=\"1.000000,0.000000,0.000000,1.000000,10.00,10.00\">" +
          Canvas("1.000000,0.000000,0.000000,1.000000,-50.00,-100.00", contentClip),
      "</Canvas>\n</Canvas>\n");

  // Degenerate sizes: the fit is left out, nothing infinite is written.
  const std::string emptyClip = "M 0.00,0.00 L 0.00,0.00 0.00,0.00 0.00,0.00 z";
  // A zero page size with an empty content box gets no fit matrix, only the identity and an empty
  // clip.
  ScalerSetup zero;
  zero.option = CPageScalingInfo::kFitMediaToImageable;
  zero.width = zero.height = 0;
  zero.content = {};
  add("a page without Width and Height", zero, Canvas(kIdentity, emptyClip));
  zero.option = CPageScalingInfo::kFitMediaToMedia;
  add("a page without size into the media", zero, Canvas(kIdentity, emptyClip));
  // NaN and infinity are treated like a missing size.
  zero.width = NAN;
  zero.height = INFINITY;
  add("a page size that is not a number", zero, Canvas(kIdentity, emptyClip));
  ScalerSetup emptyBox;
  emptyBox.option = CPageScalingInfo::kFitBleedToImageable;
  // A zero-sized bleed box gets no scaling, but the inner Canvas still shifts by its -5,-5 corner.
  emptyBox.bleed = {5, 5, 0, 0};
  add("an empty bleed box", emptyBox,
      "<Canvas RenderTransform=\"" + std::string(kIdentity) + "\">" +
          Canvas("1.000000,0.000000,0.000000,1.000000,-5.00,-5.00"),
      "</Canvas>\n</Canvas>\n");
  ScalerSetup noArea;
  noArea.option = CPageScalingInfo::kFitToPaper;
  // A source imageable area of zero extent gives FitToPaper no ratio, and the markup is the
  // identity.
  noArea.source = Area(0, 0, 0, 0);
  add("FitToPaper from an imageable area without extent", noArea, Canvas(kIdentity));
  return rows;
}

// Each row gets a new scaler, and both markup calls must succeed with exactly the expected texts.
// SCOPED_TRACE names the row in any failure.
void CheckRows() {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<CPageScaler> scaler = MakeScaler(row.setup);
    BSTR open = nullptr, close = nullptr;
    EXPECT_EQ(scaler->GetOpenCanvasMarkup(&open), S_OK);
    EXPECT_EQ(scaler->GetCloseCanvasMarkup(&close), S_OK);
    EXPECT_EQ(Narrow(Take(open)), row.open);
    EXPECT_EQ(Narrow(Take(close)), row.close);
  }
}

TEST(PageScaler, MarkupTable) { CheckRows(); }

// Runs the same table under a locale whose decimal separator is a comma. The expected texts keep
// dots, so the number formatting must not follow the current locale.
TEST(PageScaler, MarkupTableUnderACommaDecimalLocale) {
  CommaDecimalLocale comma;
  CheckRows();
}

// Option 6 with a page of the target page's proportions leaves no spare
// room: every alignment gives no translation.
TEST(PageScaler, MediaIntoMediaOfTheSameShape) {
  // Loops over every alignment value from 0 to kAlignmentCount - 1. The page is then set to half
  // the target page size, replacing MakeScaler's size. That makes the fit exactly 2 in both
  // directions and leaves nothing to align.
  for (LONG alignment = 0; alignment < CPageScalingInfo::kAlignmentCount; ++alignment) {
    ScalerSetup s;
    s.option = CPageScalingInfo::kFitMediaToMedia;
    s.alignment = alignment;
    s.width = 408;
    s.height = 528;
    s.content = {0, 0, 408, 528};
    std::unique_ptr<CPageScaler> scaler = MakeScaler(s);
    float pw = 0, ph = 0;
    ASSERT_EQ(scaler->GetTargetPageSize(&pw, &ph), S_OK);
    scaler->SetPageSize(pw / 2, ph / 2);
    BSTR open = nullptr;
    ASSERT_EQ(scaler->GetOpenCanvasMarkup(&open), S_OK);
    // The first 70 characters are the tag start plus the six-value matrix, so the clip is not
    // compared.
    EXPECT_EQ(Narrow(Take(open)).substr(0, 70),
              "<Canvas RenderTransform=\"2.000000,0.000000,0.000000,2.000000,0.00,0.00") << alignment;
  }
}

TEST(PageScaler, TargetPageSizeFollowsTheOptionAndTheOrientation) {
  struct Case {
    LONG option;
    int orientation;
    const char* width;
    const char* height;
  };
  const Case cases[] = {
      {CPageScalingInfo::kNone, CMediaSizeInfo::kPortrait, "816.01", "1056.01"},
      {CPageScalingInfo::kNone, CMediaSizeInfo::kLandscape, "1056.01", "816.01"},
      {CPageScalingInfo::kFitToPaper, CMediaSizeInfo::kReversePortrait, "559.38", "793.71"},
      {CPageScalingInfo::kFitToPaper, CMediaSizeInfo::kReverseLandscape, "793.71", "559.38"},
  };
  for (const Case& c : cases) {
    CPageScalingInfo scaling;
    scaling.option = c.option;
    BSTR a5 = SysAllocString(u"ISOA5");
    scaling.fitMediaSize.SetMedia(&a5, 148000, 210000, 0);
    CMediaSizeInfo media;  // Letter
    media.orientation = c.orientation;
    CPageScaler scaler(CPageScalerParams(scaling, media, Area(0, 0, 1, 1), Area(0, 0, 1, 1)));
    BSTR width = nullptr, height = nullptr;
    EXPECT_EQ(scaler.GetPageWidthText(&width), S_OK);
    EXPECT_EQ(scaler.GetPageHeightText(&height), S_OK);
    EXPECT_EQ(Narrow(Take(width)), c.width) << c.option << "," << c.orientation;
    EXPECT_EQ(Narrow(Take(height)), c.height) << c.option << "," << c.orientation;
  }
}

// FitToPaper onto a FitMediaSize without a size fits nothing: the page keeps
// its own size (empty Width and Height texts, so the rewriter keeps the
// page's) at scale 1.
TEST(PageScaler, FitToPaperOntoAnEmptyMediaKeepsThePage) {
  // Any dimension that is zero or negative counts as no size: here zero by zero, a zero width, and
  // a height of -1.
  const std::pair<LONG, LONG> sizes[] = {{0, 0}, {0, 297000}, {210000, -1}};
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    CPageScalingInfo scaling;
    scaling.option = CPageScalingInfo::kFitToPaper;
    BSTR name = SysAllocString(u"Empty");
    scaling.fitMediaSize.SetMedia(&name, width, height, 1);
    CPageScaler scaler(CPageScalerParams(scaling, CMediaSizeInfo(), Area(2646, 2646, 105832, 105832),
                                         Area(5292, 5292, 211664, 211664)));
    scaler.SetPageSize(800, 1000);
    scaler.SetContentBox({0, 0, 800, 1000});
    // Together these show that no fit was applied: KeepsPageSize, empty size texts, a target size
    // equal to the page's own 800 by 1000, and an identity Canvas.
    EXPECT_TRUE(scaler.KeepsPageSize());
    BSTR text = nullptr;
    EXPECT_EQ(scaler.GetPageWidthText(&text), S_OK);
    EXPECT_EQ(Narrow(Take(text)), "");
    EXPECT_EQ(scaler.GetPageHeightText(&text), S_OK);
    EXPECT_EQ(Narrow(Take(text)), "");
    float pw = 0, ph = 0;
    ASSERT_EQ(scaler.GetTargetPageSize(&pw, &ph), S_OK);
    EXPECT_EQ(pw, 800);
    EXPECT_EQ(ph, 1000);
    ASSERT_EQ(scaler.GetOpenCanvasMarkup(&text), S_OK);
    EXPECT_EQ(Narrow(Take(text)), Canvas(kIdentity));
  }
}

// What of the page shows on the output page: its content box, cut where the
// output page, mapped back through the Canvases, cuts more than a unit off.
TEST(PageScaler, VisibleAreaIsTheContentWithinTheOutputPage) {
  // Each row gives the media in microns and the page and boxes in units. The imageable area is the
  // whole media at origin 0,0, for both source and target.
  struct Row {
    const char* name;
    LONG option;
    LONG scale;
    LONG mediaWidth, mediaHeight;  // the page's ticket media, microns
    float pageWidth, pageHeight;
    CScalerBox content;
    CPageArea visible;
  };
  // Under None, the A4 width 210000 / 264.58 ≈ 793.7 cuts the 816-unit Letter page on the right.
  // The A4 page's 793.76 exceeds that by under a unit and is not cut. At 200 percent the media
  // covers only half as many page units, and a scale of 0 sets no bound.
  const Row rows[] = {
      {"Letter page, A4 media", CPageScalingInfo::kNone, 100, 210000, 297000, 816, 1056, {0, 0, 816, 1056},
       {0, 0, 210000 / 264.58f, 1056}},
      {"A4 page, A4 media (within a unit)", CPageScalingInfo::kNone, 100, 210000, 297000, 793.76f, 1122.56f,
       {0, 0, 793.76f, 1122.56f}, {0, 0, 793.76f, 1122.56f}},
      {"a content box inside the page", CPageScalingInfo::kNone, 100, 215900, 279400, 816, 1056,
       {100, 200, 300, 400}, {100, 200, 400, 600}},
      {"a content box beyond the media", CPageScalingInfo::kNone, 100, 148000, 210000, 816, 1056,
       {-50, -60, 900, 1200}, {0, 0, 148000 / 264.58f, 210000 / 264.58f}},
      {"twice the size from the imageable origin", CPageScalingInfo::kCustomSquare, 200, 215900, 279400, 816, 1056,
       {0, 0, 816, 1056}, {0, 0, 215900 / 264.58f / 2, 279400 / 264.58f / 2}},
      {"fitted into the imageable area", CPageScalingInfo::kFitMediaToImageable, 100, 148000, 210000, 816, 1056,
       {0, 0, 816, 1056}, {0, 0, 816, 1056}},
      {"scaled to nothing", CPageScalingInfo::kCustomSquare, 0, 148000, 210000, 816, 1056, {0, 0, 816, 1056},
       {0, 0, 816, 1056}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CPageScalingInfo scaling;
    scaling.option = row.option;
    scaling.scale = row.scale;
    scaling.offsetWidth = 0;
    scaling.offsetHeight = 0;
    CMediaSizeInfo media;
    media.width = row.mediaWidth;
    media.height = row.mediaHeight;
    const CImageableSizeInfo area = Area(0, 0, row.mediaWidth, row.mediaHeight);
    CPageScaler scaler(CPageScalerParams(scaling, media, area, area));
    scaler.SetPageSize(row.pageWidth, row.pageHeight);
    scaler.SetBleedBox(row.content);
    scaler.SetContentBox(row.content);
    const CPageArea visible = scaler.GetVisibleArea();
    EXPECT_FLOAT_EQ(visible.left, row.visible.left);
    EXPECT_FLOAT_EQ(visible.top, row.visible.top);
    EXPECT_FLOAT_EQ(visible.right, row.visible.right);
    EXPECT_FLOAT_EQ(visible.bottom, row.visible.bottom);
    // The output page cuts the content where what shows is less than it.
    const CScalerBox& c = row.content;
    // The expected cut is whether the expected visible area differs from the content box. A zero
    // scale must never report a cut.
    const bool cut = row.visible.left != c.x || row.visible.top != c.y || row.visible.right != c.x + c.width ||
                     row.visible.bottom != c.y + c.height;
    EXPECT_EQ(scaler.CutsContent(), cut && row.scale != 0);
  }
}

// What the printer prints of the output page, back in the page's own
// coordinates: the target imageable area through the inverse of the
// content's mapping (the scale, the offsets, the fit's placement).
TEST(PageScaler, PrintableAreaIsTheTargetImageableAreaInThePage) {
  // Makes a variant of the default setup by applying a change lambda to a fresh copy.
  auto with = [](auto change) {
    ScalerSetup setup;
    change(setup);
    return setup;
  };
  struct Row {
    const char* name;
    ScalerSetup setup;
    CPageArea printable;
  };
  // The target imageable area is 10..410 both ways. The 20-unit (5292-micron) offsets move it back
  // to -10..390, and 200 percent shrinks it about the imageable origin to 10..210. The 0.4 fit
  // with translation 50,10 inverts to (10 - 50) / 0.4 = -100 and (410 - 50) / 0.4 = 900 in x, and
  // to 0 and 1000 in y.
  const Row rows[] = {
      {"not scaled", ScalerSetup{}, {10, 10, 410, 410}},
      {"moved by 20 units", with([](ScalerSetup& s) {
         s.option = CPageScalingInfo::kCustomSquare, s.offsetWidth = s.offsetHeight = 5292;
       }),
       {-10, -10, 390, 390}},
      {"twice the size", with([](ScalerSetup& s) {
         s.option = CPageScalingInfo::kCustomSquare, s.scale = 200, s.offsetWidth = s.offsetHeight = 0;
       }),
       {10, 10, 210, 210}},
      {"fitted and centred", with([](ScalerSetup& s) { s.option = CPageScalingInfo::kFitMediaToImageable; }),
       {-100, 0, 900, 1000}},
      {"scaled to nothing: no bound", with([](ScalerSetup& s) {
         s.option = CPageScalingInfo::kCustomSquare, s.scale = 0;
       }),
       {0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A tolerance of 0.01 absorbs the float rounding of the inverted mapping.
    const CPageArea printable = MakeScaler(row.setup)->GetPrintableArea();
    EXPECT_NEAR(printable.left, row.printable.left, 0.01);
    EXPECT_NEAR(printable.top, row.printable.top, 0.01);
    EXPECT_NEAR(printable.right, row.printable.right, 0.01);
    EXPECT_NEAR(printable.bottom, row.printable.bottom, 0.01);
  }
}

// Each case makes the test GDI+ layer fail the next matrix creation or read with OutOfMemory. A
// box fit whose creation fails reports E_INVALIDARG; every other case reports E_FAIL.
TEST(PageScaler, GdiplusFailures) {
  struct Case {
    const char* name;
    LONG option;
    bool failCreation;
    HRESULT hr;
  };
  const Case cases[] = {
      {"box fit whose matrix cannot be made", CPageScalingInfo::kFitBleedToImageable, true, E_INVALIDARG},
      {"media fit whose matrix cannot be made", CPageScalingInfo::kFitMediaToImageable, true, E_FAIL},
      {"box fit whose matrix cannot be read", CPageScalingInfo::kFitContentToImageable, false, E_FAIL},
      {"None whose matrix cannot be read", CPageScalingInfo::kNone, false, E_FAIL},
  };
  for (const Case& c : cases) {
    ScalerSetup s;
    s.option = c.option;
    std::unique_ptr<CPageScaler> scaler = MakeScaler(s);
    if (c.failCreation) {
      StandinGdiplusFailMatrixCreations(1, Gdiplus::OutOfMemory);
    } else {
      StandinGdiplusFailMatrixReads(1, Gdiplus::OutOfMemory);
    }
    // The output is preset to a non-null junk pointer, so the test can see it reset to null on
    // failure.
    BSTR open = reinterpret_cast<BSTR>(&s);  // junk that must be cleared
    EXPECT_EQ(scaler->GetOpenCanvasMarkup(&open), c.hr) << c.name;
    EXPECT_EQ(open, nullptr) << c.name;
    // Both failure counts go back to 0, so the next case and later tests run with working GDI+.
    StandinGdiplusFailMatrixCreations(0, Gdiplus::OutOfMemory);
    StandinGdiplusFailMatrixReads(0, Gdiplus::OutOfMemory);
  }
  // No matrix is still alive after the failures, so each failure path released what it created.
  EXPECT_EQ(StandinGdiplusLiveMatrices(), 0);
  CLayoutMatrix matrix;
  // FormatMatrixText refuses a null output or a null matrix with E_POINTER.
  EXPECT_EQ(CPageScaler::FormatMatrixText(&matrix, nullptr), E_POINTER);
  BSTR text = nullptr;
  EXPECT_EQ(CPageScaler::FormatMatrixText(nullptr, &text), E_POINTER);
}

// The last error is set to ERROR_ACCESS_DENIED first, and Win32Error takes its E_ACCESSDENIED from
// it. FileNotFound maps to 0x80070002, the Win32 file-not-found code as an HRESULT. Statuses with
// no closer match become E_FAIL.
TEST(HResultConversions, GdiplusStatusAndLastError) {
  SetLastError(ERROR_ACCESS_DENIED);
  const std::pair<Gdiplus::Status, HRESULT> statuses[] = {
      {Gdiplus::Ok, S_OK},
      {Gdiplus::InvalidParameter, E_INVALIDARG},
      {Gdiplus::OutOfMemory, E_OUTOFMEMORY},
      {Gdiplus::InsufficientBuffer, E_OUTOFMEMORY},
      {Gdiplus::ObjectBusy, E_PENDING},
      {Gdiplus::NotImplemented, E_NOTIMPL},
      {Gdiplus::Win32Error, E_ACCESSDENIED},
      {Gdiplus::FileNotFound, static_cast<HRESULT>(0x80070002u)},
      {Gdiplus::AccessDenied, E_ACCESSDENIED},
      {Gdiplus::ValueOverflow, E_FAIL},
      {Gdiplus::GenericError, E_FAIL},
      {Gdiplus::ProfileNotFound, E_FAIL},
  };
  for (const auto& [status, hr] : statuses) EXPECT_EQ(HResultFromGdiplusStatus(status), hr) << status;

  // Win32 codes follow the HRESULT_FROM_WIN32 mapping. 0 stays S_OK, and 0x12345 keeps only its
  // low 16 bits, 0x2345, under facility 7 with the failure bit, giving 0x80072345. A value whose
  // top bit is already set passes through.
  const std::pair<DWORD, HRESULT> errors[] = {
      {0, S_OK},
      {ERROR_NOT_ENOUGH_MEMORY, static_cast<HRESULT>(0x80070008u)},
      {0x12345, static_cast<HRESULT>(0x80072345u)},
      {0x80004005u, E_FAIL},  // already an HRESULT: kept
  };
  for (const auto& [error, hr] : errors) {
    SetLastError(error);
    EXPECT_EQ(HResultFromLastError(), hr) << error;
  }
  // With no last error recorded, the failure-path helpers still return E_FAIL rather than S_OK.
  SetLastError(0);
  EXPECT_EQ(FailureFromLastError(), E_FAIL) << "a failure path never reports success";
  EXPECT_EQ(HResultFromGdiplusStatus(Gdiplus::Win32Error), E_FAIL) << "a failed GDI+ call never reports success";
}

}  // namespace
