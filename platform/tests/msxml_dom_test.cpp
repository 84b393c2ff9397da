#include <gtest/gtest.h>
#include <msxml6.h>
#include <windows.h>

#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include "atlcomcli.h"
#include "support/chunked_stream.h"

namespace {

// A BSTR owned by the test.
class Bstr {
 public:
  Bstr() = default;
  Bstr(const char16_t* text) : text_(SysAllocString(text)) {}  // NOLINT: implicit for call sites
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return text_; }  // NOLINT
  BSTR* operator&() { return &text_; }
  std::u16string str() const { return text_ == nullptr ? u"" : std::u16string(text_, SysStringLen(text_)); }

 private:
  BSTR text_ = nullptr;
};

VARIANT StringVariant(BSTR text) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = text;
  return value;
}

VARIANT UnknownVariant(IUnknown* unknown) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UNKNOWN;
  value.punkVal = unknown;
  return value;
}

VARIANT IntVariant(LONG number) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = number;
  return value;
}

class Dom : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                               reinterpret_cast<void**>(&doc_)),
              S_OK);
  }

  void Load(const char16_t* xml) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(doc_->loadXML(Bstr(xml), &ok), S_OK) << std::string(xml, xml + std::char_traits<char16_t>::length(xml));
    ASSERT_EQ(ok, VARIANT_TRUE);
  }
  void SetNamespaces(const char16_t* declarations) {
    Bstr name(u"SelectionNamespaces");
    Bstr value(declarations);
    ASSERT_EQ(doc_->setProperty(name, StringVariant(value)), S_OK);
  }
  static std::u16string Xml(IXMLDOMNode* node) {
    Bstr xml;
    EXPECT_EQ(node->get_xml(&xml), S_OK);
    return xml.str();
  }
  static std::u16string Text(IXMLDOMNode* node) {
    Bstr text;
    EXPECT_EQ(node->get_text(&text), S_OK);
    return text.str();
  }
  static std::u16string Name(IXMLDOMNode* node) {
    Bstr name;
    EXPECT_EQ(node->get_nodeName(&name), S_OK);
    return name.str();
  }
  CComPtr<IXMLDOMNode> Select(const char16_t* query) {
    CComPtr<IXMLDOMNode> node;
    EXPECT_TRUE(SUCCEEDED(doc_->selectSingleNode(Bstr(query), &node)));
    return node;
  }
  std::string ReadAll(IStream* stream) {
    std::string bytes;
    char buffer[100];
    ULONG read = 0;
    do {
      EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read), S_OK);
      bytes.append(buffer, read);
    } while (read != 0);
    return bytes;
  }

  CComPtr<IXMLDOMDocument2> doc_;
};

TEST_F(Dom, AnswersItsInterfacesAndRefusesOthers) {
  CComPtr<IXMLDOMDocument> plain;
  EXPECT_EQ(doc_.QueryInterface(&plain), S_OK);
  CComPtr<IXMLDOMNode> node;
  EXPECT_EQ(doc_.QueryInterface(&node), S_OK);
  CComPtr<IXMLDOMElement> element;
  EXPECT_EQ(doc_.QueryInterface(&element), E_NOINTERFACE);
  EXPECT_EQ(element, nullptr);
  DOMNodeType type = NODE_INVALID;
  EXPECT_EQ(doc_->get_nodeType(&type), S_OK);
  EXPECT_EQ(type, NODE_DOCUMENT);
  // A new document is empty.
  EXPECT_EQ(Xml(doc_), u"");
  CComPtr<IXMLDOMElement> root;
  EXPECT_EQ(doc_->get_documentElement(&root), S_FALSE);
}

// Well-formed input replaces the document; anything else leaves it as it was
// and never reaches a DTD, an entity or the network.
TEST_F(Dom, LoadTakesWellFormedStreamsOnlyAndNeverExpandsADtd) {
  struct Row {
    const char* what;
    std::string bytes;
    HRESULT hr;
    VARIANT_BOOL ok;
  };
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  // Too wide for libxml2's pairwise check of attribute names.
  std::string wide = "<r";
  for (int i = 0; i < 200000; ++i) wide += " a" + std::to_string(i) + "=\"\"";
  wide += "/>";
  const Row rows[] = {
      {"plain", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r><x>1</x></r>", S_OK, VARIANT_TRUE},
      {"UTF-16 with BOM", std::string("\xFF\xFE<\0r\0/\0>\0", 10), S_OK, VARIANT_TRUE},
      {"unclosed", "<r><x></r>", S_FALSE, VARIANT_FALSE},
      {"empty", "", S_FALSE, VARIANT_FALSE},
      {"billion laughs",
       "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]><l>&d;&d;&d;</l>",
       S_FALSE, VARIANT_FALSE},
      {"external entity", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r>&e;</r>", S_FALSE,
       VARIANT_FALSE},
      {"external DTD", "<!DOCTYPE r SYSTEM \"http://127.0.0.1:9/r.dtd\"><r/>", S_FALSE, VARIANT_FALSE},
      {"undeclared entity", "<r>&nbsp;</r>", S_FALSE, VARIANT_FALSE},
      {"300 levels deep", deep, S_FALSE, VARIANT_FALSE},
      {"200000 attributes on one element", wide, S_FALSE, VARIANT_FALSE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Load(u"<before/>");
    ChunkedStream stream(row.bytes, 7);
    VARIANT_BOOL ok = 7;
    EXPECT_EQ(doc_->load(UnknownVariant(&stream), &ok), row.hr);
    EXPECT_EQ(ok, row.ok);
    EXPECT_EQ(stream.refs(), 1u);
    if (row.ok != VARIANT_TRUE) {
      CComPtr<IXMLDOMElement> root;
      ASSERT_EQ(doc_->get_documentElement(&root), S_OK);
      EXPECT_EQ(Name(root), u"before");
    }
  }
}

TEST_F(Dom, LoadReadsAnIStreamAndRefusesOtherSources) {
  CComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  const char text[] = "<r a='1'/>";
  ASSERT_EQ(stream->Write(text, sizeof text - 1, nullptr), S_OK);
  LARGE_INTEGER zero{};
  ASSERT_EQ(stream->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(doc_->load(UnknownVariant(stream), &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  EXPECT_EQ(Xml(doc_), u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"1\"/>\n");

  Bstr url(u"http://127.0.0.1:9/r.xml");
  EXPECT_EQ(doc_->load(StringVariant(url), &ok), E_INVALIDARG);
  EXPECT_EQ(ok, VARIANT_FALSE);
  EXPECT_EQ(doc_->load(UnknownVariant(nullptr), &ok), E_INVALIDARG);
}

// Selection binds its own prefixes: the document's prefix does not matter.
TEST_F(Dom, SelectsWithTheSelectionNamespacesNotTheDocumentsPrefixes) {
  Load(u"<p:PrintTicket xmlns:p='urn:fw' xmlns:k='urn:kw'>"
       u"<p:Feature name='k:A'><p:Option name='k:One'/></p:Feature>"
       u"<p:Feature name='k:B'><p:Option name='k:Two'/></p:Feature></p:PrintTicket>");
  Bstr language(u"XPath");
  ASSERT_EQ(doc_->setProperty(Bstr(u"SelectionLanguage"), StringVariant(language)), S_OK);
  SetNamespaces(u"xmlns:psf='urn:fw' xmlns:q=\"urn:other\"");

  CComPtr<IXMLDOMNode> option = Select(u"//psf:Feature[@name='k:B']/psf:Option");
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(Name(option), u"p:Option");

  IXMLDOMNode* raw = reinterpret_cast<IXMLDOMNode*>(0x1);
  EXPECT_EQ(doc_->selectSingleNode(Bstr(u"//psf:Feature[@name='k:C']"), &raw), S_FALSE);
  EXPECT_EQ(raw, nullptr);
  // The document's own prefix is not bound for selection, nor is a prefix
  // bound to another URI found in the document's namespace.
  EXPECT_TRUE(FAILED(doc_->selectSingleNode(Bstr(u"//p:Feature"), &raw)));
  EXPECT_EQ(doc_->selectSingleNode(Bstr(u"//q:Feature"), &raw), S_FALSE);

  // Relative to a node, and all matches in document order.
  CComPtr<IXMLDOMNode> root = Select(u"/psf:PrintTicket");
  ASSERT_NE(root, nullptr);
  CComPtr<IXMLDOMNodeList> options;
  ASSERT_EQ(root->selectNodes(Bstr(u"psf:Feature/psf:Option/@name"), &options), S_OK);
  LONG length = 0;
  ASSERT_EQ(options->get_length(&length), S_OK);
  ASSERT_EQ(length, 2);
  std::vector<std::u16string> values;
  for (CComPtr<IXMLDOMNode> item; options->nextNode(&item) == S_OK; item.Release()) values.push_back(Text(item));
  EXPECT_EQ(values, (std::vector<std::u16string>{u"k:One", u"k:Two"}));
  CComPtr<IXMLDOMNode> past;
  EXPECT_EQ(options->get_item(2, &past), S_FALSE);

  Bstr bad(u"xmlns:psf=urn:fw");
  EXPECT_EQ(doc_->setProperty(Bstr(u"SelectionNamespaces"), StringVariant(bad)), E_FAIL);
  EXPECT_NE(Select(u"//psf:Feature"), nullptr);  // the last good setting stays
  CComPtr<IXMLDOMNodeList> counted;
  EXPECT_TRUE(FAILED(doc_->selectNodes(Bstr(u"count(//psf:Feature)"), &counted)));
  EXPECT_EQ(counted, nullptr);
}

TEST_F(Dom, DescendantQueriesSelectAsWrittenWhateverTheDocument) {
  Load(u"<p:PrintTicket xmlns:p='urn:fw'>"
       u"<p:Feature name='A'><p:Feature name='A1'><p:Option name='a//b'/></p:Feature>"
       u"<p:Feature name='A2'><p:Option name='x'/></p:Feature></p:Feature>"
       u"<p:Feature name='B'><p:Option name='y'/></p:Feature></p:PrintTicket>");
  ASSERT_EQ(doc_->setProperty(Bstr(u"SelectionLanguage"), StringVariant(Bstr(u"XPath"))), S_OK);
  SetNamespaces(u"xmlns:psf='urn:fw'");
  auto names = [](IXMLDOMDocument2* doc, const char16_t* query) {
    std::vector<std::u16string> found;
    CComPtr<IXMLDOMNodeList> nodes;
    if (FAILED(doc->selectNodes(Bstr(query), &nodes))) return std::vector<std::u16string>{u"failed"};
    for (CComPtr<IXMLDOMNode> item; nodes->nextNode(&item) == S_OK; item.Release()) {
      CComPtr<IXMLDOMNode> name;
      CComPtr<IXMLDOMNamedNodeMap> attributes;
      item->get_attributes(&attributes);
      attributes->getNamedItem(Bstr(u"name"), &name);
      found.push_back(name != nullptr ? Text(name) : u"?");
    }
    return found;
  };
  using Names = std::vector<std::u16string>;
  const struct {
    const char16_t* query;
    Names expected;
  } rows[] = {
      {u"//psf:Feature[@name = 'A']//psf:Option", {u"a//b", u"x"}},
      {u"//psf:Feature[@name != \"A\"]/psf:Option", {u"a//b", u"x", u"y"}},
      {u"//psf:Option[@name='a//b']", {u"a//b"}},
      // A position counts among the siblings: the first Feature of each parent.
      {u"//psf:Feature[1]", {u"A", u"A1"}},
      {u"//psf:Feature[@name = 'A']//psf:Feature[last()]", {u"A2"}},
      {u"/psf:PrintTicket//psf:Feature[2]/psf:Option", {u"x", u"y"}},
      {u"//psf:Option[../@name = 'B']", {u"y"}},
      // A union is one set in document order.
      {u"//psf:Feature[@name='B']/psf:Option | //psf:Feature[@name = 'A1']/psf:Option", {u"a//b", u"y"}},
      {u"//psf:Option | //psf:Option[@name='x']", {u"a//b", u"x", u"y"}},
      {u"psf:PrintTicket/*[@name='B'] | /psf:PrintTicket/psf:Feature/psf:*[@name='A2']", {u"A2", u"B"}},
      // A prefix the selection namespaces lack fails the query once it is used.
      {u"//q:Feature", {u"failed"}},
      {u"//psf:Feature[@q:name = 'A']", {u"failed"}},
      {u"//psf:Nothing[@q:name = 'A']", {}},
      {u"//psf:Feature[@name = 'A' | //psf:Option", {u"failed"}},
  };
  for (const auto& row : rows) {
    const std::string query(row.query, row.query + std::char_traits<char16_t>::length(row.query));
    EXPECT_EQ(names(doc_, row.query), row.expected) << query;
  }
  // The same query of another document binds the prefix as that document says.
  CComPtr<IXMLDOMDocument2> other;
  ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument2,
                             reinterpret_cast<void**>(&other)),
            S_OK);
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(other->loadXML(Bstr(u"<r xmlns:p='urn:fw' xmlns:o='urn:other'><p:Feature name='fw'/>"
                                u"<o:Feature name='other'/></r>"),
                           &ok),
            S_OK);
  ASSERT_EQ(other->setProperty(Bstr(u"SelectionNamespaces"), StringVariant(Bstr(u"xmlns:psf='urn:other'"))), S_OK);
  EXPECT_EQ(names(other, u"//psf:Feature[@name != \"A\"]/psf:Option"), Names{});
  EXPECT_EQ(names(other, u"//psf:Feature[1]"), Names{u"other"});
  EXPECT_EQ(names(doc_, u"//psf:Feature[1]"), (Names{u"A", u"A1"}));
}

TEST_F(Dom, AttributesListNamespaceDeclarationsFirst) {
  Load(u"<r b='2' xmlns:p='urn:p' a='1&amp;' xmlns='urn:d'/>");
  CComPtr<IXMLDOMElement> root;
  ASSERT_EQ(doc_->get_documentElement(&root), S_OK);
  CComPtr<IXMLDOMNamedNodeMap> attributes;
  ASSERT_EQ(root->get_attributes(&attributes), S_OK);
  LONG length = 0;
  ASSERT_EQ(attributes->get_length(&length), S_OK);
  ASSERT_EQ(length, 4);
  const std::u16string expected[][2] = {{u"xmlns:p", u"urn:p"}, {u"xmlns", u"urn:d"}, {u"b", u"2"}, {u"a", u"1&"}};
  for (LONG i = 0; i < length; ++i) {
    CComPtr<IXMLDOMNode> item;
    ASSERT_EQ(attributes->get_item(i, &item), S_OK);
    EXPECT_EQ(Name(item), expected[i][0]);
    EXPECT_EQ(Text(item), expected[i][1]);
  }

  VARIANT value;
  VariantInit(&value);
  ASSERT_EQ(root->getAttribute(Bstr(u"a"), &value), S_OK);
  ASSERT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(value.bstrVal), u"1&");
  VariantClear(&value);
  value.vt = VT_I4;
  EXPECT_EQ(root->getAttribute(Bstr(u"missing"), &value), S_FALSE);
  EXPECT_EQ(value.vt, VT_NULL);
}

TEST_F(Dom, TextJoinsDescendantTextAndTrimsIt) {
  struct Row {
    const char16_t* xml;
    const char16_t* text;
  };
  const Row rows[] = {
      {u"<a>  x  </a>", u"x"},
      {u"<a>\n  <b> x </b>\n  <c>y</c>\n</a>", u"x y"},
      {u"<a>\n\t</a>", u""},
      {u"<a>1<!-- no -->2<![CDATA[<3>]]></a>", u"12<3>"},
      {u"<a>&lt;&#x41;&amp;</a>", u"<A&"},
  };
  for (const Row& row : rows) {
    Load(row.xml);
    CComPtr<IXMLDOMElement> root;
    ASSERT_EQ(doc_->get_documentElement(&root), S_OK);
    EXPECT_EQ(Text(root), row.text);
  }
  CComPtr<IXMLDOMElement> root;
  ASSERT_EQ(doc_->get_documentElement(&root), S_OK);
  ASSERT_EQ(root->put_text(Bstr(u" a<b ")), S_OK);
  EXPECT_EQ(Xml(root), u"<a> a&lt;b </a>");
}

// The removal loop of the print-schema deleters: select, remove, select
// again until nothing matches. Removed nodes stay usable while referenced.
TEST_F(Dom, RemoveChildInALoopUntilNothingMatches) {
  Load(u"<r><f n='1'><g/></f><k/><f n='2'/><s><f n='3'/></s></r>");
  std::vector<CComPtr<IXMLDOMNode>> removed;
  for (int guard = 0; guard < 10; ++guard) {
    CComPtr<IXMLDOMNode> found = Select(u"//f");
    if (found == nullptr) break;
    CComPtr<IXMLDOMNode> parent;
    ASSERT_EQ(found->get_parentNode(&parent), S_OK);
    CComPtr<IXMLDOMNode> old;
    ASSERT_EQ(parent->removeChild(found, &old), S_OK);
    CComPtr<IXMLDOMNode> noParent;
    EXPECT_EQ(old->get_parentNode(&noParent), S_FALSE);
    removed.push_back(old);
  }
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_EQ(Xml(doc_), u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r><k/><s/></r>\n");
  // Still alive after a new document replaced the tree.
  Load(u"<other/>");
  EXPECT_EQ(Xml(removed[0]), u"<f n=\"1\"><g/></f>");
  EXPECT_EQ(Xml(removed[2]), u"<f n=\"3\"/>");

  // A node that is not a child cannot be removed.
  CComPtr<IXMLDOMElement> root;
  ASSERT_EQ(doc_->get_documentElement(&root), S_OK);
  EXPECT_EQ(root->removeChild(removed[0], nullptr), E_INVALIDARG);
}

TEST_F(Dom, NodesKeepTheDocumentAlive) {
  Load(u"<r><x>kept</x></r>");
  CComPtr<IXMLDOMNode> x = Select(u"/r/x");
  doc_.Release();
  EXPECT_EQ(Text(x), u"kept");
  CComPtr<IXMLDOMNode> parent;
  ASSERT_EQ(x->get_parentNode(&parent), S_OK);
  EXPECT_EQ(Name(parent), u"r");
}

// Built elements declare their namespace until they join a tree that already
// declares it; attributes come out in the order set, escaped, without added
// white space.
TEST_F(Dom, CreatedNodesReuseTheDeclarationsInScope) {
  Load(u"<psf:PrintTicket xmlns:psf='urn:fw' xmlns:xsi='urn:xsi'/>");
  CComPtr<IXMLDOMNode> feature;
  ASSERT_EQ(doc_->createNode(IntVariant(NODE_ELEMENT), Bstr(u"psf:Feature"), Bstr(u"urn:fw"), &feature), S_OK);
  CComPtr<IXMLDOMElement> element;
  ASSERT_EQ(feature.QueryInterface(&element), S_OK);
  Bstr value(u"a&b<c\"d");
  ASSERT_EQ(element->setAttribute(Bstr(u"name"), StringVariant(value)), S_OK);
  CComPtr<IXMLDOMNode> typeNode;
  ASSERT_EQ(doc_->createNode(IntVariant(NODE_ATTRIBUTE), Bstr(u"xsi:type"), Bstr(u"urn:xsi"), &typeNode), S_OK);
  CComPtr<IXMLDOMAttribute> type;
  ASSERT_EQ(typeNode.QueryInterface(&type), S_OK);
  Bstr typeValue(u"xsd:integer");
  ASSERT_EQ(type->put_value(StringVariant(typeValue)), S_OK);
  ASSERT_EQ(element->setAttributeNode(type, nullptr), S_OK);
  CComPtr<IXMLDOMNode> option;
  ASSERT_EQ(doc_->createNode(IntVariant(NODE_ELEMENT), Bstr(u"psf:Option"), Bstr(u"urn:fw"), &option), S_OK);
  ASSERT_EQ(feature->appendChild(option, nullptr), S_OK);

  EXPECT_EQ(Xml(feature),
            u"<psf:Feature xmlns:psf=\"urn:fw\" xmlns:xsi=\"urn:xsi\" name=\"a&amp;b&lt;c&quot;d\" "
            u"xsi:type=\"xsd:integer\"><psf:Option/></psf:Feature>");

  CComPtr<IXMLDOMElement> root;
  ASSERT_EQ(doc_->get_documentElement(&root), S_OK);
  CComPtr<IXMLDOMNode> appended;
  ASSERT_EQ(root->appendChild(feature, &appended), S_OK);
  EXPECT_EQ(Xml(root),
            u"<psf:PrintTicket xmlns:psf=\"urn:fw\" xmlns:xsi=\"urn:xsi\"><psf:Feature name=\"a&amp;b&lt;c&quot;d\" "
            u"xsi:type=\"xsd:integer\"><psf:Option/></psf:Feature></psf:PrintTicket>");
  SetNamespaces(u"xmlns:f='urn:fw'");
  EXPECT_NE(Select(u"/f:PrintTicket/f:Feature/f:Option"), nullptr);

  // Removed again, the element declares what it uses.
  ASSERT_EQ(root->removeChild(feature, nullptr), S_OK);
  EXPECT_EQ(Xml(feature),
            u"<psf:Feature xmlns:psf=\"urn:fw\" xmlns:xsi=\"urn:xsi\" name=\"a&amp;b&lt;c&quot;d\" "
            u"xsi:type=\"xsd:integer\"><psf:Option/></psf:Feature>");

  // A declaration deeper in the inserted subtree is dropped too when the
  // tree already has it in scope: a typed Value inside a Property.
  CComPtr<IXMLDOMNode> property;
  ASSERT_EQ(doc_->createNode(IntVariant(NODE_ELEMENT), Bstr(u"psf:Property"), Bstr(u"urn:fw"), &property), S_OK);
  CComPtr<IXMLDOMNode> valueNode;
  ASSERT_EQ(doc_->createNode(IntVariant(NODE_ELEMENT), Bstr(u"psf:Value"), Bstr(u"urn:fw"), &valueNode), S_OK);
  CComPtr<IXMLDOMElement> valueElement;
  ASSERT_EQ(valueNode.QueryInterface(&valueElement), S_OK);
  CComPtr<IXMLDOMNode> valueTypeNode;
  ASSERT_EQ(doc_->createNode(IntVariant(NODE_ATTRIBUTE), Bstr(u"xsi:type"), Bstr(u"urn:xsi"), &valueTypeNode), S_OK);
  CComPtr<IXMLDOMAttribute> valueType;
  ASSERT_EQ(valueTypeNode.QueryInterface(&valueType), S_OK);
  ASSERT_EQ(valueType->put_value(StringVariant(typeValue)), S_OK);
  ASSERT_EQ(valueElement->setAttributeNode(valueType, nullptr), S_OK);
  ASSERT_EQ(property->appendChild(valueNode, nullptr), S_OK);
  ASSERT_EQ(root->appendChild(property, nullptr), S_OK);
  EXPECT_EQ(Xml(root),
            u"<psf:PrintTicket xmlns:psf=\"urn:fw\" xmlns:xsi=\"urn:xsi\"><psf:Property>"
            u"<psf:Value xsi:type=\"xsd:integer\"/></psf:Property></psf:PrintTicket>");
  SetNamespaces(u"xmlns:f='urn:fw' xmlns:i='urn:xsi'");
  EXPECT_NE(Select(u"/f:PrintTicket/f:Property/f:Value/@i:type"), nullptr) << "the attribute keeps its namespace";
}

// Markup built in a document of its own, as decorations make it: characters
// outside ASCII come out as they are, markup characters escaped.
TEST_F(Dom, XmlOfABuiltElementKeepsCharacters) {
  CComPtr<IXMLDOMElement> glyphs;
  ASSERT_EQ(doc_->createElement(Bstr(u"Glyphs"), &glyphs), S_OK);
  Bstr fill(u"#ffffff");
  Bstr text(u"\u00e9\u263a\U0001F600 <&\"");
  ASSERT_EQ(glyphs->setAttribute(Bstr(u"Fill"), StringVariant(fill)), S_OK);
  ASSERT_EQ(glyphs->setAttribute(Bstr(u"UnicodeString"), StringVariant(text)), S_OK);
  ASSERT_EQ(glyphs->put_text(Bstr(u"\u00e9>")), S_OK);
  EXPECT_EQ(Xml(glyphs),
            u"<Glyphs Fill=\"#ffffff\" UnicodeString=\"\u00e9\u263a\U0001F600 &lt;&amp;&quot;\">\u00e9&gt;</Glyphs>");
  Load(u"<r a='\u00e9'/>");
  CComPtr<IXMLDOMElement> root;
  ASSERT_EQ(doc_->get_documentElement(&root), S_OK);
  EXPECT_EQ(Xml(root), u"<r a=\"\u00e9\"/>");
}

TEST_F(Dom, CloneNodeCopiesDeepOrShallow) {
  Load(u"<p:r xmlns:p='urn:p'><p:a k='v'><b/></p:a></p:r>");
  SetNamespaces(u"xmlns:p='urn:p'");
  CComPtr<IXMLDOMNode> a = Select(u"//p:a");
  ASSERT_NE(a, nullptr);
  CComPtr<IXMLDOMNode> deep;
  ASSERT_EQ(a->cloneNode(VARIANT_TRUE, &deep), S_OK);
  EXPECT_EQ(Xml(deep), u"<p:a xmlns:p=\"urn:p\" k=\"v\"><b/></p:a>");
  CComPtr<IXMLDOMNode> shallow;
  ASSERT_EQ(a->cloneNode(VARIANT_FALSE, &shallow), S_OK);
  EXPECT_EQ(Xml(shallow), u"<p:a xmlns:p=\"urn:p\" k=\"v\"/>");
  CComPtr<IXMLDOMNode> parent;
  EXPECT_EQ(deep->get_parentNode(&parent), S_FALSE);
}

// The document's IStream reads its UTF-8 markup from position 0; what is
// written to it becomes the document at the next call, unless it is not
// well-formed.
TEST_F(Dom, IStreamRoundTrip) {
  Load(u"<r a='\u00e9'>x</r>");
  CComPtr<IStream> stream;
  ASSERT_EQ(doc_.QueryInterface(&stream), S_OK);
  const std::string markup = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"\xC3\xA9\">x</r>\n";
  EXPECT_EQ(ReadAll(stream), markup);
  CComPtr<IStream> second;
  ASSERT_EQ(doc_.QueryInterface(&second), S_OK);
  STATSTG stat{};
  ASSERT_EQ(second->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, markup.size());

  // A new document loaded from the first stream's bytes.
  CComPtr<IXMLDOMDocument2> copy;
  ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                             reinterpret_cast<void**>(&copy)),
            S_OK);
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(copy->load(UnknownVariant(second), &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  EXPECT_EQ(Xml(copy), Xml(doc_));

  const std::string replacement = "<caps><c>1</c></caps>";
  for (char c : replacement) ASSERT_EQ(stream->Write(&c, 1, nullptr), S_OK);
  EXPECT_NE(Select(u"/caps/c"), nullptr);

  CComPtr<IXMLDOMNode> kept = Select(u"/caps/c");
  const std::string broken = "<caps><c></caps>";
  ULONG written = 0;
  ASSERT_EQ(stream->Write(broken.data(), static_cast<ULONG>(broken.size()), &written), S_OK);
  EXPECT_EQ(written, broken.size());
  CComPtr<IXMLDOMNode> failed;
  EXPECT_TRUE(FAILED(doc_->selectSingleNode(Bstr(u"/caps/c"), &failed)));
  EXPECT_EQ(Text(kept), u"1");
  EXPECT_NE(Select(u"/caps/c"), nullptr);
}

// A namespace name holding '<' or a tab (written escaped in the markup) is
// written escaped again, by get_xml and by the document's stream, so what is
// saved is well-formed and loads again into the same names.
TEST_F(Dom, NamespaceNamesWithMarkupCharactersSurviveSaving) {
  Load(u"<r xmlns:p='urn:a&lt;b&#9;d' xmlns='urn:&lt;'><p:e/></r>");
  CComPtr<IXMLDOMElement> root;
  ASSERT_EQ(doc_->get_documentElement(&root), S_OK);
  EXPECT_EQ(Xml(root), u"<r xmlns:p=\"urn:a&lt;b&#9;d\" xmlns=\"urn:&lt;\"><p:e/></r>");

  CComPtr<IStream> stream;
  ASSERT_EQ(doc_.QueryInterface(&stream), S_OK);
  CComPtr<IXMLDOMDocument2> copy;
  ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                             reinterpret_cast<void**>(&copy)),
            S_OK);
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(copy->load(UnknownVariant(stream), &ok), S_OK);
  ASSERT_EQ(ok, VARIANT_TRUE);
  CComPtr<IXMLDOMNode> element;
  ASSERT_EQ(copy->selectSingleNode(Bstr(u"/*/*"), &element), S_OK);
  Bstr uri;
  ASSERT_EQ(element->get_namespaceURI(&uri), S_OK);
  EXPECT_EQ(uri.str(), u"urn:a<b\td");
  // The saved document keeps the names it had.
  CComPtr<IXMLDOMNode> original = Select(u"/*/*");
  ASSERT_NE(original, nullptr);
  Bstr originalUri;
  ASSERT_EQ(original->get_namespaceURI(&originalUri), S_OK);
  EXPECT_EQ(originalUri.str(), u"urn:a<b\td");
}

// Seeks on the document's stream: before the start, past the 64-bit range
// or from an unknown origin fail and leave the position; past the end is
// allowed and reads nothing.
TEST_F(Dom, IStreamSeekChecksItsArithmetic) {
  Load(u"<r/>");
  CComPtr<IStream> stream;
  ASSERT_EQ(doc_.QueryInterface(&stream), S_OK);
  struct Row {
    const char* what;
    LONGLONG move;
    DWORD origin;
    HRESULT expected;
    ULONGLONG position;  // after the call
  };
  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  const Row rows[] = {
      {"from the start", 5, STREAM_SEEK_SET, S_OK, 5},
      {"back from the current position", -2, STREAM_SEEK_CUR, S_OK, 3},
      {"before the start", -4, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 3},
      {"beyond the 64-bit range", LLONG_MAX, STREAM_SEEK_CUR, STG_E_INVALIDFUNCTION, 3},
      {"an unknown origin", 0, 7, STG_E_INVALIDFUNCTION, 3},
      {"past the end", 100, STREAM_SEEK_END, S_OK, stat.cbSize.QuadPart + 100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LARGE_INTEGER move;
    move.QuadPart = row.move;
    EXPECT_EQ(stream->Seek(move, row.origin, nullptr), row.expected);
    ULARGE_INTEGER position{};
    ASSERT_EQ(stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &position), S_OK);
    EXPECT_EQ(position.QuadPart, row.position);
  }
  char byte = 0;
  ULONG read = 7;
  EXPECT_EQ(stream->Read(&byte, 1, &read), S_OK);
  EXPECT_EQ(read, 0u);
}

TEST_F(Dom, InsertionRulesAreChecked) {
  Load(u"<r><a/><b/></r>");
  CComPtr<IXMLDOMNode> r = Select(u"/r");
  CComPtr<IXMLDOMNode> a = Select(u"/r/a");
  CComPtr<IXMLDOMNode> b = Select(u"/r/b");
  // A node cannot go below itself, and a document has one root element.
  EXPECT_EQ(a->appendChild(r, nullptr), E_FAIL);
  CComPtr<IXMLDOMElement> extra;
  ASSERT_EQ(doc_->createElement(Bstr(u"extra"), &extra), S_OK);
  EXPECT_EQ(doc_->appendChild(extra, nullptr), E_FAIL);
  // Moving b before a; adjacent text nodes stay separate objects.
  ASSERT_EQ(r->insertBefore(b, UnknownVariant(a), nullptr), S_OK);
  CComPtr<IXMLDOMText> one;
  CComPtr<IXMLDOMText> two;
  ASSERT_EQ(doc_->createTextNode(Bstr(u"1"), &one), S_OK);
  ASSERT_EQ(doc_->createTextNode(Bstr(u"2"), &two), S_OK);
  ASSERT_EQ(extra->appendChild(one, nullptr), S_OK);
  ASSERT_EQ(extra->appendChild(two, nullptr), S_OK);
  ASSERT_EQ(r->appendChild(extra, nullptr), S_OK);
  ASSERT_EQ(two->put_data(Bstr(u"3")), S_OK);
  EXPECT_EQ(Xml(r), u"<r><b/><a/><extra>13</extra></r>");
  // Nodes of another document are refused.
  CComPtr<IXMLDOMDocument2> other;
  ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                             reinterpret_cast<void**>(&other)),
            S_OK);
  CComPtr<IXMLDOMElement> foreign;
  ASSERT_EQ(other->createElement(Bstr(u"f"), &foreign), S_OK);
  EXPECT_EQ(r->appendChild(foreign, nullptr), E_FAIL);
}

}  // namespace
