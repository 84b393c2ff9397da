// A job's private folders in a shared folder (the temporary folder, the
// output's folder): locked while the job runs, and removed by a later job
// when the one that made them was killed.
#include <standin/job_folders.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

int PlatformLockJobFolder(const char* folder) {
  if (folder == nullptr) return -1;
  const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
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
    // The lock is held while the folder is removed: a job cannot take it up
    // meanwhile.
    if (::fstat(fd, &status) == 0 && status.st_uid == ::geteuid() && status.st_mtime < before &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(std::filesystem::path(parent) / std::string(name), ignored);
    }
    ::close(fd);
  }
  ::closedir(dir);
}
