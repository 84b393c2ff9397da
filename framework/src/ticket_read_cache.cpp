// Ticket bytes: a ticket document or stream to bytes and back, for the
// print-ticket manager and the read caches.
#include "fw/ticket_read_cache.h"

#include <atlcomcli.h>
#include <objbase.h>

HRESULT ReadSequentialStream(ISequentialStream* stream, std::string* bytes) {
  constexpr ULONG kChunk = 0x4000;
  char chunk[kChunk];
  bytes->clear();
  for (;;) {
    ULONG read = 0;
    const HRESULT hr = stream->Read(chunk, kChunk, &read);
    if (read > kChunk) read = kChunk;
    if (FAILED(hr)) return hr;
    bytes->append(chunk, read);
    if (bytes->size() > 0x7fffffffu) return E_OUTOFMEMORY;
    if (read == 0 || hr == S_FALSE) return S_OK;
  }
}

HRESULT ReadWholeStream(IStream* stream, std::string* bytes) {
  LARGE_INTEGER start{};
  const HRESULT hr = stream->Seek(start, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  return ReadSequentialStream(stream, bytes);
}

HRESULT StreamOnBytes(const std::string& bytes, IStream** stream) {
  *stream = nullptr;
  if (bytes.size() > 0x7fffffffu) return E_OUTOFMEMORY;
  CComPtr<IStream> made;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &made);
  if (FAILED(hr)) return hr;
  ULONG written = 0;
  hr = made->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  if (FAILED(hr)) return hr;
  if (written != bytes.size()) return E_FAIL;
  LARGE_INTEGER start{};
  hr = made->Seek(start, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  *stream = made.Detach();
  return S_OK;
}

HRESULT SerializeTicket(IXMLDOMDocument2* ticket, std::string* bytes) {
  if (ticket == nullptr || bytes == nullptr) return E_POINTER;
  bytes->clear();
  CComPtr<IStream> stream;
  HRESULT hr = ticket->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
  if (FAILED(hr)) return hr;
  if (stream == nullptr) return E_FAIL;
  return ReadWholeStream(stream, bytes);
}

HRESULT LoadTicketBytes(IXMLDOMDocument2* ticket, const std::string& bytes) {
  if (ticket == nullptr) return E_POINTER;
  CComPtr<IStream> stream;
  HRESULT hr = StreamOnBytes(bytes, &stream);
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
