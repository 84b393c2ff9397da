#include "fw/layout_matrix.h"

#include <utility>

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

CLayoutMatrix::CLayoutMatrix() { status = GdipCreateMatrix(&matrix); }

CLayoutMatrix::CLayoutMatrix(const CLayoutMatrix& other) : CLayoutMatrix() { Multiply(other, MatrixOrderPrepend); }

CLayoutMatrix& CLayoutMatrix::operator=(const CLayoutMatrix& other) {
  if (this != &other) {
    Reset();
    Multiply(other, MatrixOrderPrepend);
  }
  return *this;
}

CLayoutMatrix::CLayoutMatrix(CLayoutMatrix&& other) noexcept : matrix(other.matrix), status(other.status) {
  other.matrix = nullptr;
  other.status = InvalidParameter;
}

CLayoutMatrix& CLayoutMatrix::operator=(CLayoutMatrix&& other) noexcept {
  std::swap(matrix, other.matrix);
  std::swap(status, other.status);
  return *this;
}

CLayoutMatrix::~CLayoutMatrix() {
  if (matrix != nullptr) GdipDeleteMatrix(matrix);
}

Status CLayoutMatrix::Reset() { return Keep(GdipSetMatrixElements(matrix, 1, 0, 0, 1, 0, 0)); }

Status CLayoutMatrix::SetElements(float m11, float m12, float m21, float m22, float dx, float dy) {
  return Keep(GdipSetMatrixElements(matrix, m11, m12, m21, m22, dx, dy));
}

Status CLayoutMatrix::Multiply(const CLayoutMatrix& other, MatrixOrder order) {
  const Status result = Keep(GdipMultiplyMatrix(matrix, other.matrix, order));
  if (other.status != Ok) status = other.status;
  return result;
}

Status CLayoutMatrix::Rotate(float degrees, MatrixOrder order) {
  return Keep(GdipRotateMatrix(matrix, degrees, order));
}

Status CLayoutMatrix::Scale(float scaleX, float scaleY, MatrixOrder order) {
  return Keep(GdipScaleMatrix(matrix, scaleX, scaleY, order));
}

Status CLayoutMatrix::Translate(float dx, float dy, MatrixOrder order) {
  return Keep(GdipTranslateMatrix(matrix, dx, dy, order));
}

Status CLayoutMatrix::TransformPoints(PointF* points, int count) {
  return Keep(GdipTransformMatrixPoints(matrix, points, count));
}

Status CLayoutMatrix::GetElements(float (&elements)[6]) { return Keep(GdipGetMatrixElements(matrix, elements)); }

bool CLayoutMatrix::IsIdentity() {
  BOOL identity = FALSE;
  return Keep(GdipIsMatrixIdentity(matrix, &identity)) == Ok && identity;
}
