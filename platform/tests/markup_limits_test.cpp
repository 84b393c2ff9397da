#include <gtest/gtest.h>
#include <iconv.h>
#include <standin/markup_limits.h>

#include <algorithm>
#include <string>

namespace {

using standin::kMaxMarkupAttributes;
using standin::MarkupAttributeGuard;
using standin::MarkupAttributeProblem;

// `text` converted from UTF-8 to `encoding` with the C library.
std::string Encode(const std::string& text, const char* encoding) {
  iconv_t converter = iconv_open(encoding, "UTF-8");
  EXPECT_NE(converter, reinterpret_cast<iconv_t>(-1)) << encoding;
  if (converter == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* at = out.data();
  size_t outLeft = out.size();
  EXPECT_NE(iconv(converter, &in, &inLeft, &at, &outLeft), static_cast<size_t>(-1)) << encoding;
  iconv_close(converter);
  out.resize(out.size() - outLeft);
  return out;
}

// One element "r" with `count` attributes, each value a '>' (which no count
// may take for the end of the tag).
std::string WideElement(size_t count) {
  std::string element = "<r";
  for (size_t i = 0; i < count; ++i) element += " a" + std::to_string(i) + "=\">\"";
  return element + "/>";
}

// The same in UTF-7 with every '<' and '=' in its base64 form, so that no
// byte of the markup is one.
std::string WideElementUtf7(size_t count) {
  std::string element = "+ADw-r";
  for (size_t i = 0; i < count; ++i) element += " a" + std::to_string(i) + "+AD0-\">\"";
  return element + "/>";
}

// Feeds the document whole and in pieces of 7 bytes, which cut characters
// and escapes anywhere: the result is the same.
void ExpectGuard(const std::string& document, bool taken, const std::string& refusal) {
  EXPECT_EQ(MarkupAttributeProblem(document), refusal);
  MarkupAttributeGuard guard;
  bool accepted = true;
  for (size_t i = 0; i < document.size() && accepted; i += 7) {
    accepted = guard.Take(document.data() + i, std::min<size_t>(7, document.size() - i));
  }
  EXPECT_EQ(accepted, taken);
  EXPECT_EQ(guard.Refusal(), refusal);
  // A refusal holds for whatever comes after.
  if (!taken) {
    EXPECT_FALSE(guard.Take("<a/>", 4));
  }
}

// The element at the bound is taken and one attribute more is refused, in
// whatever encoding the parser would read the document: the count is taken
// in its characters, never its bytes.
TEST(MarkupLimits, CountsAttributesInTheDocumentsOwnEncoding) {
  const std::string tooWide = "element \"r\" has more than " + std::to_string(kMaxMarkupAttributes) + " attributes";
  struct Row {
    const char* what;
    std::string (*make)(size_t count);
  };
  const Row rows[] = {
      {"UTF-8", [](size_t n) { return WideElement(n); }},
      {"UTF-8, after an element at the bound",
       [](size_t n) { return "<p>" + WideElement(kMaxMarkupAttributes) + WideElement(n) + "</p>"; }},
      {"UTF-8 with a byte-order mark and a declaration",
       [](size_t n) { return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + WideElement(n); }},
      {"a declared single-byte encoding",
       [](size_t n) { return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + WideElement(n); }},
      {"UTF-16LE with a byte-order mark", [](size_t n) { return "\xFF\xFE" + Encode(WideElement(n), "UTF-16LE"); }},
      {"UTF-16BE without one",
       [](size_t n) { return Encode("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + WideElement(n), "UTF-16BE"); }},
      {"UTF-7, its markup in base64",
       [](size_t n) { return "<?xml version=\"1.0\" encoding=\"UTF-7\"?>" + WideElementUtf7(n); }},
      {"EBCDIC", [](size_t n) {
         return Encode("<?xml version=\"1.0\" encoding=\"IBM037\"?>" + WideElement(n), "IBM037");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      SCOPED_TRACE("at the bound");
      ExpectGuard(row.make(kMaxMarkupAttributes), true, "");
    }
    {
      SCOPED_TRACE("one more");
      ExpectGuard(row.make(kMaxMarkupAttributes + 1), false, tooWide);
    }
  }
}

// Bounds of the watch: a document that starts in UTF-16 and declares another
// encoding is refused (the parser would read the rest in the other); bytes
// the encoding cannot convert end the watch, as they end the parse; a parser
// that ignores the declaration is watched in the bytes' own encoding.
TEST(MarkupLimits, EncodingSwitchesAndUnreadableBytes) {
  const std::string wide = WideElement(kMaxMarkupAttributes + 1);
  EXPECT_EQ(MarkupAttributeProblem("\xFF\xFE" + Encode("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>", "UTF-16LE")),
            "a document in UTF-16 cannot declare the encoding ISO-8859-1");
  EXPECT_EQ(MarkupAttributeProblem(Encode("<?xml version=\"1.0\" encoding=\"utf-16le\"?>", "UTF-16LE") +
                                   Encode(WideElement(3), "UTF-16LE")),
            "");
  EXPECT_EQ(MarkupAttributeProblem("<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r a=\"\x81\xFF\"/>" + wide), "");
  const std::string declaredUtf7 = "<?xml version=\"1.0\" encoding=\"UTF-7\"?>" + WideElementUtf7(kMaxMarkupAttributes + 1);
  EXPECT_NE(MarkupAttributeProblem(declaredUtf7), "");
  EXPECT_EQ(MarkupAttributeProblem(declaredUtf7, true), "");
  EXPECT_NE(MarkupAttributeProblem("<?xml version=\"1.0\" encoding=\"UTF-7\"?>" + wide, true), "");
}

}  // namespace
