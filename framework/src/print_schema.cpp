// CPrintSchemaDocument: construction (prefix discovery) and the lookups.
#include "fw/print_schema.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "fw/exception.h"
#include "fw/xpath_query.h"
#include "print_schema_internal.h"

namespace {

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Text content without surrounding white space, as the DOM reads the text of
// an element.
std::u16string Trimmed(const std::u16string& text) {
  size_t begin = 0;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

HRESULT NodeText(IXMLDOMNode* node, std::u16string* text) {
  CBstr value;
  const HRESULT hr = node->get_text(value.Out());
  if (FAILED(hr)) return hr;
  *text = Trimmed(value.Str());
  return S_OK;
}

// Replaces the string in *out by a copy of text.
void HandOut(BSTR* out, const std::u16string& text) {
  CBstr copy(text);
  SysFreeString(*out);
  *out = copy.Detach();
}

void EmptyOut(BSTR* out) {
  SysFreeString(*out);
  *out = nullptr;
}

}  // namespace

CPrintSchemaDocument::CPrintSchemaDocument(const WCHAR* rootName, const WCHAR* privateNamespaceUri,
                                           IXMLDOMDocument2* dom) {
  if (dom == nullptr) throw CXDException(E_PENDING);
  dom_ = dom;
  dom_->AddRef();
  const HRESULT hr = HResultFromBody([&] { return Construct(rootName, privateNamespaceUri); });
  if (FAILED(hr)) {
    dom_->Release();
    dom_ = nullptr;
    throw CXDException(hr);
  }
}

CPrintSchemaDocument::~CPrintSchemaDocument() {
  if (dom_ != nullptr) dom_->Release();
}

HRESULT CPrintSchemaDocument::Construct(const WCHAR* rootName, const WCHAR* privateNamespaceUri) {
  // Every string gets its block now, so the prefix accessors never allocate.
  rootName_.GetText();
  rootName_.Assign(rootName);
  for (CHeapWideString* prefix : {&xsdPrefix_, &xsiPrefix_, &frameworkPrefix_, &keywordsPrefix_, &privatePrefix_}) {
    prefix->GetText();
  }
  isCapabilities_ = rootName_.Equals(u"PrintCapabilities") ? TRUE : FALSE;

  HRESULT hr = SetDomProperty(u"SelectionLanguage", u"XPath");
  if (SUCCEEDED(hr)) hr = SetSelectionNamespace(u"psf");
  if (FAILED(hr)) return hr;

  struct Discovery {
    const WCHAR* uri;
    CHeapWideString* prefix;
  };
  const Discovery discoveries[] = {{kPrintSchemaFrameworkUri, &frameworkPrefix_},
                                   {kPrintSchemaKeywordsUri, &keywordsPrefix_},
                                   {kXmlSchemaInstanceUri, &xsiPrefix_},
                                   {kXmlSchemaUri, &xsdPrefix_},
                                   {privateNamespaceUri, &privatePrefix_}};
  for (const Discovery& discovery : discoveries) {
    // Without a private namespace URI the private prefix simply stays empty.
    if (IsEmptyText(discovery.uri)) continue;
    CBstr prefix;
    hr = FindNamespacePrefix(discovery.uri, prefix.Out());
    if (FAILED(hr)) return hr;
    if (hr == S_OK) discovery.prefix->Assign(prefix.Get());
  }

  // The framework prefix must be a real prefix: its name without the colon
  // is bound for every later query.
  const std::u16string framework(frameworkPrefix_.GetText());
  const size_t colon = framework.find(u':');
  if (colon == std::u16string::npos || colon == 0) return E_FAIL;
  hr = SetSelectionNamespace(framework.substr(0, colon).c_str());
  if (FAILED(hr)) return hr;
  return ReserveMissingPrefixes(privateNamespaceUri);
}

// A name is only ever written with a prefix its document declares. Each of
// the keywords, XML Schema instance, XML Schema and private namespaces that
// the root does not declare gets a prefix free on the root now: its usual
// one (psk, xsi, xsd) or the first free of ns0000, ns0001, ... The first
// element written with it declares it on the root (DeclarePrefix). Until
// then a lookup of a keywords or private name under it matches the bare
// name (ReadingQuery): a ticket without the namespace names its keywords
// and private names bare. A document that declares all of them is not
// searched for free prefixes.
HRESULT CPrintSchemaDocument::ReserveMissingPrefixes(const WCHAR* privateNamespaceUri) {
  struct Missing {
    const WCHAR* uri;
    CHeapWideString* prefix;
    const WCHAR* usual;
    bool names;
  };
  const Missing namespaces[] = {{kPrintSchemaKeywordsUri, &keywordsPrefix_, u"psk", true},
                                {kXmlSchemaInstanceUri, &xsiPrefix_, u"xsi", false},
                                {kXmlSchemaUri, &xsdPrefix_, u"xsd", false},
                                {privateNamespaceUri, &privatePrefix_, nullptr, true}};
  auto isMissing = [](const Missing& missing) {
    return !IsEmptyText(missing.uri) && IsEmptyText(missing.prefix->GetText());
  };
  if (std::none_of(std::begin(namespaces), std::end(namespaces), isMissing)) return S_OK;
  std::vector<std::u16string> taken;
  HRESULT hr = RootPrefixes(&taken);
  if (FAILED(hr)) return hr;
  auto isTaken = [&](const std::u16string& prefix) {
    return std::find(taken.begin(), taken.end(), prefix) != taken.end();
  };
  int number = 0;
  for (const Missing& missing : namespaces) {
    if (!isMissing(missing)) continue;
    std::u16string prefix = missing.usual != nullptr ? missing.usual : u"";
    while (prefix.empty() || isTaken(prefix)) {
      CHeapWideString made;
      made.Format(u"ns%04d", number++);
      prefix = made.GetText();
    }
    taken.push_back(prefix);
    missing.prefix->Assign((prefix + u":").c_str());
    pending_.push_back(Pending{prefix, missing.uri, missing.names});
  }
  return S_OK;
}

// Every prefix a declaration on the root binds (without its colon).
HRESULT CPrintSchemaDocument::RootPrefixes(std::vector<std::u16string>* prefixes) {
  CComPtr<IXMLDOMNode> root;
  HRESULT hr = GetRootElement(&root);
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  CComPtr<IXMLDOMNamedNodeMap> attributes;
  hr = root->get_attributes(&attributes);
  if (FAILED(hr) || attributes == nullptr) return hr;
  LONG count = 0;
  hr = attributes->get_length(&count);
  if (FAILED(hr)) return hr;
  constexpr std::u16string_view kXmlns = u"xmlns:";
  for (LONG i = 0; i < count; ++i) {
    CComPtr<IXMLDOMNode> attribute;
    hr = attributes->get_item(i, &attribute);
    if (FAILED(hr)) return hr;
    if (attribute == nullptr) continue;
    CBstr name;
    hr = attribute->get_nodeName(name.Out());
    if (FAILED(hr)) return hr;
    const std::u16string qualified = name.Str();
    if (qualified.size() > kXmlns.size() && qualified.compare(0, kXmlns.size(), kXmlns) == 0) {
      prefixes->push_back(qualified.substr(kXmlns.size()));
    }
  }
  return S_OK;
}

HRESULT CPrintSchemaDocument::DeclarePrefix(const WCHAR* prefix) {
  return HResultFromBody([&]() -> HRESULT {
    if (pending_.empty() || IsEmptyText(prefix)) return S_OK;
    std::u16string name(prefix);
    if (name.back() == u':') name.pop_back();
    auto found = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.prefix == name; });
    if (found == pending_.end()) return S_OK;
    CComPtr<IXMLDOMNode> rootNode;
    HRESULT hr = GetRootElement(&rootNode);
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    CComPtr<IXMLDOMElement> root;
    hr = rootNode->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&root));
    if (FAILED(hr)) return hr;
    VARIANT uri;
    VariantInit(&uri);
    uri.vt = VT_BSTR;
    uri.bstrVal = CBstr(found->uri).Detach();
    // Another document object over the same DOM may have declared it
    // already: the same binding is accepted, another one is not.
    hr = root->setAttribute(CBstr(u"xmlns:" + name).Get(), uri);
    VariantClear(&uri);
    if (FAILED(hr)) return hr;
    pending_.erase(found);
    return S_OK;
  });
}

HRESULT CPrintSchemaDocument::SetDomProperty(const WCHAR* name, const WCHAR* value) {
  CBstr nameText(name);
  VARIANT variant;
  VariantInit(&variant);
  variant.vt = VT_BSTR;
  variant.bstrVal = CBstr(value).Detach();
  const HRESULT hr = dom_->setProperty(nameText.Get(), variant);
  VariantClear(&variant);
  return hr;
}

HRESULT CPrintSchemaDocument::SetSelectionNamespace(const WCHAR* prefix) {
  return SetDomProperty(u"SelectionNamespaces",
                        (u"xmlns:" + WideText(prefix) + u"='" + kPrintSchemaFrameworkUri + u"'").c_str());
}

HRESULT CPrintSchemaDocument::FindNamespacePrefix(const WCHAR* namespaceUri, BSTR* prefix) {
  return HResultFromBody([&]() -> HRESULT {
    if (prefix == nullptr) return E_POINTER;
    if (IsEmptyText(namespaceUri)) return E_INVALIDARG;
    CComPtr<IXMLDOMNode> root;
    HRESULT hr = SelectSingleNode((u"//psf:" + WideText(rootName_.GetText())).c_str(), &root);
    if (hr != S_OK) return hr;
    CComPtr<IXMLDOMNamedNodeMap> attributes;
    hr = root->get_attributes(&attributes);
    if (FAILED(hr)) return hr;
    if (attributes == nullptr) return S_FALSE;
    LONG count = 0;
    hr = attributes->get_length(&count);
    if (FAILED(hr)) return hr;
    for (LONG i = 0; i < count; ++i) {
      CComPtr<IXMLDOMNode> attribute;
      hr = attributes->get_item(i, &attribute);
      if (FAILED(hr)) return hr;
      if (attribute == nullptr) continue;
      CBstr value;
      hr = attribute->get_text(value.Out());
      if (FAILED(hr)) return hr;
      if (value.Str() != namespaceUri) continue;
      CBstr name;
      hr = attribute->get_nodeName(name.Out());
      if (FAILED(hr)) return hr;
      const std::u16string qualified = name.Str();
      constexpr std::u16string_view kXmlns = u"xmlns:";
      if (qualified.size() <= kXmlns.size() || qualified.compare(0, kXmlns.size(), kXmlns) != 0) return E_FAIL;
      HandOut(prefix, qualified.substr(kXmlns.size()) + u":");
      return S_OK;
    }
    return S_FALSE;
  });
}

std::u16string CPrintSchemaDocument::ReadingQuery(const WCHAR* query) const {
  std::u16string text(query);
  for (const Pending& pending : pending_) {
    if (!pending.names) continue;
    // Names stand between quotation marks in every query text.
    const std::u16string qualified = u"\"" + pending.prefix + u":";
    for (size_t at = text.find(qualified); at != std::u16string::npos; at = text.find(qualified, at + 1)) {
      text.replace(at, qualified.size(), u"\"");
    }
  }
  return text;
}

HRESULT CPrintSchemaDocument::SelectSingleNode(const WCHAR* query, IXMLDOMNode** node) {
  return HResultFromBody([&]() -> HRESULT {
    if (node == nullptr) return E_POINTER;
    if (*node != nullptr) {
      (*node)->Release();
      *node = nullptr;
    }
    if (dom_ == nullptr) return E_PENDING;
    if (IsEmptyText(query)) return E_INVALIDARG;
    CBstr text(ReadingQuery(query));
    const HRESULT hr = dom_->selectSingleNode(text.Get(), node);
    if (SUCCEEDED(hr) && *node == nullptr) return S_FALSE;
    return hr;
  });
}

HRESULT CPrintSchemaDocument::SelectNodes(const WCHAR* query, IXMLDOMNodeList** nodes) {
  return HResultFromBody([&]() -> HRESULT {
    if (nodes == nullptr) return E_POINTER;
    if (IsEmptyText(query)) return E_FAIL;
    if (dom_ == nullptr) return E_PENDING;
    CBstr text(ReadingQuery(query));
    return dom_->selectNodes(text.Get(), nodes);
  });
}

HRESULT CPrintSchemaDocument::NodeExists(const WCHAR* query) {
  if (IsEmptyText(query)) return E_INVALIDARG;
  CComPtr<IXMLDOMNode> node;
  const HRESULT hr = SelectSingleNode(query, &node);
  if (hr == S_FALSE) return HRESULT_ERROR_NOT_FOUND;
  return hr;
}

HRESULT CPrintSchemaDocument::FeatureExists(const WCHAR* featureName) {
  return HResultFromBody([&]() -> HRESULT {
    if (IsEmptyText(featureName)) return E_INVALIDARG;
    CXPathQuery query(GetFrameworkPrefix());
    ThrowIfFailed(query.AddFeature(GetKeywordsPrefix(), featureName));
    return NodeExists(QueryText(query).c_str());
  });
}

HRESULT CPrintSchemaDocument::GetAttribute(IXMLDOMNode* node, const WCHAR* attributeName, BSTR* value) {
  return HResultFromBody([&]() -> HRESULT {
    if (node == nullptr || value == nullptr) return E_POINTER;
    if (IsEmptyText(attributeName)) return E_INVALIDARG;
    CComPtr<IXMLDOMElement> element;
    HRESULT hr = node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&element));
    if (FAILED(hr)) return hr;
    CBstr name(attributeName);
    VARIANT attribute;
    VariantInit(&attribute);
    hr = element->getAttribute(name.Get(), &attribute);
    if (FAILED(hr)) {
      VariantClear(&attribute);
      return hr;
    }
    if (attribute.vt != VT_BSTR) {
      VariantClear(&attribute);
      return S_FALSE;
    }
    SysFreeString(*value);
    *value = attribute.bstrVal;  // the variant's string is handed over
    return S_OK;
  });
}

HRESULT CPrintSchemaDocument::GetNodeValue(const WCHAR* query, BSTR* value) {
  return HResultFromBody([&]() -> HRESULT {
    if (value == nullptr) return E_POINTER;
    EmptyOut(value);
    if (IsEmptyText(query)) return E_INVALIDARG;
    CComPtr<IXMLDOMNode> node;
    HRESULT hr = SelectSingleNode(query, &node);
    if (hr != S_OK) return hr;

    const std::u16string framework(GetFrameworkPrefix());
    std::u16string text;
    CComPtr<IXMLDOMNode> valueNode;
    hr = node->selectSingleNode(CBstr(framework + u"Value").Get(), &valueNode);
    if (FAILED(hr)) return hr;
    if (valueNode != nullptr) {
      hr = NodeText(valueNode, &text);
      if (FAILED(hr)) return hr;
    } else {
      CComPtr<IXMLDOMNode> reference;
      hr = node->selectSingleNode(CBstr(framework + u"ParameterRef").Get(), &reference);
      if (FAILED(hr)) return hr;
      if (reference == nullptr) return S_FALSE;
      // A reference without a name refers to nothing.
      CBstr name;
      hr = GetAttribute(reference, u"name", name.Out());
      if (hr != S_OK) return hr;
      CComPtr<IXMLDOMNodeList> inits;
      hr = SelectNodes((u"//" + framework + u"ParameterInit").c_str(), &inits);
      if (FAILED(hr)) return hr;
      if (inits == nullptr) return S_FALSE;
      LONG count = 0;
      hr = inits->get_length(&count);
      if (FAILED(hr)) return hr;
      bool found = false;
      for (LONG i = 0; i < count && !found; ++i) {
        CComPtr<IXMLDOMNode> init;
        hr = inits->get_item(i, &init);
        if (FAILED(hr)) return hr;
        if (init == nullptr) continue;
        CBstr initName;
        hr = GetAttribute(init, u"name", initName.Out());
        if (FAILED(hr)) return hr;
        if (hr != S_OK || initName.Str() != name.Str()) continue;
        // The ParameterInit's text is its Value's text.
        hr = NodeText(init, &text);
        if (FAILED(hr)) return hr;
        found = true;
      }
      if (!found) return S_FALSE;
    }
    HandOut(value, text);
    return S_OK;
  });
}

HRESULT CPrintSchemaDocument::GetValueString(const WCHAR* query, BSTR* value) {
  return HResultFromBody([&]() -> HRESULT {
    if (value == nullptr) return E_POINTER;
    CBstr text;
    const HRESULT hr = GetNodeValue(query, text.Out());
    if (hr == S_FALSE) return HRESULT_ERROR_NOT_FOUND;
    if (hr != S_OK) return hr;
    HandOut(value, text.Str());
    return S_OK;
  });
}

HRESULT CPrintSchemaDocument::GetValueInteger(const WCHAR* query, LONG* value) {
  return HResultFromBody([&]() -> HRESULT {
    if (value == nullptr) return E_POINTER;
    CBstr text;
    const HRESULT hr = GetValueString(query, text.Out());
    if (FAILED(hr)) return hr;
    *value = _wtoi(text.Get() != nullptr ? text.Get() : u"");
    return hr;
  });
}

// The option name of the node the selected-option query found: its "name"
// attribute, or, when textAllowed, the node's text when it has none; the
// keywords (or, when asked, private) prefix removed.
static HRESULT ReadOptionName(CPrintSchemaDocument& document, IXMLDOMNode* node, bool textAllowed,
                              BSTR* optionName, BOOL* isPrivate) {
  CBstr name;
  HRESULT hr = document.GetAttribute(node, u"name", name.Out());
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE) {
    if (!textAllowed) return HRESULT_ERROR_NOT_FOUND;
    std::u16string text;
    hr = NodeText(node, &text);
    if (FAILED(hr)) return hr;
    name.Attach(CBstr(text).Detach());
  }
  hr = document.StripKeywordPrefix(name.InOut(), isPrivate);
  if (FAILED(hr)) return hr;
  SysFreeString(*optionName);
  *optionName = name.Detach();
  return S_OK;
}

HRESULT CPrintSchemaDocument::GetSelectedOptionName(const WCHAR* namePrefix, const WCHAR* featureName,
                                                    BSTR* optionName, BOOL* isPrivate) {
  return HResultFromBody([&]() -> HRESULT {
    if (optionName == nullptr) return E_POINTER;
    if (IsEmptyText(featureName)) return E_INVALIDARG;
    CXPathQuery query(GetFrameworkPrefix());
    ThrowIfFailed(query.AddFeature(namePrefix, featureName));
    ThrowIfFailed(query.AddSelectedOption(GetKeywordsPrefix()));
    CComPtr<IXMLDOMNode> node;
    const HRESULT hr = SelectSingleNode(QueryText(query).c_str(), &node);
    if (hr == S_FALSE) return HRESULT_ERROR_NOT_FOUND;
    if (FAILED(hr)) return hr;
    return ReadOptionName(*this, node, true, optionName, isPrivate);
  });
}

HRESULT CPrintSchemaDocument::GetSubFeatureOptionName(const WCHAR* outerPrefix, const WCHAR* outerName,
                                                      const WCHAR* innerPrefix, const WCHAR* innerName,
                                                      BSTR* optionName, BOOL* isPrivate) {
  return HResultFromBody([&]() -> HRESULT {
    if (optionName == nullptr) return E_POINTER;
    EmptyOut(optionName);
    if (IsEmptyText(outerName) || IsEmptyText(innerName)) return E_INVALIDARG;
    CXPathQuery query(GetFrameworkPrefix());
    ThrowIfFailed(query.AddFeature(outerPrefix, outerName));
    ThrowIfFailed(query.AddFeature(innerPrefix, innerName));
    ThrowIfFailed(query.AddSelectedOption(GetKeywordsPrefix()));
    CComPtr<IXMLDOMNode> node;
    const HRESULT hr = SelectSingleNode(QueryText(query).c_str(), &node);
    if (hr == S_FALSE) return HRESULT_ERROR_NOT_FOUND;
    if (FAILED(hr)) return hr;
    return ReadOptionName(*this, node, false, optionName, isPrivate);
  });
}

HRESULT CPrintSchemaDocument::GetScoredPropertyString(const WCHAR* featureName, const WCHAR* propertyName,
                                                      BSTR* value) {
  return HResultFromBody([&]() -> HRESULT {
    if (value == nullptr) return E_POINTER;
    EmptyOut(value);
    if (IsEmptyText(featureName) || IsEmptyText(propertyName)) return E_INVALIDARG;
    CXPathQuery query(GetFrameworkPrefix());
    ThrowIfFailed(query.AddFeature(GetKeywordsPrefix(), featureName));
    ThrowIfFailed(query.AddScoredProperty(GetKeywordsPrefix(), propertyName));
    const HRESULT hr = GetNodeValue(QueryText(query).c_str(), value);
    return hr == S_FALSE ? HRESULT_ERROR_NOT_FOUND : hr;
  });
}

HRESULT CPrintSchemaDocument::GetScoredPropertyInteger(const WCHAR* featureName, const WCHAR* propertyName,
                                                       LONG* value) {
  return HResultFromBody([&]() -> HRESULT {
    if (value == nullptr) return E_POINTER;
    CBstr text;
    const HRESULT hr = GetScoredPropertyString(featureName, propertyName, text.Out());
    if (FAILED(hr)) return hr;
    *value = _wtoi(text.Get() != nullptr ? text.Get() : u"");
    return hr;
  });
}

HRESULT CPrintSchemaDocument::StripKeywordPrefix(BSTR* name, BOOL* isPrivate) {
  return HResultFromBody([&]() -> HRESULT {
    if (name == nullptr) return E_POINTER;
    if (SysStringLen(*name) == 0) return E_INVALIDARG;
    if (isPrivate != nullptr) *isPrivate = FALSE;
    const std::u16string text(*name, SysStringLen(*name));
    const std::u16string privatePrefix(GetPrivatePrefix());
    const std::u16string keywordsPrefix(GetKeywordsPrefix());
    size_t cut = 0;
    if (isPrivate != nullptr && !privatePrefix.empty() && text.compare(0, privatePrefix.size(), privatePrefix) == 0) {
      cut = privatePrefix.size();
      *isPrivate = TRUE;
    } else if (!keywordsPrefix.empty() && text.compare(0, keywordsPrefix.size(), keywordsPrefix) == 0) {
      cut = keywordsPrefix.size();
    }
    if (cut != 0) HandOut(name, text.substr(cut));
    return S_OK;
  });
}

HRESULT CPrintSchemaDocument::GetRootElement(IXMLDOMNode** root) {
  return HResultFromBody([&]() -> HRESULT {
    if (root == nullptr) return E_POINTER;
    return SelectSingleNode((u"//" + WideText(GetFrameworkPrefix()) + WideText(rootName_.GetText())).c_str(), root);
  });
}
