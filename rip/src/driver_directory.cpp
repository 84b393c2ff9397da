/*
 * Asks the spooler for the printer-driver directory, adds the subfolder "3" and makes that the
 * library search directory, then loads the printer maker's libraries and their entry points by
 * name. Each failure becomes a sentence a message can quote. LoadDriverLibrary calls
 * UseDriverLibraryDirectory on every load, so the search directory is set again before each
 * LoadLibraryW. The other helpers find this module's own directory, give system error codes a
 * text, and convert between UTF-16 and UTF-8 with the system conversion functions.
 */
#include "driver_directory.h"

#include <string>
#include <vector>

#include <fw/module.h>
#include <fw/strings.h>
#include <winspool.h>

std::u16string UseDriverLibraryDirectory(DWORD* error) noexcept {
  if (error != nullptr) *error = ERROR_SUCCESS;
  try {
    // Start empty: a directory the spooler cannot give leaves nothing to use.
    std::vector<WCHAR> directory(MAX_PATH, u'\0');
    DWORD needed = 0;
    BOOL ok = GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(directory.data()),
                                         static_cast<DWORD>(directory.size() * sizeof(WCHAR)), &needed);
    // A buffer that is too small is retried once, sized from the byte count the spooler asked for:
    // 522 bytes gives 522 / 2 + 1 = 262 characters. Any other failure goes straight to the error
    // return.
    if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > 0) {
      directory.assign(needed / sizeof(WCHAR) + 1, u'\0');
      ok = GetPrinterDriverDirectoryW(nullptr, nullptr, 1, reinterpret_cast<LPBYTE>(directory.data()),
                                      static_cast<DWORD>(directory.size() * sizeof(WCHAR)), &needed);
    }
    if (!ok) {
      if (error != nullptr) *error = GetLastError();
      return {};
    }
    // Forcing the last character to NUL keeps the string constructor inside the vector, even when
    // the spooler filled it to the end.
    directory.back() = u'\0';
    std::u16string path(directory.data());
    if (path.empty()) return {};
    // "\3" on a system whose paths are Windows paths, "/3" on one whose
    // paths are POSIX paths: the folder is named as the system names it.
    const bool posix = path.find(u'/') != std::u16string::npos && path.find(u'\\') == std::u16string::npos;
    // A path with both separators or neither counts as a Windows path. For example, "C:\drv"
    // becomes "C:\drv\3" and "/opt/drv" becomes "/opt/drv/3".
    path += posix ? u"/3" : u"\\3";
    SetDllDirectoryW(path.c_str());
    return path;
  } catch (...) {
    // Out of memory: the search directory stays as it is.
    if (error != nullptr) *error = ERROR_NOT_ENOUGH_MEMORY;
    return {};
  }
}

HMODULE LoadDriverLibrary(const WCHAR* what, const WCHAR* file, std::u16string* why) noexcept {
  DWORD spoolerError = ERROR_SUCCESS;
  const std::u16string folder = UseDriverLibraryDirectory(&spoolerError);
  HMODULE module = LoadLibraryW(file);
  if (module != nullptr || why == nullptr) return module;
  // The error is read at once, before the message is built, because the calls that build it could
  // overwrite the thread's last error.
  const DWORD error = GetLastError();
  try {
    // The file as the system names it, not as it is asked for.
    std::u16string text = std::u16string(what) + u" \"" + PlatformLibraryFileName(file) + u"\" ";
    // The reason is picked in this order: the spooler named no folder, the folder is missing, the
    // file is not in the folder, the file is not a loadable library, and then any other error with
    // its code.
    if (folder.empty()) {
      text += u"cannot be found: the spooler names no printer-driver directory";
      if (spoolerError != ERROR_SUCCESS) text += u" (error " + Decimal(spoolerError) + u")";
    } else if (error == ERROR_MOD_NOT_FOUND && GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
      text += u"cannot be found: the folder \"" + folder + u"\" does not exist";
    } else if (error == ERROR_MOD_NOT_FOUND) {
      text += u"is not in \"" + folder + u"\"";
    } else if (error == ERROR_BAD_EXE_FORMAT) {
      text += u"in \"" + folder + u"\" is not a library that can be loaded";
    } else {
      text += u"could not be loaded from \"" + folder + u"\" (error " + Decimal(error) + u")";
    }
    *why = std::move(text);
  } catch (...) {
  }
  return nullptr;
}

FARPROC DriverEntryPoint(HMODULE module, const WCHAR* what, const WCHAR* file, const char* name,
                         std::u16string* why) noexcept {
  FARPROC address = GetProcAddress(module, name);
  // A reason that is already set is kept, so when several entry points are missing in turn, the
  // first one looked up is the one named.
  if (address != nullptr || why == nullptr || !why->empty()) return address;
  try {
    *why = std::u16string(what) + u" \"" + PlatformLibraryFileName(file) + u"\" has no entry point \"" +
           std::u16string(name, name + std::char_traits<char>::length(name)) + u"\"";
  } catch (...) {
  }
  return nullptr;
}

std::u16string OwnModuleDirectory() {
  HMODULE self = FilterModuleInstance();
  // When the framework gives no instance handle, the module is taken from the address of this
  // function.
  if (self == nullptr) self = PlatformModuleFromAddress(reinterpret_cast<const void*>(&OwnModuleDirectory));
  std::vector<WCHAR> path(MAX_PATH + 1, u'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A length equal to the buffer size means the path was cut off, so the buffer doubles and the
    // call repeats, e.g. 261 characters and then 522.
    if (length < path.size()) {
      std::u16string text(path.data(), length);
      const size_t cut = text.find_last_of(u"\\/:");
      // The trailing separator is kept, so "C:\a\b.dll" gives "C:\a\". A path with no separator
      // gives an empty string.
      return cut == std::u16string::npos ? std::u16string() : text.substr(0, cut + 1);
    }
    path.assign(path.size() * 2, u'\0');
  }
}

std::u16string SystemErrorText(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return u"there is no such file";
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY: return u"there is no such folder";
    case ERROR_ACCESS_DENIED: return u"access is denied";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return u"there is not enough memory";
    case ERROR_FILE_EXISTS: return u"every name is taken";
    case ERROR_ALREADY_EXISTS: return u"it exists already";
    case ERROR_BUFFER_OVERFLOW:
    case ERROR_FILENAME_EXCED_RANGE: return u"the path is too long";
    case ERROR_DISK_FULL: return u"the disk is full";
    case ERROR_FILE_TOO_LARGE: return u"the file would be too large";
    case ERROR_TOO_MANY_OPEN_FILES: return u"too many files are open";
    case ERROR_NOT_SUPPORTED: return u"the file system does not support it";
    case ERROR_LOCK_VIOLATION: return u"another process has it locked";
    case ERROR_BAD_EXE_FORMAT: return u"it is not a program that can be run";
    default: return u"error " + Decimal(error);
  }
}

std::string ToUtf8(const WCHAR* text, size_t length) {
  std::string out;
  if (text == nullptr || length == 0) return out;
  // The first call measures the UTF-8 size and the second fills the string. If the size is zero or
  // negative, the conversion failed and the result is empty.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return out;
  out.resize(static_cast<size_t>(size));
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
  return out;
}

std::u16string FromUtf8(const char* text, size_t length) {
  std::u16string out;
  if (text == nullptr || length == 0) return out;
  // Uses the same measure-then-fill steps as ToUtf8, with the size counted in UTF-16 units.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0);
  if (size <= 0) return out;
  out.resize(static_cast<size_t>(size));
  MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size);
  return out;
}
