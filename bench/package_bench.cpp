// Package benchmark: a generated job of N pages (500 unless given) read from
// its package, passed through the chain of the four pass-through filter
// libraries and written as a new package, against copying every part of the
// same package into a new ZIP with libzip. Prints pages per second, the
// process's peak memory and the ratio of the two times.
//
//   package_bench [PAGES]
#include <pipeline/chain.h>
#include <pipeline/package.h>
#include <pipeline/profile.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>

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

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string SamplePart(const char* name) {
  std::string bytes, error;
  if (FAILED(pipeline::ReadPackagePart(SourceDir() / "examples" / "sample.xps", name, &bytes, &error))) {
    std::fprintf(stderr, "package_bench: %s\n", error.c_str());
    std::exit(1);
  }
  return bytes;
}

// Writes a job of `pages` pages made of the sample's first page, its font and
// image, with a ticket on the sequence and on every tenth page.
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
  ok = ok && add("_rels/FixedDocumentSequence.fdseq.rels",
                 relsHead + "<Relationship Id=\"R1\" Type=\"" + xps +
                     "printticket\" Target=\"/Metadata/Job_PT.xml\"/>\n</Relationships>\n");
  const std::string ticket = SamplePart("/Metadata/Job_PT.xml");
  ok = ok && add("Metadata/Job_PT.xml", ticket);
  std::string document = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">\n";
  for (int n = 1; n <= pages; ++n)
    document += "  <PageContent Source=\"Pages/" + std::to_string(n) + ".fpage\"/>\n";
  ok = ok && add("Documents/1/FixedDocument.fdoc", document + "</FixedDocument>\n");
  const std::string page = SamplePart("/Documents/1/Pages/1.fpage");
  for (int n = 1; ok && n <= pages; ++n) {
    std::string name = "Documents/1/Pages/" + std::to_string(n) + ".fpage";
    std::string rels = relsHead + "<Relationship Id=\"R1\" Type=\"" + xps + "required-resource\" Target=\"/" + font +
                       "\"/>\n<Relationship Id=\"R2\" Type=\"" + xps +
                       "required-resource\" Target=\"/Resources/Images/checker.png\"/>\n";
    if (n % 10 == 1) {
      std::string ticketName = "Documents/1/Metadata/Page" + std::to_string(n) + "_PT.xml";
      rels += "<Relationship Id=\"R3\" Type=\"" + xps + "printticket\" Target=\"/" + ticketName + "\"/>\n";
      ok = ok && add(ticketName, ticket);
    }
    ok = ok && add(name, page);
    ok = ok && add("Documents/1/Pages/_rels/" + std::to_string(n) + ".fpage.rels", rels + "</Relationships>\n");
  }
  ok = ok && add(font, SamplePart((std::string("/") + font).c_str()));
  ok = ok && add("Resources/Images/checker.png", SamplePart("/Resources/Images/checker.png"));
  if (!ok || zip_close(zip) != 0) {
    zip_discard(zip);
    return false;
  }
  return true;
}

// Reads every part of `input` and adds it to a new ZIP as libzip copies it.
bool CopyZip(const fs::path& input, const fs::path& output) {
  int code = 0;
  zip_t* in = zip_open(input.c_str(), ZIP_RDONLY, &code);
  if (in == nullptr) return false;
  zip_t* out = zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (out == nullptr) {
    zip_discard(in);
    return false;
  }
  bool ok = true;
  zip_int64_t count = zip_get_num_entries(in, 0);
  for (zip_int64_t i = 0; ok && i < count; ++i) {
    zip_source_t* source = zip_source_zip(out, in, static_cast<zip_uint64_t>(i), 0, 0, -1);
    ok = source != nullptr && zip_file_add(out, zip_get_name(in, static_cast<zip_uint64_t>(i), 0), source, 0) >= 0;
  }
  ok = ok && zip_close(out) == 0;
  if (!ok) zip_discard(out);
  zip_discard(in);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 500;
  if (pages < 1) pages = 500;
  fs::path filters = SelfDir().parent_path() / "filters";
  std::vector<pipeline::ChainFilter> chain;
  for (auto [name, clsid] : {std::pair{"pagelayout", pipeline::CLSID_LayoutFilter},
                             std::pair{"pageprep", pipeline::CLSID_PrepFilter},
                             std::pair{"pagefinish", pipeline::CLSID_FinishFilter},
                             std::pair{"pageorder", pipeline::CLSID_OrderFilter}}) {
    std::string path = (filters / (std::string(name) + ".so")).string();
    if (!fs::exists(path)) {
      std::fprintf(stderr, "package_bench: %s is not built\n", path.c_str());
      return 1;
    }
    chain.push_back({name, std::u16string(path.begin(), path.end()), clsid, {}});
  }

  std::string pattern = (fs::temp_directory_path() / "package-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path dir = pattern;
  fs::path job = dir / "job.xps";
  if (!MakeJob(job, pages)) {
    std::fprintf(stderr, "package_bench: cannot make the job\n");
    return 1;
  }
  long baseline = PeakRssKb();

  pipeline::PrinterProfile profile = pipeline::DefaultPrinterProfile();
  StandinRegisterPrinter(profile.printer);
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<pipeline::PackageReader> reader;
  std::shared_ptr<pipeline::PackageWriter> writer;
  std::string error;
  HRESULT hr = pipeline::PackageReader::Open(job, &reader, &error);
  pipeline::PackageWriterOptions options;
  if (SUCCEEDED(hr)) {
    options.keptRelationships = reader->KeptRelationships();
    hr = pipeline::PackageWriter::Create(options, &writer, &error);
  }
  if (SUCCEEDED(hr)) {
    pipeline::ChainOptions run;
    run.filters = chain;
    run.source = reader->Provider();
    run.sink = writer->Consumer();
    run.bag = pipeline::CreatePropertyBag();
    pipeline::AddStringProperty(run.bag, u"PrinterName", profile.printer.name.c_str());
    pipeline::AddIntProperty(run.bag, u"PrintJobId", 1);
    pipeline::AddUnknownProperty(run.bag, u"PerUserPrintTicket",
                                 pipeline::CreateReadStreamFactory(pipeline::MemoryContent(profile.perUserTicket)));
    pipeline::ChainResult result = pipeline::RunChain(run);
    hr = result.hr;
    if (FAILED(hr)) error = "filter " + result.failedName + " failed";
  }
  if (SUCCEEDED(hr)) hr = writer->Commit(dir / "out.xps", &error);
  double chainSeconds = Seconds(start);
  long peak = PeakRssKb();
  reader.reset();
  writer.reset();

  start = std::chrono::steady_clock::now();
  bool copied = CopyZip(job, dir / "copy.xps");
  double copySeconds = Seconds(start);
  StandinUnregisterPrinter(profile.printer.name.c_str());

  if (FAILED(hr) || !copied) {
    std::fprintf(stderr, "package_bench: %s\n", FAILED(hr) ? error.c_str() : "the libzip copy failed");
    fs::remove_all(dir);
    return 1;
  }
  std::printf("job: %d pages, %.1f KiB package\n", pages, fs::file_size(job) / 1024.0);
  std::printf("pass-through chain (read, 4 filters, write): %.3f s, %.0f pages/s\n", chainSeconds,
              pages / chainSeconds);
  std::printf("libzip copy of every part: %.3f s\n", copySeconds);
  std::printf("ratio chain / copy: %.1f\n", chainSeconds / copySeconds);
  std::printf("peak memory: %.1f MiB (%.1f MiB before the chain ran)\n", peak / 1024.0, baseline / 1024.0);
  fs::remove_all(dir);
  return 0;
}
