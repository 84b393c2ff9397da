// CPrintTicketManager: the effective print ticket of the part a filter works
// on. The per-user default ticket is the root; above it one level each for
// the current fixed document sequence (2), fixed document (1) and fixed page
// (0). A part that carries its own ticket gets that ticket merged onto its
// parent level with the PrintTicket API (always with job scope); a part
// without one gets a copy of its parent level. The manager also asks the
// print capabilities of a ticket and converts a ticket into a device mode.
//
// Tickets are MSXML 6 DOM documents. GetTicket lends a level's document
// without a reference: it stays valid until the level is replaced or dropped.
#pragma once

#include <windows.h>

#include <filterpipeline.h>
#include <msxml6.h>
#include <prntvpt.h>

#include <cstddef>
#include <list>
#include <set>
#include <string>

class CPrintTicketManager {
 public:
  // Ticket levels.
  static constexpr int kPageLevel = 0;
  static constexpr int kDocumentLevel = 1;
  static constexpr int kSequenceLevel = 2;

  CPrintTicketManager() = default;
  virtual ~CPrintTicketManager();

  CPrintTicketManager(const CPrintTicketManager&) = delete;
  CPrintTicketManager& operator=(const CPrintTicketManager&) = delete;

  // Opens the manager for one run: closes a provider left open, then opens
  // the printer's provider and loads the per-user default ticket. E_POINTER
  // for a NULL stream, E_INVALIDARG for an empty printer name.
  HRESULT Initialize(IPrintReadStream* perUserTicket, BSTR printerName);

  // Update level 2, 1 or 0 from the part's own ticket: merged onto the
  // parent level when the part has one, else the level becomes a copy of its
  // parent and the levels below it are dropped. A part ticket with the same
  // bytes as one merged shortly before onto a parent with the same bytes
  // takes that merge's result (a new document) without being loaded or
  // merged again. A part ticket that names public keywords bare, merged
  // onto a level that declares the keywords namespace, loses them: that is
  // one warning a run for each ticket level and set of names (see
  // bare_keywords.h), and the merge goes on. E_POINTER for a NULL part;
  // failures of GetPrintTicket other than 0x80070490 are returned with the
  // levels unchanged.
  HRESULT UpdateSequenceTicket(IFixedDocumentSequence* sequence);
  HRESULT UpdateDocumentTicket(IFixedDocument* document);
  HRESULT UpdatePageTicket(IFixedPage* page);

  // Lends the level's ticket, creating missing levels by copying. E_POINTER
  // for a NULL out pointer; E_FAIL when the level cannot be had. A hook
  // changes a lent document only while it handles its part: the pages
  // merged onto the document level afterwards take its bytes as they were
  // at the first of them.
  HRESULT GetTicket(int level, IXMLDOMDocument2** ticket);
  // The same, and the bytes the page level was made from when the manager
  // made it from bytes it had (a copy of the document level, a merge
  // result); `bytes` is left empty and `known` false otherwise. The bytes
  // hold for the document as lent, before the hook changes it.
  HRESULT GetPageTicket(IXMLDOMDocument2** ticket, std::string* bytes, bool* known);

  // Merges a delta onto the level's parent and makes the result the level's
  // ticket. E_INVALIDARG for a level outside 0 to 2, E_PENDING when the
  // parent level does not exist.
  virtual HRESULT MergeAtLevel(int level, IXMLDOMDocument2* delta);

  // The print capabilities for a ticket, in a new document the caller
  // releases. E_PENDING when no provider is open.
  HRESULT GetPrintCapabilities(IXMLDOMDocument2* ticket, IXMLDOMDocument2** capabilities);

  // The device mode of a ticket (job scope, from the user default); freed
  // with ReleaseDevMode. E_PENDING when no provider is open.
  HRESULT ConvertTicketToDevMode(IXMLDOMDocument2* ticket, ULONG* size, PDEVMODE* devMode);
  HRESULT ReleaseDevMode(PDEVMODE devMode);

  // With `defer`, a page level made from bytes the manager has (a copy of
  // the document level, a kept merge) is a document those bytes were
  // written into through its IStream: they are parsed when the document is
  // first used, not before, so a caller that goes by GetPageTicket's bytes
  // alone never parses them. Off by default.
  void DeferPageTicketParse(bool defer) { deferPageParse = defer; }

  // Whether the current sequence, document and page carried their own ticket.
  BOOL SequenceHasOwnTicket() const { return sequenceHasOwnTicket; }
  BOOL DocumentHasOwnTicket() const { return documentHasOwnTicket; }
  BOOL PageHasOwnTicket() const { return pageHasOwnTicket; }

  // Counts the providers Initialize opened: what was read from a ticket's
  // capabilities holds only while this stays the same.
  unsigned long ProviderGeneration() const { return providerGeneration; }

 protected:
  HRESULT LoadJobTicket(IStream* stream);
  HRESULT LoadTicketFromStream(IStream* stream, IXMLDOMDocument2** document);
  HRESULT CloneTicket(IXMLDOMDocument2* source, IXMLDOMDocument2** document);
  HRESULT MergePartTicket(int level, IPartPrintTicket* ticket);
  // Merges with the PrintTicket API; two tickets with the same bytes as a
  // pair merged shortly before take that merge's result instead.
  HRESULT MergeTickets(IXMLDOMDocument2* delta, IXMLDOMDocument2* parent, IXMLDOMDocument2** merged);
  HRESULT LoadTicketFromBytes(const std::string& bytes, IXMLDOMDocument2** document);
  // The page level from bytes: loaded, or written for a later parse (see
  // DeferPageTicketParse).
  HRESULT PageTicketFromBytes(const std::string& bytes, IXMLDOMDocument2** document);
  HRESULT EnsureLevels(int level);
  // Whether documentBytes hold the document level's bytes, serialising it
  // when they are not known yet.
  bool KnowDocumentBytes();
  // Keeps the bytes the page level was just made from (unknown when they
  // cannot be copied).
  void KnowPageBytes(const std::string& bytes);
  void ReleaseLevels(int level);

 private:
  template <class Part>
  HRESULT UpdateLevel(int level, Part* part, BOOL* hasOwnTicket);
  IXMLDOMDocument2** LevelSlot(int level);
  void CloseProvider();
  // Warns when the part ticket `delta` names public keywords bare that its
  // merge onto `parent` takes away; each text once a run.
  void WarnOfBareKeywords(int level, IXMLDOMDocument2* delta, IXMLDOMDocument2* parent) noexcept;
  // The document a level is merged onto; NULL for none or another level.
  IXMLDOMDocument2* ParentLevel(int level) const;

  IXMLDOMDocument2* jobTicket = nullptr;
  IXMLDOMDocument2* sequenceTicket = nullptr;
  IXMLDOMDocument2* documentTicket = nullptr;
  IXMLDOMDocument2* pageTicket = nullptr;
  HPTPROVIDER ptProvider = nullptr;
  BOOL sequenceHasOwnTicket = FALSE;
  BOOL documentHasOwnTicket = FALSE;
  BOOL pageHasOwnTicket = FALSE;
  unsigned long providerGeneration = 1;

  // The last successful merges of this provider, most recent first.
  struct KeptMerge {
    std::string parent;
    std::string delta;
    std::string merged;
  };
  static constexpr std::size_t kMergeCacheSize = 8;
  std::list<KeptMerge> mergeCache;
  // The same for part tickets, by the part's own bytes (`delta`).
  std::list<KeptMerge> partMergeCache;
  std::string lastMerged;  // the bytes MergeTickets loaded its result from
  // The document level's bytes, known from the first page merged onto it
  // until the level is replaced, dropped or lent again.
  std::string documentBytes;
  bool documentBytesKnown = false;
  // The bytes the page level was made from, until it is lent, replaced or
  // dropped.
  std::string pageBytes;
  bool pageBytesKnown = false;
  bool deferPageParse = false;
  // The bare-keyword warnings given since Initialize.
  std::set<std::u16string> bareKeywordWarnings;
};
