// CSaxMarkupWriter: the SAX content handler that every page rewriter derives
// from. Its handler methods do nothing, so any event a subclass does not
// handle (character data included) produces no output; the markup a subclass
// writes is encoded to UTF-8 as it is appended, into one buffer reused for
// the whole page, and sent to the page's write stream in large pieces.
//
// Also the UTF-8 conversion buffer and the functions that write UTF-8 to a
// pipeline stream directly.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <windows.h>
#include <atlcomcli.h>
#include <msxml6.h>

#include <filterpipeline.h>

#include "fw/exception.h"
#include "fw/ref_counted.h"
#include "fw/strings.h"

// Whether a namespace URI is that of fixed-page markup (XPS or OpenXPS). The
// length is compared first, so most other names cost one comparison.
bool IsFixedPageNamespace(std::u16string_view uri) noexcept;

// A SAX handler's counted text (pointer and length) as a view; empty for a
// NULL pointer or a length of 0 or less.
inline std::u16string_view Counted(const WCHAR* text, int length) noexcept {
  if (text == nullptr || length <= 0) return {};
  return std::u16string_view(text, static_cast<size_t>(length));
}

// A fixed page holds at most one FixedPage.Resources. A rewriter that meets a
// second refuses the page with this result (E_INVALIDARG, with the reason
// set): the rewritten resources would no longer be the first child of their
// Canvas, and renderers use only the first dictionary.
inline constexpr WCHAR kSecondPageResourcesReason[] = u"the page has more than one FixedPage.Resources";
HRESULT FailSecondPageResources() noexcept;

// A page root's Width or Height outside the filters' range (IsSideInRange,
// fw/media_size.h: under one unit, beyond 10 m, or not a number) cannot be
// placed, converted or written back: E_INVALIDARG with the reason set; S_OK
// otherwise. A side the page does not give is not checked.
inline constexpr WCHAR kPageSizeOutOfRangeReason[] =
    u"the page's Width or Height is shorter than one unit (1/96 inch) or longer than 10 m";
HRESULT CheckPageSideLengths(std::optional<float> width, std::optional<float> height) noexcept;

class CSaxMarkupWriter : public CRefCountedInterface<ISAXContentHandler> {
 public:
  // The buffer is flushed before an append that finds at least this many
  // characters in it.
  static constexpr int kFlushThreshold = 0x50000;

  // The stream may be NULL: the writer then drops what it flushes. Page
  // hooks build their rewriters as local objects: the reader's reference
  // comes and goes, and the rewriter's own scope ends its life.
  explicit CSaxMarkupWriter(IPrintWriteStream* writeStream);
  // Flushes what is left (its result is lost: call Flush to learn it),
  // then releases the stream.
  ~CSaxMarkupWriter() override;

  // ISAXContentHandler: every method answers S_OK and writes nothing.
  HRESULT putDocumentLocator(ISAXLocator* pLocator) override;
  HRESULT startDocument() override;
  HRESULT endDocument() override;
  HRESULT startPrefixMapping(const WCHAR* pwchPrefix, int cchPrefix, const WCHAR* pwchUri, int cchUri) override;
  HRESULT endPrefixMapping(const WCHAR* pwchPrefix, int cchPrefix) override;
  HRESULT startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                       int cchLocalName, const WCHAR* pwchQName, int cchQName, ISAXAttributes* pAttributes) override;
  HRESULT endElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri, const WCHAR* pwchLocalName,
                     int cchLocalName, const WCHAR* pwchQName, int cchQName) override;
  HRESULT characters(const WCHAR* pwchChars, int cchChars) override;
  HRESULT ignorableWhitespace(const WCHAR* pwchChars, int cchChars) override;
  HRESULT processingInstruction(const WCHAR* pwchTarget, int cchTarget, const WCHAR* pwchData,
                                int cchData) override;
  HRESULT skippedEntity(const WCHAR* pwchName, int cchName) override;

  // Appends text to the buffer, flushing first when the buffer already holds
  // kFlushThreshold characters or more. The text is appended also when that
  // flush failed. Returns S_OK, the flush's result when one ran, or
  // E_OUTOFMEMORY when the text cannot be appended. NULL appends nothing.
  HRESULT Write(const WCHAR* text) noexcept;
  // The same for count characters of text, without looking for a
  // terminator: for the reader's counted strings and heap strings' lengths.
  HRESULT Write(const WCHAR* text, size_t count) noexcept;

  // Writes the buffered UTF-8 to the stream, going on after short writes; the buffer is emptied whatever the result. S_OK
  // for an empty buffer or without a stream; the conversion's or the
  // stream's failure, or E_FAIL when the stream accepts nothing. Page hooks
  // call it after the parse and return its result; the destructor flushes
  // again as a backstop and cannot report.
  HRESULT Flush() noexcept;

  // Replaces the BSTR by a copy with "&", "<", ">", the quotation mark and
  // the apostrophe, in that order, written as their entities, and tab, line
  // feed and carriage return as character references ("&#9;", "&#10;",
  // "&#13;"), which a reader keeps where it would turn the characters
  // themselves into blanks. E_POINTER for a NULL pointer; an empty BSTR
  // stays as it is; E_OUTOFMEMORY when the copy cannot be made (the BSTR
  // then stays as it was).
  static HRESULT EscapeXml(BSTR* text) noexcept;

  // The one way a rewriter re-emits an attribute: appends a blank, the name,
  // an equals sign and the value between quotation marks, the value escaped
  // as EscapeXml does. A value without any of the eight characters comes out
  // unchanged. Lengths are those of the SAX reader's counted strings.
  // Throws CXDException when the markup cannot grow.
  static void AppendAttribute(CHeapWideString& markup, const WCHAR* name, int nameLength, const WCHAR* value,
                              int valueLength);

  // The XML declaration that page-writing subclasses start a page with.
  static constexpr const WCHAR* kXmlDeclaration = u"<?xml version=\"1.0\" encoding=\"utf-8\"?>";

 protected:
  // The startDocument of the subclasses that write a whole page: writes the
  // XML declaration.
  HRESULT WriteXmlDeclaration() noexcept;

  // An emptied wide string that keeps its block from element to element: a
  // rewriter builds one element's markup in it and writes it with
  // Write(text, count), instead of a new heap string per element. One
  // element at a time: the next call empties it again.
  CHeapWideString& ElementMarkup() {
    elementMarkup_.Empty();
    return elementMarkup_;
  }

  // An event's markup put straight into the output buffer, without building
  // it in a wide string first. PutEventMarkup flushes as Write does, runs the
  // body, which puts the markup piece by piece with Put and PutAttribute, and
  // returns the body's failure or else the flush's result. When the body
  // fails (or throws) everything it put is taken back, so a failed event
  // writes nothing. Put and PutAttribute throw std::bad_alloc when the
  // buffer cannot grow; use them only inside a body.
  template <class Body>
  HRESULT PutEventMarkup(Body&& body) noexcept {
    const HRESULT flushed = units_ >= static_cast<size_t>(kFlushThreshold) ? Flush() : S_OK;
    const Mark mark{size_, units_, pendingHigh_};
    const HRESULT hr = HResultFromBody(std::forward<Body>(body));
    if (FAILED(hr)) {
      size_ = mark.size;
      units_ = mark.units;
      pendingHigh_ = mark.pendingHigh;
      return hr;
    }
    return FAILED(flushed) ? flushed : hr;
  }
  void Put(std::u16string_view text) {
    if (text.empty()) return;
    // Markup is mostly short ASCII: copied straight when it fits.
    if (pendingHigh_ == 0 && capacity_ - size_ >= text.size()) {
      char* const out = bytes_.get() + size_;
      size_t i = 0;
      while (i < text.size() && text[i] < 0x80) {
        out[i] = static_cast<char>(text[i]);
        ++i;
      }
      size_ += i;
      units_ += i;
      if (i == text.size()) return;
      text.remove_prefix(i);
    }
    AppendUtf8(text.data(), text.size());
  }
  // The attribute as AppendAttribute writes it, encoded in the same pass.
  void PutAttribute(std::u16string_view name, std::u16string_view value);

  // Characters (UTF-16 units) appended since the last flush, for tests and
  // diagnostics.
  int BufferedLength() noexcept { return static_cast<int>(units_); }

 private:
  // Encodes count UTF-16 units onto the end of the buffer. A high surrogate
  // at the end waits for the next append, so that a pair split between two
  // appends is still one character; a lone surrogate becomes U+FFFD, as the
  // platform's conversion does.
  void AppendUtf8(const WCHAR* text, size_t count);
  void Reserve(size_t more);

  struct Mark {
    size_t size;
    size_t units;
    WCHAR pendingHigh;
  };

  CComPtr<IPrintWriteStream> writeStream_;
  CHeapWideString elementMarkup_;
  std::unique_ptr<char[]> bytes_;  // UTF-8 waiting to be written
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t units_ = 0;       // UTF-16 units the waiting bytes came from
  WCHAR pendingHigh_ = 0;  // a high surrogate not yet encoded
};

// The UTF-8 bytes of a heap string, measured first so they are allocated
// once; the bytes belong to the buffer until it is destroyed or converts
// again.
class CUtf8Buffer {
 public:
  explicit CUtf8Buffer(CHeapWideString& source) noexcept : source_(source) {}
  virtual ~CUtf8Buffer();
  CUtf8Buffer(const CUtf8Buffer&) = delete;
  CUtf8Buffer& operator=(const CUtf8Buffer&) = delete;

  // Converts the source (without its terminator). E_POINTER for a NULL out
  // pointer, E_FAIL when the text is empty or cannot be converted,
  // E_OUTOFMEMORY when the bytes cannot be allocated.
  HRESULT Convert(const BYTE** bytes, SIZE_T* count) noexcept;

 private:
  void FreeBytes() noexcept;

  CHeapWideString& source_;
  BYTE* bytes_ = nullptr;
  SIZE_T count_ = 0;
};

// Writes the string as UTF-8 with WriteBytesInChunks. E_POINTER for a NULL
// argument, E_FAIL for an empty string.
HRESULT WriteWideStringAsUtf8(CHeapWideString* text, IPrintWriteStream* stream) noexcept;

// Writes count bytes in calls of at most 0x10000 bytes, going on after a
// short write. A write that fails stops it with that failure; one that
// accepts nothing stops it with E_FAIL; a count reported above what was
// asked is taken as what was asked. *written (may be NULL) receives the bytes
// written. A count of 0 makes one empty write.
HRESULT WriteBytesInChunks(IPrintWriteStream* stream, const void* bytes, SIZE_T count, SIZE_T* written) noexcept;
