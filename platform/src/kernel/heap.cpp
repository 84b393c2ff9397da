// The process heap over malloc. Each block carries its size in a 16-byte
// header (keeping the 16-byte alignment malloc gives) so HeapSize and
// HeapReAlloc with HEAP_ZERO_MEMORY know it. HEAP_GENERATE_EXCEPTIONS is
// accepted but never raises: failures always return NULL.
#include <winbase.h>
#include <standin/runtime.h>

#include <cstdlib>
#include <cstring>

#include "kernel/fault_countdown.h"

namespace {

constexpr size_t kHeader = 16;
int g_processHeapTag;
platform::FaultCountdown g_heapFault;

HANDLE ProcessHeap() { return &g_processHeapTag; }

BYTE* BlockOf(LPCVOID mem) { return const_cast<BYTE*>(static_cast<const BYTE*>(mem)) - kHeader; }
SIZE_T SizeOf(LPCVOID mem) {
  SIZE_T size = 0;
  std::memcpy(&size, BlockOf(mem), sizeof(size));
  return size;
}
void StoreSize(BYTE* block, SIZE_T size) { std::memcpy(block, &size, sizeof(size)); }

}  // namespace

void StandinFailHeapAllocAfter(long long n) { g_heapFault.Arm(n); }

HANDLE GetProcessHeap() { return ProcessHeap(); }

// A zero-byte request gives a unique, freeable block, as on Windows.
LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes) {
  if (hHeap != ProcessHeap() || dwBytes > SIZE_MAX - kHeader) return nullptr;
  if (g_heapFault.ShouldFail()) return nullptr;
  auto* block = static_cast<BYTE*>((dwFlags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, kHeader + dwBytes)
                                                                      : std::malloc(kHeader + dwBytes));
  if (block == nullptr) return nullptr;
  StoreSize(block, dwBytes);
  return block + kHeader;
}

// Keeps the content up to the smaller size; with HEAP_ZERO_MEMORY the grown
// tail is zeroed. HEAP_REALLOC_IN_PLACE_ONLY succeeds only when shrinking or
// keeping the size. On failure the old block stays valid and NULL is
// returned; a NULL block fails as on Windows.
LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes) {
  if (hHeap != ProcessHeap() || lpMem == nullptr || dwBytes > SIZE_MAX - kHeader) return nullptr;
  if (g_heapFault.ShouldFail()) return nullptr;
  const SIZE_T oldSize = SizeOf(lpMem);
  if ((dwFlags & HEAP_REALLOC_IN_PLACE_ONLY) != 0) {
    if (dwBytes > oldSize) return nullptr;
    StoreSize(BlockOf(lpMem), dwBytes);
    return lpMem;
  }
  auto* block = static_cast<BYTE*>(std::realloc(BlockOf(lpMem), kHeader + dwBytes));
  if (block == nullptr) return nullptr;
  if ((dwFlags & HEAP_ZERO_MEMORY) != 0 && dwBytes > oldSize) {
    std::memset(block + kHeader + oldSize, 0, dwBytes - oldSize);
  }
  StoreSize(block, dwBytes);
  return block + kHeader;
}

// Freeing NULL succeeds, as on Windows.
BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem) {
  if (hHeap != ProcessHeap()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (lpMem != nullptr) std::free(BlockOf(lpMem));
  return TRUE;
}

// (SIZE_T)-1 for a NULL block or another heap, as Windows reports failure.
SIZE_T HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem) {
  if (hHeap != ProcessHeap() || lpMem == nullptr) return static_cast<SIZE_T>(-1);
  return SizeOf(lpMem);
}
