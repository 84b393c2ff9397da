// CXPathQuery: judged by the nodes its queries select in a ticket, plus the
// exact text of one step and the refusal of a query without framework prefix.
#include "fw/xpath_query.h"

#include <gtest/gtest.h>

#include <functional>

#include "fw/exception.h"
#include "fw/print_schema.h"
#include <testsupport/print_schema_fixture.h>

namespace {

using namespace testsupport;

std::u16string Text(const CXPathQuery& query) {
  BSTR text = nullptr;
  EXPECT_EQ(S_OK, query.CopyTo(&text));
  return TakeBstr(text);
}

TEST(XPathQueryTest, FeatureStepText) {
  CXPathQuery query(u"psf:");
  EXPECT_EQ(S_OK, query.AddFeature(u"psk:", u"PageMediaSize"));
  EXPECT_EQ("//psf:Feature[@name = \"psk:PageMediaSize\"]", Narrow(Text(query)));
}

TEST(XPathQueryTest, NewQueryIsEmptyAndCopiesKeepTheirText) {
  CXPathQuery query(u"psf:");
  BSTR text = SysAllocString(u"old");  // freed by CopyTo
  EXPECT_EQ(S_OK, query.CopyTo(&text));
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(0u, SysStringLen(text));
  SysFreeString(text);
  EXPECT_EQ(E_POINTER, query.CopyTo(nullptr));

  ASSERT_EQ(S_OK, query.AddProperty(u"", u"JobInfoData"));
  CXPathQuery copy(query);
  EXPECT_EQ(Text(query), Text(copy));
  copy.Clear();
  EXPECT_EQ(u"", Text(copy));
  EXPECT_EQ(S_OK, copy.AddParameterInit(u"psk:", u"X"));
  EXPECT_EQ("//psf:ParameterInit[@name = \"psk:X\"]", Narrow(Text(copy)));
}

TEST(XPathQueryTest, EmptyFrameworkPrefixAppendsNothing) {
  CXPathQuery query(u"");
  const std::function<HRESULT()> appends[] = {
      [&] { return query.AddFeature(u"psk:", u"A"); },        [&] { return query.AddProperty(u"psk:", u"A"); },
      [&] { return query.AddScoredProperty(u"psk:", u"A"); }, [&] { return query.AddParameterInit(u"psk:", u"A"); },
      [&] { return query.AddSelectedOption(u"psk:"); },
  };
  for (const auto& append : appends) EXPECT_EQ(E_FAIL, append());
  EXPECT_EQ(u"", Text(query));
}

// Queries run through a document over this ticket; each row lists the
// selected nodes.
class XPathSelectionTest : public ::testing::Test {
 protected:
  std::u16string Select(const std::u16string& ticket, const std::function<void(CXPathQuery&)>& build) {
    CComPtr<IXMLDOMDocument2> dom = LoadDom(ticket);
    if (dom == nullptr) return u"(no DOM)";
    try {
      CPrintTicketDocument document(kPrivateUri, dom);
      CXPathQuery query(document.GetFrameworkPrefix());
      build(query);
      CComPtr<IXMLDOMNodeList> nodes;
      EXPECT_EQ(S_OK, document.SelectNodes(Text(query).c_str(), &nodes));
      return DescribeAll(nodes);
    } catch (const CXDException& e) {
      return u"(construction failed)";
    }
  }

  ComApartment apartment_;
};

TEST_F(XPathSelectionTest, StepsSelectTheirNodes) {
  const std::u16string body =
      u"<psf:Feature name=\"psk:JobStaple\">"
      u"<psf:ScoredProperty name=\"psk:OptionName\"><psf:Value>psk:Second</psf:Value></psf:ScoredProperty>"
      u"<psf:Option name=\"psk:First\"><psf:Feature name=\"psk:Inner\"><psf:Option name=\"psk:Deep\"/>"
      u"</psf:Feature></psf:Option></psf:Feature>"
      u"<psf:Feature name=\"psk:Inner\"><psf:Option name=\"psk:Shallow\"/></psf:Feature>"
      u"<psf:Property name=\"JobInfoData\"/><psf:Property name=\"ns0000:JobInfoData\"/>"
      u"<psf:ParameterInit name=\"psk:Copies\"><psf:Value>2</psf:Value></psf:ParameterInit>";
  struct Row {
    const char* name;
    std::function<void(CXPathQuery&)> build;
    const char* selected;
  };
  const Row rows[] = {
      {"feature by name", [](CXPathQuery& q) { q.AddFeature(u"psk:", u"Inner"); },
       "psf:Feature[name=psk:Inner](psf:Option[name=psk:Deep]) | psf:Feature[name=psk:Inner](psf:Option[name=psk:Shallow])"},
      {"sub-feature at any depth below the outer feature",
       [](CXPathQuery& q) {
         q.AddFeature(u"psk:", u"JobStaple");
         q.AddFeature(u"psk:", u"Inner");
       },
       "psf:Feature[name=psk:Inner](psf:Option[name=psk:Deep])"},
      {"selected option: the OptionName value and the Option, in document order",
       [](CXPathQuery& q) {
         q.AddFeature(u"psk:", u"JobStaple");
         q.AddSelectedOption(u"psk:");
       },
       "psf:Value(\"psk:Second\") | psf:Option[name=psk:First](psf:Feature[name=psk:Inner](psf:Option[name=psk:Deep]))"},
      {"selected option of a sub-feature",
       [](CXPathQuery& q) {
         q.AddFeature(u"psk:", u"JobStaple");
         q.AddFeature(u"psk:", u"Inner");
         q.AddSelectedOption(u"psk:");
       },
       "psf:Option[name=psk:Deep]"},
      {"property with an empty name prefix matches the bare name",
       [](CXPathQuery& q) { q.AddProperty(u"", u"JobInfoData"); }, "psf:Property[name=JobInfoData]"},
      {"private property", [](CXPathQuery& q) { q.AddProperty(u"ns0000:", u"JobInfoData"); },
       "psf:Property[name=ns0000:JobInfoData]"},
      {"scored property below a feature",
       [](CXPathQuery& q) {
         q.AddFeature(u"psk:", u"JobStaple");
         q.AddScoredProperty(u"psk:", u"OptionName");
       },
       "psf:ScoredProperty[name=psk:OptionName](psf:Value(\"psk:Second\"))"},
      {"parameter init", [](CXPathQuery& q) { q.AddParameterInit(u"psk:", u"Copies"); },
       "psf:ParameterInit[name=psk:Copies](psf:Value(\"2\"))"},
      {"nothing of that name", [](CXPathQuery& q) { q.AddFeature(u"psk:", u"Missing"); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.selected, Narrow(Select(Ticket(body), row.build)));
  }
}

TEST_F(XPathSelectionTest, OtherFrameworkPrefixBuildsItsOwnSteps) {
  const std::u16string ticket = std::u16string(u"<p:PrintTicket xmlns:p=\"") + kFrameworkUri + u"\" xmlns:k=\"" +
                                kKeywordsUri + u"\"><p:Feature name=\"k:A\"><p:Option name=\"k:B\"/></p:Feature>"
                                               u"</p:PrintTicket>";
  EXPECT_EQ("p:Option[name=k:B]", Narrow(Select(ticket, [](CXPathQuery& q) {
              q.AddFeature(u"k:", u"A");
              q.AddSelectedOption(u"k:");
              EXPECT_EQ(0u, Text(q).rfind(u"//p:Feature", 0));
            })));
}

}  // namespace
