// CPreparationPageRewriter: rewrites one fixed page while the SAX reader
// parses its markup. Elements and attributes are copied (every attribute
// value through the markup writer's escaping); on the FixedPage root the
// Width and Height become the scaler's target page size and the BleedBox
// and ContentBox are handed to the scaler instead of being written; the
// content is wrapped in the scaler's Canvas, the page resources move into a
// Canvas of their own, and the decorations' markup is placed behind (a
// transparent outline text watermark) or in front of the content.
//
// Shape of a rewritten page: the XML declaration, the FixedPage start tag,
// the scaler's opening Canvas, the watermark's back markup, the content (its
// resources as "<Canvas><Canvas.Resources>", that Canvas closed after the
// last content element), the watermark's front markup, the header/footer's,
// the scaler's closing markup, "</FixedPage>" and a line break.
//
// The root and its resources are recognised by their local names in the
// fixed-page namespace, whatever their prefix; names are written as found and
// the Canvases added around the content carry the root's prefix. Under a
// prefixed root each decoration's outermost element declares the root's
// namespace as its default, so its unprefixed markup stays in that namespace.
//
// A page whose Width or Height is outside the filters' range (under one
// unit, over 10 m or not a number: CheckPageSideLengths), or whose box has an
// origin or size that is not a number or longer than 10 m, is refused with
// E_INVALIDARG and the reason as the thread's error information.
//
// Error policy: an attribute the reader cannot report is skipped; a failure
// while building an event's text is returned to the reader, which stops the
// parse, and nothing of that event is written. A failing front markup of the
// watermark leaves the header/footer out; a failing front markup of the
// header/footer is left out; the page is still closed.
#pragma once

#include <windows.h>

#include <string>

#include <fw/markup_writer.h>
#include <fw/strings.h>

#include "preparation_settings.h"

class CPreparationPageRewriter : public CSaxMarkupWriter {
 public:
  // Throws CXDException(E_POINTER) for a NULL stream or settings, or settings
  // without a page scaler. The settings are borrowed and must outlive the
  // rewriter.
  CPreparationPageRewriter(IPrintWriteStream* writeStream, CPreparationSettings* settings);
  ~CPreparationPageRewriter() override = default;

  HRESULT startDocument() override;
  HRESULT startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                       int cchLocalName, const WCHAR* pwchQName, int cchQName, ISAXAttributes* pAttributes) override;
  HRESULT endElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                     int cchLocalName, const WCHAR* pwchQName, int cchQName) override;

  // Whether the page, left at its size (PageScaling None or CustomSquare),
  // does not fit on its output page: part of its content is cut off.
  bool ContentCut() const noexcept { return contentCut_; }
  // Whether the page's content box has no area (a width or height of 0 or
  // less): its clip shows nothing of the page. Its text as read ("x,y,w,h").
  bool ContentBoxEmpty() const noexcept { return emptyContentBox_; }
  const std::u16string& ContentBoxText() const noexcept { return contentBoxText_; }

 private:
  void BuildStartTag(const WCHAR* uri, int uriLength, const WCHAR* localName, int localLength, const WCHAR* qName,
                     int qLength, ISAXAttributes* attributes, CHeapWideString& markup);
  HRESULT BuildRootEnd(CHeapWideString& markup);
  void AppendDecoration(CPageDecoration* decoration, int which, CHeapWideString& markup);

  CHeapWideString elementName_;  // the most recent start tag's name, as written
  bool startTagOpen_ = false;
  bool resourcesCanvasOpen_ = false;
  bool contentCut_ = false;
  bool emptyContentBox_ = false;
  std::u16string contentBoxText_;
  int depth_ = 0;
  CHeapWideString rootName_;    // the FixedPage's qualified name
  CHeapWideString rootPrefix_;  // its prefix with the colon, or empty
  CHeapWideString rootNamespace_;  // its namespace URI
  CPageDecoration* watermark_ = nullptr;
  CPageDecoration* headerFooter_ = nullptr;
  CPageScaler* scaler_ = nullptr;
  float imageableX_ = 0;
  float imageableY_ = 0;
  float imageableWidth_ = 0;
  float imageableHeight_ = 0;
};
