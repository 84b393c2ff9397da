// What the resource callbacks share: finding a page's resource part for the
// URI the converter gives, waiting while the part is still being written,
// reading it whole, and the job's cache of font and colour-profile bytes.
#pragma once

#include <windows.h>
#include <atlcomcli.h>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include <filterpipeline.h>

#include <fw/ref_counted.h>

// A resource part of a page, opened for reading.
struct CResourcePart {
  CComPtr<IPartBase> part;
  CComPtr<IPrintReadStream> stream;
  std::u16string name;  // the part's own (resolved) name
};

// Finds the part of the page named by the URI (NUL-terminated UTF-8, as the
// page feeder hands names and values to the converter), asks it for `riid`
// (IPartFont, IPartColorProfile, IPartImage) and opens its read stream.
// E_POINTER for a NULL page or URI; otherwise the failure of the step that
// failed, with *why saying which.
HRESULT OpenResourcePart(IFixedPage* page, const char* uri, REFIID riid, CResourcePart* resource,
                         std::u16string* why) noexcept;

// Why a stream call failed with hr: the reason the stream left as the
// thread's error information ("cannot read part /R/f.odttf: CRC error"),
// taken; else the HRESULT.
std::u16string ReadFailureReason(HRESULT hr);

// Waits while the stream's part is still being written (its data ends before
// the end of file is reached): each time, the end is looked at again after
// kResourceRetryMilliseconds, at most kResourceRetries times. S_OK once the
// part is whole, with its size and the stream back at its start. A part
// that is whole is never waited for, whatever its data. On failure *why says
// why: the part was still being written at the last look, it holds more than
// its size says, or why the stream could not be read.
HRESULT WaitUntilWhole(IPrintReadStream* stream, ULONGLONG* size, std::u16string* why) noexcept;

// A part's read stream as a decoder reads it, over the size measured before:
// it notes where the part stopped delivering bytes, so that a part that ends
// before its size (or fails to be read) is found without reading it twice.
class CPartReadCheck final : public CRefCountedInterface<IPrintReadStream> {
 public:
  CPartReadCheck(IPrintReadStream* stream, ULONGLONG size)
      : CRefCountedInterface(IID_IPrintReadStream), stream_(stream), size_(size) {}

  HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* position) override;
  HRESULT ReadBytes(void* buffer, ULONG requested, ULONG* read, BOOL* endOfFile) override;

  // What the reads so far showed: S_OK when no read failed or ended before
  // the size; otherwise the failure, with *why saying what it was.
  HRESULT Noted(std::u16string* why) const;
  // After a decoder succeeded: Noted, then, when the decoder stopped short of
  // the part's end, whether the part still delivers its last byte (only
  // what the decoder left unread is read for it).
  HRESULT ConfirmWhole(std::u16string* why);

 private:
  CComPtr<IPrintReadStream> stream_;
  const ULONGLONG size_;
  ULONGLONG position_ = 0;
  ULONGLONG furthest_ = 0;       // the end of the furthest read
  bool endedEarly_ = false;      // a read found the end before size_
  HRESULT readFailure_ = S_OK;   // the first failed read
  std::u16string readFailureReason_;
};

// Reads exactly `size` bytes into the buffer, over as many reads as the
// stream needs; a failure, with *why saying why, when it ends first (E_FAIL)
// or a read fails.
HRESULT ReadExactly(IPrintReadStream* stream, void* buffer, ULONG size, std::u16string* why);

// UTF-16 of NUL-terminated UTF-8 text (malformed bytes become U+FFFD);
// ASCII text is widened without the code-page machinery. Throws
// std::bad_alloc.
std::u16string WidenUtf8(const char* text);

// The URI as a warning quotes it: WidenUtf8, with control characters (a line
// break, an escape) written as \xNN so that the warning stays one line.
// Throws std::bad_alloc.
std::u16string PrintableUri(const char* uri);

// The font and colour-profile bytes the converter was given during one job,
// by the resolved part they came from, so that a page asking for the same
// font with every text run reads and inflates the part once. At most
// kMaxBytes are kept; the entries used longest ago go first.
class CResourceCache {
 public:
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  using Bytes = std::shared_ptr<const std::string>;
  // NULL when the key is not cached.
  Bytes Find(const std::u16string& key);
  // Keeps the bytes under the key (not when they alone exceed kMaxBytes).
  void Add(const std::u16string& key, Bytes bytes);
  size_t Size() const { return bytes_; }

 private:
  struct Entry {
    std::u16string key;
    Bytes bytes;
  };
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::u16string, std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
};

// The cache of the job whose page is being fed on this thread (the converter
// calls the callbacks back on the thread that feeds it); NULL outside one.
CResourceCache* CurrentResourceCache();

// Makes a cache the current one for its lifetime.
class CResourceCacheScope {
 public:
  explicit CResourceCacheScope(CResourceCache* cache);
  ~CResourceCacheScope();
  CResourceCacheScope(const CResourceCacheScope&) = delete;
  CResourceCacheScope& operator=(const CResourceCacheScope&) = delete;

 private:
  CResourceCache* previous_;
};
