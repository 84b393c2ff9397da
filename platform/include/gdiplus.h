// GDI+ as the system uses it, declared by the stand-in and organised by area.
// Everything lives in namespace Gdiplus, as in the SDK.
#pragma once

#include "winnt.h"

namespace Gdiplus {

// ---------------------------------------------------------------------------
// Status codes (the values of GDI+'s Status enumeration).
enum Status {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
  ProfileNotFound = 21,
};

// ---------------------------------------------------------------------------
// Start-up and shutdown.
enum DebugEventLevel { DebugEventLevelFatal, DebugEventLevelWarning };
using DebugEventProc = void (*)(DebugEventLevel level, CHAR* message);
using NotificationHookProc = Status (*)(ULONG_PTR* token);
using NotificationUnhookProc = void (*)(ULONG_PTR token);

struct GdiplusStartupInput {
  UINT GdiplusVersion;  // 1 to 3
  DebugEventProc DebugEventCallback;
  BOOL SuppressBackgroundThread;  // TRUE requires a GdiplusStartupOutput
  BOOL SuppressExternalCodecs;

  GdiplusStartupInput(DebugEventProc debugEventCallback = nullptr, BOOL suppressBackgroundThread = FALSE,
                      BOOL suppressExternalCodecs = FALSE)
      : GdiplusVersion(1),
        DebugEventCallback(debugEventCallback),
        SuppressBackgroundThread(suppressBackgroundThread),
        SuppressExternalCodecs(suppressExternalCodecs) {}
};

struct GdiplusStartupOutput {
  NotificationHookProc NotificationHook;
  NotificationUnhookProc NotificationUnhook;
};

// Starts a session and gives its token (unique, never 0). Sessions are
// counted; each successful start-up is balanced by one GdiplusShutdown.
PLATFORM_API Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output);
// Ends the session of a token; 0 and tokens of no live session are ignored.
PLATFORM_API void GdiplusShutdown(ULONG_PTR token);

// ---------------------------------------------------------------------------
// Matrices: the flat API over 2-D affine matrices in single precision. A
// point is a row vector: (x, y, 1) times the matrix gives
// (x * m11 + y * m21 + dx, x * m12 + y * m22 + dy).
using REAL = float;

struct PointF {
  REAL X;
  REAL Y;
};
using GpPointF = PointF;

// Prepend: the new operation takes effect before the matrix's own
// (new = operation * matrix); append: after it (new = matrix * operation).
enum MatrixOrder { MatrixOrderPrepend = 0, MatrixOrderAppend = 1 };

struct GpMatrix;  // opaque
using GpStatus = Status;

namespace DllExports {

// A new identity matrix. InvalidParameter for a NULL out pointer.
PLATFORM_API GpStatus GdipCreateMatrix(GpMatrix** matrix);
PLATFORM_API GpStatus GdipDeleteMatrix(GpMatrix* matrix);
PLATFORM_API GpStatus GdipSetMatrixElements(GpMatrix* matrix, REAL m11, REAL m12, REAL m21, REAL m22, REAL dx,
                                            REAL dy);
// Six elements in the order m11, m12, m21, m22, dx, dy.
PLATFORM_API GpStatus GdipGetMatrixElements(const GpMatrix* matrix, REAL* matrixOut);
PLATFORM_API GpStatus GdipMultiplyMatrix(GpMatrix* matrix, GpMatrix* matrix2, MatrixOrder order);
// Degrees, clockwise in page coordinates (y grows downwards).
PLATFORM_API GpStatus GdipRotateMatrix(GpMatrix* matrix, REAL angle, MatrixOrder order);
PLATFORM_API GpStatus GdipScaleMatrix(GpMatrix* matrix, REAL scaleX, REAL scaleY, MatrixOrder order);
PLATFORM_API GpStatus GdipTranslateMatrix(GpMatrix* matrix, REAL offsetX, REAL offsetY, MatrixOrder order);
PLATFORM_API GpStatus GdipTransformMatrixPoints(GpMatrix* matrix, GpPointF* points, INT count);
PLATFORM_API GpStatus GdipIsMatrixIdentity(const GpMatrix* matrix, BOOL* result);

}  // namespace DllExports

}  // namespace Gdiplus

