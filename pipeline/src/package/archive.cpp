// The ZIP archive under a package and the lazily read content of its entries.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "package/opc.h"

namespace pipeline::package {
namespace {

constexpr HRESULT kFileCorrupt = static_cast<HRESULT>(0x80070570u);  // ERROR_FILE_CORRUPT

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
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

class ZipContent;

// One reader of an entry: its own libzip file handle and position, opened on
// first use and reopened to seek backwards through compressed data.
class ZipReader : public ContentReader {
 public:
  ZipReader(std::shared_ptr<Archive> archive, zip_uint64_t index, std::string name, std::optional<ULONGLONG> size)
      : archive_(std::move(archive)), index_(index), name_(std::move(name)), size_(size) {}
  ~ZipReader() override {
    std::lock_guard<std::mutex> guard(archive_->Lock());
    CloseLocked();
  }

  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    if (read != nullptr) *read = 0;
    if (buffer == nullptr && size > 0) return E_POINTER;
    std::lock_guard<std::mutex> guard(archive_->Lock());
    HRESULT hr = ReadLocked(buffer, size, read);
    return hr;
  }

  HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) override {
    std::lock_guard<std::mutex> guard(archive_->Lock());
    LONGLONG base = 0;
    if (origin == STREAM_SEEK_SET) {
      base = 0;
    } else if (origin == STREAM_SEEK_CUR) {
      base = static_cast<LONGLONG>(position_);
    } else if (origin == STREAM_SEEK_END) {
      if (!size_) return STG_E_INVALIDFUNCTION;
      base = static_cast<LONGLONG>(*size_);
    } else {
      return STG_E_INVALIDFUNCTION;
    }
    LONGLONG target = base + offset;
    if (target < 0) return STG_E_INVALIDFUNCTION;
    ULONGLONG wanted = static_cast<ULONGLONG>(target);
    if (wanted < position_) {
      CloseLocked();
      position_ = 0;
    }
    // Skip forward by reading; past the end the position simply stays there.
    char scratch[16384];
    while (position_ < wanted && !atEnd_) {
      ULONGLONG left = wanted - position_;
      ULONG chunk = static_cast<ULONG>(left < sizeof(scratch) ? left : sizeof(scratch));
      ULONG got = 0;
      HRESULT hr = ReadLocked(scratch, chunk, &got);
      if (FAILED(hr)) return hr;
      if (got == 0) break;
    }
    if (position_ < wanted) {
      virtualPosition_ = wanted;  // beyond the end: reads give nothing
    } else {
      virtualPosition_.reset();
    }
    if (newPosition != nullptr) *newPosition = wanted;
    return S_OK;
  }

 private:
  HRESULT ReadLocked(void* buffer, ULONG size, ULONG* read) {
    if (oversized_) return kFileCorrupt;
    if (virtualPosition_) return S_OK;
    if (file_ == nullptr && !atEnd_) {
      file_ = zip_fopen_index(archive_->Handle(), index_, 0);
      if (file_ == nullptr) {
        archive_->NoteError("cannot read part " + name_ + ": " + zip_strerror(archive_->Handle()));
        return kFileCorrupt;
      }
    }
    ULONG total = 0;
    while (total < size && !atEnd_) {
      zip_int64_t got = zip_fread(file_, static_cast<char*>(buffer) + total, size - total);
      if (got < 0) {
        archive_->NoteError("cannot read part " + name_ + ": " + zip_file_strerror(file_));
        return kFileCorrupt;
      }
      if (got == 0) {
        atEnd_ = true;
        break;
      }
      total += static_cast<ULONG>(got);
      // libzip inflates to the end of the data whatever size the directory
      // declares; the declared size is the one checked when the package was
      // opened, so more data than that is a damaged or hostile part.
      if (size_ && position_ + total > *size_) {
        archive_->NoteError("cannot read part " + name_ + ": it holds more data than its declared size");
        oversized_ = true;
        return kFileCorrupt;
      }
    }
    position_ += total;
    if (read != nullptr) *read = total;
    return S_OK;
  }

  void CloseLocked() {
    if (file_ != nullptr) zip_fclose(file_);
    file_ = nullptr;
    atEnd_ = false;
  }

  std::shared_ptr<Archive> archive_;
  zip_uint64_t index_;
  std::string name_;
  std::optional<ULONGLONG> size_;
  zip_file_t* file_ = nullptr;
  ULONGLONG position_ = 0;
  std::optional<ULONGLONG> virtualPosition_;
  bool atEnd_ = false;
  bool oversized_ = false;  // more data than declared: every later read fails
};

class ZipContent : public PartContent {
 public:
  ZipContent(std::shared_ptr<Archive> archive, zip_uint64_t index, std::string name, std::optional<ULONGLONG> size)
      : archive_(std::move(archive)), index_(index), name_(std::move(name)), size_(size) {}

  std::optional<ULONGLONG> Size() const override { return size_; }
  HRESULT OpenReader(std::unique_ptr<ContentReader>* reader) const override {
    if (reader == nullptr) return E_POINTER;
    try {
      *reader = std::make_unique<ZipReader>(archive_, index_, name_, size_);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

 private:
  std::shared_ptr<Archive> archive_;
  zip_uint64_t index_;
  std::string name_;
  std::optional<ULONGLONG> size_;
};

}  // namespace

HRESULT Archive::Open(const std::string& path, std::shared_ptr<Archive>* archive, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    *error = "cannot open " + path + ": " + (std::filesystem::exists(path, ec) ? "not a file" : "no such file");
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (zip == nullptr) {
    switch (code) {
      case ZIP_ER_NOZIP: *error = path + " is not an XPS package: not a ZIP archive"; return E_INVALIDARG;
      case ZIP_ER_INCONS:
      case ZIP_ER_CRC:
        *error = path + " is not an XPS package: damaged ZIP archive (" + ZipErrorText(code) + ")";
        return E_INVALIDARG;
      case ZIP_ER_OPEN:
      case ZIP_ER_READ:
      case ZIP_ER_NOENT:
        *error = "cannot open " + path + ": " + ZipErrorText(code);
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
      case ZIP_ER_MEMORY: *error = "out of memory opening " + path; return E_OUTOFMEMORY;
      default: *error = path + " is not an XPS package: " + ZipErrorText(code); return E_INVALIDARG;
    }
  }
  std::shared_ptr<Archive> opened(new Archive());
  opened->zip_ = zip;
  opened->path_ = path;
  std::error_code sizeError;
  const ULONGLONG fileSize = std::filesystem::file_size(path, sizeError);
  ULONGLONG declaredTotal = 0;
  ULONGLONG storedTotal = 0;
  zip_int64_t count = zip_get_num_entries(zip, 0);
  // Only while the archive opens: the keys seen, to refuse a part found twice.
  std::unordered_set<std::string_view> seen;
  opened->index_.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (raw == nullptr) continue;
    std::string name = std::string("/") + raw;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
        (st.valid & (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE)) == (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE)) {
      if (IsBomb(st.size, st.comp_size)) {
        *error = path + " is not an XPS package: part \"" + name + "\" would expand from " +
                 std::to_string(st.comp_size) + " to " + std::to_string(st.size) + " bytes";
        return E_INVALIDARG;
      }
      declaredTotal += st.size;
      storedTotal += st.comp_size;
    }
    if (name.back() == '/') continue;  // a folder entry
    if (IsPieceName(name)) {
      *error = path + ": interleaved parts are not supported (" + Printable(name) + ")";
      return E_INVALIDARG;
    }
    if (!IsValidPartName(name)) {
      *error = path + " is not an XPS package: invalid part name \"" + Printable(name) + "\"";
      return E_INVALIDARG;
    }
    const std::string key = NameKey(name);
    if (seen.count(key) != 0) {
      *error = path + " is not an XPS package: part \"" + name + "\" appears twice";
      return E_INVALIDARG;
    }
    const std::string_view kept = opened->keys_.Add(key);
    seen.insert(kept);
    opened->index_.push_back({kept, static_cast<zip_uint64_t>(i)});
  }
  seen = {};
  std::sort(opened->index_.begin(), opened->index_.end(),
            [](const Key& a, const Key& b) { return a.key < b.key; });
  opened->index_.shrink_to_fit();
  // Entries whose data overlap, or parts that together expand beyond what
  // deflate can give, are a decompression bomb rather than a job.
  if (!sizeError && storedTotal > fileSize) {
    *error = path + " is not an XPS package: damaged ZIP archive (its entries overlap)";
    return E_INVALIDARG;
  }
  if (IsBomb(declaredTotal, storedTotal)) {
    *error = path + " is not an XPS package: its parts would expand from " + std::to_string(storedTotal) + " to " +
             std::to_string(declaredTotal) + " bytes";
    return E_INVALIDARG;
  }
  *archive = std::move(opened);
  return S_OK;
}

Archive::~Archive() {
  if (zip_ != nullptr) zip_discard(zip_);
}

std::optional<zip_uint64_t> Archive::Find(std::string_view partName) const {
  const std::string key = NameKey(partName);
  auto it = std::lower_bound(index_.begin(), index_.end(), key,
                             [](const Key& a, const std::string& wanted) { return a.key < wanted; });
  if (it == index_.end() || it->key != key) return std::nullopt;
  return it->entry;
}

std::string Archive::StoredName(std::string_view partName) const {
  // Looked up in the archive rather than kept: a package may hold very many parts.
  std::optional<zip_uint64_t> index = Find(partName);
  if (!index) return std::string(partName);
  std::lock_guard<std::mutex> guard(lock_);
  const char* raw = zip_get_name(zip_, *index, ZIP_FL_ENC_GUESS);
  return raw == nullptr ? std::string(partName) : std::string("/") + raw;
}

std::vector<std::string> Archive::PartKeys() const {
  std::vector<std::string> keys;
  keys.reserve(index_.size());
  for (const Key& key : index_) keys.emplace_back(key.key);
  return keys;
}

std::optional<ULONGLONG> Archive::EntrySize(zip_uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  std::lock_guard<std::mutex> guard(lock_);
  if (zip_stat_index(zip_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;
  return st.size;
}

HRESULT Archive::ReadEntry(zip_uint64_t index, std::string* bytes, std::string* error) {
  std::optional<ULONGLONG> size = EntrySize(index);
  std::lock_guard<std::mutex> guard(lock_);
  const char* name = zip_get_name(zip_, index, ZIP_FL_ENC_GUESS);
  std::string partName = std::string("/") + (name != nullptr ? name : "?");
  // Documents read whole are markup and relationships; a size beyond this is
  // not one the reader should hold in memory.
  constexpr ULONGLONG kLimit = 256ull << 20;
  if (size && *size > kLimit) {
    *error = "part " + partName + " is too large to parse";
    return E_INVALIDARG;
  }
  zip_file_t* file = zip_fopen_index(zip_, index, 0);
  if (file == nullptr) {
    *error = "cannot read part " + partName + ": " + zip_strerror(zip_);
    return kFileCorrupt;
  }
  bytes->clear();
  char buffer[65536];
  while (true) {
    zip_int64_t got = zip_fread(file, buffer, sizeof(buffer));
    if (got < 0) {
      *error = "cannot read part " + partName + ": " + zip_file_strerror(file);
      zip_fclose(file);
      return kFileCorrupt;
    }
    if (got == 0) break;
    bytes->append(buffer, static_cast<size_t>(got));
    if (size && bytes->size() > *size) {
      *error = "cannot read part " + partName + ": it holds more data than its declared size";
      zip_fclose(file);
      return kFileCorrupt;
    }
    if (bytes->size() > kLimit) {
      *error = "part " + partName + " is too large to parse";
      zip_fclose(file);
      return E_INVALIDARG;
    }
  }
  zip_fclose(file);
  return S_OK;
}

ContentPtr Archive::Content(zip_uint64_t index, const std::string& partName) {
  // The archive lives as long as any content read from it.
  return std::make_shared<ZipContent>(shared_from_this(), index, partName, EntrySize(index));
}

bool Archive::IsArchiveContent(const PartContent* content) {
  return dynamic_cast<const ZipContent*>(content) != nullptr;
}

void Archive::NoteError(const std::string& message) {
  std::lock_guard<std::mutex> guard(errorLock_);
  if (firstError_.empty()) firstError_ = message;
}

std::string Archive::FirstError() const {
  std::lock_guard<std::mutex> guard(errorLock_);
  return firstError_;
}

}  // namespace pipeline::package
