// CPrintTicketManager: the effective print ticket of the part a filter works
// on, kept as levels (0 page, 1 document, 2 sequence) over the job's per-user
// default ticket.
//
// MINIMAL VERSION: this manager keeps every ticket unmerged. It checks its
// arguments, notes which parts carry a ticket of their own and answers S_OK,
// but builds no ticket documents, so GetTicket has nothing to lend yet. The
// merging manager replaces these two files behind the same interface.
#pragma once

#include <windows.h>

#include <filterpipeline.h>

struct IXMLDOMDocument2;

class CPrintTicketManager {
 public:
  CPrintTicketManager() = default;
  virtual ~CPrintTicketManager();

  CPrintTicketManager(const CPrintTicketManager&) = delete;
  CPrintTicketManager& operator=(const CPrintTicketManager&) = delete;

  // Opens the manager for one run with the per-user default ticket's stream
  // and the printer's name. E_POINTER for a NULL stream, E_INVALIDARG for an
  // empty printer name.
  HRESULT Initialize(IPrintReadStream* perUserTicket, BSTR printerName);

  // Updates level 2, 1 or 0 from the part's own ticket. E_POINTER for a NULL
  // part; a part without a ticket of its own (0x80070490) is no failure; any
  // other failure of GetPrintTicket is returned.
  HRESULT UpdateSequenceTicket(IFixedDocumentSequence* sequence);
  HRESULT UpdateDocumentTicket(IFixedDocument* document);
  HRESULT UpdatePageTicket(IFixedPage* page);

  // Lends the level's ticket document without a reference. E_POINTER for a
  // NULL out pointer; E_FAIL for a level without a document (always, in this
  // minimal version).
  HRESULT GetTicket(int level, IXMLDOMDocument2** ticket);

 private:
  template <class Part>
  HRESULT UpdateLevel(Part* part, BOOL* hasOwnTicket);

  BOOL opened = FALSE;
  BOOL sequenceHasOwnTicket = FALSE;
  BOOL documentHasOwnTicket = FALSE;
  BOOL pageHasOwnTicket = FALSE;
};
