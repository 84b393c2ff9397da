// CoCreateGuid: random (version 4) GUIDs from the kernel's random source.
#include <sys/random.h>

#include <cerrno>

#include "objbase.h"

namespace {

bool FillRandom(void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t filled = 0;
  while (filled < size) {
    const ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// A random GUID with the version (4) and variant (RFC 4122) bits set, as
// Windows makes them.
HRESULT CoCreateGuid(GUID* pguid) {
  if (pguid == nullptr) return E_INVALIDARG;
  GUID guid{};
  if (!FillRandom(&guid, sizeof(guid))) {
    *pguid = GUID{};
    return E_FAIL;
  }
  guid.Data3 = static_cast<std::uint16_t>((guid.Data3 & 0x0FFFu) | 0x4000u);
  guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3Fu) | 0x80u);
  *pguid = guid;
  return S_OK;
}
