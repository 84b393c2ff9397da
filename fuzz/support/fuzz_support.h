// Shared pieces of the fuzz targets: a reader over the input bytes, the XML
// oracle (well-formedness and element trees, from libxml2 directly, so the
// stand-ins are never their own judges), packages built from a text list of
// parts, and a way to fail that libFuzzer records as a finding.
//
// Every target defines LLVMFuzzerTestOneInput. Built with -DFUZZ=ON it links
// libFuzzer's main; otherwise replay_main.cpp replays its corpus and findings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <windows.h>
#include <filterpipeline.h>

namespace fuzz {

// Once per process: the COM apartment of the calling thread and the default
// printer registered with the PrintTicket stand-in.
void SetUp();

// The example driver's directory as the build makes it (its "3" holds the
// recording converter, the printer-control library and the language
// library): under $XPS_BUILD_DIR, else the build the target was made in.
std::filesystem::path ExampleDriverDirectory();

// Reports an oracle failure with the input's shape and aborts, which
// libFuzzer records as a crash and the replay as a failed test.
[[noreturn]] void Fail(const std::string& what);

// Takes the input apart from its front.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next '\n' (not included), or everything.
  std::string_view Line() {
    const size_t end = rest_.find('\n');
    std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return line;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// UTF-8 to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
std::u16string Widen(std::string_view utf8);
std::string Narrow(std::u16string_view utf16);

// An element as the oracle sees it: its expanded name "{namespace}local"
// (the two page namespaces both written "{xps}", since pages filters make
// are in the older one), attributes in document order by expanded name with
// values unescaped (namespace declarations left out) and child elements.
// Character data is not kept: the page rewriters do not carry it.
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Element> children;
  std::string local;
  bool inPageNamespace = false;
  bool prefixed = false;  // its name is written with a prefix
};

// Parses markup that must be well-formed, with namespaces unless
// `namespaces` is false. nullopt with a one-line reason in *error when it is
// not. Entities of an internal subset are substituted; nothing is fetched.
std::optional<Element> ParseTree(std::string_view xml, std::string* error, bool namespaces = true);

// The tree as one line per element, indented by depth, for messages.
std::string Describe(const Element& element, int depth = 0);

// Whether two element trees are equal; *where names the first difference.
bool SameTree(const Element& a, const Element& b, std::string* where);

// The two page namespaces.
bool IsPageNamespace(std::string_view uri);

// Whether the element is a page root: FixedPage in a page namespace, with
// any prefix.
inline bool IsFixedPage(const Element& element) { return element.inPageNamespace && element.local == "FixedPage"; }

// Whether a page root has more than one FixedPage.Resources child: such a
// page is refused by every rewriter (its resources cannot go into one
// Canvas).
bool HasTwoPageResources(const Element& page);

// A page's resources move into a Canvas when its content is wrapped:
// "FixedPage.Resources" becomes "Canvas.Resources", at any depth, or with
// `rootOnly` only where it is the page root's own (what the rewriters do:
// one nested deeper is copied as it is).
void RenamePageResources(Element& element, bool rootOnly = false);

// Drops the attributes of the given expanded names.
void DropAttributes(Element& element, std::initializer_list<std::string_view> names);

// Parses a page a rewriter reported written from the source markup: it must
// be well-formed, with namespaces when the source was, else the target fails
// with the markup. A rewriter copies names as they come: a prefix the source
// never declared stays undeclared.
Element ParseWritten(const std::string& written, const std::string& source, const char* rewriter);

// Fails unless the rewritten content equals the expected tree.
void ExpectSameTree(const Element& expected, const Element& written, const char* rewriter);

// A package part list: "== name" starts a deflated part, "=0 name" a stored
// one; the part's bytes are the lines up to the next such line (the final
// newline before it belongs to the marker). Lines before the first marker
// are the list's preamble.
struct ListedPart {
  std::string name;
  std::string bytes;
  bool stored = false;
};
std::vector<ListedPart> ParsePartList(std::string_view text, std::string* preamble = nullptr);

// Writes the parts as a ZIP archive (correct sizes and CRCs, libzip) to path;
// false when libzip refuses (a name it cannot store, say).
bool WriteZip(const std::filesystem::path& path, const std::vector<ListedPart>& parts);

// A file name of this process for the given use, under $TMPDIR (or /tmp).
std::filesystem::path ScratchPath(const std::string& use);

// The parts of a ZIP archive by name; nullopt when libzip cannot open it.
std::optional<std::vector<ListedPart>> ReadZip(const std::filesystem::path& path);

// Part names a page's markup refers to (FontUri, ImageSource, Source,
// ContextColor profiles, ...), resolved against the page's part name;
// references with a scheme, markup extensions and fragments-only are left
// out.
std::vector<std::string> PageReferences(const Element& page, const std::string& pageName);

// A failure's message is what the user sees of a failed job: it must be one
// non-empty line. Fails otherwise, naming the step.
void ExpectOneLine(const std::string& message, const char* step);

// A part as a provider handed it out: its URI (UTF-8), content type and
// bytes; `via` says how it came ("part", "ticket", "resource") and `owner`
// names the part a ticket or resource came with.
struct HandedPart {
  std::string uri;
  std::string contentType;
  std::string bytes;
  std::string via;
  std::string owner;
};

// Takes every part from the provider and reads its content, its ticket's and
// its resources'. Returns the provider's failure, or S_OK at the end. With
// `handed`, what was read is kept there; with `readTwice`, every content is
// read a second time and must give the same bytes.
HRESULT DrainProvider(IXpsDocumentProvider* provider, std::vector<HandedPart>* handed = nullptr,
                      bool readTwice = false);

// Opens the package at path, checks a refusal's message, and reads every part
// it provides. S_OK when the package opened and every part was read.
HRESULT ReadPackage(const std::filesystem::path& path, std::vector<HandedPart>* handed = nullptr,
                    bool readTwice = false);

// The entries of a ZIP archive that libzip reads whole without an error (CRC
// and size checked), by name; entries whose name occurs twice are left out.
// Empty when libzip cannot open it.
std::vector<ListedPart> ReadZipStrictly(const std::filesystem::path& path);

// The oracle of a package that opened: every part handed out whose name is an
// entry of `archive` ("/" + entry name) holds that entry's bytes (a font of
// the obfuscated-font content type restored with ObfuscateFont), every ticket
// and resource handed out is an entry of the archive, and a part the
// [Content_Types].xml of the archive names in an Override has that content
// type, and a resource handed out with a page is the target of one of that
// page's relationships. `complete` says that every entry of the archive was read (a built
// archive): a reference to a part the archive lacks then fails too.
void ExpectHandedPartsMatch(const std::vector<HandedPart>& handed, const std::vector<ListedPart>& archive,
                            bool complete);

}  // namespace fuzz
