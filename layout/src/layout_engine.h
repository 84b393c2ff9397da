// The layout filter's state between its hooks: CLayoutEngine with its three
// layout elements (binding/duplex/gutter, N-up/booklet cells, poster tiles),
// the records they share and the visitor interface through which every pass
// of the filter reaches them. Elements are always taken in the order page,
// document, sequence element.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include <atlcomcli.h>
#include <filterpipeline.h>
#include <msxml6.h>

#include "fw/binding.h"
#include "fw/duplex.h"
#include "fw/imageable_size.h"
#include "fw/job_info.h"
#include "fw/layout_matrix.h"
#include "fw/media_size.h"
#include "fw/mirror_poster.h"
#include "fw/print_ticket_manager.h"
#include "fw/print_ticket_part.h"
#include "fw/ticket_read_cache.h"

// Print tickets measure in microns, page markup in 1/96 inch.
inline constexpr float kMicronsPerDip = 264.58f;
inline float MicronsToDips(LONG microns) { return static_cast<float>(microns) / kMicronsPerDip; }

inline bool IsPortraitClass(int orientation) {
  return orientation == CMediaSizeInfo::kPortrait || orientation == CMediaSizeInfo::kReversePortrait;
}
inline bool IsReverseOrientation(int orientation) {
  return orientation == CMediaSizeInfo::kReverseLandscape || orientation == CMediaSizeInfo::kReversePortrait;
}

// The job's N-up setting.
struct CNUpRecord {
  // Presentation directions.
  static constexpr int kRightBottom = 0;
  static constexpr int kBottomRight = 1;
  static constexpr int kLeftBottom = 2;
  static constexpr int kBottomLeft = 3;
  // Border lines.
  static constexpr int kBorderNone = 0;
  static constexpr int kBorderSolid = 1;
  static constexpr int kBorderBroken = 2;

  int found = -1;  // 0 the job-level feature, -1 none
  int pagesPerSheet = 0;
  int presentationDirection = kRightBottom;
  int borderLine = kBorderSolid;
};

struct CBorderSegment {
  float x;
  float y;
  float end;  // x where a horizontal segment ends, y where a vertical one ends
};

// The lines drawn between the cells of an N-up sheet, in 1/96 inch.
struct CBorderLines {
  float lineWidth = 0;
  float dashLength = 0;
  std::vector<CBorderSegment> horizontal;
  std::vector<CBorderSegment> vertical;
  int style = 0;  // a CNUpRecord border-line index; 0 draws nothing

  bool HasSegments() const { return !horizontal.empty() || !vertical.empty(); }
  void Clear() {
    horizontal.clear();
    vertical.clear();
    style = 0;
  }
};

struct CClipRect {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
};

// One planned output item of a source page: the page itself, one poster
// tile, a blank sheet side, or the closing of the open sheet.
struct CPageEntry {
  CPageEntry(bool blank, bool posterTile, bool flush) : isBlank(blank), isPosterTile(posterTile), isFlush(flush) {}

  BYTE isBlank;
  BYTE isPosterTile;
  BYTE isFlush;
  BYTE isDuplex = 0;
  BYTE startsSheet = 0;
  BYTE endsSheet = 1;
  CLayoutMatrix matrix;  // placement on the sheet; copies get a matrix of their own
  CClipRect clipRect;
  CBorderLines borderLines;
};

// The engine's open output sheet: the new fixed page being filled and its
// write stream, each holding one reference.
struct COutputSheet {
  COutputSheet() = default;
  COutputSheet(const COutputSheet& other);
  COutputSheet& operator=(const COutputSheet& other);
  ~COutputSheet();

  IFixedPage* page = nullptr;
  IPrintWriteStream* writeStream = nullptr;
  BYTE sheetCanvasOpen = 0;
  CBorderLines borderLines;
};

class CPageLayoutElement;
class CDocumentLayoutElement;
class CSequenceLayoutElement;

class CLayoutVisitor {
 public:
  virtual HRESULT VisitSequence(CSequenceLayoutElement& element) = 0;
  virtual HRESULT VisitDocument(CDocumentLayoutElement& element) = 0;
  virtual HRESULT VisitPage(CPageLayoutElement& element) = 0;
  virtual ~CLayoutVisitor() = default;
};

class CLayoutElement {
 public:
  virtual HRESULT Accept(CLayoutVisitor& visitor) = 0;
  virtual bool IsValid() const = 0;
  virtual ~CLayoutElement() = default;
};

// Binding, duplex and the binding-gutter shift.
class CPageLayoutElement : public CLayoutElement {
 public:
  explicit CPageLayoutElement(const WCHAR* namespaceUri);

  HRESULT Accept(CLayoutVisitor& visitor) override { return visitor.VisitPage(*this); }
  bool IsValid() const override { return !(binding.found == -1 && duplex.found == -1); }

  // Binding and duplex back to the defaults, both stale flags set, the side
  // counters 0.
  void Reset();
  // Recomputes gutterMatrix from the binding, the duplex, the side being
  // produced and the sheet's turn since the settings were taken.
  void ComputeGutterShift();

  CBindingInfo binding;
  CDuplexInfo duplex;
  const WCHAR* namespaceUri;  // borrowed
  BYTE gutterMatrixStale = 1;
  BYTE mediaStale = 1;
  int sheetSidesSent = 0;     // even: the next side is a front
  int bookletSideParity = 0;  // 0 or 1
  int sheetOrientation = CMediaSizeInfo::kPortrait;
  CMediaSizeInfo gutterMedia;
  CLayoutMatrix gutterMatrix;
};

// N-up and booklet cells of the output sheet.
class CDocumentLayoutElement : public CLayoutElement {
 public:
  explicit CDocumentLayoutElement(const WCHAR* namespaceUri);

  HRESULT Accept(CLayoutVisitor& visitor) override { return visitor.VisitDocument(*this); }
  bool IsValid() const override { return nup.pagesPerSheet > 0; }

  void Reset();

  // Plans a new sheet for a page of the given media, imageable area and
  // mirror setting while sheetStale is set: its media and orientation, grid,
  // cell order, pitch, offsets, scale and border lines. The ticket and
  // manager, when given, supply the printer's imageable areas. E_INVALIDARG
  // for a media whose width or height is not positive (nothing changes).
  HRESULT PlanSheet(const CMediaSizeInfo& media, const CImageableSizeInfo& imageable, const CMirrorInfo& mirror,
                    IXMLDOMDocument2* ticket, CPrintTicketManager* manager);
  // The arithmetic of PlanSheet once the inputs are known: the page's media M
  // and imageable area I, the page extents (1/96 inch) of both orientations,
  // and the sheet's imageable area when the printer gave one for the turned
  // sheet (NULL: the page's with each pair swapped).
  HRESULT PlanSheetGeometry(const CMediaSizeInfo& media, const CImageableSizeInfo& imageable, const CMirrorInfo& mirror,
                            float portraitWidth, float portraitHeight, float landscapeWidth, float landscapeHeight,
                            const CImageableSizeInfo* turnedImageable);
  void BuildCellOrder();
  void ComputeCellMatrix();
  // The 1-up fit into target; returns the status of its last translation.
  Gdiplus::Status ComputeFitMatrix(CLayoutMatrix& target);

  bool ReadImageableSize(const CMediaSizeInfo& media, IXMLDOMDocument2* ticket, CPrintTicketManager* manager,
                         CImageableSizeInfo* imageable);
  void ReadImageableExtents(const CMediaSizeInfo& media, IXMLDOMDocument2* ticket, CPrintTicketManager* manager,
                            float* portraitWidth, float* portraitHeight, float* landscapeWidth, float* landscapeHeight);
  HRESULT WriteMediaSize(const CMediaSizeInfo& media, IXMLDOMDocument2* ticket);
  // Throws CXDException(E_OUTOFMEMORY) when the media name cannot be copied.
  void GetSheetSetup(CMediaSizeInfo* media, CImageableSizeInfo* imageable, CMirrorInfo* mirror) const;

  CLayoutMatrix cellMatrix;
  int cellIndex = 0;  // cells filled on the open sheet; 0: the next page opens one
  BYTE landscapeRotation90 = 0;
  BYTE rotate180 = 0;
  BYTE cellMatrixStale = 1;
  BYTE sheetStale = 1;
  BYTE rotateCell = 0;
  BYTE pagePortrait = 1;
  // Sheet grid, 1/96 inch.
  int columns = 1;
  int rows = 1;
  float horizontalPitch = 0;
  float verticalPitch = 0;
  float pageWidth = 0;  // the page's ImageableSizeWidth and ImageableSizeHeight
  float pageHeight = 0;
  float originX = 0;
  float originY = 0;
  float offsetX = 0;
  float offsetY = 0;
  std::map<int, std::pair<int, int>> cells;  // cell index to (column, row)
  CBorderLines borderLines;
  float scale = 1.0f;
  CNUpRecord nup;
  CNUpRecord booklet;
  CMediaSizeInfo sheetMedia;
  CImageableSizeInfo sheetImageable{};
  CMirrorInfo sheetMirror;
  const WCHAR* namespaceUri;  // borrowed
  BYTE documentSent = 0;

 private:
  HRESULT PlanUsableSheet(const CMediaSizeInfo& media, const CImageableSizeInfo& imageable, const CMirrorInfo& mirror,
                          float pw, float ph, float lw, float lh, const CImageableSizeInfo* turnedImageable);
};

// Poster tiles.
class CSequenceLayoutElement : public CLayoutElement {
 public:
  explicit CSequenceLayoutElement(const WCHAR* namespaceUri);

  HRESULT Accept(CLayoutVisitor& visitor) override { return visitor.VisitSequence(*this); }
  bool IsValid() const override { return poster.sheetsPerPage != 0; }

  void Reset();
  // Takes the poster record and, for a poster, rebuilds the grid and tiles.
  void SetPosterGrid(const CPosterInfo& record);
  void ComputeTileMatrix();

  CPosterInfo poster;
  CMediaSizeInfo media;
  const WCHAR* namespaceUri;  // borrowed
  CLayoutMatrix tileMatrix;
  CClipRect tileClip;
  int tileIndex = 0;
  BYTE tileMatrixStale = 1;
  int columns = 1;
  int rows = 1;
  float posterScale = 1.0f;
  // Poster area, 1/96 inch.
  float totalWidth = 0;
  float totalHeight = 0;
  float extentWidth = 0;  // the tile size
  float extentHeight = 0;
  float originX = 0;
  float originY = 0;
  std::map<int, std::pair<int, int>> tiles;  // tile index to (column, row)
};

class CInputBinSettings;

// What WriteSheetTicket made of a sheet's ticket, kept for the next sheet
// whose ticket and edit inputs are the same: the result of the edits and the
// ticket they left (only for edits that succeeded).
struct CSheetTicketEdit {
  bool known = false;
  bool wrote = false;
  HRESULT hr = S_OK;
  std::string ticket;
};

// What the settings pass read from one page ticket, kept by the engine for
// the next pages whose ticket has the same bytes (see CTicketReadCache). Only
// results that depend on nothing but the ticket's bytes are kept; `read`
// says the whole page read was kept.
struct CLayoutPageReads {
  bool read = false;
  CMediaSizeInfo media;
  bool imageableFound = false;  // the capabilities gave a complete area
  CImageableSizeInfo imageable{};
  CMirrorInfo mirror;
  HRESULT binsResult = S_OK;
  int firstBin = 0;
  HRESULT divideResult = S_OK;  // reading the divide condition
  std::u16string divideCondition;
  bool divideConditionNull = false;
  // The page-level poster read: the record it started from and gave.
  bool posterRead = false;
  CPosterInfo posterStart;
  CPosterInfo poster;
  HRESULT posterResult = S_OK;
};

// The bytes of a ticket the engine holds, known without serialising it: the
// bytes the manager made the page level from, or those a kept sheet edit
// left. A kept edit's bytes go to the sheet's part as they are; the document
// itself takes them (`pending`) only when it is next read or changed as a
// document.
struct CKnownTicketBytes {
  CComPtr<IXMLDOMDocument2> ticket;
  std::string bytes;
  bool pending = false;
};

class CLayoutEngine {
 public:
  CLayoutEngine(CPrintTicketManager* manager, const WCHAR* privateNamespaceUri);
  ~CLayoutEngine();
  CLayoutEngine(const CLayoutEngine&) = delete;
  CLayoutEngine& operator=(const CLayoutEngine&) = delete;

  // Start of a fixed document sequence: releases the held parts and tickets
  // and clears the per-sequence state. The open output sheet, the media
  // triples, the divide tracker and the landscape rotation stay. Throws
  // CXDException(E_OUTOFMEMORY) when a default media name cannot be made.
  void Reset();
  void CollectElements(std::vector<CLayoutElement*>& elements);
  void CollectValidElements(std::vector<CLayoutElement*>& elements);
  // Holds the page and fetches its merged ticket into `ticket`. E_POINTER for
  // a NULL page; the ticket manager's failures are returned.
  HRESULT BindPage(IFixedPage* fixedPage);

  // Store a ticket: each takes a reference of its own and releases the old.
  void SetTicket(IXMLDOMDocument2* newTicket);
  void SetSheetTicket(IXMLDOMDocument2* newTicket);

  // The bytes of `ticket` when it is held (as `ticket` or `sheetTicket`) and
  // they are known; NULL otherwise. Valid until the next call that changes
  // what is known.
  const std::string* KnownTicketBytes(IXMLDOMDocument2* held) const;
  // Records the bytes of a held ticket; with `pending` the document does
  // not hold them yet. False (nothing recorded) when the ticket is not held
  // or the bytes cannot be copied.
  bool KnowTicketBytes(IXMLDOMDocument2* held, const std::string& bytes, bool pending);
  // Forgets the bytes of a ticket about to be changed as a document; a
  // pending edit is loaded into it first (LoadTicketBytes's failures).
  HRESULT SettleTicket(IXMLDOMDocument2* held);

  // The SAX reader the pages' markup is parsed with, kept from page to page
  // (it keeps the names it met); NULL when none can be made, and the parse
  // then makes its own and reports why.
  ISAXXMLReader* MarkupReader();

  // Fill the input-bin record from the bin indexes kept for the sequence;
  // an index outside the table leaves its slot. S_OK, E_POINTER for a NULL
  // record, or E_OUTOFMEMORY when a bin name cannot be copied (the slot then
  // keeps its old bin).
  HRESULT GetFirstSheetBins(CInputBinSettings* bins) const;
  HRESULT GetOtherSheetBins(CInputBinSettings* bins) const;

  void ResetOutputSheet() { outputSheet = COutputSheet(); }

  IXMLDOMDocument2* ticket = nullptr;       // held
  IXMLDOMDocument2* sheetTicket = nullptr;  // held
  CPrintTicketManager* ticketManager;       // borrowed
  BYTE firstSheetSidesDecided = 0;
  int firstSheetSides = 0;
  BYTE duplexTraySeparation = 0;
  BYTE separateTrayMode = 0;
  IFixedDocumentSequence* sequence = nullptr;  // held
  IFixedDocument* document = nullptr;          // held
  IFixedPage* page = nullptr;                  // held
  COutputSheet outputSheet;
  std::vector<CPageEntry> pendingEntries;
  CPageLayoutElement pageElement;
  CDocumentLayoutElement documentElement;
  CSequenceLayoutElement sequenceElement;
  CDivideConditionTracker divideTracker;
  CMediaSizeInfo pageMedia;
  CImageableSizeInfo pageImageable{};
  CMediaSizeInfo sheetMedia;
  CImageableSizeInfo sheetImageable{};
  CMediaSizeInfo openSheetMedia;
  CImageableSizeInfo openSheetImageable{};
  CMirrorInfo pageMirror;
  CMirrorInfo sheetMirror;
  CMirrorInfo openSheetMirror;
  int firstPageInputBin = 0;
  int secondInputBin = 1;
  int currentInputBin = 0;
  BYTE inputBinPrimed = 0;
  int landscapeRotation = 270;
  // The page being laid out, counted from 1 in the job, and whether a page
  // larger than its place on the sheet was told already: once a job, so
  // Reset keeps it.
  LONG pageNumber = 0;
  bool pageBeyondCellTold = false;
  const WCHAR* namespaceUri;  // borrowed
  // What was read from the page tickets met last; `pageReads` is the entry
  // of the page being laid out (NULL when its bytes could not be had).
  CTicketReadCache<CLayoutPageReads> pageReadCache;
  CLayoutPageReads* pageReads = nullptr;
  CTicketReadCache<CSheetTicketEdit> sheetTicketCache;
  // The names of the ticket parts made in the current millisecond.
  CTicketPartNames ticketPartNames;

 private:
  CKnownTicketBytes* KnownFor(IXMLDOMDocument2* held);
  // Drops what is known of tickets no longer held.
  void ForgetUnheld();
  CKnownTicketBytes known_[2];  // at most `ticket` and `sheetTicket`
  CComPtr<ISAXXMLReader> markupReader_;
};
