// Manual-duplex jobs run by xpsfilter on a printer whose device mode asks the
// example driver for manual duplex: whatever the temporary folder is like,
// and however the job ends (a stop signal, killed and followed by another
// job), the pages are printed or the job fails with one line, and nothing of
// the job is left in the temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <regex>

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

class DuplexJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    printer_ = work_.path() / "printer";
    fs::create_directories(printer_);
    std::string ini = ReadFile(BuildDir() / "printers/standard/printer.ini");
    const std::string flags = "DevModePrivate=50 52 56 00 01 00 00 00";
    ini.replace(ini.find(flags), flags.size(), "DevModePrivate=50 52 56 00 02 00 00 00");
    ini.replace(ini.find("DriverDirectory=driver"), 22, "DriverDirectory=" + DriverDirectory().string());
    std::ofstream(printer_ / "printer.ini") << ini;
    fs::copy_file(BuildDir() / "printers/standard/default-ticket.xml", printer_ / "default-ticket.xml");
  }

  struct Result {
    int status = -1;
    std::string output;  // standard output
    std::string errors;  // standard error
  };

  // Runs xpsfilter on the six-page sample with the rip filter alone and
  // TMPDIR set; `output` is the -o argument.
  Result Run(const fs::path& temporary, const std::string& output) {
    const fs::path out = work_.path() / "stdout";
    const fs::path err = work_.path() / "stderr";
    const std::string command = "TMPDIR=" + Quote(temporary) + " " + Quote(BuildDir() / "bin/xpsfilter") +
                                " --printer " + Quote(printer_) + " " + Quote(SourceDir() / "examples/pages6.xps") +
                                " --filters rip -o " + output + " >" + Quote(out) + " 2>" + Quote(err);
    const int status = std::system(command.c_str());
    Result result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = ReadFile(out);
    result.errors = ReadFile(err);
    return result;
  }

  // Starts xpsfilter on the sample with TMPDIR set, the example driver told
  // to stop the process once page 2's file is listed (and to hold that page
  // a second once continued), and waits until it has stopped; its pid.
  pid_t StartStopped(const fs::path& temporary) {
    const std::string xpsfilter = (BuildDir() / "bin/xpsfilter").string();
    const std::string input = (SourceDir() / "examples/pages6.xps").string();
    const std::string output = (work_.path() / "stopped.prn").string();
    std::vector<std::string> args = {xpsfilter, "--printer", printer_.string(), input, "--filters", "rip", "-o", output};
    std::vector<std::string> env = {"TMPDIR=" + temporary.string(), "JOBCTL64_STOP_AFTER_PAGE=2"};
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
    pid_t pid = -1;
    EXPECT_EQ(0, posix_spawn(&pid, xpsfilter.c_str(), &actions, nullptr, argv.data(), envp.data()));
    posix_spawn_file_actions_destroy(&actions);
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
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal) << status;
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

// A temporary folder so long that no list of the pages fits in a path: the
// job fails with one line naming the folder and the reason.
TEST_F(DuplexJobTest, AListThatCannotBeMadeFailsTheJobWithOneLine) {
  const fs::path temporary = work_.path() / std::string(240 - work_.path().string().size() - 1, 't');
  ASSERT_EQ(240u, temporary.string().size());
  ASSERT_TRUE(fs::create_directory(temporary));
  const Result result = Run(temporary, Quote(work_.path() / "out.prn"));
  EXPECT_EQ(4, result.status);
  const std::string reason = "manual duplex: the list of the page files cannot be made in \"" + temporary.string() +
                             "/\": the path is too long\n";
  EXPECT_EQ(1, std::count(result.errors.begin(), result.errors.end(), '\n')) << result.errors;
  EXPECT_EQ(reason, result.errors.substr(result.errors.size() - std::min(result.errors.size(), reason.size())));
  EXPECT_TRUE(fs::is_empty(temporary)) << Listing(temporary);
  EXPECT_FALSE(fs::exists(work_.path() / "out.prn"));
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
