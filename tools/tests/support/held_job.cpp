/*
 * Starts xpsfilter as a child process and freezes it at a point a test picks. StartHeldJob spawns
 * it with the options' arguments, environment, standard error and ignored signals, polls the
 * watched folder for a work folder whose name begins with the mark, and sends SIGSTOP once the
 * ready test holds, by default HoldsLock reading /proc/locks. ResumeAndWait is the counterpart
 * that continues and reaps the child.
 */
#include "held_job.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <testsupport/package_test_util.h>

namespace xpsfilter_tests {

namespace fs = std::filesystem;

// Matches by inode alone: a line counts when its owner field equals pid and its file field ends
// with ":" plus the inode, e.g. inode 131075 matches "08:01:131075"; the leading colon keeps inode
// 31075 from matching it.
bool HoldsLock(pid_t pid, const fs::path& path) {
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:131075 0 EOF"; a waiter's line has
  // "->" after the number.
  struct stat status;
  // A path that cannot be stat'ed holds no lock, so the caller's polling simply goes on.
  if (::stat(path.c_str(), &status) != 0) return false;
  const std::string inode = ":" + std::to_string(status.st_ino);
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, owner, file;
    fields >> number >> kind >> mode >> access >> owner >> file;
    if (kind == "FLOCK" && owner == std::to_string(pid) && file.ends_with(inode)) return true;
  }
  return false;
}

std::vector<std::string> PosterJob(const fs::path& output) {
  return {"-q",
          "--ticket",
          (testsupport::SourceDir() / "examples" / "tickets" / "poster-25-cutline.xml").string(),
          testsupport::Sample("gs-job.xps").string(),
          "-o",
          output.string()};
}

HeldJob StartHeldJob(const HeldJobOptions& held) {
  const std::string program = testsupport::XpsfilterProgram().string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& argument : held.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The added "NAME=VALUE" entries come ahead of the inherited environment.
  std::vector<std::string> variables = held.environment;
  for (char** variable = environ; *variable != nullptr; ++variable) variables.push_back(*variable);
  std::vector<char*> envp;
  // envp points into the strings of variables, which must outlive posix_spawn.
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const std::string errors = held.errors.empty() ? std::string("/dev/null") : held.errors.string();
  const std::function<bool(pid_t, const fs::path&)> ready = held.ready ? held.ready : HoldsLock;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (held.setUp) held.setUp();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened with O_TRUNC on each try, so only the last try's errors remain in the file.
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A spawned program keeps what its parent ignores: the signals the job
    // is to start with ignored are ignored here while it is spawned.
    std::vector<struct sigaction> saved(held.ignored.size());
    for (size_t i = 0; i < held.ignored.size(); ++i) {
      struct sigaction ignore = {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(held.ignored[i], &ignore, &saved[i]);
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    for (size_t i = 0; i < held.ignored.size(); ++i) ::sigaction(held.ignored[i], &saved[i], nullptr);
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn gives up at once with pid 0, without further tries.
    if (spawned != 0) return {};
    fs::path folder;
    int raw = 0;
    // Polls without sleeping until the child is ready or has ended; the folder, once found, is
    // kept.
    while (::waitpid(pid, &raw, WNOHANG) == 0) {
      std::error_code ec;
      if (folder.empty()) {
        for (const fs::directory_entry& entry : fs::directory_iterator(held.watched, ec)) {
          if (entry.path().filename().string().rfind(held.mark, 0) == 0) folder = entry.path();
        }
      }
      if (!folder.empty() && ready(pid, folder)) {
        ::kill(pid, SIGSTOP);
        return {pid, folder};
      }
    }
    // Ended before it could be held: what it wrote goes.
    std::error_code ec;
    // Clears the dead try's folders so the next try's scan cannot pick one of them.
    for (const fs::directory_entry& entry : fs::directory_iterator(held.watched, ec)) {
      if (entry.path().filename().string().rfind(held.mark, 0) == 0) fs::remove_all(entry.path(), ec);
    }
  }
  return {};
}

int ResumeAndWait(pid_t pid) {
  ::kill(pid, SIGCONT);
  int raw = 0;
  // Waits again when a signal interrupts waitpid.
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return raw;
}

}  // namespace xpsfilter_tests
