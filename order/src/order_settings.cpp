// The order filter's settings: binding and duplex read from a ticket and
// resolved with the framework's booklet rules.
#include "order_settings.h"

#include <fw/exception.h>
#include <fw/print_schema.h>

#include <memory>

#include "order_filter.h"

HRESULT COrderSettings::Resolve() {
  BYTE duplexChanged = 0;
  BYTE bindingChanged = 0;
  const HRESULT hr = ReconcileBindingAndDuplex(&duplex_, &binding_, &duplexChanged, &bindingChanged);
  if (FAILED(hr)) return hr;
  if (binding_.IsBooklet()) bookletMode_ = 1;
  bindingKind_ = binding_.kind;
  duplexMode_ = duplex_.duplexMode;
  return S_OK;
}

HRESULT COrderFilter::ReadOrderSettings(IXMLDOMDocument2* ticket) {
  if (ticket == nullptr) return E_POINTER;
  return HResultFromBody([&]() -> HRESULT {
    CBindingInfo binding;
    binding.found = -1;
    binding.kind = CBindingInfo::kBindLeft;
    binding.gutter = 0;
    binding.gutterControl = 0;
    binding.unit = 0;
    binding.dependOnDuplex = 1;
    binding.optionControl = 1;
    binding.printingMethod = 0;  // "AllPagesAtOnce"
    binding.divideSheets = kDefaultSheetsPerSet;
    CDuplexInfo duplex;
    duplex.found = -1;
    duplex.kind = CDuplexInfo::kOneSided;
    duplex.duplexMode = CDuplexInfo::kModeNone;
    duplex.traySeparation = 0;
    duplex.modeSubData = CDuplexInfo::kModeNone;

    // Each reader works on a print-ticket document of its own over the DOM.
    auto bindingDocument = std::make_unique<CPrintTicketDocument>(keywordsNamespace, ticket);
    auto duplexDocument = std::make_unique<CPrintTicketDocument>(keywordsNamespace, ticket);
    HRESULT hr = ReadBindingGutter(*bindingDocument, &binding);
    if (FAILED(hr)) return hr;
    hr = ReadDuplex(*duplexDocument, &duplex);
    if (FAILED(hr)) return hr;

    COrderSettings settings(binding, duplex);
    hr = settings.Resolve();
    if (FAILED(hr)) return hr;

    bookletMode = settings.BookletMode();
    bindingKind = settings.BindingKind();
    divideIntoSets = binding.printingMethod == 1 ? 1 : 0;
    // A set needs at least one sheet: a value below 1 would divide by zero
    // or never end a set, so it is taken as the default.
    sheetsPerSet = binding.divideSheets >= 1 ? binding.divideSheets : kDefaultSheetsPerSet;
    duplexMode = settings.DuplexMode();
    return S_OK;
  });
}
