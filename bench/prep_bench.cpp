// Preparation benchmark: a 250-page job (the sample's first page with its
// font and image) read from its package, run through the preparation filter
// library with the example preparation ticket (pages fitted into the
// imageable area, a text watermark, a footer with date, time and user) on
// the standard example printer, and written as a new package; next to the
// same job through a pass-through filter, and to libxml2's SAX parser alone
// on the same page markup in the same run. Each filter run happens in a child
// process of its own, so its peak memory is its own. Prints pages per second,
// MB/s of page markup and peak memory.
//
//   prep_bench [PAGES]    (default: 250)
#include <libxml/parser.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <pipeline/host.h>

#include "bench_support.h"
#include "pass_through_filter.h"

namespace {

namespace fs = std::filesystem;
using bench::CreatePassThrough;
using bench::SelfDir;

constexpr CLSID kPrepClsid = {0xE16B816C, 0xD1FB, 0x43C8, {0x9B, 0x0F, 0x0D, 0x68, 0xAC, 0xAC, 0x1A, 0x40}};

// The job through the filter on the standard example printer, with the
// profile's bag values, printer handle and user token as the pipeline gives
// them; the seconds it took, or a negative value.
double RunJob(const fs::path& job, const fs::path& output, const pipeline::ChainFilter& filter,
              const std::string& ticket) {
  pipeline::PrinterProfile profile;
  std::string error;
  if (FAILED(pipeline::LoadPrinterProfile(bench::SourceDir() / "examples" / "printers" / "standard", profile,
                                          error))) {
    std::fprintf(stderr, "prep_bench: %s\n", error.c_str());
    return -1;
  }
  StandinRegisterPrinter(profile.printer);
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<pipeline::PackageReader> reader;
  std::shared_ptr<pipeline::PackageWriter> writer;
  HRESULT hr = pipeline::PackageReader::Open(job, &reader, &error);
  if (SUCCEEDED(hr)) hr = reader->SetJobTicket(ticket);
  pipeline::PackageWriterOptions options;
  if (SUCCEEDED(hr)) {
    options.keptRelationships = reader->KeptRelationships();
    hr = pipeline::PackageWriter::Create(options, &writer, &error);
  }
  pipeline::ProfileSpooler spooler;
  if (SUCCEEDED(hr)) {
    pipeline::ChainOptions run;
    run.filters = {filter};
    run.source = reader->Provider();
    run.sink = writer->Consumer();
    run.bag = pipeline::CreatePropertyBag();
    pipeline::AddStringProperty(run.bag, u"PrinterName", profile.printer.name.c_str());
    pipeline::AddIntProperty(run.bag, u"PrintJobId", static_cast<LONG>(profile.job.id));
    pipeline::AddUnknownProperty(run.bag, u"PerUserPrintTicket",
                                 pipeline::CreateReadStreamFactory(pipeline::MemoryContent(profile.perUserTicket)));
    for (const pipeline::ProfileProperty& property : profile.properties) {
      VARIANT value;
      if (SUCCEEDED(pipeline::ProfilePropertyToVariant(property, &value))) run.bag->AddProperty(property.name.c_str(), &value);
      VariantClear(&value);
    }
    hr = spooler.Start(profile, run.bag);
    if (SUCCEEDED(hr)) {
      const pipeline::ChainResult result = pipeline::RunChain(run);
      hr = result.hr;
      if (FAILED(hr)) error = "filter " + result.failedName + " failed";
    }
  }
  if (SUCCEEDED(hr)) hr = writer->Commit(output, &error);
  if (FAILED(hr)) {
    std::fprintf(stderr, "prep_bench: %s\n", error.c_str());
    return -1;
  }
  return bench::Seconds(start);
}

struct Measure {
  double seconds = -1;
  long peakKb = 0;
};

Measure MeasureInChild(const fs::path& job, const fs::path& output, const pipeline::ChainFilter& filter,
                       const std::string& ticket) {
  Measure measure;
  int channel[2];
  if (pipe(channel) != 0) return measure;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    const double seconds = RunJob(job, output, filter, ticket);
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

void NoStartElement(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                    const xmlChar**) {}
void NoEndElement(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

// libxml2's SAX parser alone over the page markup, pages times.
double ParseWithLibxml2(const std::string& page, int pages) {
  xmlSAXHandler handler{};
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = NoStartElement;
  handler.endElementNs = NoEndElement;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < pages; ++i) {
    if (xmlSAXUserParseMemory(&handler, nullptr, page.data(), static_cast<int>(page.size())) != 0) return -1;
  }
  return bench::Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 250;
  const std::string prepPath = (SelfDir().parent_path() / "filters" / "pageprep.so").string();
  if (!fs::exists(prepPath)) {
    std::fprintf(stderr, "prep_bench: %s is not built\n", prepPath.c_str());
    return 1;
  }
  std::ifstream ticketFile(bench::SourceDir() / "examples" / "prep-ticket.xml", std::ios::binary);
  std::ostringstream ticket;
  ticket << ticketFile.rdbuf();
  const pipeline::ChainFilter prep{"pageprep", std::u16string(prepPath.begin(), prepPath.end()), kPrepClsid, {}};
  const pipeline::ChainFilter passThrough{"pass-through", {}, kPrepClsid, CreatePassThrough};

  std::string pattern = (fs::temp_directory_path() / "prep-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path job = dir / "job.xps";
  if (!bench::MakeJob("prep_bench", job, pages, 0)) {
    std::fprintf(stderr, "prep_bench: cannot make the job\n");
    return 1;
  }
  const std::string page = bench::SamplePart("prep_bench", "/Documents/1/Pages/1.fpage");
  const double markupMb = static_cast<double>(page.size()) * pages / 1e6;
  std::printf("%d pages, %.2f MB of page markup\n", pages, markupMb);
  std::printf("%-22s %10s %10s %10s %10s\n", "run", "seconds", "pages/s", "MB/s", "peak MiB");
  int failures = 0;
  for (const pipeline::ChainFilter* filter : {&passThrough, &prep}) {
    const Measure measure = MeasureInChild(job, dir / "out.xps", *filter, ticket.str());
    if (measure.seconds < 0) {
      ++failures;
      continue;
    }
    std::printf("%-22s %10.3f %10.0f %10.2f %10.1f\n", filter == &prep ? "preparation filter" : "pass-through",
                measure.seconds, pages / measure.seconds, markupMb / measure.seconds, measure.peakKb / 1024.0);
  }
  const double parse = ParseWithLibxml2(page, pages);
  if (parse < 0) {
    ++failures;
  } else {
    std::printf("%-22s %10.3f %10.0f %10.2f %10s\n", "libxml2 SAX alone", parse, pages / parse, markupMb / parse, "-");
  }
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
