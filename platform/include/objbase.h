// COM runtime: apartments, object creation over a registry of classes, task
// memory, memory streams, GUIDs and file times.
#pragma once

#include "oleauto.h"

enum COINIT : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
  COINIT_DISABLE_OLE1DDE = 0x4,
};
enum CLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_ALL = 0x17,
};

PLATFORM_API HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
PLATFORM_API void CoUninitialize();
PLATFORM_API HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                                      LPVOID* ppv);
PLATFORM_API LPVOID CoTaskMemAlloc(SIZE_T cb);
PLATFORM_API LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
PLATFORM_API void CoTaskMemFree(LPVOID pv);
PLATFORM_API HRESULT CoFileTimeNow(FILETIME* lpFileTime);
PLATFORM_API HRESULT CoCreateGuid(GUID* pguid);
PLATFORM_API HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm);

// The stand-in's class registry: CoCreateInstance creates registered classes
// only. Each class is registered once by the platform code that implements it;
// tests may register fakes. Registering a CLSID again replaces its function
// and answers S_FALSE; a NULL function removes the class (S_FALSE when it was
// not registered). The function gets the interface asked of CoCreateInstance
// and must leave *ppv NULL when it fails.
using PlatformClassFactoryFn = HRESULT (*)(REFIID riid, void** ppv);
PLATFORM_API HRESULT PlatformRegisterClass(REFCLSID rclsid, PlatformClassFactoryFn create);
