// The platform's own job-folder functions, with no Windows counterpart.
// Paths are host paths (POSIX, UTF-8 or whatever bytes the file system
// holds), not the UTF-16 paths of the Windows file functions.
#pragma once

#include <string_view>

#include "../winnt.h"

// The private folder a job makes in a shared one (the temporary folder, the
// output's folder) is locked for as long as the job runs, so that a later
// job can tell a folder a killed job left behind from a live one.
// PlatformLockJobFolder takes the lock (host path; a descriptor to give to
// PlatformUnlockJobFolder when the job is done with the folder, -1 when it
// cannot be taken). PlatformRemoveStaleJobFolders removes, with all they
// hold, the folders in `parent` whose names `isJobFolder` accepts and that
// are the caller's own, unchanged for a minute (a job may not hold its lock
// in its first moments) and not locked.
PLATFORM_API int PlatformLockJobFolder(const char* folder);
PLATFORM_API void PlatformUnlockJobFolder(int lock);
PLATFORM_API void PlatformRemoveStaleJobFolders(const char* parent, bool (*isJobFolder)(std::string_view name));
