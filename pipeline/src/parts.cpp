// The host's part objects, their read and write streams and the resource
// iterator of a page.
#include <pipeline/parts.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "content.h"
#include "host_object.h"

namespace pipeline {
namespace {

// The part whose stream the calling thread opened last, and that stream while
// it is open (compared, never called).
thread_local std::string openedOnThisThread;
// Set by GetStream to the stream it made, and cleared by a stream's destructor only while it is
// still the one noted, so a later stream opened on the same thread replaces the earlier one here.
thread_local const void* openStreamOfThread = nullptr;

// The part a failure came from. A parser that fails leaves its reason as the
// thread's error information, and the stream it was reading is let go right
// after; streams a callback opened while the part was parsed (a font the
// converter fetched) went before. So the first stream released on the thread
// after new error information appeared names the part the reason is about.
struct FailedRead {
  IErrorInfo* info = nullptr;  // one reference held; compared, never called
  std::string part;
  ~FailedRead() { Clear(); }
  void Clear() {
    if (info != nullptr) info->Release();
    info = nullptr;
    part.clear();
  }
};
// Thread-local, so each thread keeps its own note, and the held reference is released when the
// thread's copy is destroyed.
thread_local FailedRead failedRead;

// Notes `part` when the thread's error information is not the one noted
// last; the information itself stays as it was.
void NoteStreamReleased(const std::string& part) noexcept {
  IErrorInfo* info = nullptr;
  // GetErrorInfo takes the information off the thread, so it is put back at once. With no
  // information pending, nothing is noted.
  if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return;
  SetErrorInfo(0, info);  // put back; `info` keeps the reference GetErrorInfo gave
  // Only the first release after new information appears is noted. Later releases while the same
  // object is still pending keep the earlier part, and the extra reference is dropped here.
  if (info == failedRead.info) {
    info->Release();
    return;
  }
  // The name is copied before the old note is cleared. If the copy throws, the previous note stays
  // as it was and the reference taken above is given back.
  try {
    std::string copy = part;
    failedRead.Clear();
    failedRead.info = info;
    failedRead.part = std::move(copy);
  } catch (...) {
    info->Release();
  }
}

// The interface each kind answers besides IUnknown (and IPartBase for every
// kind but the XPS document).
const IID& KindIid(PartKind kind) {
  // A kind with no interface of its own (Unknown) falls through to IID_IPartBase.
  switch (kind) {
    case PartKind::XpsDocument: return IID_IXpsDocument;
    case PartKind::FixedDocumentSequence: return IID_IFixedDocumentSequence;
    case PartKind::FixedDocument: return IID_IFixedDocument;
    case PartKind::FixedPage: return IID_IFixedPage;
    case PartKind::Font: return IID_IPartFont;
    case PartKind::Image: return IID_IPartImage;
    case PartKind::ColorProfile: return IID_IPartColorProfile;
    case PartKind::ResourceDictionary: return IID_IPartResourceDictionary;
    case PartKind::PrintTicket: return IID_IPartPrintTicket;
    case PartKind::Thumbnail: return IID_IPartThumbnail;
    case PartKind::Unknown: break;
  }
  return IID_IPartBase;
}

// Returns -1 for anything that is not a hex digit, which makes ResourceKey keep a malformed escape
// such as "%G1" as literal text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key page resources are found by. Part names compare without regard to
// ASCII case, and a name written as an IRI (with the characters themselves)
// is the same name as its percent-encoded form: the key is the UTF-8 of the
// name with every %XX escape decoded (but an escaped '/', which is no
// separator) and ASCII letters folded.
std::string ResourceKey(std::u16string_view uri) {
  const std::string utf8 = Utf8(uri);
  std::string key;
  key.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    char c = utf8[i];
    // An escape needs both digits inside the string, so a '%' in either of the last two positions
    // is kept as it is.
    if (c == '%' && i + 2 < utf8.size()) {
      const int high = HexValue(utf8[i + 1]);
      const int low = HexValue(utf8[i + 2]);
      // Example: "/Res/%41b.TTF" becomes "/res/ab.ttf", while "%2F" stays as the three characters
      // "%2f", so an escaped slash never merges two segments.
      if (high >= 0 && low >= 0 && (high << 4 | low) != '/') {
        c = static_cast<char>(high << 4 | low);
        i += 2;
      }
    }
    // Only 'A' to 'Z' are folded. Bytes of multi-byte UTF-8 characters pass through unchanged.
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  return key;
}

// An absolute part name for `uri` as written in the markup of the page named
// `base`: absolute names stay, relative ones are resolved against the page's
// folder, with "." and ".." segments removed.
std::u16string ResolveUri(std::u16string_view base, std::u16string_view uri) {
  std::u16string joined;
  // A leading '/' marks an absolute name, which is normalised without regard to `base`.
  if (!uri.empty() && uri[0] == u'/') {
    joined = uri;
  } else {
    const size_t slash = base.rfind(u'/');
    // Keeps `base` up to and including its last '/'. A base with no slash gives an empty folder,
    // which becomes the root.
    joined = std::u16string(base.substr(0, slash == std::u16string_view::npos ? 0 : slash + 1));
    if (joined.empty()) joined = u"/";
    joined += uri;
  }
  std::vector<std::u16string> segments;
  // Starts after the leading '/'. Empty segments from "//" or a trailing '/' are dropped along
  // with ".".
  size_t start = 1;
  while (start <= joined.size()) {
    size_t end = joined.find(u'/', start);
    if (end == std::u16string::npos) end = joined.size();
    std::u16string segment = joined.substr(start, end - start);
    // A ".." at the root has nothing to remove and is ignored. Example: base
    // "/Docs/1/Pages/1.fpage" with uri "../Res/f.odttf" joins to "/Docs/1/Pages/../Res/f.odttf"
    // and resolves to "/Docs/1/Res/f.odttf".
    if (segment == u"..") {
      if (!segments.empty()) segments.pop_back();
    } else if (segment != u"." && !segment.empty()) {
      segments.push_back(std::move(segment));
    }
    start = end + 1;
  }
  std::u16string resolved;
  for (const std::u16string& segment : segments) resolved += u"/" + segment;
  // A name with no segments left, such as "/.." or "", resolves to "/".
  return resolved.empty() ? u"/" : resolved;
}

// Built from the explicit length, so embedded null characters are kept. A null result means
// allocation failed, and callers turn that into E_OUTOFMEMORY.
BSTR AllocBstr(std::u16string_view text) { return SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

class PartCore;

// IPrintReadStream over one reader of a part's content. A stream opened while
// the part is still being written (a new part whose write stream is open and
// that has had no content yet) reports no end of file at the end of what it
// has: more may come. It takes the part's content as soon as the writer
// closes, so a reader that waits sees the whole part.
class ReadStream final : public HostObject<IPrintReadStream> {
 public:
  // `core` and `part` are null for a stream over settled content. When they are given, `part`
  // holds a reference so that `core` stays valid while Follow reads it.
  ReadStream(std::string source, ContentPtr content, std::unique_ptr<ContentReader> reader, PartCore* core,
             IUnknown* part)
      : HostObject("ReadStream " + source), source_(std::move(source)), content_(std::move(content)),
        reader_(std::move(reader)), core_(core), part_(part) {}
  // Clears the thread's open-stream note only if it still names this stream, then lets
  // NoteStreamReleased attribute any pending failure to this stream's part.
  ~ReadStream() override {
    if (openStreamOfThread == this) openStreamOfThread = nullptr;
    NoteStreamReleased(source_);
  }

  HRESULT Seek(LONGLONG dlibMove, DWORD dwOrigin, ULONGLONG* plibNewPosition) override {
    std::lock_guard guard(lock_);
    // The output position is zeroed first, so a failing Follow leaves a defined value.
    if (plibNewPosition != nullptr) *plibNewPosition = 0;
    HRESULT hr = Follow();
    if (FAILED(hr)) return hr;
    return reader_->Seek(dlibMove, dwOrigin, plibNewPosition);
  }

  HRESULT ReadBytes(void* pvBuffer, ULONG cbRequested, ULONG* pcbRead, BOOL* pbEndOfFile) override {
    if (pcbRead != nullptr) *pcbRead = 0;
    if (pbEndOfFile != nullptr) *pbEndOfFile = FALSE;
    // The injected-fault check runs before the argument checks and before the lock, so a fault is
    // reported even for null arguments.
    HRESULT hr = observe::CheckFault(source_, "ReadBytes");
    if (FAILED(hr)) return hr;
    if (pvBuffer == nullptr && cbRequested != 0) return E_POINTER;
    std::lock_guard guard(lock_);
    hr = Follow();
    ULONG total = 0;
    // Keeps reading until the request is filled, the reader returns nothing, or it fails. Bytes
    // already copied before a failure are not reported, because the counts are only written on
    // success.
    while (SUCCEEDED(hr) && total < cbRequested) {
      ULONG read = 0;
      hr = reader_->Read(static_cast<char*>(pvBuffer) + total, cbRequested - total, &read);
      if (FAILED(hr) || read == 0) break;
      total += read;
    }
    if (SUCCEEDED(hr)) {
      // A short read means end of file. A full read also reports end when the position has reached
      // a known size. For example, reading 10 bytes of a 10-byte part gives end TRUE at once
      // rather than on the next call.
      bool end = total < cbRequested;
      const std::optional<ULONGLONG> size = content_->Size();
      ULONGLONG position = 0;
      if (!end && size && SUCCEEDED(reader_->Seek(0, STREAM_SEEK_CUR, &position))) end = position >= *size;
      // A part still being written never reports end of file, because the writer may still add
      // bytes.
      if (writing_) end = false;
      if (pcbRead != nullptr) *pcbRead = total;
      if (pbEndOfFile != nullptr) *pbEndOfFile = end ? TRUE : FALSE;
    }
    // Recorded on every path past the argument checks, failures included, with the number of bytes
    // actually read.
    observe::Record(source_, "ReadBytes", CountText(total), hr);
    return hr;
  }

 private:
  // While the part is being written: takes its content once the writer has
  // closed, at the position this stream had reached.
  HRESULT Follow();

  std::mutex lock_;
  const std::string source_;
  ContentPtr content_;
  std::unique_ptr<ContentReader> reader_;
  PartCore* const core_;     // the part being written; NULL when the content is settled
  CComPtr<IUnknown> part_;   // keeps that part alive while the stream follows it
  // Initialised from core_, which is declared before it and so is already set.
  bool writing_ = core_ != nullptr;  // until Follow finds the part's content settled
};

// Without `core`, the stream reads only the content passed in, even if the part gets new content
// later. On failure *stream is left untouched.
HRESULT NewReadStream(const std::string& source, ContentPtr content, IPrintReadStream** stream,
                      PartCore* core = nullptr, IUnknown* part = nullptr) {
  std::unique_ptr<ContentReader> reader;
  HRESULT hr = content->OpenReader(&reader);
  if (FAILED(hr)) return hr;
  ReadStream* object = NewHostObject<ReadStream>(source, std::move(content), std::move(reader), core, part);
  if (object == nullptr) return E_OUTOFMEMORY;
  *stream = object;
  return S_OK;
}

// A part's write stream: the bytes replace the part's content at Close.
class WriteStream final : public HostObject<IPrintWriteStream> {
 public:
  // Counts itself as an open writer of the part from construction until Close or destruction,
  // whichever comes first.
  WriteStream(std::string source, IUnknown* part, PartCore* core);
  ~WriteStream() override;

  HRESULT WriteBytes(const void* pvBuffer, ULONG cbBuffer, ULONG* pcbWritten) override;
  void Close() override;

 private:
  std::mutex lock_;
  const std::string source_;
  CComPtr<IUnknown> part_;  // keeps the part alive until the stream goes
  PartCore* const core_;
  ContentBuffer buffer_;
  bool closed_ = false;
};

// The state and behaviour every part kind shares.
class PartCore : public PipelinePart {
 public:
  // hasContent_ is declared before content_, so it tests the argument before the argument is moved
  // into content_. Null content becomes empty in-memory content, so content_ is never null.
  PartCore(PartKind kind, std::u16string uri, ContentPtr content, std::u16string contentType)
      : kind_(kind), uri_(std::move(uri)), source_(Utf8(uri_)), contentType_(std::move(contentType)),
        hasContent_(content != nullptr), content_(content ? std::move(content) : MemoryContent({})) {}
  virtual ~PartCore() = default;

  PartKind Kind() const override { return kind_; }
  std::u16string Uri() const override { return uri_; }
  std::u16string ContentType() const override {
    std::lock_guard guard(lock_);
    return contentType_;
  }
  void SetContentType(std::u16string contentType) override {
    std::lock_guard guard(lock_);
    contentType_ = std::move(contentType);
  }
  ContentPtr Content() const override {
    std::lock_guard guard(lock_);
    return content_;
  }
  // Marks the content as settled even when `content` is null, so readers stop following the part
  // from then on.
  void SetContent(ContentPtr content) override {
    std::lock_guard guard(lock_);
    content_ = content ? std::move(content) : MemoryContent({});
    hasContent_ = true;
  }

  // A part made without content is being written while a write stream of it
  // is open and none has closed: its data is not whole yet.
  void ContentState(ContentPtr* content, bool* writing) const {
    std::lock_guard guard(lock_);
    *content = content_;
    *writing = !hasContent_ && writers_ > 0;
  }
  // Paired one-to-one with WriterEnded by each write stream. ContentState reports "being written"
  // only while this count is positive and no content has been set.
  void WriterOpened() {
    std::lock_guard guard(lock_);
    ++writers_;
  }
  void WriterEnded() {
    std::lock_guard guard(lock_);
    --writers_;
  }
  EXpsCompressionOptions Compression() const override {
    std::lock_guard guard(lock_);
    return compression_;
  }
  EXpsFontOptions FontOptions() const override {
    std::lock_guard guard(lock_);
    return fontOptions_;
  }
  CComPtr<IPartPrintTicket> PrintTicket() const override {
    std::lock_guard guard(lock_);
    return ticket_;
  }
  std::vector<PageResource> Resources() const override {
    std::lock_guard guard(lock_);
    return resources_;
  }
  CComPtr<IPartThumbnail> Thumbnail() const override {
    std::lock_guard guard(lock_);
    return thumbnail_;
  }

 protected:
  const std::string& Source() const { return source_; }

  // Returns E_OUTOFMEMORY when the copy cannot be allocated.
  HRESULT DoGetUri(BSTR* uri) {
    if (uri == nullptr) return E_POINTER;
    *uri = AllocBstr(uri_);
    return *uri != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  // The output is nulled before the fault and pointer checks, so every failure leaves it null when
  // it can be written.
  HRESULT DoGetStream(IPrintReadStream** stream) {
    if (stream != nullptr) *stream = nullptr;
    HRESULT hr = observe::CheckFault(source_, "GetStream");
    if (FAILED(hr)) return hr;
    if (stream == nullptr) return E_POINTER;
    hr = Guarded([&] {
      // The part is noted as opened on this thread before the stream is made, so the note stands
      // even if making the stream fails.
      openedOnThisThread = source_;
      // A stream of a part still being written follows the part until its
      // writer closes; any other keeps the content it starts with.
      ContentPtr content;
      bool writing = false;
      ContentState(&content, &writing);
      // The part's own IUnknown is passed so that the following stream holds a reference to the
      // part it reads through `this`.
      const HRESULT made = writing ? NewReadStream(source_, std::move(content), stream, this, Unknown())
                                   : NewReadStream(source_, std::move(content), stream);
      // Noted so that PartOfFailure can name this part while the stream is still open.
      if (SUCCEEDED(made)) openStreamOfThread = static_cast<ReadStream*>(*stream);
      return made;
    });
    observe::Record(source_, "GetStream", {}, hr);
    return hr;
  }

  HRESULT DoGetCompression(EXpsCompressionOptions* compression) {
    if (compression == nullptr) return E_POINTER;
    *compression = Compression();
    return S_OK;
  }

  HRESULT DoSetCompression(EXpsCompressionOptions compression) {
    // Refuses any value outside the range from Compression_NotCompressed to Compression_Fast and
    // leaves the stored option unchanged.
    if (compression < Compression_NotCompressed || compression > Compression_Fast) return E_INVALIDARG;
    std::lock_guard guard(lock_);
    compression_ = compression;
    return S_OK;
  }

  HRESULT DoGetPrintTicket(IPartPrintTicket** ticket) {
    if (ticket != nullptr) *ticket = nullptr;
    HRESULT hr = observe::CheckFault(source_, "GetPrintTicket");
    if (FAILED(hr)) return hr;
    if (ticket == nullptr) return E_POINTER;
    CComPtr<IPartPrintTicket> own = PrintTicket();
    // CopyTo hands the caller its own reference. A part with no ticket set reports
    // HRESULT_ERROR_NOT_FOUND.
    hr = own ? own.CopyTo(ticket) : HRESULT_ERROR_NOT_FOUND;
    observe::Record(source_, "GetPrintTicket", {}, hr);
    return hr;
  }

  // A null ticket is refused, so once a ticket is set it can be replaced but not cleared through
  // this call.
  HRESULT DoSetPrintTicket(IPartPrintTicket* ticket) {
    if (ticket == nullptr) return E_POINTER;
    {
      std::lock_guard guard(lock_);
      ticket_ = ticket;
    }
    observe::Record(source_, "SetPrintTicket", {}, S_OK);
    return S_OK;
  }

  HRESULT DoGetContentType(BSTR* contentType) {
    if (contentType == nullptr) return E_POINTER;
    *contentType = AllocBstr(ContentType());
    return *contentType != nullptr ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT DoSetContentType(BSTR contentType) {
    if (contentType == nullptr) return E_POINTER;
    return Guarded([&] {
      // Copies by SysStringLen, so the whole BSTR is kept, including any embedded nulls.
      SetContentType(std::u16string(contentType, SysStringLen(contentType)));
      return S_OK;
    });
  }

  HRESULT DoSetFontOptions(EXpsFontOptions options) {
    // Only the two listed options are accepted. Anything else gives E_INVALIDARG without a change.
    if (options != Font_Normal && options != Font_Obfusticate) return E_INVALIDARG;
    std::lock_guard guard(lock_);
    fontOptions_ = options;
    return S_OK;
  }

 public:
  // Public so that CreateWriteStream can make write streams for any part kind. Each stream holds a
  // reference to the part through Unknown().
  HRESULT NewWriteStream(IPrintWriteStream** stream) {
    if (stream == nullptr) return E_POINTER;
    *stream = NewHostObject<WriteStream>(source_, Unknown(), this);
    return *stream != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 protected:

  HRESULT DoGetPagePart(const WCHAR* uri, IUnknown** part) {
    if (part != nullptr) *part = nullptr;
    if (uri == nullptr || part == nullptr) return E_POINTER;
    return Guarded([&] {
      // Relative names are resolved against this page's own name, so a reference written in the
      // page markup finds the resource stored under its absolute name.
      const std::u16string wanted = ResolveUri(uri_, uri);
      std::lock_guard guard(lock_);
      const auto found = resourceIndex_.find(ResourceKey(wanted));
      if (found == resourceIndex_.end()) return HRESULT_ERROR_NOT_FOUND;
      // Reports HRESULT_ERROR_NOT_FOUND when nothing matches, and hands out a new reference on a
      // match.
      return resources_[found->second].part.CopyTo(part);
    });
  }

  HRESULT DoSetPagePart(IUnknown* part) {
    if (part == nullptr) return E_POINTER;
    return Guarded([&] {
      CComPtr<IPartBase> base;
      // Any failure to provide IPartBase is reported as E_NOINTERFACE, whatever QueryInterface
      // returned.
      HRESULT hr = part->QueryInterface(IID_IPartBase, reinterpret_cast<void**>(&base));
      if (FAILED(hr)) return E_NOINTERFACE;
      BSTR name = nullptr;
      hr = base->GetUri(&name);
      if (FAILED(hr)) return hr;
      // Resolved against the root, so a stored name is always absolute and has no "." or ".."
      // segments. The BSTR is freed once it has been copied.
      std::u16string uri = ResolveUri(u"/", std::u16string_view(name, SysStringLen(name)));
      SysFreeString(name);
      {
        // The index keeps this proportional to one lookup, however many
        // resources the page already has.
        std::lock_guard guard(lock_);
        // A new key gets the next position at the end of resources_, so the iterator sees
        // resources in the order they were first added. For an existing key, for example
        // "/Fonts/A.ttf" and then "/fonts/a.TTF", the part is replaced but the first spelling of
        // the name and its position are kept.
        const auto [found, added] = resourceIndex_.try_emplace(ResourceKey(uri), resources_.size());
        if (added) {
          resources_.push_back(PageResource{uri, CComPtr<IUnknown>(part)});
        } else {
          resources_[found->second].part = part;
        }
      }
      observe::Record(source_, "SetPagePart", Utf8(uri), S_OK);
      return S_OK;
    });
  }

  HRESULT DoDeleteResource(const WCHAR* uri) {
    if (uri == nullptr) return E_POINTER;
    return Guarded([&] {
      const std::u16string wanted = ResolveUri(uri_, uri);
      // Declared before the lock guard, so it is destroyed after the lock is released, and the
      // last release of the removed part runs without lock_ held.
      CComPtr<IUnknown> removed;  // released after the lock
      std::lock_guard guard(lock_);
      const auto found = resourceIndex_.find(ResourceKey(wanted));
      if (found == resourceIndex_.end()) return HRESULT_ERROR_NOT_FOUND;
      const size_t position = found->second;
      removed = resources_[position].part;
      // The vector and the index are kept in step. Erasing shifts every later resource down by
      // one, so each index entry above `position` is decremented to match; this step visits the
      // whole index.
      resources_.erase(resources_.begin() + static_cast<std::ptrdiff_t>(position));
      resourceIndex_.erase(found);
      for (auto& entry : resourceIndex_) {
        if (entry.second > position) --entry.second;
      }
      return S_OK;
    });
  }

  // Defined after PartIterator, which needs the complete definition of this class.
  HRESULT DoGetIterator(IXpsPartIterator** iterator);

  // The output is nulled only after the pointer check. With no thumbnail set the result is
  // HRESULT_ERROR_NOT_FOUND.
  HRESULT DoGetThumbnail(IPartThumbnail** thumbnail) {
    if (thumbnail == nullptr) return E_POINTER;
    *thumbnail = nullptr;
    CComPtr<IPartThumbnail> own = Thumbnail();
    return own ? own.CopyTo(thumbnail) : HRESULT_ERROR_NOT_FOUND;
  }

  // A null thumbnail is refused, so the stored thumbnail can be replaced but not cleared.
  HRESULT DoSetThumbnail(IPartThumbnail* thumbnail) {
    if (thumbnail == nullptr) return E_POINTER;
    std::lock_guard guard(lock_);
    thumbnail_ = thumbnail;
    return S_OK;
  }

 private:
  mutable std::mutex lock_;
  const PartKind kind_;
  const std::u16string uri_;
  const std::string source_;
  std::u16string contentType_;
  bool hasContent_;  // false for a new part until a write stream closes
  int writers_ = 0;  // write streams open
  ContentPtr content_;
  EXpsCompressionOptions compression_ = Compression_Normal;
  EXpsFontOptions fontOptions_ = Font_Normal;
  CComPtr<IPartPrintTicket> ticket_;
  std::vector<PageResource> resources_;
  std::unordered_map<std::string, size_t> resourceIndex_;  // ResourceKey -> position in resources_
  CComPtr<IPartThumbnail> thumbnail_;
};

HRESULT WriteStream::WriteBytes(const void* pvBuffer, ULONG cbBuffer, ULONG* pcbWritten) {
  if (pcbWritten != nullptr) *pcbWritten = 0;
  HRESULT hr = observe::CheckFault(source_, "WriteBytes");
  if (FAILED(hr)) return hr;
  if (pvBuffer == nullptr && cbBuffer != 0) return E_POINTER;
  std::lock_guard guard(lock_);
  // Bytes only collect in the buffer; the part's content is unchanged until Close. Writing after
  // Close gives E_UNEXPECTED.
  hr = closed_ ? E_UNEXPECTED : buffer_.Write(pvBuffer, cbBuffer);
  if (SUCCEEDED(hr) && pcbWritten != nullptr) *pcbWritten = cbBuffer;
  observe::Record(source_, "WriteBytes", CountText(cbBuffer), hr);
  return hr;
}

// core_ stays valid for the stream's lifetime because part_ holds a reference to the part that
// owns it.
WriteStream::WriteStream(std::string source, IUnknown* part, PartCore* core)
    : HostObject("WriteStream " + source), source_(std::move(source)), part_(part), core_(core) {
  core_->WriterOpened();
}

// A stream released without Close changes nothing, and the part is no longer
// being written by it.
WriteStream::~WriteStream() {
  // After Close the count was already lowered, so it is lowered here only for a stream that was
  // never closed.
  if (!closed_) core_->WriterEnded();
}

void WriteStream::Close() {
  std::lock_guard guard(lock_);
  // A second Close does nothing, so the writer count is lowered only once.
  if (closed_) return;
  closed_ = true;
  ContentPtr content;
  const HRESULT hr = buffer_.Finish(&content);
  // If Finish fails, the old content stays and the part is not marked as having content. The
  // writer count is still lowered, so readers stop following once no writers remain.
  if (SUCCEEDED(hr)) core_->SetContent(std::move(content));
  core_->WriterEnded();
  observe::Record(source_, "Close", {}, hr);
}

// Called under lock_ from Seek and ReadBytes. Once writing_ is false it returns at once, and core_
// is not used again.
HRESULT ReadStream::Follow() {
  if (!writing_) return S_OK;
  ContentPtr now;
  bool writing = false;
  core_->ContentState(&now, &writing);
  // A different content object means a writer has closed. A new reader is opened on the new
  // content at the old position, so a reader that read 100 bytes goes on from byte 100 of the
  // finished content.
  if (now != content_) {
    ULONGLONG position = 0;
    HRESULT hr = reader_->Seek(0, STREAM_SEEK_CUR, &position);
    std::unique_ptr<ContentReader> reader;
    if (SUCCEEDED(hr)) hr = now->OpenReader(&reader);
    if (SUCCEEDED(hr) && position != 0) hr = reader->Seek(static_cast<LONGLONG>(position), STREAM_SEEK_SET, nullptr);
    // On failure the stream keeps its old reader and keeps following, so a later call tries again.
    if (FAILED(hr)) return hr;
    content_ = std::move(now);
    reader_ = std::move(reader);
  }
  writing_ = writing;
  // The part reference is only needed while following; dropping it here lets the part go while
  // this stream is still open.
  if (!writing_) part_.Release();
  return S_OK;
}

// Walks a snapshot of a page's resources taken when the iterator was made.
class PartIterator final : public HostObject<IXpsPartIterator> {
 public:
  // The resources are taken by value, so later SetPagePart or DeleteResource calls on the page do
  // not change what this iterator walks.
  PartIterator(const std::string& source, std::vector<PageResource> resources)
      : HostObject("PartIterator " + source), resources_(std::move(resources)) {}

  void Reset() override {
    std::lock_guard guard(lock_);
    index_ = 0;
  }
  BOOL IsDone() override {
    std::lock_guard guard(lock_);
    return index_ >= resources_.size() ? TRUE : FALSE;
  }
  HRESULT Current(BSTR* pUri, IUnknown** ppXpsPart) override {
    if (pUri != nullptr) *pUri = nullptr;
    if (ppXpsPart != nullptr) *ppXpsPart = nullptr;
    if (pUri == nullptr || ppXpsPart == nullptr) return E_POINTER;
    std::lock_guard guard(lock_);
    // A finished iterator reports HRESULT_ERROR_NOT_FOUND with both outputs null.
    if (index_ >= resources_.size()) return HRESULT_ERROR_NOT_FOUND;
    *pUri = AllocBstr(resources_[index_].uri);
    if (*pUri == nullptr) return E_OUTOFMEMORY;
    return resources_[index_].part.CopyTo(ppXpsPart);
  }
  void Next() override {
    std::lock_guard guard(lock_);
    // Stops at the end, so extra Next calls keep IsDone TRUE and do not move past the last entry.
    if (index_ < resources_.size()) ++index_;
  }

 private:
  std::mutex lock_;
  const std::vector<PageResource> resources_;
  size_t index_ = 0;
};

HRESULT PartCore::DoGetIterator(IXpsPartIterator** iterator) {
  if (iterator == nullptr) return E_POINTER;
  *iterator = nullptr;
  return Guarded([&] {
    *iterator = NewHostObject<PartIterator>(source_, Resources());
    return *iterator != nullptr ? S_OK : E_OUTOFMEMORY;
  });
}

// Gives the object's description, the kind's name and the UTF-8 name, for example "FixedPage
// /Docs/1/Pages/1.fpage".
std::string Describe(PartKind kind, std::u16string_view uri) {
  return std::string(PartKindName(kind)) + " " + Utf8(uri);
}

// A part answering IUnknown, IPartBase and the interface of its kind.
template <class I>
class Part : public HostObject<I>, public PartCore {
 public:
  Part(PartKind kind, std::u16string uri, ContentPtr content, std::u16string contentType)
      : HostObject<I>(Describe(kind, uri)), PartCore(kind, std::move(uri), std::move(content), std::move(contentType)) {}

  HRESULT GetUri(BSTR* uri) override { return DoGetUri(uri); }
  HRESULT GetStream(IPrintReadStream** ppStream) override { return DoGetStream(ppStream); }
  HRESULT GetPartCompression(EXpsCompressionOptions* pCompression) override { return DoGetCompression(pCompression); }
  HRESULT SetPartCompression(EXpsCompressionOptions compression) override { return DoSetCompression(compression); }
  // Gives the IUnknown through the kind's interface, which removes the ambiguity between this
  // class's bases. Write streams and following read streams hold their part alive through it.
  IUnknown* Unknown() override { return static_cast<I*>(this); }

 protected:
  // Uses Kind(), so a part of kind Unknown matches IID_IPartBase on both tests and answers nothing
  // further.
  bool Answers(REFIID riid) const override {
    return IsEqualIID(riid, IID_IPartBase) || IsEqualIID(riid, KindIid(Kind()));
  }
};

// Used for the fixed document sequence and the fixed document, which add only print-ticket access
// to the shared part calls.
template <class I>
class TicketPart final : public Part<I> {
 public:
  using Part<I>::Part;
  HRESULT GetPrintTicket(IPartPrintTicket** ppPrintTicket) override { return this->DoGetPrintTicket(ppPrintTicket); }
  HRESULT SetPrintTicket(IPartPrintTicket* pPrintTicket) override { return this->DoSetPrintTicket(pPrintTicket); }
};

class PagePart final : public Part<IFixedPage> {
 public:
  using Part::Part;
  HRESULT GetPrintTicket(IPartPrintTicket** ppPrintTicket) override { return DoGetPrintTicket(ppPrintTicket); }
  HRESULT GetPagePart(const WCHAR* uri, IUnknown** ppUnk) override { return DoGetPagePart(uri, ppUnk); }
  // Hands out a new write stream on each call, so several can be open at once; the content comes
  // from whichever one closes last.
  HRESULT GetWriteStream(IPrintWriteStream** ppWriteStream) override {
    if (ppWriteStream != nullptr) *ppWriteStream = nullptr;
    HRESULT hr = observe::CheckFault(Source(), "GetWriteStream");
    if (FAILED(hr)) return hr;
    hr = NewWriteStream(ppWriteStream);
    observe::Record(Source(), "GetWriteStream", {}, hr);
    return hr;
  }
  HRESULT SetPrintTicket(IPartPrintTicket* pPrintTicket) override { return DoSetPrintTicket(pPrintTicket); }
  HRESULT SetPagePart(IUnknown* pUnk) override { return DoSetPagePart(pUnk); }
  HRESULT DeleteResource(const WCHAR* uri) override { return DoDeleteResource(uri); }
  HRESULT GetXpsPartIterator(IXpsPartIterator** pXpsPartIt) override { return DoGetIterator(pXpsPartIt); }
};

class FontPart final : public Part<IPartFont> {
 public:
  using Part::Part;
  // The font options are written before the content type is copied, so they are set even when
  // allocating the content-type string fails.
  HRESULT GetFontProperties(BSTR* pContentType, EXpsFontOptions* pFontOptions) override {
    if (pContentType != nullptr) *pContentType = nullptr;
    if (pContentType == nullptr || pFontOptions == nullptr) return E_POINTER;
    *pFontOptions = FontOptions();
    return DoGetContentType(pContentType);
  }
  HRESULT SetFontContent(BSTR pContentType) override { return DoSetContentType(pContentType); }
  HRESULT SetFontOptions(EXpsFontOptions options) override { return DoSetFontOptions(options); }
};

class ImagePart final : public Part<IPartImage> {
 public:
  using Part::Part;
  HRESULT GetImageProperties(BSTR* pContentType) override { return DoGetContentType(pContentType); }
  HRESULT SetImageContent(BSTR pContentType) override { return DoSetContentType(pContentType); }
};

class ThumbnailPart final : public Part<IPartThumbnail> {
 public:
  using Part::Part;
  HRESULT GetThumbnailProperties(BSTR* pContentType) override { return DoGetContentType(pContentType); }
  HRESULT SetThumbnailContent(BSTR pContentType) override { return DoSetContentType(pContentType); }
};

// Used for kinds whose interface adds nothing beyond the shared part calls, and for the Unknown
// kind through IPartBase.
template <class I>
class PlainPart final : public Part<I> {
 public:
  using Part<I>::Part;
};

// The XPS document: no IPartBase, only its thumbnail.
class DocumentPart final : public HostObject<IXpsDocument>, public PartCore {
 public:
  // The kind argument is ignored; the part is always of kind XpsDocument. Its name may be empty,
  // since CreatePart checks names only for other kinds.
  DocumentPart(PartKind, std::u16string uri, ContentPtr content, std::u16string contentType)
      : HostObject(Describe(PartKind::XpsDocument, uri)),
        PartCore(PartKind::XpsDocument, std::move(uri), std::move(content), std::move(contentType)) {}
  HRESULT GetThumbnail(IPartThumbnail** ppThumbnail) override { return DoGetThumbnail(ppThumbnail); }
  HRESULT SetThumbnail(IPartThumbnail* pThumbnail) override { return DoSetThumbnail(pThumbnail); }
  IUnknown* Unknown() override { return static_cast<IXpsDocument*>(this); }
};

// *made holds the reference the new object was created with, and CreatePart gives it up after its
// own QueryInterface.
template <class T>
HRESULT Make(std::u16string_view uri, ContentPtr content, std::u16string_view contentType, PartKind kind,
             PipelinePart** made) {
  *made = NewHostObject<T>(kind, std::u16string(uri), std::move(content), std::u16string(contentType));
  return *made != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A read-stream factory over fixed content.
class ReadStreamFactory final : public HostObject<IPrintReadStreamFactory> {
 public:
  // Every stream it makes reads the same content from its start. These streams are not noted as
  // opened on the thread.
  explicit ReadStreamFactory(ContentPtr content) : HostObject("ReadStreamFactory"), content_(std::move(content)) {}
  HRESULT GetStream(IPrintReadStream** ppStream) override {
    if (ppStream != nullptr) *ppStream = nullptr;
    HRESULT hr = observe::CheckFault("factory", "GetStream");
    if (FAILED(hr)) return hr;
    if (ppStream == nullptr) return E_POINTER;
    // Its streams are named "factory", so NoteStreamReleased may record "factory" as the failed
    // part when one of them is released.
    hr = Guarded([&] { return NewReadStream("factory", content_, ppStream); });
    observe::Record("factory", "GetStream", {}, hr);
    return hr;
  }

 private:
  const ContentPtr content_;
};

}  // namespace

// The output byte stream at the end of a chain.
class OutputStream final : public HostObject<IPrintWriteStream> {
 public:
  // record_ is shared, so the bytes and the close count can still be read from it after the stream
  // is gone.
  explicit OutputStream(std::shared_ptr<OutputRecord> record) : HostObject("OutputStream"), record_(std::move(record)) {}
  HRESULT WriteBytes(const void* pvBuffer, ULONG cbBuffer, ULONG* pcbWritten) override {
    if (pcbWritten != nullptr) *pcbWritten = 0;
    HRESULT hr = observe::CheckFault("output", "WriteBytes");
    if (FAILED(hr)) return hr;
    if (pvBuffer == nullptr && cbBuffer != 0) return E_POINTER;
    // closed_ is atomic because writes take no lock of this object. OutputRecord serialises the
    // appends.
    hr = closed_.load() ? E_UNEXPECTED : Guarded([&] {
      record_->Append(pvBuffer, cbBuffer);
      return S_OK;
    });
    if (SUCCEEDED(hr) && pcbWritten != nullptr) *pcbWritten = cbBuffer;
    observe::Record("output", "WriteBytes", CountText(cbBuffer), hr);
    return hr;
  }
  // Not guarded against repeats: each Close call adds one to the record's close count, so
  // CloseCount shows how often it was called.
  void Close() override {
    closed_ = true;
    record_->AddClose();
    observe::Record("output", "Close", {}, S_OK);
  }

 private:
  const std::shared_ptr<OutputRecord> record_;
  std::atomic<bool> closed_{false};
};

const char* PartKindName(PartKind kind) {
  switch (kind) {
    case PartKind::XpsDocument: return "XpsDocument";
    case PartKind::FixedDocumentSequence: return "FixedDocumentSequence";
    case PartKind::FixedDocument: return "FixedDocument";
    case PartKind::FixedPage: return "FixedPage";
    case PartKind::Font: return "Font";
    case PartKind::Image: return "Image";
    case PartKind::ColorProfile: return "ColorProfile";
    case PartKind::ResourceDictionary: return "ResourceDictionary";
    case PartKind::PrintTicket: return "PrintTicket";
    case PartKind::Thumbnail: return "Thumbnail";
    case PartKind::Unknown: return "Unknown";
  }
  return "?";
}

// Only the ten concrete kinds are checked, so IID_IPartBase and any other interface give nullopt
// rather than Unknown.
std::optional<PartKind> PartKindFromIid(REFIID riid) {
  for (PartKind kind : {PartKind::XpsDocument, PartKind::FixedDocumentSequence, PartKind::FixedDocument,
                        PartKind::FixedPage, PartKind::Font, PartKind::Image, PartKind::ColorProfile,
                        PartKind::ResourceDictionary, PartKind::PrintTicket, PartKind::Thumbnail}) {
    if (IsEqualIID(riid, KindIid(kind))) return kind;
  }
  return std::nullopt;
}

std::string PartOpenedOnThisThread() { return openedOnThisThread; }
// Clears all three of the thread's notes: the part last opened, the open stream, and the part
// noted for a failure.
void ForgetPartOpenedOnThisThread() {
  openedOnThisThread.clear();
  openStreamOfThread = nullptr;
  failedRead.Clear();
}

// Matches by object identity with the error information noted when a stream was released. When
// there is no match, it names the last part opened only if that part's stream is still open, and
// gives an empty string otherwise.
std::string PartOfFailure(IErrorInfo* info) {
  if (info != nullptr && info == failedRead.info) return failedRead.part;
  // A part read and let go before the failure (a font a callback fetched,
  // a ticket merged) is not what failed.
  return openStreamOfThread != nullptr ? openedOnThisThread : std::string();
}

// Uses dynamic_cast, so any object whose type does not derive from PipelinePart gives null.
PipelinePart* AsPipelinePart(IUnknown* part) { return part != nullptr ? dynamic_cast<PipelinePart*>(part) : nullptr; }

HRESULT CreatePart(PartKind kind, std::u16string_view uri, ContentPtr content, std::u16string_view contentType,
                   REFIID riid, void** part) {
  if (part == nullptr) return E_POINTER;
  *part = nullptr;
  // Every kind but the XPS document needs a name starting with '/'. Relative and empty names are
  // refused before anything is made.
  if (kind != PartKind::XpsDocument && (uri.empty() || uri[0] != u'/')) return E_INVALIDARG;
  return Guarded([&] {
    PipelinePart* made = nullptr;
    HRESULT hr = E_INVALIDARG;
    switch (kind) {
      // Each kind maps to the class that adds that kind's interface methods. The initial
      // E_INVALIDARG stays only if the kind matches no case.
      case PartKind::XpsDocument: hr = Make<DocumentPart>(uri, content, contentType, kind, &made); break;
      case PartKind::FixedDocumentSequence:
        hr = Make<TicketPart<IFixedDocumentSequence>>(uri, content, contentType, kind, &made);
        break;
      case PartKind::FixedDocument: hr = Make<TicketPart<IFixedDocument>>(uri, content, contentType, kind, &made); break;
      case PartKind::FixedPage: hr = Make<PagePart>(uri, content, contentType, kind, &made); break;
      case PartKind::Font: hr = Make<FontPart>(uri, content, contentType, kind, &made); break;
      case PartKind::Image: hr = Make<ImagePart>(uri, content, contentType, kind, &made); break;
      case PartKind::ColorProfile: hr = Make<PlainPart<IPartColorProfile>>(uri, content, contentType, kind, &made); break;
      case PartKind::ResourceDictionary:
        hr = Make<PlainPart<IPartResourceDictionary>>(uri, content, contentType, kind, &made);
        break;
      case PartKind::PrintTicket: hr = Make<PlainPart<IPartPrintTicket>>(uri, content, contentType, kind, &made); break;
      case PartKind::Thumbnail: hr = Make<ThumbnailPart>(uri, content, contentType, kind, &made); break;
      case PartKind::Unknown: hr = Make<PlainPart<IPartBase>>(uri, content, contentType, kind, &made); break;
    }
    if (FAILED(hr)) return hr;
    // The creation reference is released after QueryInterface, so when `riid` is not answered, the
    // new part goes away and *part stays null.
    IUnknown* unknown = made->Unknown();
    hr = unknown->QueryInterface(riid, part);
    unknown->Release();
    return hr;
  });
}

// The HRESULT is dropped, so any failure, including an exception, gives a null pointer.
CComPtr<IUnknown> MakePart(PartKind kind, std::u16string_view uri, std::string bytes, std::u16string_view contentType) {
  CComPtr<IUnknown> part;
  try {
    CreatePart(kind, uri, MemoryContent(std::move(bytes)), contentType, IID_IUnknown, reinterpret_cast<void**>(&part));
  } catch (...) {
    part.Release();
  }
  return part;
}

// Works for a part of any kind made by CreatePart, not only pages. Any other object gives
// E_INVALIDARG.
HRESULT CreateWriteStream(IUnknown* part, IPrintWriteStream** stream) {
  if (stream == nullptr) return E_POINTER;
  *stream = nullptr;
  auto* core = dynamic_cast<PartCore*>(AsPipelinePart(part));
  if (core == nullptr) return E_INVALIDARG;
  return core->NewWriteStream(stream);
}

// Null content gives a null factory instead of one whose streams could not open.
CComPtr<IPrintReadStreamFactory> CreateReadStreamFactory(ContentPtr content) {
  CComPtr<IPrintReadStreamFactory> factory;
  if (!content) return factory;
  factory.Attach(NewHostObject<ReadStreamFactory>(std::move(content)));
  return factory;
}

// Returns a copy made under the lock, so appends that come later do not change it.
std::string OutputRecord::Bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

int OutputRecord::CloseCount() const {
  std::lock_guard guard(lock_);
  return closes_;
}

// Appends under the same lock as Bytes, so concurrent writers and readers each see whole appends.
void OutputRecord::Append(const void* data, ULONG size) {
  std::lock_guard guard(lock_);
  bytes_.append(static_cast<const char*>(data), size);
}

void OutputRecord::AddClose() {
  std::lock_guard guard(lock_);
  ++closes_;
}

// A null record gives a null stream. Otherwise the stream holds the record alongside the caller.
CComPtr<IPrintWriteStream> CreateOutputStream(std::shared_ptr<OutputRecord> record) {
  CComPtr<IPrintWriteStream> stream;
  if (!record) return stream;
  stream.Attach(NewHostObject<OutputStream>(std::move(record)));
  return stream;
}

}  // namespace pipeline
