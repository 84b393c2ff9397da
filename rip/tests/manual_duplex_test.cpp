// Manual duplex pieces: the request data object, the request text, the
// channel's set-up and the export that starts the helper program.
#include <gtest/gtest.h>
#include <standin/async_notify.h>
#include <standin/process.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "manual_duplex.h"
#include <testsupport/trace_capture.h>

using namespace testsupport;

namespace {

namespace fs = std::filesystem;

// Both convert one code unit at a time, so the text survives the round trip only when it is ASCII,
// which every string in these tests is.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Builds the whole request text around an argument the caller has already escaped; the namespaces
// come from the same header constants, so only the layout and the customUI attributes are checked
// here.
std::u16string ExpectedRequest(const std::u16string& argument) {
  return u"<?xml version=\"1.0\"?><asyncPrintUIRequest xmlns=\"" + std::u16string(kAsyncPrintUIRequestNamespace) +
         u"\" xmlns:myco=\"" + kManualDuplexCustomNamespace +
         u"\"><v1><requestOpen><customUI dll=\"pagerip.DLL\" entrypoint=\"StartManualDuplex\" bidi=\"false\">" +
         argument + u"</customUI></requestOpen></v1></asyncPrintUIRequest>";
}

// The argument is "<length> <name> <path>", where the length counts the name's characters so that
// a name holding blanks can be split off again: "dup helper 64" is 13 characters.
TEST(ManualDuplexRequest, Text) {
  std::u16string request;
  // A 13-character name with a blank: the length prefix keeps it whole.
  ASSERT_EQ(BuildManualDuplexRequest(u"dup helper 64", u"/tmp/spool dir/qz12.tmp", &request), S_OK);
  // The path follows one blank after the name and keeps its own blank.
  EXPECT_EQ(request, ExpectedRequest(u"13 dup helper 64 /tmp/spool dir/qz12.tmp"));
  // An empty name gives length 0 and two blanks in a row.
  ASSERT_EQ(BuildManualDuplexRequest(u"", u"/tmp/qz1.tmp", &request), S_OK);
  EXPECT_EQ(request, ExpectedRequest(u"0  /tmp/qz1.tmp"));
  // The length 3 counts the unescaped name "a&b", while the name and path reach the XML with &, <,
  // > and " escaped.
  ASSERT_EQ(BuildManualDuplexRequest(u"a&b", u"/t/<x>\"y\".ini", &request), S_OK);
  EXPECT_EQ(request, ExpectedRequest(u"3 a&amp;b /t/&lt;x&gt;&quot;y&quot;.ini"));

  // Nothing is cut: a request that does not fit is refused.
  EXPECT_EQ(BuildManualDuplexRequest(u"helper", u"/" + std::u16string(252, u'p'), &request), E_INVALIDARG);
  // A refused request leaves the output string empty rather than holding a partial text.
  EXPECT_TRUE(request.empty());
  // "6 helper " is 9 characters and the path 250, so the argument is exactly 259; with 252 p's
  // above it is 262 and refused.
  EXPECT_EQ(BuildManualDuplexRequest(u"helper", u"/" + std::u16string(249, u'p'), &request), S_OK);  // 259 units
  // Refused although the unescaped argument, 1+1+6+1+201 = 210 characters, would fit.
  EXPECT_EQ(BuildManualDuplexRequest(u"helper", u"/" + std::u16string(200, u'&'), &request), E_INVALIDARG);
}

// Create leaves one reference, which the AddRef/Release pair below shows as 2 and then 1.
TEST(ManualDuplexRequest, DataObjectLendsItsBlocks) {
  CManualDuplexRequestData* data = nullptr;
  ASSERT_EQ(CManualDuplexRequestData::Create(u"<r/>", &data), S_OK);

  BYTE* bytes = nullptr;
  ULONG size = 0;
  PrintAsyncNotificationType* type = nullptr;
  struct Row {
    BYTE** bytes;
    ULONG* size;
    PrintAsyncNotificationType** type;
  } const nulls[] = {{nullptr, &size, &type}, {&bytes, nullptr, &type}, {&bytes, &size, nullptr}};
  // A null out-pointer is refused before anything is handed out, so the following ReleaseData has
  // nothing to give back.
  for (const Row& row : nulls) EXPECT_EQ(data->AcquireData(row.bytes, row.size, row.type), E_INVALIDARG);
  // Nothing was acquired, so nothing is dropped.
  EXPECT_EQ(data->ReleaseData(), S_OK);
  EXPECT_EQ(data->AddRef(), 2u);
  EXPECT_EQ(data->Release(), 1u);

  ASSERT_EQ(data->AcquireData(&bytes, &size, &type), S_OK);
  // The block has a fixed size of 2048 bytes, whatever the length of the text.
  EXPECT_EQ(size, 2048u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes)), u"<r/>");
  // "<r/>" takes 8 bytes and its terminator 2 more, so every byte from offset 10 to the end of the
  // block must be zero.
  for (ULONG i = 10; i < size; ++i) ASSERT_EQ(bytes[i], 0) << i;
  ASSERT_NE(type, nullptr);
  // The notification type is the manual-duplex GUID, which lets the receiver recognise the data.
  EXPECT_TRUE(IsEqualGUID(*type, kManualDuplexNotificationType));
  EXPECT_EQ(data->Release(), 1u);  // the sender lets go; the acquisition keeps it
  EXPECT_EQ(data->ReleaseData(), S_OK);  // the last reference: freed (ASan checks)

  void* unknown = nullptr;
  // 1023 UTF-16 characters plus the terminator fill the 2048-byte block exactly; 1024 would need
  // 2050 bytes, which is why the Create on 470 is refused.
  ASSERT_EQ(CManualDuplexRequestData::Create(std::u16string(1023, u'x'), &data), S_OK);
  // A successful QueryInterface adds a reference, so two Releases are needed below to reach 0.
  EXPECT_EQ(data->QueryInterface(IID_IPrintAsyncNotifyDataObject, &unknown), S_OK);
  // An unsupported interface is refused and the out-pointer is reset to null, overwriting what the
  // previous call stored.
  EXPECT_EQ(data->QueryInterface(IID_IPrintAsyncNotifyChannel, &unknown), E_NOINTERFACE);
  EXPECT_EQ(unknown, nullptr);
  EXPECT_EQ(data->Release(), 1u);
  EXPECT_EQ(data->Release(), 0u);
  EXPECT_EQ(CManualDuplexRequestData::Create(std::u16string(1024, u'x'), &data), E_INVALIDARG);
  // A failed Create also leaves its out-pointer null.
  EXPECT_EQ(data, nullptr);
}

// The pipeline's print class object factory, over the platform's stand-in.
class Factory final : public IPrintClassObjectFactory {
 public:
  // Only GetPrintClassObject is used by the code under test, so no interface is offered.
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is a fixture member, not heap-allocated, so its reference counts are fixed values
  // and nothing is ever freed.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetPrintClassObject(const WCHAR* printer, REFIID riid, void** object) override {
    return StandinGetPrintClassObject(printer, riid, object);
  }
};

class ManualDuplexChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StandinAsyncNotifyReset();
    StandinAsyncNotifySetPrintUI(false);
  }
  void TearDown() override {
    if (channel_ != nullptr) channel_->Release();
    if (notify_ != nullptr) notify_->Release();
    // Catches leaked callbacks: each one the channel held must have been freed with the channel.
    EXPECT_EQ(CManualDuplexCallback::LiveCount(), 0);
    EXPECT_EQ(StandinAsyncNotifyLiveObjects(), 0);
    StandinResetVersion();
    StandinAsyncNotifyReset();
  }
  Factory factory_;
  IPrintAsyncNotify* notify_ = nullptr;
  IPrintAsyncNotifyChannel* channel_ = nullptr;
};

// Each row forces one platform call to fail, or none, and checks which objects come back and how
// many log lines were written.
TEST_F(ManualDuplexChannelTest, OpeningTheChannel) {
  struct Row {
    const char* name;
    DWORD major;
    bool hasFactory;
    StandinAsyncNotifyCall failing;
    HRESULT failure;
    HRESULT result;
    bool notify, channel;
    size_t logLines;
  } const rows[] = {
      {"opened", 10, true, StandinAsyncNotifyCall::SendNotification, S_OK, S_OK, true, true, 2},
      {"platform version 5", 5, true, StandinAsyncNotifyCall::SendNotification, S_OK, S_OK, false, false, 0},
      {"no factory", 6, false, StandinAsyncNotifyCall::SendNotification, S_OK, S_OK, false, false, 0},
      {"no notification object", 10, true, StandinAsyncNotifyCall::GetPrintClassObject, E_ACCESSDENIED,
       E_ACCESSDENIED, false, false, 1},
      {"no channel", 10, true, StandinAsyncNotifyCall::CreatePrintAsyncNotifyChannel, E_FAIL, E_FAIL, true, false, 2},
  };
  for (const Row& row : rows) {
    StandinAsyncNotifyReset();
    StandinAsyncNotifySetPrintUI(false);
    StandinSetVersion(row.major, 0, 0);
    // Rows that expect success inject their failure on SendNotification, a call opening never
    // makes.
    StandinAsyncNotifyFail(row.failing, row.failure);
    EXPECT_EQ(OpenManualDuplexChannel(row.hasFactory ? &factory_ : nullptr, u"Printer", 42, &notify_, &channel_),
              row.result)
        << row.name;
    EXPECT_EQ(notify_ != nullptr, row.notify) << row.name;
    EXPECT_EQ(channel_ != nullptr, row.channel) << row.name;
    // Only the channel holds the callback.
    EXPECT_EQ(CManualDuplexCallback::LiveCount(), row.channel ? 1 : 0) << row.name;
    EXPECT_EQ(StandinAsyncNotifyLog().size(), row.logLines) << row.name;
    // Open writes through the member pointers, so each row releases and clears them; otherwise the
    // next row, or TearDown, would release stale objects.
    if (channel_ != nullptr) channel_->Release();
    if (notify_ != nullptr) notify_->Release();
    channel_ = nullptr;
    notify_ = nullptr;
  }
  StandinAsyncNotifyReset();
  StandinAsyncNotifySetPrintUI(false);
  StandinResetVersion();
  // Checked again outside the loop to see the exact arguments: the 42 passed in, the GUID,
  // per-user scope and bidirectional mode.
  ASSERT_EQ(OpenManualDuplexChannel(&factory_, u"Printer", 42, &notify_, &channel_), S_OK);
  EXPECT_EQ(StandinAsyncNotifyLog()[1],
            "CreatePrintAsyncNotifyChannel(42, {F6853F92-EB31-4E23-B6E7-FD69056153F0}, kPerUser, kBiDirectional)");
}

TEST_F(ManualDuplexChannelTest, SendingTheRequest) {
  // With a null channel nothing is called at all, which is why the log below starts with the
  // channel being opened.
  EXPECT_EQ(SendManualDuplexRequestOn(nullptr, u"<r/>"), E_POINTER);
  ASSERT_EQ(OpenManualDuplexChannel(&factory_, u"Printer", 42, &notify_, &channel_), S_OK);
  std::u16string request;
  ASSERT_EQ(BuildManualDuplexRequest(u"dup helper 64", u"/tmp/qz1.tmp", &request), S_OK);
  EXPECT_EQ(SendManualDuplexRequestOn(channel_, request), S_OK);
  StandinAsyncNotifyFail(StandinAsyncNotifyCall::SendNotification, E_ACCESSDENIED);
  EXPECT_EQ(SendManualDuplexRequestOn(channel_, request), E_ACCESSDENIED);

  const std::vector<std::string> log = StandinAsyncNotifyLog();
  const std::vector<std::string> expected = {
      "GetPrintClassObject(Printer)",
      "CreatePrintAsyncNotifyChannel(42, {F6853F92-EB31-4E23-B6E7-FD69056153F0}, kPerUser, kBiDirectional)",
      "SendNotification",
      "AcquireData(2048)",
      "ReleaseData",
      "Request(" + Narrow(request) + ")",
      "SendNotification -> 0x80070005",
  };
  EXPECT_EQ(log, expected);
}

// Counts open process handles before each test and compares at teardown, so any handle a helper
// start leaves open fails the test.
class StartManualDuplexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StandinClearProcessCalls();
    openHandles_ = StandinOpenProcessHandles();
    // Helpers named in the request are looked for in this folder, the one that holds the test
    // executable.
    folder_ = fs::path(std::getenv("XPS_BUILD_DIR")) / "tests";
  }
  void TearDown() override {
    // Clears the system language a test may have set, so it does not affect the next test.
    StandinSetSystemDefaultLangID(0);
    EXPECT_EQ(StandinOpenProcessHandles(), openHandles_);
  }
  fs::path folder_;  // where the test executable, "this library", lives

 private:
  long openHandles_ = 0;
};

// Each row is an argument text; valid ones are split and started, and the rest are refused before
// any process call.
TEST_F(StartManualDuplexTest, SplitsTheTextAndStartsTheHelper) {
  const std::string directory = folder_.string() + "/";
  const std::u16string unsplit = u"the request's text \"";
  struct Row {
    const char* name;
    std::u16string text;
    bool called;
    std::string application;
    std::u16string commandLine;
    std::u16string answer;  // what it answers
  } const rows[] = {
      {"name with a blank", u"13 dup helper 64 /tmp/spool dir/qz1.tmp", true, directory + "dup helper 64",
       u"1033 \"/tmp/spool dir/qz1.tmp\"",
       u"the helper \"" + Wide(directory) + u"dup helper 64\" could not be started for the list \"/tmp/spool "
       u"dir/qz1.tmp\": there is no such file"},
      {"no name: the folder alone", u"0  /tmp/qz1.tmp", true, directory, u"1033 \"/tmp/qz1.tmp\"",
       u"the helper \"" + Wide(directory) + u"\" could not be started for the list \"/tmp/qz1.tmp\": access is "
       u"denied"},
      // Two blanks, a quote and backslashes reach the helper whole.
      {"a path the runtime would split", u"1 h C:\\spool\\a  \"b\"\\qz\\", true, directory + "h",
       u"1033 \"C:\\spool\\a  \\\"b\\\"\\qz\\\\\"",
       u"the helper \"" + Wide(directory) + u"h\" could not be started for the list \"C:\\spool\\a  \"b\"\\qz\\\": "
       u"there is no such file"},
      {"no blank", u"13", false, "", u"", unsplit + u"13\" does not name a helper and a list of pages"},
      {"negative length", u"-1 x /tmp/q", false, "", u"",
       unsplit + u"-1 x /tmp/q\" does not name a helper and a list of pages"},
      {"length past the end", u"40 short /tmp/q", false, "", u"",
       unsplit + u"40 short /tmp/q\" does not name a helper and a list of pages"},
      {"length exactly to the end", u"5 short", false, "", u"",
       unsplit + u"5 short\" does not name a helper and a list of pages"},
      {"no blank after the name", u"3 abcd /tmp/q", false, "", u"",
       unsplit + u"3 abcd /tmp/q\" does not name a helper and a list of pages"},
      {"path too long", u"1 h /" + std::u16string(259, u'p'), false, "", u"",
       u"the helper's name or the list's path in the request is longer than 259 characters"},
  };
  for (const Row& row : rows) {
    StandinClearProcessCalls();
    // The answer is a text that is never null; an empty answer means the helper succeeded.
    const WCHAR* result = RunManualDuplexHelper(row.text.c_str());
    ASSERT_NE(result, nullptr) << row.name;
    EXPECT_EQ(std::u16string(result), row.answer) << row.name;
    const std::vector<StandinProcessCall> calls = StandinProcessCalls();
    ASSERT_EQ(calls.size(), row.called ? 1u : 0u) << row.name;
    if (!row.called) continue;
    EXPECT_FALSE(calls[0].started) << row.name;  // no such program
    EXPECT_EQ(calls[0].applicationName, Wide(row.application)) << row.name;
    EXPECT_EQ(calls[0].commandLine, row.commandLine) << row.name;
    // Handles inherited: the lock on the list's folder is the helper's too.
    EXPECT_TRUE(calls[0].inheritHandles);
    EXPECT_EQ(calls[0].creationFlags, 0u);
    EXPECT_FALSE(calls[0].hasEnvironment || calls[0].hasCurrentDirectory || calls[0].hasSecurityAttributes);
    EXPECT_EQ(calls[0].startupSize, sizeof(STARTUPINFOW));
    EXPECT_EQ(calls[0].startupFlags, STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES);
    EXPECT_EQ(calls[0].showWindow, SW_SHOWNORMAL);
  }
  // A null text is answered with an empty string rather than a null pointer.
  EXPECT_EQ(*RunManualDuplexHelper(nullptr), u'\0');
}

// A helper beside "this library" that takes a while, writes to `mark` its
// arguments and the job folders it holds descriptors of, and ends with
// `status`.
class HelperScript {
 public:
  // The process id in the name keeps test processes running at the same time from sharing one
  // script.
  HelperScript(const fs::path& folder, const fs::path& mark, int status)
      : name_("helper " + std::to_string(getpid()) + ".sh"), path_(folder / name_) {
    std::ofstream out(path_);
    // The sleep makes the mark appear only after a delay, so the caller can read it at once only
    // if it waited for the helper to end. The script lists each argument in brackets, then,
    // sorted, the paths of its open descriptors that lie under an "xpsduplex-" folder.
    out << "#!/bin/sh\nsleep 0.3\n"
        << "{ for a in \"$@\"; do echo \"[$a]\"; done\n"
        << "  for f in /proc/$$/fd/*; do l=$(readlink \"$f\"); case \"$l\" in */xpsduplex-*) echo \"held $l\";; esac; "
           "done | sort\n"
        << "} > '" << mark.string() << "'\nexit " << status << "\n";
    out.close();
    // Owner-only read, write and execute, enough for the script to be run.
    fs::permissions(path_, fs::perms::owner_all);
  }
  ~HelperScript() { fs::remove(path_); }
  const std::string& name() const { return name_; }
  const fs::path& path() const { return path_; }

 private:
  std::string name_;
  fs::path path_;
};

// A file that cannot be opened reads as an empty string.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The helper is waited for, gets the path whole as one argument and holds,
// on descriptors it inherited, the job folders ("xpsduplex-*") of the list
// and of the files it lists; one that ends with an exit status other than 0
// is answered with the status. Nothing is logged: the answer is the
// filter's to report.
TEST_F(StartManualDuplexTest, WaitsForTheHelperAndAnswersItsFailure) {
  const fs::path mark = fs::temp_directory_path() / ("helper-mark-" + std::to_string(getpid()));
  // The "xpsduplex-" prefix makes the script report these folders when it holds descriptors on
  // them.
  const fs::path jobFolder = fs::temp_directory_path() / ("xpsduplex-list" + std::to_string(getpid()));
  const fs::path pageFolder = fs::temp_directory_path() / ("xpsduplex-pages" + std::to_string(getpid()));
  fs::create_directories(jobFolder);
  fs::create_directories(pageFolder);
  // Two blanks and two quotes test the quoting of the list path on the command line.
  const fs::path jobList = jobFolder / "qz  \"9\".tmp";
  // The list uses CRLF lines; page 1 is in the pages folder, page 2 beside the list, and page 3 in
  // a folder without the prefix, so only two folders are expected as held.
  std::ofstream(jobList) << "[FileList]\r\n1=" << (pageFolder / "page-1.prn").string() << "\r\n2="
                         << (jobFolder / "page-2.prn").string() << "\r\n3=/tmp/elsewhere/page-3.prn\r\n";
  struct Row {
    const char* name;
    int exitStatus;
    std::string list;
    std::string argument;  // as the helper received it
    std::string held;
  } const rows[] = {
      {"printed", 0, jobList.string(), "[" + jobList.string() + "]\n",
       "held " + jobFolder.string() + "\nheld " + pageFolder.string() + "\n"},
      {"could not read its list", 2, "/tmp/qz  \"9\".tmp", "[/tmp/qz  \"9\".tmp]\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made afresh for each row with that row's exit status; its destructor removes the script.
    const HelperScript helper(folder_, mark, row.exitStatus);
    // The helper's command line must start with this language written in decimal, 1041.
    StandinSetSystemDefaultLangID(0x0411);
    StandinClearProcessCalls();
    TraceCapture trace;
    // The name's length prefix counts the blank and ".sh" in the script's name.
    const std::u16string text = Wide(std::to_string(helper.name().size()) + " " + helper.name() + " " + row.list);
    const std::u16string answer = RunManualDuplexHelper(text.c_str());
    // A script loses its first argument to the interpreter; the path follows, whole.
    EXPECT_EQ(ReadText(mark), row.argument + row.held);
    ASSERT_EQ(StandinProcessCalls().size(), 1u);
    std::string quoted = row.list;
    // Resuming at at+2 skips the inserted backslash and the quote it escapes.
    for (size_t at = quoted.find('"'); at != std::string::npos; at = quoted.find('"', at + 2)) quoted.insert(at, "\\");
    EXPECT_EQ(StandinProcessCalls()[0].commandLine, Wide("1041 \"" + quoted + "\""));
    // Exit status 0 gives an empty answer; any other status is named, together with the helper's
    // full path and the list.
    EXPECT_EQ(answer, row.exitStatus == 0 ? u""
                                          : u"the helper \"" + Wide(helper.path().string()) +
                                                u"\" ended with exit status 2 on the list \"" + Wide(row.list) + u"\"");
    // Nothing is traced; reporting the answer is left to the caller.
    EXPECT_TRUE(trace.Texts().empty());
    fs::remove(mark);
  }
  fs::remove_all(jobFolder);
  fs::remove_all(pageFolder);

  // A helper that is not there.
  EXPECT_EQ(std::u16string(RunManualDuplexHelper(u"7 missing /tmp/qz1.tmp")),
            u"the helper \"" + Wide((folder_ / "missing").string()) +
                u"\" could not be started for the list \"/tmp/qz1.tmp\": there is no such file");
}

// A stop asked for a list's helper keeps it from starting, or ends it; once
// the list is forgotten, its helper starts again.
TEST_F(StartManualDuplexTest, AStoppedListsHelperDoesNotRun) {
  const fs::path mark = fs::temp_directory_path() / ("helper-mark-" + std::to_string(getpid()));
  const HelperScript helper(folder_, mark, 0);
  const std::u16string list = u"/tmp/qz-stopped.tmp";
  const std::u16string text = Wide(std::to_string(helper.name().size()) + " " + helper.name() + " ") + list;
  // A stop recorded before the run is enough to keep the helper from starting.
  StopManualDuplexHelper(list);
  EXPECT_EQ(std::u16string(RunManualDuplexHelper(text.c_str())),
            u"the helper for the list \"" + list + u"\" was not started: the job stopped");
  // The refusal happens before any process call.
  EXPECT_TRUE(StandinProcessCalls().empty());
  // Once the list is forgotten, its stop no longer applies; this time the script runs to exit 0
  // and writes the mark, which is removed below.
  ForgetManualDuplexHelper(list);
  EXPECT_EQ(std::u16string(RunManualDuplexHelper(text.c_str())), u"");
  EXPECT_EQ(StandinProcessCalls().size(), 1u);
  fs::remove(mark);
}

// What keeps a helper from being asked for, known before the request.
TEST(ManualDuplexHandOver, ProblemsKnownBeforeTheRequest) {
  // This test executable itself serves as a helper that is certainly there, and its folder as the
  // helper folder.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::u16string name = Wide(self.filename().string());
  const std::u16string folder = Wide(self.parent_path().string() + "/");
  const std::u16string list = u"/tmp/xpsduplex-1A2B/qz3C4D.tmp";
  // A list path that makes the argument text "<n> <name> <path>" exactly 259
  // characters long.
  const size_t digits = std::to_string(name.size()).size();
  // The path length that makes "<n> <name> <path>" exactly 259: for a 20-character name, 259 - 2 -
  // 2 - 20 = 235.
  const size_t room = 259 - digits - 2 - name.size();
  const std::u16string longest = u"/" + std::u16string(room - 1, u'p');
  // One as long whose quotes, escaped on the command line, make that 260:
  // "1033 " and the quoted path.
  const size_t quotes = 260 - 7 - room;
  // Still room characters long, so the request itself fits and only the command line is too long.
  const std::u16string quoted = u"/" + std::u16string(quotes, u'"') + std::u16string(room - 1 - quotes, u'q');
  struct Row {
    const char* name;
    std::u16string helper;
    std::u16string list;
    std::u16string problem;
  } const rows[] = {
      {"a helper that is there", name, list, u""},
      {"the longest request", name, longest, u""},
      {"no name", u"", list, u"no helper program is named (the property-bag key \"VeltFileName64\" is missing)"},
      {"no such program", u"missing", list, u"the helper program \"" + folder + u"missing\" is not there"},
      {"a folder", u".", list, u"the helper program \"" + folder + u".\" is not there"},
      {"a request one too long", name, longest + u"p",
       u"the request that names the list \"" + longest + u"p\" and the helper \"" + name +
           u"\" would be 260 characters, longer than 259"},
      {"a command line one too long", name, quoted,
       u"the helper's command line for the list \"" + quoted + u"\" would be 260 characters, longer than 259"},
  };
  // An empty problem text means the hand-over can go ahead.
  for (const Row& row : rows) EXPECT_EQ(ManualDuplexHandOverProblem(row.helper, row.list), row.problem) << row.name;
}

// The answer that comes back over the channel is kept for the filter.
TEST(ManualDuplexReply, TheCallbackKeepsTheAnswer) {
  // Shared, so the answer stays readable after the callback is gone.
  auto reply = std::make_shared<CManualDuplexReply>();
  auto* callback = new CManualDuplexCallback(reply);
  CManualDuplexRequestData* data = nullptr;
  ASSERT_EQ(CManualDuplexRequestData::Create(u"the helper ended with exit status 1", &data), S_OK);
  // The callback reads the data object's text and stores it in the reply.
  EXPECT_EQ(callback->OnEventNotify(nullptr, data), S_OK);
  EXPECT_EQ(reply->Take(), u"the helper ended with exit status 1");
  // Take hands the answer over once and leaves the reply empty.
  EXPECT_EQ(reply->Take(), u"");  // taken once
  EXPECT_EQ(callback->OnEventNotify(nullptr, nullptr), E_POINTER);
  // Reaching 0 shows the callback released everything it acquired and kept no reference to the
  // data.
  EXPECT_EQ(data->Release(), 0u);  // the acquisition was released
  EXPECT_EQ(callback->Release(), 0u);
}

// The example helper takes the list's path as its one argument and exits 2,
// touching nothing, when it cannot read it.
TEST(DuplexHelperTest, ExitsTwoWhenItCannotReadItsList) {
  // The example helper built beside pagerip.
  const std::string helper = (fs::path(std::getenv("XPS_BUILD_DIR")) / "filters/duplexhelper64").string();
  struct Row {
    std::string arguments;
    int status;
  } const rows[] = {
      {"1033 '/nowhere/qz1.tmp'", 2},
      {"1033", 2},
      {"1033 /tmp/a /tmp/b", 2},
  };
  for (const Row& row : rows) {
    // exec -a makes the language the program's first argument, as a command
    // line without a program name gives it.
    const std::string shell =
        "bash -c 'exec -a \"$0\" \"" + helper + "\" \"$@\"' " + row.arguments + " >/dev/null 2>&1";
    // std::system returns a wait status, not the exit code, so it is decoded below.
    const int raw = std::system(shell.c_str());
    // A helper killed by a signal fails here instead of giving a misleading exit status.
    ASSERT_TRUE(WIFEXITED(raw)) << row.arguments;
    EXPECT_EQ(WEXITSTATUS(raw), row.status) << row.arguments;
  }
}

}  // namespace
