// CRefCountedInterface: the IUnknown of the framework's COM objects. The
// object derives from one interface and answers QueryInterface for IUnknown
// and for exactly one further identifier, held as data so one template serves
// any interface.
#pragma once

#include <windows.h>

template <class Interface>
class CRefCountedInterface : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, answeredIid_)) {
      *ppvObject = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
  }

  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refCount_)); }

  ULONG Release() override {
    const LONG count = InterlockedDecrement(&refCount_);
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
  }

  virtual ~CRefCountedInterface() = default;

  CRefCountedInterface(const CRefCountedInterface&) = delete;
  CRefCountedInterface& operator=(const CRefCountedInterface&) = delete;

 protected:
  // The creator holds the first reference.
  explicit CRefCountedInterface(REFIID answeredIid) : answeredIid_(answeredIid) {}

  // The current count, for tests and diagnostics only.
  LONG RefCountForTesting() const { return refCount_; }

 private:
  LONG volatile refCount_ = 1;
  IID answeredIid_;
};
