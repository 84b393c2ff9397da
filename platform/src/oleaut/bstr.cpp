// BSTR allocation. Layout as in OLE Automation: a 32-bit byte length, the
// UTF-16 text, then a terminating zero code unit; the BSTR points at the
// text. The block starts 8 bytes before the text so the text stays 8-byte
// aligned; the length sits in the 4 bytes right in front of it.
#include <oleauto.h>
#include <standin/runtime.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kernel/fault_countdown.h"

namespace {

constexpr size_t kHeader = 8;
platform::FaultCountdown g_sysAllocFault;

BYTE* BlockOf(BSTR bstr) { return reinterpret_cast<BYTE*>(bstr) - kHeader; }

// Allocates a BSTR of `bytes` bytes, copying `bytes` bytes from `source` when
// it is not NULL and zeroing them otherwise. NULL when the size does not fit
// the 32-bit prefix or memory runs out.
BSTR AllocateBytes(const void* source, uint64_t bytes) {
  if (bytes > UINT32_MAX - kHeader - sizeof(OLECHAR)) return nullptr;
  if (g_sysAllocFault.ShouldFail()) return nullptr;
  auto* block = static_cast<BYTE*>(std::malloc(kHeader + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const auto length = static_cast<uint32_t>(bytes);
  std::memset(block, 0, kHeader - sizeof(length));
  std::memcpy(block + kHeader - sizeof(length), &length, sizeof(length));
  BYTE* text = block + kHeader;
  if (source != nullptr) {
    std::memcpy(text, source, bytes);
  } else {
    std::memset(text, 0, bytes);
  }
  // Two zero bytes: the terminator of the text, also after an odd byte length.
  text[bytes] = 0;
  text[bytes + 1] = 0;
  return reinterpret_cast<BSTR>(text);
}

size_t WideLength(const OLECHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

void StandinFailSysAllocAfter(long long n) { g_sysAllocFault.Arm(n); }

// SysAllocString(NULL) gives NULL, as on Windows.
BSTR SysAllocString(const OLECHAR* psz) {
  if (psz == nullptr) return nullptr;
  return AllocateBytes(psz, static_cast<uint64_t>(WideLength(psz)) * sizeof(OLECHAR));
}

// With a NULL source the text is left zeroed (Windows leaves it uninitialised).
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  return AllocateBytes(strIn, static_cast<uint64_t>(ui) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) { return AllocateBytes(psz, len); }

void SysFreeString(BSTR bstrString) {
  if (bstrString != nullptr) std::free(BlockOf(bstrString));
}

UINT SysStringByteLen(BSTR bstr) {
  if (bstr == nullptr) return 0;
  uint32_t length = 0;
  std::memcpy(&length, reinterpret_cast<BYTE*>(bstr) - sizeof(length), sizeof(length));
  return length;
}

UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

// Replaces *pbstr by a copy of psz (an empty BSTR for NULL); psz may point
// into the old string. On failure the old string is kept and FALSE returned.
BOOL SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (pbstr == nullptr) return FALSE;
  BSTR fresh = psz != nullptr ? SysAllocString(psz) : SysAllocStringLen(nullptr, 0);
  if (fresh == nullptr) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

// Exact comparison of UTF-16 code units when dwFlags is 0; NULL equals the
// empty string as in OLE Automation. The locale is not consulted, and no
// comparison flag is supported: any other flag fails with E_INVALIDARG
// rather than comparing in a way the caller did not ask for.
HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags) {
  if (dwFlags != 0) return E_INVALIDARG;
  const UINT leftLength = SysStringLen(bstrLeft);
  const UINT rightLength = SysStringLen(bstrRight);
  const UINT common = leftLength < rightLength ? leftLength : rightLength;
  for (UINT i = 0; i < common; ++i) {
    if (bstrLeft[i] != bstrRight[i]) return bstrLeft[i] < bstrRight[i] ? VARCMP_LT : VARCMP_GT;
  }
  if (leftLength == rightLength) return VARCMP_EQ;
  return leftLength < rightLength ? VARCMP_LT : VARCMP_GT;
}
