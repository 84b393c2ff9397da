// Dynamic loading over dlopen.
//
// An HMODULE is the glibc link map of a loaded object, which is also the
// handle dlopen returns; so dlsym works on handles from LoadLibraryW and from
// PlatformModuleFromAddress alike, and the module's path is its l_name. The
// handles handed out are remembered, so that a handle that never came from
// here fails cleanly instead of being dereferenced.
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "kernel/utf.h"
#include "winbase.h"

namespace {

struct ModuleEntry {
  long loads = 0;  // LoadLibraryW references not yet freed
};

struct LoaderState {
  std::mutex lock;
  std::string dllDirectory;  // set by SetDllDirectoryW; empty for none
  std::unordered_map<void*, ModuleEntry> modules;
};

// Never destroyed: libraries call in from their ELF destructors at process
// exit, after static objects are gone.
LoaderState& State() {
  static LoaderState* state = new LoaderState;
  return *state;
}

std::string ExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return {};
    if (static_cast<size_t>(length) < path.size()) {
      path.resize(static_cast<size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool EqualsIgnoringAsciiCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// The shared object that stands for a Windows library name: backslashes
// become slashes, a ".dll" extension (any case) becomes ".so", and a name
// without an extension gets ".so".
std::string SharedObjectName(const std::string& windowsName) {
  std::string name = windowsName;
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  const size_t slash = name.rfind('/');
  const size_t fileStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < fileStart) return name + ".so";
  if (EqualsIgnoringAsciiCase(name.substr(dot), ".dll")) return name.substr(0, dot) + ".so";
  return name;
}

HMODULE AsModule(void* handle) { return reinterpret_cast<HMODULE>(handle); }

// Whether the handle was handed out here; the loader lock is held.
bool IsKnown(LoaderState& state, void* handle) { return state.modules.count(handle) != 0; }

}  // namespace

// Loads the shared object standing for a Windows library name. An absolute
// name is loaded as given; a relative one is looked for in the directory set
// by SetDllDirectoryW, then in the executable's directory, then by dlopen's
// own search. The first file found is the one loaded: a library that exists
// but fails to load is not replaced by one further down the search.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
  if (lpLibFileName == nullptr || *lpLibFileName == u'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    const std::string name = SharedObjectName(kernel::Utf16ToUtf8(lpLibFileName));
    std::string path = name;
    if (name[0] != '/') {
      std::string dllDirectory;
      {
        LoaderState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        dllDirectory = state.dllDirectory;
      }
      const std::string executableDirectory = DirectoryOf(ExecutablePath());
      for (const std::string& directory : {dllDirectory, executableDirectory}) {
        if (directory.empty()) continue;
        const std::string candidate = directory + "/" + name;
        if (IsFile(candidate)) {
          path = candidate;
          break;
        }
      }
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // As on Windows: a file that is there but is no library the loader can
      // use is told from one that is not there.
      SetLastError(path[0] == '/' && IsFile(path) ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    LoaderState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    ++state.modules[handle].loads;
    return AsModule(handle);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

std::u16string PlatformLibraryFileName(LPCWSTR name) {
  if (name == nullptr) return {};
  return kernel::Utf8ToUtf16(SharedObjectName(kernel::Utf16ToUtf8(name)));
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  {
    LoaderState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (hModule == nullptr || !IsKnown(state, hModule)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  // Names only: an ordinal (a "pointer" below 0x10000) has no meaning here.
  if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = dlsym(hModule, lpProcName);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

// Drops one LoadLibraryW reference. Once none is left and the object has
// really gone (nothing else holds it), its handle is forgotten.
BOOL FreeLibrary(HMODULE hLibModule) {
  LoaderState& state = State();
  std::string path;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.modules.find(hLibModule);
    if (it == state.modules.end() || it->second.loads == 0) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    --it->second.loads;
    try {
      path = reinterpret_cast<link_map*>(hLibModule)->l_name;
    } catch (const std::bad_alloc&) {
      path.clear();
    }
  }
  if (dlclose(hLibModule) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // dlopen runs outside the loader lock: a library's DllMain takes that lock
  // from inside dlopen and dlclose.
  void* still = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (still != nullptr) {
    dlclose(still);
    return TRUE;
  }
  std::lock_guard<std::mutex> guard(state.lock);
  auto it = state.modules.find(hLibModule);
  if (it != state.modules.end() && it->second.loads == 0) state.modules.erase(it);
  return TRUE;
}

// NULL restores the default search; otherwise the directory is searched first
// for relative names from then on.
BOOL SetDllDirectoryW(LPCWSTR lpPathName) {
  try {
    std::string directory = lpPathName == nullptr ? std::string() : kernel::Utf16ToUtf8(lpPathName);
    for (char& c : directory) {
      if (c == '\\') c = '/';
    }
    LoaderState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.dllDirectory = std::move(directory);
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

// The full path of a module; NULL means the executable. As on Windows, a path
// that does not fit is cut to nSize characters including the terminating
// zero, and the call answers nSize with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  try {
    std::string path;
    {
      LoaderState& state = State();
      std::lock_guard<std::mutex> guard(state.lock);
      if (hModule != nullptr && !IsKnown(state, hModule)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
      }
      const char* name = hModule == nullptr ? "" : reinterpret_cast<link_map*>(hModule)->l_name;
      path = name == nullptr ? "" : name;
    }
    if (path.empty()) {
      // The executable's link map has no name.
      path = ExecutablePath();
    } else if (path[0] != '/') {
      char* absolute = realpath(path.c_str(), nullptr);
      if (absolute != nullptr) {
        path = absolute;
        std::free(absolute);
      }
    }
    if (path.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    const std::u16string wide = kernel::Utf8ToUtf16(path);
    if (lpFilename == nullptr && nSize != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    if (wide.size() < nSize) {
      std::memcpy(lpFilename, wide.data(), wide.size() * sizeof(WCHAR));
      lpFilename[wide.size()] = u'\0';
      return static_cast<DWORD>(wide.size());
    }
    if (nSize != 0) {
      std::memcpy(lpFilename, wide.data(), (nSize - 1) * sizeof(WCHAR));
      lpFilename[nSize - 1] = u'\0';
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

// The module containing an address, without taking a reference (like
// GetModuleHandleEx with FROM_ADDRESS and UNCHANGED_REFCOUNT). It works inside
// an object's ELF constructor and destructor, so DllMain gets its handle.
HMODULE PlatformModuleFromAddress(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (address == nullptr || dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  try {
    LoaderState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.modules.try_emplace(map);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return AsModule(map);
}
