// The package writer's archive output: ZIP written front to back, the
// central directory collected outside memory. libzip keeps a directory
// entry and a source object in memory for every entry until the archive is
// closed, which made the writer's memory grow with the pages of a job.
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "package/opc.h"

namespace pipeline::package {
namespace {

// Signatures of the ZIP records written here; the order in which Finish emits the ZIP64 end
// record, its locator and the classic end record is the order readers expect at the tail of the
// archive.
constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kDirectoryHeader = 0x02014b50;
constexpr uint32_t kEndOfDirectory = 0x06054b50;
constexpr uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kVersion = 20;       // deflate
constexpr uint16_t kVersionZip64 = 45;  // ZIP64 records
// The upper byte of "version made by" names the host system, so the external attributes in each
// directory record are read as Unix mode bits.
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint16_t kFlagUtf8 = 1 << 11;
// A 32-bit size or offset equal to or above this is stored as this sentinel, with the real value
// moved into a ZIP64 record or extra field.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFFu;
// Writes that would push the output buffer past this size flush it first, and writes at least this
// large skip the buffer.
constexpr size_t kBufferSize = 256 * 1024;
// Once the in-memory central directory reaches this size it is spilled to the scratch file, so
// memory use stays bounded however many entries are added.
constexpr size_t kDirectoryBufferSize = 64 * 1024;

// ZIP fields are little-endian; these helpers append the low byte first.
void Le16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}
void Le32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void Le64(std::string& out, ULONGLONG value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Names are UTF-8; the flag that says so is set only for names that are
// not plain ASCII, where readers would otherwise guess a code page.
uint16_t NameFlags(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return kFlagUtf8;
  }
  return 0;
}

z_stream* Stream(void* deflater) { return static_cast<z_stream*>(deflater); }


}  // namespace

ZipOutput::ZipOutput(int fd, int scratchFd, ULONGLONG scratchOffset)
    : fd_(fd), scratchFd_(scratchFd), scratchOffset_(scratchOffset) {
  // DOS time and date fields are taken once here and shared by every entry; seconds are stored
  // halved, so 13:45:30 becomes (13<<11)|(45<<5)|15 = 28079.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // DOS years count from 1980 in seven bits, so an earlier or unreadable clock falls back to the
  // epoch date below with time zero.
  if (::localtime_r(&now, &local) != nullptr && local.tm_year >= 80) {
    dosTime_ = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    dosDate_ = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  } else {
    dosDate_ = (1 << 5) | 1;  // 1980-01-01
  }
  buffer_.reserve(kBufferSize);
  auto* stream = new (std::nothrow) z_stream{};
  // Raw deflate (negative window bits) because ZIP stores deflate data without a zlib header or
  // trailer; level 1 favours speed.
  if (stream == nullptr || deflateInit2(stream, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    delete stream;
    // On failure deflater_ stays null and the error is kept, so every later call returns early
    // before touching the stream.
    Fail(E_OUTOFMEMORY, "out of memory");
    return;
  }
  deflater_ = stream;
}

ZipOutput::~ZipOutput() {
  if (deflater_ != nullptr) {
    deflateEnd(Stream(deflater_));
    delete Stream(deflater_);
  }
}

// Only the first failure is kept; each later call returns it, so the caller sees the original
// cause rather than a follow-on error.
HRESULT ZipOutput::Fail(HRESULT hr, std::string message) {
  if (SUCCEEDED(failure_)) {
    failure_ = hr;
    message_ = std::move(message);
  }
  return failure_;
}

// flushed_ is the file offset where the buffer starts, so flushed_ + buffer_.size() is the
// archive's current length.
HRESULT ZipOutput::Flush() {
  if (!buffer_.empty()) {
    if (!WriteAt(fd_, buffer_.data(), buffer_.size(), flushed_)) return Fail(STG_E_MEDIUMFULL, std::strerror(errno));
    flushed_ += buffer_.size();
    buffer_.clear();
  }
  return S_OK;
}

HRESULT ZipOutput::Put(const void* data, size_t size) {
  // For example, with 200 KiB buffered a 100 KiB write flushes the buffer and is then appended,
  // keeping bytes in order.
  if (buffer_.size() + size > kBufferSize) {
    HRESULT hr = Flush();
    if (FAILED(hr)) return hr;
  }
  // Large data goes straight to the file after the buffer was emptied above, which keeps the write
  // offset correct.
  if (size >= kBufferSize) {
    if (!WriteAt(fd_, data, size, flushed_)) {
      return Fail(STG_E_MEDIUMFULL, std::strerror(errno));
    }
    flushed_ += size;
    return S_OK;
  }
  buffer_.append(static_cast<const char*>(data), size);
  return S_OK;
}

// Rewrites bytes already emitted, either in the buffer or, once flushed, in the file at their
// offset.
HRESULT ZipOutput::Patch(ULONGLONG offset, const void* data, size_t size) {
  if (offset >= flushed_) {
    std::memcpy(buffer_.data() + (offset - flushed_), data, size);
    return S_OK;
  }
  // The buffer is flushed first so buffered bytes are on disk before the patch lands behind them.
  HRESULT hr = Flush();
  if (FAILED(hr)) return hr;
  if (!WriteAt(fd_, data, size, offset)) return Fail(STG_E_MEDIUMFULL, std::strerror(errno));
  return S_OK;
}

HRESULT ZipOutput::LocalHeader(std::string_view name, bool deflated, ULONGLONG size, ULONGLONG compressed,
                               uint32_t crc) {
  if (name.size() > kMax16) return Fail(E_INVALIDARG, "part name too long");
  // Only sizes decide ZIP64 here; Begin passes zero sizes, so streamed entries get no ZIP64 extra
  // field.
  const bool zip64 = size >= kMax32 || compressed >= kMax32;
  std::string header;
  Le32(header, kLocalHeader);
  Le16(header, zip64 ? kVersionZip64 : kVersion);
  Le16(header, NameFlags(name));
  Le16(header, deflated ? Z_DEFLATED : 0);
  Le16(header, dosTime_);
  Le16(header, dosDate_);
  Le32(header, crc);
  Le32(header, zip64 ? kMax32 : static_cast<uint32_t>(compressed));
  Le32(header, zip64 ? kMax32 : static_cast<uint32_t>(size));
  Le16(header, static_cast<uint16_t>(name.size()));
  // The extra field is a 4-byte tag and length plus two 8-byte sizes, 20 bytes in all.
  Le16(header, zip64 ? 20 : 0);
  header.append(name);
  if (zip64) {
    Le16(header, kZip64Extra);
    Le16(header, 16);
    Le64(header, size);
    Le64(header, compressed);
  }
  return Put(header.data(), header.size());
}

HRESULT ZipOutput::DirectoryRecord(std::string_view name, bool deflated, ULONGLONG size, ULONGLONG compressed,
                                   uint32_t crc, ULONGLONG offset) {
  // ZIP64 extra values appear only for fields that overflowed, and in the order uncompressed size,
  // compressed size, offset.
  std::string extra;
  if (size >= kMax32) Le64(extra, size);
  if (compressed >= kMax32) Le64(extra, compressed);
  if (offset >= kMax32) Le64(extra, offset);
  const bool zip64 = !extra.empty();
  std::string& out = directory_;
  Le32(out, kDirectoryHeader);
  Le16(out, kMadeByUnix | (zip64 ? kVersionZip64 : kVersion));
  Le16(out, zip64 ? kVersionZip64 : kVersion);
  Le16(out, NameFlags(name));
  Le16(out, deflated ? Z_DEFLATED : 0);
  Le16(out, dosTime_);
  Le16(out, dosDate_);
  Le32(out, crc);
  Le32(out, compressed >= kMax32 ? kMax32 : static_cast<uint32_t>(compressed));
  Le32(out, size >= kMax32 ? kMax32 : static_cast<uint32_t>(size));
  Le16(out, static_cast<uint16_t>(name.size()));
  // The extra field length counts the 4-byte tag and length header before the values.
  Le16(out, static_cast<uint16_t>(zip64 ? extra.size() + 4 : 0));
  Le16(out, 0);  // comment
  Le16(out, 0);  // disk
  Le16(out, 0);  // internal attributes
  // Unix file mode in the upper 16 bits of the external attributes.
  Le32(out, 0100644u << 16);  // a regular file, rw-r--r--
  Le32(out, offset >= kMax32 ? kMax32 : static_cast<uint32_t>(offset));
  out.append(name);
  if (zip64) {
    Le16(out, kZip64Extra);
    Le16(out, static_cast<uint16_t>(extra.size()));
    out.append(extra);
  }
  ++entries_;
  // Records are appended to the scratch file in entry order; Finish reads them back before the
  // ones still in memory.
  if (directory_.size() >= kDirectoryBufferSize) {
    if (!WriteAt(scratchFd_, directory_.data(), directory_.size(), scratchOffset_ + scratchSize_)) {
      return Fail(STG_E_MEDIUMFULL, std::string("cannot write the spool file: ") + std::strerror(errno));
    }
    scratchSize_ += directory_.size();
    directory_.clear();
  }
  return S_OK;
}

// Copies data that is already in its final stored or deflated form from another file; length is
// the compressed size, size the uncompressed one.
HRESULT ZipOutput::AddCopy(std::string_view name, bool deflated, ULONGLONG size, uint32_t crc, int sourceFd,
                           ULONGLONG sourceOffset, ULONGLONG length) {
  if (FAILED(failure_)) return failure_;
  if (open_) return Fail(E_UNEXPECTED, "an entry is still open");
  // The directory needs the header's offset, so it is taken before the header is written.
  const ULONGLONG offset = flushed_ + buffer_.size();
  HRESULT hr = LocalHeader(name, deflated, size, length, crc);
  if (FAILED(hr)) return hr;
  char chunk[65536];
  ULONGLONG done = 0;
  while (done < length) {
    const size_t wanted = static_cast<size_t>(std::min<ULONGLONG>(sizeof(chunk), length - done));
    const ssize_t got = ::pread(sourceFd, chunk, wanted, static_cast<off_t>(sourceOffset + done));
    // A read interrupted by a signal is retried; end of file before length bytes counts as a
    // failure.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      return Fail(E_FAIL, std::string("cannot read the spool file: ") + (got < 0 ? std::strerror(errno) : "too short"));
    }
    hr = Put(chunk, static_cast<size_t>(got));
    if (FAILED(hr)) return hr;
    done += static_cast<ULONGLONG>(got);
  }
  return DirectoryRecord(name, deflated, size, length, crc, offset);
}

HRESULT ZipOutput::Deflate(const void* data, size_t size, int flush) {
  z_stream* stream = Stream(deflater_);
  stream->next_in = static_cast<Bytef*>(const_cast<void*>(data));
  stream->avail_in = static_cast<uInt>(size);
  Bytef out[65536];
  for (;;) {
    stream->next_out = out;
    stream->avail_out = sizeof(out);
    const int rc = deflate(stream, flush);
    // Z_BUF_ERROR only means no progress was possible on this call and is not an error.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Fail(E_FAIL, "cannot deflate a part");
    const size_t made = sizeof(out) - stream->avail_out;
    compressed_ += made;
    HRESULT hr = Put(out, made);
    if (FAILED(hr)) return hr;
    // Under Z_FINISH the loop runs until the stream ends; otherwise a partly filled output buffer
    // shows all input was consumed.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : stream->avail_out != 0) return S_OK;
  }
}

HRESULT ZipOutput::Begin(std::string_view name) {
  if (FAILED(failure_)) return failure_;
  if (open_) return Fail(E_UNEXPECTED, "an entry is still open");
  if (deflateReset(Stream(deflater_)) != Z_OK) return Fail(E_FAIL, "cannot deflate a part");
  name_.assign(name);
  // The offset of this entry's local header, needed by End to patch it and by the directory
  // record.
  headerOffset_ = flushed_ + buffer_.size();
  size_ = 0;
  compressed_ = 0;
  crc_ = crc32(0, nullptr, 0);
  open_ = true;
  // Sizes and CRC are filled in by End.
  return LocalHeader(name, true, 0, 0, 0);
}

// Data goes through the CRC and the deflater in one pass, so nothing of a part is held in memory.
HRESULT ZipOutput::Write(std::string_view data) {
  if (FAILED(failure_)) return failure_;
  if (!open_) return Fail(E_UNEXPECTED, "no entry is open");
  while (!data.empty()) {
    // zlib's CRC and avail_in take a uInt, so input is fed in chunks of at most 1 GiB.
    const size_t chunk = std::min<size_t>(data.size(), 1u << 30);
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(chunk));
    size_ += chunk;
    HRESULT hr = Deflate(data.data(), chunk, Z_NO_FLUSH);
    if (FAILED(hr)) return hr;
    data.remove_prefix(chunk);
  }
  return S_OK;
}

HRESULT ZipOutput::End() {
  if (FAILED(failure_)) return failure_;
  if (!open_) return Fail(E_UNEXPECTED, "no entry is open");
  // Cleared before finishing so a failure here still leaves no entry open.
  open_ = false;
  HRESULT hr = Deflate(nullptr, 0, Z_FINISH);
  if (FAILED(hr)) return hr;
  // Entries made here are markup of a job's structure; one beyond what the
  // local header's 32-bit sizes hold is refused rather than misdescribed.
  if (size_ >= kMax32 || compressed_ >= kMax32) return Fail(E_FAIL, "part " + name_ + " is too large");
  std::string fields;
  Le32(fields, crc_);
  Le32(fields, static_cast<uint32_t>(compressed_));
  Le32(fields, static_cast<uint32_t>(size_));
  // The CRC, compressed and uncompressed size follow a 14-byte prefix of the local header:
  // signature 4, version 2, flags 2, method 2, time 2, date 2.
  hr = Patch(headerOffset_ + 14, fields.data(), fields.size());
  if (FAILED(hr)) return hr;
  return DirectoryRecord(name_, true, size_, compressed_, crc_, headerOffset_);
}

// Begin, Write and End in sequence; the first failure stops the rest.
HRESULT ZipOutput::AddDeflated(std::string_view name, std::string_view data) {
  HRESULT hr = Begin(name);
  if (SUCCEEDED(hr)) hr = Write(data);
  if (SUCCEEDED(hr)) hr = End();
  return hr;
}

// Must be called after the last entry has ended; it writes the central directory and the end
// records, then flushes.
HRESULT ZipOutput::Finish() {
  if (FAILED(failure_)) return failure_;
  if (open_) return Fail(E_UNEXPECTED, "an entry is still open");
  // The directory starts right after the last entry's data.
  const ULONGLONG directoryOffset = flushed_ + buffer_.size();
  // The records collected in the scratch file, then those still in memory.
  char chunk[65536];
  ULONGLONG done = 0;
  while (done < scratchSize_) {
    const size_t wanted = static_cast<size_t>(std::min<ULONGLONG>(sizeof(chunk), scratchSize_ - done));
    const ssize_t got = ::pread(scratchFd_, chunk, wanted, static_cast<off_t>(scratchOffset_ + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      return Fail(E_FAIL, std::string("cannot read the spool file: ") + (got < 0 ? std::strerror(errno) : "too short"));
    }
    HRESULT hr = Put(chunk, static_cast<size_t>(got));
    if (FAILED(hr)) return hr;
    done += static_cast<ULONGLONG>(got);
  }
  HRESULT hr = Put(directory_.data(), directory_.size());
  if (FAILED(hr)) return hr;
  const ULONGLONG directorySize = scratchSize_ + directory_.size();
  directory_.clear();
  std::string end;
  // For example, 70000 entries makes both entry counts in the classic record 0xFFFF, and the ZIP64
  // record carries the real count.
  const bool zip64 = entries_ >= kMax16 || directorySize >= kMax32 || directoryOffset >= kMax32;
  if (zip64) {
    // The ZIP64 record follows the directory directly, and the locator points at it.
    const ULONGLONG recordOffset = directoryOffset + directorySize;
    Le32(end, kZip64EndOfDirectory);
    // 56 bytes in all, less the 12 bytes of signature and this size field.
    Le64(end, 44);  // the record's size after this field
    Le16(end, kMadeByUnix | kVersionZip64);
    Le16(end, kVersionZip64);
    Le32(end, 0);  // this disk
    Le32(end, 0);  // the directory's disk
    Le64(end, entries_);
    Le64(end, entries_);
    Le64(end, directorySize);
    Le64(end, directoryOffset);
    Le32(end, kZip64Locator);
    Le32(end, 0);
    Le64(end, recordOffset);
    Le32(end, 1);  // disks
  }
  Le32(end, kEndOfDirectory);
  Le16(end, 0);
  Le16(end, 0);
  Le16(end, entries_ >= kMax16 ? kMax16 : static_cast<uint16_t>(entries_));
  Le16(end, entries_ >= kMax16 ? kMax16 : static_cast<uint16_t>(entries_));
  Le32(end, directorySize >= kMax32 ? kMax32 : static_cast<uint32_t>(directorySize));
  Le32(end, directoryOffset >= kMax32 ? kMax32 : static_cast<uint32_t>(directoryOffset));
  Le16(end, 0);  // comment
  hr = Put(end.data(), end.size());
  if (FAILED(hr)) return hr;
  // The trailing records may still be buffered, so the archive is complete only after this flush.
  return Flush();
}

}  // namespace pipeline::package
