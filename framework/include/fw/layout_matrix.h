// CLayoutMatrix: one GDI+ matrix together with the status of its last failed
// operation. Matrix arithmetic never stops the work by itself: a failing GDI+
// call leaves its status here (a later success does not clear it), and the
// code that finally needs the elements (a RenderTransform text) fails then.
#pragma once

#include <windows.h>

#include <gdiplus.h>

class CLayoutMatrix {
 public:
  // A new identity matrix; a failed creation is kept as the status and every
  // later operation then fails with InvalidParameter.
  CLayoutMatrix();
  // A matrix of its own, created as the identity and multiplied by the
  // other's; the other's failure status is carried over.
  CLayoutMatrix(const CLayoutMatrix& other);
  CLayoutMatrix& operator=(const CLayoutMatrix& other);
  // Moving exchanges the native matrices and statuses.
  CLayoutMatrix(CLayoutMatrix&& other) noexcept;
  CLayoutMatrix& operator=(CLayoutMatrix&& other) noexcept;
  ~CLayoutMatrix();

  Gdiplus::GpMatrix* Native() const { return matrix; }
  // Ok, or the status of the last operation that failed.
  Gdiplus::Status GetStatus() const { return status; }
  bool Failed() const { return status != Gdiplus::Ok; }

  // Each returns the GDI+ status of its call and keeps a failure.
  Gdiplus::Status Reset();  // the identity
  Gdiplus::Status SetElements(float m11, float m12, float m21, float m22, float dx, float dy);
  // Multiplying by a failed matrix also records that matrix's failure, so a
  // placement built from a failed part is known to be wrong.
  Gdiplus::Status Multiply(const CLayoutMatrix& other, Gdiplus::MatrixOrder order);
  Gdiplus::Status Rotate(float degrees, Gdiplus::MatrixOrder order = Gdiplus::MatrixOrderAppend);
  Gdiplus::Status Scale(float scaleX, float scaleY, Gdiplus::MatrixOrder order = Gdiplus::MatrixOrderAppend);
  Gdiplus::Status Translate(float dx, float dy, Gdiplus::MatrixOrder order = Gdiplus::MatrixOrderAppend);
  Gdiplus::Status TransformPoints(Gdiplus::PointF* points, int count);
  // m11, m12, m21, m22, dx, dy.
  Gdiplus::Status GetElements(float (&elements)[6]);
  // False when the test itself fails (the failure is kept).
  bool IsIdentity();

 private:
  Gdiplus::Status Keep(Gdiplus::Status result) {
    if (result != Gdiplus::Ok) status = result;
    return result;
  }

  Gdiplus::GpMatrix* matrix = nullptr;
  Gdiplus::Status status = Gdiplus::Ok;
};
