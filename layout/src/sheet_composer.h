// Sheet composition: turns the planned entries of each source page into the
// fixed pages the layout filter sends on: empty sheets, new N-up and poster
// sheets into which source pages are embedded, and pages that stand alone on
// their sheet (rewritten in place when a gutter moves them). Each sheet gets
// its own print ticket and is sent as soon as it is complete.
#pragma once

#include <windows.h>

#include <atlcomcli.h>
#include <filterpipeline.h>
#include <msxml6.h>

#include <fw/layout_matrix.h>
#include <fw/strings.h>

#include "layout_engine.h"
#include "placement.h"

// What WriteSheetTicket writes into a sheet's ticket.
enum SheetTicketFlags : int {
  kSheetTicketMedia = 1,      // the receiving sheet's media and mirror
  kSheetTicketBins = 2,       // input bins (first-sheet or other-sheet) and job data
  kSheetTicketOwnPage = 4,    // first-sheet bins and job data, only while first-sheet sides remain
  kSheetTicketOpenMedia = 8,  // the media and mirror of the sheet open before the page
};

// The part names of new sheets are numbered by one counter for the whole
// job, seeded once from the tick count, so that two sheets never share a
// name however quickly they are made.
class CSheetPartCounter {
 public:
  UINT Next();

 private:
  bool seeded_ = false;
  UINT next_ = 0;
};

class CComposerVisitor : public CLayoutVisitor {
 public:
  // Holds the writer; the namespace and counter are borrowed.
  CComposerVisitor(IXpsDocumentConsumer* writer, const WCHAR* namespaceUri, CSheetPartCounter* counter);
  ~CComposerVisitor() override;

  HRESULT VisitSequence(CSequenceLayoutElement& element) override;
  HRESULT VisitDocument(CDocumentLayoutElement& element) override;
  HRESULT VisitPage(CPageLayoutElement& element) override;

  // Writes the settings the flags name into the ticket and attaches it to
  // the page as a new "LO" ticket part. Nothing without a ticket.
  HRESULT WriteSheetTicket(IFixedPage* page, IXMLDOMDocument2* ticket, CLayoutEngine& engine, int flags);

  IXpsDocumentConsumer* Writer() const { return writer_; }
  CSheetPartCounter* Counter() const { return counter_; }

  CPagePlacement placement;
  // Flags of the entry being composed.
  bool completesSheet = false;
  bool isBlank = false;
  bool isFlush = false;
  bool pendingBlank = false;
  bool posterTile = false;
  bool pageVisited = false;
  bool produceBlank = false;
  // The binding-gutter shift of the side being produced.
  CLayoutMatrix sheetMatrix;

 private:
  // The edits of WriteSheetTicket; *wrote when any was asked for.
  HRESULT EditSheetTicket(IXMLDOMDocument2* ticket, CLayoutEngine& engine, int flags, bool* wrote);

  CComPtr<IXpsDocumentConsumer> writer_;
  const WCHAR* namespaceUri_;
  CSheetPartCounter* counter_;
};

// Composes and sends the engine's pending entries; releases the engine's
// page and ticket.
HRESULT ComposeSheets(CComposerVisitor& composer, CLayoutEngine& engine);
// Finishes and sends the open sheet, if any; returns the failure of
// finishing or sending it.
HRESULT FlushOpenSheet(CComposerVisitor& composer, CLayoutEngine& engine);

// An empty fixed page of the size (microns), written and closed.
HRESULT CreateBlankSheet(IXpsDocumentConsumer* writer, LONG width, LONG height, IFixedPage** page,
                         CSheetPartCounter& counter);
// A new sheet part whose head (and sheet Canvas, when the matrix is not the
// identity) is written; its stream stays open for the pages to come.
HRESULT CreateNUpSheet(IXpsDocumentConsumer* writer, LONG width, LONG height, CLayoutMatrix& sheetMatrix,
                       COutputSheet* sheet, CSheetPartCounter& counter);
// Writes the border lines and the end markup and closes the sheet's stream.
HRESULT FinishSheet(IXpsDocumentConsumer* writer, COutputSheet& sheet);
// Attaches every resource part of the source page to the target page.
HRESULT CopyPageResources(IFixedPage* source, IFixedPage* target);
// The markup that closes a sheet: border-line Path, then the end tags.
HRESULT AppendSheetEnd(const COutputSheet& sheet, CHeapWideString& markup);
