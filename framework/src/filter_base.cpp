#include "fw/filter_base.h"

#include <limits>

#include "fw/exception.h"
#include "fw/module.h"

namespace {

std::atomic<LONG> liveFilterObjects{0};

// A VARIANT filled by GetProperty, cleared when it goes out of scope.
struct ScopedVariant {
  VARIANT value;
  ScopedVariant() { VariantInit(&value); }
  ~ScopedVariant() { VariantClear(&value); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
};

// The bag value's interface, when the value is VT_UNKNOWN and answers it.
template <class Interface>
HRESULT QueryUnknownValue(const VARIANT& value, Interface** out) {
  *out = nullptr;
  if (value.vt != VT_UNKNOWN || value.punkVal == nullptr) return DISP_E_TYPEMISMATCH;
  return value.punkVal->QueryInterface(InterfaceId<Interface>::value, reinterpret_cast<void**>(out));
}

}  // namespace

bool ReadInt32Value(const VARIANT& value, LONG* out) {
  long long v = 0;
  switch (value.vt) {
    case VT_I1: v = value.cVal; break;
    case VT_UI1: v = value.bVal; break;
    case VT_I2: v = value.iVal; break;
    case VT_UI2: v = value.uiVal; break;
    case VT_I4: v = value.lVal; break;
    case VT_INT: v = value.intVal; break;
    case VT_UI4: v = value.ulVal; break;
    case VT_UINT: v = value.uintVal; break;
    case VT_I8: v = value.llVal; break;
    case VT_UI8:
      if (value.ullVal > static_cast<ULONGLONG>(std::numeric_limits<LONG>::max())) return false;
      v = static_cast<long long>(value.ullVal);
      break;
    default: return false;
  }
  if (v < std::numeric_limits<LONG>::min() || v > std::numeric_limits<LONG>::max()) return false;
  *out = static_cast<LONG>(v);
  return true;
}

void WarnBagValueNotANumber(USHORT number, const WCHAR* key, const VARIANT& value) noexcept {
  if (key == nullptr) return;
  if (value.vt == VT_BSTR && value.bstrVal != nullptr) {
    TraceWarning(number, u"the property-bag value %s \"%s\" is not a whole number: the default is kept", key,
                 value.bstrVal);
  } else {
    TraceWarning(number,
                 u"the property-bag value %s (VARIANT type %u) is not a whole number that fits: the default is kept", key,
                 static_cast<unsigned>(value.vt));
  }
}

CPipelineFilterBase::CPipelineFilterBase() : CRefCountedInterface<IPrintPipelineFilter>(IID_IPrintPipelineFilter) {
  keywordsNamespace = SysAllocString(kPrivateKeywordsNamespace);
  if (keywordsNamespace == nullptr) throw CXDException(E_OUTOFMEMORY);
  liveFilterObjects.fetch_add(1);
}

CPipelineFilterBase::~CPipelineFilterBase() {
  SendFilterFinishedOnce();
  SysFreeString(printerName);
  printerName = nullptr;
  classFactory.Release();
  SysFreeString(keywordsNamespace);
  keywordsNamespace = nullptr;
  // ticketManager is destroyed after this body; the pipeline's objects are
  // released here in the order bag, control, communicator.
  propertyBag.Release();
  managerControl.Release();
  communicator.Release();
  liveFilterObjects.fetch_sub(1);
}

LONG CPipelineFilterBase::LiveObjectCount() { return liveFilterObjects.load(); }

void CPipelineFilterBase::SendFilterFinishedOnce() {
  if (managerControl == nullptr) return;
  if (finished.exchange(1) != 0) return;
  managerControl->FilterFinished();
}

HRESULT CPipelineFilterBase::InitializeFilter(IInterFilterCommunicator* pINegotiation,
                                              IPrintPipelinePropertyBag* pIPropertyBag,
                                              IPrintPipelineManagerControl* pIPipelineControl) {
  if (pINegotiation == nullptr || pIPropertyBag == nullptr || pIPipelineControl == nullptr) {
    if (managerControl != nullptr) managerControl->RequestShutdown(E_POINTER, nullptr);
    return E_POINTER;
  }
  managerControl = pIPipelineControl;
  communicator = pINegotiation;
  propertyBag = pIPropertyBag;

  // A value of the wrong type counts as not supplied, except the printer's
  // name, whose absence or wrong type is the result of this call.
  ScopedVariant factory;
  if (SUCCEEDED(propertyBag->GetProperty(u"PrintClassFactory", &factory.value))) {
    CComPtr<IPrintClassObjectFactory> queried;
    if (SUCCEEDED(QueryUnknownValue(factory.value, &queried))) classFactory = queried;
  }

  ScopedVariant name;
  HRESULT result = propertyBag->GetProperty(u"PrinterName", &name.value);
  if (SUCCEEDED(result)) {
    if (name.value.vt != VT_BSTR) {
      result = DISP_E_TYPEMISMATCH;
    } else {
      BSTR copy = SysAllocStringLen(name.value.bstrVal, SysStringLen(name.value.bstrVal));
      if (copy == nullptr) {
        result = E_OUTOFMEMORY;
      } else {
        SysFreeString(printerName);
        printerName = copy;
      }
    }
  }

  ScopedVariant id;
  if (SUCCEEDED(propertyBag->GetProperty(u"PrintJobId", &id.value))) {
    LONG value = 0;
    if (ReadInt32Value(id.value, &value)) {
      jobId = value;
    } else {
      WarnBagValueNotANumber(kWarnBagValue, u"PrintJobId", id.value);
    }
  }

  finished.store(0);
  return result;
}

HRESULT CPipelineFilterBase::ShutdownOperation() {
  SendFilterFinishedOnce();
  return S_OK;
}

HRESULT CPipelineFilterBase::InitializePrintTicketManager() {
  if (propertyBag == nullptr) return E_PENDING;
  ScopedVariant ticket;
  HRESULT hr = propertyBag->GetProperty(u"PerUserPrintTicket", &ticket.value);
  if (FAILED(hr)) return hr;
  ScopedVariant name;
  hr = propertyBag->GetProperty(u"PrinterName", &name.value);
  if (FAILED(hr)) return hr;
  if (name.value.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;

  CComPtr<IPrintReadStreamFactory> factory;
  hr = QueryUnknownValue(ticket.value, &factory);
  if (FAILED(hr)) return hr;
  CComPtr<IPrintReadStream> stream;
  hr = factory->GetStream(&stream);
  if (FAILED(hr)) return hr;
  return ticketManager.Initialize(stream, name.value.bstrVal);
}
