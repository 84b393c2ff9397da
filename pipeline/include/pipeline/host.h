// The in-memory pipeline host: what a filter receives from the pipeline
// (communicator, property bag, manager control) and the reader and writer it
// connects to (IXpsDocumentProvider, IXpsDocumentConsumer), plus a job builder
// for tests.
//
// A filter's reader is a provider over a PartQueue; its writer a consumer
// that puts every part it is sent on a PartQueue (in a chain, the queue the
// next filter's provider reads), and optionally keeps them in a
// ConsumerRecord for a test to look at. End of job: GetXpsPart succeeds with
// a NULL part once the queue is closed (CloseSender) and drained.
#pragma once

#include <pipeline/parts.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pipeline {

// A queue of parts between a writer and a reader; thread-safe.
class PartQueue {
 public:
  // At most `capacity` parts and `bytes` bytes of their content (the content
  // size of this library's parts; other objects count 0); 0: no bound. A
  // part that alone passes the byte bound waits for an empty queue.
  explicit PartQueue(size_t capacity = 0, ULONGLONG bytes = 0);
  ~PartQueue();
  PartQueue(const PartQueue&) = delete;
  PartQueue& operator=(const PartQueue&) = delete;

  // Appends a part (adding a reference), waiting while the queue is full.
  // E_POINTER for NULL, E_UNEXPECTED after Close, the failure after Fail.
  HRESULT Push(IUnknown* part);
  // Takes the next part (the caller owns the reference), waiting while the
  // queue is empty and open. After Close and once drained: S_OK with NULL.
  // After Fail: the failure.
  HRESULT Pop(IUnknown** part);
  // Waits while the queue is full (at its count bound, or without room in
  // its byte bound for a part as large as the last one pushed; an empty
  // queue never is) and neither closed nor failed. The filter that writes to
  // the queue calls it before it takes its next input part, so that it does
  // not hold a part it cannot hand on while the queue is full.
  void WaitForRoom();
  // No more parts will come.
  void Close();
  // Makes every waiting and later Push and Pop fail with `hr` (a failure
  // code) and drops the parts still queued; used when a filter asks the
  // pipeline to shut down, so no filter waits for ever.
  void Fail(HRESULT hr);
  // Fail, unless the queue was closed: for a filter that ended without
  // closing its writer or without draining its reader.
  void FailIfOpen(HRESULT hr);
  size_t Size() const;
  // The bytes of content queued.
  ULONGLONG Bytes() const;

 private:
  struct Queued {
    IUnknown* part;
    ULONGLONG bytes;
  };
  const size_t capacity_;
  const ULONGLONG byteCapacity_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Queued> parts_;
  ULONGLONG bytes_ = 0;
  ULONGLONG lastBytes_ = 0;  // of the last part pushed
  bool closed_ = false;
  HRESULT failure_ = S_OK;
};

// The reader of a filter: GetXpsPart pops the queue, after waiting for room
// in `output` (the queue the filter writes to) when one is given. source
// names it in the event log.
CComPtr<IXpsDocumentProvider> CreateProvider(std::shared_ptr<PartQueue> queue, std::string source = "provider",
                                             std::shared_ptr<PartQueue> output = nullptr);
// A provider over a fixed list of parts, ending the job after the last one.
CComPtr<IXpsDocumentProvider> CreateListProvider(const std::vector<CComPtr<IUnknown>>& parts,
                                                 std::string source = "provider");

// One Send* call a consumer received.
struct SentPart {
  std::string call;  // "SendFixedPage", "SendXpsUnknown", ...
  CComPtr<IUnknown> part;
  std::u16string Uri() const;  // the part's URI, empty for an XPS document
};

// What a recording consumer was sent and made; thread-safe.
class ConsumerRecord {
 public:
  std::vector<SentPart> Sent() const;
  // "call uri" for each part sent, e.g. "SendFixedPage /Documents/1/Pages/1.fpage".
  std::vector<std::string> SentTexts() const;
  int CloseCount() const;
  // Parts made with GetNewEmptyPart, in order.
  std::vector<CComPtr<IUnknown>> NewParts() const;
  // Releases every part held.
  void Clear();

  void AddSent(std::string call, IUnknown* part);
  void AddNewPart(IUnknown* part);
  void AddClose();

 private:
  mutable std::mutex lock_;
  std::vector<SentPart> sent_;
  std::vector<CComPtr<IUnknown>> newParts_;
  int closes_ = 0;
};

struct ConsumerOptions {
  std::string source = "consumer";
  std::shared_ptr<PartQueue> downstream;   // parts sent go on here (NULL: nowhere); CloseSender closes it
  std::shared_ptr<ConsumerRecord> record;  // parts sent are kept here (NULL: not kept)
};
// The writer of a filter. Send* with NULL gives E_POINTER, after CloseSender
// E_UNEXPECTED; CloseSender again is harmless. GetNewEmptyPart(uri, riid,
// part, stream) makes an empty part of the kind riid names (IFixedPage,
// IPartFont, IPartImage, IPartColorProfile, IPartResourceDictionary,
// IPartPrintTicket, IPartThumbnail, IFixedDocument, IFixedDocumentSequence)
// and its write stream, whose Close sets the part's content: E_POINTER for a
// NULL argument, E_INVALIDARG for a URI not starting with '/', E_NOINTERFACE
// for another riid; out parameters are cleared on failure.
CComPtr<IXpsDocumentConsumer> CreateConsumer(ConsumerOptions options);

// The inter-filter communicator: RequestReader and RequestWriter hand out the
// given objects (with a new reference, as IUnknown*), whatever they are, so a
// test can give a filter a reader or writer of the wrong kind. A NULL object
// gives E_PENDING; a NULL out pointer E_POINTER.
CComPtr<IInterFilterCommunicator> CreateCommunicator(IUnknown* reader, IUnknown* writer,
                                                     std::string source = "communicator");

// The property bag shared by the filters of a job; thread-safe.
// AddProperty stores a copy (VariantCopy), replacing an older value;
// GetProperty initialises *pVar and copies the value into it (the caller
// clears it). A key that is not in the bag gives HRESULT_ERROR_NOT_FOUND, the
// Win32 "element not found" that the filters treat as "not supplied" like
// every other failure of a lookup by name. NULL arguments give E_POINTER
// (DeleteProperty: FALSE). DeleteProperty answers whether the key was there.
CComPtr<IPrintPipelinePropertyBag> CreatePropertyBag(std::string source = "bag");
// Shorthands for tests: add a BSTR, a VT_I4 or a VT_UNKNOWN value.
HRESULT AddStringProperty(IPrintPipelinePropertyBag* bag, const WCHAR* name, const WCHAR* value);
HRESULT AddIntProperty(IPrintPipelinePropertyBag* bag, const WCHAR* name, LONG value);
HRESULT AddUnknownProperty(IPrintPipelinePropertyBag* bag, const WCHAR* name, IUnknown* value);

// What a manager control was told; thread-safe.
struct ControlEvent {
  std::string call;  // "RequestShutdown" or "FilterFinished"
  HRESULT reason = S_OK;
  std::thread::id thread;
};
class ControlRecord {
 public:
  std::vector<ControlEvent> Events() const;
  // "RequestShutdown(0x80004005)" / "FilterFinished" for each call, in order.
  std::vector<std::string> Texts() const;
  int ShutdownCount() const;
  int FinishedCount() const;

  void Add(ControlEvent event);

 private:
  mutable std::mutex lock_;
  std::vector<ControlEvent> events_;
};

// The manager control of one filter: records every call, then calls
// onShutdown (with the reason) or onFinished; both return S_OK. The
// callbacks run on the caller's thread and must not block.
CComPtr<IPrintPipelineManagerControl> CreateManagerControl(std::shared_ptr<ControlRecord> record,
                                                           std::function<void(HRESULT)> onShutdown = {},
                                                           std::function<void()> onFinished = {},
                                                           std::string source = "control");

// A progress report ("ProgressReport" in the bag) recording each update.
class ProgressRecord {
 public:
  std::vector<EXpsJobConsumption> Updates() const;
  void Add(EXpsJobConsumption update);

 private:
  mutable std::mutex lock_;
  std::vector<EXpsJobConsumption> updates_;
};
CComPtr<IPrintPipelineProgressReport> CreateProgressReport(std::shared_ptr<ProgressRecord> record);
// The same, calling onUpdate (on the reporting filter's thread) for each
// update instead of recording it; for a progress display.
CComPtr<IPrintPipelineProgressReport> CreateProgressReport(std::function<void(EXpsJobConsumption)> onUpdate);

// The print class object factory ("PrintClassFactory" in the bag): it hands
// out the asynchronous-notification stand-in's IPrintAsyncNotify
// (standin/async_notify.h, which gives every result).
CComPtr<IPrintClassObjectFactory> CreatePrintClassFactory();

// Builds a job's parts in a few lines:
//   JobBuilder job;
//   job.Sequence().Ticket(jobTicket).Document().Page().Page().Resource(PartKind::Font, u"/Resources/f.odttf", bytes);
//   auto provider = job.Provider();
// URIs: the sequence "/FixedDocumentSequence.fdseq", document n
// "/Documents/n/FixedDocument.fdoc", its page k "/Documents/n/Pages/k.fpage",
// a ticket "<part URI without extension>_PT.xml", an unknown part
// "/Unknown/n.bin" unless given. A page's default markup is a small
// FixedPage naming the document and page numbers.
class JobBuilder {
 public:
  JobBuilder& XpsDocument();
  JobBuilder& Sequence();
  JobBuilder& Document();
  JobBuilder& Page(std::string markup = {});
  JobBuilder& Unknown(std::u16string uri = {}, std::string bytes = {});
  // Gives the last sequence, document or page a print ticket of its own.
  JobBuilder& Ticket(std::string xml);
  // Attaches a resource part to the last page.
  JobBuilder& Resource(PartKind kind, std::u16string uri, std::string bytes = {},
                       std::u16string contentType = {});

  const std::vector<CComPtr<IUnknown>>& Parts() const { return parts_; }
  std::vector<std::u16string> Uris() const;
  CComPtr<IXpsDocumentProvider> Provider(std::string source = "provider") const;

  // The default markup of page k of document n.
  static std::string DefaultPageMarkup(int document, int page);

 private:
  std::vector<CComPtr<IUnknown>> parts_;
  CComPtr<IUnknown> last_;      // the part a Ticket goes to
  CComPtr<IUnknown> lastPage_;  // the page a Resource goes to
  int documents_ = 0;
  int pagesInDocument_ = 0;
  int unknowns_ = 0;
};

}  // namespace pipeline
