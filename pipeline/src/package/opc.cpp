// Part names, XPS vocabulary, relationship and content-type documents.
#include "package/opc.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <standin/markup_limits.h>

namespace pipeline::package {
namespace {

// ASCII-only case folding: bytes outside 'A'..'Z', including every byte of a UTF-8 sequence, pass
// through unchanged, so names differing only in non-ASCII case stay distinct.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns -1 for any non-hex character, which callers test to decide whether a '%' starts a valid
// escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// FlavourOf picks entries by position, so the Xps entry must stay first and the OpenXps entry
// second.
const Flavour kFlavours[] = {
    {XpsFlavour::Xps, "http://schemas.microsoft.com/xps/2005/06", "http://schemas.microsoft.com/xps/2005/06/"},
    {XpsFlavour::OpenXps, "http://schemas.openxps.org/oxps/v1.0", "http://schemas.openxps.org/oxps/v1.0/"},
};

// libxml2 gives null for absent names, prefixes and values; mapping null to an empty string lets
// callers compare without null checks.
std::string Text(const xmlChar* text) { return text == nullptr ? std::string() : reinterpret_cast<const char*>(text); }

// Copies one element's local name, namespace URI (not its prefix) and attributes, so the element
// stays usable after the reader moves on.
XmlElement Describe(xmlNodePtr node) {
  XmlElement element;
  element.localName = Text(node->name);
  if (node->ns != nullptr) element.ns = Text(node->ns->href);
  for (xmlAttrPtr attr = node->properties; attr != nullptr; attr = attr->next) {
    // Namespaced attributes (x:Key, xml:lang) are kept under prefix:name.
    std::string name = Text(attr->name);
    if (attr->ns != nullptr && attr->ns->prefix != nullptr) name = Text(attr->ns->prefix) + ":" + name;
    // With inLine set, entity and character references in the attribute's child nodes are
    // substituted into one string, which libxml2 allocates and this loop frees.
    xmlChar* value = xmlNodeListGetString(node->doc, attr->children, 1);
    element.attributes[name] = Text(value);
    if (value != nullptr) xmlFree(value);
  }
  return element;
}

// Takes libxml2's messages on this thread while it lives (its per-thread
// handlers, also for messages raised without a parser such as "encoding
// error"), keeping the first error as one line instead of printing it.
class XmlErrors {
 public:
  // Saves the handlers in force before installing its own, so nested or earlier capture is
  // restored when this object goes out of scope.
  XmlErrors()
      : oldStructured_(xmlStructuredError),
        oldStructuredContext_(xmlStructuredErrorContext),
        oldGeneric_(xmlGenericError),
        oldGenericContext_(xmlGenericErrorContext) {
    xmlSetStructuredErrorFunc(this, OnError);
    xmlSetGenericErrorFunc(nullptr, Ignore);
  }
  ~XmlErrors() {
    xmlSetStructuredErrorFunc(oldStructuredContext_, oldStructured_);
    xmlSetGenericErrorFunc(oldGenericContext_, oldGeneric_);
  }
  // Copying is refused because two objects restoring the same saved handlers would put back the
  // wrong ones.
  XmlErrors(const XmlErrors&) = delete;
  XmlErrors& operator=(const XmlErrors&) = delete;

  const std::string& First() const { return first_; }

 private:
  static void Ignore(void*, const char*, ...) {}
  // Called by libxml2 with the context given to xmlSetStructuredErrorFunc, which is always this
  // object while it lives.
  static void OnError(void* context, xmlErrorPtr error) {
    auto* self = static_cast<XmlErrors*>(context);
    // Warnings are dropped and only the first error is kept, because later errors usually follow
    // from the first.
    if (error == nullptr || error->level < XML_ERR_ERROR || !self->first_.empty()) return;
    try {
      // One line: libxml2's messages end in a line break and may hold one.
      std::string text;
      bool space = false;
      // Runs of whitespace collapse to one space and leading or trailing runs are dropped:
      // "Premature end of data\n" becomes "Premature end of data".
      for (const char* c = error->message != nullptr ? error->message : ""; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r' || *c == '\t' || *c == ' ') {
          space = !text.empty();
          continue;
        }
        if (space) text += ' ';
        space = false;
        text += *c;
      }
      self->first_ = "line " + std::to_string(error->line) + ": " + text;
    } catch (...) {
      // Out of memory: the parse still fails.
    }
  }

  xmlStructuredErrorFunc oldStructured_;
  void* oldStructuredContext_;
  xmlGenericErrorFunc oldGeneric_;
  void* oldGenericContext_;
  // Empty until the first error arrives; a non-empty value makes OnError ignore every later
  // message.
  std::string first_;
};

}  // namespace

// Needs a leading '/', no trailing '/' and no empty segment. Each segment is checked both raw and
// decoded, so "/a/%2E%2E", "/a/b%2Fc" and "/a/b." are all refused.
bool IsValidPartName(std::string_view name) {
  if (name.size() < 2 || name.front() != '/' || name.back() == '/') return false;
  size_t start = 1;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view segment = name.substr(start, end - start);
    if (segment.empty()) return false;
    for (char c : segment) {
      if (c == '\\' || c == '\0') return false;
    }
    // Escapes must not hide a separator, a NUL or a "." / ".." segment: a
    // name is compared, and may be written out by others, decoded.
    std::string decoded = NameKey(segment);
    if (decoded.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return false;
    // The segment is non-empty here, so its decoded form is also non-empty and back() is defined.
    if (decoded == "." || decoded == ".." || decoded.back() == '.') return false;
    start = end + 1;
  }
  return true;
}

// Example: "/Pages/%41b.FPAGE" gives "/pages/ab.fpage". A '%' without two hex digits after it is
// kept literally, and decoded bytes are folded too.
std::string NameKey(std::string_view name) {
  // Part names compare with %XX escapes decoded and ASCII case folded.
  std::string key;
  key.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && HexValue(name[i + 1]) >= 0 && HexValue(name[i + 2]) >= 0) {
      key.push_back(Lower(static_cast<char>(HexValue(name[i + 1]) * 16 + HexValue(name[i + 2]))));
      i += 2;
    } else {
      key.push_back(Lower(name[i]));
    }
  }
  return key;
}

// Orders names exactly as comparing NameKey(a) with NameKey(b) byte by byte as unsigned values
// would, but decodes on the fly without building either key.
int CompareNameKeys(std::string_view a, std::string_view b) {
  // The next byte of a name's key from position *i, as NameKey makes it.
  const auto next = [](std::string_view name, size_t* i) {
    const size_t at = *i;
    if (name[at] == '%' && at + 2 < name.size() && HexValue(name[at + 1]) >= 0 && HexValue(name[at + 2]) >= 0) {
      *i = at + 3;
      return static_cast<unsigned char>(Lower(static_cast<char>(HexValue(name[at + 1]) * 16 + HexValue(name[at + 2]))));
    }
    *i = at + 1;
    return static_cast<unsigned char>(Lower(name[at]));
  };
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char x = next(a, &i);
    const unsigned char y = next(b, &j);
    if (x != y) return x < y ? -1 : 1;
  }
  // When one name runs out first, the shorter key sorts first, as with a plain string compare;
  // "/a%2F" and "/A/" compare equal.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Example: from "/Documents/1/FixedDocument.fdoc", "Pages/1.fpage#x" gives
// "/Documents/1/Pages/1.fpage", and "../../Res/f.ttf" gives "/Res/f.ttf". Returns nullopt for an
// empty or scheme-qualified reference, a folder, "//", climbing above the root, or an invalid
// result.
std::optional<std::string> ResolveReference(std::string_view sourcePart, std::string_view reference) {
  size_t hash = reference.find('#');
  if (hash != std::string_view::npos) reference = reference.substr(0, hash);
  if (reference.empty()) return std::nullopt;
  // A reference with a scheme ("http:", "file:", "pack:") is no part of
  // this package.
  size_t colon = reference.find(':');
  // A colon only counts as a scheme when it comes before any '/', so "a/b:c" still resolves as a
  // relative name.
  if (colon != std::string_view::npos && colon < reference.find('/')) return std::nullopt;
  // Escapes stay as written: ZIP item names hold the escaped form.
  std::string target(reference);
  if (target.back() == '/') return std::nullopt;  // names a folder, not a part
  std::string path;
  if (target.front() == '/') {
    path = target;
  } else {
    std::string_view base = sourcePart;
    size_t slash = base.rfind('/');
    path = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + target;
    // Taken when the source part has no '/', so the result is still rooted.
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  }
  std::vector<std::string> segments;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(start, end - start);
    // Escaped dots such as "%2E%2E" are not treated as ".." here; they survive as a segment and
    // IsValidPartName then refuses the result.
    if (segment == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else if (segment != "." && !segment.empty()) {
      segments.push_back(segment);
    } else if (segment.empty() && end != path.size()) {
      return std::nullopt;  // "a//b"
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& segment : segments) result += "/" + segment;
  if (!IsValidPartName(result)) return std::nullopt;
  return result;
}

// Example: "/Documents/1/FixedDocument.fdoc" maps to "/Documents/1/_rels/FixedDocument.fdoc.rels";
// the package root maps to "/_rels/.rels".
std::string RelationshipsPartName(std::string_view part) {
  if (part == "/" || part.empty()) return "/_rels/.rels";
  size_t slash = part.rfind('/');
  return std::string(part.substr(0, slash + 1)) + "_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

// Views returned earlier stay valid because blocks are only appended, never freed or moved. A text
// larger than kBlock gets a block of its own size, and the rest of the previous block is left
// unused.
std::string_view NameStore::Add(std::string_view text) {
  if (blocks_.empty() || capacity_ - used_ < text.size()) {
    capacity_ = std::max(kBlock, text.size());
    blocks_.push_back(std::make_unique<char[]>(capacity_));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

// The segment's stem before its first '.' must be 32 hex digits in 8-4-4-4-12 groups, with or
// without braces. Key bytes follow text order: "00112233-..." gives key[0]=0x00 and key[1]=0x11.
// On false, key is left untouched.
bool FontKeyFromName(std::string_view partName, unsigned char key[16]) {
  const size_t slash = partName.rfind('/');
  const std::string_view segment = partName.substr(slash == std::string_view::npos ? 0 : slash + 1);
  // The name as stored or written in markup has its braces percent-encoded
  // ("%7B...%7D"): the GUID is read from the decoded segment.
  std::string decoded;
  decoded.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() &&
        HexValue(segment[i + 1]) >= 0 && HexValue(segment[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(HexValue(segment[i + 1]) * 16 + HexValue(segment[i + 2])));
      i += 2;
    } else {
      decoded.push_back(segment[i]);
    }
  }
  std::string_view stem = decoded;
  // A stem with no dot is kept whole, because find returns npos and substr then keeps everything.
  stem = stem.substr(0, stem.find('.'));
  if (stem.size() >= 2 && stem.front() == '{' && stem.back() == '}') stem = stem.substr(1, stem.size() - 2);
  static const size_t kGroups[] = {8, 4, 4, 4, 12};
  unsigned char digits[32];
  size_t count = 0;
  size_t pos = 0;
  for (size_t g = 0; g < 5; ++g) {
    for (size_t i = 0; i < kGroups[g]; ++i, ++pos) {
      if (pos >= stem.size() || HexValue(stem[pos]) < 0) return false;
      digits[count++] = static_cast<unsigned char>(HexValue(stem[pos]));
    }
    if (g < 4) {
      if (pos >= stem.size() || stem[pos] != '-') return false;
      ++pos;
    }
  }
  if (pos != stem.size()) return false;
  // The digits are fully checked before this, so key is written only when the whole name parses.
  for (size_t i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(digits[2 * i] << 4 | digits[2 * i + 1]);
  return true;
}

// offset is the chunk's position in the whole font, so a stream can be processed piece by piece.
// Example: offset 30, size 4 XORs data[0] with key[1] and data[1] with key[0], and leaves
// data[2..3] alone. XOR makes the same call both apply and remove the key.
void ApplyFontKey(const unsigned char key[16], std::uint64_t offset, unsigned char* data, size_t size) {
  // The key is applied last byte first to each of the first two 16-byte blocks.
  for (size_t i = 0; i < size && offset + i < 32; ++i) data[i] ^= key[15 - ((offset + i) % 16)];
}

// Only a dot in the last segment counts: "/a.b/c" has no extension. The result is case folded, so
// ".PNG" gives "png".
std::string Extension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return NameKey(name.substr(dot + 1));
}

// Any value other than XpsFlavour::Xps selects the second table entry.
const Flavour& FlavourOf(XpsFlavour flavour) { return kFlavours[flavour == XpsFlavour::Xps ? 0 : 1]; }

// The type must be strictly longer than a base and start with it; the rest of the type, such as
// the relationship's own name, goes to *name when name is non-null.
const Flavour* FlavourOfRelationship(std::string_view type, std::string* name) {
  for (const Flavour& flavour : kFlavours) {
    std::string_view base = flavour.relationshipBase;
    if (type.size() > base.size() && type.substr(0, base.size()) == base) {
      if (name != nullptr) *name = std::string(type.substr(base.size()));
      return &flavour;
    }
  }
  return nullptr;
}

const Flavour* FlavourOfNamespace(std::string_view ns) {
  for (const Flavour& flavour : kFlavours) {
    if (ns == flavour.markupNamespace) return &flavour;
  }
  return nullptr;
}

PartKind ResourceKind(std::string_view contentType) {
  // Folding with NameKey makes the match case-insensitive, so "Image/PNG" counts as an image.
  std::string type = NameKey(contentType);
  if (type == kObfuscatedFontType || type == kFontType || type == "application/x-font-ttf" ||
      type == "application/x-font-otf" || type == "application/vnd.ms-package.restricted-font" ||
      type.rfind("font/", 0) == 0)
    return PartKind::Font;
  if (type.rfind("image/", 0) == 0) return PartKind::Image;
  if (type == kColorProfileType) return PartKind::ColorProfile;
  if (type == kResourceDictionaryType) return PartKind::ResourceDictionary;
  return PartKind::Unknown;
}

// Document and page kinds ignore the name. Fonts and images depend on its folded extension, with
// application/octet-stream as the fallback.
std::string DefaultContentType(PartKind kind, std::string_view name) {
  std::string ext = Extension(name);
  switch (kind) {
    case PartKind::FixedDocumentSequence: return kFixedDocumentSequenceType;
    case PartKind::FixedDocument: return kFixedDocumentType;
    case PartKind::FixedPage: return kFixedPageType;
    case PartKind::ResourceDictionary: return kResourceDictionaryType;
    case PartKind::PrintTicket: return kPrintTicketType;
    case PartKind::ColorProfile: return kColorProfileType;
    // An "odttf" extension selects the first font type; any other extension selects kFontType.
    case PartKind::Font: return ext == "odttf" ? kObfuscatedFontType : kFontType;
    case PartKind::Image:
    case PartKind::Thumbnail:
      if (ext == "png") return "image/png";
      if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
      if (ext == "tif" || ext == "tiff") return "image/tiff";
      if (ext == "wdp" || ext == "jxr") return "image/vnd.ms-photo";
      return "application/octet-stream";
    default: return "application/octet-stream";
  }
}

// Elements other than Relationship in the relationships namespace are skipped. On failure *out may
// already hold the relationships read before the bad one.
bool ParseRelationships(std::string_view xml, std::vector<Relationship>* out, std::string* error) {
  XmlOutline outline;
  if (!ParseOutline(xml, &outline, error)) return false;
  if (outline.root.localName != "Relationships" || outline.root.ns != kRelationshipsNamespace) {
    *error = "not a Relationships document";
    return false;
  }
  out->clear();
  for (const XmlElement& child : outline.children) {
    if (child.localName != "Relationship" || child.ns != kRelationshipsNamespace) continue;
    Relationship rel;
    auto get = [&](const char* name) {
      auto it = child.attributes.find(name);
      return it == child.attributes.end() ? std::string() : it->second;
    };
    rel.id = get("Id");
    rel.type = get("Type");
    rel.target = get("Target");
    // Only the exact text "External" marks an external target; any other value, including a
    // different case, is internal.
    rel.external = get("TargetMode") == "External";
    if (rel.type.empty() || rel.target.empty()) {
      *error = "relationship " + rel.id + " without Type or Target";
      return false;
    }
    out->push_back(std::move(rel));
  }
  return true;
}

// Writes the relationships in the order given, escaping each attribute, so ParseRelationships
// reads the same Id, Type, Target and mode back.
std::string WriteRelationships(const std::vector<Relationship>& relationships) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships xmlns=\"";
  xml += kRelationshipsNamespace;
  xml += "\">\n";
  for (const Relationship& rel : relationships) {
    xml += "  <Relationship Id=\"" + EscapeAttribute(rel.id) + "\" Type=\"" + EscapeAttribute(rel.type) +
           "\" Target=\"" + EscapeAttribute(rel.target) + "\"";
    if (rel.external) xml += " TargetMode=\"External\"";
    xml += "/>\n";
  }
  xml += "</Relationships>\n";
  return xml;
}

// The maps are added to rather than cleared, and a later entry for the same folded extension or
// part name replaces an earlier one. Child namespaces are not checked, and entries without
// ContentType are ignored.
bool ContentTypes::Parse(std::string_view xml, std::string* error) {
  XmlOutline outline;
  if (!ParseOutline(xml, &outline, error)) return false;
  if (outline.root.localName != "Types" || outline.root.ns != kContentTypesNamespace) {
    *error = "not a content types document";
    return false;
  }
  for (const XmlElement& child : outline.children) {
    auto type = child.attributes.find("ContentType");
    if (type == child.attributes.end()) continue;
    if (child.localName == "Default") {
      auto ext = child.attributes.find("Extension");
      if (ext != child.attributes.end()) defaults_[NameKey(ext->second)] = type->second;
    } else if (child.localName == "Override") {
      auto name = child.attributes.find("PartName");
      if (name != child.attributes.end()) overrides_[NameKey(name->second)] = type->second;
    }
  }
  return true;
}

// A part's Override wins over the Default for its extension. Example: with Default png and an
// Override for "/a.PNG", "/A.png" gets the Override's type, and an unknown name gets an empty
// string.
std::string ContentTypes::Lookup(std::string_view name) const {
  auto over = overrides_.find(NameKey(name));
  if (over != overrides_.end()) return over->second;
  auto def = defaults_.find(Extension(name));
  return def == defaults_.end() ? std::string() : def->second;
}

namespace {

// One pass of libxml2's stream reader over a document: the root element to
// *root, each element child of the root to `child` (until it returns false).
// Only the element being described is in memory, not the tree of the whole
// document: a job's FixedDocument has an element for every page. The reader
// builds each element as the tree parse does. False with *error when the
// document is not well-formed (as far as it was read).
bool ReadOutline(std::string_view xml, XmlElement* root, const std::function<bool(const XmlElement&)>& child,
                 std::string* error) {
  // xmlReaderForMemory takes the size as an int, so longer input is refused rather than truncated.
  if (xml.size() > static_cast<size_t>(INT32_MAX)) {
    *error = "document too large";
    return false;
  }
  // Declared before the reader so it stays installed for every message libxml2 raises while
  // reading and freeing.
  XmlErrors errors;
  xmlTextReaderPtr reader = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (reader == nullptr) {
    *error = "out of memory";
    return false;
  }
  bool rooted = false;
  bool stopped = false;
  int rc = 0;
  while ((rc = xmlTextReaderRead(reader)) == 1) {
    if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) continue;
    const int depth = xmlTextReaderDepth(reader);
    // Deeper elements are skipped, but the reader still parses them, so their well-formedness is
    // checked.
    if (depth > 1) continue;
    xmlNodePtr node = xmlTextReaderCurrentNode(reader);
    if (node == nullptr) {
      rc = -1;
      break;
    }
    if (depth == 0) {
      *root = Describe(node);
      rooted = true;
    } else if (!child(Describe(node))) {
      stopped = true;
      break;
    }
  }
  xmlFreeTextReader(reader);
  // rc 0 means the reader reached the end cleanly. A stop requested by the callback counts as
  // success even if the rest of the document would fail, and a document with no root element
  // fails.
  if (!stopped && (rc != 0 || !rooted)) {
    *error = "not well-formed XML";
    if (!errors.First().empty()) *error += " (" + errors.First() + ")";
    return false;
  }
  return true;
}

// An element too wide for libxml2's pairwise check of attribute names is
// refused before the reader sees it.
bool WithinWidth(std::string_view xml, std::string* error) {
  *error = standin::MarkupAttributeProblem(xml);
  // An empty problem string means the markup passed and leaves *error empty.
  return error->empty();
}

}  // namespace

// The children list is cleared before and after a failure, so a caller never sees a partial list.
bool ParseOutline(std::string_view xml, XmlOutline* out, std::string* error) {
  out->children.clear();
  if (!WithinWidth(xml, error)) return false;
  if (ReadOutline(xml, &out->root, [&](const XmlElement& child) {
        out->children.push_back(child);
        return true;
      }, error)) {
    return true;
  }
  out->children.clear();
  return false;
}

// The document is read twice: the first pass checks it and counts the root's element children into
// *children before the second pass starts; a false from child ends the second pass with success.
bool ParseOutline(std::string_view xml, XmlElement* root, size_t* children,
                  const std::function<bool(const XmlElement&)>& child, std::string* error) {
  // The whole document is checked before any child is given, so a document
  // that is not well-formed fails as such whatever its children name.
  if (!WithinWidth(xml, error)) return false;
  size_t count = 0;
  if (!ReadOutline(xml, root, [&](const XmlElement&) {
        ++count;
        return true;
      }, error)) {
    return false;
  }
  *children = count;
  return ReadOutline(xml, root, child, error);
}

// Only & < > and the double quote are escaped; apostrophes and other characters pass through,
// which is enough for values written inside double quotes.
std::string EscapeAttribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Loops over short reads and retries on EINTR.
bool ReadAt(int fd, void* data, size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A zero return means the file ended first; clearing errno lets the caller tell this from a
    // failure reported by the system.
    if (got == 0) errno = 0;  // the file ends first: no error of the system's
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Loops over partial writes and retries on EINTR; returns false at the first other failure.
bool WriteAt(int fd, const void* data, size_t size, std::uint64_t offset) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t done = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    size -= static_cast<size_t>(done);
    offset += static_cast<std::uint64_t>(done);
  }
  return true;
}

}  // namespace pipeline::package
