#include "msxml/xml_util.h"

#include <mutex>

namespace msxml {

HRESULT ReturnBstr(std::u16string_view text, BSTR* out) {
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT ReturnBstr(const xmlChar* utf8, BSTR* out) { return ReturnBstr(Utf8ToUtf16(utf8), out); }

HRESULT ReturnBstrVariant(std::u16string_view text, VARIANT* value) {
  BSTR copy = nullptr;
  HRESULT hr = ReturnBstr(text, &copy);
  if (FAILED(hr)) return hr;
  value->vt = VT_BSTR;
  value->bstrVal = copy;
  return S_OK;
}

std::u16string_view TrimXmlSpace(std::u16string_view text) {
  std::size_t first = 0;
  while (first < text.size() && IsXmlSpace(text[first])) ++first;
  std::size_t last = text.size();
  while (last > first && IsXmlSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

void EnsureLibxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

void IgnoreGenericError(void*, const char*, ...) {}
void IgnoreStructuredError(void*, xmlErrorPtr) {}

}  // namespace msxml
