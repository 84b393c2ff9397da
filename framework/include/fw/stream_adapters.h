// Views of a pipeline read stream as COM streams, so MSXML can read what the
// pipeline hands a filter: CReadStreamAdapter, a read-only IStream (for
// loading a ticket into the DOM), and CSequentialReadStream, an
// ISequentialStream (for the SAX reader and for the DOM's loads of part
// tickets). Both hold a reference to the read stream until their last
// Release.
#pragma once

#include <windows.h>
#include <atlcomcli.h>

#include <filterpipeline.h>
#include <msxml6.h>

#include "fw/ref_counted.h"

class CReadStreamAdapter : public CRefCountedInterface<IStream> {
 public:
  // Keeps the stream and stamps the creation, modification and access times.
  // Throws CXDException: E_POINTER for a NULL stream, the failure of
  // CoFileTimeNow.
  explicit CReadStreamAdapter(IPrintReadStream* stream);

  // Builds an adapter holding one reference for the caller; its failures,
  // E_OUTOFMEMORY for the allocation included, are returned.
  static HRESULT Create(IPrintReadStream* stream, IStream** adapter) noexcept;

  // E_POINTER for a NULL buffer or count read; a count of 0 reads nothing and
  // reports 0 bytes. Updates the access time.
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
  HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  HRESULT SetSize(ULARGE_INTEGER libNewSize) override;
  HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
  HRESULT Commit(DWORD grfCommitFlags) override;
  HRESULT Revert() override;
  HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  // The size is measured by seeking (the position is restored) until a
  // non-zero size has been found once, then taken from the cache. The name
  // "PrintReadStream" is given unless STATFLAG_NONAME or STATFLAG_NOOPEN.
  HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) override;
  HRESULT Clone(IStream** ppstm) override;

 private:
  ~CReadStreamAdapter() override = default;

  CComPtr<IPrintReadStream> stream_;
  ULONGLONG cachedSize_ = 0;  // 0: not known yet
  FILETIME modifiedTime_{};
  FILETIME createdTime_{};
  FILETIME accessedTime_{};
};

class CSequentialReadStream : public ISequentialStream {
 public:
  // Count 1; the stream is kept with AddRef. A NULL stream reads as failing
  // with E_POINTER.
  explicit CSequentialReadStream(IPrintReadStream* stream);

  // Builds one holding one reference for the caller; E_OUTOFMEMORY when it
  // cannot be allocated.
  static HRESULT Create(IPrintReadStream* stream, ISequentialStream** adapter) noexcept;

  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;

  CSequentialReadStream(const CSequentialReadStream&) = delete;
  CSequentialReadStream& operator=(const CSequentialReadStream&) = delete;

 private:
  virtual ~CSequentialReadStream() = default;

  LONG volatile refCount_ = 1;
  CComPtr<IPrintReadStream> stream_;
};

// Parses the fixed page's markup with a new SAX reader into the handler. The
// reader has let go of the handler when this returns, so the caller may
// flush or destroy the handler. E_POINTER for a NULL argument; else the
// failure of the reader's creation, of the page's stream or of the parse.
HRESULT ParseFixedPage(IFixedPage* page, ISAXContentHandler* handler) noexcept;

// The same for any part's read stream (a remote resource dictionary, say).
HRESULT ParseReadStream(IPrintReadStream* stream, ISAXContentHandler* handler) noexcept;

// The same with a reader the caller keeps from page to page (a reader keeps
// the names its parses met, so the next page's are not converted again); a
// new reader when NULL.
HRESULT ParseFixedPage(IFixedPage* page, ISAXContentHandler* handler, ISAXXMLReader* reader) noexcept;
HRESULT ParseReadStream(IPrintReadStream* stream, ISAXContentHandler* handler, ISAXXMLReader* reader) noexcept;
