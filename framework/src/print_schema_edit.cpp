// CPrintSchemaDocument: the creators, which make Print Schema elements with
// the document's own prefixes without attaching them, and the deleters,
// which remove features (with the ParameterInits they reference),
// properties and parameter initialisations.
#include <string>

#include "fw/print_schema.h"
#include "fw/xpath_query.h"
#include "print_schema_internal.h"

namespace {

// Concatenates with no separator, so the prefix must carry its own colon; a prefix "ns:" and name
// "Duplex" give "ns:Duplex".
std::u16string Join(const WCHAR* prefix, const WCHAR* name) { return WideText(prefix) + WideText(name); }

// std::to_string yields only ASCII digits and a minus sign, so widening each char to char16_t is
// exact; -42 becomes u"-42".
std::u16string IntegerText(LONG value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// Releases what an out argument holds, leaving it empty.
template <class T>
void ReleaseOut(T** out) {
  // Tolerates a null out pointer as well as an empty one, so callers may pass optional out
  // arguments straight through.
  if (out != nullptr && *out != nullptr) {
    (*out)->Release();
    *out = nullptr;
  }
}

}  // namespace

HRESULT CPrintSchemaDocument::CreateElement(const WCHAR* qualifiedName, const WCHAR* namespaceUri,
                                            IXMLDOMElement** element) {
  // qualifiedName must carry the framework prefix already; the namespaceUri argument is not read,
  // and createNode always receives kPrintSchemaFrameworkUri.
  return HResultFromBody([&]() -> HRESULT {
    if (qualifiedName == nullptr) return E_INVALIDARG;
    // dom_ is null until a document is loaded, so creation is refused with E_PENDING rather than
    // dereferencing it.
    if (dom_ == nullptr) return E_PENDING;
    // Every element made here belongs to the framework namespace.
    VARIANT type;
    VariantInit(&type);
    // createNode takes the node type as a VARIANT; VT_I4 with NODE_ELEMENT asks for an element
    // node.
    type.vt = VT_I4;
    type.lVal = NODE_ELEMENT;
    CComPtr<IXMLDOMNode> node;
    HRESULT hr = dom_->createNode(type, CBstr(qualifiedName).Get(), CBstr(kPrintSchemaFrameworkUri).Get(), &node);
    if (FAILED(hr)) return hr;
    if (node == nullptr) return E_FAIL;
    CComPtr<IXMLDOMElement> made;
    hr = node->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(&made));
    if (FAILED(hr)) return hr;
    // With a null element the new element is still made, but made releases it on return and the
    // call reports S_OK.
    if (element != nullptr) {
      // Any element the caller left in the out argument is released before the new one is detached
      // into it.
      ReleaseOut(element);
      *element = made.Detach();
    }
    return S_OK;
  });
}

HRESULT CPrintSchemaDocument::SetAttribute(IXMLDOMElement* element, const WCHAR* qualifiedName,
                                           const WCHAR* namespaceUri, const WCHAR* value) {
  return HResultFromBody([&]() -> HRESULT {
    // Unlike CreateElement, dom_ is not checked here; callers reach this only after CreateElement
    // has succeeded.
    if (element == nullptr || qualifiedName == nullptr || value == nullptr) return E_INVALIDARG;
    VARIANT type;
    VariantInit(&type);
    type.vt = VT_I4;
    type.lVal = NODE_ATTRIBUTE;
    CComPtr<IXMLDOMNode> node;
    // namespaceUri is passed through WideText, so callers hand in nullptr for the unqualified
    // "name" and "constrained" attributes.
    HRESULT hr = dom_->createNode(type, CBstr(qualifiedName).Get(), CBstr(WideText(namespaceUri)).Get(), &node);
    if (FAILED(hr)) return hr;
    if (node == nullptr) return E_FAIL;
    CComPtr<IXMLDOMAttribute> attribute;
    hr = node->QueryInterface(IID_IXMLDOMAttribute, reinterpret_cast<void**>(&attribute));
    if (FAILED(hr)) return hr;
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    // The VARIANT owns the detached BSTR; VariantClear below frees it once put_value has copied
    // the text.
    text.bstrVal = CBstr(value).Detach();
    hr = attribute->put_value(text);
    VariantClear(&text);
    if (FAILED(hr)) return hr;
    CComPtr<IXMLDOMAttribute> replaced;
    // setAttributeNode replaces any attribute of the same name; the displaced one comes back in
    // replaced and is released with it.
    return element->setAttributeNode(attribute, &replaced);
  });
}

HRESULT CPrintSchemaDocument::RemoveNode(IXMLDOMNode* node) {
  return HResultFromBody([&]() -> HRESULT {
    // A null node is reported as E_POINTER, while a node that has no parent yields S_FALSE, so
    // callers can tell "nothing to detach" from a failure.
    if (node == nullptr) return E_POINTER;
    CComPtr<IXMLDOMNode> parent;
    HRESULT hr = node->get_parentNode(&parent);
    if (FAILED(hr)) return hr;
    if (parent == nullptr) return S_FALSE;
    CComPtr<IXMLDOMNode> removed;
    hr = parent->removeChild(node, &removed);
    if (FAILED(hr)) return hr;
    // removeChild returning success but no node is treated as a failure, so S_OK always means the
    // node was detached.
    return removed != nullptr ? S_OK : E_FAIL;
  });
}

// An element of the framework namespace with a "name" attribute of
// namePrefix + name.
HRESULT CPrintSchemaDocument::CreateNamed(const WCHAR* localName, const WCHAR* namePrefix, const WCHAR* name,
                                          IXMLDOMElement** element) {
  // The prefix is declared on the root first so that the prefixed value written into "name"
  // resolves when the document is read back.
  HRESULT hr = DeclarePrefix(namePrefix);
  if (SUCCEEDED(hr)) hr = CreateElement(Join(GetFrameworkPrefix(), localName).c_str(), nullptr, element);
  // element is dereferenced without a null check; each caller has already ensured it is non-null.
  if (SUCCEEDED(hr) && *element == nullptr) hr = E_FAIL;
  if (SUCCEEDED(hr)) hr = SetAttribute(*element, u"name", nullptr, Join(namePrefix, name).c_str());
  return hr;
}

// A Value whose XML Schema instance type attribute names the XML Schema
// type; both namespaces are declared on the root first.
HRESULT CPrintSchemaDocument::CreateValue(const WCHAR* type, const WCHAR* text, IXMLDOMElement** value) {
  return HResultFromBody([&]() -> HRESULT {
    // Both the xsi and xsd prefixes must be declared, because the attribute name uses one and its
    // value uses the other.
    HRESULT hr = DeclarePrefix(GetXsiPrefix());
    if (SUCCEEDED(hr)) hr = DeclarePrefix(GetXsdPrefix());
    if (FAILED(hr)) return hr;
    CComPtr<IXMLDOMElement> made;
    hr = CreateElement(Join(GetFrameworkPrefix(), u"Value").c_str(), nullptr, &made);
    if (FAILED(hr)) return hr;
    // For type "integer" the attribute becomes <xsi prefix>type="<xsd prefix>integer".
    hr = SetAttribute(made, Join(GetXsiPrefix(), u"type").c_str(), kXmlSchemaInstanceUri,
                      Join(GetXsdPrefix(), type).c_str());
    if (FAILED(hr)) return hr;
    // Null or empty text leaves the Value element without a text child.
    if (!IsEmptyText(text)) {
      hr = made->put_text(CBstr(text).Get());
      if (FAILED(hr)) return hr;
    }
    *value = made.Detach();
    return S_OK;
  });
}

HRESULT CPrintSchemaDocument::CreateFeature(const WCHAR* namePrefix, const WCHAR* name, IXMLDOMElement** feature) {
  if (feature == nullptr) return E_POINTER;
  return CreateNamed(u"Feature", namePrefix, name, feature);
}

HRESULT CPrintSchemaDocument::CreateFeatureAndOption(BOOL isPrivate, const WCHAR* name, IXMLDOMElement** feature,
                                                     IXMLDOMElement** option) {
  return HResultFromBody([&]() -> HRESULT {
    if (feature == nullptr || option == nullptr) return E_POINTER;
    if (IsEmptyText(name)) return E_INVALIDARG;
    // Both out arguments are emptied before anything is made, so stale elements from an earlier
    // call are released.
    ReleaseOut(feature);
    ReleaseOut(option);
    // isPrivate selects the private prefix for the feature name, otherwise the keywords prefix.
    HRESULT hr = CreateNamed(u"Feature", isPrivate ? GetPrivatePrefix() : GetKeywordsPrefix(), name, feature);
    if (SUCCEEDED(hr)) hr = CreateElement(Join(GetFrameworkPrefix(), u"Option").c_str(), nullptr, option);
    // If making the option fails, the new feature stays in *feature for the caller to release.
    if (FAILED(hr)) return hr;
    CComPtr<IXMLDOMNode> appended;
    // The option is left unnamed here; CreateFeatureWithOption names it afterwards.
    return (*feature)->appendChild(*option, &appended);
  });
}

HRESULT CPrintSchemaDocument::CreateFeatureWithOption(BOOL featureIsPrivate, const WCHAR* featureName,
                                                      BOOL optionIsPrivate, const WCHAR* optionName,
                                                      IXMLDOMElement** feature, IXMLDOMElement** option) {
  return HResultFromBody([&]() -> HRESULT {
    if (feature == nullptr || option == nullptr) return E_POINTER;
    if (IsEmptyText(featureName) || IsEmptyText(optionName)) return E_INVALIDARG;
    // The option name can use a different prefix from the feature; that prefix is declared below,
    // after the feature exists.
    const WCHAR* const optionPrefix = optionIsPrivate ? GetPrivatePrefix() : GetKeywordsPrefix();
    HRESULT hr = CreateFeatureAndOption(featureIsPrivate, featureName, feature, option);
    if (SUCCEEDED(hr)) hr = DeclarePrefix(optionPrefix);
    if (FAILED(hr)) return hr;
    // Both strings are allocated before the value takes ownership of one, so a
    // failed allocation cannot strand the option name.
    CBstr attributeName(u"name");
    CBstr optionText(Join(optionPrefix, optionName));
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = optionText.Detach();
    // setAttribute takes the name and a string value directly instead of going through the
    // createNode path of SetAttribute.
    hr = (*option)->setAttribute(attributeName.Get(), value);
    VariantClear(&value);
    return hr;
  });
}

HRESULT CPrintSchemaDocument::CreateOption(const WCHAR* namePrefix, const WCHAR* name, IXMLDOMElement** option) {
  return HResultFromBody([&]() -> HRESULT {
    if (option == nullptr) return E_POINTER;
    // An empty name produces an unnamed Option and declares no name prefix.
    HRESULT hr = IsEmptyText(name) ? S_OK : DeclarePrefix(namePrefix);
    // In a capabilities document every Option also gets constrained=<keywords prefix>None, so the
    // keywords prefix must be declared first.
    if (SUCCEEDED(hr) && isCapabilities_) hr = DeclarePrefix(GetKeywordsPrefix());
    if (SUCCEEDED(hr)) hr = CreateElement(Join(GetFrameworkPrefix(), u"Option").c_str(), nullptr, option);
    // A null result despite success is turned into E_FAIL before *option is dereferenced.
    if (SUCCEEDED(hr) && *option == nullptr) hr = E_FAIL;
    if (SUCCEEDED(hr) && !IsEmptyText(name)) hr = SetAttribute(*option, u"name", nullptr, Join(namePrefix, name).c_str());
    if (SUCCEEDED(hr) && isCapabilities_) {
      hr = SetAttribute(*option, u"constrained", nullptr, Join(GetKeywordsPrefix(), u"None").c_str());
    }
    return hr;
  });
}

HRESULT CPrintSchemaDocument::CreateProperty(const WCHAR* namePrefix, const WCHAR* name, IXMLDOMElement** property) {
  return HResultFromBody([&]() -> HRESULT {
    if (property == nullptr) return E_POINTER;
    // The out argument is emptied before the name check, so it is empty even when E_INVALIDARG is
    // returned.
    ReleaseOut(property);
    if (IsEmptyText(name)) return E_INVALIDARG;
    return CreateNamed(u"Property", namePrefix, name, property);
  });
}

HRESULT CPrintSchemaDocument::CreateScoredProperty(const WCHAR* namePrefix, const WCHAR* name,
                                                   IXMLDOMElement** property) {
  return HResultFromBody([&]() -> HRESULT {
    if (property == nullptr) return E_POINTER;
    ReleaseOut(property);
    if (IsEmptyText(name)) return E_INVALIDARG;
    return CreateNamed(u"ScoredProperty", namePrefix, name, property);
  });
}

namespace {

// Makes the (Scored)Property with the creator, then appends a typed Value;
// on a later failure the property stays in the out argument.
template <class Create>
HRESULT WithValue(CPrintSchemaDocument& document, Create create, const WCHAR* type, const WCHAR* text,
                  IXMLDOMElement** property,
                  HRESULT (CPrintSchemaDocument::*createValue)(const WCHAR*, const WCHAR*, IXMLDOMElement**)) {
  // create must leave the new element in *property, which the appendChild below relies on.
  HRESULT hr = create();
  if (FAILED(hr)) return hr;
  CComPtr<IXMLDOMElement> value;
  // The Value is built through a member pointer so the same helper serves both property kinds.
  hr = (document.*createValue)(type, text, &value);
  if (FAILED(hr)) return hr;
  CComPtr<IXMLDOMNode> appended;
  return (*property)->appendChild(value, &appended);
}

}  // namespace

HRESULT CPrintSchemaDocument::CreateValueProperty(const WCHAR* namePrefix, const WCHAR* name, const WCHAR* type,
                                                  const WCHAR* value, IXMLDOMElement** property) {
  return HResultFromBody([&]() -> HRESULT {
    if (property == nullptr) return E_POINTER;
    // The value text may be empty here, giving a Value with no text, whereas
    // CreateValueScoredProperty rejects empty text.
    if (IsEmptyText(name) || IsEmptyText(type)) return E_INVALIDARG;
    return WithValue(
        *this, [&] { return CreateProperty(namePrefix, name, property); }, type, value, property,
        &CPrintSchemaDocument::CreateValue);
  });
}

HRESULT CPrintSchemaDocument::CreateIntegerProperty(const WCHAR* namePrefix, const WCHAR* name, LONG value,
                                                    IXMLDOMElement** property) {
  return HResultFromBody([&]() -> HRESULT {
    // The temporary from IntegerText lives until the end of the full expression, so its c_str()
    // stays valid for the whole call.
    return CreateValueProperty(namePrefix, name, u"integer", IntegerText(value).c_str(), property);
  });
}

HRESULT CPrintSchemaDocument::CreateValueScoredProperty(const WCHAR* namePrefix, const WCHAR* name,
                                                        const WCHAR* type, const WCHAR* value,
                                                        IXMLDOMElement** property) {
  return HResultFromBody([&]() -> HRESULT {
    if (property == nullptr) return E_POINTER;
    // Unlike the plain property, a scored property needs non-empty value text as well as a name
    // and type.
    if (IsEmptyText(name) || IsEmptyText(type) || IsEmptyText(value)) return E_INVALIDARG;
    return WithValue(
        *this, [&] { return CreateScoredProperty(namePrefix, name, property); }, type, value, property,
        &CPrintSchemaDocument::CreateValue);
  });
}

HRESULT CPrintSchemaDocument::CreateStringScoredProperty(const WCHAR* namePrefix, const WCHAR* name,
                                                         const WCHAR* value, IXMLDOMElement** property) {
  return CreateValueScoredProperty(namePrefix, name, u"string", value, property);
}

HRESULT CPrintSchemaDocument::CreateIntegerScoredProperty(const WCHAR* namePrefix, const WCHAR* name, LONG value,
                                                          IXMLDOMElement** property) {
  return HResultFromBody([&]() -> HRESULT {
    return CreateValueScoredProperty(namePrefix, name, u"integer", IntegerText(value).c_str(), property);
  });
}

HRESULT CPrintSchemaDocument::CreateScoredPropertyWithChild(const WCHAR* namePrefix, const WCHAR* name,
                                                            IXMLDOMNode* child, IXMLDOMElement** property) {
  return HResultFromBody([&]() -> HRESULT {
    if (child == nullptr || property == nullptr) return E_POINTER;
    if (IsEmptyText(name)) return E_INVALIDARG;
    HRESULT hr = CreateScoredProperty(namePrefix, name, property);
    if (FAILED(hr)) return hr;
    CComPtr<IXMLDOMNode> appended;
    // child becomes the only child of the new ScoredProperty; if appending fails, the property
    // stays in *property.
    return (*property)->appendChild(child, &appended);
  });
}

HRESULT CPrintSchemaDocument::CreateParameter(const WCHAR* namePrefix, const WCHAR* name, const WCHAR* type,
                                              const WCHAR* value, IXMLDOMElement** parameterRef,
                                              IXMLDOMElement** parameterInit) {
  return HResultFromBody([&]() -> HRESULT {
    // Only parameterInit is required; parameterRef may be null, in which case the reference is
    // built and then discarded.
    if (parameterInit == nullptr) return E_POINTER;
    if (IsEmptyText(name) || IsEmptyText(type)) return E_INVALIDARG;
    ReleaseOut(parameterRef);
    ReleaseOut(parameterInit);
    CComPtr<IXMLDOMElement> reference;
    CComPtr<IXMLDOMElement> init;
    CComPtr<IXMLDOMElement> valueElement;
    // The ParameterRef and ParameterInit share one name, which is how
    // RemoveReferencedParameterInits later pairs them.
    HRESULT hr = CreateNamed(u"ParameterRef", namePrefix, name, &reference);
    if (SUCCEEDED(hr)) hr = CreateNamed(u"ParameterInit", namePrefix, name, &init);
    // The typed Value goes under the ParameterInit only; the ParameterRef carries just the name.
    if (SUCCEEDED(hr)) hr = CreateValue(type, value, &valueElement);
    if (SUCCEEDED(hr)) {
      CComPtr<IXMLDOMNode> appended;
      hr = init->appendChild(valueElement, &appended);
    }
    // Out arguments are filled only after every step succeeds; otherwise the local smart pointers
    // release everything made.
    if (FAILED(hr)) return hr;
    *parameterInit = init.Detach();
    if (parameterRef != nullptr) *parameterRef = reference.Detach();
    return S_OK;
  });
}

HRESULT CPrintSchemaDocument::CreateIntegerParameter(const WCHAR* name, LONG value, IXMLDOMElement** parameterRef,
                                                     IXMLDOMElement** parameterInit) {
  return HResultFromBody([&]() -> HRESULT {
    if (parameterInit == nullptr) return E_POINTER;
    if (IsEmptyText(name)) return E_INVALIDARG;
    return CreateParameter(GetKeywordsPrefix(), name, u"integer", IntegerText(value).c_str(), parameterRef,
                           parameterInit);
  });
}

HRESULT CPrintSchemaDocument::CreatePrivateIntegerParameterInit(const WCHAR* name, LONG value,
                                                                IXMLDOMElement** parameterInit) {
  return HResultFromBody([&]() -> HRESULT {
    if (parameterInit == nullptr) return E_POINTER;
    if (IsEmptyText(name)) return E_INVALIDARG;
    // No ParameterRef is requested, so only the ParameterInit reaches the caller.
    return CreateParameter(GetPrivatePrefix(), name, u"integer", IntegerText(value).c_str(), nullptr,
                           parameterInit);
  });
}

HRESULT CPrintSchemaDocument::RemoveReferencedParameterInits(IXMLDOMNodeList* parameterRefs,
                                                             IXMLDOMNodeList* parameterInits) {
  return HResultFromBody([&]() -> HRESULT {
    if (parameterRefs == nullptr || parameterInits == nullptr) return E_POINTER;
    LONG refCount = 0;
    LONG initCount = 0;
    HRESULT hr = parameterRefs->get_length(&refCount);
    if (SUCCEEDED(hr)) hr = parameterInits->get_length(&initCount);
    // With no references nothing can match, so the result of the length calls is returned without
    // touching the inits.
    if (FAILED(hr) || refCount == 0) return hr;
    // Each init is checked against all references, so the work grows with the product of the two
    // list lengths.
    for (LONG i = 0; i < initCount; ++i) {
      CComPtr<IXMLDOMNode> init;
      hr = parameterInits->get_item(i, &init);
      if (FAILED(hr)) return hr;
      if (init == nullptr) continue;
      CBstr initName;
      hr = GetAttribute(init, u"name", initName.Out());
      if (FAILED(hr)) return hr;
      // An init whose GetAttribute returns S_FALSE has no name and can never match a reference, so
      // it is skipped.
      if (hr == S_FALSE) continue;
      for (LONG j = 0; j < refCount; ++j) {
        CComPtr<IXMLDOMNode> reference;
        hr = parameterRefs->get_item(j, &reference);
        if (FAILED(hr)) return hr;
        if (reference == nullptr) continue;
        // A reference without a name matches no initialisation.
        CBstr refName;
        hr = GetAttribute(reference, u"name", refName.Out());
        if (FAILED(hr)) return hr;
        // Names must match exactly, prefix included; "ns:Copies" does not match "Copies".
        if (hr == S_FALSE || refName.Str() != initName.Str()) continue;
        hr = RemoveNode(init);
        if (FAILED(hr)) return hr;
        // One matching reference is enough; the init is removed and the scan moves on to the next
        // init.
        break;
      }
    }
    return S_OK;
  });
}

HRESULT CPrintSchemaDocument::DeleteFeatureWithPrefix(const WCHAR* namePrefix, const WCHAR* name) {
  return HResultFromBody([&]() -> HRESULT {
    if (IsEmptyText(name)) return E_INVALIDARG;
    // The query text is built once; each loop pass re-runs it, so every matching feature is
    // removed in turn.
    CXPathQuery query(GetFrameworkPrefix());
    ThrowIfFailed(query.AddFeature(namePrefix, name));
    const std::u16string features = QueryText(query);
    const std::u16string framework(GetFrameworkPrefix());
    for (;;) {
      CComPtr<IXMLDOMNode> feature;
      HRESULT hr = SelectSingleNode(features.c_str(), &feature);
      // Any result other than S_OK from the lookup ends the loop and is returned as is.
      if (hr != S_OK) return hr;
      CComPtr<IXMLDOMNodeList> inits;
      CComPtr<IXMLDOMNodeList> refs;
      // ParameterInits are searched across the whole document, but ParameterRefs only beneath the
      // features the query matches.
      const HRESULT initsFound = SelectNodes((u"//" + framework + u"ParameterInit").c_str(), &inits);
      const HRESULT refsFound = SelectNodes((features + u"//" + framework + u"ParameterRef").c_str(), &refs);
      // If either list cannot be selected, the feature is still removed but its ParameterInits are
      // left in place.
      if (SUCCEEDED(initsFound) && SUCCEEDED(refsFound) && inits != nullptr && refs != nullptr) {
        hr = RemoveReferencedParameterInits(refs, inits);
        if (FAILED(hr)) return hr;
      }
      hr = RemoveNode(feature);
      // A feature that cannot be detached would be found again forever.
      if (hr != S_OK) return hr;
    }
  });
}

HRESULT CPrintSchemaDocument::DeleteFeature(const WCHAR* name) {
  // The keywords prefix is used, so a private feature of the same local name is not touched.
  return DeleteFeatureWithPrefix(GetKeywordsPrefix(), name);
}

HRESULT CPrintSchemaDocument::DeletePrivateFeature(const WCHAR* name) {
  return DeleteFeatureWithPrefix(GetPrivatePrefix(), name);
}

HRESULT CPrintSchemaDocument::DeleteFirst(const WCHAR* query) {
  CComPtr<IXMLDOMNode> node;
  const HRESULT hr = SelectSingleNode(query, &node);
  // Only the first match is removed; further nodes matching the query stay in the document.
  if (hr != S_OK) return hr;
  return RemoveNode(node);
}

HRESULT CPrintSchemaDocument::DeletePrivateProperty(const WCHAR* name) {
  return HResultFromBody([&]() -> HRESULT {
    if (IsEmptyText(name)) return E_INVALIDARG;
    CXPathQuery query(GetFrameworkPrefix());
    // Only a private-prefixed Property is matched; one under the keywords prefix with the same
    // name is kept.
    ThrowIfFailed(query.AddProperty(GetPrivatePrefix(), name));
    return DeleteFirst(QueryText(query).c_str());
  });
}

HRESULT CPrintSchemaDocument::DeleteParameterInit(const WCHAR* name) {
  return HResultFromBody([&]() -> HRESULT {
    if (IsEmptyText(name)) return E_INVALIDARG;
    CXPathQuery query(GetFrameworkPrefix());
    // Removes only the first keywords-prefixed ParameterInit of that name, leaving any
    // ParameterRef that still names it.
    ThrowIfFailed(query.AddParameterInit(GetKeywordsPrefix(), name));
    return DeleteFirst(QueryText(query).c_str());
  });
}

HRESULT CPrintSchemaDocument::DeletePrivateParameterInit(const WCHAR* name) {
  return HResultFromBody([&]() -> HRESULT {
    if (IsEmptyText(name)) return E_INVALIDARG;
    CXPathQuery query(GetFrameworkPrefix());
    // Same as DeleteParameterInit but matches the private prefix instead of the keywords prefix.
    ThrowIfFailed(query.AddParameterInit(GetPrivatePrefix(), name));
    return DeleteFirst(QueryText(query).c_str());
  });
}
