// Manual duplex: the notification channel, the request, and the export that
// starts the helper program.
#include "manual_duplex.h"

#include <map>
#include <new>
#include <set>
#include <string_view>
#include <vector>

#include <atlcomcli.h>
#include <fileapi.h>
#include <fw/module.h>
#include <fw/strings.h>
#include <msvcrt.h>
#include <standin/job_folders.h>

#include "driver_api.h"
#include "driver_directory.h"
#include "rip_filter.h"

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

// The helper's command line: the system language and the quoted list path.
std::u16string HelperCommandLine(const std::u16string& iniPath) {
  return Decimal(GetSystemDefaultLangID()) + u" " + QuotedArgument(iniPath);
}

std::u16string ArgumentText(const std::u16string& helperName, const std::u16string& iniPath) {
  return Decimal(static_cast<long long>(helperName.size())) + u" " + helperName + u" " + iniPath;
}

// Locks held for a helper's life.
class InheritedLocks {
 public:
  InheritedLocks() = default;
  ~InheritedLocks() {
    for (int lock : locks_) PlatformUnlockJobFolder(lock);
  }
  InheritedLocks(const InheritedLocks&) = delete;
  InheritedLocks& operator=(const InheritedLocks&) = delete;
  void Add(int lock) {
    try {
      locks_.push_back(lock);
    } catch (...) {
      PlatformUnlockJobFolder(lock);
      throw;
    }
  }

 private:
  std::vector<int> locks_;
};

// The job folders ("xpsduplex-*") that the list at iniPath and the files it
// lists ("n=path" lines of its [FileList] section) are in, as host paths;
// only the list's own when it cannot be read.
std::vector<std::string> JobFoldersOf(const std::u16string& iniPath) {
  std::vector<std::string> folders;
  const auto add = [&folders](std::string_view path) {
    const size_t cut = path.find_last_of("\\/");
    if (cut == std::string_view::npos || cut == 0) return;
    const std::string_view folder = path.substr(0, cut);
    const size_t name = folder.find_last_of("\\/");
    if (!IsDuplexFolderName(name == std::string_view::npos ? folder : folder.substr(name + 1))) return;
    for (const std::string& known : folders) {
      if (known == folder) return;
    }
    folders.emplace_back(folder);
  };
  add(ToUtf8(iniPath.data(), iniPath.size()));
  const HANDLE file = CreateFileW(iniPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return folders;
  std::string text;
  char block[65536];
  DWORD got = 0;
  while (ReadFile(file, block, sizeof(block), &got, nullptr) && got > 0) text.append(block, got);
  CloseHandle(file);
  bool inList = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      inList = line == "[FileList]";
      continue;
    }
    const size_t equals = line.find('=');
    if (inList && equals != std::string_view::npos) add(line.substr(equals + 1));
  }
  return folders;
}

// The helpers RunManualDuplexHelper runs in this process, by their list, and
// the lists whose helper is to be stopped. Goes with the library, which no
// thread uses any more by then.
struct HelperRuns {
  std::mutex lock;
  std::map<std::u16string, HANDLE> running;
  std::set<std::u16string> stopped;
};
HelperRuns& Runs() {
  static HelperRuns runs;
  return runs;
}

// Whether the helper for the list may start: no stop was asked for it.
bool MayStartHelper(const std::u16string& iniPath) {
  HelperRuns& runs = Runs();
  std::lock_guard guard(runs.lock);
  return runs.stopped.count(iniPath) == 0;
}

// Keeps the running helper's process for a stop (without memory for it, a
// stop cannot reach it); a stop asked meanwhile ends it at once.
void HelperStarted(const std::u16string& iniPath, HANDLE process) noexcept {
  HelperRuns& runs = Runs();
  std::lock_guard guard(runs.lock);
  try {
    runs.running[iniPath] = process;
  } catch (const std::bad_alloc&) {
  }
  if (runs.stopped.count(iniPath) != 0) TerminateProcess(process, ERROR_CANCELLED);
}

// Forgets the helper's process before its handle is closed; whether it was
// asked to stop.
bool HelperEnded(const std::u16string& iniPath) noexcept {
  HelperRuns& runs = Runs();
  std::lock_guard guard(runs.lock);
  runs.running.erase(iniPath);
  return runs.stopped.count(iniPath) != 0;
}

// Why the helper did not print the list's pages; empty when it did.
std::u16string RunHelper(const std::u16string& all) {
  // "<n> <name of n units> <INI path>"; anything else starts nothing.
  const size_t blank = all.find(u' ');
  const int length = blank == std::u16string::npos ? -1 : _wtoi(all.substr(0, blank).c_str());
  const size_t nameStart = blank + 1;
  if (length < 0 || static_cast<size_t>(length) >= all.size() - nameStart ||
      all[nameStart + static_cast<size_t>(length)] != u' ') {
    return u"the request's text \"" + all + u"\" does not name a helper and a list of pages";
  }
  const size_t nameEnd = nameStart + static_cast<size_t>(length);
  const std::u16string name = all.substr(nameStart, static_cast<size_t>(length));
  const std::u16string iniPath = all.substr(nameEnd + 1);
  if (name.size() > kManualDuplexMaxText || iniPath.size() > kManualDuplexMaxText) {
    return u"the helper's name or the list's path in the request is longer than 259 characters";
  }
  const std::u16string helper = ModuleDirectory() + name;
  std::u16string commandLine = HelperCommandLine(iniPath);
  if (helper.size() > kManualDuplexMaxText || commandLine.size() > kManualDuplexMaxText) {
    return u"the helper's command line for the list \"" + iniPath + u"\" is longer than 259 characters";
  }

  // The job folders of the list and of the files it lists stay locked while
  // the helper lives, on descriptors the helper inherits.
  InheritedLocks locks;
  for (const std::string& folder : JobFoldersOf(iniPath)) {
    const int lock = PlatformLockJobFolder(folder.c_str(), true);
    if (lock < 0) {
      return u"the folder \"" + FromUtf8(folder.data(), folder.size()) + u"\" of the list \"" + iniPath +
             u"\" cannot be locked for the helper: " + SystemErrorText(GetLastError());
    }
    locks.Add(lock);
  }
  if (!MayStartHelper(iniPath)) return u"the helper for the list \"" + iniPath + u"\" was not started: the job stopped";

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
  if (!CreateProcessW(helper.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    const DWORD error = GetLastError();
    return u"the helper \"" + helper + u"\" could not be started for the list \"" + iniPath + u"\": " +
           SystemErrorText(error);
  }
  HelperStarted(iniPath, process.hProcess);
  WaitForSingleObject(process.hProcess, INFINITE);
  const bool stopped = HelperEnded(iniPath);
  DWORD status = 0;
  if (!GetExitCodeProcess(process.hProcess, &status)) status = STILL_ACTIVE;
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  if (stopped) return u"the helper \"" + helper + u"\" was stopped with the job";
  if (status != 0) {
    return u"the helper \"" + helper + u"\" ended with exit status " + Decimal(status) + u" on the list \"" +
           iniPath + u"\"";
  }
  return {};
}

}  // namespace

bool IsAsyncNotifySupported() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  return GetVersionExW(&info) && info.dwMajorVersion > 5;
}

// ---------------------------------------------------------------------------
// CManualDuplexCallback

void CManualDuplexReply::Set(std::u16string text) {
  std::lock_guard guard(lock_);
  text_ = std::move(text);
}

std::u16string CManualDuplexReply::Take() {
  std::lock_guard guard(lock_);
  std::u16string text;
  text.swap(text_);
  return text;
}

CManualDuplexCallback::CManualDuplexCallback(std::shared_ptr<CManualDuplexReply> reply) : reply_(std::move(reply)) {
  ++g_liveCallbacks;
}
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

HRESULT CManualDuplexCallback::OnEventNotify(IPrintAsyncNotifyChannel*, IPrintAsyncNotifyDataObject* data) {
  if (data == nullptr) return E_POINTER;
  BYTE* bytes = nullptr;
  ULONG size = 0;
  PrintAsyncNotificationType* type = nullptr;
  const HRESULT hr = data->AcquireData(&bytes, &size, &type);
  if (FAILED(hr)) return hr;
  HRESULT result = S_OK;
  if (type != nullptr && IsEqualGUID(*type, kManualDuplexNotificationType) && bytes != nullptr && reply_ != nullptr) {
    try {
      std::u16string text;
      for (ULONG i = 0; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (unit == u'\0') break;
        text.push_back(unit);
      }
      reply_->Set(std::move(text));
    } catch (const std::bad_alloc&) {
      result = E_OUTOFMEMORY;
    }
  }
  data->ReleaseData();
  return result;
}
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
                                IPrintAsyncNotify** notify, IPrintAsyncNotifyChannel** channel,
                                std::shared_ptr<CManualDuplexReply> reply) {
  if (notify == nullptr || channel == nullptr) return E_POINTER;
  if (!IsAsyncNotifySupported()) return S_OK;
  CComPtr<IPrintAsyncNotifyCallback> callback;
  // The creation reference, released on every path.
  callback.Attach(new (std::nothrow) CManualDuplexCallback(std::move(reply)));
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

std::u16string ManualDuplexHandOverProblem(const std::u16string& helperName, const std::u16string& iniPath) {
  if (helperName.empty()) return u"no helper program is named (the property-bag key \"VeltFileName64\" is missing)";
  const std::u16string helper = ModuleDirectory() + helperName;
  if (helper.size() > kManualDuplexMaxText) {
    return u"the helper's path \"" + helper + u"\" is longer than 259 characters";
  }
  const DWORD attributes = GetFileAttributesW(helper.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return u"the helper program \"" + helper + u"\" is not there";
  }
  const std::u16string argument = ArgumentText(helperName, iniPath);
  if (argument.size() > kManualDuplexMaxText) {
    return u"the request that names the list \"" + iniPath + u"\" and the helper \"" + helperName + u"\" would be " +
           Decimal(static_cast<long long>(argument.size())) + u" characters, longer than 259";
  }
  const std::u16string commandLine = HelperCommandLine(iniPath);
  if (commandLine.size() > kManualDuplexMaxText) {
    return u"the helper's command line for the list \"" + iniPath + u"\" would be " +
           Decimal(static_cast<long long>(commandLine.size())) + u" characters, longer than 259";
  }
  return {};
}

HRESULT BuildManualDuplexRequest(const std::u16string& helperName, const std::u16string& iniPath,
                                 std::u16string* request) {
  if (request == nullptr) return E_POINTER;
  request->clear();
  const std::u16string argument = ArgumentText(helperName, iniPath);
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
  channelResult_ = OpenManualDuplexChannel(classFactory, printerName, jobId, &notify_, &channel_, reply_);
  return channelResult_;
}

HRESULT CRipFilter::SendManualDuplexRequest(const std::u16string& iniPath) {
  std::u16string request;
  const HRESULT hr = BuildManualDuplexRequest(helperName_, iniPath, &request);
  if (FAILED(hr)) return hr;
  return SendManualDuplexRequestOn(channel_, request);
}

// ---------------------------------------------------------------------------
// The helper program.

const WCHAR* RunManualDuplexHelper(const WCHAR* text) noexcept {
  static const WCHAR kEmpty[] = u"";
  static const WCHAR kNoMemory[] = u"there was not enough memory to start the helper";
  thread_local std::u16string answer;
  if (text == nullptr) return kEmpty;
  try {
    answer = RunHelper(text);
    return answer.empty() ? kEmpty : answer.c_str();
  } catch (...) {
    return kNoMemory;
  }
}

void StopManualDuplexHelper(const std::u16string& iniPath) noexcept {
  HelperRuns& runs = Runs();
  std::lock_guard guard(runs.lock);
  try {
    runs.stopped.insert(iniPath);
  } catch (const std::bad_alloc&) {
  }
  const auto found = runs.running.find(iniPath);
  if (found != runs.running.end()) TerminateProcess(found->second, ERROR_CANCELLED);
}

void ForgetManualDuplexHelper(const std::u16string& iniPath) noexcept {
  HelperRuns& runs = Runs();
  std::lock_guard guard(runs.lock);
  runs.stopped.erase(iniPath);
}
