// Duplex and binding readers against hand-written tickets, and the booklet
// rules over every binding and duplex combination.
#include <gtest/gtest.h>

#include "fw/binding.h"
#include "fw/duplex.h"
#include "support/feature_tickets.h"
#include <testsupport/print_schema_fixture.h>

namespace {

using namespace feature_test;

CDuplexInfo Duplex(int found, int kind, int mode, int tray, int sub) {
  CDuplexInfo d;
  d.found = found;
  d.kind = kind;
  d.duplexMode = mode;
  d.traySeparation = tray;
  d.modeSubData = sub;
  return d;
}

std::u16string DuplexFeature(const std::u16string& option, const std::u16string& mode = u"") {
  return Feature(u"K:JobDuplexAllDocumentsContiguously",
                 Option(option, mode.empty() ? u"" : Scored(u"K:DuplexMode", StringValue(mode))));
}

std::u16string DuplexData(const std::u16string& tray, const std::u16string& sub) {
  return Property(u"P:JobDuplexData", (tray.empty() ? u"" : Property(u"P:TraySeparationMode", StringValue(tray))) +
                                          (sub.empty() ? u"" : Property(u"P:DuplexModeSubData", StringValue(sub))));
}

TEST(DuplexTest, ReadsHandWrittenTickets) {
  testsupport::ComApartment apartment;
  struct Row {
    const char* name;
    std::u16string body;
    CDuplexInfo start;
    CDuplexInfo expected;
    HRESULT result;
  };
  const CDuplexInfo junk = Duplex(7, 9, 9, 9, 9);
  const Row rows[] = {
      {"nothing", u"", junk, Duplex(-1, 9, 9, 0, 9), S_OK},
      {"long edge, manual", DuplexFeature(u"K:TwoSidedLongEdge", u"Manual"), junk, Duplex(0, 4, 2, 0, 9), S_OK},
      {"long edge, automatic", DuplexFeature(u"K:TwoSidedLongEdge", u"Automatic"), junk, Duplex(0, 3, 1, 0, 9), S_OK},
      {"short edge, automatic", DuplexFeature(u"K:TwoSidedShortEdge", u"Automatic"), junk, Duplex(0, 1, 1, 0, 9), S_OK},
      {"short edge, mode differing in case", DuplexFeature(u"K:TwoSidedShortEdge", u"manual"), junk,
       Duplex(0, 1, 0, 0, 9), S_OK},
      {"short edge without a mode", DuplexFeature(u"K:TwoSidedShortEdge"), junk, Duplex(0, 1, 0, 0, 9), S_OK},
      {"one-sided with a stray mode", DuplexFeature(u"K:OneSided", u"Manual"), junk, Duplex(0, 0, 9, 0, 9), S_OK},
      {"an option outside the table", DuplexFeature(u"K:TwoSided"), junk, Duplex(0, 9, 9, 0, 9), S_OK},
      {"only the document feature",
       Feature(u"K:DocumentDuplex", Option(u"K:TwoSidedLongEdge")) + DuplexData(u"DuplexPrintFirstPaper", u"Manual"),
       junk, Duplex(-1, 9, 9, 1, 2), S_OK},
      {"first page, no sub data", DuplexFeature(u"K:OneSided") + DuplexData(u"DuplexPrintFirstPage", u""), junk,
       Duplex(0, 0, 9, 0, 0), S_OK},
      {"automatic sub data", DuplexData(u"", u"Automatic"), junk, Duplex(-1, 9, 9, 0, 1), S_OK},
      {"unknown sub data is left", DuplexData(u"DuplexPrintFirstPaper", u"Both"), junk, Duplex(-1, 9, 9, 1, 9), S_OK},
      {"sub-properties without JobDuplexData are not read",
       Property(u"P:Other", Property(u"P:TraySeparationMode", StringValue(u"DuplexPrintFirstPaper"))), junk,
       Duplex(-1, 9, 9, 0, 9), S_OK},
      {"an unnamed option fails before the private data",
       u"<F:Feature name=\"K:JobDuplexAllDocumentsContiguously\"><F:Option name=\"\"/></F:Feature>" +
           DuplexData(u"DuplexPrintFirstPaper", u"Manual"),
       junk, junk, E_INVALIDARG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CComPtr<IXMLDOMDocument2> dom = testsupport::LoadDom(Render(row.body));
    std::unique_ptr<CPrintTicketDocument> ticket = OpenTicket(dom);
    ASSERT_NE(nullptr, ticket);
    CDuplexInfo info = row.start;
    EXPECT_EQ(Hex(row.result), Hex(ReadDuplex(*ticket, &info)));
    EXPECT_EQ(Describe(row.expected), Describe(info));
    EXPECT_EQ(E_POINTER, ReadDuplex(*ticket, nullptr));
  }
}

CBindingInfo Binding(int found, int kind, int gutter, int control, int unit, int depend, int option, int method,
                     int sheets) {
  CBindingInfo b;
  b.found = found;
  b.kind = kind;
  b.gutter = gutter;
  b.gutterControl = control;
  b.unit = unit;
  b.dependOnDuplex = depend;
  b.optionControl = option;
  b.printingMethod = method;
  b.divideSheets = sheets;
  return b;
}

// The binding feature with an option and the private settings inside it.
std::u16string BindingFeature(const std::u16string& option, const std::u16string& optionContent,
                              const std::u16string& more = u"") {
  return Feature(u"K:JobBindAllDocuments", Option(option, optionContent) + more);
}

std::u16string PrivateSettings() {
  return Property(u"P:BindingOptionControl", StringValue(u"Off")) +
         Feature(u"P:BindingGutterControl", Option(u"K:On")) + Feature(u"P:BindingUnit", Option(u"P:inches")) +
         Feature(u"P:BookletPrintingMethod", Option(u"P:DivideIntoSets"));
}

std::u16string Gutter(const std::u16string& microns) { return Scored(u"K:BindingGutter", IntegerValue(microns)); }
std::u16string Depend(const std::u16string& text) { return Scored(u"P:DependOnDuplex", StringValue(text)); }

TEST(BindingTest, ReadsHandWrittenTickets) {
  testsupport::ComApartment apartment;
  struct Row {
    const char* name;
    std::u16string body;
    CBindingInfo expected;
  };
  const CBindingInfo defaults;
  const Row rows[] = {
      {"nothing", u"", defaults},
      {"booklet, gutter, DependOnDuplex differing in case",
       BindingFeature(u"K:Booklet", Gutter(u"5000") + Depend(u"false")), Binding(0, 4, 5000, 0, 0, 1, 1, 0, 10)},
      {"DependOnDuplex False", BindingFeature(u"K:BindTop", Gutter(u"1") + Depend(u"False")),
       Binding(0, 3, 1, 0, 0, 0, 1, 0, 10)},
      {"private BookletReverseFlip", BindingFeature(u"P:BookletReverseFlip", Gutter(u"2")),
       Binding(0, 5, 2, 0, 0, 1, 1, 0, 10)},
      {"public BookletReverseFlip", BindingFeature(u"K:BookletReverseFlip", Gutter(u"2")),
       Binding(0, 5, 2, 0, 0, 1, 1, 0, 10)},
      {"private settings, the gutter through a parameter",
       BindingFeature(u"K:BindRight",
                      Scored(u"K:BindingGutter", ParameterRef(u"K:JobBindAllDocumentsGutter")) + Depend(u"False"),
                      PrivateSettings()) +
           ParameterInit(u"K:JobBindAllDocumentsGutter", u"6350") +
           ParameterInit(u"P:JobBindBookletDivideSheets", u"3"),
       Binding(0, 2, 6350, 1, 1, 0, 0, 1, 3)},
      {"an option outside the table keeps kind, gutter and dependence; the rest is read",
       BindingFeature(u"K:BindMiddle", Gutter(u"9") + Depend(u"False"), PrivateSettings()),
       Binding(0, 1, 0, 1, 1, 1, 0, 1, 10)},
      {"no DependOnDuplex does not stop the later steps", BindingFeature(u"K:Booklet", Gutter(u"8"), PrivateSettings()),
       Binding(0, 4, 8, 1, 1, 1, 0, 1, 10)},
      {"no gutter: DependOnDuplex is not read, the later steps are",
       BindingFeature(u"K:Booklet", Depend(u"False"), PrivateSettings()), Binding(0, 4, 0, 1, 1, 1, 0, 1, 10)},
      {"an unnamed option skips the sub-features, not the option control",
       u"<F:Feature name=\"K:JobBindAllDocuments\"><F:Option name=\"\"/>" + PrivateSettings() + u"</F:Feature>" +
           ParameterInit(u"P:JobBindBookletDivideSheets", u"3"),
       Binding(-1, 1, 0, 0, 0, 1, 0, 0, 10)},
      {"settings outside the binding feature are not read",
       BindingFeature(u"K:BindLeft", Gutter(u"1")) + Property(u"P:BindingOptionControl", StringValue(u"Off")) +
           Feature(u"P:BindingUnit", Option(u"P:inches")),
       Binding(0, 1, 1, 0, 0, 1, 1, 0, 10)},
      {"unknown texts are left",
       BindingFeature(u"K:BindLeft", Gutter(u"1"),
                      Property(u"P:BindingOptionControl", StringValue(u"on")) +
                          Feature(u"P:BindingGutterControl", Option(u"P:Auto")) +
                          Feature(u"P:BindingUnit", Option(u"P:mm"))),
       Binding(0, 1, 1, 0, 0, 1, 1, 0, 10)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CComPtr<IXMLDOMDocument2> dom = testsupport::LoadDom(Render(row.body));
    std::unique_ptr<CPrintTicketDocument> ticket = OpenTicket(dom);
    ASSERT_NE(nullptr, ticket);
    CBindingInfo info;
    EXPECT_EQ(S_OK, ReadBindingGutter(*ticket, &info));
    EXPECT_EQ(Describe(row.expected), Describe(info));
    EXPECT_EQ(E_POINTER, ReadBindingGutter(*ticket, nullptr));
  }
}

TEST(BookletRulesTest, BindingTimesDuplex) {
  constexpr int kAbsent = -1;
  constexpr int kLeft = CBindingInfo::kBindLeft;
  constexpr int kTop = CBindingInfo::kBindTop;
  constexpr int kBook = CBindingInfo::kBooklet;
  constexpr int kFlip = CBindingInfo::kBookletReverseFlip;
  struct Row {
    int bindingFound;
    int bindingKind;
    int duplexKind;  // kAbsent: the ticket has no duplex setting
    int expectedBindingKind;
    int expectedGutterControl;
    int expectedDuplexFound;
    int expectedDuplexKind;
    BYTE duplexChanged;
    BYTE bindingChanged;
  };
  // Every record starts with gutter control on, duplex mode manual and tray
  // separation set, so that what the rules leave alone shows.
  const Row rows[] = {
      // Booklet bindings.
      {0, kBook, kAbsent, kBook, 1, 0, 1, 1, 0},
      {0, kBook, 0, kLeft, 0, 0, 0, 0, 1},
      {0, kBook, 1, kBook, 1, 0, 1, 0, 0},
      {0, kBook, 2, kBook, 1, 0, 2, 0, 0},
      {0, kBook, 3, kLeft, 0, 0, 3, 0, 1},
      {0, kBook, 4, kLeft, 0, 0, 4, 0, 1},
      {0, kFlip, kAbsent, kFlip, 1, 0, 1, 1, 0},
      {0, kFlip, 0, kLeft, 0, 0, 0, 0, 1},
      {0, kFlip, 1, kFlip, 1, 0, 1, 0, 0},
      {0, kFlip, 2, kFlip, 1, 0, 2, 0, 0},
      {0, kFlip, 3, kLeft, 0, 0, 3, 0, 1},
      {0, kFlip, 4, kLeft, 0, 0, 4, 0, 1},
      // Edge bindings never change.
      {0, kTop, kAbsent, kTop, 1, -1, 0, 0, 0},
      {0, kTop, 0, kTop, 1, 0, 0, 0, 0},
      {0, kTop, 1, kTop, 1, 0, 1, 0, 0},
      {0, kTop, 2, kTop, 1, 0, 2, 0, 0},
      {0, kTop, 3, kTop, 1, 0, 3, 0, 0},
      {0, kTop, 4, kTop, 1, 0, 4, 0, 0},
      {0, kLeft, 0, kLeft, 1, 0, 0, 0, 0},
      // A booklet kind that was not read from the ticket adds no duplex
      // setting, but a one-sided job still cannot be a booklet.
      {-1, kBook, kAbsent, kBook, 1, -1, 0, 0, 0},
      {-1, kBook, 0, kLeft, 0, 0, 0, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("binding found " + std::to_string(row.bindingFound) + " kind " + std::to_string(row.bindingKind) +
                 ", duplex kind " + std::to_string(row.duplexKind));
    CBindingInfo binding = Binding(row.bindingFound, row.bindingKind, 500, 1, 0, 1, 1, 1, 10);
    CDuplexInfo duplex = row.duplexKind == kAbsent ? Duplex(-1, 0, 2, 1, 2) : Duplex(0, row.duplexKind, 2, 1, 2);
    BYTE duplexChanged = 9;
    BYTE bindingChanged = 9;
    EXPECT_EQ(S_OK, ReconcileBindingAndDuplex(&duplex, &binding, &duplexChanged, &bindingChanged));
    EXPECT_EQ(
        Describe(Binding(row.bindingFound, row.expectedBindingKind, 500, row.expectedGutterControl, 0, 1, 1, 1, 10)),
        Describe(binding));
    EXPECT_EQ(Describe(Duplex(row.expectedDuplexFound, row.expectedDuplexKind, 2, 1, 2)), Describe(duplex));
    EXPECT_EQ(row.duplexChanged, duplexChanged);
    EXPECT_EQ(row.bindingChanged, bindingChanged);
  }
  CDuplexInfo duplex;
  CBindingInfo binding;
  BYTE flag = 0;
  EXPECT_EQ(E_POINTER, ReconcileBindingAndDuplex(&duplex, &binding, &flag, nullptr));
  EXPECT_EQ(E_POINTER, ReconcileBindingAndDuplex(nullptr, &binding, &flag, &flag));
}

}  // namespace
