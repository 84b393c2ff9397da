// The page scaler's texts and Canvas markup.
#include "page_scaler.h"

#include <cmath>

#include <fw/exception.h>
#include <fw/strings.h>

#include "prep_util.h"

namespace {

constexpr float kMicronsPerDip = 264.58f;

float Dips(LONG microns) { return static_cast<float>(microns) / kMicronsPerDip; }

float Finite(float value) { return std::isfinite(value) ? value : 0.0f; }

bool IsLandscapeLike(int orientation) {
  return orientation != CMediaSizeInfo::kPortrait && orientation != CMediaSizeInfo::kReversePortrait;
}

// A fit of (w, h) into (roomWidth, roomHeight): the scale and the spare room;
// false when a divisor is not positive or a result is not finite.
struct Fit {
  float scale = 1;
  float spareX = 0;
  float spareY = 0;
};
bool FitInto(float w, float h, float roomWidth, float roomHeight, Fit& fit) {
  if (!(w > 0) || !(h > 0)) return false;
  const float rx = roomWidth / w;
  const float ry = roomHeight / h;
  Fit result;
  if (rx <= ry) {
    result = {rx, 0, roomHeight - h * rx};
  } else {
    result = {ry, roomWidth - w * ry, 0};
  }
  if (!std::isfinite(result.scale) || !std::isfinite(result.spareX) || !std::isfinite(result.spareY)) return false;
  fit = result;
  return true;
}

// Where the alignment puts the spare room.
void Place(LONG alignment, float spareX, float spareY, float& x, float& y) {
  switch (alignment) {
    case CPageScalingInfo::kBottomCenter:
    case CPageScalingInfo::kCenter:
    case CPageScalingInfo::kTopCenter:
      x += spareX / 2;
      break;
    case CPageScalingInfo::kBottomRight:
    case CPageScalingInfo::kRightCenter:
    case CPageScalingInfo::kTopRight:
      x += spareX;
      break;
    default:
      break;
  }
  switch (alignment) {
    case CPageScalingInfo::kBottomCenter:
    case CPageScalingInfo::kBottomLeft:
    case CPageScalingInfo::kBottomRight:
      y += spareY;
      break;
    case CPageScalingInfo::kCenter:
    case CPageScalingInfo::kLeftCenter:
    case CPageScalingInfo::kRightCenter:
      y += spareY / 2;
      break;
    default:
      break;
  }
}

HRESULT HandOut(CHeapWideString& text, BSTR* out) {
  BSTR copy = SysAllocString(text.GetText());
  if (copy == nullptr) throw CXDException(E_OUTOFMEMORY);
  *out = copy;
  return S_OK;
}

void Area(const CImageableSizeInfo& area, float* x, float* y, float* width, float* height) {
  *x = Dips(area.originWidth);
  *y = Dips(area.originHeight);
  *width = Dips(area.extentWidth);
  *height = Dips(area.extentHeight);
}

}  // namespace

void CPageScaler::SetPageSize(float width, float height) {
  pageWidth = Finite(width);
  pageHeight = Finite(height);
}

void CPageScaler::SetBleedBox(const CScalerBox& box) {
  bleedBox = {Finite(box.x), Finite(box.y), Finite(box.width), Finite(box.height)};
}

void CPageScaler::SetContentBox(const CScalerBox& box) {
  contentBox = {Finite(box.x), Finite(box.y), Finite(box.width), Finite(box.height)};
}

HRESULT CPageScaler::GetTargetPageSize(float* width, float* height) const {
  if (width == nullptr || height == nullptr) return E_POINTER;
  if (KeepsPageSize()) {
    *width = pageWidth;
    *height = pageHeight;
    return S_OK;
  }
  const CMediaSizeInfo& media =
      params.scaling.option == CPageScalingInfo::kFitToPaper ? params.scaling.fitMediaSize : params.pageMedia;
  float w = Dips(media.width);
  float h = Dips(media.height);
  if (IsLandscapeLike(params.pageMedia.orientation)) std::swap(w, h);
  *width = w;
  *height = h;
  return S_OK;
}

HRESULT CPageScaler::CheckTargetMedia() const {
  if (KeepsPageSize()) return S_OK;
  return CheckOutputMedia(params.scaling.option == CPageScalingInfo::kFitToPaper ? params.scaling.fitMediaSize
                                                                                 : params.pageMedia);
}

HRESULT CheckOutputMedia(const CMediaSizeInfo& media) noexcept {
  if (IsSideInRangeMicrons(media.width) && IsSideInRangeMicrons(media.height)) return S_OK;
  return FailWithReason(E_INVALIDARG,
                        u"the media size cannot be a page: a side is shorter than one unit (1/96 inch) or longer than 10 m");
}

HRESULT CPageScaler::GetTargetImageableArea(float* x, float* y, float* width, float* height) const {
  if (x == nullptr || y == nullptr || width == nullptr || height == nullptr) return E_POINTER;
  Area(params.targetImageable, x, y, width, height);
  return S_OK;
}

HRESULT CPageScaler::GetSourceImageableArea(float* x, float* y, float* width, float* height) const {
  if (x == nullptr || y == nullptr || width == nullptr || height == nullptr) return E_POINTER;
  Area(params.sourceImageable, x, y, width, height);
  return S_OK;
}

HRESULT CPageScaler::GetPageWidthText(BSTR* text) const {
  if (text == nullptr) return E_POINTER;
  return HResultFromBody([&] {
    float width = 0, height = 0;
    GetTargetPageSize(&width, &height);
    CHeapWideString formatted;
    if (!KeepsPageSize()) formatted.Format(u"%.2f", static_cast<double>(width));
    return HandOut(formatted, text);
  });
}

HRESULT CPageScaler::GetPageHeightText(BSTR* text) const {
  if (text == nullptr) return E_POINTER;
  return HResultFromBody([&] {
    float width = 0, height = 0;
    GetTargetPageSize(&width, &height);
    CHeapWideString formatted;
    if (!KeepsPageSize()) formatted.Format(u"%.2f", static_cast<double>(height));
    return HandOut(formatted, text);
  });
}

HRESULT CPageScaler::FormatMatrixText(CLayoutMatrix* matrix, BSTR* text) {
  if (matrix == nullptr || text == nullptr) return E_POINTER;
  *text = nullptr;
  float m[6];
  if (matrix->GetElements(m) != Gdiplus::Ok) return E_FAIL;
  // A negative zero (from turning by -0 degrees, say) is written as 0.
  for (float& element : m) element += 0.0f;
  return HResultFromBody([&] {
    CHeapWideString formatted;
    formatted.Format(u"%.6f,%.6f,%.6f,%.6f,%.2f,%.2f", static_cast<double>(m[0]), static_cast<double>(m[1]),
                     static_cast<double>(m[2]), static_cast<double>(m[3]), static_cast<double>(m[4]),
                     static_cast<double>(m[5]));
    return HandOut(formatted, text);
  });
}

bool CPageScaler::OuterPlacement(float* scale, float* x, float* y) const {
  const LONG option = params.scaling.option;
  if (option != CPageScalingInfo::kFitBleedToImageable && option != CPageScalingInfo::kFitContentToImageable) {
    return false;
  }
  float tx = 0, ty = 0, tw = 0, th = 0;
  GetTargetImageableArea(&tx, &ty, &tw, &th);
  const CScalerBox& box = option == CPageScalingInfo::kFitBleedToImageable ? bleedBox : contentBox;
  Fit fit;
  *x = 0;
  *y = 0;
  if (FitInto(box.width, box.height, tw, th, fit)) {
    *x = tx;
    *y = ty;
    Place(params.scaling.alignment, fit.spareX, fit.spareY, *x, *y);
  }
  *scale = fit.scale;
  return true;
}

void CPageScaler::InnerPlacement(float* scale, float* x, float* y) const {
  float tx = 0, ty = 0, tw = 0, th = 0, ux = 0, uy = 0, uw = 0, uh = 0, pw = 0, ph = 0;
  GetTargetImageableArea(&tx, &ty, &tw, &th);
  GetSourceImageableArea(&ux, &uy, &uw, &uh);
  GetTargetPageSize(&pw, &ph);
  const LONG alignment = params.scaling.alignment;
  float s = 1;
  *x = 0;
  *y = 0;
  Fit fit;
  switch (params.scaling.option) {
    case CPageScalingInfo::kFitToPaper:
      if (!KeepsPageSize() && uw > 0 && uh > 0) {
        const float candidate = std::fmin(tw / uw, th / uh);
        const float cx = tx - ux * candidate;
        const float cy = ty - uy * candidate;
        if (std::isfinite(candidate) && std::isfinite(cx) && std::isfinite(cy)) {
          s = candidate;
          *x = cx;
          *y = cy;
        }
      }
      break;
    case CPageScalingInfo::kCustomSquare: {
      s = static_cast<float>(params.scaling.scale) / 100.0f;
      *x = Dips(params.scaling.offsetWidth) + tx - ux * s;
      *y = Dips(params.scaling.offsetHeight) + ty - uy * s;
      break;
    }
    case CPageScalingInfo::kFitBleedToImageable:
      *x = -bleedBox.x;
      *y = -bleedBox.y;
      break;
    case CPageScalingInfo::kFitContentToImageable:
      *x = -contentBox.x;
      *y = -contentBox.y;
      break;
    case CPageScalingInfo::kFitMediaToImageable:
      if (FitInto(pageWidth, pageHeight, tw, th, fit)) {
        s = fit.scale;
        *x = tx;
        *y = ty;
        Place(alignment, fit.spareX, fit.spareY, *x, *y);
      }
      break;
    case CPageScalingInfo::kFitMediaToMedia:
      if (FitInto(pageWidth, pageHeight, pw, ph, fit)) {
        s = fit.scale;
        Place(alignment, fit.spareX, fit.spareY, *x, *y);
      }
      break;
    default:
      break;
  }
  if (!std::isfinite(s) || !std::isfinite(*x) || !std::isfinite(*y)) {
    s = 1;
    *x = 0;
    *y = 0;
  }
  *scale = s;
}

HRESULT CPageScaler::GetOpenCanvasMarkup(BSTR* markup) const {
  if (markup == nullptr) return E_POINTER;
  *markup = nullptr;
  return HResultFromBody([&]() -> HRESULT {
    CHeapWideString text;
    CLayoutMatrix matrix;

    // The box fits: an outer Canvas fitting the box into the target
    // imageable area.
    float outerScale = 1, outerX = 0, outerY = 0;
    if (OuterPlacement(&outerScale, &outerX, &outerY)) {
      Gdiplus::Status status = matrix.Scale(outerScale, outerScale, Gdiplus::MatrixOrderAppend);
      if (status == Gdiplus::Ok) status = matrix.Translate(outerX, outerY, Gdiplus::MatrixOrderAppend);
      if (status != Gdiplus::Ok) return HResultFromGdiplusStatus(status);
      prep::CBstrHolder outer;
      HRESULT hr = FormatMatrixText(&matrix, outer.Out());
      if (FAILED(hr)) return hr;
      text.Format(u"<Canvas RenderTransform=\"%s\">", outer.Get());
    }

    matrix.Reset();
    float s = 1, x = 0, y = 0;
    InnerPlacement(&s, &x, &y);
    // A failure here stays in the matrix; formatting then fails.
    matrix.Scale(s, s, Gdiplus::MatrixOrderAppend);
    matrix.Translate(x, y, Gdiplus::MatrixOrderAppend);
    prep::CBstrHolder inner;
    HRESULT hr = FormatMatrixText(&matrix, inner.Out());
    if (FAILED(hr)) return hr;
    const CScalerBox& c = contentBox;
    CHeapWideString canvas;
    canvas.Format(u"<Canvas RenderTransform=\"%s\" Clip=\"M %.2f,%.2f L %.2f,%.2f %.2f,%.2f %.2f,%.2f z\">",
                  inner.Get(), static_cast<double>(c.x), static_cast<double>(c.y),
                  static_cast<double>(c.x + c.width), static_cast<double>(c.y), static_cast<double>(c.x + c.width),
                  static_cast<double>(c.y + c.height), static_cast<double>(c.x), static_cast<double>(c.y + c.height));
    text.Append(canvas.GetText());
    return HandOut(text, markup);
  });
}

void CPageScaler::ContentPlacement(float* scale, float* x, float* y) const {
  InnerPlacement(scale, x, y);
  float outerScale = 1, outerX = 0, outerY = 0;
  if (OuterPlacement(&outerScale, &outerX, &outerY)) {
    *x = outerScale * *x + outerX;
    *y = outerScale * *y + outerY;
    *scale *= outerScale;
  }
}

bool CPageScaler::CutsContent() const {
  float scale = 1, x = 0, y = 0;
  ContentPlacement(&scale, &x, &y);
  float pw = 0, ph = 0;
  GetTargetPageSize(&pw, &ph);
  if (!(scale > 0) || !std::isfinite(scale) || !(pw > 0) || !(ph > 0)) return false;
  constexpr float kSlack = 1.0f;
  const CScalerBox& c = contentBox;
  return scale * c.x + x < -kSlack || scale * c.y + y < -kSlack || scale * (c.x + c.width) + x > pw + kSlack ||
         scale * (c.y + c.height) + y > ph + kSlack;
}

CPageArea CPageScaler::GetPrintableArea() const {
  float scale = 1, x = 0, y = 0;
  ContentPlacement(&scale, &x, &y);
  float tx = 0, ty = 0, tw = 0, th = 0;
  GetTargetImageableArea(&tx, &ty, &tw, &th);
  if (!(scale > 0) || !std::isfinite(scale)) return {};
  const CPageArea area{(tx - x) / scale, (ty - y) / scale, (tx + tw - x) / scale, (ty + th - y) / scale};
  if (!std::isfinite(area.left) || !std::isfinite(area.top) || !std::isfinite(area.right) ||
      !std::isfinite(area.bottom)) {
    return {};
  }
  return area;
}

CPageArea CPageScaler::GetVisibleArea() const {
  float scale = 1, x = 0, y = 0;
  ContentPlacement(&scale, &x, &y);
  const CScalerBox& c = contentBox;
  const CPageArea content{c.x, c.y, c.x + c.width, c.y + c.height};
  float left = content.left, top = content.top, right = content.right, bottom = content.bottom;
  float pw = 0, ph = 0;
  GetTargetPageSize(&pw, &ph);
  if (!(scale > 0) || !std::isfinite(scale) || !(pw > 0) || !(ph > 0)) return content;
  // An edge of the target page, back in the page's coordinates, replaces the
  // content box's where it cuts more than a unit off.
  constexpr float kSlack = 1.0f;
  if (scale * left + x < -kSlack) left = -x / scale;
  if (scale * top + y < -kSlack) top = -y / scale;
  if (scale * right + x > pw + kSlack) right = (pw - x) / scale;
  if (scale * bottom + y > ph + kSlack) bottom = (ph - y) / scale;
  if (!(right > left) || !(bottom > top)) return content;  // nothing shows: keep the content box
  return {left, top, right, bottom};
}

HRESULT CPageScaler::GetCloseCanvasMarkup(BSTR* markup) const {
  if (markup == nullptr) return E_POINTER;
  *markup = nullptr;
  const bool twice = params.scaling.option == CPageScalingInfo::kFitBleedToImageable ||
                     params.scaling.option == CPageScalingInfo::kFitContentToImageable;
  *markup = SysAllocString(twice ? u"</Canvas>\n</Canvas>\n" : u"</Canvas>\n");
  return *markup != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT HResultFromGdiplusStatus(Gdiplus::Status status) {
  switch (status) {
    case Gdiplus::Ok:
      return S_OK;
    case Gdiplus::InvalidParameter:
      return E_INVALIDARG;
    case Gdiplus::OutOfMemory:
    case Gdiplus::InsufficientBuffer:
      return E_OUTOFMEMORY;
    case Gdiplus::ObjectBusy:
      return E_PENDING;
    case Gdiplus::NotImplemented:
      return E_NOTIMPL;
    case Gdiplus::Win32Error:
      return FailureFromLastError();
    case Gdiplus::FileNotFound:
      return static_cast<HRESULT>(0x80070002u);
    case Gdiplus::AccessDenied:
      return E_ACCESSDENIED;
    default:
      return E_FAIL;
  }
}

HRESULT HResultFromLastError() {
  const DWORD error = GetLastError();
  const HRESULT asSigned = static_cast<HRESULT>(error);
  if (asSigned <= 0) return asSigned;
  return static_cast<HRESULT>(0x80070000u | (error & 0xFFFFu));
}

HRESULT FailureFromLastError() {
  const HRESULT hr = HResultFromLastError();
  return FAILED(hr) ? hr : E_FAIL;
}
