// Part references in page markup made absolute against the page's own part.
#include <gtest/gtest.h>

#include <string>

#include "part_uri.h"

namespace {

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(PartUri, ResolvesReferencesAgainstThePage) {
  struct Row {
    const char16_t* reference;
    const char16_t* expected;
  };
  const Row rows[] = {
      {u"../Resources/f.odttf", u"/Documents/1/Resources/f.odttf"},
      {u"image.png", u"/Documents/1/Pages/image.png"},
      {u"./sub/./image.png", u"/Documents/1/Pages/sub/image.png"},
      {u"../../../../../x.icc", u"/x.icc"},
      {u"../Resources/f.odttf#1", u"/Documents/1/Resources/f.odttf#1"},
      {u"/Resources/abs.png", u"/Resources/abs.png"},
      {u"http://example.invalid/a.png", u"http://example.invalid/a.png"},
      {u"{StaticResource Brush1}", u"{StaticResource Brush1}"},
      {u"#Page2", u"#Page2"},
      {u"", u""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Narrow(ResolvePartReference(u"/Documents/1/Pages/3.fpage", row.reference)), Narrow(row.expected))
        << Narrow(row.reference);
  }
}

TEST(PartUri, ResolvesOnlyReferenceAttributes) {
  struct Row {
    const char16_t* name;
    const char16_t* value;
    const char16_t* expected;
  };
  const Row rows[] = {
      {u"FontUri", u"../Resources/f.odttf", u"/Documents/1/Resources/f.odttf"},
      {u"ImageSource", u"img.png", u"/Documents/1/Pages/img.png"},
      {u"Source", u"dict.dict", u"/Documents/1/Pages/dict.dict"},
      {u"ImageSource", u"{ColorConvertedBitmap img.tif ../p.icc}",
       u"{ColorConvertedBitmap /Documents/1/Pages/img.tif /Documents/1/p.icc}"},
      {u"Fill", u"ContextColor ../p.icc 1.0,0.5,0.5,0.5", u"ContextColor /Documents/1/p.icc 1.0,0.5,0.5,0.5"},
      {u"Fill", u"#FF000000", u"#FF000000"},
      {u"Data", u"M 0,0 L 10,10", u"M 0,0 L 10,10"},
      {u"Name", u"img.png", u"img.png"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Narrow(ResolveAttributeValue(u"/Documents/1/Pages/3.fpage", row.name, row.value)), Narrow(row.expected))
        << Narrow(row.name) << "=" << Narrow(row.value);
  }
}

}  // namespace
