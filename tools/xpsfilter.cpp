// xpsfilter: runs an XPS job through a chain of the filter libraries, the way
// the print filter pipeline does for a printer, and writes the result.
#include <fw/ref_counted.h>
#include <pipeline/chain.h>
#include <pipeline/package.h>
#include <pipeline/profile.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <winbase.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef XPSFILTER_VERSION
#define XPSFILTER_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;

// Exit statuses.
enum Exit {
  kOk = 0,
  kUsage = 2,
  kInput = 3,    // input missing, unreadable, not an XPS package, broken package
  kFilter = 4,   // a filter failed
  kOutput = 5,   // the output could not be written
  kProfile = 6,  // the printer profile or the ticket could not be loaded
  kCancelled = 7,  // the spooler deleted the job while the rip filter converted it
};

constexpr char kUsageText[] = R"(usage: xpsfilter [OPTIONS] INPUT.xps -o OUTPUT

Runs the XPS job INPUT.xps through a chain of print filters and writes the
job they hand on to OUTPUT (an XPS package; printer data when the chain ends
with the rip filter).

options:
  -o, --output FILE      where the result goes (required, once, not the
                         input). A file appears, or is replaced, only when
                         the whole job succeeded; through a symbolic link
                         the file it names is. A FIFO or a device (a
                         printer port) is written once the job succeeded;
                         "-" is standard output.
  --printer DIR          the printer profile folder (DIR/printer.ini, see
                         docs/printer-profile.md); the embedded default
                         profile when not given
  --ticket FILE          attach FILE as the job's print ticket (the fixed
                         document sequence's ticket), replacing any the
                         package has; ready tickets: examples/tickets/
  --filters LIST         comma-separated filters, in chain order, from
                         layout, prep, finish, order, rip
                         (default: layout,prep,finish,order)
  --set KEY=VALUE        add a property-bag value after the profile's; a
                         decimal integer becomes VT_I4, anything else
                         VT_BSTR; may be repeated; a key no filter reads
                         gives a warning
  -q, --quiet            no progress report and no warnings (what a filter
                         left undone, a --set key no filter reads)
  -h, --help             this text
  --version              the program's version
An option's value may also follow it after "=" (--printer=DIR); "--" ends
the options.

What a filter leaves undone while the job goes on (a decoration dropped, a
setting it does not offer) is one warning line on stderr, each kind once a
job. With XPS_TRACE set, the filters' trace messages, warnings and reasons
included, are printed as trace lines instead.

The filter libraries are loaded from the folder "filters" beside the folder
of this program (build/filters for build/bin/xpsfilter; lib/xpsfilter/filters
for an installed bin/xpsfilter).

exit status: 0 success, 2 usage error, 3 input missing, unreadable, not an
XPS package or broken, 4 a filter failed, 5 the output could not be written,
6 the printer profile or the ticket could not be loaded, 7 the job was
cancelled (the spooler deleted it; no output is written).
)";

struct FilterInfo {
  const char* name;
  const char* library;
  const CLSID* clsid;
  const GUID* traceControl;
};
const FilterInfo kFilters[] = {
    {"layout", "pagelayout.so", &pipeline::CLSID_LayoutFilter, &pipeline::TRACE_LayoutFilter},
    {"prep", "pageprep.so", &pipeline::CLSID_PrepFilter, &pipeline::TRACE_PrepFilter},
    {"finish", "pagefinish.so", &pipeline::CLSID_FinishFilter, &pipeline::TRACE_FinishFilter},
    {"order", "pageorder.so", &pipeline::CLSID_OrderFilter, &pipeline::TRACE_OrderFilter},
    {"rip", "pagerip.so", &pipeline::CLSID_RipFilter, &pipeline::TRACE_RipFilter},
};

struct Options {
  std::string input;
  std::string output;
  std::string printer;
  std::string ticket;
  std::vector<std::string> filters = {"layout", "prep", "finish", "order"};
  std::vector<std::pair<std::string, std::string>> sets;
  bool quiet = false;
};

// The property-bag keys some filter reads (docs/printer-profile.md); a --set
// of any other key changes nothing.
constexpr const char* kKnownKeys[] = {
    "PrinterName",      "PrintJobId",     "PerUserPrintTicket", "LandscapeRotation", "PortraitRotation",
    "OutputBitsPixel",  "OutputPlanes",   "DataTimeID",         "LangDllName64",     "EncDllName64",
    "VeltFileName64",   "PrinterHandle",  "UserSecurityToken",  "ProgressReport",    "PrintClassFactory",
};

// Every line on stderr goes through here, so that a warning logged by a
// filter's thread does not run into the progress line.
class Console {
 public:
  // Replaces the progress line.
  void Progress(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    std::fprintf(stderr, "\rxpsfilter: %s", text.c_str());
    std::fflush(stderr);
    open_ = true;
  }
  // "xpsfilter: TEXT" on a line of its own; control characters in the text
  // become spaces, so it stays one line.
  void Line(std::string text) {
    for (char& c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    std::lock_guard<std::mutex> guard(lock_);
    std::fprintf(stderr, "%sxpsfilter: %s\n", open_ ? "\n" : "", text.c_str());
    open_ = false;
  }
  // Ends the progress line, if one is showing.
  void EndProgress() {
    std::lock_guard<std::mutex> guard(lock_);
    if (open_) std::fputc('\n', stderr);
    open_ = false;
  }

 private:
  std::mutex lock_;
  bool open_ = false;
};
Console gConsole;

int Error(int status, const std::string& message) {
  gConsole.Line(message);
  return status;
}

std::string HrText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// UTF-8 from the command line to UTF-16; malformed UTF-8 becomes U+FFFD. An
// argument is far shorter than an int can count.
std::u16string Wide(const std::string& text) {
  if (text.empty()) return {};
  // UTF-16 never needs more code units than UTF-8 has bytes.
  std::u16string out(text.size(), u'\0');
  const int made = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                       static_cast<int>(out.size()));
  out.resize(static_cast<size_t>(made));
  return out;
}

std::string Narrow(const std::u16string& text) {
  if (text.empty()) return {};
  std::string out(text.size() * 3, '\0');
  const int made = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                       static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(static_cast<size_t>(made > 0 ? made : 0));
  return out;
}

// Parses the command line; returns -1 to go on, else the exit status.
int ParseArguments(int argc, char** argv, Options* options) {
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // "--name=value" is "--name value".
    std::optional<std::string> attached;
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        attached = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    auto value = [&](std::string* out) {
      if (attached) {
        *out = *attached;
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    const bool takesValue = arg == "-o" || arg == "--output" || arg == "--printer" || arg == "--ticket" ||
                            arg == "--filters" || arg == "--set";
    if (attached && !takesValue) return Error(kUsage, arg + " takes no value (see --help)");
    std::string text;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else if (arg == "--version") {
      std::printf("xpsfilter %s\n", XPSFILTER_VERSION);
      return kOk;
    } else if (arg == "-q" || arg == "--quiet") {
      options->quiet = true;
    } else if (arg == "-o" || arg == "--output") {
      if (!options->output.empty()) return Error(kUsage, "give -o only once (see --help)");
      if (!value(&options->output)) return Error(kUsage, arg + " needs a file name (see --help)");
      if (options->output.empty()) return Error(kUsage, arg + " needs a file name (see --help)");
    } else if (arg == "--printer") {
      if (!value(&options->printer)) return Error(kUsage, "--printer needs a folder (see --help)");
    } else if (arg == "--ticket") {
      if (!value(&options->ticket)) return Error(kUsage, "--ticket needs a file (see --help)");
    } else if (arg == "--filters") {
      if (!value(&text)) return Error(kUsage, "--filters needs a list (see --help)");
      options->filters.clear();
      std::stringstream list(text);
      std::string item;
      while (std::getline(list, item, ',')) {
        bool known = false;
        for (const FilterInfo& filter : kFilters) known = known || item == filter.name;
        if (!known) return Error(kUsage, "unknown filter \"" + item + "\" (layout, prep, finish, order, rip)");
        options->filters.push_back(item);
      }
      if (options->filters.empty()) return Error(kUsage, "--filters needs at least one filter");
    } else if (arg == "--set") {
      if (!value(&text)) return Error(kUsage, "--set needs KEY=VALUE (see --help)");
      size_t eq = text.find('=');
      if (eq == std::string::npos || eq == 0) return Error(kUsage, "--set needs KEY=VALUE, got \"" + text + "\"");
      options->sets.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    } else {
      return Error(kUsage, "unknown option " + arg + " (see --help)");
    }
  }
  if (positional.size() != 1) return Error(kUsage, "give exactly one input file (see --help)");
  if (options->output.empty()) return Error(kUsage, "no output file: use -o OUTPUT (see --help)");
  options->input = positional[0];
  for (size_t i = 0; i + 1 < options->filters.size(); ++i) {
    if (options->filters[i] == "rip") return Error(kUsage, "the rip filter can only be the last filter");
  }
  if (!options->quiet) {
    for (const auto& [key, value] : options->sets) {
      bool known = false;
      for (const char* name : kKnownKeys) known = known || key == name;
      if (!known) {
        gConsole.Line("warning: no filter reads the property-bag key \"" + key + "\" (--set " + key + "=" + value +
                      "); the keys are listed in docs/printer-profile.md");
      }
    }
  }
  return -1;
}

fs::path FiltersFolder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  fs::path dir = ec ? fs::current_path() : self.parent_path();
  // Built: build/bin/xpsfilter and build/filters. Installed:
  // PREFIX/bin/xpsfilter and PREFIX/lib/xpsfilter/filters.
  for (const fs::path& candidate :
       {dir.parent_path() / "filters", dir.parent_path() / "lib" / "xpsfilter" / "filters", dir / "filters"}) {
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return dir.parent_path() / "filters";
}

// Where the result goes. A file is replaced by renaming the finished file
// onto it (through symbolic links, the file they name); anything else that
// takes bytes (a FIFO, a device, standard output, a file reached through a
// descriptor link such as /dev/stdout) is opened and written once the job
// has succeeded.
struct OutputTarget {
  bool stream = false;
  fs::path file;          // not a stream: the file to replace
  int descriptor = -1;    // a stream: this process's descriptor to write to, when it is one,
  fs::path device;        // else what is opened for writing
  bool truncate = false;  // a stream onto a regular file, emptied first
  std::string name;       // for messages: as given, or "standard output"
};

// Follows the symbolic links of `path` to the name they finally give, which
// may not exist yet. *magic is set when a link on the way is one of /proc's
// descriptor links (/dev/stdout, /dev/fd/1), which name an open file rather
// than a path to rename onto; *descriptor to its number when it is one of
// this process's.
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

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Works out where the output goes; -1 to go on, else the exit status after
// the message.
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

// The pipeline's output byte stream when the chain ends with the rip filter:
// printer data goes to a temporary file that becomes the output when the job
// is done. After a failed write every later one fails at once, and the
// system's reason for the first is kept.
class FileOutputStream final : public CRefCountedInterface<IPrintWriteStream> {
 public:
  explicit FileOutputStream(FILE* file) : CRefCountedInterface(IID_IPrintWriteStream), file_(file) {}
  HRESULT WriteBytes(const void* buffer, ULONG size, ULONG* written) override {
    if (written != nullptr) *written = 0;
    if (buffer == nullptr && size > 0) return E_POINTER;
    if (closed_) return E_UNEXPECTED;
    if (error_ != 0) return STG_E_MEDIUMFULL;
    if (size > 0 && std::fwrite(buffer, 1, size, file_) != size) {
      error_ = errno != 0 ? errno : EIO;
      return STG_E_MEDIUMFULL;
    }
    if (written != nullptr) *written = size;
    return S_OK;
  }
  void Close() override { closed_ = true; }
  // errno of the first failed write, 0 when none failed.
  int Error() const { return error_; }

 private:
  ~FileOutputStream() = default;
  FILE* file_;
  bool closed_ = false;
  int error_ = 0;
};

// The job's temporary files (the package writer's spool and archive, or the
// printer data) are made in a private folder beside the output file (in the
// temporary directory for a stream), out of which the finished output is
// renamed or copied. The folder goes with whatever it holds when the job
// ends or fails, and when SIGINT, SIGTERM or SIGHUP stop it. A job killed
// outright leaves its folder; the next job writing to the same folder
// removes it.
std::mutex gWorkLock;
fs::path gWork;  // under gWorkLock; empty when there is none
int gSignalPipe[2] = {-1, -1};

constexpr char kWorkMark[] = ".xpsfilter-";  // ".out.xps.xpsfilter-Ab12Cd"

void RemoveWorkLocked() {
  if (gWork.empty()) return;
  // Another thread may still be adding a file: try until the folder is gone.
  std::error_code ec;
  for (int attempt = 0; attempt < 100 && fs::exists(gWork, ec); ++attempt) fs::remove_all(gWork, ec);
  gWork.clear();
}

extern "C" void OnStopSignal(int signal) {
  const unsigned char number = static_cast<unsigned char>(signal);
  // Only async-signal-safe calls here; the watcher thread does the rest.
  ssize_t ignored = ::write(gSignalPipe[1], &number, 1);
  (void)ignored;
}

// Installs the handlers and starts the thread that, on a stop signal,
// removes the work folder and ends the process with 128 + the signal.
void WatchStopSignals() {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    unsigned char number = 0;
    while (::read(gSignalPipe[0], &number, 1) < 0 && errno == EINTR) {
    }
    // The lock stays held: the output is never published after this.
    gWorkLock.lock();
    RemoveWorkLocked();
    ::_exit(128 + number);
  }).detach();
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// Removes the work folders in `folder` whose job is gone. A job holds a lock
// on its folder for as long as it runs, so a folder whose lock can be taken
// was left by a job that was killed. Only the user's own folders are
// touched, and none made in the last minute (its job may not hold the lock
// yet).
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

class WorkFolder {
 public:
  // Makes the folder in `folder`, named after `name`: this is where the
  // output's folder is found missing or not writable, before the chain runs.
  bool Create(const fs::path& folder, const std::string& name, std::string* error) {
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
  ~WorkFolder() {
    {
      std::lock_guard<std::mutex> guard(gWorkLock);
      RemoveWorkLocked();
    }
    if (lock_ >= 0) ::close(lock_);
  }
  // The finished file made in the folder becomes the output file; a stop
  // signal comes before or after, never in between.
  bool Publish(const fs::path& made, const fs::path& output) {
    std::lock_guard<std::mutex> guard(gWorkLock);
    const bool renamed = std::rename(made.c_str(), output.c_str()) == 0;
    const int error = errno;
    RemoveWorkLocked();
    errno = error;
    return renamed;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int lock_ = -1;
};

// Copies the finished file into the stream target; "" when done, else why
// not. A FIFO's open waits for its reader.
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

// Counts the input's pages as the first filter reads them and shows the
// count against the input's page count on one line of stderr.
class CountingProvider final : public CRefCountedInterface<IXpsDocumentProvider> {
 public:
  CountingProvider(CComPtr<IXpsDocumentProvider> inner, size_t total)
      : CRefCountedInterface(IID_IXpsDocumentProvider), inner_(std::move(inner)), total_(total) {}
  HRESULT GetXpsPart(IUnknown** part) override {
    const HRESULT hr = inner_->GetXpsPart(part);
    if (SUCCEEDED(hr) && part != nullptr && *part != nullptr) {
      CComPtr<IUnknown> unknown(*part);
      CComPtr<IFixedPage> page;
      if (SUCCEEDED(unknown.QueryInterface(&page))) {
        ++read_;
        gConsole.Progress(std::to_string(read_) + " of " + std::to_string(total_) +
                          (total_ == 1 ? " input page read" : " input pages read"));
      }
    }
    return hr;
  }

 private:
  ~CountingProvider() = default;
  CComPtr<IXpsDocumentProvider> inner_;
  const size_t total_;
  size_t read_ = 0;  // the first filter's thread only
};

std::string Plural(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

HRESULT FillPropertyBag(IPrintPipelinePropertyBag* bag, const pipeline::PrinterProfile& profile,
                        const Options& options) {
  HRESULT hr = pipeline::AddStringProperty(bag, u"PrinterName", profile.printer.name.c_str());
  if (SUCCEEDED(hr)) hr = pipeline::AddIntProperty(bag, u"PrintJobId", static_cast<LONG>(profile.job.id));
  if (SUCCEEDED(hr)) {
    CComPtr<IPrintReadStreamFactory> ticket =
        pipeline::CreateReadStreamFactory(pipeline::MemoryContent(profile.perUserTicket));
    hr = ticket == nullptr ? E_OUTOFMEMORY : pipeline::AddUnknownProperty(bag, u"PerUserPrintTicket", ticket);
  }
  std::vector<pipeline::ProfileProperty> properties = profile.properties;
  for (const auto& [key, value] : options.sets) properties.push_back(pipeline::MakeProfileProperty(Wide(key), value));
  for (const pipeline::ProfileProperty& property : properties) {
    if (FAILED(hr)) break;
    VARIANT value;
    hr = pipeline::ProfilePropertyToVariant(property, &value);
    if (SUCCEEDED(hr)) hr = bag->AddProperty(property.name.c_str(), &value);
    VariantClear(&value);
  }
  return hr;
}

// Reads and checks the --ticket file; -1 to go on, else the exit status.
int ReadJobTicket(const std::string& path, std::string* ticket) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Error(kProfile, "cannot read the ticket " + path + ": it is a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(kProfile, "cannot read the ticket " + path + ": " + std::strerror(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return Error(kProfile, "cannot read the ticket " + path);
  *ticket = bytes.str();
  if (ticket->empty()) return Error(kProfile, "the ticket " + path + " is empty");
  const std::string problem = pipeline::PrintTicketProblem(*ticket);
  if (!problem.empty()) return Error(kProfile, "the ticket " + path + " cannot be used: " + problem);
  return -1;
}

int Run(const Options& options) {
  // The printer.
  pipeline::PrinterProfile profile;
  std::string message;
  if (options.printer.empty()) {
    profile = pipeline::DefaultPrinterProfile();
  } else if (FAILED(pipeline::LoadPrinterProfile(options.printer, profile, message))) {
    return Error(kProfile, message);
  }
  std::string jobTicket;
  if (!options.ticket.empty()) {
    const int status = ReadJobTicket(options.ticket, &jobTicket);
    if (status >= 0) return status;
  }

  // The output must take a file before anything runs.
  OutputTarget target;
  int status = ResolveOutput(options, &target);
  if (status >= 0) return status;
  std::error_code ec;
  fs::path workBeside = target.file.parent_path();
  if (target.stream) {
    workBeside = fs::temp_directory_path(ec);
    if (ec) workBeside = "/tmp";
  } else if (workBeside.empty()) {
    workBeside = ".";
  }
  const std::string madeName = target.stream ? std::string("xpsfilter-output") : target.file.filename().string();
  WorkFolder work;
  if (!work.Create(workBeside, madeName, &message)) return Error(kOutput, message);
  const fs::path made = work.path() / madeName;
  // Messages name the output and its folder, not the work folder.
  auto named = [&](std::string text) {
    const std::string folder = work.path().string();
    for (size_t at = text.find(made.string()); at != std::string::npos; at = text.find(made.string(), at))
      text.replace(at, made.string().size(), target.name);
    for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at))
      text.replace(at, folder.size(), workBeside.string());
    return text;
  };
  auto writeFailed = [&](int error) {
    return Error(kOutput, "cannot write " + target.name + ": " + std::strerror(error));
  };

  // The job.
  std::unique_ptr<pipeline::PackageReader> reader;
  if (FAILED(pipeline::PackageReader::Open(options.input, &reader, &message))) return Error(kInput, message);
  if (!jobTicket.empty()) reader->SetJobTicket(jobTicket);

  HRESULT hr = StandinRegisterPrinter(profile.printer);
  if (FAILED(hr)) return Error(kProfile, "the printer profile's printer was refused (" + HrText(hr) + ")");
  struct Unregister {
    std::u16string name;
    ~Unregister() { StandinUnregisterPrinter(name.c_str()); }
  } unregister{profile.printer.name};

  pipeline::ChainOptions chain;
  fs::path folder = FiltersFolder();
  for (const std::string& name : options.filters) {
    for (const FilterInfo& info : kFilters) {
      if (name != info.name) continue;
      fs::path library = folder / info.library;
      if (!fs::exists(library, ec)) return Error(kFilter, "filter " + name + " is not built: no " + library.string());
      chain.filters.push_back({fs::path(info.library).stem().string(), Wide(library.string()), *info.clsid, {},
                               *info.traceControl});
    }
  }
  // The filters' warnings and failure reasons, unless XPS_TRACE prints
  // their trace messages instead.
  const char* tracing = std::getenv("XPS_TRACE");
  chain.messages = tracing == nullptr || *tracing == '\0';
  if (!options.quiet) {
    chain.onWarning = [](const pipeline::ChainWarning& warning) {
      gConsole.Line("warning from " + warning.filter + ": " + Narrow(warning.text));
    };
  }
  chain.bag = pipeline::CreatePropertyBag("bag");
  hr = FillPropertyBag(chain.bag, profile, options);
  if (FAILED(hr)) return Error(kProfile, "cannot fill the property bag (" + HrText(hr) + ")");
  // The spooler's printer handle and the job user's token, as the pipeline
  // hands them to the filters; closed when the job is done.
  pipeline::ProfileSpooler spooler;
  hr = spooler.Start(profile, chain.bag);
  if (FAILED(hr)) return Error(kProfile, "the spooler refused the printer profile's printer (" + HrText(hr) + ")");
  const bool rip = options.filters.back() == "rip";
  const bool progress = !options.quiet && ::isatty(STDERR_FILENO);
  const size_t total = reader->PageCount();
  chain.source = reader->Provider();
  if (progress) {
    CComPtr<IXpsDocumentProvider> provider;
    if (SUCCEEDED(CComPtr<IUnknown>(chain.source).QueryInterface(&provider)) && provider != nullptr) {
      chain.source.Attach(new CountingProvider(provider, total));
    }
  }

  // The pipeline's own bag values: the progress report (which the rip filter
  // uses; the display counts the input's pages instead) and the print class
  // object factory.
  {
    CComPtr<IPrintPipelineProgressReport> report = pipeline::CreateProgressReport([](EXpsJobConsumption) {});
    CComPtr<IPrintClassObjectFactory> factory = pipeline::CreatePrintClassFactory();
    hr = report == nullptr || factory == nullptr ? E_OUTOFMEMORY
                                                 : pipeline::AddUnknownProperty(chain.bag, u"ProgressReport", report);
    if (SUCCEEDED(hr)) hr = pipeline::AddUnknownProperty(chain.bag, u"PrintClassFactory", factory);
    if (FAILED(hr)) return Error(kProfile, "cannot fill the property bag (" + HrText(hr) + ")");
  }
  std::shared_ptr<pipeline::PackageWriter> writer;
  FILE* data = nullptr;
  // Our own reference: the stream is asked whether a write failed after the
  // chain has released its references.
  CComPtr<FileOutputStream> stream;
  if (rip) {
    if ((data = std::fopen(made.c_str(), "wbx")) == nullptr) {
      return Error(kOutput, "cannot create " + target.name + ": " + std::strerror(errno));
    }
    stream.Attach(new FileOutputStream(data));
    chain.sink = stream;
  } else {
    pipeline::PackageWriterOptions writerOptions;
    writerOptions.flavour = reader->Flavour();
    writerOptions.keptRelationships = reader->KeptRelationships();
    // The spool goes where the output does: a disk too small for the job
    // fills while it is spooled, not at the end.
    writerOptions.spoolDirectory = work.path();
    hr = pipeline::PackageWriter::Create(writerOptions, &writer, &message);
    if (FAILED(hr)) return Error(kOutput, named(message));
    chain.sink = writer->Consumer();
  }

  pipeline::ChainResult result = pipeline::RunChain(chain);
  // "filter pagefinish failed with HRESULT 0x80004005: /Documents/1/Pages/1.fpage:
  // line 1: Document is empty" when the filter told why.
  std::string failure = "filter " + result.failedName + " failed with HRESULT " + HrText(result.hr);
  if (!result.failedReason.empty()) {
    failure += ": " + (result.failedPart.empty() ? std::string() : result.failedPart + ": ") + result.failedReason;
  }
  chain.sink.Release();
  chain.source.Release();
  chain.bag.Release();
  if (progress) gConsole.EndProgress();
  // A job the spooler deleted leaves no output and says only that.
  if (result.hr == HRESULT_ERROR_PRINT_CANCELLED) {
    if (data != nullptr) std::fclose(data);
    return Error(kCancelled, "cancelled");
  }

  if (rip) {
    // A failed write is the cause when the filter failed after it.
    int error = stream->Error();
    if (std::fclose(data) != 0 && error == 0) error = errno;
    if (error != 0) return writeFailed(error);
    if (FAILED(result.hr)) {
      const std::string readError = reader->ReadError();
      return readError.empty() ? Error(kFilter, failure) : Error(kInput, readError + " (" + failure + ")");
    }
  } else {
    if (FAILED(result.hr)) {
      std::string readError = reader->ReadError();
      if (!readError.empty()) return Error(kInput, readError + " (" + failure + ")");
      std::string sendError;
      if (FAILED(writer->SendError(&sendError))) {
        return Error(kOutput, "writing the output: " + named(sendError) + " (" + failure + ")");
      }
      return Error(kFilter, failure);
    }
    hr = writer->Commit(made, &message);
    if (FAILED(hr)) return Error(kOutput, named(message));
  }
  if (target.stream) {
    const std::string problem = CopyToStream(made, target);
    if (!problem.empty()) return Error(kOutput, "cannot write " + target.name + ": " + problem);
  } else if (!work.Publish(made, target.file)) {
    return Error(kOutput, "cannot create " + target.name + ": " + std::strerror(errno));
  }
  if (progress) {
    gConsole.Line(rip ? "wrote printer data to " + target.name
                      : "wrote " + target.name + " (" + Plural(writer->PagesWritten(), "sheet", "sheets") + ")");
  }
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  WatchStopSignals();
  try {
    Options options;
    int status = ParseArguments(argc, argv, &options);
    if (status >= 0) return status;
    return Run(options);
  } catch (const std::exception& e) {
    return Error(1, std::string("unexpected failure: ") + e.what());
  }
}
