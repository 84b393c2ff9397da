// The XPS package writer: the consumer the last filter sends its parts to.
// Every part is copied to one spool file as it arrives, so memory stays flat;
// Parts other than images, fonts and thumbnails are deflated as they are
// spooled, so the work is done while the job runs; Commit writes the ZIP
// from the spool, copying that data as it is, with the sequence, documents,
// relationships and content types made from what was sent. What the writer
// keeps of a part until Commit is what the archive's directory needs: its
// name, content type, place in the spool, sizes and CRC.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include <zlib.h>

#include "host_object.h"
#include "package/opc.h"
#include "package/utf.h"

namespace pipeline {
namespace package {
namespace {

using detail::Utf16ToUtf8;
using detail::Utf8ToUtf16;

// Parts at least this large that are compressed already are stored as they are.
constexpr ULONGLONG kStoreThreshold = 4096;
// Deflate level chosen for speed: level 1 costs little over storing.
constexpr int kDeflateLevel = 1;

// One entry of the output, in send order.
struct Entry {
  const char* name = nullptr;  // in the writer's name store
  uint32_t nameLength = 0;
  uint32_t contentType = 0;  // index in the writer's content types
  PartKind kind = PartKind::Unknown;
  bool deflated = false;   // the spool holds the entry's deflate stream
  bool store = false;      // stored in the archive as it is
  bool generated = false;  // sequence and documents: markup made at Commit
  bool dropped = false;    // replaced by a later part of its name
  ULONGLONG offset = 0;    // in the spool file
  ULONGLONG length = 0;    // bytes in the spool
  ULONGLONG size = 0;      // of the part's data; the length unless deflated
  uint32_t crc = 0;        // of the part's data

  std::string_view Name() const { return {name, nameLength}; }
};

// Entries by the key of their name (NameKey): an open-addressing table of
// entry positions; the keys are worked out from the entries' names, not kept.
class EntryIndex {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  size_t Find(std::string_view key, const std::deque<Entry>& entries) const {
    if (slots_.empty()) return kNone;
    for (size_t i = Home(key);; i = (i + 1) & (slots_.size() - 1)) {
      const uint32_t slot = slots_[i];
      if (slot == kEmpty) return kNone;
      if (NameKey(entries[slot].Name()) == key) return slot;
    }
  }

  // Makes `key` denote the entry at `position`, in place of any before it.
  void Set(std::string_view key, size_t position, const std::deque<Entry>& entries) {
    if ((count_ + 1) * 2 > slots_.size()) Grow(entries);
    for (size_t i = Home(key);; i = (i + 1) & (slots_.size() - 1)) {
      uint32_t& slot = slots_[i];
      if (slot == kEmpty) {
        slot = static_cast<uint32_t>(position);
        ++count_;
        return;
      }
      if (NameKey(entries[slot].Name()) == key) {
        slot = static_cast<uint32_t>(position);
        return;
      }
    }
  }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  size_t Home(std::string_view key) const { return std::hash<std::string_view>()(key) & (slots_.size() - 1); }

  void Grow(const std::deque<Entry>& entries) {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), kEmpty);
    for (uint32_t slot : old) {
      if (slot == kEmpty) continue;
      size_t i = Home(NameKey(entries[slot].Name()));
      while (slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }

  std::vector<uint32_t> slots_;
  size_t count_ = 0;
};

struct Document {
  std::string name;
  std::vector<uint32_t> pages;  // positions of the page entries
};

// Owns the spool file: parts are appended, Commit reads slices of it.
class SpoolFile {
 public:
  ~SpoolFile() {
    if (file_ != nullptr) std::fclose(file_);
  }

  // The file is unlinked at once and reached through /proc/self/fd, so no
  // spool is left behind whatever happens to the process.
  HRESULT Create(const std::filesystem::path& directory, std::string* error) {
    std::error_code ec;
    std::filesystem::path dir = directory.empty() ? std::filesystem::temp_directory_path(ec) : directory;
    if (ec) dir = "/tmp";
    std::string pattern = (dir / "xpsfilter-spool-XXXXXX").string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
      *error = "cannot create a spool file in " + dir.string() + ": " + std::strerror(errno);
      return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    ::unlink(pattern.c_str());
    file_ = ::fdopen(fd, "w+b");
    if (file_ == nullptr) {
      ::close(fd);
      *error = "cannot open the spool file in " + dir.string();
      return E_FAIL;
    }
    path_ = "/proc/self/fd/" + std::to_string(fd);
    return S_OK;
  }

  HRESULT Append(const void* data, size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) return STG_E_MEDIUMFULL;
    size_ += size;
    return S_OK;
  }
  HRESULT Flush() { return std::fflush(file_) == 0 ? S_OK : STG_E_MEDIUMFULL; }
  int Descriptor() const { return ::fileno(file_); }
  ULONGLONG Size() const { return size_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  FILE* file_ = nullptr;
  ULONGLONG size_ = 0;
};

// Spools the parts' bytes. A part of up to a few megabytes is read whole by
// the sending thread and handed to a few worker threads, which deflate it
// (unless it is compressed data) and append it to the spool: the sending
// thread's reading of the next parts (often inflating them from the input
// package) and the deflate of several parts run at the same time. A larger
// part is streamed into the spool by the sending thread itself, with the
// spool to itself meanwhile. The parts in the spool may be in any order;
// each entry records its own place there.
class Spooler {
 public:
  // Parts up to this size go to the workers whole.
  static constexpr size_t kWholeBytes = 8u << 20;

  ~Spooler() {
    // A part left streaming (its sender failed) gives the spool back first,
    // or a worker waiting to append would never end.
    if (streaming_.owns_lock()) streaming_.unlock();
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    room_.notify_all();
    for (std::thread& worker : workers_) worker.join();
    if (deflaterReady_) deflateEnd(&deflater_);
  }

  HRESULT Init(const std::filesystem::path& directory, std::string* error) {
    HRESULT hr = spool_.Create(directory, error);
    if (FAILED(hr)) return hr;
    // Raw deflate, as a ZIP entry holds it; one stream reset for every part.
    if (deflateInit2(&deflater_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      *error = "out of memory";
      return E_OUTOFMEMORY;
    }
    deflaterReady_ = true;
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned count = std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 3u);
    try {
      for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      *error = "cannot start the spool threads";
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  // A whole part for the workers, who fill in the entry's place in the
  // spool, sizes and CRC. `compressed`: data of a compressed kind, spooled
  // as it is and stored in the archive when large.
  HRESULT Add(Entry* entry, bool compressed, std::string bytes) {
    std::unique_lock<std::mutex> guard(lock_);
    room_.wait(guard, [&] { return queued_ < kQueuedBytes || stop_ || FAILED(failure_); });
    if (FAILED(failure_)) return failure_;
    queued_ += bytes.size();
    jobs_.push_back(Job{entry, compressed, std::move(bytes)});
    wake_.notify_one();
    return S_OK;
  }

  // A part streamed by the caller: Begin, Put as its bytes come, End.
  HRESULT Begin(Entry* entry, bool compressed) {
    streaming_ = std::unique_lock<std::mutex>(spoolLock_);
    streamEntry_ = entry;
    streamCompressed_ = compressed;
    partSize_ = 0;
    partCrc_ = crc32(0, nullptr, 0);
    if (!compressed) deflateReset(&deflater_);
    entry->offset = spool_.Size();
    return Failure(nullptr);
  }
  HRESULT Put(const void* data, size_t size) {
    const auto* bytes = static_cast<const Bytef*>(data);
    std::string message;
    HRESULT hr = S_OK;
    while (SUCCEEDED(hr) && size > 0) {
      const uInt chunk = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
      partCrc_ = crc32(partCrc_, bytes, chunk);
      partSize_ += chunk;
      if (streamCompressed_) {
        hr = Append(bytes, chunk, &message);
      } else {
        deflater_.next_in = const_cast<Bytef*>(bytes);
        deflater_.avail_in = chunk;
        hr = Deflate(Z_NO_FLUSH, &message);
      }
      bytes += chunk;
      size -= chunk;
    }
    return FAILED(hr) ? Record(hr, std::move(message)) : S_OK;
  }
  HRESULT End() {
    std::string message;
    HRESULT hr = S_OK;
    if (!streamCompressed_) {
      deflater_.next_in = nullptr;
      deflater_.avail_in = 0;
      hr = Deflate(Z_FINISH, &message);
    }
    Entry* entry = streamEntry_;
    entry->length = spool_.Size() - entry->offset;
    entry->deflated = !streamCompressed_;
    entry->size = streamCompressed_ ? entry->length : partSize_;
    entry->crc = static_cast<uint32_t>(partCrc_);
    entry->store = streamCompressed_ && entry->length >= kStoreThreshold;
    streaming_.unlock();
    return FAILED(hr) ? Record(hr, std::move(message)) : S_OK;
  }

  // Waits until the workers have done all they were given: S_OK, or the
  // first failure with what went wrong in *message.
  HRESULT Drain(std::string* message) {
    std::unique_lock<std::mutex> guard(lock_);
    idle_.wait(guard, [&] { return jobs_.empty() && active_ == 0; });
    if (FAILED(failure_) && message != nullptr) *message = message_;
    return failure_;
  }

  // The first failure so far, with what went wrong in *message.
  HRESULT Failure(std::string* message) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (FAILED(failure_) && message != nullptr) *message = message_;
    return failure_;
  }

  // After Drain.
  SpoolFile& File() { return spool_; }

 private:
  struct Job {
    Entry* entry;
    bool compressed;
    std::string bytes;
  };
  // Bytes of whole parts given to the workers and not yet spooled.
  static constexpr size_t kQueuedBytes = 8u << 20;

  HRESULT Record(HRESULT hr, std::string message) {
    std::lock_guard<std::mutex> guard(lock_);
    if (SUCCEEDED(failure_)) {
      failure_ = hr;
      message_ = std::move(message);
      jobs_.clear();  // nothing after a failure is spooled
      queued_ = 0;
    }
    room_.notify_all();
    idle_.notify_all();
    return failure_;
  }

  void Work() {
    z_stream deflater{};
    const bool ready = deflateInit2(&deflater, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    std::string out;
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [&] { return stop_ || !jobs_.empty(); });
        if (stop_) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        ++active_;
      }
      std::string message;
      HRESULT hr = S_OK;
      try {
        hr = ready ? Spool(job, deflater, out, &message) : E_OUTOFMEMORY;
        if (!ready) message = "out of memory";
      } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
        message = "out of memory";
      }
      {
        std::lock_guard<std::mutex> guard(lock_);
        --active_;
        queued_ -= std::min(queued_, job.bytes.size());
        if (FAILED(hr) && SUCCEEDED(failure_)) {
          failure_ = hr;
          message_ = std::move(message);
          jobs_.clear();
          queued_ = 0;
        }
      }
      room_.notify_all();
      idle_.notify_all();
    }
    if (ready) deflateEnd(&deflater);
  }

  // One whole part: deflated into `out` unless compressed, then appended.
  HRESULT Spool(const Job& job, z_stream& deflater, std::string& out, std::string* message) {
    const auto* bytes = reinterpret_cast<const Bytef*>(job.bytes.data());
    const size_t size = job.bytes.size();  // at most kWholeBytes
    Entry* entry = job.entry;
    entry->crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), bytes, static_cast<uInt>(size)));
    entry->size = size;
    entry->deflated = !job.compressed;
    const std::string* data = &job.bytes;
    if (!job.compressed) {
      deflateReset(&deflater);
      out.resize(deflateBound(&deflater, static_cast<uLong>(size)));
      deflater.next_in = const_cast<Bytef*>(bytes);
      deflater.avail_in = static_cast<uInt>(size);
      deflater.next_out = reinterpret_cast<Bytef*>(out.data());
      deflater.avail_out = static_cast<uInt>(out.size());
      if (deflate(&deflater, Z_FINISH) != Z_STREAM_END) {
        *message = "cannot deflate a part";
        return E_FAIL;
      }
      out.resize(deflater.total_out);
      data = &out;
    }
    entry->length = data->size();
    entry->store = job.compressed && entry->length >= kStoreThreshold;
    std::lock_guard<std::mutex> guard(spoolLock_);
    entry->offset = spool_.Size();
    return Append(data->data(), data->size(), message);
  }

  // Under spoolLock_.
  HRESULT Append(const void* data, size_t size, std::string* message) {
    HRESULT hr = spool_.Append(data, size);
    if (FAILED(hr)) *message = "cannot write the spool file " + spool_.Path();
    return hr;
  }

  // Runs the streamed part's deflate over its input, appending what it
  // makes to the spool.
  HRESULT Deflate(int flush, std::string* message) {
    Bytef out[65536];
    for (;;) {
      deflater_.next_out = out;
      deflater_.avail_out = sizeof(out);
      const int rc = deflate(&deflater_, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        *message = "cannot deflate a part";
        return E_FAIL;
      }
      HRESULT hr = Append(out, sizeof(out) - deflater_.avail_out, message);
      if (FAILED(hr)) return hr;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : deflater_.avail_out != 0) return S_OK;
    }
  }

  SpoolFile spool_;
  std::mutex spoolLock_;  // appends to the spool
  // The part the sending thread streams, with the spool to itself.
  std::unique_lock<std::mutex> streaming_;
  Entry* streamEntry_ = nullptr;
  bool streamCompressed_ = false;
  z_stream deflater_{};
  bool deflaterReady_ = false;
  ULONGLONG partSize_ = 0;
  uLong partCrc_ = 0;
  // Shared with the workers, under lock_.
  mutable std::mutex lock_;
  std::condition_variable wake_;  // a job was given, or stop
  std::condition_variable room_;  // the queue has room
  std::condition_variable idle_;  // a job was done
  std::deque<Job> jobs_;
  size_t queued_ = 0;
  int active_ = 0;
  bool stop_ = false;
  HRESULT failure_ = S_OK;
  std::string message_;
  std::vector<std::thread> workers_;
};

// The state behind the consumer; Send* come from the last filter's thread,
// Commit from the caller after the chain ended.
class WriterState {
 public:
  explicit WriterState(PackageWriterOptions options) : options_(std::move(options)) {
    for (const KeptRelationship& kept : options_.keptRelationships) keptSources_.insert(NameKey(Utf16ToUtf8(kept.source)));
  }

  HRESULT Init(std::string* error) { return spooler_.Init(options_.spoolDirectory, error); }

  HRESULT Send(const char* call, IUnknown* part) {
    if (part == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> guard(lock_);
    if (SUCCEEDED(failure_)) failure_ = spooler_.Failure(&message_);
    if (FAILED(failure_)) return failure_;
    if (closed_) return E_UNEXPECTED;
    HRESULT hr = observe::CheckFault("writer", call);
    if (FAILED(hr)) return hr;
    try {
      std::string call_ = call;
      if (call_ == "SendXpsDocument") hr = XpsDocument(part);
      else if (call_ == "SendFixedDocumentSequence") hr = Sequence(part);
      else if (call_ == "SendFixedDocument") hr = FixedDocument(part);
      else if (call_ == "SendFixedPage") hr = Page(part);
      else hr = Unknown(part);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
      message_ = "out of memory";
    }
    if (FAILED(hr)) {
      failure_ = hr;
      if (message_.empty()) message_ = std::string(call) + " failed with " + HrText(hr);
    }
    return hr;
  }

  HRESULT Close() {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    return S_OK;
  }

  HRESULT SendError(std::string* message) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (message != nullptr) *message = message_;
    return SUCCEEDED(failure_) ? spooler_.Failure(message) : failure_;
  }

  size_t Pages() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pages_;
  }

  HRESULT Commit(const std::filesystem::path& output, std::string* error);

 private:
  HRESULT Fail(HRESULT hr, std::string message) {
    message_ = std::move(message);
    return hr;
  }

  // A failure of the spool thread, with its message.
  HRESULT SpoolFailed(HRESULT hr) {
    spooler_.Failure(&message_);
    return hr;
  }

  static HRESULT UriOf(IUnknown* part, std::string* name) {
    if (PipelinePart* own = AsPipelinePart(part)) {
      *name = Utf16ToUtf8(own->Uri());
      return S_OK;
    }
    CComPtr<IPartBase> base;
    HRESULT hr = part->QueryInterface(IID_IPartBase, reinterpret_cast<void**>(&base));
    if (FAILED(hr)) return hr;
    BSTR uri = nullptr;
    hr = base->GetUri(&uri);
    if (FAILED(hr)) return hr;
    *name = Utf16ToUtf8(std::u16string_view(uri, SysStringLen(uri)));
    SysFreeString(uri);
    return S_OK;
  }

  static PartKind KindOf(IUnknown* part) {
    if (PipelinePart* own = AsPipelinePart(part)) return own->Kind();
    struct Probe {
      REFIID iid;
      PartKind kind;
    };
    const Probe probes[] = {{IID_IFixedPage, PartKind::FixedPage},       {IID_IPartFont, PartKind::Font},
                            {IID_IPartImage, PartKind::Image},           {IID_IPartPrintTicket, PartKind::PrintTicket},
                            {IID_IPartColorProfile, PartKind::ColorProfile},
                            {IID_IPartResourceDictionary, PartKind::ResourceDictionary},
                            {IID_IPartThumbnail, PartKind::Thumbnail}};
    for (const Probe& probe : probes) {
      IUnknown* answer = nullptr;
      if (SUCCEEDED(part->QueryInterface(probe.iid, reinterpret_cast<void**>(&answer))) && answer != nullptr) {
        answer->Release();
        return probe.kind;
      }
    }
    return PartKind::Unknown;
  }

  // Copies a part's bytes to the spool. Reads through the host's content when
  // the part is ours, else through IPartBase::GetStream.
  HRESULT CopyBytes(IUnknown* part, const std::string& name, const std::function<HRESULT(const char*, ULONG)>& sink) {
    char buffer[65536];
    if (PipelinePart* own = AsPipelinePart(part)) {
      ContentPtr content = own->Content();
      std::unique_ptr<ContentReader> reader;
      HRESULT hr = content->OpenReader(&reader);
      if (FAILED(hr)) return Fail(hr, "cannot read part " + name);
      while (true) {
        ULONG got = 0;
        hr = reader->Read(buffer, sizeof(buffer), &got);
        if (FAILED(hr)) return Fail(hr, "cannot read part " + name + " (" + HrText(hr) + ")");
        if (got == 0) return S_OK;
        if (FAILED(hr = sink(buffer, got))) return hr;
      }
    }
    CComPtr<IPartBase> base;
    HRESULT hr = part->QueryInterface(IID_IPartBase, reinterpret_cast<void**>(&base));
    if (FAILED(hr)) return Fail(hr, "a part sent is not a part");
    CComPtr<IPrintReadStream> stream;
    hr = base->GetStream(&stream);
    if (FAILED(hr)) return Fail(hr, "cannot read part " + name);
    while (true) {
      ULONG got = 0;
      BOOL end = FALSE;
      hr = stream->ReadBytes(buffer, sizeof(buffer), &got, &end);
      if (FAILED(hr)) return Fail(hr, "cannot read part " + name + " (" + HrText(hr) + ")");
      if (got > 0 && FAILED(hr = sink(buffer, got))) return hr;
      if (got == 0 || end) return S_OK;
    }
  }

  // Reads a part whole.
  HRESULT ReadWhole(IUnknown* part, const std::string& name, std::string* whole) {
    return CopyBytes(part, name, [&](const char* data, ULONG size) {
      whole->append(data, size);
      return S_OK;
    });
  }

  // Spools a part's bytes: whole through the workers when it is small enough,
  // else streamed here once it proves larger.
  HRESULT SpoolBytes(IUnknown* part, const std::string& name, Entry* entry, bool compressed) {
    std::string whole;
    bool streaming = false;
    // However the copy ends (a failure or an exception), a streamed part
    // gives the spool back.
    struct EndStream {
      Spooler& spooler;
      bool& streaming;
      ~EndStream() {
        if (streaming) spooler.End();
      }
      HRESULT Now() {
        streaming = false;
        return spooler.End();
      }
    } ender{spooler_, streaming};
    HRESULT hr = CopyBytes(part, name, [&](const char* data, ULONG size) -> HRESULT {
      if (!streaming && whole.size() + size <= Spooler::kWholeBytes) {
        whole.append(data, size);
        return S_OK;
      }
      HRESULT put = S_OK;
      if (!streaming) {
        streaming = true;
        put = spooler_.Begin(entry, compressed);
        if (SUCCEEDED(put)) put = spooler_.Put(whole.data(), whole.size());
        whole = std::string();
      }
      if (SUCCEEDED(put)) put = spooler_.Put(data, size);
      return FAILED(put) ? SpoolFailed(put) : S_OK;
    });
    if (streaming) {
      HRESULT end = ender.Now();
      if (SUCCEEDED(hr) && FAILED(end)) hr = SpoolFailed(end);
      return hr;
    }
    if (FAILED(hr)) return hr;
    hr = spooler_.Add(entry, compressed, std::move(whole));
    return FAILED(hr) ? SpoolFailed(hr) : S_OK;
  }

  std::string ContentTypeOf(IUnknown* part, PartKind kind, const std::string& name) {
    if (PipelinePart* own = AsPipelinePart(part)) {
      std::string type = Utf16ToUtf8(own->ContentType());
      if (!type.empty()) return type;
    }
    return DefaultContentType(kind, name);
  }

  // Spools a part; a part already written is not written again.
  HRESULT Spool(IUnknown* part, PartKind kind, std::string* nameOut, bool generated = false) {
    std::string name;
    HRESULT hr = UriOf(part, &name);
    if (FAILED(hr)) return Fail(hr, "a part sent has no name");
    if (!IsValidPartName(name)) return Fail(E_INVALIDARG, "invalid part name \"" + name + "\"");
    if (nameOut != nullptr) *nameOut = name;
    std::string key = NameKey(name);
    if (RelationshipsName(key)) return Fail(E_INVALIDARG, "part name \"" + name + "\" is reserved for relationships");
    const size_t written = written_.Find(key, entries_);
    Entry* carried = nullptr;
    if (written != EntryIndex::kNone) {
      // A part carried through as an unknown part of the input yields to a
      // part a filter made under its name (its spooled bytes stay unused).
      Entry& earlier = entries_[written];
      if (kind != PartKind::Unknown && earlier.kind == PartKind::Unknown && !earlier.generated) {
        carried = &earlier;
      } else {
        // Resources and tickets are shared by many parts and written once.
        if (kind == PartKind::FixedPage || kind == PartKind::FixedDocument || kind == PartKind::FixedDocumentSequence)
          return Fail(E_INVALIDARG, "part " + name + " was sent twice");
        return S_OK;
      }
    }
    Entry entry;
    entry.kind = kind;
    entry.generated = generated;
    std::string contentType = ContentTypeOf(part, kind, name);
    bool compressed = false;
    bool obfuscate = false;
    if (!generated) {
      if (kind == PartKind::Font) {
        PipelinePart* own = AsPipelinePart(part);
        bool typedObfuscated = NameKey(contentType) == kObfuscatedFontType;
        bool asked = typedObfuscated || (own != nullptr && own->FontOptions() == Font_Obfusticate);
        // Fonts read from a package keep their stored bytes when the package
        // stored them obfuscated; a plain one a filter asks to obfuscate is.
        bool stored = own != nullptr && Archive::IsArchiveContent(own->Content().get());
        obfuscate = asked && !(stored && typedObfuscated);
        if (asked) contentType = kObfuscatedFontType;
      }
      compressed = kind == PartKind::Image || kind == PartKind::Thumbnail || kind == PartKind::Font ||
                   contentType.rfind("image/", 0) == 0;
    }
    entry.contentType = TypeIndex(contentType);
    const std::string_view stored = names_.Add(name);
    entry.name = stored.data();
    entry.nameLength = static_cast<uint32_t>(stored.size());
    // The spool thread fills in the entry's place and sizes; a part that
    // fails fails the job, so a half-spooled entry is never committed.
    entries_.push_back(entry);
    Entry* spooled = &entries_.back();
    if (!generated) {
      // Data compressed already is spooled as it is: stored when large,
      // deflated at Commit when small.
      if (obfuscate) {
        std::string bytes;
        hr = ReadWhole(part, name, &bytes);
        if (FAILED(hr)) return hr;
        hr = ObfuscateFont(Utf8ToUtf16(name), bytes);
        if (FAILED(hr)) return Fail(hr, "cannot obfuscate font " + name + ": its name holds no GUID");
        if (bytes.size() <= Spooler::kWholeBytes) {
          hr = spooler_.Add(spooled, compressed, std::move(bytes));
        } else {
          hr = spooler_.Begin(spooled, compressed);
          if (SUCCEEDED(hr)) hr = spooler_.Put(bytes.data(), bytes.size());
          HRESULT end = spooler_.End();
          if (SUCCEEDED(hr)) hr = end;
        }
        if (FAILED(hr)) return SpoolFailed(hr);
      } else {
        hr = SpoolBytes(part, name, spooled, compressed);
        if (FAILED(hr)) return hr;
      }
    }
    if (carried != nullptr) carried->dropped = true;
    written_.Set(key, entries_.size() - 1, entries_);
    return S_OK;
  }

  // The index of a content type in types_, added when new.
  uint32_t TypeIndex(const std::string& type) {
    auto [it, added] = typeIndex_.emplace(type, static_cast<uint32_t>(types_.size()));
    if (added) types_.push_back(type);
    return it->second;
  }

  bool Written(const std::string& name) const { return written_.Find(NameKey(name), entries_) != EntryIndex::kNone; }

  static bool RelationshipsName(const std::string& key) {
    return key == "/[content_types].xml" || key.ends_with(".rels");
  }

  void Relate(const std::string& source, const std::string& type, const std::string& target) {
    std::string key = NameKey(source);
    if (!related_[key].insert(type + '\n' + NameKey(target)).second) return;
    std::vector<Relationship>& rels = relationships_[key];
    rels.push_back({"R" + std::to_string(rels.size() + 1), type, target, false});
  }

  std::string RelType(const char* name) const { return std::string(FlavourOf(options_.flavour).relationshipBase) + name; }

  template <class I>
  HRESULT Ticket(IUnknown* part, const std::string& source) {
    CComPtr<I> holder;
    HRESULT hr = part->QueryInterface(InterfaceId<I>::value, reinterpret_cast<void**>(&holder));
    if (FAILED(hr)) return Fail(hr, "part " + source + " is not of the kind it was sent as");
    CComPtr<IPartPrintTicket> ticket;
    hr = holder->GetPrintTicket(&ticket);
    if (hr == HRESULT_ERROR_NOT_FOUND || (SUCCEEDED(hr) && ticket == nullptr)) return S_OK;
    if (FAILED(hr)) return Fail(hr, "cannot get the print ticket of " + source);
    std::string name;
    hr = Spool(ticket, PartKind::PrintTicket, &name);
    if (FAILED(hr)) return hr;
    Relate(source, RelType("printticket"), name);
    return S_OK;
  }

  HRESULT XpsDocument(IUnknown* part) {
    CComPtr<IXpsDocument> document;
    HRESULT hr = part->QueryInterface(IID_IXpsDocument, reinterpret_cast<void**>(&document));
    if (FAILED(hr)) return Fail(hr, "SendXpsDocument was given no XPS document");
    CComPtr<IPartThumbnail> thumbnail;
    hr = document->GetThumbnail(&thumbnail);
    if (SUCCEEDED(hr) && thumbnail != nullptr) {
      std::string name;
      hr = Spool(thumbnail, PartKind::Thumbnail, &name);
      if (FAILED(hr)) return hr;
      Relate("/", kThumbnailRelationship, name);
    }
    return S_OK;
  }

  HRESULT Sequence(IUnknown* part) {
    if (!sequence_.empty()) return Fail(E_INVALIDARG, "a second fixed document sequence was sent");
    HRESULT hr = Spool(part, PartKind::FixedDocumentSequence, &sequence_, true);
    if (FAILED(hr)) return hr;
    return Ticket<IFixedDocumentSequence>(part, sequence_);
  }

  HRESULT FixedDocument(IUnknown* part) {
    if (sequence_.empty()) return Fail(E_UNEXPECTED, "a fixed document was sent before the sequence");
    std::string name;
    HRESULT hr = Spool(part, PartKind::FixedDocument, &name, true);
    if (FAILED(hr)) return hr;
    documents_.push_back({name, {}});
    return Ticket<IFixedDocument>(part, name);
  }

  HRESULT Page(IUnknown* part) {
    if (documents_.empty()) return Fail(E_UNEXPECTED, "a fixed page was sent before any fixed document");
    CComPtr<IFixedPage> page;
    HRESULT hr = part->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page));
    if (FAILED(hr)) return Fail(hr, "SendFixedPage was given no fixed page");
    std::string name;
    hr = Spool(part, PartKind::FixedPage, &name);
    if (FAILED(hr)) return hr;
    documents_.back().pages.push_back(static_cast<uint32_t>(entries_.size() - 1));
    hr = Ticket<IFixedPage>(part, name);
    if (FAILED(hr)) return hr;
    CComPtr<IXpsPartIterator> it;
    hr = page->GetXpsPartIterator(&it);
    if (FAILED(hr)) return Fail(hr, "cannot list the resources of " + name);
    for (it->Reset(); !it->IsDone(); it->Next()) {
      BSTR uri = nullptr;
      CComPtr<IUnknown> resource;
      hr = it->Current(&uri, &resource);
      SysFreeString(uri);
      if (FAILED(hr)) return Fail(hr, "cannot get a resource of " + name);
      if (resource == nullptr) continue;
      std::string resourceName;
      hr = Spool(resource, KindOf(resource), &resourceName);
      if (FAILED(hr)) return hr;
      Relate(name, RelType("required-resource"), resourceName);
    }
    hr = SpoolRelationships(name);
    if (FAILED(hr)) return hr;
    ++pages_;
    if (options_.onPage) options_.onPage(pages_);
    return S_OK;
  }

  // A page's relationships are complete once it is spooled, unless the reader
  // kept relationships of it that Commit restores: they go to the spool at
  // once, so memory does not grow with the pages.
  HRESULT SpoolRelationships(const std::string& source) {
    std::string key = NameKey(source);
    if (keptSources_.count(key) != 0) return S_OK;
    auto rels = relationships_.find(key);
    if (rels == relationships_.end()) return S_OK;
    std::string xml = WriteRelationships(rels->second);
    Entry entry;
    const std::string_view name = names_.Add(RelationshipsPartName(source));
    entry.name = name.data();
    entry.nameLength = static_cast<uint32_t>(name.size());
    entry.contentType = TypeIndex(kRelationshipsType);
    entries_.push_back(entry);
    Entry* spooled = &entries_.back();
    HRESULT hr = spooler_.Add(spooled, false, std::move(xml));
    if (FAILED(hr)) return SpoolFailed(hr);
    relationships_.erase(rels);
    related_.erase(key);
    return S_OK;
  }

  HRESULT Unknown(IUnknown* part) { return Spool(part, KindOf(part), nullptr); }

  // Markup made at Commit reaches the archive in pieces, so a job's
  // document or content types never sit in memory whole.
  class MarkupEntry {
   public:
    MarkupEntry(ZipOutput& zip, std::string_view name) : zip_(zip) { hr_ = zip_.Begin(name); }
    void Add(std::string_view text) {
      chunk_ += text;
      if (chunk_.size() >= 65536) Flush();
    }
    HRESULT End() {
      Flush();
      return SUCCEEDED(hr_) ? zip_.End() : hr_;
    }

   private:
    void Flush() {
      if (SUCCEEDED(hr_) && !chunk_.empty()) hr_ = zip_.Write(chunk_);
      chunk_.clear();
    }
    ZipOutput& zip_;
    std::string chunk_;
    HRESULT hr_ = S_OK;
  };

  HRESULT SequenceMarkup(ZipOutput& zip, std::string_view name) const {
    MarkupEntry xml(zip, name);
    xml.Add("<FixedDocumentSequence xmlns=\"");
    xml.Add(FlavourOf(options_.flavour).markupNamespace);
    xml.Add("\">\n");
    for (const Document& document : documents_) {
      xml.Add("  <DocumentReference Source=\"");
      xml.Add(EscapeAttribute(document.name));
      xml.Add("\"/>\n");
    }
    xml.Add("</FixedDocumentSequence>\n");
    return xml.End();
  }

  HRESULT DocumentMarkup(ZipOutput& zip, std::string_view name, const Document& document) const {
    MarkupEntry xml(zip, name);
    xml.Add("<FixedDocument xmlns=\"");
    xml.Add(FlavourOf(options_.flavour).markupNamespace);
    xml.Add("\">\n");
    for (uint32_t page : document.pages) {
      xml.Add("  <PageContent Source=\"");
      xml.Add(EscapeAttribute(entries_[page].Name()));
      xml.Add("\"/>\n");
    }
    xml.Add("</FixedDocument>\n");
    return xml.End();
  }

  // An extension's Default is the content type of the first part with that
  // extension; every other part of another type gets an Override.
  HRESULT ContentTypesMarkup(ZipOutput& zip) const {
    std::map<std::string, std::string_view> defaults = {{"rels", kRelationshipsType}};
    for (const Entry& entry : entries_) {
      if (entry.dropped) continue;
      std::string ext = Extension(entry.Name());
      if (!ext.empty()) defaults.emplace(std::move(ext), types_[entry.contentType]);
    }
    MarkupEntry xml(zip, "[Content_Types].xml");
    xml.Add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types xmlns=\"");
    xml.Add(kContentTypesNamespace);
    xml.Add("\">\n");
    for (const auto& [ext, type] : defaults) {
      xml.Add("  <Default Extension=\"");
      xml.Add(EscapeAttribute(ext));
      xml.Add("\" ContentType=\"");
      xml.Add(EscapeAttribute(type));
      xml.Add("\"/>\n");
    }
    for (const Entry& entry : entries_) {
      if (entry.dropped) continue;
      const std::string ext = Extension(entry.Name());
      if (ext == "rels") continue;  // the Default above
      const std::string& type = types_[entry.contentType];
      if (!ext.empty() && defaults.at(ext) == type) continue;
      xml.Add("  <Override PartName=\"");
      xml.Add(EscapeAttribute(entry.Name()));
      xml.Add("\" ContentType=\"");
      xml.Add(EscapeAttribute(type));
      xml.Add("\"/>\n");
    }
    xml.Add("</Types>\n");
    return xml.End();
  }

  PackageWriterOptions options_;
  mutable std::mutex lock_;
  std::deque<Entry> entries_;
  NameStore names_;
  EntryIndex written_;  // the parts written, by name
  std::vector<std::string> types_;  // content types, each once
  std::map<std::string, uint32_t> typeIndex_;
  std::set<std::string> keptSources_;  // NameKey of parts with kept relationships
  std::map<std::string, std::vector<Relationship>> relationships_;  // NameKey(source) -> relationships
  std::map<std::string, std::set<std::string>> related_;  // NameKey(source) -> type + '\n' + NameKey(target)
  std::string sequence_;
  std::vector<Document> documents_;
  size_t pages_ = 0;
  bool closed_ = false;
  HRESULT failure_ = S_OK;
  std::string message_;
  // Last, so that its thread ends before the entries it fills in go.
  Spooler spooler_;
};

// Removes a file when it goes out of scope, unless released.
struct FileGuard {
  std::string path;
  ~FileGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Closes a descriptor when it goes out of scope.
struct DescriptorGuard {
  int fd;
  ~DescriptorGuard() {
    if (fd >= 0) ::close(fd);
  }
};

HRESULT WriterState::Commit(const std::filesystem::path& output, std::string* error) {
  std::lock_guard<std::mutex> guard(lock_);
  if (FAILED(failure_)) {
    *error = message_;
    return failure_;
  }
  if (!closed_) {
    *error = "the last filter did not close its writer";
    return E_UNEXPECTED;
  }
  if (sequence_.empty()) {
    *error = "no fixed document sequence was sent";
    return E_UNEXPECTED;
  }
  HRESULT hr = spooler_.Drain(error);
  if (FAILED(hr)) {
    failure_ = hr;
    message_ = *error;
    return hr;
  }
  SpoolFile& spool = spooler_.File();
  hr = spool.Flush();
  if (FAILED(hr)) {
    *error = "cannot write the spool file " + spool.Path();
    return hr;
  }

  // Relationships: the package's, then those the reader kept for unknown parts.
  Relate("/", RelType("fixedrepresentation"), sequence_);
  for (const KeptRelationship& kept : options_.keptRelationships) {
    std::string source = Utf16ToUtf8(kept.source);
    std::string target = Utf16ToUtf8(kept.target);
    if (!Written(target)) continue;
    if (source != "/" && !Written(source)) continue;
    Relate(source, Utf16ToUtf8(kept.type), target);
  }

  std::filesystem::path directory = output.parent_path().empty() ? std::filesystem::path(".") : output.parent_path();
  std::string pattern = (directory / ("." + output.filename().string() + ".XXXXXX")).string();
  DescriptorGuard file{::mkstemp(pattern.data())};
  if (file.fd < 0) {
    *error = "cannot create " + output.string() + ": " + std::strerror(errno);
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  FileGuard temporary{pattern};
  // mkstemp makes the file private; the output gets the usual permissions.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(file.fd, 0666 & ~mask);

  // The archive's directory collects in the spool file, past the parts.
  ZipOutput zip(file.fd, spool.Descriptor(), spool.Size());
  auto entryName = [](std::string_view name) { return name.substr(!name.empty() && name.front() == '/' ? 1 : 0); };
  auto addRelationships = [&](std::string_view source) -> HRESULT {
    auto rels = relationships_.find(NameKey(source));
    if (rels == relationships_.end() || rels->second.empty()) return S_OK;
    return zip.AddDeflated(entryName(RelationshipsPartName(source)), WriteRelationships(rels->second));
  };

  hr = ContentTypesMarkup(zip);
  if (SUCCEEDED(hr)) hr = addRelationships("/");
  size_t documentIndex = 0;
  std::string small;
  for (auto entry = entries_.begin(); SUCCEEDED(hr) && entry != entries_.end(); ++entry) {
    if (entry->dropped) continue;
    const std::string_view name = entryName(entry->Name());
    if (entry->generated) {
      hr = entry->kind == PartKind::FixedDocumentSequence ? SequenceMarkup(zip, name)
                                                            : DocumentMarkup(zip, name, documents_[documentIndex++]);
    } else if (entry->deflated || entry->store || entry->length == 0) {
      // Deflated already, or stored: the archive copies the spooled bytes.
      hr = zip.AddCopy(name, entry->deflated, entry->size, entry->crc, spool.Descriptor(), entry->offset,
                       entry->length);
    } else {
      // Small data of a compressed kind: deflated here, where the cost is small.
      small.resize(entry->length);
      size_t done = 0;
      while (done < small.size()) {
        const ssize_t got = ::pread(spool.Descriptor(), small.data() + done, small.size() - done,
                                    static_cast<off_t>(entry->offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
      }
      if (done < small.size()) {
        *error = "cannot read the spool file " + spool.Path();
        return E_FAIL;
      }
      hr = zip.AddDeflated(name, small);
    }
    if (SUCCEEDED(hr)) hr = addRelationships(entry->Name());
  }
  if (SUCCEEDED(hr)) hr = zip.Finish();
  if (FAILED(hr)) {
    *error = "cannot write " + output.string() + ": " + zip.Message();
    return hr;
  }
  if (::close(file.fd) != 0) {
    file.fd = -1;
    *error = "cannot write " + output.string() + ": " + std::strerror(errno);
    return STG_E_MEDIUMFULL;
  }
  file.fd = -1;
  if (std::rename(pattern.c_str(), output.c_str()) != 0) {
    *error = "cannot create " + output.string() + ": " + std::strerror(errno);
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  temporary.path.clear();
  return S_OK;
}

// The IXpsDocumentConsumer over a writer's state.
class WriterConsumer : public HostObject<IXpsDocumentConsumer> {
 public:
  explicit WriterConsumer(std::shared_ptr<WriterState> state)
      : HostObject("Consumer writer"), state_(std::move(state)), parts_(CreateConsumer(ConsumerOptions{"writer"})) {}

  HRESULT SendXpsUnknown(IUnknown* p) override { return state_->Send("SendXpsUnknown", p); }
  HRESULT SendXpsDocument(IXpsDocument* p) override { return state_->Send("SendXpsDocument", p); }
  HRESULT SendFixedDocumentSequence(IFixedDocumentSequence* p) override {
    return state_->Send("SendFixedDocumentSequence", p);
  }
  HRESULT SendFixedDocument(IFixedDocument* p) override { return state_->Send("SendFixedDocument", p); }
  HRESULT SendFixedPage(IFixedPage* p) override { return state_->Send("SendFixedPage", p); }
  HRESULT CloseSender() override { return state_->Close(); }
  // New parts are the host's own; their content is set when their write
  // stream is closed, and they are written when sent.
  HRESULT GetNewEmptyPart(const WCHAR* uri, REFIID riid, void** ppNewObject,
                          IPrintWriteStream** ppWriteStream) override {
    if (parts_ == nullptr) return E_OUTOFMEMORY;
    return parts_->GetNewEmptyPart(uri, riid, ppNewObject, ppWriteStream);
  }

 protected:
  bool Answers(REFIID riid) const override { return IsEqualIID(riid, IID_IXpsDocumentConsumer); }

 private:
  std::shared_ptr<WriterState> state_;
  CComPtr<IXpsDocumentConsumer> parts_;
};

class PackageWriterImpl : public PackageWriter {
 public:
  explicit PackageWriterImpl(std::shared_ptr<WriterState> state) : state_(std::move(state)) {}

  CComPtr<IXpsDocumentConsumer> Consumer() override {
    CComPtr<IXpsDocumentConsumer> consumer;
    consumer.Attach(NewHostObject<WriterConsumer>(state_));
    return consumer;
  }
  HRESULT Commit(const std::filesystem::path& output, std::string* error) override {
    std::string ignored;
    try {
      return state_->Commit(output, error != nullptr ? error : &ignored);
    } catch (const std::bad_alloc&) {
      if (error != nullptr) *error = "out of memory writing " + output.string();
      return E_OUTOFMEMORY;
    }
  }
  HRESULT SendError(std::string* message) const override { return state_->SendError(message); }
  size_t PagesWritten() const override { return state_->Pages(); }

 private:
  std::shared_ptr<WriterState> state_;
};

}  // namespace
}  // namespace package

HRESULT PackageWriter::Create(PackageWriterOptions options, std::shared_ptr<PackageWriter>* writer,
                              std::string* error) {
  if (writer == nullptr || error == nullptr) return E_POINTER;
  try {
    auto state = std::make_shared<package::WriterState>(std::move(options));
    HRESULT hr = state->Init(error);
    if (FAILED(hr)) return hr;
    *writer = std::make_shared<package::PackageWriterImpl>(state);
    return S_OK;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return E_OUTOFMEMORY;
  }
}

HRESULT ObfuscateFont(std::u16string_view uri, std::string& bytes) {
  std::u16string_view last = uri.substr(uri.rfind(u'/') == std::u16string_view::npos ? 0 : uri.rfind(u'/') + 1);
  size_t dot = last.find(u'.');
  std::u16string_view stem = last.substr(0, dot);
  if (!stem.empty() && stem.front() == u'{' && stem.back() == u'}') stem = stem.substr(1, stem.size() - 2);
  // 8-4-4-4-12 hexadecimal digits.
  static const size_t kGroups[] = {8, 4, 4, 4, 12};
  std::string digits;
  size_t pos = 0;
  for (size_t g = 0; g < 5; ++g) {
    for (size_t i = 0; i < kGroups[g]; ++i, ++pos) {
      if (pos >= stem.size()) return E_INVALIDARG;
      char16_t c = stem[pos];
      bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
      if (!hex) return E_INVALIDARG;
      digits.push_back(static_cast<char>(c));
    }
    if (g < 4) {
      if (pos >= stem.size() || stem[pos] != u'-') return E_INVALIDARG;
      ++pos;
    }
  }
  if (pos != stem.size() || bytes.size() < 32) return E_INVALIDARG;
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(std::stoi(digits.substr(i * 2, 2), nullptr, 16));
  // The key is the GUID's bytes in the order its string shows them, applied
  // last byte first to each of the first two 16-byte blocks.
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ key[15 - (i % 16)]);
  return S_OK;
}

}  // namespace pipeline
