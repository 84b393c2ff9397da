// N-up and poster geometry: the plan of an N-up sheet (media, orientation,
// grid, pitch, offsets, scale and border lines), the order in which pages
// fill the cells, the matrix of a page in its cell, the 1-up fit, and the
// poster grid with the matrix and cut-out of each tile. Lengths are 1/96
// inch in single precision; every matrix operation is applied in append
// order, so operations take effect in the order written.
#include <algorithm>

#include "fw/exception.h"
#include "fw/module.h"
#include "geometry.h"
#include "layout_engine.h"
#include "layout_warnings.h"

using Gdiplus::PointF;

namespace {

// The side n of an n x n grid for a page count, 1 for a count without one.
int SquareGridSide(int count) {
  switch (count) {
    case 4:
      return 2;
    case 9:
      return 3;
    case 16:
      return 4;
    case 25:
      return 5;
    default:
      return 1;
  }
}

int TurnedOrientation(int orientation) {
  switch (orientation) {
    case CMediaSizeInfo::kPortrait:
      return CMediaSizeInfo::kLandscape;
    case CMediaSizeInfo::kReversePortrait:
      return CMediaSizeInfo::kReverseLandscape;
    case CMediaSizeInfo::kLandscape:
      return CMediaSizeInfo::kPortrait;
    default:
      return CMediaSizeInfo::kReversePortrait;
  }
}

void SwapPairs(CImageableSizeInfo* info) {
  std::swap(info->imageableWidth, info->imageableHeight);
  std::swap(info->extentWidth, info->extentHeight);
  std::swap(info->originWidth, info->originHeight);
}

template <class Interface>
void Release(Interface*& pointer) {
  if (pointer != nullptr) pointer->Release();
  pointer = nullptr;
}

}  // namespace

const WCHAR kUnusableMedia[] =
    u"the media size cannot be a sheet: a side is shorter than one unit (1/96 inch) or longer than 10 m";

void WarnPagesPerSheetNotOffered(int pages) {
  TraceWarning(layout::kWarnPagesPerSheet,
               u"%d pages per sheet are not offered (2, 4, 9, 16 or 25 are): the pages are printed one per sheet",
               pages);
}

bool IsUsableMedia(const CMediaSizeInfo& media) {
  // A side under one unit makes a sheet no renderer draws, one beyond the
  // filters' limit a sheet no renderer can allocate.
  return IsSideInRange(MicronsToDips(media.width)) && IsSideInRange(MicronsToDips(media.height));
}

bool CDocumentLayoutElement::ReadImageableSize(const CMediaSizeInfo& media, IXMLDOMDocument2* ticketDom,
                                               CPrintTicketManager* manager, CImageableSizeInfo* imageable) {
  if (ticketDom == nullptr || manager == nullptr || imageable == nullptr) return false;
  IXMLDOMDocument2* capabilities = nullptr;
  const HRESULT hr = HResultFromBody([&]() -> HRESULT {
    CPrintTicketDocument ticketDocument(namespaceUri, ticketDom);
    HRESULT result = WritePageMediaSize(ticketDocument, media);
    if (FAILED(result)) return result;
    result = manager->GetPrintCapabilities(ticketDom, &capabilities);
    if (FAILED(result)) return result;
    CPrintCapabilitiesDocument capabilitiesDocument(namespaceUri, capabilities);
    CImageableSizeInfo read = *imageable;
    result = ReadPageImageableSize(capabilitiesDocument, &read);
    if (result == S_OK) *imageable = read;
    return result == S_OK ? S_OK : E_FAIL;
  });
  Release(capabilities);
  return hr == S_OK;
}

void CDocumentLayoutElement::ReadImageableExtents(const CMediaSizeInfo& media, IXMLDOMDocument2* ticketDom,
                                                  CPrintTicketManager* manager, float* portraitWidth,
                                                  float* portraitHeight, float* landscapeWidth,
                                                  float* landscapeHeight) {
  if (ticketDom == nullptr || manager == nullptr) return;
  HResultFromBody([&]() -> HRESULT {
    CMediaSizeInfo turned(media);
    const struct {
      int orientation;
      float* width;
      float* height;
    } reads[] = {{CMediaSizeInfo::kPortrait, portraitWidth, portraitHeight},
                 {CMediaSizeInfo::kLandscape, landscapeWidth, landscapeHeight}};
    for (const auto& read : reads) {
      turned.orientation = read.orientation;
      CImageableSizeInfo imageable{};
      // Only a usable extent replaces the caller's fallback.
      if (ReadImageableSize(turned, ticketDom, manager, &imageable) && imageable.extentWidth > 0 &&
          imageable.extentHeight > 0) {
        *read.width = MicronsToDips(imageable.extentWidth);
        *read.height = MicronsToDips(imageable.extentHeight);
      }
    }
    return S_OK;
  });
  WriteMediaSize(media, ticketDom);
}

HRESULT CDocumentLayoutElement::WriteMediaSize(const CMediaSizeInfo& media, IXMLDOMDocument2* ticketDom) {
  if (ticketDom == nullptr) return E_POINTER;
  return HResultFromBody([&]() -> HRESULT {
    CPrintTicketDocument ticketDocument(namespaceUri, ticketDom);
    return WritePageMediaSize(ticketDocument, media);
  });
}

HRESULT CDocumentLayoutElement::PlanSheet(const CMediaSizeInfo& media, const CImageableSizeInfo& imageable,
                                          const CMirrorInfo& mirror, IXMLDOMDocument2* ticketDom,
                                          CPrintTicketManager* manager) {
  if (!sheetStale) {
    cellMatrixStale = 1;
    return S_OK;
  }
  if (!IsUsableMedia(media)) return FailWithReason(E_INVALIDARG, kUnusableMedia);
  return HResultFromBody([&]() -> HRESULT {
    const bool portrait = IsPortraitClass(media.orientation);
    const float w0 = MicronsToDips(portrait ? media.width : media.height);
    const float h0 = MicronsToDips(portrait ? media.height : media.width);
    float pw = w0, ph = h0, lw = h0, lh = w0;
    ReadImageableExtents(media, ticketDom, manager, &pw, &ph, &lw, &lh);

    CImageableSizeInfo turned{};
    const CImageableSizeInfo* turnedRead = nullptr;
    if (booklet.found != -1 || nup.pagesPerSheet == 2) {
      CMediaSizeInfo sheet(media);
      sheet.orientation = TurnedOrientation(media.orientation);
      if (ReadImageableSize(sheet, ticketDom, manager, &turned)) turnedRead = &turned;
    }
    return PlanSheetGeometry(media, imageable, mirror, pw, ph, lw, lh, turnedRead);
  });
}

HRESULT CDocumentLayoutElement::PlanSheetGeometry(const CMediaSizeInfo& media, const CImageableSizeInfo& imageable,
                                                  const CMirrorInfo& mirror, float pw, float ph, float lw, float lh,
                                                  const CImageableSizeInfo* turnedImageable) {
  if (!IsUsableMedia(media)) return FailWithReason(E_INVALIDARG, kUnusableMedia);
  return HResultFromBody([&] { return PlanUsableSheet(media, imageable, mirror, pw, ph, lw, lh, turnedImageable); });
}

HRESULT CDocumentLayoutElement::PlanUsableSheet(const CMediaSizeInfo& media, const CImageableSizeInfo& imageable,
                                                const CMirrorInfo& mirror, float pw, float ph, float lw, float lh,
                                                const CImageableSizeInfo* turnedImageable) {
  CMediaSizeInfo sheet(media);
  CImageableSizeInfo area = imageable;
  const bool portrait = IsPortraitClass(media.orientation);
  const bool turned = booklet.found != -1 || nup.pagesPerSheet == 2;
  if (turned) {
    sheet.orientation = TurnedOrientation(media.orientation);
    columns = portrait ? 2 : 1;
    rows = portrait ? 1 : 2;
    if (booklet.found != -1 && nup.pagesPerSheet > 2) {
      TraceWarning(layout::kWarnBookletPagesPerSheet,
                   u"%d pages per sheet are not offered in a booklet (2 are): the pages are printed 2 per sheet",
                   nup.pagesPerSheet);
    }
    if (turnedImageable != nullptr) {
      area = *turnedImageable;
    } else {
      SwapPairs(&area);
    }
  } else {
    columns = rows = SquareGridSide(nup.pagesPerSheet);
    if (columns == 1 && nup.pagesPerSheet > 1) WarnPagesPerSheetNotOffered(nup.pagesPerSheet);
  }
  // An unknown or empty imageable area is the whole sheet, so that nothing
  // below divides by zero.
  area = ImageableOrMedia(sheet, area);

  sheetMedia = sheet;
  sheetImageable = area;
  sheetMirror = mirror;
  BuildCellOrder();

  const float a = MicronsToDips(area.imageableWidth);
  const float d = MicronsToDips(area.imageableHeight);
  const float ox = MicronsToDips(area.originWidth);
  const float oy = MicronsToDips(area.originHeight);
  const float w = MicronsToDips(area.extentWidth);
  const float h = MicronsToDips(area.extentHeight);
  const float bx = static_cast<float>(columns - 1) * a + w;
  const float by = static_cast<float>(rows - 1) * d + h;
  horizontalPitch = w * a / bx;
  verticalPitch = h * d / by;
  originX = ox;
  originY = oy;
  offsetX = (a - w) * w / (bx * 2);
  offsetY = (d - h) * h / (by * 2);
  const float cw = w * w / bx;
  const float ch = h * h / by;

  // The page extents keep their fallback (the media) unless positive.
  if (!(pw > 0)) pw = MicronsToDips(portrait ? media.width : media.height);
  if (!(ph > 0)) ph = MicronsToDips(portrait ? media.height : media.width);
  if (!(lw > 0)) lw = ph;
  if (!(lh > 0)) lh = pw;
  const bool sheetPortrait = IsPortraitClass(sheet.orientation);
  // Same-class ratios first when the sheet keeps the page's turn.
  const bool pageExtentsFirst = turned ? !sheetPortrait : sheetPortrait;
  if (pageExtentsFirst) {
    scale = std::min({cw / pw, ch / ph, cw / lh, ch / lw});
  } else {
    scale = std::min({cw / lw, ch / lh, cw / ph, ch / pw});
  }

  borderLines.Clear();
  if (nup.borderLine != CNUpRecord::kBorderNone && booklet.found == -1) {
    for (int r = 1; r < rows; ++r) {
      borderLines.horizontal.push_back({ox, static_cast<float>(r) * verticalPitch + (oy - offsetY), ox + w});
    }
    for (int c = 1; c < columns; ++c) {
      borderLines.vertical.push_back({static_cast<float>(c) * horizontalPitch + (ox - offsetX), oy, oy + h});
    }
    borderLines.lineWidth = 0.302366f;   // 80 microns
    borderLines.dashLength = 6.387482f;  // 1690 microns
    borderLines.style = nup.borderLine;
  }
  sheetStale = 0;
  cellMatrixStale = 1;
  return S_OK;
}

void CDocumentLayoutElement::BuildCellOrder() {
  const int direction = booklet.found != -1 ? CNUpRecord::kRightBottom : nup.presentationDirection;
  cells.clear();
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      int k;
      switch (direction) {
        case CNUpRecord::kBottomRight:
          k = j * rows + i;
          break;
        case CNUpRecord::kLeftBottom:
          k = (i + 1) * columns - j - 1;
          break;
        case CNUpRecord::kBottomLeft:
          k = (columns - 1 - j) * rows + i;
          break;
        default:
          k = i * columns + j;
          break;
      }
      cells.emplace(k, std::make_pair(j, i));
    }
  }
}

void CDocumentLayoutElement::ComputeCellMatrix() {
  cellMatrix.Reset();
  if (rotateCell) {
    float angle = pagePortrait ? 90.0f : -90.0f;
    if (rotate180) angle = -angle;
    if (landscapeRotation90) angle = -angle;
    cellMatrix.Rotate(angle);
  } else if (rotate180) {
    cellMatrix.Rotate(180.0f);
  }
  cellMatrix.Scale(scale, scale);
  PointF centre{pageWidth / 2, pageHeight / 2};
  cellMatrix.TransformPoints(&centre, 1);
  int column = 0, row = 0;
  const auto cell = cells.find(cellIndex);
  if (cell != cells.end()) {
    column = cell->second.first;
    row = cell->second.second;
  }
  const float cellX = originX - offsetX + static_cast<float>(column) * horizontalPitch + horizontalPitch / 2;
  const float cellY = originY - offsetY + static_cast<float>(row) * verticalPitch + verticalPitch / 2;
  cellMatrix.Translate(cellX - centre.X, cellY - centre.Y);
}

Gdiplus::Status CDocumentLayoutElement::ComputeFitMatrix(CLayoutMatrix& target) {
  target.Reset();
  const bool sheetPortrait = IsPortraitClass(sheetMedia.orientation);
  float angle = 0;
  if (sheetPortrait && !pagePortrait) angle = -90.0f;
  if (!sheetPortrait && pagePortrait) angle = 90.0f;
  if (angle != 0) {
    if (landscapeRotation90) angle = -angle;
    target.Rotate(angle);
  }
  PointF centre{pageWidth / 2, pageHeight / 2};
  target.TransformPoints(&centre, 1);
  const CImageableSizeInfo area = ImageableOrMedia(sheetMedia, sheetImageable);
  return target.Translate(MicronsToDips(area.imageableWidth) / 2 - centre.X,
                          MicronsToDips(area.imageableHeight) / 2 - centre.Y);
}

void CSequenceLayoutElement::SetPosterGrid(const CPosterInfo& record) {
  poster = record;
  if (poster.sheetsPerPage <= 0) return;
  columns = rows = SquareGridSide(poster.sheetsPerPage);
  if (columns == 1 && poster.sheetsPerPage > 1) {
    TraceWarning(layout::kWarnPosterSheets,
                 u"posters of %d sheets per page are not offered (4, 9, 16 or 25 are): the pages are printed one "
                 u"per sheet",
                 static_cast<int>(poster.sheetsPerPage));
  }
  tiles.clear();
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) tiles.emplace(j + i * columns, std::make_pair(j, i));
  }
}

void CSequenceLayoutElement::ComputeTileMatrix() {
  const float s = posterScale > 0 ? posterScale : 1.0f;
  tileMatrix.Reset();
  tileMatrix.Scale(s, s);
  PointF origin{originX, originY};
  tileMatrix.TransformPoints(&origin, 1);
  tileMatrix.Translate(originX - origin.X, originY - origin.Y);
  int column = 0, row = 0;
  const auto tile = tiles.find(tileIndex);
  if (tile != tiles.end()) {
    column = tile->second.first;
    row = tile->second.second;
  }
  tileMatrix.Translate(-static_cast<float>(column) * extentWidth, -static_cast<float>(row) * extentHeight);
  const float cutWidth = extentWidth / s;
  const float cutHeight = extentHeight / s;
  tileClip.left = static_cast<float>(column) * cutWidth + originX;
  tileClip.top = static_cast<float>(row) * cutHeight + originY;
  tileClip.right = tileClip.left + cutWidth;
  tileClip.bottom = tileClip.top + cutHeight;
}
