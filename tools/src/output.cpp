#include "output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "console.h"

namespace xpsfilter {

namespace fs = std::filesystem;

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

OutputIdentity IdentityOf(const struct stat& status) { return {true, status.st_dev, status.st_ino}; }

bool gClosedAtStart[3] = {false, false, false};

// The output for ReleaseFifoReader, which the watcher thread of the stop
// signals may call while the main thread sets it, or after main returned:
// never destroyed.
struct FifoNote {
  std::mutex lock;
  std::string given;          // as the command line names it
  fs::path resolved;          // the FIFO ResolveOutput found, with its identity
  OutputIdentity identity;
};
FifoNote& Notes() {
  static FifoNote* notes = new FifoNote;
  return *notes;
}

}  // namespace

void HoldClosedStandardStreams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: this one, since those below are open.
    const int held = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    gClosedAtStart[fd] = true;
    if (held >= 0 && held != fd) ::close(held);
  }
}

bool ClosedAtStart(int fd) { return fd >= 0 && fd < 3 && gClosedAtStart[fd]; }

bool FollowLinks(fs::path path, fs::path* target, bool* magic, int* descriptor, std::string* error) {
  *magic = false;
  *descriptor = -1;
  const std::string ownDescriptors = "/proc/" + std::to_string(::getpid()) + "/fd";
  // The components still to walk, the next one last; `done` has no link on it.
  std::vector<std::string> rest;
  auto push = [&rest](const fs::path& more) {
    std::vector<std::string> names;
    for (const fs::path& name : more.relative_path()) names.push_back(name.string());
    rest.insert(rest.end(), names.rbegin(), names.rend());
  };
  fs::path done = path.is_absolute() ? fs::path("/") : fs::path();
  push(path);
  int links = 0;
  while (!rest.empty()) {
    const std::string name = rest.back();
    rest.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // `done` holds no link, so its parent is the folder ".." names.
      if (done.empty() || done.filename() == "..") {
        done /= "..";
      } else if (done != "/") {
        done = done.parent_path();
      }
      continue;
    }
    const fs::path candidate = done.empty() ? fs::path(name) : done / name;
    struct stat status;
    if (::lstat(candidate.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      // What does not exist yet is kept as it is named.
      done = candidate;
      continue;
    }
    // The kernel's rule for links in shared folders, whether or not it is
    // switched on here (protected_symlinks), on every link of the path: in a
    // sticky world-writable folder such as /tmp, a link is followed only when
    // it is the user's or the folder owner's. Another user's link there could
    // aim the output at any file this user may write.
    const fs::path parent = done.empty() ? fs::path(".") : done;
    struct stat shared;
    if (::stat(parent.c_str(), &shared) == 0 && (shared.st_mode & S_ISVTX) != 0 && (shared.st_mode & S_IWOTH) != 0 &&
        status.st_uid != ::geteuid() && status.st_uid != shared.st_uid) {
      *error = "the symbolic link " + candidate.string() + " belongs to another user in the shared folder " +
               parent.string() + " and is not followed";
      return false;
    }
    if (++links > 40) {
      *error = "too many levels of symbolic links";
      return false;
    }
    std::error_code ec;
    const fs::path folder = fs::canonical(parent, ec);
    const fs::path link = fs::read_symlink(candidate, ec);
    if (ec) {
      *error = "cannot read the link " + candidate.string() + ": " + ec.message();
      return false;
    }
    if (folder.string().rfind("/proc/", 0) == 0) {
      if (rest.empty()) {
        *magic = true;
        *target = candidate;
        if (folder == ownDescriptors && name.size() < 9 && name.find_first_not_of("0123456789") == std::string::npos) {
          *descriptor = std::atoi(name.c_str());
        }
        return true;
      }
      // A folder reached through /proc (/proc/self/cwd/...): by the path it
      // shows, when it shows one.
      if (!link.is_absolute()) {
        *error = "cannot write through " + candidate.string() + ": it names no folder";
        return false;
      }
    }
    if (link.is_absolute()) done = "/";
    push(link);
  }
  *target = done.empty() ? fs::path(".") : done;
  return true;
}

int ResolveOutput(const Options& options, const std::vector<KeptFile>& kept, OutputTarget* target) {
  auto keptAs = [&kept](const struct stat& output) -> const KeptFile* {
    for (const KeptFile& file : kept) {
      struct stat status;
      if (!file.path.empty() && ::stat(file.path.c_str(), &status) == 0 && SameFile(status, output)) return &file;
    }
    return nullptr;
  };
  if (options.output == "-") {
    target->stream = true;
    target->name = "standard output";
    target->descriptor = STDOUT_FILENO;
    // Held on /dev/null: what is written there would be lost without a word.
    if (ClosedAtStart(STDOUT_FILENO)) return Error(kOutput, "cannot write standard output: " + std::string(std::strerror(EBADF)));
    struct stat out;
    if (::fstat(STDOUT_FILENO, &out) != 0) {
      return Error(kOutput, std::string("cannot write standard output: ") + std::strerror(errno));
    }
    if (::isatty(STDOUT_FILENO)) {
      return Error(kUsage, "standard output is a terminal: redirect it (> FILE, | COMMAND) or give -o FILE");
    }
    if (const KeptFile* file = keptAs(out)) return Error(kUsage, "standard output is " + file->what + ": choose another output");
    return -1;
  }
  target->name = options.output;
  struct stat status;
  const bool exists = ::stat(options.output.c_str(), &status) == 0;
  if (exists) {
    if (const KeptFile* file = keptAs(status)) {
      return Error(kUsage, "the output " + options.output + " is " + file->what + ": choose another output");
    }
  }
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
  if (ClosedAtStart(target->descriptor)) {
    return Error(kOutput, "cannot write " + options.output + ": " + std::strerror(EBADF));
  }
  // The identity of what the path names now, taken without following a link
  // but a descriptor link's.
  struct stat resolved;
  if ((magic ? ::stat(file.c_str(), &resolved) : ::lstat(file.c_str(), &resolved)) == 0) {
    target->identity = IdentityOf(resolved);
  }
  if (exists && (!S_ISREG(status.st_mode) || magic)) {
    target->stream = true;
    if (target->descriptor < 0) target->device = file;
    target->throughLink = magic;
    target->truncate = S_ISREG(status.st_mode);
    if (S_ISCHR(status.st_mode)) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (magic ? 0 : O_NOFOLLOW));
      const bool terminal = fd >= 0 && ::isatty(fd);
      if (fd >= 0) ::close(fd);
      if (terminal) {
        return Error(kUsage, "the output " + options.output + " is a terminal: give a file, a FIFO or a printer device");
      }
    }
    if (S_ISFIFO(status.st_mode) && target->descriptor < 0) {
      FifoNote& notes = Notes();
      std::lock_guard<std::mutex> guard(notes.lock);
      notes.resolved = file;
      notes.identity = target->identity;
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
    // By the path resolved at the start; a link put in its place is not
    // followed, and what opens must be what was there.
    struct stat status;
    const bool still = target.throughLink ? ::stat(target.device.c_str(), &status) == 0
                                          : ::lstat(target.device.c_str(), &status) == 0;
    if (!still || !target.identity.Matches(status)) {
      ::close(in);
      return kOutputReplaced;
    }
    out = ::open(target.device.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (target.throughLink ? 0 : O_NOFOLLOW) |
                                            (target.truncate ? O_TRUNC : 0));
    if (out < 0) {
      const int error = errno;
      ::close(in);
      return error == ELOOP ? std::string(kOutputReplaced) : std::strerror(error);
    }
    if (::fstat(out, &status) != 0 || !target.identity.Matches(status)) {
      ::close(out);
      ::close(in);
      return kOutputReplaced;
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

bool TakeOverRights(const fs::path& made, const struct stat& old, std::string* error) {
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
  const bool kept = ::fchmod(fd, old.st_mode & 0777) == 0;
  if (!kept) *error = std::strerror(errno);
  ::close(fd);
  return kept;
}

void NoteOutput(const std::string& output) {
  FifoNote& notes = Notes();
  std::lock_guard<std::mutex> guard(notes.lock);
  notes.given = output;
}

void ReleaseFifoReader() {
  FifoNote& notes = Notes();
  std::lock_guard<std::mutex> guard(notes.lock);
  fs::path fifo = notes.resolved;
  if (fifo.empty()) {
    if (notes.given.empty() || notes.given == "-") return;
    bool magic = false;
    int descriptor = -1;
    std::string error;
    if (!FollowLinks(notes.given, &fifo, &magic, &descriptor, &error) || magic) return;
  }
  struct stat status;
  if (::lstat(fifo.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  if (!notes.resolved.empty() && !notes.identity.Matches(status)) return;
  // Without waiting: with no reader the open fails (ENXIO) and that is all.
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace xpsfilter
