#include "finisher_filter.h"

#include <atlcomcli.h>
#include <msxml6.h>
#include <objbase.h>

#include <fw/exception.h>
#include <fw/print_ticket_part.h>
#include <fw/stream_adapters.h>

#include "finisher_page_rewriter.h"
#include "finisher_page_settings.h"

namespace {

// A copy of a ticket document, loaded from its own serialisation.
HRESULT CopyTicket(IXMLDOMDocument2* ticket, IXMLDOMDocument2** copy) {
  *copy = nullptr;
  CComPtr<IStream> serialised;
  HRESULT hr = ticket->QueryInterface(IID_IStream, reinterpret_cast<void**>(&serialised));
  if (FAILED(hr)) return hr;
  CComPtr<IXMLDOMDocument2> document;
  hr = CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                        reinterpret_cast<void**>(&document));
  if (FAILED(hr)) return hr;
  if (document == nullptr) return E_FAIL;
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_UNKNOWN;
  source.punkVal = serialised;
  VARIANT_BOOL loaded = VARIANT_FALSE;
  hr = document->load(source, &loaded);
  if (hr != S_OK || loaded != VARIANT_TRUE) return FAILED(hr) ? hr : E_FAIL;
  *copy = document.Detach();
  return S_OK;
}

}  // namespace

template <class Part>
void CFinisherFilter::AttachCorrectedTicket(int level, Part* part, const WCHAR* tag) noexcept {
  HResultFromBody([&]() -> HRESULT {
    IXMLDOMDocument2* levelTicket = nullptr;
    HRESULT hr = ticketManager.GetTicket(level, &levelTicket);
    if (FAILED(hr) || levelTicket == nullptr) return hr;
    // The level itself stays as it is: the documents and pages below it
    // evaluate their own effective tickets again.
    CComPtr<IXMLDOMDocument2> copy;
    hr = CopyTicket(levelTicket, &copy);
    if (FAILED(hr)) return hr;
    CFinisherPageSettings settings(ticketManager, keywordsNamespace);
    BOOL changed = FALSE;
    hr = settings.Evaluate(copy, &changed);
    if (FAILED(hr) || !changed) return hr;
    CComPtr<IPartPrintTicket> ticketPart;
    hr = CreatePrintTicketPart(consumer, copy, tag, &ticketPart, &ticketPartNames);
    if (FAILED(hr)) return hr;
    return part->SetPrintTicket(ticketPart);
  });
}

HRESULT CFinisherFilter::ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) {
  if (sequence == nullptr) return E_POINTER;
  if (consumer == nullptr) return E_PENDING;
  HRESULT hr = ticketManager.UpdateSequenceTicket(sequence);
  if (FAILED(hr)) return hr;
  if (ticketManager.SequenceHasOwnTicket()) {
    AttachCorrectedTicket(CPrintTicketManager::kSequenceLevel, sequence, kTicketTagFinisherJob);
  }
  return consumer->SendFixedDocumentSequence(sequence);
}

HRESULT CFinisherFilter::ProcessFixedDocument(IFixedDocument* document) {
  if (document == nullptr) return E_POINTER;
  if (consumer == nullptr) return E_PENDING;
  HRESULT hr = ticketManager.UpdateDocumentTicket(document);
  if (FAILED(hr)) return hr;
  if (ticketManager.DocumentHasOwnTicket()) {
    AttachCorrectedTicket(CPrintTicketManager::kDocumentLevel, document, kTicketTagFinisherDocument);
  }
  return consumer->SendFixedDocument(document);
}

HRESULT CFinisherFilter::ProcessFixedPage(IFixedPage* page) {
  if (page == nullptr) return E_POINTER;
  if (consumer == nullptr) return E_PENDING;
  HRESULT hr = ticketManager.UpdatePageTicket(page);
  // Only a page ticket that cannot be found lets the page go on untouched.
  if (hr == HRESULT_ERROR_NOT_FOUND) return consumer->SendFixedPage(page);
  if (FAILED(hr)) return hr;

  // The page level's own document: the evaluation corrects it in place.
  IXMLDOMDocument2* ticket = nullptr;
  hr = ticketManager.GetTicket(CPrintTicketManager::kPageLevel, &ticket);
  if (FAILED(hr)) return hr;
  CFinisherPageSettings settings(ticketManager, keywordsNamespace);
  readCache.Follow(ticketManager.ProviderGeneration());
  settings.UseReadCache(&readCache);
  BOOL changed = FALSE;
  hr = settings.Evaluate(ticket, &changed);
  if (FAILED(hr)) return hr;

  if (settings.NeedsRewrite()) {
    hr = RewritePage(page, settings);
    if (FAILED(hr)) return hr;
  }

  if (ticketManager.PageHasOwnTicket() && changed) {
    CComPtr<IPartPrintTicket> ticketPart;
    hr = CreatePrintTicketPart(consumer, ticket, kTicketTagFinisher, &ticketPart, &ticketPartNames);
    if (FAILED(hr)) return hr;
    hr = page->SetPrintTicket(ticketPart);
    if (FAILED(hr)) return hr;
  }
  return consumer->SendFixedPage(page);
}

HRESULT CFinisherFilter::RewritePage(IFixedPage* page, const CFinisherPageSettings& settings) noexcept {
  CComPtr<IPrintWriteStream> writeStream;
  HRESULT hr = page->GetWriteStream(&writeStream);
  if (FAILED(hr)) return hr;
  if (writeStream == nullptr) return E_FAIL;
  hr = HResultFromBody([&] {
    CFinisherPageRewriter rewriter(writeStream, settings);
    HRESULT result = ParseFixedPage(page, &rewriter);
    // The last markup is written here, where its failure can be reported.
    const HRESULT flushed = rewriter.Flush();
    return FAILED(result) ? result : flushed;
  });
  // Closed after the rewriter is gone, also after a failure.
  writeStream->Close();
  return hr;
}
