// xpsfilter: runs an XPS job through a chain of the filter libraries, the way
// the print filter pipeline does for a printer, and writes the result.
#include <fw/ref_counted.h>
#include <pipeline/chain.h>
#include <pipeline/package.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pipeline/profile.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <winbase.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Exit statuses.
enum Exit {
  kOk = 0,
  kUsage = 2,
  kInput = 3,    // input missing, unreadable, not an XPS package, broken package
  kFilter = 4,   // a filter failed
  kOutput = 5,   // the output could not be written
  kProfile = 6,  // the printer profile or the ticket could not be loaded
  kCancelled = 7,  // the spooler deleted the job while the rip filter converted it
};

constexpr char kUsageText[] = R"(usage: xpsfilter [OPTIONS] INPUT.xps -o OUTPUT

Runs the XPS job INPUT.xps through a chain of print filters and writes the
job they hand on to OUTPUT (an XPS package; printer data when the chain ends
with the rip filter).

options:
  -o, --output FILE      where the result goes (required, once, not the
                         input). It appears only when the whole job
                         succeeded.
  --printer DIR          the printer profile folder (DIR/printer.ini, see
                         docs/printer-profile.md); the embedded default
                         profile when not given
  --ticket FILE          attach FILE as the job's print ticket (the fixed
                         document sequence's ticket), replacing any the
                         package has; ready tickets: examples/tickets/
  --filters LIST         comma-separated filters, in chain order, from
                         layout, prep, finish, order, rip
                         (default: layout,prep,finish,order)
  --set KEY=VALUE        add a property-bag value after the profile's; a
                         decimal integer becomes VT_I4, anything else
                         VT_BSTR; may be repeated; a key no filter reads
                         gives a warning
  -q, --quiet            no progress report
  -h, --help             this text

The filter libraries are loaded from the folder "filters" beside the folder
of this program (build/filters for build/bin/xpsfilter).

exit status: 0 success, 2 usage error, 3 input missing, unreadable, not an
XPS package or broken, 4 a filter failed, 5 the output could not be written,
6 the printer profile or the ticket could not be loaded, 7 the job was
cancelled (the spooler deleted it; no output is written).
)";

struct FilterInfo {
  const char* name;
  const char* library;
  const CLSID* clsid;
};
const FilterInfo kFilters[] = {
    {"layout", "pagelayout.so", &pipeline::CLSID_LayoutFilter},
    {"prep", "pageprep.so", &pipeline::CLSID_PrepFilter},
    {"finish", "pagefinish.so", &pipeline::CLSID_FinishFilter},
    {"order", "pageorder.so", &pipeline::CLSID_OrderFilter},
    {"rip", "pagerip.so", &pipeline::CLSID_RipFilter},
};

struct Options {
  std::string input;
  std::string output;
  std::string printer;
  std::string ticket;
  std::vector<std::string> filters = {"layout", "prep", "finish", "order"};
  std::vector<std::pair<std::string, std::string>> sets;
  bool quiet = false;
};

// The property-bag keys some filter reads (docs/printer-profile.md); a --set
// of any other key changes nothing.
constexpr const char* kKnownKeys[] = {
    "PrinterName",      "PrintJobId",     "PerUserPrintTicket", "LandscapeRotation", "PortraitRotation",
    "OutputBitsPixel",  "OutputPlanes",   "DataTimeID",         "LangDllName64",     "EncDllName64",
    "VeltFileName64",   "PrinterHandle",  "UserSecurityToken",  "ProgressReport",    "PrintClassFactory",
};

constexpr char kFrameworkNamespace[] = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";

int Error(int status, const std::string& message) {
  std::fprintf(stderr, "xpsfilter: %s\n", message.c_str());
  return status;
}

std::string HrText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// UTF-8 from the command line to UTF-16; malformed UTF-8 becomes U+FFFD. An
// argument is far shorter than an int can count.
std::u16string Wide(const std::string& text) {
  if (text.empty()) return {};
  // UTF-16 never needs more code units than UTF-8 has bytes.
  std::u16string out(text.size(), u'\0');
  const int made = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                       static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(made));
  return out;
}

// Parses the command line; returns -1 to go on, else the exit status.
int ParseArguments(int argc, char** argv, Options* options) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else if (arg == "-q" || arg == "--quiet") {
      options->quiet = true;
    } else if (arg == "-o" || arg == "--output") {
      if (!options->output.empty()) return Error(kUsage, "give -o only once (see --help)");
      if (!value(&options->output)) return Error(kUsage, arg + " needs a file name (see --help)");
      if (options->output.empty()) return Error(kUsage, arg + " needs a file name (see --help)");
    } else if (arg == "--printer") {
      if (!value(&options->printer)) return Error(kUsage, "--printer needs a folder (see --help)");
    } else if (arg == "--ticket") {
      if (!value(&options->ticket)) return Error(kUsage, "--ticket needs a file (see --help)");
    } else if (arg == "--filters") {
      if (!value(&text)) return Error(kUsage, "--filters needs a list (see --help)");
      options->filters.clear();
      std::stringstream list(text);
      std::string item;
      while (std::getline(list, item, ',')) {
        bool known = false;
        for (const FilterInfo& filter : kFilters) known = known || item == filter.name;
        if (!known) return Error(kUsage, "unknown filter \"" + item + "\" (layout, prep, finish, order, rip)");
        options->filters.push_back(item);
      }
      if (options->filters.empty()) return Error(kUsage, "--filters needs at least one filter");
    } else if (arg == "--set") {
      if (!value(&text)) return Error(kUsage, "--set needs KEY=VALUE (see --help)");
      size_t eq = text.find('=');
      if (eq == std::string::npos || eq == 0) return Error(kUsage, "--set needs KEY=VALUE, got \"" + text + "\"");
      options->sets.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Error(kUsage, "unknown option " + arg + " (see --help)");
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 1) return Error(kUsage, "give exactly one input file (see --help)");
  if (options->output.empty()) return Error(kUsage, "no output file: use -o OUTPUT (see --help)");
  options->input = positional[0];
  for (size_t i = 0; i + 1 < options->filters.size(); ++i) {
    if (options->filters[i] == "rip") return Error(kUsage, "the rip filter can only be the last filter");
  }
  std::error_code ec;
  if (fs::equivalent(options->input, options->output, ec)) {
    return Error(kUsage, "the output " + options->output + " is the input file: choose another output name");
  }
  if (!options->quiet) {
    for (const auto& [key, value] : options->sets) {
      bool known = false;
      for (const char* name : kKnownKeys) known = known || key == name;
      if (!known) {
        std::fprintf(stderr, "xpsfilter: warning: no filter reads the property-bag key \"%s\" (--set %s=%s); "
                     "the keys are listed in docs/printer-profile.md\n", key.c_str(), key.c_str(), value.c_str());
      }
    }
  }
  return -1;
}

// Why a job ticket cannot be used, or "" when it can: it must be well-formed
// XML with a PrintTicket of the Print Schema framework as its root and no
// document type declaration (whose entities could expand or reach outside).
// What the ticket asks for is left to the filters.
std::string TicketProblem(const std::string& bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return "it is too large";
  xmlParserCtxtPtr context = xmlNewParserCtxt();
  if (context == nullptr) return "out of memory";
  // The parser's first complaint names the fault; later ones follow from it.
  std::string first;
  context->_private = &first;
  context->sax->serror = [](void* data, xmlErrorPtr error) {
    auto* text = static_cast<std::string*>(static_cast<xmlParserCtxtPtr>(data)->_private);
    if (!text->empty() || error == nullptr || error->level < XML_ERR_ERROR) return;
    std::string message = error->message != nullptr ? error->message : "unknown error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    *text = error->line > 0 ? "line " + std::to_string(error->line) + ": " + message : message;
  };
  xmlDocPtr document = xmlCtxtReadMemory(context, bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  std::string problem;
  if (document == nullptr) {
    problem = "it is not well-formed XML (" + (first.empty() ? std::string("unknown error") : first) + ")";
  } else if (document->intSubset != nullptr || document->extSubset != nullptr) {
    problem = "it holds a document type declaration, which a print ticket may not have";
  } else {
    const xmlNode* root = xmlDocGetRootElement(document);
    const bool ticket = root != nullptr && xmlStrcmp(root->name, BAD_CAST "PrintTicket") == 0 && root->ns != nullptr &&
                        xmlStrcmp(root->ns->href, BAD_CAST kFrameworkNamespace) == 0;
    if (!ticket) {
      problem = std::string("it is not a print ticket: its root element is <") +
                (root != nullptr ? reinterpret_cast<const char*>(root->name) : "") +
                ">, not a PrintTicket of the Print Schema framework namespace";
    }
  }
  if (document != nullptr) xmlFreeDoc(document);
  xmlFreeParserCtxt(context);
  return problem;
}

fs::path FiltersFolder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  fs::path dir = ec ? fs::current_path() : self.parent_path();
  for (const fs::path& candidate : {dir.parent_path() / "filters", dir / "filters"}) {
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return dir.parent_path() / "filters";
}

// The pipeline's output byte stream when the chain ends with the rip filter:
// printer data goes to a temporary file that is renamed when the job is done.
class FileOutputStream final : public CRefCountedInterface<IPrintWriteStream> {
 public:
  explicit FileOutputStream(FILE* file) : CRefCountedInterface(IID_IPrintWriteStream), file_(file) {}
  HRESULT WriteBytes(const void* buffer, ULONG size, ULONG* written) override {
    if (written != nullptr) *written = 0;
    if (buffer == nullptr && size > 0) return E_POINTER;
    if (closed_) return E_UNEXPECTED;
    if (size > 0 && std::fwrite(buffer, 1, size, file_) != size) {
      failed_ = true;
      return STG_E_MEDIUMFULL;
    }
    if (written != nullptr) *written = size;
    return S_OK;
  }
  void Close() override { closed_ = true; }
  bool Failed() const { return failed_; }

 private:
  ~FileOutputStream() = default;
  FILE* file_;
  bool closed_ = false;
  bool failed_ = false;
};

// The job's temporary files (the package writer's spool and archive, or the
// printer data) are made in a private folder beside the output, out of which
// the finished output is renamed. The folder goes with whatever it holds when
// the job ends or fails, and when SIGINT, SIGTERM or SIGHUP stop it.
std::mutex gWorkLock;
fs::path gWork;  // under gWorkLock; empty when there is none
int gSignalPipe[2] = {-1, -1};

void RemoveWorkLocked() {
  if (gWork.empty()) return;
  // Another thread may still be adding a file: try until the folder is gone.
  std::error_code ec;
  for (int attempt = 0; attempt < 100 && fs::exists(gWork, ec); ++attempt) fs::remove_all(gWork, ec);
  gWork.clear();
}

extern "C" void OnStopSignal(int signal) {
  const unsigned char number = static_cast<unsigned char>(signal);
  // Only async-signal-safe calls here; the watcher thread does the rest.
  ssize_t ignored = ::write(gSignalPipe[1], &number, 1);
  (void)ignored;
}

// Installs the handlers and starts the thread that, on a stop signal,
// removes the work folder and ends the process with 128 + the signal.
void WatchStopSignals() {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    unsigned char number = 0;
    while (::read(gSignalPipe[0], &number, 1) < 0 && errno == EINTR) {
    }
    // The lock stays held: the output is never published after this.
    gWorkLock.lock();
    RemoveWorkLocked();
    ::_exit(128 + number);
  }).detach();
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

class WorkFolder {
 public:
  // Makes the folder beside `output`: this is where the output's folder is
  // found missing or not writable, before the chain runs.
  bool Create(const fs::path& output, std::string* error) {
    const fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    std::string pattern = (folder / ("." + output.filename().string() + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      *error = "cannot write to the folder " + folder.string() + " of the output: " + std::strerror(errno);
      return false;
    }
    std::lock_guard<std::mutex> guard(gWorkLock);
    gWork = pattern;
    path_ = pattern;
    return true;
  }
  ~WorkFolder() {
    std::lock_guard<std::mutex> guard(gWorkLock);
    RemoveWorkLocked();
  }
  // The finished file made in the folder becomes the output; a stop signal
  // comes before or after, never in between.
  bool Publish(const fs::path& made, const fs::path& output) {
    std::lock_guard<std::mutex> guard(gWorkLock);
    const bool renamed = std::rename(made.c_str(), output.c_str()) == 0;
    const int error = errno;
    RemoveWorkLocked();
    errno = error;
    return renamed;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Counts the input's pages as the first filter reads them and shows the
// count against the input's page count on one line of stderr.
class CountingProvider final : public CRefCountedInterface<IXpsDocumentProvider> {
 public:
  CountingProvider(CComPtr<IXpsDocumentProvider> inner, size_t total)
      : CRefCountedInterface(IID_IXpsDocumentProvider), inner_(std::move(inner)), total_(total) {}
  HRESULT GetXpsPart(IUnknown** part) override {
    const HRESULT hr = inner_->GetXpsPart(part);
    if (SUCCEEDED(hr) && part != nullptr && *part != nullptr) {
      CComPtr<IUnknown> unknown(*part);
      CComPtr<IFixedPage> page;
      if (SUCCEEDED(unknown.QueryInterface(&page))) {
        ++read_;
        std::fprintf(stderr, "\rxpsfilter: %zu of %zu %s read", read_, total_, total_ == 1 ? "input page" : "input pages");
        std::fflush(stderr);
      }
    }
    return hr;
  }

 private:
  ~CountingProvider() = default;
  CComPtr<IXpsDocumentProvider> inner_;
  const size_t total_;
  size_t read_ = 0;  // the first filter's thread only
};

std::string Plural(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

HRESULT FillPropertyBag(IPrintPipelinePropertyBag* bag, const pipeline::PrinterProfile& profile,
                        const Options& options) {
  HRESULT hr = pipeline::AddStringProperty(bag, u"PrinterName", profile.printer.name.c_str());
  if (SUCCEEDED(hr)) hr = pipeline::AddIntProperty(bag, u"PrintJobId", static_cast<LONG>(profile.job.id));
  if (SUCCEEDED(hr)) {
    CComPtr<IPrintReadStreamFactory> ticket =
        pipeline::CreateReadStreamFactory(pipeline::MemoryContent(profile.perUserTicket));
    hr = ticket == nullptr ? E_OUTOFMEMORY : pipeline::AddUnknownProperty(bag, u"PerUserPrintTicket", ticket);
  }
  std::vector<pipeline::ProfileProperty> properties = profile.properties;
  for (const auto& [key, value] : options.sets) properties.push_back(pipeline::MakeProfileProperty(Wide(key), value));
  for (const pipeline::ProfileProperty& property : properties) {
    if (FAILED(hr)) break;
    VARIANT value;
    hr = pipeline::ProfilePropertyToVariant(property, &value);
    if (SUCCEEDED(hr)) hr = bag->AddProperty(property.name.c_str(), &value);
    VariantClear(&value);
  }
  return hr;
}

int Run(const Options& options) {
  // The printer.
  pipeline::PrinterProfile profile;
  std::string message;
  if (options.printer.empty()) {
    profile = pipeline::DefaultPrinterProfile();
  } else if (FAILED(pipeline::LoadPrinterProfile(options.printer, profile, message))) {
    return Error(kProfile, message);
  }
  std::string jobTicket;
  if (!options.ticket.empty()) {
    std::error_code ec;
    if (fs::is_directory(options.ticket, ec))
      return Error(kProfile, "cannot read the ticket " + options.ticket + ": it is a folder");
    std::ifstream in(options.ticket, std::ios::binary);
    if (!in) return Error(kProfile, "cannot read the ticket " + options.ticket + ": " + std::strerror(errno));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return Error(kProfile, "cannot read the ticket " + options.ticket);
    jobTicket = bytes.str();
    if (jobTicket.empty()) return Error(kProfile, "the ticket " + options.ticket + " is empty");
    const std::string problem = TicketProblem(jobTicket);
    if (!problem.empty()) return Error(kProfile, "the ticket " + options.ticket + " cannot be used: " + problem);
  }

  // The output's folder must take a file before anything runs.
  std::error_code ec;
  if (fs::is_directory(options.output, ec)) return Error(kOutput, "the output " + options.output + " is a folder");
  WorkFolder work;
  if (!work.Create(options.output, &message)) return Error(kOutput, message);
  const fs::path made = work.path() / fs::path(options.output).filename();
  // Messages name the output, not the work folder.
  auto named = [&](std::string text) {
    for (size_t at = text.find(made.string()); at != std::string::npos; at = text.find(made.string(), at))
      text.replace(at, made.string().size(), options.output);
    return text;
  };

  // The job.
  std::unique_ptr<pipeline::PackageReader> reader;
  if (FAILED(pipeline::PackageReader::Open(options.input, &reader, &message))) return Error(kInput, message);
  if (!jobTicket.empty()) reader->SetJobTicket(jobTicket);

  HRESULT hr = StandinRegisterPrinter(profile.printer);
  if (FAILED(hr)) return Error(kProfile, "the printer profile's printer was refused (" + HrText(hr) + ")");
  struct Unregister {
    std::u16string name;
    ~Unregister() { StandinUnregisterPrinter(name.c_str()); }
  } unregister{profile.printer.name};

  pipeline::ChainOptions chain;
  fs::path folder = FiltersFolder();
  for (const std::string& name : options.filters) {
    for (const FilterInfo& info : kFilters) {
      if (name != info.name) continue;
      fs::path library = folder / info.library;
      std::error_code ec;
      if (!fs::exists(library, ec)) return Error(kFilter, "filter " + name + " is not built: no " + library.string());
      chain.filters.push_back({fs::path(info.library).stem().string(), Wide(library.string()), *info.clsid, {}});
    }
  }
  chain.bag = pipeline::CreatePropertyBag("bag");
  hr = FillPropertyBag(chain.bag, profile, options);
  if (FAILED(hr)) return Error(kProfile, "cannot fill the property bag (" + HrText(hr) + ")");
  // The spooler's printer handle and the job user's token, as the pipeline
  // hands them to the filters; closed when the job is done.
  pipeline::ProfileSpooler spooler;
  hr = spooler.Start(profile, chain.bag);
  if (FAILED(hr)) return Error(kProfile, "the spooler refused the printer profile's printer (" + HrText(hr) + ")");
  const bool rip = options.filters.back() == "rip";
  const bool progress = !options.quiet && ::isatty(STDERR_FILENO);
  const size_t total = reader->PageCount();
  chain.source = reader->Provider();
  if (progress) {
    CComPtr<IXpsDocumentProvider> provider;
    if (SUCCEEDED(CComPtr<IUnknown>(chain.source).QueryInterface(&provider)) && provider != nullptr) {
      chain.source.Attach(new CountingProvider(provider, total));
    }
  }

  // The pipeline's own bag values: the progress report (which the rip filter
  // uses; the display counts the input's pages instead) and the print class
  // object factory.
  {
    CComPtr<IPrintPipelineProgressReport> report = pipeline::CreateProgressReport([](EXpsJobConsumption) {});
    CComPtr<IPrintClassObjectFactory> factory = pipeline::CreatePrintClassFactory();
    hr = report == nullptr || factory == nullptr ? E_OUTOFMEMORY
                                                 : pipeline::AddUnknownProperty(chain.bag, u"ProgressReport", report);
    if (SUCCEEDED(hr)) hr = pipeline::AddUnknownProperty(chain.bag, u"PrintClassFactory", factory);
    if (FAILED(hr)) return Error(kProfile, "cannot fill the property bag (" + HrText(hr) + ")");
  }
  std::shared_ptr<pipeline::PackageWriter> writer;
  FILE* data = nullptr;
  std::string dataTemp;
  // Our own reference: the stream is asked whether a write failed after the
  // chain has released its references.
  CComPtr<FileOutputStream> stream;
  if (rip) {
    dataTemp = made.string();
    if ((data = std::fopen(dataTemp.c_str(), "wbx")) == nullptr) {
      return Error(kOutput, "cannot create " + options.output + ": " + std::strerror(errno));
    }
    stream.Attach(new FileOutputStream(data));
    chain.sink = stream;
  } else {
    pipeline::PackageWriterOptions writerOptions;
    writerOptions.flavour = reader->Flavour();
    writerOptions.keptRelationships = reader->KeptRelationships();
    hr = pipeline::PackageWriter::Create(writerOptions, &writer, &message);
    if (FAILED(hr)) return Error(kOutput, message);
    chain.sink = writer->Consumer();
  }

  pipeline::ChainResult result = pipeline::RunChain(chain);
  // "filter pagefinish failed with HRESULT 0x80004005: /Documents/1/Pages/1.fpage:
  // line 1: Document is empty" when a parser told why.
  std::string failure = "filter " + result.failedName + " failed with HRESULT " + HrText(result.hr);
  if (!result.failedReason.empty()) {
    failure += ": " + (result.failedPart.empty() ? std::string() : result.failedPart + ": ") + result.failedReason;
  }
  chain.sink.Release();
  chain.source.Release();
  chain.bag.Release();
  if (progress) std::fputc('\n', stderr);
  // A job the spooler deleted leaves no output and says only that.
  if (result.hr == HRESULT_ERROR_PRINT_CANCELLED) {
    if (data != nullptr) std::fclose(data);
    return Error(kCancelled, "cancelled");
  }

  if (rip) {
    bool writeFailed = stream->Failed();
    bool closeFailed = std::fclose(data) != 0;
    if (FAILED(result.hr) || writeFailed || closeFailed || !work.Publish(made, options.output)) {
      if (FAILED(result.hr)) return Error(kFilter, failure);
      return Error(kOutput, "cannot write " + options.output + ": " + std::strerror(errno));
    }
    if (progress) std::fprintf(stderr, "xpsfilter: wrote printer data to %s\n", options.output.c_str());
    return kOk;
  }
  if (FAILED(result.hr)) {
    const std::string& text = failure;
    std::string readError = reader->ReadError();
    if (!readError.empty()) return Error(kInput, readError + " (" + text + ")");
    std::string sendError;
    if (FAILED(writer->SendError(&sendError))) return Error(kOutput, "writing the output: " + sendError + " (" + text + ")");
    return Error(kFilter, text);
  }
  hr = writer->Commit(made, &message);
  if (FAILED(hr)) return Error(kOutput, named(message));
  if (!work.Publish(made, options.output)) {
    return Error(kOutput, "cannot create " + options.output + ": " + std::strerror(errno));
  }
  if (progress) {
    std::fprintf(stderr, "xpsfilter: wrote %s (%s)\n", options.output.c_str(),
                 Plural(writer->PagesWritten(), "sheet", "sheets").c_str());
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  WatchStopSignals();
  try {
    Options options;
    int status = ParseArguments(argc, argv, &options);
    if (status >= 0) return status;
    return Run(options);
  } catch (const std::exception& e) {
    return Error(1, std::string("unexpected failure: ") + e.what());
  }
}
