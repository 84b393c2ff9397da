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
    std::error_code ec;
    const fs::path folder = fs::canonical(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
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
  // A reader that goes away makes the write fail (EPIPE) rather than end the
  // process with the work folder left. Set only now: the rip filter's
  // helper programs are started with the signals as the user left them.
  ::signal(SIGPIPE, SIG_IGN);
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

}  // namespace xpsfilter
