// Test controls of the file and global/local memory stand-ins: make one call
// of a chosen function fail with a chosen last error. Process-wide,
// thread-safe, and doing nothing until a test arms them.
#pragma once

#include "../winnt.h"

enum class StandinFileCall {
  GetTempPath,
  GetTempFileName,
  CreateFile,
  ReadFile,
  CloseHandle,
  DeleteFile,
  WriteFile,
  LockJobFolder,
  GlobalAlloc,
  LocalAlloc,
};

// After `n` more calls of `call` pass, the next one fails the Windows way with
// `error` as its last error (0 fails the very next call): GetTempPathW and
// GetTempFileNameW answer 0, CreateFileW INVALID_HANDLE_VALUE, ReadFile,
// CloseHandle, DeleteFileW and WriteFile FALSE (WriteFile writing nothing),
// PlatformLockJobFolder (standin/job_folders.h) -1, GlobalAlloc and
// LocalAlloc NULL. A failing
// CloseHandle still closes the file, so nothing leaks; a failing
// GetTempFileNameW creates no file. The control disarms itself after that
// failure; a negative `n` disarms it.
PLATFORM_API void StandinFailFileCallAfter(StandinFileCall call, long long n, DWORD error);

// Disarms every control of this header.
PLATFORM_API void StandinResetFileCalls();
