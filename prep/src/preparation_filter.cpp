#include "preparation_filter.h"

#include <atlcomcli.h>
#include <msxml6.h>
#include <objbase.h>

#include <memory>

#include <fw/exception.h>
#include <fw/module.h>
#include <fw/print_ticket_part.h>
#include <fw/stream_adapters.h>

#include "header_footer.h"
#include "prep_warnings.h"
#include "preparation_page_rewriter.h"
#include "preparation_settings.h"

namespace {

// A copy of a ticket document, loaded from the start of its serialisation.
HRESULT CopyTicket(IXMLDOMDocument2* ticket, IXMLDOMDocument2** copy) {
  *copy = nullptr;
  CComPtr<IStream> serialised;
  HRESULT hr = ticket->QueryInterface(IID_IStream, reinterpret_cast<void**>(&serialised));
  if (FAILED(hr)) return hr;
  LARGE_INTEGER start{};
  hr = serialised->Seek(start, STREAM_SEEK_SET, nullptr);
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
  if (FAILED(hr)) return hr;
  if (loaded != VARIANT_TRUE) return E_FAIL;
  *copy = document.Detach();
  return S_OK;
}

}  // namespace

// A page's ticket is parsed only when a read needs it: pages whose ticket
// bytes were read before take their kept reads by those bytes.
CPreparationFilter::CPreparationFilter() { ticketManager.DeferPageTicketParse(true); }

CPreparationSettings* CPreparationFilter::NewSettings() {
  BSTR uri = SysAllocString(keywordsNamespace);
  if (uri == nullptr) return nullptr;
  IPrintPipelinePropertyBag* bag = propertyBag;
  if (bag != nullptr) bag->AddRef();
  return new CPreparationSettings(&ticketManager, uri, bag, decorationMakers);
}

template <class Part>
void CPreparationFilter::AttachScalingTicket(int level, Part* part, const WCHAR* tag) noexcept {
  HResultFromBody([&]() -> HRESULT {
    IXMLDOMDocument2* levelTicket = nullptr;
    HRESULT hr = ticketManager.GetTicket(level, &levelTicket);
    if (FAILED(hr) || levelTicket == nullptr) return hr;
    // The manager's own ticket stays unchanged: documents and pages below
    // merge onto it and read the scaling themselves.
    CComPtr<IXMLDOMDocument2> copy;
    hr = CopyTicket(levelTicket, &copy);
    if (FAILED(hr)) return hr;
    std::unique_ptr<CPreparationSettings> settings(NewSettings());
    if (settings == nullptr) return E_OUTOFMEMORY;
    BOOL changed = FALSE;
    hr = settings->LoadScaling(copy, &changed);
    if (FAILED(hr) || !settings->NeedsRewrite() || !changed) return hr;
    CComPtr<IPartPrintTicket> ticketPart;
    hr = CreatePrintTicketPart(consumer, copy, tag, &ticketPart, &ticketPartNames);
    if (FAILED(hr)) return hr;
    part->SetPrintTicket(ticketPart);
    return S_OK;
  });
}

HRESULT CPreparationFilter::ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) {
  if (sequence == nullptr) return E_POINTER;
  if (consumer == nullptr) return E_PENDING;
  HRESULT hr = ticketManager.UpdateSequenceTicket(sequence);
  if (FAILED(hr)) return hr;
  if (ticketManager.SequenceHasOwnTicket()) {
    AttachScalingTicket(CPrintTicketManager::kSequenceLevel, sequence, kTicketTagScalingJob);
  }
  return consumer->SendFixedDocumentSequence(sequence);
}

HRESULT CPreparationFilter::ProcessFixedDocument(IFixedDocument* document) {
  if (document == nullptr) return E_POINTER;
  if (consumer == nullptr) return E_PENDING;
  HRESULT hr = ticketManager.UpdateDocumentTicket(document);
  if (FAILED(hr)) return hr;
  if (ticketManager.DocumentHasOwnTicket()) {
    AttachScalingTicket(CPrintTicketManager::kDocumentLevel, document, kTicketTagScalingDocument);
  }
  return consumer->SendFixedDocument(document);
}

HRESULT CPreparationFilter::ProcessFixedPage(IFixedPage* page) {
  if (page == nullptr) return E_POINTER;
  HRESULT hr = ticketManager.UpdatePageTicket(page);
  if (FAILED(hr)) return hr;
  IXMLDOMDocument2* ticket = nullptr;
  std::string ticketBytes;
  bool bytesKnown = false;
  hr = HResultFromBody([&] { return ticketManager.GetPageTicket(&ticket, &ticketBytes, &bytesKnown); });
  if (FAILED(hr)) return hr;
  if (consumer == nullptr) return E_POINTER;

  return HResultFromBody([&]() -> HRESULT {
    std::unique_ptr<CPreparationSettings> settings(NewSettings());
    if (settings == nullptr) return E_OUTOFMEMORY;
    readCache.Follow(ticketManager.ProviderGeneration());
    // The page level is read through the reads kept for its bytes, and its
    // writes are kept aside: only a page with a ticket of its own hands its
    // changed ticket on, and nothing else reads the level again.
    settings->UseReadCache(&readCache, true, bytesKnown ? &ticketBytes : nullptr);
    settings->UseDecorationCache(&decorationCache);
    BOOL changed = FALSE;
    hr = settings->Load(ticket, FALSE, pagesInJob, &changed);
    if (hr == HRESULT_ERROR_NOT_FOUND) return consumer->SendFixedPage(page);
    if (FAILED(hr)) return hr;
    if (!settings->NeedsRewrite()) return consumer->SendFixedPage(page);

    hr = settings->PrepareResources(consumer, page, &resourceParts);
    if (FAILED(hr)) return hr;
    hr = RewritePage(page, *settings);
    if (FAILED(hr)) return hr;
    if (changed && ticketManager.PageHasOwnTicket()) {
      CComPtr<IPartPrintTicket> ticketPart;
      const std::string* written = settings->DeferredTicket();
      hr = written != nullptr
               ? CreatePrintTicketPartFromBytes(consumer, *written, kTicketTagScaling, &ticketPart, &ticketPartNames)
               : CreatePrintTicketPart(consumer, ticket, kTicketTagScaling, &ticketPart, &ticketPartNames);
      if (FAILED(hr)) return hr;
      hr = page->SetPrintTicket(ticketPart);
      if (FAILED(hr)) return hr;
    }
    return consumer->SendFixedPage(page);
  });
}

HRESULT CPreparationFilter::RewritePage(IFixedPage* page, CPreparationSettings& settings) noexcept {
  CComPtr<IPrintWriteStream> writeStream;
  HRESULT hr = page->GetWriteStream(&writeStream);
  if (FAILED(hr)) return hr;
  if (writeStream == nullptr) return E_FAIL;
  hr = HResultFromBody([&] {
    CPreparationPageRewriter rewriter(writeStream, &settings);
    // The reader has let go of the rewriter when the parse returns.
    const HRESULT parsed = ParseFixedPage(page, &rewriter);
    // The last markup is written here, where its failure can be reported.
    const HRESULT flushed = rewriter.Flush();
    if (SUCCEEDED(parsed) && rewriter.ContentCut() && !pageCutSaid) {
      pageCutSaid = true;
      TraceWarning(prep::kWarnPageCut,
                   u"page %d does not fit on its output page: what lies beyond the media's edges is cut off, there "
                   u"and on any later page like it; PageScaling FitApplicationMediaSizeToPageMediaSize or "
                   u"FitApplicationMediaSizeToPageImageableSize fits pages to the media",
                   static_cast<int>(pagesInJob));
    }
    const auto* footer = dynamic_cast<const CHeaderFooter*>(settings.headerFooter.get());
    if (SUCCEEDED(parsed) && footer != nullptr && !footerCutSaid) {
      const CHeaderFooter::Overflow& overflow = footer->LineOverflow();
      if (overflow.start || overflow.end) {
        footerCutSaid = true;
        TraceWarning(prep::kWarnHeaderFooterCut,
                     u"page %d's header/footer is %.0f units (1/96 inch) wide, more than the %.0f it has across the "
                     u"page: its %s cut off, there and on any later page like it; a smaller FontSize or a shorter "
                     u"text fits",
                     static_cast<int>(pagesInJob), static_cast<double>(overflow.width),
                     static_cast<double>(overflow.room),
                     overflow.start && overflow.end ? u"two ends are" : overflow.start ? u"left end is" : u"right end is");
      }
    }
    if (SUCCEEDED(parsed) && rewriter.ContentBoxEmpty() && !emptyContentBoxSaid) {
      emptyContentBoxSaid = true;
      TraceWarning(prep::kWarnContentBoxEmpty,
                   u"page %d's ContentBox %s has no area: the page is clipped to it, so nothing of it is printed, "
                   u"its watermark and header/footer included, there and on any later page like it",
                   static_cast<int>(pagesInJob), rewriter.ContentBoxText().c_str());
    }
    return FAILED(parsed) ? parsed : flushed;
  });
  // Closed after the rewriter is gone, also after a failure.
  writeStream->Close();
  return hr;
}
