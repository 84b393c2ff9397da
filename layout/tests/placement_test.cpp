// Matrix and clip texts of a placement, and the matrix with its status.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <oleauto.h>
#include <standin/gdiplus.h>
#include <standin/runtime.h>

#include "placement.h"

namespace {

std::u16string Take(BSTR text) {
  std::u16string result = text != nullptr ? std::u16string(text) : u"(null)";
  SysFreeString(text);
  return result;
}

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(Placement, MatrixTexts) {
  const struct {
    const char* name;
    void (*build)(CLayoutMatrix&);
    HRESULT want;
    const char16_t* text;
  } rows[] = {
      {"identity", [](CLayoutMatrix&) {}, S_OK, u"1.000000,0.000000,0.000000,1.000000,0.000,0.000"},
      {"quarter turn", [](CLayoutMatrix& m) { m.Rotate(90); }, S_OK,
       u"0.000000,1.000000,-1.000000,0.000000,0.000,0.000"},
      {"quarter turn back", [](CLayoutMatrix& m) { m.Rotate(-90); }, S_OK,
       u"0.000000,-1.000000,1.000000,0.000000,0.000,0.000"},
      {"half turn", [](CLayoutMatrix& m) { m.Rotate(180); }, S_OK,
       u"-1.000000,0.000000,0.000000,-1.000000,0.000,0.000"},
      {"scale and translate",
       [](CLayoutMatrix& m) {
         m.Scale(0.5f, 0.5f);
         m.Translate(12.3456f, -7.5f);
       },
       S_OK, u"0.500000,0.000000,0.000000,0.500000,12.346,-7.500"},
      {"elements cannot be read", [](CLayoutMatrix&) { StandinGdiplusFailMatrixReads(1, Gdiplus::GenericError); },
       E_FAIL, u"(null)"},
      {"not a number", [](CLayoutMatrix& m) { m.SetElements(1, 0, 0, 1, std::numeric_limits<float>::quiet_NaN(), 0); },
       E_FAIL, u"(null)"},
      {"infinite scale", [](CLayoutMatrix& m) { m.Scale(std::numeric_limits<float>::infinity(), 1); }, E_FAIL,
       u"(null)"},
      {"multiplied by a failed matrix",
       [](CLayoutMatrix& m) {
         StandinGdiplusFailMatrixCreations(1, Gdiplus::OutOfMemory);
         CLayoutMatrix failed;
         m.Multiply(failed, Gdiplus::MatrixOrderAppend);
       },
       E_FAIL, u"(null)"},
  };
  for (const auto& row : rows) {
    CLayoutMatrix matrix;
    row.build(matrix);
    BSTR text = reinterpret_cast<BSTR>(0x1);  // junk the call must clear
    EXPECT_EQ(CPlacementBase::FormatMatrixText(matrix, &text), row.want) << row.name;
    EXPECT_EQ(Narrow(Take(text)), Narrow(row.text)) << row.name;
  }
  CLayoutMatrix matrix;
  EXPECT_EQ(CPlacementBase::FormatMatrixText(matrix, nullptr), E_POINTER);
}

TEST(Placement, FailedCreationFailsTheText) {
  StandinGdiplusFailMatrixCreations(1, Gdiplus::OutOfMemory);
  CLayoutMatrix failed;
  EXPECT_EQ(failed.GetStatus(), Gdiplus::OutOfMemory);
  EXPECT_EQ(failed.Translate(1, 1), Gdiplus::InvalidParameter);
  EXPECT_EQ(failed.GetStatus(), Gdiplus::InvalidParameter);  // the last failure is kept
  BSTR text = nullptr;
  EXPECT_EQ(CPlacementBase::FormatMatrixText(failed, &text), E_FAIL);
  EXPECT_EQ(text, nullptr);
}

TEST(Placement, ClipTexts) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    CClipPoint topLeft, bottomRight;
    HRESULT want;
    const char16_t* text;
  } rows[] = {
      {{10, 20}, {110, 220}, S_OK, u"M 10.00,20.00 L 110.00,20.00 L 110.00,220.00 L 10.00,220.00 Z"},
      {{0, 0}, {0, 0}, S_OK, u"M 0.00,0.00 L 0.00,0.00 L 0.00,0.00 L 0.00,0.00 Z"},
      {{-0.0f, 1.005f}, {2.5f, 3}, S_OK, u"M 0.00,1.00 L 2.50,1.00 L 2.50,3.00 L 0.00,3.00 Z"},
      {{0, 0}, {inf, 10}, E_FAIL, u"(null)"},
      {{std::numeric_limits<float>::quiet_NaN(), 0}, {1, 1}, E_FAIL, u"(null)"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    BSTR text = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(CPlacementBase::FormatClipText(rows[i].topLeft, rows[i].bottomRight, &text), rows[i].want) << i;
    EXPECT_EQ(Narrow(Take(text)), Narrow(rows[i].text)) << "row " << i;
  }
  EXPECT_EQ(CPlacementBase::FormatClipText({0, 0}, {1, 1}, nullptr), E_POINTER);
}

TEST(Placement, TextsWithoutMemory) {
  CLayoutMatrix matrix;
  for (void (*failAfter)(long long) : {StandinFailSysAllocAfter, StandinFailHeapAllocAfter}) {
    BSTR text = reinterpret_cast<BSTR>(0x1);
    failAfter(0);
    EXPECT_EQ(CPlacementBase::FormatMatrixText(matrix, &text), E_OUTOFMEMORY);
    failAfter(-1);
    EXPECT_EQ(text, nullptr);
    text = reinterpret_cast<BSTR>(0x1);
    failAfter(0);
    EXPECT_EQ(CPlacementBase::FormatClipText({0, 0}, {1, 1}, &text), E_OUTOFMEMORY);
    failAfter(-1);
    EXPECT_EQ(text, nullptr);
  }
}

TEST(Placement, PagePlacementCopiesMatrixAndCorners) {
  const long long liveBefore = StandinGdiplusLiveMatrices();
  {
    CPagePlacement placement;
    CLayoutMatrix source;
    source.Rotate(90);
    source.Translate(100, 0);
    EXPECT_EQ(placement.SetMatrix(source), Gdiplus::Ok);
    source.Reset();  // the placement holds a copy, not the source's matrix
    BSTR text = nullptr;
    EXPECT_EQ(placement.GetMatrixText(&text), S_OK);
    EXPECT_EQ(Narrow(Take(text)), "0.000000,1.000000,-1.000000,0.000000,100.000,0.000");

    // A failed page does not stay in the placement once the next one is set.
    StandinGdiplusFailMatrixCreations(1, Gdiplus::OutOfMemory);
    CLayoutMatrix failed;
    placement.SetMatrix(failed);
    EXPECT_EQ(placement.GetMatrixText(&text), E_FAIL);
    EXPECT_EQ(text, nullptr);
    placement.SetMatrix(source);
    EXPECT_EQ(placement.GetMatrixText(&text), S_OK);
    EXPECT_EQ(Narrow(Take(text)), "1.000000,0.000000,0.000000,1.000000,0.000,0.000");

    // Copying into a target whose matrix could not be made still succeeds;
    // the target keeps the failure.
    StandinGdiplusFailMatrixCreations(1, Gdiplus::OutOfMemory);
    CLayoutMatrix target;
    EXPECT_EQ(placement.CopyMatrixTo(target), S_OK);
    EXPECT_TRUE(target.Failed());

    placement.topLeft = {1, 2};
    placement.bottomRight = {3, 4};
    CClipPoint a{-1, -1}, b{-1, -1};
    EXPECT_EQ(placement.GetClipCorners(&a, &b), S_OK);
    EXPECT_EQ(a.x, 1);
    EXPECT_EQ(a.y, 2);
    EXPECT_EQ(b.x, 3);
    EXPECT_EQ(b.y, 4);
  }
  EXPECT_EQ(StandinGdiplusLiveMatrices(), liveBefore);  // every matrix deleted
}

}  // namespace
