// Helpers shared by the XML DOM and the SAX reader: text conversion between
// libxml2's UTF-8 and COM's UTF-16, BSTR results and the parser settings that
// keep both stand-ins safe on hostile input.
#pragma once

#include <libxml/parser.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "oleauto.h"

namespace msxml {

// Element nesting beyond this depth fails the parse (libxml2's own limit
// without XML_PARSE_HUGE, checked again by the SAX reader).
constexpr std::size_t kMaxElementDepth = 256;

// Parser options of both stand-ins: no network, no DTD loading, no entity
// substitution, no huge-input mode, and no messages on stderr.
constexpr int kSafeParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Appends the UTF-16 form of UTF-8 text; malformed sequences become U+FFFD.
void AppendUtf8AsUtf16(std::u16string& out, const char* text, std::size_t length);
std::u16string Utf8ToUtf16(std::string_view text);
inline std::u16string Utf8ToUtf16(const xmlChar* text) {
  return text == nullptr ? std::u16string() : Utf8ToUtf16(reinterpret_cast<const char*>(text));
}
// UTF-8 form of UTF-16 text; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

inline std::u16string_view BstrView(BSTR text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text, SysStringLen(text));
}

// Stores a new BSTR copy of text in *out: E_OUTOFMEMORY when it cannot be made.
HRESULT ReturnBstr(std::u16string_view text, BSTR* out);
HRESULT ReturnBstr(const xmlChar* utf8, BSTR* out);

// XML white space: space, tab, carriage return, line feed.
inline bool IsXmlSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
std::u16string_view TrimXmlSpace(std::u16string_view text);

// Initialises libxml2 once per process; safe to call from any thread.
void EnsureLibxml();

// Error callbacks that swallow libxml2's messages: failures are reported
// through HRESULTs only.
void IgnoreGenericError(void* context, const char* message, ...);
void IgnoreStructuredError(void* context, xmlErrorPtr error);

}  // namespace msxml
