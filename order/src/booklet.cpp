// Booklet ordering: pad pages and the order in which a booklet's pages are
// sent.
#include <fw/binding.h>
#include <fw/exception.h>
#include <fw/print_ticket_part.h>
#include <fw/stream_adapters.h>
#include <fw/strings.h>

#include <objbase.h>

#include "order_filter.h"
#include "pad_page_writer.h"

namespace {

// The buffer index sent at each output position of an n-page booklet, n a
// multiple of four. Positions 2k and 2k+1 pair the k-th page from the front
// with the k-th from the back: "Booklet" sends the one from the back first
// when k is even and the one from the front first when k is odd;
// "BookletReverseFlip" the other way round.
std::vector<size_t> BookletPositions(size_t n, LONG bindingKind) {
  std::vector<size_t> positions(n);
  for (size_t k = 0; k < n / 2; ++k) {
    const size_t outer = n - 1 - k;
    const size_t a = k % 2 == 0 ? outer : k;
    const size_t b = k % 2 == 0 ? k : outer;
    const bool reverseFlip = bindingKind == CBindingInfo::kBookletReverseFlip;
    positions[2 * k] = reverseFlip ? b : a;
    positions[2 * k + 1] = reverseFlip ? a : b;
  }
  return positions;
}

}  // namespace

HRESULT COrderFilter::MakePadPages(size_t count, std::vector<CComPtr<IFixedPage>>* pads) {
  IFixedPage* first = bufferedPages.front();
  // The pads take the first page's effective ticket at this moment.
  HRESULT hr = ticketManager.UpdatePageTicket(first);
  if (FAILED(hr)) return hr;
  IXMLDOMDocument2* ticket = nullptr;  // lent by the manager
  hr = ticketManager.GetTicket(CPrintTicketManager::kPageLevel, &ticket);
  if (FAILED(hr)) return hr;

  for (size_t i = 0; i < count; ++i) {
    CComPtr<IFixedPage> pad;
    hr = CreatePadPage(&pad, first);
    if (FAILED(hr)) return hr;
    CComPtr<IPartPrintTicket> padTicket;
    hr = CreatePrintTicketPart(consumer, ticket, kTicketTagOrder, &padTicket, &ticketPartNames);
    if (FAILED(hr)) return hr;
    hr = pad->SetPrintTicket(padTicket);
    if (FAILED(hr)) return hr;
    pads->push_back(pad);
  }
  return S_OK;
}

HRESULT COrderFilter::FlushBookletPages() {
  if (consumer == nullptr) return E_PENDING;
  if (bufferedPages.empty() || bookletMode == 0) return S_OK;

  return HResultFromBody([&]() -> HRESULT {
    const size_t held = bufferedPages.size();
    const size_t padCount = (4 - held % 4) % 4;

    // Every pad is made before anything is sent: a booklet with a missing
    // pad would leave a page without a position. On failure the held pages
    // stay for the destructor and the pads made so far are dropped.
    std::vector<CComPtr<IFixedPage>> pages;
    try {
      pages.reserve(held + padCount);
      pages.assign(bufferedPages.begin(), bufferedPages.end());
    } catch (const std::bad_alloc&) {
      return E_FAIL;
    }
    if (padCount > 0) {
      std::vector<CComPtr<IFixedPage>> pads;
      const HRESULT hr = MakePadPages(padCount, &pads);
      if (FAILED(hr)) return hr;
      pages.insert(pages.end(), pads.begin(), pads.end());
    }
    std::vector<size_t> positions;
    try {
      positions = BookletPositions(pages.size(), bindingKind);
    } catch (const std::bad_alloc&) {
      return E_FAIL;
    }

    // A single page printed by hand on both sides needs only its first
    // sheet side and the blank one beside it.
    size_t sendCount = pages.size();
    if (held == 1 && duplexMode == CDuplexInfo::kModeManual) sendCount = 2;

    HRESULT hr = S_OK;
    for (size_t position = 0; position < sendCount; ++position) {
      hr = consumer->SendFixedPage(pages[positions[position]]);
      if (FAILED(hr)) break;
    }
    ReleaseBufferedPages();
    return hr;
  });
}

HRESULT COrderFilter::CreatePadPage(IFixedPage** newPage, IFixedPage* sourcePage) {
  if (newPage == nullptr) return E_POINTER;
  *newPage = nullptr;
  if (consumer == nullptr) return E_PENDING;
  if (sourcePage == nullptr) return E_POINTER;

  return HResultFromBody([&]() -> HRESULT {
    CHeapWideString name;
    name.Format(u"/Pad_page_%u_%u.xaml", static_cast<unsigned>(GetTickCount()), static_cast<unsigned>(crt_rand()));

    CComPtr<IFixedPage> page;
    CComPtr<IPrintWriteStream> writeStream;
    HRESULT hr = consumer->GetNewEmptyPart(name.GetText(), IID_IFixedPage, reinterpret_cast<void**>(&page),
                                           &writeStream);
    if (FAILED(hr)) return hr;
    if (page == nullptr || writeStream == nullptr) return E_FAIL;

    {
      CPadPageWriter writer(writeStream);
      hr = ParseFixedPage(sourcePage, &writer);
      // The reader has let go of the writer; its last flush reaches the
      // stream before the stream is closed.
      const HRESULT flushed = writer.Flush();
      if (SUCCEEDED(hr)) hr = flushed;
    }
    writeStream->Close();
    if (FAILED(hr)) return hr;

    *newPage = page.Detach();
    return hr;
  });
}
