// CPageScaler: turns one page's scaling settings into markup: the new Width
// and Height of the FixedPage and the Canvas (two for the box fits) that maps
// the page content onto the output page, with the closing tags. Lengths are
// 1/96 inch; microns from tickets and capabilities are divided by 264.58.
//
// A fit divides by the page size, a box size or an imageable extent; where
// that divisor is not positive, or the fit's result is not finite, the fit
// uses scale 1 and no translation, so no text ever holds "inf" or "nan".
// Sizes and boxes that are not finite numbers are taken as 0. FitToPaper
// onto a FitMediaSize without a size fits nothing: the page keeps its own
// size (the Width and Height texts are empty) at scale 1.
#pragma once

#include <windows.h>

#include <gdiplus.h>

#include <fw/imageable_size.h>
#include <fw/layout_matrix.h>
#include <fw/media_size.h>

#include "page_scaling.h"

// Everything a scaler is built from.
class CPageScalerParams {
 public:
  CPageScalerParams(const CPageScalingInfo& scaling, const CMediaSizeInfo& pageMedia,
                    const CImageableSizeInfo& sourceImageable, const CImageableSizeInfo& targetImageable)
      : scaling(scaling), pageMedia(pageMedia), sourceImageable(sourceImageable), targetImageable(targetImageable) {}
  virtual ~CPageScalerParams() = default;
  CPageScalerParams(const CPageScalerParams&) = default;
  CPageScalerParams& operator=(const CPageScalerParams&) = default;

  CPageScalingInfo scaling;  // option, scale, offsets, alignment, FitMediaSize, PageScalingData values
  CMediaSizeInfo pageMedia;  // the media of the page's effective ticket
  CImageableSizeInfo sourceImageable;  // the imageable area of that media
  CImageableSizeInfo targetImageable;  // the imageable area of the media printed on
};

struct CScalerBox {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// A rectangle by its edges.
struct CPageArea {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
};

class CPageScaler {
 public:
  explicit CPageScaler(const CPageScalerParams& params) : params(params) {}
  virtual ~CPageScaler() = default;
  CPageScaler(const CPageScaler&) = delete;
  CPageScaler& operator=(const CPageScaler&) = delete;

  // What the page rewriter found on the source FixedPage.
  void SetPageSize(float width, float height);
  void SetBleedBox(const CScalerBox& box);
  void SetContentBox(const CScalerBox& box);

  // FitMediaSize (FitToPaper) or the page's media, turned to the page
  // media's orientation; the page's own size for FitToPaper onto an empty
  // FitMediaSize.
  HRESULT GetTargetPageSize(float* width, float* height) const;
  // Origin and extent of the target (source) imageable area.
  HRESULT GetTargetImageableArea(float* x, float* y, float* width, float* height) const;
  HRESULT GetSourceImageableArea(float* x, float* y, float* width, float* height) const;
  // "%.2f" of the target page width (height); empty when the page keeps its
  // own size. E_POINTER for a NULL out.
  HRESULT GetPageWidthText(BSTR* text) const;
  HRESULT GetPageHeightText(BSTR* text) const;
  // "%.6f,%.6f,%.6f,%.6f,%.2f,%.2f" of the matrix's elements. E_POINTER for
  // NULL; E_FAIL (the status kept in the matrix, *text NULL) when the
  // elements cannot be read.
  static HRESULT FormatMatrixText(CLayoutMatrix* matrix, BSTR* text);
  HRESULT GetOpenCanvasMarkup(BSTR* markup) const;
  HRESULT GetCloseCanvasMarkup(BSTR* markup) const;

  // The part of the page, in its own coordinates, that shows on the output
  // page: the content box (the content's clip) within what the Canvases map
  // onto the target page. An edge of the target page counts only where it
  // cuts more than one unit off the content box, so a page of the target's
  // size gets its content box whole.
  CPageArea GetVisibleArea() const;
  // Whether the output page cuts off part of the content box: an edge of
  // the content, mapped through the Canvases, lies more than a unit beyond
  // the target page (false when the mapping cannot be undone).
  bool CutsContent() const;
  // The target imageable area (what the printer prints of the output page)
  // in the page's own coordinates, back through the Canvases' mapping; empty
  // when the mapping cannot be undone.
  CPageArea GetPrintableArea() const;

  // Whether the page needs rewriting for scaling: an option other than None,
  // or CorrectFixedPageSize on.
  bool ScalesPage() const {
    return params.scaling.option != CPageScalingInfo::kNone || params.scaling.correctFixedPageSize != 0;
  }
  // Whether the media the page becomes can be an output page: no side longer
  // than 10 m (CheckOutputMedia); the page's own size for FitToPaper onto an
  // empty FitMediaSize is not checked here.
  HRESULT CheckTargetMedia() const;

  // Whether the mapping depends on the imageable areas: FitToPaper (onto a
  // paper with a size), CustomSquare and the fits into the imageable area.
  bool UsesImageableArea() const {
    switch (params.scaling.option) {
      case CPageScalingInfo::kFitToPaper:
        return !KeepsPageSize();
      case CPageScalingInfo::kCustomSquare:
      case CPageScalingInfo::kFitBleedToImageable:
      case CPageScalingInfo::kFitContentToImageable:
      case CPageScalingInfo::kFitMediaToImageable:
        return true;
      default:
        return false;
    }
  }
  // Whether the page keeps its own size: FitToPaper onto an empty FitMediaSize.
  bool KeepsPageSize() const {
    return params.scaling.option == CPageScalingInfo::kFitToPaper && !HasFitMediaSize(params.scaling);
  }

  CPageScalerParams params;
  CScalerBox bleedBox;
  CScalerBox contentBox;
  float pageWidth = 0;
  float pageHeight = 0;

 private:
  // The outer Canvas of the box fits (bleed or content box onto the target
  // imageable area): its scale and translation; false for the other options.
  bool OuterPlacement(float* scale, float* x, float* y) const;
  // The scale and translation of the Canvas the content is drawn in.
  void InnerPlacement(float* scale, float* x, float* y) const;
  // The content's whole mapping onto the target page: the inner Canvas's,
  // within the outer one's when there is one.
  void ContentPlacement(float* scale, float* x, float* y) const;
};

// Whether a media (microns) can be an output page: S_OK, or E_INVALIDARG
// with the reason as the thread's error information for a side outside the
// filters' range (IsSideInRange: one unit to 10 m).
HRESULT CheckOutputMedia(const CMediaSizeInfo& media) noexcept;

// A GDI+ status as an HRESULT; Win32Error is a failure even when the last
// error is 0.
HRESULT HResultFromGdiplusStatus(Gdiplus::Status status);
// The thread's last error as an HRESULT: 0 and negative values as they are,
// others as 0x8007xxxx of their low 16 bits.
HRESULT HResultFromLastError();
// HResultFromLastError for a failure path: E_FAIL when the last error is 0,
// so a failure is never reported as success.
HRESULT FailureFromLastError();
