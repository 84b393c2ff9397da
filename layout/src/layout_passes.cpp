// The visitors and drivers of the layout filter's passes.
#include "layout_passes.h"

#include <fw/exception.h>
#include <fw/module.h>

#include "geometry.h"
#include "layout_warnings.h"
#include "level_settings.h"

namespace {

// Lets each element accept the visitor; stops at the first failure.
HRESULT VisitAll(const std::vector<CLayoutElement*>& elements, CLayoutVisitor& visitor) {
  for (CLayoutElement* element : elements) {
    const HRESULT hr = element->Accept(visitor);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT VisitValid(CLayoutEngine& engine, CLayoutVisitor& visitor) {
  std::vector<CLayoutElement*> elements;
  engine.CollectValidElements(elements);
  return VisitAll(elements, visitor);
}

// Sends the part the engine holds with the writer's method for its level,
// then lets go of the part and of the level's ticket, whatever the send gave.
template <class Part>
HRESULT SendHeldPart(IXpsDocumentConsumer* writer, HRESULT (IXpsDocumentConsumer::*send)(Part*), Part*& held,
                     CLayoutEngine& engine) {
  if (writer == nullptr) return E_PENDING;
  const HRESULT hr = (writer->*send)(held);
  held->Release();
  held = nullptr;
  engine.SetTicket(nullptr);
  return hr;
}

int Advance(int index, int count) {
  ++index;
  return count > 0 && index >= count ? 0 : index;
}

}  // namespace

int EffectivePagesPerSheet(const CDocumentLayoutElement& element) {
  const int cells = element.columns * element.rows;
  const int pages = element.nup.pagesPerSheet;
  return pages < cells ? pages : cells;
}

int EffectivePosterTiles(const CSequenceLayoutElement& element) {
  const LONG cells = static_cast<LONG>(element.columns) * element.rows;
  const LONG sheets = element.poster.sheetsPerPage;
  return static_cast<int>(sheets < cells ? sheets : cells);
}

HRESULT CDocumentSenderVisitor::VisitDocument(CDocumentLayoutElement& element) {
  const bool sentBefore = element.documentSent != 0;
  if (element.nup.found == 0 && !sentBefore) element.documentSent = 1;
  suppress = sentBefore;
  return S_OK;
}

HRESULT CPageSetupVisitor::VisitPage(CPageLayoutElement& element) {
  duplex = element.duplex.kind != CDuplexInfo::kOneSided;
  nextSideFront = (element.sheetSidesSent % 2) == 0;
  if (divideChanged && element.binding.IsBooklet()) {
    element.gutterMatrixStale = 1;
    element.bookletSideParity = 0;
  }
  return S_OK;
}

HRESULT CPageSetupVisitor::VisitDocument(CDocumentLayoutElement& element) {
  cellIndex = element.cellIndex;
  element.GetSheetSetup(&openSheetMedia, &openSheetImageable, &openSheetMirror);
  if (divideChanged) {
    if (cellIndex != 0) flushOpenSheet = true;
    element.sheetStale = 1;
    element.cellMatrixStale = 1;
    element.cellIndex = 0;
    cellIndex = 0;
  }
  if (cellIndex == 0) {
    const HRESULT hr = element.PlanSheet(pageMedia, pageImageable, pageMirror, ticket, ticketManager);
    if (FAILED(hr)) return hr;
  }
  pagesPerSheet = EffectivePagesPerSheet(element);
  CMediaSizeInfo planned;
  CImageableSizeInfo plannedImageable{};
  CMirrorInfo plannedMirror;
  element.GetSheetSetup(&planned, &plannedImageable, &plannedMirror);
  element.pagePortrait = IsPortraitClass(pageMedia.orientation) ? 1 : 0;
  const bool sheetPortrait = IsPortraitClass(planned.orientation);
  const bool sameClass = (element.pagePortrait != 0) == sheetPortrait;
  const bool turnedSheet = element.booklet.found != -1 || element.nup.pagesPerSheet == 2;
  element.rotateCell = (turnedSheet ? sameClass : !sameClass) ? 1 : 0;
  element.rotate180 = IsReverseOrientation(planned.orientation) != IsReverseOrientation(pageMedia.orientation) ? 1 : 0;
  // The page is placed by its imageable area, or by the media as oriented
  // when the printer does not tell the area, as every other step does.
  const CImageableSizeInfo pageArea = ImageableOrMedia(pageMedia, pageImageable);
  element.pageWidth = MicronsToDips(pageArea.imageableWidth);
  element.pageHeight = MicronsToDips(pageArea.imageableHeight);
  sheetMedia = planned;
  sheetImageable = plannedImageable;
  sheetMirror = plannedMirror;
  return S_OK;
}

HRESULT CPageSetupVisitor::VisitSequence(CSequenceLayoutElement& element) {
  // A tile is the page's imageable area, or the whole media when the printer
  // does not tell it.
  const CImageableSizeInfo tile = ImageableOrMedia(pageMedia, pageImageable);
  element.extentWidth = MicronsToDips(tile.extentWidth);
  element.extentHeight = MicronsToDips(tile.extentHeight);
  element.originX = MicronsToDips(tile.originWidth);
  element.originY = MicronsToDips(tile.originHeight);
  element.totalWidth = static_cast<float>(element.columns) * element.extentWidth;
  element.totalHeight = static_cast<float>(element.rows) * element.extentHeight;
  // The enlargement is the number of tiles along the shorter side of the
  // grid, taken from the grid itself: the extents may be zero.
  element.posterScale = static_cast<float>(element.rows < element.columns ? element.rows : element.columns);
  element.tileMatrixStale = 1;
  posterSheets = EffectivePosterTiles(element);
  // A tile too small to be written as a sheet size cannot be printed.
  CMediaSizeInfo tileSheet;
  tileSheet.width = tile.imageableWidth;
  tileSheet.height = tile.imageableHeight;
  if (posterSheets > 0 && !IsUsableMedia(tileSheet)) {
    return FailWithReason(E_INVALIDARG,
                          u"the poster tile cannot be a sheet: a side is shorter than one unit (1/96 inch) or longer "
                          u"than 10 m");
  }
  return S_OK;
}

void CPageSetupVisitor::PlanEntries(std::vector<CPageEntry>& entries) {
  entries.clear();
  const auto blank = [] { return CPageEntry(true, false, false); };
  const auto flush = [] { return CPageEntry(false, false, true); };
  if (divideChanged) {
    // A new divide set starts on a new sheet, in a two-sided job on a front.
    if (flushOpenSheet) {
      entries.push_back(flush());
      if (duplex && nextSideFront) entries.push_back(blank());
    } else if (duplex && !nextSideFront) {
      entries.push_back(blank());
    }
  }
  if (posterSheets <= 0) {
    entries.push_back(CPageEntry(false, false, false));
  } else {
    if (pagesPerSheet > 1) {
      TraceWarning(layout::kWarnNUpWithPoster,
                   u"N-up and a poster are asked for together: a page with a poster is printed as a poster, "
                   u"without N-up");
    }
    if (!divideChanged) {
      if (cellIndex > 0) {
        entries.push_back(flush());
        if (duplex && nextSideFront) entries.push_back(blank());
      } else if (duplex && !nextSideFront) {
        entries.push_back(blank());
      }
    }
    for (int tile = 0; tile < posterSheets; ++tile) {
      entries.push_back(CPageEntry(false, true, false));
      entries.push_back(CPageEntry(true, true, false));
    }
  }
  for (CPageEntry& entry : entries) {
    if (entry.isBlank || entry.isFlush) continue;
    entry.isDuplex = duplex ? 1 : 0;
    if (pagesPerSheet > 0) {
      if (cellIndex == 0 || entry.isPosterTile) entry.startsSheet = 1;
      cellIndex += 1;
      if (cellIndex >= pagesPerSheet) {
        cellIndex = 0;
      } else {
        entry.endsSheet = 0;
      }
    } else if (entry.isPosterTile) {
      entry.startsSheet = 1;
    }
  }
}

HRESULT CTransformVisitor::VisitSequence(CSequenceLayoutElement& element) {
  if (element.tileMatrixStale) {
    element.ComputeTileMatrix();
    element.tileMatrixStale = 0;
  }
  posterMatrix.Multiply(element.tileMatrix, Gdiplus::MatrixOrderAppend);
  clipRect = element.tileClip;
  element.tileIndex = Advance(element.tileIndex, EffectivePosterTiles(element));
  element.tileMatrixStale = 1;
  return S_OK;
}

HRESULT CTransformVisitor::VisitDocument(CDocumentLayoutElement& element) {
  if (isPosterTile) {
    element.sheetStale = 1;
    element.cellMatrixStale = 1;
    element.cellIndex = 0;
    return S_OK;
  }
  const int pages = EffectivePagesPerSheet(element);
  if (element.nup.pagesPerSheet == 1) {
    CLayoutMatrix fit;
    element.ComputeFitMatrix(fit);
    nupMatrix.Multiply(fit, Gdiplus::MatrixOrderAppend);
  } else {
    if (element.cellMatrixStale) {
      element.ComputeCellMatrix();
      element.cellMatrixStale = 0;
    }
    nupMatrix.Multiply(element.cellMatrix, Gdiplus::MatrixOrderAppend);
    if (element.cellIndex == 0 && element.nup.borderLine != 0) borderLines = element.borderLines;
  }
  element.cellMatrixStale = 1;
  element.cellIndex = Advance(element.cellIndex, pages);
  return S_OK;
}

HRESULT CTransformVisitor::VisitPage(CPageLayoutElement& element) {
  if (isPosterTile) return S_OK;
  if (element.mediaStale) {
    element.gutterMedia = sheetMedia;
    element.mediaStale = 0;
  }
  element.sheetOrientation = sheetMedia.orientation;
  if (element.binding.IsBooklet()) {
    if (element.gutterMatrixStale) {
      element.ComputeGutterShift();
      element.gutterMatrixStale = 0;
    }
    gutterMatrix.Multiply(element.gutterMatrix, Gdiplus::MatrixOrderAppend);
    element.bookletSideParity = (element.bookletSideParity + 1) % 2;
    element.gutterMatrixStale = 1;
  }
  return S_OK;
}

HRESULT ApplyLevelSettings(CSettingsApplierVisitor& applier, CLayoutEngine& engine) {
  if (engine.ticket == nullptr) return S_OK;
  return HResultFromBody([&]() -> HRESULT {
    HRESULT hr = ReadLevelSettings(engine, applier.level);
    std::vector<CLayoutElement*> all;
    engine.CollectElements(all);
    if (SUCCEEDED(hr)) {
      applier.firstPass = true;
      for (CLayoutElement* element : all) {
        if (!element->IsValid()) continue;
        hr = element->Accept(applier);
        if (FAILED(hr)) break;
      }
    }
    if (SUCCEEDED(hr)) hr = applier.RewriteLevelTicket(engine);
    if (SUCCEEDED(hr)) {
      applier.firstPass = false;
      hr = VisitAll(all, applier);
    }
    return hr;
  });
}

HRESULT SendSequence(CSequenceSenderVisitor& visitor, CLayoutEngine& engine) {
  HRESULT hr = VisitValid(engine, visitor);
  if (FAILED(hr)) return hr;
  if (engine.sequence != nullptr) {
    hr = SendHeldPart(visitor.writer, &IXpsDocumentConsumer::SendFixedDocumentSequence, engine.sequence, engine);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT SendDocument(CDocumentSenderVisitor& visitor, CLayoutEngine& engine) {
  HRESULT hr = VisitValid(engine, visitor);
  if (FAILED(hr)) return hr;
  if (engine.document != nullptr && !visitor.suppress) {
    hr = SendHeldPart(visitor.writer, &IXpsDocumentConsumer::SendFixedDocument, engine.document, engine);
  }
  return FAILED(hr) ? hr : S_OK;
}

HRESULT SetUpPage(CPageSetupVisitor& visitor, CLayoutEngine& engine) {
  return HResultFromBody([&]() -> HRESULT {
    visitor.pageMedia = engine.pageMedia;
    visitor.pageImageable = engine.pageImageable;
    visitor.pageMirror = engine.pageMirror;
    visitor.sheetMedia = engine.pageMedia;
    visitor.sheetImageable = engine.pageImageable;
    visitor.sheetMirror = engine.pageMirror;
    visitor.openSheetMedia = engine.pageMedia;
    visitor.openSheetImageable = engine.pageImageable;
    visitor.openSheetMirror = engine.pageMirror;
    visitor.divideChanged = engine.divideTracker.changed != 0;
    // Planning a sheet writes its media into the page's ticket.
    if (engine.documentElement.sheetStale || visitor.divideChanged) ThrowIfFailed(engine.SettleTicket(engine.ticket));
    visitor.ticket = engine.ticket;
    visitor.ticketManager = engine.ticketManager;
    visitor.flushOpenSheet = false;
    visitor.pagesPerSheet = 0;
    visitor.cellIndex = 0;
    visitor.duplex = false;
    visitor.nextSideFront = true;
    visitor.posterSheets = 0;
    const HRESULT hr = VisitValid(engine, visitor);
    if (FAILED(hr)) return hr;
    std::vector<CPageEntry> entries;
    visitor.PlanEntries(entries);
    engine.pendingEntries.swap(entries);
    engine.sheetMedia = visitor.sheetMedia;
    engine.sheetImageable = visitor.sheetImageable;
    engine.sheetMirror = visitor.sheetMirror;
    engine.openSheetMedia = visitor.openSheetMedia;
    engine.openSheetImageable = visitor.openSheetImageable;
    engine.openSheetMirror = visitor.openSheetMirror;
    return S_OK;
  });
}

HRESULT ComputeEntryTransforms(CTransformVisitor& visitor, CLayoutEngine& engine) {
  return HResultFromBody([&]() -> HRESULT {
    std::vector<CPageEntry> entries = engine.pendingEntries;
    const CImageableSizeInfo imageable = ImageableOrMedia(engine.pageMedia, engine.pageImageable);
    visitor.sheetMedia = engine.sheetMedia;
    std::vector<CLayoutElement*> elements;
    engine.CollectValidElements(elements);
    for (CPageEntry& entry : entries) {
      visitor.isPosterTile = entry.isPosterTile != 0;
      visitor.clipRect.left = MicronsToDips(imageable.originWidth);
      visitor.clipRect.top = MicronsToDips(imageable.originHeight);
      visitor.clipRect.right = visitor.clipRect.left + MicronsToDips(imageable.extentWidth);
      visitor.clipRect.bottom = visitor.clipRect.top + MicronsToDips(imageable.extentHeight);
      visitor.borderLines.Clear();
      visitor.nupMatrix.Reset();
      visitor.gutterMatrix.Reset();
      visitor.posterMatrix.Reset();
      if (entry.isBlank || entry.isFlush) continue;
      const HRESULT hr = VisitAll(elements, visitor);
      if (FAILED(hr)) return hr;
      entry.matrix.Reset();
      if (!visitor.posterMatrix.IsIdentity()) entry.matrix.Multiply(visitor.posterMatrix, Gdiplus::MatrixOrderAppend);
      if (!visitor.nupMatrix.IsIdentity()) entry.matrix.Multiply(visitor.nupMatrix, Gdiplus::MatrixOrderAppend);
      if (!visitor.gutterMatrix.IsIdentity()) entry.matrix.Multiply(visitor.gutterMatrix, Gdiplus::MatrixOrderAppend);
      if (entry.startsSheet && visitor.borderLines.style != 0 &&
          (!visitor.borderLines.horizontal.empty() || !visitor.borderLines.vertical.empty())) {
        entry.borderLines = visitor.borderLines;
      }
      entry.clipRect = visitor.clipRect;
    }
    engine.pendingEntries.swap(entries);
    return S_OK;
  });
}
