// The layout filter's hooks: each runs the layout passes in a fixed order.
#include "layout_filter.h"


#include <oleauto.h>

#include <fw/exception.h>

#include "layout_passes.h"
#include "layout_warnings.h"
#include "level_settings.h"

namespace {

template <class Value>
bool FitsInt(Value value) {
  return value >= static_cast<Value>(0) ? static_cast<unsigned long long>(value) <= 0x7FFFFFFFull
                                        : static_cast<long long>(value) >= -0x7FFFFFFFll - 1;
}

// Makes `part` the one the engine holds for its level in place of the one
// held before, and drops the ticket read for the level before; E_POINTER,
// with nothing held, for a null part.
template <class Part>
HRESULT HoldPart(CLayoutEngine& engine, Part*& held, Part* part) {
  if (held != nullptr) {
    held->Release();
    held = nullptr;
  }
  if (part == nullptr) return E_POINTER;
  part->AddRef();
  held = part;
  engine.SetTicket(nullptr);
  return S_OK;
}

}  // namespace

bool ReadLandscapeRotation(const VARIANT& value, int* degrees) {
  long long number = 0;
  switch (value.vt) {
    case VT_I1: number = value.cVal; break;
    case VT_UI1: number = value.bVal; break;
    case VT_I2: number = value.iVal; break;
    case VT_UI2: number = value.uiVal; break;
    case VT_I4: number = value.lVal; break;
    case VT_UI4: number = value.ulVal; break;
    case VT_INT: number = value.intVal; break;
    case VT_UINT: number = value.uintVal; break;
    case VT_I8: number = value.llVal; break;
    case VT_UI8:
      if (!FitsInt(value.ullVal)) return false;
      number = static_cast<long long>(value.ullVal);
      break;
    default:
      return false;
  }
  if (!FitsInt(number)) return false;
  *degrees = static_cast<int>(number);
  return true;
}

// The engine goes by the page tickets' bytes wherever its reads and sheet
// edits are kept, so a page ticket is parsed only when it is read afresh.
CLayoutFilter::CLayoutFilter() : engine(&ticketManager, keywordsNamespace) { ticketManager.DeferPageTicketParse(true); }

CLayoutFilter::~CLayoutFilter() = default;

HRESULT CLayoutFilter::StartProcessing() {
  const HRESULT hr = CXpsStreamingFilter::StartProcessing();
  if (propertyBag != nullptr) {
    VARIANT value;
    VariantInit(&value);
    if (propertyBag->GetProperty(u"LandscapeRotation", &value) == S_OK) {
      int degrees = engine.landscapeRotation;
      if (ReadLandscapeRotation(value, &degrees)) {
        engine.landscapeRotation = degrees;
      } else {
        WarnBagValueNotANumber(layout::kWarnLandscapeRotation, u"LandscapeRotation", value);
      }
    }
    VariantClear(&value);
  }
  return hr;
}

HRESULT CLayoutFilter::FlushSheet() {
  CComposerVisitor composer(consumer, keywordsNamespace, &sheetParts);
  return FlushOpenSheet(composer, engine);
}

HRESULT CLayoutFilter::ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) {
  return HResultFromBody([&]() -> HRESULT {
    // A sheet left open by the previous sequence is sent before anything of
    // this one, so its pages are neither lost nor mixed with this job's.
    HRESULT hr = FlushSheet();
    if (FAILED(hr)) return hr;
    engine.Reset();
    hr = HoldPart(engine, engine.sequence, sequence);
    if (FAILED(hr)) return hr;
    hr = ticketManager.UpdateSequenceTicket(sequence);
    if (FAILED(hr)) return hr;
    IXMLDOMDocument2* ticket = nullptr;
    hr = ticketManager.GetTicket(CPrintTicketManager::kSequenceLevel, &ticket);
    if (FAILED(hr)) return hr;
    engine.SetTicket(ticket);
    CSettingsApplierVisitor applier(consumer, keywordsNamespace, CSettingsApplierVisitor::kSequence);
    hr = ApplyLevelSettings(applier, engine);
    if (FAILED(hr)) return hr;
    CSequenceSenderVisitor sender(consumer);
    return SendSequence(sender, engine);
  });
}

HRESULT CLayoutFilter::ProcessFixedDocument(IFixedDocument* document) {
  return HResultFromBody([&]() -> HRESULT {
    HRESULT hr = HoldPart(engine, engine.document, document);
    if (FAILED(hr)) return hr;
    hr = ticketManager.UpdateDocumentTicket(document);
    if (FAILED(hr)) return hr;
    // Settings the job ticket already gave are not read again.
    if (!engine.documentElement.IsValid() || !engine.pageElement.IsValid()) {
      IXMLDOMDocument2* ticket = nullptr;
      hr = ticketManager.GetTicket(CPrintTicketManager::kDocumentLevel, &ticket);
      if (FAILED(hr)) return hr;
      engine.SetTicket(ticket);
    }
    CSettingsApplierVisitor applier(consumer, keywordsNamespace, CSettingsApplierVisitor::kDocument);
    hr = ApplyLevelSettings(applier, engine);
    if (FAILED(hr)) return hr;
    CDocumentSenderVisitor sender(consumer);
    return SendDocument(sender, engine);
  });
}

HRESULT CLayoutFilter::ProcessFixedPage(IFixedPage* page) {
  if (consumer == nullptr) return E_PENDING;
  return HResultFromBody([&]() -> HRESULT {
    HRESULT hr = engine.BindPage(page);
    if (FAILED(hr)) return hr;
    engine.pageNumber = pagesInJob;
    CSettingsApplierVisitor applier(consumer, keywordsNamespace, CSettingsApplierVisitor::kPage);
    hr = ApplyLevelSettings(applier, engine);
    if (FAILED(hr)) return hr;
    CPageSetupVisitor setup;
    hr = SetUpPage(setup, engine);
    if (FAILED(hr)) return hr;
    CTransformVisitor transform;
    hr = ComputeEntryTransforms(transform, engine);
    if (FAILED(hr)) return hr;
    CComposerVisitor composer(consumer, keywordsNamespace, &sheetParts);
    return ComposeSheets(composer, engine);
  });
}

HRESULT CLayoutFilter::FinishProcessing() {
  return HResultFromBody([&]() -> HRESULT {
    return FlushSheet();
  });
}
