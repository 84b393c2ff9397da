// CPrintSchemaDocument: one print ticket or print capabilities DOM with the
// namespace prefixes its root element declares, the lookups that find
// features, options, properties and parameters, and the operations that
// create and delete Print Schema elements. Every query carries the
// document's own framework prefix, and every compared name the document's
// own keywords or private prefix, so documents read the same whatever
// prefixes they use.
//
// Every name the creators write resolves: a keywords, XML Schema instance,
// XML Schema or private namespace that the root does not declare gets a
// prefix of its own when the document is opened (psk, xsi, xsd, or the
// first free ns0000-style one), which the first element written with it
// declares on the root. Reading never changes the document; a name without
// a prefix is never taken for a keyword or a private name.
//
// Absence: the lower-level lookups (SelectSingleNode, GetAttribute,
// GetNodeValue, GetRootElement, FindNamespacePrefix) report a missing node or
// value as S_FALSE; the named lookups report it as HRESULT_ERROR_NOT_FOUND
// (0x80070490), on which the feature readers keep their defaults.
#pragma once

#include <windows.h>

#include <msxml6.h>

#include <string>
#include <vector>

#include "fw/strings.h"

inline constexpr WCHAR kPrintSchemaFrameworkUri[] =
    u"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
inline constexpr WCHAR kPrintSchemaKeywordsUri[] =
    u"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords";
inline constexpr WCHAR kXmlSchemaInstanceUri[] = u"http://www.w3.org/2001/XMLSchema-instance";
inline constexpr WCHAR kXmlSchemaUri[] = u"http://www.w3.org/2001/XMLSchema";

class CPrintSchemaDocument {
 public:
  // Throws CXDException: E_PENDING for a NULL DOM, E_FAIL when the root
  // element cannot be found or does not declare the framework namespace
  // under a prefix, or the DOM's failure.
  CPrintSchemaDocument(const WCHAR* rootName, const WCHAR* privateNamespaceUri, IXMLDOMDocument2* dom);
  virtual ~CPrintSchemaDocument();
  CPrintSchemaDocument(const CPrintSchemaDocument&) = delete;
  CPrintSchemaDocument& operator=(const CPrintSchemaDocument&) = delete;

  // The prefixes, each with its colon: the one the root declares, or the
  // one reserved for a namespace it lacks. The private prefix is empty
  // only without a private namespace URI. Names are written with them;
  // while the root does not declare the keywords or the private namespace,
  // a lookup of a name under its prefix finds the bare name, so that a
  // ticket written without the namespace is read by its bare names.
  const WCHAR* GetXsdPrefix() { return xsdPrefix_.GetText(); }
  const WCHAR* GetXsiPrefix() { return xsiPrefix_.GetText(); }
  const WCHAR* GetFrameworkPrefix() { return frameworkPrefix_.GetText(); }
  const WCHAR* GetKeywordsPrefix() { return keywordsPrefix_.GetText(); }
  const WCHAR* GetPrivatePrefix() { return privatePrefix_.GetText(); }
  BOOL IsCapabilities() const { return isCapabilities_; }
  IXMLDOMDocument2* GetDom() const { return dom_; }

  // Lookups.
  HRESULT SelectSingleNode(const WCHAR* query, IXMLDOMNode** node);
  HRESULT SelectNodes(const WCHAR* query, IXMLDOMNodeList** nodes);
  HRESULT NodeExists(const WCHAR* query);
  HRESULT FeatureExists(const WCHAR* featureName);
  HRESULT GetAttribute(IXMLDOMNode* node, const WCHAR* attributeName, BSTR* value);
  HRESULT GetNodeValue(const WCHAR* query, BSTR* value);
  HRESULT GetValueString(const WCHAR* query, BSTR* value);
  HRESULT GetValueInteger(const WCHAR* query, LONG* value);
  HRESULT GetSelectedOptionName(const WCHAR* namePrefix, const WCHAR* featureName, BSTR* optionName,
                                BOOL* isPrivate = nullptr);
  HRESULT GetSubFeatureOptionName(const WCHAR* outerPrefix, const WCHAR* outerName, const WCHAR* innerPrefix,
                                  const WCHAR* innerName, BSTR* optionName, BOOL* isPrivate = nullptr);
  HRESULT GetScoredPropertyString(const WCHAR* featureName, const WCHAR* propertyName, BSTR* value);
  HRESULT GetScoredPropertyInteger(const WCHAR* featureName, const WCHAR* propertyName, LONG* value);
  HRESULT StripKeywordPrefix(BSTR* name, BOOL* isPrivate = nullptr);
  HRESULT GetRootElement(IXMLDOMNode** root);
  HRESULT FindNamespacePrefix(const WCHAR* namespaceUri, BSTR* prefix);

  // Building blocks of the editors.
  HRESULT CreateElement(const WCHAR* qualifiedName, const WCHAR* namespaceUri, IXMLDOMElement** element);
  HRESULT SetAttribute(IXMLDOMElement* element, const WCHAR* qualifiedName, const WCHAR* namespaceUri,
                       const WCHAR* value);
  HRESULT RemoveNode(IXMLDOMNode* node);

  // Creators: new elements with the document's prefixes, not attached to
  // the tree. Flags choose the private prefix (non-zero) or the keywords
  // prefix (0).
  HRESULT CreateFeature(const WCHAR* namePrefix, const WCHAR* name, IXMLDOMElement** feature);
  HRESULT CreateFeatureAndOption(BOOL isPrivate, const WCHAR* name, IXMLDOMElement** feature,
                                 IXMLDOMElement** option);
  HRESULT CreateFeatureWithOption(BOOL featureIsPrivate, const WCHAR* featureName, BOOL optionIsPrivate,
                                  const WCHAR* optionName, IXMLDOMElement** feature, IXMLDOMElement** option);
  HRESULT CreateOption(const WCHAR* namePrefix, const WCHAR* name, IXMLDOMElement** option);
  HRESULT CreateProperty(const WCHAR* namePrefix, const WCHAR* name, IXMLDOMElement** property);
  HRESULT CreateValueProperty(const WCHAR* namePrefix, const WCHAR* name, const WCHAR* type, const WCHAR* value,
                              IXMLDOMElement** property);
  HRESULT CreateIntegerProperty(const WCHAR* namePrefix, const WCHAR* name, LONG value, IXMLDOMElement** property);
  HRESULT CreateScoredProperty(const WCHAR* namePrefix, const WCHAR* name, IXMLDOMElement** property);
  HRESULT CreateValueScoredProperty(const WCHAR* namePrefix, const WCHAR* name, const WCHAR* type,
                                    const WCHAR* value, IXMLDOMElement** property);
  HRESULT CreateStringScoredProperty(const WCHAR* namePrefix, const WCHAR* name, const WCHAR* value,
                                     IXMLDOMElement** property);
  HRESULT CreateIntegerScoredProperty(const WCHAR* namePrefix, const WCHAR* name, LONG value,
                                      IXMLDOMElement** property);
  HRESULT CreateScoredPropertyWithChild(const WCHAR* namePrefix, const WCHAR* name, IXMLDOMNode* child,
                                        IXMLDOMElement** property);
  HRESULT CreateParameter(const WCHAR* namePrefix, const WCHAR* name, const WCHAR* type, const WCHAR* value,
                          IXMLDOMElement** parameterRef, IXMLDOMElement** parameterInit);
  HRESULT CreateIntegerParameter(const WCHAR* name, LONG value, IXMLDOMElement** parameterRef,
                                 IXMLDOMElement** parameterInit);
  HRESULT CreatePrivateIntegerParameterInit(const WCHAR* name, LONG value, IXMLDOMElement** parameterInit);

  // Deleters; S_FALSE when nothing matches.
  HRESULT DeleteFeature(const WCHAR* name);
  HRESULT DeletePrivateFeature(const WCHAR* name);
  HRESULT DeletePrivateProperty(const WCHAR* name);
  HRESULT DeleteParameterInit(const WCHAR* name);
  HRESULT DeletePrivateParameterInit(const WCHAR* name);
  HRESULT RemoveReferencedParameterInits(IXMLDOMNodeList* parameterRefs, IXMLDOMNodeList* parameterInits);

 private:
  HRESULT DeleteFeatureWithPrefix(const WCHAR* namePrefix, const WCHAR* name);
  HRESULT DeleteFirst(const WCHAR* query);
  HRESULT CreateNamed(const WCHAR* localName, const WCHAR* namePrefix, const WCHAR* name, IXMLDOMElement** element);
  HRESULT CreateValue(const WCHAR* type, const WCHAR* text, IXMLDOMElement** value);
  HRESULT Construct(const WCHAR* rootName, const WCHAR* privateNamespaceUri);
  HRESULT ReserveMissingPrefixes(const WCHAR* privateNamespaceUri);
  HRESULT RootPrefixes(std::vector<std::u16string>* prefixes);
  // Declares on the root the namespace of a prefix that was reserved for
  // it; nothing for a prefix the root declares or any other text.
  HRESULT DeclarePrefix(const WCHAR* prefix);
  HRESULT SetSelectionNamespace(const WCHAR* prefix);
  HRESULT SetDomProperty(const WCHAR* name, const WCHAR* value);

  IXMLDOMDocument2* dom_ = nullptr;
  CHeapWideString rootName_;
  BOOL isCapabilities_ = FALSE;
  CHeapWideString xsdPrefix_;
  CHeapWideString xsiPrefix_;
  CHeapWideString frameworkPrefix_;
  CHeapWideString keywordsPrefix_;
  CHeapWideString privatePrefix_;
  // The query text as it runs: a name under the prefix reserved for the
  // keywords or private namespace, while the root does not declare it, is
  // matched as the bare name.
  std::u16string ReadingQuery(const WCHAR* query) const;

  // Prefixes reserved for namespaces the root does not declare yet (without
  // the colon), with their URIs; names marks the keywords and private
  // namespaces, whose names a lookup then matches bare.
  struct Pending {
    std::u16string prefix;
    std::u16string uri;
    bool names = false;
  };
  std::vector<Pending> pending_;
};

class CPrintTicketDocument : public CPrintSchemaDocument {
 public:
  CPrintTicketDocument(const WCHAR* privateNamespaceUri, IXMLDOMDocument2* dom)
      : CPrintSchemaDocument(u"PrintTicket", privateNamespaceUri, dom) {}
};

class CPrintCapabilitiesDocument : public CPrintSchemaDocument {
 public:
  CPrintCapabilitiesDocument(const WCHAR* privateNamespaceUri, IXMLDOMDocument2* dom)
      : CPrintSchemaDocument(u"PrintCapabilities", privateNamespaceUri, dom) {}
};
