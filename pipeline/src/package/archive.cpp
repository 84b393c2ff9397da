// The ZIP archive under a package: its central directory read once into a
// compact record per entry, and the lazily read content of its entries
// (stored or deflated, inflated with zlib, CRC checked at the end).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include <atlcomcli.h>
#include <oleauto.h>

#include "package/opc.h"
#include "package/utf.h"

namespace pipeline::package {
namespace {

constexpr HRESULT kFileCorrupt = static_cast<HRESULT>(0x80070570u);  // ERROR_FILE_CORRUPT

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64Size = 56;
constexpr size_t kEnd64LocatorSize = 20;
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kFlagEncrypted = 1 << 0;
constexpr uint16_t kFlagDataDescriptor = 1 << 3;
constexpr uint16_t kFlagUtf8 = 1 << 11;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

// A read that fails leaves its reason as the thread's error information, so
// that whoever reads the part through a stream (a filter's resource callback,
// say) can say why, as the host says it from the archive's first error.
HRESULT ReadFailed(const std::string& text) noexcept {
  try {
    CComPtr<ICreateErrorInfo> created;
    if (SUCCEEDED(CreateErrorInfo(&created))) {
      const std::u16string description = detail::Utf8ToUtf16(text);
      created->SetDescription(const_cast<WCHAR*>(description.c_str()));
      CComPtr<IErrorInfo> info;
      if (SUCCEEDED(created->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) SetErrorInfo(0, info);
    }
  } catch (...) {
    // Out of memory: the failure is reported by its HRESULT alone.
  }
  return kFileCorrupt;
}

uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const unsigned char* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

// Why a read of the archive failed.
std::string ReadError() { return std::string("read error: ") + std::strerror(errno ? errno : EIO); }

// The failure of a package that cannot be opened or read, with its reason.
HRESULT CannotOpen(const std::string& path, const std::string& why, std::string* error) {
  *error = "cannot open " + path + ": " + why;
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

// "[3].piece" or "[3].last.piece" as the last segment of an entry name.
bool IsPieceName(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = name.substr(slash == std::string_view::npos ? 0 : slash + 1);
  std::string key = NameKey(last);
  if (key.size() < 9 || key.front() != '[') return false;
  return key.ends_with("].piece") || key.ends_with("].last.piece");
}

// Whether data of `size` bytes stored in `stored` bytes is a decompression
// bomb: large and shrunk far more than markup, fonts and images ever are.
// Deflate itself cannot shrink by more than about 1032 to 1.
bool IsBomb(ULONGLONG size, ULONGLONG stored) {
  constexpr ULONGLONG kLarge = 64ull << 20;
  constexpr ULONGLONG kRatio = 200;
  return size > kLarge && size / kRatio > stored;
}

// ---- entry names
// A name is UTF-8 when it says so (flag bit 11) or when its bytes are ASCII
// or UTF-8; otherwise it is code page 437, the format's original encoding,
// and converted. A name flagged UTF-8 that is not is a damaged entry.

enum class NameEncoding { Ascii, Utf8, Cp437 };

NameEncoding GuessEncoding(std::string_view raw) {
  NameEncoding encoding = NameEncoding::Ascii;
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t') continue;
    size_t following;
    if ((c & 0xE0) == 0xC0) {
      following = 1;
    } else if ((c & 0xF0) == 0xE0) {
      following = 2;
    } else if ((c & 0xF8) == 0xF0) {
      following = 3;
    } else {
      return NameEncoding::Cp437;
    }
    if (i + following >= raw.size()) return NameEncoding::Cp437;
    for (size_t j = 1; j <= following; ++j) {
      if ((static_cast<unsigned char>(raw[i + j]) & 0xC0) != 0x80) return NameEncoding::Cp437;
    }
    i += following;
    encoding = NameEncoding::Utf8;
  }
  return encoding;
}

// Code page 437, with the glyphs it shows for control codes.
constexpr uint16_t kCp437[256] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A,
    0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190,
    0x221F, 0x2194, 0x25B2, 0x25BC, 0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029,
    0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045,
    0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F, 0x0060, 0x0061,
    0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D,
    0x007E, 0x2302, 0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561,
    0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C,
    0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564,
    0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A,
    0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void AppendUtf8(std::string* out, uint16_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | code >> 6));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | code >> 12));
    out->push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The part name of an entry: "/" + its name in UTF-8, up to a NUL it may
// hold (names are C strings to every tool that shows them).
std::string PartNameOf(std::string_view raw, NameEncoding encoding) {
  std::string name = "/";
  if (encoding == NameEncoding::Cp437) {
    for (const char c : raw) AppendUtf8(&name, kCp437[static_cast<unsigned char>(c)]);
  } else {
    name.append(raw);
  }
  const size_t nul = name.find('\0');
  if (nul != std::string::npos) name.resize(nul);
  return name;
}

// The ZIP64 values of an extra-field block: each of size, stored size and
// offset that the fixed header marks as 0xFFFFFFFF is taken, in that order,
// from the ZIP64 field. false when a value needed is missing.
bool ApplyZip64(std::string_view extra, ULONGLONG* size, ULONGLONG* stored, ULONGLONG* offset) {
  const bool needSize = *size == 0xFFFFFFFFu;
  const bool needStored = *stored == 0xFFFFFFFFu;
  const bool needOffset = offset != nullptr && *offset == 0xFFFFFFFFu;
  if (!needSize && !needStored && !needOffset) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    const uint16_t id = Get16(p + at);
    const uint16_t length = Get16(p + at + 2);
    if (at + 4 + length > extra.size()) return false;
    if (id == kZip64Extra) {
      size_t field = at + 4;
      const size_t end = field + length;
      for (auto [need, value] : {std::pair{needSize, size}, {needStored, stored}, {needOffset, offset}}) {
        if (!need) continue;
        if (field + 8 > end) return false;
        *value = Get64(p + field);
        field += 8;
      }
      return true;
    }
    at += 4 + length;
  }
  return false;
}

// Reads a file front to back through a buffer: the central directory is read
// in pieces, never whole.
class BufferedFile {
 public:
  BufferedFile(int fd, ULONGLONG offset, ULONGLONG end) : fd_(fd), next_(offset), end_(end) {}

  // The next `size` bytes, valid until the next call; nullptr past the end
  // or on an error (*failed tells which).
  const unsigned char* Take(size_t size, bool* failed) {
    *failed = false;
    if (buffer_.size() - at_ < size) {
      const size_t kept = buffer_.size() - at_;
      if (size - kept > end_ - next_) return nullptr;
      const ULONGLONG available = kept + (end_ - next_);
      const auto wanted = static_cast<size_t>(std::min<ULONGLONG>(std::max<size_t>(size, kChunk), available));
      std::string refill(wanted, '\0');
      std::memcpy(refill.data(), buffer_.data() + at_, kept);
      if (!ReadAt(fd_, refill.data() + kept, wanted - kept, next_)) {
        *failed = true;
        return nullptr;
      }
      next_ += wanted - kept;
      buffer_ = std::move(refill);
      at_ = 0;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(buffer_.data()) + at_;
    at_ += size;
    return data;
  }
  // Bytes not taken yet.
  ULONGLONG Left() const { return buffer_.size() - at_ + (end_ - next_); }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  int fd_;
  ULONGLONG next_;
  ULONGLONG end_;
  std::string buffer_;
  size_t at_ = 0;
};

}  // namespace

// Reads the directory of an archive into an Archive, checking it as it goes.
class Archive::Loader {
 public:
  Loader(Archive* archive, std::string* error) : archive_(archive), path_(archive->path_), error_(error) {}

  HRESULT Run() {
    struct stat info {};
    if (::fstat(archive_->fd_, &info) != 0) return CannotOpen(path_, std::strerror(errno), error_);
    fileSize_ = static_cast<ULONGLONG>(info.st_size);
    // An empty file is an empty archive: the package then lacks its parts.
    if (fileSize_ == 0) return S_OK;
    HRESULT hr = FindEnd();
    if (FAILED(hr)) return hr;
    hr = ReadDirectory();
    if (FAILED(hr)) return hr;
    return CheckNames();
  }

 private:
  HRESULT NotXps(const std::string& why) {
    *error_ = path_ + " is not an XPS package: " + why;
    return E_INVALIDARG;
  }
  HRESULT Damaged(const std::string& why) { return NotXps("damaged ZIP archive (" + why + ")"); }
  HRESULT ReadFailed() { return CannotOpen(path_, ReadError(), error_); }
  // A directory record that cannot be taken whole.
  HRESULT CutShort(bool failed) { return failed ? ReadFailed() : Damaged("its directory is cut short"); }
  HRESULT Disagrees() { return Damaged("an entry's local header disagrees with the directory"); }
  HRESULT SeveralDisks() { return Damaged("it spans several disks"); }

  // The end of central directory record (and its ZIP64 form): where the
  // directory is and how many entries it holds.
  HRESULT FindEnd() {
    const size_t tail = static_cast<size_t>(std::min<ULONGLONG>(fileSize_, kEndSize + 0xFFFF));
    if (tail < kEndSize) return NotXps("not a ZIP archive");
    std::string bytes(tail, '\0');
    const ULONGLONG tailStart = fileSize_ - tail;
    if (!ReadAt(archive_->fd_, bytes.data(), tail, tailStart)) return ReadFailed();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    // The last record whose comment ends within the file.
    size_t at = tail - kEndSize + 1;
    bool found = false;
    while (at-- > 0) {
      if (Get32(p + at) == kEndSignature && at + kEndSize + Get16(p + at + 20) <= tail) {
        found = true;
        break;
      }
    }
    if (!found) return NotXps("not a ZIP archive");
    const unsigned char* end = p + at;
    endOffset_ = tailStart + at;
    const uint16_t disk = Get16(end + 4);
    const uint16_t directoryDisk = Get16(end + 6);
    const uint16_t onDisk = Get16(end + 8);
    count_ = Get16(end + 10);
    directorySize_ = Get32(end + 12);
    directoryOffset_ = Get32(end + 16);
    if (disk != 0 || directoryDisk != 0 || onDisk != count_) return SeveralDisks();
    ULONGLONG directoryEnd = endOffset_;
    // The ZIP64 locator right before, when present, points at the ZIP64
    // record whose values replace these.
    if (endOffset_ >= kEnd64LocatorSize) {
      unsigned char locator[kEnd64LocatorSize];
      if (!ReadAt(archive_->fd_, locator, sizeof locator, endOffset_ - kEnd64LocatorSize)) return ReadFailed();
      if (Get32(locator) == kEnd64LocatorSignature) {
        const ULONGLONG at64 = Get64(locator + 8);
        if (Get32(locator + 4) != 0 || Get32(locator + 16) > 1) return SeveralDisks();
        if (at64 > endOffset_ - kEnd64LocatorSize || endOffset_ - kEnd64LocatorSize - at64 < kEnd64Size)
          return Damaged("its ZIP64 end record is out of place");
        unsigned char record[kEnd64Size];
        if (!ReadAt(archive_->fd_, record, sizeof record, at64)) return ReadFailed();
        if (Get32(record) != kEnd64Signature) return Damaged("its ZIP64 end record is missing");
        if (Get32(record + 16) != 0 || Get32(record + 20) != 0 || Get64(record + 24) != Get64(record + 32))
          return SeveralDisks();
        count_ = Get64(record + 32);
        directorySize_ = Get64(record + 40);
        directoryOffset_ = Get64(record + 48);
        directoryEnd = at64;
      }
    }
    if (directoryOffset_ > directoryEnd || directorySize_ > directoryEnd - directoryOffset_)
      return Damaged("its directory lies outside the file");
    if (count_ > directorySize_ / kCentralHeaderSize)
      return Damaged("its directory holds fewer entries than it declares");
    if (count_ > std::numeric_limits<uint32_t>::max()) return NotXps("too many entries");
    return S_OK;
  }

  // Every directory record, each checked against its entry's local header.
  HRESULT ReadDirectory() {
    archive_->entries_.reserve(static_cast<size_t>(count_));
    BufferedFile directory(archive_->fd_, directoryOffset_, directoryOffset_ + directorySize_);
    bool failed = false;
    for (ULONGLONG i = 0; i < count_; ++i) {
      const unsigned char* header = directory.Take(kCentralHeaderSize, &failed);
      if (header == nullptr || Get32(header) != kCentralSignature) return CutShort(failed);
      Record record;
      record.versionNeeded = Get16(header + 6);
      record.flags = Get16(header + 8);
      record.method = Get16(header + 10);
      record.time = Get32(header + 12);
      record.crc = Get32(header + 16);
      record.stored = Get32(header + 20);
      record.size = Get32(header + 24);
      const uint16_t nameLength = Get16(header + 28);
      const uint16_t extraLength = Get16(header + 30);
      const uint16_t commentLength = Get16(header + 32);
      const uint16_t disk = Get16(header + 34);
      record.local = Get32(header + 42);
      const unsigned char* rest = directory.Take(size_t{nameLength} + extraLength + commentLength, &failed);
      if (rest == nullptr) return CutShort(failed);
      record.raw.assign(reinterpret_cast<const char*>(rest), nameLength);
      const std::string_view extra(reinterpret_cast<const char*>(rest) + nameLength, extraLength);
      const std::string_view comment(reinterpret_cast<const char*>(rest) + nameLength + extraLength, commentLength);
      if (!ApplyZip64(extra, &record.size, &record.stored, &record.local))
        return Damaged("an entry lacks its ZIP64 sizes");
      if (disk != 0 && disk != 0xFFFF) return SeveralDisks();
      const NameEncoding encoding = GuessEncoding(record.raw);
      if ((record.flags & kFlagUtf8) != 0 &&
          (encoding == NameEncoding::Cp437 || GuessEncoding(comment) == NameEncoding::Cp437)) {
        return Damaged("an entry marked UTF-8 is not");
      }
      HRESULT hr = CheckLocalHeader(record);
      if (FAILED(hr)) return hr;
      hr = Add(record, PartNameOf(record.raw, encoding));
      if (FAILED(hr)) return hr;
    }
    if (directory.Left() != 0) return Damaged("its directory holds more than its entries");
    return S_OK;
  }

  struct Record {
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t time = 0;  // DOS time and date
    uint32_t crc = 0;
    ULONGLONG stored = 0;
    ULONGLONG size = 0;
    ULONGLONG local = 0;
    ULONGLONG data = 0;  // set from the local header
    std::string raw;     // the name as stored
  };

  // The local header must agree with the directory (the directory is what is
  // trusted; a disagreement means a damaged or doctored archive), and the
  // entry's data must end before the directory starts.
  HRESULT CheckLocalHeader(Record& record) {
    if (record.local > directoryOffset_ || directoryOffset_ - record.local < kLocalHeaderSize)
      return Damaged("an entry lies outside the file");
    unsigned char header[kLocalHeaderSize];
    if (!ReadAt(archive_->fd_, header, sizeof header, record.local)) return ReadFailed();
    if (Get32(header) != kLocalSignature) return Damaged("an entry's local header is missing");
    const uint16_t nameLength = Get16(header + 26);
    const uint16_t extraLength = Get16(header + 28);
    const ULONGLONG data = record.local + kLocalHeaderSize + nameLength + extraLength;
    if (data > directoryOffset_ || record.stored > directoryOffset_ - data)
      return Damaged("an entry's data runs into the directory");
    std::string rest(size_t{nameLength} + extraLength, '\0');
    if (!rest.empty() && !ReadAt(archive_->fd_, rest.data(), rest.size(), record.local + kLocalHeaderSize))
      return ReadFailed();
    ULONGLONG size = Get32(header + 22);
    ULONGLONG stored = Get32(header + 18);
    const uint32_t crc = Get32(header + 14);
    const uint16_t flags = Get16(header + 6);
    const std::string_view name(rest.data(), nameLength);
    if (Get16(header + 4) > record.versionNeeded || Get16(header + 8) != record.method ||
        Get32(header + 10) != record.time || name != record.raw) {
      return Disagrees();
    }
    if (!ApplyZip64(std::string_view(rest).substr(nameLength), &size, &stored, nullptr)) {
      size = Get32(header + 22);
      stored = Get32(header + 18);
    }
    // With a data descriptor the local header may leave these zero.
    const bool deferred = (flags & kFlagDataDescriptor) != 0 && crc == 0 && size == 0 && stored == 0;
    if (!deferred && (crc != record.crc || size != record.size || stored != record.stored)) return Disagrees();
    record.data = data;
    return S_OK;
  }

  // An entry whose names and sizes the package reader accepts. The first
  // refusal is kept while the rest of the directory is still checked, so a
  // damaged archive is reported as such whatever its names.
  HRESULT Add(const Record& record, std::string name) {
    if (!refusal_.empty()) return S_OK;
    if (IsBomb(record.size, record.stored)) {
      refusal_ = "part \"" + name + "\" would expand from " + std::to_string(record.stored) + " to " +
                 std::to_string(record.size) + " bytes";
      return S_OK;
    }
    declaredTotal_ += record.size;
    storedTotal_ += record.stored;
    if (name.back() == '/') return S_OK;  // a folder entry
    if (IsPieceName(name)) {
      refusal_ = ": interleaved parts are not supported (" + Printable(name) + ")";
      return S_OK;
    }
    if (!IsValidPartName(name)) {
      refusal_ = "invalid part name \"" + Printable(name) + "\"";
      return S_OK;
    }
    const std::string_view kept = archive_->names_.Add(name);
    Entry entry;
    entry.data = record.data;
    entry.stored = record.stored;
    entry.size = record.size;
    entry.name = kept.data();
    entry.nameLength = static_cast<uint32_t>(kept.size());
    entry.crc = record.crc;
    entry.method = record.method;
    entry.flags = record.flags;
    archive_->entries_.push_back(entry);
    return S_OK;
  }

  // Sorts the entries by key; a part found twice, or the first refusal,
  // whichever comes first in the directory, fails the archive.
  HRESULT CheckNames() {
    auto& entries = archive_->entries_;
    entries.shrink_to_fit();
    auto& byName = archive_->byName_;
    byName.resize(entries.size());
    for (uint32_t i = 0; i < byName.size(); ++i) byName[i] = i;
    const auto name = [&](uint32_t i) { return std::string_view(entries[i].name, entries[i].nameLength); };
    std::stable_sort(byName.begin(), byName.end(),
                     [&](uint32_t a, uint32_t b) { return CompareNameKeys(name(a), name(b)) < 0; });
    // The second of two entries with one key, earliest in the directory.
    std::optional<uint32_t> twice;
    for (size_t i = 1; i < byName.size(); ++i) {
      if (CompareNameKeys(name(byName[i - 1]), name(byName[i])) != 0) continue;
      if (!twice || byName[i] < *twice) twice = byName[i];
    }
    if (twice) return NotXps("part \"" + std::string(name(*twice)) + "\" appears twice");
    if (!refusal_.empty()) {
      if (refusal_.front() == ':') {
        *error_ = path_ + refusal_;
        return E_INVALIDARG;
      }
      return NotXps(refusal_);
    }
    // Entries whose data overlap, or parts that together expand beyond what
    // deflate can give, are a decompression bomb rather than a job.
    if (storedTotal_ > fileSize_) return Damaged("its entries overlap");
    if (IsBomb(declaredTotal_, storedTotal_)) {
      return NotXps("its parts would expand from " + std::to_string(storedTotal_) + " to " +
                    std::to_string(declaredTotal_) + " bytes");
    }
    return S_OK;
  }

  Archive* archive_;
  const std::string& path_;
  std::string* error_;
  ULONGLONG fileSize_ = 0;
  ULONGLONG endOffset_ = 0;
  ULONGLONG count_ = 0;
  ULONGLONG directorySize_ = 0;
  ULONGLONG directoryOffset_ = 0;
  ULONGLONG declaredTotal_ = 0;
  ULONGLONG storedTotal_ = 0;
  std::string refusal_;  // the first entry the reader refuses
};

namespace {

// One reader of an entry: its own position and inflater, reading the
// archive with pread. The data is checked against the directory at its end
// (length and CRC), and inflated data beyond the declared size fails at once.
// After a failure every read fails.
class EntryReader : public ContentReader {
 public:
  // A failure is noted on the archive, or written to *message when given.
  EntryReader(std::shared_ptr<const Archive> archive, uint32_t entry, std::string* message = nullptr)
      : archive_(std::move(archive)), entry_(archive_->EntryAt(entry)), message_(message) {}
  ~EntryReader() override {
    if (inflating_) inflateEnd(&stream_);
  }

  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    if (read != nullptr) *read = 0;
    if (buffer == nullptr && size > 0) return E_POINTER;
    if (failed_) return ReadFailed(failure_);
    // At or past the declared end there is nothing to give: nothing is
    // inflated to say so.
    if (wanted_ >= entry_.size && !(wanted_ == position_ && !finished_)) return S_OK;
    HRESULT hr = Reach(wanted_);
    if (FAILED(hr)) return hr;
    if (position_ < wanted_) return S_OK;  // the data ended before the position
    ULONG total = 0;
    hr = ReadSome(static_cast<unsigned char*>(buffer), size, &total);
    if (FAILED(hr)) return hr;
    wanted_ = position_;
    if (read != nullptr) *read = total;
    return S_OK;
  }

  // Seeking only moves the position: the data is inflated up to it when it
  // is read from, so measuring the size (a seek to the end and back) costs
  // nothing.
  HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) override {
    LONGLONG base = 0;
    if (origin == STREAM_SEEK_SET) {
      base = 0;
    } else if (origin == STREAM_SEEK_CUR) {
      base = static_cast<LONGLONG>(wanted_);
    } else if (origin == STREAM_SEEK_END) {
      base = static_cast<LONGLONG>(entry_.size);
    } else {
      return STG_E_INVALIDFUNCTION;
    }
    if (offset < 0 ? base + offset < 0 : base > std::numeric_limits<LONGLONG>::max() - offset)
      return STG_E_INVALIDFUNCTION;
    if (failed_) return ReadFailed(failure_);
    wanted_ = static_cast<ULONGLONG>(base + offset);
    if (newPosition != nullptr) *newPosition = wanted_;
    return S_OK;
  }

 private:
  HRESULT Fail(const std::string& why) {
    failed_ = true;
    const std::string text = "cannot read part " + std::string(entry_.name, entry_.nameLength) + ": " + why;
    failure_ = text;
    if (message_ != nullptr) {
      *message_ = text;
    } else {
      archive_->NoteError(text);
    }
    return ReadFailed(text);
  }

  void Restart() {
    position_ = 0;
    consumed_ = 0;
    crc_ = crc32(0, nullptr, 0);
    finished_ = false;
    if (inflating_) inflateReset(&stream_);
    stream_.avail_in = 0;
  }

  // Brings the data to `target` (from the start again when it lies behind),
  // stopping early where the data ends.
  HRESULT Reach(ULONGLONG target) {
    if (target < position_) Restart();
    unsigned char scratch[16384];
    while (position_ < target && !finished_) {
      const ULONG chunk = static_cast<ULONG>(std::min<ULONGLONG>(target - position_, sizeof scratch));
      ULONG got = 0;
      HRESULT hr = ReadSome(scratch, chunk, &got);
      if (FAILED(hr)) return hr;
      if (got == 0) break;
    }
    return S_OK;
  }

  HRESULT ReadSome(unsigned char* out, ULONG size, ULONG* total) {
    if (finished_ || size == 0) return S_OK;
    if ((entry_.flags & kFlagEncrypted) != 0) return Fail("it is encrypted");
    HRESULT hr = ReadData(out, size, total);
    if (FAILED(hr)) return hr;
    position_ += *total;
    crc_ = crc32(crc_, out, *total);
    if (position_ > entry_.size) return Fail("it holds more data than its declared size");
    if (finished_) return Finish();
    // Having given every declared byte, find the end of the data now, so a
    // reader that stops there still has the part checked.
    if (position_ == entry_.size) {
      unsigned char extra;
      ULONG more = 0;
      hr = ReadData(&extra, 1, &more);
      if (FAILED(hr)) return hr;
      if (more != 0) return Fail("it holds more data than its declared size");
      if (!finished_) return Fail("its data is damaged");
      return Finish();
    }
    return S_OK;
  }

  HRESULT Finish() {
    if (position_ != entry_.size) return Fail("it holds less data than its declared size");
    if (crc_ != entry_.crc) return Fail("CRC error");
    return S_OK;
  }

  // Up to `size` bytes of the data, as the entry's method gives them.
  HRESULT ReadData(unsigned char* out, ULONG size, ULONG* total) {
    if (entry_.method == kMethodStored) return ReadStored(out, size, total);
    if (entry_.method == kMethodDeflated) return ReadDeflated(out, size, total);
    return Fail("compression method " + std::to_string(entry_.method) + " is not supported");
  }

  HRESULT ReadStored(unsigned char* out, ULONG size, ULONG* total) {
    const ULONGLONG left = entry_.stored - consumed_;
    const auto chunk = static_cast<size_t>(std::min<ULONGLONG>(left, size));
    if (chunk > 0 && !ReadAt(archive_->Descriptor(), out, chunk, entry_.data + consumed_))
      return Fail(ReadError());
    consumed_ += chunk;
    *total = static_cast<ULONG>(chunk);
    if (consumed_ == entry_.stored) finished_ = true;
    return S_OK;
  }

  HRESULT ReadDeflated(unsigned char* out, ULONG size, ULONG* total) {
    if (!inflating_) {
      stream_ = {};
      if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return E_OUTOFMEMORY;
      inflating_ = true;
      input_ = std::make_unique<unsigned char[]>(kInput);
    }
    stream_.next_out = out;
    stream_.avail_out = size;
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0 && consumed_ < entry_.stored) {
        const auto chunk = static_cast<size_t>(std::min<ULONGLONG>(entry_.stored - consumed_, kInput));
        if (!ReadAt(archive_->Descriptor(), input_.get(), chunk, entry_.data + consumed_))
          return Fail(ReadError());
        consumed_ += chunk;
        stream_.next_in = input_.get();
        stream_.avail_in = static_cast<uInt>(chunk);
      }
      const int result = inflate(&stream_, Z_NO_FLUSH);
      if (result == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      if (result == Z_BUF_ERROR && stream_.avail_in == 0 && consumed_ == entry_.stored) {
        *total = size - stream_.avail_out;
        if (*total > 0) return S_OK;  // what came before the cut is still given
        return Fail("its data is cut short");
      }
      if (result != Z_OK && result != Z_BUF_ERROR) return Fail("its data is damaged");
    }
    *total = size - stream_.avail_out;
    return S_OK;
  }

  static constexpr size_t kInput = 16384;
  std::shared_ptr<const Archive> archive_;
  const Archive::Entry& entry_;
  std::string* message_;
  ULONGLONG position_ = 0;  // bytes given
  ULONGLONG consumed_ = 0;  // bytes of data read from the archive
  uint32_t crc_ = crc32(0, nullptr, 0);
  bool finished_ = false;  // the data's end was reached
  bool failed_ = false;
  std::string failure_;  // why, once failed_
  ULONGLONG wanted_ = 0;  // the position reads start from (Seek sets it)
  z_stream stream_{};
  bool inflating_ = false;
  std::unique_ptr<unsigned char[]> input_;
};

// A new Reader made of the arguments in *reader: E_POINTER for NULL,
// E_OUTOFMEMORY.
template <class Reader, class... Arguments>
HRESULT MakeReader(std::unique_ptr<ContentReader>* reader, Arguments&&... arguments) {
  if (reader == nullptr) return E_POINTER;
  try {
    *reader = std::make_unique<Reader>(std::forward<Arguments>(arguments)...);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

class EntryContent : public PartContent {
 public:
  EntryContent(std::shared_ptr<const Archive> archive, uint32_t entry) : archive_(std::move(archive)), entry_(entry) {}

  std::optional<ULONGLONG> Size() const override { return archive_->EntrySize(entry_); }
  HRESULT OpenReader(std::unique_ptr<ContentReader>* reader) const override {
    return MakeReader<EntryReader>(reader, archive_, entry_);
  }

 protected:
  std::shared_ptr<const Archive> archive_;
  uint32_t entry_;
};

// The plain font of an obfuscated font entry: reads go through the entry's
// own reader and the first 32 bytes are restored on the way.
class PlainFontReader : public ContentReader {
 public:
  PlainFontReader(std::shared_ptr<const Archive> archive, uint32_t entry, const unsigned char key[16])
      : inner_(archive, entry) {
    std::memcpy(key_, key, sizeof key_);
  }
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    ULONGLONG position = 0;
    HRESULT hr = inner_.Seek(0, STREAM_SEEK_CUR, &position);
    if (SUCCEEDED(hr)) hr = inner_.Read(buffer, size, read);
    if (SUCCEEDED(hr) && read != nullptr && position < 32) {
      ApplyFontKey(key_, position, static_cast<unsigned char*>(buffer), *read);
    }
    return hr;
  }
  HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) override {
    return inner_.Seek(offset, origin, newPosition);
  }

 private:
  EntryReader inner_;
  unsigned char key_[16];
};

// A reader that fails, having said why on the archive, and says it again at
// every call.
class RefusingReader : public ContentReader {
 public:
  RefusingReader(const Archive& archive, std::string reason) : reason_(std::move(reason)) {
    archive.NoteError(reason_);
  }
  HRESULT Read(void*, ULONG, ULONG* read) override {
    if (read != nullptr) *read = 0;
    return ReadFailed(reason_);
  }
  HRESULT Seek(LONGLONG, DWORD, ULONGLONG*) override { return ReadFailed(reason_); }

 private:
  const std::string reason_;
};

class PlainFontContent : public EntryContent {
 public:
  PlainFontContent(std::shared_ptr<const Archive> archive, uint32_t entry) : EntryContent(std::move(archive), entry) {
    const std::string name(archive_->Name(entry_));
    if (!FontKeyFromName(name, key_)) {
      refusal_ = "cannot read part " + name + ": an obfuscated font's name must be a GUID";
    } else if (archive_->EntrySize(entry_) < 32) {
      refusal_ = "cannot read part " + name + ": an obfuscated font must be at least 32 bytes";
    }
  }

  HRESULT OpenReader(std::unique_ptr<ContentReader>* reader) const override {
    if (!refusal_.empty()) return MakeReader<RefusingReader>(reader, *archive_, refusal_);
    return MakeReader<PlainFontReader>(reader, archive_, entry_, key_);
  }

 private:
  unsigned char key_[16] = {};
  std::string refusal_;
};

}  // namespace

HRESULT Archive::Open(const std::string& path, std::shared_ptr<Archive>* archive, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return CannotOpen(path, std::filesystem::exists(path, ec) ? "not a file" : "no such file", error);
  }
  std::shared_ptr<Archive> opened(new Archive());
  opened->path_ = path;
  opened->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (opened->fd_ < 0) return CannotOpen(path, std::strerror(errno), error);
  Loader loader(opened.get(), error);
  HRESULT hr = loader.Run();
  if (FAILED(hr)) return hr;
  *archive = std::move(opened);
  return S_OK;
}

Archive::~Archive() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint32_t> Archive::Find(std::string_view partName) const {
  auto it = std::lower_bound(byName_.begin(), byName_.end(), partName, [&](uint32_t entry, std::string_view wanted) {
    return CompareNameKeys(Name(entry), wanted) < 0;
  });
  if (it == byName_.end() || CompareNameKeys(Name(*it), partName) != 0) return std::nullopt;
  return *it;
}

std::string_view Archive::Name(uint32_t entry) const {
  return std::string_view(entries_[entry].name, entries_[entry].nameLength);
}

std::string Archive::StoredName(std::string_view partName) const {
  std::optional<uint32_t> entry = Find(partName);
  return std::string(entry ? Name(*entry) : partName);
}

ULONGLONG Archive::EntrySize(uint32_t entry) const { return entries_[entry].size; }

HRESULT Archive::ReadEntry(uint32_t entry, std::string* bytes, std::string* error) const {
  const std::string partName(Name(entry));
  // Documents read whole are markup and relationships; a size beyond this is
  // not one the reader should hold in memory.
  constexpr ULONGLONG kLimit = 256ull << 20;
  if (EntrySize(entry) > kLimit) {
    *error = "part " + partName + " is too large to parse";
    return E_INVALIDARG;
  }
  bytes->clear();
  bytes->resize(static_cast<size_t>(EntrySize(entry)));
  std::string message;
  EntryReader reader(shared_from_this(), entry, &message);
  size_t total = 0;
  while (true) {
    // One byte more than declared is asked for, so data beyond the declared
    // size is found.
    if (bytes->size() - total < 1) bytes->resize(bytes->size() + 1);
    ULONG got = 0;
    const auto chunk = static_cast<ULONG>(std::min<size_t>(bytes->size() - total, 1u << 30));
    HRESULT hr = reader.Read(bytes->data() + total, chunk, &got);
    if (FAILED(hr)) {
      *error = message.empty() ? "cannot read part " + partName : message;
      bytes->clear();
      return hr;
    }
    if (got == 0) break;
    total += got;
  }
  bytes->resize(total);
  return S_OK;
}

ContentPtr Archive::Content(uint32_t entry) {
  // The archive lives as long as any content read from it.
  return std::make_shared<EntryContent>(shared_from_this(), entry);
}

ContentPtr Archive::PlainFontContent(uint32_t entry) {
  return std::make_shared<package::PlainFontContent>(shared_from_this(), entry);
}

void Archive::NoteError(const std::string& message) const {
  std::lock_guard<std::mutex> guard(errorLock_);
  if (firstError_.empty()) firstError_ = message;
}

std::string Archive::FirstError() const {
  std::lock_guard<std::mutex> guard(errorLock_);
  return firstError_;
}

}  // namespace pipeline::package
