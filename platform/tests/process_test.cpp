// Processes, waiting, handles, the platform version, the system language and
// counted sleeps.
#include <gtest/gtest.h>
#include <windows.h>
#include <standin/process.h>
#include <standin/runtime.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StandinClearProcessCalls();
    openAtStart_ = StandinOpenProcessHandles();
    folder_ = fs::temp_directory_path() / ("process_test_" + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    StandinFailProcessCreations(0, ERROR_SUCCESS);
    EXPECT_EQ(StandinOpenProcessHandles(), openAtStart_);
    fs::remove_all(folder_);
  }

  // Starts the program with the command line; FALSE and the last error when
  // it did not start.
  BOOL Start(const std::u16string* application, std::u16string commandLine, PROCESS_INFORMATION* info,
             DWORD* error) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    SetLastError(ERROR_SUCCESS);
    const BOOL started = CreateProcessW(application == nullptr ? nullptr : application->c_str(), commandLine.data(),
                                        nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, info);
    *error = GetLastError();
    return started;
  }

  fs::path folder_;

 private:
  long openAtStart_ = 0;
};

// Expected splits follow the documented rules of the Windows C runtime.
TEST_F(ProcessTest, CommandLineIsSplitAsTheWindowsRuntimeSplitsIt) {
  struct Row {
    const char16_t* line;
    std::vector<std::u16string> arguments;
  } const rows[] = {
      {u"1033 /tmp/qz12.tmp", {u"1033", u"/tmp/qz12.tmp"}},
      {u"p \"a b c\" d\te", {u"p", u"a b c", u"d", u"e"}},
      {u"p \"ab\\\"c\" \"\\\\\" d", {u"p", u"ab\"c", u"\\", u"d"}},
      {u"p a\\\\\\b d\"e f\"g h", {u"p", u"a\\\\\\b", u"de fg", u"h"}},
      {u"p a\\\\\\\"b c d", {u"p", u"a\\\"b", u"c", u"d"}},
      {u"p a\\\\\\\\\"b c\" d e", {u"p", u"a\\\\b c", u"d", u"e"}},
      {u"p a\"b\"\" c d", {u"p", u"ab\" c d"}},
      {u"p \"\" x  ", {u"p", u"", u"x"}},
      // The program name: quotes toggle, backslashes are plain.
      {u"C:\\dir\\\"x y\"\\p.exe arg", {u"C:\\dir\\x y\\p.exe", u"arg"}},
      {u"\"a\\\"b c", {u"a\\b", u"c"}},  // the backslash does not escape the quote
      {u"", {u""}},
  };
  const std::u16string missing = Wide((folder_ / "missing").string());
  for (const Row& row : rows) {
    PROCESS_INFORMATION info{};
    DWORD error = 0;
    EXPECT_FALSE(Start(&missing, row.line, &info, &error));
    const std::vector<StandinProcessCall> calls = StandinProcessCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().arguments, row.arguments) << "row " << (&row - rows);
  }
}

TEST_F(ProcessTest, ChildGetsTheArgumentsAndIsWaitedFor) {
  const fs::path script = folder_ / "report.sh";
  const fs::path report = folder_ / "report.txt";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nsleep 0.2\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << report.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  // The program name comes first on the command line and is the child's argv[0].
  const std::u16string shell = u"/bin/sh";
  PROCESS_INFORMATION info{};
  DWORD error = 0;
  ASSERT_TRUE(Start(&shell, u"sh " + Wide(script.string()) + u" 1033 \"a b\" c\\\"d", &info, &error)) << error;
  EXPECT_NE(info.hProcess, nullptr);
  EXPECT_NE(info.hThread, nullptr);
  EXPECT_NE(info.dwProcessId, 0u);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(info.hThread, 0), WAIT_OBJECT_0);  // ended stays ended
  EXPECT_TRUE(CloseHandle(info.hProcess));
  EXPECT_TRUE(CloseHandle(info.hThread));
  EXPECT_FALSE(CloseHandle(info.hThread));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "1033\na b\nc\"d\n");

  const std::vector<StandinProcessCall> calls = StandinProcessCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].started);
  EXPECT_EQ(calls[0].applicationName, shell);
  EXPECT_EQ(calls[0].startupFlags, STARTF_USESHOWWINDOW);
  EXPECT_EQ(calls[0].showWindow, SW_SHOWNORMAL);
  EXPECT_EQ(calls[0].startupSize, sizeof(STARTUPINFOW));
}

// STARTF_USESTDHANDLES gives the child the standard handles named: here its
// standard output is this process's standard error, which the test points
// at a file for the while.
TEST_F(ProcessTest, ChildGetsTheStandardHandlesNamed) {
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), GetStdHandle(STD_ERROR_HANDLE));
  EXPECT_EQ(GetStdHandle(0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  const fs::path errors = folder_ / "errors.txt";
  const int saved = dup(STDERR_FILENO);
  FILE* file = std::fopen(errors.c_str(), "w");
  ASSERT_NE(file, nullptr);
  dup2(fileno(file), STDERR_FILENO);
  std::fclose(file);
  const auto run = [](HANDLE output) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    std::u16string line = u"sh -c \"echo to-output\"";
    const std::u16string shell = u"/bin/sh";
    if (!CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      return GetLastError();
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return ERROR_SUCCESS;
  };
  const DWORD redirected = run(GetStdHandle(STD_ERROR_HANDLE));
  // A handle that is no standard handle is refused.
  const DWORD refused = run(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(4000)));
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_EQ(redirected, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(refused, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "to-output\n");
}

TEST_F(ProcessTest, ProgramsThatCannotStart) {
  const fs::path plain = folder_ / "plain.txt";
  std::ofstream(plain) << "text";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Row {
    std::string name;
    std::u16string application;
    DWORD error;
  } const rows[] = {
      {"missing file", Wide((folder_ / "missing").string()), ERROR_FILE_NOT_FOUND},
      {"folder with a trailing separator", Wide(folder_.string() + "/"), ERROR_ACCESS_DENIED},
      {"not executable", Wide(plain.string()), ERROR_ACCESS_DENIED},
      {"empty name", u"", ERROR_PATH_NOT_FOUND},
  };
  for (const Row& row : rows) {
    PROCESS_INFORMATION info{reinterpret_cast<HANDLE>(1), reinterpret_cast<HANDLE>(2), 3, 4};
    DWORD error = 0;
    EXPECT_FALSE(Start(&row.application, u"1033 x", &info, &error)) << row.name;
    EXPECT_EQ(error, row.error) << row.name;
    EXPECT_EQ(info.hProcess, nullptr) << row.name;
    EXPECT_EQ(info.hThread, nullptr) << row.name;
  }

  // Injected failures come before anything is started and are recorded.
  const std::u16string shell = u"/bin/sh";
  StandinFailProcessCreations(1, ERROR_NOT_ENOUGH_MEMORY);
  PROCESS_INFORMATION info{};
  DWORD error = 0;
  EXPECT_FALSE(Start(&shell, u"sh -c true", &info, &error));
  EXPECT_EQ(error, ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_TRUE(Start(&shell, u"sh -c true", &info, &error));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  const std::vector<StandinProcessCall> calls = StandinProcessCalls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_FALSE(calls[4].started);
  EXPECT_EQ(calls[4].error, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_TRUE(calls[5].started);

  // A program name taken from the command line.
  ASSERT_TRUE(Start(nullptr, u"/bin/sh -c true", &info, &error));
  EXPECT_EQ(WaitForSingleObject(info.hThread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

// TerminateProcess ends a running (or stopped) child with the code given; a
// child that ended by itself keeps its own code and cannot be terminated.
TEST_F(ProcessTest, TerminateEndsTheChildWithTheCodeGiven) {
  struct Row {
    const char* name;
    std::u16string line;
    bool ended;  // the child ends by itself first
    BOOL terminated;
    DWORD code;
  } const rows[] = {
      // exec: the shell becomes the sleep, so nothing outlives the child.
      {"running", u"sh -c \"exec sleep 60\"", false, TRUE, 1223},
      {"stopped", u"sh -c \"kill -STOP $$; exec sleep 60\"", false, TRUE, 1223},
      {"ended", u"sh -c \"exit 3\"", true, FALSE, 3},
  };
  const std::u16string shell = u"/bin/sh";
  for (const Row& row : rows) {
    PROCESS_INFORMATION info{};
    DWORD error = 0;
    ASSERT_TRUE(Start(&shell, row.line, &info, &error)) << row.name;
    if (row.ended) {
      EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0) << row.name;
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(TerminateProcess(info.hProcess, 1223), row.terminated) << row.name;
    if (!row.terminated) {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << row.name;
    }
    EXPECT_EQ(WaitForSingleObject(info.hThread, INFINITE), WAIT_OBJECT_0) << row.name;
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, row.code) << row.name;
    EXPECT_FALSE(TerminateProcess(info.hProcess, 5)) << row.name;
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  EXPECT_FALSE(TerminateProcess(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(4000)), 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// With inherited handles the child gets this process's descriptors that are
// not close-on-exec; without, it gets none of them.
TEST_F(ProcessTest, InheritedHandlesAreTheDescriptorsNotClosedOnExec) {
  const int inheritable = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
  const int private_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(inheritable, 0);
  ASSERT_GE(private_, 0);
  // The child's exit status: 1 when it has the first, 2 the second.
  const std::u16string check = u"sh -c \"s=0; [ -e /proc/self/fd/" + Wide(std::to_string(inheritable)) +
                               u" ] && s=1; [ -e /proc/self/fd/" + Wide(std::to_string(private_)) +
                               u" ] && s=$((s+2)); exit $s\"";
  for (const BOOL inherit : {FALSE, TRUE}) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::u16string line = check;
    ASSERT_TRUE(
        CreateProcessW(u"/bin/sh", line.data(), nullptr, nullptr, inherit, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, inherit ? 1u : 0u) << "inherit " << inherit;
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  ::close(inheritable);
  ::close(private_);
}

TEST(Handles, BadHandles) {
  for (HANDLE handle : {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)),
                        reinterpret_cast<HANDLE>(0x7FFF0000)}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(handle));
  }
}

TEST(Version, ReportsTheConfiguredVersion) {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  info.szCSDVersion[0] = u'x';
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(info.szCSDVersion[0], u'\0');

  StandinSetVersion(5, 1, 2600);
  OSVERSIONINFOEXW extended{};
  extended.dwOSVersionInfoSize = sizeof(extended);
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&extended)));
  EXPECT_EQ(extended.dwMajorVersion, 5u);
  EXPECT_EQ(extended.dwMinorVersion, 1u);
  StandinResetVersion();

  info.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_FALSE(GetVersionExW(nullptr));

  StandinFailVersion(ERROR_ACCESS_DENIED);
  info.dwOSVersionInfoSize = sizeof(info);
  EXPECT_FALSE(GetVersionExW(&info));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  StandinFailVersion(ERROR_SUCCESS);
  EXPECT_TRUE(GetVersionExW(&info));
}

TEST(Language, DefaultAndConfigured) {
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
  StandinSetSystemDefaultLangID(0x0411);
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0411);
  StandinSetSystemDefaultLangID(0);
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
}

TEST(SleepControl, CountedAndInstant) {
  StandinResetSleepCounts();
  StandinSetInstantSleep(true);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) Sleep(10);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  StandinSetInstantSleep(false);
  Sleep(1);
  const StandinSleepCounts counts = StandinGetSleepCounts();
  EXPECT_EQ(counts.calls, 1001);
  EXPECT_EQ(counts.milliseconds, 10001u);
  StandinResetSleepCounts();
  EXPECT_EQ(StandinGetSleepCounts().calls, 0);
}

}  // namespace
