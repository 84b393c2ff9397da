// Layout benchmark: jobs of 250 and 500 pages (the sample's first page with
// its font and image) read from their package, imposed 4-up by the layout
// filter library and written as a new package, next to the same jobs through
// a pass-through filter. Each run happens in a child process of its own, so
// its peak memory is its own; prints pages per second and peak memory.
//
//   layout_bench [PAGES...]    (default: 250 500)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>


#include "bench_support.h"
#include "pass_through_filter.h"

namespace {

namespace fs = std::filesystem;
using bench::CreatePassThrough;
using bench::SelfDir;

const char* const kFourUpTicket =
    "<psf:PrintTicket version=\"1\" "
    "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><psf:Option><psf:ScoredProperty "
    "name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">4</psf:Value></psf:ScoredProperty>"
    "</psf:Option><psf:Feature name=\"psk:PresentationDirection\"><psf:Option name=\"psk:RightBottom\"/>"
    "</psf:Feature></psf:Feature></psf:PrintTicket>";

// Runs the job through the filter into a new package; the seconds it took,
// or a negative value on failure.
double RunJob(const fs::path& job, const fs::path& output, const pipeline::ChainFilter& filter) {
  pipeline::PrinterProfile profile = pipeline::DefaultPrinterProfile();
  StandinRegisterPrinter(profile.printer);
  double seconds = -1;
  std::string error;
  if (FAILED(bench::RunPackageChain(job, kFourUpTicket, {filter}, profile, output, &seconds, &error))) {
    std::fprintf(stderr, "layout_bench: %s\n", error.c_str());
    return -1;
  }
  return seconds;
}

struct Measure {
  double seconds = -1;
  long peakKb = 0;
};

// Runs the job in a child process; its time comes back through a pipe, its
// peak memory from wait4.
Measure MeasureInChild(const fs::path& job, const fs::path& output, const pipeline::ChainFilter& filter) {
  Measure measure;
  int channel[2];
  if (pipe(channel) != 0) return measure;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    const double seconds = RunJob(job, output, filter);
    (void)!write(channel[1], &seconds, sizeof seconds);
    close(channel[1]);
    _exit(seconds < 0 ? 1 : 0);
  }
  close(channel[1]);
  if (child < 0 || read(channel[0], &measure.seconds, sizeof measure.seconds) != sizeof measure.seconds) {
    measure.seconds = -1;
  }
  close(channel[0]);
  int status = 0;
  rusage usage{};
  if (child > 0 && wait4(child, &status, 0, &usage) == child) measure.peakKb = usage.ru_maxrss;
  return measure;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const int pages = std::atoi(argv[i]);
    if (pages > 0) sizes.push_back(pages);
  }
  if (sizes.empty()) sizes = {250, 500};
  const std::string layoutPath = (SelfDir().parent_path() / "filters" / "pagelayout.so").string();
  if (!fs::exists(layoutPath)) {
    std::fprintf(stderr, "layout_bench: %s is not built\n", layoutPath.c_str());
    return 1;
  }
  const pipeline::ChainFilter layout{"pagelayout", std::u16string(layoutPath.begin(), layoutPath.end()),
                                     pipeline::CLSID_LayoutFilter, {}};
  const pipeline::ChainFilter passThrough{"pass-through", {}, pipeline::CLSID_LayoutFilter, CreatePassThrough};

  std::string pattern = (fs::temp_directory_path() / "layout-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  int failures = 0;
  // The package reader and writer keep a little per page; the last column
  // shows what the layout filter adds to the pass-through run's peak.
  std::printf("%-8s %-14s %10s %10s %10s %16s\n", "pages", "filter", "seconds", "pages/s", "peak MiB",
              "over pass MiB");
  for (int pages : sizes) {
    const fs::path job = dir / ("job" + std::to_string(pages) + ".xps");
    if (!bench::MakeJob("layout_bench", job, pages, 0)) {
      std::fprintf(stderr, "layout_bench: cannot make the job\n");
      return 1;
    }
    long passPeakKb = 0;
    for (const pipeline::ChainFilter* filter : {&passThrough, &layout}) {
      const Measure measure = MeasureInChild(job, dir / "out.xps", *filter);
      if (measure.seconds < 0) {
        ++failures;
        continue;
      }
      if (filter == &passThrough) passPeakKb = measure.peakKb;
      std::printf("%-8d %-14s %10.3f %10.0f %10.1f %16.1f\n", pages,
                  filter == &layout ? "layout 4-up" : "pass-through", measure.seconds, pages / measure.seconds,
                  measure.peakKb / 1024.0, (measure.peakKb - passPeakKb) / 1024.0);
    }
  }
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
