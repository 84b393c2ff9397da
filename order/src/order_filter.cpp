// The order filter's hooks: settings per sequence and document, and the
// buffer of pages while a booklet is active.
#include "order_filter.h"

#include <string>

#include <fw/exception.h>

COrderFilter::COrderFilter() : divideTracker(keywordsNamespace) {}

COrderFilter::~COrderFilter() { ReleaseBufferedPages(); }

void COrderFilter::ReleaseBufferedPages() noexcept {
  // Swapping with an empty array frees the storage without allocating.
  std::vector<CComPtr<IFixedPage>>().swap(bufferedPages);
}

HRESULT COrderFilter::ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) {
  if (sequence == nullptr) return E_POINTER;
  if (consumer == nullptr) return E_PENDING;

  // Pages held under the previous sequence's settings go out as its last
  // booklet before the new sequence's settings replace them.
  HRESULT hr = FlushBookletPages();
  if (FAILED(hr)) return hr;

  hr = ticketManager.UpdateSequenceTicket(sequence);
  if (FAILED(hr)) return hr;
  IXMLDOMDocument2* ticket = nullptr;  // lent by the manager
  hr = ticketManager.GetTicket(CPrintTicketManager::kSequenceLevel, &ticket);
  if (FAILED(hr)) return hr;

  hr = divideTracker.Update(ticket, CPrintTicketManager::kSequenceLevel);
  if (FAILED(hr)) return hr;
  hr = ReadOrderSettings(ticket);
  if (FAILED(hr)) return hr;

  // Each sequence sends its first document.
  sendDocument = 1;
  return consumer->SendFixedDocumentSequence(sequence);
}

HRESULT COrderFilter::ProcessFixedDocument(IFixedDocument* document) {
  if (document == nullptr) return E_POINTER;
  if (consumer == nullptr) return E_PENDING;

  HRESULT hr = ticketManager.UpdateDocumentTicket(document);
  if (FAILED(hr)) return hr;
  IXMLDOMDocument2* ticket = nullptr;  // lent by the manager
  hr = ticketManager.GetTicket(CPrintTicketManager::kDocumentLevel, &ticket);
  if (FAILED(hr)) return hr;

  // Once a booklet is active it spans the rest of the sequence.
  if (bookletMode == 0) {
    hr = ReadOrderSettings(ticket);
    if (FAILED(hr)) return hr;
  }
  // With a booklet active only the first document goes on; the pages of the
  // later ones follow in it.
  if (sendDocument == 0) return hr;
  hr = consumer->SendFixedDocument(document);
  if (bookletMode != 0) sendDocument = 0;
  return hr;
}

bool COrderFilter::BufferEndsSet() const {
  if (divideIntoSets != 1 || bufferedPages.empty()) return false;
  // Four pages a sheet; sheetsPerSet is at least 1, and 64 bits hold four
  // times any LONG.
  const long long pagesPerSet = 4LL * static_cast<long long>(sheetsPerSet);
  if (pagesPerSet <= 0) return false;
  return static_cast<long long>(bufferedPages.size()) % pagesPerSet == 0;
}

HRESULT COrderFilter::ProcessFixedPage(IFixedPage* page) {
  if (page == nullptr) return E_POINTER;
  if (consumer == nullptr) return E_PENDING;
  if (bookletMode == 0) return consumer->SendFixedPage(page);

  HRESULT hr = ticketManager.UpdatePageTicket(page);
  if (FAILED(hr)) return hr;
  IXMLDOMDocument2* ticket = nullptr;  // lent by the manager
  hr = ticketManager.GetTicket(CPrintTicketManager::kPageLevel, &ticket);
  if (FAILED(hr)) return hr;

  hr = divideTracker.UpdatePage(ticket, divideReads.ForTicket(ticket));
  // A new divide condition, or a full set, ends the booklet before this page.
  if (divideTracker.changed || BufferEndsSet()) hr = FlushBookletPages();

  // The page is held also after a failed flush; the destructor releases it
  // when the job ends.
  try {
    bufferedPages.emplace_back(page);
  } catch (...) {
    return E_FAIL;
  }
  return hr;
}

HRESULT COrderFilter::FinishProcessing() { return FlushBookletPages(); }
