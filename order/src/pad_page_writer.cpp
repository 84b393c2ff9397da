#include "pad_page_writer.h"

#include <fw/exception.h>

#include <string_view>

namespace {

IPrintWriteStream* RequireStream(IPrintWriteStream* stream) {
  if (stream == nullptr) throw CXDException(E_POINTER);
  return stream;
}

}  // namespace

CPadPageWriter::CPadPageWriter(IPrintWriteStream* writeStream) : CSaxMarkupWriter(RequireStream(writeStream)) {}

HRESULT CPadPageWriter::startDocument() { return WriteXmlDeclaration(); }

HRESULT CPadPageWriter::startElement(const WCHAR*, int, const WCHAR* pwchLocalName, int cchLocalName,
                                     const WCHAR* pwchQName, int cchQName, ISAXAttributes* pAttributes) {
  // Only the root is written, so the page stays well-formed whatever the
  // source holds below it: a FixedPage further down may use prefixes that
  // only its ancestors declare.
  if (sawRoot_) return S_OK;
  sawRoot_ = true;
  if (Counted(pwchLocalName, cchLocalName) != u"FixedPage") return S_OK;
  return WriteEmptyFixedPage(pwchQName, cchQName, pAttributes);
}

HRESULT CPadPageWriter::WriteEmptyFixedPage(const WCHAR* qualifiedName, int qualifiedNameLength,
                                            ISAXAttributes* attributes) {
  if (qualifiedName == nullptr || qualifiedNameLength <= 0) return E_INVALIDARG;
  return HResultFromBody([&]() -> HRESULT {
    // The whole start tag is built first, so a failure while reading the
    // attributes writes nothing of the element.
    CHeapWideString& tag = ElementMarkup();
    tag.Append(u"<");
    tag.Append(qualifiedName, static_cast<size_t>(qualifiedNameLength));
    int count = 0;
    if (attributes != nullptr) {
      HRESULT hr = attributes->getLength(&count);
      if (FAILED(hr)) return hr;
    }
    for (int i = 0; i < count; ++i) {
      const WCHAR* name = nullptr;
      int nameLength = 0;
      const WCHAR* value = nullptr;
      int valueLength = 0;
      HRESULT hr = attributes->getQName(i, &name, &nameLength);
      if (SUCCEEDED(hr)) hr = attributes->getValue(i, &value, &valueLength);
      if (FAILED(hr)) return hr;
      if (name == nullptr || nameLength <= 0) return E_FAIL;
      AppendAttribute(tag, name, nameLength, value, valueLength);
    }
    tag.Append(u"/>");
    return Write(tag.GetText(), static_cast<size_t>(tag.GetLength()));
  });
}
