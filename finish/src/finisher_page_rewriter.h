// CFinisherPageRewriter: rewrites one fixed page while the SAX reader parses
// its markup. Elements and attributes are copied (character data is not,
// fixed pages have none that matters); on the FixedPage root the size and
// the BleedBox and ContentBox are turned for transverse media and mapped
// through the page transform, the content is wrapped in a Canvas whose
// RenderTransform turns and mirrors it and in a Canvas clipping it to the
// imageable area, and cut marks are drawn around that area.
//
// Shape of a rewritten page: the XML declaration, the root start tag with its
// copied attributes followed by Width, Height, BleedBox and ContentBox, the
// transform Canvas, the clip Canvas, the content with "Canvas.Resources" for
// "FixedPage.Resources", the end of the clip Canvas, the cut-mark Path, the
// end of the transform Canvas, the root end tag.
//
// Error policy: an attribute the reader cannot report is skipped; a failure
// while building the text of an event is returned to the reader, which stops
// the parse, and nothing of that event is written. A root whose size or boxes
// do not come out as finite numbers fails with E_INVALIDARG.
#pragma once

#include <string>
#include <string_view>

#include <windows.h>

#include <fw/markup_writer.h>
#include <fw/strings.h>

#include "finisher_page_settings.h"

class CFinisherPageRewriter : public CSaxMarkupWriter {
 public:
  // Throws CXDException(E_POINTER) for a NULL stream. The settings are
  // borrowed and must outlive the rewriter.
  CFinisherPageRewriter(IPrintWriteStream* writeStream, const CFinisherPageSettings& settings);
  ~CFinisherPageRewriter() override = default;

  HRESULT startDocument() override;
  HRESULT startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                       int cchLocalName, const WCHAR* pwchQName, int cchQName, ISAXAttributes* pAttributes) override;
  HRESULT endElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                     int cchLocalName, const WCHAR* pwchQName, int cchQName) override;

 private:
  // Both put the event's markup straight into the output buffer.
  void BuildStartTag(std::u16string_view uri, const WCHAR* localName, int localLength, const WCHAR* qName,
                     int qLength, ISAXAttributes* attributes);
  void BuildEndTag(std::u16string_view uri, const WCHAR* localName, int localLength, const WCHAR* qName, int qLength);
  // Whether the element at this depth is the page's own resources element
  // (a child of the root, in a page namespace or the root's), which moves
  // into the transform Canvas as "Canvas.Resources".
  bool IsPageResources(int depth, std::u16string_view uri, const WCHAR* localName, int localLength) const;
  void PutRootEnd();

  // The last start tag written is still waiting for its ">".
  bool startTagOpen_ = false;
  bool transformOpen_ = false;
  bool clipOpen_ = false;
  // Elements open around the next event; the root is at depth 0.
  int depth_ = 0;
  // The document element is a FixedPage, in this namespace.
  bool rootIsFixedPage_ = false;
  bool pageResourcesSeen_ = false;  // a FixedPage.Resources was met
  std::u16string rootNamespace_;
  // The root's prefix with its colon, or empty: the Canvases and the Path
  // added to the page are written in the root's namespace.
  CHeapWideString rootPrefix_;
  const CFinisherPageSettings& settings_;
};
