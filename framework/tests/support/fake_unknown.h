// The IUnknown of the framework tests' fakes: an interlocked count that
// starts at one for the creator, deletion at zero, and QueryInterface for
// IUnknown and `Interface`. A fake that answers more identifiers overrides
// QueryInterface.
#pragma once

#include <windows.h>

namespace fwtest {

template <class Interface>
class FakeUnknown : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, InterfaceId<Interface>::value)) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG Release() override {
    const LONG count = InterlockedDecrement(&refs_);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
  }
  LONG refs() const { return refs_; }

 protected:
  virtual ~FakeUnknown() = default;

 private:
  LONG volatile refs_ = 1;
};

}  // namespace fwtest
