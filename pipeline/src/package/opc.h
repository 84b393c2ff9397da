// Package conventions shared by the XPS reader and writer: part names,
// relationship and content-type documents, the XPS namespaces and the ZIP
// archive that parts are read from.
#pragma once

#include <pipeline/package.h>
#include <pipeline/parts.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline::package {

// ---- part names (UTF-8, absolute: "/Documents/1/Pages/1.fpage")

// Checks a part name: starts with '/', no empty, "." or ".." segment, no
// trailing '/', no backslash. Returns false when it is not a valid name.
bool IsValidPartName(std::string_view name);
// A name as a refusal message quotes it: control characters (a line break,
// an escape) written as \xNN, so the message stays one line.
inline std::string Printable(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}
// The key parts are compared by: %XX escapes decoded, ASCII case folded.
std::string NameKey(std::string_view name);
// NameKey(a) compared with NameKey(b) (bytes unsigned), without making either:
// negative, zero or positive.
int CompareNameKeys(std::string_view a, std::string_view b);
// Resolves a reference from markup or a relationship against the part it
// appears in ("/" for the package): drops a fragment, applies "." and "..";
// %XX escapes are kept (NameKey compares them decoded). Returns nullopt when the result is no valid part name
// (e.g. ".." above the root).
std::optional<std::string> ResolveReference(std::string_view sourcePart, std::string_view reference);
// "/a/b.x" -> "/a/_rels/b.x.rels"; "/" -> "/_rels/.rels".
std::string RelationshipsPartName(std::string_view part);
// The extension of a part name, lower case, without the dot ("" when none).
std::string Extension(std::string_view name);

// ---- XPS vocabulary

struct Flavour {
  XpsFlavour flavour;
  const char* markupNamespace;
  const char* relationshipBase;  // type URIs are this + "fixedrepresentation", ...
};
const Flavour& FlavourOf(XpsFlavour flavour);
// The flavour whose relationship base starts `type`, with the rest in *name.
const Flavour* FlavourOfRelationship(std::string_view type, std::string* name);
const Flavour* FlavourOfNamespace(std::string_view ns);

inline constexpr char kRelationshipsNamespace[] = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr char kContentTypesNamespace[] = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr char kRelationshipsType[] = "application/vnd.openxmlformats-package.relationships+xml";
inline constexpr char kThumbnailRelationship[] =
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail";
inline constexpr char kFixedDocumentSequenceType[] = "application/vnd.ms-package.xps-fixeddocumentsequence+xml";
inline constexpr char kFixedDocumentType[] = "application/vnd.ms-package.xps-fixeddocument+xml";
inline constexpr char kFixedPageType[] = "application/vnd.ms-package.xps-fixedpage+xml";
inline constexpr char kResourceDictionaryType[] = "application/vnd.ms-package.xps-resourcedictionary+xml";
inline constexpr char kPrintTicketType[] = "application/vnd.ms-printing.printticket+xml";
inline constexpr char kObfuscatedFontType[] = "application/vnd.ms-package.obfuscated-opentype";
inline constexpr char kFontType[] = "application/vnd.ms-opentype";
inline constexpr char kColorProfileType[] = "application/vnd.ms-color.iccprofile";

// The key of an obfuscated font: the GUID its part name's last segment holds
// (8-4-4-4-12 hexadecimal digits, braces allowed, then the extension), as
// the 16 bytes the GUID's text shows; the segment's %XX escapes are decoded
// first, so braces written "%7B" and "%7D" count. False when the name holds
// no GUID.
bool FontKeyFromName(std::string_view partName, unsigned char key[16]);
// XORs the bytes of a font that lie in its first 32 bytes, `offset` being the
// position of data[0] in the font: obfuscation and its undoing alike.
void ApplyFontKey(const unsigned char key[16], std::uint64_t offset, unsigned char* data, size_t size);

// The part kind a resource of this content type becomes.
PartKind ResourceKind(std::string_view contentType);
// The content type the writer gives a part of `kind` that has none.
std::string DefaultContentType(PartKind kind, std::string_view name);

// ---- relationships and content types

struct Relationship {
  std::string id;
  std::string type;
  std::string target;  // as written
  bool external = false;
};

// Parses a relationships document. false with *error on a document that is
// not well-formed or not a Relationships root.
bool ParseRelationships(std::string_view xml, std::vector<Relationship>* out, std::string* error);
std::string WriteRelationships(const std::vector<Relationship>& relationships);

class ContentTypes {
 public:
  bool Parse(std::string_view xml, std::string* error);
  // The content type of a part name: its Override, else the Default of its
  // extension; empty when neither.
  std::string Lookup(std::string_view name) const;

 private:
  std::map<std::string, std::string> defaults_;   // extension (lower) -> type
  std::map<std::string, std::string> overrides_;  // NameKey -> type
};

// ---- XML helpers over libxml2

// The elements of a document's root that matter to the reader: the root's
// local name and namespace and, for each child element, its local name and
// attributes (name -> value).
struct XmlElement {
  std::string localName;
  std::string ns;
  std::map<std::string, std::string> attributes;
};
struct XmlOutline {
  XmlElement root;
  std::vector<XmlElement> children;
};
// Parses without network access, DTD loading or entity substitution.
bool ParseOutline(std::string_view xml, XmlOutline* out, std::string* error);
// The same for documents with many children, which are not all held: checks
// the whole document, describes its root into *root and counts the root's
// element children into *children, then gives each child to `child` in
// order until it returns false.
bool ParseOutline(std::string_view xml, XmlElement* root, size_t* children,
                  const std::function<bool(const XmlElement&)>& child, std::string* error);
// Escapes text for an attribute value.
std::string EscapeAttribute(std::string_view text);

// ---- file I/O at an offset (spool and archive files)

// Reads exactly `size` bytes at `offset`; false on an error (errno says
// which) or a short file (errno 0).
bool ReadAt(int fd, void* data, size_t size, std::uint64_t offset);
// Writes all `size` bytes at `offset`; false on an error (errno says which).
bool WriteAt(int fd, const void* data, size_t size, std::uint64_t offset);

// Strings packed into large blocks: one allocation per block rather than one
// (and its overhead) per string, for the names a package holds by the
// thousand. What Add returns stays valid as long as the store.
class NameStore {
 public:
  std::string_view Add(std::string_view text);

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

// ---- the archive

// A ZIP archive opened for reading, shared by every part read from it. Only
// the central directory is read when it opens, into a compact record per
// part; entry data is read with pread, so readers on several threads need
// no lock. Entries are numbered 0..PartCount()-1 (folder entries have none).
class Archive : public std::enable_shared_from_this<Archive> {
 public:
  static HRESULT Open(const std::string& path, std::shared_ptr<Archive>* archive, std::string* error);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Entry by part name (compared by NameKey), nullopt when absent.
  std::optional<uint32_t> Find(std::string_view partName) const;
  // The part name of an entry as the archive spells it ("/" + its name).
  std::string_view Name(uint32_t entry) const;
  // The name of the stored part that partName denotes (its own spelling),
  // partName itself when there is none.
  std::string StoredName(std::string_view partName) const;
  size_t PartCount() const { return entries_.size(); }
  // Every entry, in the order of their NameKeys.
  const std::vector<uint32_t>& PartsByName() const { return byName_; }
  ULONGLONG EntrySize(uint32_t entry) const;
  // Reads a whole entry (for small documents: relationships, markup outlines).
  HRESULT ReadEntry(uint32_t entry, std::string* bytes, std::string* error) const;

  // Content of one entry, read lazily.
  ContentPtr Content(uint32_t entry);
  // Content of an obfuscated font entry as the plain font: its first 32
  // bytes restored with the key its name holds. A name that holds no GUID,
  // or a font shorter than 32 bytes, fails the reads with a message noted on
  // the archive.
  ContentPtr PlainFontContent(uint32_t entry);
  void NoteError(const std::string& message) const;
  std::string FirstError() const;

  // One entry as the directory describes it.
  struct Entry {
    ULONGLONG data = 0;    // offset of its data, past the local header
    ULONGLONG stored = 0;  // bytes of data in the archive
    ULONGLONG size = 0;    // bytes once inflated
    const char* name = nullptr;  // "/" + the name, in names_
    uint32_t nameLength = 0;
    uint32_t crc = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
  };
  const Entry& EntryAt(uint32_t entry) const { return entries_[entry]; }
  int Descriptor() const { return fd_; }

 private:
  Archive() = default;
  class Loader;
  int fd_ = -1;
  std::string path_;
  NameStore names_;
  std::vector<Entry> entries_;   // in directory order
  std::vector<uint32_t> byName_;  // entries_ sorted by NameKey
  mutable std::mutex errorLock_;
  mutable std::string firstError_;
};

// ---- writing an archive

// Writes a ZIP archive front to back into a file: each entry's local header
// and data as the entry is added, its central directory record into a
// scratch file, and the central directory from there at Finish. Nothing in
// memory grows with the number of entries. ZIP64 records are written where
// the entry count, a size or an offset needs them. After a failure every
// call fails; Message() says why.
class ZipOutput {
 public:
  // `fd`: the archive file, written from its start. `scratchFd` and
  // `scratchOffset`: where the central directory collects until Finish
  // (the caller's own file, written from that offset with pwrite).
  ZipOutput(int fd, int scratchFd, ULONGLONG scratchOffset);
  ~ZipOutput();
  ZipOutput(const ZipOutput&) = delete;
  ZipOutput& operator=(const ZipOutput&) = delete;

  // An entry whose data (deflated when `deflated`, else stored) is `length`
  // bytes of `sourceFd` from `sourceOffset`; `size` and `crc` are those of
  // the entry's data.
  HRESULT AddCopy(std::string_view name, bool deflated, ULONGLONG size, uint32_t crc, int sourceFd,
                  ULONGLONG sourceOffset, ULONGLONG length);
  // An entry whose data is given now, deflated here at level 1.
  HRESULT AddDeflated(std::string_view name, std::string_view data);
  // An entry written in pieces between Begin and End, deflated at level 1.
  HRESULT Begin(std::string_view name);
  HRESULT Write(std::string_view data);
  HRESULT End();
  // Writes the central directory and the end records, and flushes.
  HRESULT Finish();

  const std::string& Message() const { return message_; }

 private:
  HRESULT Fail(HRESULT hr, std::string message);
  HRESULT Put(const void* data, size_t size);
  HRESULT Flush();
  HRESULT Patch(ULONGLONG offset, const void* data, size_t size);
  HRESULT LocalHeader(std::string_view name, bool deflated, ULONGLONG size, ULONGLONG compressed, uint32_t crc);
  HRESULT DirectoryRecord(std::string_view name, bool deflated, ULONGLONG size, ULONGLONG compressed, uint32_t crc,
                          ULONGLONG offset);
  HRESULT Deflate(const void* data, size_t size, int flush);

  int fd_;
  int scratchFd_;
  ULONGLONG scratchOffset_;
  ULONGLONG scratchSize_ = 0;  // directory bytes in the scratch file
  std::string buffer_;         // archive bytes not yet written
  std::string directory_;      // directory records not yet in the scratch file
  ULONGLONG flushed_ = 0;      // archive bytes written to the file
  ULONGLONG entries_ = 0;
  uint16_t dosTime_ = 0;
  uint16_t dosDate_ = 0;
  void* deflater_ = nullptr;  // z_stream
  // The entry being written between Begin and End.
  std::string name_;
  ULONGLONG headerOffset_ = 0;
  ULONGLONG size_ = 0;
  ULONGLONG compressed_ = 0;
  uint32_t crc_ = 0;
  bool open_ = false;
  HRESULT failure_ = S_OK;
  std::string message_;
};

}  // namespace pipeline::package
