// Starting processes.
#pragma once

#include "winnt.h"

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
constexpr DWORD STILL_ACTIVE = 259;
constexpr WORD SW_HIDE = 0;
constexpr WORD SW_SHOWNORMAL = 1;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;
static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW has its 64-bit layout");

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Starts a program over posix_spawn. The program is lpApplicationName (a path
// with '\' or '/' separators, used as given: no extension or search path is
// added), or, when that is NULL, the first argument of the command line. The
// child's argument vector is the command line split as the Windows C runtime
// splits it (argv[0] is its first token, whatever that is); without a command
// line it is the program path alone. The child inherits this process's
// environment, standard streams and, unless lpCurrentDirectory is given,
// current directory; the startup information's window settings mean nothing
// here. With STARTF_USESTDHANDLES the child's standard input, output and
// error are the startup information's hStdInput, hStdOutput and hStdError,
// which must be handles of GetStdHandle (ERROR_INVALID_HANDLE otherwise); a
// deliberate difference: they reach the child whether or not bInheritHandles
// is set. With bInheritHandles the child also inherits every descriptor of
// this process that is not close-on-exec (the descriptors here stand for
// the handles Windows marks inheritable); without it, only the standard
// streams. A caller-supplied environment block is not supported
// (ERROR_INVALID_PARAMETER). A program that is missing gives
// ERROR_FILE_NOT_FOUND, one that is a folder or cannot be run
// ERROR_ACCESS_DENIED. On success the process and thread handles are to be
// closed with CloseHandle; both wait for the same process.
PLATFORM_API BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                 LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                                 BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                                 LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                                 LPPROCESS_INFORMATION lpProcessInformation);

// Ends a process started by CreateProcessW at once (it gets no chance to
// clean up, as on Windows; here SIGKILL, which also ends a stopped one); its
// exit code becomes uExitCode. ERROR_ACCESS_DENIED once it has ended,
// ERROR_INVALID_HANDLE for a handle that is no process.
PLATFORM_API BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);

// The exit code of a process started by CreateProcessW: its exit status once
// it has ended (128 + the signal for one a signal ended), STILL_ACTIVE while
// it runs. ERROR_INVALID_HANDLE for a handle that is no process.
PLATFORM_API BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode);
