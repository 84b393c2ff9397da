// The in-memory XPS parts that the pipeline host hands between filters.
//
// A part is a COM object of one kind (fixed page, font, print ticket, ...)
// with an absolute package name ("/Documents/1/Pages/1.fpage"), a content
// type, a compression option, its content and, for sequences, documents and
// pages, an optional print ticket of its own. A page also holds the resources
// it requires, in the order they were attached.
//
// Content is immutable and shared: a `PartContent` is opened for reading as
// often as wanted, each reader starting at position 0. `IFixedPage::
// GetWriteStream` (and the write stream of `IXpsDocumentConsumer::
// GetNewEmptyPart`) collects new bytes in a buffer of its own (a temporary
// file once it grows large) and replaces the part's content only when the
// stream is closed; readers opened before that keep reading the old content,
// and a write stream released without `Close` changes nothing.
//
// Every part is thread-safe: its fields are guarded by a lock of its own, and
// its reference count is atomic. Parts and streams are counted as live
// pipeline objects (observe.h).
#pragma once

#include <atlcomcli.h>
#include <filterpipeline.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline {

// A cursor over one part's bytes.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // Reads up to `size` bytes at the current position into `buffer`; *read
  // receives the count, 0 at the end of the content.
  virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
  // Moves the position as IStream::Seek does (STREAM_SEEK_SET, _CUR, _END);
  // a position before 0 gives STG_E_INVALIDFUNCTION, one past the end is
  // allowed and reads nothing. newPosition may be NULL.
  virtual HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) = 0;
};

// The bytes of a part. Implementations must be safe to read from several
// threads at once (each reader has its own position).
class PartContent {
 public:
  virtual ~PartContent() = default;
  // The size in bytes when it is known without reading everything.
  virtual std::optional<ULONGLONG> Size() const = 0;
  // A new reader at position 0.
  virtual HRESULT OpenReader(std::unique_ptr<ContentReader>* reader) const = 0;
};
using ContentPtr = std::shared_ptr<const PartContent>;

// Content held in memory (std::string is used as a byte container).
ContentPtr MemoryContent(std::string bytes);
// Reads a whole content into *bytes.
HRESULT ReadAllContent(const PartContent& content, std::string* bytes);

enum class PartKind {
  XpsDocument,
  FixedDocumentSequence,
  FixedDocument,
  FixedPage,
  Font,
  Image,
  ColorProfile,
  ResourceDictionary,
  PrintTicket,
  Thumbnail,
  Unknown,  // answers only IUnknown and IPartBase
};
const char* PartKindName(PartKind kind);

// The kind whose interface is `riid` (IFixedPage, IPartFont, ...); nullopt
// for IUnknown, IPartBase and any interface that is no part kind.
std::optional<PartKind> PartKindFromIid(REFIID riid);

// A resource a page requires: its URI as attached and the part.
struct PageResource {
  std::u16string uri;
  CComPtr<IUnknown> part;
};

// The host's own view of one of its parts, for tests and for the package
// reader and writer. Obtained with AsPipelinePart; valid while the caller
// holds a reference to the part. All methods are thread-safe.
class PipelinePart {
 public:
  virtual PartKind Kind() const = 0;
  virtual std::u16string Uri() const = 0;
  virtual std::u16string ContentType() const = 0;
  virtual void SetContentType(std::u16string contentType) = 0;
  // Never NULL; an empty content for a new part.
  virtual ContentPtr Content() const = 0;
  virtual void SetContent(ContentPtr content) = 0;
  virtual EXpsCompressionOptions Compression() const = 0;
  virtual EXpsFontOptions FontOptions() const = 0;
  // The part's own print ticket, NULL when it has none.
  virtual CComPtr<IPartPrintTicket> PrintTicket() const = 0;
  // Required resources of a page, in order (empty for other kinds).
  virtual std::vector<PageResource> Resources() const = 0;
  // The thumbnail of an XPS document part, NULL when it has none.
  virtual CComPtr<IPartThumbnail> Thumbnail() const = 0;
  // The part's IUnknown, without a new reference.
  virtual IUnknown* Unknown() = 0;

 protected:
  ~PipelinePart() = default;
};

// The host view of a part made by this library, NULL for any other object.
PipelinePart* AsPipelinePart(IUnknown* part);

// The name of the part whose stream (IPartBase::GetStream) the calling
// thread opened last, empty when none since it was forgotten.
std::string PartOpenedOnThisThread();
// Forgets that part and the part of PartOfFailure.
void ForgetPartOpenedOnThisThread();
// The part a failure of the calling thread is about, given the thread's
// error information (as GetErrorInfo took it): the part whose stream was the
// first released after that information was set, which is the part being
// parsed when a parser failed (not a part a callback read meanwhile); else
// the part whose stream the thread opened last, while that stream is still
// open; empty when none (a part read and let go before the failure is not
// what failed).
std::string PartOfFailure(IErrorInfo* info);

// Makes a part of `kind` named `uri` (an absolute package name) with the
// given content (an empty one when NULL) and content type, and returns it
// with one reference as `riid`. E_NOINTERFACE when the kind does not answer
// riid, E_POINTER for a NULL out pointer, E_INVALIDARG for a URI that does not
// start with '/' (the XPS document part alone may have an empty URI).
HRESULT CreatePart(PartKind kind, std::u16string_view uri, ContentPtr content, std::u16string_view contentType,
                   REFIID riid, void** part);
// The same, as IUnknown, for tests (NULL on failure).
CComPtr<IUnknown> MakePart(PartKind kind, std::u16string_view uri, std::string bytes = {},
                           std::u16string_view contentType = {});

// A write stream for one of this library's parts (as IFixedPage::
// GetWriteStream gives): what is written replaces the part's content at
// Close. E_INVALIDARG for a part that is not one of this library's.
HRESULT CreateWriteStream(IUnknown* part, IPrintWriteStream** stream);

// A read-stream factory over fixed content, as the property bag offers the
// per-user default print ticket ("PerUserPrintTicket").
CComPtr<IPrintReadStreamFactory> CreateReadStreamFactory(ContentPtr content);

// The pipeline's output byte stream (what the rip filter writes printer data
// to): records every byte written and every Close; thread-safe.
class OutputRecord {
 public:
  std::string Bytes() const;
  int CloseCount() const;

  void Append(const void* data, ULONG size);
  void AddClose();

 private:
  mutable std::mutex lock_;
  std::string bytes_;
  int closes_ = 0;
};
// WriteBytes appends to the record until Close; later writes give E_UNEXPECTED.
CComPtr<IPrintWriteStream> CreateOutputStream(std::shared_ptr<OutputRecord> record);

}  // namespace pipeline
