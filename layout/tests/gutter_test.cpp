// The binding-gutter shift for every binding kind, side and sheet turn.
#include <gtest/gtest.h>

#include "layout_engine.h"

namespace {

constexpr float g = 10000 / 264.58f;  // 37.795753

TEST(Gutter, Shifts) {
  enum { L = CMediaSizeInfo::kLandscape, P = CMediaSizeInfo::kPortrait, RL = CMediaSizeInfo::kReverseLandscape };
  const struct {
    const char* name;
    int kind;
    int duplex;
    int sidesSent;
    int parity;
    int o1, o2;
    LONG gutter;
    int gutterControl, optionControl;
    float dx, dy;
  } rows[] = {
      {"BindLeft, one-sided", CBindingInfo::kBindLeft, 0, 0, 0, P, P, 10000, 1, 1, g, 0},
      {"BindTop, one-sided", CBindingInfo::kBindTop, 0, 0, 0, P, P, 10000, 1, 1, 0, g},
      {"BindRight, one-sided, odd counter", CBindingInfo::kBindRight, 0, 1, 0, P, P, 10000, 1, 1, -g, 0},
      {"BindBottom, one-sided", CBindingInfo::kBindBottom, 0, 0, 0, P, P, 10000, 1, 1, 0, -g},
      {"BindLeft, long edge, front", CBindingInfo::kBindLeft, 3, 2, 0, P, P, 10000, 1, 1, g, 0},
      {"BindLeft, long edge, back", CBindingInfo::kBindLeft, 3, 1, 0, P, P, 10000, 1, 1, -g, 0},
      {"BindLeft, long edge manual, back", CBindingInfo::kBindLeft, 4, 3, 0, P, P, 10000, 1, 1, -g, 0},
      {"BindLeft, short edge, back", CBindingInfo::kBindLeft, 1, 1, 0, P, P, 10000, 1, 1, g, 0},
      {"BindTop, short edge, front", CBindingInfo::kBindTop, 1, 0, 0, P, P, 10000, 1, 1, 0, g},
      {"BindTop, short edge, back", CBindingInfo::kBindTop, 2, 1, 0, P, P, 10000, 1, 1, 0, -g},
      {"BindLeft, short edge, landscape, back", CBindingInfo::kBindLeft, 1, 1, 0, L, L, 10000, 1, 1, -g, 0},
      {"BindTop, long edge, landscape, back", CBindingInfo::kBindTop, 3, 1, 0, L, L, 10000, 1, 1, 0, -g},
      {"BindLeft, portrait settings on a landscape sheet", CBindingInfo::kBindLeft, 0, 0, 0, P, L, 10000, 1, 1, 0, g},
      {"BindLeft, landscape settings on a portrait sheet", CBindingInfo::kBindLeft, 0, 0, 0, L, P, 10000, 1, 1, 0, -g},
      {"BindBottom, three quarter turns (non-negative modulo)", CBindingInfo::kBindBottom, 0, 0, 0, RL, P, 10000, 1, 1,
       g, 0},
      {"orientation outside the table", CBindingInfo::kBindLeft, 0, 0, 0, P, 7, 10000, 1, 1, 0, 0},
      {"gutter control off", CBindingInfo::kBindLeft, 0, 0, 0, P, P, 10000, 0, 1, 0, 0},
      {"option control off", CBindingInfo::kBindLeft, 0, 0, 0, P, P, 10000, 1, 0, 0, 0},
      {"gutter 0", CBindingInfo::kBindLeft, 0, 0, 0, P, P, 0, 1, 1, 0, 0},
      {"booklet, landscape, first page", CBindingInfo::kBooklet, 1, 0, 0, L, L, 10000, 1, 1, -g, 0},
      {"booklet, landscape, second page", CBindingInfo::kBooklet, 1, 0, 1, L, L, 10000, 1, 1, g, 0},
      {"booklet reverse flip, portrait, first page", CBindingInfo::kBookletReverseFlip, 1, 1, 0, P, L, 10000, 1, 1, 0,
       -g},
      {"booklet, portrait, second page", CBindingInfo::kBooklet, 1, 0, 1, RL + 1, P, 10000, 1, 1, 0, g},
  };
  for (const auto& row : rows) {
    CPageLayoutElement element(u"urn:private");
    element.binding.kind = row.kind;
    element.binding.gutter = row.gutter;
    element.binding.gutterControl = row.gutterControl;
    element.binding.optionControl = row.optionControl;
    element.duplex.kind = row.duplex;
    element.sheetSidesSent = row.sidesSent;
    element.bookletSideParity = row.parity;
    element.gutterMedia.orientation = row.o1;
    element.sheetOrientation = row.o2;
    element.gutterMatrix.Translate(3, 3);  // recomputed from the identity
    element.ComputeGutterShift();
    float m[6];
    ASSERT_EQ(element.gutterMatrix.GetElements(m), Gdiplus::Ok) << row.name;
    EXPECT_FLOAT_EQ(m[0], 1) << row.name;
    EXPECT_FLOAT_EQ(m[1], 0) << row.name;
    EXPECT_FLOAT_EQ(m[2], 0) << row.name;
    EXPECT_FLOAT_EQ(m[3], 1) << row.name;
    EXPECT_NEAR(m[4], row.dx, 1e-5) << row.name;
    EXPECT_NEAR(m[5], row.dy, 1e-5) << row.name;
  }
}

}  // namespace
