// A job's private folders in a shared folder (the temporary folder, the
// output's folder): locked while anything works in them, and removed by a
// later job when the one that made them was killed. The lock is flock(2) on
// the folder: shared for its holders, taken exclusively by the sweep while
// it removes a folder.
#include <standin/job_folders.h>
#include <winbase.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>

#include "kernel/file_faults.h"

namespace {

DWORD LockError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EWOULDBLOCK:
      return ERROR_LOCK_VIOLATION;
    case ENOLCK:
    case EINVAL:
    case EOPNOTSUPP:
    case ENOSYS:
      return ERROR_NOT_SUPPORTED;
    case ENOENT:
      return ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
      return ERROR_DIRECTORY;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

int RetryingFlock(int fd, int operation) {
  int result = 0;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

int PlatformLockJobFolder(const char* folder, bool inheritable) {
  if (folder == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (kernel::FileCallFails(StandinFileCall::LockJobFolder)) return -1;
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | (inheritable ? 0 : O_CLOEXEC));
  if (fd < 0) {
    SetLastError(LockError(errno));
    return -1;
  }
  if (RetryingFlock(fd, LOCK_SH | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    SetLastError(LockError(error));
    return -1;
  }
  return fd;
}

void PlatformUnlockJobFolder(int lock) {
  if (lock >= 0) ::close(lock);
}

void PlatformRemoveStaleJobFolders(const char* parent, bool (*isJobFolder)(std::string_view name)) {
  if (parent == nullptr || isJobFolder == nullptr) return;
  DIR* dir = ::opendir(parent);
  if (dir == nullptr) return;
  const time_t before = std::time(nullptr) - 60;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !isJobFolder(name)) continue;
    const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status {};
    // The lock is held while the folder is removed: nobody can take it up
    // meanwhile.
    if (::fstat(fd, &status) == 0 && status.st_uid == ::geteuid() && status.st_mtime < before &&
        RetryingFlock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::path(parent) / std::string(name), ignored);
    }
    ::close(fd);
  }
  ::closedir(dir);
}
