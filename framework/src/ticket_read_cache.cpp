// Ticket bytes for the read caches.
#include "fw/ticket_read_cache.h"

#include <atlcomcli.h>
#include <objbase.h>

HRESULT SerializeTicket(IXMLDOMDocument2* ticket, std::string* bytes) {
  if (ticket == nullptr || bytes == nullptr) return E_POINTER;
  bytes->clear();
  CComPtr<IStream> stream;
  HRESULT hr = ticket->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
  if (FAILED(hr)) return hr;
  if (stream == nullptr) return E_FAIL;
  LARGE_INTEGER start{};
  hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  char buffer[4096];
  for (;;) {
    ULONG read = 0;
    hr = stream->Read(buffer, sizeof buffer, &read);
    if (FAILED(hr)) return hr;
    bytes->append(buffer, read);
    if (read == 0 || hr == S_FALSE) return S_OK;
  }
}

HRESULT LoadTicketBytes(IXMLDOMDocument2* ticket, const std::string& bytes) {
  if (ticket == nullptr) return E_POINTER;
  if (bytes.size() > 0x7fffffffu) return E_OUTOFMEMORY;
  CComPtr<IStream> stream;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
  if (FAILED(hr)) return hr;
  ULONG written = 0;
  hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  if (FAILED(hr)) return hr;
  if (written != bytes.size()) return E_FAIL;
  LARGE_INTEGER start{};
  hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_UNKNOWN;
  source.punkVal = stream;  // borrowed: not cleared
  VARIANT_BOOL loaded = VARIANT_FALSE;
  hr = ticket->load(source, &loaded);
  if (FAILED(hr)) return hr;
  return loaded == VARIANT_TRUE ? S_OK : E_FAIL;
}
