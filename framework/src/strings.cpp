// The framework's heap strings, page boxes and bounded copy.
#include "fw/strings.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr size_t kHeaderBytes = sizeof(std::uint64_t);
constexpr size_t kFirstCapacity = 128;

[[noreturn]] void Throw(HRESULT hr) { throw CXDException(hr); }

int MeasureFormat(const WCHAR* format, va_list args) { return _vscwprintf(format, args); }
int MeasureFormat(const char* format, va_list args) { return _vscprintf(format, args); }
int PrintFormat(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
  return vswprintf_s(buffer, count, format, args);
}
int PrintFormat(char* buffer, size_t count, const char* format, va_list args) {
  return vsprintf_s(buffer, count, format, args);
}

}  // namespace

template <class Char>
CHeapStringStorage<Char>::CHeapStringStorage(const CHeapStringStorage& other) {
  if (other.text_ != nullptr) AssignRange(other.text_, other.length_);
}

template <class Char>
CHeapStringStorage<Char>::CHeapStringStorage(CHeapStringStorage&& other) noexcept
    : text_(other.text_), length_(other.length_) {
  other.text_ = nullptr;
  other.length_ = 0;
}

template <class Char>
CHeapStringStorage<Char>& CHeapStringStorage<Char>::operator=(const CHeapStringStorage& other) {
  if (this != &other) {
    CHeapStringStorage copy(other);  // a failed copy leaves this string as it was
    *this = std::move(copy);
  }
  return *this;
}

template <class Char>
CHeapStringStorage<Char>& CHeapStringStorage<Char>::operator=(CHeapStringStorage&& other) noexcept {
  if (this != &other) {
    FreeBlock();
    text_ = other.text_;
    length_ = other.length_;
    other.text_ = nullptr;
    other.length_ = 0;
  }
  return *this;
}

template <class Char>
CHeapStringStorage<Char>::~CHeapStringStorage() {
  FreeBlock();
}

template <class Char>
void CHeapStringStorage<Char>::FreeBlock() noexcept {
  if (text_ != nullptr) {
    HeapFree(GetProcessHeap(), 0, reinterpret_cast<BYTE*>(text_) - kHeaderBytes);
    text_ = nullptr;
  }
  length_ = 0;
}

template <class Char>
size_t CHeapStringStorage<Char>::GetCapacity() const noexcept {
  if (text_ == nullptr) return 0;
  std::uint64_t capacity = 0;
  std::memcpy(&capacity, reinterpret_cast<const BYTE*>(text_) - kHeaderBytes, kHeaderBytes);
  return static_cast<size_t>(capacity);
}

template <class Char>
Char* CHeapStringStorage<Char>::Reserve(size_t count) {
  if (count > kMaxLength) Throw(E_OUTOFMEMORY);
  const size_t current = GetCapacity();
  if (text_ != nullptr && current > count) return text_;

  size_t capacity = text_ != nullptr ? current : kFirstCapacity;
  while (capacity <= count) {
    if (capacity > std::numeric_limits<size_t>::max() / 2) Throw(E_OUTOFMEMORY);
    capacity *= 2;
  }
  if (capacity > (std::numeric_limits<size_t>::max() - kHeaderBytes) / sizeof(Char)) Throw(E_OUTOFMEMORY);
  const size_t bytes = kHeaderBytes + capacity * sizeof(Char);

  BYTE* block = nullptr;
  if (text_ == nullptr) {
    block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, bytes));
  } else {
    block = static_cast<BYTE*>(
        HeapReAlloc(GetProcessHeap(), 0, reinterpret_cast<BYTE*>(text_) - kHeaderBytes, bytes));
  }
  if (block == nullptr) Throw(E_OUTOFMEMORY);

  const std::uint64_t stored = capacity;
  std::memcpy(block, &stored, kHeaderBytes);
  const bool fresh = text_ == nullptr;
  text_ = reinterpret_cast<Char*>(block + kHeaderBytes);
  if (fresh) {
    text_[0] = Char();
    length_ = 0;
  }
  return text_;
}

template <class Char>
const Char* CHeapStringStorage<Char>::GetText() {
  EnsureBlock();
  return text_;
}

template <class Char>
int CHeapStringStorage<Char>::GetLength() noexcept {
  try {
    EnsureBlock();
  } catch (const CXDException&) {
    return 0;
  }
  return static_cast<int>(length_);
}

template <class Char>
void CHeapStringStorage<Char>::Empty() {
  EnsureBlock();
  text_[0] = Char();
  length_ = 0;
}

template <class Char>
void CHeapStringStorage<Char>::RecountLength() noexcept {
  length_ = text_ != nullptr ? std::char_traits<Char>::length(text_) : 0;
}

template <class Char>
void CHeapStringStorage<Char>::AppendRange(const Char* text, size_t count) {
  if (count > kMaxLength - length_) Throw(E_OUTOFMEMORY);
  // The source may lie inside this string's block, which Reserve can move.
  const size_t offset = text_ != nullptr && text >= text_ && text < text_ + GetCapacity()
                            ? static_cast<size_t>(text - text_)
                            : static_cast<size_t>(-1);
  Reserve(length_ + count);
  if (offset != static_cast<size_t>(-1)) text = text_ + offset;
  std::char_traits<Char>::move(text_ + length_, text, count);
  length_ += count;
  text_[length_] = Char();
}

template <class Char>
void CHeapStringStorage<Char>::AssignRange(const Char* text, size_t count) {
  const Char* nul = std::char_traits<Char>::find(text, count, Char());
  if (nul != nullptr) count = static_cast<size_t>(nul - text);
  const size_t offset = text_ != nullptr && text >= text_ && text < text_ + GetCapacity()
                            ? static_cast<size_t>(text - text_)
                            : static_cast<size_t>(-1);
  Reserve(count);
  if (offset != static_cast<size_t>(-1)) text = text_ + offset;
  std::char_traits<Char>::move(text_, text, count);
  length_ = count;
  text_[length_] = Char();
}

template <class Char>
int CHeapStringStorage<Char>::FormatV(const Char* format, va_list args) {
  if (format == nullptr) Throw(E_INVALIDARG);
  va_list measureArgs;
  va_copy(measureArgs, args);
  const int needed = MeasureFormat(format, measureArgs);
  va_end(measureArgs);
  if (needed < 0) Throw(E_INVALIDARG);
  Reserve(static_cast<size_t>(needed));
  va_list printArgs;
  va_copy(printArgs, args);
  const int written = PrintFormat(text_, GetCapacity(), format, printArgs);
  va_end(printArgs);
  if (written < 0) {
    text_[0] = Char();
    length_ = 0;
    Throw(E_INVALIDARG);
  }
  length_ = static_cast<size_t>(written);
  return written;
}

template <class Char>
int CHeapStringStorage<Char>::Format(const Char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    const int written = FormatV(format, args);
    va_end(args);
    return written;
  } catch (...) {
    va_end(args);
    throw;
  }
}

template class CHeapStringStorage<WCHAR>;
template class CHeapStringStorage<char>;

// ---------------------------------------------------------------------------
// CHeapWideString

using WideTraits = std::char_traits<WCHAR>;

CHeapWideString::CHeapWideString(const WCHAR* text) {
  if (text != nullptr) AssignRange(text, WideTraits::length(text));
}

void CHeapWideString::Append(const WCHAR* text) {
  if (text != nullptr) AppendRange(text, WideTraits::length(text));
}

void CHeapWideString::Append(const WCHAR* text, size_t count) {
  if (text == nullptr) return;
  const WCHAR* nul = WideTraits::find(text, count, u'\0');
  AppendRange(text, nul != nullptr ? static_cast<size_t>(nul - text) : count);
}

void CHeapWideString::Assign(const WCHAR* text) {
  if (text != nullptr) AssignRange(text, WideTraits::length(text));
}

void CHeapWideString::AssignIfDifferent(const WCHAR* text) {
  if (text == nullptr) Throw(E_FAIL);
  if (Equals(text)) return;
  Empty();
  Append(text);
}

bool CHeapWideString::Equals(const WCHAR* text) {
  if (text == nullptr) Throw(E_FAIL);
  EnsureBlock();
  const size_t length = WideTraits::length(text);
  return length == length_ && WideTraits::compare(text_, text, length) == 0;
}

int CHeapWideString::Find(const WCHAR* text) { return FindFrom(text, 0); }

int CHeapWideString::FindFrom(const WCHAR* text, int start) {
  EnsureBlock();
  if (text == nullptr || start < 0 || static_cast<size_t>(start) > length_) return -1;
  const std::u16string_view haystack(text_, length_);
  const size_t found = haystack.find(text, static_cast<size_t>(start));
  return found == std::u16string_view::npos ? -1 : static_cast<int>(found);
}

int CHeapWideString::Delete(int start, int count) {
  EnsureBlock();
  const size_t from = start < 0 ? 0 : static_cast<size_t>(start);
  const size_t removed = count < 0 ? 0 : static_cast<size_t>(count);
  if (from > length_ || removed > length_ - from) Throw(E_INVALIDARG);
  // The rest of the text moves down with its terminator.
  WideTraits::move(text_ + from, text_ + from + removed, length_ - from - removed + 1);
  length_ -= removed;
  return static_cast<int>(length_);
}

int CHeapWideString::ReplaceAll(const WCHAR* oldText, const WCHAR* newText) {
  if (oldText == nullptr || oldText[0] == u'\0') return 0;
  EnsureBlock();
  if (newText == nullptr) newText = u"";
  const std::u16string_view find(oldText);
  const std::u16string_view replacement(newText);

  // Occurrences left to right, each search starting after the previous one.
  std::vector<size_t> positions;
  try {
    const std::u16string_view text(text_, length_);
    for (size_t at = text.find(find); at != std::u16string_view::npos; at = text.find(find, at + find.size())) {
      positions.push_back(at);
    }
  } catch (const std::bad_alloc&) {
    Throw(E_OUTOFMEMORY);
  }
  if (positions.empty()) return 0;

  const size_t count = positions.size();
  size_t newLength = length_;
  if (replacement.size() >= find.size()) {
    const size_t growth = replacement.size() - find.size();
    if (growth != 0 && count > (kMaxLength - length_) / growth) Throw(E_OUTOFMEMORY);
    newLength += growth * count;
  } else {
    newLength -= (find.size() - replacement.size()) * count;
  }
  Reserve(newLength);  // the one growth for all replacements

  if (replacement.size() <= find.size()) {
    // Shrinking or equal: one pass forwards, writing never overtakes reading.
    size_t read = 0;
    size_t write = 0;
    for (const size_t at : positions) {
      WideTraits::move(text_ + write, text_ + read, at - read);
      write += at - read;
      WideTraits::copy(text_ + write, replacement.data(), replacement.size());
      write += replacement.size();
      read = at + find.size();
    }
    WideTraits::move(text_ + write, text_ + read, length_ - read);
    write += length_ - read;
    text_[write] = u'\0';
  } else {
    // Growing: one pass backwards from the new end.
    size_t read = length_;
    size_t write = newLength;
    for (size_t i = count; i-- > 0;) {
      const size_t tailStart = positions[i] + find.size();
      const size_t tail = read - tailStart;
      write -= tail;
      WideTraits::move(text_ + write, text_ + tailStart, tail);
      write -= replacement.size();
      WideTraits::copy(text_ + write, replacement.data(), replacement.size());
      read = positions[i];
    }
    text_[newLength] = u'\0';
  }
  length_ = newLength;
  return static_cast<int>(count);
}

CHeapWideString CHeapWideString::Tokenize(const WCHAR* delimiter, int& position) {
  if (position < 0 || delimiter == nullptr || delimiter[0] == u'\0') Throw(E_INVALIDARG);
  EnsureBlock();
  const std::u16string_view text(text_, length_);
  const std::u16string_view delim(delimiter);
  CHeapWideString token;
  size_t at = static_cast<size_t>(position);
  if (at > text.size()) {
    // Past the end (the position after the last token): nothing more.
    token.Empty();
    position = -1;
    return token;
  }
  while (text.substr(at).starts_with(delim)) at += delim.size();
  const size_t next = text.find(delim, at);
  if (next != std::u16string_view::npos) {
    token.AssignRange(text_ + at, next - at);
    position = static_cast<int>(next + delim.size());
  } else if (at < text.size()) {
    token.AssignRange(text_ + at, text.size() - at);
    const size_t after = text.size() + delim.size();
    position = after > static_cast<size_t>(std::numeric_limits<int>::max())
                   ? std::numeric_limits<int>::max()
                   : static_cast<int>(after);
  } else {
    token.Empty();
    position = -1;
  }
  return token;
}

CHeapWideString CHeapWideString::Mid(int start, int count) {
  EnsureBlock();
  if (start < 0 || count < 0 || static_cast<size_t>(start) > length_ ||
      static_cast<size_t>(count) > length_ - static_cast<size_t>(start)) {
    Throw(E_INVALIDARG);
  }
  CHeapWideString part;
  part.AssignRange(text_ + start, static_cast<size_t>(count));
  return part;
}

// ---------------------------------------------------------------------------
// CHeapNarrowString

void CHeapNarrowString::AssignFromWide(const WCHAR* text) {
  if (text == nullptr || text[0] == u'\0') {
    FreeBlock();
    return;
  }
  const size_t count = WideTraits::length(text);
  if (count > kMaxLength) Throw(E_OUTOFMEMORY);
  Reserve(count);
  const int converted = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(count), text_,
                                            static_cast<int>(GetCapacity() - 1), nullptr, nullptr);
  if (converted != static_cast<int>(count)) {
    text_[0] = '\0';
    length_ = 0;
    Throw(E_FAIL);
  }
  text_[count] = '\0';
  length_ = count;
}

// ---------------------------------------------------------------------------
// Boxes and the bounded copy

void ParseBox(const WCHAR* text, CPageBox& box) {
  if (text == nullptr) return;
  CHeapWideString source(text);
  float* const fields[] = {&box.x, &box.y, &box.width, &box.height};
  int position = 0;
  for (float* field : fields) {
    CHeapWideString token = source.Tokenize(u",", position);
    if (token.GetLength() == 0) break;  // no item left
    *field = static_cast<float>(_wtof(token.GetText()));
  }
}

void CopyWideTextChecked(WCHAR* destination, size_t destinationCount, const WCHAR* source, size_t sourceCount) {
  constexpr size_t kMaxCount = 0x7FFFFFFF;
  const HRESULT insufficient = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  if (destinationCount < sourceCount) Throw(insufficient);
  if (destination == nullptr) Throw(E_INVALIDARG);
  if (source == nullptr || sourceCount == 0) return;
  if (destinationCount == 0 || destinationCount > kMaxCount) Throw(E_INVALIDARG);
  if (sourceCount > kMaxCount - 1) {
    destination[0] = u'\0';
    Throw(E_INVALIDARG);
  }
  size_t copied = 0;
  while (copied < sourceCount && source[copied] != u'\0') {
    if (copied == destinationCount) break;
    destination[copied] = source[copied];
    ++copied;
  }
  if (copied == destinationCount) {
    destination[destinationCount - 1] = u'\0';
    Throw(insufficient);
  }
  destination[copied] = u'\0';
}
