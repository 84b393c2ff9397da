// Minimal print-ticket manager: tickets are checked for but kept unmerged.
#include "fw/print_ticket_manager.h"

CPrintTicketManager::~CPrintTicketManager() = default;

HRESULT CPrintTicketManager::Initialize(IPrintReadStream* perUserTicket, BSTR printerName) {
  opened = FALSE;
  sequenceHasOwnTicket = documentHasOwnTicket = pageHasOwnTicket = FALSE;
  if (perUserTicket == nullptr) return E_POINTER;
  if (SysStringLen(printerName) == 0) return E_INVALIDARG;
  opened = TRUE;
  return S_OK;
}

template <class Part>
HRESULT CPrintTicketManager::UpdateLevel(Part* part, BOOL* hasOwnTicket) {
  if (part == nullptr) return E_POINTER;
  IPartPrintTicket* ticket = nullptr;
  const HRESULT hr = part->GetPrintTicket(&ticket);
  if (ticket != nullptr) ticket->Release();
  if (SUCCEEDED(hr)) {
    *hasOwnTicket = TRUE;
    return S_OK;
  }
  if (hr == HRESULT_ERROR_NOT_FOUND) {
    *hasOwnTicket = FALSE;
    return S_OK;
  }
  return hr;
}

HRESULT CPrintTicketManager::UpdateSequenceTicket(IFixedDocumentSequence* sequence) {
  return UpdateLevel(sequence, &sequenceHasOwnTicket);
}

HRESULT CPrintTicketManager::UpdateDocumentTicket(IFixedDocument* document) {
  return UpdateLevel(document, &documentHasOwnTicket);
}

HRESULT CPrintTicketManager::UpdatePageTicket(IFixedPage* page) { return UpdateLevel(page, &pageHasOwnTicket); }

HRESULT CPrintTicketManager::GetTicket(int level, IXMLDOMDocument2** ticket) {
  if (ticket == nullptr) return E_POINTER;
  *ticket = nullptr;
  return E_FAIL;
}
