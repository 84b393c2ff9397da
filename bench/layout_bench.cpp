// Layout benchmark: jobs of 250 and 500 pages (the sample's first page with
// its font and image) read from their package, imposed 4-up by the layout
// filter library and written as a new package, next to the same jobs through
// a pass-through filter. Each run happens in a child process of its own, so
// its peak memory is its own; prints pages per second and peak memory.
//
//   layout_bench [PAGES...]    (default: 250 500)
#include <pipeline/chain.h>
#include <pipeline/package.h>
#include <pipeline/profile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <fw/streaming_filter.h>

namespace {

namespace fs = std::filesystem;

fs::path SelfDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

fs::path SourceDir() {
  const char* dir = std::getenv("XPS_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(__FILE__).parent_path().parent_path();
}

std::string SamplePart(const char* name) {
  std::string bytes, error;
  if (FAILED(pipeline::ReadPackagePart(SourceDir() / "examples" / "sample.xps", name, &bytes, &error))) {
    std::fprintf(stderr, "layout_bench: %s\n", error.c_str());
    std::exit(1);
  }
  return bytes;
}

// A job of `pages` copies of the sample's first page, each requiring the
// sample's font and image.
bool MakeJob(const fs::path& path, int pages) {
  const char* font = "Resources/Fonts/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.odttf";
  std::deque<std::string> keep;
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) return false;
  auto add = [&](const std::string& name, std::string bytes) {
    keep.push_back(std::move(bytes));
    zip_source_t* source = zip_source_buffer(zip, keep.back().data(), keep.back().size(), 0);
    zip_int64_t index = zip_file_add(zip, name.c_str(), source, 0);
    if (index >= 0) zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
    return index >= 0;
  };
  const std::string relsHead =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">\n";
  const std::string xps = "http://schemas.microsoft.com/xps/2005/06/";
  bool ok = add("[Content_Types].xml", SamplePart("/[Content_Types].xml"));
  ok = ok && add("_rels/.rels", relsHead + "<Relationship Id=\"R1\" Type=\"" + xps +
                                    "fixedrepresentation\" Target=\"/FixedDocumentSequence.fdseq\"/>\n</Relationships>\n");
  ok = ok && add("FixedDocumentSequence.fdseq",
                 "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
                 "<DocumentReference Source=\"/Documents/1/FixedDocument.fdoc\"/></FixedDocumentSequence>\n");
  std::string document = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">\n";
  for (int n = 1; n <= pages; ++n) document += "  <PageContent Source=\"Pages/" + std::to_string(n) + ".fpage\"/>\n";
  ok = ok && add("Documents/1/FixedDocument.fdoc", document + "</FixedDocument>\n");
  const std::string page = SamplePart("/Documents/1/Pages/1.fpage");
  for (int n = 1; ok && n <= pages; ++n) {
    const std::string rels = relsHead + "<Relationship Id=\"R1\" Type=\"" + xps + "required-resource\" Target=\"/" +
                             font + "\"/>\n<Relationship Id=\"R2\" Type=\"" + xps +
                             "required-resource\" Target=\"/Resources/Images/checker.png\"/>\n</Relationships>\n";
    ok = ok && add("Documents/1/Pages/" + std::to_string(n) + ".fpage", page);
    ok = ok && add("Documents/1/Pages/_rels/" + std::to_string(n) + ".fpage.rels", rels);
  }
  ok = ok && add(font, SamplePart((std::string("/") + font).c_str()));
  ok = ok && add("Resources/Images/checker.png", SamplePart("/Resources/Images/checker.png"));
  if (!ok || zip_close(zip) != 0) {
    zip_discard(zip);
    return false;
  }
  return true;
}

// The framework's streaming filter with its default hooks: every part
// passes on unchanged.
class CPassThroughFilter : public CXpsStreamingFilter {
 public:
  CPassThroughFilter() = default;
};

HRESULT CreatePassThrough(REFCLSID, REFIID riid, LPVOID* object) {
  CPassThroughFilter* filter = new (std::nothrow) CPassThroughFilter();
  if (filter == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = filter->QueryInterface(riid, object);
  filter->Release();
  return hr;
}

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
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<pipeline::PackageReader> reader;
  std::shared_ptr<pipeline::PackageWriter> writer;
  std::string error;
  HRESULT hr = pipeline::PackageReader::Open(job, &reader, &error);
  if (SUCCEEDED(hr)) hr = reader->SetJobTicket(kFourUpTicket);
  pipeline::PackageWriterOptions options;
  if (SUCCEEDED(hr)) {
    options.keptRelationships = reader->KeptRelationships();
    hr = pipeline::PackageWriter::Create(options, &writer, &error);
  }
  if (SUCCEEDED(hr)) {
    pipeline::ChainOptions run;
    run.filters = {filter};
    run.source = reader->Provider();
    run.sink = writer->Consumer();
    run.bag = pipeline::CreatePropertyBag();
    pipeline::AddStringProperty(run.bag, u"PrinterName", profile.printer.name.c_str());
    pipeline::AddIntProperty(run.bag, u"PrintJobId", 1);
    pipeline::AddUnknownProperty(run.bag, u"PerUserPrintTicket",
                                 pipeline::CreateReadStreamFactory(pipeline::MemoryContent(profile.perUserTicket)));
    const pipeline::ChainResult result = pipeline::RunChain(run);
    hr = result.hr;
    if (FAILED(hr)) error = "filter " + result.failedName + " failed";
  }
  if (SUCCEEDED(hr)) hr = writer->Commit(output, &error);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (FAILED(hr)) {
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
    if (!MakeJob(job, pages)) {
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
