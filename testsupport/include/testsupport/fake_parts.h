// A resource part with a read stream whose behaviour a test sets: the size it
// reports, how much one read delivers, and where the content ends early.
#pragma once

#include <windows.h>
#include <atlcomcli.h>

#include <filterpipeline.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace testsupport {

struct FakeStreamSettings {
  std::string content;
  ULONGLONG reportedSize = ~0ull;  // what seeking to the end reports; the content size when ~0
  ULONG maxPerRead = ~0u;          // bytes one ReadBytes delivers at most
  size_t endsAt = ~size_t{0};      // reads deliver nothing from here on
  HRESULT endSeekFailure = S_OK;   // seeking to the end (measuring) fails with this when set
  int writingReads = 0;            // reads at the end that find no end of file yet (the part is being written)
};

class FakeReadStream final : public IPrintReadStream {
 public:
  explicit FakeReadStream(FakeStreamSettings settings) : s_(std::move(settings)) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPrintReadStream)) {
      *object = static_cast<IPrintReadStream*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG count = --references_;
    if (count == 0) delete this;
    return count;
  }
  HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* position) override {
    if (origin == STREAM_SEEK_END && FAILED(s_.endSeekFailure)) return s_.endSeekFailure;
    const ULONGLONG size = s_.reportedSize == ~0ull ? s_.content.size() : s_.reportedSize;
    const LONGLONG base = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(position_)
                                                                                      : static_cast<LONGLONG>(size);
    if (base + move < 0) return STG_E_INVALIDFUNCTION;
    position_ = static_cast<ULONGLONG>(base + move);
    if (position != nullptr) *position = position_;
    return S_OK;
  }
  HRESULT ReadBytes(void* buffer, ULONG requested, ULONG* read, BOOL* endOfFile) override {
    ++reads;
    const size_t end = std::min(s_.content.size(), s_.endsAt);
    const size_t available = position_ < end ? end - position_ : 0;
    const size_t count = std::min<size_t>({requested, s_.maxPerRead, available});
    std::memcpy(buffer, s_.content.data() + position_, count);
    position_ += count;
    *read = static_cast<ULONG>(count);
    bool atEnd = position_ >= end;
    if (atEnd && count == 0 && s_.writingReads > 0) {
      --s_.writingReads;
      atEnd = false;
    }
    if (endOfFile != nullptr) *endOfFile = atEnd;
    return S_OK;
  }
  int reads = 0;

 private:
  ~FakeReadStream() = default;
  FakeStreamSettings s_;
  ULONGLONG position_ = 0;
  std::atomic<ULONG> references_{1};
};

// A font, colour-profile or image part over a FakeReadStream; it answers the
// interface of its kind and IPartBase.
template <class Kind>
class FakeResourcePart : public Kind {
 public:
  FakeResourcePart(std::u16string uri, FakeStreamSettings settings) : uri_(std::move(uri)), s_(std::move(settings)) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPartBase) ||
        IsEqualIID(riid, InterfaceId<Kind>::value)) {
      *object = static_cast<Kind*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG count = --references_;
    if (count == 0) delete this;
    return count;
  }
  HRESULT GetUri(BSTR* uri) override {
    *uri = SysAllocString(uri_.c_str());
    return *uri == nullptr ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT GetStream(IPrintReadStream** stream) override {
    *stream = new FakeReadStream(s_);
    return S_OK;
  }
  HRESULT GetPartCompression(EXpsCompressionOptions* compression) override {
    *compression = Compression_NotCompressed;
    return S_OK;
  }
  HRESULT SetPartCompression(EXpsCompressionOptions) override { return E_NOTIMPL; }

 protected:
  virtual ~FakeResourcePart() = default;

 private:
  std::u16string uri_;
  FakeStreamSettings s_;
  std::atomic<ULONG> references_{1};
};

class FakeFontPart final : public FakeResourcePart<IPartFont> {
 public:
  using FakeResourcePart::FakeResourcePart;
  HRESULT GetFontProperties(BSTR*, EXpsFontOptions*) override { return E_NOTIMPL; }
  HRESULT SetFontContent(BSTR) override { return E_NOTIMPL; }
  HRESULT SetFontOptions(EXpsFontOptions) override { return E_NOTIMPL; }
};

class FakeImagePart final : public FakeResourcePart<IPartImage> {
 public:
  using FakeResourcePart::FakeResourcePart;
  HRESULT GetImageProperties(BSTR*) override { return E_NOTIMPL; }
  HRESULT SetImageContent(BSTR) override { return E_NOTIMPL; }
};

// Attaches a part to a page (the page takes its own reference).
inline HRESULT AttachPart(IUnknown* page, IUnknown* part) {
  CComPtr<IFixedPage> fixedPage;
  HRESULT hr = page->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&fixedPage));
  if (SUCCEEDED(hr)) hr = fixedPage->SetPagePart(part);
  return hr;
}

}  // namespace testsupport
