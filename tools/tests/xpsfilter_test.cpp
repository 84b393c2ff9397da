// The xpsfilter command: bad packages give a clear message, their exit
// status and no output file; a good job with a job ticket; usage errors; the
// job's time and user in the footer.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zip.h>

#include <algorithm>
#include <ctime>
#include <regex>

#include <testsupport/footer_date.h>
#include <testsupport/package_test_util.h>

#include "support/held_job.h"

namespace {

using namespace testsupport;

struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr
};

// environment: assignments put before the command ("XPS_TRACE=all").
Outcome Execute(const std::string& arguments, const std::string& environment = "") {
  Outcome run;
  std::string command = environment + " " + Quote(XpsfilterProgram()) + " " + arguments + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, got);
  int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// A copy of the sample with entries removed and replaced or added.
struct Edit {
  std::vector<const char*> remove;
  std::vector<std::pair<const char*, std::string>> put;
};

void MakeVariant(const fs::path& path, const Edit& edit) {
  fs::copy_file(Sample("sample.xps"), path, fs::copy_options::overwrite_existing);
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), 0, &error);
  ASSERT_NE(zip, nullptr);
  for (const char* name : edit.remove) {
    zip_int64_t index = zip_name_locate(zip, name, 0);
    ASSERT_GE(index, 0) << name;
    zip_delete(zip, static_cast<zip_uint64_t>(index));
  }
  for (const auto& [name, bytes] : edit.put) {
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    ASSERT_GE(zip_file_add(zip, name, source, ZIP_FL_OVERWRITE), 0) << name;
  }
  ASSERT_EQ(zip_close(zip), 0);
}

// Sets the uncompressed size that both the local header and the central
// directory declare for entry `name` of the archive at path.
void DeclareSize(const fs::path& path, const std::string& name, uint32_t size) {
  std::string bytes = ReadFile(path);
  size_t patched = 0;
  for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1)) {
    // The name follows the fixed part of a local header (30 bytes, size at
    // 22) or of a central directory header (46 bytes, size at 24).
    size_t field = std::string::npos;
    if (at >= 30 && bytes.compare(at - 30, 4, "PK\x03\x04") == 0) field = at - 30 + 22;
    if (at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0) field = at - 46 + 24;
    if (field == std::string::npos) continue;
    for (int i = 0; i < 4; ++i) bytes[field + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    ++patched;
  }
  ASSERT_EQ(patched, 2u) << name;
  WriteBytes(path, bytes);
}

std::string PageRels(const std::string& target) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"R1\" Type=\"http://schemas.microsoft.com/xps/2005/06/required-resource\" Target=\"" +
         target + "\"/></Relationships>";
}

TEST(Xpsfilter, BadPackagesFailCleanlyWithoutOutput) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  const std::string sample = ReadFile(Sample("sample.xps"));
  ASSERT_FALSE(sample.empty());
  // The stored photo's data with one byte changed: the package opens, the
  // part fails its CRC check when the job reaches it.
  std::string damaged = sample;
  size_t photo = damaged.find("Resources/Images/photo.jpg");
  ASSERT_NE(photo, std::string::npos);
  size_t jpeg = damaged.find("\xFF\xD8\xFF", photo);
  ASSERT_NE(jpeg, std::string::npos);
  damaged[jpeg + 200] = static_cast<char>(damaged[jpeg + 200] ^ 0x55);

  const std::string brokenDocument =
      "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\"><PageContent Source=\"Pages/1.fpage\">";
  const char* kPageRels = "Documents/2/Pages/_rels/1.fpage.rels";
  const std::string twicePage =
      "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\"><PageContent Source=\"Pages/1.fpage\"/>"
      "<PageContent Source=\"/Documents/2/Pages/1.fpage\"/></FixedDocument>";
  const std::string pagelessDocument = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\"/>";
  const std::string noSequenceRels =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>";
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    int status;
    const char* message;
  };
  const Row rows[] = {
      {"missing input", [](const fs::path&) {}, 3, "cannot open"},
      {"truncated ZIP", [&](const fs::path& p) { WriteBytes(p, sample.substr(0, sample.size() / 2)); }, 3,
       "is not an XPS package"},
      {"not a ZIP", [](const fs::path& p) { WriteBytes(p, "%PDF-1.4 not a package\n"); }, 3, "not a ZIP archive"},
      {"missing FixedDocumentSequence", [](const fs::path& p) { MakeVariant(p, {{"FixedDocumentSequence.fdseq"}, {}}); },
       3, "missing part /FixedDocumentSequence.fdseq"},
      {"no FixedDocumentSequence relationship",
       [&](const fs::path& p) { MakeVariant(p, {{}, {{"_rels/.rels", noSequenceRels}}}); }, 3,
       "no FixedDocumentSequence relationship"},
      {"missing page", [](const fs::path& p) { MakeVariant(p, {{"Documents/1/Pages/2.fpage"}, {}}); }, 3,
       "missing part /Documents/1/Pages/2.fpage named by /Documents/1/FixedDocument.fdoc"},
      {"missing resource", [](const fs::path& p) { MakeVariant(p, {{"Resources/Images/photo.jpg"}, {}}); }, 3,
       "missing part /Resources/Images/photo.jpg"},
      {"fixed document not well-formed",
       [&](const fs::path& p) { MakeVariant(p, {{}, {{"Documents/1/FixedDocument.fdoc", brokenDocument}}}); }, 3,
       "/Documents/1/FixedDocument.fdoc: not well-formed XML"},
      {"document without pages",
       [&](const fs::path& p) { MakeVariant(p, {{}, {{"Documents/1/FixedDocument.fdoc", pagelessDocument}}}); }, 3,
       "/Documents/1/FixedDocument.fdoc: the FixedDocument has no PageContent"},
      {"part name with ..", [](const fs::path& p) { MakeVariant(p, {{}, {{"Documents/../Evil.fpage", "x"}}}); }, 3,
       "invalid part name \"/Documents/../Evil.fpage\""},
      {"interleaved part", [](const fs::path& p) { MakeVariant(p, {{}, {{"Documents/1/Pages/3.fpage/[0].piece", "x"}}}); },
       3, "interleaved parts are not supported"},
      {"damaged part data", [&](const fs::path& p) { WriteBytes(p, damaged); }, 3,
       "cannot read part /Resources/Images/photo.jpg"},
      // Hostile packages: references out of the package or to its structure,
      // a page printed twice, a part that claims to expand to 4 GB.
      {"relationship target above the root",
       [&](const fs::path& p) { MakeVariant(p, {{}, {{kPageRels, PageRels("../../../../../etc/passwd")}}}); }, 3,
       "broken relationship R1 in /Documents/2/Pages/_rels/1.fpage.rels: invalid target \"../../../../../etc/passwd\""},
      {"relationship target an absolute URL",
       [&](const fs::path& p) { MakeVariant(p, {{}, {{kPageRels, PageRels("http://example.com/a.png")}}}); }, 3,
       "invalid target \"http://example.com/a.png\""},
      {"percent-encoded ..",
       [&](const fs::path& p) { MakeVariant(p, {{}, {{kPageRels, PageRels("%2e%2e/%2e%2e/%2e%2e/Resources/Shared.dict")}}}); },
       3, "invalid target \"%2e%2e/%2e%2e/%2e%2e/Resources/Shared.dict\""},
      {"part name with an escaped ..", [](const fs::path& p) { MakeVariant(p, {{}, {{"Documents/%2E%2E/x.png", "x"}}}); },
       3, "invalid part name \"/Documents/%2E%2E/x.png\""},
      {"relationship to a relationships part",
       [&](const fs::path& p) { MakeVariant(p, {{}, {{kPageRels, PageRels("/_rels/.rels")}}}); }, 3,
       "target /_rels/.rels is not a part of the job"},
      {"page named twice",
       [&](const fs::path& p) { MakeVariant(p, {{}, {{"Documents/2/FixedDocument.fdoc", twicePage}}}); }, 3,
       "/Documents/2/FixedDocument.fdoc: part /Documents/2/Pages/1.fpage is named twice"},
      {"part declared huge",
       [&](const fs::path& p) {
         MakeVariant(p, {{}, {{kPageRels, PageRels("/Resources/Images/bomb.png")},
                              {"Resources/Images/bomb.png", std::string(4096, '\0')}}});
         DeclareSize(p, "Resources/Images/bomb.png", 0xF0000000u);
       },
       3, "part \"/Resources/Images/bomb.png\" would expand from"},
      {"part larger than declared",
       [](const fs::path& p) {
         fs::copy_file(Sample("sample.xps"), p);
         DeclareSize(p, "Resources/Shared.dict", 10);
       },
       3, "cannot read part /Resources/Shared.dict: it holds more data than its declared size"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    fs::path input = dir / "in.xps";
    row.make(input);
    fs::path outputDir = dir / "out";
    fs::create_directories(outputDir);
    Outcome run = Execute(Quote(input) + " -o " + Quote(outputDir / "out.xps"));
    EXPECT_EQ(run.status, row.status) << row.name << ": " << run.output;
    EXPECT_NE(run.output.find(row.message), std::string::npos) << row.name << ": " << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << row.name << ": " << run.output;
    EXPECT_TRUE(fs::is_empty(outputDir)) << row.name << " left a file in the output folder";
  }
}

TEST(Xpsfilter, RunsAJobWithTheJobTicketAndTheChosenFilters) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  fs::path output = dir / "out.xps";
  fs::path ticket = Sample("job-ticket.xml");
  Outcome run = Execute("--filters layout,order --set LandscapeRotation=90 --set DataTimeID=1,2,3,4,5 --ticket " +
                    Quote(ticket) + " " + Quote(Sample("sample.xps")) + " -o " + Quote(output));
  ASSERT_EQ(run.status, 0) << run.output;
  std::string rels = Part(output, "/_rels/FixedDocumentSequence.fdseq.rels");
  EXPECT_NE(rels.find("Target=\"/Metadata/Job_PT_1.xml\""), std::string::npos) << rels;
  EXPECT_EQ(rels.find("Target=\"/Metadata/Job_PT.xml\""), std::string::npos) << rels;
  EXPECT_TRUE(Part(output, "/Metadata/Job_PT_1.xml") == ReadFile(ticket));
}

// Page 2 of the sample uses /Resources/Shared.dict without a relationship
// naming it: renderers read the part from the package, so every filter must
// carry it into its output with its content type.
TEST(Xpsfilter, AnUndeclaredResourceTravelsThroughEveryFilter) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  const fs::path input = dir / "undeclared.xps";
  std::string rels = Part(Sample("sample.xps"), "/Documents/1/Pages/_rels/2.fpage.rels");
  const size_t declared = rels.find("<Relationship Id=\"R3\"");
  ASSERT_NE(declared, std::string::npos) << rels;
  rels.erase(declared, rels.find("/>", declared) + 2 - declared);
  ASSERT_EQ(rels.find("Shared.dict"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(MakeVariant(input, {{}, {{"Documents/1/Pages/_rels/2.fpage.rels", rels}}}));
  const std::string dictionary = Part(Sample("sample.xps"), "/Resources/Shared.dict");
  for (const char* filter : {"layout", "prep", "finish", "order"}) {
    SCOPED_TRACE(filter);
    if (!fs::exists(FilterLibrary((std::string("page") + filter).c_str()))) continue;
    const fs::path output = dir / (std::string(filter) + ".xps");
    Outcome run = Execute("-q --filters " + std::string(filter) + " " + Quote(input) + " -o " + Quote(output));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Part(output, "/Resources/Shared.dict"), dictionary);
    const std::string types = Part(output, "/[Content_Types].xml");
    EXPECT_NE(types.find("ContentType=\"application/vnd.ms-package.xps-resourcedictionary+xml\""), std::string::npos)
        << types;
    if (HaveTool("mutool")) {
      Outcome draw{};
      const std::string command = "mutool draw -q -r 20 -o " + Quote(dir / "page%d.png") + " " + Quote(output) + " 2>&1";
      FILE* pipe = ::popen(command.c_str(), "r");
      ASSERT_NE(pipe, nullptr);
      char buffer[4096];
      size_t got;
      while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) draw.output.append(buffer, got);
      EXPECT_EQ(::pclose(pipe), 0);
      EXPECT_EQ(draw.output.find("error"), std::string::npos) << "mutool: " << draw.output;
    }
  }
}

// What the command prints on stderr alone, and its status.
Outcome ExecuteErrors(const std::string& arguments) {
  Outcome run;
  std::string command = Quote(XpsfilterProgram()) + " " + arguments + " 2>&1 >/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, got);
  int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// Markup the parser cannot decode, in a page a filter parses and in a part
// the package reader parses: the job fails with exactly one line on stderr,
// naming the part and the parser's reason, and nothing of the parser's own.
TEST(Xpsfilter, AFailingJobPrintsOneLineNamingThePartAndTheReason) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  if (!fs::exists(FilterLibrary("pagelayout"))) GTEST_SKIP() << "pagelayout is not built";
  TempDir dir;
  const fs::path ticket = dir / "nup.xml";
  WriteBytes(ticket,
            "<psf:PrintTicket version=\"1\" "
            "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
            "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
            "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><psf:Option><psf:ScoredProperty "
            "name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">4</psf:Value></psf:ScoredProperty>"
            "</psf:Option></psf:Feature></psf:PrintTicket>");
  const std::string page = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"96\" Height=\"96\" "
                           "xml:lang=\"en-US\"><Path Data=\"M 0,0 L 9,9\" Stroke=\"#FF000000\" Name=\"\x81\xFF\xFD\"/>"
                           "</FixedPage>";
  const std::string declared = "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n" + page;
  const std::string document = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
                               "<PageContent Source=\"Pages/1.fpage\"/>\xFF\xFE</FixedDocument>";
  struct Row {
    const char* name;
    const char* part;
    std::string bytes;
    int status;
    const char* reason;
  };
  const Row rows[] = {
      {"page, bytes that are not UTF-8", "Documents/2/Pages/1.fpage", page, 4, "not proper UTF-8"},
      {"page, bytes its declared encoding cannot convert", "Documents/2/Pages/1.fpage", declared, 4,
       "input conversion failed"},
      {"document, bytes that are not UTF-8", "Documents/1/FixedDocument.fdoc", document, 3, "not proper UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path input = dir / "bad.xps";
    ASSERT_NO_FATAL_FAILURE(MakeVariant(input, {{}, {{row.part, row.bytes}}}));
    Outcome run = ExecuteErrors("--filters layout --ticket " + Quote(ticket) + " " + Quote(input) + " -o " +
                                Quote(dir / "out.xps"));
    EXPECT_EQ(run.status, row.status);
    ASSERT_FALSE(run.output.empty());
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
    EXPECT_EQ(run.output.rfind("xpsfilter: ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(std::string("/") + row.part), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(row.reason), std::string::npos) << run.output;
  }
  // A job that succeeds prints nothing.
  Outcome good = ExecuteErrors("--filters layout --ticket " + Quote(ticket) + " " + Quote(Sample("sample.xps")) +
                               " -o " + Quote(dir / "out.xps"));
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.output, "");
}

// A page may hold one FixedPage.Resources. Every filter that rewrites page
// markup refuses a second one, naming the page, rather than write a page
// whose second dictionary no renderer would use.
TEST(Xpsfilter, APageWithTwoResourceDictionariesIsRefusedByEveryRewriter) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  if (!FiltersBuilt(PassThroughFilters())) GTEST_SKIP() << "the filter libraries are not built in " << BuildDir();
  TempDir dir;
  const std::string page =
      "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"96\" Height=\"96\" "
      "xml:lang=\"en-US\"><FixedPage.Resources><ResourceDictionary/></FixedPage.Resources>"
      "<Path Data=\"M 0,0 L 9,9\" Stroke=\"#FF000000\"/>"
      "<FixedPage.Resources><ResourceDictionary/></FixedPage.Resources></FixedPage>";
  const fs::path input = dir / "two.xps";
  ASSERT_NO_FATAL_FAILURE(MakeVariant(input, {{}, {{"Documents/2/Pages/1.fpage", page}}}));
  const fs::path tickets = SourceDir() / "examples" / "tickets";
  struct Row {
    const char* filter;
    const char* ticket;
  };
  const Row rows[] = {{"layout", "nup-4.xml"}, {"prep", "watermark.xml"}, {"finish", "mirror.xml"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filter);
    const fs::path output = dir / "out.xps";
    Outcome run = ExecuteErrors(std::string("--filters ") + row.filter + " --ticket " +
                                Quote(tickets / row.ticket) + " " + Quote(input) + " -o " + Quote(output));
    EXPECT_NE(run.status, 0);
    EXPECT_FALSE(fs::exists(output));
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
    EXPECT_NE(run.output.find("more than one FixedPage.Resources"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("/Documents/2/Pages/1.fpage"), std::string::npos) << run.output;
  }
}

TEST(Xpsfilter, UsageErrorsAndHelp) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  const fs::path standard = BuildDir() / "printers" / "standard";
  struct Row {
    std::string arguments;
    int status;
    std::string message;
  };
  const Row rows[] = {
      {"", 2, "give exactly one input file"},
      {"in.xps", 2, "no output file"},
      {"in.xps -o", 2, "-o needs a file name"},
      {"--frobnicate in.xps -o out.xps", 2, "unknown option --frobnicate"},
      {"--filters layout,colour in.xps -o out.xps", 2, "unknown filter \"colour\""},
      {"--filters rip,layout in.xps -o out.xps", 2, "rip filter can only be the last"},
      // Each filter once, every name between commas counted.
      {"--filters finish,finish in.xps -o out.xps", 2, "--filters names finish twice: each filter runs once"},
      {"--filters layout,prep,layout in.xps -o out.xps", 2, "--filters names layout twice"},
      {"--filters layout, in.xps -o out.xps", 2, "--filters layout, has an empty filter name"},
      {"--filters ,layout in.xps -o out.xps", 2, "--filters ,layout has an empty filter name"},
      {"--filters layout,,prep in.xps -o out.xps", 2, "--filters layout,,prep has an empty filter name"},
      // The output given as a second input.
      {"in.xps out.xps", 2, "give exactly one input file: the output goes after -o (xpsfilter in.xps -o out.xps)"},
      // A number a filter could only call no whole number.
      {"--set PrintJobId=99999999999 in.xps -o out.xps", 2,
       "--set PrintJobId=99999999999: a whole number must fit 32 bits (-2147483648 to 2147483647)"},
      {"--set =1 in.xps -o out.xps", 2, "--set needs KEY=VALUE"},
      {"in.xps -o a.xps -o b.xps", 2, "give -o only once"},
      {"in.xps -o ''", 2, "-o needs a file name"},
      // An empty value (an unset variable) is refused, not taken as none.
      {"--printer '' in.xps -o out.xps", 2, "--printer needs a folder"},
      {"--printer= in.xps -o out.xps", 2, "--printer needs a folder"},
      {"--ticket '' in.xps -o out.xps", 2, "--ticket needs a file"},
      {"--ticket= in.xps -o out.xps", 2, "--ticket needs a file"},
      {"--set '' in.xps -o out.xps", 2, "--set needs KEY=VALUE"},
      {"--set= in.xps -o out.xps", 2, "--set needs KEY=VALUE"},
      // -oFILE is -o FILE: the job goes on to its input.
      {"/nonexistent/in.xps -o/tmp/out.xps", 3, "cannot open /nonexistent/in.xps"},
      {"--printer /nonexistent/profile in.xps -o out.xps", 6, "cannot read /nonexistent/profile/printer.ini"},
      // The profile's file for its folder.
      {"--printer " + Quote(standard / "printer.ini") + " in.xps -o out.xps", 6,
       "printer profile: " + (standard / "printer.ini").string() +
           " is a file: a profile is the folder that holds printer.ini (" + standard.string() + ")\n"},
      {"--ticket /nonexistent/ticket.xml in.xps -o out.xps", 6, "cannot read the ticket /nonexistent/ticket.xml"},
      {"--ticket / in.xps -o out.xps", 6, "cannot read the ticket /: it is a folder"},
      {"--ticket /dev/null in.xps -o out.xps", 6, "the ticket /dev/null is empty"},
      // A value after "=", and "--" before an input that looks like an option.
      {"--printer=/nonexistent/profile in.xps --output=out.xps", 6, "cannot read /nonexistent/profile/printer.ini"},
      {"--quiet=yes in.xps -o out.xps", 2, "--quiet takes no value"},
      {"-o out.xps -- --in.xps", 3, "--in.xps"},
      {"-o out.xps -- in.xps --more.xps", 2, "give exactly one input file"},
  };
  for (const Row& row : rows) {
    Outcome run = Execute(row.arguments);
    EXPECT_EQ(run.status, row.status) << row.arguments << ": " << run.output;
    EXPECT_NE(run.output.find(row.message), std::string::npos) << row.arguments << ": " << run.output;
  }
  Outcome help = Execute("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--printer", "--ticket", "--filters", "--set", "--output", "--quiet", "--help", "--version",
                             "no warnings", "128 + the signal"})
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  Outcome version = Execute("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output.rfind("xpsfilter ", 0), 0u) << version.output;
  EXPECT_EQ(Lines(version.output), 1u) << version.output;
}

}  // namespace

namespace {

using namespace testsupport;

// A ticket xpsfilter cannot use stops the job with one line naming the file
// and the reason, exit status 6 and no output. XPS_TRACE=all makes every
// filter library that loads say so: the one line shows that none did.
TEST(Xpsfilter, AnUnusableTicketStopsTheJobBeforeAnyFilterRuns) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  const std::string psf = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";
  struct Row {
    const char* name;
    std::string ticket;
    const char* reason;
  };
  const Row rows[] = {
      {"mismatched tags", "<psf:PrintTicket xmlns:psf=\"" + psf + "\">\n<psf:Feature></psf:PrintTicket>",
       "not well-formed XML (line 2: Opening and ending tag mismatch"},
      {"truncated", "<psf:PrintTicket xmlns:psf=\"" + psf + "\"><psf:Fea", "not well-formed XML (line 1:"},
      {"bytes, not markup", std::string("\xff\xfe\0garbage", 10), "not well-formed XML"},
      {"another root", "<?xml version=\"1.0\"?><Job/>", "not a print ticket: its root element is <Job>"},
      {"PrintTicket without its namespace", "<PrintTicket version=\"1\"/>", "not a print ticket"},
      {"external entity", "<!DOCTYPE t [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><psf:PrintTicket xmlns:psf=\"" +
                              psf + "\">&e;</psf:PrintTicket>",
       "holds a document type declaration"},
      {"plain document type", "<!DOCTYPE psf:PrintTicket><psf:PrintTicket xmlns:psf=\"" + psf + "\"/>",
       "holds a document type declaration"},
  };
  TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path ticket = dir / "bad ticket.xml";
    WriteBytes(ticket, row.ticket);
    const fs::path output = dir / "out.xps";
    Outcome run = Execute("--ticket " + Quote(ticket) + " " + Quote(Sample("sample.xps")) + " -o " + Quote(output),
                          "XPS_TRACE=all");
    EXPECT_EQ(run.status, 6) << run.output;
    EXPECT_EQ(Lines(run.output), 1u) << run.output;
    EXPECT_EQ(run.output.rfind("xpsfilter: the ticket " + ticket.string() + " cannot be used: ", 0), 0u) << run.output;
    EXPECT_NE(run.output.find(row.reason), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(output));
  }
}

// --set of a key that no filter reads warns once, on one line, unless -q;
// the keys filters read pass silently.
TEST(Xpsfilter, SettingAKeyNoFilterReadsWarns) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  const std::string job = Quote(Sample("sample.xps")) + " -o " + Quote(dir / "out.xps");
  Outcome run = Execute("--set LandscapeRotation=90 --set landscaperotation=90 --set DataTimeID=1,2,3,4,5 " + job);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output,
            "xpsfilter: warning: no filter reads the property-bag key \"landscaperotation\" "
            "(--set landscaperotation=90); the keys are listed in docs/printer-profile.md "
            "(in share/doc/xpsfilter when installed)\n");
  run = Execute("--set Frobnicate=1 -q " + job);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
}

// What the filters leave undone while the job goes on is one warning line
// each, naming the filter, each kind once a job whatever the pages or
// filters that meet it; -q silences them with the rest.
TEST(Xpsfilter, WhatTheFiltersLeaveUndoneIsOneWarningLineAKind) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  if (!FiltersBuilt(PassThroughFilters())) GTEST_SKIP() << "the filter libraries are not built in " << BuildDir();
  TempDir dir;
  const std::string nup = ReadFile(SourceDir() / "examples" / "tickets" / "nup-4.xml");
  auto pagesPerSheet = [&](int pages) {
    std::string ticket = nup;
    const std::string four = "xsd:integer\">4<";
    ticket.replace(ticket.find(four), four.size(), "xsd:integer\">" + std::to_string(pages) + "<");
    const fs::path path = dir / ("nup-" + std::to_string(pages) + ".xml");
    WriteBytes(path, ticket);
    return "--ticket " + Quote(path);
  };
  const std::string notOffered = " pages per sheet are not offered (2, 4, 9, 16 or 25 are): the pages are printed one "
                                 "per sheet\n";
  const std::string rotation = "xpsfilter: warning from pagelayout: the property-bag value LandscapeRotation \"abc\" is "
                               "not a whole number: the default is kept\n";
  struct Row {
    std::string options;
    std::string warnings;
  };
  const Row rows[] = {
      {pagesPerSheet(3), "xpsfilter: warning from pagelayout: 3" + notOffered},
      {pagesPerSheet(6), "xpsfilter: warning from pagelayout: 6" + notOffered},
      {pagesPerSheet(100), "xpsfilter: warning from pagelayout: 100" + notOffered},
      {pagesPerSheet(9), ""},
      {"--set LandscapeRotation=abc", rotation},
      // Every filter reads the job's number: one line.
      {"--set PrintJobId=first", "xpsfilter: warning from pagelayout: the property-bag value PrintJobId \"first\" is not "
                                 "a whole number: the default is kept\n"},
      {"-q --set LandscapeRotation=abc " + pagesPerSheet(3), ""},
      {"--quiet --set LandscapeRotation=abc --set Unread=1", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options);
    // pages6: six pages, so a kind met on every sheet is still one line;
    // A4 pages on the standard printer's A4, so no page is cut.
    Outcome run = ExecuteErrors("--printer " + Quote(BuildDir() / "printers" / "standard") + " " + row.options + " " +
                                Quote(Sample("pages6.xps")) + " -o " + Quote(dir / "out.xps"));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, row.warnings);
    EXPECT_TRUE(fs::exists(dir / "out.xps"));
  }
  // With the rip filter last, its own reading of the bag says so too.
  if (fs::exists(FilterLibrary("pagerip"))) {
    Outcome run = ExecuteErrors("--printer " + Quote(BuildDir() / "printers" / "standard") +
                                " --filters layout,rip --set LandscapeRotation=abc --set OutputPlanes=x " +
                                Quote(Sample("sample.xps")) + " -o " + Quote(dir / "out.prn"));
    EXPECT_EQ(run.status, 0);
    // The two filters start at the same time: either line may come first,
    // and the warning both give is told once, by either.
    EXPECT_EQ(Lines(run.output), 2u) << run.output;
    EXPECT_NE(run.output.find(rotation.substr(rotation.find(": the "))), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("xpsfilter: warning from pagerip: the property-bag value OutputPlanes \"x\" is not a "
                              "whole number: the default is kept\n"),
              std::string::npos)
        << run.output;
  }
}

// -o naming a file the job reads (the input, the ticket, the printer
// profile's printer.ini, a file it names), under any spelling, is refused
// before anything is read or written, with one line and exit status 2; the
// file stays as it was.
TEST(Xpsfilter, TheOutputCannotBeAFileTheJobReads) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  fs::create_directories(dir / "sub");
  const fs::path input = dir / "job.xps";
  fs::copy_file(Sample("sample.xps"), input);
  fs::create_symlink(input, dir / "link.xps");
  const fs::path ticket = dir / "ticket.xml";
  fs::copy_file(SourceDir() / "examples" / "tickets" / "nup-4.xml", ticket);
  fs::create_symlink(ticket, dir / "ticket-link.xml");
  const fs::path profile = dir / "printer";
  fs::create_directories(profile / "driver" / "3");
  fs::copy_file(SourceDir() / "examples" / "printers" / "standard" / "default-ticket.xml", profile / "default.xml");
  WriteBytes(profile / "driver" / "3" / "ui.so", "driver");
  WriteBytes(profile / "driver" / "3" / "names.so", "names");
  WriteBytes(profile / "printer.ini", "[Printer]\nName=P\nDriverDirectory=driver\nConfigFile=ui.so\n"
                                      "DefaultTicket=default.xml\n[PropertyBag]\nLangDllName64=names.so\n");
  const std::string job = "--printer " + Quote(profile) + " --ticket " + Quote(ticket) + " " + Quote(input) + " -o ";
  struct Row {
    fs::path output;
    std::string what;
  };
  const Row rows[] = {
      {input, "the input file"},
      {dir / "sub" / ".." / "job.xps", "the input file"},
      {dir / "link.xps", "the input file"},
      {ticket, "the ticket"},
      {dir / "ticket-link.xml", "the ticket"},
      {profile / "printer.ini", "the printer profile's file " + (profile / "printer.ini").string()},
      {profile / "default.xml", "the printer profile's file " + (profile / "default.xml").string()},
      {profile / "driver" / "3" / "ui.so", "the printer driver's file " + (profile / "driver" / "3" / "ui.so").string()},
      {profile / "driver" / "3" / "names.so",
       "the printer driver's file " + (profile / "driver" / "3" / "names.so").string()},
  };
  std::vector<std::pair<fs::path, std::string>> files;
  for (const fs::path& file : {input, ticket, profile / "printer.ini", profile / "default.xml",
                               profile / "driver" / "3" / "ui.so", profile / "driver" / "3" / "names.so"}) {
    files.emplace_back(file, ReadFile(file));
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    Outcome run = Execute(job + Quote(row.output));
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_EQ(run.output, "xpsfilter: the output " + row.output.string() + " is " + row.what +
                              ": choose another output\n");
  }
  for (const auto& [file, bytes] : files) EXPECT_TRUE(ReadFile(file) == bytes) << file;
}

// A missing output folder, or an output that is a folder, fails before any
// filter runs (one line with XPS_TRACE=all), with exit status 5.
TEST(Xpsfilter, TheOutputFolderIsCheckedBeforeTheJobRuns) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  struct Row {
    fs::path output;
    std::string message;
  };
  const Row rows[] = {
      {dir / "missing" / "out.xps", "cannot write to the folder " + (dir / "missing").string() + " of the output: "},
      {dir.path(), "the output " + dir.path().string() + " is a folder"},
  };
  for (const Row& row : rows) {
    Outcome run = Execute(Quote(Sample("sample.xps")) + " -o " + Quote(row.output), "XPS_TRACE=all");
    EXPECT_EQ(run.status, 5) << run.output;
    EXPECT_EQ(Lines(run.output), 1u) << run.output;
    EXPECT_NE(run.output.find(row.message), std::string::npos) << run.output;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// SIGINT, SIGTERM or SIGHUP while the filters run or while the output is
// written: nothing is left in the output's folder (no output, no temporary
// file of the writer) and the job ends by that signal, as its parent sees it
// (a shell then stops its loop).
TEST(Xpsfilter, AStopSignalLeavesNoFileBehind) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  struct Row {
    int signal;
    bool duringWrite;  // else while the filters run
  };
  for (const Row row : {Row{SIGINT, false}, Row{SIGTERM, true}, Row{SIGHUP, true}}) {
    SCOPED_TRACE(row.signal);
    // The writer's file appears only when the output is written, shortly
    // before the job ends: on a busy machine the job may finish before the
    // signal lands. Such a run must have published a whole output and left
    // nothing else; the row is tried again until the signal comes first.
    bool stopped = false;
    for (int attempt = 0; attempt < 8 && !stopped; ++attempt) {
      TempDir dir;
      const fs::path output = dir / "big.xps";
      xpsfilter_tests::HeldJobOptions held;
      held.arguments = xpsfilter_tests::PosterJob(output);
      held.watched = dir.path();
      held.mark = ".big.xps.xpsfilter-";
      // The job's work folder appears beside the output before the filters
      // run; the writer's file appears in it when the output is written.
      if (row.duringWrite) {
        held.ready = [](pid_t, const fs::path& folder) {
          std::error_code ec;
          return !fs::is_empty(folder, ec);
        };
      }
      const xpsfilter_tests::HeldJob job = xpsfilter_tests::StartHeldJob(held);
      if (job.pid == 0) continue;  // the job ended before it could be held
      ASSERT_EQ(::kill(job.pid, row.signal), 0);
      const int raw = xpsfilter_tests::ResumeAndWait(job.pid);
      std::vector<std::string> left;
      for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().string());
      if (fs::exists(output)) {
        // Published before the signal: the output alone, whole.
        EXPECT_EQ(left.size(), 1u) << left.back();
        EXPECT_TRUE(IsZip(output));
        continue;
      }
      stopped = true;
      EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == row.signal) << "ended with " << raw;
      EXPECT_TRUE(left.empty()) << left.front();
    }
    EXPECT_TRUE(stopped) << "the job always ended before the signal";
  }
}

// A stop signal the job was started with ignored (nohup, a background job
// of a shell without job control) stays ignored: the job goes on and writes
// its output.
TEST(Xpsfilter, AStopSignalIgnoredAtTheStartStaysIgnored) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  for (const int signal : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    const fs::path output = dir / "big.xps";
    xpsfilter_tests::HeldJobOptions held;
    held.arguments = xpsfilter_tests::PosterJob(output);
    held.watched = dir.path();
    held.mark = ".big.xps.xpsfilter-";
    held.ignored = {signal};
    held.setUp = [&] {
      std::error_code ec;
      fs::remove(output, ec);
    };
    const xpsfilter_tests::HeldJob job = xpsfilter_tests::StartHeldJob(held);
    ASSERT_NE(job.pid, 0) << "the job always ended before it could be held";
    ASSERT_EQ(::kill(job.pid, signal), 0);
    const int raw = xpsfilter_tests::ResumeAndWait(job.pid);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "ended with " << raw;
    EXPECT_TRUE(IsZip(output));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

// On a terminal (here the pseudo-terminal of `script`) the progress line
// counts the input's pages read against the input's page count, and the last
// line the sheets written, in the singular for one.
TEST(Xpsfilter, ProgressCountsTheInputPagesReadOnATerminal) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  if (!HaveTool("script")) GTEST_SKIP() << "script (util-linux) is not installed";
  TempDir dir;
  // The sample's second document alone: one page.
  const fs::path onePage = dir / "one-page.xps";
  MakeVariant(onePage, {{}, {{"FixedDocumentSequence.fdseq",
                              "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
                              "<DocumentReference Source=\"/Documents/2/FixedDocument.fdoc\"/>"
                              "</FixedDocumentSequence>"}}});
  const fs::path nup4 = SourceDir() / "examples" / "tickets" / "nup-4.xml";
  // A warning met while pages are read goes on a line of its own.
  std::string nup3 = ReadFile(nup4);
  nup3.replace(nup3.find("xsd:integer\">4<"), 15, "xsd:integer\">3<");
  WriteBytes(dir / "nup-3.xml", nup3);
  struct Row {
    fs::path input;
    std::string options;
    const char* last;   // the progress line at its end
    const char* wrote;  // what the last line says was written
    const char* warning = nullptr;
  };
  const Row rows[] = {
      {Sample("sample.xps"), "--ticket " + Quote(nup4), "3 of 3 input pages read", "(1 sheet)"},
      {Sample("pages6.xps"), "", "6 of 6 input pages read", "(6 sheets)"},
      {onePage, "", "1 of 1 input page read", "(1 sheet)"},
      {Sample("pages6.xps"), "--ticket " + Quote(dir / "nup-3.xml"), "6 of 6 input pages read", "(6 sheets)",
       "\r\nxpsfilter: warning from pagelayout: 3 pages per sheet are not offered"},
  };
  for (const Row& row : rows) {
    const fs::path output = dir / "out.xps";
    const fs::path log = dir / "terminal.txt";
    const std::string command = Quote(XpsfilterProgram()) + " " + row.options + " " + Quote(row.input) + " -o " +
                                Quote(output);
    ASSERT_EQ(QuietExitStatus("script -qec " + Quote(command) + " " + Quote(log)), 0) << ReadFile(log);
    const std::string terminal = ReadFile(log);
    EXPECT_NE(terminal.find(std::string("xpsfilter: ") + row.last + "\r\n"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("xpsfilter: wrote " + output.string() + " " + row.wrote), std::string::npos) << terminal;
    if (row.warning != nullptr) {
      EXPECT_NE(terminal.find(row.warning), std::string::npos) << terminal;
    }
  }
}

// A printer profile whose default ticket is no print ticket stops the job as
// a broken --ticket does: exit status 6, one line naming the profile's file
// and the ticket's, no output.
TEST(Xpsfilter, AProfileWhoseDefaultTicketIsNoTicketStopsTheJob) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  WriteBytes(dir / "printer.ini", "[Printer]\nName=Broken Ticket Printer\nDefaultTicket=ticket.xml\n");
  WriteBytes(dir / "ticket.xml", "<psf:PrintTicket");
  fs::path output = dir / "out.xps";
  Outcome run = Execute("--printer " + Quote(dir.path()) + " " + Quote(Sample("sample.xps")) + " -o " + Quote(output),
                        "XPS_TRACE=all");
  EXPECT_EQ(run.status, 6) << run.output;
  EXPECT_EQ(Lines(run.output), 1u) << run.output;
  EXPECT_EQ(run.output.rfind("xpsfilter: printer profile " + (dir / "printer.ini").string() + ", line 3: DefaultTicket " +
                                 (dir / "ticket.xml").string() + " cannot be used: it is not well-formed XML (line 1: ",
                             0),
            0u)
      << run.output;
  EXPECT_FALSE(fs::exists(output));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// A filter that fails says which, with its HRESULT and its own reason: a page
// nested too deep is named with the parser's limit, by the layout filter
// that rewrites it and by the rip filter, whose converter reads the page's
// font and image through callbacks before it meets the nesting.
TEST(Xpsfilter, AFilterFailureNamesTheFilterThePageAndTheReason) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  std::string page = Part(Sample("sample.xps"), "/Documents/1/Pages/1.fpage");
  std::string nested;
  for (int i = 0; i < 300; ++i) nested += "<Canvas>";
  for (int i = 0; i < 300; ++i) nested += "</Canvas>";
  page.insert(page.rfind("</FixedPage>"), nested);
  const fs::path input = dir / "deep.xps";
  ASSERT_NO_FATAL_FAILURE(MakeVariant(input, {{}, {{"Documents/1/Pages/1.fpage", page}}}));
  const fs::path printer = BuildDir() / "printers" / "standard";
  struct Row {
    const char* filter;
    std::string options;
    const char* output;
  };
  const Row rows[] = {
      {"pagelayout", "--filters layout --ticket " + Quote(SourceDir() / "examples" / "tickets" / "nup-4.xml"), "out.xps"},
      {"pagerip", "--printer " + Quote(printer) + " --filters rip", "out.prn"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filter);
    if (!fs::exists(FilterLibrary(row.filter))) continue;
    Outcome run = Execute(row.options + " " + Quote(input) + " -o " + Quote(dir / row.output));
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_EQ(run.output, std::string("xpsfilter: filter ") + row.filter +
                              " failed with HRESULT 0x80004005: /Documents/1/Pages/1.fpage: line 26: elements are "
                              "nested deeper than 256 levels\n");
    EXPECT_FALSE(fs::exists(dir / row.output));
  }
}

}  // namespace

namespace {

using namespace testsupport;

// The text of every page's Glyphs, page after page: the header/footer
// draws each character as a Glyphs of its own, one after the other.
std::string PageText(const fs::path& xps) {
  std::string text;
  int error = 0;
  zip_t* zip = zip_open(xps.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) return text;
  const std::regex glyphs("UnicodeString=\"([^\"]*)\"");
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    const std::string name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
    if (!name.ends_with(".fpage")) continue;
    const std::string page = Part(xps, ("/" + name).c_str());
    for (std::sregex_iterator it(page.begin(), page.end(), glyphs), end; it != end; ++it) text += (*it)[1];
    text += "\n";
  }
  zip_discard(zip);
  return text;
}

// The header/footer recipe stamps the job's submission time, in local time,
// and its user: without --printer the job is submitted now by the user
// running the command; on both other example printers, which share the
// standard example's driver, likewise; a profile's submission time counts
// without a document name, with the offset in force at that moment (July in
// Berlin is UTC+2 whatever the date today).
TEST(Xpsfilter, TheFooterStampsTheSubmissionTimeAndTheUser) {
  if (!fs::exists(XpsfilterProgram()) || !fs::exists(FilterLibrary("pageprep"))) {
    GTEST_SKIP() << "xpsfilter is not built";
  }
  TempDir dir;
  const fs::path printers = BuildDir() / "printers";
  WriteBytes(dir / "printer.ini", "[Printer]\nName=Berlin\nDriverDirectory=" + (printers / "standard" / "driver").string() +
                                      "\nConfigFile=lang64.so\n[PropertyBag]\nDataTimeID=1000,1010,1020,1040,1050\n"
                                      "[Job]\nUserName=carol\nSubmitted=2026-07-14T09:26:53Z\n");
  auto today = [] { return testsupport::TodayAsTheFooterWritesIt() + " "; };
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  const std::string me = user->pw_name;
  struct Row {
    std::string printer;
    std::string environment;
    std::string footer;  // "" for today's date and this user
  };
  const Row rows[] = {
      {"", "", ""},
      {(printers / "full-bleed").string(), "", ""},
      {(printers / "no-imageable-size").string(), "", ""},
      {dir.path().string(), "TZ=CET-1CEST,M3.5.0,M10.5.0/3", "Tuesday, July 14, 2026 11:26 AM carol"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.printer);
    const std::string before = today();
    const fs::path output = dir / "out.xps";
    Outcome run = Execute("-q " + (row.printer.empty() ? std::string() : "--printer " + Quote(row.printer)) +
                              " --ticket " + Quote(SourceDir() / "examples" / "tickets" / "header-footer.xml") + " " +
                              Quote(Sample("sample.xps")) + " -o " + Quote(output),
                          row.environment);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string text = PageText(output);
    size_t footers = 0;
    if (!row.footer.empty()) {
      for (size_t at = text.find(row.footer); at != std::string::npos; at = text.find(row.footer, at + 1)) ++footers;
    } else {
      // "Sunday, December 13, 2026 9:05 AM alice"; the day may turn meanwhile.
      const std::regex footer("(" + before + "|" + today() + ")[0-9]+:[0-9]{2} [AP]M " + me + "\n");
      for (std::sregex_iterator it(text.begin(), text.end(), footer), end; it != end; ++it) ++footers;
    }
    EXPECT_EQ(footers, 3u) << "one on each of the sample's three pages:\n" << text;
  }
}

}  // namespace
