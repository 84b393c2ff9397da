#include "fw/streaming_filter.h"

#include "fw/exception.h"

CGdiplusSession::~CGdiplusSession() { Shutdown(); }

Gdiplus::Status CGdiplusSession::Startup() {
  Shutdown();
  Gdiplus::GdiplusStartupInput input;
  input.GdiplusVersion = 1;
  input.DebugEventCallback = nullptr;
  input.SuppressBackgroundThread = FALSE;
  input.SuppressExternalCodecs = FALSE;
  ULONG_PTR started = 0;
  status = Gdiplus::GdiplusStartup(&started, &input, nullptr);
  token = status == Gdiplus::Ok ? started : 0;
  return status;
}

void CGdiplusSession::Shutdown() {
  if (IsStarted()) Gdiplus::GdiplusShutdown(token);
  token = 0;
  status = Gdiplus::GdiplusNotInitialized;
}

CXpsStreamingFilter::CXpsStreamingFilter() {
  processParts = gdiplus.Startup() == Gdiplus::Ok ? TRUE : FALSE;
}

CXpsStreamingFilter::~CXpsStreamingFilter() {
  gdiplus.Shutdown();
  resourceParts.Clear();
  consumer.Release();
  provider.Release();
}

HRESULT CXpsStreamingFilter::ProcessFixedPage(IFixedPage* page) {
  if (page == nullptr) return E_POINTER;
  if (consumer == nullptr) return E_PENDING;
  return consumer->SendFixedPage(page);
}

HRESULT CXpsStreamingFilter::ProcessFixedDocument(IFixedDocument* document) {
  if (document == nullptr) return E_POINTER;
  if (consumer == nullptr) return E_PENDING;
  const HRESULT hr = ticketManager.UpdateDocumentTicket(document);
  if (FAILED(hr)) return hr;
  return consumer->SendFixedDocument(document);
}

HRESULT CXpsStreamingFilter::ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) {
  if (sequence == nullptr) return E_POINTER;
  if (consumer == nullptr) return E_PENDING;
  const HRESULT hr = ticketManager.UpdateSequenceTicket(sequence);
  if (FAILED(hr)) return hr;
  return consumer->SendFixedDocumentSequence(sequence);
}

HRESULT CXpsStreamingFilter::ProcessXpsDocument(IXpsDocument* document) {
  if (document == nullptr) return E_POINTER;
  if (consumer == nullptr) return E_PENDING;
  return consumer->SendXpsDocument(document);
}

HRESULT CXpsStreamingFilter::FinishProcessing() { return S_OK; }

HRESULT CXpsStreamingFilter::StartProcessing() {
  provider.Release();
  consumer.Release();
  if (communicator == nullptr) return E_PENDING;

  // The communicator hands out the reader and writer as IUnknown-compatible
  // pointers; only the interfaces queried from them are kept and used.
  CComPtr<IUnknown> reader;
  CComPtr<IUnknown> writer;
  HRESULT hr = communicator->RequestReader(reinterpret_cast<void**>(&reader));
  if (SUCCEEDED(hr)) hr = communicator->RequestWriter(reinterpret_cast<void**>(&writer));
  if (FAILED(hr)) return hr;

  CComPtr<IXpsDocumentProvider> queriedProvider;
  CComPtr<IXpsDocumentConsumer> queriedConsumer;
  if (FAILED(reader.QueryInterface(&queriedProvider)) || queriedProvider == nullptr ||
      FAILED(writer.QueryInterface(&queriedConsumer)) || queriedConsumer == nullptr) {
    if (managerControl != nullptr) managerControl->RequestShutdown(E_FAIL, nullptr);
    return E_FAIL;
  }
  provider = std::move(queriedProvider);
  consumer = std::move(queriedConsumer);
  return S_OK;
}

HRESULT CXpsStreamingFilter::StartOperation() {
  pagesInDocument = 0;
  documentCount = 0;
  pagesInJob = 0;

  const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HRESULT result = apartment;
  if (SUCCEEDED(result)) result = HResultFromBody([this] { return StartProcessing(); });
  if (SUCCEEDED(result)) result = HResultFromBody([this] { return InitializePrintTicketManager(); });
  if (SUCCEEDED(result)) result = RunPartLoop();

  // A failure after the filter was shut down is not reported.
  if (FAILED(result)) {
    if (IsFinished()) {
      result = S_OK;
    } else if (managerControl != nullptr) {
      managerControl->RequestShutdown(result, nullptr);
    }
  }
  if (SUCCEEDED(apartment)) CoUninitialize();
  SendFilterFinishedOnce();
  return result;
}

HRESULT CXpsStreamingFilter::RunPartLoop() {
  // A subclass's StartProcessing may have left the reader or writer
  // unconnected; there is nothing to read from or close then.
  if (provider == nullptr || consumer == nullptr) return E_PENDING;

  HRESULT result = S_OK;
  for (;;) {
    CComPtr<IUnknown> part;
    result = provider->GetXpsPart(&part);
    if (FAILED(result)) break;
    // The end of the job, or a shutdown: a part just taken goes unhandled.
    if (part == nullptr || IsFinished()) {
      result = HResultFromBody([this] { return FinishProcessing(); });
      break;
    }
    result = DispatchPart(part);
    if (FAILED(result)) break;
  }
  consumer->CloseSender();
  return result;
}

HRESULT CXpsStreamingFilter::DispatchPart(IUnknown* part) {
  CComPtr<IUnknown> unknown(part);
  CComPtr<IXpsDocument> xpsDocument;
  if (SUCCEEDED(unknown.QueryInterface(&xpsDocument)) && xpsDocument != nullptr) {
    if (!processParts) return consumer->SendXpsDocument(xpsDocument);
    return HResultFromBody([&] { return ProcessXpsDocument(xpsDocument); });
  }
  CComPtr<IFixedDocumentSequence> sequence;
  if (SUCCEEDED(unknown.QueryInterface(&sequence)) && sequence != nullptr) {
    if (!processParts) return consumer->SendFixedDocumentSequence(sequence);
    return HResultFromBody([&] { return ProcessFixedDocumentSequence(sequence); });
  }
  CComPtr<IFixedDocument> document;
  if (SUCCEEDED(unknown.QueryInterface(&document)) && document != nullptr) {
    pagesInDocument = 0;
    ++documentCount;
    if (!processParts) return consumer->SendFixedDocument(document);
    return HResultFromBody([&] { return ProcessFixedDocument(document); });
  }
  CComPtr<IFixedPage> page;
  if (SUCCEEDED(unknown.QueryInterface(&page)) && page != nullptr) {
    ++pagesInDocument;
    ++pagesInJob;
    if (!processParts) return consumer->SendFixedPage(page);
    return HResultFromBody([&] { return ProcessFixedPage(page); });
  }
  return consumer->SendXpsUnknown(part);
}
