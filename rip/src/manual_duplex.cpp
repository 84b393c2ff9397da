// Manual duplex: the notification channel, the request, and the export that
// starts the helper program.
#include "manual_duplex.h"

#include <new>

#include <atlcomcli.h>
#include <fw/module.h>
#include <msvcrt.h>

#include "rip_filter.h"
#include "rip_warnings.h"

namespace {

std::atomic<long> g_liveCallbacks{0};

// '&', '<', '>' and '"' as entities, so the argument text survives as text.
std::u16string EscapeXml(const std::u16string& text) {
  std::u16string escaped;
  escaped.reserve(text.size());
  for (char16_t c : text) {
    switch (c) {
      case u'&':
        escaped += u"&amp;";
        break;
      case u'<':
        escaped += u"&lt;";
        break;
      case u'>':
        escaped += u"&gt;";
        break;
      case u'"':
        escaped += u"&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::u16string Decimal(long long value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// One argument of a command line, quoted so that the C runtime's splitting
// gives it back whole, blanks, quotes and backslashes included: backslashes
// are doubled before a quote and before the closing quote, and a quote
// inside is escaped.
std::u16string QuotedArgument(const std::u16string& text) {
  std::u16string quoted = u"\"";
  size_t backslashes = 0;
  for (char16_t c : text) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, u'\\');
  quoted += u'"';
  return quoted;
}

// The directory of the module holding this code, with its final separator;
// empty when its path cannot be read.
std::u16string ModuleDirectory() {
  WCHAR path[260] = {};
  const HMODULE module = PlatformModuleFromAddress(reinterpret_cast<const void*>(&RunManualDuplexHelper));
  const DWORD length = module == nullptr ? 0 : GetModuleFileNameW(module, path, 260);
  if (length == 0 || length >= 260) return {};
  std::u16string directory(path, length);
  const size_t separator = directory.find_last_of(u"\\/");
  return separator == std::u16string::npos ? std::u16string() : directory.substr(0, separator + 1);
}

}  // namespace

bool IsAsyncNotifySupported() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  return GetVersionExW(&info) && info.dwMajorVersion > 5;
}

// ---------------------------------------------------------------------------
// CManualDuplexCallback

CManualDuplexCallback::CManualDuplexCallback() { ++g_liveCallbacks; }
CManualDuplexCallback::~CManualDuplexCallback() { --g_liveCallbacks; }

HRESULT CManualDuplexCallback::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IPrintAsyncNotifyCallback) || IsEqualIID(riid, IID_IUnknown)) {
    *object = static_cast<IPrintAsyncNotifyCallback*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CManualDuplexCallback::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&references_)); }

ULONG CManualDuplexCallback::Release() {
  const LONG count = InterlockedDecrement(&references_);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

HRESULT CManualDuplexCallback::OnEventNotify(IPrintAsyncNotifyChannel*, IPrintAsyncNotifyDataObject*) { return S_OK; }
HRESULT CManualDuplexCallback::ChannelClosed(IPrintAsyncNotifyChannel*, IPrintAsyncNotifyDataObject*) { return S_OK; }

long CManualDuplexCallback::LiveCount() { return g_liveCallbacks.load(); }

// ---------------------------------------------------------------------------
// CManualDuplexRequestData

HRESULT CManualDuplexRequestData::Create(const std::u16string& request, CManualDuplexRequestData** data) {
  if (data == nullptr) return E_POINTER;
  *data = nullptr;
  if (request.size() >= kManualDuplexRequestBytes / sizeof(WCHAR)) return E_INVALIDARG;
  auto* object = new (std::nothrow) CManualDuplexRequestData();
  if (object == nullptr) return E_OUTOFMEMORY;
  object->request_ = static_cast<BYTE*>(LocalAlloc(LPTR, kManualDuplexRequestBytes));
  if (object->request_ != nullptr) {
    std::memcpy(object->request_, request.c_str(), (request.size() + 1) * sizeof(WCHAR));
  }
  object->type_ = static_cast<PrintAsyncNotificationType*>(LocalAlloc(LPTR, sizeof(PrintAsyncNotificationType)));
  if (object->type_ != nullptr) *object->type_ = kManualDuplexNotificationType;
  object->size_ = kManualDuplexRequestBytes;
  if (object->request_ == nullptr || object->type_ == nullptr) {
    object->Release();
    return E_OUTOFMEMORY;
  }
  object->status_ = S_OK;
  *data = object;
  return S_OK;
}

CManualDuplexRequestData::~CManualDuplexRequestData() {
  if (request_ != nullptr) LocalFree(request_);
  if (type_ != nullptr) LocalFree(type_);
}

HRESULT CManualDuplexRequestData::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IPrintAsyncNotifyDataObject) || IsEqualIID(riid, IID_IUnknown)) {
    *object = static_cast<IPrintAsyncNotifyDataObject*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG CManualDuplexRequestData::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&references_)); }

ULONG CManualDuplexRequestData::Release() {
  const LONG count = InterlockedDecrement(&references_);
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

HRESULT CManualDuplexRequestData::AcquireData(BYTE** data, ULONG* size, PrintAsyncNotificationType** type) {
  if (FAILED(status_)) return status_;
  if (data == nullptr || size == nullptr || type == nullptr) return E_INVALIDARG;
  *data = request_;
  *size = size_;
  *type = type_;
  AddRef();
  InterlockedIncrement(&acquisitions_);
  return S_OK;
}

HRESULT CManualDuplexRequestData::ReleaseData() {
  const HRESULT status = status_;
  // Claim one outstanding acquisition, if there is one.
  for (;;) {
    const LONG outstanding = acquisitions_;
    if (outstanding <= 0) return status;
    if (InterlockedCompareExchange(&acquisitions_, outstanding - 1, outstanding) == outstanding) break;
  }
  Release();
  return status;
}

// ---------------------------------------------------------------------------
// The channel and the request.

HRESULT OpenManualDuplexChannel(IPrintClassObjectFactory* factory, const WCHAR* printerName, LONG jobId,
                                IPrintAsyncNotify** notify, IPrintAsyncNotifyChannel** channel) {
  if (notify == nullptr || channel == nullptr) return E_POINTER;
  if (!IsAsyncNotifySupported()) return S_OK;
  CComPtr<IPrintAsyncNotifyCallback> callback;
  callback.Attach(new (std::nothrow) CManualDuplexCallback());  // the creation reference, released on every path
  if (callback == nullptr) return E_OUTOFMEMORY;
  if (factory == nullptr) return S_OK;

  CComPtr<IPrintAsyncNotify> notification;
  HRESULT hr = factory->GetPrintClassObject(printerName, IID_IPrintAsyncNotify, reinterpret_cast<void**>(&notification));
  if (FAILED(hr)) return hr;
  if (notification == nullptr) return E_POINTER;
  CComPtr<IPrintAsyncNotifyChannel> opened;
  PrintAsyncNotificationType type = kManualDuplexNotificationType;
  hr = notification->CreatePrintAsyncNotifyChannel(static_cast<ULONG>(jobId), &type, kPerUser, kBiDirectional,
                                                   callback, &opened);
  // The notification object is kept even when the channel failed, as the
  // filter releases both when it is destroyed.
  if (*notify != nullptr) (*notify)->Release();
  *notify = notification.Detach();
  if (FAILED(hr)) return hr;
  if (opened == nullptr) return E_POINTER;
  if (*channel != nullptr) (*channel)->Release();
  *channel = opened.Detach();
  return S_OK;
}

HRESULT BuildManualDuplexRequest(const std::u16string& helperName, const std::u16string& iniPath,
                                 std::u16string* request) {
  if (request == nullptr) return E_POINTER;
  request->clear();
  const std::u16string argument = Decimal(static_cast<long long>(helperName.size())) + u" " + helperName + u" " + iniPath;
  if (argument.size() > kManualDuplexMaxText) return E_INVALIDARG;
  std::u16string text = u"<?xml version=\"1.0\"?><asyncPrintUIRequest xmlns=\"";
  text += kAsyncPrintUIRequestNamespace;
  text += u"\" xmlns:myco=\"";
  text += kManualDuplexCustomNamespace;
  text += u"\"><v1><requestOpen><customUI dll=\"";
  text += kManualDuplexLibrary;
  text += u"\" entrypoint=\"";
  text += kManualDuplexEntryPoint;
  text += u"\" bidi=\"false\">";
  text += EscapeXml(argument);
  text += u"</customUI></requestOpen></v1></asyncPrintUIRequest>";
  if (text.size() >= kManualDuplexRequestBytes / sizeof(WCHAR)) return E_INVALIDARG;
  *request = std::move(text);
  return S_OK;
}

HRESULT SendManualDuplexRequestOn(IPrintAsyncNotifyChannel* channel, const std::u16string& request) {
  if (channel == nullptr) return E_POINTER;
  CManualDuplexRequestData* data = nullptr;
  const HRESULT hr = CManualDuplexRequestData::Create(request, &data);
  if (FAILED(hr)) return hr;
  const HRESULT sent = channel->SendNotification(data);
  data->Release();
  return sent;
}

// ---------------------------------------------------------------------------
// The filter's side.

HRESULT CRipFilter::OpenNotifyChannel() {
  channel_.Release();
  notify_.Release();
  return OpenManualDuplexChannel(classFactory, printerName, jobId, &notify_, &channel_);
}

HRESULT CRipFilter::SendManualDuplexRequest(const std::u16string& iniPath) {
  // The helper's file name; only a text the bag holds counts.
  std::u16string helperName;
  VARIANT value;
  VariantInit(&value);
  if (propertyBag != nullptr && propertyBag->GetProperty(u"VeltFileName64", &value) == S_OK && value.vt == VT_BSTR &&
      value.bstrVal != nullptr) {
    helperName.assign(value.bstrVal, SysStringLen(value.bstrVal));
  }
  VariantClear(&value);
  std::u16string request;
  const HRESULT hr = BuildManualDuplexRequest(helperName, iniPath, &request);
  if (FAILED(hr)) return hr;
  return SendManualDuplexRequestOn(channel_, request);
}

// ---------------------------------------------------------------------------
// The helper program.

const WCHAR* RunManualDuplexHelper(const WCHAR* text) noexcept {
  static const WCHAR kEmpty[] = u"";
  if (text == nullptr) return kEmpty;
  try {
    // "<n> <name of n units> <INI path>"; anything else starts nothing.
    const std::u16string all(text);
    const size_t blank = all.find(u' ');
    if (blank == std::u16string::npos) return kEmpty;
    const int length = _wtoi(all.substr(0, blank).c_str());
    const size_t nameStart = blank + 1;
    if (length < 0 || static_cast<size_t>(length) >= all.size() - nameStart) return kEmpty;
    const size_t nameEnd = nameStart + static_cast<size_t>(length);
    if (all[nameEnd] != u' ') return kEmpty;
    const std::u16string name = all.substr(nameStart, static_cast<size_t>(length));
    const std::u16string iniPath = all.substr(nameEnd + 1);
    if (name.size() > kManualDuplexMaxText || iniPath.size() > kManualDuplexMaxText) return kEmpty;

    const std::u16string helper = ModuleDirectory() + name;
    std::u16string commandLine = Decimal(GetSystemDefaultLangID()) + u" " + QuotedArgument(iniPath);
    if (helper.size() > kManualDuplexMaxText || commandLine.size() > kManualDuplexMaxText) {
      TraceWarning(rip::kWarnManualDuplex, u"manual duplex: the helper's command line for \"%s\" is too long; the "
                   u"pages it lists were not printed", iniPath.c_str());
      return kEmpty;
    }

    // What the helper writes goes to this process's standard error: its
    // standard output may be the job's printer data.
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.wShowWindow = SW_SHOWNORMAL;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdError = startup.hStdOutput;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(helper.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
      TraceWarning(rip::kWarnManualDuplex, u"manual duplex: the helper \"%s\" could not be started (error %u); the "
                   u"pages listed in \"%s\" were not printed", helper.c_str(), static_cast<unsigned>(GetLastError()),
                   iniPath.c_str());
      return kEmpty;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    if (GetExitCodeProcess(process.hProcess, &status) && status != 0) {
      // What the helper did not print stays where it is, for the user.
      TraceWarning(rip::kWarnManualDuplex, u"manual duplex: the helper \"%s\" ended with exit status %u; the pages "
                   u"listed in \"%s\" may not have been printed", helper.c_str(), static_cast<unsigned>(status),
                   iniPath.c_str());
    }
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  } catch (...) {
  }
  return kEmpty;
}
