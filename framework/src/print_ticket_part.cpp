// New print-ticket parts from ticket documents.
#include "fw/print_ticket_part.h"

#include <atlcomcli.h>
#include <msvcrt.h>

#include "fw/exception.h"
#include "fw/markup_writer.h"
#include "fw/strings.h"

namespace {

constexpr ULONG kCopyBytes = 0x10000;

// Copies the whole ticket stream into the part's write stream.
HRESULT CopyStream(IStream* ticketStream, IPrintWriteStream* partStream) {
  BYTE* buffer = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, kCopyBytes));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  HRESULT result = S_OK;
  for (;;) {
    ULONG read = 0;
    result = ticketStream->Read(buffer, kCopyBytes, &read);
    if (FAILED(result)) break;
    if (read > kCopyBytes) read = kCopyBytes;
    if (read == 0) break;  // the end: this read's success code is the result
    result = WriteBytesInChunks(partStream, buffer, read, nullptr);
    if (FAILED(result)) break;
  }
  HeapFree(GetProcessHeap(), 0, buffer);
  return result;
}

}  // namespace

bool CTicketPartNames::Take(DWORD tick, const WCHAR* name) {
  if (tick != tick_ || names_.size() > static_cast<std::size_t>(CRT_RAND_MAX)) {
    names_.clear();
    tick_ = tick;
  }
  return names_.emplace(name).second;
}

namespace {

// A new empty print-ticket part named from the tag, filled by `fill` from its
// write stream, which is closed after the fill whatever it gave.
template <class Fill>
HRESULT CreatePart(IXpsDocumentConsumer* consumer, const WCHAR* tag, IPartPrintTicket** part, CTicketPartNames* names,
                   Fill&& fill) noexcept {
  CComPtr<IPartPrintTicket> newPart;
  const HRESULT result = HResultFromBody([&]() -> HRESULT {
    CHeapWideString name;
    for (;;) {
      const DWORD tick = GetTickCount();
      name.Format(u"/PT_%ws_%u_%u.xml", tag, static_cast<unsigned>(tick), static_cast<unsigned>(crt_rand()));
      if (names == nullptr || names->Take(tick, name.GetText())) break;
    }
    CComPtr<IPrintWriteStream> partStream;
    HRESULT hr = consumer->GetNewEmptyPart(name.GetText(), IID_IPartPrintTicket, reinterpret_cast<void**>(&newPart),
                                           &partStream);
    if (FAILED(hr)) return hr;
    if (newPart == nullptr || partStream == nullptr) return E_FAIL;
    return fill(static_cast<IPrintWriteStream*>(partStream));
  });
  if (SUCCEEDED(result)) *part = newPart.Detach();
  return result;
}

}  // namespace

HRESULT CreatePrintTicketPart(IXpsDocumentConsumer* consumer, IXMLDOMDocument2* ticket, const WCHAR* tag,
                              IPartPrintTicket** part, CTicketPartNames* names) noexcept {
  if (part != nullptr) *part = nullptr;
  if (ticket == nullptr || tag == nullptr || part == nullptr) return E_POINTER;
  if (consumer == nullptr) return E_PENDING;
  CComPtr<IStream> ticketStream;
  const HRESULT queried = ticket->QueryInterface(IID_IStream, reinterpret_cast<void**>(&ticketStream));
  if (FAILED(queried)) return queried;
  return CreatePart(consumer, tag, part, names, [&](IPrintWriteStream* partStream) -> HRESULT {
    LARGE_INTEGER start;
    start.QuadPart = 0;
    HRESULT hr = ticketStream->Seek(start, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;  // the write stream is released unclosed
    hr = CopyStream(ticketStream, partStream);
    partStream->Close();
    return hr;
  });
}

HRESULT CreatePrintTicketPartFromBytes(IXpsDocumentConsumer* consumer, const std::string& bytes, const WCHAR* tag,
                                       IPartPrintTicket** part, CTicketPartNames* names) noexcept {
  if (part != nullptr) *part = nullptr;
  if (tag == nullptr || part == nullptr) return E_POINTER;
  if (consumer == nullptr) return E_PENDING;
  return CreatePart(consumer, tag, part, names, [&](IPrintWriteStream* partStream) -> HRESULT {
    const HRESULT hr = WriteBytesInChunks(partStream, bytes.data(), bytes.size(), nullptr);
    partStream->Close();
    return hr;
  });
}
