#include "output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console.h"

namespace xpsfilter {

namespace fs = std::filesystem;

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool FollowLinks(fs::path path, fs::path* target, bool* magic, int* descriptor, std::string* error) {
  *magic = false;
  *descriptor = -1;
  const std::string ownDescriptors = "/proc/" + std::to_string(::getpid()) + "/fd";
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      *target = path;
      return true;
    }
    // The kernel's rule for links in shared folders, whether or not it is
    // switched on here (protected_symlinks): in a sticky world-writable
    // folder such as /tmp, a link is followed only when it is the user's or
    // the folder owner's. Another user's link there could aim the output at
    // any file this user may write.
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    struct stat shared;
    if (::stat(parent.c_str(), &shared) == 0 && (shared.st_mode & S_ISVTX) != 0 && (shared.st_mode & S_IWOTH) != 0 &&
        status.st_uid != ::geteuid() && status.st_uid != shared.st_uid) {
      *error = "the symbolic link " + path.string() + " belongs to another user in the shared folder " +
               parent.string() + " and is not followed";
      return false;
    }
    std::error_code ec;
    const fs::path folder = fs::canonical(parent, ec);
    if (!ec && folder.string().rfind("/proc/", 0) == 0) {
      *magic = true;
      *target = path;
      const std::string number = path.filename().string();
      if (folder == ownDescriptors && !number.empty() && number.size() < 9 &&
          number.find_first_not_of("0123456789") == std::string::npos) {
        *descriptor = std::atoi(number.c_str());
      }
      return true;
    }
    const fs::path link = fs::read_symlink(path, ec);
    if (ec) {
      *error = "cannot read the link " + path.string() + ": " + ec.message();
      return false;
    }
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  *error = "too many levels of symbolic links";
  return false;
}

int ResolveOutput(const Options& options, OutputTarget* target) {
  struct stat input;
  const bool haveInput = ::stat(options.input.c_str(), &input) == 0;
  const std::string isInput = " is the input file: choose another output";
  if (options.output == "-") {
    target->stream = true;
    target->name = "standard output";
    target->descriptor = STDOUT_FILENO;
    struct stat out;
    if (::fstat(STDOUT_FILENO, &out) != 0) {
      return Error(kOutput, std::string("cannot write standard output: ") + std::strerror(errno));
    }
    if (::isatty(STDOUT_FILENO)) {
      return Error(kUsage, "standard output is a terminal: redirect it (> FILE, | COMMAND) or give -o FILE");
    }
    if (haveInput && SameFile(out, input)) return Error(kUsage, "standard output" + isInput);
    return -1;
  }
  target->name = options.output;
  struct stat status;
  const bool exists = ::stat(options.output.c_str(), &status) == 0;
  if (exists && haveInput && SameFile(status, input)) return Error(kUsage, "the output " + options.output + isInput);
  if (exists && S_ISDIR(status.st_mode)) return Error(kOutput, "the output " + options.output + " is a folder");
  if (exists && !S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) {
    return Error(kOutput, "the output " + options.output + " is neither a file, a FIFO nor a character device");
  }
  // A file the user may not write is not replaced behind the user's back.
  if (exists && ::access(options.output.c_str(), W_OK) != 0) {
    return Error(kOutput, "cannot write to the output " + options.output + ": " + std::strerror(errno));
  }
  fs::path file;
  bool magic = false;
  std::string message;
  if (!FollowLinks(options.output, &file, &magic, &target->descriptor, &message)) {
    return Error(kOutput, "cannot write to the output " + options.output + ": " + message);
  }
  if (exists && (!S_ISREG(status.st_mode) || magic)) {
    target->stream = true;
    if (target->descriptor < 0) target->device = options.output;
    target->truncate = S_ISREG(status.st_mode);
    if (S_ISCHR(status.st_mode)) {
      const int fd = ::open(options.output.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      const bool terminal = fd >= 0 && ::isatty(fd);
      if (fd >= 0) ::close(fd);
      if (terminal) {
        return Error(kUsage, "the output " + options.output + " is a terminal: give a file, a FIFO or a printer device");
      }
    }
    return -1;
  }
  target->file = file;
  return -1;
}

std::string CopyToStream(const fs::path& made, const OutputTarget& target) {
  const int in = ::open(made.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::strerror(errno);
  int out = target.descriptor;
  if (out < 0) {
    out = ::open(target.device.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (target.truncate ? O_TRUNC : 0));
    if (out < 0) {
      const int error = errno;
      ::close(in);
      return std::strerror(error);
    }
  }
  std::string problem;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      problem = std::string("cannot read the finished file: ") + std::strerror(errno);
      break;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got && problem.empty();) {
      const ssize_t wrote = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) problem = std::strerror(wrote < 0 ? errno : EIO);
      if (wrote > 0) done += wrote;
    }
    if (!problem.empty()) break;
  }
  ::close(in);
  if (target.descriptor < 0 && ::close(out) != 0 && problem.empty()) problem = std::strerror(errno);
  return problem;
}

bool TakeOverRights(const fs::path& made, const fs::path& replaced, std::string* error) {
  struct stat old;
  if (::stat(replaced.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return true;
  const int fd = ::open(made.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat now;
  if (fd < 0 || ::fstat(fd, &now) != 0) {
    *error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  // The owner only for root (or a process that may), the group for any
  // group the user is in; what is refused stays the user's.
  if ((old.st_uid != now.st_uid || old.st_gid != now.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0 &&
      old.st_gid != now.st_gid) {
    (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  ::fstat(fd, &now);
  mode_t mode = old.st_mode & 07777;
  // A set-user or set-group bit only with the owner or group it was for.
  if (now.st_uid != old.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
  if (now.st_gid != old.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
  const bool kept = ::fchmod(fd, mode) == 0;
  if (!kept) *error = std::strerror(errno);
  ::close(fd);
  return kept;
}

void ReleaseFifoReader(const std::string& output) {
  if (output.empty() || output == "-") return;
  fs::path file;
  bool magic = false;
  int descriptor = -1;
  std::string error;
  if (!FollowLinks(output, &file, &magic, &descriptor, &error) || magic) return;
  struct stat status;
  if (::stat(file.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  // Without waiting: with no reader the open fails (ENXIO) and that is all.
  const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace xpsfilter
