// CPrintTicketManager: ticket levels over the per-user default ticket,
// merged with the PrintTicket API.
#include "fw/print_ticket_manager.h"

#include <atlcomcli.h>

#include <string>
#include <utility>
#include <vector>

#include "bare_keywords.h"
#include "fw/exception.h"
#include "fw/filter_base.h"
#include "fw/mirror_poster.h"
#include "fw/module.h"
#include "fw/print_schema.h"
#include "fw/stream_adapters.h"
#include "fw/ticket_read_cache.h"

namespace {

HRESULT NewTicketDocument(IXMLDOMDocument2** document) {
  return CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                          reinterpret_cast<void**>(document));
}

HRESULT Rewind(IStream* stream) {
  LARGE_INTEGER zero{};
  return stream->Seek(zero, STREAM_SEEK_SET, nullptr);
}

// Loads the document from a stream held in a VT_UNKNOWN variant; a load
// that does not report success is E_FAIL.
HRESULT LoadFrom(IXMLDOMDocument2* document, IUnknown* source) {
  VARIANT input;
  VariantInit(&input);
  input.vt = VT_UNKNOWN;
  input.punkVal = source;  // borrowed: not cleared
  VARIANT_BOOL loaded = VARIANT_FALSE;
  const HRESULT hr = document->load(input, &loaded);
  if (FAILED(hr)) return hr;
  return loaded == VARIANT_TRUE ? S_OK : E_FAIL;
}

void ReleaseDocument(IXMLDOMDocument2** document) {
  if (*document != nullptr) {
    (*document)->Release();
    *document = nullptr;
  }
}

// Replaces a level's document, taking over the reference of the new one.
void ReplaceDocument(IXMLDOMDocument2** slot, IXMLDOMDocument2* document) {
  ReleaseDocument(slot);
  *slot = document;
}

}  // namespace

CPrintTicketManager::~CPrintTicketManager() {
  CloseProvider();
  ReleaseDocument(&pageTicket);
  ReleaseDocument(&documentTicket);
  ReleaseDocument(&sequenceTicket);
  ReleaseDocument(&jobTicket);
}

void CPrintTicketManager::CloseProvider() {
  if (ptProvider != nullptr) {
    PTCloseProvider(ptProvider);
    ptProvider = nullptr;
  }
}

HRESULT CPrintTicketManager::Initialize(IPrintReadStream* perUserTicket, BSTR printerName) {
  CloseProvider();
  ++providerGeneration;
  mergeCache.clear();
  partMergeCache.clear();
  bareKeywordWarnings.clear();
  if (perUserTicket == nullptr) return E_POINTER;
  if (SysStringLen(printerName) == 0) return E_INVALIDARG;
  HRESULT hr = PTOpenProvider(printerName, 1, &ptProvider);
  if (FAILED(hr)) {
    ptProvider = nullptr;
    return hr;
  }
  CComPtr<IStream> adapter;
  hr = CReadStreamAdapter::Create(perUserTicket, &adapter);
  if (FAILED(hr)) return hr;
  return LoadJobTicket(adapter);
}

HRESULT CPrintTicketManager::LoadJobTicket(IStream* stream) {
  documentBytesKnown = false;
  pageBytesKnown = false;
  ReleaseDocument(&pageTicket);
  ReleaseDocument(&documentTicket);
  ReleaseDocument(&sequenceTicket);
  ReleaseDocument(&jobTicket);
  if (stream == nullptr) return E_POINTER;
  const HRESULT hr = LoadTicketFromStream(stream, &jobTicket);
  if (SUCCEEDED(hr)) {
    HResultFromBody([&] {
      CPrintTicketDocument ticket(kPrivateKeywordsNamespace, jobTicket);
      return RemoveNUpFeatures(ticket);
    });
  }
  return hr;
}

HRESULT CPrintTicketManager::LoadTicketFromStream(IStream* stream, IXMLDOMDocument2** document) {
  if (document != nullptr) *document = nullptr;
  if (stream == nullptr || document == nullptr) return E_POINTER;
  CComPtr<IXMLDOMDocument2> loaded;
  HRESULT hr = NewTicketDocument(&loaded);
  if (FAILED(hr)) return hr;
  hr = Rewind(stream);
  if (FAILED(hr)) return hr;
  hr = LoadFrom(loaded, stream);
  if (FAILED(hr)) return hr;
  *document = loaded.Detach();
  return S_OK;
}

HRESULT CPrintTicketManager::CloneTicket(IXMLDOMDocument2* source, IXMLDOMDocument2** document) {
  if (document != nullptr) *document = nullptr;
  if (source == nullptr || document == nullptr) return E_POINTER;
  CComPtr<IStream> stream;
  const HRESULT hr = source->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
  if (FAILED(hr)) return hr;
  return LoadTicketFromStream(stream, document);
}

template <class Part>
HRESULT CPrintTicketManager::UpdateLevel(int level, Part* part, BOOL* hasOwnTicket) {
  if (part == nullptr) return E_POINTER;
  CComPtr<IPartPrintTicket> ticket;
  HRESULT hr = part->GetPrintTicket(&ticket);
  if (SUCCEEDED(hr)) {
    hr = MergePartTicket(level, ticket);
    *hasOwnTicket = TRUE;  // also when the merge fails
    return hr;
  }
  if (hr == HRESULT_ERROR_NOT_FOUND) {
    ReleaseLevels(level);
    hr = EnsureLevels(level);
    *hasOwnTicket = FALSE;
    return hr;
  }
  return hr;
}

HRESULT CPrintTicketManager::UpdateSequenceTicket(IFixedDocumentSequence* sequence) {
  return UpdateLevel(kSequenceLevel, sequence, &sequenceHasOwnTicket);
}

HRESULT CPrintTicketManager::UpdateDocumentTicket(IFixedDocument* document) {
  return UpdateLevel(kDocumentLevel, document, &documentHasOwnTicket);
}

HRESULT CPrintTicketManager::UpdatePageTicket(IFixedPage* page) {
  return UpdateLevel(kPageLevel, page, &pageHasOwnTicket);
}

HRESULT CPrintTicketManager::MergePartTicket(int level, IPartPrintTicket* ticket) {
  if (ticket == nullptr) return E_POINTER;
  CComPtr<IXMLDOMDocument2> delta;
  HRESULT hr = NewTicketDocument(&delta);
  if (FAILED(hr)) return hr;
  CComPtr<IPrintReadStream> stream;
  hr = ticket->GetStream(&stream);
  if (FAILED(hr)) return hr;
  CComPtr<ISequentialStream> adapter;
  hr = CSequentialReadStream::Create(stream, &adapter);
  if (FAILED(hr)) return hr;
  // The part's bytes, read as the document's load reads them.
  std::string bytes;
  hr = HResultFromBody([&] { return ReadSequentialStream(adapter, &bytes); });
  if (FAILED(hr)) return hr;

  // A part ticket with the same bytes merged onto a parent with the same
  // bytes shortly before gives the same level: it is neither loaded nor
  // merged again.
  IXMLDOMDocument2* const parent = ParentLevel(level);
  std::string parentBytes;
  bool keyed = false;
  if (parent != nullptr && ptProvider != nullptr) {
    if (level == kPageLevel) {
      keyed = KnowDocumentBytes() && HResultFromBody([&] {
                parentBytes = documentBytes;
                return S_OK;
              }) == S_OK;
    } else {
      keyed = HResultFromBody([&] { return SerializeTicket(parent, &parentBytes); }) == S_OK;
    }
  }
  if (keyed) {
    for (auto it = partMergeCache.begin(); it != partMergeCache.end(); ++it) {
      if (it->delta != bytes || it->parent != parentBytes) continue;
      if (it != partMergeCache.begin()) partMergeCache.splice(partMergeCache.begin(), partMergeCache, it);
      IXMLDOMDocument2* merged = nullptr;
      hr = level == kPageLevel ? PageTicketFromBytes(partMergeCache.front().merged, &merged)
                               : LoadTicketFromBytes(partMergeCache.front().merged, &merged);
      if (SUCCEEDED(hr)) {
        if (level == kDocumentLevel) documentBytesKnown = false;
        ReplaceDocument(LevelSlot(level), merged);
        if (level == kPageLevel) KnowPageBytes(partMergeCache.front().merged);
      }
      return hr;
    }
  }

  CComPtr<IStream> loaded;
  hr = HResultFromBody([&] { return StreamOnBytes(bytes, &loaded); });
  if (FAILED(hr)) return hr;
  hr = LoadFrom(delta, loaded);
  if (FAILED(hr)) return hr;
  if (parent != nullptr) WarnOfBareKeywords(level, delta, parent);
  lastMerged.clear();
  hr = MergeAtLevel(level, delta);
  if (SUCCEEDED(hr) && level == kPageLevel && !lastMerged.empty()) KnowPageBytes(lastMerged);
  if (hr == S_OK && keyed && !lastMerged.empty()) {
    HResultFromBody([&] {
      if (partMergeCache.size() >= kMergeCacheSize) partMergeCache.pop_back();
      partMergeCache.push_front(KeptMerge{std::move(parentBytes), std::move(bytes), std::move(lastMerged)});
      return S_OK;
    });
  }
  lastMerged.clear();
  return hr;
}

void CPrintTicketManager::WarnOfBareKeywords(int level, IXMLDOMDocument2* delta, IXMLDOMDocument2* parent) noexcept {
  // What a ticket of each level is merged onto.
  struct Wording {
    const WCHAR* ticket;
    const WCHAR* parent;
  };
  static constexpr Wording kWordings[] = {{u"a page's print ticket", u"its document's ticket"},
                                          {u"a document's print ticket", u"the job's ticket"},
                                          {u"the job's print ticket", u"the printer's default ticket"}};
  if (level < kPageLevel || level > kSequenceLevel) return;
  // The warning is advice: a failure to look only leaves it out.
  HResultFromBody([&] {
    std::vector<std::u16string> names;
    const HRESULT hr = FindBareKeywordsLostInMerge(delta, parent, &names);
    if (FAILED(hr) || names.empty()) return hr;
    std::u16string list;
    for (const std::u16string& name : names) list += (list.empty() ? u"" : u", ") + name;
    const Wording& wording = kWordings[level];
    const bool one = names.size() == 1;
    std::u16string text = std::u16string(wording.ticket) + u" names " + list +
                          u" without a namespace; merged onto " + wording.parent +
                          u", which declares the Print Schema keywords namespace, " +
                          (one ? u"it is no keyword and is ignored" : u"they are no keywords and are ignored") +
                          u": declare that namespace on the ticket's root (xmlns:psk=\"" + kPrintSchemaKeywordsUri +
                          u"\") and write " + (one ? u"the name" : u"each name") + u" with its prefix (psk:" +
                          names.front() + u")";
    if (!bareKeywordWarnings.insert(text).second) return S_OK;
    TraceWarning(kWarnBareKeywords, u"%s", text.c_str());
    return S_OK;
  });
}

IXMLDOMDocument2* CPrintTicketManager::ParentLevel(int level) const {
  switch (level) {
    case kPageLevel: return documentTicket;
    case kDocumentLevel: return sequenceTicket;
    case kSequenceLevel: return jobTicket;
    default: return nullptr;
  }
}

IXMLDOMDocument2** CPrintTicketManager::LevelSlot(int level) {
  switch (level) {
    case kPageLevel: return &pageTicket;
    case kDocumentLevel: return &documentTicket;
    case kSequenceLevel: return &sequenceTicket;
    default: return nullptr;
  }
}

HRESULT CPrintTicketManager::MergeAtLevel(int level, IXMLDOMDocument2* delta) {
  if (delta == nullptr) return E_POINTER;
  if (level < kPageLevel || level > kSequenceLevel) return E_INVALIDARG;
  IXMLDOMDocument2* const parent = ParentLevel(level);
  if (parent == nullptr) return E_PENDING;
  IXMLDOMDocument2* merged = nullptr;
  const HRESULT hr = MergeTickets(delta, parent, &merged);
  if (SUCCEEDED(hr)) {
    if (level == kDocumentLevel) documentBytesKnown = false;
    if (level == kPageLevel) pageBytesKnown = false;
    ReplaceDocument(LevelSlot(level), merged);
  }
  return hr;
}

HRESULT CPrintTicketManager::MergeTickets(IXMLDOMDocument2* delta, IXMLDOMDocument2* parent,
                                          IXMLDOMDocument2** merged) {
  if (ptProvider == nullptr) return E_PENDING;
  if (merged != nullptr) *merged = nullptr;
  if (merged == nullptr || delta == nullptr || parent == nullptr) return E_POINTER;
  CComPtr<IStream> result;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &result);
  if (FAILED(hr)) return hr;
  CComPtr<IStream> parentStream;
  CComPtr<IStream> deltaStream;
  hr = parent->QueryInterface(IID_IStream, reinterpret_cast<void**>(&parentStream));
  if (SUCCEEDED(hr)) hr = delta->QueryInterface(IID_IStream, reinterpret_cast<void**>(&deltaStream));
  if (FAILED(hr)) return hr;
  // The same two tickets merged before give the same result: it is loaded
  // again instead of merged again. Without their bytes they are merged.
  std::string parentBytes;
  std::string deltaBytes;
  const bool keyed = HResultFromBody([&] {
                       HRESULT read = ReadWholeStream(parentStream, &parentBytes);
                       if (SUCCEEDED(read)) read = ReadWholeStream(deltaStream, &deltaBytes);
                       return read;
                     }) == S_OK;
  if (keyed) {
    for (auto it = mergeCache.begin(); it != mergeCache.end(); ++it) {
      if (it->parent != parentBytes || it->delta != deltaBytes) continue;
      if (it != mergeCache.begin()) mergeCache.splice(mergeCache.begin(), mergeCache, it);
      hr = LoadTicketFromBytes(mergeCache.front().merged, merged);
      if (SUCCEEDED(hr)) HResultFromBody([&] { lastMerged = mergeCache.front().merged; return S_OK; });
      return hr;
    }
  }
  // Both tickets are read from their start, whatever read them before.
  hr = Rewind(parentStream);
  if (SUCCEEDED(hr)) hr = Rewind(deltaStream);
  if (FAILED(hr)) return hr;
  BSTR error = nullptr;
  hr = PTMergeAndValidatePrintTicket(ptProvider, parentStream, deltaStream, kPTJobScope, result, &error);
  SysFreeString(error);
  if (FAILED(hr)) return hr;
  if (keyed) {
    HResultFromBody([&] {
      std::string mergedBytes;
      const HRESULT read = ReadWholeStream(result, &mergedBytes);
      if (FAILED(read)) return read;
      if (mergeCache.size() >= kMergeCacheSize) mergeCache.pop_back();
      lastMerged = mergedBytes;
      mergeCache.push_front(KeptMerge{std::move(parentBytes), std::move(deltaBytes), std::move(mergedBytes)});
      return S_OK;
    });
  }
  // The API's success codes (S_PT_NO_CONFLICT) are not passed on.
  return LoadTicketFromStream(result, merged);
}

HRESULT CPrintTicketManager::LoadTicketFromBytes(const std::string& bytes, IXMLDOMDocument2** document) {
  if (document != nullptr) *document = nullptr;
  if (document == nullptr) return E_POINTER;
  CComPtr<IStream> stream;
  const HRESULT hr = StreamOnBytes(bytes, &stream);
  if (FAILED(hr)) return hr;
  return LoadTicketFromStream(stream, document);
}

HRESULT CPrintTicketManager::PageTicketFromBytes(const std::string& bytes, IXMLDOMDocument2** document) {
  if (!deferPageParse) return LoadTicketFromBytes(bytes, document);
  if (document != nullptr) *document = nullptr;
  if (document == nullptr) return E_POINTER;
  if (bytes.size() > 0x7fffffffu) return E_OUTOFMEMORY;
  CComPtr<IXMLDOMDocument2> made;
  HRESULT hr = NewTicketDocument(&made);
  if (FAILED(hr)) return hr;
  CComPtr<IStream> stream;
  hr = made->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
  if (FAILED(hr)) return hr;
  if (stream == nullptr) return E_FAIL;
  ULONG written = 0;
  hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  if (FAILED(hr)) return hr;
  if (written != bytes.size()) return E_FAIL;
  *document = made.Detach();
  return S_OK;
}

bool CPrintTicketManager::KnowDocumentBytes() {
  // A lent document level is changed only by the hook it was lent to (see
  // GetTicket), so its bytes hold until it is lent or replaced.
  if (!documentBytesKnown && documentTicket != nullptr) {
    documentBytesKnown = HResultFromBody([&] { return SerializeTicket(documentTicket, &documentBytes); }) == S_OK;
  }
  return documentBytesKnown;
}

HRESULT CPrintTicketManager::EnsureLevels(int level) {
  if (jobTicket == nullptr) return E_PENDING;
  HRESULT hr = S_OK;
  if (level <= kSequenceLevel && sequenceTicket == nullptr) hr = CloneTicket(jobTicket, &sequenceTicket);
  if (SUCCEEDED(hr) && level < kSequenceLevel && documentTicket == nullptr) {
    documentBytesKnown = false;
    hr = CloneTicket(sequenceTicket, &documentTicket);
  }
  if (SUCCEEDED(hr) && level == kPageLevel && pageTicket == nullptr) {
    // A page without a ticket of its own starts from the document level's
    // kept bytes; only when they cannot be kept is the level copied.
    pageBytesKnown = false;
    if (KnowDocumentBytes()) {
      hr = PageTicketFromBytes(documentBytes, &pageTicket);
      if (SUCCEEDED(hr)) KnowPageBytes(documentBytes);
    } else {
      hr = CloneTicket(documentTicket, &pageTicket);
    }
  }
  return hr;
}

void CPrintTicketManager::ReleaseLevels(int level) {
  if (level != kPageLevel) documentBytesKnown = false;
  pageBytesKnown = false;
  ReleaseDocument(&pageTicket);
  if (level == kDocumentLevel || level == kSequenceLevel) ReleaseDocument(&documentTicket);
  if (level == kSequenceLevel) ReleaseDocument(&sequenceTicket);
}

HRESULT CPrintTicketManager::GetTicket(int level, IXMLDOMDocument2** ticket) {
  if (ticket == nullptr) return E_POINTER;
  if (level < kPageLevel || level > kSequenceLevel) return E_FAIL;
  if (FAILED(EnsureLevels(level))) return E_FAIL;
  *ticket = nullptr;
  IXMLDOMDocument2** slot = LevelSlot(level);
  if (slot == nullptr || *slot == nullptr) return E_FAIL;
  *ticket = *slot;  // lent without a reference
  // The hook the level is lent to may change it.
  if (level == kDocumentLevel) documentBytesKnown = false;
  if (level == kPageLevel) pageBytesKnown = false;
  return S_OK;
}

HRESULT CPrintTicketManager::GetPageTicket(IXMLDOMDocument2** ticket, std::string* bytes, bool* known) {
  if (ticket == nullptr || bytes == nullptr || known == nullptr) return E_POINTER;
  *known = false;
  bytes->clear();
  if (FAILED(EnsureLevels(kPageLevel))) {
    *ticket = nullptr;
    return E_FAIL;
  }
  if (pageBytesKnown) {
    *known = HResultFromBody([&] {
               *bytes = pageBytes;
               return S_OK;
             }) == S_OK;
    if (!*known) bytes->clear();
  }
  return GetTicket(kPageLevel, ticket);
}

void CPrintTicketManager::KnowPageBytes(const std::string& bytes) {
  pageBytesKnown = HResultFromBody([&] {
                     pageBytes = bytes;
                     return S_OK;
                   }) == S_OK;
}

HRESULT CPrintTicketManager::GetPrintCapabilities(IXMLDOMDocument2* ticket, IXMLDOMDocument2** capabilities) {
  if (capabilities != nullptr) *capabilities = nullptr;
  if (ticket == nullptr || capabilities == nullptr) return E_POINTER;
  if (ptProvider == nullptr) return E_PENDING;
  CComPtr<IXMLDOMDocument2> document;
  HRESULT hr = NewTicketDocument(&document);
  if (FAILED(hr)) return hr;
  CComPtr<IStream> ticketStream;
  CComPtr<IStream> capabilitiesStream;
  hr = ticket->QueryInterface(IID_IStream, reinterpret_cast<void**>(&ticketStream));
  if (SUCCEEDED(hr)) hr = document->QueryInterface(IID_IStream, reinterpret_cast<void**>(&capabilitiesStream));
  if (SUCCEEDED(hr)) hr = Rewind(ticketStream);
  if (FAILED(hr)) return hr;
  BSTR error = nullptr;
  hr = PTGetPrintCapabilities(ptProvider, ticketStream, capabilitiesStream, &error);
  SysFreeString(error);
  if (FAILED(hr)) return hr;
  hr = Rewind(capabilitiesStream);
  if (FAILED(hr)) return hr;
  *capabilities = document.Detach();
  return S_OK;
}

HRESULT CPrintTicketManager::ConvertTicketToDevMode(IXMLDOMDocument2* ticket, ULONG* size, PDEVMODE* devMode) {
  if (ptProvider == nullptr) return E_PENDING;
  if (size == nullptr || devMode == nullptr || ticket == nullptr) return E_POINTER;
  *devMode = nullptr;
  CComPtr<IStream> ticketStream;
  HRESULT hr = ticket->QueryInterface(IID_IStream, reinterpret_cast<void**>(&ticketStream));
  if (SUCCEEDED(hr)) hr = Rewind(ticketStream);
  if (FAILED(hr)) return hr;
  BSTR error = nullptr;
  hr = PTConvertPrintTicketToDevMode(ptProvider, ticketStream, kUserDefaultDevmode, kPTJobScope, size, devMode,
                                     &error);
  SysFreeString(error);
  return hr;
}

HRESULT CPrintTicketManager::ReleaseDevMode(PDEVMODE devMode) { return PTReleaseMemory(devMode); }
