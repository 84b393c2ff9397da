// Where xpsfilter writes: through FIFOs, symbolic links, standard output and
// devices without replacing them, never over a file the user may not write
// nor through another user's link in a shared folder, keeping a replaced
// file's rights, with the system's reason when the disk fills or a size limit
// is reached, and without leaving the work folder of a killed job behind for
// good. Also the installed tree.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <testsupport/footer_date.h>
#include <testsupport/package_test_util.h>

#include "support/held_job.h"

namespace {

using namespace testsupport;
using xpsfilter_tests::HeldJob;
using xpsfilter_tests::HeldJobOptions;
using xpsfilter_tests::ResumeAndWait;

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
// is, and stays as it was. Root may write any file unless it is immutable.
TEST(XpsfilterOutput, AFileTheUserMayNotWriteIsRefused) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  const fs::path readOnly = dir / "read-only.xps";
  WriteBytes(readOnly, "keep me");
  const bool root = ::geteuid() == 0;
  fs::permissions(readOnly, fs::perms::owner_read);
  if (root && QuietExitStatus("chattr +i " + Quote(readOnly)) != 0) {
    GTEST_SKIP() << "running as root, and chattr +i cannot make " << readOnly << " immutable";
  }
  const Outcome run = Shell(dir, "$X " + Quote(Sample("sample.xps")) + " -o " + Quote(readOnly));
  if (root) QuietExitStatus("chattr -i " + Quote(readOnly));
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "xpsfilter: cannot write to the output " + readOnly.string() +
                         (root ? ": Operation not permitted\n" : ": Permission denied\n"));
  EXPECT_EQ(ReadFile(readOnly), "keep me");
  EXPECT_EQ(Entries(dir.path()), 1u);
}

// A place that takes no files is refused with its reason before the job runs.
TEST(XpsfilterOutput, AFolderThatTakesNoFilesIsRefused) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  const Outcome run = Shell(dir, "$X " + Quote(Sample("sample.xps")) + " -o /proc/job.xps");
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "xpsfilter: cannot write to the folder /proc of the output: it does not take new files\n");
  EXPECT_EQ(Entries(dir.path()), 0u);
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

// The poster job writing `output`, held once it holds the lock on its work
// folder beside the output.
HeldJob StartHeldJob(const fs::path& output) {
  HeldJobOptions held;
  held.arguments = xpsfilter_tests::PosterJob(output);
  held.watched = output.parent_path();
  held.mark = "." + output.filename().string() + ".xpsfilter-";
  held.setUp = [output] {
    std::error_code ec;
    fs::remove(output, ec);
  };
  return xpsfilter_tests::StartHeldJob(held);
}

// The poster job writing the FIFO or device `output`, held once it holds the
// lock on its work folder, which a stream has in the temporary folder.
HeldJob StartHeldStreamJob(const fs::path& output, const fs::path& temporary) {
  HeldJobOptions held;
  held.arguments = xpsfilter_tests::PosterJob(output);
  held.watched = temporary;
  held.mark = ".xpsfilter-output.xpsfilter-";
  held.environment = {"TMPDIR=" + temporary.string()};
  return xpsfilter_tests::StartHeldJob(held);
}

// A job killed outright leaves its work folder; the next job writing to the
// same folder removes it once it is a minute old. The folder of a job that
// still runs (held stopped, its folder made as old) stays, and that job
// still ends well; so does a folder made just now, whose job may not hold
// its lock yet.
TEST(XpsfilterOutput, AKilledJobsWorkFolderIsRemovedByTheNextJob) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  const HeldJob killed = StartHeldJob(dir / "killed.xps");
  ASSERT_NE(killed.pid, 0) << "the job always ended before it could be held";
  ::kill(killed.pid, SIGKILL);
  int raw = 0;
  ASSERT_EQ(::waitpid(killed.pid, &raw, 0), killed.pid);
  ASSERT_TRUE(fs::is_directory(killed.folder));
  const HeldJob live = StartHeldJob(dir / "live.xps");
  ASSERT_NE(live.pid, 0) << "the job always ended before it could be held";
  struct Resume {
    pid_t pid;
    ~Resume() {
      if (pid <= 0) return;
      ::kill(pid, SIGCONT);
      ::waitpid(pid, nullptr, 0);
    }
  } resume{live.pid};
  const fs::path fresh = dir / ".other.xps.xpsfilter-Fresh1";
  fs::create_directories(fresh);
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  fs::last_write_time(killed.folder, old);
  fs::last_write_time(live.folder, old);

  const Outcome run = Shell(dir, "$X " + Quote(Sample("sample.xps")) + " -o " + Quote(dir / "next.xps"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(killed.folder));
  EXPECT_TRUE(fs::exists(live.folder));
  EXPECT_TRUE(fs::exists(fresh));

  ASSERT_EQ(::kill(live.pid, SIGCONT), 0);
  ASSERT_EQ(::waitpid(live.pid, &raw, 0), live.pid);
  resume.pid = 0;
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "the live job ended with " << raw;
  EXPECT_TRUE(IsZip(dir / "live.xps"));
  EXPECT_FALSE(fs::exists(live.folder));
}

// Replacing a file keeps its permissions, and its owner and group where the
// user may set them (root here may; another user keeps only what is theirs),
// for a package and for printer data, but never a set-user-ID or
// set-group-ID bit; a new file gets 0666 less the umask.
TEST(XpsfilterOutput, AReplacedFileKeepsItsModeAndOwner) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  const bool root = ::geteuid() == 0;
  const std::string rip = "--printer " + Quote(BuildDir() / "printers" / "standard") + " --filters rip ";
  struct Row {
    const char* name;
    std::string options;
    const char* output;
    mode_t before;  // 0: no file yet
    mode_t after;
  };
  const Row rows[] = {
      {"private package", "", "out.xps", 0600, 0600},
      {"group-readable printer data", rip, "out.prn", 0640, 0640},
      {"new package", "", "new.xps", 0, 0640},
      // The output is data: it never runs with another's rights.
      {"set-user-ID and set-group-ID program", "", "program.xps", 06755, 0755},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.options == rip && !fs::exists(FilterLibrary("pagerip"))) continue;
    TempDir dir;
    const fs::path output = dir / row.output;
    if (row.before != 0) {
      WriteBytes(output, "old");
      // The owner first: a change of owner drops the set-user-ID bit.
      if (root) {
        ASSERT_EQ(::chown(output.c_str(), 1, 2), 0);
      }
      ASSERT_EQ(::chmod(output.c_str(), row.before), 0);
    }
    const Outcome run =
        Shell(dir, "umask 027 && $X -q " + row.options + Quote(Sample("sample.xps")) + " -o " + Quote(output));
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat status;
    ASSERT_EQ(::stat(output.c_str(), &status), 0);
    EXPECT_GT(status.st_size, 3);
    EXPECT_EQ(status.st_mode & 07777, row.after);
    const bool kept = root && row.before != 0;
    EXPECT_EQ(status.st_uid, kept ? 1u : ::geteuid());
    EXPECT_EQ(status.st_gid, kept ? 2u : ::getegid());
  }
}

// A symbolic link on the output path is followed only where the kernel's
// rule for shared folders would follow it: in a sticky world-writable
// folder, only a link of the user's or of the folder's owner, whether it is
// the output's name or a folder on its way. Another user's link there is
// refused before the job runs (exit status 5) and the file it names stays
// as it was; elsewhere it is followed.
struct LinkRow {
  const char* name;
  uid_t linkOwner;
  uid_t folderOwner;
  mode_t folderMode;
  bool throughFolder;  // the link names the folder the output is in, not the output
  bool followed;
};

void CheckLinkRow(const LinkRow& row) {
  SCOPED_TRACE(row.name);
  TempDir dir;
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), row.folderMode), 0);
  ASSERT_EQ(::chown(shared.c_str(), row.folderOwner, static_cast<gid_t>(-1)), 0);
  fs::create_directories(dir / "private");
  const fs::path victim = dir / "private" / "out.xps";
  WriteBytes(victim, "private");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const fs::path link = shared / (row.throughFolder ? "folder" : "out.xps");
  fs::create_symlink(row.throughFolder ? victim.parent_path() : victim, link);
  ASSERT_EQ(::lchown(link.c_str(), row.linkOwner, static_cast<gid_t>(-1)), 0);
  const std::string output = row.throughFolder ? "shared/folder/out.xps" : "shared/out.xps";
  const Outcome run = Shell(dir, "$X " + Quote(Sample("sample.xps")) + " -o " + output);
  if (row.followed) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(IsZip(victim));
  } else {
    EXPECT_EQ(run.status, 5);
    const std::string name = link.lexically_relative(dir.path()).string();
    EXPECT_EQ(run.err, "xpsfilter: cannot write to the output " + output + ": the symbolic link " + name +
                           " belongs to another user in the shared folder shared and is not followed\n");
    EXPECT_EQ(ReadFile(victim), "private");
  }
  struct stat status;
  ASSERT_EQ(::stat(victim.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Entries(shared), 1u);
}

TEST(XpsfilterOutput, TheUsersOwnLinkInASharedFolderIsFollowed) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  const uid_t me = ::geteuid();
  for (const LinkRow& row : {LinkRow{"to the output", me, me, 01777, false, true},
                             LinkRow{"to the output's folder", me, me, 01777, true, true}}) {
    CheckLinkRow(row);
  }
}

// Links and folders of another user need root to make.
TEST(XpsfilterOutput, AnotherUsersLinkInASharedFolderIsNotFollowed) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make another user's link";
  const uid_t other = 65534;  // nobody
  const LinkRow rows[] = {
      {"another user's link in a sticky shared folder", other, 0, 01777, false, false},
      {"another user's link to a folder in a sticky shared folder", other, 0, 01777, true, false},
      {"another user's link in a shared folder that is not sticky", other, 0, 0777, false, true},
      {"the link of the sticky shared folder's owner", other, other, 01777, true, true},
  };
  for (const LinkRow& row : rows) CheckLinkRow(row);
}

// SIGPIPE and SIGXFSZ never end the job: warnings into a standard error
// nobody reads leave a good job good (exit 0, a whole output) and a failing
// one failing with its status and nothing left behind; a file-size limit
// (ulimit -f) is a write error naming the output, exit status 5, nothing
// left behind.
TEST(XpsfilterOutput, AClosedStandardErrorOrAFileSizeLimitIsNoDeath) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  const std::string program = XpsfilterProgram().string();
  struct Closed {
    const char* name;
    std::vector<std::string> arguments;
    int status;
  };
  const Closed closed[] = {
      {"a job that warns", {"--set", "Unread=1", Sample("sample.xps").string(), "-o", "out.xps"}, 0},
      {"a job that fails", {"missing.xps", "-o", "out.xps"}, 3},
  };
  for (const Closed& row : closed) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // Standard error is a pipe whose reading end is already closed.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    ::close(pipe[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe[1]);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& argument : row.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    ASSERT_EQ(spawned, 0);
    int raw = 0;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw)) << "ended by signal " << (WIFSIGNALED(raw) ? WTERMSIG(raw) : 0);
    EXPECT_EQ(WEXITSTATUS(raw), row.status);
    EXPECT_EQ(fs::exists(dir / "out.xps"), row.status == 0);
    if (row.status == 0) {
      EXPECT_TRUE(IsZip(dir / "out.xps"));
    }
    EXPECT_EQ(Entries(dir.path()), row.status == 0 ? 1u : 0u);
  }

  const std::string rip = "--printer " + Quote(BuildDir() / "printers" / "standard") + " --filters layout,rip ";
  struct Limited {
    const char* name;
    std::string options;
    const char* output;
    const char* message;
  };
  const Limited limited[] = {
      {"package", "", "out.xps", "cannot write out.xps: File too large"},
      {"printer data", rip, "out.prn", "cannot write out.prn: File too large"},
  };
  for (const Limited& row : limited) {
    SCOPED_TRACE(row.name);
    if (row.options == rip && !fs::exists(FilterLibrary("pagerip"))) continue;
    TempDir dir;
    // 64 blocks: far less than either output.
    const Outcome run = Shell(dir, "(ulimit -f 64 && exec $X -q " + row.options + Quote(Sample("gs-job.xps")) +
                                       " -o " + row.output + ")");
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("xpsfilter: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
    EXPECT_EQ(Entries(dir.path()), 0u);
  }
}

// A job that fails with a FIFO as its output gives the FIFO's reader its end
// of file instead of leaving it waiting for ever: a writer comes and goes
// (the reader here sees it as the hang-up poll reports). With no reader the
// job does not wait.
TEST(XpsfilterOutput, AFailingJobReleasesTheReaderOfAFifo) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No reader: the job fails at once.
  Outcome run = Shell(dir, "timeout 60 $X missing.xps -o fifo");
  EXPECT_EQ(run.status, 3) << run.err;
  // A reader waiting.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  run = Shell(dir, "$X missing.xps -o fifo");
  EXPECT_EQ(run.status, 3) << run.err;
  pollfd poll = {reader, POLLIN, 0};
  EXPECT_EQ(::poll(&poll, 1, 0), 1);
  EXPECT_NE(poll.revents & POLLHUP, 0) << "no writer came: the reader would wait for ever";
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A job stopped by a signal gives the reader of its FIFO its end of file
// too, as a failing job does, and ends by that signal.
TEST(XpsfilterOutput, AStoppedJobReleasesTheReaderOfAFifo) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  TempDir temporary;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const HeldJob job = StartHeldStreamJob(fifo, temporary.path());
  ASSERT_NE(job.pid, 0) << "the job always ended before it could be held";
  ASSERT_EQ(::kill(job.pid, SIGTERM), 0);
  const int raw = ResumeAndWait(job.pid);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM) << "ended with " << raw;
  pollfd poll = {reader, POLLIN, 0};
  EXPECT_EQ(::poll(&poll, 1, 0), 1);
  EXPECT_NE(poll.revents & POLLHUP, 0) << "no writer came: the reader would wait for ever";
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);
  EXPECT_EQ(Entries(temporary.path()), 0u);
}

// Standard streams closed at the start are no files of the job: what the
// job opens never takes their numbers. Output to a standard output that was
// closed is a write error with one line (exit status 5), never output thrown
// away; a job with no use for them runs as ever.
TEST(XpsfilterOutput, ClosedStandardStreamsAreNoFilesOfTheJob) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  const std::string sample = Quote(Sample("sample.xps"));
  const std::string rip = "--printer " + Quote(BuildDir() / "printers" / "standard") + " --filters layout,rip ";
  const std::string closed = "Bad file descriptor\n";
  struct Row {
    std::string command;  // after "TMPDIR=tmp $X "
    int status;
    std::string err;
    const char* made;  // the output file it makes, or nullptr
  };
  const Row rows[] = {
      {sample + " -o - >&-", 5, "xpsfilter: cannot write standard output: " + closed, nullptr},
      {sample + " -o - <&- >&-", 5, "xpsfilter: cannot write standard output: " + closed, nullptr},
      {rip + sample + " -o - <&- >&-", 5, "xpsfilter: cannot write standard output: " + closed, nullptr},
      {sample + " -o /dev/stdout >&-", 5, "xpsfilter: cannot write /dev/stdout: " + closed, nullptr},
      {sample + " -o out.xps <&- >&-", 0, "", "out.xps"},
      {"-q " + rip + sample + " -o out.prn <&- >&-", 0, "", "out.prn"},
      // Nothing to say it with: the status alone.
      {"missing.xps -o out.xps <&- >&- 2>&-", 3, "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    TempDir dir;
    fs::create_directories(dir / "tmp");
    const Outcome run = Shell(dir, "TMPDIR=tmp $X " + row.command);
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_EQ(run.err, row.err);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Entries(dir / "tmp"), 0u);
    EXPECT_EQ(Entries(dir.path()), row.made != nullptr ? 2u : 1u);
    if (row.made != nullptr) {
      const std::string made = ReadFile(dir / row.made);
      EXPECT_TRUE(IsZip(dir / row.made) || made.rfind("page device ", 0) == 0) << made.substr(0, 100);
    }
  }
}

// What is at the output's path when the job ends must be what was there when
// it began: a link or a file put in its place while the job runs (another
// user's, in a shared folder) refuses the output with one line, exit status
// 5, and is left as it is, with the file it names; no work folder stays.
TEST(XpsfilterOutput, AnOutputReplacedWhileTheJobRunsIsLeftAsItIs) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  struct Row {
    const char* name;
    bool existed;  // the output was there when the job began
    bool link;     // else a file takes its place
  };
  const Row rows[] = {
      {"a link where there was nothing", false, true},
      {"a link in place of the file", true, true},
      {"another file in place of the file", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path output = dir / "out.xps";
    const fs::path victim = dir / "victim.xps";
    WriteBytes(victim, "private");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    HeldJobOptions held;
    held.arguments = xpsfilter_tests::PosterJob(output);
    held.watched = dir.path();
    held.mark = ".out.xps.xpsfilter-";
    held.errors = dir / "errors.txt";
    held.setUp = [&] {
      std::error_code ec;
      fs::remove(output, ec);
      if (row.existed) WriteBytes(output, "old");
    };
    const HeldJob job = xpsfilter_tests::StartHeldJob(held);
    ASSERT_NE(job.pid, 0) << "the job always ended before it could be held";
    // Made beside it first, so that it cannot take the old file's inode.
    const fs::path beside = dir / "planted";
    if (row.link) {
      fs::create_symlink(victim, beside);
    } else {
      WriteBytes(beside, "planted");
    }
    fs::rename(beside, output);
    struct stat planted;
    ASSERT_EQ(::lstat(output.c_str(), &planted), 0);
    const int raw = ResumeAndWait(job.pid);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 5) << "ended with " << raw;
    EXPECT_EQ(ReadFile(dir / "errors.txt"), "xpsfilter: cannot create " + output.string() +
                                                ": another file or link took its place while the job ran; it is "
                                                "left as it is\n");
    struct stat now;
    ASSERT_EQ(::lstat(output.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, planted.st_ino);
    EXPECT_EQ(ReadFile(victim), "private");
    ASSERT_EQ(::stat(victim.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_EQ(Entries(dir.path()), 3u);  // the output, the victim, the errors
  }
}

// A FIFO (or a device) is written by the path its links gave when the job
// began: a link on the way aimed elsewhere while the job runs changes
// nothing, and the file it now names stays as it was.
TEST(XpsfilterOutput, AFifoIsWrittenByThePathResolvedAtTheStart) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  TempDir dir;
  TempDir temporary;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir / "printer";
  fs::create_symlink("fifo", link);
  const fs::path victim = dir / "victim.xps";
  WriteBytes(victim, "private");
  const HeldJob job = StartHeldStreamJob(link, temporary.path());
  ASSERT_NE(job.pid, 0) << "the job always ended before it could be held";
  fs::remove(link);
  fs::create_symlink("victim.xps", link);
  // The reader waits for the job's writer; a failing job releases it.
  std::string got;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) got.append(buffer, static_cast<size_t>(n));
    ::close(fd);
  });
  const int raw = ResumeAndWait(job.pid);
  reader.join();
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "ended with " << raw;
  EXPECT_EQ(got.rfind("PK\x03\x04", 0), 0u) << got.size() << " bytes";
  EXPECT_EQ(ReadFile(victim), "private");
}

// The installed tree stands alone. Installed, moved as a whole and with the
// build and source folders out of its reach (a private mount namespace lays
// an empty folder over each), the command runs all five filters with the
// installed header/footer recipe: without --printer (the embedded default
// printer's driver is the installed example's) and on every installed
// example printer, the footer on every page. Under strace, where there is
// one, no path in those folders is even tried.
TEST(XpsfilterOutput, TheInstalledTreeStandsAlone) {
  if (!fs::exists(XpsfilterProgram())) GTEST_SKIP() << XpsfilterProgram() << " is not built";
  for (const char* library : {"pagelayout", "pageprep", "pagefinish", "pageorder", "pagerip"}) {
    if (!fs::exists(FilterLibrary(library))) GTEST_SKIP() << library << " is not built";
  }
  const bool hide = QuietExitStatus("unshare -rm true") == 0;
  const bool trace = QuietExitStatus("strace -f -qq -o /dev/null true") == 0;
  if (!hide && !trace) GTEST_SKIP() << "neither a private mount namespace (unshare -rm) nor strace is to be had";
  TempDir dir;
  const fs::path prefix = dir / "prefix";
  ASSERT_EQ(QuietExitStatus(std::string(XPS_CMAKE_COMMAND) + " --install " + Quote(BuildDir()) + " --prefix " +
                            Quote(prefix)),
            0);
  const fs::path moved = dir / "moved";
  fs::rename(prefix, moved);
  fs::copy_file(Sample("sample.xps"), dir / "sample.xps");
  const fs::path printers = moved / "share" / "xpsfilter" / "printers";
  const fs::path recipe = moved / "share" / "xpsfilter" / "tickets" / "header-footer.xml";
  ASSERT_TRUE(fs::exists(recipe));

  // Today's date as the footer writes it, in the local time zone; and the
  // date the standard example's job was submitted.
  const auto today = testsupport::TodayAsTheFooterWritesIt;
  struct Row {
    const char* printer;  // "" for none
    std::string date;
  };
  const std::string before = today();
  const Row rows[] = {
      {"", before}, {"standard", "Saturday, March 14, 2026"}, {"full-bleed", before}, {"no-imageable-size", before}};
  std::string script = "set -e\n";
  // A sanitizer build's leak check cannot run under ptrace.
  if (trace) script += "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n";
  if (hide) {
    script += "mount -t tmpfs none " + Quote(BuildDir()) + "\n";
    script += "mount -t tmpfs none " + Quote(SourceDir()) + "\n";
  }
  for (const Row& row : rows) {
    const std::string name = *row.printer != '\0' ? row.printer : "default";
    script += (trace ? "strace -f -qq -e trace=%file,execve -o " + Quote(dir / (name + ".trace")) + " " : "") +
              Quote(moved / "bin" / "xpsfilter") + " -q" +
              (*row.printer != '\0' ? " --printer " + Quote(printers / row.printer) : "") + " --ticket " +
              Quote(recipe) + " --filters layout,prep,finish,order,rip sample.xps -o " + name + ".prn\n";
  }
  WriteBytes(dir / "run.sh", script);
  const Outcome run = Shell(dir, "env -u XPS_BUILD_DIR -u XPS_SOURCE_DIR " + std::string(hide ? "unshare -rm " : "") +
                                     "sh run.sh");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string after = today();
  for (const Row& row : rows) {
    const std::string name = *row.printer != '\0' ? row.printer : "default";
    SCOPED_TRACE(name);
    const std::string data = ReadFile(dir / (name + ".prn"));
    EXPECT_EQ(data.rfind("page device ", 0), 0u) << data.substr(0, 200);
    // The footer's characters, one Glyphs each, follow each other.
    std::string text;
    const std::regex glyphs("UnicodeString=\"([^\"]*)\"");
    for (std::sregex_iterator it(data.begin(), data.end(), glyphs), end; it != end; ++it) text += (*it)[1];
    size_t footers = 0;
    for (const std::string& date : {row.date, after}) {
      for (size_t at = text.find(date); at != std::string::npos; at = text.find(date, at + 1)) ++footers;
      if (footers > 0) break;
    }
    EXPECT_EQ(footers, 3u) << "one footer on each of the sample's three pages: " << text;
    if (trace) {
      const std::string calls = ReadFile(dir / (name + ".trace"));
      for (const fs::path& folder : {BuildDir(), SourceDir()}) {
        for (const std::string& path : {"\"" + folder.string() + "/", "\"" + folder.string() + "\""}) {
          const size_t at = calls.find(path);
          EXPECT_EQ(at, std::string::npos) << calls.substr(calls.rfind('\n', at) + 1, 200);
        }
      }
    }
  }
}

}  // namespace
