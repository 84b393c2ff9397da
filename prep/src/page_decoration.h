// CPageDecoration: the base of the page decorations (text watermark, image
// watermark, header/footer). A decoration builds its markup as elements of an
// XML document of its own: a front element drawn over the page content and,
// for a transparent outline text watermark, a back element drawn behind it.
// The page rewriter writes their serialised markup into the page.
#pragma once

#include <atlcomcli.h>
#include <msxml6.h>
#include <windows.h>

#include <filterpipeline.h>

#include <memory>
#include <string>

#include <fw/resource_part_cache.h>

#include "decoration_markup.h"
#include "decoration_settings.h"
#include "page_scaler.h"

class CPageDecoration {
 public:
  static constexpr int kFront = 0;
  static constexpr int kBack = 1;

  // Copies the settings and creates the markup document; a failure is
  // thrown as CXDException with its HRESULT.
  explicit CPageDecoration(const CDecorationSettings& settings);
  virtual ~CPageDecoration();
  CPageDecoration(const CPageDecoration&) = delete;
  CPageDecoration& operator=(const CPageDecoration&) = delete;

  // Builds the front element and, where the decoration has one, the back
  // element, for a page of that size (1/96 inch) and imageable area.
  virtual HRESULT Render(float pageWidth, float pageHeight, float imageableX, float imageableY,
                         float imageableWidth, float imageableHeight) = 0;
  // Creates the resource parts the markup refers to (once per job, through
  // the cache) and attaches them to the page.
  virtual HRESULT Prepare(IXpsDocumentConsumer* consumer, IFixedPage* page, CResourcePartCache* cache) = 0;
  // The serialised front (which 0) or back (any other value) element.
  // E_POINTER for NULL; E_PENDING before Render made that element.
  virtual HRESULT GetMarkup(BSTR* markup, int which);
  // A text watermark drawn as transparent outline text has markup behind the
  // page content; nothing else has.
  virtual BOOL HasBackgroundMarkup();
  virtual BOOL HasForegroundMarkup();

  // The part of the page that shows on the output page, in the page's own
  // coordinates (CPageScaler::GetVisibleArea); Render keeps the decoration
  // where it can be seen. Without one, or with an empty one (a page without
  // a size shows nothing anyway), the decoration goes where the page puts it.
  void SetVisibleArea(const CPageArea& area) noexcept {
    visibleArea = area;
    hasVisibleArea = area.right > area.left && area.bottom > area.top;
  }
  // The part of the page, in its own coordinates, that the printer prints
  // of the output page (CPageScaler::GetPrintableArea); the header/footer
  // keeps inside it. An empty one sets no bound.
  void SetPrintableArea(const CPageArea& area) noexcept {
    printableArea = area;
    hasPrintableArea = area.right > area.left && area.bottom > area.top;
  }

  // The watermark's rotation by its Angle (read as a signed 16-bit number of
  // degrees, counter-clockwise on the page) about its own origin, which is
  // then moved to (x, y), as a RenderTransform text. E_POINTER for NULL;
  // E_FAIL when the matrix cannot be read.
  HRESULT GetRotationMatrixText(float x, float y, BSTR* text);

 protected:
  // The centre of the watermark on a page of that size: at its position,
  // -100 to 100 across the page; where that point would not show, the same
  // position across the visible area.
  void WatermarkCentre(float pageWidth, float pageHeight, float* x, float* y) const;
  // Makes the front markup, and the back markup when `back` is given, from
  // their plans: with the settings' cache, a plan met before takes the
  // markup serialised then; otherwise the plan is built in the markup
  // document. A failure is thrown as CXDException.
  void Realize(const prep::CMarkupPlan& front, const prep::CMarkupPlan* back);

  CComPtr<IXMLDOMDocument2> markupDocument;
  CComPtr<IXMLDOMElement> frontElement;
  CComPtr<IXMLDOMElement> backElement;
  // The serialised markup when it came from the cache, in place of the
  // elements.
  std::shared_ptr<const std::u16string> frontMarkup;
  std::shared_ptr<const std::u16string> backMarkup;
  CDecorationSettings settings;
  CPageArea visibleArea;
  bool hasVisibleArea = false;
  CPageArea printableArea;
  bool hasPrintableArea = false;
};
