// Manual duplex end to end: the recording printer-control library hands back
// page files, the filter lists them in the INI file and at the end sends the
// request; the channel, acting as the printing user interface, calls
// pagerip's StartManualDuplex, which starts the helper program beside
// pagerip with the language and the INI path, and the helper reads both
// files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

#include <standin/async_notify.h>
#include <standin/files.h>
#include <standin/job_folders.h>
#include <standin/process.h>
#include <sysinfoapi.h>

#include "support/rip_rig.h"

namespace rip_test {
namespace {

// What the process writes to its standard error while it lives, helpers
// started meanwhile included (their standard output goes there).
class CapturedOutput {
 public:
  explicit CapturedOutput(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~CapturedOutput() { Stop(); }
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
    return ReadFile(file_);
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

class ManualDuplexJobTest : public RipTest {
 protected:
  void SetUp() override {
    RipTest::SetUp();
    StandinAsyncNotifyReset();
    StandinClearProcessCalls();
    // A spool folder whose name the command line must quote: two blanks and
    // quotes.
    folder_ = pages_.path() / "spool  \"dir\"";
    ASSERT_TRUE(fs::create_directory(folder_));
    testdriver::SetManualDuplex(folder_.string());
    // The printing user interface finds pagerip already loaded, as it would
    // load it in its own process.
    pagerip_ = LoadLibraryW(Wide((BuildDir() / "filters/pagerip.so").string()).c_str());
    ASSERT_NE(pagerip_, nullptr);
  }
  void TearDown() override {
    FreeLibrary(pagerip_);
    StandinAsyncNotifyReset();
    StandinResetVersion();
    std::error_code ignored;
    for (const fs::path& copy : helperCopies_) fs::remove(copy, ignored);
    RipTest::TearDown();
  }

  // Runs a two-page job with the print class factory in the bag and, when
  // given, the helper's name; returns the helper's output and, in *failure,
  // why the job failed.
  std::string RunJob(const std::u16string* helperName, HRESULT* result, std::u16string* failure = nullptr) {
    RipRig rig;
    EXPECT_EQ(S_OK, pipeline::AddUnknownProperty(rig.rig.bag, u"PrintClassFactory", pipeline::CreatePrintClassFactory()));
    if (helperName != nullptr) {
      EXPECT_EQ(S_OK, pipeline::AddStringProperty(rig.rig.bag, u"VeltFileName64", helperName->c_str()));
    }
    pipeline::JobBuilder job;
    job.Sequence().Document().Page().Page();
    CapturedOutput output(pages_.path() / "helper-output.txt");
    *result = rig.Run(job);
    if (failure != nullptr) *failure = rig.filter()->Failure();
    return output.Stop();
  }

  // The test printer, whose device mode asks the recording printer-control
  // library for manual duplex.
  static void RegisterManualDuplexPrinter() {
    StandinPrinter printer;
    printer.name = kPrinterName;
    printer.mediaSizes.push_back({u"NorthAmericaLetter", 215900, 279400, 6350, 6350, 6350, 6350});
    printer.devModePrivate = {0x50, 0x52, 0x56, 0x00, 0x02, 0x00, 0x00, 0x00};
    ASSERT_EQ(S_OK, StandinRegisterPrinter(printer));
  }

  // A helper beside pagerip, where the printing user interface starts it, and
  // beside this test, where the filter linked into it looks for it: the
  // example helper or, when given, a script; named `name` and this process's
  // id, so that tests running at once do not share it. Its name.
  std::u16string CopyHelper(const std::string& name, const std::string& script = {}) {
    const std::string unique = name + " " + std::to_string(getpid());
    for (const fs::path& folder : {BuildDir() / "filters", fs::read_symlink("/proc/self/exe").parent_path()}) {
      const fs::path copy = folder / unique;
      if (script.empty()) {
        fs::copy_file(BuildDir() / "filters/duplexhelper64", copy, fs::copy_options::overwrite_existing);
      } else {
        std::ofstream(copy) << script;
        fs::permissions(copy, fs::perms::owner_all);
      }
      helperCopies_.push_back(copy);
    }
    return Wide(unique);
  }

  // The INI file the filter made in the page files' folder ("qz" and a number).
  std::vector<fs::path> IniFiles() const {
    std::vector<fs::path> found;
    if (!fs::exists(folder_)) return found;  // removed with all it held
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path().filename().string().rfind("qz", 0) == 0) found.push_back(entry.path());
    }
    return found;
  }

  TempDir pages_;
  fs::path folder_;  // where the recording printer-control library writes the pages
  HMODULE pagerip_ = nullptr;
  std::vector<fs::path> helperCopies_;
};

TEST_F(ManualDuplexJobTest, TheHelperStartsWithTheLanguageAndTheIniFileAndReadsBothPages) {
  // A name with blanks in it.
  const std::u16string name = CopyHelper("dup helper");
  const std::string narrow(name.begin(), name.end());
  HRESULT result = E_UNEXPECTED;
  const std::string output = RunJob(&name, &result);
  EXPECT_EQ(S_OK, result);
  const std::vector<std::string> files = testdriver::ManualDuplexFiles();
  ASSERT_EQ(2u, files.size());

  // The request, and the interface's call of the export.
  const std::vector<std::string> log = StandinAsyncNotifyLog();
  std::string request;
  std::string call;
  for (const std::string& line : log) {
    if (line.rfind("Request(", 0) == 0) request = line;
    if (line.rfind("PrintUI", 0) == 0) call = line;
  }
  const std::string argument = std::to_string(narrow.size()) + " " + narrow + " ";
  const std::string prefix = "PrintUI(pagerip.DLL!StartManualDuplex, " + argument;
  ASSERT_EQ(prefix, call.substr(0, prefix.size())) << call;
  const std::string iniPath = call.substr(prefix.size(), call.size() - prefix.size() - 1);
  EXPECT_EQ(folder_, fs::path(iniPath).parent_path());
  EXPECT_EQ("qz", fs::path(iniPath).filename().string().substr(0, 2));
  std::string escaped = iniPath;
  for (size_t at = escaped.find('"'); at != std::string::npos; at = escaped.find('"', at)) {
    escaped.replace(at, 1, "&quot;");
  }
  EXPECT_EQ("Request(<?xml version=\"1.0\"?><asyncPrintUIRequest xmlns=\"urn:schemas-printing:async-print-ui-request:v1\" "
            "xmlns:myco=\"urn:x-driver:manual-duplex\"><v1><requestOpen><customUI dll=\"pagerip.DLL\" "
            "entrypoint=\"StartManualDuplex\" bidi=\"false\">" + argument +
                escaped + "</customUI></requestOpen></v1></asyncPrintUIRequest>)",
            request);

  // The helper's command line and what it read.
  const std::vector<StandinProcessCall> processes = StandinProcessCalls();
  ASSERT_EQ(1u, processes.size());
  EXPECT_TRUE(processes[0].started);
  EXPECT_EQ(Wide((BuildDir() / "filters" / narrow).string()), processes[0].applicationName);
  std::string quoted = iniPath;
  for (size_t at = quoted.find('"'); at != std::string::npos; at = quoted.find('"', at + 2)) quoted.insert(at, "\\");
  EXPECT_EQ(Wide("1033 \"" + quoted + "\""), processes[0].commandLine);
  EXPECT_EQ("manual duplex: language 0x0409, 2 file(s) from " + iniPath, output.substr(0, output.find('\n')))
      << output;
  EXPECT_NE(std::string::npos, output.find("file 1: " + files[0] + " (")) << output;
  EXPECT_NE(std::string::npos, output.find("file 2: " + files[1] + " (")) << output;
  EXPECT_EQ(std::string::npos, output.find("missing")) << output;
  // The helper disposed of the pages and the list.
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_FALSE(fs::exists(files[1]));
  EXPECT_FALSE(fs::exists(iniPath));
}

// Pages that no helper prints are never lost with success: what keeps the
// helper from being asked fails the job at the first page file, what keeps
// it from printing them fails it at the end; either way the job says why,
// and the page files and their list go (their folder is the library's and
// stays).
TEST_F(ManualDuplexJobTest, PagesNoHelperPrintsFailTheJob) {
  const std::string tests = fs::read_symlink("/proc/self/exe").parent_path().string();
  const std::u16string failing = CopyHelper("failing", "#!/bin/sh\nexit 3\n");
  const std::u16string stuck = CopyHelper("not a program", "");
  fs::permissions(BuildDir() / "filters" / std::string(stuck.begin(), stuck.end()), fs::perms::owner_read);
  const std::string folder = folder_.string();
  struct Row {
    const char* name;
    DWORD major;
    std::optional<std::u16string> helper;
    HRESULT result;
    bool requestSent;
    std::string failure;  // a regular expression
  } const rows[] = {
      {"no helper name", 10, std::nullopt, E_INVALIDARG, false,
       "manual duplex: no helper program is named \\(the property-bag key \"VeltFileName64\" is missing\\); the "
       "job's pages cannot be printed"},
      {"no such helper", 10, u"duplexhelper-missing", E_INVALIDARG, false,
       "manual duplex: the helper program \"" + tests + "/duplexhelper-missing\" is not there; the job's pages cannot "
       "be printed"},
      {"platform version 5", 5, u"duplexhelper64", HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), false,
       "manual duplex: the page file \".*/page-1\\.txt\" cannot be handed to a helper program: the platform has no "
       "asynchronous notifications to ask the printing user interface with"},
      {"a helper that cannot be started", 10, stuck, E_FAIL, true,
       "manual duplex: the helper \"" + BuildDir().string() + "/filters/not a program [0-9]+\" could not be started "
       "for the list \".*\": access is denied; what is left of the job's page files was removed"},
      {"a helper that ends with a failure", 10, failing, E_FAIL, true,
       "manual duplex: the helper \"" + BuildDir().string() + "/filters/failing [0-9]+\" ended with exit status 3 "
       "on the list \".*\"; what is left of the job's page files was removed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StandinAsyncNotifyReset();
    StandinClearProcessCalls();
    StandinSetVersion(row.major, 0, 0);
    HRESULT result = E_UNEXPECTED;
    std::u16string failure;
    const std::string output = RunJob(row.helper ? &*row.helper : nullptr, &result, &failure);
    EXPECT_EQ(row.result, result);
    EXPECT_TRUE(output.empty()) << output;
    EXPECT_TRUE(std::regex_match(std::string(failure.begin(), failure.end()), std::regex(row.failure)))
        << std::string(failure.begin(), failure.end());
    bool sent = false;
    for (const std::string& line : StandinAsyncNotifyLog()) sent = sent || line == "SendNotification";
    EXPECT_EQ(row.requestSent, sent);
    // Failed early, the job converts no page after the first page file.
    EXPECT_EQ(row.requestSent ? 2u : 1u, testdriver::ManualDuplexFiles().size());
    EXPECT_EQ(row.requestSent ? 1u : 0u, StandinProcessCalls().size());
    EXPECT_TRUE(fs::is_directory(folder_));
    EXPECT_TRUE(fs::is_empty(folder_)) << folder;
    testdriver::Reset();
    testdriver::SetManualDuplex(folder);
  }
}

// A job folder of the library's ("xpsduplex-*") whose path leaves no room for
// the list, which goes to a folder of the filter's own: when the helper
// fails after the library has closed, both folders go with the pages; and
// while the job runs, the library's folder is the filter's to hold, so that
// a later job's sweep leaves it alone however old it looks.
TEST_F(ManualDuplexJobTest, TheJobsFoldersAreHeldWhileItRunsAndGoWhenTheHelperFails) {
  TempDir temporary;
  setenv("TMPDIR", temporary.path().c_str(), 1);
  const fs::path library = temporary.path() / ("xpsduplex-" + std::string(230, 'l'));
  ASSERT_TRUE(fs::create_directory(library));
  testdriver::SetManualDuplex(library.string());
  bool held = false;
  testdriver::OnConverterCall([&](const testdriver::DriverCall& call) {
    if (call.call != "XPSStartElem" || call.args[0] != "FixedPage" || !fs::exists(library / "page-1.txt")) return;
    const timespec old[2] = {{std::time(nullptr) - 120, 0}, {std::time(nullptr) - 120, 0}};
    utimensat(AT_FDCWD, library.c_str(), old, 0);
    PlatformRemoveStaleJobFolders(temporary.path().c_str(), &IsDuplexFolderName);
    held = fs::exists(library / "page-1.txt");
  });
  const std::u16string failing = CopyHelper("failing", "#!/bin/sh\nexit 3\n");
  HRESULT result = E_UNEXPECTED;
  std::u16string failure;
  RunJob(&failing, &result, &failure);
  unsetenv("TMPDIR");
  EXPECT_EQ(E_FAIL, result);
  EXPECT_TRUE(held) << "the job's folder was swept while the job ran";
  const std::string text(failure.begin(), failure.end());
  EXPECT_NE(std::string::npos, text.find("ended with exit status 3 on the list \"" + temporary.path().string() +
                                         "/xpsduplex-"))
      << text;
  EXPECT_TRUE(fs::is_empty(temporary.path()));
}

// The printer-control library's page files (0600) and the list (0600) are in
// the job's own folder (0700), never in the shared temporary folder itself;
// a job that fails part-way leaves none of them behind.
TEST_F(ManualDuplexJobTest, AFailedJobLeavesNoFilesBehind) {
  TempDir temporary;
  setenv("TMPDIR", temporary.path().c_str(), 1);
  testdriver::SetManualDuplex("");
  RegisterManualDuplexPrinter();
  std::map<std::string, mode_t> modes;  // what the temporary folder holds while page 3 starts
  int roots = 0;
  testdriver::OnConverterCall([&](const testdriver::DriverCall& call) {
    if (call.call != "XPSStartElem" || call.args[0] != "FixedPage" || ++roots != 3) return;
    for (const auto& entry : fs::recursive_directory_iterator(temporary.path())) {
      struct stat info {};
      stat(entry.path().c_str(), &info);
      modes[fs::relative(entry.path(), temporary.path()).string()] = info.st_mode & 07777;
    }
  });
  testdriver::FailCall("XPSEndCurElem", 3);  // the third page's root
  RipRig rig;
  AllowManualDuplex(rig);
  pipeline::JobBuilder job;
  job.Sequence().Document().Page().Page().Page();
  EXPECT_EQ(E_FAIL, rig.Run(job));
  unsetenv("TMPDIR");
  RegisterPrinter();

  // One folder of the job's own holding pages 1 and 2 and the list.
  ASSERT_EQ(4u, modes.size());
  std::string folder;
  for (const auto& [name, mode] : modes) {
    if (name.find('/') == std::string::npos) {
      folder = name;
      EXPECT_EQ(0700u, mode) << name;
    } else {
      EXPECT_EQ(0600u, mode) << name;
    }
  }
  EXPECT_EQ("xpsduplex-", folder.substr(0, 10));
  EXPECT_EQ(1u, modes.count(folder + "/page-1.prn"));
  EXPECT_EQ(1u, modes.count(folder + "/page-2.prn"));
  // Nothing is left.
  EXPECT_TRUE(fs::is_empty(temporary.path()));
  EXPECT_TRUE(StandinAsyncNotifyLog().empty() || StandinProcessCalls().empty());
}

// A folder the example driver cannot lock could be taken for a killed job's
// by the next job: the driver does not use it, and prints the pages in the
// normal output with one warning.
TEST_F(ManualDuplexJobTest, TheDriverPrintsPagesItCannotStoreSafely) {
  TempDir temporary;
  setenv("TMPDIR", temporary.path().c_str(), 1);
  testdriver::SetManualDuplex("");
  RegisterManualDuplexPrinter();
  StandinFailFileCallAfter(StandinFileCall::LockJobFolder, 0, ERROR_TOO_MANY_OPEN_FILES);
  RipRig rig;
  AllowManualDuplex(rig, CopyHelper("dup helper"));
  pipeline::JobBuilder job;
  job.Sequence().Document().Page().Page();
  CapturedOutput errors(pages_.path() / "errors.txt");
  EXPECT_EQ(S_OK, rig.Run(job));
  const std::string warned = errors.Stop();
  StandinResetFileCalls();
  unsetenv("TMPDIR");
  RegisterPrinter();
  // Page 1 is printed; page 2 found a folder it could lock, and the helper read it.
  EXPECT_TRUE(std::regex_search(warned, std::regex("^jobctl64: warning: manual duplex: page 1 cannot be stored \\(" +
                                                   temporary.path().string() + "/xpsduplex-\\w+ cannot be locked: "
                                                   "too many files are open\\); it and any other page that cannot "
                                                   "be stored are printed in the normal output\nmanual duplex: "
                                                   "language 0x0409, 1 file\\(s\\) from ")))
      << warned;
  EXPECT_EQ(1u, testdriver::ManualDuplexFiles().size());
  EXPECT_NE(std::string::npos, rig.Output().find("page device")) << rig.Output();
  EXPECT_TRUE(fs::is_empty(temporary.path()));
}

TEST_F(ManualDuplexJobTest, AJobWithoutFilePathsSendsNoRequest) {
  testdriver::SetManualDuplex("");
  const std::u16string name = u"duplexhelper64";
  HRESULT result = E_UNEXPECTED;
  EXPECT_TRUE(RunJob(&name, &result).empty());
  EXPECT_EQ(S_OK, result);
  const std::vector<std::string> log = StandinAsyncNotifyLog();
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ("GetPrintClassObject(Rip Test Printer)", log[0]);
  EXPECT_EQ("CreatePrintAsyncNotifyChannel(42, {F6853F92-EB31-4E23-B6E7-FD69056153F0}, kPerUser, kBiDirectional)",
            log[1]);
  EXPECT_EQ("ChannelReleased", log[2]);
  EXPECT_TRUE(StandinProcessCalls().empty());
}

}  // namespace
}  // namespace rip_test
