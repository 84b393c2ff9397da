// ReadPageResolution: the device's resolutions are taken, anything else
// leaves the caller's values.
#include <gtest/gtest.h>

#include <fw/filter_base.h>

#include <testsupport/print_schema_fixture.h>
#include "page_resolution.h"

namespace {

// Builds a PageResolution feature with one option. An empty x or y leaves out that ScoredProperty,
// which is how the rows make half a pair. The values are spliced in as text without any check.
std::u16string Resolution(const std::u16string& x, const std::u16string& y) {
  std::u16string body = u"<psf:Feature name=\"psk:PageResolution\"><psf:Option>";
  if (!x.empty()) {
    body += u"<psf:ScoredProperty name=\"psk:ResolutionX\"><psf:Value xsi:type=\"xsd:integer\">" + x +
            u"</psf:Value></psf:ScoredProperty>";
  }
  if (!y.empty()) {
    body += u"<psf:ScoredProperty name=\"psk:ResolutionY\"><psf:Value xsi:type=\"xsd:integer\">" + y +
            u"</psf:Value></psf:ScoredProperty>";
  }
  return body + u"</psf:Option></psf:Feature>";
}

// Every row starts from 77 by 88, so a row that expects 77, 88 shows the values were left alone. A
// mixed pair or an unknown square still returns S_OK but is not taken. A missing feature, or one
// axis without the other, returns S_PARTIAL_FEATURE.
TEST(PageResolutionTest, AcceptsOnlyTheDeviceResolutions) {
  testsupport::ComApartment apartment;
  struct Row {
    const char* name;
    std::u16string body;
    HRESULT hr;
    LONG x;
    LONG y;
  } rows[] = {
      {"600 by 600", Resolution(u"600", u"600"), S_OK, 600, 600},
      {"150 by 150", Resolution(u"150", u"150"), S_OK, 150, 150},
      {"1200 by 1200", Resolution(u"1200", u"1200"), S_OK, 1200, 1200},
      {"mixed pair is refused", Resolution(u"1200", u"600"), S_OK, 77, 88},
      {"unknown square is refused", Resolution(u"400", u"400"), S_OK, 77, 88},
      {"no feature", u"", S_PARTIAL_FEATURE, 77, 88},
      {"X without Y", Resolution(u"300", u""), S_PARTIAL_FEATURE, 77, 88},
      {"Y without X", Resolution(u"", u"300"), S_PARTIAL_FEATURE, 77, 88},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The "no feature" row passes an empty body, so its ticket holds no PageResolution feature at
    // all.
    CComPtr<IXMLDOMDocument2> dom = testsupport::LoadDom(testsupport::Ticket(row.body));
    CPrintTicketDocument ticket(testsupport::kPrivateUri, dom);
    CResolutionInfo info;
    info.resolutionX = 77;  // the caller's values stay unless a pair is taken
    info.resolutionY = 88;
    EXPECT_EQ(row.hr, ReadPageResolution(ticket, &info));
    EXPECT_EQ(row.x, info.resolutionX);
    EXPECT_EQ(row.y, info.resolutionY);
  }
}

// A null record is refused with E_POINTER even though the ticket holds an acceptable 600 by 600
// pair.
TEST(PageResolutionTest, NullRecord) {
  testsupport::ComApartment apartment;
  CComPtr<IXMLDOMDocument2> dom = testsupport::LoadDom(testsupport::Ticket(Resolution(u"600", u"600")));
  CPrintTicketDocument ticket(testsupport::kPrivateUri, dom);
  EXPECT_EQ(E_POINTER, ReadPageResolution(ticket, nullptr));
}

}  // namespace
