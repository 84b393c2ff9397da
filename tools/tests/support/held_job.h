// A running xpsfilter job held (SIGSTOP) at a point a test chooses, so that
// a signal, a change at its output or another job meets it there for sure.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace xpsfilter_tests {

struct HeldJobOptions {
  std::vector<std::string> arguments;  // xpsfilter's
  // The folder the job's work folder appears in (beside the output, or the
  // temporary folder for a stream) and the beginning of its name.
  std::filesystem::path watched;
  std::string mark;
  // Held once this holds of the job and its work folder; by default, once
  // the job holds its lock on the folder.
  std::function<bool(pid_t, const std::filesystem::path&)> ready;
  std::vector<int> ignored;               // signals the job starts with ignored (nohup)
  std::vector<std::string> environment;   // "NAME=VALUE" added to the job's
  std::filesystem::path errors;           // its standard error goes here; /dev/null when empty
  // Makes what the job meets at its start (its output as the test wants
  // it), before each try: a try whose job ended first may have changed it.
  std::function<void()> setUp;
};

struct HeldJob {
  pid_t pid = 0;  // 0 when every try ended before it could be held
  std::filesystem::path folder;
};

// Starts the job and holds it; a job that ends first is started again, up to
// five times. A job that never takes its lock is waited for to the end.
HeldJob StartHeldJob(const HeldJobOptions& held);

// The arguments of a job of about a second (75 poster sheets with images)
// writing `output`.
std::vector<std::string> PosterJob(const std::filesystem::path& output);

// Whether process `pid` holds a flock() lock on `path`, as /proc/locks
// shows it.
bool HoldsLock(pid_t pid, const std::filesystem::path& path);

// Resumes a held job and waits for it to end; its wait status.
int ResumeAndWait(pid_t pid);

}  // namespace xpsfilter_tests
