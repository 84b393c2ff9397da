// The font and colour-profile callbacks: the resource part's bytes, whole, in
// a buffer from the converter's allocator. The image callback is in
// image_callback.cpp.
#include "resource_callbacks.h"

#include <atlcomcli.h>

#include <cstring>

#include <fw/module.h>

#include "resource_part.h"
#include "rip_warnings.h"

namespace {

// Hands the converter the bytes of the part of the page named by the URI,
// asked for as `riid`; says why when it cannot.
int ReadResourcePart(REFIID riid, const WCHAR* kind, ConverterAllocFn allocate, ConverterFreeFn release,
                     IFixedPage* page, const char* uri, void** data, LONG* size) noexcept {
  if (data != nullptr) *data = nullptr;
  if (size != nullptr) *size = 0;
  if (data == nullptr || size == nullptr || allocate == nullptr || release == nullptr || page == nullptr ||
      uri == nullptr) {
    return 0;
  }
  std::u16string why;
  try {
    CResourcePart resource;
    if (SUCCEEDED(OpenResourcePart(page, uri, riid, &resource, &why))) {
      // The job's copy of the part, when the converter had it before.
      CResourceCache* cache = CurrentResourceCache();
      const std::u16string key = std::u16string(kind) + u" " + resource.name;
      CResourceCache::Bytes cached = cache != nullptr ? cache->Find(key) : nullptr;
      ULONGLONG partSize = cached != nullptr ? cached->size() : 0;
      if (cached != nullptr || SUCCEEDED(WaitUntilWhole(resource.stream, &partSize, &why))) {
        void* buffer = nullptr;
        if (partSize == 0) {
          why = u"the part is empty";
        } else if (partSize > 0x7FFFFFFFu) {  // the converter takes a signed 32-bit size
          why = u"the part is larger than 2 GiB";
        } else if ((buffer = allocate(static_cast<std::uint32_t>(partSize))) == nullptr) {
          why = u"the converter's allocator refused its size";
        } else if (cached != nullptr) {
          std::memcpy(buffer, cached->data(), cached->size());
        } else if (FAILED(ReadExactly(resource.stream, buffer, static_cast<ULONG>(partSize), &why))) {
          release(buffer);
          buffer = nullptr;
        } else if (cache != nullptr) {
          try {
            cache->Add(key, std::make_shared<const std::string>(static_cast<const char*>(buffer),
                                                                static_cast<size_t>(partSize)));
          } catch (const std::bad_alloc&) {
            // Not kept: the next request reads the part again.
          }
        }
        if (buffer != nullptr) {
          *data = buffer;
          *size = static_cast<LONG>(partSize);
          return 1;
        }
      }
    }
    TraceWarning(rip::kWarnFontOrProfile, u"the %s \"%s\" could not be given to the converter: %s", kind,
                 PrintableUri(uri).c_str(), why.c_str());
  } catch (...) {
    // Out of memory: nothing allocated for the converter is held here then.
  }
  return 0;
}

}  // namespace

int XpsFontDataCallback(ConverterAllocFn allocate, ConverterFreeFn release, IFixedPage* page, const char* uri, void*,
                        void*, void** data, LONG* size) {
  return ReadResourcePart(IID_IPartFont, u"font", allocate, release, page, uri, data, size);
}

int XpsIccDataCallback(ConverterAllocFn allocate, ConverterFreeFn release, IFixedPage* page, const char* uri, void*,
                       void*, void** data, LONG* size) {
  return ReadResourcePart(IID_IPartColorProfile, u"colour profile", allocate, release, page, uri, data, size);
}
