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
#include <functional>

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

// The finished file made in a work folder for `output`, holding "new" with
// mode 0640; its path.
fs::path MakeFinished(xpsfilter::WorkFolder& work, const fs::path& output) {
  std::string error;
  EXPECT_TRUE(work.Create(output.parent_path(), output.filename().string(), &error)) << error;
  const fs::path made = work.path() / output.filename();
  std::ofstream(made) << "new";
  EXPECT_EQ(::chmod(made.c_str(), 0640), 0);
  return made;
}

xpsfilter::OutputTarget Resolved(const fs::path& output) {
  xpsfilter::Options options;
  options.input = "/nonexistent/in.xps";
  options.output = output.string();
  xpsfilter::OutputTarget target;
  EXPECT_EQ(xpsfilter::ResolveOutput(options, {}, &target), -1);
  return target;
}

// Publishing renames the finished file onto the output and removes the
// folder; the file takes over the permissions of the file it replaces, but
// never a set-user-ID or set-group-ID bit; a new one keeps its own.
TEST(WorkFolder, PublishingKeepsTheReplacedFilesPermissions) {
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  struct Row {
    const char* name;
    mode_t before;  // 0: no file yet
    mode_t after;
  };
  const Row rows[] = {{"private.xps", 0600, 0600},  {"shared.prn", 0664, 0664},  {"new.xps", 0, 0640},
                      {"program.xps", 06755, 0755}, {"set-group.xps", 02770, 0770}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path output = folder.path() / row.name;
    if (row.before != 0) {
      std::ofstream(output) << "old";
      ASSERT_EQ(::chmod(output.c_str(), row.before), 0);
    }
    const xpsfilter::OutputTarget target = Resolved(output);
    xpsfilter::WorkFolder work;
    const fs::path made = MakeFinished(work, output);
    std::string error;
    ASSERT_TRUE(work.Publish(made, target, &error)) << error;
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

// What is at the output's path when the job publishes must be what was
// there when the output was resolved: a file or a link put in its place
// meanwhile is left as it is, so is the file the link names, and the work
// folder goes.
TEST(WorkFolder, AnOutputReplacedWhileTheJobRanIsNotPublished) {
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  const fs::path victim = folder.path() / "victim.xps";
  struct Row {
    const char* name;
    bool existed;                                 // a file at the output's path when it was resolved
    std::function<void(const fs::path&)> plant;   // what takes its place while the job runs
  };
  const Row rows[] = {
      {"a link where there was nothing", false, [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"a file where there was nothing", false, [](const fs::path& p) { std::ofstream(p) << "planted"; }},
      {"a link in place of the file", true,
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(victim, p);
       }},
      {"another file in place of the file", true,
       [&](const fs::path& p) {
         std::ofstream(p.string() + ".other") << "planted";
         fs::rename(p.string() + ".other", p);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(victim, std::ios::trunc) << "private";
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const fs::path output = folder.path() / "out.xps";
    std::error_code ec;
    fs::remove(output, ec);
    if (row.existed) std::ofstream(output) << "old";
    const xpsfilter::OutputTarget target = Resolved(output);
    xpsfilter::WorkFolder work;
    const fs::path made = MakeFinished(work, output);
    row.plant(output);
    struct stat planted;
    ASSERT_EQ(::lstat(output.c_str(), &planted), 0);
    std::string error;
    EXPECT_FALSE(work.Publish(made, target, &error));
    EXPECT_EQ(error, "cannot create " + output.string() +
                         ": another file or link took its place while the job ran; it is left as it is");
    EXPECT_FALSE(fs::exists(work.path()));
    struct stat now;
    ASSERT_EQ(::lstat(output.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, planted.st_ino);
    std::ifstream in(victim);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "private");
    ASSERT_EQ(::stat(victim.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0600u);
  }
}

}  // namespace
