// PTMergeAndValidatePrintTicket: the delta ticket's root Features,
// ParameterInits and Properties replace the base's elements of the same kind
// and expanded name, or are appended; elements outside the scope are ignored.
// The result is not validated against the printer's capabilities.
#include <cstdio>
#include <map>

#include "prntvpt/prntvpt_internal.h"

namespace prntvpt {
namespace {

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const char* Chars(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// A feature, parameter or property belongs to the scope its name begins
// with; any other name counts as job scope. Page scope takes only page
// names, document scope document and page names, job scope all.
bool InScope(const std::string& local, EPrintTicketScope scope) {
  EPrintTicketScope own = kPTJobScope;
  if (local.rfind("Page", 0) == 0) {
    own = kPTPageScope;
  } else if (local.rfind("Document", 0) == 0) {
    own = kPTDocumentScope;
  }
  return own <= scope;
}

// Copies delta elements into the result document, declaring on the result's
// root every namespace they use: an existing root declaration of the URI is
// reused (so the base's prefixes stay), otherwise the delta's prefix when it
// is free, otherwise a new ns0000-style prefix.
class Copier {
 public:
  explicit Copier(xmlNode* root) : root_(root) {}

  bool failed() const { return failed_; }

  xmlNode* Copy(xmlNode* source) {
    xmlNs* ns = source->ns != nullptr ? Namespace(Chars(source->ns->href), source->ns->prefix) : nullptr;
    xmlNode* copy = xmlNewDocNode(root_->doc, ns, source->name, nullptr);
    if (copy == nullptr) {
      failed_ = true;
      return nullptr;
    }
    bool qnameText = false;
    for (xmlAttr* attr = source->properties; attr != nullptr; attr = attr->next) {
      xmlChar* raw = xmlNodeGetContent(reinterpret_cast<xmlNode*>(attr));
      std::string value = raw != nullptr ? Chars(raw) : "";
      xmlFree(raw);
      const std::string name = Chars(attr->name);
      xmlNs* attrNs = nullptr;
      if (attr->ns != nullptr) {
        attrNs = Namespace(Chars(attr->ns->href), attr->ns->prefix);
        if (std::strcmp(Chars(attr->ns->href), kXsiUri) == 0 && name == "type") {
          std::optional<ExpandedName> type = ResolveQName(source, value);
          qnameText = type && type->uri == kXsdUri && type->local == "QName";
          value = Remap(source, value);
        }
      } else if (name == "name" || name == "constrained") {
        value = Remap(source, value);
      }
      if (failed_ || xmlNewNsProp(copy, attrNs, attr->name, X(value.c_str())) == nullptr) {
        failed_ = true;
        xmlFreeNode(copy);
        return nullptr;
      }
    }
    for (xmlNode* child = source->children; child != nullptr; child = child->next) {
      xmlNode* made = nullptr;
      if (child->type == XML_ELEMENT_NODE) {
        made = Copy(child);
      } else if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
        std::string text = NodeText(child);
        if (qnameText) text = Remap(source, text);
        made = xmlNewDocText(root_->doc, X(text.c_str()));
      } else {
        continue;
      }
      if (failed_ || made == nullptr || xmlAddChild(copy, made) == nullptr) {
        if (made != nullptr) xmlFreeNode(made);
        failed_ = true;
        xmlFreeNode(copy);
        return nullptr;
      }
    }
    return copy;
  }

 private:
  // A QName of the delta, rewritten with the result's prefix for its URI.
  std::string Remap(xmlNode* context, const std::string& text) {
    std::optional<ExpandedName> name = ResolveQName(context, text);
    if (!name) {
      failed_ = true;
      return text;
    }
    if (name->uri.empty()) return name->local;
    std::string prefix;
    const size_t colon = text.find(':');
    if (colon != std::string::npos) prefix = std::string(text.substr(0, colon));
    xmlNs* ns = Namespace(name->uri, X(prefix.c_str()));
    if (ns == nullptr) return text;
    return std::string(Chars(ns->prefix)) + ":" + name->local;
  }

  // A prefixed declaration of the URI on the result's root; the XML
  // namespace keeps its predefined xml prefix.
  xmlNs* Namespace(const std::string& uri, const xmlChar* preferred) {
    if (uri == Chars(XML_XML_NAMESPACE)) return xmlSearchNs(root_->doc, root_, X("xml"));
    for (xmlNs* ns = root_->nsDef; ns != nullptr; ns = ns->next) {
      if (ns->prefix != nullptr && ns->href != nullptr && uri == Chars(ns->href)) return ns;
    }
    auto prefixFree = [&](const std::string& prefix) {
      for (xmlNs* ns = root_->nsDef; ns != nullptr; ns = ns->next) {
        if (ns->prefix != nullptr && prefix == Chars(ns->prefix)) return false;
      }
      return true;
    };
    std::string prefix = preferred != nullptr ? Chars(preferred) : "";
    if (prefix.empty() || prefix == "xml" || !prefixFree(prefix)) {
      for (int i = 0;; ++i) {
        char made[16];
        std::snprintf(made, sizeof(made), "ns%04d", i);
        if (prefixFree(made)) {
          prefix = made;
          break;
        }
      }
    }
    xmlNs* ns = xmlNewNs(root_, X(uri.c_str()), X(prefix.c_str()));
    if (ns == nullptr) failed_ = true;
    return ns;
  }

  xmlNode* root_;
  bool failed_ = false;
};

bool IsMergedKind(const xmlNode* node) {
  return IsFrameworkElement(node, "Feature") || IsFrameworkElement(node, "ParameterInit") ||
         IsFrameworkElement(node, "Property");
}

xmlNode* FindSameElement(xmlNode* root, const xmlNode* kind, const ExpandedName& name) {
  for (xmlNode* child = root->children; child != nullptr; child = child->next) {
    if (!IsFrameworkElement(child, Chars(kind->name))) continue;
    std::optional<ExpandedName> own = ElementName(child);
    if (own && *own == name) return child;
  }
  return nullptr;
}

}  // namespace
}  // namespace prntvpt

using namespace prntvpt;

HRESULT PTMergeAndValidatePrintTicket(HPTPROVIDER hProvider, IStream* pBaseTicket, IStream* pDeltaTicket,
                                      EPrintTicketScope scope, IStream* pResultTicket, BSTR* pbstrErrorMessage) {
  ClearMessage(pbstrErrorMessage);
  if (HRESULT hr = InjectedFailure(StandinPtCall::Merge); FAILED(hr)) return hr;
  try {
    StandinPrinter printer;
    if (!ProviderPrinter(hProvider, &printer)) return E_HANDLE;
    if (pBaseTicket == nullptr || pResultTicket == nullptr) return E_POINTER;
    if (scope != kPTPageScope && scope != kPTDocumentScope && scope != kPTJobScope) return E_INVALIDARG;

    StandinPtMergeRecord record{scope, {}, {}};
    HRESULT hr = ReadWholeStream(pBaseTicket, &record.base);
    if (SUCCEEDED(hr) && pDeltaTicket != nullptr) hr = ReadWholeStream(pDeltaTicket, &record.delta);
    if (FAILED(hr)) return hr;
    RecordMerge(record);

    DocPtr base = ParseXml(record.base);
    xmlNode* baseRoot = SchemaRoot(base.get(), "PrintTicket");
    if (baseRoot == nullptr) {
      SetMessage(pbstrErrorMessage, u"The base print ticket is not a well-formed print ticket.");
      return E_PRINTTICKET_FORMAT;
    }
    if (pDeltaTicket != nullptr) {
      DocPtr delta = ParseXml(record.delta);
      xmlNode* deltaRoot = SchemaRoot(delta.get(), "PrintTicket");
      if (deltaRoot == nullptr) {
        SetMessage(pbstrErrorMessage, u"The delta print ticket is not a well-formed print ticket.");
        return E_DELTA_PRINTTICKET_FORMAT;
      }
      Copier copier(baseRoot);
      for (xmlNode* element = deltaRoot->children; element != nullptr; element = element->next) {
        if (!IsMergedKind(element)) continue;
        std::optional<ExpandedName> name = ElementName(element);
        if (!name) {
          SetMessage(pbstrErrorMessage, u"An element of the delta print ticket has no valid name.");
          return E_DELTA_PRINTTICKET_FORMAT;
        }
        if (!InScope(name->local, scope)) continue;
        xmlNode* copy = copier.Copy(element);
        if (copy == nullptr) {
          SetMessage(pbstrErrorMessage, u"The delta print ticket uses an undeclared namespace prefix.");
          return copier.failed() ? E_DELTA_PRINTTICKET_FORMAT : E_OUTOFMEMORY;
        }
        if (xmlNode* old = FindSameElement(baseRoot, element, *name)) {
          xmlReplaceNode(old, copy);
          xmlFreeNode(old);
        } else if (xmlAddChild(baseRoot, copy) == nullptr) {
          xmlFreeNode(copy);
          return E_OUTOFMEMORY;
        }
      }
    }

    xmlChar* text = nullptr;
    int length = 0;
    xmlDocDumpMemoryEnc(base.get(), &text, &length, "UTF-8");
    if (text == nullptr) return E_OUTOFMEMORY;
    std::string result(Chars(text), static_cast<size_t>(length));
    xmlFree(text);
    hr = WriteWholeStream(pResultTicket, result);
    return FAILED(hr) ? hr : S_PT_NO_CONFLICT;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
