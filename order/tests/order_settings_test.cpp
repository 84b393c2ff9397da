// ReadOrderSettings: the booklet settings of a ticket after the booklet
// rules, the same answers as the framework's ReconcileBindingAndDuplex gives
// the layout filter, and the sheets per set.
#include <fw/binding.h>
#include <fw/duplex.h>
#include <gtest/gtest.h>

#include <testsupport/print_schema_fixture.h>
#include "support/order_rig.h"

namespace {

using namespace order_test;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

TEST(OrderSettings, BookletRulesMatchTheFramework) {
  testsupport::ComApartment apartment;
  struct Row {
    const char* name;
    std::string body;
    LONG bookletMode;
    LONG bindingKind;
    LONG duplexMode;
  };
  const Row rows[] = {
      {"Booklet, no duplex", Binding("psk:Booklet"), 1, 4, 0},
      {"Booklet, OneSided", Binding("psk:Booklet") + Duplex("OneSided"), 0, 1, 0},
      {"BookletReverseFlip, TwoSidedLongEdge Manual",
       Binding("ns0000:BookletReverseFlip") + Duplex("TwoSidedLongEdge", "Manual"), 0, 1, 2},
      {"Booklet, TwoSidedShortEdge Manual", Binding("psk:Booklet") + Duplex("TwoSidedShortEdge", "Manual"), 1, 4, 2},
      {"BookletReverseFlip, TwoSidedShortEdge Automatic",
       Binding("ns0000:BookletReverseFlip") + Duplex("TwoSidedShortEdge", "Automatic"), 1, 5, 1},
      {"psk BookletReverseFlip, TwoSidedShortEdge",
       Binding("psk:BookletReverseFlip") + Duplex("TwoSidedShortEdge"), 1, 5, 0},
      {"BindTop, TwoSidedShortEdge Manual", Binding("psk:BindTop") + Duplex("TwoSidedShortEdge", "Manual"), 0, 3, 2},
      {"no binding, TwoSidedLongEdge Automatic", Duplex("TwoSidedLongEdge", "Automatic"), 0, 1, 1},
      {"no binding, no duplex", "", 0, 1, 0},
  };
  for (const Row& row : rows) {
    CComPtr<IXMLDOMDocument2> dom = testsupport::LoadDom(Wide(Ticket(row.body)));
    CComPtr<TestOrderFilter> filter;
    filter.Attach(new TestOrderFilter());
    ASSERT_EQ(filter->ReadOrderSettings(dom), S_OK) << row.name;
    EXPECT_EQ(filter->bookletMode, row.bookletMode) << row.name;
    EXPECT_EQ(filter->bindingKind, row.bindingKind) << row.name;
    EXPECT_EQ(filter->duplexMode, row.duplexMode) << row.name;

    // The layout filter's way: the framework's readers and rules.
    CPrintTicketDocument document(kPrivateKeywordsNamespace, dom);
    CBindingInfo binding;
    CDuplexInfo duplex;
    ASSERT_EQ(ReadBindingGutter(document, &binding), S_OK) << row.name;
    ASSERT_EQ(ReadDuplex(document, &duplex), S_OK) << row.name;
    BYTE duplexChanged = 0, bindingChanged = 0;
    ASSERT_EQ(ReconcileBindingAndDuplex(&duplex, &binding, &duplexChanged, &bindingChanged), S_OK);
    EXPECT_EQ(filter->bookletMode, binding.IsBooklet() ? 1 : 0) << row.name;
    EXPECT_EQ(filter->bindingKind, binding.kind) << row.name;
    EXPECT_EQ(filter->duplexMode, duplex.duplexMode) << row.name;
  }
}

TEST(OrderSettings, SetsOfSheets) {
  testsupport::ComApartment apartment;
  struct Row {
    const char* name;
    std::string body;
    LONG divideIntoSets;
    LONG sheetsPerSet;
  };
  const std::string sets = "DivideIntoSets";
  const Row rows[] = {
      {"all pages at once", Binding("psk:Booklet", "AllPagesAtOnce") + DivideSheets(3), 0, 3},
      {"sets without a count", Binding("psk:Booklet", sets), 1, 10},
      {"sets of 2", Binding("psk:Booklet", sets) + DivideSheets(2), 1, 2},
      {"sets of 0", Binding("psk:Booklet", sets) + DivideSheets(0), 1, 10},
      {"sets of -1", Binding("psk:Booklet", sets) + DivideSheets(-1), 1, 10},
      {"sets of the largest count", Binding("psk:Booklet", sets) + DivideSheets(2147483647), 1, 2147483647},
  };
  for (const Row& row : rows) {
    CComPtr<IXMLDOMDocument2> dom = testsupport::LoadDom(Wide(Ticket(row.body + Duplex("TwoSidedShortEdge"))));
    CComPtr<TestOrderFilter> filter;
    filter.Attach(new TestOrderFilter());
    ASSERT_EQ(filter->ReadOrderSettings(dom), S_OK) << row.name;
    EXPECT_EQ(filter->bookletMode, 1) << row.name;
    EXPECT_EQ(filter->divideIntoSets, row.divideIntoSets) << row.name;
    EXPECT_EQ(filter->sheetsPerSet, row.sheetsPerSet) << row.name;
  }
}

TEST(OrderSettings, AFailedReadChangesNothing) {
  testsupport::ComApartment apartment;
  CComPtr<TestOrderFilter> filter;
  filter.Attach(new TestOrderFilter());
  CComPtr<IXMLDOMDocument2> booklet = testsupport::LoadDom(
      Wide(Ticket(Binding("ns0000:BookletReverseFlip", "DivideIntoSets") + DivideSheets(3) +
                  Duplex("TwoSidedShortEdge", "Manual"))));
  ASSERT_EQ(filter->ReadOrderSettings(booklet), S_OK);
  // A root without the print-schema framework namespace cannot be read.
  CComPtr<IXMLDOMDocument2> foreign = testsupport::LoadDom(u"<PrintTicket version=\"1\"/>");
  EXPECT_TRUE(FAILED(filter->ReadOrderSettings(foreign)));
  EXPECT_EQ(filter->ReadOrderSettings(nullptr), E_POINTER);
  EXPECT_EQ(filter->bookletMode, 1);
  EXPECT_EQ(filter->bindingKind, 5);
  EXPECT_EQ(filter->divideIntoSets, 1);
  EXPECT_EQ(filter->sheetsPerSet, 3);
  EXPECT_EQ(filter->duplexMode, 2);
}

}  // namespace
