// CComPtr and AtlComPtrAssign: interface pointers that release what they hold.
#pragma once

#include "unknwn.h"

#include <memory>
#include <utility>

// Assigns p to *pp, adding a reference to p before releasing the old pointer,
// and returns p (as ATL's AtlComPtrAssign).
inline IUnknown* AtlComPtrAssign(IUnknown** pp, IUnknown* p) {
  if (pp == nullptr) return nullptr;
  if (p != nullptr) p->AddRef();
  if (*pp != nullptr) (*pp)->Release();
  *pp = p;
  return p;
}

template <class T>
class CComPtr {
 public:
  CComPtr() noexcept = default;
  CComPtr(T* p) noexcept : p_(p) {  // NOLINT: implicit like ATL
    if (p_ != nullptr) p_->AddRef();
  }
  CComPtr(const CComPtr& other) noexcept : CComPtr(other.p_) {}
  CComPtr(CComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~CComPtr() { Release(); }

  CComPtr& operator=(T* p) noexcept {
    if (p != p_) {
      if (p != nullptr) p->AddRef();
      T* old = std::exchange(p_, p);
      if (old != nullptr) old->Release();
    }
    return *this;
  }
  CComPtr& operator=(const CComPtr& other) noexcept { return *this = other.p_; }
  CComPtr& operator=(CComPtr&& other) noexcept {
    if (this != std::addressof(other)) {  // operator& is the out-parameter address
      T* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      if (old != nullptr) old->Release();
    }
    return *this;
  }

  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  operator T*() const noexcept { return p_; }  // NOLINT: implicit like ATL
  // Address for an out parameter; the pointer must be empty.
  T** operator&() noexcept { return &p_; }
  T* Get() const noexcept { return p_; }

  void Release() noexcept {
    T* old = std::exchange(p_, nullptr);
    if (old != nullptr) old->Release();
  }
  // Takes ownership of p without adding a reference.
  void Attach(T* p) noexcept {
    T* old = std::exchange(p_, p);
    if (old != nullptr) old->Release();
  }
  // Gives up ownership without releasing.
  T* Detach() noexcept { return std::exchange(p_, nullptr); }
  HRESULT CopyTo(T** pp) const noexcept {
    if (pp == nullptr) return E_POINTER;
    *pp = p_;
    if (p_ != nullptr) p_->AddRef();
    return S_OK;
  }
  template <class Q>
  HRESULT QueryInterface(Q** pp) const noexcept {
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    if (p_ == nullptr) return E_POINTER;
    return p_->QueryInterface(InterfaceId<Q>::value, reinterpret_cast<void**>(pp));
  }

 private:
  T* p_ = nullptr;
};
