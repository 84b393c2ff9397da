#include "work_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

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
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const size_t markLength = std::strlen(kWorkMark);
  const time_t before = std::time(nullptr) - 60;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() < markLength + 7 || name[0] != '.' ||
        name.compare(name.size() - 6 - markLength, markLength, kWorkMark) != 0) {
      continue;
    }
    const int fd = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status;
    if (::fstat(fd, &status) == 0 && status.st_uid == ::geteuid() && status.st_mtime < before &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      fs::remove_all(folder / name, ec);
    }
    ::close(fd);
  }
  ::closedir(dir);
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
  lock_ = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock_ >= 0) ::flock(lock_, LOCK_EX | LOCK_NB);
  gWork = pattern;
  path_ = pattern;
  return true;
}

WorkFolder::~WorkFolder() {
  {
    std::lock_guard<std::mutex> guard(gWorkLock);
    RemoveWorkLocked();
  }
  if (lock_ >= 0) ::close(lock_);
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
