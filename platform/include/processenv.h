// The process's standard handles.
#pragma once

#include "winnt.h"

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// The handle of standard input, output or error (descriptors 0, 1 and 2),
// the same handle on every call; it is not to be closed. Any other argument
// gives INVALID_HANDLE_VALUE with ERROR_INVALID_HANDLE.
PLATFORM_API HANDLE GetStdHandle(DWORD nStdHandle);
