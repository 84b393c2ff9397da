// CreateStreamOnHGlobal: a growable memory stream.
//
// The stand-in has no global-memory handles, so only the form that allocates
// its own memory (hGlobal NULL) exists. Clones share the stream's bytes and
// keep their own seek position; every access to the shared bytes is locked,
// so a stream and its clones may be used from several threads.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "objbase.h"
#include "ole32/stream_seek.h"

namespace {

// Streams over global memory are limited to 32-bit sizes.
constexpr ULONGLONG kMaxSize = 0xFFFFFFFFull;
// CopyTo moves data in pieces of this size.
constexpr ULONG kCopyChunk = 64 * 1024;

struct SharedBytes {
  std::mutex lock;
  std::vector<BYTE> data;
};

class MemoryStream final : public IStream {
 public:
  explicit MemoryStream(std::shared_ptr<SharedBytes> bytes, ULONGLONG position = 0)
      : bytes_(std::move(bytes)), position_(position) {}

  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    if (ppvObject == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISequentialStream) || IsEqualIID(riid, IID_IStream)) {
      *ppvObject = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // Reads what is left up to cb; reading at or past the end reads nothing and
  // still succeeds.
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead != nullptr) *pcbRead = 0;
    if (pv == nullptr) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> guard(bytes_->lock);
    const ULONG count = Available(cb);
    if (count != 0) std::memcpy(pv, bytes_->data.data() + position_, count);
    position_ += count;
    if (pcbRead != nullptr) *pcbRead = count;
    return S_OK;
  }

  // Writes at the position, growing the stream (a gap left by seeking past
  // the end reads as zeros).
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten != nullptr) *pcbWritten = 0;
    if (pv == nullptr) return STG_E_INVALIDPOINTER;
    if (cb == 0) return S_OK;
    std::lock_guard<std::mutex> guard(bytes_->lock);
    const ULONGLONG end = position_ + cb;
    if (end > kMaxSize) return STG_E_MEDIUMFULL;
    try {
      if (end > bytes_->data.size()) bytes_->data.resize(static_cast<size_t>(end));
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    std::memcpy(bytes_->data.data() + position_, pv, cb);
    position_ = end;
    if (pcbWritten != nullptr) *pcbWritten = cb;
    return S_OK;
  }

  // Positions before the start or beyond the 32-bit range fail with
  // STG_E_INVALIDFUNCTION and leave the position as it was; positions past
  // the end are allowed.
  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    std::lock_guard<std::mutex> guard(bytes_->lock);
    if (!SeekTarget(position_, bytes_->data.size(), dlibMove, dwOrigin, kMaxSize, &position_)) {
      return STG_E_INVALIDFUNCTION;
    }
    if (plibNewPosition != nullptr) plibNewPosition->QuadPart = position_;
    return S_OK;
  }

  // Changes the size without moving the position; new bytes are zero.
  HRESULT SetSize(ULARGE_INTEGER libNewSize) override {
    if (libNewSize.QuadPart > kMaxSize) return STG_E_INVALIDFUNCTION;
    std::lock_guard<std::mutex> guard(bytes_->lock);
    try {
      bytes_->data.resize(static_cast<size_t>(libNewSize.QuadPart));
    } catch (const std::bad_alloc&) {
      return STG_E_MEDIUMFULL;
    }
    return S_OK;
  }

  // Reads up to cb bytes from the position and writes them to pstm; this
  // stream advances by the bytes read. The lock is not held while the target
  // writes, so the target may be this stream or one of its clones.
  HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead != nullptr) pcbRead->QuadPart = 0;
    if (pcbWritten != nullptr) pcbWritten->QuadPart = 0;
    if (pstm == nullptr) return STG_E_INVALIDPOINTER;
    ULONGLONG totalRead = 0;
    ULONGLONG totalWritten = 0;
    HRESULT hr = S_OK;
    try {
      std::vector<BYTE> chunk;
      while (totalRead < cb.QuadPart) {
        const ULONG want = static_cast<ULONG>(std::min<ULONGLONG>(cb.QuadPart - totalRead, kCopyChunk));
        ULONG got = 0;
        {
          std::lock_guard<std::mutex> guard(bytes_->lock);
          got = Available(want);
          chunk.assign(bytes_->data.begin() + static_cast<std::ptrdiff_t>(position_),
                       bytes_->data.begin() + static_cast<std::ptrdiff_t>(position_ + got));
          position_ += got;
        }
        if (got == 0) break;
        totalRead += got;
        ULONG written = 0;
        hr = pstm->Write(chunk.data(), got, &written);
        totalWritten += written;
        if (FAILED(hr)) break;
        if (written < got) {
          hr = STG_E_MEDIUMFULL;
          break;
        }
      }
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
    if (pcbRead != nullptr) pcbRead->QuadPart = totalRead;
    if (pcbWritten != nullptr) pcbWritten->QuadPart = totalWritten;
    return hr;
  }

  // Memory streams are never transacted.
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  // Region locking is not supported, as for Windows' memory streams.
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  // The stream has no name: without STATFLAG_NONAME the caller gets an empty
  // name allocated with CoTaskMemAlloc, which it frees.
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
    if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
    *pstatstg = STATSTG{};
    if ((grfStatFlag & STATFLAG_NONAME) == 0) {
      auto* name = static_cast<LPOLESTR>(CoTaskMemAlloc(sizeof(OLECHAR)));
      if (name == nullptr) return E_OUTOFMEMORY;
      name[0] = u'\0';
      pstatstg->pwcsName = name;
    }
    pstatstg->type = STGTY_STREAM;
    pstatstg->grfMode = STGM_READWRITE;
    std::lock_guard<std::mutex> guard(bytes_->lock);
    pstatstg->cbSize.QuadPart = bytes_->data.size();
    return S_OK;
  }

  // A new stream over the same bytes, starting at this stream's position.
  HRESULT Clone(IStream** ppstm) override {
    if (ppstm == nullptr) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    ULONGLONG position = 0;
    {
      std::lock_guard<std::mutex> guard(bytes_->lock);
      position = position_;
    }
    auto* clone = new (std::nothrow) MemoryStream(bytes_, position);
    if (clone == nullptr) return E_OUTOFMEMORY;
    *ppstm = clone;
    return S_OK;
  }

 private:
  ~MemoryStream() = default;

  // Bytes readable from the position, at most want; the lock is held.
  ULONG Available(ULONG want) const {
    const ULONGLONG size = bytes_->data.size();
    if (position_ >= size) return 0;
    return static_cast<ULONG>(std::min<ULONGLONG>(size - position_, want));
  }

  std::atomic<ULONG> refs_{1};
  std::shared_ptr<SharedBytes> bytes_;
  ULONGLONG position_;  // guarded by bytes_->lock
};

}  // namespace

// hGlobal must be NULL: the stream allocates and owns its memory, so
// fDeleteOnRelease has no effect (the memory always goes with the last
// stream).
HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm) {
  if (ppstm == nullptr) return E_INVALIDARG;
  *ppstm = nullptr;
  if (hGlobal != nullptr) return E_INVALIDARG;
  try {
    *ppstm = new MemoryStream(std::make_shared<SharedBytes>());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}
