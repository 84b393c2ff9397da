// The platform's bound on the width of XML elements, with no Windows
// counterpart. libxml2 checks the attributes of a start tag for duplicates
// pair by pair, before any callback can stop it: one element with 200,000
// attributes costs half a minute. The XML stand-ins, and whoever else hands
// markup from a job to libxml2, show it the bytes through a guard first.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "../winnt.h"

namespace standin {

// More attributes than any real page, ticket or package part gives one
// element; at this width the parser's pairwise check costs a few
// milliseconds.
inline constexpr std::size_t kMaxMarkupAttributes = 10000;

// Watches a document's bytes, in the order a parser is given them, and
// refuses the document before the parser sees an element with more than
// kMaxMarkupAttributes attributes. It counts in the characters the parser
// reads: it detects the encoding as libxml2 does (byte-order mark or first
// characters, then the XML declaration's encoding, unless the caller's
// parser ignores it) and decodes with libxml2's own converters. Every "="
// between one "<" and the next counts, so the count is never below the
// attributes of the element there (no start tag holds a "<"). A document
// that starts in UTF-16 or UCS-4 and declares another encoding is refused
// too: libxml2 would switch converters after the declaration, and MSXML
// refuses such a switch. Bytes that the encoding cannot convert end the
// watch: the parser stops at the same bytes.
class PLATFORM_API MarkupAttributeGuard {
 public:
  explicit MarkupAttributeGuard(bool ignoreDeclaredEncoding = false);
  ~MarkupAttributeGuard();
  MarkupAttributeGuard(const MarkupAttributeGuard&) = delete;
  MarkupAttributeGuard& operator=(const MarkupAttributeGuard&) = delete;

  // Takes the document's next bytes; false when the document is refused
  // (then and at every later call), before the parser is given them.
  bool Take(const char* bytes, std::size_t size);
  // Why the document is refused ("element \"Path\" has more than 10000
  // attributes"); empty while it is not.
  const std::string& Refusal() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole document at once: empty when it may be parsed, else why not.
// Throws std::bad_alloc.
PLATFORM_API std::string MarkupAttributeProblem(std::string_view document, bool ignoreDeclaredEncoding = false);

}  // namespace standin
