#include "work_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <windows.h>
#include <fileapi.h>
#include <standin/job_folders.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace xpsfilter {

namespace fs = std::filesystem;

namespace {

// The job's work folder, for the watcher thread of the stop signals, which
// may use it while main returns: never destroyed.
struct Work {
  std::mutex lock;
  fs::path path;  // under `lock`; empty when there is none
};
Work& TheWork() {
  static Work* work = new Work;
  return *work;
}

constexpr char kWorkMark[] = ".xpsfilter-";  // ".out.xps.xpsfilter-Ab12Cd"

void RemoveWorkLocked() {
  fs::path& work = TheWork().path;
  if (work.empty()) return;
  // Another thread may still be adding a file: try until the folder is gone.
  std::error_code ec;
  for (int attempt = 0; attempt < 100 && fs::exists(work, ec); ++attempt) fs::remove_all(work, ec);
  work.clear();
}

}  // namespace

void RemoveWorkFolderForGood() {
  // The lock stays held: the output is never published after this.
  TheWork().lock.lock();
  RemoveWorkLocked();
}

void RemoveStaleWorkFolders(const fs::path& folder) {
  PlatformRemoveStaleJobFolders(folder.c_str(), [](std::string_view name) {
    const size_t markLength = std::strlen(kWorkMark);
    return name.size() >= markLength + 7 && name[0] == '.' &&
           name.compare(name.size() - 6 - markLength, markLength, kWorkMark) == 0;
  });
}

bool WorkFolder::Create(const fs::path& folder, const std::string& name, std::string* error) {
  RemoveStaleWorkFolders(folder);
  std::string pattern = (folder / ("." + name + kWorkMark + "XXXXXX")).string();
  // Held from before the folder exists until it is known: a stop signal
  // that comes in between removes it once it is known.
  std::lock_guard<std::mutex> guard(TheWork().lock);
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int reason = errno;
    std::error_code ec;
    // procfs and the like have folders that take no new files.
    const std::string why = reason == ENOENT && fs::is_directory(folder, ec) ? "it does not take new files"
                                                                            : std::strerror(reason);
    *error = "cannot write to the folder " + folder.string() + " of the output: " + why;
    return false;
  }
  lock_ = PlatformLockJobFolder(pattern.c_str());
  TheWork().path = pattern;
  path_ = pattern;
  return true;
}

WorkFolder::~WorkFolder() {
  {
    std::lock_guard<std::mutex> guard(TheWork().lock);
    RemoveWorkLocked();
  }
  PlatformUnlockJobFolder(lock_);
}

bool WorkFolder::Publish(const fs::path& made, const OutputTarget& target, std::string* message) {
  std::lock_guard<std::mutex> guard(TheWork().lock);
  // What is at the output's path now must be what was there when it was
  // resolved: a file or link put there while the job ran (another user's,
  // in a shared folder) is neither replaced nor followed, nor are its rights
  // taken.
  struct stat now;
  const bool exists = ::lstat(target.file.c_str(), &now) == 0;
  const bool same = exists ? S_ISREG(now.st_mode) && target.identity.Matches(now) : !target.identity.existed;
  const std::string replaced = "cannot create " + target.name + ": " + kOutputReplaced;
  bool published = false;
  if (!same) {
    *message = replaced;
  } else if (exists && !TakeOverRights(made, now, message)) {
    *message = "cannot give " + target.name + " the mode of the file it replaces: " + *message;
  } else if (exists) {
    published = std::rename(made.c_str(), target.file.c_str()) == 0;
    if (!published) *message = "cannot create " + target.name + ": " + std::strerror(errno);
  } else {
    // Nothing was there: nothing may be replaced.
    published = ::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, target.file.c_str(), RENAME_NOREPLACE) == 0;
    if (!published && (errno == EINVAL || errno == ENOSYS)) {
      // A file system that cannot promise it: looked at just before.
      if (::lstat(target.file.c_str(), &now) == 0) {
        errno = EEXIST;
      } else {
        published = std::rename(made.c_str(), target.file.c_str()) == 0;
      }
    }
    if (!published) *message = errno == EEXIST ? replaced : "cannot create " + target.name + ": " + std::strerror(errno);
  }
  RemoveWorkLocked();
  return published;
}

}  // namespace xpsfilter
