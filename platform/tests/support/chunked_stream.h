// A stream for the XML readers' tests: an object on the test's stack that
// answers ISequentialStream only, hands out its bytes a few at a time and
// can fail the read after the last byte; refs() shows what the reader left
// referenced.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

// Hands out its bytes `chunk` at a time, or fails the read after the last
// byte with `failure`.
class ChunkedStream final : public ISequentialStream {
 public:
  ChunkedStream(std::string bytes, ULONG chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  HRESULT failure = S_OK;  // returned once the bytes are used up

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_ISequentialStream)) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<ISequentialStream*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    *pcbRead = 0;
    if (position_ == bytes_.size() && FAILED(failure)) return failure;
    std::size_t count = std::min<std::size_t>({cb, chunk_, bytes_.size() - position_});
    std::memcpy(pv, bytes_.data() + position_, count);
    position_ += count;
    *pcbRead = static_cast<ULONG>(count);
    return S_OK;
  }
  HRESULT Write(const void*, ULONG, ULONG*) override {
    ADD_FAILURE() << "unexpected Write";
    return E_NOTIMPL;
  }
  ULONG refs() const { return refs_; }

 private:
  std::string bytes_;
  ULONG chunk_;
  std::size_t position_ = 0;
  std::atomic<ULONG> refs_{1};
};
