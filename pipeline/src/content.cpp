// Part content held in memory or, for large written content, in an unnamed
// temporary file.
#include "content.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace pipeline {
namespace {

// Applies an IStream-style seek to a position within content of `size`.
HRESULT SeekPosition(ULONGLONG* position, ULONGLONG size, LONGLONG offset, DWORD origin, ULONGLONG* newPosition) {
  // The origin picks the base. A target below zero is refused, but a target past the end is
  // allowed, and reads there return no bytes. Example: position 10, size 100, offset -20 from
  // STREAM_SEEK_CUR gives -10 and is refused; offset 5 from STREAM_SEEK_END gives 105 and is kept.
  LONGLONG base = 0;
  switch (origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(*position); break;
    case STREAM_SEEK_END: base = static_cast<LONGLONG>(size); break;
    default: return STG_E_INVALIDFUNCTION;
  }
  LONGLONG target = 0;
  // __builtin_add_overflow refuses sums that wrap, such as a huge positive offset added to
  // STREAM_SEEK_END, instead of letting them become a negative or small position.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return STG_E_INVALIDFUNCTION;
  *position = static_cast<ULONGLONG>(target);
  // newPosition is optional; *position is already moved whether or not the caller asked for it.
  if (newPosition != nullptr) *newPosition = *position;
  return S_OK;
}

// Holds an immutable copy of the bytes. It must be owned by a shared_ptr, as MemoryContent makes
// it, because OpenReader calls shared_from_this so that every reader keeps the content alive.
class MemoryContentImpl final : public PartContent, public std::enable_shared_from_this<MemoryContentImpl> {
 public:
  explicit MemoryContentImpl(std::string bytes) : bytes_(std::move(bytes)) {}
  std::optional<ULONGLONG> Size() const override { return bytes_.size(); }
  HRESULT OpenReader(std::unique_ptr<ContentReader>* reader) const override;
  const std::string& Bytes() const { return bytes_; }

 private:
  const std::string bytes_;
};

class MemoryReader final : public ContentReader {
 public:
  explicit MemoryReader(std::shared_ptr<const MemoryContentImpl> content) : content_(std::move(content)) {}
  // Copies from the reader's own position. At or past the end it reports zero bytes with S_OK,
  // which ReadAllContent takes as the end. Example: 100 bytes, position 90, size 64 gives 10
  // bytes.
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    const std::string& bytes = content_->Bytes();
    ULONG count = 0;
    if (position_ < bytes.size()) {
      // The count is capped by size, so the narrowing to ULONG cannot lose bits.
      count = static_cast<ULONG>(std::min<ULONGLONG>(size, bytes.size() - position_));
      std::memcpy(buffer, bytes.data() + position_, count);
      position_ += count;
    }
    *read = count;
    return S_OK;
  }
  HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) override {
    return SeekPosition(&position_, content_->Bytes().size(), offset, origin, newPosition);
  }

 private:
  std::shared_ptr<const MemoryContentImpl> content_;
  ULONGLONG position_ = 0;
};

HRESULT MemoryContentImpl::OpenReader(std::unique_ptr<ContentReader>* reader) const {
  try {
    *reader = std::make_unique<MemoryReader>(shared_from_this());
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// An unnamed temporary file, read with pread so readers keep their own
// positions.
class FileContentImpl final : public PartContent, public std::enable_shared_from_this<FileContentImpl> {
 public:
  FileContentImpl(std::FILE* file, ULONGLONG size) : file_(file), size_(size) {}
  // Closing the stream returned by std::tmpfile also removes the file, so the bytes go away with
  // the last owner.
  ~FileContentImpl() override { std::fclose(file_); }
  std::optional<ULONGLONG> Size() const override { return size_; }
  HRESULT OpenReader(std::unique_ptr<ContentReader>* reader) const override;
  int Descriptor() const { return fileno(file_); }
  ULONGLONG FileSize() const { return size_; }

 private:
  std::FILE* const file_;
  const ULONGLONG size_;
};

class FileReader final : public ContentReader {
 public:
  explicit FileReader(std::shared_ptr<const FileContentImpl> content) : content_(std::move(content)) {}
  // pread never moves the descriptor's shared offset, so each reader keeps its own position_. The
  // loop repeats short reads until size bytes or the recorded size. A zero return ends early if
  // the file holds less. On an error, the bytes read so far are still reported.
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    ULONG count = 0;
    // Reads stop at size_, the byte count the buffer wrote, and not at whatever end the file has.
    while (count < size && position_ < content_->FileSize()) {
      const ssize_t got = pread(content_->Descriptor(), static_cast<char*>(buffer) + count, size - count,
                                static_cast<off_t>(position_));
      if (got < 0) {
        *read = count;
        return STG_E_ACCESSDENIED;
      }
      if (got == 0) break;
      count += static_cast<ULONG>(got);
      position_ += static_cast<ULONGLONG>(got);
    }
    *read = count;
    return S_OK;
  }
  HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) override {
    return SeekPosition(&position_, content_->FileSize(), offset, origin, newPosition);
  }

 private:
  std::shared_ptr<const FileContentImpl> content_;
  ULONGLONG position_ = 0;
};

HRESULT FileContentImpl::OpenReader(std::unique_ptr<ContentReader>* reader) const {
  try {
    *reader = std::make_unique<FileReader>(shared_from_this());
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Content in the pieces a write stream collected it in, none copied or grown
// to join them: a large part holds its bytes and not up to as many again.
class PiecesContentImpl final : public PartContent, public std::enable_shared_from_this<PiecesContentImpl> {
 public:
  // starts_[i] is the offset of piece i within the whole. Example: pieces of 3, 0 and 5 bytes give
  // starts 0, 3, 3 and size 8.
  explicit PiecesContentImpl(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    starts_.reserve(pieces_.size());
    for (const std::string& piece : pieces_) {
      starts_.push_back(size_);
      size_ += piece.size();
    }
  }
  std::optional<ULONGLONG> Size() const override { return size_; }
  HRESULT OpenReader(std::unique_ptr<ContentReader>* reader) const override;

  // Copies up to `size` bytes from `position` into `buffer`; the count.
  ULONG ReadAt(ULONGLONG position, void* buffer, ULONG size) const {
    // This early return also covers empty content, so past this point pieces_ is non-empty and
    // starts_[0] (always 0) is at or before position.
    if (position >= size_) return 0;
    // The piece holding `position`: the last that starts at or before it.
    size_t piece = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), position) - starts_.begin()) - 1;
    ULONG count = 0;
    // Only the first piece is entered mid-way; the loop ends once size bytes are copied, so every
    // later piece starts at offset 0.
    while (count < size && piece < pieces_.size()) {
      const std::string& bytes = pieces_[piece];
      const size_t offset = static_cast<size_t>(position - starts_[piece]);
      // An empty piece gives take 0 and the loop simply moves on.
      const size_t take = std::min<size_t>(size - count, bytes.size() - offset);
      std::memcpy(static_cast<char*>(buffer) + count, bytes.data() + offset, take);
      count += static_cast<ULONG>(take);
      position += take;
      ++piece;
    }
    return count;
  }
  ULONGLONG TotalSize() const { return size_; }

 private:
  const std::vector<std::string> pieces_;
  std::vector<ULONGLONG> starts_;
  ULONGLONG size_ = 0;
};

class PiecesReader final : public ContentReader {
 public:
  explicit PiecesReader(std::shared_ptr<const PiecesContentImpl> content) : content_(std::move(content)) {}
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    *read = content_->ReadAt(position_, buffer, size);
    position_ += *read;
    return S_OK;
  }
  HRESULT Seek(LONGLONG offset, DWORD origin, ULONGLONG* newPosition) override {
    return SeekPosition(&position_, content_->TotalSize(), offset, origin, newPosition);
  }

 private:
  std::shared_ptr<const PiecesContentImpl> content_;
  ULONGLONG position_ = 0;
};

HRESULT PiecesContentImpl::OpenReader(std::unique_ptr<ContentReader>* reader) const {
  try {
    *reader = std::make_unique<PiecesReader>(shared_from_this());
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace

ContentPtr MemoryContent(std::string bytes) { return std::make_shared<MemoryContentImpl>(std::move(bytes)); }

// Reads through a fresh reader in 64 KiB chunks until a read returns no bytes. bytes is cleared
// first and may hold a partial result when a failure is returned.
HRESULT ReadAllContent(const PartContent& content, std::string* bytes) {
  if (bytes == nullptr) return E_POINTER;
  try {
    bytes->clear();
    std::unique_ptr<ContentReader> reader;
    HRESULT hr = content.OpenReader(&reader);
    if (FAILED(hr)) return hr;
    char buffer[65536];
    for (;;) {
      ULONG read = 0;
      hr = reader->Read(buffer, sizeof buffer, &read);
      if (FAILED(hr)) return hr;
      if (read == 0) return S_OK;
      bytes->append(buffer, read);
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ContentBuffer::Write(const void* data, ULONG size) {
  // The first failure is kept and returned again, so no later bytes are appended after a gap.
  if (FAILED(failure_)) return failure_;
  failure_ = Append(data, size);
  return failure_;
}

HRESULT ContentBuffer::Append(const void* data, ULONG size) {
  try {
    // The spill happens on the write that would pass the threshold. Example: size_ =
    // kSpillThreshold - 10 and a 20-byte write moves the held pieces, then the 20 bytes, to the
    // file, and every later write goes there too.
    if (file_ == nullptr && size_ + size > kSpillThreshold) {
      file_ = std::tmpfile();
      // If this fails, the pieces stay in memory, but Write stores the failure, so the buffer
      // accepts nothing more.
      if (file_ == nullptr) return STG_E_MEDIUMFULL;
      for (const std::string& piece : pieces_) {
        if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file_) != piece.size()) return STG_E_MEDIUMFULL;
      }
      // Swapping with an empty vector frees the pieces' capacity as well, which clear would keep.
      std::vector<std::string>().swap(pieces_);
    }
    if (file_ != nullptr) {
      // A short fwrite is reported as a full medium.
      if (size != 0 && std::fwrite(data, 1, size, file_) != size) return STG_E_MEDIUMFULL;
    } else {
      // The first piece grows as a string does, up to kPiece; then pieces of
      // kPiece follow, so no byte is copied twice and a piece wastes little.
      const char* bytes = static_cast<const char*>(data);
      size_t left = size;
      while (left > 0) {
        // A new piece starts when there is none or the last one is full. Only pieces after the
        // first reserve kPiece. Example: 300 KiB into an empty buffer gives a first piece of 256
        // KiB, grown by append, and a second piece of 44 KiB with 256 KiB reserved.
        if (pieces_.empty() || pieces_.back().size() >= kPiece) {
          pieces_.emplace_back();
          if (pieces_.size() > 1) pieces_.back().reserve(kPiece);
        }
        std::string& piece = pieces_.back();
        const size_t take = std::min(left, kPiece - piece.size());
        piece.append(bytes, take);
        bytes += take;
        left -= take;
      }
    }
    // size_ counts every accepted byte, whether it went to the file or to the pieces.
    size_ += size;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ContentBuffer::Finish(ContentPtr* content) {
  if (FAILED(failure_)) return failure_;
  try {
    if (file_ != nullptr) {
      // The stdio buffer must reach the file before FileReader reads it through the descriptor
      // with pread, which does not see unflushed bytes.
      if (std::fflush(file_) != 0) return STG_E_MEDIUMFULL;
      // The FILE changes owner only after make_shared succeeds. If it throws, file_ still belongs
      // to the buffer, whose destructor closes it.
      auto file = std::make_shared<FileContentImpl>(file_, size_);
      file_ = nullptr;
      *content = std::move(file);
    } else if (pieces_.size() <= 1) {
      *content = MemoryContent(pieces_.empty() ? std::string() : std::move(pieces_.front()));
    } else {
      *content = std::make_shared<PiecesContentImpl>(std::move(pieces_));
    }
    // The vector is left in an unspecified moved-from state, so it is cleared along with size_ to
    // leave the buffer empty for reuse.
    pieces_.clear();
    size_ = 0;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Only a buffer that never reached Finish with a file still owns one here.
ContentBuffer::~ContentBuffer() {
  if (file_ != nullptr) std::fclose(file_);
}

}  // namespace pipeline
