// CoCreateInstance over the stand-in's class registry.
#include <mutex>
#include <new>
#include <vector>

#include "objbase.h"

namespace {

struct RegisteredClass {
  CLSID clsid;
  PlatformClassFactoryFn create;
};

struct ClassRegistry {
  std::mutex lock;
  std::vector<RegisteredClass> classes;
};

// Never destroyed: libraries may create objects from their ELF destructors,
// which run after the process's static objects are gone.
ClassRegistry& Registry() {
  static ClassRegistry* registry = new ClassRegistry;
  return *registry;
}

PlatformClassFactoryFn FindClass(REFCLSID clsid) {
  ClassRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  for (const RegisteredClass& entry : registry.classes) {
    if (IsEqualCLSID(entry.clsid, clsid)) return entry.create;
  }
  return nullptr;
}

}  // namespace

HRESULT PlatformRegisterClass(REFCLSID rclsid, PlatformClassFactoryFn create) {
  try {
    ClassRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    for (auto it = registry.classes.begin(); it != registry.classes.end(); ++it) {
      if (!IsEqualCLSID(it->clsid, rclsid)) continue;
      if (create == nullptr) {
        registry.classes.erase(it);
      } else {
        it->create = create;
      }
      return S_FALSE;
    }
    if (create == nullptr) return S_FALSE;
    registry.classes.push_back({rclsid, create});
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// Windows requires the calling thread to have entered an apartment and
// answers CO_E_NOTINITIALIZED otherwise. The stand-in is lenient and creates
// the object on any thread: the classes it serves are free-threaded in-process
// objects, and a missed CoInitializeEx is caught by the apartment tests
// rather than here.
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  // Only in-process servers exist on this platform.
  if ((dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) == 0) return REGDB_E_CLASSNOTREG;
  PlatformClassFactoryFn create = FindClass(rclsid);
  if (create == nullptr) return REGDB_E_CLASSNOTREG;
  // None of the registered classes can be aggregated.
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  HRESULT hr = E_FAIL;
  try {
    hr = create(riid, ppv);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_FAIL;
  }
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}
