// Hostile sizes, end to end through xpsfilter: a page element too wide for
// the parser's pairwise check of attribute names, and a print ticket of
// 60 MiB, are refused on every road they can take, at once and with one
// line, without the memory such a job would cost.
#include <sys/resource.h>
#include <sys/wait.h>
#include <zip.h>

#include <chrono>
#include <cstdio>

#include <pipeline/package.h>
#include <testsupport/package_test_util.h>

namespace {

using namespace testsupport;

struct Outcome {
  int status = -1;
  std::string errors;
  std::chrono::steady_clock::duration time{};
};

// Runs xpsfilter in `folder`; its standard error.
Outcome Xpsfilter(const fs::path& folder, const std::string& arguments) {
  Outcome run;
  const std::string command =
      "cd " + Quote(folder) + " && " + Quote(XpsfilterProgram()) + " " + arguments + " 2>&1 >/dev/null";
  const auto start = std::chrono::steady_clock::now();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.errors.append(buffer, got);
  const int raw = ::pclose(pipe);
  run.time = std::chrono::steady_clock::now() - start;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// The largest resident size any program this test ran has had.
long PeakChildKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

// A copy of the sample with the entries `put` (ZIP name, bytes) replaced.
void SampleWith(const fs::path& path, const std::vector<std::pair<const char*, std::string>>& put) {
  fs::copy_file(Sample("sample.xps"), path, fs::copy_options::overwrite_existing);
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), 0, &error);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, bytes] : put) {
    ASSERT_GE(zip_file_add(zip, name, zip_source_buffer(zip, bytes.data(), bytes.size(), 0), ZIP_FL_OVERWRITE), 0)
        << name;
  }
  ASSERT_EQ(zip_close(zip), 0);
}

void ExpectOneLine(const Outcome& run, int status, const std::string& text) {
  EXPECT_EQ(run.status, status) << run.errors;
  EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << run.errors;
  EXPECT_NE(run.errors.find(text), std::string::npos) << run.errors;
  // Without the bounds each of these runs takes from 10 seconds to minutes.
  EXPECT_LT(run.time, std::chrono::seconds(10));
}

// Every filter that parses the page refuses an element with 200,000
// attributes (the parser alone would take half a minute), and so does the
// default chain, naming the page; a ticket's element of 120,000 attributes
// is refused by the first filter that loads the ticket, naming the ticket,
// and a --ticket file with one when the command reads it.
TEST(HostileSizes, AWideElementIsRefusedByEveryFilterThatParsesIt) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  std::string attributes;
  for (int i = 0; i < 200000; ++i) attributes += " a" + std::to_string(i) + "=\"0\"";
  const std::string page = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"96\" Height=\"96\" "
                           "xml:lang=\"en-US\"><Path Data=\"M 0,0 L 9,9\"" + attributes + "/></FixedPage>";
  const fs::path widePage = dir / "page.xps";
  ASSERT_NO_FATAL_FAILURE(SampleWith(widePage, {{"Documents/1/Pages/1.fpage", page}}));
  // Short names keep the ticket below the size bound.
  attributes.clear();
  for (int i = 0; i < 120000; ++i) {
    std::string name;
    for (int n = i; n > 0 || name.empty(); n /= 26) name += static_cast<char>('a' + n % 26);
    attributes += " " + name + "=\"\"";
  }
  const std::string ticket =
      "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
      "version=\"1\"><psf:Feature name=\"psf:F\"" + attributes + "/></psf:PrintTicket>";
  ASSERT_LT(ticket.size(), pipeline::kMaxPrintTicketSize);
  const fs::path wideTicket = dir / "ticket.xps";
  ASSERT_NO_FATAL_FAILURE(SampleWith(wideTicket, {{"Documents/1/Metadata/Page1_PT.xml", ticket}}));
  WriteBytes(dir / "ticket.xml", ticket);
  const fs::path sample = Sample("sample.xps");
  const std::string pageRefused = "/Documents/1/Pages/1.fpage: element \"Path\" has more than 10000 attributes";
  const fs::path tickets = SourceDir() / "examples" / "tickets";
  const std::string ticketRefused = "element \"psf:Feature\" has more than 10000 attributes";
  struct Row {
    const fs::path& input;
    std::string options;  // the filters and a ticket that makes them rewrite pages
    int status;
    std::string message;
  };
  const auto recipe = [&](const char* name) { return "--ticket " + Quote(tickets / name) + " "; };
  const Row rows[] = {
      {widePage, "--filters layout " + recipe("nup-4.xml"), 4, pageRefused},
      {widePage, "--filters prep " + recipe("watermark.xml"), 4, pageRefused},
      {widePage, "--filters finish " + recipe("mirror.xml"), 4, pageRefused},
      {widePage, "--filters order " + recipe("booklet.xml"), 4, pageRefused},
      {widePage, "--filters rip ", 4, pageRefused},
      {widePage, recipe("nup-4.xml"), 4, pageRefused},
      {wideTicket, "", 4, "/Documents/1/Metadata/Page1_PT.xml: " + ticketRefused},
      {sample, "--ticket ticket.xml ", 6, "the ticket ticket.xml cannot be used: " + ticketRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input.filename().string() + ", " + (row.options.empty() ? "the default chain" : row.options));
    const fs::path output = dir / "out";
    const Outcome run = Xpsfilter(dir.path(), row.options + Quote(row.input) + " -o " + Quote(output));
    ExpectOneLine(run, row.status, row.message);
    EXPECT_FALSE(fs::exists(output));
  }
}

// A 60 MiB ticket is refused on every road a ticket takes into a job: the
// package's ticket of the sequence, a document or a page (when the package
// opens), the --ticket file and a printer profile's default ticket (when the
// command reads them), each with one line and in little memory.
TEST(HostileSizes, A60MiBTicketIsRefusedOnEveryRoad) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  const fs::path standard = BuildDir() / "printers" / "standard";
  if (!fs::exists(standard / "printer.ini")) GTEST_SKIP() << standard << " is not built";
  TempDir dir;
  std::string ticket =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<psf:PrintTicket "
      "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
      "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" version=\"1\">\n";
  for (int i = 0; ticket.size() < (60u << 20); ++i) {
    const std::string n = std::to_string(i);
    ticket += "<psf:Feature name=\"psk:F" + n + "\"><psf:Option name=\"psk:O" + n + "\"/></psf:Feature>\n";
  }
  ticket += "</psf:PrintTicket>\n";
  const std::string size = std::to_string(ticket.size()) + " bytes, more than the " +
                           std::to_string(pipeline::kMaxPrintTicketSize) + " a print ticket may have";
  const fs::path ticketFile = dir / "ticket.xml";
  WriteBytes(ticketFile, ticket);
  const fs::path printer = dir / "printer";
  fs::copy(standard, printer, fs::copy_options::recursive);
  WriteBytes(printer / "default-ticket.xml", ticket);

  struct Row {
    const char* what;
    const char* part;  // the package's ticket replaced, or NULL for the sample
    const char* options;
    int status;
    std::string message;
  };
  const Row rows[] = {
      {"the sequence's", "Metadata/Job_PT.xml", "", 3, "print ticket /Metadata/Job_PT.xml is " + size},
      {"a document's", "Documents/1/Metadata/Doc_PT.xml", "", 3,
       "print ticket /Documents/1/Metadata/Doc_PT.xml is " + size},
      {"a page's", "Documents/1/Metadata/Page1_PT.xml", "--filters layout,prep,finish,order,rip ", 3,
       "print ticket /Documents/1/Metadata/Page1_PT.xml is " + size},
      {"--ticket", nullptr, "--ticket ticket.xml ", 6, "the ticket ticket.xml cannot be used: it is " + size},
      {"the profile's default", nullptr, "--printer printer ", 6,
       "DefaultTicket printer/default-ticket.xml cannot be used: it is " + size},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::path input = Sample("sample.xps");
    if (row.part != nullptr) {
      input = dir / "job.xps";
      ASSERT_NO_FATAL_FAILURE(SampleWith(input, {{row.part, ticket}}));
    }
    const fs::path output = dir / "out";
    const Outcome run = Xpsfilter(dir.path(), row.options + Quote(input) + " -o " + Quote(output));
    ExpectOneLine(run, row.status, row.message);
    EXPECT_FALSE(fs::exists(output));
  }
  // The chain alone would take gigabytes.
  EXPECT_LT(PeakChildKilobytes(), 1L << 20);
}

}  // namespace
