// Round trip: each sample job read from its package, passed through the four
// pass-through filter libraries and written by the package writer renders the
// same as the input, opens in a second renderer, and keeps its tickets and
// the parts the filters pass on as unknown parts.
#include <testsupport/package_test_util.h>

namespace {

using namespace testsupport;

struct Job {
  const char* file;
  size_t pages;
  const char* relationshipBase;  // the sample job's relationships are checked when set
};

class PackageRoundTrip : public testing::TestWithParam<Job> {};

TEST_P(PackageRoundTrip, PassThroughChainRendersTheSameAndKeepsRelationships) {
  if (!HaveTool("mutool") || !HaveTool("xpstopng")) GTEST_SKIP() << "mutool or xpstopng is not installed";
  std::vector<pipeline::ChainFilter> filters = PassThroughFilters();
  if (!FiltersBuilt(filters)) GTEST_SKIP() << "the filter libraries are not built in " << BuildDir();
  TempDir dir;
  fs::path input = Sample(GetParam().file);
  fs::path output = dir / "out.xps";
  std::string message;
  ASSERT_EQ(RunJob(input, output, filters, &message), S_OK) << message;

  std::vector<std::string> before = Render(input, dir / "in");
  std::vector<std::string> after = Render(output, dir / "out");
  ASSERT_EQ(before.size(), GetParam().pages);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE(before[i] == after[i]) << "page " << i + 1 << " differs";
  for (int document = 1; document <= (GetParam().pages == 3 ? 2 : 1); ++document) {
    std::string command = "xpstopng -r 24 -d " + std::to_string(document) + " " + Quote(output) + " " +
                          Quote(dir / ("x" + std::to_string(document))) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "xpstopng, document " << document;
  }

  if (GetParam().relationshipBase == nullptr) return;
  // Tickets and the kept parts are related as in the input.
  const std::string ns = GetParam().relationshipBase;
  struct Rel {
    const char* relsPart;
    std::string type;
    const char* target;
  };
  const Rel rels[] = {
      {"/_rels/.rels", ns + "fixedrepresentation", "/FixedDocumentSequence.fdseq"},
      {"/_rels/.rels", "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
       "/docProps/core.xml"},
      {"/_rels/.rels", "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail",
       "/docProps/thumbnail.jpg"},
      {"/_rels/FixedDocumentSequence.fdseq.rels", ns + "printticket", "/Metadata/Job_PT.xml"},
      {"/Documents/1/_rels/FixedDocument.fdoc.rels", ns + "printticket", "/Documents/1/Metadata/Doc_PT.xml"},
      {"/Documents/1/_rels/FixedDocument.fdoc.rels", ns + "documentstructure",
       "/Documents/1/Structure/DocStructure.struct"},
      {"/Documents/1/Pages/_rels/1.fpage.rels", ns + "printticket", "/Documents/1/Metadata/Page1_PT.xml"},
      {"/Documents/1/Pages/_rels/2.fpage.rels", ns + "printticket", "/Documents/1/Metadata/Page2_PT.xml"},
      {"/Documents/1/Pages/_rels/2.fpage.rels", ns + "required-resource", "/Resources/Shared.dict"},
      {"/Documents/2/_rels/FixedDocument.fdoc.rels", ns + "printticket", "/Documents/2/Doc_PT.xml"},
  };
  for (const Rel& rel : rels) {
    std::string xml = Part(output, rel.relsPart);
    std::string wanted = "Type=\"" + rel.type + "\" Target=\"" + rel.target + "\"";
    EXPECT_NE(xml.find(wanted), std::string::npos) << rel.relsPart << " lacks " << wanted;
  }
  // The page of document 2 had no ticket and has none.
  EXPECT_EQ(Part(output, "/Documents/2/Pages/_rels/1.fpage.rels").find("printticket"), std::string::npos);
  // Fonts read from a package keep their stored bytes.
  const char* font = "/Resources/Fonts/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.odttf";
  EXPECT_TRUE(Part(output, font) == Part(input, font));
}

INSTANTIATE_TEST_SUITE_P(Samples, PackageRoundTrip,
                         testing::Values(Job{"sample.xps", 3, "http://schemas.microsoft.com/xps/2005/06/"},
                                         Job{"sample-oxps.xps", 3, "http://schemas.openxps.org/oxps/v1.0/"},
                                         Job{"pages6.xps", 6, nullptr}),
                         [](const testing::TestParamInfo<Job>& info) { return TestName(info.param.file); });

}  // namespace
