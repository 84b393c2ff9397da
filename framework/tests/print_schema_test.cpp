// CPrintSchemaDocument: prefix discovery and the readers over differently
// prefixed tickets, option and value resolution, and the editors.
#include "fw/print_schema.h"

#include <gtest/gtest.h>

#include <memory>

#include "fw/exception.h"
#include "fw/xpath_query.h"
#include <testsupport/print_schema_fixture.h>

namespace {

using namespace testsupport;

// Replaces every occurrence of from, scanning left to right. Each search resumes just past the
// inserted text, so text that was just inserted is never scanned again, even when to itself
// contains from.
std::u16string Replace(std::u16string text, const std::u16string& from, const std::u16string& to) {
  for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Each test gets a fresh fixture. apartment_ is declared before dom_, so dom_ is destroyed first,
// while apartment_ still exists.
class PrintSchemaTest : public ::testing::Test {
 protected:
  // A document over the text; null with the HRESULT when construction fails.
  std::unique_ptr<CPrintTicketDocument> Open(const std::u16string& text, HRESULT* failure = nullptr) {
    // The loaded DOM is kept in dom_, replacing any earlier one, so a test can later read the raw
    // XML or root declarations of the DOM the document works on.
    dom_ = LoadDom(text);
    try {
      // Construction failures arrive as CXDException. Open turns them into a null result plus the
      // HRESULT, so table rows can expect codes such as E_FAIL without their own try blocks.
      return std::make_unique<CPrintTicketDocument>(kPrivateUri, dom_);
    } catch (const CXDException& e) {
      if (failure != nullptr) *failure = e.GetHResult();
      return nullptr;
    }
  }

  // Renders the root subtree through Describe. As the expected strings show, each element appears
  // as its qualified name, then its attributes in brackets, then its children in parentheses
  // separated by spaces, with text in quotes.
  std::u16string RootDescription(CPrintSchemaDocument& document) {
    CComPtr<IXMLDOMNode> root;
    EXPECT_EQ(S_OK, document.GetRootElement(&root));
    return Describe(root);
  }

  ComApartment apartment_;
  CComPtr<IXMLDOMDocument2> dom_;
};

// The same ticket under other prefixes; F, K and P stand for the framework,
// keywords and private prefixes.
const std::u16string kTemplate =
    u"<F:PrintTicket version=\"1\" DECLARATIONS>"
    u"<F:Feature name=\"K:PageMediaSize\"><F:Option name=\"K:ISOA4\">"
    u"<F:ScoredProperty name=\"K:MediaSizeWidth\"><F:Value xsi:type=\"xsd:integer\">210000</F:Value>"
    u"</F:ScoredProperty></F:Option></F:Feature>"
    u"<F:Feature name=\"K:JobStapleAllDocuments\"><F:Option name=\"P:StapleTopLeft\"/></F:Feature>"
    u"<F:Property name=\"P:JobInfoData\"><F:Property name=\"P:JobName\">"
    u"<F:Value xsi:type=\"xsd:string\"> Report </F:Value></F:Property></F:Property>"
    u"</F:PrintTicket>";

// Rewrites kTemplate under the given prefixes. For example, Prefixed(u"p", u"k", u"q", true) gives
// <p:Feature name="k:PageMediaSize"> and an option named "q:StapleTopLeft". With declarePrivate
// false, the private names lose their prefix altogether.
std::u16string Prefixed(const std::u16string& framework, const std::u16string& keywords, const std::u16string& priv,
                        bool declarePrivate, const std::u16string& root = u"PrintTicket") {
  // xsi and xsd are declared under those exact prefixes in every variant, which is why each row
  // expects "xsi:" and "xsd:".
  std::u16string declarations = u"xmlns:" + framework + u"=\"" + kFrameworkUri + u"\" xmlns:" + keywords + u"=\"" +
                                kKeywordsUri +
                                u"\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                                u"xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
  if (declarePrivate) declarations += u" xmlns:" + priv + u"=\"" + kPrivateUri + u"\"";
  std::u16string text = Replace(kTemplate, u"DECLARATIONS", declarations);
  // Matching "F:PrintTicket" renames the opening and closing root tags together. This must happen
  // before the tag prefixes are rewritten below, or the pattern would no longer match.
  text = Replace(text, u"F:PrintTicket", u"F:" + root);
  // The leading quote limits the match to attribute values that begin a private name. Element
  // names are left alone.
  text = Replace(text, u"\"P:", declarePrivate ? u"\"" + priv + u":" : u"\"");
  text = Replace(text, u"\"K:", u"\"" + keywords + u":");
  // Closing tags need their own pass, because "</F:" does not contain "<F:".
  return Replace(Replace(text, u"<F:", u"<" + framework + u":"), u"</F:", u"</" + framework + u":");
}

TEST_F(PrintSchemaTest, ReadersDoNotDependOnPrefixes) {
  // Turns the framework namespace into the default namespace: the xmlns:F declaration becomes
  // xmlns, and tags lose their F: prefix. The table expects construction to fail with E_FAIL for
  // this ticket.
  std::u16string defaultNamespace = Replace(Prefixed(u"F", u"psk", u"ns0000", true), u"xmlns:F=", u"xmlns=");
  defaultNamespace = Replace(Replace(defaultNamespace, u"<F:", u"<"), u"</F:", u"</");
  struct Row {
    const char* name;
    std::u16string ticket;
    HRESULT construction;
    const char* framework;
    const char* keywords;
    const char* privatePrefix;
    const char* stapleOption;  // private option stripped, with the flag
    BOOL staplePrivate;
    HRESULT jobName;           // the private JobName found
  };
  // Without the private namespace declared its names are written without a
  // prefix here: readers take the bare names for private names, though an
  // option named so is never flagged private; the document reserves ns0000
  // for the names it would write.
  const Row rows[] = {
      {"usual prefixes", Prefixed(u"psf", u"psk", u"ns0000", true), S_OK, "psf:", "psk:", "ns0000:", "StapleTopLeft",
       TRUE, S_OK},
      {"renamed prefixes", Prefixed(u"p", u"k", u"q", true), S_OK, "p:", "k:", "q:", "StapleTopLeft", TRUE, S_OK},
      {"private namespace undeclared", Prefixed(u"psf", u"psk", u"", false), S_OK, "psf:", "psk:", "ns0000:",
       "StapleTopLeft", FALSE, S_OK},
      {"framework as the default namespace", defaultNamespace, E_FAIL},
      {"capabilities posing as a ticket", Prefixed(u"psf", u"psk", u"ns0000", true, u"PrintCapabilities"), E_FAIL},
  };
  // Failing rows leave their trailing fields zero-initialised. Those fields are never read,
  // because the loop skips rows without a document.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts at S_OK so that a successful construction, which leaves failure untouched, still
    // matches the rows expecting S_OK.
    HRESULT failure = S_OK;
    std::unique_ptr<CPrintTicketDocument> document = Open(row.ticket, &failure);
    EXPECT_EQ(row.construction, failure);
    if (!document) continue;
    // Prefixes come back with their trailing colon. Even with the private namespace undeclared,
    // the private prefix reads as "ns0000:".
    EXPECT_EQ(row.framework, Narrow(document->GetFrameworkPrefix()));
    EXPECT_EQ(row.keywords, Narrow(document->GetKeywordsPrefix()));
    EXPECT_EQ(row.privatePrefix, Narrow(document->GetPrivatePrefix()));
    EXPECT_EQ("xsi:", Narrow(document->GetXsiPrefix()));
    EXPECT_EQ("xsd:", Narrow(document->GetXsdPrefix()));

    BSTR option = nullptr;
    // Preset to TRUE so that the expected FALSE proves the call wrote the flag.
    BOOL isPrivate = TRUE;
    EXPECT_EQ(S_OK, document->GetSelectedOptionName(document->GetKeywordsPrefix(), u"PageMediaSize", &option,
                                                    &isPrivate));
    // The selected option comes back with the keywords prefix stripped: "psk:ISOA4" reads as
    // "ISOA4".
    EXPECT_EQ("ISOA4", Narrow(TakeBstr(option)));
    EXPECT_EQ(FALSE, isPrivate);
    option = nullptr;
    EXPECT_EQ(S_OK, document->GetSelectedOptionName(document->GetKeywordsPrefix(), u"JobStapleAllDocuments", &option,
                                                    &isPrivate));
    // A private option is stripped and flagged. In the undeclared row, the bare "StapleTopLeft"
    // comes back unchanged and unflagged.
    EXPECT_EQ(row.stapleOption, Narrow(TakeBstr(option)));
    EXPECT_EQ(row.staplePrivate, isPrivate);

    LONG width = 0;
    // This lookup takes bare feature and property names, so the same call reads 210000 whichever
    // keywords prefix the ticket uses.
    EXPECT_EQ(S_OK, document->GetScoredPropertyInteger(u"PageMediaSize", u"MediaSizeWidth", &width));
    EXPECT_EQ(210000, width);
    EXPECT_EQ(S_OK, document->FeatureExists(u"JobStapleAllDocuments"));
    // An absent feature is reported as HRESULT_ERROR_NOT_FOUND, not as S_FALSE.
    EXPECT_EQ(HRESULT_ERROR_NOT_FOUND, document->FeatureExists(u"PageOrientation"));

    // The query is built from the document's own prefixes, so it matches whatever the ticket
    // declares. In the undeclared row, the bare JobName is still found under "ns0000:".
    CXPathQuery query(document->GetFrameworkPrefix());
    ASSERT_EQ(S_OK, query.AddProperty(document->GetPrivatePrefix(), u"JobName"));
    BSTR queryText = nullptr;
    ASSERT_EQ(S_OK, query.CopyTo(&queryText));
    BSTR name = nullptr;
    EXPECT_EQ(row.jobName, document->GetValueString(queryText, &name));
    // The stored value " Report " is read back as "Report".
    EXPECT_EQ(row.jobName == S_OK ? "Report" : "", Narrow(TakeBstr(name)));  // the value's text is trimmed
    // CopyTo allocates the query string, so it is released once the lookup has used it.
    SysFreeString(queryText);

    CComPtr<IXMLDOMNode> root;
    EXPECT_EQ(S_OK, document->GetRootElement(&root));
    EXPECT_NE(nullptr, root.Get());
  }
}

// Without a DOM the constructor must throw. ADD_FAILURE records the case where it returns normally
// instead.
TEST_F(PrintSchemaTest, NullDomFailsWithPending) {
  try {
    CPrintTicketDocument document(kPrivateUri, nullptr);
    ADD_FAILURE() << "constructed over no DOM";
  } catch (const CXDException& e) {
    // A missing DOM is reported as E_PENDING, unlike the E_FAIL that malformed tickets give.
    EXPECT_EQ(E_PENDING, e.GetHResult());
  }
}

TEST_F(PrintSchemaTest, OptionAndValueResolution) {
  // The ticket covers several cases: a ParameterRef resolved through a ParameterInit, a reference
  // to a missing init, a reference without a name, untrimmed and non-numeric values, a Feature
  // whose OptionName property precedes its Option, an empty option name, a sub-feature whose
  // option has only text, and an init with an unprefixed name.
  const std::u16string ticket = Ticket(
      u"<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:CustomMediaSize\">"
      u"<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:ParameterRef name=\"psk:PageMediaSizeMediaSizeWidth\"/>"
      u"</psf:ScoredProperty>"
      u"<psf:ScoredProperty name=\"psk:MediaSizeHeight\"><psf:ParameterRef name=\"psk:Missing\"/></psf:ScoredProperty>"
      u"<psf:ScoredProperty name=\"psk:Unnamed\"><psf:ParameterRef/></psf:ScoredProperty>"
      u"<psf:ScoredProperty name=\"psk:Mixed\"><psf:Value> 12abc </psf:Value></psf:ScoredProperty>"
      u"<psf:ScoredProperty name=\"psk:Letters\"><psf:Value>abc</psf:Value></psf:ScoredProperty>"
      u"</psf:Option></psf:Feature>"
      u"<psf:Feature name=\"psk:JobDuplex\"><psf:ScoredProperty name=\"psk:OptionName\">"
      u"<psf:Value xsi:type=\"xsd:QName\"> psk:TwoSidedLongEdge </psf:Value></psf:ScoredProperty>"
      u"<psf:Option name=\"psk:OneSided\"/></psf:Feature>"
      u"<psf:Feature name=\"psk:Empty\"><psf:Option name=\"\"/></psf:Feature>"
      u"<psf:Feature name=\"psk:Outer\"><psf:Option><psf:Feature name=\"ns0000:Inner\"><psf:Option>unnamed"
      u"</psf:Option></psf:Feature></psf:Option></psf:Feature>"
      u"<psf:ParameterInit name=\"ParameterInitWithoutPrefix\"/>"
      u"<psf:ParameterInit name=\"psk:PageMediaSizeMediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">"
      u" 100000 </psf:Value></psf:ParameterInit>");
  std::unique_ptr<CPrintTicketDocument> document = Open(ticket);
  ASSERT_NE(nullptr, document);

  struct Row {
    const char* property;
    HRESULT expected;
    const char* text;
    LONG integer;
  };
  // "Mixed" shows that integer reading takes the leading digits of the trimmed text: " 12abc "
  // gives 12. "Letters" succeeds with 0.
  const Row rows[] = {
      {"MediaSizeWidth", S_OK, "100000", 100000},                   // ParameterRef to a ParameterInit
      {"MediaSizeHeight", HRESULT_ERROR_NOT_FOUND, "", -1},         // the named init is missing
      {"Unnamed", HRESULT_ERROR_NOT_FOUND, "", -1},                 // a reference without a name
      {"Mixed", S_OK, "12abc", 12},                                 // digits up to the first other character
      {"Letters", S_OK, "abc", 0},                                  // no digits
      {"NotThere", HRESULT_ERROR_NOT_FOUND, "", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.property);
    // Widens the ASCII name one character at a time. This only holds for ASCII text, which every
    // row uses.
    const std::u16string property(row.property, row.property + std::char_traits<char>::length(row.property));
    BSTR text = SysAllocString(u"stale");  // emptied first
    EXPECT_EQ(row.expected, document->GetScoredPropertyString(u"PageMediaSize", property.c_str(), &text));
    // In the not-found rows, the expected empty string shows the stale text is gone even though
    // the lookup failed.
    EXPECT_EQ(row.text, Narrow(TakeBstr(text)));
    // -1 is a sentinel. The not-found rows expect it unchanged, while "Letters" expects 0 to be
    // written.
    LONG integer = -1;
    EXPECT_EQ(row.expected, document->GetScoredPropertyInteger(u"PageMediaSize", property.c_str(), &integer));
    EXPECT_EQ(row.integer, integer);
  }

  // The OptionName value stands before the Option, so it is the selection.
  BSTR option = nullptr;
  // The isPrivate argument is left out. The answer is "TwoSidedLongEdge", trimmed and stripped,
  // not "OneSided".
  EXPECT_EQ(S_OK, document->GetSelectedOptionName(u"psk:", u"JobDuplex", &option));
  EXPECT_EQ("TwoSidedLongEdge", Narrow(TakeBstr(option)));
  option = nullptr;
  // An Option whose name attribute is empty is rejected, not treated as a missing selection.
  EXPECT_EQ(E_INVALIDARG, document->GetSelectedOptionName(u"psk:", u"Empty", &option));
  EXPECT_EQ(HRESULT_ERROR_NOT_FOUND, document->GetSelectedOptionName(u"psk:", u"Absent", &option));
  // A failed lookup leaves the output null.
  EXPECT_EQ(nullptr, option);
  // A sub-feature's option counts only by its name attribute.
  EXPECT_EQ(HRESULT_ERROR_NOT_FOUND,
            document->GetSubFeatureOptionName(u"psk:", u"Outer", u"ns0000:", u"Inner", &option));
  EXPECT_EQ(E_INVALIDARG, document->GetSubFeatureOptionName(u"psk:", u"Outer", u"ns0000:", u"", &option));

  // Lower-level lookups report absence as S_FALSE.
  BSTR value = nullptr;
  // The JobDuplex Option element has no text, so the lower-level read reports S_FALSE, not an
  // error.
  EXPECT_EQ(S_FALSE, document->GetNodeValue(u"//psf:Feature[@name = \"psk:JobDuplex\"]/psf:Option", &value));
  EXPECT_EQ(E_INVALIDARG, document->GetNodeValue(u"", &value));
  CComPtr<IXMLDOMNode> node;
  EXPECT_EQ(S_FALSE, document->SelectSingleNode(u"//psf:Nothing", &node));
  EXPECT_EQ(E_INVALIDARG, document->SelectSingleNode(u"", &node));
  // NodeExists reports absence as HRESULT_ERROR_NOT_FOUND, where SelectSingleNode uses S_FALSE.
  EXPECT_EQ(HRESULT_ERROR_NOT_FOUND, document->NodeExists(u"//psf:Nothing"));
  // The first Option in document order is psk:CustomMediaSize, which has no constrained attribute.
  // The S_FALSE below relies on that.
  EXPECT_EQ(S_OK, document->SelectSingleNode(u"//psf:Option", &node));
  EXPECT_EQ(S_FALSE, document->GetAttribute(node, u"constrained", &value));
  // A null node is rejected with E_POINTER before the attribute name is looked at.
  EXPECT_EQ(E_POINTER, document->GetAttribute(nullptr, u"name", &value));
}

// StripKeywordPrefix rewrites the BSTR in place. It removes the keywords prefix always, and the
// private prefix only when a flag pointer is given.
TEST_F(PrintSchemaTest, StripKeywordPrefix) {
  std::unique_ptr<CPrintTicketDocument> document = Open(Ticket(u""));
  ASSERT_NE(nullptr, document);
  struct Row {
    const char16_t* name;
    bool withFlag;
    const char* stripped;
    BOOL isPrivate;
  };
  const Row rows[] = {
      {u"psk:OneSided", true, "OneSided", FALSE},
      {u"ns0000:Booklet", true, "Booklet", TRUE},
      {u"ns0000:Booklet", false, "ns0000:Booklet", FALSE},  // without a flag a private prefix stays
      {u"other:Name", true, "other:Name", FALSE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.name));
    BSTR name = SysAllocString(row.name);
    // 7 is neither TRUE nor FALSE, so every flagged row proves the call wrote the flag.
    BOOL isPrivate = 7;
    EXPECT_EQ(S_OK, document->StripKeywordPrefix(&name, row.withFlag ? &isPrivate : nullptr));
    EXPECT_EQ(row.stripped, Narrow(TakeBstr(name)));
    if (row.withFlag) {
      EXPECT_EQ(row.isPrivate, isPrivate);
    }
  }
  BSTR empty = nullptr;
  // A null string is an invalid argument. A null pointer to the string is E_POINTER.
  EXPECT_EQ(E_INVALIDARG, document->StripKeywordPrefix(&empty));
  EXPECT_EQ(E_POINTER, document->StripKeywordPrefix(nullptr));
}

TEST_F(PrintSchemaTest, DeleteFeatureRemovesEveryCopyWithItsReferencedInits) {
  // JobBindAllDocuments appears twice, referencing the inits Gutter and Sheets. Alongside them sit
  // inits that nothing references or that have no name, and two private Data properties.
  std::unique_ptr<CPrintTicketDocument> document = Open(Ticket(
      u"<psf:Feature name=\"psk:JobBindAllDocuments\"><psf:Option name=\"psk:BindLeft\">"
      u"<psf:ScoredProperty name=\"psk:BindingGutter\"><psf:ParameterRef name=\"psk:Gutter\"/></psf:ScoredProperty>"
      u"<psf:ScoredProperty name=\"psk:Unnamed\"><psf:ParameterRef/></psf:ScoredProperty>"
      u"</psf:Option></psf:Feature>"
      u"<psf:Feature name=\"psk:Keep\"/>"
      u"<psf:Feature name=\"psk:JobBindAllDocuments\"><psf:Option><psf:ScoredProperty name=\"psk:S\">"
      u"<psf:ParameterRef name=\"psk:Sheets\"/></psf:ScoredProperty></psf:Option></psf:Feature>"
      u"<psf:ParameterInit name=\"psk:Gutter\"/><psf:ParameterInit name=\"psk:Other\"/>"
      u"<psf:ParameterInit name=\"psk:Sheets\"/><psf:ParameterInit/>"
      u"<psf:Property name=\"ns0000:Data\"><psf:Property name=\"ns0000:Item\"/></psf:Property>"
      u"<psf:Property name=\"ns0000:Data\"/>"
      u"<psf:ParameterInit name=\"ns0000:Divide\"/>"));
  ASSERT_NE(nullptr, document);
  // Both copies of the feature are removed, together with the inits they name (Gutter and Sheets).
  // Yet the call reports S_FALSE, the same code as the repeat below.
  EXPECT_EQ(S_FALSE, document->DeleteFeature(u"JobBindAllDocuments"));
  EXPECT_EQ(S_FALSE, document->DeleteFeature(u"JobBindAllDocuments"));  // nothing left: unchanged
  // Only the first Data is removed, and its nested Item goes with it. The second, empty Data
  // remains.
  EXPECT_EQ(S_OK, document->DeletePrivateProperty(u"Data"));              // only the first of two
  EXPECT_EQ(S_OK, document->DeletePrivateParameterInit(u"Divide"));
  // Gutter already went with its feature, so there is nothing left to delete.
  EXPECT_EQ(S_FALSE, document->DeleteParameterInit(u"Gutter"));
  EXPECT_EQ(E_INVALIDARG, document->DeleteFeature(u""));
  // What survives is Keep, the unreferenced Other, the unnamed init, and the second Data.
  EXPECT_EQ("psf:PrintTicket[version=1](psf:Feature[name=psk:Keep] psf:ParameterInit[name=psk:Other] "
            "psf:ParameterInit psf:Property[name=ns0000:Data])",
            Narrow(RootDescription(*document)));
}

TEST_F(PrintSchemaTest, CreatedElementsAppendedAtTheEndOfTheRoot) {
  std::unique_ptr<CPrintTicketDocument> document =
      Open(Ticket(u"<psf:Feature name=\"psk:Old\"/>"));
  ASSERT_NE(nullptr, document);
  CComPtr<IXMLDOMNode> root;
  ASSERT_EQ(S_OK, document->GetRootElement(&root));
  // The creators return detached elements, so the test places each one itself. The order of these
  // appends is the order the description expects.
  auto append = [&](IXMLDOMNode* node) {
    CComPtr<IXMLDOMNode> appended;
    EXPECT_EQ(S_OK, root->appendChild(node, &appended));
  };

  CComPtr<IXMLDOMElement> feature, option;
  // The first flag selects the feature's prefix and the second the option's. FALSE gives
  // psk:PageMediaSize, while TRUE puts the option under the private prefix as ns0000:A4Long.
  ASSERT_EQ(S_OK, document->CreateFeatureWithOption(FALSE, u"PageMediaSize", TRUE, u"A4Long", &feature, &option));
  CComPtr<IXMLDOMElement> ref, init, scored;
  // Produces a ParameterRef and a ParameterInit with the same psk-prefixed name. Only the init
  // carries the integer Value, 100.
  ASSERT_EQ(S_OK, document->CreateIntegerParameter(u"PageMediaSizeMediaSizeWidth", 100, &ref, &init));
  ASSERT_EQ(S_OK, document->CreateScoredPropertyWithChild(u"psk:", u"MediaSizeWidth", ref, &scored));
  CComPtr<IXMLDOMNode> appended;
  ASSERT_EQ(S_OK, option->appendChild(scored, &appended));
  CComPtr<IXMLDOMElement> integer;
  // A negative integer is written as its decimal text, "-5".
  ASSERT_EQ(S_OK, document->CreateIntegerScoredProperty(u"psk:", u"MediaSizeHeight", -5, &integer));
  appended.Release();
  ASSERT_EQ(S_OK, option->appendChild(integer, &appended));
  append(feature);
  // The init goes at the root after the feature, which is where the ParameterRef lookup below
  // finds it.
  append(init);

  CComPtr<IXMLDOMElement> data, name, empty, privateInit, unnamedOption;
  ASSERT_EQ(S_OK, document->CreateProperty(u"ns0000:", u"JobInfoData", &data));
  // The value is stored as text, so "&" and "<" are not parsed as markup and read back unchanged.
  ASSERT_EQ(S_OK, document->CreateValueProperty(u"ns0000:", u"JobName", u"string", u"R&D <1>", &name));
  // An empty value still produces a typed Value element, with no text child.
  ASSERT_EQ(S_OK, document->CreateValueProperty(u"ns0000:", u"Note", u"string", u"", &empty));
  appended.Release();
  ASSERT_EQ(S_OK, data->appendChild(name, &appended));
  appended.Release();
  ASSERT_EQ(S_OK, data->appendChild(empty, &appended));
  append(data);
  // Uses the private prefix and creates no reference, unlike CreateIntegerParameter.
  ASSERT_EQ(S_OK, document->CreatePrivateIntegerParameterInit(u"Divide", 4, &privateInit));
  append(privateInit);
  ASSERT_EQ(S_OK, document->CreateOption(u"", u"", &unnamedOption));  // no name, and no constrained in a ticket
  append(unnamedOption);

  EXPECT_EQ("psf:PrintTicket[version=1](psf:Feature[name=psk:Old] "
            "psf:Feature[name=psk:PageMediaSize](psf:Option[name=ns0000:A4Long]("
            "psf:ScoredProperty[name=psk:MediaSizeWidth](psf:ParameterRef[name=psk:PageMediaSizeMediaSizeWidth]) "
            "psf:ScoredProperty[name=psk:MediaSizeHeight](psf:Value[xsi:type=xsd:integer](\"-5\")))) "
            "psf:ParameterInit[name=psk:PageMediaSizeMediaSizeWidth](psf:Value[xsi:type=xsd:integer](\"100\")) "
            "psf:Property[name=ns0000:JobInfoData](psf:Property[name=ns0000:JobName]("
            "psf:Value[xsi:type=xsd:string](\"R&D <1>\")) psf:Property[name=ns0000:Note](psf:Value[xsi:type=xsd:string])) "
            "psf:ParameterInit[name=ns0000:Divide](psf:Value[xsi:type=xsd:integer](\"4\")) psf:Option)",
            Narrow(RootDescription(*document)));

  // What was written reads back through the lookups.
  LONG width = 0;
  // The width is resolved through the appended ParameterRef and init, giving 100.
  EXPECT_EQ(S_OK, document->GetScoredPropertyInteger(u"PageMediaSize", u"MediaSizeWidth", &width));
  EXPECT_EQ(100, width);
  BSTR value = nullptr;
  EXPECT_EQ(S_OK, document->GetSelectedOptionName(u"psk:", u"PageMediaSize", &value, nullptr));
  // A private option name keeps its prefix, because only the keywords prefix is stripped and no
  // flag pointer was given.
  EXPECT_EQ("ns0000:A4Long", Narrow(TakeBstr(value)));
  BSTR ns = nullptr;
  // The element is bound to the framework namespace URI, not just given a psf-looking name.
  ASSERT_EQ(S_OK, feature->get_namespaceURI(&ns));
  EXPECT_EQ(std::u16string(kFrameworkUri), TakeBstr(ns));
}

TEST_F(PrintSchemaTest, CreatorChecks) {
  std::unique_ptr<CPrintTicketDocument> document = Open(Ticket(u""));
  ASSERT_NE(nullptr, document);
  CComPtr<IXMLDOMElement> a, b;
  // An empty value is rejected for scored properties, while CreateValueProperty accepted one
  // above. A property with an empty type is rejected too.
  EXPECT_EQ(E_INVALIDARG, document->CreateValueScoredProperty(u"psk:", u"X", u"string", u"", &a));
  EXPECT_EQ(E_INVALIDARG, document->CreateStringScoredProperty(u"psk:", u"X", u"", &a));
  EXPECT_EQ(E_INVALIDARG, document->CreateValueProperty(u"psk:", u"X", u"", u"v", &a));
  EXPECT_EQ(E_INVALIDARG, document->CreateProperty(u"psk:", u"", &a));
  EXPECT_EQ(E_POINTER, document->CreateProperty(u"psk:", u"X", nullptr));
  // Every required output pointer is checked. A null option pointer fails even though the feature
  // pointer is valid.
  EXPECT_EQ(E_POINTER, document->CreateFeatureAndOption(FALSE, u"X", &a, nullptr));
  EXPECT_EQ(E_INVALIDARG, document->CreateFeatureWithOption(FALSE, u"X", FALSE, u"", &a, &b));
  EXPECT_EQ(E_POINTER, document->CreateScoredPropertyWithChild(u"psk:", u"X", nullptr, &a));
  EXPECT_EQ(E_POINTER, document->CreateParameter(u"psk:", u"X", u"integer", u"1", &a, nullptr));
  // The empty name is rejected even though the reference output is not requested.
  EXPECT_EQ(E_INVALIDARG, document->CreateIntegerParameter(u"", 1, nullptr, &a));
  EXPECT_EQ(E_POINTER, document->RemoveReferencedParameterInits(nullptr, nullptr));
  EXPECT_EQ(E_POINTER, document->RemoveNode(nullptr));
  // None of the failing calls wrote to a, so failures leave outputs untouched.
  EXPECT_EQ(nullptr, a.Get());
  // A parameter without the reference asked for.
  EXPECT_EQ(S_OK, document->CreateParameter(u"psk:", u"X", u"integer", u"1", nullptr, &a));
  EXPECT_EQ("psf:ParameterInit[name=psk:X](psf:Value[xsi:type=xsd:integer](\"1\"))", Narrow(Describe(a)));
  // A detached element has no parent to leave.
  EXPECT_EQ(S_FALSE, document->RemoveNode(a));
}

TEST_F(PrintSchemaTest, CapabilitiesOptionsAreUnconstrained) {
  // The same empty ticket, renamed so the root is PrintCapabilities.
  std::u16string text = Replace(Ticket(u""), u"PrintTicket", u"PrintCapabilities");
  dom_ = LoadDom(text);
  CPrintCapabilitiesDocument document(kPrivateUri, dom_);
  EXPECT_TRUE(document.IsCapabilities());
  CComPtr<IXMLDOMElement> option;
  ASSERT_EQ(S_OK, document.CreateOption(u"psk:", u"A4", &option));
  // In capabilities a created option gets constrained="psk:None", whereas in a ticket the
  // attribute is omitted.
  EXPECT_EQ("psf:Option[name=psk:A4,constrained=psk:None]", Narrow(Describe(option)));
}

// The root's namespace declarations, "prefix=uri" in their order.
std::string RootDeclarations(IXMLDOMDocument2* dom) {
  // Reads straight from the DOM, independently of any document object, so the tests see exactly
  // what was declared.
  CComPtr<IXMLDOMElement> root;
  EXPECT_EQ(S_OK, dom->get_documentElement(&root));
  CComPtr<IXMLDOMNamedNodeMap> attributes;
  EXPECT_EQ(S_OK, root->get_attributes(&attributes));
  LONG count = 0;
  attributes->get_length(&count);
  std::string out;
  for (LONG i = 0; i < count; ++i) {
    CComPtr<IXMLDOMNode> attribute;
    attributes->get_item(i, &attribute);
    BSTR name = nullptr;
    attribute->get_nodeName(&name);
    const std::string qualified = Narrow(TakeBstr(name));
    // rfind with position 0 acts as a starts-with test. Attributes such as version, or a default
    // xmlns, are skipped.
    if (qualified.rfind("xmlns:", 0) != 0) continue;
    BSTR value = nullptr;
    attribute->get_text(&value);
    // substr(6) drops "xmlns:", and entries are joined with single spaces, e.g. "psf=<uri>
    // ns0000=<uri>".
    out += (out.empty() ? "" : " ") + qualified.substr(6) + "=" + Narrow(TakeBstr(value));
  }
  return out;
}

// Every name the creators write carries a prefix the root declares: a
// namespace the ticket lacks is declared on the root by the first element
// written in it, under its usual prefix or the first free ns0000-style one.
// Reading declares nothing; until then bare names are read as the names of
// a namespace the ticket lacks.
TEST_F(PrintSchemaTest, WrittenNamesResolveWhateverTheTicketDeclares) {
  const std::u16string framework = std::u16string(u"xmlns:psf=\"") + kFrameworkUri + u"\"";
  const std::string privateUri = Narrow(kPrivateUri);
  const std::string keywordsUri = Narrow(kKeywordsUri);
  const std::string xsi = "http://www.w3.org/2001/XMLSchema-instance";
  const std::string xsd = "http://www.w3.org/2001/XMLSchema";
  struct Row {
    const char* name;
    std::u16string declarations;  // on the root besides psf
    const char* keywords;         // the prefixes written
    const char* privatePrefix;
    const char* xsiPrefix;
    const char* xsdPrefix;
    std::string declared;         // the root's declarations after writing
    // The bare "Bare" read as a keyword, as a private name: only while the
    // ticket does not declare that namespace.
    HRESULT bareKeyword;
    HRESULT barePrivate;
  };
  const Row rows[] = {
      {"all declared", StandardDeclarations().substr(framework.size() + 1), "psk", "ns0000", "xsi", "xsd",
       "psf=" + Narrow(kFrameworkUri) + " psk=" + keywordsUri + " ns0000=" + privateUri + " xsi=" + xsi + " xsd=" + xsd,
       HRESULT_ERROR_NOT_FOUND, HRESULT_ERROR_NOT_FOUND},
      // Declared in the order of first use.
      {"only the framework declared", u"", "psk", "ns0000", "xsi", "xsd",
       "psf=" + Narrow(kFrameworkUri) + " ns0000=" + privateUri + " psk=" + keywordsUri + " xsi=" + xsi + " xsd=" + xsd,
       S_OK, S_OK},
      {"usual prefixes bound to other namespaces", u"xmlns:ns0000=\"urn:a\" xmlns:xsi=\"urn:b\" xmlns:k=\"" +
           std::u16string(kKeywordsUri) + u"\"",
       "k", "ns0002", "ns0001", "xsd",
       "psf=" + Narrow(kFrameworkUri) + " ns0000=urn:a xsi=urn:b k=" + keywordsUri + " ns0002=" + privateUri +
           " ns0001=" + xsi + " xsd=" + xsd,
       HRESULT_ERROR_NOT_FOUND, S_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<CPrintTicketDocument> document =
        Open(u"<psf:PrintTicket version=\"1\" " + framework + u" " + row.declarations +
             u"><psf:Feature name=\"Bare\"/></psf:PrintTicket>");
    ASSERT_NE(nullptr, document);
    // The XML is captured before the reads so that the comparison below can show reading changed
    // nothing.
    BSTR before = nullptr;
    ASSERT_EQ(S_OK, dom_->get_xml(&before));
    BSTR option = nullptr;
    // A bare name counts as a keyword only while the keywords namespace is undeclared. In the last
    // row k is declared, so this gives NOT_FOUND.
    EXPECT_EQ(row.bareKeyword, document->FeatureExists(u"Bare"));
    CXPathQuery privateFeature(document->GetFrameworkPrefix());
    ASSERT_EQ(S_OK, privateFeature.AddFeature(document->GetPrivatePrefix(), u"Bare"));
    BSTR queryText = nullptr;
    ASSERT_EQ(S_OK, privateFeature.CopyTo(&queryText));
    EXPECT_EQ(row.barePrivate, document->NodeExists(queryText));
    SysFreeString(queryText);
    BSTR after = nullptr;
    ASSERT_EQ(S_OK, dom_->get_xml(&after));
    EXPECT_EQ(TakeBstr(before), TakeBstr(after));

    CComPtr<IXMLDOMNode> root;
    ASSERT_EQ(S_OK, document->GetRootElement(&root));
    auto append = [&](IXMLDOMNode* node) {
      CComPtr<IXMLDOMNode> appended;
      EXPECT_EQ(S_OK, root->appendChild(node, &appended));
    };
    CComPtr<IXMLDOMElement> feature, featureOption, data, value, init;
    // TRUE puts the feature under the private prefix, and FALSE puts the option under the keywords
    // prefix. This first private write is what declares the private namespace in the rows lacking
    // it.
    ASSERT_EQ(S_OK, document->CreateFeatureWithOption(TRUE, u"PageScalingData", FALSE, u"On", &feature,
                                                      &featureOption));
    append(feature);
    ASSERT_EQ(S_OK, document->CreateProperty(document->GetPrivatePrefix(), u"JobInfoData", &data));
    ASSERT_EQ(S_OK, document->CreateIntegerProperty(document->GetPrivatePrefix(), u"Copies", 2, &value));
    CComPtr<IXMLDOMNode> appended;
    ASSERT_EQ(S_OK, data->appendChild(value, &appended));
    append(data);
    ASSERT_EQ(S_OK, document->CreatePrivateIntegerParameterInit(u"Divide", 4, &init));
    append(init);

    // Short aliases let the expected description be built from the prefixes each row predicts.
    const std::string k = row.keywords, p = row.privatePrefix, i = row.xsiPrefix, d = row.xsdPrefix;
    EXPECT_EQ("psf:PrintTicket[version=1](psf:Feature[name=Bare] psf:Feature[name=" + p +
                  ":PageScalingData](psf:Option[name=" + k + ":On]) psf:Property[name=" + p +
                  ":JobInfoData](psf:Property[name=" + p + ":Copies](psf:Value[" + i + ":type=" + d +
                  ":integer](\"2\"))) psf:ParameterInit[name=" + p + ":Divide](psf:Value[" + i + ":type=" + d +
                  ":integer](\"4\")))",
              Narrow(RootDescription(*document)));
    // Declarations appear in order of first use. In the framework-only row that is ns0000, psk,
    // xsi, xsd.
    EXPECT_EQ(row.declared, RootDeclarations(dom_));

    // A second document over the same DOM finds the declarations and reads
    // what the first wrote; writing again declares nothing twice.
    CPrintTicketDocument again(kPrivateUri, dom_);
    EXPECT_EQ(p + ":", Narrow(again.GetPrivatePrefix()));
    BOOL isPrivate = FALSE;
    // Finds the feature written under the private prefix. The option "k:On" or "psk:On" comes back
    // stripped as "On".
    EXPECT_EQ(S_OK, again.GetSelectedOptionName(again.GetPrivatePrefix(), u"PageScalingData", &option, &isPrivate));
    EXPECT_EQ("On", Narrow(TakeBstr(option)));
    CComPtr<IXMLDOMElement> more;
    EXPECT_EQ(S_OK, again.CreateIntegerProperty(again.GetPrivatePrefix(), u"More", 1, &more));
    // The unchanged list proves the second write reused the existing private declaration.
    EXPECT_EQ(row.declared, RootDeclarations(dom_));
  }
}

// Two documents opened over one ticket that lacks the private namespace
// reserve the same prefix; the later writer finds it declared by the first.
TEST_F(PrintSchemaTest, TwoWritersOverOneTicketShareTheDeclaration) {
  // Only the framework is declared, so both documents must provide the private namespace
  // themselves.
  dom_ = LoadDom(std::u16string(u"<psf:PrintTicket xmlns:psf=\"") + kFrameworkUri + u"\"/>");
  CPrintTicketDocument first(kPrivateUri, dom_);
  // Both are constructed before either writes. The second therefore reserves ns0000 before the
  // first has declared it.
  CPrintTicketDocument second(kPrivateUri, dom_);
  CComPtr<IXMLDOMElement> a, b;
  EXPECT_EQ(S_OK, first.CreateProperty(first.GetPrivatePrefix(), u"A", &a));
  EXPECT_EQ(S_OK, second.CreateProperty(second.GetPrivatePrefix(), u"B", &b));
  // The second writer finds ns0000 already declared by the first, so the root holds just one
  // private declaration.
  EXPECT_EQ("psf=" + Narrow(kFrameworkUri) + " ns0000=" + Narrow(kPrivateUri), RootDeclarations(dom_));
}

}  // namespace
