// Helpers of the package tests: folders, the sample jobs, running a job
// through a chain of filter libraries into a package, rendering with mutool.
#pragma once

#include <gtest/gtest.h>
#include <pipeline/chain.h>
#include <pipeline/package.h>
#include <pipeline/profile.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

inline fs::path SourceDir() {
  const char* dir = std::getenv("XPS_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}
inline fs::path BuildDir() {
  const char* dir = std::getenv("XPS_BUILD_DIR");
  return dir != nullptr ? fs::path(dir) : fs::current_path().parent_path();
}
inline fs::path Sample(const char* name) { return SourceDir() / "examples" / name; }
// The xpsfilter command of this build.
inline fs::path XpsfilterProgram() { return BuildDir() / "bin" / "xpsfilter"; }
// Runs a shell command with its output thrown away: its exit status, or -1
// when it did not exit.
inline int QuietExitStatus(const std::string& command) {
  const int raw = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// A test name from a sample's file name: "sample-oxps.xps" -> "sample_oxps".
inline std::string TestName(std::string_view file) {
  std::string name(file.substr(0, file.find('.')));
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// A fresh folder removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pkgtest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline bool HaveTool(const char* name) {
  return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string Quote(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A ZIP archive whose directory and entries agree.
inline bool IsZip(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) return false;
  zip_discard(archive);
  return true;
}

// Renders every page at 48 dpi with mutool into folder; the PNGs in page order.
inline std::vector<std::string> Render(const fs::path& xps, const fs::path& folder) {
  fs::create_directories(folder);
  std::string command = "mutool draw -q -r 48 -o " + Quote(folder / "%d.png") + " " + Quote(xps) + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  std::vector<std::string> pages;
  for (int n = 1; fs::exists(folder / (std::to_string(n) + ".png")); ++n)
    pages.push_back(ReadFile(folder / (std::to_string(n) + ".png")));
  return pages;
}

// The text mutool extracts from page `page` (1-based).
inline std::string ExtractText(const fs::path& xps, int page, const fs::path& folder) {
  fs::path out = folder / ("text" + std::to_string(page) + ".txt");
  std::string command = "mutool draw -q -F txt -o " + Quote(out) + " " + Quote(xps) + " " + std::to_string(page) +
                        " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return ReadFile(out);
}

inline std::string Part(const fs::path& xps, const char* name) {
  std::string bytes, error;
  HRESULT hr = pipeline::ReadPackagePart(xps, name, &bytes, &error);
  EXPECT_EQ(hr, S_OK) << error;
  return bytes;
}

inline fs::path FilterLibrary(const char* name) { return BuildDir() / "filters" / (std::string(name) + ".so"); }

inline pipeline::ChainFilter Filter(const char* name, const CLSID& clsid, const fs::path& library) {
  std::string path = library.string();
  return {name, std::u16string(path.begin(), path.end()), clsid, {}};
}

inline std::vector<pipeline::ChainFilter> PassThroughFilters() {
  return {Filter("pagelayout", pipeline::CLSID_LayoutFilter, FilterLibrary("pagelayout")),
          Filter("pageprep", pipeline::CLSID_PrepFilter, FilterLibrary("pageprep")),
          Filter("pagefinish", pipeline::CLSID_FinishFilter, FilterLibrary("pagefinish")),
          Filter("pageorder", pipeline::CLSID_OrderFilter, FilterLibrary("pageorder"))};
}

inline bool FiltersBuilt(const std::vector<pipeline::ChainFilter>& filters) {
  for (const pipeline::ChainFilter& filter : filters) {
    if (!fs::exists(fs::path(std::string(filter.library.begin(), filter.library.end())))) return false;
  }
  return true;
}

// Runs input through the filters into output; the chain's result, with the
// reader's or writer's message in *message on failure.
inline HRESULT RunJob(const fs::path& input, const fs::path& output, std::vector<pipeline::ChainFilter> filters,
                      std::string* message,
                      const std::function<void(IPrintPipelinePropertyBag*)>& moreProperties = {}) {
  std::unique_ptr<pipeline::PackageReader> reader;
  HRESULT hr = pipeline::PackageReader::Open(input, &reader, message);
  if (FAILED(hr)) return hr;
  pipeline::PackageWriterOptions options;
  options.flavour = reader->Flavour();
  options.keptRelationships = reader->KeptRelationships();
  std::shared_ptr<pipeline::PackageWriter> writer;
  hr = pipeline::PackageWriter::Create(options, &writer, message);
  if (FAILED(hr)) return hr;
  pipeline::ChainOptions chain;
  chain.filters = std::move(filters);
  chain.source = reader->Provider();
  chain.sink = writer->Consumer();
  // The default printer profile stands in for the printer.
  pipeline::PrinterProfile profile = pipeline::DefaultPrinterProfile();
  StandinRegisterPrinter(profile.printer);
  chain.bag = pipeline::CreatePropertyBag();
  pipeline::AddStringProperty(chain.bag, u"PrinterName", profile.printer.name.c_str());
  pipeline::AddIntProperty(chain.bag, u"PrintJobId", 1);
  pipeline::AddUnknownProperty(chain.bag, u"PerUserPrintTicket",
                               pipeline::CreateReadStreamFactory(pipeline::MemoryContent(profile.perUserTicket)));
  if (moreProperties) moreProperties(chain.bag);
  pipeline::ChainResult result = pipeline::RunChain(chain);
  if (FAILED(result.hr)) {
    *message = "filter " + result.failedName + " failed; " + reader->ReadError();
    return result.hr;
  }
  return writer->Commit(output, message);
}

}  // namespace testsupport
