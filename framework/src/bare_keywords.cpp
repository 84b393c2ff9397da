// Public keywords a ticket names bare and loses in a merge.
#include "bare_keywords.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "fw/print_schema.h"
#include "print_schema_internal.h"

namespace {

// The public keywords that the filters read or write and the printer's
// device mode takes, by local name, sorted. Names that the filters also
// read as the driver's private names (On, Off, None) are left out: bare,
// they may mean either.
constexpr std::u16string_view kPublicKeywords[] = {
    u"AutoSelect",
    u"BindBottom",
    u"BindLeft",
    u"BindRight",
    u"BindTop",
    u"BindingGutter",
    u"Booklet",
    u"BottomCenter",
    u"BottomLeft",
    u"BottomRight",
    u"Center",
    u"CustomMediaSize",
    u"CustomSquare",
    u"DocumentBinding",
    u"DocumentBindingGutter",
    u"DocumentDuplex",
    u"DocumentNUp",
    u"DuplexMode",
    u"FitApplicationBleedSizeToPageImageableSize",
    u"FitApplicationContentSizeToPageImageableSize",
    u"FitApplicationMediaSizeToPageImageableSize",
    u"FitApplicationMediaSizeToPageMediaSize",
    u"FitMediaSizeHeight",
    u"FitMediaSizeWidth",
    u"ISOA3",
    u"ISOA4",
    u"ISOA5",
    u"JISB4",
    u"JISB5",
    u"JobBindAllDocuments",
    u"JobBindAllDocumentsGutter",
    u"JobCopiesAllDocuments",
    u"JobDuplexAllDocumentsContiguously",
    u"JobNUpAllDocumentsContiguously",
    u"Landscape",
    u"LeftBottom",
    u"LeftCenter",
    u"Manual",
    u"MediaSizeHeight",
    u"MediaSizeWidth",
    u"MirrorImageHeight",
    u"MirrorImageWidth",
    u"NorthAmericaExecutive",
    u"NorthAmericaLegal",
    u"NorthAmericaLetter",
    u"NorthAmericaTabloid",
    u"OffsetHeight",
    u"OffsetWidth",
    u"OneSided",
    u"PageInputBin",
    u"PageMediaSize",
    u"PageMediaSizeMediaSizeHeight",
    u"PageMediaSizeMediaSizeWidth",
    u"PageMirrorImage",
    u"PageOrientation",
    u"PagePoster",
    u"PageResolution",
    u"PageScaling",
    u"PageScalingOffsetHeight",
    u"PageScalingOffsetWidth",
    u"PageScalingScale",
    u"PageWatermark",
    u"PagesPerSheet",
    u"Portrait",
    u"PresentationDirection",
    u"ResolutionX",
    u"ResolutionY",
    u"ReverseLandscape",
    u"ReversePortrait",
    u"RightBottom",
    u"RightCenter",
    u"Scale",
    u"ScaleOffsetAlignment",
    u"SheetsPerPage",
    u"TopCenter",
    u"TopLeft",
    u"TopRight",
    u"TwoSidedLongEdge",
    u"TwoSidedShortEdge",
};
static_assert(std::ranges::is_sorted(kPublicKeywords));

// The framework elements whose "name" attribute names a keyword.
constexpr std::u16string_view kNamedElements[] = {u"Feature",      u"Option",        u"ScoredProperty",
                                                  u"Property",     u"ParameterInit", u"ParameterRef"};

constexpr std::u16string_view kDeclarationPrefix = u"xmlns:";

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string_view Trimmed(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The text of the node's attribute `name`; false when it has none.
HRESULT AttributeText(IXMLDOMNamedNodeMap* attributes, const WCHAR* name, std::u16string* text, bool* found) {
  *found = false;
  CBstr attributeName(WideText(name));
  CComPtr<IXMLDOMNode> attribute;
  HRESULT hr = attributes->getNamedItem(attributeName.Get(), &attribute);
  if (FAILED(hr) || attribute == nullptr) return FAILED(hr) ? hr : S_OK;
  CBstr value;
  hr = attribute->get_text(value.Out());
  if (FAILED(hr)) return hr;
  *text = value.Str();
  *found = true;
  return S_OK;
}

// Whether the document's root element declares the keywords namespace
// under a prefix.
HRESULT RootDeclaresKeywords(IXMLDOMDocument2* document, bool* declares) {
  *declares = false;
  CComPtr<IXMLDOMElement> root;
  HRESULT hr = document->get_documentElement(&root);
  if (FAILED(hr) || root == nullptr) return FAILED(hr) ? hr : S_OK;
  CComPtr<IXMLDOMNamedNodeMap> attributes;
  hr = root->get_attributes(&attributes);
  if (FAILED(hr) || attributes == nullptr) return FAILED(hr) ? hr : S_OK;
  LONG count = 0;
  hr = attributes->get_length(&count);
  if (FAILED(hr)) return hr;
  for (LONG i = 0; i < count && !*declares; ++i) {
    CComPtr<IXMLDOMNode> attribute;
    hr = attributes->get_item(i, &attribute);
    if (FAILED(hr)) return hr;
    if (attribute == nullptr) continue;
    CBstr name;
    hr = attribute->get_nodeName(name.Out());
    if (FAILED(hr)) return hr;
    const std::u16string qualified = name.Str();
    if (!qualified.starts_with(kDeclarationPrefix) || qualified.size() == kDeclarationPrefix.size()) continue;
    CBstr value;
    hr = attribute->get_text(value.Out());
    if (FAILED(hr)) return hr;
    *declares = value.Str() == kPrintSchemaKeywordsUri;
  }
  return S_OK;
}

// An element still to be looked at, with the default namespace in force on
// its parent.
struct Pending {
  CComPtr<IXMLDOMNode> node;
  std::u16string defaultUri;
};

// Looks at one element: its bare keyword name, if any, joins `names`; its
// child elements are pushed so that they come off the stack in order.
HRESULT Visit(Pending current, std::vector<Pending>* stack, std::vector<std::u16string>* names) {
  CComPtr<IXMLDOMNamedNodeMap> attributes;
  HRESULT hr = current.node->get_attributes(&attributes);
  if (FAILED(hr)) return hr;
  std::u16string defaultUri = std::move(current.defaultUri);
  if (attributes != nullptr) {
    std::u16string declared;
    bool found = false;
    hr = AttributeText(attributes, u"xmlns", &declared, &found);
    if (FAILED(hr)) return hr;
    if (found) defaultUri = std::move(declared);

    CBstr uri;
    CBstr local;
    hr = current.node->get_namespaceURI(uri.Out());
    if (SUCCEEDED(hr)) hr = current.node->get_baseName(local.Out());
    if (FAILED(hr)) return hr;
    if (uri.Str() == kPrintSchemaFrameworkUri && std::ranges::find(kNamedElements, local.Str()) != std::end(kNamedElements)) {
      std::u16string text;
      hr = AttributeText(attributes, u"name", &text, &found);
      if (FAILED(hr)) return hr;
      const std::u16string_view name = Trimmed(text);
      // A name without a prefix lies in the default namespace in force.
      if (found && defaultUri.empty() && name.find(u':') == std::u16string_view::npos &&
          std::ranges::binary_search(kPublicKeywords, name) && std::ranges::find(*names, name) == names->end()) {
        names->emplace_back(name);
      }
    }
  }

  CComPtr<IXMLDOMNodeList> children;
  hr = current.node->get_childNodes(&children);
  if (FAILED(hr) || children == nullptr) return FAILED(hr) ? hr : S_OK;
  LONG count = 0;
  hr = children->get_length(&count);
  if (FAILED(hr)) return hr;
  for (LONG i = count - 1; i >= 0; --i) {
    CComPtr<IXMLDOMNode> child;
    hr = children->get_item(i, &child);
    if (FAILED(hr)) return hr;
    DOMNodeType type = NODE_INVALID;
    if (child == nullptr || FAILED(child->get_nodeType(&type)) || type != NODE_ELEMENT) continue;
    stack->push_back(Pending{child, defaultUri});
  }
  return S_OK;
}

}  // namespace

HRESULT FindBareKeywordsLostInMerge(IXMLDOMDocument2* delta, IXMLDOMDocument2* base,
                                    std::vector<std::u16string>* names) {
  if (delta == nullptr || base == nullptr || names == nullptr) return E_POINTER;
  names->clear();
  bool baseDeclares = false;
  HRESULT hr = RootDeclaresKeywords(base, &baseDeclares);
  if (FAILED(hr) || !baseDeclares) return hr;
  bool deltaDeclares = false;
  hr = RootDeclaresKeywords(delta, &deltaDeclares);
  if (FAILED(hr) || deltaDeclares) return hr;

  CComPtr<IXMLDOMElement> root;
  hr = delta->get_documentElement(&root);
  if (FAILED(hr) || root == nullptr) return FAILED(hr) ? hr : S_OK;
  // Depth first, in document order, without recursion: a deeply nested
  // ticket costs heap, not stack.
  std::vector<Pending> stack;
  stack.push_back(Pending{CComPtr<IXMLDOMNode>(root), std::u16string()});
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    hr = Visit(std::move(current), &stack, names);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}
