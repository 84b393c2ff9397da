// The XML DOM (DOMDocument60) and SAX reader (SAXXMLReader60) of MSXML 6.
//
// Only the methods that this system calls are declared; the method names and
// parameter orders are MSXML's. The interfaces derive from IUnknown directly:
// nothing here is scripted, so IDispatch is left out, and the vtable layout
// therefore differs from the real interfaces (only source compatibility
// matters on this platform).
#pragma once

#include "objbase.h"

DEFINE_GUID_CONSTANT(CLSID_DOMDocument60, 0x88D96A05, 0xF192, 0x11D4, 0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5);
DEFINE_GUID_CONSTANT(CLSID_SAXXMLReader60, 0x88D96A0C, 0xF192, 0x11D4, 0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5);

DEFINE_GUID_CONSTANT(IID_IXMLDOMNode, 0x2933BF80, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
DEFINE_GUID_CONSTANT(IID_IXMLDOMDocument, 0x2933BF81, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
DEFINE_GUID_CONSTANT(IID_IXMLDOMNodeList, 0x2933BF82, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
DEFINE_GUID_CONSTANT(IID_IXMLDOMNamedNodeMap, 0x2933BF83, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E,
                     0x60);
DEFINE_GUID_CONSTANT(IID_IXMLDOMCharacterData, 0x2933BF84, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E,
                     0x60);
DEFINE_GUID_CONSTANT(IID_IXMLDOMAttribute, 0x2933BF85, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
DEFINE_GUID_CONSTANT(IID_IXMLDOMElement, 0x2933BF86, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
DEFINE_GUID_CONSTANT(IID_IXMLDOMText, 0x2933BF87, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);
DEFINE_GUID_CONSTANT(IID_IXMLDOMDocument2, 0x2933BF95, 0x7B36, 0x11D2, 0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60);

DEFINE_GUID_CONSTANT(IID_ISAXXMLReader, 0xA4F96ED0, 0xF829, 0x476E, 0x81, 0xC0, 0xCD, 0xC7, 0xBD, 0x2A, 0x08, 0x02);
DEFINE_GUID_CONSTANT(IID_ISAXContentHandler, 0x1545CDFA, 0x9E4E, 0x4497, 0xA8, 0xA4, 0x2B, 0xF7, 0xD0, 0x11, 0x2C,
                     0x44);
DEFINE_GUID_CONSTANT(IID_ISAXAttributes, 0xF078ABE1, 0x45D2, 0x4832, 0x91, 0xEA, 0x44, 0x66, 0xCE, 0x2F, 0x25, 0xC9);
DEFINE_GUID_CONSTANT(IID_ISAXLocator, 0x9B7E472A, 0x0DE4, 0x4640, 0xBF, 0xF3, 0x84, 0xD3, 0x8A, 0x05, 0x1C, 0x31);

enum DOMNodeType : INT {
  NODE_INVALID = 0,
  NODE_ELEMENT = 1,
  NODE_ATTRIBUTE = 2,
  NODE_TEXT = 3,
  NODE_CDATA_SECTION = 4,
  NODE_ENTITY_REFERENCE = 5,
  NODE_ENTITY = 6,
  NODE_PROCESSING_INSTRUCTION = 7,
  NODE_COMMENT = 8,
  NODE_DOCUMENT = 9,
  NODE_DOCUMENT_TYPE = 10,
  NODE_DOCUMENT_FRAGMENT = 11,
  NODE_NOTATION = 12,
};

// A document that is not well-formed makes load and loadXML answer S_FALSE
// with VARIANT_FALSE, and the SAX reader's parse answer E_FAIL.

struct IXMLDOMDocument;
struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;
struct IXMLDOMElement;
struct IXMLDOMAttribute;
struct IXMLDOMText;

struct IXMLDOMNode : IUnknown {
  virtual HRESULT get_nodeName(BSTR* name) = 0;
  virtual HRESULT get_nodeValue(VARIANT* value) = 0;
  virtual HRESULT put_nodeValue(VARIANT value) = 0;
  virtual HRESULT get_nodeType(DOMNodeType* type) = 0;
  virtual HRESULT get_parentNode(IXMLDOMNode** parent) = 0;
  virtual HRESULT get_childNodes(IXMLDOMNodeList** childList) = 0;
  virtual HRESULT get_firstChild(IXMLDOMNode** firstChild) = 0;
  virtual HRESULT get_lastChild(IXMLDOMNode** lastChild) = 0;
  virtual HRESULT get_previousSibling(IXMLDOMNode** previousSibling) = 0;
  virtual HRESULT get_nextSibling(IXMLDOMNode** nextSibling) = 0;
  virtual HRESULT get_attributes(IXMLDOMNamedNodeMap** attributeMap) = 0;
  virtual HRESULT insertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** outNewChild) = 0;
  virtual HRESULT removeChild(IXMLDOMNode* childNode, IXMLDOMNode** oldChild) = 0;
  virtual HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) = 0;
  virtual HRESULT hasChildNodes(VARIANT_BOOL* hasChild) = 0;
  virtual HRESULT get_ownerDocument(IXMLDOMDocument** DOMDocument) = 0;
  virtual HRESULT cloneNode(VARIANT_BOOL deep, IXMLDOMNode** cloneRoot) = 0;
  virtual HRESULT get_text(BSTR* text) = 0;
  virtual HRESULT put_text(BSTR text) = 0;
  virtual HRESULT get_xml(BSTR* xmlString) = 0;
  virtual HRESULT selectNodes(BSTR queryString, IXMLDOMNodeList** resultList) = 0;
  virtual HRESULT selectSingleNode(BSTR queryString, IXMLDOMNode** resultNode) = 0;
  virtual HRESULT get_namespaceURI(BSTR* namespaceURI) = 0;
  virtual HRESULT get_prefix(BSTR* prefixString) = 0;
  virtual HRESULT get_baseName(BSTR* nameString) = 0;

 protected:
  ~IXMLDOMNode() = default;
};

struct IXMLDOMNodeList : IUnknown {
  virtual HRESULT get_item(LONG index, IXMLDOMNode** listItem) = 0;
  virtual HRESULT get_length(LONG* listLength) = 0;
  virtual HRESULT nextNode(IXMLDOMNode** nextItem) = 0;
  virtual HRESULT reset() = 0;

 protected:
  ~IXMLDOMNodeList() = default;
};

struct IXMLDOMNamedNodeMap : IUnknown {
  virtual HRESULT getNamedItem(BSTR name, IXMLDOMNode** namedItem) = 0;
  virtual HRESULT get_item(LONG index, IXMLDOMNode** listItem) = 0;
  virtual HRESULT get_length(LONG* listLength) = 0;
  virtual HRESULT getQualifiedItem(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** qualifiedItem) = 0;
  virtual HRESULT nextNode(IXMLDOMNode** nextItem) = 0;
  virtual HRESULT reset() = 0;

 protected:
  ~IXMLDOMNamedNodeMap() = default;
};

struct IXMLDOMDocument : IXMLDOMNode {
  virtual HRESULT get_documentElement(IXMLDOMElement** DOMElement) = 0;
  virtual HRESULT createElement(BSTR tagName, IXMLDOMElement** element) = 0;
  virtual HRESULT createTextNode(BSTR data, IXMLDOMText** text) = 0;
  virtual HRESULT createAttribute(BSTR name, IXMLDOMAttribute** attribute) = 0;
  virtual HRESULT createNode(VARIANT Type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) = 0;
  virtual HRESULT load(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) = 0;
  virtual HRESULT loadXML(BSTR bstrXML, VARIANT_BOOL* isSuccessful) = 0;
  virtual HRESULT get_preserveWhiteSpace(VARIANT_BOOL* isPreserving) = 0;
  virtual HRESULT put_preserveWhiteSpace(VARIANT_BOOL isPreserving) = 0;

 protected:
  ~IXMLDOMDocument() = default;
};

struct IXMLDOMDocument2 : IXMLDOMDocument {
  virtual HRESULT setProperty(BSTR name, VARIANT value) = 0;
  virtual HRESULT getProperty(BSTR name, VARIANT* value) = 0;

 protected:
  ~IXMLDOMDocument2() = default;
};

struct IXMLDOMAttribute : IXMLDOMNode {
  virtual HRESULT get_name(BSTR* attributeName) = 0;
  virtual HRESULT get_value(VARIANT* attributeValue) = 0;
  virtual HRESULT put_value(VARIANT attributeValue) = 0;

 protected:
  ~IXMLDOMAttribute() = default;
};

struct IXMLDOMElement : IXMLDOMNode {
  virtual HRESULT get_tagName(BSTR* tagName) = 0;
  virtual HRESULT getAttribute(BSTR name, VARIANT* value) = 0;
  virtual HRESULT setAttribute(BSTR name, VARIANT value) = 0;
  virtual HRESULT removeAttribute(BSTR name) = 0;
  virtual HRESULT getAttributeNode(BSTR name, IXMLDOMAttribute** attributeNode) = 0;
  virtual HRESULT setAttributeNode(IXMLDOMAttribute* DOMAttribute, IXMLDOMAttribute** attributeNode) = 0;

 protected:
  ~IXMLDOMElement() = default;
};

struct IXMLDOMCharacterData : IXMLDOMNode {
  virtual HRESULT get_data(BSTR* data) = 0;
  virtual HRESULT put_data(BSTR data) = 0;
  virtual HRESULT get_length(LONG* dataLength) = 0;

 protected:
  ~IXMLDOMCharacterData() = default;
};

struct IXMLDOMText : IXMLDOMCharacterData {
 protected:
  ~IXMLDOMText() = default;
};

// SAX. Strings are (pointer, length) pairs that are not zero-terminated and
// stay valid only for the duration of the call.
struct ISAXLocator : IUnknown {
  virtual HRESULT getColumnNumber(int* pnColumn) = 0;
  virtual HRESULT getLineNumber(int* pnLine) = 0;
  virtual HRESULT getPublicId(const WCHAR** ppwchPublicId) = 0;
  virtual HRESULT getSystemId(const WCHAR** ppwchSystemId) = 0;

 protected:
  ~ISAXLocator() = default;
};

struct ISAXAttributes : IUnknown {
  virtual HRESULT getLength(int* pnLength) = 0;
  virtual HRESULT getURI(int nIndex, const WCHAR** ppwchUri, int* pcchUri) = 0;
  virtual HRESULT getLocalName(int nIndex, const WCHAR** ppwchLocalName, int* pcchLocalName) = 0;
  virtual HRESULT getQName(int nIndex, const WCHAR** ppwchQName, int* pcchQName) = 0;
  virtual HRESULT getName(int nIndex, const WCHAR** ppwchUri, int* pcchUri, const WCHAR** ppwchLocalName,
                          int* pcchLocalName, const WCHAR** ppwchQName, int* pcchQName) = 0;
  virtual HRESULT getIndexFromName(const WCHAR* pwchUri, int cchUri, const WCHAR* pwchLocalName, int cchLocalName,
                                   int* pnIndex) = 0;
  virtual HRESULT getIndexFromQName(const WCHAR* pwchQName, int cchQName, int* pnIndex) = 0;
  virtual HRESULT getType(int nIndex, const WCHAR** ppwchType, int* pcchType) = 0;
  virtual HRESULT getTypeFromName(const WCHAR* pwchUri, int cchUri, const WCHAR* pwchLocalName, int cchLocalName,
                                  const WCHAR** ppwchType, int* pcchType) = 0;
  virtual HRESULT getTypeFromQName(const WCHAR* pwchQName, int cchQName, const WCHAR** ppwchType, int* pcchType) = 0;
  virtual HRESULT getValue(int nIndex, const WCHAR** ppwchValue, int* pcchValue) = 0;
  virtual HRESULT getValueFromName(const WCHAR* pwchUri, int cchUri, const WCHAR* pwchLocalName, int cchLocalName,
                                   const WCHAR** ppwchValue, int* pcchValue) = 0;
  virtual HRESULT getValueFromQName(const WCHAR* pwchQName, int cchQName, const WCHAR** ppwchValue,
                                    int* pcchValue) = 0;

 protected:
  ~ISAXAttributes() = default;
};

struct ISAXContentHandler : IUnknown {
  virtual HRESULT putDocumentLocator(ISAXLocator* pLocator) = 0;
  virtual HRESULT startDocument() = 0;
  virtual HRESULT endDocument() = 0;
  virtual HRESULT startPrefixMapping(const WCHAR* pwchPrefix, int cchPrefix, const WCHAR* pwchUri, int cchUri) = 0;
  virtual HRESULT endPrefixMapping(const WCHAR* pwchPrefix, int cchPrefix) = 0;
  virtual HRESULT startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                               int cchLocalName, const WCHAR* pwchQName, int cchQName,
                               ISAXAttributes* pAttributes) = 0;
  virtual HRESULT endElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                             int cchLocalName, const WCHAR* pwchQName, int cchQName) = 0;
  virtual HRESULT characters(const WCHAR* pwchChars, int cchChars) = 0;
  virtual HRESULT ignorableWhitespace(const WCHAR* pwchChars, int cchChars) = 0;
  virtual HRESULT processingInstruction(const WCHAR* pwchTarget, int cchTarget, const WCHAR* pwchData,
                                        int cchData) = 0;
  virtual HRESULT skippedEntity(const WCHAR* pwchName, int cchName) = 0;

 protected:
  ~ISAXContentHandler() = default;
};

struct ISAXXMLReader : IUnknown {
  virtual HRESULT getContentHandler(ISAXContentHandler** ppContentHandler) = 0;
  virtual HRESULT putContentHandler(ISAXContentHandler* pContentHandler) = 0;
  // varInput holds an ISequentialStream or IStream (VT_UNKNOWN), or the
  // document text itself (VT_BSTR).
  virtual HRESULT parse(VARIANT varInput) = 0;

 protected:
  ~ISAXXMLReader() = default;
};

DECLARE_INTERFACE_ID(IXMLDOMNode, IID_IXMLDOMNode);
DECLARE_INTERFACE_ID(IXMLDOMNodeList, IID_IXMLDOMNodeList);
DECLARE_INTERFACE_ID(IXMLDOMNamedNodeMap, IID_IXMLDOMNamedNodeMap);
DECLARE_INTERFACE_ID(IXMLDOMDocument, IID_IXMLDOMDocument);
DECLARE_INTERFACE_ID(IXMLDOMDocument2, IID_IXMLDOMDocument2);
DECLARE_INTERFACE_ID(IXMLDOMAttribute, IID_IXMLDOMAttribute);
DECLARE_INTERFACE_ID(IXMLDOMElement, IID_IXMLDOMElement);
DECLARE_INTERFACE_ID(IXMLDOMCharacterData, IID_IXMLDOMCharacterData);
DECLARE_INTERFACE_ID(IXMLDOMText, IID_IXMLDOMText);
DECLARE_INTERFACE_ID(ISAXLocator, IID_ISAXLocator);
DECLARE_INTERFACE_ID(ISAXAttributes, IID_ISAXAttributes);
DECLARE_INTERFACE_ID(ISAXContentHandler, IID_ISAXContentHandler);
DECLARE_INTERFACE_ID(ISAXXMLReader, IID_ISAXXMLReader);
