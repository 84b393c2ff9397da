// DOMDocument60: the document object of the XML DOM, over libxml2.
//
// Copies MSXML 6's defaults: DTDs are prohibited (which also keeps external
// entities and entity expansion out), white-space-only text is dropped on load
// unless preserveWhiteSpace is set, XPath is the selection language. A
// document that is not well-formed leaves the document unchanged. Deliberate
// differences: load takes streams only (no file names or URLs), the XML
// declaration is not a node, the serialisation always starts with an XML
// declaration naming UTF-8, and a document with an element of more than
// 10,000 attributes is not well-formed to it (standin/markup_limits.h: load
// gives S_FALSE before libxml2 compares the names pairwise). Like MSXML, it
// refuses a document that starts in UTF-16 and declares another encoding
// (other than UTF-8, which libxml2 ignores there).
#include <libxml/parserInternals.h>
#include <libxml/xpathInternals.h>

#include <climits>

#include "atlcomcli.h"
#include "msxml/dom_internal.h"
#include "ole32/stream_seek.h"
#include "standin/markup_limits.h"

namespace msxml {

namespace {

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// Called by libxml2 when the document has a document type declaration.
void RefuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  *static_cast<bool*>(parser->_private) = true;
  xmlStopParser(parser);
}

// Every tree is kept and serialised as UTF-8; with the encoding recorded,
// libxml2 writes non-ASCII characters of attribute values as they are
// rather than as character references.
void MarkUtf8(xmlDocPtr tree) {
  if (tree->encoding != nullptr) xmlFree(const_cast<xmlChar*>(tree->encoding));
  tree->encoding = xmlStrdup(X("UTF-8"));
  if (tree->encoding == nullptr) throw std::bad_alloc();
}

bool IsWhiteSpaceOnly(const xmlChar* text) {
  for (; text != nullptr && *text != 0; ++text) {
    if (!IsXmlSpace(static_cast<char16_t>(*text))) return false;
  }
  return true;
}

// Removes the text nodes that hold only white space, except where
// xml:space="preserve" is in effect.
void DropWhiteSpaceText(xmlDocPtr tree) {
  std::vector<xmlNodePtr> pending{xmlDocGetRootElement(tree)};
  while (!pending.empty()) {
    xmlNodePtr element = pending.back();
    pending.pop_back();
    if (element == nullptr) continue;
    bool preserve = xmlNodeGetSpacePreserve(element) == 1;
    xmlNodePtr child = element->children;
    while (child != nullptr) {
      xmlNodePtr next = child->next;
      if (child->type == XML_ELEMENT_NODE) {
        pending.push_back(child);
      } else if (child->type == XML_TEXT_NODE && !preserve && IsWhiteSpaceOnly(child->content)) {
        xmlUnlinkNode(child);
        xmlFreeNode(child);
      }
      child = next;
    }
  }
}

// Parses "xmlns:p='uri'" declarations separated by white space; a default
// declaration ("xmlns='uri'") is accepted and has no effect on XPath.
bool ParseSelectionNamespaces(std::u16string_view text, std::vector<std::pair<std::string, std::string>>* out) {
  std::size_t pos = 0;
  auto skipSpace = [&] {
    while (pos < text.size() && IsXmlSpace(text[pos])) ++pos;
  };
  for (;;) {
    skipSpace();
    if (pos == text.size()) return true;
    if (text.substr(pos, 5) != u"xmlns") return false;
    pos += 5;
    std::u16string prefix;
    bool isDefault = true;
    if (pos < text.size() && text[pos] == u':') {
      isDefault = false;
      ++pos;
      while (pos < text.size() && !IsXmlSpace(text[pos]) && text[pos] != u'=' && text[pos] != u'\'' &&
             text[pos] != u'"') {
        prefix += text[pos++];
      }
      if (prefix.empty()) return false;
    }
    skipSpace();
    if (pos == text.size() || text[pos] != u'=') return false;
    ++pos;
    skipSpace();
    if (pos == text.size() || (text[pos] != u'\'' && text[pos] != u'"')) return false;
    char16_t quote = text[pos++];
    std::size_t end = text.find(quote, pos);
    if (end == std::u16string_view::npos) return false;
    std::u16string_view uri = text.substr(pos, end - pos);
    pos = end + 1;
    if (!isDefault) out->emplace_back(Utf16ToUtf8(prefix), Utf16ToUtf8(uri));
  }
}

// The IStream of a document: reads give the serialisation of the document as
// it was when the stream was made; writes are collected by the document and
// parsed as its new content at its next operation (or at Commit).
class DocumentStream final : public RefCounted<IStream> {
 public:
  DocumentStream(Document* doc, std::string bytes) : doc_(doc), bytes_(std::move(bytes)) { doc_->AddRef(); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_ISequentialStream) &&
        !IsEqualIID(riid, IID_IStream)) {
      return E_NOINTERFACE;
    }
    AddRef();
    *ppv = static_cast<IStream*>(this);
    return S_OK;
  }

  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead != nullptr) *pcbRead = 0;
    if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
    ULONGLONG available = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    ULONG count = available < cb ? static_cast<ULONG>(available) : cb;
    if (count != 0) std::memcpy(pv, bytes_.data() + position_, count);
    position_ += count;
    if (pcbRead != nullptr) *pcbRead = count;
    return S_OK;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten != nullptr) *pcbWritten = 0;
    if (pv == nullptr && cb != 0) return STG_E_INVALIDPOINTER;
    try {
      doc_->AppendPendingBytes(pv, cb);
    } catch (...) {
      return STG_E_MEDIUMFULL;
    }
    if (pcbWritten != nullptr) *pcbWritten = cb;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
    if (!SeekTarget(position_, bytes_.size(), move, origin, LLONG_MAX, &position_)) return STG_E_INVALIDFUNCTION;
    if (newPosition != nullptr) newPosition->QuadPart = position_;
    return S_OK;
  }
  // Writes replace the whole document, so the size of what is read stays.
  HRESULT SetSize(ULARGE_INTEGER) override { return S_OK; }
  HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead != nullptr) pcbRead->QuadPart = 0;
    if (pcbWritten != nullptr) pcbWritten->QuadPart = 0;
    if (target == nullptr) return STG_E_INVALIDPOINTER;
    ULONGLONG available = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    ULONGLONG count = available < cb.QuadPart ? available : cb.QuadPart;
    ULONGLONG written = 0;
    HRESULT hr = S_OK;
    while (written < count) {
      ULONGLONG left = count - written;
      ULONG chunk = left > 0x100000 ? 0x100000 : static_cast<ULONG>(left);
      ULONG done = 0;
      hr = target->Write(bytes_.data() + position_ + written, chunk, &done);
      if (done > chunk) done = chunk;
      written += done;
      if (FAILED(hr)) break;
      if (done == 0) {
        hr = STG_E_MEDIUMFULL;
        break;
      }
    }
    position_ += written;
    if (pcbRead != nullptr) pcbRead->QuadPart = written;
    if (pcbWritten != nullptr) pcbWritten->QuadPart = written;
    return hr;
  }
  HRESULT Commit(DWORD) override {
    return doc_->Run([] { return S_OK; });
  }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* statstg, DWORD) override {
    if (statstg == nullptr) return STG_E_INVALIDPOINTER;
    std::memset(statstg, 0, sizeof *statstg);
    statstg->type = STGTY_STREAM;
    statstg->cbSize.QuadPart = bytes_.size();
    statstg->grfMode = STGM_READWRITE;
    return S_OK;
  }
  HRESULT Clone(IStream** clone) override {
    if (clone == nullptr) return STG_E_INVALIDPOINTER;
    *clone = nullptr;
    try {
      auto* copy = new DocumentStream(doc_, bytes_);
      copy->position_ = position_;
      *clone = copy;
      return S_OK;
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }

 private:
  ~DocumentStream() { doc_->Release(); }

  Document* doc_;
  std::string bytes_;
  ULONGLONG position_ = 0;
};

HRESULT ReadWholeStream(ISequentialStream* stream, std::string* bytes) {
  // Read through a buffer of its own: growing the string by a whole chunk
  // before each read would clear that chunk first, which costs more than
  // the small tickets most documents are.
  constexpr ULONG kChunk = 0x4000;
  char chunk[kChunk];
  for (;;) {
    ULONG read = 0;
    HRESULT hr = stream->Read(chunk, kChunk, &read);
    if (read > kChunk) read = kChunk;
    if (FAILED(hr)) return hr;
    bytes->append(chunk, read);
    // More than the parser can take in one piece.
    if (bytes->size() > static_cast<std::size_t>(INT_MAX)) return E_OUTOFMEMORY;
    if (read == 0 || hr == S_FALSE) return S_OK;
  }
}

struct Registrar {
  Registrar() { PlatformRegisterClass(CLSID_DOMDocument60, &Document::Create); }
};
const Registrar registrar;

}  // namespace

TreeStore::~TreeStore() {
  FreeDetached();
  for (xmlNsPtr ns : looseNamespaces) xmlFreeNs(ns);
  if (doc != nullptr) xmlFreeDoc(doc);
}

void TreeStore::FreeDetached() {
  for (xmlNodePtr node : detached) xmlFreeNode(node);
  detached.clear();
}

HRESULT CreateDocumentStream(Document* doc, std::string bytes, REFIID riid, void** ppv) {
  auto* stream = new DocumentStream(doc, std::move(bytes));
  HRESULT hr = stream->QueryInterface(riid, ppv);
  stream->Release();
  return hr;
}

Document::Document() : current_(std::make_unique<TreeStore>()) {
  current_->doc = xmlNewDoc(X("1.0"));
  if (current_->doc == nullptr) throw std::bad_alloc();
  MarkUtf8(current_->doc);
}

Document::~Document() = default;

xmlXPathContextPtr Document::XPathContext() {
  if (xpath_ != nullptr || xpathFailed_) return xpath_.get();
  std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContextPtr)> context(xmlXPathNewContext(current_->doc),
                                                                        xmlXPathFreeContext);
  if (context == nullptr) throw std::bad_alloc();
  context->error = IgnoreStructuredError;
  // Bounds the work of a pathological expression.
  context->opLimit = 100000000;
  // Node sets and values are recycled from query to query instead of being
  // allocated and freed for every step (a "//" step makes one per node).
  if (xmlXPathContextSetCache(context.get(), 1, -1, 0) != 0) throw std::bad_alloc();
  for (const auto& [prefix, uri] : selectionNs_) {
    if (xmlXPathRegisterNs(context.get(), X(prefix.c_str()), X(uri.c_str())) != 0) {
      xpathFailed_ = true;
      return nullptr;
    }
  }
  xpath_ = std::move(context);
  return xpath_.get();
}

HRESULT Document::Create(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  EnsureLibxml();
  try {
    auto* doc = new Document();
    HRESULT hr = doc->QueryInterface(riid, ppv);
    doc->Release();
    return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT Document::CreateFromTree(xmlDocPtr tree, IXMLDOMDocument2** document) {
  *document = nullptr;
  Document* doc = nullptr;
  try {
    doc = new Document();
  } catch (...) {
    xmlFreeDoc(tree);
    return E_OUTOFMEMORY;
  }
  xmlFreeDoc(doc->current_->doc);
  doc->current_->doc = tree;
  try {
    MarkUtf8(tree);
  } catch (...) {
    doc->Release();
    return E_OUTOFMEMORY;
  }
  *document = doc;
  return S_OK;
}

void* Document::Answer(REFIID riid) {
  if (IsEqualIID(riid, IID_IXMLDOMDocument)) return static_cast<IXMLDOMDocument*>(this);
  if (IsEqualIID(riid, IID_IXMLDOMDocument2)) return static_cast<IXMLDOMDocument2*>(this);
  return NodeBase::Answer(riid);
}

HRESULT Document::QueryInterface(REFIID riid, void** ppv) {
  if (ppv != nullptr && (IsEqualIID(riid, IID_IStream) || IsEqualIID(riid, IID_ISequentialStream))) {
    *ppv = nullptr;
    return Run([&] { return CreateDocumentStream(this, Serialize(), riid, ppv); });
  }
  return NodeBase::QueryInterface(riid, ppv);
}

void Document::Unpin() {
  if (--pins_ != 0) return;
  // Nothing outside references detached nodes or retired trees any more.
  retired_.clear();
  current_->FreeDetached();
}

HRESULT Document::Wrap(xmlNodePtr node, IXMLDOMNode** out) {
  *out = nullptr;
  if (node == reinterpret_cast<xmlNodePtr>(current_->doc)) {
    AddRef();
    *out = this;
    return S_OK;
  }
  return NewNodeObject(this, node, out);
}

TreeStore& Document::StoreOf(xmlDocPtr doc) {
  for (auto& store : retired_) {
    if (store->doc == doc) return *store;
  }
  return *current_;
}

void Document::MarkDetached(xmlNodePtr node) { StoreOf(node->doc).detached.insert(node); }

void Document::MarkAttached(xmlNodePtr node) { StoreOf(node->doc).detached.erase(node); }

xmlNsPtr Document::LooseNamespace(xmlDocPtr doc, const xmlChar* href, const xmlChar* prefix) {
  if (prefix != nullptr && xmlStrEqual(prefix, X("xml"))) {
    return xmlSearchNs(doc, reinterpret_cast<xmlNodePtr>(doc), prefix);
  }
  TreeStore& store = StoreOf(doc);
  store.looseNamespaces.reserve(store.looseNamespaces.size() + 1);
  xmlNsPtr ns = xmlNewNs(nullptr, href, prefix);
  if (ns == nullptr) throw std::bad_alloc();
  store.looseNamespaces.push_back(ns);
  return ns;
}

void Document::RetainNamespace(xmlDocPtr doc, xmlNsPtr ns) {
  TreeStore& store = StoreOf(doc);
  try {
    store.looseNamespaces.push_back(ns);
  } catch (...) {
    // Keeping a stale declaration is safer than freeing one that may be read.
  }
}

// An empty document serialises to nothing, as MSXML's.
std::string Document::Serialize() {
  if (current_->doc->children == nullptr) return std::string();
  xmlChar* text = nullptr;
  int size = 0;
  {
    EscapedNamespaceUris escaped(reinterpret_cast<xmlNodePtr>(current_->doc));
    xmlDocDumpMemoryEnc(current_->doc, &text, &size, "UTF-8");
  }
  if (text == nullptr) throw std::bad_alloc();
  std::string bytes(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  xmlFree(text);
  return bytes;
}

void Document::AppendPendingBytes(const void* data, std::size_t size) {
  pendingBytes_.append(static_cast<const char*>(data), size);
  pendingWrites_ = true;
}

HRESULT Document::ApplyPendingWrites() {
  if (!pendingWrites_) return S_OK;
  pendingWrites_ = false;
  std::string bytes = std::move(pendingBytes_);
  pendingBytes_.clear();
  xmlDocPtr tree = nullptr;
  HRESULT hr = ParseTree(bytes, false, preserveWhiteSpace_, &tree);
  if (FAILED(hr)) return hr;
  ReplaceTree(tree);
  return S_OK;
}

HRESULT Document::ParseTree(const std::string& bytes, bool ignoreDeclaredEncoding, bool preserveWhiteSpace,
                            xmlDocPtr* tree) {
  *tree = nullptr;
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return E_OUTOFMEMORY;
  EnsureLibxml();
  XmlErrorCollector errors;
  // An element too wide for libxml2's pairwise check of attribute names is
  // refused before the parser sees it.
  const std::string tooWide = standin::MarkupAttributeProblem(bytes, ignoreDeclaredEncoding);
  if (!tooWide.empty()) {
    errors.Report(tooWide.c_str(), true);
    return E_FAIL;
  }
  xmlParserCtxtPtr parser = xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()));
  if (parser == nullptr) {
    if (!bytes.empty()) return E_OUTOFMEMORY;
    errors.Report("the document is empty");
    return E_FAIL;
  }
  bool refused = false;
  parser->_private = &refused;
  parser->sax->internalSubset = RefuseDocumentType;
  parser->sax->externalSubset = nullptr;
  xmlCtxtUseOptions(parser, kSafeParseOptions | (ignoreDeclaredEncoding ? XML_PARSE_IGNORE_ENC : 0));
  xmlParseDocument(parser);
  xmlDocPtr doc = parser->myDoc;
  parser->myDoc = nullptr;
  bool ok = doc != nullptr && !refused && parser->wellFormed && doc->intSubset == nullptr && doc->extSubset == nullptr &&
            xmlDocGetRootElement(doc) != nullptr;
  xmlFreeParserCtxt(parser);
  if (!ok) {
    if (doc != nullptr) xmlFreeDoc(doc);
    errors.Report(refused ? "a document type declaration is not allowed" : "the document is not well-formed", refused);
    return E_FAIL;
  }
  try {
    MarkUtf8(doc);
  } catch (...) {
    xmlFreeDoc(doc);
    return E_OUTOFMEMORY;
  }
  if (!preserveWhiteSpace) DropWhiteSpaceText(doc);
  *tree = doc;
  return S_OK;
}

// Takes the tree over, also when it throws. The old tree is freed at once
// when nothing references its nodes, else retired until the last pin goes.
void Document::ReplaceTree(xmlDocPtr tree) {
  std::unique_ptr<TreeStore> store;
  try {
    store = std::make_unique<TreeStore>();
    if (pins_ != 0) retired_.push_back(std::move(current_));
  } catch (...) {
    xmlFreeDoc(tree);
    throw;
  }
  store->doc = tree;
  current_ = std::move(store);
}

HRESULT Document::LoadBytes(const std::string& bytes, bool ignoreDeclaredEncoding, VARIANT_BOOL* isSuccessful) {
  xmlDocPtr tree = nullptr;
  HRESULT hr = ParseTree(bytes, ignoreDeclaredEncoding, preserveWhiteSpace_, &tree);
  if (hr == E_OUTOFMEMORY) return hr;
  if (FAILED(hr)) return S_FALSE;
  ReplaceTree(tree);
  if (isSuccessful != nullptr) *isSuccessful = VARIANT_TRUE;
  return S_OK;
}

HRESULT Document::load(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) {
  if (isSuccessful != nullptr) *isSuccessful = VARIANT_FALSE;
  return Run([&]() -> HRESULT {
    IUnknown* source = xmlSource.vt == VT_UNKNOWN || xmlSource.vt == VT_DISPATCH ? xmlSource.punkVal : nullptr;
    if (source == nullptr) return E_INVALIDARG;
    CComPtr<ISequentialStream> stream;
    if (FAILED(source->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream)))) {
      CComPtr<IStream> full;
      if (FAILED(source->QueryInterface(IID_IStream, reinterpret_cast<void**>(&full)))) return E_INVALIDARG;
      stream = full.Get();
    }
    std::string bytes;
    HRESULT hr = ReadWholeStream(stream, &bytes);
    if (FAILED(hr)) return hr;
    return LoadBytes(bytes, false, isSuccessful);
  });
}

HRESULT Document::loadXML(BSTR bstrXML, VARIANT_BOOL* isSuccessful) {
  if (isSuccessful != nullptr) *isSuccessful = VARIANT_FALSE;
  return Run([&] { return LoadBytes(Utf16ToUtf8(BstrView(bstrXML)), true, isSuccessful); });
}

HRESULT Document::get_documentElement(IXMLDOMElement** element) {
  if (element == nullptr) return E_INVALIDARG;
  *element = nullptr;
  return Run([&]() -> HRESULT {
    xmlNodePtr root = xmlDocGetRootElement(current_->doc);
    if (root == nullptr) return S_FALSE;
    return WrapAs(root, element);
  });
}

HRESULT Document::createElement(BSTR tagName, IXMLDOMElement** element) {
  if (element == nullptr) return E_INVALIDARG;
  *element = nullptr;
  return Run([&]() -> HRESULT {
    std::string name = Utf16ToUtf8(BstrView(tagName));
    if (name.empty() || xmlValidateQName(X(name.c_str()), 0) != 0) return E_FAIL;
    xmlNodePtr node = xmlNewDocNode(current_->doc, nullptr, X(name.c_str()), nullptr);
    if (node == nullptr) throw std::bad_alloc();
    MarkDetached(node);
    return WrapAs(node, element);
  });
}

HRESULT Document::createTextNode(BSTR data, IXMLDOMText** text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = nullptr;
  return Run([&]() -> HRESULT {
    std::string content = Utf16ToUtf8(BstrView(data));
    xmlNodePtr node = xmlNewDocTextLen(current_->doc, X(content.c_str()), static_cast<int>(content.size()));
    if (node == nullptr) throw std::bad_alloc();
    MarkDetached(node);
    return WrapAs(node, text);
  });
}

HRESULT Document::createAttribute(BSTR name, IXMLDOMAttribute** attribute) {
  if (attribute == nullptr) return E_INVALIDARG;
  *attribute = nullptr;
  return Run([&]() -> HRESULT {
    std::string qualified = Utf16ToUtf8(BstrView(name));
    if (qualified.empty() || xmlValidateQName(X(qualified.c_str()), 0) != 0) return E_FAIL;
    xmlAttrPtr node = xmlNewDocProp(current_->doc, X(qualified.c_str()), nullptr);
    if (node == nullptr) throw std::bad_alloc();
    MarkDetached(reinterpret_cast<xmlNodePtr>(node));
    return WrapAs(reinterpret_cast<xmlNodePtr>(node), attribute);
  });
}

// Element and attribute nodes in a namespace, text and comments. An element
// declares its namespace itself; once it joins a tree where the same prefix
// is already bound to the same URI, that declaration is used instead.
HRESULT Document::createNode(VARIANT Type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) {
  if (node == nullptr) return E_INVALIDARG;
  *node = nullptr;
  return Run([&]() -> HRESULT {
    LONG type = NODE_INVALID;
    switch (Type.vt) {
      case VT_I2:
        type = Type.iVal;
        break;
      case VT_I4:
      case VT_INT:
      case VT_UI4:
      case VT_UINT:
        type = Type.lVal;
        break;
      case VT_BSTR: {
        std::u16string_view text = BstrView(Type.bstrVal);
        if (text == u"element") type = NODE_ELEMENT;
        if (text == u"attribute") type = NODE_ATTRIBUTE;
        if (text == u"text") type = NODE_TEXT;
        if (text == u"comment") type = NODE_COMMENT;
        break;
      }
      default:
        return E_INVALIDARG;
    }
    std::string qualified = Utf16ToUtf8(BstrView(name));
    std::string uri = Utf16ToUtf8(BstrView(namespaceURI));
    xmlDocPtr tree = current_->doc;
    xmlNodePtr created = nullptr;
    if (type == NODE_ELEMENT || type == NODE_ATTRIBUTE) {
      if (qualified.empty() || xmlValidateQName(X(qualified.c_str()), 0) != 0) return E_FAIL;
      std::size_t colon = qualified.find(':');
      std::string prefix = colon == std::string::npos ? std::string() : qualified.substr(0, colon);
      std::string local = colon == std::string::npos ? qualified : qualified.substr(colon + 1);
      bool declaration = qualified == "xmlns" || prefix == "xmlns";
      if (uri.empty() || declaration) local = qualified;
      const xmlChar* prefixText = prefix.empty() ? nullptr : X(prefix.c_str());
      if (type == NODE_ELEMENT) {
        created = xmlNewDocNode(tree, nullptr, X(local.c_str()), nullptr);
        if (created == nullptr) throw std::bad_alloc();
        MarkDetached(created);
        if (!uri.empty()) {
          xmlNsPtr ns = prefix == "xml" ? xmlSearchNs(tree, created, X("xml"))
                                        : xmlNewNs(created, X(uri.c_str()), prefixText);
          if (ns == nullptr) return E_FAIL;
          created->ns = ns;
        }
      } else {
        if (!uri.empty() && !declaration && prefix.empty()) return E_FAIL;
        xmlAttrPtr attribute = xmlNewDocProp(tree, X(local.c_str()), nullptr);
        if (attribute == nullptr) throw std::bad_alloc();
        created = reinterpret_cast<xmlNodePtr>(attribute);
        MarkDetached(created);
        if (!uri.empty() && !declaration) attribute->ns = LooseNamespace(tree, X(uri.c_str()), prefixText);
      }
    } else if (type == NODE_TEXT) {
      created = xmlNewDocText(tree, X(""));
    } else if (type == NODE_COMMENT) {
      created = xmlNewDocComment(tree, X(""));
    } else {
      return E_INVALIDARG;
    }
    if (created == nullptr) throw std::bad_alloc();
    if (created->parent == nullptr) MarkDetached(created);
    return Wrap(created, node);
  });
}

HRESULT Document::get_preserveWhiteSpace(VARIANT_BOOL* isPreserving) {
  if (isPreserving == nullptr) return E_INVALIDARG;
  *isPreserving = preserveWhiteSpace_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT Document::put_preserveWhiteSpace(VARIANT_BOOL isPreserving) {
  preserveWhiteSpace_ = isPreserving != VARIANT_FALSE;
  return S_OK;
}

HRESULT Document::setProperty(BSTR name, VARIANT value) {
  return Run([&]() -> HRESULT {
    std::u16string_view property = BstrView(name);
    if (property == u"SelectionLanguage") {
      if (value.vt != VT_BSTR) return E_INVALIDARG;
      // MSXML 6 selects with XPath only.
      return BstrView(value.bstrVal) == u"XPath" ? S_OK : E_FAIL;
    }
    if (property == u"SelectionNamespaces") {
      if (value.vt != VT_BSTR) return E_INVALIDARG;
      std::vector<std::pair<std::string, std::string>> parsed;
      if (!ParseSelectionNamespaces(BstrView(value.bstrVal), &parsed)) return E_FAIL;
      selectionNsText_ = BstrView(value.bstrVal);
      selectionNs_ = std::move(parsed);
      xpath_.reset();
      xpathFailed_ = false;
      return S_OK;
    }
    return E_FAIL;
  });
}

HRESULT Document::getProperty(BSTR name, VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  value->vt = VT_EMPTY;
  return Run([&]() -> HRESULT {
    std::u16string_view property = BstrView(name);
    std::u16string_view text;
    if (property == u"SelectionLanguage") {
      text = u"XPath";
    } else if (property == u"SelectionNamespaces") {
      text = selectionNsText_;
    } else {
      return E_FAIL;
    }
    return ReturnBstrVariant(text, value);
  });
}

}  // namespace msxml
