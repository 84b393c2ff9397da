// Where xpsfilter writes: through FIFOs, symbolic links, standard output and
// devices without replacing them, never over a file the user may not write,
// with the system's reason when the disk fills, and without leaving the work
// folder of a killed job behind for good. Also the installed command.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <thread>

#include <testsupport/package_test_util.h>

namespace {

using namespace package_test;

struct Outcome {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a shell command line in `dir` with xpsfilter as $X, its standard
// output and error caught in files beside `dir`.
Outcome Shell(const TempDir& dir, const std::string& command) {
  const fs::path out = dir.path().string() + ".stdout";
  const fs::path err = dir.path().string() + ".stderr";
  const std::string line = "cd " + Quote(dir.path()) + " && X=" + Quote(XpsfilterProgram()) + " && { " + command +
                           " ; } >" + Quote(out) + " 2>" + Quote(err) + " </dev/null";
  const int raw = std::system(line.c_str());
  Outcome run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  fs::remove(out);
  fs::remove(err);
  return run;
}

size_t Entries(const fs::path& folder) {
  std::error_code ec;
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator()));
}

// Every kind of output: the result goes through it, and what it was stays
// what it was (a FIFO stays a FIFO, a link a link, "-" no file).
TEST(XpsfilterOutput, TheResultGoesThroughFifosLinksAndStandardOutput) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  const std::string sample = Quote(Sample("sample.xps"));
  const std::string rip = "--printer " + Quote(BuildDir() / "printers" / "standard") + " --filters rip ";
  struct Row {
    const char* name;
    std::function<void(const TempDir&)> setUp;
    std::string command;  // xpsfilter's arguments and what the shell does with its output
    const char* result;   // the file the result is found in
    std::function<void(const TempDir&)> check;
  };
  auto fifo = [](const TempDir& dir) { ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0); };
  const Row rows[] = {
      {"FIFO", fifo, "cat fifo > got.xps & $X " + sample + " -o fifo; wait", "got.xps",
       [](const TempDir& dir) { EXPECT_TRUE(fs::is_fifo(dir / "fifo")); }},
      {"link to a file",
       [](const TempDir& dir) {
         WriteBytes(dir / "target.xps", "old");
         fs::create_symlink("target.xps", dir / "link.xps");
       },
       "$X " + sample + " -o link.xps", "target.xps",
       [](const TempDir& dir) { EXPECT_TRUE(fs::is_symlink(dir / "link.xps")); }},
      {"dangling link", [](const TempDir& dir) { fs::create_symlink("made.xps", dir / "link.xps"); },
       "$X " + sample + " -o link.xps", "made.xps",
       [](const TempDir& dir) { EXPECT_TRUE(fs::is_symlink(dir / "link.xps")); }},
      {"-", nullptr, "$X " + sample + " -o - > got.xps", "got.xps", nullptr},
      {"--output=- into a pipe", nullptr, "$X " + sample + " --output=- | cat > got.xps", "got.xps", nullptr},
      {"/dev/stdout into a pipe", nullptr, "$X " + sample + " -o /dev/stdout | cat > got.xps", "got.xps", nullptr},
      {"/dev/stdout onto a file", nullptr, "$X " + sample + " -o /dev/stdout > got.xps", "got.xps", nullptr},
      {"printer data into a FIFO", fifo, "cat fifo > got.prn & $X " + rip + sample + " -o fifo; wait", "got.prn",
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (std::string(row.result).ends_with(".prn") && !fs::exists(FilterLibrary("pagerip"))) continue;
    TempDir dir;
    if (row.setUp) {
      ASSERT_NO_FATAL_FAILURE(row.setUp(dir));
    }
    const Outcome run = Shell(dir, row.command);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const fs::path result = dir / row.result;
    if (std::string(row.result).ends_with(".prn")) {
      EXPECT_EQ(ReadFile(result).rfind("page device ", 0), 0u) << ReadFile(result).substr(0, 200);
    } else {
      EXPECT_TRUE(IsZip(result)) << row.result;
      EXPECT_EQ(Part(result, "/Resources/Shared.dict"), Part(Sample("sample.xps"), "/Resources/Shared.dict"));
    }
    if (row.check) row.check(dir);
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
      EXPECT_EQ(entry.path().filename().string().find(".xpsfilter-"), std::string::npos) << entry.path();
    }
  }
}

// A reader that stops reading ends the job with the reason, exit status 5,
// and no work folder left in the temporary directory.
TEST(XpsfilterOutput, AReaderThatGoesAwaySaysSo) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  TempDir temporary;
  const Outcome run = Shell(dir, "(TMPDIR=" + Quote(temporary.path()) + " $X " + Quote(Sample("sample.xps")) +
                                     " -o - 2>errors.txt; echo $? > status.txt) | head -c 10 >/dev/null");
  EXPECT_EQ(ReadFile(dir / "status.txt"), "5\n");
  EXPECT_EQ(ReadFile(dir / "errors.txt"), "xpsfilter: cannot write standard output: Broken pipe\n");
  EXPECT_EQ(Entries(temporary.path()), 0u);
}

// A file the user may not write is refused before the job runs, as a folder
// is, and stays as it was; so is a place that takes no files.
TEST(XpsfilterOutput, WhatCannotBeWrittenIsRefusedWithItsReason) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  const fs::path readOnly = dir / "read-only.xps";
  WriteBytes(readOnly, "keep me");
  // root may write any file unless it is immutable.
  const bool root = ::geteuid() == 0;
  fs::permissions(readOnly, fs::perms::owner_read);
  const bool immutable = root && QuietExitStatus("chattr +i " + Quote(readOnly)) == 0;
  struct Row {
    std::string output;
    std::string message;
    bool skip;
  };
  const Row rows[] = {
      {readOnly.string(),
       "cannot write to the output " + readOnly.string() + (root ? ": Operation not permitted" : ": Permission denied"),
       root && !immutable},
      {"/proc/job.xps", "cannot write to the folder /proc of the output: it does not take new files", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    if (row.skip) {
      std::printf("note: skipped %s: running as root without chattr +i\n", row.output.c_str());
      continue;
    }
    const Outcome run = Shell(dir, "$X " + Quote(Sample("sample.xps")) + " -o " + Quote(row.output));
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.err, "xpsfilter: " + row.message + "\n");
  }
  if (immutable) QuietExitStatus("chattr -i " + Quote(readOnly));
  EXPECT_EQ(ReadFile(readOnly), "keep me");
  EXPECT_EQ(Entries(dir.path()), 1u);
}

// A disk that fills while the job writes: the system's reason with the
// output or its folder, exit status 5, nothing left on the disk. Needs a
// small tmpfs, which only a user allowed to mount can make.
TEST(XpsfilterOutput, AFullDiskSaysSoWithTheOutputsPath) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  const fs::path disk = dir / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=128k") != 0) {
    std::printf("note: skipped: cannot mount a small tmpfs here (%s)\n", std::strerror(errno));
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string rip = "--printer " + Quote(BuildDir() / "printers" / "standard") + " --filters layout,rip ";
  struct Row {
    const char* name;
    std::string arguments;
    fs::path output;
    std::string message;
  };
  const Row rows[] = {
      {"package", Quote(Sample("sample.xps")), disk / "out.xps",
       "No space left on device"},
      {"printer data", rip + Quote(Sample("gs-job.xps")), disk / "out.prn",
       "xpsfilter: cannot write " + (disk / "out.prn").string() + ": No space left on device\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.output.extension() == ".prn" && !fs::exists(FilterLibrary("pagerip"))) continue;
    const Outcome run = Shell(dir, "$X " + row.arguments + " -o " + Quote(row.output));
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    if (row.message.back() == '\n') {
      EXPECT_EQ(run.err, row.message);
    } else {
      EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(disk.string()), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.err.find("/proc/"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(".xpsfilter-"), std::string::npos) << run.err;
    EXPECT_EQ(Entries(disk), 0u);
  }
}

// A job killed outright leaves its work folder; the next job writing to the
// same folder removes it once it is a minute old. A folder whose job still
// holds it, and one made just now, stay.
TEST(XpsfilterOutput, AKilledJobsWorkFolderIsRemovedByTheNextJob) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  // The job is held (SIGSTOP) as soon as its work folder appears, then killed.
  const std::string program = XpsfilterProgram().string();
  const std::string input = Sample("gs-job.xps").string();
  const std::string output = (dir / "big.xps").string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("-q"),
                             const_cast<char*>(input.c_str()), const_cast<char*>("-o"),
                             const_cast<char*>(output.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  fs::path killed;
  int raw = 0;
  while (killed.empty() && ::waitpid(pid, &raw, WNOHANG) == 0) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path(), ec)) {
      if (entry.path().filename().string().rfind(".big.xps.xpsfilter-", 0) == 0) killed = entry.path();
    }
  }
  if (killed.empty()) GTEST_SKIP() << "the job ended before its work folder was seen";
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  ASSERT_TRUE(fs::is_directory(killed));

  // One held by a live job (this test holds its lock), one just made.
  const fs::path held = dir / ".other.xps.xpsfilter-Held01";
  const fs::path fresh = dir / ".other.xps.xpsfilter-Fresh1";
  fs::create_directories(held);
  fs::create_directories(fresh);
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  fs::last_write_time(killed, old);
  fs::last_write_time(held, old);

  const Outcome run = Shell(dir, "$X " + Quote(Sample("sample.xps")) + " -o " + Quote(dir / "next.xps"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(fresh));
  ::close(lock);
}

// cmake --install puts the command, the filter libraries and the example
// printer where the installed command finds them, wherever the tree is.
TEST(XpsfilterOutput, TheInstalledCommandRunsAJob) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  for (const char* library : {"pagelayout", "pageprep", "pagefinish", "pageorder", "pagerip"}) {
    if (!fs::exists(FilterLibrary(library))) GTEST_SKIP() << library << " is not built";
  }
  TempDir dir;
  const fs::path prefix = dir / "prefix";
  ASSERT_EQ(QuietExitStatus(std::string(XPS_CMAKE_COMMAND) + " --install " + Quote(BuildDir()) + " --prefix " +
                            Quote(prefix)),
            0);
  // Moved as a whole, it still finds its parts.
  const fs::path moved = dir / "moved";
  fs::rename(prefix, moved);
  const std::string installed = Quote(moved / "bin" / "xpsfilter");
  const fs::path printer = moved / "share" / "xpsfilter" / "printers" / "standard";
  Outcome run = Shell(dir, installed + " " + Quote(Sample("sample.xps")) + " -o " + Quote(dir / "out.xps"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(IsZip(dir / "out.xps"));
  run = Shell(dir, installed + " --printer " + Quote(printer) + " --filters layout,prep,finish,order,rip " +
                       Quote(Sample("sample.xps")) + " -o " + Quote(dir / "out.prn"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(dir / "out.prn").rfind("page device ", 0), 0u);
}

}  // namespace
