// A whole job in one process: a package built from a part list (see
// fuzz_support.h; the lines before the first part are the job ticket, none
// when empty) is opened by the package reader and run through a chain of the
// filters in the pipeline's order (layout, preparation, finisher, order, and
// the rip last, which writes printer data through the example driver's
// recording converter instead of a package). The first byte chooses the
// filters (bit 0 layout, 1 preparation, 2 finisher, 3 order, 4 rip; none
// chosen runs the finisher); the second the job ticket: 0 the list's
// preamble, else one of the ticket recipes of examples/tickets.
// Oracles: every failure is one line; a job that succeeded without the rip
// gives a package the reader opens again and reads whole, in which every
// page part, whatever its name (the layout filter's sheets included), is
// well-formed (a page passed on as it came is judged only when it came
// well-formed), every page the fixed documents reach is there, and every
// part a page refers to is present when the input held it. With the rip,
// the element calls its converter received are balanced.
#include <dlfcn.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <pipeline/chain.h>
#include <pipeline/host.h>
#include <pipeline/package.h>
#include <pipeline/parts.h>
#include <pipeline/profile.h>

#include "driver_control.h"
#include "finisher_filter.h"
#include "fuzz_support.h"
#include "layout_filter.h"
#include "order_filter.h"
#include "preparation_filter.h"
#include "rip_filter.h"

namespace {

template <class Filter>
pipeline::ChainFilter Make(const char* name, REFCLSID clsid) {
  pipeline::ChainFilter filter;
  filter.name = name;
  filter.clsid = clsid;
  filter.getClassObject = [](REFCLSID, REFIID riid, LPVOID* ppv) -> HRESULT {
    auto* object = new Filter();
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  };
  return filter;
}

std::vector<pipeline::ChainFilter> Filters(uint8_t choice) {
  if ((choice & 0x1F) == 0) choice |= 4;
  std::vector<pipeline::ChainFilter> filters;
  if (choice & 1) filters.push_back(Make<CLayoutFilter>("pagelayout", pipeline::CLSID_LayoutFilter));
  if (choice & 2) filters.push_back(Make<CPreparationFilter>("pageprep", pipeline::CLSID_PrepFilter));
  if (choice & 4) filters.push_back(Make<CFinisherFilter>("pagefinish", pipeline::CLSID_FinishFilter));
  if (choice & 8) filters.push_back(Make<COrderFilter>("pageorder", pipeline::CLSID_OrderFilter));
  if (choice & 16) filters.push_back(Make<CRipFilter>("pagerip", pipeline::CLSID_RipFilter));
  return filters;
}

// The ticket recipes of examples/tickets, read once, in name order.
const std::vector<std::string>& Recipes() {
  static const std::vector<std::string> recipes = [] {
    const char* source = std::getenv("XPS_SOURCE_DIR");
    const std::filesystem::path folder =
        std::filesystem::path(source != nullptr ? source : XPS_FUZZ_SOURCE_DIR) / "examples" / "tickets";
    std::vector<std::filesystem::path> paths;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      if (entry.path().extension() == ".xml") paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> texts;
    for (const auto& path : paths) {
      std::ostringstream bytes;
      bytes << std::ifstream(path, std::ios::binary).rdbuf();
      texts.push_back(bytes.str());
    }
    if (texts.empty()) fuzz::Fail("no ticket recipes in " + folder.string());
    return texts;
  }();
  return recipes;
}

// Keeps the example driver's libraries (recording converter, printer-control
// library, language library) mapped for the process: under libFuzzer a
// library's coverage counters are registered when it is first mapped and
// cleared before every input, so one unmapped by the filters' last
// FreeLibrary would be written after it is gone (see rip_feed).
void KeepDriverMapped(const pipeline::PrinterProfile& profile) {
  static bool done = false;
  if (done) return;
  done = true;
  for (const char* name : {"xpsconv64.so", "jobctl64.so", "lang64.so"}) {
    const std::string library = (profile.driverDirectory / "3" / name).string();
    if (dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) == nullptr) {
      fuzz::Fail("the example driver's library cannot be loaded from " + library);
    }
  }
}

// Whether the input held the part and its markup was not well-formed. The
// reader ends an archive's names at a NUL, as C strings end, so a name
// holding a NUL is the part named by what comes before it.
bool CameBroken(const std::vector<fuzz::ListedPart>& parts, const std::string& name) {
  for (const fuzz::ListedPart& part : parts) {
    std::string error;
    const std::string stored = "/" + part.name.substr(0, part.name.find('\0'));
    if (stored == name && !fuzz::ParseTree(part.bytes, &error)) return true;
  }
  return false;
}

std::set<std::string> PartNames(const std::vector<fuzz::ListedPart>& parts) {
  std::set<std::string> names;
  for (const fuzz::ListedPart& part : parts) names.insert("/" + part.name);
  return names;
}

// The attribute of that local name (any namespace), or "".
std::string Attribute(const fuzz::Element& element, const std::string& local) {
  for (const auto& [name, value] : element.attributes) {
    if (name == local || name.ends_with("}" + local)) return value;
  }
  return {};
}

// Every page the written package's sequence reaches through its documents:
// the names, resolved, or a failure when a document does not parse.
std::vector<std::string> ReachedPages(const std::vector<fuzz::ListedPart>& written) {
  std::map<std::string, const fuzz::ListedPart*> byName;
  for (const fuzz::ListedPart& part : written) byName["/" + part.name] = &part;
  const auto sequence = byName.find("/FixedDocumentSequence.fdseq");
  if (sequence == byName.end()) fuzz::Fail("the output package has no /FixedDocumentSequence.fdseq");
  std::string error;
  const std::optional<fuzz::Element> root = fuzz::ParseTree(sequence->second->bytes, &error);
  if (!root) fuzz::Fail("the output's fixed document sequence is not well-formed: " + error);
  std::vector<std::string> pages;
  for (const fuzz::Element& reference : root->children) {
    fuzz::Element holder;
    holder.attributes.emplace_back("Source", Attribute(reference, "Source"));
    for (const std::string& document : fuzz::PageReferences(holder, "/FixedDocumentSequence.fdseq")) {
      const auto found = byName.find(document);
      if (found == byName.end()) fuzz::Fail("the output's sequence names " + document + ", which it does not hold");
      const std::optional<fuzz::Element> fdoc = fuzz::ParseTree(found->second->bytes, &error);
      if (!fdoc) fuzz::Fail("the output's document " + document + " is not well-formed: " + error);
      for (const fuzz::Element& content : fdoc->children) {
        if (content.local != "PageContent") continue;
        fuzz::Element page;
        page.attributes.emplace_back("Source", Attribute(content, "Source"));
        for (const std::string& name : fuzz::PageReferences(page, document)) pages.push_back(name);
      }
    }
  }
  return pages;
}

// A page part, whatever its name: one a document reaches, one named as
// pages are, or markup naming a FixedPage that is no document, sequence or
// relationships part.
bool IsPagePart(const fuzz::ListedPart& part, const std::set<std::string>& reached) {
  if (reached.count("/" + part.name) != 0 || part.name.ends_with(".fpage")) return true;
  return part.bytes.find("FixedPage") != std::string::npos && part.bytes.find("FixedDocument") == std::string::npos &&
         !part.name.ends_with(".rels") && part.name != "[Content_Types].xml";
}

void CheckPackage(const std::filesystem::path& out, const std::vector<fuzz::ListedPart>& parts) {
  std::unique_ptr<pipeline::PackageReader> again;
  std::string error;
  if (FAILED(pipeline::PackageReader::Open(out, &again, &error))) {
    fuzz::Fail("the output package does not open again: " + error);
  }
  CComPtr<IXpsDocumentProvider> provider = again->Provider();
  if (FAILED(fuzz::DrainProvider(provider))) fuzz::Fail("the output package cannot be read whole: " + again->ReadError());

  const std::optional<std::vector<fuzz::ListedPart>> written = fuzz::ReadZip(out);
  if (!written) fuzz::Fail("the output is not a ZIP archive");
  const std::set<std::string> inputNames = PartNames(parts);
  const std::set<std::string> outputNames = PartNames(*written);
  std::set<std::string> reached;
  for (const std::string& page : ReachedPages(*written)) {
    if (outputNames.count(page) == 0) fuzz::Fail("the output's documents name the page " + page + ", which it lacks");
    reached.insert(page);
  }
  for (const fuzz::ListedPart& part : *written) {
    if (!IsPagePart(part, reached)) continue;
    std::string parseError;
    const std::optional<fuzz::Element> page = fuzz::ParseTree(part.bytes, &parseError);
    if (!page) {
      if (CameBroken(parts, "/" + part.name)) continue;
      fuzz::Fail("the output page /" + part.name + " is not well-formed: " + parseError);
    }
    if (!fuzz::IsFixedPage(*page)) continue;
    for (const std::string& reference : fuzz::PageReferences(*page, "/" + part.name)) {
      if (outputNames.count(reference) != 0) continue;
      // A part the input held, or one a filter says it made, must be there.
      if (inputNames.count(reference) != 0) {
        fuzz::Fail("the output page /" + part.name + " refers to " + reference +
                   ", which the input held and the output lost");
      }
    }
  }
}

// The converter's element calls are balanced (what rip_feed checks per page).
void CheckConverterCalls() {
  std::vector<std::string> open;
  for (const testdriver::DriverCall& call : testdriver::Calls()) {
    if (call.call == "XPSStartElem") {
      open.push_back(call.args.empty() ? std::string() : call.args[0]);
    } else if (call.call == "XPSEndElem" || call.call == "XPSEndCurElem") {
      if (open.empty()) fuzz::Fail("the converter was told to end an element none started");
      open.pop_back();
    }
  }
}

}  // namespace

// fontconfig keeps its font cache behind offsets rather than pointers, so
// what it holds for the process looks unreachable to LeakSanitizer.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  static const std::filesystem::path in = fuzz::ScratchPath("chain-in.xps");
  static const std::filesystem::path out = fuzz::ScratchPath("chain-out.xps");
  static const std::filesystem::path spool = fuzz::ScratchPath("spool");
  static const pipeline::PrinterProfile profile = [] {
    pipeline::PrinterProfile built = pipeline::DefaultPrinterProfile();
    built.driverDirectory = fuzz::ExampleDriverDirectory();
    return built;
  }();
  std::filesystem::create_directories(spool);

  fuzz::InputReader input(data, size);
  const uint8_t choice = input.Byte();
  const uint8_t ticketChoice = input.Byte();
  std::string jobTicket;
  const std::vector<fuzz::ListedPart> parts = fuzz::ParsePartList(input.Rest(), &jobTicket);
  if (ticketChoice != 0) jobTicket = Recipes()[(ticketChoice - 1u) % Recipes().size()];
  if (!fuzz::WriteZip(in, parts)) return 0;

  std::unique_ptr<pipeline::PackageReader> reader;
  std::string error;
  if (FAILED(pipeline::PackageReader::Open(in, &reader, &error))) {
    fuzz::ExpectOneLine(error, "opening the job");
    return 0;
  }
  if (!jobTicket.empty()) reader->SetJobTicket(jobTicket);

  pipeline::ChainOptions chain;
  chain.filters = Filters(choice);
  const bool rip = chain.filters.back().clsid == pipeline::CLSID_RipFilter;
  chain.queueCapacity = 4;
  // The filters' warnings and last error texts, as xpsfilter reads them: a
  // failure's reason then comes from them when no error information does.
  chain.messages = true;
  chain.bag = pipeline::CreatePropertyBag();
  pipeline::AddStringProperty(chain.bag, u"PrinterName", profile.printer.name.c_str());
  pipeline::AddIntProperty(chain.bag, u"PrintJobId", static_cast<LONG>(profile.job.id));
  CComPtr<IPrintReadStreamFactory> defaults =
      pipeline::CreateReadStreamFactory(pipeline::MemoryContent(profile.perUserTicket));
  pipeline::AddUnknownProperty(chain.bag, u"PerUserPrintTicket", defaults);
  for (const pipeline::ProfileProperty& property : profile.properties) {
    VARIANT value;
    VariantInit(&value);
    pipeline::ProfilePropertyToVariant(property, &value);
    chain.bag->AddProperty(property.name.c_str(), &value);
    VariantClear(&value);
  }
  pipeline::ProfileSpooler spooler;
  if (FAILED(spooler.Start(profile, chain.bag))) fuzz::Fail("the spooler refused the default printer");
  KeepDriverMapped(profile);
  if (rip) testdriver::Reset();

  std::shared_ptr<pipeline::PackageWriter> writer;
  auto printerData = std::make_shared<pipeline::OutputRecord>();
  if (rip) {
    chain.sink = pipeline::CreateOutputStream(printerData);
  } else {
    pipeline::PackageWriterOptions options;
    options.flavour = reader->Flavour();
    options.keptRelationships = reader->KeptRelationships();
    options.spoolDirectory = spool;
    if (FAILED(pipeline::PackageWriter::Create(options, &writer, &error))) fuzz::Fail("no package writer: " + error);
    chain.sink = writer->Consumer();
  }
  chain.source = reader->Provider();
  const pipeline::ChainResult result = pipeline::RunChain(chain);
  chain.sink.Release();
  chain.source.Release();
  if (!result.leakedFilters.empty()) fuzz::Fail("the filter " + result.leakedFilters[0] + " was still referenced");
  if (FAILED(result.hr)) {
    // What xpsfilter prints of a failed filter.
    std::string failure = "filter " + result.failedName + " failed";
    if (!result.failedReason.empty()) {
      failure += ": " + (result.failedPart.empty() ? std::string() : result.failedPart + ": ") + result.failedReason;
    }
    fuzz::ExpectOneLine(failure, "the job");
  }
  if (!reader->ReadError().empty()) fuzz::ExpectOneLine(reader->ReadError(), "reading the job");
  if (rip) {
    CheckConverterCalls();
    return 0;
  }
  std::string sendError;
  if (FAILED(writer->SendError(&sendError))) fuzz::ExpectOneLine(sendError, "writing the output");
  if (FAILED(result.hr)) return 0;
  if (FAILED(writer->Commit(out, &error))) {
    fuzz::ExpectOneLine(error, "writing the output package");
    return 0;
  }
  CheckPackage(out, parts);
  std::filesystem::remove(out);
  return 0;
}
