// The fuzz targets' oracle: an oracle that accepts everything finds nothing,
// one that refuses sound output buries the real findings. What counts as
// well-formed, which references a page makes, and how a part list reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <pipeline/package.h>

#include "fuzz_support.h"

namespace {

TEST(FuzzOracleTest, WellFormedMeansWithNamespaces) {
  struct Row {
    const char* name;
    const char* xml;
    bool wellFormed;
  };
  const Row rows[] = {
      {"plain page", "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\"><Path/></FixedPage>", true},
      {"unclosed element", "<FixedPage><Path></FixedPage>", false},
      {"undeclared element prefix", "<p:FixedPage/>", false},
      {"undeclared attribute prefix", "<FixedPage q:Width=\"1\"/>", false},
      {"one attribute under two prefixes", "<a xmlns:p=\"urn:x\" xmlns:q=\"urn:x\" p:b=\"1\" q:b=\"2\"/>", false},
      // A namespace name that is no valid URI is only a warning.
      {"odd namespace name", "<a xmlns:x=\"http://a]b\" x:b=\"1\"/>", true},
      {"internal entity", "<!DOCTYPE a [<!ENTITY e \"v\">]><a b=\"&e;\"/>", true},
      {"nothing", "", false},
  };
  for (const Row& row : rows) {
    std::string error;
    EXPECT_EQ(fuzz::ParseTree(row.xml, &error).has_value(), row.wellFormed) << row.name << ": " << error;
  }
}

TEST(FuzzOracleTest, TreesCompareByExpandedNames) {
  std::string error;
  // The same page with another prefix and the other page namespace.
  const auto a = fuzz::ParseTree(
      "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"1\"><Path Data=\"M 0,0\"/>text</FixedPage>",
      &error);
  const auto b = fuzz::ParseTree(
      "<p:FixedPage xmlns:p=\"http://schemas.openxps.org/oxps/v1.0\" Width=\"1\"><p:Path Data=\"M 0,0\"/></p:FixedPage>",
      &error);
  ASSERT_TRUE(a && b) << error;
  std::string where;
  EXPECT_TRUE(fuzz::SameTree(*a, *b, &where)) << where;
  EXPECT_TRUE(fuzz::IsFixedPage(*b));

  const auto moved = fuzz::ParseTree(
      "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"1\"><Canvas><Path Data=\"M 0,0\"/>"
      "</Canvas></FixedPage>",
      &error);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(fuzz::SameTree(*a, *moved, &where));
  EXPECT_NE(where.find("Path"), std::string::npos) << where;
}

TEST(FuzzOracleTest, PageReferencesResolveAgainstThePage) {
  std::string error;
  const auto page = fuzz::ParseTree(
      "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
      "<Glyphs FontUri=\"../Resources/f.odttf\" Fill=\"ContextColor /p.icc 1,0,0,0\"/>"
      "<Path><Path.Fill><ImageBrush ImageSource=\"i.png#frag\"/></Path.Fill></Path>"
      "<ResourceDictionary Source=\"../../../../up.dict\"/>"
      "<Path Fill=\"{StaticResource x}\" Data=\"M 0,0\"/>"
      "<Canvas><ImageBrush ImageSource=\"http://example.invalid/x.png\"/></Canvas></FixedPage>",
      &error);
  ASSERT_TRUE(page) << error;
  std::vector<std::string> references = fuzz::PageReferences(*page, "/Documents/1/Pages/1.fpage");
  std::sort(references.begin(), references.end());
  EXPECT_EQ(references, (std::vector<std::string>{"/Documents/1/Pages/i.png", "/Documents/1/Resources/f.odttf",
                                                  "/p.icc", "/up.dict"}));
}

TEST(FuzzOracleTest, PartListsKeepTheirBytes) {
  std::string preamble;
  const std::vector<fuzz::ListedPart> parts =
      fuzz::ParsePartList("ticket line\n== a.xml\n<a/>\n\n=0 b/c.bin\nx\n== not a marker\n", &preamble);
  EXPECT_EQ(preamble, "ticket line\n");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "a.xml");
  EXPECT_EQ(parts[0].bytes, "<a/>\n");  // the newline before the next marker belongs to it
  EXPECT_FALSE(parts[0].stored);
  EXPECT_EQ(parts[1].name, "b/c.bin");
  EXPECT_EQ(parts[1].bytes, "x");
  EXPECT_TRUE(parts[1].stored);
  EXPECT_EQ(parts[2].name, "not a marker");
  EXPECT_EQ(parts[2].bytes, "");
}

TEST(FuzzOracleTest, WidenReplacesWhatIsNotUtf8) {
  EXPECT_EQ(fuzz::Widen("a\xC3\xA9\xF0\x9F\x98\x80"), u"a\u00E9\U0001F600");
  // A lone continuation byte, a truncated sequence, an overlong form and an encoded surrogate.
  EXPECT_EQ(fuzz::Widen("\x80|\xE2\x82|\xC0\xAF|\xED\xA0\x80"), u"\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(fuzz::Narrow(u"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
}

}  // namespace

// What the package targets compare: a name libzip stores twice is left out,
// a font of the obfuscated-font type is compared restored, and other bytes,
// a resource the archive lacks or one its page's relationships do not name
// are findings.
TEST(FuzzOracleTest, HandedPartsMatchTheArchive) {
  const std::filesystem::path path = fuzz::ScratchPath("oracle-test.zip");
  const std::string font(64, 'F');
  const std::string fontName = "Resources/0C1B2A3D-4E5F-6071-8293-A4B5C6D7E8F9.odttf";
  std::string stored = font;
  ASSERT_EQ(pipeline::ObfuscateFont(fuzz::Widen("/" + fontName), stored), S_OK);
  const std::string rels = "Documents/1/Pages/_rels/1.fpage.rels";
  const std::string page = "/Documents/1/Pages/1.fpage";
  ASSERT_TRUE(fuzz::WriteZip(path, {{"a.xml", "<a/>", false},
                                    {fontName, stored, true},
                                    {"a.xml", "<b/>", false},
                                    {rels, "<Relationships><Relationship Target=\"../../../resources/%30C1B2A3D-"
                                           "4E5F-6071-8293-A4B5C6D7E8F9.odttf\"/></Relationships>", false}}));
  const std::vector<fuzz::ListedPart> archive = fuzz::ReadZipStrictly(path);
  std::filesystem::remove(path);
  ASSERT_EQ(archive.size(), 3u);  // libzip refused the second a.xml
  const std::string obfuscatedType = "application/vnd.ms-package.obfuscated-opentype";
  const std::vector<fuzz::HandedPart> sound = {
      {"/a.xml", "text/xml", "<a/>", "part"},
      {"/" + fontName, obfuscatedType, font, "resource", page},  // named by an escape, in another case
      {"", "", "", "part"},  // the XPS document
  };
  fuzz::ExpectHandedPartsMatch(sound, archive, true);
  EXPECT_DEATH(fuzz::ExpectHandedPartsMatch({{"/a.xml", "text/xml", "<b/>", "part"}}, archive, true), "other than");
  EXPECT_DEATH(fuzz::ExpectHandedPartsMatch({{"/" + fontName, obfuscatedType, stored, "resource", page}}, archive, true),
               "obfuscated font");
  EXPECT_DEATH(fuzz::ExpectHandedPartsMatch({{"/a.xml", "text/xml", "<a/>", "resource", page}}, archive, true),
               "do not name it");
  EXPECT_DEATH(fuzz::ExpectHandedPartsMatch({{"/gone.png", "image/png", "", "resource"}}, archive, true),
               "no such entry");
  fuzz::ExpectHandedPartsMatch({{"/gone.png", "image/png", "", "resource"}}, archive, false);
}
