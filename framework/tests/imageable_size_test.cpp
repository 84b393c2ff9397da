// Imageable area: read from the capabilities the print-ticket manager asks
// for Letter portrait, Letter landscape and a printer without
// "PageImageableSize", and from hand-written capabilities with parts missing.
#include "fw/imageable_size.h"

#include <gtest/gtest.h>
#include <pipeline/parts.h>
#include <standin/printers.h>

#include <string>

#include "fw/print_ticket_manager.h"
#include "support/feature_tickets.h"
#include <testsupport/print_schema_fixture.h>

namespace {

using namespace feature_test;

constexpr WCHAR kPrinter[] = u"Imageable Area Test Printer";
constexpr WCHAR kBarePrinter[] = u"Imageable Area Test Printer Without Area";
// Each field starts at -7, so a field the reader never writes shows as -7 in the description.
constexpr CImageableSizeInfo kUntouched{-7, -7, -7, -7, -7, -7};

std::string Ascii(const std::u16string& text) { return Narrow(text); }

std::string Describe(const CImageableSizeInfo& i) {
  return std::to_string(i.imageableWidth) + "x" + std::to_string(i.imageableHeight) + " origin " +
         std::to_string(i.originWidth) + "," + std::to_string(i.originHeight) + " extent " +
         std::to_string(i.extentWidth) + "x" + std::to_string(i.extentHeight);
}

class ImageableSizeTest : public ::testing::Test {
 protected:
  // Both printers get the same Letter media with margins of 3000, 4000, 5000 and 6000, but the
  // second has hasPageImageableSize cleared and so reports no imageable size.
  void SetUp() override {
    // Margins differ on every side so that a swapped origin or extent shows.
    StandinPrinter printer;
    printer.name = kPrinter;
    printer.mediaSizes = {{u"NorthAmericaLetter", 215900, 279400, 3000, 4000, 5000, 6000}};
    ASSERT_EQ(S_OK, StandinRegisterPrinter(printer));
    printer.name = kBarePrinter;
    printer.hasPageImageableSize = false;
    ASSERT_EQ(S_OK, StandinRegisterPrinter(printer));
  }
  void TearDown() override {
    StandinUnregisterPrinter(kPrinter);
    StandinUnregisterPrinter(kBarePrinter);
  }

  // The capabilities the manager of that printer gives for a Letter ticket.
  CComPtr<IXMLDOMDocument2> Capabilities(const WCHAR* printer, const char16_t* orientation) {
    // The ticket names Letter by its size and the requested orientation; the same text feeds both
    // the per-user stream and the DOM given to GetPrintCapabilities.
    const std::u16string ticket =
        Render(Feature(u"K:PageMediaSize",
                       Option(u"K:NorthAmericaLetter", Scored(u"K:MediaSizeWidth", IntegerValue(u"215900")) +
                                                           Scored(u"K:MediaSizeHeight", IntegerValue(u"279400")))) +
               Feature(u"K:PageOrientation", Option(std::u16string(u"K:") + orientation)));
    CComPtr<IPrintReadStream> perUser;
    // The EXPECT calls let the method still return, possibly with a null document, which the
    // caller then catches with ASSERT_NE.
    EXPECT_EQ(S_OK, pipeline::CreateReadStreamFactory(pipeline::MemoryContent(Ascii(ticket)))->GetStream(&perUser));
    CPrintTicketManager manager;
    BSTR name = SysAllocString(printer);
    EXPECT_EQ(S_OK, manager.Initialize(perUser, name));
    SysFreeString(name);
    CComPtr<IXMLDOMDocument2> capabilities;
    EXPECT_EQ(S_OK, manager.GetPrintCapabilities(testsupport::LoadDom(ticket), &capabilities));
    return capabilities;
  }

  testsupport::ComApartment apartment_;
};

TEST_F(ImageableSizeTest, ReadsCapabilitiesOfThePrinter) {
  struct Row {
    const char* name;
    const WCHAR* printer;
    const char16_t* orientation;
    HRESULT result;
    CImageableSizeInfo expected;
  };
  // In portrait the extent width is 215900 - 3000 - 5000 = 207900 and the extent height 279400 -
  // 4000 - 6000 = 269400, with the origin at the first two margins.
  const Row rows[] = {
      {"Letter portrait", kPrinter, u"Portrait", S_OK, {215900, 279400, 3000, 4000, 207900, 269400}},
      // Turned a quarter counter-clockwise: top, right, bottom, left margins
      // become left, top, right, bottom.
      {"Letter landscape", kPrinter, u"Landscape", S_OK, {279400, 215900, 4000, 5000, 269400, 207900}},
      {"printer without PageImageableSize", kBarePrinter, u"Portrait", HRESULT_ERROR_NOT_FOUND, kUntouched},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CComPtr<IXMLDOMDocument2> dom = Capabilities(row.printer, row.orientation);
    ASSERT_NE(nullptr, dom);
    CPrintCapabilitiesDocument capabilities(kPrivateKeywordsNamespace, dom);
    CImageableSizeInfo info = kUntouched;
    // Results are compared as hex text, so a failure shows the HRESULT in readable form.
    EXPECT_EQ(Hex(row.result), Hex(ReadPageImageableSize(capabilities, &info)));
    EXPECT_EQ(Describe(row.expected), Describe(info));
  }
}

TEST_F(ImageableSizeTest, StoresValuesUpToTheFirstMissingOne) {
  // Builds a property under the K: prefix whose value is the given integer text.
  auto value = [](const char16_t* name, const char16_t* number) {
    return Property(std::u16string(u"K:") + name, IntegerValue(number));
  };
  const std::u16string area = value(u"OriginWidth", u"1") + value(u"OriginHeight", u"2") + value(u"ExtentWidth", u"3") +
                              value(u"ExtentHeight", u"4");
  struct Row {
    const char* name;
    std::u16string body;
    HRESULT result;
    CImageableSizeInfo expected;
  };
  const Row rows[] = {
      {"everything, the height through a parameter",
       Property(u"K:PageImageableSize", value(u"ImageableSizeWidth", u"10") +
                                            Property(u"K:ImageableSizeHeight", ParameterRef(u"K:Height")) +
                                            Property(u"K:ImageableArea", area)) +
           ParameterInit(u"K:Height", u"20"),
       S_OK,
       {10, 20, 1, 2, 3, 4}},
      {"width without height reads no area value",
       Property(u"K:PageImageableSize", value(u"ImageableSizeWidth", u"10") + Property(u"K:ImageableArea", area)),
       HRESULT_ERROR_NOT_FOUND,
       {10, -7, -7, -7, -7, -7}},
      {"area without ExtentHeight",
       Property(u"K:PageImageableSize",
                value(u"ImageableSizeWidth", u"10") + value(u"ImageableSizeHeight", u"20") +
                    Property(u"K:ImageableArea", Replace(area, value(u"ExtentHeight", u"4"), u""))),
       HRESULT_ERROR_NOT_FOUND,
       {10, 20, 1, 2, 3, -7}},
      {"an area value outside PageImageableSize is not read",
       value(u"OriginWidth", u"99") +
           Property(u"K:PageImageableSize",
                    value(u"ImageableSizeWidth", u"10") + value(u"ImageableSizeHeight", u"20") +
                        Property(u"K:ImageableArea", Replace(area, value(u"OriginWidth", u"1"), u""))),
       HRESULT_ERROR_NOT_FOUND,
       {10, 20, -7, -7, -7, -7}},
      {"area values outside ImageableArea are not read",
       Property(u"K:PageImageableSize",
                value(u"ImageableSizeWidth", u"10") + value(u"ImageableSizeHeight", u"20") + area),
       HRESULT_ERROR_NOT_FOUND,
       {10, 20, -7, -7, -7, -7}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The same builders make a ticket, and replacing "PrintTicket" with "PrintCapabilities" turns
    // it into a capabilities document.
    CComPtr<IXMLDOMDocument2> dom =
        testsupport::LoadDom(Replace(Render(row.body), u"PrintTicket", u"PrintCapabilities"));
    CPrintCapabilitiesDocument capabilities(kPrivateKeywordsNamespace, dom);
    CImageableSizeInfo info = kUntouched;
    EXPECT_EQ(Hex(row.result), Hex(ReadPageImageableSize(capabilities, &info)));
    EXPECT_EQ(Describe(row.expected), Describe(info));
    // A null output pointer is refused with E_POINTER for every row, whatever the document holds.
    EXPECT_EQ(E_POINTER, ReadPageImageableSize(capabilities, nullptr));
  }
}

}  // namespace
