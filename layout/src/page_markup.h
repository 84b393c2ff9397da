// The two rewriters of source page markup: CPageEmbedderHandler writes a page
// into an open N-up or poster sheet as a Canvas carrying the page's placement;
// CPageWrapperHandler rewrites a page that stands alone on its sheet in place,
// with a Canvas that carries the placement around its content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <windows.h>

#include <fw/markup_writer.h>

class CPlacementBase;

// Shared state of the two rewriters.
class CPageMarkupHandler : public CSaxMarkupWriter {
 public:
  ~CPageMarkupHandler() override;

 protected:
  CPageMarkupHandler(IPrintWriteStream* writeStream, CPlacementBase* placement, HRESULT missingArgument);

  // An element starting or ending: whether it is the page root, and the
  // name to write for it. Only the document element is the root, when it is
  // a FixedPage of a fixed-page namespace, whatever its prefix; the root's
  // own "FixedPage.Resources" becomes "Canvas.Resources" under its prefix
  // (the page's resources move into a Canvas, whose resources they must then
  // be). Enter counts the element open, Leave counts it closed.
  // The name is prefix then rest, views of the reader's strings or of
  // constants, valid for the event.
  struct ElementInfo {
    std::u16string_view prefix;
    std::u16string_view rest;
    bool isRoot = false;
  };
  ElementInfo Enter(const WCHAR* namespaceUri, int namespaceLength, const WCHAR* localName, int localLength,
                    const WCHAR* qualifiedName, int qualifiedLength);
  ElementInfo Leave(const WCHAR* namespaceUri, int namespaceLength, const WCHAR* localName, int localLength,
                    const WCHAR* qualifiedName, int qualifiedLength);
  static float ParseLength(const WCHAR* value, int length);
  // Closes the element: "/>" while its start tag is still open, else its end
  // tag; either way no start tag is open afterwards. Puts the markup
  // straight into the output buffer, inside PutEventMarkup.
  void PutEndTag(const ElementInfo& element);
  // Records the element whose start tag was written last.
  void SetCurrentElement(const ElementInfo& element) {
    currentElement.assign(element.prefix);
    currentElement.append(element.rest);
  }

  std::u16string currentElement;
  bool startTagOpen = false;
  CPlacementBase* placement = nullptr;  // borrowed: the composer keeps it alive
  std::u16string rootPrefix;            // "p:" for a root written "p:FixedPage"

 private:
  ElementInfo Describe(std::u16string_view namespaceUri, std::u16string_view localName,
                       std::u16string_view qualifiedName, int depth) const;

  int depth_ = 0;  // elements open
  bool rootIsPage_ = false;
  bool pageResourcesSeen_ = false;  // a FixedPage.Resources was met
};

class CPageEmbedderHandler : public CPageMarkupHandler {
 public:
  // Throws CXDException(E_PENDING) without a stream or placement. URI-valued
  // attributes are made absolute against sourcePageUri, the part the markup
  // comes from.
  CPageEmbedderHandler(IPrintWriteStream* writeStream, CPlacementBase* placement, std::u16string sourcePageUri);

  HRESULT startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                       int cchLocalName, const WCHAR* pwchQName, int cchQName, ISAXAttributes* pAttributes) override;
  HRESULT endElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                     int cchLocalName, const WCHAR* pwchQName, int cchQName) override;

  // The Width and Height of the page embedded, once its root was read;
  // empty where the root gives none.
  std::optional<float> PageWidth() const { return pageWidth_; }
  std::optional<float> PageHeight() const { return pageHeight_; }

 private:
  std::u16string sourcePageUri_;
  std::optional<float> pageWidth_;
  std::optional<float> pageHeight_;
};

class CPageWrapperHandler : public CPageMarkupHandler {
 public:
  // Throws CXDException(E_POINTER) without a stream or placement.
  CPageWrapperHandler(IPrintWriteStream* writeStream, CPlacementBase* placement);

  HRESULT startDocument() override;
  HRESULT startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                       int cchLocalName, const WCHAR* pwchQName, int cchQName, ISAXAttributes* pAttributes) override;
  HRESULT endElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                     int cchLocalName, const WCHAR* pwchQName, int cchQName) override;

 private:
  bool canvasOpen_ = false;
};
