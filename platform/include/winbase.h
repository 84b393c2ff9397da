// Kernel functions: process heap, tick count, last error, sleeping,
// MulDiv, interlocked counts, global and local memory, code-page conversion and
// dynamic loading.
#pragma once

#include <string>

#include "winnt.h"

// Process heap (HeapAlloc flags as on Windows).
constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;
constexpr DWORD HEAP_GENERATE_EXCEPTIONS = 0x00000004;
constexpr DWORD HEAP_REALLOC_IN_PLACE_ONLY = 0x00000010;
PLATFORM_API HANDLE GetProcessHeap();
PLATFORM_API LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
PLATFORM_API LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
PLATFORM_API BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
PLATFORM_API SIZE_T HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);

// Time: the system clock in UTC and the local time of the process's time zone
// (TZ, read again on every call).
PLATFORM_API void GetSystemTime(SYSTEMTIME* lpSystemTime);
PLATFORM_API void GetLocalTime(SYSTEMTIME* lpSystemTime);
PLATFORM_API BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, FILETIME* lpFileTime);
PLATFORM_API BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime);
PLATFORM_API BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, FILETIME* lpLocalFileTime);

// Impersonation and the user name. A token comes from the host (the
// "UserSecurityToken" the pipeline gives; standin/security.h makes them).
// GetUserNameW: *pcbBuffer is the buffer's size in characters on entry and
// the name's length with its terminating zero on return; a buffer too small
// fails with ERROR_INSUFFICIENT_BUFFER and the size needed.
constexpr DWORD UNLEN = 256;
PLATFORM_API BOOL ImpersonateLoggedOnUser(HANDLE hToken);
PLATFORM_API BOOL RevertToSelf();
PLATFORM_API BOOL GetUserNameW(LPWSTR lpBuffer, DWORD* pcbBuffer);

PLATFORM_API DWORD GetTickCount();
PLATFORM_API DWORD GetLastError();
PLATFORM_API void SetLastError(DWORD dwErrCode);
PLATFORM_API void Sleep(DWORD dwMilliseconds);

// number * numerator / denominator through a 64-bit product, rounded half away
// from zero; -1 when the denominator is 0 or the result does not fit in int.
PLATFORM_API int MulDiv(int nNumber, int nNumerator, int nDenominator);

PLATFORM_API LONG InterlockedIncrement(LONG volatile* addend);
PLATFORM_API LONG InterlockedDecrement(LONG volatile* addend);
PLATFORM_API LONG InterlockedExchange(LONG volatile* target, LONG value);
PLATFORM_API LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand);

// Global and local memory: fixed blocks only (the pointer is the handle).
using HLOCAL = HANDLE;
constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
PLATFORM_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
PLATFORM_API HGLOBAL GlobalFree(HGLOBAL hMem);
PLATFORM_API HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
PLATFORM_API HLOCAL LocalFree(HLOCAL hMem);

// Code pages.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
PLATFORM_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                     LPWSTR lpWideCharStr, int cchWideChar);
PLATFORM_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                     LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                     BOOL* lpUsedDefaultChar);

// Dynamic loading over dlopen. A Windows library name ("jobctl64.DLL") maps to
// the shared object of the same stem in the same place ("jobctl64.so").
using FARPROC = void (*)();
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;
PLATFORM_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
PLATFORM_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
PLATFORM_API BOOL FreeLibrary(HMODULE hLibModule);
PLATFORM_API BOOL SetDllDirectoryW(LPCWSTR lpPathName);
PLATFORM_API DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// The file name LoadLibraryW looks for under a Windows library name
// ("jobctl64.DLL" gives "jobctl64.so"), for messages that name the file as
// the system spells it. Throws std::bad_alloc.
PLATFORM_API std::u16string PlatformLibraryFileName(LPCWSTR name);

// Runs a library's DllMain from its ELF constructor and destructor, with the
// library's own handle: place DLL_MAIN_ENTRY(DllMain) in one source file of a
// library that exports DllMain. DllMain's answer cannot fail the load here.
// At process exit the detach runs after the process's static objects were
// destroyed, so DllMain must use only plain data at detach.
// PlatformModuleFromAddress gives the handle of the object containing an
// address without taking a reference (NULL with ERROR_MOD_NOT_FOUND when no
// object contains it); GetProcAddress and GetModuleFileNameW accept it.
PLATFORM_API HMODULE PlatformModuleFromAddress(const void* address);
#define DLL_MAIN_ENTRY(fn)                                                                  \
  namespace {                                                                               \
  __attribute__((constructor)) void DllMainAttach_() {                                      \
    fn(PlatformModuleFromAddress(reinterpret_cast<const void*>(&DllMainAttach_)), DLL_PROCESS_ATTACH, nullptr); \
  }                                                                                         \
  __attribute__((destructor)) void DllMainDetach_() {                                       \
    fn(PlatformModuleFromAddress(reinterpret_cast<const void*>(&DllMainDetach_)), DLL_PROCESS_DETACH, nullptr); \
  }                                                                                         \
  }

// Initialisation files. WritePrivateProfileStringW sets `key=value` in the
// section (both names compared without regard to ASCII case), adding the
// section and key at their ends when missing and creating the file when there
// is none; a NULL value removes the key, a NULL key the whole section. Lines
// end in CR LF. Deliberate difference: the file is written in UTF-8 (Windows
// writes the ANSI code page unless the file starts with a UTF-16 mark).
PLATFORM_API BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                            LPCWSTR lpFileName);
