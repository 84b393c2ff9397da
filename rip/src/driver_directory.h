// The printer maker's libraries are loaded by file name from the printer-
// driver directory's subdirectory "3", which is made the process's library
// search directory first (and left so).
#pragma once

#include <string>

#include <windows.h>

// Makes "<printer-driver directory>\3" (with the separator the directory's
// own path uses) the library search directory and returns it. When the spooler cannot name the driver directory the search
// directory is left as it is, the result is empty and *error (when given)
// holds the spooler's error. Never throws.
std::u16string UseDriverLibraryDirectory(DWORD* error = nullptr) noexcept;

// Loads one of the printer maker's libraries (file name `file`) after
// UseDriverLibraryDirectory. NULL on failure, with *why (when given) saying,
// for a library described as `what` ("the printer-control library"), why:
// the folder it was looked for in and whether the file is not there or is
// no library it can load.
HMODULE LoadDriverLibrary(const WCHAR* what, const WCHAR* file, std::u16string* why) noexcept;

// The entry point `name` of a driver library, NULL when it has none; then
// *why (when given and still empty) names it.
FARPROC DriverEntryPoint(HMODULE module, const WCHAR* what, const WCHAR* file, const char* name,
                         std::u16string* why) noexcept;

// The directory of this library's own file, up to and including its last
// '\', '/' or ':'; empty when the module path cannot be read.
std::u16string OwnModuleDirectory();

// What a system error code means, as a message quotes it ("the path is too
// long"); "error N" for a code without a text of its own.
std::u16string SystemErrorText(DWORD error);

// UTF-8 of UTF-16 text (unpaired surrogates become U+FFFD), and back
// (malformed bytes become U+FFFD). Throw std::bad_alloc.
std::string ToUtf8(const WCHAR* text, size_t length);
std::u16string FromUtf8(const char* text, size_t length);
