// The printer-data sink: the record stream the printer-control library hands
// back, split anyhow over sink calls; printer data to the output stream, file
// paths into the "FileList" INI file.
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <regex>

#include <standin/async_notify.h>
#include <standin/files.h>
#include <standin/job_folders.h>

#include "support/rip_rig.h"

namespace rip_test {
namespace {

using testdriver::Record;

// The 8-byte header of a record of that length.
std::string Header(uint32_t type, uint32_t length) { return Record(type, std::string(length, 'x')).substr(0, 8); }

// A path record's data: UTF-16 with a terminating NUL.
std::string PathData(const std::string& path) {
  std::string out;
  for (char c : path) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out + std::string(2, '\0');
}

// A filter whose job is open, so the sink can be called directly; the job
// may hand its page files on (a notification channel and a helper that is
// there).
class SinkTest : public RipTest {
 protected:
  void SetUp() override {
    RipTest::SetUp();
    StandinAsyncNotifyReset();
    setenv("TMPDIR", temp_.path().c_str(), 1);
    job_.Sequence().Document().Page();
    NewFilter();
  }
  void TearDown() override {
    rig_.reset();
    provider_.Release();
    job_ = pipeline::JobBuilder();
    unsetenv("TMPDIR");
    StandinAsyncNotifyReset();
    StandinResetFileCalls();
    RipTest::TearDown();
  }

  // A fresh filter with its job open (the sink's state is the filter's);
  // `helper` names the manual-duplex helper, and without a channel none is
  // opened.
  void NewFilter(const std::u16string& helper = ProgramBesideTheFilter(), bool channel = true) {
    rig_.reset();
    rig_ = std::make_unique<RipRig>();
    if (channel) AllowManualDuplex(*rig_, helper);
    provider_ = job_.Provider();
    ASSERT_EQ(S_OK, rig_->rig.Initialize(provider_, rig_->stream));
    filter()->OpenNotifyChannel();
    ASSERT_EQ(S_OK, filter()->StartProcessing());
  }

  CRipFilter* filter() { return rig_->filter(); }
  HRESULT Write(const std::string& bytes) { return filter()->WritePrinterData(bytes.data(), static_cast<int>(bytes.size())); }
  fs::path FileList() {
    const std::u16string path = filter()->FileListPath();
    return fs::path(std::string(path.begin(), path.end()));
  }

  TempDir temp_;
  pipeline::JobBuilder job_;
  CComPtr<IXpsDocumentProvider> provider_;
  std::unique_ptr<RipRig> rig_;
};

TEST_F(SinkTest, PrinterDataRecordsOverAnySplit) {
  struct Row {
    const char* name;
    std::vector<std::string> calls;
    std::string output;
    std::vector<std::string> writes;
  } rows[] = {
      {"one whole record", {Record(0, "abcdef")}, "abcdef", {"output.WriteBytes(6)"}},
      {"header and 3 bytes, then the rest",
       {Header(0, 6) + "abc", "def"},
       "abcdef",
       {"output.WriteBytes(3)", "output.WriteBytes(3)"}},
      {"two records in one call", {Record(0, "ab") + Record(0, "cde")}, "abcde",
       {"output.WriteBytes(2)", "output.WriteBytes(3)"}},
      {"a type-7 record is skipped", {Record(7, "zzzz") + Record(0, "ok")}, "ok", {"output.WriteBytes(2)"}},
      {"only the type's low byte counts", {Record(0x100, "x") + Record(0x101, "y")}, "x", {"output.WriteBytes(1)"}},
      {"five trailing bytes are dropped", {Record(0, "ab") + "12345", Record(0, "cd")}, "abcd",
       {"output.WriteBytes(2)", "output.WriteBytes(2)"}},
      {"a record over three calls, the next one after it",
       {Header(0, 6) + "a", "bcd", "ef" + Record(0, "g")},
       "abcdefg",
       {"output.WriteBytes(1)", "output.WriteBytes(3)", "output.WriteBytes(2)", "output.WriteBytes(1)"}},
      {"an empty record", {Record(0, "") + Record(0, "z")}, "z", {"output.WriteBytes(1)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh filter per row: the pending record is the filter's state.
    NewFilter();
    pipeline::observe::StartRecording();
    for (const std::string& call : row.calls) EXPECT_EQ(S_OK, Write(call));
    EXPECT_EQ(row.writes, pipeline::observe::EventTexts({"WriteBytes"}));
    pipeline::observe::StopRecording();
    EXPECT_EQ(row.output, rig_->Output());
  }
}

// The first write that fails (a full disk, say) ends the printer data:
// nothing after it is written, and every later call reports the failure.
TEST_F(SinkTest, WritingStopsAtTheFirstFailedWrite) {
  pipeline::observe::FailCall("WriteBytes", 2, STG_E_MEDIUMFULL, "output");
  pipeline::observe::StartRecording();
  EXPECT_EQ(STG_E_MEDIUMFULL, Write(Record(0, "kept") + Record(0, "lost") + Record(0, "after")));
  EXPECT_EQ(STG_E_MEDIUMFULL, Write(Record(0, "!")));
  EXPECT_EQ("kept", rig_->Output());
  EXPECT_EQ((std::vector<std::string>{"output.WriteBytes(4)", "output.WriteBytes() -> 0x80030070"}),
            pipeline::observe::EventTexts({"WriteBytes"}));
}

TEST_F(SinkTest, LengthsAndPointers) {
  const std::string bytes = Record(0, "abc");
  EXPECT_EQ(S_OK, filter()->WritePrinterData(bytes.data(), 0));
  EXPECT_EQ(S_OK, filter()->WritePrinterData(bytes.data(), -5));
  EXPECT_EQ(E_POINTER, filter()->WritePrinterData(nullptr, 3));
  EXPECT_EQ("", rig_->Output());
  // Through the callback, with the filter as context.
  EXPECT_EQ(S_OK, CRipFilter::SinkPrinterData(bytes.data(), static_cast<int>(bytes.size()), filter()));
  EXPECT_EQ("abc", rig_->Output());

  EXPECT_EQ(0, CRipFilter::ClearFlagCallback(nullptr));
  BYTE flag = 7;
  EXPECT_EQ(1, CRipFilter::ClearFlagCallback(&flag));
  EXPECT_EQ(0, flag);
}

mode_t Mode(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(SinkTest, FilePathsGoIntoOneFileListInTheFirstPathsDirectory) {
  // The printer-control library's folder for the job, with its page files.
  const fs::path first = temp_.path() / "job-pages";
  ASSERT_TRUE(fs::create_directory(first));
  TempDir second;
  const std::string path1 = (first / "page-1.prn").string();
  const std::string path2 = (second.path() / "page-2.prn").string();
  std::ofstream(path1) << "page 1";
  std::ofstream(path2) << "page 2";
  // The first path split over two calls is one path, not two.
  const std::string record = Record(1, PathData(path1));
  EXPECT_EQ(S_OK, Write(record.substr(0, 13)));
  EXPECT_TRUE(filter()->FileListPath().empty());
  EXPECT_EQ(S_OK, Write(record.substr(13) + Record(0, "data") + Record(1, PathData(path2))));
  EXPECT_EQ("data", rig_->Output());

  const fs::path list = FileList();
  EXPECT_EQ(first, list.parent_path());
  EXPECT_EQ("qz", list.filename().string().substr(0, 2));
  EXPECT_EQ("[FileList]\r\n1=" + path1 + "\r\n2=" + path2 + "\r\n", ReadFile(list));
  // Only the job's user may read or change it: nobody else can add a file
  // for the helper to delete.
  EXPECT_EQ(0600u, Mode(list));

  // A request that cannot be sent fails the job, which removes the pages and
  // the list; the folders they were in are the library's and stay.
  StandinAsyncNotifyFail(StandinAsyncNotifyCall::SendNotification, E_ACCESSDENIED);
  EXPECT_EQ(E_ACCESSDENIED, filter()->FinishProcessing());
  EXPECT_EQ(u"manual duplex: the request to start the helper for the list \"" + Wide(list.string()) +
                u"\" could not be sent (0x80070005); the job's page files were removed",
            filter()->Failure());
  rig_.reset();
  for (const fs::path& gone : {list, fs::path(path1), fs::path(path2)}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_TRUE(fs::is_directory(first));
  EXPECT_TRUE(fs::exists(second.path()));
}

// A first path with no folder of the job's own (none, only a leading
// separator, one that is not there or cannot be made into a path, or the
// shared temporary folder itself) puts the list in a new folder of the job's
// own in the temporary folder, private to the job's user, under a name drawn
// as GetTempFileNameW draws its names.
TEST_F(SinkTest, PathsWithoutAFolderOfTheJobsOwnPutTheListInANewPrivateOne) {
  struct Row {
    const char* name;
    std::string path;
  } rows[] = {
      {"no directory", "page.prn"},
      {"only a leading separator", "/page.prn"},
      {"a directory that does not exist", (temp_.path() / "missing/page.prn").string()},
      {"a path far longer than 260 characters", "/nowhere/" + std::string(400, 'd') + "/page.prn"},
      {"the temporary folder itself", (temp_.path() / "page.prn").string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NewFilter();
    EXPECT_EQ(S_OK, Write(Record(1, PathData(row.path))));
    const fs::path list = FileList();
    const fs::path folder = list.parent_path();
    EXPECT_EQ(temp_.path(), folder.parent_path());
    EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("xpsduplex-[0-9A-F]{4}"))) << folder;
    EXPECT_EQ(0700u, Mode(folder));
    EXPECT_EQ(0600u, Mode(list));
    // The path is kept whole.
    EXPECT_EQ("[FileList]\r\n1=" + row.path + "\r\n", ReadFile(list));
    // The filter holds the folder: a later job's sweep leaves it however old.
    const timespec old[2] = {{std::time(nullptr) - 120, 0}, {std::time(nullptr) - 120, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, folder.c_str(), old, 0));
    PlatformRemoveStaleJobFolders(temp_.path().c_str(), &IsDuplexFolderName);
    EXPECT_TRUE(fs::exists(list));
    // The folder goes with the list.
    rig_.reset();
    EXPECT_FALSE(fs::exists(folder));
  }
}

// The text of a regular expression that matches `text` exactly.
std::string Literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// A page file that cannot be listed, or whose list cannot be handed to a
// helper, would be removed unprinted: the sink fails, says where and why,
// writes nothing more, and the page files go.
TEST_F(SinkTest, APathThatCannotBeListedFailsTheJob) {
  // A temporary folder of 250 characters with its final separator: GetTempPathW
  // gives it, and no name of 14 more fits in 260.
  TempDir longParent;
  const fs::path longFolder = longParent.path() / std::string(248 - longParent.path().string().size(), 'd');
  ASSERT_TRUE(fs::create_directory(longFolder));
  // One of 225, in which the list of the page files fits, but not in a
  // request with the helper's name.
  const fs::path longerFolder = longParent.path() / std::string(225 - longParent.path().string().size() - 1, 'e');
  ASSERT_TRUE(fs::create_directory(longerFolder));
  TempDir pages;
  const fs::path page1 = pages.path() / "page-1.prn";
  const fs::path page2 = pages.path() / "page-2.prn";
  const std::string helperFolder = Literal(fs::read_symlink("/proc/self/exe").parent_path().string());
  const std::string ownFolder = Literal(temp_.path().string()) + "/xpsduplex-[0-9A-F]{4}";
  const std::string ownList = ownFolder + "/qz[0-9A-F]{4}\\.tmp";
  struct Row {
    const char* name;
    fs::path temporary;
    std::string firstPath;
    std::u16string helper;
    bool channel;
    StandinFileCall failing;  // fails with `error` (when not 0) from the first path on, or the second's write
    DWORD error;
    HRESULT result;
    std::string reason;  // a regular expression
  } rows[] = {
      {"no temporary folder", temp_.path() / "missing", "/nowhere/page.prn", ProgramBesideTheFilter(), true,
       StandinFileCall::GetTempFileName, 0, HRESULT_FROM_WIN32(ERROR_DIRECTORY),
       Literal("manual duplex: the list of the page files cannot be made in \"" + (temp_.path() / "missing/").string() +
               "\": there is no such folder")},
      {"a temporary folder too long for a name", longFolder, "/nowhere/page.prn", ProgramBesideTheFilter(), true,
       StandinFileCall::GetTempFileName, 0, HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW),
       Literal("manual duplex: the list of the page files cannot be made in \"" + longFolder.string() +
               "/\": the path is too long")},
      {"every name taken", temp_.path(), "page.prn", ProgramBesideTheFilter(), true, StandinFileCall::GetTempFileName,
       ERROR_FILE_EXISTS, HRESULT_FROM_WIN32(ERROR_FILE_EXISTS),
       Literal("manual duplex: the list of the page files cannot be made in \"" + temp_.path().string() +
               "/\": every name is taken")},
      {"a full disk", temp_.path(), "page.prn", ProgramBesideTheFilter(), true, StandinFileCall::GetTempFileName,
       ERROR_DISK_FULL, HRESULT_FROM_WIN32(ERROR_DISK_FULL),
       Literal("manual duplex: the list of the page files cannot be made in \"" + temp_.path().string() +
               "/\": the disk is full")},
      {"the folder cannot be locked", temp_.path(), "page.prn", ProgramBesideTheFilter(), true,
       StandinFileCall::LockJobFolder, ERROR_TOO_MANY_OPEN_FILES, HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES),
       "manual duplex: the folder \"" + ownFolder + "\" of the page files cannot be locked: too many files are open"},
      {"the list cannot be written", temp_.path(), page1.string(), ProgramBesideTheFilter(), true,
       StandinFileCall::WriteFile, ERROR_DISK_FULL, HRESULT_FROM_WIN32(ERROR_DISK_FULL),
       Literal("manual duplex: the page file \"" + page2.string() + "\" cannot be listed in \"") +
           Literal(pages.path().string()) + "/qz[0-9A-F]{4}\\.tmp\": the disk is full"},
      {"no notification channel", temp_.path(), page1.string(), ProgramBesideTheFilter(), false,
       StandinFileCall::GetTempFileName, 0, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED),
       Literal("manual duplex: the page file \"" + page1.string() +
               "\" cannot be handed to a helper program: no notification channel to the printing user interface "
               "could be opened")},
      {"no helper named", temp_.path(), "page.prn", u"", true, StandinFileCall::GetTempFileName, 0, E_INVALIDARG,
       Literal("manual duplex: no helper program is named (the property-bag key \"VeltFileName64\" is missing); "
               "the job's pages cannot be printed")},
      {"no such helper", temp_.path(), "page.prn", u"no such helper", true, StandinFileCall::GetTempFileName, 0,
       E_INVALIDARG,
       "manual duplex: the helper program \"" + helperFolder +
           "/no such helper\" is not there; the job's pages cannot be printed"},
      {"a request too long for the helper's name and the list's path", longerFolder, "page.prn",
       ProgramBesideTheFilter(), true, StandinFileCall::GetTempFileName, 0, E_INVALIDARG,
       "manual duplex: the request that names the list \"" + Literal(longerFolder.string()) +
           "/xpsduplex-[0-9A-F]{4}/qz[0-9A-F]{4}\\.tmp\" and the helper \"" +
           Literal(fs::read_symlink("/proc/self/exe").filename().string()) +
           "\" would be [0-9]+ characters, longer than 259; the job's pages cannot be printed"},
      {"a helper's path too long", temp_.path(), "page.prn", std::u16string(250, u'h'), true,
       StandinFileCall::GetTempFileName, 0, E_INVALIDARG,
       "manual duplex: the helper's path \"" + helperFolder + "/h{250}\" is longer than 259 characters; the job's "
       "pages cannot be printed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setenv("TMPDIR", row.temporary.c_str(), 1);
    NewFilter(row.helper, row.channel);
    std::ofstream(page1) << "page 1";
    std::ofstream(page2) << "page 2";
    const bool laterWrite = row.failing == StandinFileCall::WriteFile;
    if (row.error != 0 && !laterWrite) StandinFailFileCallAfter(row.failing, 0, row.error);
    HRESULT failed = Write(Record(1, PathData(row.firstPath)));
    if (laterWrite) {
      EXPECT_EQ(S_OK, failed);
      StandinFailFileCallAfter(row.failing, 0, row.error);
      failed = Write(Record(1, PathData(page2.string())));
    }
    EXPECT_EQ(row.result, failed);
    // Nothing more is written, and the job's failure says why.
    EXPECT_EQ(row.result, Write(Record(0, "data")));
    EXPECT_EQ("", rig_->Output());
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(row.result, filter()->FinishProcessing());
    const std::u16string failure = filter()->Failure();
    EXPECT_TRUE(std::regex_match(std::string(failure.begin(), failure.end()), std::regex(row.reason)))
        << std::string(failure.begin(), failure.end());
    rig_.reset();
    StandinResetFileCalls();
    // The page files listed are removed, as are the folders the filter made.
    EXPECT_EQ(row.firstPath != page1.string(), fs::exists(page1));
    EXPECT_EQ(!laterWrite, fs::exists(page2));
    if (laterWrite) {
      EXPECT_TRUE(fs::is_empty(pages.path()));
    }
    if (fs::exists(row.temporary)) {
      for (const auto& entry : fs::directory_iterator(row.temporary)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("xpd", 0) != 0 && name.rfind("xpsduplex-", 0) != 0) << entry.path();
      }
    }
    fs::remove(page2);
  }
}

}  // namespace
}  // namespace rip_test
