// Task memory and the COM clock.
#include <cstdlib>
#include <ctime>

#include "objbase.h"

// CoTaskMemAlloc(0) hands out a valid, freeable block, as on Windows.
LPVOID CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb == 0 ? 1 : cb); }

// As on Windows: a NULL block is allocated, a size of 0 frees the block and
// answers NULL, and a failed reallocation leaves the old block untouched.
LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
  if (pv == nullptr) return CoTaskMemAlloc(cb);
  if (cb == 0) {
    std::free(pv);
    return nullptr;
  }
  return std::realloc(pv, cb);
}

void CoTaskMemFree(LPVOID pv) { std::free(pv); }

// The current UTC time as a FILETIME: 100-nanosecond ticks since 1601-01-01.
HRESULT CoFileTimeNow(FILETIME* lpFileTime) {
  if (lpFileTime == nullptr) return E_INVALIDARG;
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return E_FAIL;
  constexpr ULONGLONG kSecondsFrom1601To1970 = 11644473600ULL;
  const ULONGLONG ticks = (static_cast<ULONGLONG>(now.tv_sec) + kSecondsFrom1601To1970) * 10000000ULL +
                          static_cast<ULONGLONG>(now.tv_nsec) / 100U;
  lpFileTime->dwLowDateTime = static_cast<DWORD>(ticks);
  lpFileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return S_OK;
}
