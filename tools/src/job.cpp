#include "job.h"

#include <fw/ref_counted.h>
#include <pipeline/chain.h>
#include <pipeline/package.h>
#include <pipeline/profile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console.h"
#include "output.h"
#include "work_folder.h"

namespace xpsfilter {

namespace {

namespace fs = std::filesystem;

// Where the program's companions are, found from its own folder so that a
// tree may be moved as a whole: the filter libraries and the example
// printers. Built: build/bin/xpsfilter, build/filters, build/printers.
// Installed: PREFIX/bin/xpsfilter, PREFIX/lib/xpsfilter/filters,
// PREFIX/share/xpsfilter/printers; an installed program never reaches into
// the build it came from.
struct Companions {
  fs::path filters;
  fs::path printers;
};

Companions FindCompanions() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path root = (ec ? fs::current_path() : self.parent_path()).parent_path();
  if (fs::is_directory(root / "lib" / "xpsfilter" / "filters", ec)) {
    return {root / "lib" / "xpsfilter" / "filters", root / "share" / "xpsfilter" / "printers"};
  }
  return {root / "filters", root / "printers"};
}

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
        gConsole.Progress(std::to_string(read_) + " of " + std::to_string(total_) +
                          (total_ == 1 ? " input page read" : " input pages read"));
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

// Reads and checks the --ticket file; -1 to go on, else the exit status.
int ReadJobTicket(const std::string& path, std::string* ticket) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Error(kProfile, "cannot read the ticket " + path + ": it is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(kProfile, "cannot read the ticket " + path + ": " + std::strerror(errno));
  // One byte over the bound is enough for the check below to refuse it: a
  // huge ticket (or an endless FIFO) is not read whole first.
  ticket->resize(pipeline::kMaxPrintTicketSize + 1);
  in.read(ticket->data(), static_cast<std::streamsize>(ticket->size()));
  if (in.bad()) return Error(kProfile, "cannot read the ticket " + path);
  ticket->resize(static_cast<size_t>(in.gcount()));
  if (ticket->empty()) return Error(kProfile, "the ticket " + path + " is empty");
  if (ticket->size() > pipeline::kMaxPrintTicketSize) {
    // A FIFO's whole size is not known.
    const std::uintmax_t size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    const std::string problem = !ec && size > pipeline::kMaxPrintTicketSize
                                    ? pipeline::PrintTicketOversize(size)
                                    : "more than the " + std::to_string(pipeline::kMaxPrintTicketSize) +
                                          " bytes a print ticket may have";
    return Error(kProfile, "the ticket " + path + " cannot be used: it is " + problem);
  }
  const std::string problem = pipeline::PrintTicketProblem(*ticket);
  if (!problem.empty()) return Error(kProfile, "the ticket " + path + " cannot be used: " + problem);
  return -1;
}

// The files the job reads, which the output may not be: the input, the
// ticket, the printer profile's files and the driver's libraries it names
// (the configuration file and the language library beside it, the rip's
// encoder and manual-duplex helper beside the filters).
std::vector<KeptFile> FilesTheJobReads(const Options& options, const pipeline::PrinterProfile& profile,
                                       const Companions& companions) {
  std::vector<KeptFile> kept = {{options.input, "the input file"}};
  if (!options.ticket.empty()) kept.push_back({options.ticket, "the ticket"});
  for (const fs::path& file : profile.files) kept.push_back({file, "the printer profile's file " + file.string()});
  const fs::path driver = profile.driverDirectory.empty() ? fs::path() : profile.driverDirectory / "3";
  auto named = [&](const fs::path& folder, const std::u16string& name) {
    if (folder.empty() || name.empty()) return;
    const fs::path file = folder / Narrow(name);
    kept.push_back({file, "the printer driver's file " + file.string()});
  };
  named(driver, profile.configFile);
  std::vector<pipeline::ProfileProperty> properties = profile.properties;
  for (const auto& [key, value] : options.sets) properties.push_back(pipeline::MakeProfileProperty(Wide(key), value));
  for (const pipeline::ProfileProperty& property : properties) {
    if (property.isInteger) continue;
    if (property.name == u"LangDllName64") named(driver, property.text);
    if (property.name == u"EncDllName64" || property.name == u"VeltFileName64") named(companions.filters, property.text);
  }
  return kept;
}

}  // namespace

int Run(const Options& options) {
  // The printer.
  pipeline::PrinterProfile profile;
  std::string message;
  const Companions companions = FindCompanions();
  if (options.printer.empty()) {
    // The example printer's driver beside this program, the build's or the
    // installed tree's.
    profile = pipeline::DefaultPrinterProfile();
    profile.driverDirectory = companions.printers / "standard" / "driver";
  } else if (FAILED(pipeline::LoadPrinterProfile(options.printer, profile, message))) {
    return Error(kProfile, message);
  }
  // What the profile leaves out of the job is as the spooler has it for a
  // file this user prints now.
  pipeline::CompleteJobView(profile.job, Wide(fs::path(options.input).filename().string()));
  std::string jobTicket;
  if (!options.ticket.empty()) {
    const int status = ReadJobTicket(options.ticket, &jobTicket);
    if (status >= 0) return status;
  }

  // The output must take a file before anything runs.
  OutputTarget target;
  int status = ResolveOutput(options, FilesTheJobReads(options, profile, companions), &target);
  if (status >= 0) return status;
  std::error_code ec;
  fs::path workBeside = target.file.parent_path();
  if (target.stream) {
    workBeside = fs::temp_directory_path(ec);
    if (ec) workBeside = "/tmp";
  } else if (workBeside.empty()) {
    workBeside = ".";
  }
  const std::string madeName = target.stream ? std::string("xpsfilter-output") : target.file.filename().string();
  WorkFolder work;
  if (!work.Create(workBeside, madeName, &message)) return Error(kOutput, message);
  const fs::path made = work.path() / madeName;
  // Messages name the output and its folder, not the work folder.
  auto named = [&](std::string text) {
    const std::string folder = work.path().string();
    // The spool beside a file is that file in the making: what stops it (a
    // full disk, a file-size limit) stops the output.
    const std::string spool = "the spool file in " + folder;
    for (size_t at = text.find(spool); !target.stream && at != std::string::npos; at = text.find(spool, at))
      text.replace(at, spool.size(), target.name);
    for (size_t at = text.find(made.string()); at != std::string::npos; at = text.find(made.string(), at))
      text.replace(at, made.string().size(), target.name);
    for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at))
      text.replace(at, folder.size(), workBeside.string());
    return text;
  };
  auto writeFailed = [&](int error) {
    return Error(kOutput, "cannot write " + target.name + ": " + std::strerror(error));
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
  const fs::path& folder = companions.filters;
  for (const std::string& name : options.filters) {
    for (const FilterInfo& info : kFilters) {
      if (name != info.name) continue;
      fs::path library = folder / info.library;
      if (!fs::exists(library, ec)) return Error(kFilter, "filter " + name + " is not built: no " + library.string());
      chain.filters.push_back({fs::path(info.library).stem().string(), Wide(library.string()), *info.clsid, {},
                               *info.traceControl});
    }
  }
  // The filters' warnings and failure reasons, unless XPS_TRACE prints
  // their trace messages instead.
  const char* tracing = std::getenv("XPS_TRACE");
  chain.messages = tracing == nullptr || *tracing == '\0';
  if (!options.quiet) {
    chain.onWarning = [](const pipeline::ChainWarning& warning) {
      gConsole.Line("warning from " + warning.filter + ": " + Narrow(warning.text));
    };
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
  // Our own reference: the stream is asked whether a write failed after the
  // chain has released its references.
  CComPtr<FileOutputStream> stream;
  if (rip) {
    if ((data = std::fopen(made.c_str(), "wbx")) == nullptr) {
      return Error(kOutput, "cannot create " + target.name + ": " + std::strerror(errno));
    }
    stream.Attach(new FileOutputStream(data));
    chain.sink = stream;
  } else {
    pipeline::PackageWriterOptions writerOptions;
    writerOptions.flavour = reader->Flavour();
    writerOptions.keptRelationships = reader->KeptRelationships();
    // The spool goes where the output does: a disk too small for the job
    // fills while it is spooled, not at the end.
    writerOptions.spoolDirectory = work.path();
    hr = pipeline::PackageWriter::Create(writerOptions, &writer, &message);
    if (FAILED(hr)) return Error(kOutput, named(message));
    chain.sink = writer->Consumer();
  }

  pipeline::ChainResult result = pipeline::RunChain(chain);
  // "filter pagefinish failed with HRESULT 0x80004005: /Documents/1/Pages/1.fpage:
  // line 1: Document is empty" when the filter told why.
  std::string failure = "filter " + result.failedName + " failed with HRESULT " + HrText(result.hr);
  if (!result.failedReason.empty()) {
    failure += ": " + (result.failedPart.empty() ? std::string() : result.failedPart + ": ") + result.failedReason;
  }
  chain.sink.Release();
  chain.source.Release();
  chain.bag.Release();
  if (progress) gConsole.EndProgress();
  // A job the spooler deleted leaves no output and says only that.
  if (result.hr == HRESULT_ERROR_PRINT_CANCELLED) {
    if (data != nullptr) std::fclose(data);
    return Error(kCancelled, "cancelled");
  }

  if (rip) {
    // A failed write is the cause when the filter failed after it.
    int error = stream->Error();
    if (std::fclose(data) != 0 && error == 0) error = errno;
    if (error != 0) return writeFailed(error);
    if (FAILED(result.hr)) {
      const std::string readError = reader->ReadError();
      return readError.empty() ? Error(kFilter, failure) : Error(kInput, readError + " (" + failure + ")");
    }
  } else {
    if (FAILED(result.hr)) {
      std::string readError = reader->ReadError();
      if (!readError.empty()) return Error(kInput, readError + " (" + failure + ")");
      std::string sendError;
      if (FAILED(writer->SendError(&sendError))) {
        return Error(kOutput, "writing the output: " + named(sendError) + " (" + failure + ")");
      }
      return Error(kFilter, failure);
    }
    hr = writer->Commit(made, &message);
    if (FAILED(hr)) return Error(kOutput, named(message));
  }
  if (target.stream) {
    const std::string problem = CopyToStream(made, target);
    if (!problem.empty()) return Error(kOutput, "cannot write " + target.name + ": " + problem);
  } else if (!work.Publish(made, target, &message)) {
    return Error(kOutput, message);
  }
  if (progress) {
    gConsole.Line(rip ? "wrote printer data to " + target.name
                      : "wrote " + target.name + " (" + Plural(writer->PagesWritten(), "sheet", "sheets") + ")");
  }
  return kOk;
}

}  // namespace xpsfilter
