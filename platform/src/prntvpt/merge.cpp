// PTMergeAndValidatePrintTicket: the delta ticket's root Features,
// ParameterInits and Properties replace the base's elements of the same kind
// and expanded name, or are appended; elements outside the scope are ignored.
// The result is not validated against the printer's capabilities.
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "prntvpt/prntvpt_internal.h"

namespace prntvpt {
namespace {

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const char* Chars(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// A feature, parameter or property belongs to the scope its name begins
// with; any other name counts as job scope. Page scope takes only page
// names, document scope document and page names, job scope all.
bool InScope(std::string_view local, EPrintTicketScope scope) {
  EPrintTicketScope own = kPTJobScope;
  if (local.starts_with("Page")) {
    own = kPTPageScope;
  } else if (local.starts_with("Document")) {
    own = kPTDocumentScope;
  }
  return own <= scope;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text of an attribute or text node, read in place when it is one piece
// of text (as parsed), else copied into *held.
std::string_view ContentOf(xmlNode* node, std::string* held) {
  xmlNode* text = node->type == XML_ATTRIBUTE_NODE ? node->children : node;
  if (text == nullptr) return {};
  if ((text->type == XML_TEXT_NODE || text->type == XML_CDATA_SECTION_NODE) &&
      (node->type != XML_ATTRIBUTE_NODE || text->next == nullptr)) {
    return text->content != nullptr ? std::string_view(Chars(text->content)) : std::string_view();
  }
  *held = NodeText(node);
  return *held;
}

// A QName text resolved in the scope of a node, as ResolveQName resolves it,
// without copying its namespace URI: ns is null for a name in no namespace.
struct ResolvedName {
  xmlNs* ns = nullptr;
  std::string_view prefix;
  std::string_view local;
};

std::optional<ResolvedName> Resolve(xmlNode* node, std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  ResolvedName name;
  name.local = text;
  const size_t colon = text.find(':');
  if (colon != std::string_view::npos) {
    name.prefix = text.substr(0, colon);
    name.local = text.substr(colon + 1);
    if (name.prefix.empty() || name.local.empty() || name.local.find(':') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  const std::string prefix(name.prefix);
  xmlNs* ns = xmlSearchNs(node->doc, node, prefix.empty() ? nullptr : X(prefix.c_str()));
  if (ns == nullptr && !prefix.empty()) return std::nullopt;
  // An empty default declaration (xmlns="") leaves the name in no namespace.
  if (ns != nullptr && ns->href != nullptr && ns->href[0] != 0) name.ns = ns;
  return name;
}

std::string_view UriOf(const ResolvedName& name) {
  return name.ns != nullptr ? std::string_view(Chars(name.ns->href)) : std::string_view();
}

// The name in an element's "name" attribute; its text stays in the element,
// or in *held when it is not one piece of text.
std::optional<ResolvedName> NameOf(xmlNode* element, std::string* held) {
  xmlAttr* attr = xmlHasNsProp(element, X("name"), nullptr);
  if (attr == nullptr) return std::nullopt;
  return Resolve(element, ContentOf(reinterpret_cast<xmlNode*>(attr), held));
}

// Copies delta elements into the result document, declaring on the result's
// root every namespace they use: an existing root declaration of the URI is
// reused (so the base's prefixes stay), otherwise the delta's prefix when it
// is free, otherwise a new ns0000-style prefix. A name in no namespace stays
// in none: where the result's root declares a default namespace, the copy
// that holds such a name (or the element that is one) declares an empty
// default namespace (xmlns=""), which its descendants share.
class Copier {
 public:
  explicit Copier(xmlNode* root) : root_(root) {
    xmlNs* inherited = xmlSearchNs(root->doc, root, nullptr);
    rootHasDefault_ = inherited != nullptr && inherited->href != nullptr && inherited->href[0] != 0;
  }

  bool failed() const { return failed_; }

  xmlNode* Copy(xmlNode* source) { return Copy(source, !rootHasDefault_); }

 private:
  // emptyDefault: the copy's parent leaves unprefixed names in no namespace.
  xmlNode* Copy(xmlNode* source, bool emptyDefault) {
    xmlNs* ns = source->ns != nullptr ? Namespace(Chars(source->ns->href), source->ns->prefix) : nullptr;
    xmlNode* copy = xmlNewDocNode(root_->doc, ns, source->name, nullptr);
    if (copy == nullptr) {
      failed_ = true;
      return nullptr;
    }
    noNamespace_ = source->ns == nullptr;
    bool qnameText = false;
    for (xmlAttr* attr = source->properties; attr != nullptr; attr = attr->next) {
      std::string held;
      std::string_view value = ContentOf(reinterpret_cast<xmlNode*>(attr), &held);
      std::string remapped;
      bool isRemapped = false;
      const std::string_view name = Chars(attr->name);
      xmlNs* attrNs = nullptr;
      if (attr->ns != nullptr) {
        attrNs = Namespace(Chars(attr->ns->href), attr->ns->prefix);
        if (std::strcmp(Chars(attr->ns->href), kXsiUri) == 0 && name == "type") {
          std::optional<ResolvedName> type = Resolve(source, value);
          qnameText = type && UriOf(*type) == kXsdUri && type->local == "QName";
          remapped = Remap(source, value);
          isRemapped = true;
        }
      } else if (name == "name" || name == "constrained") {
        remapped = Remap(source, value);
        isRemapped = true;
      }
      if (!isRemapped && held.empty()) held.assign(value);  // NUL-terminated for libxml2
      const std::string& written = isRemapped ? remapped : held;
      if (failed_ || xmlNewNsProp(copy, attrNs, attr->name, X(written.c_str())) == nullptr) {
        failed_ = true;
        xmlFreeNode(copy);
        return nullptr;
      }
    }
    // A QName text is read in the element's scope too, so it is remapped
    // before the element's declarations are settled.
    std::vector<std::string> qnames;
    if (qnameText) {
      for (xmlNode* child = source->children; child != nullptr; child = child->next) {
        std::string held;
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
          qnames.push_back(Remap(source, ContentOf(child, &held)));
        }
      }
    }
    if (noNamespace_ && !emptyDefault) {
      if (xmlNewNs(copy, X(""), nullptr) == nullptr) {
        failed_ = true;
        xmlFreeNode(copy);
        return nullptr;
      }
      emptyDefault = true;
    }
    size_t nextQName = 0;
    for (xmlNode* child = source->children; child != nullptr; child = child->next) {
      xmlNode* made = nullptr;
      if (child->type == XML_ELEMENT_NODE) {
        made = Copy(child, emptyDefault);
      } else if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
        if (qnameText) {
          made = xmlNewDocText(root_->doc, X(qnames[nextQName++].c_str()));
        } else {
          made = xmlNewDocText(root_->doc, child->content != nullptr ? child->content : X(""));
        }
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

  // A QName of the delta, rewritten with the result's prefix for its URI; a
  // name in no namespace is marked for the element being copied.
  std::string Remap(xmlNode* context, std::string_view text) {
    std::optional<ResolvedName> name = Resolve(context, text);
    if (!name) {
      failed_ = true;
      return std::string(text);
    }
    if (name->ns == nullptr) {
      noNamespace_ = true;
      return std::string(name->local);
    }
    xmlNs* ns = Namespace(UriOf(*name), X(std::string(name->prefix).c_str()));
    if (ns == nullptr) return std::string(text);
    std::string qualified(Chars(ns->prefix));
    qualified += ':';
    qualified += name->local;
    return qualified;
  }

  // A prefixed declaration of the URI on the result's root; the XML
  // namespace keeps its predefined xml prefix. The root's declarations are
  // indexed once, so a delta with many namespaces costs no more per element.
  xmlNs* Namespace(std::string_view uri, const xmlChar* preferred) {
    if (uri == Chars(XML_XML_NAMESPACE)) return xmlSearchNs(root_->doc, root_, X("xml"));
    if (!indexed_) IndexRoot();
    if (auto found = byUri_.find(uri); found != byUri_.end()) return found->second;
    std::string prefix = preferred != nullptr ? Chars(preferred) : "";
    if (prefix.empty() || prefix == "xml" || prefixes_.count(prefix) != 0) {
      // The first free ns0000-style prefix; prefixes are only ever added,
      // so the search goes on from where the last one ended.
      for (;; ++nextNumber_) {
        char made[16];
        std::snprintf(made, sizeof(made), "ns%04d", nextNumber_);
        if (prefixes_.count(made) == 0) {
          prefix = made;
          break;
        }
      }
    }
    const std::string uriText(uri);
    // Made alone and linked after the root's last declaration: the prefix
    // is known to be free, and the list is not walked again.
    xmlNs* ns = xmlNewNs(nullptr, X(uriText.c_str()), X(prefix.c_str()));
    if (ns == nullptr) {
      failed_ = true;
      return nullptr;
    }
    if (lastNs_ != nullptr) {
      lastNs_->next = ns;
    } else {
      root_->nsDef = ns;
    }
    lastNs_ = ns;
    prefixes_.insert(std::move(prefix));
    byUri_.emplace(uriText, ns);
    return ns;
  }

  // The root's prefixed declarations: the first prefix of each URI, and
  // every prefix taken.
  void IndexRoot() {
    for (xmlNs* ns = root_->nsDef; ns != nullptr; ns = ns->next) {
      lastNs_ = ns;
      if (ns->prefix == nullptr) continue;
      prefixes_.insert(Chars(ns->prefix));
      if (ns->href != nullptr) byUri_.emplace(Chars(ns->href), ns);
    }
    indexed_ = true;
  }

  xmlNode* root_;
  bool rootHasDefault_ = false;
  bool noNamespace_ = false;  // the element being copied holds a name in no namespace
  bool failed_ = false;
  bool indexed_ = false;
  xmlNs* lastNs_ = nullptr;  // the root's last declaration
  std::map<std::string, xmlNs*, std::less<>> byUri_;
  std::set<std::string, std::less<>> prefixes_;
  int nextNumber_ = 0;
};

// The kinds of element a merge replaces, numbered for the index; -1 for any
// other node.
int MergedKind(const xmlNode* node) {
  if (IsFrameworkElement(node, "Feature")) return 0;
  if (IsFrameworkElement(node, "ParameterInit")) return 1;
  if (IsFrameworkElement(node, "Property")) return 2;
  return -1;
}

// The merged elements of the base's root by kind and expanded name, each the
// first of its kind and name in document order: the element a delta element
// replaces. Namespace URIs are numbered, so a key holds a number and the
// local name.
class ElementIndex {
 public:
  // Throws std::bad_alloc.
  explicit ElementIndex(xmlNode* root) {
    for (xmlNode* child = root->children; child != nullptr; child = child->next) {
      const int kind = MergedKind(child);
      if (kind < 0) continue;
      std::string held;
      if (std::optional<ResolvedName> name = NameOf(child, &held)) elements_.emplace(KeyOf(kind, *name), child);
    }
  }

  xmlNode* Find(int kind, const ResolvedName& name) {
    auto found = elements_.find(KeyOf(kind, name));
    return found != elements_.end() ? found->second : nullptr;
  }

  // The copy of a delta element stands for its name from now on: it took
  // the place of the element it replaced, or it is the only one, appended.
  // It carries the same expanded name, its namespace declared on the root.
  void Set(int kind, const ResolvedName& name, xmlNode* element) { elements_[KeyOf(kind, name)] = element; }

 private:
  struct Key {
    int kind;
    int uri;
    std::string local;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<std::string_view>()(key.local) ^ (static_cast<size_t>(key.uri) * 0x9E3779B97F4A7C15ull) ^
             static_cast<size_t>(key.kind);
    }
  };

  Key KeyOf(int kind, const ResolvedName& name) {
    const std::string_view uri = UriOf(name);
    auto found = uris_.find(uri);
    if (found == uris_.end()) found = uris_.emplace(std::string(uri), static_cast<int>(uris_.size())).first;
    return Key{kind, found->second, std::string(name.local)};
  }

  std::map<std::string, int, std::less<>> uris_;
  std::unordered_map<Key, xmlNode*, KeyHash> elements_;
};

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
      ElementIndex index(baseRoot);
      for (xmlNode* element = deltaRoot->children; element != nullptr; element = element->next) {
        const int kind = MergedKind(element);
        if (kind < 0) continue;
        std::string held;
        std::optional<ResolvedName> name = NameOf(element, &held);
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
        if (xmlNode* old = index.Find(kind, *name)) {
          xmlReplaceNode(old, copy);
          xmlFreeNode(old);
        } else if (xmlAddChild(baseRoot, copy) == nullptr) {
          xmlFreeNode(copy);
          return E_OUTOFMEMORY;
        }
        index.Set(kind, *name, copy);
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
