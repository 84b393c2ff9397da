// Finding, waiting for and reading a page's resource parts, and the job's
// cache of their bytes.
#include "resource_part.h"

#include <oleauto.h>

#include "resource_callbacks.h"

namespace {

// Each thread has its own current cache, set and restored by CResourceCacheScope and read by
// CurrentResourceCache; it is null outside a scope.
thread_local CResourceCache* currentCache = nullptr;

}  // namespace

std::u16string WidenUtf8(const char* text) {
  std::u16string wide;
  size_t length = 0;
  bool ascii = true;
  // One pass measures the text and checks whether every byte is below 0x80; such ASCII bytes equal
  // their UTF-16 units, so they are widened one by one.
  for (; text[length] != '\0'; ++length) ascii = ascii && static_cast<unsigned char>(text[length]) < 0x80;
  if (ascii) return std::u16string(text, text + length);
  // A size query with no buffer, then the conversion into a buffer of that size; for example, the
  // two bytes of "é" give one unit. A failed query returns the empty string.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0);
  if (size <= 0) return wide;
  wide.resize(static_cast<size_t>(size));
  MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), wide.data(), size);
  return wide;
}

std::u16string PrintableUri(const char* uri) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string out;
  for (const char16_t c : WidenUtf8(uri)) {
    // Control characters and DEL become uppercase \xNN; a line feed (0x0A) gives c >> 4 = 0 and c
    // & 15 = 10, so "\x0A".
    if (c < 0x20 || c == 0x7F) {
      out += u"\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += c;
    }
  }
  return out;
}

HRESULT OpenResourcePart(IFixedPage* page, const char* uri, REFIID riid, CResourcePart* resource,
                         std::u16string* why) noexcept {
  if (page == nullptr || uri == nullptr || resource == nullptr) return E_POINTER;
  try {
    // The feeder hands the converter every value in UTF-8, so the URI comes
    // back in UTF-8 too.
    const std::u16string wide = WidenUtf8(uri);
    // The BSTR is built with the explicit length and freed right after GetPagePart, whatever it
    // returned.
    BSTR name = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (name == nullptr) return E_OUTOFMEMORY;
    CComPtr<IUnknown> part;
    HRESULT hr = page->GetPagePart(name, &part);
    SysFreeString(name);
    if (FAILED(hr) || part == nullptr) {
      *why = u"the page has no such part";
      return FAILED(hr) ? hr : E_FAIL;
    }
    CComPtr<IPartBase> typed;
    hr = part->QueryInterface(riid, reinterpret_cast<void**>(&typed));
    if (FAILED(hr) || typed == nullptr) {
      *why = u"the part is of another kind";
      return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    BSTR own = nullptr;
    // The resolved name is kept only when GetUri succeeds; it is set before the stream is opened,
    // so a later failure may leave it filled.
    if (SUCCEEDED(typed->GetUri(&own)) && own != nullptr) resource->name.assign(own, SysStringLen(own));
    SysFreeString(own);
    CComPtr<IPrintReadStream> stream;
    hr = typed->GetStream(&stream);
    if (FAILED(hr) || stream == nullptr) {
      *why = u"the part cannot be read";
      return FAILED(hr) ? hr : E_FAIL;
    }
    // Part and stream are stored only once every step has succeeded.
    resource->part = std::move(typed);
    resource->stream = std::move(stream);
    return S_OK;
  } catch (...) {
    // A std::bad_alloc from widening or copying becomes E_OUTOFMEMORY, so nothing leaves this
    // noexcept function.
    return E_OUTOFMEMORY;
  }
}

std::u16string ReadFailureReason(HRESULT hr) {
  IErrorInfo* info = nullptr;
  std::u16string reason;
  // GetErrorInfo hands over the thread's error object and clears it, so each reason is reported
  // once; the object is released below.
  if (GetErrorInfo(0, &info) == S_OK && info != nullptr) {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr) {
      reason.assign(description, SysStringLen(description));
    }
    SysFreeString(description);
    info->Release();
  }
  if (!reason.empty()) return reason;
  WCHAR text[48] = {};
  // Without a description, the HRESULT goes in hex; E_FAIL gives "it cannot be read (0x80004005)",
  // which fits in 48 characters.
  swprintf_s(text, 48, u"it cannot be read (0x%08X)", static_cast<unsigned>(hr));
  return text;
}

HRESULT WaitUntilWhole(IPrintReadStream* stream, ULONGLONG* size, std::u16string* why) noexcept {
  *size = 0;
  // Attempts count from 0, so E_PENDING comes at attempt 1000, after 1000 sleeps of 10 ms, about
  // ten seconds.
  for (int attempt = 0;; ++attempt) {
    // The end of a whole part is the end of file; a part still being written
    // has no end of file yet where its data stops.
    HRESULT hr = stream->Seek(0, STREAM_SEEK_END, size);
    BYTE probe = 0;
    ULONG got = 0;
    BOOL end = FALSE;
    if (SUCCEEDED(hr)) hr = stream->ReadBytes(&probe, 1, &got, &end);
    if (FAILED(hr)) {
      *why = ReadFailureReason(hr);
      return hr;
    }
    // A byte read after seeking to the measured end means the part is longer than that size.
    if (got != 0) {
      *why = u"it holds more than its size says";
      return E_FAIL;
    }
    if (end) {
      // The stream is rewound so the caller reads from the start; the size stays set even when
      // this seek fails.
      hr = stream->Seek(0, STREAM_SEEK_SET, nullptr);
      if (FAILED(hr)) *why = ReadFailureReason(hr);
      return hr;
    }
    if (attempt == kResourceRetries) {
      *why = u"it was still being written after 10 seconds";
      return E_PENDING;
    }
    Sleep(kResourceRetryMilliseconds);
  }
}

HRESULT CPartReadCheck::Seek(LONGLONG move, DWORD origin, ULONGLONG* position) {
  ULONGLONG moved = 0;
  const HRESULT hr = stream_->Seek(move, origin, &moved);
  if (SUCCEEDED(hr)) position_ = moved;
  // position_ moves only on success; a failed seek reports 0 to the caller.
  if (position != nullptr) *position = SUCCEEDED(hr) ? moved : 0;
  return hr;
}

HRESULT CPartReadCheck::ReadBytes(void* buffer, ULONG requested, ULONG* read, BOOL* endOfFile) {
  ULONG got = 0;
  BOOL end = FALSE;
  const HRESULT hr = stream_->ReadBytes(buffer, requested, &got, &end);
  if (read != nullptr) *read = got;
  if (endOfFile != nullptr) *endOfFile = end;
  if (FAILED(hr)) {
    // Only the first failure is kept, together with its reason.
    if (SUCCEEDED(readFailure_)) {
      readFailure_ = hr;
      // Taken now: the decoder may leave error information of its own.
      try {
        readFailureReason_ = ReadFailureReason(hr);
      } catch (...) {
      }
    }
    return hr;
  }
  position_ += got;
  if (position_ > furthest_) furthest_ = position_;
  // A non-empty request that got no bytes or hit end of file short of size_ marks an early end;
  // with size 100, an end reported at 60 sets it.
  if (requested != 0 && (got == 0 || end) && position_ < size_) endedEarly_ = true;
  return hr;
}

HRESULT CPartReadCheck::Noted(std::u16string* why) const {
  if (FAILED(readFailure_)) {
    *why = readFailureReason_.empty() ? u"it cannot be read" : readFailureReason_;
    return readFailure_;
  }
  if (endedEarly_) {
    *why = u"its data ends before its size says";
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CPartReadCheck::ConfirmWhole(std::u16string* why) {
  HRESULT hr = Noted(why);
  // A decoder that read up to size_ needs no extra read; for a size of 0 this returns here, so
  // size_ - 1 never wraps.
  if (FAILED(hr) || furthest_ >= size_) return hr;
  BYTE last = 0;
  ULONG got = 0;
  hr = Seek(static_cast<LONGLONG>(size_ - 1), STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(hr)) {
    // The read goes through this object's ReadBytes, so a failure or early end is recorded there
    // and reported by Noted; the hr is not used.
    hr = ReadBytes(&last, 1, &got, nullptr);
    return Noted(why);
  }
  *why = ReadFailureReason(hr);
  return hr;
}

HRESULT ReadExactly(IPrintReadStream* stream, void* buffer, ULONG size, std::u16string* why) {
  ULONG total = 0;
  while (total < size) {
    ULONG read = 0;
    BOOL end = FALSE;
    const HRESULT hr = stream->ReadBytes(static_cast<BYTE*>(buffer) + total, size - total, &read, &end);
    if (FAILED(hr)) {
      *why = ReadFailureReason(hr);
      return hr;
    }
    // A read of zero bytes means the stream ended short; with a size of 0 the loop never runs.
    if (read == 0) {
      *why = u"its data ends before its size says";
      return E_FAIL;
    }
    total += read;
  }
  return S_OK;
}

CResourceCache::Bytes CResourceCache::Find(const std::u16string& key) {
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  // splice moves the entry to the front without invalidating its iterator, so index_ stays valid.
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->bytes;
}

void CResourceCache::Add(const std::u16string& key, Bytes bytes) {
  // A key already cached keeps its old entry and position.
  if (bytes == nullptr || bytes->size() > kMaxBytes || index_.count(key) != 0) return;
  // The oldest entries go until the new bytes fit: with 60 MiB held and 10 MiB added, entries are
  // evicted until at most 54 MiB remain.
  while (!entries_.empty() && bytes_ + bytes->size() > kMaxBytes) {
    bytes_ -= entries_.back().bytes->size();
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
  entries_.push_front(Entry{key, bytes});
  index_[key] = entries_.begin();
  bytes_ += bytes->size();
}

CResourceCache* CurrentResourceCache() { return currentCache; }

// The previous cache is saved and restored, so nested scopes unwind in order.
CResourceCacheScope::CResourceCacheScope(CResourceCache* cache) : previous_(currentCache) { currentCache = cache; }
CResourceCacheScope::~CResourceCacheScope() { currentCache = previous_; }
