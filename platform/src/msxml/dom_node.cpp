// IXMLDOMNode and its element, attribute and text forms, node lists and
// attribute maps, over libxml2 trees owned by a Document (dom_document.cpp).
//
// Tree changes link and unlink nodes by hand rather than with xmlAddChild and
// friends, which merge adjacent text nodes or free replaced attributes: a node
// that a caller still references must never be freed behind its back.
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>

#include "atlcomcli.h"
#include "msxml/dom_internal.h"

namespace msxml {

namespace {

constexpr const char kXmlnsUri[] = "http://www.w3.org/2000/xmlns/";

const char* Str(const xmlChar* text) { return reinterpret_cast<const char*>(text); }
const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
const xmlChar* X(const std::string& text) { return X(text.c_str()); }

struct XmlCharDeleter {
  void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlString = std::unique_ptr<xmlChar, XmlCharDeleter>;

bool IsElement(xmlNodePtr node) { return node->type == XML_ELEMENT_NODE; }
bool IsDocumentNode(xmlNodePtr node) { return node->type == XML_DOCUMENT_NODE; }
bool IsCharacterData(xmlNodePtr node) {
  return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE || node->type == XML_COMMENT_NODE ||
         node->type == XML_PI_NODE;
}

// "xmlns" and "xmlns:p" attribute objects are copies of an element's namespace
// declarations (see AttributeMap): attributes without a namespace whose name
// is that of a declaration.
bool IsDeclarationName(std::string_view name) { return name == "xmlns" || name.starts_with("xmlns:"); }
bool IsDeclarationCopy(xmlNodePtr node) {
  return node->type == XML_ATTRIBUTE_NODE && node->ns == nullptr && IsDeclarationName(Str(node->name));
}

std::string QualifiedName(xmlNodePtr node) {
  std::string name;
  if (node->ns != nullptr && node->ns->prefix != nullptr) {
    name = Str(node->ns->prefix);
    name += ':';
  }
  name += Str(node->name);
  return name;
}

std::string DeclarationName(xmlNsPtr ns) {
  return ns->prefix == nullptr ? std::string("xmlns") : std::string("xmlns:") + Str(ns->prefix);
}

std::string ContentUtf8(xmlNodePtr node) {
  XmlString content(xmlNodeGetContent(node));
  if (content == nullptr) return std::string();
  return Str(content.get());
}

std::u16string Content(xmlNodePtr node) { return Utf8ToUtf16(ContentUtf8(node)); }

// The text of a VARIANT that sets a value: strings and integers, as MSXML
// converts them; anything else is refused.
HRESULT VariantText(const VARIANT& value, std::string* text) {
  char digits[32];
  std::to_chars_result done{};
  switch (value.vt) {
    case VT_BSTR:
      *text = Utf16ToUtf8(BstrView(value.bstrVal));
      return S_OK;
    case VT_I1:
      done = std::to_chars(digits, digits + sizeof digits, static_cast<int>(value.cVal));
      break;
    case VT_UI1:
      done = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(value.bVal));
      break;
    case VT_I2:
      done = std::to_chars(digits, digits + sizeof digits, value.iVal);
      break;
    case VT_UI2:
      done = std::to_chars(digits, digits + sizeof digits, value.uiVal);
      break;
    case VT_I4:
    case VT_INT:
      done = std::to_chars(digits, digits + sizeof digits, value.lVal);
      break;
    case VT_UI4:
    case VT_UINT:
      done = std::to_chars(digits, digits + sizeof digits, value.ulVal);
      break;
    case VT_I8:
      done = std::to_chars(digits, digits + sizeof digits, value.llVal);
      break;
    case VT_UI8:
      done = std::to_chars(digits, digits + sizeof digits, value.ullVal);
      break;
    default:
      return E_INVALIDARG;
  }
  text->assign(digits, done.ptr);
  return S_OK;
}

// Links child under parent, before `before` (a child of parent) or last.
void LinkChild(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr before) {
  child->parent = parent;
  if (before == nullptr) {
    child->prev = parent->last;
    child->next = nullptr;
    if (parent->last != nullptr) {
      parent->last->next = child;
    } else {
      parent->children = child;
    }
    parent->last = child;
    return;
  }
  child->next = before;
  child->prev = before->prev;
  if (before->prev != nullptr) {
    before->prev->next = child;
  } else {
    parent->children = child;
  }
  before->prev = child;
}

// Links an attribute into an element's list, in the place of `replaced` (an
// attribute of the element, which is unlinked) or last.
void LinkAttribute(xmlNodePtr element, xmlAttrPtr attribute, xmlAttrPtr replaced) {
  attribute->parent = element;
  if (replaced != nullptr) {
    attribute->prev = replaced->prev;
    attribute->next = replaced->next;
    if (replaced->prev != nullptr) {
      replaced->prev->next = attribute;
    } else {
      element->properties = attribute;
    }
    if (replaced->next != nullptr) replaced->next->prev = attribute;
    replaced->parent = nullptr;
    replaced->prev = nullptr;
    replaced->next = nullptr;
    return;
  }
  attribute->next = nullptr;
  attribute->prev = nullptr;
  if (element->properties == nullptr) {
    element->properties = attribute;
    return;
  }
  xmlAttrPtr last = element->properties;
  while (last->next != nullptr) last = last->next;
  last->next = attribute;
  attribute->prev = last;
}

// After a subtree left its tree: its namespace references must not point at
// declarations of its former ancestors, which may be freed before it.
void MakeSelfContained(Document* doc, xmlNodePtr root) {
  if (root->type == XML_ATTRIBUTE_NODE) {
    if (root->ns != nullptr) root->ns = doc->LooseNamespace(root->doc, root->ns->href, root->ns->prefix);
  } else if (IsElement(root)) {
    xmlReconciliateNs(root->doc, root);
  }
}

void Detach(Document* doc, xmlNodePtr node) {
  xmlUnlinkNode(node);
  MakeSelfContained(doc, node);
  doc->MarkDetached(node);
}

// Replaces every use of `from` in the subtree of root by `to`.
void RedirectNamespace(xmlNodePtr root, xmlNsPtr from, xmlNsPtr to) {
  xmlNodePtr node = root;
  while (node != nullptr) {
    if (IsElement(node)) {
      if (node->ns == from) node->ns = to;
      for (xmlAttrPtr attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
        if (attribute->ns == from) attribute->ns = to;
      }
    }
    if (IsElement(node) && node->children != nullptr) {
      node = node->children;
      continue;
    }
    while (node != root && node->next == nullptr) node = node->parent;
    if (node == root) break;
    node = node->next;
  }
}

// Drops the element's own declarations that repeat one in scope at its
// parent, pointing their uses at the declaration in scope.
void DropOwnRepeatedDeclarations(Document* doc, xmlNodePtr element) {
  xmlNsPtr* link = &element->nsDef;
  while (*link != nullptr) {
    xmlNsPtr ns = *link;
    xmlNsPtr inScope = element->parent == nullptr ? nullptr : xmlSearchNs(element->doc, element->parent, ns->prefix);
    if (inScope != nullptr && xmlStrEqual(inScope->href, ns->href)) {
      RedirectNamespace(element, ns, inScope);
      *link = ns->next;
      ns->next = nullptr;
      doc->RetainNamespace(element->doc, ns);
    } else {
      link = &ns->next;
    }
  }
}

// After an element joined a tree: the declarations of the element and of its
// descendants that repeat one in scope at their place are dropped, so that
// the markup does not repeat them. Elements are visited parents first, so
// each sees the declarations its ancestors kept.
void DropRepeatedDeclarations(Document* doc, xmlNodePtr element) {
  xmlNodePtr node = element;
  while (node != nullptr) {
    if (IsElement(node)) {
      DropOwnRepeatedDeclarations(doc, node);
      if (node->children != nullptr) {
        node = node->children;
        continue;
      }
    }
    while (node != element && node->next == nullptr) node = node->parent;
    if (node == element) break;
    node = node->next;
  }
}

// Replaces the children of an element or attribute by one text node (none
// for empty text); the old children are detached, not freed.
void ReplaceChildrenWithText(Document* doc, xmlNodePtr node, const std::string& text) {
  while (node->children != nullptr) Detach(doc, node->children);
  if (text.empty()) return;
  xmlNodePtr textNode = xmlNewDocTextLen(node->doc, X(text), static_cast<int>(text.size()));
  if (textNode == nullptr) throw std::bad_alloc();
  LinkChild(node, textNode, nullptr);
}

xmlAttrPtr NewAttribute(xmlDocPtr tree, const xmlChar* name, xmlNsPtr ns) {
  xmlAttrPtr attribute = xmlNewDocProp(tree, name, nullptr);
  if (attribute == nullptr) throw std::bad_alloc();
  attribute->ns = ns;
  return attribute;
}

// A detached attribute that copies one namespace declaration of an element.
xmlNodePtr DeclarationCopy(Document* doc, xmlNodePtr element, xmlNsPtr ns) {
  xmlAttrPtr attribute = NewAttribute(element->doc, X(DeclarationName(ns)), nullptr);
  doc->MarkDetached(reinterpret_cast<xmlNodePtr>(attribute));
  ReplaceChildrenWithText(doc, reinterpret_cast<xmlNodePtr>(attribute), Str(ns->href));
  return reinterpret_cast<xmlNodePtr>(attribute);
}

xmlNsPtr FindDeclaration(xmlNodePtr element, std::string_view name) {
  for (xmlNsPtr ns = element->nsDef; ns != nullptr; ns = ns->next) {
    if (DeclarationName(ns) == name) return ns;
  }
  return nullptr;
}

xmlAttrPtr FindAttribute(xmlNodePtr element, std::string_view qualifiedName) {
  for (xmlAttrPtr attribute = element->properties; attribute != nullptr; attribute = attribute->next) {
    if (QualifiedName(reinterpret_cast<xmlNodePtr>(attribute)) == qualifiedName) return attribute;
  }
  return nullptr;
}

bool SameNamespace(xmlNsPtr a, xmlNsPtr b) {
  if (a == nullptr || b == nullptr) return a == b;
  return xmlStrEqual(a->href, b->href);
}

std::string Serialize(xmlNodePtr node) {
  xmlBufferPtr buffer = xmlBufferCreate();
  if (buffer == nullptr) throw std::bad_alloc();
  {
    EscapedNamespaceUris escaped(node);
    xmlNodeDump(buffer, node->doc, node, 0, 0);
  }
  std::string text(Str(xmlBufferContent(buffer)), static_cast<std::size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  if (node->type == XML_ATTRIBUTE_NODE && !text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

// Path queries of one plain form, or unions of them ("a | b"), are
// evaluated here, the rest by libxml2: steps "/name" or "//name" (a name test: "local", "prefix:local", "*",
// "prefix:*"), the first one optionally without a slash (relative to the
// node), each with any number of predicates "[@attribute = 'literal']" or
// "[@attribute != 'literal']". This is the form of every ticket reader's
// query; libxml2 evaluates "//name[predicate]" as written, as
// "/descendant-or-self::node()/child::name[predicate]", with a node set for
// every node of the tree and a string for every comparison, which made most
// of a reader's time. Since no such predicate depends on a position, "//name"
// selects the elements "/descendant::name" does, which are walked here once,
// with libxml2's own axis functions, and compared in place. Prefixes are
// looked up in the selection namespaces as libxml2 does: a step's when the
// step is evaluated, a predicate's when it is first tested.
struct PathPredicate {
  std::string prefix;  // empty: no namespace
  std::string local;
  bool notEqual = false;
  std::string literal;
};

struct PathStep {
  bool descendant = false;
  std::string prefix;  // empty: no namespace (or any, with local "*")
  std::string local;   // "*": any element
  std::vector<PathPredicate> predicates;
};

struct PathQuery {
  bool absolute = false;
  std::vector<PathStep> steps;
};

std::optional<PathQuery> ParsePath(const std::string& expression) {
  const size_t n = expression.size();
  // ASCII names and literals only: what else libxml2 takes as a name, or
  // refuses in a literal, is left to libxml2.
  auto nameChar = [&](size_t i) {
    const unsigned char c = static_cast<unsigned char>(expression[i]);
    return std::isalnum(c) != 0 || c == '_' || c == '-' || c == '.';
  };
  auto nameStart = [&](size_t i) {
    const unsigned char c = static_cast<unsigned char>(expression[i]);
    return std::isalpha(c) != 0 || c == '_';
  };
  auto ncName = [&](size_t i) -> size_t {
    if (i >= n || !nameStart(i)) return std::string::npos;
    while (i < n && nameChar(i)) ++i;
    return i;
  };
  // A name test at i into prefix and local; its end, or npos.
  auto nameTest = [&](size_t i, std::string* prefix, std::string* local, bool wildcards) -> size_t {
    prefix->clear();
    if (wildcards && i < n && expression[i] == '*') {
      *local = "*";
      return i + 1;
    }
    size_t end = ncName(i);
    if (end == std::string::npos) return end;
    if (end + 1 < n && expression[end] == ':') {
      if (wildcards && expression[end + 1] == '*') {
        prefix->assign(expression, i, end - i);
        *local = "*";
        return end + 2;
      }
      const size_t localEnd = ncName(end + 1);
      if (localEnd == std::string::npos) return localEnd;
      prefix->assign(expression, i, end - i);
      local->assign(expression, end + 1, localEnd - end - 1);
      return localEnd;
    }
    local->assign(expression, i, end - i);
    return end;
  };
  auto spaces = [&](size_t i) {
    while (i < n && (expression[i] == ' ' || expression[i] == '\t' || expression[i] == '\n' || expression[i] == '\r')) {
      ++i;
    }
    return i;
  };
  PathQuery query;
  size_t i = 0;
  query.absolute = n > 0 && expression[0] == '/';
  while (i < n) {
    PathStep step;
    if (expression[i] == '/') {
      step.descendant = i + 1 < n && expression[i + 1] == '/';
      i += step.descendant ? 2 : 1;
    } else if (i != 0) {
      return std::nullopt;
    }
    i = nameTest(i, &step.prefix, &step.local, true);
    if (i == std::string::npos) return std::nullopt;
    while (i < n && expression[i] == '[') {
      PathPredicate predicate;
      size_t j = spaces(i + 1);
      if (j >= n || expression[j] != '@') return std::nullopt;
      j = nameTest(j + 1, &predicate.prefix, &predicate.local, false);
      if (j == std::string::npos) return std::nullopt;
      j = spaces(j);
      if (j < n && expression[j] == '!') {
        predicate.notEqual = true;
        ++j;
      }
      if (j >= n || expression[j] != '=') return std::nullopt;
      j = spaces(j + 1);
      if (j >= n || (expression[j] != '"' && expression[j] != '\'')) return std::nullopt;
      const size_t close = expression.find(expression[j], j + 1);
      if (close == std::string::npos) return std::nullopt;
      predicate.literal.assign(expression, j + 1, close - j - 1);
      for (const char c : predicate.literal) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
      }
      j = spaces(close + 1);
      if (j >= n || expression[j] != ']') return std::nullopt;
      step.predicates.push_back(std::move(predicate));
      i = j + 1;
    }
    query.steps.push_back(std::move(step));
  }
  if (query.steps.empty()) return std::nullopt;
  return query;
}

// The paths of a union, split at each "|" outside literals and predicates.
std::optional<std::vector<PathQuery>> ParsePathQuery(const std::string& expression) {
  std::vector<PathQuery> paths;
  size_t begin = 0;
  char quote = 0;
  for (size_t i = 0; i <= expression.size(); ++i) {
    const char c = i < expression.size() ? expression[i] : '|';
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '|') {
      size_t first = begin;
      size_t last = i;
      while (first < last && expression[first] == ' ') ++first;
      while (last > first && expression[last - 1] == ' ') --last;
      std::optional<PathQuery> path = ParsePath(expression.substr(first, last - first));
      if (!path) return std::nullopt;
      paths.push_back(std::move(*path));
      begin = i + 1;
    }
  }
  if (quote != 0) return std::nullopt;
  return paths;
}

// The string value of an attribute, as XPath compares it.
bool AttributeValueIs(xmlAttrPtr attribute, const std::string& literal) {
  xmlNodePtr text = attribute->children;
  if (text == nullptr) return literal.empty();
  if (text->next == nullptr && text->type == XML_TEXT_NODE) return xmlStrEqual(text->content, X(literal)) != 0;
  xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attribute));
  const bool same = xmlStrEqual(value != nullptr ? value : X(""), X(literal)) != 0;
  xmlFree(value);
  return same;
}

// S_OK and *holds, or E_FAIL for a prefix the selection namespaces lack.
HRESULT TestPredicate(xmlXPathContextPtr context, xmlNodePtr element, const PathPredicate& predicate, bool* holds) {
  const xmlChar* uri = nullptr;
  if (!predicate.prefix.empty()) {
    uri = xmlXPathNsLookup(context, X(predicate.prefix));
    if (uri == nullptr) return E_FAIL;
  }
  *holds = false;
  for (xmlAttrPtr attribute = element->properties; attribute != nullptr; attribute = attribute->next) {
    if (!xmlStrEqual(attribute->name, X(predicate.local))) continue;
    const bool named = uri == nullptr ? attribute->ns == nullptr || attribute->ns->prefix == nullptr
                                      : attribute->ns != nullptr && xmlStrEqual(attribute->ns->href, uri);
    if (!named) continue;
    if (AttributeValueIs(attribute, predicate.literal) != predicate.notEqual) {
      *holds = true;
      return S_OK;
    }
  }
  return S_OK;
}

bool IsInside(xmlNodePtr node, xmlNodePtr ancestor) {
  for (xmlNodePtr up = node->parent; up != nullptr; up = up->parent) {
    if (up == ancestor) return true;
  }
  return false;
}

HRESULT EvaluatePath(xmlXPathContextPtr context, xmlNodePtr node, const PathQuery& query,
                     std::vector<xmlNodePtr>* found) {
  std::vector<xmlNodePtr> current{query.absolute ? reinterpret_cast<xmlNodePtr>(node->doc) : node};
  std::vector<xmlNodePtr> next;
  xmlXPathParserContext walker{};
  walker.context = context;
  for (const PathStep& step : query.steps) {
    const xmlChar* uri = nullptr;
    if (!step.prefix.empty()) {
      uri = xmlXPathNsLookup(context, X(step.prefix));
      if (uri == nullptr) return E_FAIL;
    }
    const bool anyName = step.local == "*";
    next.clear();
    xmlNodePtr subtree = nullptr;
    for (xmlNodePtr from : current) {
      // A node inside the last one walked has had its descendants walked.
      if (step.descendant && subtree != nullptr && IsInside(from, subtree)) continue;
      subtree = from;
      context->node = from;
      for (xmlNodePtr candidate = nullptr;;) {
        candidate = step.descendant ? xmlXPathNextDescendant(&walker, candidate) : xmlXPathNextChild(&walker, candidate);
        if (candidate == nullptr) break;
        if (candidate->type != XML_ELEMENT_NODE) continue;
        if (!anyName && !xmlStrEqual(candidate->name, X(step.local))) continue;
        if (uri != nullptr ? candidate->ns == nullptr || !xmlStrEqual(candidate->ns->href, uri)
                           : !anyName && candidate->ns != nullptr) {
          continue;
        }
        bool holds = true;
        for (const PathPredicate& predicate : step.predicates) {
          if (HRESULT hr = TestPredicate(context, candidate, predicate, &holds); FAILED(hr)) return hr;
          if (!holds) break;
        }
        if (holds) next.push_back(candidate);
      }
    }
    // The children of several nodes, one inside another, come out of order.
    if (!step.descendant && current.size() > 1) {
      std::stable_sort(next.begin(), next.end(), [](xmlNodePtr a, xmlNodePtr b) { return xmlXPathCmpNodes(a, b) > 0; });
    }
    current.swap(next);
  }
  found->insert(found->end(), current.begin(), current.end());
  return S_OK;
}

// An expression as it is evaluated: compiled by libxml2, or of the plain
// path form. Each is made once per thread (neither holds a document, and
// each is evaluated on one thread at a time); the cache is emptied when it
// grows past its bound, so queries made from hostile input cannot make it
// grow for ever.
struct Prepared {
  std::optional<std::vector<PathQuery>> path;
  std::unique_ptr<xmlXPathCompExpr, void (*)(xmlXPathCompExprPtr)> compiled{nullptr, xmlXPathFreeCompExpr};
};

const Prepared* PreparedExpression(xmlXPathContextPtr context, const std::string& expression) {
  constexpr size_t kMaxPrepared = 512;
  thread_local std::unordered_map<std::string, Prepared> prepared;
  if (auto known = prepared.find(expression); known != prepared.end()) return &known->second;
  Prepared made;
  made.path = ParsePathQuery(expression);
  if (!made.path) {
    context->depth = 0;
    made.compiled.reset(xmlXPathCtxtCompile(context, X(expression)));
    if (made.compiled == nullptr) return nullptr;
  }
  if (prepared.size() >= kMaxPrepared) prepared.clear();
  return &prepared.emplace(expression, std::move(made)).first->second;
}

HRESULT Evaluate(Document* doc, xmlNodePtr node, BSTR query, std::vector<xmlNodePtr>* found) {
  std::string expression = Utf16ToUtf8(BstrView(query));
  if (expression.empty()) return E_FAIL;
  xmlXPathContextPtr context = doc->XPathContext();
  if (context == nullptr) return E_FAIL;
  const Prepared* prepared = PreparedExpression(context, expression);
  if (prepared == nullptr) return E_FAIL;
  // The node may belong to a detached subtree or a retired tree of the
  // document; everything a previous query left in the context is reset.
  context->doc = node->doc;
  context->node = node;
  context->opCount = 0;
  context->depth = 0;
  context->contextSize = -1;
  context->proximityPosition = -1;
  if (prepared->path) {
    const size_t first = found->size();
    for (const PathQuery& path : *prepared->path) {
      if (HRESULT hr = EvaluatePath(context, node, path, found); FAILED(hr)) return hr;
    }
    // A union is one node set in document order.
    if (prepared->path->size() > 1) {
      auto before = [](xmlNodePtr a, xmlNodePtr b) { return xmlXPathCmpNodes(a, b) > 0; };
      std::stable_sort(found->begin() + static_cast<std::ptrdiff_t>(first), found->end(), before);
      found->erase(std::unique(found->begin() + static_cast<std::ptrdiff_t>(first), found->end()), found->end());
    }
    return S_OK;
  }
  xmlXPathObjectPtr result = xmlXPathCompiledEval(prepared->compiled.get(), context);
  if (result == nullptr) return E_FAIL;
  std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObjectPtr)> resultOwner(result, xmlXPathFreeObject);
  if (result->type != XPATH_NODESET) return E_FAIL;
  if (result->nodesetval == nullptr) return S_OK;
  for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
    xmlNodePtr match = result->nodesetval->nodeTab[i];
    // Namespace nodes are XPath's own copies, not part of the tree.
    if (match->type != XML_NAMESPACE_DECL) found->push_back(match);
  }
  return S_OK;
}

// ---------------------------------------------------------------------------
// Node objects.

template <class Interface>
class NodeObject : public NodeBase<Interface> {
 public:
  NodeObject(Document* doc, xmlNodePtr node) : pin_(doc), node_(node) {}
  xmlNodePtr RawNode() override { return node_; }
  Document* OwnerDocument() override { return pin_.get(); }

 private:
  DocumentPin pin_;
  xmlNodePtr node_;
};

class PlainNode final : public NodeObject<IXMLDOMNode> {
 public:
  using NodeObject::NodeObject;
};

class ElementNode final : public NodeObject<IXMLDOMElement> {
 public:
  using NodeObject::NodeObject;
  HRESULT get_tagName(BSTR* name) override { return ops::NodeName(this, name); }
  HRESULT getAttribute(BSTR name, VARIANT* value) override { return ops::GetAttribute(this, name, value); }
  HRESULT setAttribute(BSTR name, VARIANT value) override { return ops::SetAttribute(this, name, value); }
  HRESULT removeAttribute(BSTR name) override { return ops::RemoveAttribute(this, name); }
  HRESULT getAttributeNode(BSTR name, IXMLDOMAttribute** attribute) override {
    return ops::GetAttributeNode(this, name, attribute);
  }
  HRESULT setAttributeNode(IXMLDOMAttribute* attribute, IXMLDOMAttribute** replaced) override {
    return ops::SetAttributeNode(this, attribute, replaced);
  }

 protected:
  void* Answer(REFIID riid) override {
    if (IsEqualIID(riid, IID_IXMLDOMElement)) return static_cast<IXMLDOMElement*>(this);
    return NodeObject::Answer(riid);
  }
};

class AttributeNode final : public NodeObject<IXMLDOMAttribute> {
 public:
  using NodeObject::NodeObject;
  HRESULT get_name(BSTR* name) override { return ops::NodeName(this, name); }
  HRESULT get_value(VARIANT* value) override { return ops::NodeValue(this, value); }
  HRESULT put_value(VARIANT value) override { return ops::PutNodeValue(this, value); }

 protected:
  void* Answer(REFIID riid) override {
    if (IsEqualIID(riid, IID_IXMLDOMAttribute)) return static_cast<IXMLDOMAttribute*>(this);
    return NodeObject::Answer(riid);
  }
};

// Text, CDATA sections, comments and processing instructions.
class TextNode final : public NodeObject<IXMLDOMText> {
 public:
  using NodeObject::NodeObject;
  HRESULT get_data(BSTR* data) override {
    if (data == nullptr) return E_INVALIDARG;
    *data = nullptr;
    VARIANT value{};
    HRESULT hr = ops::NodeValue(this, &value);
    if (hr == S_OK && value.vt == VT_BSTR) *data = value.bstrVal;
    return hr;
  }
  HRESULT put_data(BSTR data) override {
    VARIANT value{};
    value.vt = VT_BSTR;
    value.bstrVal = data;
    return ops::PutNodeValue(this, value);
  }
  HRESULT get_length(LONG* length) override { return ops::DataLength(this, length); }

 protected:
  void* Answer(REFIID riid) override {
    if (IsEqualIID(riid, IID_IXMLDOMCharacterData)) return static_cast<IXMLDOMCharacterData*>(this);
    xmlElementType type = RawNode()->type;
    if (IsEqualIID(riid, IID_IXMLDOMText) && (type == XML_TEXT_NODE || type == XML_CDATA_SECTION_NODE)) {
      return static_cast<IXMLDOMText*>(this);
    }
    return NodeObject::Answer(riid);
  }
};

// ---------------------------------------------------------------------------
// Node lists (a fixed set of nodes) and attribute maps (live, over an element).

class NodeList final : public RefCounted<IXMLDOMNodeList> {
 public:
  NodeList(Document* doc, std::vector<xmlNodePtr> nodes) : pin_(doc), nodes_(std::move(nodes)) {}

  HRESULT get_item(LONG index, IXMLDOMNode** item) override {
    if (item == nullptr) return E_INVALIDARG;
    *item = nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= nodes_.size()) return S_FALSE;
    return pin_.get()->Run([&] { return pin_.get()->Wrap(nodes_[static_cast<std::size_t>(index)], item); });
  }
  HRESULT get_length(LONG* length) override {
    if (length == nullptr) return E_INVALIDARG;
    *length = static_cast<LONG>(nodes_.size());
    return S_OK;
  }
  HRESULT nextNode(IXMLDOMNode** item) override {
    if (item == nullptr) return E_INVALIDARG;
    *item = nullptr;
    if (cursor_ >= nodes_.size()) return S_FALSE;
    return pin_.get()->Run([&] { return pin_.get()->Wrap(nodes_[cursor_++], item); });
  }
  HRESULT reset() override {
    cursor_ = 0;
    return S_OK;
  }

 private:
  ~NodeList() = default;
  DocumentPin pin_;
  std::vector<xmlNodePtr> nodes_;
  std::size_t cursor_ = 0;
};

// The attributes of an element: its namespace declarations first, as
// "xmlns" and "xmlns:p" attributes in declaration order, then its attributes
// in order. Declarations are handed out as detached copies.
class AttributeMap final : public RefCounted<IXMLDOMNamedNodeMap> {
 public:
  AttributeMap(Document* doc, xmlNodePtr element) : pin_(doc), element_(element) {}

  HRESULT getNamedItem(BSTR name, IXMLDOMNode** item) override {
    if (item == nullptr) return E_INVALIDARG;
    *item = nullptr;
    Document* doc = pin_.get();
    return doc->Run([&]() -> HRESULT {
      std::string wanted = Utf16ToUtf8(BstrView(name));
      if (xmlNsPtr ns = FindDeclaration(element_, wanted)) return doc->Wrap(DeclarationCopy(doc, element_, ns), item);
      if (xmlAttrPtr attribute = FindAttribute(element_, wanted)) {
        return doc->Wrap(reinterpret_cast<xmlNodePtr>(attribute), item);
      }
      return S_FALSE;
    });
  }
  HRESULT get_item(LONG index, IXMLDOMNode** item) override {
    if (item == nullptr) return E_INVALIDARG;
    *item = nullptr;
    return pin_.get()->Run([&] { return ItemAt(index, item); });
  }
  HRESULT get_length(LONG* length) override {
    if (length == nullptr) return E_INVALIDARG;
    return pin_.get()->Run([&] {
      *length = Count();
      return S_OK;
    });
  }
  HRESULT getQualifiedItem(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** item) override {
    if (item == nullptr) return E_INVALIDARG;
    *item = nullptr;
    Document* doc = pin_.get();
    return doc->Run([&]() -> HRESULT {
      std::string local = Utf16ToUtf8(BstrView(baseName));
      std::string uri = Utf16ToUtf8(BstrView(namespaceURI));
      if (uri == kXmlnsUri) {
        xmlNsPtr ns = FindDeclaration(element_, local == "xmlns" ? local : "xmlns:" + local);
        return ns == nullptr ? S_FALSE : doc->Wrap(DeclarationCopy(doc, element_, ns), item);
      }
      for (xmlAttrPtr attribute = element_->properties; attribute != nullptr; attribute = attribute->next) {
        const char* href = attribute->ns == nullptr ? "" : Str(attribute->ns->href);
        if (local == Str(attribute->name) && uri == href) {
          return doc->Wrap(reinterpret_cast<xmlNodePtr>(attribute), item);
        }
      }
      return S_FALSE;
    });
  }
  HRESULT nextNode(IXMLDOMNode** item) override {
    if (item == nullptr) return E_INVALIDARG;
    *item = nullptr;
    return pin_.get()->Run([&] {
      HRESULT hr = ItemAt(cursor_, item);
      if (hr == S_OK) ++cursor_;
      return hr;
    });
  }
  HRESULT reset() override {
    cursor_ = 0;
    return S_OK;
  }

 private:
  ~AttributeMap() = default;

  LONG Count() const {
    LONG count = 0;
    for (xmlNsPtr ns = element_->nsDef; ns != nullptr; ns = ns->next) ++count;
    for (xmlAttrPtr attribute = element_->properties; attribute != nullptr; attribute = attribute->next) ++count;
    return count;
  }

  HRESULT ItemAt(LONG index, IXMLDOMNode** item) {
    if (index < 0) return S_FALSE;
    Document* doc = pin_.get();
    for (xmlNsPtr ns = element_->nsDef; ns != nullptr; ns = ns->next) {
      if (index-- == 0) return doc->Wrap(DeclarationCopy(doc, element_, ns), item);
    }
    for (xmlAttrPtr attribute = element_->properties; attribute != nullptr; attribute = attribute->next) {
      if (index-- == 0) return doc->Wrap(reinterpret_cast<xmlNodePtr>(attribute), item);
    }
    return S_FALSE;
  }

  DocumentPin pin_;
  xmlNodePtr element_;
  LONG cursor_ = 0;
};

template <class Body>
HRESULT RunOn(NodeAccess* self, Body&& body) {
  Document* doc = self->OwnerDocument();
  return doc->Run([&] { return body(doc, self->RawNode()); });
}

}  // namespace

NodeAccess* AccessOf(IUnknown* unknown) {
  if (unknown == nullptr) return nullptr;
  void* access = nullptr;
  if (FAILED(unknown->QueryInterface(IID_XmlNodeAccess, &access)) || access == nullptr) return nullptr;
  // The caller's own reference keeps the object alive.
  unknown->Release();
  return static_cast<NodeAccess*>(access);
}

HRESULT NewNodeObject(Document* doc, xmlNodePtr node, IXMLDOMNode** out) {
  switch (node->type) {
    case XML_ELEMENT_NODE:
      *out = new ElementNode(doc, node);
      break;
    case XML_ATTRIBUTE_NODE:
      *out = new AttributeNode(doc, node);
      break;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      *out = new TextNode(doc, node);
      break;
    default:
      *out = new PlainNode(doc, node);
      break;
  }
  return S_OK;
}

HRESULT CreateNodeList(Document* doc, std::vector<xmlNodePtr> nodes, IXMLDOMNodeList** list) {
  *list = new NodeList(doc, std::move(nodes));
  return S_OK;
}

HRESULT CreateAttributeMap(Document* doc, xmlNodePtr element, IXMLDOMNamedNodeMap** map) {
  *map = new AttributeMap(doc, element);
  return S_OK;
}

namespace ops {

HRESULT NodeName(NodeAccess* self, BSTR* name) {
  if (name == nullptr) return E_INVALIDARG;
  *name = nullptr;
  return RunOn(self, [&](Document*, xmlNodePtr node) -> HRESULT {
    switch (node->type) {
      case XML_ELEMENT_NODE:
      case XML_ATTRIBUTE_NODE:
        return ReturnBstr(Utf8ToUtf16(QualifiedName(node)), name);
      case XML_PI_NODE:
        return ReturnBstr(node->name, name);
      case XML_TEXT_NODE:
        return ReturnBstr(u"#text", name);
      case XML_CDATA_SECTION_NODE:
        return ReturnBstr(u"#cdata-section", name);
      case XML_COMMENT_NODE:
        return ReturnBstr(u"#comment", name);
      case XML_DOCUMENT_NODE:
        return ReturnBstr(u"#document", name);
      case XML_DOCUMENT_FRAG_NODE:
        return ReturnBstr(u"#document-fragment", name);
      default:
        return ReturnBstr(node->name, name);
    }
  });
}

HRESULT NodeValue(NodeAccess* self, VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  value->vt = VT_NULL;
  return RunOn(self, [&](Document*, xmlNodePtr node) -> HRESULT {
    if (node->type != XML_ATTRIBUTE_NODE && !IsCharacterData(node)) return S_FALSE;
    return ReturnBstrVariant(Content(node), value);
  });
}

HRESULT PutNodeValue(NodeAccess* self, const VARIANT& value) {
  return RunOn(self, [&](Document* doc, xmlNodePtr node) -> HRESULT {
    std::string text;
    HRESULT hr = VariantText(value, &text);
    if (FAILED(hr)) return hr;
    if (node->type == XML_ATTRIBUTE_NODE) {
      ReplaceChildrenWithText(doc, node, text);
      return S_OK;
    }
    if (!IsCharacterData(node)) return E_FAIL;
    xmlNodeSetContentLen(node, X(text), static_cast<int>(text.size()));
    return S_OK;
  });
}

HRESULT NodeType(NodeAccess* self, DOMNodeType* type) {
  if (type == nullptr) return E_INVALIDARG;
  return RunOn(self, [&](Document*, xmlNodePtr node) {
    // libxml2 numbers the node types the way the DOM does.
    int number = static_cast<int>(node->type);
    *type = number >= NODE_ELEMENT && number <= NODE_NOTATION ? static_cast<DOMNodeType>(number) : NODE_INVALID;
    return S_OK;
  });
}

HRESULT ParentNode(NodeAccess* self, IXMLDOMNode** parent) {
  if (parent == nullptr) return E_INVALIDARG;
  *parent = nullptr;
  return RunOn(self, [&](Document* doc, xmlNodePtr node) -> HRESULT {
    // Attributes have no parent node in the DOM.
    if (node->type == XML_ATTRIBUTE_NODE || node->parent == nullptr) return S_FALSE;
    return doc->Wrap(node->parent, parent);
  });
}

HRESULT ChildNodes(NodeAccess* self, IXMLDOMNodeList** list) {
  if (list == nullptr) return E_INVALIDARG;
  *list = nullptr;
  return RunOn(self, [&](Document* doc, xmlNodePtr node) {
    std::vector<xmlNodePtr> children;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) children.push_back(child);
    return CreateNodeList(doc, std::move(children), list);
  });
}

HRESULT RelativeNode(NodeAccess* self, Relative which, IXMLDOMNode** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  return RunOn(self, [&](Document* doc, xmlNodePtr node) -> HRESULT {
    xmlNodePtr related = nullptr;
    switch (which) {
      case Relative::kFirstChild:
        related = node->children;
        break;
      case Relative::kLastChild:
        related = node->last;
        break;
      case Relative::kPrevious:
        if (node->type != XML_ATTRIBUTE_NODE) related = node->prev;
        break;
      case Relative::kNext:
        if (node->type != XML_ATTRIBUTE_NODE) related = node->next;
        break;
    }
    if (related == nullptr) return S_FALSE;
    return doc->Wrap(related, out);
  });
}

HRESULT Attributes(NodeAccess* self, IXMLDOMNamedNodeMap** map) {
  if (map == nullptr) return E_INVALIDARG;
  *map = nullptr;
  return RunOn(self, [&](Document* doc, xmlNodePtr node) -> HRESULT {
    if (!IsElement(node)) return S_FALSE;
    return CreateAttributeMap(doc, node, map);
  });
}

HRESULT InsertBefore(NodeAccess* self, IXMLDOMNode* newChild, const VARIANT& refChild, IXMLDOMNode** outNewChild) {
  if (outNewChild != nullptr) *outNewChild = nullptr;
  NodeAccess* childAccess = AccessOf(newChild);
  if (childAccess == nullptr) return E_INVALIDARG;
  xmlNodePtr before = nullptr;
  if (refChild.vt == VT_UNKNOWN || refChild.vt == VT_DISPATCH) {
    if (refChild.punkVal != nullptr) {
      NodeAccess* beforeAccess = AccessOf(refChild.punkVal);
      if (beforeAccess == nullptr) return E_INVALIDARG;
      before = beforeAccess->RawNode();
    }
  } else if (refChild.vt != VT_EMPTY && refChild.vt != VT_NULL) {
    return E_INVALIDARG;
  }
  return RunOn(self, [&](Document* doc, xmlNodePtr parent) -> HRESULT {
    xmlNodePtr child = childAccess->RawNode();
    if (childAccess->OwnerDocument() != doc || child->doc != parent->doc) return E_FAIL;
    if (!IsElement(parent) && !IsDocumentNode(parent)) return E_FAIL;
    if (!IsElement(child) && !IsCharacterData(child)) return E_FAIL;
    if (before != nullptr && before->parent != parent) return E_INVALIDARG;
    if (IsDocumentNode(parent)) {
      if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) return E_FAIL;
      xmlNodePtr root = xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(parent));
      if (IsElement(child) && root != nullptr && root != child) return E_FAIL;
    }
    for (xmlNodePtr ancestor = parent; ancestor != nullptr; ancestor = ancestor->parent) {
      if (ancestor == child) return E_FAIL;
    }
    if (child != before) {
      if (child->parent != nullptr) {
        xmlUnlinkNode(child);
        MakeSelfContained(doc, child);
      } else {
        doc->MarkAttached(child);
      }
      LinkChild(parent, child, before);
      if (IsElement(child)) DropRepeatedDeclarations(doc, child);
    }
    if (outNewChild == nullptr) return S_OK;
    return doc->Wrap(child, outNewChild);
  });
}

HRESULT RemoveChild(NodeAccess* self, IXMLDOMNode* childNode, IXMLDOMNode** oldChild) {
  if (oldChild != nullptr) *oldChild = nullptr;
  NodeAccess* childAccess = AccessOf(childNode);
  if (childAccess == nullptr) return E_INVALIDARG;
  return RunOn(self, [&](Document* doc, xmlNodePtr parent) -> HRESULT {
    xmlNodePtr child = childAccess->RawNode();
    if (child->parent != parent || child->type == XML_ATTRIBUTE_NODE) return E_INVALIDARG;
    Detach(doc, child);
    if (oldChild == nullptr) return S_OK;
    return doc->Wrap(child, oldChild);
  });
}

HRESULT HasChildNodes(NodeAccess* self, VARIANT_BOOL* result) {
  if (result == nullptr) return E_INVALIDARG;
  return RunOn(self, [&](Document*, xmlNodePtr node) {
    *result = node->children != nullptr ? VARIANT_TRUE : VARIANT_FALSE;
    return node->children != nullptr ? S_OK : S_FALSE;
  });
}

HRESULT OwnerDocument(NodeAccess* self, IXMLDOMDocument** document) {
  if (document == nullptr) return E_INVALIDARG;
  *document = nullptr;
  return RunOn(self, [&](Document* doc, xmlNodePtr node) -> HRESULT {
    if (IsDocumentNode(node)) return S_FALSE;
    doc->AddRef();
    *document = doc;
    return S_OK;
  });
}

HRESULT CloneNode(NodeAccess* self, VARIANT_BOOL deep, IXMLDOMNode** clone) {
  if (clone == nullptr) return E_INVALIDARG;
  *clone = nullptr;
  return RunOn(self, [&](Document* doc, xmlNodePtr node) -> HRESULT {
    if (IsDocumentNode(node)) {
      xmlDocPtr copy = xmlCopyDoc(reinterpret_cast<xmlDocPtr>(node), deep != VARIANT_FALSE ? 1 : 0);
      if (copy == nullptr) throw std::bad_alloc();
      IXMLDOMDocument2* document = nullptr;
      HRESULT hr = Document::CreateFromTree(copy, &document);
      if (SUCCEEDED(hr)) *clone = document;
      return hr;
    }
    xmlNodePtr copy = nullptr;
    if (node->type == XML_ATTRIBUTE_NODE) {
      xmlNsPtr ns =
          node->ns == nullptr ? nullptr : doc->LooseNamespace(node->doc, node->ns->href, node->ns->prefix);
      copy = reinterpret_cast<xmlNodePtr>(NewAttribute(node->doc, node->name, ns));
      doc->MarkDetached(copy);
      ReplaceChildrenWithText(doc, copy, ContentUtf8(node));
    } else {
      copy = xmlDocCopyNode(node, node->doc, IsElement(node) && deep == VARIANT_FALSE ? 2 : 1);
      if (copy == nullptr) throw std::bad_alloc();
      doc->MarkDetached(copy);
    }
    return doc->Wrap(copy, clone);
  });
}

HRESULT Text(NodeAccess* self, BSTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = nullptr;
  return RunOn(self, [&](Document* doc, xmlNodePtr node) {
    std::u16string content = Content(node);
    // Without preserveWhiteSpace the text of an element or document is
    // trimmed of leading and trailing white space.
    if ((IsElement(node) || IsDocumentNode(node)) && !doc->PreserveWhiteSpace()) {
      return ReturnBstr(TrimXmlSpace(content), text);
    }
    return ReturnBstr(content, text);
  });
}

HRESULT PutText(NodeAccess* self, BSTR text) {
  return RunOn(self, [&](Document* doc, xmlNodePtr node) -> HRESULT {
    std::string utf8 = Utf16ToUtf8(BstrView(text));
    if (IsElement(node) || node->type == XML_ATTRIBUTE_NODE) {
      ReplaceChildrenWithText(doc, node, utf8);
      return S_OK;
    }
    if (!IsCharacterData(node)) return E_FAIL;
    xmlNodeSetContentLen(node, X(utf8), static_cast<int>(utf8.size()));
    return S_OK;
  });
}

HRESULT Xml(NodeAccess* self, BSTR* xml) {
  if (xml == nullptr) return E_INVALIDARG;
  *xml = nullptr;
  return RunOn(self, [&](Document* doc, xmlNodePtr node) {
    std::string text = IsDocumentNode(node) && node == reinterpret_cast<xmlNodePtr>(doc->CurrentTree())
                           ? doc->Serialize()
                           : Serialize(node);
    return ReturnBstr(Utf8ToUtf16(text), xml);
  });
}

HRESULT SelectNodes(NodeAccess* self, BSTR query, IXMLDOMNodeList** list) {
  if (list == nullptr) return E_INVALIDARG;
  *list = nullptr;
  return RunOn(self, [&](Document* doc, xmlNodePtr node) {
    std::vector<xmlNodePtr> found;
    HRESULT hr = Evaluate(doc, node, query, &found);
    if (FAILED(hr)) return hr;
    return CreateNodeList(doc, std::move(found), list);
  });
}

HRESULT SelectSingleNode(NodeAccess* self, BSTR query, IXMLDOMNode** result) {
  if (result == nullptr) return E_INVALIDARG;
  *result = nullptr;
  return RunOn(self, [&](Document* doc, xmlNodePtr node) {
    std::vector<xmlNodePtr> found;
    HRESULT hr = Evaluate(doc, node, query, &found);
    if (FAILED(hr)) return hr;
    if (found.empty()) return S_FALSE;
    return doc->Wrap(found.front(), result);
  });
}

HRESULT NamePartOf(NodeAccess* self, NamePart part, BSTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = nullptr;
  return RunOn(self, [&](Document*, xmlNodePtr node) -> HRESULT {
    std::string uri;
    std::string prefix;
    std::string local;
    if (IsDeclarationCopy(node)) {
      std::string_view name = Str(node->name);
      uri = kXmlnsUri;
      if (name == "xmlns") {
        local = name;
      } else {
        prefix = "xmlns";
        local = name.substr(6);
      }
    } else if (IsElement(node) || node->type == XML_ATTRIBUTE_NODE) {
      if (node->ns != nullptr) {
        uri = Str(node->ns->href);
        if (node->ns->prefix != nullptr) prefix = Str(node->ns->prefix);
        local = Str(node->name);
      } else {
        // A name made by createElement keeps its colon: split it for display.
        std::string_view name = Str(node->name);
        std::size_t colon = name.find(':');
        if (colon != std::string_view::npos) prefix = name.substr(0, colon);
        local = colon == std::string_view::npos ? name : name.substr(colon + 1);
      }
    } else if (node->type == XML_PI_NODE) {
      local = Str(node->name);
    }
    const std::string& chosen = part == NamePart::kNamespaceUri ? uri : part == NamePart::kPrefix ? prefix : local;
    return ReturnBstr(Utf8ToUtf16(chosen), text);
  });
}

HRESULT GetAttribute(NodeAccess* self, BSTR name, VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  value->vt = VT_NULL;
  if (name == nullptr || SysStringLen(name) == 0) return E_INVALIDARG;
  return RunOn(self, [&](Document*, xmlNodePtr element) -> HRESULT {
    std::string wanted = Utf16ToUtf8(BstrView(name));
    if (xmlNsPtr ns = FindDeclaration(element, wanted)) return ReturnBstrVariant(Utf8ToUtf16(ns->href), value);
    xmlAttrPtr attribute = FindAttribute(element, wanted);
    if (attribute == nullptr) return S_FALSE;
    return ReturnBstrVariant(Content(reinterpret_cast<xmlNodePtr>(attribute)), value);
  });
}

HRESULT SetAttribute(NodeAccess* self, BSTR name, const VARIANT& value) {
  if (name == nullptr || SysStringLen(name) == 0) return E_INVALIDARG;
  return RunOn(self, [&](Document* doc, xmlNodePtr element) -> HRESULT {
    std::string qualified = Utf16ToUtf8(BstrView(name));
    std::string text;
    HRESULT hr = VariantText(value, &text);
    if (FAILED(hr)) return hr;
    if (xmlValidateQName(X(qualified), 0) != 0) return E_FAIL;
    if (IsDeclarationName(qualified)) {
      std::string prefix = qualified == "xmlns" ? std::string() : qualified.substr(6);
      if (xmlNsPtr existing = FindDeclaration(element, qualified)) {
        // A declaration in use cannot be rebound.
        return text == Str(existing->href) ? S_OK : E_FAIL;
      }
      if (xmlNewNs(element, X(text), prefix.empty() ? nullptr : X(prefix)) == nullptr) return E_FAIL;
      return S_OK;
    }
    if (xmlAttrPtr existing = FindAttribute(element, qualified)) {
      ReplaceChildrenWithText(doc, reinterpret_cast<xmlNodePtr>(existing), text);
      return S_OK;
    }
    xmlNsPtr ns = nullptr;
    std::string local = qualified;
    std::size_t colon = qualified.find(':');
    if (colon != std::string::npos) {
      ns = xmlSearchNs(element->doc, element, X(qualified.substr(0, colon)));
      if (ns != nullptr) local = qualified.substr(colon + 1);
    }
    xmlAttrPtr attribute = NewAttribute(element->doc, X(local), ns);
    LinkAttribute(element, attribute, nullptr);
    ReplaceChildrenWithText(doc, reinterpret_cast<xmlNodePtr>(attribute), text);
    return S_OK;
  });
}

HRESULT RemoveAttribute(NodeAccess* self, BSTR name) {
  if (name == nullptr || SysStringLen(name) == 0) return E_INVALIDARG;
  return RunOn(self, [&](Document* doc, xmlNodePtr element) -> HRESULT {
    std::string wanted = Utf16ToUtf8(BstrView(name));
    // Declarations may be in use by the element or its descendants.
    if (FindDeclaration(element, wanted) != nullptr) return E_FAIL;
    xmlAttrPtr attribute = FindAttribute(element, wanted);
    if (attribute == nullptr) return S_FALSE;
    Detach(doc, reinterpret_cast<xmlNodePtr>(attribute));
    return S_OK;
  });
}

HRESULT GetAttributeNode(NodeAccess* self, BSTR name, IXMLDOMAttribute** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (name == nullptr || SysStringLen(name) == 0) return E_INVALIDARG;
  return RunOn(self, [&](Document* doc, xmlNodePtr element) -> HRESULT {
    std::string wanted = Utf16ToUtf8(BstrView(name));
    if (xmlNsPtr ns = FindDeclaration(element, wanted)) return doc->WrapAs(DeclarationCopy(doc, element, ns), out);
    xmlAttrPtr attribute = FindAttribute(element, wanted);
    if (attribute == nullptr) return S_FALSE;
    return doc->WrapAs(reinterpret_cast<xmlNodePtr>(attribute), out);
  });
}

HRESULT SetAttributeNode(NodeAccess* self, IXMLDOMAttribute* attributeNode, IXMLDOMAttribute** replaced) {
  if (replaced != nullptr) *replaced = nullptr;
  NodeAccess* access = AccessOf(attributeNode);
  if (access == nullptr) return E_INVALIDARG;
  return RunOn(self, [&](Document* doc, xmlNodePtr element) -> HRESULT {
    xmlNodePtr node = access->RawNode();
    if (access->OwnerDocument() != doc || node->doc != element->doc || node->type != XML_ATTRIBUTE_NODE) {
      return E_INVALIDARG;
    }
    // An attribute that belongs to an element cannot be added to another.
    if (node->parent != nullptr) return node->parent == element ? S_OK : E_FAIL;
    auto* attribute = reinterpret_cast<xmlAttrPtr>(node);
    xmlNsPtr ns = nullptr;
    if (attribute->ns != nullptr) {
      // Use the declaration in scope when it binds the same prefix to the same
      // URI; otherwise declare it on the element.
      if (attribute->ns->prefix == nullptr) return E_FAIL;
      ns = xmlSearchNs(element->doc, element, attribute->ns->prefix);
      if (ns == nullptr || !xmlStrEqual(ns->href, attribute->ns->href)) {
        ns = xmlNewNs(element, attribute->ns->href, attribute->ns->prefix);
        if (ns == nullptr) return E_FAIL;
      }
    }
    xmlAttrPtr old = nullptr;
    for (xmlAttrPtr existing = element->properties; existing != nullptr; existing = existing->next) {
      if (xmlStrEqual(existing->name, attribute->name) && SameNamespace(existing->ns, ns)) {
        old = existing;
        break;
      }
    }
    doc->MarkAttached(node);
    attribute->ns = ns;
    LinkAttribute(element, attribute, old);
    if (old == nullptr) return S_OK;
    MakeSelfContained(doc, reinterpret_cast<xmlNodePtr>(old));
    doc->MarkDetached(reinterpret_cast<xmlNodePtr>(old));
    if (replaced == nullptr) return S_OK;
    return doc->WrapAs(reinterpret_cast<xmlNodePtr>(old), replaced);
  });
}

HRESULT DataLength(NodeAccess* self, LONG* length) {
  if (length == nullptr) return E_INVALIDARG;
  return RunOn(self, [&](Document*, xmlNodePtr node) {
    *length = static_cast<LONG>(Content(node).size());
    return S_OK;
  });
}

}  // namespace ops

}  // namespace msxml
