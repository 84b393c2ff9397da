// The GDI+ flat matrix API: row-vector convention, both orders, exact quarter
// turns, status codes and the test controls.
#include <gtest/gtest.h>

#include <gdiplus.h>
#include <standin/gdiplus.h>

#include <cmath>
#include <functional>
#include <string>

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace {

struct Elements {
  REAL m[6];
};

Elements Read(GpMatrix* matrix) {
  Elements e{{-99, -99, -99, -99, -99, -99}};
  EXPECT_EQ(GdipGetMatrixElements(matrix, e.m), Ok);
  return e;
}

// Each row starts from a new identity matrix and runs its steps.
TEST(GdiplusMatrix, OperationsInBothOrders) {
  const struct {
    const char* name;
    std::function<void(GpMatrix*)> steps;
    Elements want;
  } rows[] = {
      {"identity", [](GpMatrix*) {}, {{1, 0, 0, 1, 0, 0}}},
      {"translate then scale (append)",
       [](GpMatrix* m) {
         GdipTranslateMatrix(m, 10, 20, MatrixOrderAppend);
         GdipScaleMatrix(m, 2, 3, MatrixOrderAppend);
       },
       {{2, 0, 0, 3, 20, 60}}},
      {"translate then scale (prepend): the scale acts first",
       [](GpMatrix* m) {
         GdipTranslateMatrix(m, 10, 20, MatrixOrderAppend);
         GdipScaleMatrix(m, 2, 3, MatrixOrderPrepend);
       },
       {{2, 0, 0, 3, 10, 20}}},
      {"rotate 90", [](GpMatrix* m) { GdipRotateMatrix(m, 90, MatrixOrderAppend); }, {{0, 1, -1, 0, 0, 0}}},
      {"rotate -90", [](GpMatrix* m) { GdipRotateMatrix(m, -90, MatrixOrderAppend); }, {{0, -1, 1, 0, 0, 0}}},
      {"rotate 180", [](GpMatrix* m) { GdipRotateMatrix(m, 180, MatrixOrderAppend); }, {{-1, 0, 0, -1, 0, 0}}},
      {"rotate 270 = -90", [](GpMatrix* m) { GdipRotateMatrix(m, 270, MatrixOrderAppend); }, {{0, -1, 1, 0, 0, 0}}},
      {"rotate 450 = 90", [](GpMatrix* m) { GdipRotateMatrix(m, 450, MatrixOrderAppend); }, {{0, 1, -1, 0, 0, 0}}},
      {"translate then rotate 90 (append) turns the offset",
       [](GpMatrix* m) {
         GdipTranslateMatrix(m, 10, 0, MatrixOrderAppend);
         GdipRotateMatrix(m, 90, MatrixOrderAppend);
       },
       {{0, 1, -1, 0, 0, 10}}},
      {"multiply append and prepend",
       [](GpMatrix* m) {
         GpMatrix* other = nullptr;
         GdipCreateMatrix(&other);
         GdipSetMatrixElements(other, 1, 0, 0, 1, 5, 7);
         GdipScaleMatrix(m, 2, 2, MatrixOrderAppend);
         GdipMultiplyMatrix(m, other, MatrixOrderAppend);   // scale, then move
         GdipMultiplyMatrix(m, other, MatrixOrderPrepend);  // move, scale, move
         GdipDeleteMatrix(other);
       },
       {{2, 0, 0, 2, 15, 21}}},
      {"multiply by itself",
       [](GpMatrix* m) {
         GdipSetMatrixElements(m, 2, 0, 0, 2, 1, 1);
         GdipMultiplyMatrix(m, m, MatrixOrderAppend);
       },
       {{4, 0, 0, 4, 3, 3}}},
  };
  for (const auto& row : rows) {
    GpMatrix* matrix = nullptr;
    ASSERT_EQ(GdipCreateMatrix(&matrix), Ok);
    row.steps(matrix);
    const Elements got = Read(matrix);
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(got.m[i], row.want.m[i], 1e-5) << row.name << ", element " << i;
      // Quarter turns are exact and never leave a negative zero behind.
      if (row.want.m[i] == 0) {
        EXPECT_FALSE(std::signbit(got.m[i])) << row.name << ", element " << i;
      }
    }
    GdipDeleteMatrix(matrix);
  }
}

TEST(GdiplusMatrix, QuarterTurnsAreExact) {
  for (REAL angle : {90.0f, 180.0f, 270.0f, -90.0f, -180.0f, 360.0f, 720.0f}) {
    GpMatrix* matrix = nullptr;
    ASSERT_EQ(GdipCreateMatrix(&matrix), Ok);
    GdipScaleMatrix(matrix, 0.5f, 0.5f, MatrixOrderAppend);
    GdipRotateMatrix(matrix, angle, MatrixOrderAppend);
    const Elements got = Read(matrix);
    for (REAL v : got.m) {
      EXPECT_TRUE(v == 0.0f || v == 0.5f || v == -0.5f) << angle << " gave " << v;
      EXPECT_FALSE(v == 0.0f && std::signbit(v)) << angle;
    }
    GdipDeleteMatrix(matrix);
  }
}

TEST(GdiplusMatrix, TransformPointsAndIdentity) {
  GpMatrix* matrix = nullptr;
  ASSERT_EQ(GdipCreateMatrix(&matrix), Ok);
  BOOL identity = FALSE;
  EXPECT_EQ(GdipIsMatrixIdentity(matrix, &identity), Ok);
  EXPECT_TRUE(identity);
  GdipRotateMatrix(matrix, 90, MatrixOrderAppend);
  GdipTranslateMatrix(matrix, 100, 0, MatrixOrderAppend);
  GpPointF points[2] = {{10, 20}, {0, 0}};
  EXPECT_EQ(GdipTransformMatrixPoints(matrix, points, 2), Ok);
  EXPECT_FLOAT_EQ(points[0].X, 80);  // (x, y) -> (-y, x), then moved
  EXPECT_FLOAT_EQ(points[0].Y, 10);
  EXPECT_FLOAT_EQ(points[1].X, 100);
  EXPECT_FLOAT_EQ(points[1].Y, 0);
  EXPECT_EQ(GdipIsMatrixIdentity(matrix, &identity), Ok);
  EXPECT_FALSE(identity);
  GdipDeleteMatrix(matrix);
}

TEST(GdiplusMatrix, InvalidArguments) {
  GpMatrix* matrix = nullptr;
  ASSERT_EQ(GdipCreateMatrix(&matrix), Ok);
  REAL out[6];
  GpPointF point{0, 0};
  BOOL flag;
  const struct {
    const char* name;
    GpStatus got;
  } rows[] = {
      {"create into NULL", GdipCreateMatrix(nullptr)},
      {"delete NULL", GdipDeleteMatrix(nullptr)},
      {"set NULL", GdipSetMatrixElements(nullptr, 1, 0, 0, 1, 0, 0)},
      {"get from NULL", GdipGetMatrixElements(nullptr, out)},
      {"get into NULL", GdipGetMatrixElements(matrix, nullptr)},
      {"multiply by NULL", GdipMultiplyMatrix(matrix, nullptr, MatrixOrderAppend)},
      {"multiply, bad order", GdipMultiplyMatrix(matrix, matrix, static_cast<MatrixOrder>(2))},
      {"rotate NULL", GdipRotateMatrix(nullptr, 90, MatrixOrderAppend)},
      {"scale, bad order", GdipScaleMatrix(matrix, 1, 1, static_cast<MatrixOrder>(-1))},
      {"translate NULL", GdipTranslateMatrix(nullptr, 1, 1, MatrixOrderAppend)},
      {"transform no points", GdipTransformMatrixPoints(matrix, nullptr, 1)},
      {"transform count 0", GdipTransformMatrixPoints(matrix, &point, 0)},
      {"identity of NULL", GdipIsMatrixIdentity(nullptr, &flag)},
      {"identity into NULL", GdipIsMatrixIdentity(matrix, nullptr)},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, InvalidParameter) << row.name;
  const Elements after = Read(matrix);  // a refused call changes nothing
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.m), sizeof after.m),
            std::string(reinterpret_cast<const char*>(Elements{{1, 0, 0, 1, 0, 0}}.m), sizeof after.m));
  GdipDeleteMatrix(matrix);
}

TEST(GdiplusMatrix, InjectedFailuresAndLiveCount) {
  const long long before = StandinGdiplusLiveMatrices();
  StandinGdiplusFailMatrixCreations(1, OutOfMemory);
  GpMatrix* matrix = reinterpret_cast<GpMatrix*>(0x1);
  EXPECT_EQ(GdipCreateMatrix(&matrix), OutOfMemory);
  EXPECT_EQ(matrix, nullptr);
  ASSERT_EQ(GdipCreateMatrix(&matrix), Ok);  // one failure only
  EXPECT_EQ(StandinGdiplusLiveMatrices(), before + 1);

  StandinGdiplusFailMatrixReads(2, GenericError);
  REAL out[6];
  EXPECT_EQ(GdipGetMatrixElements(matrix, out), GenericError);
  EXPECT_EQ(GdipGetMatrixElements(matrix, out), GenericError);
  EXPECT_EQ(GdipGetMatrixElements(matrix, out), Ok);
  StandinGdiplusFailMatrixReads(5, GenericError);
  StandinGdiplusFailMatrixReads(0, GenericError);  // disarmed
  EXPECT_EQ(GdipGetMatrixElements(matrix, out), Ok);

  EXPECT_EQ(GdipDeleteMatrix(matrix), Ok);
  EXPECT_EQ(StandinGdiplusLiveMatrices(), before);
}

}  // namespace
