// What the rip tests share: a printer registered with the PrintTicket and
// spooler stand-ins whose driver directory holds the recording printer-
// control library and page converter, and a rig that runs one CRipFilter
// over a job in the in-memory pipeline.
#pragma once

#include <pipeline/host.h>
#include <pipeline/observe.h>
#include <pipeline/parts.h>
#include <pipeline/testing.h>
#include <standin/printers.h>
#include <standin/spooler.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver_control.h"
#include "rip_filter.h"
#include <testsupport/trace_capture.h>


namespace rip_test {

namespace fs = std::filesystem;

inline constexpr WCHAR kPrinterName[] = u"Rip Test Printer";
inline constexpr DWORD kJobId = 42;

inline std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

inline fs::path BuildDir() { return fs::path(std::getenv("XPS_BUILD_DIR")); }
inline fs::path SourceDir() { return fs::path(std::getenv("XPS_SOURCE_DIR")); }
// The example printer's driver directory in the build tree; its
// subdirectory "3" holds jobctl64.so and xpsconv64.so.
inline fs::path DriverDirectory() { return BuildDir() / "printers/standard/driver"; }

// The per-user default ticket: Letter, portrait.
inline std::string DefaultTicket(const std::string& extra = {}) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\""
         " xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\""
         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
         " version=\"1\">"
         "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:NorthAmericaLetter\">"
         "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">215900</psf:Value>"
         "</psf:ScoredProperty>"
         "<psf:ScoredProperty name=\"psk:MediaSizeHeight\"><psf:Value xsi:type=\"xsd:integer\">279400</psf:Value>"
         "</psf:ScoredProperty></psf:Option></psf:Feature>" +
         extra + "</psf:PrintTicket>";
}

// A page ticket with an orientation and, when given, a resolution.
inline std::string PageTicket(const std::string& orientation, int resolutionX = 0, int resolutionY = 0) {
  std::string body = "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:" + orientation +
                     "\"/></psf:Feature>";
  if (resolutionX > 0) {
    body += "<psf:Feature name=\"psk:PageResolution\"><psf:Option>"
            "<psf:ScoredProperty name=\"psk:ResolutionX\"><psf:Value xsi:type=\"xsd:integer\">" +
            std::to_string(resolutionX) +
            "</psf:Value></psf:ScoredProperty>"
            "<psf:ScoredProperty name=\"psk:ResolutionY\"><psf:Value xsi:type=\"xsd:integer\">" +
            std::to_string(resolutionY) + "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
  }
  return DefaultTicket(body);
}

// The test printer, with the job kJobId ("Quarterly report") in the spooler.
inline void RegisterPrinter(DWORD jobStatus = 0) {
  StandinPrinter printer;
  printer.name = kPrinterName;
  printer.mediaSizes.push_back({u"NorthAmericaLetter", 215900, 279400, 6350, 6350, 6350, 6350});
  printer.mediaSizes.push_back({u"ISOA4", 210000, 297000, 4233, 4233, 4233, 4233});
  ASSERT_EQ(S_OK, StandinRegisterPrinter(printer));
  StandinSpoolerPrinter spooler;
  spooler.name = kPrinterName;
  spooler.driverDirectory = Wide(DriverDirectory().string());
  StandinSpoolerJob job;
  job.id = kJobId;
  job.documentName = u"Quarterly report";
  job.status = jobStatus;
  spooler.jobs.push_back(job);
  ASSERT_EQ(S_OK, StandinRegisterSpoolerPrinter(spooler));
}

// A fixture that resets the recording libraries, the host's faults and the
// printer before each test, with the example driver directory in force.
class RipTest : public pipeline::PipelineTest {
 protected:
  void SetUp() override {
    pipeline::PipelineTest::SetUp();
    testdriver::Reset();
    StandinSpoolerClearFailures();
    RegisterPrinter();
    UseDriverDirectory(DriverDirectory());
  }
  void TearDown() override {
    testdriver::Reset();
    StandinSpoolerClearFailures();
    UseDriverDirectory(DriverDirectory());
    pipeline::PipelineTest::TearDown();
  }

  static void UseDriverDirectory(const fs::path& directory) {
    const std::u16string text = Wide(directory.string());
    StandinSpoolerSetPrinterDriverDirectory(directory.empty() ? nullptr : text.c_str());
  }
};

// One CRipFilter over a job: the bag holds the printer's name, the job id,
// the per-user ticket and what the test adds; the writer is a recording
// output stream.
struct RipRig {
  pipeline::FilterRig<CRipFilter> rig;
  std::shared_ptr<pipeline::OutputRecord> output = std::make_shared<pipeline::OutputRecord>();
  CComPtr<IPrintWriteStream> stream = pipeline::CreateOutputStream(output);
  std::shared_ptr<pipeline::ProgressRecord> progress = std::make_shared<pipeline::ProgressRecord>();

  explicit RipRig(bool withProgress = true) {
    EXPECT_EQ(S_OK, pipeline::AddStringProperty(rig.bag, u"PrinterName", kPrinterName));
    EXPECT_EQ(S_OK, pipeline::AddIntProperty(rig.bag, u"PrintJobId", static_cast<LONG>(kJobId)));
    CComPtr<IPrintReadStreamFactory> ticket =
        pipeline::CreateReadStreamFactory(pipeline::MemoryContent(DefaultTicket()));
    EXPECT_EQ(S_OK, pipeline::AddUnknownProperty(rig.bag, u"PerUserPrintTicket", ticket));
    if (withProgress) {
      CComPtr<IPrintPipelineProgressReport> report = pipeline::CreateProgressReport(progress);
      EXPECT_EQ(S_OK, pipeline::AddUnknownProperty(rig.bag, u"ProgressReport", report));
    }
  }

  CRipFilter* filter() { return rig.filter; }

  // Initialises the filter over the job and runs StartOperation.
  HRESULT Run(const pipeline::JobBuilder& job) {
    CComPtr<IXpsDocumentProvider> provider = job.Provider();
    HRESULT hr = rig.Initialize(provider, stream);
    if (FAILED(hr)) return hr;
    return rig.filter->StartOperation();
  }

  // The printer data written, split into its pages' texts.
  std::string Output() const { return output->Bytes(); }
};

// A program in the folder the filter names its manual-duplex helper in (for
// these tests, where the filter is linked into the test, the test's own
// folder): the test itself, there for as long as it runs.
inline std::u16string ProgramBesideTheFilter() {
  return Wide(fs::read_symlink("/proc/self/exe").filename().string());
}

// Lets the rig's job hand its page files on: the print class factory that
// opens the notification channel, and a helper that is there.
inline void AllowManualDuplex(RipRig& rig, const std::u16string& helper = ProgramBesideTheFilter()) {
  EXPECT_EQ(S_OK, pipeline::AddUnknownProperty(rig.rig.bag, u"PrintClassFactory", pipeline::CreatePrintClassFactory()));
  EXPECT_EQ(S_OK, pipeline::AddStringProperty(rig.rig.bag, u"VeltFileName64", helper.c_str()));
}

// The jobctl64 calls of the log, in order.
inline std::vector<std::string> PrinterControlCalls() {
  return testdriver::CallTexts({"PrnCtrlOpen", "ClearFlag", "PrnCtrlXPS2SPDLOpen", "GetConvCntFromSPDLCnt",
                                "DevModeSet", "PrnCtrlXPS2SPDLClose", "PrnCtrlClose"});
}

// The element and attribute calls of the log, without the context argument.
inline std::vector<std::string> ElementCalls() {
  std::vector<std::string> texts;
  for (const testdriver::DriverCall& call : testdriver::Calls()) {
    if (call.call != "XPSStartElem" && call.call != "XPSReadAtt" && call.call != "XPSEndElem" &&
        call.call != "XPSEndCurElem") {
      continue;
    }
    testdriver::DriverCall shown = call;
    shown.args.pop_back();
    texts.push_back(shown.Text());
  }
  return texts;
}

inline int CountCalls(const std::string& name) { return static_cast<int>(testdriver::CallTexts({name}).size()); }

// The description of the calling thread's error information (what a failing
// StartOperation left for the pipeline), taken; empty when there is none.
inline std::u16string TakeErrorText() {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return {};
  BSTR description = nullptr;
  std::u16string text;
  if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr) {
    text.assign(description, SysStringLen(description));
  }
  SysFreeString(description);
  info->Release();
  return text;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "rip_test_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace rip_test
