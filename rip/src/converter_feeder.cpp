#include "converter_feeder.h"

#include <cstdint>
#include <cstring>

#include <fw/exception.h>
#include <msvcrt.h>
#include <fw/stream_adapters.h>
#include <objbase.h>
#include <winspool.h>

#include "driver_directory.h"
#include "resource_callbacks.h"

namespace {

constexpr std::u16string_view kResourceDictionary = u"ResourceDictionary";
constexpr std::u16string_view kSource = u"Source";
constexpr std::u16string_view kUnicodeString = u"UnicodeString";
constexpr std::u16string_view kImageBrush = u"ImageBrush";
constexpr WCHAR kWhat[] = u"the page converter";

std::u16string Quoted(std::u16string_view text) { return u"\"" + std::u16string(text) + u"\""; }

// Copies UTF-16 text that is all ASCII into bytes, four units at a time;
// false (the output half written) at the first unit that is not ASCII.
bool NarrowAscii(const WCHAR* text, size_t length, char* out) {
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    std::uint64_t units;
    std::memcpy(&units, text + i, sizeof units);
    if ((units & 0xFF80FF80FF80FF80ull) != 0) return false;
    out[i] = static_cast<char>(units);
    out[i + 1] = static_cast<char>(units >> 16);
    out[i + 2] = static_cast<char>(units >> 32);
    out[i + 3] = static_cast<char>(units >> 48);
  }
  for (; i < length; ++i) {
    if (text[i] >= 0x80) return false;
    out[i] = static_cast<char>(text[i]);
  }
  return true;
}

// NUL-terminated UTF-8 of a counted UTF-16 text: in the fixed buffer when it
// fits, otherwise in spill. Markup is nearly all ASCII, which is copied
// straight; a text that measures as nothing arrives empty.
template <size_t N>
const char* ToMultibyte(const WCHAR* text, int length, char (&buffer)[N], std::string& spill) {
  buffer[0] = '\0';
  if (text == nullptr || length <= 0) return buffer;
  const size_t count = static_cast<size_t>(length);
  if (count < N) {
    if (NarrowAscii(text, count, buffer)) {
      buffer[count] = '\0';
      return buffer;
    }
  } else {
    spill.resize(count);
    if (NarrowAscii(text, count, spill.data())) return spill.c_str();
  }
  // A UTF-16 unit never needs more than three UTF-8 bytes: a text that
  // surely fits is converted at once, without measuring it first.
  if (count < N / 3) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, buffer, static_cast<int>(N - 1), nullptr, nullptr);
    buffer[size > 0 ? size : 0] = '\0';
    return buffer;
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    buffer[0] = '\0';
    return buffer;
  }
  if (static_cast<size_t>(size) < N) {
    WideCharToMultiByte(CP_UTF8, 0, text, length, buffer, size, nullptr, nullptr);
    buffer[size] = '\0';
    return buffer;
  }
  spill.assign(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, spill.data(), size, nullptr, nullptr);
  return spill.c_str();
}

bool EndsWith(std::u16string_view text, std::u16string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

CConverterPageFeeder::CConverterPageFeeder(IFixedPage* page, const CPageDeviceValues& device, void* converterContext,
                                           int pageFlag, const WCHAR* printerName, DWORD jobId, HMODULE converter)
    : CSaxMarkupWriter(nullptr), page_(page), pageFlag_(pageFlag), device_(device),
      converterContext_(converterContext), jobId_(jobId), chain_(std::make_shared<DictionaryChain>()) {
  nameBuffer_[0] = '\0';
  valueBuffer_[0] = '\0';
  // The job's converter stays loaded while the job runs: the feeder uses it
  // without loading the library again.
  converter_ = converter != nullptr ? converter : LoadDriverLibrary(kWhat, kConverterLibrary, &loadFailure_);
  ownsConverter_ = converter == nullptr && converter_ != nullptr;
  if (converter_ != nullptr) {
    const auto entry = [this](const char* name) {
      return DriverEntryPoint(converter_, kWhat, kConverterLibrary, name, &loadFailure_);
    };
    startElem_ = reinterpret_cast<XPSStartElemFn>(entry("XPSStartElem"));
    readAtt_ = reinterpret_cast<XPSReadAttFn>(entry("XPSReadAtt"));
    endElem_ = reinterpret_cast<XPSEndElemFn>(entry("XPSEndElem"));
    endCurElem_ = reinterpret_cast<XPSEndCurElemFn>(entry("XPSEndCurElem"));
    setConvResApi_ = reinterpret_cast<XpsSetConvResAPIFn>(entry("XpsSetConvResAPI"));
    setPageDevice_ = reinterpret_cast<XpsSetPageDeviceFn>(entry("XpsSetPageDevice"));
    if (startElem_ == nullptr || readAtt_ == nullptr || endElem_ == nullptr || endCurElem_ == nullptr ||
        setConvResApi_ == nullptr || setPageDevice_ == nullptr) {
      if (ownsConverter_) FreeLibrary(converter_);
      converter_ = nullptr;
      ownsConverter_ = false;
    }
  }
  if (printerName != nullptr && *printerName != u'\0') {
    std::u16string name(printerName);
    HANDLE handle = nullptr;
    if (OpenPrinterW(name.data(), &handle, nullptr)) printer_ = handle;
  }
}

CConverterPageFeeder::~CConverterPageFeeder() {
  if (ownsConverter_) FreeLibrary(converter_);
  if (printer_ != nullptr) ClosePrinter(printer_);
}

HRESULT CConverterPageFeeder::startDocument() {
  if (pageFlag_ == 0) return S_OK;
  if (converter_ == nullptr) return E_FAIL;
  setConvResApi_(converterContext_, page_, &XpsFontDataCallback, &XpsIccDataCallback, &XpsImageDataCallback, nullptr,
                 nullptr);
  const CPageDeviceValues& d = device_;
  setPageDevice_(converterContext_, 1, 1, d.mediaWidth, d.mediaHeight, 0, 0, d.mediaWidth, d.mediaHeight,
                 d.resolutionX, d.resolutionY, d.rotationCode, 0, 4, 100, d.mediaHeight, d.mediaHeight, d.planesCode,
                 d.outputPlanes, d.outputBitsPixel);
  return S_OK;
}

HRESULT CConverterPageFeeder::startElement(const WCHAR* pwchNamespaceUri, int cchNamespaceUri,
                                           const WCHAR* pwchLocalName, int cchLocalName, const WCHAR* pwchQName,
                                           int cchQName, ISAXAttributes* pAttributes) {
  if (pwchQName == nullptr || pAttributes == nullptr) return E_POINTER;
  if (cchQName < 1) return E_INVALIDARG;
  return HResultFromBody([&] {
    if (pageFlag_ != 0) {
      const HRESULT checked = CheckPageMarkup(Counted(pwchNamespaceUri, cchNamespaceUri),
                                              Counted(pwchLocalName, cchLocalName), pAttributes);
      if (FAILED(checked)) return checked;
    }
    ++depth_;
    return StartElement(pwchQName, cchQName, pAttributes);
  });
}

HRESULT CConverterPageFeeder::CheckPageMarkup(std::u16string_view uri, std::u16string_view local,
                                              ISAXAttributes* attributes) {
  if (depth_ > 1 || !IsFixedPageNamespace(uri)) return S_OK;
  if (depth_ == 1) {
    if (local != u"FixedPage.Resources") return S_OK;
    if (!pageResourcesSeen_) {
      pageResourcesSeen_ = true;
      return S_OK;
    }
    failure_ = kSecondPageResourcesReason;
    return FailSecondPageResources();
  }
  if (local != u"FixedPage") return S_OK;
  std::optional<float> width;
  std::optional<float> height;
  int count = 0;
  HRESULT hr = attributes->getLength(&count);
  if (FAILED(hr)) return hr;
  for (int index = 0; index < count; ++index) {
    const WCHAR* name = nullptr;
    int nameLength = 0;
    const WCHAR* attributeUri = nullptr;
    int uriLength = 0;
    const WCHAR* value = nullptr;
    int valueLength = 0;
    if (FAILED(attributes->getLocalName(index, &name, &nameLength)) ||
        FAILED(attributes->getURI(index, &attributeUri, &uriLength)) || uriLength > 0 ||
        FAILED(attributes->getValue(index, &value, &valueLength))) {
      continue;
    }
    const std::u16string_view attribute = Counted(name, nameLength);
    if (attribute == u"Width" || attribute == u"Height") {
      const float length = static_cast<float>(_wtof(std::u16string(Counted(value, valueLength)).c_str()));
      (attribute == u"Width" ? width : height) = length;
    }
  }
  hr = CheckPageSideLengths(width, height);
  if (FAILED(hr)) failure_ = kPageSizeOutOfRangeReason;
  return hr;
}

HRESULT CConverterPageFeeder::StartElement(const WCHAR* name, int nameLength, ISAXAttributes* attributes) {
  if (converter_ == nullptr) return E_FAIL;
  if (stop_) {
    const HRESULT stop = stop_();
    if (FAILED(stop)) return stop;
  }
  currentName_.assign(name, static_cast<size_t>(nameLength));
  std::string spill;
  if (startElem_(ToMultibyte(name, nameLength, nameBuffer_, spill), converterContext_) == 0) {
    failure_ = u"the page converter refused the element " + Quoted(currentName_) + u" (XPSStartElem failed)";
    return E_FAIL;
  }
  justOpened_ = true;
  if (pageFlag_ == 0) open_.push_back(currentName_);

  int count = 0;
  HRESULT hr = attributes->getLength(&count);
  if (FAILED(hr)) return hr;
  const bool isDictionary = currentName_ == kResourceDictionary;
  std::string valueSpill;
  std::u16string wideValue;
  // The converter takes the attributes from the last to the first.
  for (int index = count - 1; index >= 0; --index) {
    const WCHAR* attributeName = nullptr;
    int attributeNameLength = 0;
    const WCHAR* value = nullptr;
    int valueLength = 0;
    if (FAILED(attributes->getQName(index, &attributeName, &attributeNameLength)) || attributeName == nullptr ||
        FAILED(attributes->getValue(index, &value, &valueLength)) || value == nullptr || attributeNameLength < 0 ||
        valueLength < 0) {
      continue;
    }
    const std::u16string_view nameView(attributeName, static_cast<size_t>(attributeNameLength));
    const char* multibyteName = ToMultibyte(attributeName, attributeNameLength, nameBuffer_, spill);
    const void* passed = nullptr;
    if (nameView == kUnicodeString) {
      wideValue.assign(value, static_cast<size_t>(valueLength));
      passed = wideValue.c_str();
    } else {
      passed = ToMultibyte(value, valueLength, valueBuffer_, valueSpill);
    }
    if (readAtt_(multibyteName, passed, converterContext_) == 0) {
      failure_ = u"the page converter refused the attribute " + Quoted(nameView) + u" of " + Quoted(currentName_) +
                 u" (XPSReadAtt failed)";
      return E_FAIL;
    }
    if (isDictionary && nameView == kSource) {
      remoteDictionary_ = true;
      dictionarySource_.assign(value, static_cast<size_t>(valueLength));
    }
  }
  return S_OK;
}

HRESULT CConverterPageFeeder::endElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* pwchQName, int cchQName) {
  if (pwchQName == nullptr) return E_POINTER;
  if (cchQName < 0) return E_INVALIDARG;
  if (depth_ > 0) --depth_;
  return HResultFromBody([&] { return EndElement(pwchQName, cchQName); });
}

HRESULT CConverterPageFeeder::EndElement(const WCHAR* name, int nameLength) {
  if (converter_ == nullptr) return E_FAIL;
  const std::u16string_view nameView(name, static_cast<size_t>(nameLength));
  int ended = 0;
  const bool current = justOpened_ && nameView == currentName_;
  if (current) {
    ended = endCurElem_(converterContext_);
  } else {
    std::string spill;
    ended = endElem_(ToMultibyte(name, nameLength, nameBuffer_, spill), converterContext_);
  }
  if (!open_.empty()) open_.pop_back();
  // A job being deleted stops the page after the image brush that revealed
  // it, whatever the converter answered.
  if (EndsWith(nameView, kImageBrush) && printer_ != nullptr && IsJobDeleted()) {
    return HRESULT_ERROR_PRINT_CANCELLED;
  }
  if (ended == 0) {
    justOpened_ = false;
    failure_ = u"the page converter refused the end of the element " + Quoted(nameView) +
               (current ? u" (XPSEndCurElem failed)" : u" (XPSEndElem failed)");
    return E_FAIL;
  }
  if (remoteDictionary_ && nameView == kResourceDictionary) {
    if (page_ == nullptr) return E_POINTER;
    if (dictionarySource_.empty()) return E_INVALIDARG;
    // A dictionary that cannot be fed does not fail the page.
    FeedResourceDictionary(dictionarySource_);
    remoteDictionary_ = false;
  }
  justOpened_ = false;
  return S_OK;
}

bool CConverterPageFeeder::IsJobDeleted() const {
  DWORD needed = 0;
  GetJobW(printer_, jobId_, 1, nullptr, 0, &needed);
  if (needed < sizeof(JOB_INFO_1W)) return false;
  auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, needed));
  if (block == nullptr) return false;
  bool deleted = false;
  if (GetJobW(printer_, jobId_, 1, block, needed, &needed)) {
    const DWORD status = reinterpret_cast<const JOB_INFO_1W*>(block)->Status;
    deleted = (status & (JOB_STATUS_DELETING | JOB_STATUS_DELETED)) != 0;
  }
  LocalFree(block);
  return deleted;
}

void CConverterPageFeeder::EndOpenElements() {
  if (converter_ == nullptr) return;
  for (auto name = open_.rbegin(); name != open_.rend(); ++name) {
    if (name == open_.rbegin() && justOpened_ && *name == currentName_) {
      endCurElem_(converterContext_);
    } else {
      std::string spill;
      endElem_(ToMultibyte(name->data(), static_cast<int>(name->size()), nameBuffer_, spill), converterContext_);
    }
  }
  open_.clear();
  justOpened_ = false;
}

HRESULT CConverterPageFeeder::FeedResourceDictionary(const std::u16string& source) {
  if (page_ == nullptr) return E_POINTER;
  if (source.empty()) return E_INVALIDARG;
  return HResultFromBody([&]() -> HRESULT {
    CComPtr<IUnknown> part;
    HRESULT hr = page_->GetPagePart(source.c_str(), &part);
    if (FAILED(hr)) return hr;
    if (part == nullptr) return E_FAIL;
    CComPtr<IPartResourceDictionary> dictionary;
    hr = part.QueryInterface(&dictionary);
    if (FAILED(hr)) return hr;
    if (dictionary == nullptr) return E_NOINTERFACE;

    // The part's own name tells a dictionary that refers back to itself, or
    // to one further up its chain, however its source was written.
    BSTR uri = nullptr;
    hr = dictionary->GetUri(&uri);
    if (FAILED(hr)) return hr;
    std::u16string partUri(uri != nullptr ? uri : u"", SysStringLen(uri));
    SysFreeString(uri);
    for (const std::u16string& feeding : *chain_) {
      if (feeding == partUri) return S_FALSE;
    }
    if (chain_->size() >= kMaxDictionaryDepth) return S_FALSE;

    CComPtr<IPrintReadStream> stream;
    hr = dictionary->GetStream(&stream);
    if (FAILED(hr)) return hr;
    if (stream == nullptr) return E_FAIL;

    CConverterPageFeeder nested(page_, CPageDeviceValues{}, converterContext_, 0, nullptr, 0,
                                ownsConverter_ ? nullptr : converter_);
    if (!nested.IsConverterLoaded()) return E_FAIL;
    nested.chain_ = chain_;
    nested.stop_ = stop_;
    chain_->push_back(partUri);
    hr = ParseReadStream(stream, &nested);
    chain_->pop_back();
    if (FAILED(hr)) nested.EndOpenElements();
    return hr;
  });
}
