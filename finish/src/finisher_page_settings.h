// CFinisherPageSettings: what the finisher does to one page, decided from
// its effective print ticket: whether the page is turned for transverse
// media, whether it is mirrored or reversed, and whether it is clipped to the
// imageable area with cut marks. For transverse media it also corrects the
// ticket so that the filters downstream see the media as it runs through the
// printer: width and height exchanged, orientation Portrait.
//
// It also formats the markup pieces that depend on these decisions: the
// RenderTransform value, the clip Canvas and the cut-mark Path. Lengths of
// the imageable area are microns and become 1/96 inch by dividing by 264.58.
#pragma once

#include <windows.h>
#include <msxml6.h>

#include <fw/imageable_size.h>
#include <fw/print_ticket_manager.h>
#include <fw/strings.h>
#include <fw/ticket_read_cache.h>

#include <string>

// An XPS matrix: m11, m12, m21, m22, offset x, offset y. A point (x, y)
// goes to (m11 x + m21 y + dx, m12 x + m22 y + dy).
struct CFinisherMatrix {
  float m11 = 1;
  float m12 = 0;
  float m21 = 0;
  float m22 = 1;
  float dx = 0;
  float dy = 0;
};

// What Evaluate made of one page ticket, kept by the filter for the next
// pages whose effective ticket has the same bytes (see CTicketReadCache).
struct CFinisherTicketReads {
  bool evaluated = false;
  int rotationKind = 0;
  int mirrorKind = 0;
  int cutLine = 0;
  CImageableSizeInfo imageable{};
  bool imageableRead = false;
  BOOL changed = FALSE;
  std::string ticket;  // the corrected ticket, when changed
};
using CFinisherReadCache = CTicketReadCache<CFinisherTicketReads>;

class CFinisherPageSettings {
 public:
  // Rotation kinds.
  static constexpr int kNoRotation = 0;
  static constexpr int kTurnPage = 1;        // transverse media, any orientation but Landscape
  static constexpr int kTicketOnly = 2;      // transverse media with Landscape: only the ticket changes
  // Mirror kinds.
  static constexpr int kNoMirror = 0;
  static constexpr int kMirrorAcrossWidth = 1;   // left to right
  static constexpr int kMirrorAcrossHeight = 2;  // top to bottom
  static constexpr int kMirrorBoth = 3;          // half a turn

  // The manager is borrowed; the namespace URI is copied. Throws
  // CXDException(E_OUTOFMEMORY) when the copy cannot be made.
  CFinisherPageSettings(CPrintTicketManager& ticketManager, const WCHAR* keywordsNamespace);
  virtual ~CFinisherPageSettings();
  CFinisherPageSettings(const CFinisherPageSettings&) = delete;
  CFinisherPageSettings& operator=(const CFinisherPageSettings&) = delete;

  // Reads media size, mirror and poster settings from the ticket and sets
  // the kinds and the cut-line flag; with the cut line on, reads the
  // imageable area from the ticket's print capabilities, or takes the whole
  // media where they give no usable area or cannot be had. For
  // transverse media writes the exchanged media size and Portrait into the
  // ticket and sets *changed. E_POINTER for a NULL flag; the first failing
  // reader's failure, or the failure of writing the media size, with the
  // kinds and the flag left 0.
  // With a read cache (UseReadCache), a ticket whose bytes were evaluated
  // before takes that evaluation and its correction without reading again.
  HRESULT Evaluate(IXMLDOMDocument2* ticket, BOOL* changed) noexcept;

  // The cache Evaluate keeps its results in; borrowed, NULL for none.
  void UseReadCache(CFinisherReadCache* cache) { readCache_ = cache; }

  // Reads the imageable area from the print capabilities of the ticket.
  // E_POINTER for a NULL ticket; the failure of getting the capabilities or
  // of reading them. The area counts as read only on S_OK with extents that
  // are not negative.
  HRESULT ReadImageableArea(IXMLDOMDocument2* ticket) noexcept;

  // Whether the page markup is rewritten: turned, mirrored or clipped.
  bool NeedsRewrite() const { return rotationKind == kTurnPage || mirrorKind != kNoMirror || cutLine; }
  // Whether a transform Canvas wraps the page content.
  bool HasTransform() const { return rotationKind == kTurnPage || mirrorKind != kNoMirror; }
  // Whether the clip Canvas and the cut marks are drawn: the cut line is on
  // and the area they go round is known.
  bool DrawsCutLine() const { return cutLine && imageableRead; }

  // The matrix of the transform Canvas for a page width by height (the
  // identity when there is none).
  CFinisherMatrix TransformMatrix(float width, float height) const;

  // The RenderTransform value between quotation marks, for a page width by
  // height as read from the page. Empty when the page has no transform.
  // Throws CXDException.
  void FormatTransform(float width, float height, CHeapWideString& text) const;
  // The start tag of the Canvas that clips to the imageable area. The
  // element prefix (with its colon, or empty) is the page root's, so the
  // Canvas lands in the root's namespace.
  void FormatClipCanvas(CHeapWideString& text, const WCHAR* prefix = u"") const;
  // The Path that draws the cut marks around the imageable area.
  void FormatCutMarks(CHeapWideString& text, const WCHAR* prefix = u"") const;

  int rotationKind = kNoRotation;
  int mirrorKind = kNoMirror;
  int cutLine = 0;
  // The area the clip and the marks go round, in microns: the imageable
  // area, or the whole media in its place; zero until known.
  CImageableSizeInfo imageable{};
  bool imageableRead = false;

 private:
  HRESULT EvaluateTicket(IXMLDOMDocument2* ticket, BOOL* changed);

  CPrintTicketManager& ticketManager_;
  BSTR keywordsNamespace_ = nullptr;
  CFinisherReadCache* readCache_ = nullptr;
  bool imageableKept_ = true;  // the imageable area read (if any) may be kept
};
