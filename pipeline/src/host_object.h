// The COM base of the pipeline host's objects: an atomic reference count,
// QueryInterface over the identifiers the object answers, and registration
// as a live host object for the leak checks.
#pragma once

#include <filterpipeline.h>
#include <pipeline/observe.h>

#include "package/utf.h"

#include <atomic>
#include <charconv>
#include <new>
#include <string>

namespace pipeline {

template <class Interface>
class HostObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || Answers(riid)) {
      *ppvObject = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG count = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) delete this;
    return count;
  }

  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;

 protected:
  explicit HostObject(std::string what) { observe::ObjectCreated(this, std::move(what)); }
  virtual ~HostObject() { observe::ObjectDestroyed(this); }
  // Whether the object answers riid (IUnknown is always answered).
  virtual bool Answers(REFIID riid) const { return IsEqualIID(riid, InterfaceId<Interface>::value); }

 private:
  std::atomic<ULONG> refs_{1};
};

// Makes a host object, giving NULL when memory runs out (a COM method never
// lets an exception out).
template <class T, class... Args>
T* NewHostObject(Args&&... args) noexcept {
  try {
    return new T(std::forward<Args>(args)...);
  } catch (...) {
    return nullptr;
  }
}

// UTF-8 of a URI for logs and descriptions (unpaired surrogates become U+FFFD).
inline std::string Utf8(std::u16string_view text) { return detail::Utf16ToUtf8(text); }
// Hex text of an HRESULT: "0x80004005".
std::string HrText(HRESULT hr);

// Runs a COM method body, turning an escaping exception into E_OUTOFMEMORY.
template <class Body>
HRESULT Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

// Decimal text of a count for the event log, without allocating.
struct CountText {
  explicit CountText(ULONGLONG value) noexcept {
    length = static_cast<size_t>(std::to_chars(text, text + sizeof text, value).ptr - text);
  }
  operator std::string_view() const noexcept { return {text, length}; }
  char text[24];
  size_t length;
};

}  // namespace pipeline
