// Manual-duplex jobs run by xpsfilter on a printer whose device mode asks the
// example driver for manual duplex: whatever the temporary folder is like,
// whatever the helper does, and however the job ends (a stop signal to it or
// to its process group, killed and followed by another job), the pages are
// printed or the job fails with one line, and nothing of the job is left in
// the temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <regex>
#include <sstream>

#include "support/rip_rig.h"

namespace rip_test {
namespace {

// A path as one shell word.
std::string Quote(const fs::path& path) {
  std::string quoted = "'";
  for (char c : path.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Everything in a folder, for a failure message.
std::string Listing(const fs::path& folder) {
  std::string text;
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ignored)) {
    text += fs::relative(entry.path(), folder).string() + "\n";
  }
  return text;
}

// Whether a wait status is that of a job stopped by `signal`: ended by it, or
// exiting with 128 + it.
bool StoppedBy(int status, int signal) {
  return (WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
         (WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal);
}

// How many lines a text has.
size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Polls `done` every 10 ms for up to `seconds`; whether it came true.
template <class Done>
bool WaitFor(Done done, int seconds = 30) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

// The child of a process that is stopped (state "T"), 0 while there is none.
pid_t StoppedChildOf(pid_t parent) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    const char state = stat[close + 2];
    const pid_t ppid = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    if (ppid == parent && state == 'T') return static_cast<pid_t>(std::atol(name.c_str()));
  }
  return 0;
}

class DuplexJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    printer_ = work_.path() / "printer";
    fs::create_directories(printer_);
    UseHelper("duplexhelper64");
    fs::copy_file(BuildDir() / "printers/standard/default-ticket.xml", printer_ / "default-ticket.xml");
  }
  void TearDown() override {
    std::error_code ignored;
    for (const fs::path& helper : helpers_) fs::remove(helper, ignored);
  }

  // The printer's profile, with `helper` as its manual-duplex helper.
  void UseHelper(const std::string& helper) {
    std::string ini = ReadFile(BuildDir() / "printers/standard/printer.ini");
    const std::string flags = "DevModePrivate=50 52 56 00 01 00 00 00";
    ini.replace(ini.find(flags), flags.size(), "DevModePrivate=50 52 56 00 02 00 00 00");
    ini.replace(ini.find("DriverDirectory=driver"), 22, "DriverDirectory=" + DriverDirectory().string());
    const std::string key = "VeltFileName64=duplexhelper64";
    ini.replace(ini.find(key), key.size(), "VeltFileName64=" + helper);
    std::ofstream(printer_ / "printer.ini") << ini;
  }

  // A script helper beside pagerip, named `name` and this process's id (tests
  // run at once); removed with the test. Its name.
  std::string ScriptHelper(const std::string& name, const std::string& script) {
    const std::string unique = name + "-" + std::to_string(getpid());
    const fs::path path = BuildDir() / "filters" / unique;
    std::ofstream(path) << script;
    fs::permissions(path, fs::perms::owner_all);
    helpers_.push_back(path);
    return unique;
  }

  struct Result {
    int status = -1;
    std::string output;  // standard output
    std::string errors;  // standard error
  };

  // Runs xpsfilter on the six-page sample with the rip filter alone and
  // TMPDIR set; `output` is the -o argument, `options` more of them.
  Result Run(const fs::path& temporary, const std::string& output, const std::string& options = "") {
    const fs::path out = work_.path() / "stdout";
    const fs::path err = work_.path() / "stderr";
    const std::string command = "TMPDIR=" + Quote(temporary) + " " + Quote(BuildDir() / "bin/xpsfilter") + " " +
                                options + " --printer " + Quote(printer_) + " " +
                                Quote(SourceDir() / "examples/pages6.xps") + " --filters rip -o " + output + " >" +
                                Quote(out) + " 2>" + Quote(err);
    const int status = std::system(command.c_str());
    Result result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = ReadFile(out);
    result.errors = ReadFile(err);
    return result;
  }

  // Starts xpsfilter on the sample with TMPDIR and `variables` set, its
  // standard error into "stopped-stderr", in a process group of its own
  // (whose id is its pid) with the stop signals at their defaults; its pid.
  pid_t Start(const fs::path& temporary, const std::vector<std::string>& variables) {
    const std::string xpsfilter = (BuildDir() / "bin/xpsfilter").string();
    const std::string input = (SourceDir() / "examples/pages6.xps").string();
    const std::string output = (work_.path() / "stopped.prn").string();
    std::vector<std::string> args = {xpsfilter, "--printer", printer_.string(), input, "--filters", "rip", "-o", output};
    std::vector<std::string> env = variables;
    env.push_back("TMPDIR=" + temporary.string());
    for (char** variable = environ; *variable != nullptr; ++variable) {
      if (std::strncmp(*variable, "TMPDIR=", 7) != 0) env.push_back(*variable);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : env) envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (work_.path() / "stopped-stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    EXPECT_EQ(0, posix_spawn(&pid, xpsfilter.c_str(), &actions, &attributes, argv.data(), envp.data()));
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Starts xpsfilter on the sample with TMPDIR set, the example driver told
  // to stop the process once page 2's file is listed (and to hold that page
  // a second once continued), and waits until it has stopped; its pid.
  pid_t StartStopped(const fs::path& temporary) {
    const pid_t pid = Start(temporary, {"JOBCTL64_STOP_AFTER_PAGE=2"});
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, WUNTRACED));
    EXPECT_TRUE(WIFSTOPPED(status)) << "the job ended before its second page: " << status;
    return pid;
  }

  // Waits until no thread of the process is stopped (state "T" in its
  // /proc/PID/task/TID/stat).
  static void WaitUntilRunning(pid_t pid) {
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    for (int attempt = 0; attempt < 2000; ++attempt) {
      bool stopped = false;
      std::error_code ignored;
      for (const auto& task : fs::directory_iterator(tasks, ignored)) {
        const std::string stat = ReadFile(task.path() / "stat");
        const size_t close = stat.rfind(')');
        stopped = stopped || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T');
      }
      if (!stopped) return;
      usleep(1000);
    }
    ADD_FAILURE() << "the job stayed stopped";
  }

  // The one folder of page files in the temporary folder, with the pages so
  // far and their list.
  static fs::path DuplexFolder(const fs::path& temporary) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temporary)) found.push_back(entry.path());
    EXPECT_EQ(1u, found.size()) << Listing(temporary);
    if (found.empty()) return {};
    EXPECT_EQ(0u, found[0].filename().string().find("xpsduplex-"));
    EXPECT_TRUE(fs::exists(found[0] / "page-1.prn") && fs::exists(found[0] / "page-2.prn")) << Listing(temporary);
    return found[0];
  }

  TempDir work_;
  fs::path printer_;
  std::vector<fs::path> helpers_;
};

// A job stopped by SIGTERM, SIGINT or SIGHUP while it has pages on disk ends
// with 128 + the signal, and its pages, their list and their folder go.
TEST_F(DuplexJobTest, AStopSignalLeavesNothingBehind) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    TempDir temporary;
    const pid_t pid = StartStopped(temporary.path());
    DuplexFolder(temporary.path());
    // Continued, the library holds the page a second: the signal lands then,
    // once no thread of the job is stopped any more.
    kill(pid, SIGCONT);
    WaitUntilRunning(pid);
    kill(pid, signal);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(StoppedBy(status, signal)) << status;
    EXPECT_EQ("", ReadFile(work_.path() / "stopped-stderr"));
    EXPECT_TRUE(fs::is_empty(temporary.path())) << Listing(temporary.path());
    EXPECT_FALSE(fs::exists(work_.path() / "stopped.prn"));
  }
}

// The folder of a killed job is removed by a later job once it is a minute
// old; that of a live job (stopped, but holding its folder's lock) is not,
// however old.
TEST_F(DuplexJobTest, AKilledJobsFilesGoWithTheNextJob) {
  TempDir temporary;
  const pid_t pid = StartStopped(temporary.path());
  const fs::path folder = DuplexFolder(temporary.path());
  const timespec old[2] = {{std::time(nullptr) - 120, 0}, {std::time(nullptr) - 120, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, folder.c_str(), old, 0));
  EXPECT_EQ(0, Run(temporary.path(), Quote(work_.path() / "out.prn")).status);
  EXPECT_TRUE(fs::exists(folder / "page-1.prn")) << "a live job's folder was removed";
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(fs::exists(folder / "page-1.prn"));
  EXPECT_EQ(0, Run(temporary.path(), Quote(work_.path() / "out.prn")).status);
  EXPECT_TRUE(fs::is_empty(temporary.path())) << Listing(temporary.path());
}

// The helper's listing goes to standard error, so the printer data written to
// standard output is the same as that written to a file, byte for byte.
TEST_F(DuplexJobTest, TheHelperNeverWritesIntoTheOutput) {
  TempDir temporary;
  const Result file = Run(temporary.path(), Quote(work_.path() / "out.prn"));
  EXPECT_EQ(0, file.status) << file.errors;
  const Result stream = Run(temporary.path(), "-");
  EXPECT_EQ(0, stream.status) << stream.errors;
  EXPECT_EQ(ReadFile(work_.path() / "out.prn"), stream.output);
  EXPECT_EQ("", file.output);
  for (const Result* run : {&file, &stream}) {
    EXPECT_EQ(0u, run->errors.find("manual duplex: language 0x0409, 6 file(s) from " + temporary.path().string()))
        << run->errors;
  }
  EXPECT_TRUE(fs::is_empty(temporary.path())) << Listing(temporary.path());
}

// A temporary folder whose name is not ASCII: the pages reach the helper by
// their names, are printed and go.
TEST_F(DuplexJobTest, ATemporaryFolderOutsideAscii) {
  const fs::path temporary = work_.path() / "Tâche d'impression 日本";
  ASSERT_TRUE(fs::create_directory(temporary));
  const Result result = Run(temporary, Quote(work_.path() / "out.prn"));
  EXPECT_EQ(0, result.status) << result.errors;
  EXPECT_EQ(0u, result.errors.find("manual duplex: language 0x0409, 6 file(s) from " + temporary.string()))
      << result.errors;
  EXPECT_EQ(std::string::npos, result.errors.find("missing")) << result.errors;
  EXPECT_EQ(std::string::npos, result.errors.find("warning")) << result.errors;
  EXPECT_TRUE(fs::is_empty(temporary)) << Listing(temporary);
}

// A temporary folder that takes no byte (a process that may not write to
// files): the driver says it prints the pages it cannot store in the output,
// xpsfilter's own work file in that folder fails the job, and nothing is
// left.
TEST_F(DuplexJobTest, AFullTemporaryFolderNeverEndsInSilence) {
  TempDir temporary;
  const fs::path out = work_.path() / "stdout";
  const std::string command = "(ulimit -f 0; trap '' XFSZ; TMPDIR=" + Quote(temporary.path()) + " exec " +
                              Quote(BuildDir() / "bin/xpsfilter") + " --printer " + Quote(printer_) + " " +
                              Quote(SourceDir() / "examples/pages6.xps") + " --filters rip -o - 2>&1) | cat >" +
                              Quote(out) + "; exit ${PIPESTATUS[0]}";
  const int status = std::system(("bash -c " + Quote(command)).c_str());
  EXPECT_EQ(5, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  const std::string output = ReadFile(out);
  const std::regex expected("jobctl64: warning: manual duplex: page 1 cannot be stored \\(" + temporary.path().string() +
                            "/xpsduplex-\\w+/page-1\\.prn cannot be written: File too large\\); it and any other page "
                            "that cannot be stored are printed in the normal output\n"
                            "xpsfilter: cannot write standard output: File too large\n");
  EXPECT_TRUE(std::regex_match(output, expected)) << output;
  EXPECT_TRUE(fs::is_empty(temporary.path())) << Listing(temporary.path());
}

// The printed pages: the files the helper read, or the pages in the output.
size_t PagesPrinted(const std::string& errors, const std::string& output) {
  size_t files = 0;
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    files += line.rfind("file ", 0) == 0 && line.find(" bytes)") != std::string::npos ? 1 : 0;
  }
  size_t pages = 0;
  for (size_t at = output.find("page device"); at != std::string::npos; at = output.find("page device", at + 1)) {
    ++pages;
  }
  return files + pages;
}

// Across the temporary folder lengths where the list's path, then the
// request that names it and the helper, stop fitting: every length gives
// all six pages or one line with exit status 4 that names the folder, under
// -q too, never success with pages lost; nothing is left in the folder.
TEST_F(DuplexJobTest, EveryTemporaryFolderLengthPrintsOrFailsWithOneLine) {
  TempDir parent;
  size_t printed = 0;
  for (size_t length = 200; length <= 240; ++length) {
    SCOPED_TRACE(length);
    const fs::path temporary = parent.path() / std::string(length - parent.path().string().size() - 1, 't');
    ASSERT_EQ(length, temporary.string().size());
    ASSERT_TRUE(fs::create_directory(temporary));
    const fs::path out = work_.path() / ("out-" + std::to_string(length) + ".prn");
    const Result result = Run(temporary, Quote(out), "-q");
    if (result.status == 0) {
      EXPECT_EQ(6u, PagesPrinted(result.errors, ReadFile(out))) << result.errors;
      EXPECT_EQ(std::string::npos, result.errors.find("missing")) << result.errors;
      ++printed;
    } else {
      EXPECT_EQ(4, result.status);
      EXPECT_EQ(1u, Lines(result.errors)) << result.errors;
      EXPECT_EQ(0u, result.errors.find("xpsfilter: filter pagerip failed with HRESULT 0x")) << result.errors;
      EXPECT_NE(std::string::npos, result.errors.find("manual duplex: ")) << result.errors;
      EXPECT_NE(std::string::npos, result.errors.find("\"" + temporary.string() + "/")) << result.errors;
      EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_TRUE(fs::is_empty(temporary)) << Listing(temporary);
    fs::remove(temporary);
  }
  // The range holds both outcomes: short folders print, the longest fail.
  EXPECT_GT(printed, 0u);
  EXPECT_LT(printed, 41u);
}

// A helper that cannot be named, found or started, or that ends with a
// failure: the job fails with one line that says why and names the helper
// or the list, with -q too; nothing is left in the temporary folder.
TEST_F(DuplexJobTest, HelpersThatDoNotPrintNeverEndInSilence) {
  const std::string failing = ScriptHelper("failing-helper", "#!/bin/sh\nexit 3\n");
  const std::string unstartable = ScriptHelper("unstartable-helper", "");
  fs::permissions(BuildDir() / "filters" / unstartable, fs::perms::owner_read);
  const std::string filters = (BuildDir() / "filters").string();
  struct Row {
    const char* name;
    std::string helper;
    std::string reason;  // a regular expression, after "manual duplex: "
  } const rows[] = {
      {"no such helper", "no-such-helper",
       "the helper program \"" + filters + "/no-such-helper\" is not there; the job's pages cannot be printed"},
      {"a helper that cannot be started", unstartable,
       "the helper \"" + filters + "/" + unstartable + "\" could not be started for the list \".*/xpsduplex-\\w+/"
       "qz\\w+\\.tmp\": access is denied; what is left of the job's page files was removed"},
      {"a helper that ends with a failure", failing,
       "the helper \"" + filters + "/" + failing + "\" ended with exit status 3 on the list \".*/xpsduplex-\\w+/"
       "qz\\w+\\.tmp\"; what is left of the job's page files was removed"},
  };
  for (const Row& row : rows) {
    for (const std::string options : {"", "-q"}) {
      SCOPED_TRACE(std::string(row.name) + " " + options);
      UseHelper(row.helper);
      TempDir temporary;
      const fs::path out = work_.path() / "out.prn";
      const Result result = Run(temporary.path(), Quote(out), options);
      EXPECT_EQ(4, result.status);
      EXPECT_TRUE(std::regex_match(result.errors, std::regex("xpsfilter: filter pagerip failed with HRESULT "
                                                             "0x[0-9A-F]{8}: manual duplex: " + row.reason + "\n")))
          << result.errors;
      EXPECT_FALSE(fs::exists(out));
      EXPECT_TRUE(fs::is_empty(temporary.path())) << Listing(temporary.path());
    }
  }
}

// A helper killed part-way through its list by a stop signal to the job's
// process group (a terminal's Ctrl-C), or one the job stops when the signal
// is sent to xpsfilter alone: the job says it was stopped, the helper is
// gone, and what it had not printed is removed with its list and folder.
TEST_F(DuplexJobTest, AHelperStoppedPartWayLeavesNothing) {
  struct Row {
    const char* name;
    int signal;
    bool group;
  } const rows[] = {{"SIGINT to the process group", SIGINT, true}, {"SIGTERM to xpsfilter alone", SIGTERM, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir temporary;
    const pid_t pid = Start(temporary.path(), {"DUPLEXHELPER64_STOP_AFTER_FILE=2"});
    pid_t helper = 0;
    ASSERT_TRUE(WaitFor([&] { return (helper = StoppedChildOf(pid)) != 0; })) << "the helper never stopped";
    if (row.group) {
      kill(-pid, row.signal);
      kill(-pid, SIGCONT);  // the helper takes its signal
    } else {
      kill(pid, row.signal);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(StoppedBy(status, row.signal)) << status;
    // The helper went with the job, having printed two files at most.
    EXPECT_TRUE(WaitFor([&] { return kill(-pid, 0) != 0; }, 5)) << "the helper outlived the job";
    kill(-pid, SIGKILL);
    const std::string errors = ReadFile(work_.path() / "stopped-stderr");
    EXPECT_NE(std::string::npos, errors.find("file 2: ")) << errors;
    EXPECT_EQ(std::string::npos, errors.find("file 3: ")) << errors;
    EXPECT_TRUE(fs::is_empty(temporary.path())) << Listing(temporary.path());
    EXPECT_FALSE(fs::exists(work_.path() / "stopped.prn"));
  }
}

// A helper that knows nothing of folder locks and waits (for the user to
// turn the paper) past a minute holds its folder all the same, on the lock
// it inherited, even once the job that started it is gone: a later job
// leaves the folder alone while the helper lives.
TEST_F(DuplexJobTest, AHelperThatTakesNoLockKeepsItsFolderWhileItLives) {
  TempDir marks;
  const std::string waiting = ScriptHelper(
      "waiting-helper",
      "#!/bin/sh\n: > \"$HELPER_MARKS/started\"\n"
      "while [ ! -e \"$HELPER_MARKS/go\" ]; do sleep 0.05; done\n"
      "rm -rf -- \"$(dirname -- \"$1\")\"\n: > \"$HELPER_MARKS/done\"\n");
  UseHelper(waiting);
  TempDir temporary;
  const pid_t pid = Start(temporary.path(), {"HELPER_MARKS=" + marks.path().string()});
  const bool started = WaitFor([&] { return fs::exists(marks.path() / "started"); });
  // Whatever happens, the helper is let go and ends.
  struct Release {
    fs::path go;
    pid_t group;
    ~Release() {
      std::ofstream(go) << "";
      WaitFor([&] { return kill(-group, 0) != 0; }, 10);
      kill(-group, SIGKILL);
    }
  } release{marks.path() / "go", pid};
  ASSERT_TRUE(started) << ReadFile(work_.path() / "stopped-stderr");
  const fs::path folder = DuplexFolder(temporary.path());
  const timespec old[2] = {{std::time(nullptr) - 120, 0}, {std::time(nullptr) - 120, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, folder.c_str(), old, 0));
  // The job that started the helper is killed: its own hold on the folder goes.
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));

  UseHelper("duplexhelper64");
  const Result later = Run(temporary.path(), Quote(work_.path() / "later.prn"));
  EXPECT_EQ(0, later.status) << later.errors;
  EXPECT_TRUE(fs::exists(folder / "page-6.prn")) << "a live helper's folder was removed";

  std::ofstream(marks.path() / "go") << "";
  EXPECT_TRUE(WaitFor([&] { return fs::exists(marks.path() / "done"); }, 10));
  EXPECT_TRUE(fs::is_empty(temporary.path())) << Listing(temporary.path());
}

// A temporary folder whose name is not UTF-8 cannot be named to the filter:
// the example driver stores no page there and prints them all in the normal
// output, with a warning; nothing is left.
TEST_F(DuplexJobTest, ATemporaryFolderWhoseNameIsNotUtf8) {
  const fs::path temporary = work_.path() / "spool\xff\xfe";
  ASSERT_TRUE(fs::create_directory(temporary));
  const Result result = Run(temporary, Quote(work_.path() / "out.prn"));
  EXPECT_EQ(0, result.status) << result.errors;
  EXPECT_EQ("jobctl64: warning: manual duplex: page 1 cannot be stored (the name of the temporary folder " +
                temporary.string() + " is not UTF-8); it and any other page that cannot be stored are printed in "
                "the normal output\n",
            result.errors);
  EXPECT_EQ(6u, PagesPrinted("", ReadFile(work_.path() / "out.prn")));
  EXPECT_TRUE(fs::is_empty(temporary)) << Listing(temporary);
}

// A temporary folder the example driver cannot store pages in: the pages are
// printed in the normal output, and a warning says so.
TEST_F(DuplexJobTest, PagesThatCannotBeStoredArePrintedWithAWarning) {
  const fs::path missing = work_.path() / "missing";
  const Result result = Run(missing, Quote(work_.path() / "out.prn"));
  EXPECT_EQ(0, result.status) << result.errors;
  EXPECT_EQ("jobctl64: warning: manual duplex: page 1 cannot be stored (no folder can be made in " + missing.string() +
                ": No such file or directory); it and any other page that cannot be stored are printed in the "
                "normal output\n",
            result.errors);
  const std::string printed = ReadFile(work_.path() / "out.prn");
  size_t pages = 0;
  for (size_t at = printed.find("page device"); at != std::string::npos; at = printed.find("page device", at + 1)) {
    ++pages;
  }
  EXPECT_EQ(6u, pages);
}

}  // namespace
}  // namespace rip_test
