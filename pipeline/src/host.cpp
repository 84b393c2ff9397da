// The in-memory pipeline host objects: part queues, providers, consumers,
// the communicator, property bag, manager control and progress report, and
// the job builder.
#include <pipeline/host.h>

#include <atomic>
#include <map>

#include "host_object.h"

#include <standin/async_notify.h>

namespace pipeline {
namespace {

// The URI of any part for logs: the host's own parts directly, others through
// IPartBase; "" for none.
std::string UriOf(IUnknown* part) {
  // A null part gives an empty string. A part that is neither the host's own nor answers
  // IPartBase, or whose GetUri fails, gives "?".
  if (part == nullptr) return {};
  if (PipelinePart* own = AsPipelinePart(part)) return Utf8(own->Uri());
  CComPtr<IPartBase> base;
  if (FAILED(part->QueryInterface(IID_IPartBase, reinterpret_cast<void**>(&base)))) return "?";
  BSTR uri = nullptr;
  if (FAILED(base->GetUri(&uri))) return "?";
  // The BSTR's length is taken from SysStringLen rather than a terminator, and the string is freed
  // after conversion.
  std::string text = Utf8(std::u16string_view(uri, SysStringLen(uri)));
  SysFreeString(uri);
  return text;
}

class Provider final : public HostObject<IXpsDocumentProvider> {
 public:
  Provider(std::shared_ptr<PartQueue> queue, std::string source, std::shared_ptr<PartQueue> output)
      : HostObject("Provider " + source), queue_(std::move(queue)), source_(std::move(source)),
        output_(std::move(output)) {}

  HRESULT GetXpsPart(IUnknown** ppIXpsPart) override {
    // The out-pointer is cleared before the fault check, so an injected fault also leaves it null.
    if (ppIXpsPart != nullptr) *ppIXpsPart = nullptr;
    HRESULT hr = observe::CheckFault(source_, "GetXpsPart");
    if (FAILED(hr)) return hr;
    if (ppIXpsPart == nullptr) return E_POINTER;
    // Only this filter fills its output: the room waited for stays.
    if (output_) output_->WaitForRoom();
    // Pop blocks until a part arrives. It gives S_OK with a null part once the queue is closed and
    // empty, and it hands over the queue's reference.
    hr = queue_->Pop(ppIXpsPart);
    if (observe::IsRecording()) {
      std::string detail;
      // Recording must not change the result, so any exception while building the URI text just
      // leaves the detail empty.
      try {
        detail = UriOf(*ppIXpsPart);
      } catch (...) {
        detail.clear();
      }
      observe::Record(source_, "GetXpsPart", detail, hr);
    }
    return hr;
  }

 private:
  const std::shared_ptr<PartQueue> queue_;
  const std::string source_;
  const std::shared_ptr<PartQueue> output_;
};

class Consumer final : public HostObject<IXpsDocumentConsumer> {
 public:
  explicit Consumer(ConsumerOptions options) : HostObject("Consumer " + options.source), options_(std::move(options)) {}

  HRESULT SendXpsUnknown(IUnknown* pUnknown) override { return Send("SendXpsUnknown", pUnknown); }
  HRESULT SendXpsDocument(IXpsDocument* p) override { return Send("SendXpsDocument", p); }
  HRESULT SendFixedDocumentSequence(IFixedDocumentSequence* p) override { return Send("SendFixedDocumentSequence", p); }
  HRESULT SendFixedDocument(IFixedDocument* p) override { return Send("SendFixedDocument", p); }
  HRESULT SendFixedPage(IFixedPage* p) override { return Send("SendFixedPage", p); }

  // Closing the downstream queue lets its reader drain what is left and then receive the null
  // end-of-job part. After this, every Send returns E_UNEXPECTED.
  HRESULT CloseSender() override {
    HRESULT hr = observe::CheckFault(options_.source, "CloseSender");
    if (FAILED(hr)) return hr;
    closed_ = true;
    if (options_.downstream) options_.downstream->Close();
    if (options_.record) options_.record->AddClose();
    observe::Record(options_.source, "CloseSender", {}, S_OK);
    return S_OK;
  }

  HRESULT GetNewEmptyPart(const WCHAR* uri, REFIID riid, void** ppNewObject,
                          IPrintWriteStream** ppWriteStream) override {
    if (ppNewObject != nullptr) *ppNewObject = nullptr;
    if (ppWriteStream != nullptr) *ppWriteStream = nullptr;
    return Guarded([&] {
      const std::string detail = uri != nullptr ? Utf8(uri) : std::string();
      HRESULT hr = observe::CheckFault(options_.source, "GetNewEmptyPart", detail);
      if (FAILED(hr)) return hr;
      // Checks run after the fault check: null arguments, then a URI that does not start with '/',
      // then a kind the IID does not map to or that is a whole XPS document.
      if (uri == nullptr || ppNewObject == nullptr || ppWriteStream == nullptr) return E_POINTER;
      if (uri[0] != u'/') return E_INVALIDARG;
      const std::optional<PartKind> kind = PartKindFromIid(riid);
      if (!kind || *kind == PartKind::XpsDocument) return E_NOINTERFACE;
      CComPtr<IUnknown> part;
      hr = CreatePart(*kind, uri, nullptr, {}, IID_IUnknown, reinterpret_cast<void**>(&part));
      CComPtr<IPrintWriteStream> stream;
      if (SUCCEEDED(hr)) hr = CreateWriteStream(part, &stream);
      if (SUCCEEDED(hr)) hr = part->QueryInterface(riid, ppNewObject);
      // The stream is detached only when every step succeeded. On failure the CComPtrs release the
      // half-made part and stream, and both out-pointers stay null.
      if (SUCCEEDED(hr)) {
        *ppWriteStream = stream.Detach();
        // The record keeps its own reference to the new part.
        if (options_.record) options_.record->AddNewPart(part);
      }
      observe::Record(options_.source, "GetNewEmptyPart", detail, hr);
      return hr;
    });
  }

 private:
  // All five Send methods come here. The URI text is built only while recording, since UriOf may
  // query and convert.
  HRESULT Send(const char* call, IUnknown* part) {
    return Guarded([&] {
      const std::string detail = observe::IsRecording() ? UriOf(part) : std::string();
      HRESULT hr = observe::CheckFault(options_.source, call, detail);
      if (FAILED(hr)) return hr;
      if (part == nullptr) return E_POINTER;
      // A send after CloseSender is neither recorded nor forwarded, but it is still logged with
      // E_UNEXPECTED.
      if (closed_) {
        hr = E_UNEXPECTED;
      } else {
        if (options_.record) options_.record->AddSent(call, part);
        // Push may block until the downstream queue has room, which holds this sender back.
        if (options_.downstream) hr = options_.downstream->Push(part);
      }
      observe::Record(options_.source, call, detail, hr);
      return hr;
    });
  }

  const ConsumerOptions options_;
  std::atomic<bool> closed_{false};
};

// Hands out the reader and writer it was built with; a side given as null answers E_PENDING.
class Communicator final : public HostObject<IInterFilterCommunicator> {
 public:
  Communicator(IUnknown* reader, IUnknown* writer, std::string source)
      : HostObject("Communicator " + source), reader_(reader), writer_(writer), source_(std::move(source)) {}

  HRESULT RequestReader(void** ppIReader) override { return Hand("RequestReader", reader_, ppIReader); }
  HRESULT RequestWriter(void** ppIWriter) override { return Hand("RequestWriter", writer_, ppIWriter); }

 private:
  HRESULT Hand(const char* call, IUnknown* object, void** out) {
    if (out != nullptr) *out = nullptr;
    HRESULT hr = observe::CheckFault(source_, call);
    if (FAILED(hr)) return hr;
    if (out == nullptr) return E_POINTER;
    if (object == nullptr) {
      hr = E_PENDING;
    } else {
      // The caller gets a reference of its own, while the Communicator keeps its own through the
      // CComPtr members.
      object->AddRef();
      *out = object;
    }
    observe::Record(source_, call, {}, hr);
    return hr;
  }

  const CComPtr<IUnknown> reader_;
  const CComPtr<IUnknown> writer_;
  const std::string source_;
};

class PropertyBag final : public HostObject<IPrintPipelinePropertyBag> {
 public:
  explicit PropertyBag(std::string source) : HostObject("PropertyBag " + source), source_(std::move(source)) {}
  ~PropertyBag() override {
    for (auto& entry : values_) VariantClear(&entry.second);
  }

  HRESULT AddProperty(const WCHAR* pszName, const VARIANT* pVar) override {
    // These null checks come before Guarded and before any fault check, and this method calls no
    // fault check at all.
    if (pszName == nullptr || pVar == nullptr) return E_POINTER;
    return Guarded([&] {
      VARIANT copy;
      VariantInit(&copy);
      // VariantCopy makes a deep copy, so the bag does not depend on the caller's VARIANT after
      // the call.
      HRESULT hr = VariantCopy(&copy, pVar);
      if (SUCCEEDED(hr)) {
        try {
          std::lock_guard guard(lock_);
          // For a name already present, the old value is cleared and replaced, so each name holds
          // at most one value.
          auto [it, added] = values_.try_emplace(std::u16string(pszName), copy);
          if (!added) {
            VariantClear(&it->second);
            it->second = copy;
          }
        } catch (...) {
          // The copy was not stored: let go of what it holds.
          VariantClear(&copy);
          // The rethrow lets Guarded turn the exception into the method's result after the copy
          // has been freed.
          throw;
        }
      }
      observe::Record(source_, "AddProperty", Utf8(pszName), hr);
      return hr;
    });
  }

  HRESULT GetProperty(const WCHAR* pszName, VARIANT* pVar) override {
    if (pVar != nullptr) VariantInit(pVar);
    return Guarded([&] {
      const std::string detail = pszName != nullptr ? Utf8(pszName) : std::string();
      HRESULT hr = observe::CheckFault(source_, "GetProperty", detail);
      if (FAILED(hr)) return hr;
      if (pszName == nullptr || pVar == nullptr) return E_POINTER;
      {
        std::lock_guard guard(lock_);
        auto it = values_.find(pszName);
        // A missing name gives HRESULT_ERROR_NOT_FOUND. A found value is copied into pVar, which
        // the caller then owns and must clear.
        hr = it == values_.end() ? HRESULT_ERROR_NOT_FOUND : VariantCopy(pVar, &it->second);
      }
      observe::Record(source_, "GetProperty", detail, hr);
      return hr;
    });
  }

  // Returns FALSE for a null name, a missing name (logged as S_FALSE) or any exception.
  BOOL DeleteProperty(const WCHAR* pszName) override {
    if (pszName == nullptr) return FALSE;
    try {
      VARIANT removed;
      VariantInit(&removed);
      {
        std::lock_guard guard(lock_);
        auto it = values_.find(pszName);
        if (it == values_.end()) {
          observe::Record(source_, "DeleteProperty", Utf8(pszName), S_FALSE);
          return FALSE;
        }
        // The VARIANT is moved out bitwise before erase, so clearing it can wait until the lock is
        // released.
        removed = it->second;
        values_.erase(it);
      }
      VariantClear(&removed);  // outside the lock: may release an object
      observe::Record(source_, "DeleteProperty", Utf8(pszName), S_OK);
      return TRUE;
    } catch (...) {
      return FALSE;
    }
  }

 private:
  std::mutex lock_;
  // std::less<> allows find with a raw WCHAR pointer without building a u16string key.
  std::map<std::u16string, VARIANT, std::less<>> values_;
  const std::string source_;
};

class ManagerControl final : public HostObject<IPrintPipelineManagerControl> {
 public:
  ManagerControl(std::shared_ptr<ControlRecord> record, std::function<void(HRESULT)> onShutdown,
                 std::function<void()> onFinished, std::string source)
      : HostObject("ManagerControl " + source), record_(std::move(record)), onShutdown_(std::move(onShutdown)),
        onFinished_(std::move(onFinished)), source_(std::move(source)) {}

  HRESULT RequestShutdown(HRESULT hrReason, IImgErrorInfo*) override {
    return Guarded([&] {
      // The event, with the calling thread's id, is recorded before the callback runs, so it
      // appears even if the callback throws.
      if (record_) record_->Add(ControlEvent{"RequestShutdown", hrReason, std::this_thread::get_id()});
      observe::Record(source_, "RequestShutdown", HrText(hrReason), S_OK);
      if (onShutdown_) onShutdown_(hrReason);
      return S_OK;
    });
  }

  HRESULT FilterFinished() override {
    return Guarded([&] {
      if (record_) record_->Add(ControlEvent{"FilterFinished", S_OK, std::this_thread::get_id()});
      observe::Record(source_, "FilterFinished", {}, S_OK);
      if (onFinished_) onFinished_();
      return S_OK;
    });
  }

 private:
  const std::shared_ptr<ControlRecord> record_;
  const std::function<void(HRESULT)> onShutdown_;
  const std::function<void()> onFinished_;
  const std::string source_;
};

class ProgressReport final : public HostObject<IPrintPipelineProgressReport> {
 public:
  explicit ProgressReport(std::function<void(EXpsJobConsumption)> onUpdate)
      : HostObject("ProgressReport"), onUpdate_(std::move(onUpdate)) {}
  HRESULT ReportProgress(EXpsJobConsumption update) override {
    return Guarded([&] {
      // onUpdate_ is never empty, because the factory returns no object for an empty function.
      onUpdate_(update);
      observe::Record("progress", "ReportProgress", CountText(static_cast<ULONGLONG>(update)), S_OK);
      return S_OK;
    });
  }

 private:
  const std::function<void(EXpsJobConsumption)> onUpdate_;
};

class PrintClassFactory final : public HostObject<IPrintClassObjectFactory> {
 public:
  PrintClassFactory() : HostObject("PrintClassFactory") {}
  HRESULT GetPrintClassObject(const WCHAR* pszPrinterName, REFIID riid, void** ppNewObject) override {
    return StandinGetPrintClassObject(pszPrinterName, riid, ppNewObject);
  }
};

// Attach takes over the existing reference instead of adding one, so the returned pointer alone
// owns the new object.
template <class I, class T>
CComPtr<I> Adopt(T* object) {
  CComPtr<I> pointer;
  pointer.Attach(object);
  return pointer;
}

}  // namespace

// PartQueue

PartQueue::PartQueue(size_t capacity, ULONGLONG bytes) : capacity_(capacity), byteCapacity_(bytes) {}

PartQueue::~PartQueue() {
  // The queue holds one reference per queued part, taken in Push.
  for (const Queued& queued : parts_) queued.part->Release();
}

namespace {

// What a part holds in content; 0 for objects of others.
ULONGLONG ContentBytes(IUnknown* part) {
  // Objects that are not the host's own parts count as 0 bytes, so only the part limit applies to
  // them.
  PipelinePart* own = AsPipelinePart(part);
  if (own == nullptr) return 0;
  const std::optional<ULONGLONG> size = own->Content()->Size();
  return size ? *size : 0;
}

}  // namespace

HRESULT PartQueue::Push(IUnknown* part) {
  if (part == nullptr) return E_POINTER;
  const ULONGLONG size = ContentBytes(part);
  std::unique_lock guard(lock_);
  // An empty queue always accepts, even a part larger than the byte limit, so a single big part
  // cannot block forever. Example: limit 100, 60 held and a 50-byte part waits, while a 150-byte
  // part still enters an empty queue.
  changed_.wait(guard, [&] {
    if (FAILED(failure_) || closed_ || parts_.empty()) return true;
    if (capacity_ > 0 && parts_.size() >= capacity_) return false;
    // bytes_ can pass the limit after an oversized part, so bytes_ <= byteCapacity_ is checked
    // first to keep the subtraction from wrapping.
    return byteCapacity_ == 0 || (bytes_ <= byteCapacity_ && size <= byteCapacity_ - bytes_);
  });
  if (FAILED(failure_)) return failure_;
  if (closed_) return E_UNEXPECTED;
  try {
    // The AddRef comes after the push_back, so a failed push_back leaves no extra reference
    // behind.
    parts_.push_back(Queued{part, size});
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  bytes_ += size;
  // lastBytes_ is what WaitForRoom measures room against.
  lastBytes_ = size;
  part->AddRef();
  changed_.notify_all();
  return S_OK;
}

HRESULT PartQueue::Pop(IUnknown** part) {
  if (part == nullptr) return E_POINTER;
  *part = nullptr;
  std::unique_lock guard(lock_);
  // A failure wins over parts still queued, although Fail has already dropped them.
  changed_.wait(guard, [&] { return FAILED(failure_) || closed_ || !parts_.empty(); });
  if (FAILED(failure_)) return failure_;
  if (parts_.empty()) return S_OK;  // closed and drained: end of job
  *part = parts_.front().part;
  bytes_ -= parts_.front().bytes;
  parts_.pop_front();
  changed_.notify_all();
  return S_OK;
}

void PartQueue::WaitForRoom() {
  std::unique_lock guard(lock_);
  // Uses the same test as Push, but sized by the last pushed part. It reserves nothing, so a later
  // Push can still wait.
  changed_.wait(guard, [&] {
    if (FAILED(failure_) || closed_ || parts_.empty()) return true;
    // Room, that is, for a part like the last one.
    return (capacity_ == 0 || parts_.size() < capacity_) &&
           (byteCapacity_ == 0 || (bytes_ <= byteCapacity_ && lastBytes_ <= byteCapacity_ - bytes_));
  });
}

void PartQueue::Close() {
  std::lock_guard guard(lock_);
  // Parts already queued can still be popped; every Push after this returns E_UNEXPECTED.
  closed_ = true;
  changed_.notify_all();
}

void PartQueue::Fail(HRESULT hr) {
  std::deque<Queued> dropped;
  {
    std::lock_guard guard(lock_);
    // Only the first failure is kept. A success code is stored as E_ABORT, so the queue always
    // ends up failed.
    if (SUCCEEDED(failure_)) failure_ = FAILED(hr) ? hr : E_ABORT;
    dropped.swap(parts_);
    bytes_ = 0;
    changed_.notify_all();
  }
  // The dropped parts are released after the lock is released, so no part's Release runs under it.
  for (const Queued& queued : dropped) queued.part->Release();
}

void PartQueue::FailIfOpen(HRESULT hr) {
  {
    std::lock_guard guard(lock_);
    // A closed queue is left alone so its reader can drain it. The check and Fail take the lock
    // separately.
    if (closed_) return;
  }
  Fail(hr);
}

size_t PartQueue::Size() const {
  std::lock_guard guard(lock_);
  return parts_.size();
}

ULONGLONG PartQueue::Bytes() const {
  std::lock_guard guard(lock_);
  return bytes_;
}

CComPtr<IXpsDocumentProvider> CreateProvider(std::shared_ptr<PartQueue> queue, std::string source,
                                             std::shared_ptr<PartQueue> output) {
  // A null queue gives an empty pointer; output is optional, and without it GetXpsPart does not
  // wait for room.
  if (!queue) return {};
  return Adopt<IXpsDocumentProvider>(NewHostObject<Provider>(std::move(queue), std::move(source), std::move(output)));
}

CComPtr<IXpsDocumentProvider> CreateListProvider(const std::vector<CComPtr<IUnknown>>& parts, std::string source) {
  auto queue = std::make_shared<PartQueue>();
  for (const CComPtr<IUnknown>& part : parts) {
    // Every part is queued up front and the queue is closed, so the provider gives each part in
    // order and then the null end part. A failed Push gives an empty pointer.
    if (FAILED(queue->Push(part))) return {};
  }
  queue->Close();
  return CreateProvider(std::move(queue), std::move(source));
}

// Records

std::u16string SentPart::Uri() const {
  // Parts that are not the host's own give an empty URI.
  if (PipelinePart* own = AsPipelinePart(part)) return own->Uri();
  return {};
}

std::vector<SentPart> ConsumerRecord::Sent() const {
  std::lock_guard guard(lock_);
  return sent_;
}

std::vector<std::string> ConsumerRecord::SentTexts() const {
  std::vector<std::string> texts;
  for (const SentPart& sent : Sent()) texts.push_back(sent.call + " " + Utf8(sent.Uri()));
  return texts;
}

int ConsumerRecord::CloseCount() const {
  std::lock_guard guard(lock_);
  return closes_;
}

std::vector<CComPtr<IUnknown>> ConsumerRecord::NewParts() const {
  std::lock_guard guard(lock_);
  return newParts_;
}

void ConsumerRecord::Clear() {
  std::vector<SentPart> sent;
  // These locals are declared before the guard, so they are destroyed after it, and the records'
  // part references are released outside the lock.
  std::vector<CComPtr<IUnknown>> made;
  std::lock_guard guard(lock_);
  sent.swap(sent_);
  made.swap(newParts_);
  closes_ = 0;
}

void ConsumerRecord::AddSent(std::string call, IUnknown* part) {
  std::lock_guard guard(lock_);
  // The CComPtr takes a reference, so recorded parts stay alive until Clear or the record's end.
  sent_.push_back(SentPart{std::move(call), CComPtr<IUnknown>(part)});
}

void ConsumerRecord::AddNewPart(IUnknown* part) {
  std::lock_guard guard(lock_);
  newParts_.emplace_back(part);
}

void ConsumerRecord::AddClose() {
  std::lock_guard guard(lock_);
  ++closes_;
}

std::vector<ControlEvent> ControlRecord::Events() const {
  std::lock_guard guard(lock_);
  return events_;
}

std::vector<std::string> ControlRecord::Texts() const {
  std::vector<std::string> texts;
  for (const ControlEvent& event : Events()) {
    // A shutdown appears with its reason, for example "RequestShutdown(" + HrText(reason) + ")";
    // other events appear by name only.
    texts.push_back(event.call == "RequestShutdown" ? event.call + "(" + HrText(event.reason) + ")" : event.call);
  }
  return texts;
}

int ControlRecord::ShutdownCount() const {
  std::lock_guard guard(lock_);
  int count = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const ControlEvent& event : events_) count += event.call == "RequestShutdown";
  return count;
}

int ControlRecord::FinishedCount() const {
  std::lock_guard guard(lock_);
  int count = 0;
  for (const ControlEvent& event : events_) count += event.call == "FilterFinished";
  return count;
}

void ControlRecord::Add(ControlEvent event) {
  std::lock_guard guard(lock_);
  events_.push_back(std::move(event));
}

std::vector<EXpsJobConsumption> ProgressRecord::Updates() const {
  std::lock_guard guard(lock_);
  return updates_;
}

void ProgressRecord::Add(EXpsJobConsumption update) {
  std::lock_guard guard(lock_);
  updates_.push_back(update);
}

// Factories

CComPtr<IXpsDocumentConsumer> CreateConsumer(ConsumerOptions options) {
  return Adopt<IXpsDocumentConsumer>(NewHostObject<Consumer>(std::move(options)));
}

CComPtr<IInterFilterCommunicator> CreateCommunicator(IUnknown* reader, IUnknown* writer, std::string source) {
  return Adopt<IInterFilterCommunicator>(NewHostObject<Communicator>(reader, writer, std::move(source)));
}

CComPtr<IPrintPipelinePropertyBag> CreatePropertyBag(std::string source) {
  return Adopt<IPrintPipelinePropertyBag>(NewHostObject<PropertyBag>(std::move(source)));
}

HRESULT AddStringProperty(IPrintPipelinePropertyBag* bag, const WCHAR* name, const WCHAR* value) {
  if (bag == nullptr) return E_POINTER;
  VARIANT var;
  VariantInit(&var);
  var.vt = VT_BSTR;
  var.bstrVal = SysAllocString(value);
  // SysAllocString gives null for a null value too, so only a null result for a non-null value
  // means out of memory.
  if (var.bstrVal == nullptr && value != nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = bag->AddProperty(name, &var);
  // The bag keeps its own copy, so the local BSTR is freed here.
  VariantClear(&var);
  return hr;
}

HRESULT AddIntProperty(IPrintPipelinePropertyBag* bag, const WCHAR* name, LONG value) {
  if (bag == nullptr) return E_POINTER;
  VARIANT var;
  VariantInit(&var);
  var.vt = VT_I4;
  var.lVal = value;
  return bag->AddProperty(name, &var);
}

HRESULT AddUnknownProperty(IPrintPipelinePropertyBag* bag, const WCHAR* name, IUnknown* value) {
  if (bag == nullptr) return E_POINTER;
  VARIANT var;
  VariantInit(&var);
  var.vt = VT_UNKNOWN;
  var.punkVal = value;  // borrowed: AddProperty copies with a reference of its own
  return bag->AddProperty(name, &var);
}

CComPtr<IPrintPipelineManagerControl> CreateManagerControl(std::shared_ptr<ControlRecord> record,
                                                           std::function<void(HRESULT)> onShutdown,
                                                           std::function<void()> onFinished, std::string source) {
  return Adopt<IPrintPipelineManagerControl>(NewHostObject<ManagerControl>(
      std::move(record), std::move(onShutdown), std::move(onFinished), std::move(source)));
}

CComPtr<IPrintPipelineProgressReport> CreateProgressReport(std::shared_ptr<ProgressRecord> record) {
  if (!record) return {};
  // The lambda holds the shared_ptr, which keeps the record alive as long as the report.
  return CreateProgressReport([record](EXpsJobConsumption update) { record->Add(update); });
}

CComPtr<IPrintPipelineProgressReport> CreateProgressReport(std::function<void(EXpsJobConsumption)> onUpdate) {
  if (!onUpdate) return {};
  return Adopt<IPrintPipelineProgressReport>(NewHostObject<ProgressReport>(std::move(onUpdate)));
}

CComPtr<IPrintClassObjectFactory> CreatePrintClassFactory() {
  return Adopt<IPrintClassObjectFactory>(NewHostObject<PrintClassFactory>());
}

// JobBuilder

namespace {

std::u16string Number(int value) {
  std::string text = std::to_string(value);
  // to_string gives only ASCII digits and '-', so widening each char yields the same text.
  return std::u16string(text.begin(), text.end());
}

std::u16string TicketUri(std::u16string_view uri) {
  const size_t dot = uri.rfind(u'.');
  const size_t slash = uri.rfind(u'/');
  // A dot counts as an extension only after the last slash. Example: "/Documents/1/Pages/2.fpage"
  // gives "/Documents/1/Pages/2_PT.xml", and "/a.b/c" gives "/a.b/c_PT.xml".
  std::u16string stem(uri.substr(0, dot != std::u16string_view::npos && dot > slash ? dot : uri.size()));
  return stem + u"_PT.xml";
}

}  // namespace

JobBuilder& JobBuilder::XpsDocument() {
  parts_.push_back(MakePart(PartKind::XpsDocument, u""));
  // The document part has an empty URI, so last_ is cleared and a Ticket right after it does
  // nothing.
  last_.Release();
  return *this;
}

JobBuilder& JobBuilder::Sequence() {
  parts_.push_back(MakePart(PartKind::FixedDocumentSequence, u"/FixedDocumentSequence.fdseq"));
  last_ = parts_.back();
  return *this;
}

JobBuilder& JobBuilder::Document() {
  // Documents are numbered from 1, and each new document restarts page numbering.
  ++documents_;
  pagesInDocument_ = 0;
  parts_.push_back(MakePart(PartKind::FixedDocument, u"/Documents/" + Number(documents_) + u"/FixedDocument.fdoc"));
  last_ = parts_.back();
  return *this;
}

JobBuilder& JobBuilder::Page(std::string markup) {
  ++pagesInDocument_;
  // Pages added before any Document are named under document 1. Example: two such pages become
  // /Documents/1/Pages/1.fpage and /Documents/1/Pages/2.fpage.
  const int document = documents_ > 0 ? documents_ : 1;
  if (markup.empty()) markup = DefaultPageMarkup(document, pagesInDocument_);
  parts_.push_back(MakePart(PartKind::FixedPage,
                            u"/Documents/" + Number(document) + u"/Pages/" + Number(pagesInDocument_) + u".fpage",
                            std::move(markup)));
  last_ = parts_.back();
  lastPage_ = parts_.back();
  return *this;
}

JobBuilder& JobBuilder::Unknown(std::u16string uri, std::string bytes) {
  ++unknowns_;
  // The counter rises on every call, including those with a URI given. Example: Unknown(u"/x")
  // then Unknown() gives /Unknown/2.bin.
  if (uri.empty()) uri = u"/Unknown/" + Number(unknowns_) + u".bin";
  parts_.push_back(MakePart(PartKind::Unknown, uri, std::move(bytes)));
  last_.Release();
  return *this;
}

JobBuilder& JobBuilder::Ticket(std::string xml) {
  // A ticket attaches only to the most recently added sequence, document or page. It is set on the
  // part, not added to parts_.
  PipelinePart* owner = AsPipelinePart(last_);
  if (owner == nullptr) return *this;
  CComPtr<IUnknown> ticket = MakePart(PartKind::PrintTicket, TicketUri(owner->Uri()), std::move(xml));
  CComPtr<IPartPrintTicket> typed;
  if (ticket) ticket->QueryInterface(IID_IPartPrintTicket, reinterpret_cast<void**>(&typed));
  if (!typed) return *this;
  CComPtr<IFixedDocumentSequence> sequence;
  CComPtr<IFixedDocument> document;
  CComPtr<IFixedPage> page;
  // The part is tried as a page, then as a document, then as a sequence; the first interface it
  // answers takes the ticket.
  if (SUCCEEDED(last_->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page)))) {
    page->SetPrintTicket(typed);
  } else if (SUCCEEDED(last_->QueryInterface(IID_IFixedDocument, reinterpret_cast<void**>(&document)))) {
    document->SetPrintTicket(typed);
  } else if (SUCCEEDED(last_->QueryInterface(IID_IFixedDocumentSequence, reinterpret_cast<void**>(&sequence)))) {
    sequence->SetPrintTicket(typed);
  }
  return *this;
}

JobBuilder& JobBuilder::Resource(PartKind kind, std::u16string uri, std::string bytes, std::u16string contentType) {
  CComPtr<IFixedPage> page;
  // lastPage_ is not reset by Document or Sequence, so a resource added after them still goes to
  // the last page made. It is not added to parts_.
  if (!lastPage_ || FAILED(lastPage_->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page)))) return *this;
  CComPtr<IUnknown> resource = MakePart(kind, uri, std::move(bytes), contentType);
  if (resource) page->SetPagePart(resource);
  return *this;
}

std::vector<std::u16string> JobBuilder::Uris() const {
  std::vector<std::u16string> uris;
  for (const CComPtr<IUnknown>& part : parts_) {
    PipelinePart* own = AsPipelinePart(part);
    uris.push_back(own != nullptr ? own->Uri() : std::u16string());
  }
  return uris;
}

CComPtr<IXpsDocumentProvider> JobBuilder::Provider(std::string source) const {
  // Each call builds a new queue holding its own references to the same parts, so several
  // providers can replay one job.
  return CreateListProvider(parts_, std::move(source));
}

std::string JobBuilder::DefaultPageMarkup(int document, int page) {
  // The page size and the comment naming document and page are fixed; only the two numbers vary.
  return "<FixedPage Width=\"816\" Height=\"1056\" xml:lang=\"und\"><!-- document " + std::to_string(document) +
         ", page " + std::to_string(page) + " --></FixedPage>";
}

}  // namespace pipeline
