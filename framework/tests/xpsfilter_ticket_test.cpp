// End to end: a job ticket that names its keywords without their namespace,
// run by xpsfilter on the embedded default printer, whose default ticket
// declares the keywords namespace. The bare 4-up is lost in the merge, and
// the job says so in one line, once for the whole chain, from whichever
// filter merged the ticket first.
#include <testsupport/package_test_util.h>

namespace {

using namespace testsupport;

constexpr char kBareFourUp[] =
    "<psf:PrintTicket version=\"1\""
    " xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "<psf:Feature name=\"JobNUpAllDocumentsContiguously\"><psf:Option>"
    "<psf:ScoredProperty name=\"PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">4</psf:Value>"
    "</psf:ScoredProperty></psf:Option></psf:Feature></psf:PrintTicket>";

TEST(XpsfilterTicket, BareKeywordsUnderTheDefaultPrinterAreOneWarning) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << "xpsfilter is not built";
  TempDir dir;
  const fs::path ticket = dir / "bare-4up.xml";
  WriteBytes(ticket, kBareFourUp);
  const fs::path output = dir / "out.xps";
  const fs::path errors = dir / "errors.txt";
  const std::string warning =
      "the job's print ticket names JobNUpAllDocumentsContiguously, PagesPerSheet without a namespace; merged onto "
      "the printer's default ticket, which declares the Print Schema keywords namespace, they are no keywords and "
      "are ignored: declare that namespace on the ticket's root "
      "(xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\") and write each name "
      "with its prefix (psk:JobNUpAllDocumentsContiguously)";
  struct Row {
    const char* filters;  // the chain; empty for the default one
    const char* filter;   // the filter the warning line names
  };
  for (const Row& row : {Row{"", "pagelayout"}, Row{"--filters prep,finish ", "pageprep"}}) {
    SCOPED_TRACE(row.filter);
    fs::remove(output);
    const std::string command = Quote(XpsfilterProgram()) + " " + row.filters + "--ticket " + Quote(ticket) + " " +
                                Quote(Sample("pages6.xps")) + " -o " + Quote(output) + " 2>" + Quote(errors);
    EXPECT_EQ(0, std::system(command.c_str()));
    EXPECT_EQ(ReadFile(errors), "xpsfilter: warning from " + std::string(row.filter) + ": " + warning + "\n");
    // Every page on a sheet of its own: no 4-up.
    const std::string document = Part(output, "/Documents/1/FixedDocument.fdoc");
    size_t sheets = 0;
    for (size_t at = document.find("<PageContent"); at != std::string::npos; at = document.find("<PageContent", at + 1))
      ++sheets;
    EXPECT_EQ(6u, sheets);
  }
}

}  // namespace
