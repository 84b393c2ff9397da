// CResourcePartCache: the resource parts (fonts, images) made for one job,
// by resource name, each kept with its part URI and a reference to the part.
// Entries live until the cache is cleared or destroyed with its filter.
#pragma once

#include <windows.h>

#include <atlcomcli.h>
#include <filterpipeline.h>

#include <map>
#include <string>

class CResourcePartCache {
 public:
  CResourcePartCache() = default;
  virtual ~CResourcePartCache();

  CResourcePartCache(const CResourcePartCache&) = delete;
  CResourcePartCache& operator=(const CResourcePartCache&) = delete;

  // Releases every entry's part and frees its URI and name.
  void Clear() noexcept;
  bool IsEmpty() const noexcept { return entries.empty(); }

 protected:
  struct Entry {
    BSTR uri = nullptr;  // owned
    CComPtr<IPartBase> part;

    Entry() = default;
    ~Entry() { SysFreeString(uri); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
  };

  // Names compare exactly, UTF-16 code unit by code unit.
  std::map<std::u16string, Entry> entries;
};
