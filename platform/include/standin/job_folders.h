// The platform's own job-folder functions, with no Windows counterpart.
// Paths are host paths (POSIX, UTF-8 or whatever bytes the file system
// holds), not the UTF-16 paths of the Windows file functions.
#pragma once

#include <string_view>

#include "../winnt.h"

// The private folder a job makes in a shared one (the temporary folder, the
// output's folder) is locked for as long as anything works in it, so that a
// later job can tell a folder a killed job left behind from a live one.
//
// PlatformLockJobFolder takes a shared lock on the folder (host path) and
// returns a descriptor to give to PlatformUnlockJobFolder when the holder is
// done with it; several holders may hold one folder at once (a job and the
// program it hands the folder to). An inheritable lock is held on a
// descriptor that is not close-on-exec, so that a program started with
// inherited handles (CreateProcessW with bInheritHandles) holds the folder
// until it ends, whatever it knows of the lock. -1 when the lock cannot be
// had, with the last error: ERROR_TOO_MANY_OPEN_FILES or
// ERROR_NOT_ENOUGH_MEMORY when the process has no room for it,
// ERROR_NOT_SUPPORTED on a file system without folder locks,
// ERROR_LOCK_VIOLATION when the folder is being removed as a killed job's,
// ERROR_PATH_NOT_FOUND or ERROR_DIRECTORY when there is no such folder,
// ERROR_ACCESS_DENIED when it cannot be opened.
//
// PlatformRemoveStaleJobFolders removes, with all they hold, the folders in
// `parent` whose names `isJobFolder` accepts and that are the caller's own
// (another user's never), unchanged for a minute (a job may not hold its
// lock in its first moments) and not locked by anyone; a folder whose lock
// cannot be asked for (a file system without folder locks) stays.
PLATFORM_API int PlatformLockJobFolder(const char* folder, bool inheritable = false);
PLATFORM_API void PlatformUnlockJobFolder(int lock);
PLATFORM_API void PlatformRemoveStaleJobFolders(const char* parent, bool (*isJobFolder)(std::string_view name));
