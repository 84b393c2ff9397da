#include "layout_engine.h"

#include <objbase.h>

#include "input_bins.h"

namespace {

template <class Interface>
void ReleaseAndClear(Interface*& pointer) {
  if (pointer != nullptr) {
    pointer->Release();
    pointer = nullptr;
  }
}

template <class Interface>
void Hold(Interface*& slot, Interface* value) {
  if (value != nullptr) value->AddRef();
  if (slot != nullptr) slot->Release();
  slot = value;
}

HRESULT SetBinIfInTable(CInputBinSettings* bins, int slot, int index) {
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(kInputBinCount)) return S_OK;
  return bins->SetBin(slot, index);
}

// Sets both slots; the first failure (a name that could not be copied) is
// returned, so that a sheet is not sent to a tray it was not meant for.
HRESULT SetBins(CInputBinSettings* bins, int firstIndex, int secondIndex) {
  if (bins == nullptr) return E_POINTER;
  const HRESULT hr = SetBinIfInTable(bins, 0, firstIndex);
  if (FAILED(hr)) return hr;
  return SetBinIfInTable(bins, 1, secondIndex);
}

}  // namespace

COutputSheet::COutputSheet(const COutputSheet& other)
    : page(other.page),
      writeStream(other.writeStream),
      sheetCanvasOpen(other.sheetCanvasOpen),
      borderLines(other.borderLines) {
  if (page != nullptr) page->AddRef();
  if (writeStream != nullptr) writeStream->AddRef();
}

COutputSheet& COutputSheet::operator=(const COutputSheet& other) {
  if (this != &other) {
    borderLines = other.borderLines;  // may throw; nothing changed yet
    Hold(page, other.page);
    Hold(writeStream, other.writeStream);
    sheetCanvasOpen = other.sheetCanvasOpen;
  }
  return *this;
}

COutputSheet::~COutputSheet() {
  ReleaseAndClear(page);
  ReleaseAndClear(writeStream);
}

CPageLayoutElement::CPageLayoutElement(const WCHAR* uri) : namespaceUri(uri) {}

void CPageLayoutElement::Reset() {
  binding = CBindingInfo();
  duplex = CDuplexInfo();
  gutterMedia = CMediaSizeInfo();
  mediaStale = 1;
  gutterMatrixStale = 1;
  sheetSidesSent = 0;
  bookletSideParity = 0;
}

CDocumentLayoutElement::CDocumentLayoutElement(const WCHAR* uri) : namespaceUri(uri) {}

void CDocumentLayoutElement::Reset() {
  cellIndex = 0;
  cellMatrix.Reset();
  nup = CNUpRecord();
  booklet = CNUpRecord();
  cells.clear();
  cellMatrixStale = 1;
  sheetStale = 1;
  rotateCell = 0;
  rotate180 = 0;
  pagePortrait = 1;
  sheetMedia = CMediaSizeInfo();
  sheetImageable = CImageableSizeInfo{};
  scale = 1.0f;
  documentSent = 0;
}

void CDocumentLayoutElement::GetSheetSetup(CMediaSizeInfo* media, CImageableSizeInfo* imageable,
                                           CMirrorInfo* mirror) const {
  if (media != nullptr) *media = sheetMedia;
  if (imageable != nullptr) *imageable = sheetImageable;
  if (mirror != nullptr) *mirror = sheetMirror;
}

CSequenceLayoutElement::CSequenceLayoutElement(const WCHAR* uri) : namespaceUri(uri) {}

void CSequenceLayoutElement::Reset() {
  poster = CPosterInfo();
  media = CMediaSizeInfo();
  tileMatrix.Reset();
  tileIndex = 0;
  tileMatrixStale = 1;
  columns = 1;
  rows = 1;
  posterScale = 1.0f;
  tiles.clear();
}

CLayoutEngine::CLayoutEngine(CPrintTicketManager* manager, const WCHAR* privateNamespaceUri)
    : ticketManager(manager),
      pageElement(privateNamespaceUri),
      documentElement(privateNamespaceUri),
      sequenceElement(privateNamespaceUri),
      divideTracker(privateNamespaceUri),
      namespaceUri(privateNamespaceUri) {}

CLayoutEngine::~CLayoutEngine() {
  for (CKnownTicketBytes& known : known_) known = CKnownTicketBytes();
  ReleaseAndClear(page);
  ReleaseAndClear(document);
  ReleaseAndClear(sequence);
  ReleaseAndClear(sheetTicket);
  ReleaseAndClear(ticket);
}

void CLayoutEngine::Reset() {
  ReleaseAndClear(ticket);
  ReleaseAndClear(sheetTicket);
  ForgetUnheld();
  ReleaseAndClear(sequence);
  ReleaseAndClear(document);
  ReleaseAndClear(page);
  pageElement.Reset();
  documentElement.Reset();
  sequenceElement.Reset();
  pendingEntries.clear();
  firstSheetSides = 0;
  firstSheetSidesDecided = 0;
  duplexTraySeparation = 0;
  separateTrayMode = 0;
  inputBinPrimed = 0;
}

void CLayoutEngine::CollectElements(std::vector<CLayoutElement*>& elements) {
  elements.push_back(&pageElement);
  elements.push_back(&documentElement);
  elements.push_back(&sequenceElement);
}

void CLayoutEngine::CollectValidElements(std::vector<CLayoutElement*>& elements) {
  for (CLayoutElement* element :
       {static_cast<CLayoutElement*>(&pageElement), static_cast<CLayoutElement*>(&documentElement),
        static_cast<CLayoutElement*>(&sequenceElement)}) {
    if (element->IsValid()) elements.push_back(element);
  }
}

void CLayoutEngine::SetTicket(IXMLDOMDocument2* newTicket) {
  Hold(ticket, newTicket);
  ForgetUnheld();
}

void CLayoutEngine::SetSheetTicket(IXMLDOMDocument2* newTicket) {
  Hold(sheetTicket, newTicket);
  ForgetUnheld();
}

CKnownTicketBytes* CLayoutEngine::KnownFor(IXMLDOMDocument2* held) {
  if (held == nullptr) return nullptr;
  for (CKnownTicketBytes& known : known_) {
    if (known.ticket == held) return &known;
  }
  return nullptr;
}

const std::string* CLayoutEngine::KnownTicketBytes(IXMLDOMDocument2* held) const {
  if (held == nullptr) return nullptr;
  for (const CKnownTicketBytes& known : known_) {
    if (known.ticket == held) return &known.bytes;
  }
  return nullptr;
}

bool CLayoutEngine::KnowTicketBytes(IXMLDOMDocument2* held, const std::string& bytes, bool pending) {
  if (held == nullptr || (held != ticket && held != sheetTicket)) return false;
  CKnownTicketBytes* slot = KnownFor(held);
  if (slot == nullptr) {
    for (CKnownTicketBytes& known : known_) {
      if (known.ticket == nullptr) {
        slot = &known;
        break;
      }
    }
  }
  if (slot == nullptr) return false;  // cannot happen: ForgetUnheld keeps a slot per held ticket
  if (slot->pending && !pending) return false;  // the pending edit must reach the document first
  try {
    slot->bytes = bytes;
  } catch (...) {
    // Nothing is known then; a caller with pending bytes loads them into
    // the document itself, which replaces an edit pending before.
    *slot = CKnownTicketBytes();
    return false;
  }
  slot->ticket = held;
  slot->pending = pending;
  return true;
}

HRESULT CLayoutEngine::SettleTicket(IXMLDOMDocument2* held) {
  CKnownTicketBytes* known = KnownFor(held);
  if (known == nullptr) return S_OK;
  if (known->pending) {
    const HRESULT hr = LoadTicketBytes(held, known->bytes);
    if (FAILED(hr)) return hr;
  }
  *known = CKnownTicketBytes();
  return S_OK;
}

ISAXXMLReader* CLayoutEngine::MarkupReader() {
  if (markupReader_ == nullptr) {
    CComPtr<ISAXXMLReader> reader;
    if (SUCCEEDED(CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, IID_ISAXXMLReader,
                                   reinterpret_cast<void**>(&reader)))) {
      markupReader_ = reader;
    }
  }
  return markupReader_;
}

void CLayoutEngine::ForgetUnheld() {
  for (CKnownTicketBytes& known : known_) {
    if (known.ticket != nullptr && known.ticket != ticket && known.ticket != sheetTicket) known = CKnownTicketBytes();
  }
}

// The ticket manager merges the page's own ticket onto the document level,
// or makes the page level a copy of it when the page has none (and keeps the
// page-has-own-ticket flag). The manager lends its DOM; the engine keeps a
// reference of its own, as it releases the ticket later.
HRESULT CLayoutEngine::BindPage(IFixedPage* fixedPage) {
  ReleaseAndClear(page);
  if (fixedPage == nullptr) return E_POINTER;
  Hold(page, fixedPage);
  SetTicket(nullptr);
  if (ticketManager == nullptr) return E_PENDING;
  HRESULT hr = ticketManager->UpdatePageTicket(fixedPage);
  if (FAILED(hr)) return hr;
  IXMLDOMDocument2* lent = nullptr;
  std::string bytes;
  bool known = false;
  hr = ticketManager->GetPageTicket(&lent, &bytes, &known);
  if (SUCCEEDED(hr)) {
    SetTicket(lent);
    if (known) KnowTicketBytes(lent, bytes, false);
  }
  return hr;
}

HRESULT CLayoutEngine::GetFirstSheetBins(CInputBinSettings* bins) const {
  return SetBins(bins, firstPageInputBin, secondInputBin);
}

HRESULT CLayoutEngine::GetOtherSheetBins(CInputBinSettings* bins) const {
  return SetBins(bins, currentInputBin, secondInputBin);
}
