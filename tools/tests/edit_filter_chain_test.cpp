// A filter that edits the job (drops page 2, adds a page with a new font part
// written with the obfuscation option and page 1's image, re-tickets page 1)
// ahead of the pass-through filters: the package written has exactly those
// changes and the new page renders its text.
#include <testsupport/package_test_util.h>

namespace {

using namespace testsupport;

constexpr char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr char kNewFont[] = "/Resources/Fonts/0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9.odttf";

bool HasPart(const fs::path& xps, const char* name) {
  std::string bytes, error;
  return pipeline::ReadPackagePart(xps, name, &bytes, &error) == S_OK;
}

TEST(EditFilter, OutputHasExactlyTheFiltersChanges) {
  if (!HaveTool("mutool")) GTEST_SKIP() << "mutool is not installed";
  if (!fs::exists(kDejaVu)) GTEST_SKIP() << kDejaVu << " is not installed";
  std::vector<pipeline::ChainFilter> filters = {
      Filter("editfilter", CLSID{}, BuildDir() / "testfilters" / "editfilter.so")};
  for (const pipeline::ChainFilter& filter : PassThroughFilters()) filters.push_back(filter);
  if (!FiltersBuilt(filters)) GTEST_SKIP() << "the filter libraries are not built in " << BuildDir();

  TempDir dir;
  fs::path input = Sample("sample.xps");
  fs::path output = dir / "edited.xps";
  std::string message;
  ASSERT_EQ(RunJob(input, output, filters, &message,
                   [](IPrintPipelinePropertyBag* bag) { pipeline::AddStringProperty(bag, u"TestFontFile", u"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"); }),
            S_OK)
      << message;

  // Documents list the pages sent while each was current.
  std::string document1 = Part(output, "/Documents/1/FixedDocument.fdoc");
  size_t page1 = document1.find("Source=\"/Documents/1/Pages/1.fpage\"");
  size_t added = document1.find("Source=\"/Documents/1/Pages/New.fpage\"");
  EXPECT_NE(page1, std::string::npos);
  EXPECT_NE(added, std::string::npos);
  EXPECT_LT(page1, added);
  EXPECT_EQ(document1.find("2.fpage"), std::string::npos);
  EXPECT_NE(Part(output, "/Documents/2/FixedDocument.fdoc").find("Source=\"/Documents/2/Pages/1.fpage\""),
            std::string::npos);
  // The dropped page and what only it used are gone.
  EXPECT_FALSE(HasPart(output, "/Documents/1/Pages/2.fpage"));
  EXPECT_FALSE(HasPart(output, "/Documents/1/Metadata/Page2_PT.xml"));
  EXPECT_FALSE(HasPart(output, "/Resources/Images/photo.jpg"));

  // Page 1's new ticket is the one related to it.
  std::string rels1 = Part(output, "/Documents/1/Pages/_rels/1.fpage.rels");
  EXPECT_NE(rels1.find("printticket\" Target=\"/Metadata/Retick_PT.xml\""), std::string::npos) << rels1;
  EXPECT_EQ(rels1.find("Page1_PT.xml"), std::string::npos) << rels1;
  EXPECT_NE(Part(output, "/Metadata/Retick_PT.xml").find("psk:Landscape"), std::string::npos);

  // The new page requires the new font and the existing image, once each.
  std::string relsNew = Part(output, "/Documents/1/Pages/_rels/New.fpage.rels");
  EXPECT_NE(relsNew.find(std::string("required-resource\" Target=\"") + kNewFont), std::string::npos) << relsNew;
  EXPECT_NE(relsNew.find("required-resource\" Target=\"/Resources/Images/checker.png\""), std::string::npos);
  EXPECT_EQ(relsNew.find("checker.png"), relsNew.rfind("checker.png"));

  // The font is stored obfuscated with the GUID of its name.
  std::string stored = Part(output, kNewFont);
  std::string original = ReadFile(kDejaVu);
  ASSERT_EQ(stored.size(), original.size());
  EXPECT_NE(stored.substr(0, 32), original.substr(0, 32));
  EXPECT_TRUE(stored.substr(32) == original.substr(32));
  std::u16string fontUri(kNewFont, kNewFont + sizeof(kNewFont) - 1);
  ASSERT_EQ(pipeline::ObfuscateFont(fontUri, stored), S_OK);
  EXPECT_TRUE(stored == original);
  EXPECT_NE(Part(output, "/[Content_Types].xml").find("application/vnd.ms-package.obfuscated-opentype"),
            std::string::npos);

  // Rendering: pages 1 and 3 unchanged, the new page shows its text.
  std::vector<std::string> before = Render(input, dir / "in");
  std::vector<std::string> after = Render(output, dir / "out");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_TRUE(after[0] == before[0]);
  EXPECT_TRUE(after[2] == before[2]);
  EXPECT_NE(ExtractText(output, 2, dir.path()).find("Inserted page"), std::string::npos);
}

}  // namespace
