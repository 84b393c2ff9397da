// IStream and ISequentialStream views of a pipeline read stream.
#include "fw/stream_adapters.h"

#include <new>

#include <objbase.h>

#include "fw/exception.h"

namespace {

constexpr WCHAR kStreamName[] = u"PrintReadStream";
constexpr DWORD kReadDenyWrite = 0x20;  // STGM_READ | STGM_SHARE_DENY_WRITE
constexpr DWORD kLockWrite = 1;         // LOCK_WRITE

// Reads through the pipeline stream and never reports more than was asked,
// whatever the stream says; the end-of-file flag is not passed on.
HRESULT ReadClamped(IPrintReadStream* stream, void* buffer, ULONG count, ULONG* read) {
  ULONG got = 0;
  BOOL endOfFile = FALSE;
  const HRESULT hr = stream->ReadBytes(buffer, count, &got, &endOfFile);
  *read = got > count ? count : got;
  return hr;
}

}  // namespace

// ---------------------------------------------------------------------------
// CReadStreamAdapter

CReadStreamAdapter::CReadStreamAdapter(IPrintReadStream* stream) : CRefCountedInterface<IStream>(IID_IStream) {
  if (stream == nullptr) throw CXDException(E_POINTER);
  stream_ = stream;
  ThrowIfFailed(CoFileTimeNow(&modifiedTime_));
  ThrowIfFailed(CoFileTimeNow(&createdTime_));
  ThrowIfFailed(CoFileTimeNow(&accessedTime_));
}

HRESULT CReadStreamAdapter::Create(IPrintReadStream* stream, IStream** adapter) noexcept {
  if (adapter == nullptr) return E_POINTER;
  *adapter = nullptr;
  return HResultFromBody([&]() -> HRESULT {
    *adapter = new CReadStreamAdapter(stream);
    return S_OK;
  });
}

HRESULT CReadStreamAdapter::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (pv == nullptr || pcbRead == nullptr) return E_POINTER;
  *pcbRead = 0;
  const HRESULT timed = CoFileTimeNow(&accessedTime_);
  if (FAILED(timed)) return timed;
  if (cb == 0) return S_OK;
  return ReadClamped(stream_, pv, cb, pcbRead);
}

HRESULT CReadStreamAdapter::Write(const void*, ULONG, ULONG*) { return E_NOTIMPL; }

HRESULT CReadStreamAdapter::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) {
  ULONGLONG position = 0;
  const HRESULT hr = stream_->Seek(dlibMove.QuadPart, dwOrigin, &position);
  if (SUCCEEDED(hr) && plibNewPosition != nullptr) plibNewPosition->QuadPart = position;
  return hr;
}

HRESULT CReadStreamAdapter::SetSize(ULARGE_INTEGER) { return E_NOTIMPL; }

HRESULT CReadStreamAdapter::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) {
  return E_NOTIMPL;
}

HRESULT CReadStreamAdapter::Commit(DWORD) { return E_NOTIMPL; }

HRESULT CReadStreamAdapter::Revert() { return E_NOTIMPL; }

HRESULT CReadStreamAdapter::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }

HRESULT CReadStreamAdapter::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }

HRESULT CReadStreamAdapter::Stat(STATSTG* pstatstg, DWORD grfStatFlag) {
  if (pstatstg == nullptr) return E_POINTER;
  *pstatstg = STATSTG{};  // nothing half-filled for the caller to free

  if (cachedSize_ != 0) {
    pstatstg->cbSize.QuadPart = cachedSize_;
  } else {
    // Measure by seeking to the end and back; a size of 0 is measured again
    // next time.
    ULONGLONG position = 0;
    HRESULT hr = stream_->Seek(0, STREAM_SEEK_CUR, &position);
    if (FAILED(hr)) return hr;
    ULONGLONG size = 0;
    hr = stream_->Seek(0, STREAM_SEEK_END, &size);
    if (FAILED(hr)) return hr;
    pstatstg->cbSize.QuadPart = size;
    ULONGLONG restored = 0;
    hr = stream_->Seek(static_cast<LONGLONG>(position), STREAM_SEEK_SET, &restored);
    if (FAILED(hr)) return hr;
    cachedSize_ = size;
  }

  HRESULT result = S_OK;
  if (grfStatFlag == STATFLAG_DEFAULT) {
    auto* name = static_cast<WCHAR*>(CoTaskMemAlloc(sizeof(kStreamName)));
    if (name == nullptr) {
      result = E_OUTOFMEMORY;  // the other members are still filled in
    } else {
      std::char_traits<WCHAR>::copy(name, kStreamName, sizeof(kStreamName) / sizeof(WCHAR));
      pstatstg->pwcsName = name;
    }
  }
  pstatstg->type = STGTY_STREAM;
  pstatstg->mtime = modifiedTime_;
  pstatstg->ctime = createdTime_;
  pstatstg->atime = accessedTime_;
  pstatstg->grfMode = kReadDenyWrite;
  pstatstg->grfLocksSupported = kLockWrite;
  pstatstg->clsid = CLSID{};
  pstatstg->grfStateBits = 0;
  return result;
}

HRESULT CReadStreamAdapter::Clone(IStream** ppstm) {
  if (ppstm != nullptr) *ppstm = nullptr;
  return E_NOTIMPL;
}

// ---------------------------------------------------------------------------
// CSequentialReadStream

CSequentialReadStream::CSequentialReadStream(IPrintReadStream* stream) : stream_(stream) {}

HRESULT CSequentialReadStream::Create(IPrintReadStream* stream, ISequentialStream** adapter) noexcept {
  if (adapter == nullptr) return E_POINTER;
  *adapter = nullptr;
  if (stream == nullptr) return E_POINTER;
  auto* created = new (std::nothrow) CSequentialReadStream(stream);
  if (created == nullptr) return E_OUTOFMEMORY;
  *adapter = created;
  return S_OK;
}

HRESULT CSequentialReadStream::QueryInterface(REFIID riid, void** ppvObject) {
  if (ppvObject == nullptr) return E_POINTER;
  *ppvObject = nullptr;
  if (IsEqualIID(riid, IID_ISequentialStream) || IsEqualIID(riid, IID_IUnknown)) {
    *ppvObject = static_cast<ISequentialStream*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CSequentialReadStream::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount_)); }

ULONG CSequentialReadStream::Release() {
  const LONG count = InterlockedDecrement(&refCount_);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

HRESULT CSequentialReadStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  ULONG read = 0;
  HRESULT hr = E_POINTER;
  if (stream_ != nullptr && (pv != nullptr || cb == 0)) hr = ReadClamped(stream_, pv, cb, &read);
  if (pcbRead != nullptr) *pcbRead = read;
  return hr;
}

HRESULT CSequentialReadStream::Write(const void*, ULONG, ULONG* pcbWritten) {
  if (pcbWritten != nullptr) *pcbWritten = 0;
  return E_NOTIMPL;
}

// ---------------------------------------------------------------------------
// ParseFixedPage

HRESULT ParseReadStream(IPrintReadStream* stream, ISAXContentHandler* handler, ISAXXMLReader* kept) noexcept {
  if (stream == nullptr || handler == nullptr) return E_POINTER;
  CComPtr<ISAXXMLReader> reader = kept;
  HRESULT hr = S_OK;
  if (reader == nullptr) {
    hr = CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, IID_ISAXXMLReader,
                          reinterpret_cast<void**>(&reader));
    if (FAILED(hr)) return hr;
    if (reader == nullptr) return E_FAIL;
  }
  hr = reader->putContentHandler(handler);
  if (FAILED(hr)) return hr;
  CComPtr<ISequentialStream> source;
  hr = CSequentialReadStream::Create(stream, &source);
  if (SUCCEEDED(hr)) {
    VARIANT input;
    VariantInit(&input);
    input.vt = VT_UNKNOWN;
    input.punkVal = source;
    hr = reader->parse(input);
  }
  reader->putContentHandler(nullptr);
  return hr;
}

HRESULT ParseReadStream(IPrintReadStream* stream, ISAXContentHandler* handler) noexcept {
  return ParseReadStream(stream, handler, nullptr);
}

HRESULT ParseFixedPage(IFixedPage* page, ISAXContentHandler* handler, ISAXXMLReader* reader) noexcept {
  if (page == nullptr || handler == nullptr) return E_POINTER;
  CComPtr<IPrintReadStream> readStream;
  HRESULT hr = page->GetStream(&readStream);
  if (FAILED(hr)) return hr;
  return ParseReadStream(readStream, handler, reader);
}

HRESULT ParseFixedPage(IFixedPage* page, ISAXContentHandler* handler) noexcept {
  return ParseFixedPage(page, handler, nullptr);
}
