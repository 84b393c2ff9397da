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
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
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

// What the writer keeps of one output entry, in send order.
struct Record {
  ULONGLONG offset = 0;  // in the spool file
  ULONGLONG length = 0;  // bytes in the spool
  ULONGLONG size = 0;    // of the part's data; the length unless deflated
  uint32_t crc = 0;      // of the part's data
  uint32_t contentType = 0;  // index in the writer's content types
  uint32_t nameLength = 0;   // the name's bytes follow the record in the log
  uint8_t kind = static_cast<uint8_t>(PartKind::Unknown);
  uint8_t flags = 0;
  uint16_t unused = 0;

  static constexpr uint8_t kDeflated = 1;       // the spool holds the entry's deflate stream
  static constexpr uint8_t kStore = 2;          // stored in the archive as it is
  static constexpr uint8_t kGenerated = 4;      // sequence and documents: markup made at Commit
  static constexpr uint8_t kDropped = 8;        // replaced by a later part of its name
  static constexpr uint8_t kListed = 16;        // a page its document lists
  static constexpr uint8_t kRelationships = 32;  // a page's relationships (not looked up by name)

  bool Has(uint8_t flag) const { return (flags & flag) != 0; }
  PartKind Kind() const { return static_cast<PartKind>(kind); }
};
static_assert(sizeof(Record) == 40, "records are written to the log as they are");

// An entry not yet in the log: its part is still being spooled. The spool
// workers fill in the record's place, sizes and CRC, `deflated` and `store`,
// then set `done`; the record's kind and flags are the sending thread's.
struct Entry {
  Record record;
  std::string name;
  ULONGLONG at = 0;  // where its record goes in the log
  bool deflated = false;
  bool store = false;
  std::atomic<bool> done{false};
};

// Makes a file in `directory` (the temporary directory when empty) that is
// unlinked at once, so nothing is left behind whatever happens to the
// process. The descriptor is the caller's; *folder names where it is.
HRESULT ScratchFile(const std::filesystem::path& directory, int* fd, std::string* folder, std::string* error) {
  std::error_code ec;
  std::filesystem::path dir = directory.empty() ? std::filesystem::temp_directory_path(ec) : directory;
  if (ec) dir = "/tmp";
  *folder = dir.string();
  std::string pattern = (dir / "xpsfilter-spool-XXXXXX").string();
  *fd = ::mkstemp(pattern.data());
  if (*fd < 0) {
    *error = "cannot create a spool file in " + dir.string() + ": " + std::strerror(errno);
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  ::unlink(pattern.c_str());
  return S_OK;
}

// "cannot write the spool file in /out: No space left on device": the file
// has no name of its own, so its folder and the system's reason (errno of
// the failure, 0 when none) tell where and why.
std::string SpoolProblem(const char* verb, const std::string& folder, int error) {
  std::string text = std::string("cannot ") + verb + " the spool file in " + folder;
  if (error != 0) text += std::string(": ") + std::strerror(error);
  return text;
}

// The entries' records, each followed by its name, in send order, in a
// scratch file: memory holds only the last 64 KB not yet written.
class EntryLog {
 public:
  ~EntryLog() {
    if (fd_ >= 0) ::close(fd_);
  }

  HRESULT Create(const std::filesystem::path& directory, std::string* error) {
    return ScratchFile(directory, &fd_, &folder_, error);
  }

  ULONGLONG Size() const { return written_ + buffer_.size(); }
  // "cannot write the spool file in DIR: reason", the reason of the last
  // failed write; "cannot read ...", that of the last failed read.
  std::string WriteProblem() const { return SpoolProblem("write", folder_, writeError_); }
  std::string ReadProblem() const { return SpoolProblem("read", folder_, readError_); }

  HRESULT Append(const Record& record, std::string_view name) {
    buffer_.append(reinterpret_cast<const char*>(&record), sizeof(record));
    buffer_.append(name);
    return buffer_.size() >= kBuffer ? Flush() : S_OK;
  }

  HRESULT Flush() {
    if (!WriteAt(fd_, buffer_.data(), buffer_.size(), written_)) {
      writeError_ = errno;
      return STG_E_MEDIUMFULL;
    }
    written_ += buffer_.size();
    buffer_.clear();
    return S_OK;
  }

  // `size` bytes of the log at `at`, from the file or the buffer; false when
  // they cannot be read.
  bool Read(ULONGLONG at, size_t size, char* out) const {
    if (at + size > Size()) {
      readError_ = 0;  // a record past the end: no system reason
      return false;
    }
    if (at < written_) {
      const size_t inFile = static_cast<size_t>(std::min<ULONGLONG>(size, written_ - at));
      if (!ReadAt(fd_, out, inFile, at)) {
        readError_ = errno;
        return false;
      }
      out += inFile;
      at += inFile;
      size -= inFile;
    }
    if (size > 0) std::memcpy(out, buffer_.data() + (at - written_), size);
    return true;
  }

  bool ReadRecord(ULONGLONG at, Record* record, std::string* name) const {
    if (!Read(at, sizeof(Record), reinterpret_cast<char*>(record))) return false;
    name->resize(record->nameLength);
    return Read(at + sizeof(Record), name->size(), name->data());
  }

  HRESULT SetFlag(ULONGLONG at, uint8_t flag) {
    Record record;
    if (!Read(at, sizeof(Record), reinterpret_cast<char*>(&record))) return E_FAIL;
    record.flags |= flag;
    const ULONGLONG place = at + offsetof(Record, flags);
    if (place >= written_) {
      buffer_[place - written_] = static_cast<char>(record.flags);
      return S_OK;
    }
    if (::pwrite(fd_, &record.flags, 1, static_cast<off_t>(place)) == 1) return S_OK;
    writeError_ = errno;
    return STG_E_MEDIUMFULL;
  }

  // Reads the records in order from a place where one starts.
  class Cursor {
   public:
    Cursor(const EntryLog& log, ULONGLONG from) : log_(log), at_(from), chunkStart_(from) {}

    // The next record and its name (valid until the next call), and where
    // it starts; false at the end or when the log cannot be read (Failed).
    bool Next(Record* record, std::string_view* name, ULONGLONG* at = nullptr) {
      if (at_ >= log_.Size()) return false;
      if (!Have(sizeof(Record))) return false;
      std::memcpy(record, chunk_.data() + (at_ - chunkStart_), sizeof(Record));
      if (!Have(sizeof(Record) + record->nameLength)) return false;
      *name = std::string_view(chunk_.data() + (at_ - chunkStart_) + sizeof(Record), record->nameLength);
      if (at != nullptr) *at = at_;
      at_ += sizeof(Record) + record->nameLength;
      return true;
    }
    bool Failed() const { return failed_; }

   private:
    // Makes the chunk hold `size` bytes from the cursor on.
    bool Have(size_t size) {
      if (at_ + size <= chunkStart_ + chunk_.size()) return true;
      const size_t want = static_cast<size_t>(std::min<ULONGLONG>(std::max(size, kBuffer), log_.Size() - at_));
      chunkStart_ = at_;
      chunk_.resize(want);
      if (want < size || !log_.Read(at_, want, chunk_.data())) {
        chunk_.clear();
        failed_ = true;
        return false;
      }
      return true;
    }

    const EntryLog& log_;
    ULONGLONG at_;
    ULONGLONG chunkStart_;
    std::string chunk_;
    bool failed_ = false;
  };

 private:
  static constexpr size_t kBuffer = 64 * 1024;
  int fd_ = -1;
  std::string folder_;
  int writeError_ = 0;         // errno of the last failed write
  mutable int readError_ = 0;  // errno of the last failed read
  std::string buffer_;         // records not yet written
  ULONGLONG written_ = 0;  // bytes of the file
};

// The entries looked up by name (those that are not a page's relationships
// nor replaced): an open-addressing table whose slots hold where the entry's
// record starts in the log and a few bits of its key's hash. A slot whose
// bits match is confirmed by the record's name, which the caller loads.
// Growing reads the keys back from the log.
class EntryIndex {
 public:
  static constexpr ULONGLONG kNone = ~0ull;

  static uint64_t Hash(std::string_view key) { return std::hash<std::string_view>()(key); }

  // `sameKey(at)`: whether the record at `at` has the key looked for.
  template <class SameKey>
  ULONGLONG Find(uint64_t hash, const SameKey& sameKey) const {
    if (slots_.empty()) return kNone;
    for (size_t i = hash & Mask();; i = (i + 1) & Mask()) {
      const uint64_t slot = slots_[i];
      if (slot == kEmpty) return kNone;
      if ((slot & kTagMask) == Tag(hash) && sameKey(slot >> kTagBits)) return slot >> kTagBits;
    }
  }

  // Makes the key denote the record at `at`, in place of one before it.
  template <class SameKey>
  void Set(uint64_t hash, ULONGLONG at, const SameKey& sameKey) {
    for (size_t i = hash & Mask();; i = (i + 1) & Mask()) {
      uint64_t& slot = slots_[i];
      if (slot == kEmpty) {
        slot = Slot(hash, at);
        ++count_;
        return;
      }
      if ((slot & kTagMask) == Tag(hash) && sameKey(slot >> kTagBits)) {
        slot = Slot(hash, at);
        return;
      }
    }
  }

  // Whether one more key needs a larger table (then Rebuild it): at most
  // three slots in four are used.
  bool Full() const { return (count_ + 1) * 4 > slots_.size() * 3; }

  // Starts an empty table of twice the size; the caller adds every key
  // again with Add (keys known to differ).
  void Rebuild() {
    const size_t size = std::max<size_t>(64, slots_.size() * 2);
    slots_.assign(0, kEmpty);
    slots_.shrink_to_fit();
    slots_.assign(size, kEmpty);
    count_ = 0;
  }
  void Add(uint64_t hash, ULONGLONG at) {
    size_t i = hash & Mask();
    while (slots_[i] != kEmpty) i = (i + 1) & Mask();
    slots_[i] = Slot(hash, at);
    ++count_;
  }

 private:
  static constexpr int kTagBits = 24;
  static constexpr uint64_t kTagMask = (1ull << kTagBits) - 1;
  static constexpr uint64_t kEmpty = ~0ull;

  static uint64_t Tag(uint64_t hash) { return hash >> (64 - kTagBits); }
  static uint64_t Slot(uint64_t hash, ULONGLONG at) { return (at << kTagBits) | Tag(hash); }
  size_t Mask() const { return slots_.size() - 1; }

  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

struct Document {
  std::string name;
  ULONGLONG at = 0;  // its record in the log; its pages are the listed ones up to the next document's
};

// Owns the spool file: parts are appended, Commit reads slices of it.
class SpoolFile {
 public:
  ~SpoolFile() {
    if (file_ != nullptr) std::fclose(file_);
  }

  HRESULT Create(const std::filesystem::path& directory, std::string* error) {
    int fd = -1;
    HRESULT hr = ScratchFile(directory, &fd, &folder_, error);
    if (FAILED(hr)) return hr;
    file_ = ::fdopen(fd, "w+b");
    if (file_ == nullptr) {
      ::close(fd);
      *error = "cannot open a spool file";
      return E_FAIL;
    }
    return S_OK;
  }

  HRESULT Append(const void* data, size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
      writeError_ = errno;
      return STG_E_MEDIUMFULL;
    }
    size_ += size;
    return S_OK;
  }
  HRESULT Flush() {
    if (std::fflush(file_) == 0) return S_OK;
    writeError_ = errno;
    return STG_E_MEDIUMFULL;
  }
  // `size` bytes at `offset` (after Flush); false when they cannot be read.
  bool Read(void* data, size_t size, ULONGLONG offset) {
    if (ReadAt(Descriptor(), data, size, offset)) return true;
    readError_ = errno;
    return false;
  }
  int Descriptor() const { return ::fileno(file_); }
  ULONGLONG Size() const { return size_; }
  // As EntryLog's: each with the reason of the last failure of its kind.
  std::string WriteProblem() const { return SpoolProblem("write", folder_, writeError_); }
  std::string ReadProblem() const { return SpoolProblem("read", folder_, readError_); }

 private:
  std::string folder_;
  int writeError_ = 0;  // errno of the last failed write
  int readError_ = 0;   // errno of the last failed read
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
    room_.wait(guard,
               [&] { return (queued_ < kQueuedBytes && jobs_.size() < kQueuedJobs) || stop_ || FAILED(failure_); });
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
    entry->record.offset = spool_.Size();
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
    return FAILED(hr) ? Failed(hr, std::move(message)) : S_OK;
  }
  HRESULT End() {
    std::string message;
    HRESULT hr = S_OK;
    if (!streamCompressed_) {
      deflater_.next_in = nullptr;
      deflater_.avail_in = 0;
      hr = Deflate(Z_FINISH, &message);
    }
    Record& record = streamEntry_->record;
    record.length = spool_.Size() - record.offset;
    record.size = streamCompressed_ ? record.length : partSize_;
    record.crc = static_cast<uint32_t>(partCrc_);
    streamEntry_->deflated = !streamCompressed_;
    streamEntry_->store = streamCompressed_ && record.length >= kStoreThreshold;
    streamEntry_->done.store(true, std::memory_order_release);
    streaming_.unlock();
    return FAILED(hr) ? Failed(hr, std::move(message)) : S_OK;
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
  // Bytes of whole parts given to the workers and not yet spooled, and how
  // many parts: the entries of parts not yet spooled stay in memory.
  static constexpr size_t kQueuedBytes = 8u << 20;
  static constexpr size_t kQueuedJobs = 256;

  HRESULT Failed(HRESULT hr, std::string message) {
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
    Record& record = job.entry->record;
    record.crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), bytes, static_cast<uInt>(size)));
    record.size = size;
    job.entry->deflated = !job.compressed;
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
    record.length = data->size();
    job.entry->store = job.compressed && record.length >= kStoreThreshold;
    std::lock_guard<std::mutex> guard(spoolLock_);
    record.offset = spool_.Size();
    HRESULT hr = Append(data->data(), data->size(), message);
    if (SUCCEEDED(hr)) job.entry->done.store(true, std::memory_order_release);
    return hr;
  }

  // Under spoolLock_.
  HRESULT Append(const void* data, size_t size, std::string* message) {
    HRESULT hr = spool_.Append(data, size);
    if (FAILED(hr)) *message = spool_.WriteProblem();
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

  HRESULT Init(std::string* error) {
    HRESULT hr = log_.Create(options_.spoolDirectory, error);
    return SUCCEEDED(hr) ? spooler_.Init(options_.spoolDirectory, error) : hr;
  }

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

  // A new entry, last in send order; a generated one is done at once.
  Entry& NewEntry(std::string_view name, PartKind kind, uint8_t flags, uint32_t contentType) {
    Entry& entry = pending_.emplace_back();
    entry.name = name;
    entry.record.kind = static_cast<uint8_t>(kind);
    entry.record.flags = flags;
    entry.record.contentType = contentType;
    entry.record.nameLength = static_cast<uint32_t>(name.size());
    entry.at = next_;
    next_ += sizeof(Record) + name.size();
    if ((flags & Record::kGenerated) != 0) entry.done.store(true, std::memory_order_relaxed);
    return entry;
  }

  // Moves the entries the workers are done with, from the first on, to the log.
  HRESULT Retire() {
    while (!pending_.empty() && pending_.front().done.load(std::memory_order_acquire)) {
      Entry& entry = pending_.front();
      if (entry.deflated) entry.record.flags |= Record::kDeflated;
      if (entry.store) entry.record.flags |= Record::kStore;
      HRESULT hr = log_.Append(entry.record, entry.name);
      if (FAILED(hr)) return Fail(hr, log_.WriteProblem());
      pending_.pop_front();
    }
    return S_OK;
  }

  // The entry whose record starts at `at` while it is not yet in the log.
  Entry* Pending(ULONGLONG at) {
    if (pending_.empty() || at < pending_.front().at) return nullptr;
    auto it = std::lower_bound(pending_.begin(), pending_.end(), at,
                               [](const Entry& entry, ULONGLONG place) { return entry.at < place; });
    return it != pending_.end() && it->at == at ? &*it : nullptr;
  }

  // What a name lookup needs of the entry at `at`: from the entries most
  // recently looked at (the resources every page shares), else from the
  // pending entries or the log. nullptr when the log cannot be read.
  struct Known {
    ULONGLONG at = EntryIndex::kNone;
    std::string key;
    PartKind kind = PartKind::Unknown;
    bool generated = false;
  };
  const Known* Lookup(ULONGLONG at) {
    Known& known = recent_[(at * 0x9E3779B97F4A7C15ull) >> 58];
    if (known.at == at) return &known;
    Record record;
    std::string name;
    if (const Entry* entry = Pending(at)) {
      // Not the whole record: the workers may still be filling in its place.
      record.kind = entry->record.kind;
      record.flags = entry->record.flags;
      name = entry->name;
    } else if (!log_.ReadRecord(at, &record, &name)) {
      known.at = EntryIndex::kNone;
      return nullptr;
    }
    known.at = at;
    known.key = NameKey(name);
    known.kind = record.Kind();
    known.generated = record.Has(Record::kGenerated);
    return &known;
  }

  // The entry written under a key, EntryIndex::kNone when none; false when
  // the log cannot be read.
  bool FindWritten(const std::string& key, uint64_t hash, ULONGLONG* at) {
    bool readable = true;
    *at = written_.Find(hash, [&](ULONGLONG place) {
      const Known* known = Lookup(place);
      readable = readable && known != nullptr;
      return known != nullptr && known->key == key;
    });
    return readable;
  }

  // Makes the key find the entry at `at`. A full table is built anew, twice
  // the size, from the entries before this one.
  HRESULT Index(const std::string& key, uint64_t hash, ULONGLONG at) {
    if (written_.Full()) {
      written_.Rebuild();
      EntryLog::Cursor cursor(log_, 0);
      Record record;
      std::string_view name;
      ULONGLONG place = 0;
      while (cursor.Next(&record, &name, &place)) {
        if (!record.Has(Record::kDropped) && !record.Has(Record::kRelationships))
          written_.Add(EntryIndex::Hash(NameKey(name)), place);
      }
      if (cursor.Failed()) return Fail(E_FAIL, log_.ReadProblem());
      for (const Entry& entry : pending_) {
        if (entry.at >= at) break;
        if (!entry.record.Has(Record::kDropped) && !entry.record.Has(Record::kRelationships))
          written_.Add(EntryIndex::Hash(NameKey(entry.name)), entry.at);
      }
    }
    bool readable = true;
    written_.Set(hash, at, [&](ULONGLONG place) {
      const Known* known = Lookup(place);
      readable = readable && known != nullptr;
      return known != nullptr && known->key == key;
    });
    return readable ? S_OK : Fail(E_FAIL, log_.ReadProblem());
  }

  HRESULT MarkDropped(ULONGLONG at) {
    if (Entry* entry = Pending(at)) {
      entry->record.flags |= Record::kDropped;
      return S_OK;
    }
    HRESULT hr = log_.SetFlag(at, Record::kDropped);
    return FAILED(hr) ? Fail(hr, log_.WriteProblem()) : S_OK;
  }

  // Spools a part; a part already written is not written again. `role`:
  // Record::kGenerated for the sequence and documents, Record::kListed for
  // the pages their document lists.
  HRESULT Spool(IUnknown* part, PartKind kind, std::string* nameOut, uint8_t role = 0) {
    const bool generated = (role & Record::kGenerated) != 0;
    std::string name;
    HRESULT hr = UriOf(part, &name);
    if (FAILED(hr)) return Fail(hr, "a part sent has no name");
    if (!IsValidPartName(name)) return Fail(E_INVALIDARG, "invalid part name \"" + name + "\"");
    if (nameOut != nullptr) *nameOut = name;
    std::string key = NameKey(name);
    if (RelationshipsName(key)) return Fail(E_INVALIDARG, "part name \"" + name + "\" is reserved for relationships");
    const uint64_t hash = EntryIndex::Hash(key);
    ULONGLONG written = EntryIndex::kNone;
    if (!FindWritten(key, hash, &written)) return Fail(E_FAIL, log_.ReadProblem());
    ULONGLONG carried = EntryIndex::kNone;
    if (written != EntryIndex::kNone) {
      // A part carried through as an unknown part of the input yields to a
      // part a filter made under its name (its spooled bytes stay unused).
      const Known* earlier = Lookup(written);
      if (earlier == nullptr) return Fail(E_FAIL, log_.ReadProblem());
      if (kind != PartKind::Unknown && earlier->kind == PartKind::Unknown && !earlier->generated) {
        carried = written;
      } else {
        // Resources and tickets are shared by many parts and written once.
        if (kind == PartKind::FixedPage || kind == PartKind::FixedDocument || kind == PartKind::FixedDocumentSequence)
          return Fail(E_INVALIDARG, "part " + name + " was sent twice");
        return S_OK;
      }
    }
    std::string contentType = ContentTypeOf(part, kind, name);
    bool compressed = false;
    bool obfuscate = false;
    if (!generated) {
      if (kind == PartKind::Font) {
        PipelinePart* own = AsPipelinePart(part);
        bool typedObfuscated = NameKey(contentType) == kObfuscatedFontType;
        // Parts hold plain fonts (the reader restores obfuscated ones): a
        // font typed obfuscated, or one a filter asks to obfuscate, is
        // obfuscated here.
        obfuscate = typedObfuscated || (own != nullptr && own->FontOptions() == Font_Obfusticate);
        if (obfuscate) contentType = kObfuscatedFontType;
      }
      compressed = kind == PartKind::Image || kind == PartKind::Thumbnail || kind == PartKind::Font ||
                   contentType.rfind("image/", 0) == 0;
    }
    // The spool workers fill in the entry's place and sizes; a part that
    // fails fails the job, so a half-spooled entry is never committed.
    Entry& spooled = NewEntry(name, kind, role, TypeIndex(contentType));
    lastEntry_ = spooled.at;
    if (!generated) {
      // Data compressed already is spooled as it is: stored when large,
      // deflated at Commit when small.
      if (obfuscate) {
        std::string bytes;
        hr = ReadWhole(part, name, &bytes);
        if (FAILED(hr)) return hr;
        hr = ObfuscateFont(Utf8ToUtf16(name), bytes);
        if (FAILED(hr)) return Fail(hr, "cannot obfuscate font " + name + ": its name holds no GUID or it is shorter than 32 bytes");
        if (bytes.size() <= Spooler::kWholeBytes) {
          hr = spooler_.Add(&spooled, compressed, std::move(bytes));
        } else {
          hr = spooler_.Begin(&spooled, compressed);
          if (SUCCEEDED(hr)) hr = spooler_.Put(bytes.data(), bytes.size());
          HRESULT end = spooler_.End();
          if (SUCCEEDED(hr)) hr = end;
        }
        if (FAILED(hr)) return SpoolFailed(hr);
      } else {
        hr = SpoolBytes(part, name, &spooled, compressed);
        if (FAILED(hr)) return hr;
      }
    }
    if (carried != EntryIndex::kNone && FAILED(hr = MarkDropped(carried))) return hr;
    if (FAILED(hr = Index(key, hash, spooled.at))) return hr;
    return Retire();
  }

  // The index of a content type in types_, added when new.
  uint32_t TypeIndex(const std::string& type) {
    auto [it, added] = typeIndex_.emplace(type, static_cast<uint32_t>(types_.size()));
    if (added) types_.push_back(type);
    return it->second;
  }

  // Whether a part of this name was written; false too when the log cannot be read.
  bool Written(const std::string& name) {
    const std::string key = NameKey(name);
    ULONGLONG at = EntryIndex::kNone;
    return FindWritten(key, EntryIndex::Hash(key), &at) && at != EntryIndex::kNone;
  }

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
    HRESULT hr = Spool(part, PartKind::FixedDocumentSequence, &sequence_, Record::kGenerated);
    if (FAILED(hr)) return hr;
    return Ticket<IFixedDocumentSequence>(part, sequence_);
  }

  HRESULT FixedDocument(IUnknown* part) {
    if (sequence_.empty()) return Fail(E_UNEXPECTED, "a fixed document was sent before the sequence");
    std::string name;
    HRESULT hr = Spool(part, PartKind::FixedDocument, &name, Record::kGenerated);
    if (FAILED(hr)) return hr;
    documents_.push_back({name, lastEntry_});
    return Ticket<IFixedDocument>(part, name);
  }

  HRESULT Page(IUnknown* part) {
    if (documents_.empty()) return Fail(E_UNEXPECTED, "a fixed page was sent before any fixed document");
    CComPtr<IFixedPage> page;
    HRESULT hr = part->QueryInterface(IID_IFixedPage, reinterpret_cast<void**>(&page));
    if (FAILED(hr)) return Fail(hr, "SendFixedPage was given no fixed page");
    std::string name;
    hr = Spool(part, PartKind::FixedPage, &name, Record::kListed);
    if (FAILED(hr)) return hr;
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
    Entry& entry =
        NewEntry(RelationshipsPartName(source), PartKind::Unknown, Record::kRelationships, TypeIndex(kRelationshipsType));
    HRESULT hr = spooler_.Add(&entry, false, std::move(xml));
    if (FAILED(hr)) return SpoolFailed(hr);
    relationships_.erase(rels);
    related_.erase(key);
    return Retire();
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

  // A document's pages are the listed pages sent after it and before the
  // next document.
  HRESULT DocumentMarkup(ZipOutput& zip, std::string_view name, const Document& document) {
    MarkupEntry xml(zip, name);
    xml.Add("<FixedDocument xmlns=\"");
    xml.Add(FlavourOf(options_.flavour).markupNamespace);
    xml.Add("\">\n");
    EntryLog::Cursor pages(log_, document.at);
    Record record;
    std::string_view page;
    pages.Next(&record, &page);  // the document's own
    while (pages.Next(&record, &page)) {
      if (record.Has(Record::kGenerated) && record.Kind() == PartKind::FixedDocument) break;
      if (!record.Has(Record::kListed)) continue;
      xml.Add("  <PageContent Source=\"");
      xml.Add(EscapeAttribute(page));
      xml.Add("\"/>\n");
    }
    if (pages.Failed()) return LogUnreadable();
    xml.Add("</FixedDocument>\n");
    return xml.End();
  }

  HRESULT LogUnreadable() {
    logUnreadable_ = true;
    return E_FAIL;
  }

  // An extension's Default is the content type of the first part with that
  // extension; every other part of another type gets an Override.
  HRESULT ContentTypesMarkup(ZipOutput& zip) {
    std::map<std::string, std::string_view> defaults = {{"rels", kRelationshipsType}};
    Record record;
    std::string_view name;
    EntryLog::Cursor first(log_, 0);
    while (first.Next(&record, &name)) {
      if (record.Has(Record::kDropped)) continue;
      std::string ext = Extension(name);
      if (!ext.empty()) defaults.emplace(std::move(ext), types_[record.contentType]);
    }
    if (first.Failed()) return LogUnreadable();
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
    EntryLog::Cursor second(log_, 0);
    while (second.Next(&record, &name)) {
      if (record.Has(Record::kDropped)) continue;
      const std::string ext = Extension(name);
      if (ext == "rels") continue;  // the Default above
      const std::string& type = types_[record.contentType];
      if (!ext.empty() && defaults.at(ext) == type) continue;
      xml.Add("  <Override PartName=\"");
      xml.Add(EscapeAttribute(name));
      xml.Add("\" ContentType=\"");
      xml.Add(EscapeAttribute(type));
      xml.Add("\"/>\n");
    }
    if (second.Failed()) return LogUnreadable();
    xml.Add("</Types>\n");
    return xml.End();
  }

  PackageWriterOptions options_;
  mutable std::mutex lock_;
  EntryLog log_;               // the entries' records, in send order
  std::deque<Entry> pending_;  // entries not yet in the log, in send order
  ULONGLONG next_ = 0;         // where the next entry's record goes in the log
  ULONGLONG lastEntry_ = 0;    // where the last entry made goes
  EntryIndex written_;         // the parts written, by name
  std::array<Known, 64> recent_;
  bool logUnreadable_ = false;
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
  hr = Retire();
  if (SUCCEEDED(hr) && !pending_.empty()) hr = Fail(E_FAIL, "a part was left unspooled");
  if (SUCCEEDED(hr) && FAILED(hr = log_.Flush())) message_ = log_.WriteProblem();
  if (FAILED(hr)) {
    failure_ = hr;
    *error = message_;
    return hr;
  }
  SpoolFile& spool = spooler_.File();
  hr = spool.Flush();
  if (FAILED(hr)) {
    *error = spool.WriteProblem();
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
  EntryLog::Cursor entries(log_, 0);
  Record entry;
  std::string_view stored;
  while (SUCCEEDED(hr) && entries.Next(&entry, &stored)) {
    if (entry.Has(Record::kDropped)) continue;
    const std::string_view name = entryName(stored);
    if (entry.Has(Record::kGenerated)) {
      hr = entry.Kind() == PartKind::FixedDocumentSequence ? SequenceMarkup(zip, name)
                                                           : DocumentMarkup(zip, name, documents_[documentIndex++]);
    } else if (entry.Has(Record::kDeflated) || entry.Has(Record::kStore) || entry.length == 0) {
      // Deflated already, or stored: the archive copies the spooled bytes.
      hr = zip.AddCopy(name, entry.Has(Record::kDeflated), entry.size, entry.crc, spool.Descriptor(), entry.offset,
                       entry.length);
    } else {
      // Small data of a compressed kind: deflated here, where the cost is small.
      small.resize(entry.length);
      if (!spool.Read(small.data(), small.size(), entry.offset)) {
        *error = spool.ReadProblem();
        return E_FAIL;
      }
      hr = zip.AddDeflated(name, small);
    }
    if (SUCCEEDED(hr)) hr = addRelationships(stored);
  }
  if (SUCCEEDED(hr) && entries.Failed()) hr = LogUnreadable();
  if (SUCCEEDED(hr)) hr = zip.Finish();
  if (FAILED(hr)) {
    *error = logUnreadable_ ? log_.ReadProblem()
                            : "cannot write " + output.string() + ": " + zip.Message();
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
  unsigned char key[16];
  if (!package::FontKeyFromName(detail::Utf16ToUtf8(uri), key) || bytes.size() < 32) return E_INVALIDARG;
  package::ApplyFontKey(key, 0, reinterpret_cast<unsigned char*>(bytes.data()), 32);
  return S_OK;
}

}  // namespace pipeline
