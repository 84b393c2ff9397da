// The GDI+ flat matrix API: 2-D affine matrices in single precision with
// GDI+'s row-vector convention and its status codes. Like GDI+ it needs no
// start-up for matrices. Rotations by whole quarter turns use exact sines and
// cosines, and every result is stored without negative zeros, so that a
// quarter turn prints as 0 and +-1 rather than "-0.000000".
#include <atomic>
#include <cmath>
#include <new>

#include "gdiplus.h"
#include "standin/gdiplus.h"

namespace Gdiplus {

struct GpMatrix {
  REAL m[6];  // m11, m12, m21, m22, dx, dy
};

namespace {

struct Injection {
  std::atomic<int> left{0};
  std::atomic<int> status{GenericError};

  // Takes one armed failure, if any.
  bool Take(Status* failure) {
    int current = left.load();
    while (current > 0) {
      if (left.compare_exchange_weak(current, current - 1)) {
        *failure = static_cast<Status>(status.load());
        return true;
      }
    }
    return false;
  }
  void Arm(int count, Status failure) {
    status.store(failure);
    left.store(count > 0 ? count : 0);
  }
};

Injection creationFailures;
Injection readFailures;
std::atomic<long long> liveMatrices{0};

REAL NoNegativeZero(REAL value) { return value == 0.0f ? 0.0f : value; }

void Store(GpMatrix* matrix, const REAL (&values)[6]) {
  for (int i = 0; i < 6; ++i) matrix->m[i] = NoNegativeZero(values[i]);
}

// result = a * b for row-vector affine matrices.
void Product(const REAL (&a)[6], const REAL (&b)[6], REAL (&result)[6]) {
  result[0] = a[0] * b[0] + a[1] * b[2];
  result[1] = a[0] * b[1] + a[1] * b[3];
  result[2] = a[2] * b[0] + a[3] * b[2];
  result[3] = a[2] * b[1] + a[3] * b[3];
  result[4] = a[4] * b[0] + a[5] * b[2] + b[4];
  result[5] = a[4] * b[1] + a[5] * b[3] + b[5];
}

bool ValidOrder(MatrixOrder order) { return order == MatrixOrderPrepend || order == MatrixOrderAppend; }

// Combines `operation` with the matrix in the given order.
void Apply(GpMatrix* matrix, const REAL (&operation)[6], MatrixOrder order) {
  REAL own[6];
  for (int i = 0; i < 6; ++i) own[i] = matrix->m[i];
  REAL result[6];
  if (order == MatrixOrderPrepend) {
    Product(operation, own, result);
  } else {
    Product(own, operation, result);
  }
  Store(matrix, result);
}

// Sine and cosine of an angle in degrees, exact for whole quarter turns.
void SinCos(REAL angle, REAL* sine, REAL* cosine) {
  const double degrees = std::fmod(static_cast<double>(angle), 360.0);
  const double quarters = degrees / 90.0;
  if (quarters == std::floor(quarters)) {
    const int quarter = ((static_cast<int>(quarters) % 4) + 4) % 4;
    static const REAL sines[4] = {0.0f, 1.0f, 0.0f, -1.0f};
    static const REAL cosines[4] = {1.0f, 0.0f, -1.0f, 0.0f};
    *sine = sines[quarter];
    *cosine = cosines[quarter];
    return;
  }
  const double radians = degrees * 3.14159265358979323846 / 180.0;
  *sine = static_cast<REAL>(std::sin(radians));
  *cosine = static_cast<REAL>(std::cos(radians));
}

}  // namespace

namespace DllExports {

GpStatus GdipCreateMatrix(GpMatrix** matrix) {
  if (matrix == nullptr) return InvalidParameter;
  *matrix = nullptr;
  Status failure;
  if (creationFailures.Take(&failure)) return failure;
  GpMatrix* created = new (std::nothrow) GpMatrix{{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}};
  if (created == nullptr) return OutOfMemory;
  ++liveMatrices;
  *matrix = created;
  return Ok;
}

GpStatus GdipDeleteMatrix(GpMatrix* matrix) {
  if (matrix == nullptr) return InvalidParameter;
  delete matrix;
  --liveMatrices;
  return Ok;
}

GpStatus GdipSetMatrixElements(GpMatrix* matrix, REAL m11, REAL m12, REAL m21, REAL m22, REAL dx, REAL dy) {
  if (matrix == nullptr) return InvalidParameter;
  Store(matrix, {m11, m12, m21, m22, dx, dy});
  return Ok;
}

GpStatus GdipGetMatrixElements(const GpMatrix* matrix, REAL* matrixOut) {
  if (matrix == nullptr || matrixOut == nullptr) return InvalidParameter;
  Status failure;
  if (readFailures.Take(&failure)) return failure;
  for (int i = 0; i < 6; ++i) matrixOut[i] = matrix->m[i];
  return Ok;
}

GpStatus GdipMultiplyMatrix(GpMatrix* matrix, GpMatrix* matrix2, MatrixOrder order) {
  if (matrix == nullptr || matrix2 == nullptr || !ValidOrder(order)) return InvalidParameter;
  REAL other[6];
  for (int i = 0; i < 6; ++i) other[i] = matrix2->m[i];  // matrix2 may be matrix
  Apply(matrix, other, order);
  return Ok;
}

GpStatus GdipRotateMatrix(GpMatrix* matrix, REAL angle, MatrixOrder order) {
  if (matrix == nullptr || !ValidOrder(order)) return InvalidParameter;
  REAL sine, cosine;
  SinCos(angle, &sine, &cosine);
  Apply(matrix, {cosine, sine, -sine, cosine, 0.0f, 0.0f}, order);
  return Ok;
}

GpStatus GdipScaleMatrix(GpMatrix* matrix, REAL scaleX, REAL scaleY, MatrixOrder order) {
  if (matrix == nullptr || !ValidOrder(order)) return InvalidParameter;
  Apply(matrix, {scaleX, 0.0f, 0.0f, scaleY, 0.0f, 0.0f}, order);
  return Ok;
}

GpStatus GdipTranslateMatrix(GpMatrix* matrix, REAL offsetX, REAL offsetY, MatrixOrder order) {
  if (matrix == nullptr || !ValidOrder(order)) return InvalidParameter;
  Apply(matrix, {1.0f, 0.0f, 0.0f, 1.0f, offsetX, offsetY}, order);
  return Ok;
}

GpStatus GdipTransformMatrixPoints(GpMatrix* matrix, GpPointF* points, INT count) {
  if (matrix == nullptr || points == nullptr || count <= 0) return InvalidParameter;
  const REAL* m = matrix->m;
  for (INT i = 0; i < count; ++i) {
    const REAL x = points[i].X;
    const REAL y = points[i].Y;
    points[i].X = NoNegativeZero(x * m[0] + y * m[2] + m[4]);
    points[i].Y = NoNegativeZero(x * m[1] + y * m[3] + m[5]);
  }
  return Ok;
}

GpStatus GdipIsMatrixIdentity(const GpMatrix* matrix, BOOL* result) {
  if (matrix == nullptr || result == nullptr) return InvalidParameter;
  const REAL* m = matrix->m;
  *result =
      (m[0] == 1.0f && m[1] == 0.0f && m[2] == 0.0f && m[3] == 1.0f && m[4] == 0.0f && m[5] == 0.0f) ? TRUE : FALSE;
  return Ok;
}

}  // namespace DllExports
}  // namespace Gdiplus

void StandinGdiplusFailMatrixCreations(int count, Gdiplus::Status status) {
  Gdiplus::creationFailures.Arm(count, status);
}

void StandinGdiplusFailMatrixReads(int count, Gdiplus::Status status) { Gdiplus::readFailures.Arm(count, status); }

long long StandinGdiplusLiveMatrices() { return Gdiplus::liveMatrices.load(); }
