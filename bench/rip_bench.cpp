// Throughput of the rip filter, in three runs that each time both sides in
// the same rounds, alternating, and print the best and the median of each
// with their ratio:
//
//   rip_bench text [pages, default 1000] [rounds, default 5]
//       A package of small text pages over one deflated embedded font (the
//       obfuscated DejaVu Sans, every line a Glyphs element naming it) read
//       by the package reader and run through CRipFilter into the recording
//       page converter, against unzip plus `zip -1` of the same package.
//   rip_bench paths [pages, default 250] [kilobytes per page, default 40] [rounds, default 5]
//       Dense path pages through CRipFilter with a silent converter (it
//       answers every call at once and makes no printer data), so what is
//       measured is the filter's own share: ticket merge, device mode, the
//       SAX parse and every element and attribute handed over; against
//       libxml2 parsing the same markup alone (SAX2, empty callbacks).
//   rip_bench [pages] [kilobytes per page] [rounds]
//       The same pages into the recording converter, against libxml2.
//   rip_bench duplex [small, default 1000] [large, default 8000] [rounds, default 3]
//       Manual-duplex jobs of the two lengths through xpsfilter and the rip
//       filter on the example printer, whose driver stores every page in a
//       file of its own and whose helper reads and removes them all, against
//       the same jobs printed in one pass; every figure is the whole job,
//       helper included, and the time of the large job over the small one
//       tells whether the cost grows with the pages or faster.
//
// Build with -DCMAKE_BUILD_TYPE=Release (or RelWithDebInfo) for meaningful
// figures, and give the machine's load with them.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <libxml/parser.h>

#include <pipeline/host.h>
#include <pipeline/package.h>
#include <pipeline/parts.h>
#include <standin/printers.h>
#include <standin/spooler.h>

#include "bench_support.h"
#include "driver_control.h"
#include "rip_filter.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr WCHAR kPrinter[] = u"Rip Bench Printer";

const char kUserTicket[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
    " xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " version=\"1\"><psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:NorthAmericaLetter\">"
    "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">215900</psf:Value>"
    "</psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\"><psf:Value xsi:type=\"xsd:integer\">"
    "279400</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature></psf:PrintTicket>";

// A write stream that only counts what it is given.
class CountingStream : public IPrintWriteStream {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IPrintWriteStream)) return E_NOINTERFACE;
    *ppv = static_cast<IPrintWriteStream*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG count = --refs_;
    if (count == 0) delete this;
    return count;
  }
  HRESULT WriteBytes(const void*, ULONG count, ULONG* written) override {
    bytes += count;
    if (written != nullptr) *written = count;
    return S_OK;
  }
  void Close() override {}
  unsigned long long bytes = 0;

 private:
  virtual ~CountingStream() = default;
  ULONG refs_ = 1;
};

void NoStartElement(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                    const xmlChar**) {}
void NoEndElement(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void NoCharacters(void*, const xmlChar*, int) {}

double ParseWithLibxml2(const std::string& page, int pages) {
  xmlSAXHandler handler{};
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = NoStartElement;
  handler.endElementNs = NoEndElement;
  handler.characters = NoCharacters;
  const auto start = Clock::now();
  for (int n = 0; n < pages; ++n) {
    if (xmlSAXUserParseMemory(&handler, nullptr, page.data(), static_cast<int>(page.size())) != 0) {
      std::fprintf(stderr, "rip_bench: libxml2 failed to parse the page\n");
      std::exit(1);
    }
  }
  return bench::Seconds(start);
}

// One job through a new CRipFilter reading from `provider`; the seconds taken.
double RunRipFilter(IXpsDocumentProvider* provider, unsigned long long* written) {
  CComPtr<IPrintPipelinePropertyBag> bag = pipeline::CreatePropertyBag();
  pipeline::AddStringProperty(bag, u"PrinterName", kPrinter);
  pipeline::AddIntProperty(bag, u"PrintJobId", 7);
  pipeline::AddUnknownProperty(bag, u"PerUserPrintTicket",
                               pipeline::CreateReadStreamFactory(pipeline::MemoryContent(kUserTicket)));
  auto controls = std::make_shared<pipeline::ControlRecord>();
  CComPtr<IPrintPipelineManagerControl> control = pipeline::CreateManagerControl(controls);
  CountingStream* stream = new CountingStream();
  CComPtr<IInterFilterCommunicator> communicator = pipeline::CreateCommunicator(provider, stream);
  const auto start = Clock::now();
  CRipFilter* filter = new CRipFilter();
  HRESULT hr = filter->InitializeFilter(communicator, bag, control);
  if (SUCCEEDED(hr)) hr = filter->StartOperation();
  filter->Release();
  const double seconds = bench::Seconds(start);
  *written = stream->bytes;
  stream->Release();
  if (FAILED(hr) || controls->ShutdownCount() > 0) {
    std::fprintf(stderr, "rip_bench: the rip filter failed: 0x%08X\n", static_cast<unsigned>(hr));
    std::exit(1);
  }
  return seconds;
}

struct Figures {
  std::vector<double> seconds;
  double Best() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double Median() const {
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
};

// Runs the two sides alternately and prints both and their ratio.
void Compare(int rounds, const char* ours, const std::function<double()>& runOurs, const char* theirs,
             const std::function<double()>& runTheirs) {
  Figures mine;
  Figures other;
  for (int round = 0; round < rounds; ++round) {
    other.seconds.push_back(runTheirs());
    mine.seconds.push_back(runOurs());
  }
  std::printf("%-44s best %8.3f s, median %8.3f s\n", ours, mine.Best(), mine.Median());
  std::printf("%-44s best %8.3f s, median %8.3f s\n", theirs, other.Best(), other.Median());
  std::printf("ratio (first / second):                      best %8.2f,   median %8.2f\n",
              mine.Best() / other.Best(), mine.Median() / other.Median());
}

bool RegisterBenchPrinter() {
  // The example driver of the build tree: bin/ is beside printers/.
  const bench::fs::path driver = bench::SelfDir().parent_path() / "printers/standard/driver";
  const std::string driverText = driver.string();
  const std::u16string driverDirectory(driverText.begin(), driverText.end());
  StandinPrinter printer;
  printer.name = kPrinter;
  printer.mediaSizes.push_back({u"NorthAmericaLetter", 215900, 279400, 6350, 6350, 6350, 6350});
  StandinSpoolerPrinter spooler;
  spooler.name = kPrinter;
  spooler.driverDirectory = driverDirectory;
  if (FAILED(StandinRegisterPrinter(printer)) || FAILED(StandinRegisterSpoolerPrinter(spooler))) return false;
  StandinSpoolerSetPrinterDriverDirectory(driverDirectory.c_str());
  // The converter's call log would grow with every element.
  testdriver::SetCallLog(false);
  return true;
}

// ---------------------------------------------------------------------------
// Small text pages over one embedded font.

constexpr char kFontName[] = "Resources/Fonts/0C1B2A39-4857-6A7B-8C9D-0E1F2A3B4C5D.odttf";

std::string TextPage(int number) {
  static const char* const kLines[] = {
      "The quick brown fox jumps over the lazy dog while the printer waits.",
      "Pack my box with five dozen liquor jugs, said the rip filter again.",
      "How vexingly quick daft zebras jump over the page they are drawn on.",
      "Sphinx of black quartz, judge my vow: every glyph reaches the printer.",
      "A small text page like this one is what most office jobs are made of.",
  };
  std::string page =
      "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\" "
      "xml:lang=\"en-US\">\n";
  char line[512];
  std::snprintf(line, sizeof line,
                "<Glyphs Fill=\"#FF000000\" FontUri=\"/%s\" FontRenderingEmSize=\"24\" OriginX=\"96\" "
                "OriginY=\"120\" UnicodeString=\"Page %d\"/>\n",
                kFontName, number);
  page += line;
  for (int i = 0; i < 5; ++i) {
    std::snprintf(line, sizeof line,
                  "<Glyphs Fill=\"#FF000000\" FontUri=\"/%s\" FontRenderingEmSize=\"12\" OriginX=\"96\" "
                  "OriginY=\"%d\" UnicodeString=\"%s\"/>\n",
                  kFontName, 180 + 24 * i, kLines[(number + i) % 5]);
    page += line;
  }
  page += "<Path Data=\"M 96,320 L 720,320\" Stroke=\"#FF808080\" StrokeThickness=\"1\"/>\n</FixedPage>\n";
  return page;
}

bool AddEntry(zip_t* zip, const std::string& name, const std::string& bytes) {
  void* copy = std::malloc(bytes.size() == 0 ? 1 : bytes.size());
  if (copy == nullptr) return false;
  std::copy(bytes.begin(), bytes.end(), static_cast<char*>(copy));
  zip_source_t* source = zip_source_buffer(zip, copy, bytes.size(), 1);
  if (source == nullptr) {
    std::free(copy);
    return false;
  }
  if (zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) {
    zip_source_free(source);
    return false;
  }
  return true;
}

bool WriteTextJob(const bench::fs::path& path, int pages, size_t* fontSize) {
  std::string font;
  {
    std::FILE* in = std::fopen("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "rb");
    if (in == nullptr) return false;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) font.append(buffer, got);
    std::fclose(in);
  }
  *fontSize = font.size();
  const std::string uri = std::string("/") + kFontName;
  if (FAILED(pipeline::ObfuscateFont(std::u16string(uri.begin(), uri.end()), font))) return false;

  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) return false;
  bool ok = AddEntry(zip, "[Content_Types].xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
                     "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                     "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                     "<Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
                     "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
                     "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>"
                     "<Default Extension=\"odttf\" ContentType=\"application/vnd.ms-package.obfuscated-opentype\"/>"
                     "</Types>");
  ok = ok && AddEntry(zip, "_rels/.rels",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"R1\" "
                      "Type=\"http://schemas.microsoft.com/xps/2005/06/fixedrepresentation\" "
                      "Target=\"/FixedDocumentSequence.fdseq\"/></Relationships>");
  ok = ok && AddEntry(zip, "FixedDocumentSequence.fdseq",
                      "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
                      "<DocumentReference Source=\"/Documents/1/FixedDocument.fdoc\"/></FixedDocumentSequence>");
  std::string document = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
  for (int n = 1; n <= pages; ++n) document += "<PageContent Source=\"Pages/" + std::to_string(n) + ".fpage\"/>";
  document += "</FixedDocument>";
  ok = ok && AddEntry(zip, "Documents/1/FixedDocument.fdoc", document);
  const std::string rels = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                           "Id=\"R1\" Type=\"http://schemas.microsoft.com/xps/2005/06/required-resource\" Target=\"" +
                           uri + "\"/></Relationships>";
  for (int n = 1; ok && n <= pages; ++n) {
    ok = AddEntry(zip, "Documents/1/Pages/" + std::to_string(n) + ".fpage", TextPage(n)) &&
         AddEntry(zip, "Documents/1/Pages/_rels/" + std::to_string(n) + ".fpage.rels", rels);
  }
  ok = ok && AddEntry(zip, kFontName, font);
  if (!ok) {
    zip_discard(zip);
    return false;
  }
  return zip_close(zip) == 0;
}

// A scratch folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (bench::fs::temp_directory_path() / "rip_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) bench::fs::remove_all(path_, ignored);
  }
  const bench::fs::path& path() const { return path_; }

 private:
  bench::fs::path path_;
};

int RunText(int pages, int rounds) {
  ScratchDir dir;
  const bench::fs::path job = dir.path() / "job.xps";
  size_t fontSize = 0;
  if (!WriteTextJob(job, pages, &fontSize)) {
    std::fprintf(stderr, "rip_bench: cannot write the text job (is DejaVuSans.ttf installed?)\n");
    return 1;
  }
  unsigned long long written = 0;
  const auto rip = [&] {
    const auto start = Clock::now();
    std::unique_ptr<pipeline::PackageReader> reader;
    std::string error;
    if (FAILED(pipeline::PackageReader::Open(job, &reader, &error))) {
      std::fprintf(stderr, "rip_bench: %s\n", error.c_str());
      std::exit(1);
    }
    CComPtr<IXpsDocumentProvider> provider = reader->Provider();
    RunRipFilter(provider, &written);
    return bench::Seconds(start);
  };
  const std::string unpacked = (dir.path() / "unpacked").string();
  const std::string command = "rm -rf '" + unpacked + "' '" + unpacked + ".zip' && unzip -q '" + job.string() +
                              "' -d '" + unpacked + "' && cd '" + unpacked + "' && zip -q -1 -r '" + unpacked +
                              ".zip' .";
  const auto zip = [&] {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "rip_bench: unzip or zip failed\n");
      std::exit(1);
    }
    return bench::Seconds(start);
  };
  std::printf("job: %d small text pages, 6 Glyphs each over one deflated %.0f KB font (%.2f MB package), %d rounds\n",
              pages, fontSize / 1024.0, static_cast<double>(bench::fs::file_size(job)) / (1024.0 * 1024.0), rounds);
  Compare(rounds, "package -> rip filter -> recording converter:", rip, "unzip + zip -1 of the same package:", zip);
  std::printf("printer data: %.2f MB\n", static_cast<double>(written) / (1024.0 * 1024.0));
  return 0;
}

// ---------------------------------------------------------------------------
// Dense path pages.

int RunPaths(int pages, int kilobytes, int rounds, bool silent) {
  const std::string page = bench::MakePageMarkup(static_cast<size_t>(kilobytes) * 1024);
  const double mb = static_cast<double>(page.size()) * pages / (1024.0 * 1024.0);
  pipeline::JobBuilder job;
  job.Sequence().Document();
  for (int n = 0; n < pages; ++n) job.Page(page);
  testdriver::SetSilentConverter(silent);
  unsigned long long written = 0;
  const auto rip = [&] {
    CComPtr<IXpsDocumentProvider> provider = job.Provider();
    return RunRipFilter(provider, &written);
  };
  const auto libxml = [&] { return ParseWithLibxml2(page, pages); };
  std::printf("job: %d pages of %.1f KB markup (%.2f MB), %d rounds\n", pages, static_cast<double>(page.size()) / 1024.0,
              mb, rounds);
  Compare(rounds, silent ? "rip filter, silent converter:" : "rip filter into the recording converter:", rip,
          "libxml2 SAX2 parse alone:", libxml);
  if (!silent) std::printf("printer data: %.2f MB\n", static_cast<double>(written) / (1024.0 * 1024.0));
  testdriver::SetSilentConverter(false);
  return 0;
}

// ---------------------------------------------------------------------------
// Manual duplex through xpsfilter.

// A job of `pages` pages, the six of examples/pages6.xps over and over.
bool WriteDuplexJob(const bench::fs::path& path, int pages) {
  std::deque<std::string> keep;
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zip == nullptr) return false;
  const auto add = [&](const std::string& name, std::string bytes) {
    keep.push_back(std::move(bytes));
    zip_source_t* source = zip_source_buffer(zip, keep.back().data(), keep.back().size(), 0);
    return zip_file_add(zip, name.c_str(), source, 0) >= 0;
  };
  const auto part = [](const std::string& name) { return bench::ExamplePart("rip_bench", "pages6.xps", name); };
  const char* font = "Resources/Fonts/6C3B2A1F-4E5D-4A7B-9C8D-0E1F2A3B4C5D.odttf";
  bool ok = add("[Content_Types].xml", part("/[Content_Types].xml")) && add("_rels/.rels", part("/_rels/.rels")) &&
            add("FixedDocumentSequence.fdseq", part("/FixedDocumentSequence.fdseq")) &&
            add(font, part(std::string("/") + font));
  std::string document = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">\n";
  for (int n = 1; n <= pages; ++n) document += "  <PageContent Source=\"Pages/" + std::to_string(n) + ".fpage\"/>\n";
  ok = ok && add("Documents/1/FixedDocument.fdoc", document + "</FixedDocument>\n");
  std::string markup[6];
  std::string rels[6];
  for (int k = 0; ok && k < 6; ++k) {
    markup[k] = part("/Documents/1/Pages/" + std::to_string(k + 1) + ".fpage");
    rels[k] = part("/Documents/1/Pages/_rels/" + std::to_string(k + 1) + ".fpage.rels");
  }
  for (int n = 1; ok && n <= pages; ++n) {
    ok = add("Documents/1/Pages/" + std::to_string(n) + ".fpage", markup[(n - 1) % 6]) &&
         add("Documents/1/Pages/_rels/" + std::to_string(n) + ".fpage.rels", rels[(n - 1) % 6]);
  }
  if (!ok || zip_close(zip) != 0) {
    zip_discard(zip);
    return false;
  }
  return true;
}

// The example printer's profile in `folder`, its driver directory the build
// tree's, asking the driver for manual duplex or not.
bool WriteDuplexPrinter(const bench::fs::path& folder, bool duplex) {
  const bench::fs::path standard = bench::SelfDir().parent_path() / "printers/standard";
  std::ifstream in(standard / "printer.ini");
  std::string ini((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string flags = "DevModePrivate=50 52 56 00 01 00 00 00";
  const std::string driver = "DriverDirectory=driver";
  const size_t flagsAt = ini.find(flags);
  const size_t driverAt = ini.find(driver);
  if (flagsAt == std::string::npos || driverAt == std::string::npos) return false;
  if (duplex) ini.replace(flagsAt, flags.size(), "DevModePrivate=50 52 56 00 02 00 00 00");
  ini.replace(ini.find(driver), driver.size(), "DriverDirectory=" + (standard / "driver").string());
  std::error_code ignored;
  bench::fs::create_directories(folder, ignored);
  bench::fs::copy_file(standard / "default-ticket.xml", folder / "default-ticket.xml",
                       bench::fs::copy_options::overwrite_existing, ignored);
  std::ofstream out(folder / "printer.ini");
  out << ini;
  return static_cast<bool>(out);
}

// Runs xpsfilter on the job with the rip filter alone, TMPDIR an empty
// folder, its standard error (the helper's listing) into a file; the
// seconds it took. Ends the program when the job fails, when a
// manual-duplex job's helper did not read every page, or when anything is
// left in the temporary folder.
double RunDuplexJob(const bench::fs::path& dir, const bench::fs::path& printer, const bench::fs::path& job, int pages,
                    bool duplex) {
  const bench::fs::path temporary = dir / "tmp";
  std::error_code ignored;
  bench::fs::remove_all(temporary, ignored);
  bench::fs::create_directories(temporary);
  const std::string xpsfilter = (bench::SelfDir() / "xpsfilter").string();
  const std::string errors = (dir / "errors.txt").string();
  const std::string output = (dir / "out.prn").string();
  const std::string tmpdir = "TMPDIR=" + temporary.string();
  std::vector<std::string> command = {xpsfilter,        "-q",   "--printer", printer.string(), job.string(),
                                      "--filters",      "rip",  "-o",        output};
  std::vector<char*> args;
  for (std::string& arg : command) args.push_back(arg.data());
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::putenv(const_cast<char*>(tmpdir.c_str()));
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::_Exit(126);
    ::execv(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  const bool ran = child > 0 && ::waitpid(child, &status, 0) == child;
  const double seconds = bench::Seconds(start);
  if (!ran || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "rip_bench: xpsfilter failed on the %d-page job (see %s)\n", pages, errors.c_str());
    std::exit(1);
  }
  std::ifstream in(errors);
  int files = 0;
  for (std::string line; std::getline(in, line);) files += line.rfind("file ", 0) == 0 ? 1 : 0;
  if ((duplex && files != pages) || !bench::fs::is_empty(temporary)) {
    std::fprintf(stderr, "rip_bench: the %d-page job's helper read %d files, or left some\n", pages, files);
    std::exit(1);
  }
  return seconds;
}

int RunDuplex(int small, int large, int rounds) {
  ScratchDir dir;
  if (!bench::fs::exists(bench::SelfDir() / "xpsfilter")) {
    std::fprintf(stderr, "rip_bench: %s is not built\n", (bench::SelfDir() / "xpsfilter").c_str());
    return 1;
  }
  const bench::fs::path duplexPrinter = dir.path() / "duplex";
  const bench::fs::path plainPrinter = dir.path() / "plain";
  if (!WriteDuplexPrinter(duplexPrinter, true) || !WriteDuplexPrinter(plainPrinter, false)) {
    std::fprintf(stderr, "rip_bench: cannot write the printers\n");
    return 1;
  }
  Figures duplexTimes[2];
  Figures plainTimes[2];
  const int lengths[2] = {small, large};
  for (int i = 0; i < 2; ++i) {
    const bench::fs::path job = dir.path() / "job.xps";
    if (!WriteDuplexJob(job, lengths[i])) {
      std::fprintf(stderr, "rip_bench: cannot write the %d-page job\n", lengths[i]);
      return 1;
    }
    for (int round = 0; round < rounds; ++round) {
      plainTimes[i].seconds.push_back(RunDuplexJob(dir.path(), plainPrinter, job, lengths[i], false));
      duplexTimes[i].seconds.push_back(RunDuplexJob(dir.path(), duplexPrinter, job, lengths[i], true));
    }
  }
  std::printf("jobs of the six pages of examples/pages6.xps over and over, through xpsfilter's rip filter; %d rounds\n",
              rounds);
  for (int i = 0; i < 2; ++i) {
    std::printf("%6d pages, manual duplex (helper included): best %8.3f s, median %8.3f s (%.3f ms a page)\n",
                lengths[i], duplexTimes[i].Best(), duplexTimes[i].Median(),
                1000.0 * duplexTimes[i].Median() / lengths[i]);
    std::printf("%6d pages, printed in one pass:              best %8.3f s, median %8.3f s\n", lengths[i],
                plainTimes[i].Best(), plainTimes[i].Median());
  }
  std::printf("manual duplex, %d pages / %d pages: best %.2f, median %.2f (pages: %.2f)\n", large, small,
              duplexTimes[1].Best() / duplexTimes[0].Best(), duplexTimes[1].Median() / duplexTimes[0].Median(),
              static_cast<double>(large) / small);
  std::printf("one pass,      %d pages / %d pages: best %.2f, median %.2f\n", large, small,
              plainTimes[1].Best() / plainTimes[0].Best(), plainTimes[1].Median() / plainTimes[0].Median());
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: rip_bench text [pages] [rounds]\n"
               "       rip_bench paths [pages] [kilobytes per page] [rounds]\n"
               "       rip_bench duplex [small] [large] [rounds]\n"
               "       rip_bench [pages] [kilobytes per page] [rounds]\n");
  return 2;
}

int Number(int argc, char** argv, int index, int fallback) { return argc > index ? std::atoi(argv[index]) : fallback; }

}  // namespace

int main(int argc, char** argv) {
  if (!RegisterBenchPrinter()) {
    std::fprintf(stderr, "rip_bench: cannot register the printer\n");
    return 1;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "duplex") {
    const int small = Number(argc, argv, 2, 1000);
    const int large = Number(argc, argv, 3, 8000);
    const int rounds = std::max(1, Number(argc, argv, 4, 3));
    if (small < 1 || large < 1 || small > 100000 || large > 100000) return Usage();
    return RunDuplex(small, large, rounds);
  }
  if (mode == "text") {
    const int pages = Number(argc, argv, 2, 1000);
    const int rounds = std::max(1, Number(argc, argv, 3, 5));
    if (pages < 1 || pages > 100000) return Usage();
    return RunText(pages, rounds);
  }
  const bool paths = mode == "paths";
  const int first = paths ? 2 : 1;
  const int pages = Number(argc, argv, first, 250);
  const int kilobytes = Number(argc, argv, first + 1, 40);
  const int rounds = std::max(1, Number(argc, argv, first + 2, paths ? 5 : 3));
  if (pages < 1 || pages > 100000 || kilobytes < 1 || kilobytes > 100000) return Usage();
  return RunPaths(pages, kilobytes, rounds, paths);
}
