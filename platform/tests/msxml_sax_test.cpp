#include <gtest/gtest.h>
#include <msxml6.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "atlcomcli.h"
#include "support/chunked_stream.h"
#include <testsupport/quiet_content_handler.h>

using namespace testsupport;

namespace {

std::string Narrow(const WCHAR* text, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  return out;
}

// Records the events it receives as text, joining adjacent character data
// (its division into calls is the parser's business), and fails the event
// chosen by the test.
class Recorder final : public ISAXContentHandler {
 public:
  std::vector<std::string> log;
  std::string failOn;      // event name, e.g. "startElement"
  int failAfter = 0;       // matching events that succeed first
  HRESULT failure = S_OK;  // returned by the chosen event

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_ISAXContentHandler)) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<ISAXContentHandler*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }

  HRESULT putDocumentLocator(ISAXLocator* locator) override {
    int line = 0;
    EXPECT_EQ(locator->getLineNumber(&line), S_OK);
    return Record("putDocumentLocator", "");
  }
  HRESULT startDocument() override { return Record("startDocument", ""); }
  HRESULT endDocument() override { return Record("endDocument", ""); }
  HRESULT startPrefixMapping(const WCHAR* prefix, int prefixLength, const WCHAR* uri, int uriLength) override {
    return Record("startPrefixMapping", Narrow(prefix, prefixLength) + "=" + Narrow(uri, uriLength));
  }
  HRESULT endPrefixMapping(const WCHAR* prefix, int prefixLength) override {
    return Record("endPrefixMapping", Narrow(prefix, prefixLength));
  }
  HRESULT startElement(const WCHAR* uri, int uriLength, const WCHAR* local, int localLength, const WCHAR* qname,
                       int qnameLength, ISAXAttributes* attributes) override {
    std::string text = "{" + Narrow(uri, uriLength) + "}" + Narrow(local, localLength) + " " +
                       Narrow(qname, qnameLength);
    int count = -1;
    EXPECT_EQ(attributes->getLength(&count), S_OK);
    for (int i = 0; i < count; ++i) {
      const WCHAR* names[3];
      int lengths[3];
      const WCHAR* value = nullptr;
      int valueLength = 0;
      EXPECT_EQ(attributes->getName(i, &names[0], &lengths[0], &names[1], &lengths[1], &names[2], &lengths[2]), S_OK);
      EXPECT_EQ(attributes->getValue(i, &value, &valueLength), S_OK);
      text += " {" + Narrow(names[0], lengths[0]) + "}" + Narrow(names[1], lengths[1]) + " " +
              Narrow(names[2], lengths[2]) + "=" + Narrow(value, valueLength);
    }
    return Record("startElement", text);
  }
  HRESULT endElement(const WCHAR* uri, int uriLength, const WCHAR* local, int localLength, const WCHAR* qname,
                     int qnameLength) override {
    return Record("endElement",
                  "{" + Narrow(uri, uriLength) + "}" + Narrow(local, localLength) + " " + Narrow(qname, qnameLength));
  }
  HRESULT characters(const WCHAR* chars, int length) override {
    if (!log.empty() && log.back().starts_with("characters ") && failOn != "characters") {
      log.back() += Narrow(chars, length);
      return S_OK;
    }
    return Record("characters", Narrow(chars, length));
  }
  HRESULT ignorableWhitespace(const WCHAR* chars, int length) override {
    return Record("ignorableWhitespace", Narrow(chars, length));
  }
  HRESULT processingInstruction(const WCHAR* target, int targetLength, const WCHAR* data, int dataLength) override {
    return Record("processingInstruction", Narrow(target, targetLength) + " " + Narrow(data, dataLength));
  }
  HRESULT skippedEntity(const WCHAR* name, int length) override { return Record("skippedEntity", Narrow(name, length)); }

  std::atomic<ULONG> refs{1};

 private:
  HRESULT Record(const std::string& event, const std::string& details) {
    log.push_back(details.empty() ? event : event + " " + details);
    if (event == failOn && failAfter-- == 0) return failure;
    return S_OK;
  }
};

VARIANT UnknownVariant(IUnknown* unknown) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UNKNOWN;
  value.punkVal = unknown;
  return value;
}

class Sax : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, IID_ISAXXMLReader,
                               reinterpret_cast<void**>(&reader_)),
              S_OK);
    ASSERT_EQ(reader_->putContentHandler(&recorder_), S_OK);
  }
  void TearDown() override {
    reader_.Release();
    EXPECT_EQ(recorder_.refs, 1u);
  }
  HRESULT Parse(const std::string& bytes, ULONG chunk = 0x10000) {
    ChunkedStream stream(bytes, chunk);
    HRESULT hr = reader_->parse(UnknownVariant(&stream));
    EXPECT_EQ(stream.refs(), 1u);
    return hr;
  }

  Recorder recorder_;
  CComPtr<ISAXXMLReader> reader_;
};

const char kPage[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?pi some data?>"
    "<p:FixedPage xmlns:p=\"urn:p\" Width=\"1&amp;&lt;&#65;&quot;\" xmlns=\"urn:d\" p:Name=\"x\">\n"
    "  <Glyphs UnicodeString=\"t&amp;u\">t&amp;<![CDATA[<z>]]>&#x263A;</Glyphs>"
    "<Path xml:lang=\"en\"/></p:FixedPage>";

// Namespace declarations are ordinary attributes, in document order; the
// event sequence does not depend on how the stream is cut into reads.
TEST_F(Sax, ReportsEventsWithDeclarationsAsAttributes) {
  const std::vector<std::string> expected = {
      "putDocumentLocator",
      "startDocument",
      "processingInstruction pi some data",
      "startPrefixMapping p=urn:p",
      "startPrefixMapping =urn:d",
      "startElement {urn:p}FixedPage p:FixedPage {}p xmlns:p=urn:p {}Width Width=1&<A\" {}xmlns xmlns=urn:d "
      "{urn:p}Name p:Name=x",
      "characters \n  ",
      "startElement {urn:d}Glyphs Glyphs {}UnicodeString UnicodeString=t&u",
      "characters t&<z>?",
      "endElement {urn:d}Glyphs Glyphs",
      "startElement {urn:d}Path Path {http://www.w3.org/XML/1998/namespace}lang xml:lang=en",
      "endElement {urn:d}Path Path",
      "endElement {urn:p}FixedPage p:FixedPage",
      "endPrefixMapping p",
      "endPrefixMapping",
      "endDocument",
  };
  // The same page in UTF-16 with a byte order mark.
  std::string page = kPage;
  page.replace(page.find("UTF-8"), 5, "UTF-16");
  std::string utf16 = "\xFF\xFE";
  for (char c : page) utf16 += {c, '\0'};
  for (const std::string& bytes : {std::string(kPage), utf16}) {
    for (ULONG chunk : {1u, 7u, 0x10000u}) {
      SCOPED_TRACE(chunk);
      recorder_.log.clear();
      EXPECT_EQ(Parse(bytes, chunk), S_OK);
      EXPECT_EQ(recorder_.log, expected);
    }
  }
}

// Declarations keep their written place among the attributes whatever the
// tag's spacing or values hold, and one qualified name resolves afresh in
// each scope.
TEST_F(Sax, KeepsWrittenOrderAndScopesOfNames) {
  struct Row {
    const char* name;
    const char* markup;
    std::vector<std::string> elements;  // the startElement events
  };
  const Row rows[] = {
      {"value holding '>' and quotes", "<r a='x>\"y' xmlns:q='urn:q' q:b=\"'\"/>",
       {"startElement {}r r {}a a=x>\"y {}q xmlns:q=urn:q {urn:q}b q:b='"}},
      {"blanks around '=' and a name that only starts like a declaration",
       "<r\n\txmlnsx = '1'\txmlns\r\n=\"urn:d\" b='2' ><e/></r >",
       {"startElement {urn:d}r r {}xmlnsx xmlnsx=1 {}xmlns xmlns=urn:d {}b b=2", "startElement {urn:d}e e"}},
      {"prefix bound again in a nested scope",
       "<r xmlns:p='urn:1'><p:e p:a='1'/><p:e xmlns:p='urn:2' p:a='2'/><p:e p:a='3'/></r>",
       {"startElement {}r r {}p xmlns:p=urn:1", "startElement {urn:1}e p:e {urn:1}a p:a=1",
        "startElement {urn:2}e p:e {}p xmlns:p=urn:2 {urn:2}a p:a=2", "startElement {urn:1}e p:e {urn:1}a p:a=3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (ULONG chunk : {1u, 0x10000u}) {
      recorder_.log.clear();
      EXPECT_EQ(Parse(row.markup, chunk), S_OK);
      std::vector<std::string> elements;
      for (const std::string& event : recorder_.log) {
        if (event.starts_with("startElement")) elements.push_back(event);
      }
      EXPECT_EQ(elements, row.elements) << "chunk " << chunk;
    }
  }
}

// One reader keeps the names its parses met for its next parses: whatever
// came before (names met already, a parse that failed halfway, so many names
// that the reader starts afresh), a document gives the events a new reader
// gives.
TEST_F(Sax, ReaderGivesTheSameEventsWhateverItParsedBefore) {
  std::string many = "<r xmlns:m='urn:m'>";
  for (int i = 0; i < 5000; ++i) many += "<m:e" + std::to_string(i) + " a" + std::to_string(i) + "='1'/>";
  many += "<?t" + std::to_string(7) + " x?></r>";
  const std::string nested = "<r xmlns='urn:d' xmlns:p='urn:p'><p:FixedPage p:Name='y' Width='2'/></r>";
  const struct {
    const char* name;
    std::string markup;
    const char* failOn;
  } rows[] = {
      {"page", kPage, ""},
      {"page again", kPage, ""},
      {"malformed after new names", "<q:x xmlns:q='urn:q' q:z='1'><q:w></q:x>", ""},
      {"names met by the failed parse", "<q:x xmlns:q='urn:q' q:z='2'><q:w/></q:x>", ""},
      {"names before a failure", "<k:x xmlns:k='urn:k' k:z='1'/>", ""},
      {"the failure", "<k:x xmlns:k='urn:k' k:z='1'>", ""},
      {"other names where those were", "<j:y xmlns:j='urn:j' j:v='1'/>", ""},
      {"handler failure", nested, "endElement"},
      {"after the handler failure", nested, ""},
      {"beyond the bound", many, ""},
      {"page after the bound", kPage, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    recorder_.log.clear();
    recorder_.failOn = row.failOn;
    recorder_.failure = E_ABORT;
    recorder_.failAfter = 0;
    const HRESULT kept = Parse(row.markup, 64);
    const std::vector<std::string> keptLog = recorder_.log;

    Recorder fresh;
    fresh.failOn = row.failOn;
    fresh.failure = E_ABORT;
    CComPtr<ISAXXMLReader> reader;
    ASSERT_EQ(CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, IID_ISAXXMLReader,
                               reinterpret_cast<void**>(&reader)),
              S_OK);
    ASSERT_EQ(reader->putContentHandler(&fresh), S_OK);
    ChunkedStream stream(row.markup, 64);
    EXPECT_EQ(kept, reader->parse(UnknownVariant(&stream)));
    EXPECT_EQ(keptLog, fresh.log);
    reader->putContentHandler(nullptr);
  }
}

// A failing handler ends the parse at once and its code comes back as is.
TEST_F(Sax, HandlerFailureStopsTheParseWithItsCode) {
  struct Row {
    const char* event;
    int after;
    HRESULT failure;
  };
  const Row rows[] = {
      {"startDocument", 0, E_FAIL},
      {"startElement", 1, static_cast<HRESULT>(0x80041234u)},
      {"characters", 0, E_OUTOFMEMORY},
      {"endElement", 0, static_cast<HRESULT>(0x8007000Eu)},
      {"endDocument", 0, static_cast<HRESULT>(0x80070490u)},
      {"startPrefixMapping", 1, E_INVALIDARG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    recorder_.log.clear();
    recorder_.failOn = row.event;
    recorder_.failAfter = row.after;
    recorder_.failure = row.failure;
    EXPECT_EQ(Parse(kPage, 5), row.failure);
    ASSERT_FALSE(recorder_.log.empty());
    EXPECT_TRUE(recorder_.log.back().starts_with(row.event)) << recorder_.log.back();
  }
}

// No DTD is read, so no entity is ever expanded or fetched.
// One element "r" with `count` attributes.
std::string WideElement(size_t count) {
  std::string element = "<r";
  for (size_t i = 0; i < count; ++i) element += " a" + std::to_string(i) + "=\"\"";
  return element + "/>";
}

// ASCII text as UTF-16LE with a byte-order mark.
std::string Utf16(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

TEST_F(Sax, RefusesDtdsEntitiesAndMalformedMarkup) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  // libxml2 compares a start tag's attribute names pair by pair: this one
  // alone would take half a minute.
  const std::string wide = WideElement(200000);
  struct Row {
    const char* what;
    std::string bytes;
    const char* reason = nullptr;  // what the thread's error information must say
  };
  const Row rows[] = {
      {"bytes that are not UTF-8", "<r a=\"\xFF\xFE\"/>", "line 1: Input is not proper UTF-8, indicate encoding ! Bytes: 0xFF"},
      {"bytes the declared encoding cannot convert", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r a=\"\x81\xFF\"/>",
       "input conversion failed"},
      {"billion laughs",
       "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
       "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">]>"
       "<l a=\"&f;\">&f;&f;&f;&f;&f;&f;&f;&f;</l>"},
      {"external entity", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>"},
      {"parameter entity", "<!DOCTYPE r [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/x\"> %p;]><r/>"},
      {"undeclared entity", "<r>&nbsp;</r>"},
      {"unbound prefix", "<r><q:x/></r>"},
      {"unbound attribute prefix", "<r q:a=\"1\"/>"},
      {"undeclared prefix", "<r xmlns:q=\"\"/>"},
      {"attribute twice through two prefixes", "<r xmlns:p=\"urn:u\" xmlns:q=\"urn:u\" p:a=\"1\" q:a=\"2\"/>"},
      {"unclosed", "<r><x></r>"},
      {"two roots", "<r/><s/>"},
      {"empty", ""},
      {"100000 levels deep", deep, "line 1: elements are nested deeper than 256 levels"},
      {"200000 attributes on one element", wide, "element \"r\" has more than 10000 attributes"},
      {"200000 attributes in UTF-16", Utf16(wide), "element \"r\" has more than 10000 attributes"},
      {"200000 attributes after bytes the declared encoding cannot convert",
       "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><p a=\"\x81\xFF\">" + wide + "</p>", "input conversion failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    recorder_.log.clear();
    SetErrorInfo(0, nullptr);
    auto start = std::chrono::steady_clock::now();
    // libxml2 says nothing on stderr, also for what it raises without a parser.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Parse(row.bytes), E_FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (row.reason != nullptr) {
      CComPtr<IErrorInfo> info;
      ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
      BSTR description = nullptr;
      ASSERT_EQ(info->GetDescription(&description), S_OK);
      const std::string text = Narrow(description, static_cast<int>(SysStringLen(description)));
      SysFreeString(description);
      EXPECT_NE(text.find(row.reason), std::string::npos) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
    for (const std::string& event : recorder_.log) {
      EXPECT_FALSE(event.starts_with("characters")) << event;
      EXPECT_NE(event, "endDocument");
    }
  }
}

// An element at the width bound parses whole, however the stream is cut.
TEST_F(Sax, TakesAnElementAtTheWidthBound) {
  const std::string wide = WideElement(10000);
  for (const std::string& bytes : {wide, Utf16(wide)}) {
    for (ULONG chunk : {ULONG{7}, ULONG{0x10000}}) {
      recorder_.log.clear();
      EXPECT_EQ(Parse(bytes, chunk), S_OK);
      ASSERT_EQ(recorder_.log.size(), 5u);
      EXPECT_EQ(std::count(recorder_.log[2].begin(), recorder_.log[2].end(), '='), 10000);
    }
  }
}

// The nesting bound counts the elements open at the time: a branch at the
// bound does not make later, shallower elements fail.
TEST_F(Sax, DepthBoundCountsOpenElementsOnly) {
  auto nested = [](int depth, const std::string& after) {
    std::string doc = "<r>";
    for (int i = 1; i < depth; ++i) doc += "<a>";
    for (int i = 1; i < depth; ++i) doc += "</a>";
    return doc + after + "</r>";
  };
  const struct {
    const char* what;
    std::string bytes;
    HRESULT result;
  } rows[] = {
      {"256 levels", nested(256, ""), S_OK},
      {"256 levels, then a sibling", nested(256, "<b/><c>t</c>"), S_OK},
      {"257 levels", nested(257, ""), E_FAIL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    recorder_.log.clear();
    EXPECT_EQ(Parse(row.bytes), row.result);
  }
}

TEST_F(Sax, StreamFailureIsReturned) {
  ChunkedStream stream("<r><a/>", 3);
  stream.failure = STG_E_ACCESSDENIED;
  EXPECT_EQ(reader_->parse(UnknownVariant(&stream)), STG_E_ACCESSDENIED);
  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  EXPECT_EQ(reader_->parse(number), E_INVALIDARG);
}

TEST_F(Sax, ReaderHoldsItsHandler) {
  EXPECT_EQ(recorder_.refs, 2u);
  CComPtr<ISAXContentHandler> current;
  ASSERT_EQ(reader_->getContentHandler(&current), S_OK);
  EXPECT_EQ(current, static_cast<ISAXContentHandler*>(&recorder_));
  current.Release();
  ASSERT_EQ(reader_->putContentHandler(nullptr), S_OK);
  EXPECT_EQ(recorder_.refs, 1u);
  // Without a handler the document is still checked.
  EXPECT_EQ(Parse("<r/>"), S_OK);
  EXPECT_EQ(Parse("<r>"), E_FAIL);
}

// Lookups by name and the errors of ISAXAttributes.
class AttributeProbe final : public QuietContentHandler {
 public:
  HRESULT startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int, ISAXAttributes* a) override {
    const WCHAR* text = nullptr;
    int length = 0;
    int index = -1;
    EXPECT_EQ(a->getIndexFromQName(u"q:b", 3, &index), S_OK);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(a->getIndexFromName(u"urn:q", 5, u"b", 1, &index), S_OK);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(a->getValueFromQName(u"a", 1, &text, &length), S_OK);
    EXPECT_EQ(std::u16string(text, length), u"<1>");
    EXPECT_EQ(a->getValueFromName(u"", 0, u"a", 1, &text, &length), S_OK);
    EXPECT_EQ(a->getType(0, &text, &length), S_OK);
    EXPECT_EQ(std::u16string(text, length), u"CDATA");
    EXPECT_EQ(a->getIndexFromQName(u"b", 1, &index), E_INVALIDARG);
    EXPECT_EQ(a->getValue(3, &text, &length), E_INVALIDARG);
    EXPECT_EQ(a->getValue(-1, &text, &length), E_INVALIDARG);
    EXPECT_EQ(a->getQName(0, nullptr, &length), E_POINTER);
    ++elements;
    return S_OK;
  }
  int elements = 0;
};

TEST_F(Sax, AttributesAnswerLookupsByName) {
  AttributeProbe probe;
  ASSERT_EQ(reader_->putContentHandler(&probe), S_OK);
  EXPECT_EQ(Parse("<r a='&lt;1>' xmlns:q='urn:q' q:b='2'/>"), S_OK);
  EXPECT_EQ(probe.elements, 1);
  ASSERT_EQ(reader_->putContentHandler(&recorder_), S_OK);
}

// Keeps every attribute value it is given.
class ValueKeeper final : public QuietContentHandler {
 public:
  HRESULT startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int, ISAXAttributes* a) override {
    int count = 0;
    EXPECT_EQ(a->getLength(&count), S_OK);
    for (int i = 0; i < count; ++i) {
      const WCHAR* text = nullptr;
      int length = 0;
      EXPECT_EQ(a->getValue(i, &text, &length), S_OK);
      values.emplace_back(text, static_cast<size_t>(length));
    }
    return S_OK;
  }
  std::vector<std::u16string> values;
};

// Values are widened in blocks while they are ASCII: a character beyond it,
// or a reference, at any place of a block and after it comes out whole.
TEST_F(Sax, ValuesKeepEveryCharacterWhereverItFalls) {
  ValueKeeper keeper;
  ASSERT_EQ(reader_->putContentHandler(&keeper), S_OK);
  struct Mark {
    const char* utf8;
    std::u16string utf16;
  };
  const Mark marks[] = {{"\xC3\xA9", u"\u00e9"}, {"\xE2\x82\xAC", u"\u20ac"}, {"\xF0\x9F\x98\x80", u"\U0001F600"},
                        {"&amp;", u"&"}};
  const std::string ascii = "M 10,20 L 30,40 Z M 50,60 L 70,80 Z";
  std::string page = "<r>";
  std::vector<std::u16string> expected;
  for (const Mark& mark : marks) {
    for (size_t at = 0; at <= ascii.size(); ++at) {
      page += "<p v=\"" + ascii.substr(0, at) + mark.utf8 + ascii.substr(at) + "\"/>";
      const std::string before = ascii.substr(0, at);
      const std::string after = ascii.substr(at);
      expected.push_back(std::u16string(before.begin(), before.end()) + mark.utf16 +
                         std::u16string(after.begin(), after.end()));
    }
  }
  page += "</r>";
  EXPECT_EQ(Parse(page), S_OK);
  EXPECT_EQ(keeper.values, expected);
  ASSERT_EQ(reader_->putContentHandler(&recorder_), S_OK);
}

}  // namespace
