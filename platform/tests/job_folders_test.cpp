// Job folders: the shared locks of the folders a job makes in a shared
// folder, and the sweep that removes those a killed job left behind.
#include <gtest/gtest.h>
#include <windows.h>
#include <standin/files.h>
#include <standin/job_folders.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool IsTestJobFolder(std::string_view name) { return name.substr(0, 4) == "job-"; }

class JobFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "job-folders-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    parent_ = pattern;
  }
  void TearDown() override {
    StandinResetFileCalls();
    std::error_code ignored;
    fs::remove_all(parent_, ignored);
  }
  // A folder with a file in it, a minute and more old when asked.
  fs::path Make(const std::string& name, bool old) {
    const fs::path folder = parent_ / name;
    fs::create_directories(folder);
    std::ofstream(folder / "page-1.prn") << "page";
    if (old) Age(folder);
    return folder;
  }
  static void Age(const fs::path& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  }
  void Sweep() { PlatformRemoveStaleJobFolders(parent_.c_str(), &IsTestJobFolder); }

  fs::path parent_;
};

// Only the caller's own job folders, a minute old and held by nobody, are a
// killed job's; anything else stays.
TEST_F(JobFolders, TheSweepRemovesOnlyAKilledJobsFolders) {
  enum Held { kFree, kShared, kExclusive };
  struct Row {
    const char* name;
    bool old;
    Held held;
    bool removed;
  } const rows[] = {
      {"job-killed", true, kFree, true},
      {"job-live", true, kShared, false},
      {"job-being-removed", true, kExclusive, false},
      {"job-fresh", false, kFree, false},
      {"other-killed", true, kFree, false},
  };
  std::vector<int> locks;
  for (const Row& row : rows) {
    const fs::path folder = Make(row.name, false);
    if (row.held == kShared) {
      const int lock = PlatformLockJobFolder(folder.c_str());
      ASSERT_GE(lock, 0) << row.name;
      locks.push_back(lock);
    } else if (row.held == kExclusive) {
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << row.name;
      locks.push_back(fd);
    }
    if (row.old) Age(folder);
  }
  // A link named as a job folder to an old folder elsewhere is no folder of a job.
  const fs::path target = Make("elsewhere", true);
  fs::create_directory_symlink(target, parent_ / "job-link");
  Sweep();
  for (const Row& row : rows) EXPECT_EQ(fs::exists(parent_ / row.name), !row.removed) << row.name;
  EXPECT_TRUE(fs::exists(target / "page-1.prn"));
  for (int lock : locks) ::close(lock);
}

// Another user's stale folder is never the caller's to remove.
TEST_F(JobFolders, AnotherUsersStaleFolderStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a folder that another user owns";
  const fs::path folder = Make("job-of-another-user", false);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  Age(folder);
  const fs::path own = Make("job-own", true);
  Sweep();
  EXPECT_TRUE(fs::exists(folder / "page-1.prn"));
  EXPECT_FALSE(fs::exists(own));
}

// Several holders share a folder; the lock is on a descriptor that is
// close-on-exec unless it is to be inherited; one that cannot be had says
// why.
TEST_F(JobFolders, LocksAreSharedAndSayWhyTheyFail) {
  const fs::path folder = Make("job-locked", true);
  const int first = PlatformLockJobFolder(folder.c_str());
  const int second = PlatformLockJobFolder(folder.c_str(), true);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_NE(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(second, F_GETFD) & FD_CLOEXEC, 0);
  PlatformUnlockJobFolder(first);
  Sweep();
  EXPECT_TRUE(fs::exists(folder)) << "a folder one holder still holds was removed";
  PlatformUnlockJobFolder(second);
  Sweep();
  EXPECT_FALSE(fs::exists(folder));

  const fs::path removing = Make("job-removing", false);
  const int sweeper = ::open(removing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(sweeper, LOCK_EX | LOCK_NB), 0);
  std::ofstream(parent_ / "file") << "x";
  struct Row {
    const char* name;
    std::string path;
    DWORD injected;  // when not 0, the call fails with it
    DWORD error;
  } const rows[] = {
      {"no such folder", (parent_ / "missing").string(), 0, ERROR_PATH_NOT_FOUND},
      {"a file", (parent_ / "file").string(), 0, ERROR_DIRECTORY},
      {"being removed as a killed job's", removing.string(), 0, ERROR_LOCK_VIOLATION},
      {"no descriptor left", removing.string(), ERROR_TOO_MANY_OPEN_FILES, ERROR_TOO_MANY_OPEN_FILES},
  };
  for (const Row& row : rows) {
    if (row.injected != 0) StandinFailFileCallAfter(StandinFileCall::LockJobFolder, 0, row.injected);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(PlatformLockJobFolder(row.path.c_str()), -1) << row.name;
    EXPECT_EQ(GetLastError(), row.error) << row.name;
  }
  ::close(sweeper);
  EXPECT_EQ(PlatformLockJobFolder(nullptr), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A program started with inherited handles holds an inheritable lock until
// it ends, after the process that took it has let go.
TEST_F(JobFolders, AnInheritedLockHoldsTheFolderWhileTheProgramLives) {
  const fs::path folder = Make("job-handed-over", true);
  const int lock = PlatformLockJobFolder(folder.c_str(), true);
  ASSERT_GE(lock, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  std::u16string line = u"sleep 60";
  ASSERT_TRUE(CreateProcessW(u"/bin/sleep", line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process));
  PlatformUnlockJobFolder(lock);
  Age(folder);
  Sweep();
  EXPECT_TRUE(fs::exists(folder / "page-1.prn")) << "the program's folder was removed while it lived";
  EXPECT_TRUE(TerminateProcess(process.hProcess, 9));
  EXPECT_EQ(WaitForSingleObject(process.hProcess, INFINITE), WAIT_OBJECT_0);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  Sweep();
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
