// IUnknown and IClassFactory.
#pragma once

#include "winnt.h"

DEFINE_GUID_CONSTANT(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID_CONSTANT(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// Maps an interface type to its identifier, for smart pointers and helpers.
template <class T>
struct InterfaceId;
template <>
struct InterfaceId<IUnknown> {
  static constexpr const IID& value = IID_IUnknown;
};
#define DECLARE_INTERFACE_ID(iface, iid) \
  template <>                            \
  struct InterfaceId<iface> {            \
    static constexpr const IID& value = iid; \
  }
DECLARE_INTERFACE_ID(IClassFactory, IID_IClassFactory);
