// SAXXMLReader60: the SAX reader, over libxml2's push parser.
//
// Copies MSXML 6 with its default features: namespace declarations are
// reported as ordinary attributes in document order (and startPrefixMapping /
// endPrefixMapping are called around the element), character data and CDATA
// sections arrive through characters, strings are (pointer, length) pairs
// valid for one call, and a DTD is prohibited (so no entity is ever defined,
// expanded or fetched). A handler that fails stops the parse and parse returns
// its HRESULT unchanged; a document that is not well-formed gives E_FAIL.
// Like MSXML, a document that starts in UTF-16 and declares another encoding
// (other than UTF-8, which libxml2 ignores there) is refused. Deliberate
// difference: so is an element with more than 10,000 attributes
// (standin/markup_limits.h), with E_FAIL and the reason as the thread's
// error information, before libxml2 compares its names pairwise.
//
// libxml2 runs in its SAX2 mode and resolves namespaces itself; names come
// interned from a dictionary the reader keeps for its parses, so each is
// converted to UTF-16 once and kept for the reader's later parses too (a
// bounded number of them). SAX2 reports declarations apart from the other attributes;
// where a start tag has both, their written order is read back from the tag.
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "atlcomcli.h"
#include "msxml/xml_util.h"
#include "msxml6.h"
#include "standin/markup_limits.h"

namespace msxml {

namespace {

constexpr char16_t kCdataType[] = u"CDATA";
constexpr char16_t kEmpty[] = u"";
constexpr ULONG kReadChunk = 0x10000;

int Length(std::u16string_view text) { return static_cast<int>(text.size()); }

bool Matches(std::u16string_view text, const WCHAR* chars, int count) {
  return chars != nullptr && count >= 0 && std::u16string_view(chars, static_cast<std::size_t>(count)) == text;
}

// Appends an attribute value as libxml2 delivers it: without entity
// substitution it writes an ampersand as "&#38;", and since no entity can be
// declared that is the only reference left in a value.
void AppendAttributeValue(std::u16string& out, const char* value, std::size_t length) {
  std::string_view text(value, length);
  if (text.find('&') != std::string_view::npos) {
    for (;;) {
      std::size_t reference = text.find("&#38;");
      if (reference == std::string_view::npos) break;
      AppendUtf8AsUtf16(out, text.data(), reference);
      out.push_back(u'&');
      text.remove_prefix(reference + 5);
    }
  }
  AppendUtf8AsUtf16(out, text.data(), text.size());
}

// A name as the handler is given it; interned per reader.
struct Name {
  std::u16string uri;
  std::u16string local;
  std::u16string qname;
};

struct AttributeRecord {
  const Name* name = nullptr;
  const char16_t* value = nullptr;
  std::size_t valueOffset = 0;  // into the values buffer until the tag is complete
  int valueLength = 0;
};

// The attributes of the element being started. Its strings stay valid until
// the next startElement.
class Attributes final : public RefCounted<ISAXAttributes> {
 public:
  HRESULT getLength(int* length) override {
    if (length == nullptr) return E_POINTER;
    *length = count_;
    return S_OK;
  }
  HRESULT getURI(int index, const WCHAR** uri, int* length) override { return Field(index, &Name::uri, uri, length); }
  HRESULT getLocalName(int index, const WCHAR** local, int* length) override {
    return Field(index, &Name::local, local, length);
  }
  HRESULT getQName(int index, const WCHAR** qname, int* length) override {
    return Field(index, &Name::qname, qname, length);
  }
  HRESULT getName(int index, const WCHAR** uri, int* uriLength, const WCHAR** local, int* localLength,
                  const WCHAR** qname, int* qnameLength) override {
    if (uri == nullptr || uriLength == nullptr || local == nullptr || localLength == nullptr || qname == nullptr ||
        qnameLength == nullptr) {
      return E_POINTER;
    }
    if (index < 0 || index >= count_) return E_INVALIDARG;
    const Name& name = *records_[static_cast<std::size_t>(index)].name;
    *uri = name.uri.c_str();
    *uriLength = Length(name.uri);
    *local = name.local.c_str();
    *localLength = Length(name.local);
    *qname = name.qname.c_str();
    *qnameLength = Length(name.qname);
    return S_OK;
  }
  HRESULT getIndexFromName(const WCHAR* uri, int uriLength, const WCHAR* local, int localLength,
                           int* index) override {
    if (index == nullptr) return E_POINTER;
    *index = FindByName(uri, uriLength, local, localLength);
    return *index < 0 ? E_INVALIDARG : S_OK;
  }
  HRESULT getIndexFromQName(const WCHAR* qname, int qnameLength, int* index) override {
    if (index == nullptr) return E_POINTER;
    *index = FindByQName(qname, qnameLength);
    return *index < 0 ? E_INVALIDARG : S_OK;
  }
  HRESULT getType(int index, const WCHAR** type, int* length) override {
    if (type == nullptr || length == nullptr) return E_POINTER;
    if (index < 0 || index >= count_) return E_INVALIDARG;
    return CdataType(type, length);
  }
  HRESULT getTypeFromName(const WCHAR* uri, int uriLength, const WCHAR* local, int localLength, const WCHAR** type,
                          int* length) override {
    if (type == nullptr || length == nullptr) return E_POINTER;
    if (FindByName(uri, uriLength, local, localLength) < 0) return E_INVALIDARG;
    return CdataType(type, length);
  }
  HRESULT getTypeFromQName(const WCHAR* qname, int qnameLength, const WCHAR** type, int* length) override {
    if (type == nullptr || length == nullptr) return E_POINTER;
    if (FindByQName(qname, qnameLength) < 0) return E_INVALIDARG;
    return CdataType(type, length);
  }
  HRESULT getValue(int index, const WCHAR** value, int* length) override { return Value(index, value, length); }
  HRESULT getValueFromName(const WCHAR* uri, int uriLength, const WCHAR* local, int localLength,
                           const WCHAR** value, int* length) override {
    if (value == nullptr || length == nullptr) return E_POINTER;
    return Value(FindByName(uri, uriLength, local, localLength), value, length);
  }
  HRESULT getValueFromQName(const WCHAR* qname, int qnameLength, const WCHAR** value, int* length) override {
    if (value == nullptr || length == nullptr) return E_POINTER;
    return Value(FindByQName(qname, qnameLength), value, length);
  }

  // Filled by the session for each start tag; records and the values buffer
  // are reused. A value is either the text of an interned string or appended
  // to the buffer (terminated) and placed by Complete once the tag is read.
  void Clear() {
    count_ = 0;
    values_.clear();
  }
  void Add(const Name* name, const std::u16string& value) {
    AttributeRecord& record = Next();
    record.name = name;
    record.value = value.c_str();
    record.valueLength = Length(value);
  }
  void AddConverted(const Name* name, const char* value, std::size_t length) {
    AttributeRecord& record = Next();
    record.name = name;
    record.value = nullptr;
    record.valueOffset = values_.size();
    AppendAttributeValue(values_, value, length);
    record.valueLength = static_cast<int>(values_.size() - record.valueOffset);
    values_.push_back(u'\0');
  }
  void Complete() {
    for (int i = 0; i < count_; ++i) {
      AttributeRecord& record = records_[static_cast<std::size_t>(i)];
      if (record.value == nullptr) record.value = values_.data() + record.valueOffset;
    }
  }
  int Count() const { return count_; }
  const AttributeRecord& RecordAt(int index) const { return records_[static_cast<std::size_t>(index)]; }

 private:
  ~Attributes() = default;

  AttributeRecord& Next() {
    if (static_cast<std::size_t>(count_) == records_.size()) records_.emplace_back();
    return records_[static_cast<std::size_t>(count_++)];
  }
  HRESULT Field(int index, std::u16string Name::*field, const WCHAR** text, int* length) {
    if (text == nullptr || length == nullptr) return E_POINTER;
    if (index < 0 || index >= count_) return E_INVALIDARG;
    const std::u16string& chosen = records_[static_cast<std::size_t>(index)].name->*field;
    *text = chosen.c_str();
    *length = Length(chosen);
    return S_OK;
  }
  HRESULT Value(int index, const WCHAR** value, int* length) {
    if (value == nullptr || length == nullptr) return E_POINTER;
    if (index < 0 || index >= count_) return E_INVALIDARG;
    const AttributeRecord& record = records_[static_cast<std::size_t>(index)];
    *value = record.value;
    *length = record.valueLength;
    return S_OK;
  }
  static HRESULT CdataType(const WCHAR** type, int* length) {
    *type = kCdataType;
    *length = 5;
    return S_OK;
  }
  int FindByName(const WCHAR* uri, int uriLength, const WCHAR* local, int localLength) const {
    for (int i = 0; i < count_; ++i) {
      const Name& name = *records_[static_cast<std::size_t>(i)].name;
      bool uriMatches = uri == nullptr ? name.uri.empty() && uriLength == 0 : Matches(name.uri, uri, uriLength);
      if (uriMatches && Matches(name.local, local, localLength)) return i;
    }
    return -1;
  }
  int FindByQName(const WCHAR* qname, int qnameLength) const {
    for (int i = 0; i < count_; ++i) {
      if (Matches(records_[static_cast<std::size_t>(i)].name->qname, qname, qnameLength)) return i;
    }
    return -1;
  }

  std::vector<AttributeRecord> records_;
  int count_ = 0;
  std::u16string values_;
};

// Line and column of the parse; answers E_UNEXPECTED once the parse is over.
class Locator final : public RefCounted<ISAXLocator> {
 public:
  HRESULT getColumnNumber(int* column) override {
    if (column == nullptr) return E_POINTER;
    if (parser_ == nullptr) return E_UNEXPECTED;
    *column = xmlSAX2GetColumnNumber(parser_);
    return S_OK;
  }
  HRESULT getLineNumber(int* line) override {
    if (line == nullptr) return E_POINTER;
    if (parser_ == nullptr) return E_UNEXPECTED;
    *line = xmlSAX2GetLineNumber(parser_);
    return S_OK;
  }
  HRESULT getPublicId(const WCHAR** id) override {
    if (id == nullptr) return E_POINTER;
    *id = kEmpty;
    return S_OK;
  }
  HRESULT getSystemId(const WCHAR** id) override {
    if (id == nullptr) return E_POINTER;
    *id = kEmpty;
    return S_OK;
  }
  void SetParser(xmlParserCtxtPtr parser) { parser_ = parser; }

 private:
  ~Locator() = default;
  xmlParserCtxtPtr parser_ = nullptr;
};

// Interned strings by the address libxml2 gives them: names, prefixes and
// namespace URIs all come from the parser's dictionary, so one address is
// one string for the whole parse.
struct NameKey {
  const xmlChar* local;
  const xmlChar* prefix;
  const xmlChar* uri;
  bool operator==(const NameKey&) const = default;
};
struct NameKeyHash {
  std::size_t operator()(const NameKey& key) const noexcept {
    std::size_t h = std::hash<const void*>()(key.local);
    h = h * 31 + std::hash<const void*>()(key.prefix);
    return h * 31 + std::hash<const void*>()(key.uri);
  }
};

// The names a reader's parses met, by the address of their string in the
// dictionary all its parser contexts share: one address is one string for as
// long as the table keeps the dictionary. Node-based maps, so an interned
// string keeps its address while the table holds it.
struct NameTable {
  // Beyond this many strings the table starts afresh before the next parse.
  static constexpr std::size_t kMaxStrings = 4096;

  NameTable() = default;
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;
  ~NameTable() { Clear(); }

  void Clear() {
    recent = {};
    texts.clear();
    names.clear();
    declarations.clear();
    if (dict != nullptr) xmlDictFree(dict);
    dict = nullptr;
  }
  // Whether the table or its dictionary (which also interns names the
  // table does not convert, such as processing-instruction targets) grew
  // beyond the bound.
  bool Full() const {
    return texts.size() + names.size() + declarations.size() > kMaxStrings ||
           (dict != nullptr && xmlDictSize(dict) > static_cast<int>(kMaxStrings));
  }

  xmlDictPtr dict = nullptr;  // one reference held
  std::unordered_map<const xmlChar*, std::u16string> texts;
  std::unordered_map<NameKey, Name, NameKeyHash> names;
  std::unordered_map<const xmlChar*, Name> declarations;
  // The names met last, by a few bits of their key: a page repeats a
  // handful of names thousands of times, and this finds them without the
  // map's division and node chase. Emptied with the table.
  struct Recent {
    NameKey key{};
    const Name* name = nullptr;
  };
  static constexpr std::size_t kRecentSlots = 64;
  std::array<Recent, kRecentSlots> recent{};
  static std::size_t RecentSlot(const NameKey& key) {
    const auto bits = reinterpret_cast<std::uintptr_t>(key.local) ^
                      (reinterpret_cast<std::uintptr_t>(key.prefix) >> 3) ^
                      (reinterpret_cast<std::uintptr_t>(key.uri) >> 5);
    return static_cast<std::size_t>((bits ^ (bits >> 6) ^ (bits >> 12)) % kRecentSlots);
  }
};

struct Binding {
  const std::u16string* prefix;
  const std::u16string* uri;
};

struct OpenElement {
  const Name* name = nullptr;
  std::size_t bindingsBefore = 0;
};

// One parse: the libxml2 parser, the handler and the namespace scopes.
class Session {
 public:
  Session(ISAXContentHandler* handler, NameTable& table) : handler_(handler), table_(table) {
    attributes_.Attach(new Attributes());
    locator_.Attach(new Locator());
  }
  ~Session() {
    locator_->SetParser(nullptr);
    if (parser_ != nullptr) xmlFreeParserCtxt(parser_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  HRESULT ParseStream(ISequentialStream* stream) {
    // Only the bytes a read reports are handed on, so the buffer is not
    // cleared first (that cost as much as parsing a small page).
    std::unique_ptr<char[]> chunk(new char[kReadChunk]);
    bool started = false;
    for (;;) {
      ULONG read = 0;
      HRESULT hr = stream->Read(chunk.get(), kReadChunk, &read);
      if (FAILED(hr)) return hr;
      if (read > kReadChunk) read = kReadChunk;
      bool last = read == 0 || hr == S_FALSE;
      if (!started) {
        hr = Start(false);
        if (FAILED(hr)) return hr;
        started = true;
      }
      Push(chunk.get(), read, last);
      if (Stopped() || last) break;
    }
    return Result();
  }

  HRESULT ParseText(const std::string& text) {
    HRESULT hr = Start(true);
    if (FAILED(hr)) return hr;
    std::size_t offset = 0;
    do {
      std::size_t count = text.size() - offset < kReadChunk ? text.size() - offset : kReadChunk;
      bool last = offset + count == text.size();
      Push(text.data() + offset, count, last);
      offset += count;
      if (last) break;
    } while (!Stopped());
    return Result();
  }

 private:
  HRESULT Start(bool ignoreDeclaredEncoding) {
    guard_ = std::make_unique<standin::MarkupAttributeGuard>(ignoreDeclaredEncoding);
    xmlSAXHandler callbacks{};
    callbacks.initialized = XML_SAX2_MAGIC;
    callbacks.internalSubset = OnDocumentType;
    callbacks.startDocument = OnStartDocument;
    callbacks.endDocument = OnEndDocument;
    callbacks.startElementNs = OnStartElement;
    callbacks.endElementNs = OnEndElement;
    callbacks.characters = OnCharacters;
    callbacks.ignorableWhitespace = OnCharacters;
    callbacks.cdataBlock = OnCharacters;
    callbacks.processingInstruction = OnProcessingInstruction;
    parser_ = xmlCreatePushParserCtxt(&callbacks, this, nullptr, 0, nullptr);
    if (parser_ == nullptr) return E_OUTOFMEMORY;
    if (!ShareDictionary()) return E_OUTOFMEMORY;
    xmlCtxtUseOptions(parser_, kSafeParseOptions | (ignoreDeclaredEncoding ? XML_PARSE_IGNORE_ENC : 0));
    locator_->SetParser(parser_);
    return S_OK;
  }

  // The parser interns its names in the table's dictionary (the first
  // parse's own becomes the table's), so their addresses hold across parses.
  // The names it compares by address come from that dictionary too.
  bool ShareDictionary() {
    if (table_.dict == nullptr) {
      if (parser_->dict == nullptr || xmlDictReference(parser_->dict) != 0) return false;
      table_.dict = parser_->dict;
      return true;
    }
    if (parser_->dict == table_.dict) return true;
    const xmlChar* xml = xmlDictLookup(table_.dict, BAD_CAST "xml", 3);
    const xmlChar* xmlns = xmlDictLookup(table_.dict, BAD_CAST "xmlns", 5);
    const xmlChar* xmlNamespace = xmlDictLookup(table_.dict, XML_XML_NAMESPACE, -1);
    if (xml == nullptr || xmlns == nullptr || xmlNamespace == nullptr) return false;
    if (xmlDictReference(table_.dict) != 0) return false;
    xmlDictFree(parser_->dict);
    parser_->dict = table_.dict;
    parser_->str_xml = xml;
    parser_->str_xmlns = xmlns;
    parser_->str_xml_ns = xmlNamespace;
    return true;
  }

  // The bytes reach the parser only once the guard has seen them: an
  // element too wide for its pairwise check of attribute names never does.
  void Push(const char* data, std::size_t size, bool last) {
    if (!guard_->Take(data, size)) {
      ownReason_ = guard_->Refusal();
      Stop(E_FAIL);
      return;
    }
    xmlParseChunk(parser_, data, static_cast<int>(size), last ? 1 : 0);
  }

  HRESULT Result() const {
    if (FAILED(failure_)) return failure_;
    if (refused_ || !parser_->wellFormed || !ended_) return E_FAIL;
    return S_OK;
  }

  bool Stopped() const { return FAILED(failure_) || refused_ || !parser_->wellFormed; }

 public:
  // Why the parse failed when the markup, not the content handler, failed
  // it; NULL otherwise.
  // Whether the reason is the reader's own rather than libxml2's first error.
  bool OwnReason() const { return refused_ || !ownReason_.empty(); }
  const char* MarkupFault() const {
    if (!ownReason_.empty()) return ownReason_.c_str();
    if (FAILED(failure_) || parser_ == nullptr) return nullptr;
    if (refused_) return "a document type declaration is not allowed";
    if (!parser_->wellFormed) return "the markup is not well-formed";
    if (!ended_) return "the markup ends too early";
    return nullptr;
  }

 private:

  void Stop(HRESULT hr) {
    failure_ = hr;
    xmlStopParser(parser_);
  }

  // Runs one handler event; a failure or a C++ exception stops the parse.
  template <class Body>
  static void Event(void* context, Body&& body) noexcept {
    auto* session = static_cast<Session*>(context);
    if (session->Stopped()) return;
    HRESULT hr = E_FAIL;
    try {
      hr = body(*session);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    } catch (...) {
      hr = E_FAIL;
    }
    if (FAILED(hr)) session->Stop(hr);
  }

  static void OnDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* session = static_cast<Session*>(context);
    session->refused_ = true;
    xmlStopParser(session->parser_);
  }

  static void OnStartDocument(void* context) {
    Event(context, [](Session& s) {
      if (s.handler_ == nullptr) return S_OK;
      HRESULT hr = s.handler_->putDocumentLocator(s.locator_);
      if (FAILED(hr)) return hr;
      return s.handler_->startDocument();
    });
  }

  static void OnEndDocument(void* context) {
    Event(context, [](Session& s) {
      s.ended_ = true;
      return s.handler_ == nullptr ? S_OK : s.handler_->endDocument();
    });
  }

  static void OnStartElement(void* context, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri,
                             int namespaceCount, const xmlChar** namespaces, int attributeCount, int,
                             const xmlChar** attributes) {
    Event(context, [&](Session& s) {
      return s.StartElement(local, prefix, uri, namespaceCount, namespaces, attributeCount, attributes);
    });
  }

  static void OnEndElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    Event(context, [](Session& s) { return s.EndElement(); });
  }

  static void OnCharacters(void* context, const xmlChar* chars, int length) {
    Event(context, [&](Session& s) {
      if (s.handler_ == nullptr) return S_OK;
      s.text_.clear();
      AppendUtf8AsUtf16(s.text_, reinterpret_cast<const char*>(chars), static_cast<std::size_t>(length));
      return s.handler_->characters(s.text_.c_str(), Length(s.text_));
    });
  }

  static void OnProcessingInstruction(void* context, const xmlChar* target, const xmlChar* data) {
    Event(context, [&](Session& s) {
      if (s.handler_ == nullptr) return S_OK;
      std::u16string targetText = Utf8ToUtf16(target);
      std::u16string dataText = Utf8ToUtf16(data);
      return s.handler_->processingInstruction(targetText.c_str(), Length(targetText), dataText.c_str(),
                                               Length(dataText));
    });
  }

  // The UTF-16 form of a dictionary string ("" for NULL). A declared
  // namespace URI is an attribute value, so its ampersands are decoded as
  // those of any value. (An entry left half made by a failure is never
  // met again: a parse that fails empties the table.)
  const std::u16string& Text(const xmlChar* text) {
    auto [it, added] = table_.texts.try_emplace(text);
    if (added && text != nullptr) {
      const char* chars = reinterpret_cast<const char*>(text);
      AppendAttributeValue(it->second, chars, std::strlen(chars));
    }
    return it->second;
  }

  // An element's or attribute's name, made once per table.
  const Name* InternName(const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
    const NameKey key{local, prefix, uri};
    NameTable::Recent& recent = table_.recent[NameTable::RecentSlot(key)];
    if (recent.name != nullptr && recent.key == key) return recent.name;
    auto [it, added] = table_.names.try_emplace(key);
    if (added) {
      Name& name = it->second;
      name.uri = Text(uri);
      name.local = Text(local);
      if (prefix != nullptr) {
        name.qname = Text(prefix);
        name.qname.push_back(u':');
      }
      name.qname += name.local;
    }
    recent = {key, &it->second};
    return &it->second;
  }

  // A declaration's name as an attribute: "xmlns" or "xmlns:prefix", local
  // name the prefix ("xmlns" for the default namespace), no namespace.
  const Name* DeclarationName(const xmlChar* prefix) {
    auto [it, added] = table_.declarations.try_emplace(prefix);
    if (added) {
      Name& name = it->second;
      if (prefix == nullptr) {
        name.local = u"xmlns";
        name.qname = u"xmlns";
      } else {
        name.local = Text(prefix);
        name.qname = u"xmlns:" + name.local;
      }
    }
    return &it->second;
  }

  // The written order of the start tag's declarations among its attributes,
  // read back from the tag, which is whole in the parser's buffer while its
  // start is reported (an attribute value holds no "<", so the last "<"
  // before the parser's position opens the tag). true for a declaration;
  // false when the tag does not read as expected.
  bool WrittenOrder(int namespaceCount, int attributeCount) {
    order_.clear();
    const xmlParserInputPtr input = parser_->input;
    if (input == nullptr || input->cur == nullptr || input->base == nullptr) return false;
    const xmlChar* end = input->cur;
    const xmlChar* p = end;
    while (p > input->base && *p != '<') --p;
    if (*p != '<') return false;
    auto blank = [](xmlChar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    ++p;
    while (p < end && !blank(*p)) ++p;
    int declarations = 0;
    for (;;) {
      while (p < end && blank(*p)) ++p;
      if (p >= end) break;
      const xmlChar* name = p;
      while (p < end && *p != '=' && !blank(*p)) ++p;
      std::string_view written(reinterpret_cast<const char*>(name), static_cast<std::size_t>(p - name));
      const bool declaration = written == "xmlns" || written.starts_with("xmlns:");
      order_.push_back(declaration);
      declarations += declaration ? 1 : 0;
      while (p < end && *p != '"' && *p != '\'') ++p;
      if (p >= end) return false;
      const xmlChar quote = *p++;
      while (p < end && *p != quote) ++p;
      if (p >= end) return false;
      ++p;
    }
    return declarations == namespaceCount &&
           static_cast<int>(order_.size()) - declarations == attributeCount;
  }

  HRESULT StartElement(const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int namespaceCount,
                       const xmlChar** namespaces, int attributeCount, const xmlChar** attributes) {
    // An unbound prefix, a malformed qualified name, an empty prefixed
    // declaration or one attribute named twice through two prefixes.
    if (!parser_->nsWellFormed) return E_FAIL;
    if (depth_ >= kMaxElementDepth) {
      // libxml2 stops one level later, so the reason is ours to give.
      ownReason_ = "line " + std::to_string(xmlSAX2GetLineNumber(parser_)) + ": elements are nested deeper than " +
                 std::to_string(kMaxElementDepth) + " levels";
      return E_FAIL;
    }
    const std::size_t bindingsBefore = bindings_.size();
    for (int i = 0; i < namespaceCount; ++i) {
      const xmlChar* declared = namespaces[2 * i];
      bindings_.push_back({&Text(declared), &Text(namespaces[2 * i + 1])});
    }
    attributes_->Clear();
    int nextDeclaration = 0;
    int nextAttribute = 0;
    auto addDeclaration = [&] {
      const int i = nextDeclaration++;
      attributes_->Add(DeclarationName(namespaces[2 * i]), *bindings_[bindingsBefore + static_cast<std::size_t>(i)].uri);
    };
    auto addAttribute = [&] {
      const xmlChar** a = attributes + 5 * nextAttribute++;
      attributes_->AddConverted(InternName(a[0], a[1], a[2]), reinterpret_cast<const char*>(a[3]),
                                static_cast<std::size_t>(a[4] - a[3]));
    };
    if (namespaceCount > 0 && attributeCount > 0 && WrittenOrder(namespaceCount, attributeCount)) {
      for (bool declaration : order_) declaration ? addDeclaration() : addAttribute();
    } else {
      while (nextDeclaration < namespaceCount) addDeclaration();
      while (nextAttribute < attributeCount) addAttribute();
    }
    attributes_->Complete();

    OpenElement& element = Push();
    element.name = InternName(local, prefix, uri);
    element.bindingsBefore = bindingsBefore;
    if (handler_ == nullptr) return S_OK;
    for (std::size_t i = bindingsBefore; i < bindings_.size(); ++i) {
      const Binding& binding = bindings_[i];
      HRESULT hr = handler_->startPrefixMapping(binding.prefix->c_str(), Length(*binding.prefix),
                                                binding.uri->c_str(), Length(*binding.uri));
      if (FAILED(hr)) return hr;
    }
    const Name& name = *element.name;
    return handler_->startElement(name.uri.c_str(), Length(name.uri), name.local.c_str(), Length(name.local),
                                  name.qname.c_str(), Length(name.qname), attributes_);
  }

  HRESULT EndElement() {
    if (depth_ == 0) return E_FAIL;
    OpenElement& element = open_[depth_ - 1];
    HRESULT hr = S_OK;
    if (handler_ != nullptr) {
      const Name& name = *element.name;
      hr = handler_->endElement(name.uri.c_str(), Length(name.uri), name.local.c_str(), Length(name.local),
                                name.qname.c_str(), Length(name.qname));
      for (std::size_t i = element.bindingsBefore; SUCCEEDED(hr) && i < bindings_.size(); ++i) {
        hr = handler_->endPrefixMapping(bindings_[i].prefix->c_str(), Length(*bindings_[i].prefix));
      }
    }
    bindings_.resize(element.bindingsBefore);
    --depth_;
    return hr;
  }

  // Open elements are reused like attribute records.
  OpenElement& Push() {
    if (depth_ == open_.size()) open_.emplace_back();
    return open_[depth_++];
  }

  CComPtr<ISAXContentHandler> handler_;
  CComPtr<Attributes> attributes_;
  CComPtr<Locator> locator_;
  xmlParserCtxtPtr parser_ = nullptr;
  HRESULT failure_ = S_OK;
  bool refused_ = false;
  bool ended_ = false;
  NameTable& table_;
  std::vector<Binding> bindings_;
  std::vector<OpenElement> open_;
  std::vector<bool> order_;
  std::size_t depth_ = 0;
  std::unique_ptr<standin::MarkupAttributeGuard> guard_;
  std::string ownReason_;  // the reason, once an element opened too deep or too wide
  std::u16string text_;
};

class SaxReader final : public RefCounted<ISAXXMLReader> {
 public:
  HRESULT getContentHandler(ISAXContentHandler** handler) override {
    if (handler == nullptr) return E_POINTER;
    return handler_.CopyTo(handler);
  }
  HRESULT putContentHandler(ISAXContentHandler* handler) override {
    handler_ = handler;
    return S_OK;
  }

  // An ISequentialStream or IStream (VT_UNKNOWN or VT_DISPATCH) or the
  // document text (VT_BSTR). Parsing from inside a handler is refused.
  HRESULT parse(VARIANT input) override {
    if (parsing_) return E_UNEXPECTED;
    parsing_ = true;
    HRESULT hr = E_FAIL;
    try {
      hr = ParseInput(input);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    } catch (...) {
      hr = E_FAIL;
    }
    // The names are kept for the next parse only after a parse that went
    // through, and only up to a bound.
    if (hr != S_OK || names_.Full()) names_.Clear();
    parsing_ = false;
    return hr;
  }

 private:
  ~SaxReader() = default;

  HRESULT ParseInput(const VARIANT& input) {
    EnsureLibxml();
    if (input.vt == VT_BSTR) {
      XmlErrorCollector errors;
      Session session(handler_, names_);
      return Reported(session.ParseText(Utf16ToUtf8(BstrView(input.bstrVal))), session, errors);
    }
    if ((input.vt != VT_UNKNOWN && input.vt != VT_DISPATCH) || input.punkVal == nullptr) return E_INVALIDARG;
    CComPtr<ISequentialStream> stream;
    if (FAILED(input.punkVal->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream)))) {
      CComPtr<IStream> full;
      if (FAILED(input.punkVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(&full)))) return E_INVALIDARG;
      stream = full.Get();
    }
    XmlErrorCollector errors;
    Session session(handler_, names_);
    return Reported(session.ParseStream(stream), session, errors);
  }

  // A parse the markup failed leaves the parser's reason as the thread's
  // error information.
  static HRESULT Reported(HRESULT hr, const Session& session, const XmlErrorCollector& errors) {
    const char* fault = FAILED(hr) ? session.MarkupFault() : nullptr;
    if (fault != nullptr) errors.Report(fault, session.OwnReason());
    return hr;
  }

  CComPtr<ISAXContentHandler> handler_;
  NameTable names_;
  bool parsing_ = false;
};

HRESULT CreateSaxReader(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  try {
    auto* reader = new SaxReader();
    HRESULT hr = reader->QueryInterface(riid, ppv);
    reader->Release();
    return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

struct Registrar {
  Registrar() { PlatformRegisterClass(CLSID_SAXXMLReader60, &CreateSaxReader); }
};
const Registrar registrar;

}  // namespace

}  // namespace msxml
