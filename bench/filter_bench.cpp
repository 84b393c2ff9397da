// Filter benchmark on real page markup: a job of copies of the three pages of
// examples/gs-job.xps (a tool's dense Path markup, about 350 KB a page) run
// through a pass-through filter, the finisher mirroring every page and the
// layout filter imposing 4-up. The pass-through run's time is what reading
// and writing the package costs, so a filter's time over it is its
// rewrite; that rewrite is set against libxml2's SAX2 parse alone of the
// same page bytes, measured in the same run. Best of several rounds; each
// ratio is libxml2's rate over the rewrite's.
//
//   filter_bench [copies of the three pages, default 8] [rounds, default 15]
//
// At the default size a run takes about 20 ms, so one descheduled round
// moves its time by a fifth: the best of 15 rounds keeps the ratios steady.
//
// Build with -DCMAKE_BUILD_TYPE=Release for meaningful figures.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <libxml/parser.h>


#include "bench_support.h"
#include "pass_through_filter.h"

namespace {

namespace fs = std::filesystem;
using bench::CreatePassThrough;
using bench::SelfDir;

const char* const kTicketHead =
    "<psf:PrintTicket version=\"1\" "
    "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">";

const std::string kMirrorTicket = std::string(kTicketHead) +
                                  "<psf:Feature name=\"psk:PageMirrorImage\"><psf:Option "
                                  "name=\"psk:MirrorImageWidth\"/></psf:Feature></psf:PrintTicket>";

const std::string kFourUpTicket =
    std::string(kTicketHead) +
    "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><psf:Option><psf:ScoredProperty "
    "name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">4</psf:Value></psf:ScoredProperty>"
    "</psf:Option><psf:Feature name=\"psk:PresentationDirection\"><psf:Option name=\"psk:RightBottom\"/>"
    "</psf:Feature></psf:Feature></psf:PrintTicket>";

// Writes the job: the gs job's three pages repeated `copies` times. Returns
// the page markup, for libxml2 to parse.
std::vector<std::string> MakeJob(const fs::path& path, int copies) {
  std::vector<std::string> pages;
  if (!bench::MakeGsJob("filter_bench", path, copies, [&](const std::string& page) { pages.push_back(page); })) {
    std::exit(1);
  }
  return pages;
}

void NoStartElement(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                    const xmlChar**) {}
void NoEndElement(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void NoCharacters(void*, const xmlChar*, int) {}

double ParseWithLibxml2(const std::vector<std::string>& pages) {
  xmlSAXHandler handler{};
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = NoStartElement;
  handler.endElementNs = NoEndElement;
  handler.characters = NoCharacters;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& page : pages) {
    if (xmlSAXUserParseMemory(&handler, nullptr, page.data(), static_cast<int>(page.size())) != 0) std::exit(1);
  }
  return bench::Seconds(start);
}

double RunJob(const fs::path& job, const fs::path& output, const pipeline::ChainFilter& filter,
              const std::string& ticket) {
  pipeline::PrinterProfile profile = pipeline::DefaultPrinterProfile();
  StandinRegisterPrinter(profile.printer);
  double seconds = -1;
  std::string error;
  if (FAILED(bench::RunPackageChain(job, ticket.c_str(), {filter}, profile, output, &seconds, &error))) {
    std::fprintf(stderr, "filter_bench: %s: %s\n", filter.name.c_str(), error.c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int copies = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  const fs::path filters = SelfDir().parent_path() / "filters";
  const std::string finishPath = (filters / "pagefinish.so").string();
  const std::string layoutPath = (filters / "pagelayout.so").string();
  const pipeline::ChainFilter passThrough{"pass-through", {}, pipeline::CLSID_LayoutFilter, CreatePassThrough};
  const pipeline::ChainFilter finish{"pagefinish", std::u16string(finishPath.begin(), finishPath.end()),
                                     pipeline::CLSID_FinishFilter, {}};
  const pipeline::ChainFilter layout{"pagelayout", std::u16string(layoutPath.begin(), layoutPath.end()),
                                     pipeline::CLSID_LayoutFilter, {}};

  std::string pattern = (fs::temp_directory_path() / "filter-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path job = dir / "job.xps";
  const std::vector<std::string> pages = MakeJob(job, copies);
  double bytes = 0;
  for (const std::string& page : pages) bytes += static_cast<double>(page.size());
  const double mb = bytes / (1024.0 * 1024.0);

  double bestLibxml = 1e30, bestPass = 1e30, bestMirror = 1e30, bestFourUp = 1e30;
  for (int round = 0; round < rounds; ++round) {
    bestLibxml = std::min(bestLibxml, ParseWithLibxml2(pages));
    bestPass = std::min(bestPass, RunJob(job, dir / "out.xps", passThrough, kMirrorTicket));
    bestMirror = std::min(bestMirror, RunJob(job, dir / "out.xps", finish, kMirrorTicket));
    bestFourUp = std::min(bestFourUp, RunJob(job, dir / "out.xps", layout, kFourUpTicket));
  }
  fs::remove_all(dir);

  const double libxmlRate = mb / bestLibxml;
  std::printf("job: %zu pages, %.2f MB of page markup, best of %d rounds\n", pages.size(), mb, rounds);
  std::printf("%-28s %9s %9s %12s %9s\n", "run", "seconds", "MB/s", "rewrite MB/s", "ratio");
  std::printf("%-28s %9.3f %9.1f\n", "libxml2 SAX2 parse alone", bestLibxml, libxmlRate);
  std::printf("%-28s %9.3f %9.1f\n", "pass-through (package)", bestPass, mb / bestPass);
  for (const auto& [name, seconds] : {std::pair{"finisher mirror", bestMirror}, std::pair{"layout 4-up", bestFourUp}}) {
    const double rewrite = seconds > bestPass ? mb / (seconds - bestPass) : 0;
    std::printf("%-28s %9.3f %9.1f %12.1f %9.2f\n", name, seconds, mb / seconds, rewrite,
                rewrite > 0 ? libxmlRate / rewrite : 0);
  }
  return 0;
}
