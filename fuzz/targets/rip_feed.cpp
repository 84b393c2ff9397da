// The rip filter's converter feed on page markup, into the example driver's
// recording converter (built under <build>/printers/standard/driver/3). Input:
// the page markup, optionally followed by a line "==dict" and a resource
// dictionary the page may name as "/Resources/d.dict". Oracles: the element
// calls the converter receives are balanced; when the parse succeeds and the
// page names no dictionary, they name the source's elements in order.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include <pipeline/host.h>
#include <pipeline/parts.h>
#include <standin/printers.h>
#include <standin/spooler.h>

#include <fw/stream_adapters.h>

#include "converter_feeder.h"
#include "driver_control.h"
#include "fuzz_support.h"

using fuzz::Element;

namespace {

constexpr WCHAR kPrinter[] = u"Fuzz Rip Printer";
constexpr DWORD kJob = 7;

void SetUpDriver() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* build = std::getenv("XPS_BUILD_DIR");
  const std::string folder = std::string(build != nullptr ? build : XPS_FUZZ_BUILD_DIR) + "/printers/standard/driver";
  const std::u16string wide = fuzz::Widen(folder);
  StandinSpoolerSetPrinterDriverDirectory(wide.c_str());
  StandinSpoolerPrinter spooler;
  spooler.name = kPrinter;
  spooler.driverDirectory = wide;
  StandinSpoolerJob job;
  job.id = kJob;
  job.documentName = u"fuzz";
  spooler.jobs.push_back(job);
  StandinRegisterSpoolerPrinter(spooler);
  // The feeder loads the converter for every page and frees it after. Under
  // libFuzzer the converter's coverage counters are registered when it is
  // first mapped and cleared before every input: unmapped by the last
  // FreeLibrary, they would be written after the library is gone (a SEGV
  // before the first input). One reference held for the process keeps the
  // library mapped at one address; every page still loads and frees it.
  const std::string converter = folder + "/3/xpsconv64.so";
  if (dlopen(converter.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) == nullptr) {
    fuzz::Fail("the recording converter cannot be loaded from " + converter);
  }
}

std::string LocalName(const std::string& name) {
  const size_t cut = name.find_last_of(":}");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

void Names(const Element& element, std::vector<std::string>& out, bool* namesDictionary) {
  out.push_back(element.local);
  for (const auto& attribute : element.attributes) *namesDictionary |= attribute.first == "Source";
  for (const Element& child : element.children) Names(child, out, namesDictionary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  SetUpDriver();
  testdriver::Reset();
  std::string markup(reinterpret_cast<const char*>(data), size);
  std::string dictionary;
  if (const size_t cut = markup.find("\n==dict\n"); cut != std::string::npos) {
    dictionary = markup.substr(cut + 8);
    markup.resize(cut);
  }
  pipeline::JobBuilder job;
  job.Sequence().Document().Page(markup);
  if (!dictionary.empty()) job.Resource(pipeline::PartKind::ResourceDictionary, u"/Resources/d.dict", dictionary);
  CComPtr<IFixedPage> page;
  job.Parts().back().QueryInterface(&page);
  if (page == nullptr) {
    for (const auto& part : job.Parts()) {
      if (page == nullptr) part.QueryInterface(&page);
    }
  }
  if (page == nullptr) fuzz::Fail("no page part");

  const CPageDeviceValues device{215900, 279400, 600, 600, 0, 0, 1, 8};
  testdriver::ConverterContext context;
  HRESULT hr = E_FAIL;
  {
    CConverterPageFeeder feeder(page, device, &context, 1, kPrinter, kJob);
    if (!feeder.IsConverterLoaded()) fuzz::Fail("the recording converter did not load");
    hr = ParseFixedPage(page, &feeder);
  }

  std::vector<std::string> open;
  std::vector<std::string> started;
  for (const testdriver::DriverCall& call : testdriver::Calls()) {
    if (call.call == "XPSStartElem") {
      const std::string name = call.args.empty() ? std::string() : call.args[0];
      open.push_back(name);
      started.push_back(LocalName(name));
    } else if (call.call == "XPSEndElem" || call.call == "XPSEndCurElem") {
      if (open.empty()) fuzz::Fail("the converter was told to end an element none started");
      if (call.call == "XPSEndElem" && !call.args.empty() && call.args[0] != open.back()) {
        fuzz::Fail("the converter was told to end <" + call.args[0] + "> inside <" + open.back() + ">");
      }
      open.pop_back();
    }
  }
  if (FAILED(hr)) return 0;
  if (!open.empty()) fuzz::Fail("a page fed whole left <" + open.back() + "> open in the converter");
  std::string error;
  std::optional<Element> source = fuzz::ParseTree(markup, &error);
  if (!source) return 0;
  std::vector<std::string> expected;
  bool namesDictionary = false;
  Names(*source, expected, &namesDictionary);
  if (!namesDictionary && expected != started) fuzz::Fail("the converter was fed other elements than the page's");
  return 0;
}
