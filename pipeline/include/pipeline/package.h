// XPS packages: the reader that turns an XPS file (a ZIP package) into the
// parts the first filter receives, and the writer that the last filter sends
// its parts to and that makes a new XPS file of them.
//
// Reader. Open checks the package's structure at once: [Content_Types].xml,
// the package relationships, the fixed document sequence, every fixed
// document (well-formed, in one of the two XPS namespaces), every page and
// every resource, ticket and other part that a relationship names. Part
// contents stay in the archive and are read only when a stream is opened, so
// memory does not grow with the job; part objects are made one at a time as
// the provider hands them out. The provider yields: the XPS document, the
// fixed document sequence, then each fixed document followed by its pages;
// parts related to the package, the sequence, a document or a page that the
// pipeline does not model (core properties, document structure, story
// fragments, page thumbnails, ...) follow the part they are related from and
// are passed on as unknown parts, and so are the parts nothing relates to (a
// resource a page names without declaring it), with their content types, so
// what rendered from the input still renders from the output. Interleaved parts ("/a.fpage/[0].piece")
// are not supported and are reported as such. A font resource stored
// obfuscated is handed out as the plain font (its first 32 bytes restored
// with the GUID its name holds), so filters get fonts the same way whether
// they come from a package or from a filter before them.
//
// Writer. An IXpsDocumentConsumer that spools every part it is sent, in send
// order, to one temporary file as it arrives. Commit then writes the ZIP:
// [Content_Types].xml, the package relationships, a FixedDocumentSequence and
// FixedDocuments made from what was sent (each document lists the pages sent
// while it was the current one), each page's RequiredResource and PrintTicket
// relationships, and the relationships of the unknown parts the reader
// reported. An unknown part yields to a part of its name sent after it. A
// font typed obfuscated (or that a filter asks to obfuscate) is obfuscated. Commit writes to a temporary name beside the output and renames
// it only when everything succeeded.
#pragma once

#include <pipeline/host.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pipeline {

// The two XPS namespaces: relationship types, markup and content types.
enum class XpsFlavour { Xps, OpenXps };

// The largest print ticket a job may bring, in bytes: as the package's ticket
// of the sequence, a document or a page, with --ticket or as a printer's
// default ticket. Real tickets are a few kilobytes. Every filter holds each
// ticket level as a tree and merges them, some hundred times the ticket's
// size in all: a job with tickets of this size at three levels stays well
// under a gigabyte through all five filters.
inline constexpr size_t kMaxPrintTicketSize = 1u << 20;
// Why a ticket of `size` bytes, over kMaxPrintTicketSize, is refused: "N
// bytes, more than the M a print ticket may have".
inline std::string PrintTicketOversize(unsigned long long size) {
  return std::to_string(size) + " bytes, more than the " + std::to_string(kMaxPrintTicketSize) +
         " a print ticket may have";
}

// A relationship the pipeline does not model, kept so the writer can restore
// it: source part ("/" for the package), type URI and absolute target.
struct KeptRelationship {
  std::u16string source;
  std::u16string type;
  std::u16string target;
};

class PackageReader {
 public:
  virtual ~PackageReader() = default;

  // Opens and checks the package. On failure returns the HRESULT and a
  // one-line message in *error:
  //   HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)  the file cannot be opened
  //   E_INVALIDARG  not a ZIP archive, a damaged archive, not an XPS package,
  //                 a bad part name ("..", empty segment, an escaped "/",
  //                 "\" or dot segment), a broken relationship (a target
  //                 with a scheme, above the root, or a relationships or
  //                 content-types part), a missing part, a document or page
  //                 named twice, markup that is not well-formed or has an
  //                 element with more than 10,000 attributes, a print ticket
  //                 over kMaxPrintTicketSize, a part (or all parts) over
  //                 64 MiB that would expand more than 200 times (a
  //                 decompression bomb)
  static HRESULT Open(const std::filesystem::path& path, std::unique_ptr<PackageReader>* reader,
                      std::string* error);

  virtual XpsFlavour Flavour() const = 0;
  virtual size_t DocumentCount() const = 0;
  virtual size_t PageCount() const = 0;
  // Attaches ticket as the sequence's print ticket, replacing the package's.
  // Call before Provider().
  virtual HRESULT SetJobTicket(std::string ticketXml) = 0;
  // The reader of the first filter; each call starts over.
  virtual CComPtr<IXpsDocumentProvider> Provider() = 0;
  // Relationships of parts passed on as unknown parts.
  virtual std::vector<KeptRelationship> KeptRelationships() const = 0;
  // The first error met while reading a part's content after Open (empty if
  // none): a filter only sees an HRESULT, the user wants the reason.
  virtual std::string ReadError() const = 0;
};

struct PackageWriterOptions {
  XpsFlavour flavour = XpsFlavour::Xps;
  // Relationships to restore for unknown parts that were sent.
  std::vector<KeptRelationship> keptRelationships;
  // Where the spool file goes; the system's temporary directory when empty.
  std::filesystem::path spoolDirectory;
  // Called after each fixed page is spooled with the count so far.
  std::function<void(size_t pages)> onPage;
};

class PackageWriter {
 public:
  virtual ~PackageWriter() = default;

  static HRESULT Create(PackageWriterOptions options, std::shared_ptr<PackageWriter>* writer, std::string* error);

  // The consumer the last filter writes to.
  virtual CComPtr<IXpsDocumentConsumer> Consumer() = 0;
  // Writes the package to `output` (via a temporary file in its directory
  // that is renamed at the end). E_UNEXPECTED before CloseSender or after a
  // failed Send; a failure leaves no file under either name.
  virtual HRESULT Commit(const std::filesystem::path& output, std::string* error) = 0;
  // The first failure of a Send* call with its message (S_OK/empty if none).
  virtual HRESULT SendError(std::string* message) const = 0;
  virtual size_t PagesWritten() const = 0;
};

// Reads the stored bytes of one part ("/Documents/1/FixedDocument.fdoc",
// "/_rels/.rels") of a package without checking its structure.
// HRESULT_ERROR_NOT_FOUND when the package has no such part.
HRESULT ReadPackagePart(const std::filesystem::path& path, std::string_view partName, std::string* bytes,
                        std::string* error);

// Obfuscates or restores (the operation is its own inverse) the first 32
// bytes of a font for the part named `uri`, whose last segment must hold a
// GUID ("/Resources/Fonts/0C1B...-....odttf"). E_INVALIDARG when the name
// holds no GUID or the font is shorter than 32 bytes.
HRESULT ObfuscateFont(std::u16string_view uri, std::string& bytes);

}  // namespace pipeline
