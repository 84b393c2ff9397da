// The job's private work folder beside the output.
#pragma once

#include <filesystem>
#include <string>

#include "output.h"

namespace xpsfilter {

// The job's temporary files (the package writer's spool and archive, or the
// printer data) are made in a private folder beside the output file (in the
// temporary directory for a stream), out of which the finished output is
// renamed or copied. The folder goes with whatever it holds when the job
// ends or fails, and when SIGINT, SIGTERM or SIGHUP stop it. A job killed
// outright leaves its folder; the next job writing to the same folder
// removes it.
class WorkFolder {
 public:
  WorkFolder() = default;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder();
  // Makes the folder in `folder`, named after `name`: this is where the
  // output's folder is found missing or not writable, before the chain runs.
  bool Create(const std::filesystem::path& folder, const std::string& name, std::string* error);
  // The finished file made in the folder becomes the output file, with the
  // rights of the file it replaces (TakeOverRights), when what is at the
  // output's path is still what was there when it was resolved; a stop
  // signal comes before or after, never in between. The folder goes either
  // way. False with the line to print when the output is not written.
  bool Publish(const std::filesystem::path& made, const OutputTarget& target, std::string* message);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int lock_ = -1;
};

// Removes the work folders in `folder` whose job is gone. A job holds a lock
// on its folder for as long as it runs, so a folder whose lock can be taken
// was left by a job that was killed. Only the user's own folders are
// touched, and none made in the last minute (its job may not hold the lock
// yet).
void RemoveStaleWorkFolders(const std::filesystem::path& folder);

// For a stop signal: removes the job's work folder, if it has one, and holds
// the lock for good, so that none is made or published after; the process
// is to end next.
void RemoveWorkFolderForGood();

}  // namespace xpsfilter
