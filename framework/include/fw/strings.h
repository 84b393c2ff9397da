// The framework's strings: CHeapWideString (UTF-16) and CHeapNarrowString
// (bytes) on the process heap, with the capacity stored in the 8 bytes in
// front of the NUL-terminated text. The first block holds 128 characters and
// each growth doubles it. Failures are thrown as CXDException.
//
// Also the page-box record CPageBox with its parser ParseBox, and the bounded
// copy CopyWideTextChecked.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include <windows.h>

#include "fw/exception.h"

// Storage shared by both strings: the heap block, its capacity rule and the
// length. A string that was never used has no block and reads as empty; any
// operation that reads the text first makes a 128-character block.
template <class Char>
class CHeapStringStorage {
 public:
  // The longest text a string holds; asking for more throws E_OUTOFMEMORY,
  // so lengths and indexes always fit the signed 32-bit values the
  // operations take and return.
  static constexpr size_t kMaxLength = 0x7FFFFFFE;

  CHeapStringStorage() noexcept = default;
  CHeapStringStorage(const CHeapStringStorage& other);
  CHeapStringStorage(CHeapStringStorage&& other) noexcept;
  CHeapStringStorage& operator=(const CHeapStringStorage& other);
  CHeapStringStorage& operator=(CHeapStringStorage&& other) noexcept;
  ~CHeapStringStorage();

  // Makes room for count characters and the terminator: a missing block is
  // made with capacity 128, doubled while not above count; a block whose
  // capacity is above count stays; otherwise the capacity doubles until it
  // is above count and the block is reallocated with its text kept. Throws
  // E_OUTOFMEMORY when the block cannot be had (the old one then stays).
  // Returns the text. Text written through the pointer becomes part of the
  // string after RecountLength.
  Char* Reserve(size_t count);

  // The text, NUL-terminated; makes the first block when there is none.
  const Char* GetText();
  // Characters before the terminator; 0 when no block can be made.
  int GetLength() noexcept;
  // Capacity in characters, terminator included; 0 while there is no block.
  size_t GetCapacity() const noexcept;
  // Empties the text, keeping the block.
  void Empty();
  // Takes the length from the terminator after text was written through the
  // pointer that Reserve returned.
  void RecountLength() noexcept;
  // printf-style formatting (MSVC conventions, C locale) replacing the text;
  // returns the characters written. NULL format or a format that cannot be
  // measured throws E_INVALIDARG.
  int Format(const Char* format, ...);
  int FormatV(const Char* format, va_list args);

 protected:
  // Appends count characters of text, which holds no NUL among them.
  void AppendRange(const Char* text, size_t count);
  // Replaces the text by count characters of text.
  void AssignRange(const Char* text, size_t count);
  void FreeBlock() noexcept;
  void EnsureBlock() { Reserve(0); }

  Char* text_ = nullptr;  // just after the 8-byte capacity; NULL: no block
  size_t length_ = 0;     // characters before the terminator
};

extern template class CHeapStringStorage<WCHAR>;
extern template class CHeapStringStorage<char>;

class CHeapWideString : public CHeapStringStorage<WCHAR> {
 public:
  CHeapWideString() noexcept = default;
  // NULL gives an empty string without a block.
  explicit CHeapWideString(const WCHAR* text);

  // Appends the text; NULL appends nothing.
  void Append(const WCHAR* text);
  // Appends count characters of text (stopping at a NUL), for the counted
  // strings of the SAX reader; NULL appends nothing.
  void Append(const WCHAR* text, size_t count);
  // Replaces the text; NULL leaves the string unchanged, an empty text
  // empties it.
  void Assign(const WCHAR* text);
  // NULL throws E_FAIL; a text equal to the current one changes nothing.
  void AssignIfDifferent(const WCHAR* text);
  // Exact, case-sensitive comparison; NULL throws E_FAIL.
  bool Equals(const WCHAR* text);
  // Index of the first occurrence, -1 when none or for NULL.
  int Find(const WCHAR* text);
  // Index of the first occurrence at or after start; -1 when start is
  // negative or above the length, when none, or for NULL.
  int FindFrom(const WCHAR* text, int start);
  // Removes count characters at start (negative values count as 0); start +
  // count beyond the length throws E_INVALIDARG. Returns the new length.
  int Delete(int start, int count);
  // Replaces every occurrence of oldText, left to right and not overlapping,
  // by newText (NULL: empty), growing the block once. Text inside inserted
  // text is never replaced again. Returns the number replaced; NULL or empty
  // oldText replaces nothing and returns 0.
  int ReplaceAll(const WCHAR* oldText, const WCHAR* newText);
  // The next token from position, the delimiter being a whole text: runs of
  // delimiters are skipped, so empty tokens never come out. Moves position
  // past the token's delimiter; at the end gives an empty token with
  // position -1. A negative position, or a NULL or empty delimiter, throws
  // E_INVALIDARG.
  CHeapWideString Tokenize(const WCHAR* delimiter, int& position);
  // count characters from start; negative values or start + count beyond the
  // length throw E_INVALIDARG.
  CHeapWideString Mid(int start, int count);
};

class CHeapNarrowString : public CHeapStringStorage<char> {
 public:
  CHeapNarrowString() noexcept = default;

  // Converts a UTF-16 text with the ANSI code page. NULL or empty gives an
  // empty string without a block; a conversion that is not exactly one byte
  // per character throws E_FAIL and leaves the string empty.
  void AssignFromWide(const WCHAR* text);
};

// A fixed page's box, in the order of its attribute text.
struct CPageBox {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// Fills box from a box attribute's comma-separated text: up to four items in
// order for x, y, width and height, each converted with _wtof. Empty items
// are skipped (a run of commas is one separator), so later items move up;
// fields for which no item is left keep their value. NULL changes nothing.
void ParseBox(const WCHAR* text, CPageBox& box);

// Bounded copy with the rules of the strsafe StringCchCopyN: copies at most
// sourceCount characters, stopping at a NUL, and terminates the destination.
// Throws 0x8007007A when the destination is smaller than sourceCount or
// fills up (its last character then becomes the terminator), E_INVALIDARG
// for a NULL destination or an impossible count. A NULL source or a source
// count of 0 writes nothing.
void CopyWideTextChecked(WCHAR* destination, size_t destinationCount, const WCHAR* source, size_t sourceCount);

// A whole number as decimal text, for messages built as std::u16string.
inline std::u16string Decimal(long long value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}
