// The element-width guard of the XML stand-ins (standin/markup_limits.h).
#include "standin/markup_limits.h"

#include <libxml/encoding.h>
#include <libxml/globals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <new>
#include <string_view>

namespace standin {
namespace {

// Raw bytes decoded at a time.
constexpr std::size_t kSlice = 0x10000;
// Raw bytes taken at a time while the encoding is not settled.
constexpr std::size_t kHeadSlice = 0x1000;
// What a converter may keep back of a character not yet complete; more left
// over means it stopped at bytes it cannot convert.
constexpr int kMaxPending = 16;
// The characters of an element's name kept for the refusal.
constexpr std::size_t kNameKept = 64;

void IgnoreGeneric(void*, const char*, ...) {}
void IgnoreStructured(void*, xmlErrorPtr) {}

// libxml2's converters raise bad bytes as errors of the thread. The parser
// raises them again when it meets the same bytes, so the guard's own are
// kept from the thread's handlers (and from stderr).
class QuietErrors {
 public:
  QuietErrors()
      : structured_(xmlStructuredError),
        structuredContext_(xmlStructuredErrorContext),
        generic_(xmlGenericError),
        genericContext_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(nullptr, IgnoreStructured);
    xmlSetGenericErrorFunc(nullptr, IgnoreGeneric);
  }
  ~QuietErrors() {
    xmlSetStructuredErrorFunc(structuredContext_, structured_);
    xmlSetGenericErrorFunc(genericContext_, generic_);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  xmlStructuredErrorFunc structured_;
  void* structuredContext_;
  xmlGenericErrorFunc generic_;
  void* genericContext_;
};

// One of libxml2's converters to UTF-8, fed a piece at a time; a character
// cut between pieces is kept for the next.
class Decoder {
 public:
  explicit Decoder(xmlCharEncodingHandlerPtr handler)
      : handler_(handler), in_(xmlBufferCreate()), out_(xmlBufferCreate()) {
    if (in_ == nullptr || out_ == nullptr) {
      Release();
      throw std::bad_alloc();
    }
  }
  ~Decoder() { Release(); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  xmlCharEncodingHandlerPtr Handler() const { return handler_; }

  // Appends the characters of `bytes` to *text; false once the converter
  // stops at bytes it cannot convert.
  bool Decode(std::string_view bytes, std::string* text) {
    QuietErrors quiet;
    while (!bytes.empty()) {
      const std::size_t piece = std::min(bytes.size(), kSlice);
      if (xmlBufferAdd(in_, reinterpret_cast<const xmlChar*>(bytes.data()), static_cast<int>(piece)) != 0)
        throw std::bad_alloc();
      bytes.remove_prefix(piece);
      xmlCharEncInFunc(handler_, out_, in_);
      text->append(reinterpret_cast<const char*>(xmlBufferContent(out_)), static_cast<std::size_t>(xmlBufferLength(out_)));
      xmlBufferEmpty(out_);
      if (xmlBufferLength(in_) > kMaxPending) return false;
    }
    return true;
  }

 private:
  void Release() {
    if (in_ != nullptr) xmlBufferFree(in_);
    if (out_ != nullptr) xmlBufferFree(out_);
    in_ = nullptr;
    out_ = nullptr;
    if (handler_ != nullptr) xmlCharEncCloseFunc(handler_);
    handler_ = nullptr;
  }

  xmlCharEncodingHandlerPtr handler_;
  xmlBufferPtr in_;
  xmlBufferPtr out_;
};

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The '=' characters of text. Counted in blocks of fixed length, which the
// compiler turns into vector compares at -O2 (std::count it does not): the
// guard reads every byte of every page.
std::size_t CountEquals(std::string_view text) {
  constexpr std::size_t kBlock = 64;
  const char* p = text.data();
  std::size_t left = text.size();
  std::size_t total = 0;
  for (; left >= kBlock; p += kBlock, left -= kBlock) {
    unsigned char block = 0;
    for (std::size_t i = 0; i < kBlock; ++i) block = static_cast<unsigned char>(block + (p[i] == '='));
    total += block;
  }
  for (std::size_t i = 0; i < left; ++i) total += p[i] == '=' ? 1 : 0;
  return total;
}

// The encoding an XML declaration (the text up to its '>') names, and where
// in the text its closing quote ends; an empty name when it names none. The
// first "encoding = 'name'" counts, as in the parser, which reads the
// declaration in order.
std::string_view DeclaredEncoding(std::string_view declaration, std::size_t* end) {
  for (std::size_t at = declaration.find("encoding"); at != std::string_view::npos;
       at = declaration.find("encoding", at + 1)) {
    std::size_t p = at + 8;
    while (p < declaration.size() && IsBlank(declaration[p])) ++p;
    if (p == declaration.size() || declaration[p] != '=') continue;
    ++p;
    while (p < declaration.size() && IsBlank(declaration[p])) ++p;
    if (p == declaration.size() || (declaration[p] != '"' && declaration[p] != '\'')) continue;
    const char quote = declaration[p++];
    const std::size_t close = declaration.find(quote, p);
    if (close == std::string_view::npos) return {};
    *end = close + 1;
    return declaration.substr(p, close - p);
  }
  return {};
}

}  // namespace

struct MarkupAttributeGuard::State {
  enum class Stage {
    Encoding,     // fewer than four bytes seen
    Declaration,  // the XML declaration, if any, not yet whole
    Counting,
    Unreadable,   // the encoding cannot convert the bytes: the parser stops there too
    Refused,
  };

  bool ignoreDeclaredEncoding;
  Stage stage = Stage::Encoding;
  xmlCharEncoding detected = XML_CHAR_ENCODING_NONE;
  std::string raw;      // bytes taken while the encoding is not settled
  std::string decoded;  // their characters, when they need a converter
  std::unique_ptr<Decoder> decoder;  // none: the bytes are UTF-8 (or taken as such, as the parser does)
  std::size_t equals = 0;            // since the last '<'
  bool naming = false;               // the name after the last '<' is not whole yet
  std::string element;
  std::string refusal;

  bool Refuse(std::string why) {
    refusal = std::move(why);
    stage = Stage::Refused;
    return false;
  }

  // Counts characters of the document, in order. The name of an element is
  // taken only for the last '<' of each piece (or at a refusal), not for
  // every element.
  bool Count(std::string_view text) {
    std::size_t at = 0;
    if (naming) at = TakeName(text, 0);
    // Most pieces hold too few '=' in all for any element to pass the
    // bound: only what follows their last '<' is carried on.
    const std::size_t all = CountEquals(text.substr(at));
    if (equals + all <= kMaxMarkupAttributes) {
      const std::size_t last = text.rfind('<');
      if (last == std::string_view::npos || last < at) {
        equals += all;
        return true;
      }
      equals = CountEquals(text.substr(last));
      element.clear();
      TakeName(text, last + 1);
      return true;
    }
    std::size_t lastOpen = std::string_view::npos;
    while (at < text.size()) {
      const std::size_t open = text.find('<', at);
      const std::size_t stop = open == std::string_view::npos ? text.size() : open;
      equals += CountEquals(text.substr(at, stop - at));
      if (equals > kMaxMarkupAttributes) {
        if (lastOpen != std::string_view::npos) {
          element.clear();
          TakeName(text, lastOpen + 1);
        }
        const std::string limit = std::to_string(kMaxMarkupAttributes);
        return Refuse(element.empty() ? "an element has more than " + limit + " attributes"
                                      : "element \"" + element + "\" has more than " + limit + " attributes");
      }
      if (open == std::string_view::npos) break;
      equals = 0;
      lastOpen = open;
      at = open + 1;
    }
    if (lastOpen != std::string_view::npos) {
      element.clear();
      TakeName(text, lastOpen + 1);
    }
    return true;
  }

  // Adds the characters of the name at `at` to `element`; the position
  // after it. A name that runs to the end of the text is continued by the
  // next piece.
  std::size_t TakeName(std::string_view text, std::size_t at) {
    naming = true;
    while (at < text.size()) {
      const char c = text[at];
      if (IsBlank(c) || c == '/' || c == '>' || c == '<' || c == '=') {
        naming = false;
        break;
      }
      // A multi-byte character is kept whole.
      if (element.size() < kNameKept || (static_cast<unsigned char>(c) & 0xC0) == 0x80) element += c;
      ++at;
    }
    return at;
  }

  // Counts raw bytes in the settled encoding.
  bool CountBytes(std::string_view bytes) {
    if (decoder == nullptr) return Count(bytes);
    while (!bytes.empty()) {
      const std::string_view piece = bytes.substr(0, kSlice);
      bytes.remove_prefix(piece.size());
      std::string text;
      if (!decoder->Decode(piece, &text)) {
        if (!Count(text)) return false;
        stage = Stage::Unreadable;
        return true;
      }
      if (!Count(text)) return false;
    }
    return true;
  }

  // Takes bytes while the encoding is not settled.
  bool Settle(std::string_view bytes) {
    raw.append(bytes);
    if (stage == Stage::Encoding) {
      if (raw.size() < 4) return true;
      detected = xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(raw.data()), 4);
      if (detected != XML_CHAR_ENCODING_NONE && detected != XML_CHAR_ENCODING_UTF8) {
        // UTF-16, UCS-4 or EBCDIC, read with the converter the parser takes.
        xmlCharEncodingHandlerPtr handler = xmlGetCharEncodingHandler(detected);
        if (handler != nullptr) decoder = std::make_unique<Decoder>(handler);
      }
      stage = Stage::Declaration;
      bytes = raw;
    }
    if (decoder != nullptr && !decoder->Decode(bytes, &decoded)) {
      // Not even the declaration converts: the parser stops as soon.
      stage = Stage::Unreadable;
      return true;
    }
    const std::string_view text = decoder != nullptr ? std::string_view(decoded) : std::string_view(raw);
    std::string_view start = text;
    if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
    constexpr std::string_view kOpen = "<?xml";
    if (start.size() <= kOpen.size() && kOpen.starts_with(start)) return true;
    if (!start.starts_with(kOpen) || !IsBlank(start[kOpen.size()])) return Begin(text, text.size(), nullptr);
    const std::size_t close = text.find('>');
    if (close == std::string_view::npos) return true;
    std::size_t end = 0;
    const std::string_view name = DeclaredEncoding(text.substr(0, close), &end);
    if (ignoreDeclaredEncoding || name.empty() || EqualNoCase(name, "UTF-8") || EqualNoCase(name, "UTF8") ||
        EqualNoCase(name, "UTF-16") || EqualNoCase(name, "UTF16")) {
      return Begin(text, text.size(), nullptr);
    }
    xmlCharEncodingHandlerPtr declared = xmlFindCharEncodingHandler(std::string(name).c_str());
    if (declared == nullptr) return Begin(text, text.size(), nullptr);  // the parser refuses the name
    if (decoder != nullptr && declared == decoder->Handler()) return Begin(text, text.size(), nullptr);
    auto next = std::make_unique<Decoder>(declared);
    if (decoder != nullptr && detected != XML_CHAR_ENCODING_EBCDIC) {
      return Refuse("a document in " + std::string(detected == XML_CHAR_ENCODING_UTF16LE ||
                                                           detected == XML_CHAR_ENCODING_UTF16BE
                                                       ? "UTF-16"
                                                       : "UCS-4") +
                    " cannot declare the encoding " + std::string(name));
    }
    return Begin(text, end, &next);
  }

  // Settles the encoding: the first `used` characters of `text` are counted
  // as they are; when the declaration names another encoding (`next`), the
  // raw bytes after them are counted in it, as the parser switches there.
  bool Begin(std::string_view text, std::size_t used, std::unique_ptr<Decoder>* next) {
    stage = Stage::Counting;
    if (!Count(text.substr(0, used))) return false;
    if (next != nullptr) {
      // The bytes before the switch are one character each: plain UTF-8
      // bytes, or single-byte EBCDIC.
      std::size_t rawUsed = used;
      if (decoder != nullptr) {
        rawUsed = static_cast<std::size_t>(std::count_if(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(used),
                                                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
      }
      decoder = std::move(*next);
      const std::string rest = raw.substr(std::min(rawUsed, raw.size()));
      raw.clear();
      decoded.clear();
      return CountBytes(rest);
    }
    raw.clear();
    decoded.clear();
    return true;
  }
};

MarkupAttributeGuard::MarkupAttributeGuard(bool ignoreDeclaredEncoding) : state_(std::make_unique<State>()) {
  state_->ignoreDeclaredEncoding = ignoreDeclaredEncoding;
}

MarkupAttributeGuard::~MarkupAttributeGuard() = default;

bool MarkupAttributeGuard::Take(const char* bytes, std::size_t size) {
  State& s = *state_;
  std::string_view rest(bytes, bytes == nullptr ? 0 : size);
  while (!rest.empty() && (s.stage == State::Stage::Encoding || s.stage == State::Stage::Declaration)) {
    const std::string_view piece = rest.substr(0, kHeadSlice);
    rest.remove_prefix(piece.size());
    if (!s.Settle(piece)) return false;
  }
  if (s.stage == State::Stage::Counting && !rest.empty()) return s.CountBytes(rest);
  return s.stage != State::Stage::Refused;
}

const std::string& MarkupAttributeGuard::Refusal() const { return state_->refusal; }

std::string MarkupAttributeProblem(std::string_view document, bool ignoreDeclaredEncoding) {
  MarkupAttributeGuard guard(ignoreDeclaredEncoding);
  return guard.Take(document.data(), document.size()) ? std::string() : guard.Refusal();
}

}  // namespace standin
