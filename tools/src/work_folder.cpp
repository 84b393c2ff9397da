#include "work_folder.h"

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

std::mutex gWorkLock;
fs::path gWork;  // under gWorkLock; empty when there is none

constexpr char kWorkMark[] = ".xpsfilter-";  // ".out.xps.xpsfilter-Ab12Cd"

void RemoveWorkLocked() {
  if (gWork.empty()) return;
  // Another thread may still be adding a file: try until the folder is gone.
  std::error_code ec;
  for (int attempt = 0; attempt < 100 && fs::exists(gWork, ec); ++attempt) fs::remove_all(gWork, ec);
  gWork.clear();
}

}  // namespace

void RemoveWorkFolderForGood() {
  // The lock stays held: the output is never published after this.
  gWorkLock.lock();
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
  std::lock_guard<std::mutex> guard(gWorkLock);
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
  gWork = pattern;
  path_ = pattern;
  return true;
}

WorkFolder::~WorkFolder() {
  {
    std::lock_guard<std::mutex> guard(gWorkLock);
    RemoveWorkLocked();
  }
  PlatformUnlockJobFolder(lock_);
}

bool WorkFolder::Publish(const fs::path& made, const fs::path& output) {
  std::lock_guard<std::mutex> guard(gWorkLock);
  const bool renamed = std::rename(made.c_str(), output.c_str()) == 0;
  const int error = errno;
  RemoveWorkLocked();
  errno = error;
  return renamed;
}

}  // namespace xpsfilter
