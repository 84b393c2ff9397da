// Files over POSIX descriptors: the temporary directory and temporary names,
// opening, reading, writing, closing and deleting. Each function fails the Windows way
// (FALSE, 0 or INVALID_HANDLE_VALUE with the last error Windows gives).
// Deliberate differences: paths are the host's ('/' separates directories),
// share modes are not enforced (POSIX has no mandatory locks), so an open file
// can be deleted; only regular files are opened.
#include <fileapi.h>
#include <winbase.h>
#include <standin/files.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>

#include "kernel/fault_countdown.h"
#include "kernel/file_faults.h"
#include "kernel/handles.h"
#include "kernel/utf.h"

namespace {

constexpr std::size_t kCallCount = static_cast<std::size_t>(StandinFileCall::LocalAlloc) + 1;

struct ArmedFailure {
  platform::FaultCountdown countdown;
  std::atomic<DWORD> error{ERROR_SUCCESS};
};

std::array<ArmedFailure, kCallCount>& ArmedFailures() {
  static std::array<ArmedFailure, kCallCount> failures;
  return failures;
}

// An open file; its descriptor closes with the last reference, so a read in
// flight keeps it open while another thread closes the handle.
struct OpenFile : kernel::KernelObject {
  int fd;
  bool readable;
  bool writable;
  OpenFile(int descriptor, bool canRead, bool canWrite) : fd(descriptor), readable(canRead), writable(canWrite) {}
  ~OpenFile() override { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

std::u16string_view WideView(LPCWSTR text) { return std::u16string_view(text); }

std::string HostPath(LPCWSTR path) { return kernel::Utf16ToUtf8(WideView(path)); }

// The checks of a path argument: none is ERROR_INVALID_PARAMETER, an empty
// one ERROR_PATH_NOT_FOUND, as Windows has them.
bool PathArgumentGiven(LPCWSTR path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (*path == u'\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

bool DirectoryExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.empty() ? "." : path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The Windows error for an errno of a file call on `path`. A missing entry is
// ERROR_FILE_NOT_FOUND when its directory exists, else ERROR_PATH_NOT_FOUND.
DWORD ErrorOf(int error, const std::string& path) {
  switch (error) {
    case ENOENT:
      return DirectoryExists(ParentOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EIO:
      return ERROR_GEN_FAILURE;
    default:  // EACCES, EPERM, EISDIR, EROFS, ENXIO, ETXTBSY and the rest
      return ERROR_ACCESS_DENIED;
  }
}

int OpenNoFollowBlock(const std::string& path, int flags) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens `path` the way a disposition asks; `existed` tells whether the file
// was there before. Returns -1 with errno set on failure.
int OpenForDisposition(const std::string& path, int access, DWORD disposition, bool& existed) {
  existed = true;
  switch (disposition) {
    case CREATE_NEW:
      existed = false;
      return OpenNoFollowBlock(path, access | O_CREAT | O_EXCL);
    case OPEN_EXISTING:
      return OpenNoFollowBlock(path, access);
    case TRUNCATE_EXISTING:
      return OpenNoFollowBlock(path, access | O_TRUNC);
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: {
      const int created = OpenNoFollowBlock(path, access | O_CREAT | O_EXCL);
      if (created >= 0 || errno != EEXIST) {
        existed = false;
        return created;
      }
      return OpenNoFollowBlock(path, access | (disposition == CREATE_ALWAYS ? O_TRUNC : 0));
    }
    default:
      errno = EINVAL;
      return -1;
  }
}

constexpr std::size_t kTempNameTail = 14;  // "\" + 3 prefix characters + 4 digits + ".tmp" + NUL, as Windows counts

std::u16string TempNameFor(std::u16string_view directory, std::u16string_view prefix, UINT number) {
  std::u16string name(directory);
  if (!name.empty() && name.back() != u'/') name.push_back(u'/');
  name.append(prefix.substr(0, 3));
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04X", number & 0xFFFFu);
  for (const char* d = digits; *d != '\0'; ++d) name.push_back(static_cast<char16_t>(*d));
  name.append(u".tmp");
  return name;
}

}  // namespace

namespace kernel {

bool FileCallFails(StandinFileCall call) {
  ArmedFailure& armed = ArmedFailures()[static_cast<std::size_t>(call)];
  if (!armed.countdown.ShouldFail()) return false;
  SetLastError(armed.error.load(std::memory_order_relaxed));
  return true;
}

}  // namespace kernel

void StandinFailFileCallAfter(StandinFileCall call, long long n, DWORD error) {
  const auto index = static_cast<std::size_t>(call);
  if (index >= kCallCount) return;
  ArmedFailure& armed = ArmedFailures()[index];
  armed.error.store(error, std::memory_order_relaxed);
  armed.countdown.Arm(n);
}

void StandinResetFileCalls() {
  for (ArmedFailure& armed : ArmedFailures()) armed.countdown.Arm(-1);
}

// TMPDIR when set and not empty, else /tmp, always ending in '/'. Returns the
// length copied without the terminator, or, when the buffer is too small, the
// size needed including it (the buffer is then left alone), as on Windows.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  if (kernel::FileCallFails(StandinFileCall::GetTempPath)) return 0;
  const char* configured = std::getenv("TMPDIR");
  std::u16string path = kernel::Utf8ToUtf16(configured != nullptr && *configured != '\0' ? configured : "/tmp");
  if (path.back() != u'/') path.push_back(u'/');
  if (path.size() >= nBufferLength || lpBuffer == nullptr) return static_cast<DWORD>(path.size() + 1);
  path.copy(lpBuffer, path.size());
  lpBuffer[path.size()] = u'\0';
  return static_cast<DWORD>(path.size());
}

// "<directory>/<first 3 characters of the prefix><4 hex digits>.tmp" into a
// buffer of MAX_PATH characters. With uUnique 0 every number from 1 to FFFF
// is tried once, in an order drawn afresh for each call, until a name is
// free; that file is created empty (O_EXCL, so a name in use is never reused,
// also across processes). Windows counts up from the clock instead; in a
// shared folder that lets another user take the names ahead of the count, so
// the order here cannot be foreseen.
// Otherwise the low 16 bits of uUnique make the name and no file is created.
// Returns the number used, or 0: ERROR_BUFFER_OVERFLOW for a directory longer
// than MAX_PATH - 14, ERROR_DIRECTORY for a directory that is not there,
// ERROR_FILE_EXISTS when all 65535 names are taken.
UINT GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique, LPWSTR lpTempFileName) {
  if (lpPathName == nullptr || lpTempFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string_view directory = WideView(lpPathName);
  const std::u16string_view prefix = lpPrefixString == nullptr ? std::u16string_view() : WideView(lpPrefixString);
  if (directory.size() > MAX_PATH - kTempNameTail) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  if (kernel::FileCallFails(StandinFileCall::GetTempFileName)) return 0;
  if (uUnique != 0) {
    const std::u16string name = TempNameFor(directory, prefix, uUnique);
    name.copy(lpTempFileName, name.size());
    lpTempFileName[name.size()] = u'\0';
    return uUnique & 0xFFFFu;
  }
  // start + i * stride (mod FFFF) visits every residue once when the stride
  // shares no factor with FFFF = 3 * 5 * 17 * 257; strides near 0 or FFFF
  // would make neighbours of the order neighbours in number.
  std::random_device source;
  const UINT start = source() % 0xFFFFu;
  UINT stride = 0;
  do {
    stride = 0x100 + source() % (0xFFFFu - 0x200);
  } while (stride % 3 == 0 || stride % 5 == 0 || stride % 17 == 0 || stride % 257 == 0);
  for (UINT tried = 0; tried < 0xFFFFu; ++tried) {
    const UINT number = 1 + static_cast<UINT>((start + static_cast<unsigned long long>(tried) * stride) % 0xFFFFu);
    const std::u16string name = TempNameFor(directory, prefix, number);
    const std::string path = kernel::Utf16ToUtf8(name);
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      ::close(fd);
      name.copy(lpTempFileName, name.size());
      lpTempFileName[name.size()] = u'\0';
      return number;
    }
    if (errno == EEXIST) continue;
    const int error = errno;
    const std::string hostDirectory = kernel::Utf16ToUtf8(directory);
    SetLastError(error == ENOENT || error == ENOTDIR || !DirectoryExists(hostDirectory) ? ERROR_DIRECTORY
                                                                                      : ErrorOf(error, path));
    return 0;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

// Access is GENERIC_READ and/or GENERIC_WRITE (0 opens for neither); share
// modes, security attributes, flags and the template are accepted and
// ignored. Anything but a regular file (a directory, a FIFO, a device) is
// refused with ERROR_ACCESS_DENIED, as Windows refuses a directory. The
// "always" dispositions set ERROR_ALREADY_EXISTS when the file was there and
// 0 otherwise, as on Windows.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  (void)dwShareMode, (void)lpSecurityAttributes, (void)dwFlagsAndAttributes, (void)hTemplateFile;
  if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
      (dwCreationDisposition == TRUNCATE_EXISTING && (dwDesiredAccess & GENERIC_WRITE) == 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (*lpFileName == u'\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (kernel::FileCallFails(StandinFileCall::CreateFile)) return INVALID_HANDLE_VALUE;
  const bool read = (dwDesiredAccess & GENERIC_READ) != 0;
  const bool write = (dwDesiredAccess & GENERIC_WRITE) != 0;
  const int access = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  const std::string path = HostPath(lpFileName);
  bool existed = false;
  const int fd = OpenForDisposition(path, access, dwCreationDisposition, existed);
  if (fd < 0) {
    SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : ErrorOf(errno, path));
    return INVALID_HANDLE_VALUE;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::shared_ptr<OpenFile> file;
  try {
    file = std::make_shared<OpenFile>(fd, read, write);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE handle = kernel::InsertHandle(std::move(file));
  if (handle == nullptr) {  // the file closed with its object
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  if (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS) {
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  }
  return handle;
}

// Synchronous reads only: lpOverlapped must be NULL and lpNumberOfBytesRead
// given (ERROR_INVALID_PARAMETER otherwise). Reads until the count is met or
// the file ends; at the end of the file it succeeds with 0 bytes read.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  const std::shared_ptr<OpenFile> file = kernel::LookupHandleAs<OpenFile>(hFile);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpOverlapped != nullptr || lpNumberOfBytesRead == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (lpBuffer == nullptr && nNumberOfBytesToRead != 0) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (!file->readable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (kernel::FileCallFails(StandinFileCall::ReadFile)) return FALSE;
  auto* out = static_cast<BYTE*>(lpBuffer);
  DWORD total = 0;
  while (total < nNumberOfBytesToRead) {
    const ssize_t got = ::read(file->fd, out + total, nNumberOfBytesToRead - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      *lpNumberOfBytesRead = total;
      SetLastError(errno == EIO ? ERROR_READ_FAULT : ERROR_ACCESS_DENIED);
      return FALSE;
    }
    if (got == 0) break;
    total += static_cast<DWORD>(got);
  }
  *lpNumberOfBytesRead = total;
  return TRUE;
}

// Synchronous writes only, at the file's current position: lpOverlapped must
// be NULL and lpNumberOfBytesWritten given (ERROR_INVALID_PARAMETER
// otherwise). Writes the whole count unless the disk refuses: then FALSE
// with ERROR_DISK_FULL (no space or quota), ERROR_FILE_TOO_LARGE (past the
// file-size limit) or ERROR_ACCESS_DENIED, and the count of what was written.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  const std::shared_ptr<OpenFile> file = kernel::LookupHandleAs<OpenFile>(hFile);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpOverlapped != nullptr || lpNumberOfBytesWritten == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (lpBuffer == nullptr && nNumberOfBytesToWrite != 0) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (!file->writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (kernel::FileCallFails(StandinFileCall::WriteFile)) return FALSE;
  const auto* in = static_cast<const BYTE*>(lpBuffer);
  DWORD total = 0;
  while (total < nNumberOfBytesToWrite) {
    const ssize_t put = ::write(file->fd, in + total, nNumberOfBytesToWrite - total);
    if (put < 0) {
      if (errno == EINTR) continue;
      *lpNumberOfBytesWritten = total;
      SetLastError(errno == ENOSPC || errno == EDQUOT ? ERROR_DISK_FULL
                   : errno == EFBIG                   ? ERROR_FILE_TOO_LARGE
                                                      : ERROR_ACCESS_DENIED);
      return FALSE;
    }
    total += static_cast<DWORD>(put);
  }
  *lpNumberOfBytesWritten = total;
  return TRUE;
}

// The size of an open file; ERROR_INVALID_HANDLE for anything else,
// ERROR_INVALID_PARAMETER without a place for the size.
BOOL GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* lpFileSize) {
  const std::shared_ptr<OpenFile> file = kernel::LookupHandleAs<OpenFile>(hFile);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpFileSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat info {};
  if (::fstat(file->fd, &info) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  lpFileSize->QuadPart = info.st_size;
  return TRUE;
}

// The times of an open file; each pointer may be NULL. POSIX keeps no
// creation time: the status change time stands in for it.
BOOL GetFileTime(HANDLE hFile, FILETIME* lpCreationTime, FILETIME* lpLastAccessTime, FILETIME* lpLastWriteTime) {
  const std::shared_ptr<OpenFile> file = kernel::LookupHandleAs<OpenFile>(hFile);
  if (!file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  struct stat info {};
  if (::fstat(file->fd, &info) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  // 100-nanosecond intervals since 1601-01-01.
  const auto fileTime = [](const timespec& time) {
    const unsigned long long ticks = (static_cast<unsigned long long>(time.tv_sec) + 11644473600ull) * 10000000ull +
                                     static_cast<unsigned long long>(time.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  };
  if (lpCreationTime != nullptr) *lpCreationTime = fileTime(info.st_ctim);
  if (lpLastAccessTime != nullptr) *lpLastAccessTime = fileTime(info.st_atim);
  if (lpLastWriteTime != nullptr) *lpLastWriteTime = fileTime(info.st_mtim);
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  if (!PathArgumentGiven(lpFileName)) return INVALID_FILE_ATTRIBUTES;
  const std::string path = HostPath(lpFileName);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    SetLastError(ErrorOf(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(info.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return ::access(path.c_str(), W_OK) == 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_READONLY;
}

// A directory is refused with ERROR_ACCESS_DENIED, as on Windows.
BOOL DeleteFileW(LPCWSTR lpFileName) {
  if (!PathArgumentGiven(lpFileName)) return FALSE;
  if (kernel::FileCallFails(StandinFileCall::DeleteFile)) return FALSE;
  const std::string path = HostPath(lpFileName);
  if (::unlink(path.c_str()) != 0) {
    SetLastError(ErrorOf(errno, path));
    return FALSE;
  }
  return TRUE;
}

// The folder is made private to the caller (0700), as a folder in a user's
// own profile is on Windows: security attributes are accepted and ignored.
// An existing entry gives ERROR_ALREADY_EXISTS, a missing parent
// ERROR_PATH_NOT_FOUND.
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  (void)lpSecurityAttributes;
  if (!PathArgumentGiven(lpPathName)) return FALSE;
  const std::string path = HostPath(lpPathName);
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int error = errno;
    SetLastError(error == EEXIST ? ERROR_ALREADY_EXISTS : error == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorOf(error, path));
    return FALSE;
  }
  return TRUE;
}

// Only an empty folder is removed (ERROR_DIR_NOT_EMPTY otherwise).
BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
  if (!PathArgumentGiven(lpPathName)) return FALSE;
  const std::string path = HostPath(lpPathName);
  if (::rmdir(path.c_str()) != 0) {
    const int error = errno;
    SetLastError(error == ENOTEMPTY || error == EEXIST ? ERROR_DIR_NOT_EMPTY
                 : error == ENOTDIR                    ? ERROR_DIRECTORY
                                                       : ErrorOf(error, path));
    return FALSE;
  }
  return TRUE;
}
