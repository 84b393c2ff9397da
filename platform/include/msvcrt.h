// The MSVC runtime functions the system calls, on char16_t text: wide-string
// functions (C++ overloads beside libc's wchar_t ones), the MSVC formatter
// (in a wide format %s and %ws are wide strings, %S and %hs narrow), number
// parsing, and the runtime's pseudo-random generator. Numbers are always
// formatted and parsed in the C locale, whatever the process locale.
#pragma once

#include <cstdarg>
// The C library's wide functions are declared before the char16_t overloads
// below, so the standard library's std::wcstol and the like name only them.
#include <cstdlib>
#include <cwchar>

#include "winnt.h"

using errno_t = int;
constexpr errno_t STRUNCATE = 80;
constexpr size_t _TRUNCATE = static_cast<size_t>(-1);

PLATFORM_API size_t wcslen(const WCHAR* s);
PLATFORM_API size_t wcsnlen(const WCHAR* s, size_t maxCount);
PLATFORM_API int wcscmp(const WCHAR* a, const WCHAR* b);
PLATFORM_API int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count);
PLATFORM_API int _wcsicmp(const WCHAR* a, const WCHAR* b);   // ASCII case folding, as in the C locale
PLATFORM_API int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t count);
PLATFORM_API const WCHAR* wcschr(const WCHAR* s, WCHAR c);
PLATFORM_API const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
PLATFORM_API const WCHAR* wcsstr(const WCHAR* s, const WCHAR* find);
PLATFORM_API errno_t wcscpy_s(WCHAR* dest, size_t destCount, const WCHAR* src);
PLATFORM_API errno_t wcsncpy_s(WCHAR* dest, size_t destCount, const WCHAR* src, size_t count);
PLATFORM_API errno_t wcscat_s(WCHAR* dest, size_t destCount, const WCHAR* src);
PLATFORM_API errno_t wcsncat_s(WCHAR* dest, size_t destCount, const WCHAR* src, size_t count);

// Formatting with MSVC semantics. The _s forms fail with -1 and an empty
// destination when the text does not fit.
PLATFORM_API int swprintf_s(WCHAR* buffer, size_t count, const WCHAR* format, ...);
PLATFORM_API int vswprintf_s(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
PLATFORM_API int _snwprintf_s(WCHAR* buffer, size_t size, size_t count, const WCHAR* format, ...);
PLATFORM_API int _vsnwprintf_s(WCHAR* buffer, size_t size, size_t count, const WCHAR* format, va_list args);
PLATFORM_API int _scwprintf(const WCHAR* format, ...);
PLATFORM_API int _vscwprintf(const WCHAR* format, va_list args);
PLATFORM_API int sprintf_s(char* buffer, size_t count, const char* format, ...);
PLATFORM_API int vsprintf_s(char* buffer, size_t count, const char* format, va_list args);
PLATFORM_API int _scprintf(const char* format, ...);
PLATFORM_API int _vscprintf(const char* format, va_list args);

// Number parsing, C locale, saturating like the MSVC runtime.
PLATFORM_API int _wtoi(const WCHAR* s);
PLATFORM_API long _wtol(const WCHAR* s);
PLATFORM_API double _wtof(const WCHAR* s);
PLATFORM_API long wcstol(const WCHAR* s, WCHAR** end, int base);
PLATFORM_API unsigned long wcstoul(const WCHAR* s, WCHAR** end, int base);
PLATFORM_API double wcstod(const WCHAR* s, WCHAR** end);

// The MSVC runtime's rand: a 15-bit linear congruential generator, seed 1,
// state per thread. Named apart from libc's rand so neither shadows the other.
constexpr int CRT_RAND_MAX = 0x7FFF;
PLATFORM_API int crt_rand();
PLATFORM_API void crt_srand(unsigned int seed);
