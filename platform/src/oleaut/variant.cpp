// VARIANT initialisation, clearing and copying for the value types the
// system passes through property bags and XML attributes. Arrays, records
// and by-reference values are not supported and fail with DISP_E_BADVARTYPE.
#include <oleauto.h>

namespace {

enum class Kind { Plain, String, Interface, Unsupported };

Kind KindOf(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_BOOL:
    case VT_R4:
    case VT_R8:
    case VT_ERROR:
      return Kind::Plain;
    case VT_BSTR:
      return Kind::String;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return Kind::Interface;
    default:
      return Kind::Unsupported;
  }
}

}  // namespace

void VariantInit(VARIANT* pvarg) {
  if (pvarg == nullptr) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
}

// Frees what the VARIANT owns (the BSTR, the interface reference) and leaves
// it VT_EMPTY. An unsupported type is left untouched: DISP_E_BADVARTYPE.
HRESULT VariantClear(VARIANT* pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  switch (KindOf(pvarg->vt)) {
    case Kind::Unsupported:
      return DISP_E_BADVARTYPE;
    case Kind::String:
      SysFreeString(pvarg->bstrVal);
      break;
    case Kind::Interface:
      if (pvarg->punkVal != nullptr) pvarg->punkVal->Release();
      break;
    case Kind::Plain:
      break;
  }
  pvarg->vt = VT_EMPTY;
  pvarg->llVal = 0;
  return S_OK;
}

// Clears the destination, then copies the source: a BSTR deeply (NULL stays
// NULL), an interface with a new reference. A source of an unsupported type
// fails with DISP_E_BADVARTYPE before the destination is touched; a failed
// BSTR copy leaves the destination VT_EMPTY and returns E_OUTOFMEMORY.
HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc) {
  if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  const Kind kind = KindOf(pvargSrc->vt);
  if (kind == Kind::Unsupported) return DISP_E_BADVARTYPE;
  const HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) return hr;
  switch (kind) {
    case Kind::String:
      if (pvargSrc->bstrVal != nullptr) {
        BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(pvargSrc->bstrVal),
                                          SysStringByteLen(pvargSrc->bstrVal));
        if (copy == nullptr) return E_OUTOFMEMORY;
        *pvargDest = *pvargSrc;
        pvargDest->bstrVal = copy;
        return S_OK;
      }
      break;
    case Kind::Interface:
      if (pvargSrc->punkVal != nullptr) pvargSrc->punkVal->AddRef();
      break;
    case Kind::Plain:
    case Kind::Unsupported:
      break;
  }
  *pvargDest = *pvargSrc;
  return S_OK;
}
