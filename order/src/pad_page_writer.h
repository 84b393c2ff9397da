// CPadPageWriter: writes a blank page from a source page's markup. Of the
// source it keeps only the root FixedPage start tag with its attributes, in
// the reader's order, and closes it at once: the XML declaration and one
// empty FixedPage element, nothing else.
#pragma once

#include <fw/markup_writer.h>

class CPadPageWriter : public CSaxMarkupWriter {
 public:
  // Throws CXDException(E_POINTER) for a NULL stream.
  explicit CPadPageWriter(IPrintWriteStream* writeStream);

  HRESULT startDocument() override;
  // Acts on the root element when its local name is "FixedPage", whatever
  // its prefix: writes its qualified name and every attribute (values
  // escaped) as one empty element. Every other element writes nothing.
  HRESULT startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                       int cchLocalName, const WCHAR* pwchQName, int cchQName, ISAXAttributes* pAttributes) override;

 private:
  HRESULT WriteEmptyFixedPage(const WCHAR* qualifiedName, int qualifiedNameLength, ISAXAttributes* attributes);

  bool sawRoot_ = false;
};
