// The work folder's rules as functions: which leftover folders a new job
// removes, and how a finished file becomes the output, keeping the rights of
// the file it replaces.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "output.h"
#include "work_folder.h"

namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "workfolder-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Only the user's own work folders, a minute old and whose lock can be had,
// are a killed job's; anything else stays.
TEST(WorkFolder, OnlyAKilledJobsOldFoldersAreRemoved) {
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  struct Row {
    const char* name;
    bool old;
    bool locked;
    bool removed;
  };
  const Row rows[] = {
      {".out.xps.xpsfilter-Ab12Cd", true, false, true},
      {".out.xps.xpsfilter-Held01", true, true, false},
      {".out.xps.xpsfilter-Fresh1", false, false, false},
      {"out.xps.xpsfilter-NoDot1", true, false, false},
      {".out.xps.xpsfilter-Short", true, false, false},
      {".out.xps.other-Ab12Cd", true, false, false},
  };
  std::vector<int> locks;
  for (const Row& row : rows) {
    const fs::path path = folder.path() / row.name;
    fs::create_directories(path / "inside");
    if (row.locked) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
      locks.push_back(fd);
    }
    if (row.old) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  }
  xpsfilter::RemoveStaleWorkFolders(folder.path());
  for (const Row& row : rows) EXPECT_EQ(fs::exists(folder.path() / row.name), !row.removed) << row.name;
  for (int fd : locks) ::close(fd);
}

// Publishing renames the finished file onto the output and removes the
// folder; the file takes over the mode of the file it replaces, a new one
// keeps its own.
TEST(WorkFolder, PublishingKeepsTheReplacedFilesMode) {
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  struct Row {
    const char* name;
    mode_t before;  // 0: no file yet
    mode_t after;
  };
  const Row rows[] = {{"private.xps", 0600, 0600}, {"shared.prn", 0664, 0664}, {"new.xps", 0, 0640}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path output = folder.path() / row.name;
    if (row.before != 0) {
      std::ofstream(output) << "old";
      ASSERT_EQ(::chmod(output.c_str(), row.before), 0);
    }
    xpsfilter::WorkFolder work;
    std::string error;
    ASSERT_TRUE(work.Create(folder.path(), row.name, &error)) << error;
    const fs::path made = work.path() / row.name;
    std::ofstream(made) << "new";
    ASSERT_EQ(::chmod(made.c_str(), 0640), 0);
    ASSERT_TRUE(xpsfilter::TakeOverRights(made, output, &error)) << error;
    ASSERT_TRUE(work.Publish(made, output));
    EXPECT_FALSE(fs::exists(work.path()));
    struct stat status;
    ASSERT_EQ(::stat(output.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, row.after);
    std::ifstream in(output);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "new");
  }
}

}  // namespace
