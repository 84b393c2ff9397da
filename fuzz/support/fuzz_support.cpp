/*
 * Shared oracle support for the fuzz targets. It turns XML parts into Element trees with libxml2
 * and compares them, builds and reads zip archives from lists of parts, and converts between UTF-8
 * and UTF-16. It also reads a package through the pipeline and checks each part handed out against
 * the archive. Fail prints one "ORACLE:" line and aborts, so every check ends the process at its
 * first mismatch. A package check usually runs ReadPackage, which drains the provider into
 * HandedPart records, then ReadZipStrictly on the same file, then ExpectHandedPartsMatch on both
 * results. SetUp must run before any pipeline call on a thread.
 */
#include "fuzz_support.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <objbase.h>
#include <pipeline/package.h>
#include <pipeline/parts.h>
#include <pipeline/profile.h>
#include <standin/printers.h>

namespace fuzz {

// The default printer profile is registered once per process through call_once. The COM apartment
// is entered once per calling thread, because the thread_local flag is set after the first call;
// the result of CoInitializeEx is not checked.
void SetUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    StandinRegisterPrinter(pipeline::DefaultPrinterProfile().printer);
  });
  // The apartment is per thread; a second call on the same thread is harmless.
  thread_local bool initialised = false;
  if (!initialised) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    initialised = true;
  }
}

// XPS_BUILD_DIR takes precedence when it is set and not empty; otherwise the build directory fixed
// at compile time is used.
std::filesystem::path ExampleDriverDirectory() {
  const char* build = std::getenv("XPS_BUILD_DIR");
  return std::filesystem::path(build != nullptr && *build != 0 ? build : XPS_FUZZ_BUILD_DIR) / "printers" / "standard" /
         "driver";
}

// stderr is flushed before abort, so the ORACLE line is written before the process dies.
void Fail(const std::string& what) {
  std::fprintf(stderr, "ORACLE: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Decodes UTF-8 into UTF-16. A bad lead byte, a missing or wrong continuation byte, an overlong
// form, a surrogate or a value above U+10FFFF each give one U+FFFD, and decoding resumes at the
// next byte. For example, the overlong C0 80 yields two U+FFFD: C0 decodes below 0x80, and the
// lone 80 has no valid lead.
std::u16string Widen(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    // The lead byte's high bits give the number of continuation bytes: 110xxxxx needs 1, 1110xxxx
    // needs 2 and 11110xxx needs 3. A continuation byte or F8 to FF gives -1 and is rejected.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    // All continuation bytes must be present before the end of the input, or the lead byte alone
    // is replaced.
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < utf8.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(utf8[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok && (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (extra == 1 && cp < 0x80) ||
               (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000))) {
      ok = false;
    }
    if (!ok) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, which
    // gives D83D (0xD800 + 0x3D) and DE00 (0xDC00 + 0x200).
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

// Encodes UTF-16 as UTF-8. A high surrogate followed by a low one becomes one 4-byte sequence, and
// any unpaired surrogate becomes U+FFFD, written as EF BF BD.
std::string Narrow(std::u16string_view utf16) {
  std::string out;
  for (size_t i = 0; i < utf16.size(); ++i) {
    uint32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Either of the two page namespace URIs counts, so pages in both namespaces get the same treatment
// from the helpers below.
bool IsPageNamespace(std::string_view uri) {
  return uri == "http://schemas.microsoft.com/xps/2005/06" || uri == "http://schemas.openxps.org/oxps/v1.0";
}

namespace {

std::string Text(const xmlChar* text) { return text != nullptr ? reinterpret_cast<const char*>(text) : ""; }

// Gives "{uri}local", or just the local name when there is no namespace. Both page namespaces
// collapse to "{xps}", so trees from either kind of page compare equal.
std::string ExpandedName(const xmlNs* ns, const xmlChar* name) {
  if (ns == nullptr || ns->href == nullptr) return Text(name);
  const std::string uri = Text(ns->href);
  return (IsPageNamespace(uri) ? std::string("{xps}") : "{" + uri + "}") + Text(name);
}

// The element's tree; *error is set when a name's prefix is not declared or
// two attributes share an expanded name (what libxml2 reports as namespace
// errors; its warnings, such as a namespace name that is not a valid URI,
// do not count).
Element FromNode(xmlNode* node, std::string* error) {
  // Only the first error found is kept, because each assignment first checks that *error is still
  // empty. An element without a namespace but with a colon in its name is one whose prefix libxml2
  // could not bind.
  Element element;
  element.name = ExpandedName(node->ns, node->name);
  element.local = Text(node->name);
  element.inPageNamespace = node->ns != nullptr && IsPageNamespace(Text(node->ns->href));
  element.prefixed = node->ns != nullptr && node->ns->prefix != nullptr;
  if (node->ns == nullptr && element.local.find(':') != std::string::npos && error->empty()) {
    *error = "undeclared prefix on <" + element.local + ">";
  }
  for (xmlAttr* attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
    // The attribute's value is built from its child nodes with entity references replaced, then
    // copied and freed.
    xmlChar* value = xmlNodeListGetString(node->doc, attribute->children, 1);
    const std::string name = ExpandedName(attribute->ns, attribute->name);
    if (attribute->ns == nullptr && name.find(':') != std::string::npos && error->empty()) {
      *error = "undeclared prefix on attribute " + name;
    }
    // Duplicates are found by expanded name, so a="1" and p:a="2" with p bound to no namespace
    // still differ. Earlier attributes are compared in document order.
    for (const auto& earlier : element.attributes) {
      if (earlier.first == name && error->empty()) *error = "attribute " + name + " twice on <" + element.local + ">";
    }
    element.attributes.emplace_back(name, Text(value));
    xmlFree(value);
  }
  // Only element children are kept: text, comments and processing instructions are left out of the
  // tree.
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) element.children.push_back(FromNode(child, error));
  }
  return element;
}

}  // namespace

namespace {

// Namespace errors of one parse (libxml2's XML_NS_ERR_* codes); its
// namespace warnings (a namespace name that is no valid URI) are left out.
struct NamespaceErrors {
  std::string first;
  // Keeps only errors in the namespace domain whose codes fall within 100 of
  // XML_NS_ERR_XML_NAMESPACE. The first message stored wins.
  static void Collect(void* data, xmlErrorPtr error) {
    auto* self = static_cast<NamespaceErrors*>(data);
    if (error == nullptr || error->domain != XML_FROM_NAMESPACE || error->code < XML_NS_ERR_XML_NAMESPACE ||
        error->code >= XML_NS_ERR_XML_NAMESPACE + 100) {
      return;
    }
    if (self->first.empty()) self->first = error->message != nullptr ? error->message : "namespace error";
  }
};

}  // namespace

// The collecting handler is installed only for the parse and restored on every path, including the
// one where no context could be made. Entities are substituted, network access is off and warnings
// are suppressed.
std::optional<Element> ParseTree(std::string_view xml, std::string* error, bool namespaces) {
  NamespaceErrors namespaceErrors;
  void* const oldContext = xmlStructuredErrorContext;
  const xmlStructuredErrorFunc oldHandler = xmlStructuredError;
  xmlSetStructuredErrorFunc(&namespaceErrors, NamespaceErrors::Collect);
  xmlParserCtxtPtr context = xmlNewParserCtxt();
  if (context == nullptr) {
    xmlSetStructuredErrorFunc(oldContext, oldHandler);
    *error = "no parser context";
    return std::nullopt;
  }
  xmlDocPtr doc = xmlCtxtReadMemory(context, xml.data(), static_cast<int>(xml.size()), "page.xml", nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOWARNING);
  xmlSetStructuredErrorFunc(oldContext, oldHandler);
  std::optional<Element> tree;
  // A document that is not well-formed reports libxml2's last error message, with its trailing
  // newlines removed.
  if (doc == nullptr || !context->wellFormed) {
    const xmlError* last = xmlCtxtGetLastError(context);
    *error = last != nullptr && last->message != nullptr ? Text(reinterpret_cast<const xmlChar*>(last->message))
                                                         : std::string("not well-formed");
    while (!error->empty() && error->back() == '\n') error->pop_back();
  } else if (xmlDocGetRootElement(doc) == nullptr) {
    *error = "no root element";
  } else {
    std::string nsError;
    Element root = FromNode(xmlDocGetRootElement(doc), &nsError);
    // An error found while building the tree takes precedence over one collected from libxml2.
    if (nsError.empty()) nsError = namespaceErrors.first;
    while (!nsError.empty() && nsError.back() == '\n') nsError.pop_back();
    // With namespaces false, the tree is returned despite namespace errors, and *error is left as
    // it was.
    if (nsError.empty() || !namespaces) {
      tree = std::move(root);
    } else {
      *error = nsError;
    }
  }
  // The document and the parser context are freed on every path; the returned tree owns copies of
  // all its strings.
  if (doc != nullptr) xmlFreeDoc(doc);
  xmlFreeParserCtxt(context);
  return tree;
}

// Indents two spaces per level and cuts each attribute value to 80 characters. Text is not shown,
// because the tree does not hold it.
std::string Describe(const Element& element, int depth) {
  std::string out(static_cast<size_t>(depth) * 2, ' ');
  out += "<" + element.name;
  for (const auto& [name, value] : element.attributes) out += " " + name + "=\"" + value.substr(0, 80) + "\"";
  out += ">\n";
  for (const Element& child : element.children) out += Describe(child, depth + 1);
  return out;
}

// Compares expanded names, attribute lists (order matters, since whole vectors are compared) and
// child counts, then recurses. Each enclosing element adds its own prefix to the message, giving
// for example "in <{xps}FixedPage>: in <{xps}Canvas>: attributes of <{xps}Path> differ". Prefixes,
// `local` and the flags are not compared.
bool SameTree(const Element& a, const Element& b, std::string* where) {
  if (a.name != b.name) {
    *where = "element <" + a.name + "> became <" + b.name + ">";
    return false;
  }
  if (a.attributes != b.attributes) {
    *where = "attributes of <" + a.name + "> differ";
    return false;
  }
  if (a.children.size() != b.children.size()) {
    *where = "<" + a.name + "> had " + std::to_string(a.children.size()) + " child elements, now " +
             std::to_string(b.children.size());
    return false;
  }
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!SameTree(a.children[i], b.children[i], where)) {
      *where = "in <" + a.name + ">: " + *where;
      return false;
    }
  }
  return true;
}

// True only for a page, as IsFixedPage decides, that has two or more FixedPage.Resources children
// in a page namespace.
bool HasTwoPageResources(const Element& page) {
  if (!IsFixedPage(page)) return false;
  int count = 0;
  for (const Element& child : page.children) count += child.inPageNamespace && child.local == "FixedPage.Resources";
  return count > 1;
}

// Renames FixedPage.Resources children in a page namespace to Canvas.Resources, with the "{xps}"
// expanded name, so the tree compares against one written that way. With rootOnly set, only the
// element's direct children are renamed.
void RenamePageResources(Element& element, bool rootOnly) {
  for (Element& child : element.children) {
    if (child.inPageNamespace && child.local == "FixedPage.Resources") {
      child.local = "Canvas.Resources";
      child.name = "{xps}Canvas.Resources";
    }
    if (!rootOnly) RenamePageResources(child, false);
  }
}

// Names are matched against expanded names, so an attribute in a namespace must be listed as
// "{uri}local".
void DropAttributes(Element& element, std::initializer_list<std::string_view> names) {
  std::erase_if(element.attributes, [&](const auto& attribute) {
    for (std::string_view name : names) {
      if (attribute.first == name) return true;
    }
    return false;
  });
}

// Namespace errors in the written page count only when the source itself parses without them. A
// source that already has namespace errors lets the written page through as long as it is
// well-formed. The failure shows up to 4000 bytes of the page.
Element ParseWritten(const std::string& written, const std::string& source, const char* rewriter) {
  std::string error;
  const bool sourceHasNamespaces = ParseTree(source, &error).has_value();
  std::optional<Element> tree = ParseTree(written, &error, sourceHasNamespaces);
  if (!tree) Fail(std::string(rewriter) + " wrote a page that is not well-formed (" + error + "):\n" + written.substr(0, 4000));
  return *tree;
}

// Each tree description in the failure message is cut to 3000 characters.
void ExpectSameTree(const Element& expected, const Element& written, const char* rewriter) {
  std::string where;
  if (!SameTree(expected, written, &where)) {
    Fail(std::string(rewriter) + " changed the element tree: " + where + "\nexpected:\n" + Describe(expected).substr(0, 3000) +
         "written:\n" + Describe(written).substr(0, 3000));
  }
}

// A line starting "== name" begins a part that WriteZip deflates, and "=0 name" one that it
// stores. Lines before the first marker go to the preamble when one is given. The newline just
// before a marker is removed from the part it ends, so "== a\nx\n== b\ny" gives a = "x" and b =
// "y". The last part keeps a final newline, since no marker follows it.
std::vector<ListedPart> ParsePartList(std::string_view text, std::string* preamble) {
  std::vector<ListedPart> parts;
  size_t at = 0;
  bool first = true;
  // The test is <= so that the text after the last newline, empty or not, is still processed as a
  // line.
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    const bool marker = line.size() >= 3 && line[0] == '=' && (line[1] == '=' || line[1] == '0') && line[2] == ' ';
    if (marker) {
      if (!parts.empty() && !parts.back().bytes.empty() && parts.back().bytes.back() == '\n') {
        parts.back().bytes.pop_back();
      }
      parts.push_back({std::string(line.substr(3)), {}, line[1] == '0'});
      first = false;
    } else if (first) {
      if (preamble != nullptr) preamble->append(line).append(end < text.size() ? "\n" : "");
    } else {
      parts.back().bytes.append(line);
      if (end < text.size()) parts.back().bytes.push_back('\n');
    }
    at = end + 1;
  }
  return parts;
}

// An existing file at the path is replaced. A part whose source or entry cannot be made is skipped
// without an error, so only the open and the final close decide the result.
bool WriteZip(const std::filesystem::path& path, const std::vector<ListedPart>& parts) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  for (const ListedPart& part : parts) {
    // The buffer is not handed over (freep 0): libzip reads the part bytes when zip_close writes
    // the archive, so `parts` must stay alive until then.
    zip_source_t* source = zip_source_buffer(archive, part.bytes.data(), part.bytes.size(), 0);
    if (source == nullptr) continue;
    const zip_int64_t index = zip_file_add(archive, part.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      continue;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), part.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                             1);
  }
  // When the close fails, zip_discard releases the archive without writing it.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return false;
  }
  return true;
}

// Only builds the path: TMPDIR, or /tmp when it is unset or empty, plus the process id, so fuzz
// processes running at the same time use different names. Nothing is created.
std::filesystem::path ScratchPath(const std::string& use) {
  const char* folder = std::getenv("TMPDIR");
  return std::filesystem::path(folder != nullptr && *folder != 0 ? folder : "/tmp") /
         ("xps-fuzz-" + std::to_string(getpid()) + "-" + use);
}

// A lenient read. Entries that cannot be stat'ed are skipped, an entry that cannot be opened is
// kept with no bytes, and a read error keeps the bytes read so far. Every part comes back marked
// as not stored.
std::optional<std::vector<ListedPart>> ReadZip(const std::filesystem::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return std::nullopt;
  std::vector<ListedPart> parts;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
    ListedPart part{stat.name != nullptr ? stat.name : "", {}, false};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file != nullptr) {
      char buffer[65536];
      zip_int64_t got = 0;
      while ((got = zip_fread(file, buffer, sizeof buffer)) > 0) part.bytes.append(buffer, static_cast<size_t>(got));
      zip_fclose(file);
    }
    parts.push_back(std::move(part));
  }
  zip_discard(archive);
  return parts;
}

namespace {

// "/a/b/c.fpage" + "../r.png" -> "/a/r.png"; nullopt for a reference that
// names no part of the package.
std::optional<std::string> Resolve(const std::string& base, std::string reference) {
  // A value that starts with '{' or '#' names no part.
  if (reference.empty() || reference[0] == '{' || reference[0] == '#') return std::nullopt;
  const size_t colon = reference.find(':');
  // A colon before the first slash, or a colon with no slash at all, is taken as a scheme; "/a:b"
  // passes because its slash comes first.
  if (colon != std::string::npos && reference.find('/') > colon) return std::nullopt;  // a scheme
  const size_t cut = reference.find_first_of("#?");
  if (cut != std::string::npos) reference.resize(cut);
  // A relative reference is joined to the base's directory. Then "." and empty segments are
  // dropped, and ".." removes one segment but never goes above the root, so "/a/../../r.png" gives
  // "/r.png".
  std::string joined = reference[0] == '/' ? reference : base.substr(0, base.rfind('/') + 1) + reference;
  std::vector<std::string> segments;
  size_t at = 0;
  while (at <= joined.size()) {
    size_t end = joined.find('/', at);
    if (end == std::string::npos) end = joined.size();
    const std::string segment = joined.substr(at, end - at);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    at = end + 1;
  }
  std::string name;
  for (const std::string& segment : segments) name += "/" + segment;
  // A reference that resolves to no segment, such as "/", names no part.
  if (name.empty()) return std::nullopt;
  return name;
}

void CollectReferences(const Element& element, const std::string& pageName, std::vector<std::string>& out) {
  for (const auto& [name, value] : element.attributes) {
    std::optional<std::string> resolved;
    // Only attributes without a namespace match these names, because names are compared in their
    // expanded form.
    if (name == "FontUri" || name == "ImageSource" || name == "Source" || name == "Profile") {
      resolved = Resolve(pageName, value);
    } else if (value.rfind("ContextColor ", 0) == 0) {
      const std::string rest = value.substr(13);
      resolved = Resolve(pageName, rest.substr(0, rest.find(' ')));
    }
    if (resolved) out.push_back(*resolved);
  }
  for (const Element& child : element.children) CollectReferences(child, pageName, out);
}

}  // namespace

std::vector<std::string> PageReferences(const Element& page, const std::string& pageName) {
  std::vector<std::string> references;
  CollectReferences(page, pageName, references);
  return references;
}

// A step's failure message must be non-empty and a single line, with no CR or LF.
void ExpectOneLine(const std::string& message, const char* step) {
  if (message.empty()) Fail(std::string(step) + " failed without a message");
  if (message.find_first_of("\r\n") != std::string::npos) Fail(std::string(step) + " failed with more than one line: " + message);
}

namespace {

// Reads a part's content (twice when asked) and keeps it.
HRESULT ReadHanded(pipeline::PipelinePart& view, const char* via, std::vector<HandedPart>* handed, bool readTwice,
                   const std::string& owner = {}) {
  std::string bytes;
  // The content is asked for again for the second read, and both reads must give the same bytes. A
  // failure of the second read ends the run; a failure of the first is returned.
  HRESULT hr = pipeline::ReadAllContent(*view.Content(), &bytes);
  if (FAILED(hr)) return hr;
  const std::string uri = Narrow(view.Uri());
  if (readTwice) {
    std::string again;
    hr = pipeline::ReadAllContent(*view.Content(), &again);
    if (FAILED(hr)) Fail("the " + std::string(via) + " " + uri + " was read once, then failed");
    if (again != bytes) Fail("the " + std::string(via) + " " + uri + " gave other bytes when read again");
  }
  // With no list given, the part is only read and checked.
  if (handed != nullptr) handed->push_back({uri, Narrow(view.ContentType()), std::move(bytes), via, owner});
  return S_OK;
}

}  // namespace

// Pulls parts until the provider gives a null part (S_OK) or a failing HRESULT, which is returned
// unchanged. Each part's bytes are recorded first, then its print ticket if it has one, then its
// resources; the ticket and resources carry the part's URI as owner. The first failing read stops
// the drain.
HRESULT DrainProvider(IXpsDocumentProvider* provider, std::vector<HandedPart>* handed, bool readTwice) {
  for (;;) {
    CComPtr<IUnknown> part;
    const HRESULT hr = provider->GetXpsPart(&part);
    if (FAILED(hr)) return hr;
    if (part == nullptr) return S_OK;
    pipeline::PipelinePart* view = pipeline::AsPipelinePart(part);
    if (view == nullptr) Fail("the provider gave a part the pipeline does not know");
    HRESULT read = ReadHanded(*view, "part", handed, readTwice);
    if (FAILED(read)) return read;
    const std::string owner = Narrow(view->Uri());
    if (CComPtr<IPartPrintTicket> ticket = view->PrintTicket(); ticket != nullptr) {
      read = ReadHanded(*pipeline::AsPipelinePart(ticket), "ticket", handed, readTwice, owner);
      if (FAILED(read)) return read;
    }
    for (const pipeline::PageResource& resource : view->Resources()) {
      pipeline::PipelinePart* resourceView = pipeline::AsPipelinePart(resource.part);
      if (resourceView == nullptr) Fail("a page resource the pipeline does not know");
      read = ReadHanded(*resourceView, "resource", handed, readTwice, owner);
      if (FAILED(read)) return read;
    }
  }
}

// A refused package must give no reader and a one-line message. An accepted one must give a
// reader, and any read error it reports afterwards must also be one line, whether or not the drain
// failed.
HRESULT ReadPackage(const std::filesystem::path& path, std::vector<HandedPart>* handed, bool readTwice) {
  std::unique_ptr<pipeline::PackageReader> reader;
  std::string error;
  HRESULT hr = pipeline::PackageReader::Open(path, &reader, &error);
  if (FAILED(hr)) {
    if (reader != nullptr) Fail("a refused package still gave a reader");
    ExpectOneLine(error, "opening the package");
    return hr;
  }
  if (reader == nullptr) Fail("an opened package gave no reader");
  CComPtr<IXpsDocumentProvider> provider = reader->Provider();
  hr = DrainProvider(provider, handed, readTwice);
  const std::string readError = reader->ReadError();
  if (!readError.empty()) ExpectOneLine(readError, "reading a part");
  return hr;
}

// Opens with consistency checks and returns nothing when that fails. Every entry whose name occurs
// twice, that cannot be opened, or whose read fails or comes up short of its recorded size is
// removed from the result. All copies of a duplicated name are removed, so only entries with one
// name and whole content are compared.
std::vector<ListedPart> ReadZipStrictly(const std::filesystem::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) return {};
  std::vector<ListedPart> parts;
  std::vector<std::string> twice;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || stat.name == nullptr) continue;
    const std::string name = stat.name;
    bool seen = false;
    for (const ListedPart& part : parts) seen |= part.name == name;
    if (seen) twice.push_back(name);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) {
      twice.push_back(name);  // unreadable: compared with nothing
      continue;
    }
    ListedPart part{name, {}, false};
    char buffer[65536];
    zip_int64_t got = 0;
    while ((got = zip_fread(file, buffer, sizeof buffer)) > 0) part.bytes.append(buffer, static_cast<size_t>(got));
    // zip_fread returns 0 only at the end of the data, and -1 on error. The byte count is compared
    // with the stat size only when libzip reports one.
    const bool whole = got == 0 && ((stat.valid & ZIP_STAT_SIZE) == 0 || part.bytes.size() == stat.size);
    zip_fclose(file);
    if (whole) {
      parts.push_back(std::move(part));
    } else {
      twice.push_back(name);
    }
  }
  zip_discard(archive);
  std::erase_if(parts, [&](const ListedPart& part) {
    for (const std::string& name : twice) {
      if (name == part.name) return true;
    }
    return false;
  });
  return parts;
}

namespace {

// Lower-cases ASCII letters only and leaves every other byte unchanged, whatever the locale.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// Archive entry names have no leading slash while pipeline URIs do, so either form matches; letter
// case must match exactly.
const ListedPart* Entry(const std::vector<ListedPart>& archive, const std::string& uri) {
  for (const ListedPart& part : archive) {
    if ("/" + part.name == uri || part.name == uri) return &part;
  }
  return nullptr;
}

// Part name (lower case) -> content type, from the archive's Overrides.
std::vector<std::pair<std::string, std::string>> Overrides(const std::vector<ListedPart>& archive) {
  std::vector<std::pair<std::string, std::string>> overrides;
  const ListedPart* types = Entry(archive, "/[Content_Types].xml");
  if (types == nullptr) return overrides;
  std::string error;
  // Parsed with namespaces false, so a types part with namespace errors still yields its
  // overrides.
  const std::optional<Element> root = ParseTree(types->bytes, &error, /*namespaces=*/false);
  if (!root) return overrides;
  for (const Element& child : root->children) {
    if (child.local != "Override") continue;
    std::string name, type;
    for (const auto& [attribute, value] : child.attributes) {
      // Only attributes without a namespace count; the name is lower-cased but not %-decoded. An
      // Override missing PartName is kept under the empty name.
      if (attribute.find('}') == std::string::npos && attribute == "PartName") name = value;
      if (attribute.find('}') == std::string::npos && attribute == "ContentType") type = value;
    }
    overrides.emplace_back(Lower(name), type);
  }
  return overrides;
}

constexpr char kObfuscatedFont[] = "application/vnd.ms-package.obfuscated-opentype";

// A part name as names are compared: %XX escapes decoded, ASCII lower case.
std::string NameKey(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded, so "%41" becomes 'a' after lower-casing
    // while "%G1" is copied as it is.
    if (name[i] == '%' && i + 2 < name.size() && std::isxdigit(static_cast<unsigned char>(name[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(name[i]);
    }
  }
  return Lower(out);
}

// The targets of the relationships of a part ("/a/b.fpage" ->
// "/a/_rels/b.fpage.rels"), resolved and keyed; nullopt without that part
// or when it does not parse.
std::optional<std::vector<std::string>> RelationshipTargets(const std::vector<ListedPart>& archive,
                                                            const std::string& source) {
  const size_t slash = source.rfind('/');
  // Part names match whatever the letter case (the reader finds
  // "_rEls/2.fpage.rels" for a page "2.fpage").
  const std::string name = NameKey(source.substr(0, slash + 1) + "_rels/" + source.substr(slash + 1) + ".rels");
  const ListedPart* rels = nullptr;
  // The first archive part whose keyed name matches the relationships name is used.
  for (const ListedPart& part : archive) {
    if (rels == nullptr && NameKey("/" + part.name) == name) rels = &part;
  }
  if (rels == nullptr) return std::nullopt;
  std::string error;
  const std::optional<Element> root = ParseTree(rels->bytes, &error, /*namespaces=*/false);
  if (!root) return std::nullopt;
  std::vector<std::string> targets;
  for (const Element& child : root->children) {
    // Each relationship's Target is moved into a Source attribute of an empty element, so
    // PageReferences resolves it against the source part the same way it resolves page references.
    // Targets with a scheme or starting with '#' drop out.
    Element holder;
    for (const auto& [attribute, value] : child.attributes) {
      if (attribute == "Target") holder.attributes.emplace_back("Source", value);
    }
    for (const std::string& target : PageReferences(holder, source)) targets.push_back(NameKey(target));
  }
  return targets;
}

}  // namespace

// `complete` controls two checks: a ticket or resource with no archive entry, and a resource whose
// owner has no relationships part. Both fail only when it is set. A part of kind "part" with no
// entry is always skipped.
void ExpectHandedPartsMatch(const std::vector<HandedPart>& handed, const std::vector<ListedPart>& archive,
                            bool complete) {
  const auto overrides = Overrides(archive);
  for (const HandedPart& part : handed) {
    if (part.uri.empty()) continue;  // the XPS document: no part of the archive
    if (part.contentType.empty()) Fail("the " + part.via + " " + part.uri + " was handed out without a content type");
    const ListedPart* entry = Entry(archive, part.uri);
    if (entry == nullptr) {
      if (complete && part.via != "part") {
        Fail("the " + part.via + " " + part.uri + " was handed out, but the archive has no such entry");
      }
      continue;
    }
    // A font of the obfuscated-font type is handed out restored: its first
    // 32 bytes unmasked with the GUID its name holds.
    std::string expected = entry->bytes;
    const bool obfuscated = Lower(part.contentType) == kObfuscatedFont;
    if (obfuscated && part.via == "resource" && FAILED(pipeline::ObfuscateFont(Widen(part.uri), expected))) {
      expected = entry->bytes;
    }
    if (part.bytes != expected) {
      Fail("the " + part.via + " " + part.uri + " was handed out with " + std::to_string(part.bytes.size()) +
           " bytes other than the archive's " + std::to_string(expected.size()) +
           (obfuscated ? " (obfuscated font)" : ""));
    }
    // A resource must appear among the targets of its owner's relationships, with both sides
    // compared through NameKey.
    if (part.via == "resource") {
      const auto targets = RelationshipTargets(archive, part.owner);
      if (targets && std::find(targets->begin(), targets->end(), NameKey(part.uri)) == targets->end()) {
        Fail("the resource " + part.uri + " was handed out with " + part.owner + ", whose relationships do not name it");
      }
      if (!targets && complete) {
        Fail("the resource " + part.uri + " was handed out with " + part.owner + ", which has no relationships");
      }
    }
    if (part.via == "ticket" || obfuscated) continue;  // a ticket is typed as one whatever the package says
    // Override names are matched in lower case and types are compared without regard to case; an
    // override with an empty type is ignored.
    for (const auto& [name, type] : overrides) {
      if (name == Lower(part.uri) && !type.empty() && Lower(type) != Lower(part.contentType)) {
        Fail("the " + part.via + " " + part.uri + " was handed out typed " + part.contentType + ", the package says " +
             type);
      }
    }
  }
}

}  // namespace fuzz
