// Processes over posix_spawn and waitpid, the platform version and the
// system language.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <handleapi.h>
#include <processenv.h>
#include <processthreadsapi.h>
#include <standin/process.h>
#include <synchapi.h>
#include <sysinfoapi.h>
#include <winbase.h>
#include <winnls.h>

#include "kernel/handles.h"
#include "kernel/utf.h"

extern char** environ;

namespace {


// ---------------------------------------------------------------------------
// Command-line splitting, as the Windows C runtime builds argv.

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The first token is the program name: quotes toggle and are dropped, and
// backslashes are plain characters. Every later token follows the runtime's
// rules: 2n backslashes before a quote give n backslashes and the quote opens
// or closes a quoted run; 2n+1 give n backslashes and a literal quote;
// backslashes before anything else stay as they are; inside a quoted run, two
// quotes give one literal quote.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> arguments;
  size_t i = 0;
  std::u16string program;
  bool quoted = false;
  while (i < line.size() && (quoted || !IsBlank(line[i]))) {
    if (line[i] == u'"') {
      quoted = !quoted;
    } else {
      program.push_back(line[i]);
    }
    ++i;
  }
  arguments.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::u16string argument;
    quoted = false;
    while (i < line.size()) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == u'\\') {
        ++backslashes;
        ++i;
      }
      bool copy = true;
      if (i < line.size() && line[i] == u'"') {
        if (backslashes % 2 == 0) {
          if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
            ++i;  // "" inside a quoted run: one literal quote
          } else {
            copy = false;
            quoted = !quoted;
          }
        }
        backslashes /= 2;
      }
      argument.append(backslashes, u'\\');
      if (i >= line.size() || (!quoted && IsBlank(line[i]))) break;
      if (copy) argument.push_back(line[i]);
      ++i;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::string HostPath(std::u16string_view path) {
  std::string host = kernel::Utf16ToUtf8(path);
  for (char& c : host) {
    if (c == '\\') c = '/';
  }
  return host;
}

// ---------------------------------------------------------------------------
// Process objects.

std::atomic<long> g_openProcessHandles{0};

class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid) {}
  // A child that has ended is reaped; one still running is left to run.
  ~Process() {
    std::lock_guard guard(lock_);
    if (!ended_) ReapLocked();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // WAIT_OBJECT_0 once the child has ended, WAIT_TIMEOUT when it is still
  // running at the deadline. The child is reaped only under the lock, and an
  // unbounded wait blocks in waitid without reaping it (WNOWAIT): so a
  // termination, which signals only a child not yet reaped, can never reach
  // another process that took over its pid, and any number of threads may
  // wait at once.
  DWORD Wait(DWORD milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      {
        std::lock_guard guard(lock_);
        const DWORD state = ReapLocked();
        if (state != WAIT_TIMEOUT) return state;
      }
      if (milliseconds == INFINITE) {
        siginfo_t info{};
        if (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno != EINTR && errno != ECHILD) {
          SetLastError(ERROR_INVALID_HANDLE);
          return WAIT_FAILED;
        }
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Ends the child at once (SIGKILL, which also ends a stopped one); its
  // exit code becomes `exitCode`. FALSE with ERROR_ACCESS_DENIED once it has
  // ended, as Windows refuses a process that has exited.
  BOOL Terminate(DWORD exitCode) {
    std::lock_guard guard(lock_);
    if (ReapLocked() != WAIT_TIMEOUT) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    terminated_ = true;
    terminationCode_ = exitCode;
    if (kill(pid_, SIGKILL) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    return TRUE;
  }

  pid_t Pid() const { return pid_; }

  // The exit code once the child has ended (a wait saw it end),
  // STILL_ACTIVE before.
  DWORD ExitCode() {
    std::lock_guard guard(lock_);
    return ReapLocked() == WAIT_OBJECT_0 ? exitCode_ : STILL_ACTIVE;
  }

 private:
  // Reaps the child when it has ended: WAIT_OBJECT_0 once it has,
  // WAIT_TIMEOUT while it runs, WAIT_FAILED when it cannot be asked.
  DWORD ReapLocked() {
    if (ended_) return WAIT_OBJECT_0;
    int status = 0;
    pid_t result = -1;
    do {
      result = waitpid(pid_, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0) return WAIT_TIMEOUT;
    if (result == pid_ || (result < 0 && errno == ECHILD)) {
      ended_ = true;  // ECHILD: reaped elsewhere; it has ended all the same
      if (result == pid_) {
        if (WIFEXITED(status)) {
          exitCode_ = static_cast<DWORD>(WEXITSTATUS(status));
        } else if (WIFSIGNALED(status)) {
          exitCode_ = terminated_ && WTERMSIG(status) == SIGKILL ? terminationCode_
                                                                 : 128u + static_cast<DWORD>(WTERMSIG(status));
        }
      }
      return WAIT_OBJECT_0;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }

  const pid_t pid_;
  std::mutex lock_;
  bool ended_ = false;
  DWORD exitCode_ = 0;
  bool terminated_ = false;
  DWORD terminationCode_ = 0;
};

// A process or thread handle; both wait for the process.
class ProcessHandle final : public kernel::KernelObject {
 public:
  explicit ProcessHandle(std::shared_ptr<Process> process) : process_(std::move(process)) { ++g_openProcessHandles; }
  ~ProcessHandle() override { --g_openProcessHandles; }
  Process& Target() const { return *process_; }

 private:
  std::shared_ptr<Process> process_;
};

// ---------------------------------------------------------------------------
// Test controls.

struct ProcessControls {
  std::mutex lock;
  std::vector<StandinProcessCall> calls;
  int failures = 0;
  DWORD failureError = ERROR_SUCCESS;
};

ProcessControls& Controls() {
  static ProcessControls* controls = new ProcessControls;
  return *controls;
}

void Record(const StandinProcessCall& call) {
  ProcessControls& controls = Controls();
  std::lock_guard guard(controls.lock);
  try {
    controls.calls.push_back(call);
  } catch (const std::bad_alloc&) {
  }
}

// The injected failure of this call, ERROR_SUCCESS when none.
DWORD TakeInjectedFailure() {
  ProcessControls& controls = Controls();
  std::lock_guard guard(controls.lock);
  if (controls.failures == 0) return ERROR_SUCCESS;
  --controls.failures;
  return controls.failureError;
}

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

// A standard handle (GetStdHandle): one of the process's descriptors 0 to 2,
// never closed by CloseHandle's release of the object.
class StandardStream final : public kernel::KernelObject {
 public:
  explicit StandardStream(int fd) : fd_(fd) {}
  int Descriptor() const { return fd_; }

 private:
  const int fd_;
};

// The descriptors a child's standard streams are to be (-1: as inherited).
struct ChildStreams {
  int fd[3] = {-1, -1, -1};
};

// The child's streams of STARTF_USESTDHANDLES; ERROR_INVALID_HANDLE for a
// handle that is no standard handle.
DWORD StreamsOf(const STARTUPINFOW& startup, ChildStreams* streams) {
  if ((startup.dwFlags & STARTF_USESTDHANDLES) == 0) return ERROR_SUCCESS;
  const HANDLE handles[3] = {startup.hStdInput, startup.hStdOutput, startup.hStdError};
  for (int i = 0; i < 3; ++i) {
    const std::shared_ptr<StandardStream> stream = kernel::LookupHandleAs<StandardStream>(handles[i]);
    if (stream == nullptr) return ERROR_INVALID_HANDLE;
    streams->fd[i] = stream->Descriptor();
  }
  return ERROR_SUCCESS;
}

// Spawns the program; ERROR_SUCCESS and the child's pid, or the error.
DWORD Spawn(const std::string& program, const std::vector<std::u16string>& arguments, BOOL inheritHandles,
            const WCHAR* currentDirectory, const ChildStreams& streams, pid_t* pid) {
  struct stat info {};
  if (stat(program.c_str(), &info) != 0) return ErrorFromErrno(errno);
  if (S_ISDIR(info.st_mode) || access(program.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;

  std::vector<std::string> texts;
  texts.reserve(arguments.size());
  for (const std::u16string& argument : arguments) texts.push_back(kernel::Utf16ToUtf8(argument));
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  int error = 0;
  std::string directory;
  if (currentDirectory != nullptr) {
    directory = HostPath(currentDirectory);
    error = posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  }
  for (int target = 0; target < 3 && error == 0; ++target) {
    if (streams.fd[target] >= 0 && streams.fd[target] != target) {
      error = posix_spawn_file_actions_adddup2(&actions, streams.fd[target], target);
    }
  }
  // Handles not inherited: the child gets the standard streams only.
  if (error == 0 && !inheritHandles) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A new process starts with no signal blocked, whatever the calling
  // thread blocks (as a Windows process inherits no such state).
  posix_spawnattr_t attributes;
  if (error == 0) error = posix_spawnattr_init(&attributes);
  if (error == 0) {
    sigset_t none;
    sigemptyset(&none);
    error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (error == 0) error = posix_spawn(pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? ERROR_SUCCESS : ErrorFromErrno(error);
}

}  // namespace

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation) {
  if (lpProcessInformation != nullptr) *lpProcessInformation = PROCESS_INFORMATION{};
  try {
    StandinProcessCall call;
    call.hasApplicationName = lpApplicationName != nullptr;
    if (lpApplicationName != nullptr) call.applicationName = lpApplicationName;
    call.hasCommandLine = lpCommandLine != nullptr;
    if (lpCommandLine != nullptr) call.commandLine = lpCommandLine;
    call.inheritHandles = bInheritHandles;
    call.creationFlags = dwCreationFlags;
    call.hasEnvironment = lpEnvironment != nullptr;
    call.hasCurrentDirectory = lpCurrentDirectory != nullptr;
    call.hasSecurityAttributes = lpProcessAttributes != nullptr || lpThreadAttributes != nullptr;
    if (lpStartupInfo != nullptr) {
      call.startupSize = lpStartupInfo->cb;
      call.startupFlags = lpStartupInfo->dwFlags;
      call.showWindow = lpStartupInfo->wShowWindow;
    }
    // Without a command line the program path is the whole command line.
    if (lpCommandLine != nullptr) {
      call.arguments = SplitCommandLine(lpCommandLine);
    } else if (lpApplicationName != nullptr) {
      call.arguments = {lpApplicationName};
    }

    DWORD error = ERROR_SUCCESS;
    if (lpStartupInfo == nullptr || lpProcessInformation == nullptr ||
        (lpApplicationName == nullptr && lpCommandLine == nullptr) || lpEnvironment != nullptr) {
      error = ERROR_INVALID_PARAMETER;
    }
    ChildStreams streams;
    if (error == ERROR_SUCCESS) error = StreamsOf(*lpStartupInfo, &streams);
    if (error == ERROR_SUCCESS) error = TakeInjectedFailure();
    const std::u16string program = lpApplicationName != nullptr ? std::u16string(lpApplicationName)
                                                                : call.arguments.front();
    if (error == ERROR_SUCCESS && program.empty()) error = ERROR_PATH_NOT_FOUND;

    pid_t pid = 0;
    if (error == ERROR_SUCCESS) {
      error = Spawn(HostPath(program), call.arguments, bInheritHandles, lpCurrentDirectory, streams, &pid);
    }
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
    if (error == ERROR_SUCCESS) {
      auto target = std::make_shared<Process>(pid);
      process = kernel::InsertHandle(std::make_shared<ProcessHandle>(target));
      thread = kernel::InsertHandle(std::make_shared<ProcessHandle>(target));
      if (process == nullptr || thread == nullptr) {
        // The child runs on unwatched; its handles could not be made.
        if (process != nullptr) CloseHandle(process);
        if (thread != nullptr) CloseHandle(thread);
        error = ERROR_NOT_ENOUGH_MEMORY;
      }
    }
    call.started = error == ERROR_SUCCESS;
    call.error = error;
    Record(call);
    if (error != ERROR_SUCCESS) {
      SetLastError(error);
      return FALSE;
    }
    lpProcessInformation->hProcess = process;
    lpProcessInformation->hThread = thread;
    lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
    lpProcessInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

HANDLE GetStdHandle(DWORD nStdHandle) {
  int fd = -1;
  switch (nStdHandle) {
    case STD_INPUT_HANDLE: fd = 0; break;
    case STD_OUTPUT_HANDLE: fd = 1; break;
    case STD_ERROR_HANDLE: fd = 2; break;
    default:
      SetLastError(ERROR_INVALID_HANDLE);
      return INVALID_HANDLE_VALUE;
  }
  // Made once each; a handle that cannot be made is tried again next time.
  static std::mutex lock;
  static HANDLE handles[3] = {};
  std::lock_guard guard(lock);
  if (handles[fd] == nullptr) {
    try {
      handles[fd] = kernel::InsertHandle(std::make_shared<StandardStream>(fd));
    } catch (const std::bad_alloc&) {
    }
  }
  if (handles[fd] == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return handles[fd];
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  const std::shared_ptr<ProcessHandle> handle = kernel::LookupHandleAs<ProcessHandle>(hHandle);
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return handle->Target().Wait(dwMilliseconds);
}

BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode) {
  const std::shared_ptr<ProcessHandle> handle = kernel::LookupHandleAs<ProcessHandle>(hProcess);
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return handle->Target().Terminate(uExitCode);
}

BOOL GetExitCodeProcess(HANDLE hProcess, DWORD* lpExitCode) {
  const std::shared_ptr<ProcessHandle> handle = kernel::LookupHandleAs<ProcessHandle>(hProcess);
  if (handle == nullptr || lpExitCode == nullptr) {
    SetLastError(handle == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpExitCode = handle->Target().ExitCode();
  return TRUE;
}

std::vector<StandinProcessCall> StandinProcessCalls() {
  ProcessControls& controls = Controls();
  std::lock_guard guard(controls.lock);
  return controls.calls;
}

void StandinClearProcessCalls() {
  ProcessControls& controls = Controls();
  std::lock_guard guard(controls.lock);
  controls.calls.clear();
}

void StandinFailProcessCreations(int count, DWORD error) {
  ProcessControls& controls = Controls();
  std::lock_guard guard(controls.lock);
  controls.failures = count > 0 ? count : 0;
  controls.failureError = error;
}

long StandinOpenProcessHandles() { return g_openProcessHandles.load(); }

// ---------------------------------------------------------------------------
// Platform version and language.

namespace {

constexpr DWORD kDefaultMajor = 10;
constexpr DWORD kDefaultMinor = 0;
constexpr DWORD kDefaultBuild = 19045;
constexpr LANGID kDefaultLanguage = 0x0409;

std::atomic<DWORD> g_major{kDefaultMajor};
std::atomic<DWORD> g_minor{kDefaultMinor};
std::atomic<DWORD> g_build{kDefaultBuild};
std::atomic<DWORD> g_versionFailure{ERROR_SUCCESS};
std::atomic<LANGID> g_language{kDefaultLanguage};

}  // namespace

BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
  if (lpVersionInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const DWORD failure = g_versionFailure.load();
  if (failure != ERROR_SUCCESS) {
    SetLastError(failure);
    return FALSE;
  }
  std::memset(reinterpret_cast<BYTE*>(lpVersionInformation) + sizeof(DWORD), 0, size - sizeof(DWORD));
  lpVersionInformation->dwMajorVersion = g_major.load();
  lpVersionInformation->dwMinorVersion = g_minor.load();
  lpVersionInformation->dwBuildNumber = g_build.load();
  lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  return TRUE;
}

LANGID GetSystemDefaultLangID() { return g_language.load(); }

void StandinSetVersion(DWORD major, DWORD minor, DWORD build) {
  g_major = major;
  g_minor = minor;
  g_build = build;
}

void StandinResetVersion() { StandinSetVersion(kDefaultMajor, kDefaultMinor, kDefaultBuild); }

void StandinFailVersion(DWORD error) { g_versionFailure = error; }

void StandinSetSystemDefaultLangID(LANGID language) { g_language = language == 0 ? kDefaultLanguage : language; }
