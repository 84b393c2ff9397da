// Asynchronous printing notifications, with a channel that plays the printing
// user interface in this process.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <standin/async_notify.h>
#include <winbase.h>

#include "kernel/utf.h"

namespace {

// ---------------------------------------------------------------------------
// Controls and log.

struct Controls {
  std::mutex lock;
  std::vector<std::string> log;
  HRESULT failures[3] = {S_OK, S_OK, S_OK};
  bool printUI = true;
};

Controls& State() {
  static Controls* controls = new Controls;
  return *controls;
}

std::atomic<long> g_liveObjects{0};

std::string HrText(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
  return text;
}

void Log(std::string line, HRESULT result = S_OK) {
  if (FAILED(result)) line += " -> " + HrText(result);
  Controls& state = State();
  std::lock_guard guard(state.lock);
  try {
    state.log.push_back(std::move(line));
  } catch (const std::bad_alloc&) {
  }
}

HRESULT InjectedFailure(StandinAsyncNotifyCall call) {
  Controls& state = State();
  std::lock_guard guard(state.lock);
  return state.failures[static_cast<int>(call)];
}

bool ActsAsPrintUI() {
  Controls& state = State();
  std::lock_guard guard(state.lock);
  return state.printUI;
}

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// ---------------------------------------------------------------------------
// The printing user interface.

using EntryPoint = const WCHAR* (*)(const WCHAR*);

bool IsElement(const xmlNode* node, const char* name, const xmlChar* ns) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0 &&
         node->ns != nullptr && xmlStrcmp(node->ns->href, ns) == 0;
}

// The only element child of `parent`, NULL when it has none or several.
const xmlNode* OnlyElementChild(const xmlNode* parent) {
  const xmlNode* found = nullptr;
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (found != nullptr) return nullptr;
    found = child;
  }
  return found;
}

std::string Attribute(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetNoNsProp(node, BAD_CAST name);
  std::string text = value == nullptr ? std::string() : reinterpret_cast<const char*>(value);
  xmlFree(value);
  return text;
}

// Runs one request as the printing user interface does with a custom
// interface request: the library's entry point gets the request's text.
// What the entry point returned (empty when it was not called).
std::u16string RunPrintUI(const std::u16string& request) {
  const std::string utf8 = kernel::Utf16ToUtf8(request);
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDoc* document = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", options);
  if (document == nullptr) {
    Log("PrintUIRefused(not well-formed)");
    return {};
  }
  const std::string ns = kernel::Utf16ToUtf8(kAsyncPrintUIRequestNamespace);
  const xmlChar* href = BAD_CAST ns.c_str();
  const xmlNode* root = xmlDocGetRootElement(document);
  const xmlNode* v1 = IsElement(root, "asyncPrintUIRequest", href) ? OnlyElementChild(root) : nullptr;
  const xmlNode* open = IsElement(v1, "v1", href) ? OnlyElementChild(v1) : nullptr;
  const xmlNode* custom = IsElement(open, "requestOpen", href) ? OnlyElementChild(open) : nullptr;
  if (!IsElement(custom, "customUI", href) || OnlyElementChild(custom) != nullptr) {
    xmlFreeDoc(document);
    Log("PrintUIRefused(not a custom interface request)");
    return {};
  }
  const std::string dll = Attribute(custom, "dll");
  const std::string entry = Attribute(custom, "entrypoint");
  xmlChar* content = xmlNodeGetContent(custom);
  const std::string argument = content == nullptr ? std::string() : reinterpret_cast<const char*>(content);
  xmlFree(content);
  xmlFreeDoc(document);
  if (dll.empty() || entry.empty()) {
    Log("PrintUIRefused(no dll or entrypoint)");
    return {};
  }
  const HMODULE library = LoadLibraryW(kernel::Utf8ToUtf16(dll).c_str());
  if (library == nullptr) {
    Log("PrintUIRefused(cannot load " + dll + ")");
    return {};
  }
  const auto function = reinterpret_cast<EntryPoint>(GetProcAddress(library, entry.c_str()));
  if (function == nullptr) {
    FreeLibrary(library);
    Log("PrintUIRefused(no entry point " + entry + ")");
    return {};
  }
  Log("PrintUI(" + dll + "!" + entry + ", " + argument + ")");
  // The text is the library's: it is copied before the library is let go.
  const WCHAR* returned = function(kernel::Utf8ToUtf16(argument).c_str());
  std::u16string answer = returned == nullptr ? std::u16string() : std::u16string(returned);
  FreeLibrary(library);
  return answer;
}

// ---------------------------------------------------------------------------
// COM objects.

template <class Interface>
class Object : public Interface {
 public:
  Object() { ++g_liveObjects; }
  virtual ~Object() { --g_liveObjects; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, InterfaceId<Interface>::value)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG count = --references_;
    if (count == 0) delete this;
    return count;
  }

 private:
  std::atomic<ULONG> references_{1};
};

// The printing user interface's answer: the entry point's text in UTF-16
// with its terminator, of the channel's notification type.
class Reply final : public Object<IPrintAsyncNotifyDataObject> {
 public:
  Reply(const GUID& type, const std::u16string& text) : type_(type) {
    bytes_.resize((text.size() + 1) * sizeof(char16_t));
    std::memcpy(bytes_.data(), text.c_str(), bytes_.size());
  }
  HRESULT AcquireData(BYTE** data, ULONG* size, PrintAsyncNotificationType** type) override {
    if (data == nullptr || size == nullptr || type == nullptr) return E_INVALIDARG;
    *data = bytes_.data();
    *size = static_cast<ULONG>(bytes_.size());
    *type = &type_;
    AddRef();
    return S_OK;
  }
  HRESULT ReleaseData() override {
    Release();
    return S_OK;
  }

 private:
  GUID type_;
  std::vector<BYTE> bytes_;
};

class Channel final : public Object<IPrintAsyncNotifyChannel> {
 public:
  Channel(const GUID& type, PrintAsyncNotifyConversationStyle style, IPrintAsyncNotifyCallback* callback)
      : type_(type), style_(style), callback_(callback) {
    if (callback_ != nullptr) callback_->AddRef();
  }
  ~Channel() override {
    if (callback_ != nullptr) callback_->Release();
    Log("ChannelReleased");
  }

  HRESULT SendNotification(IPrintAsyncNotifyDataObject* data) override {
    HRESULT hr = InjectedFailure(StandinAsyncNotifyCall::SendNotification);
    if (SUCCEEDED(hr) && data == nullptr) hr = E_POINTER;
    if (SUCCEEDED(hr) && closed_) hr = E_UNEXPECTED;
    Log("SendNotification", hr);
    if (FAILED(hr)) return hr;

    BYTE* bytes = nullptr;
    ULONG size = 0;
    PrintAsyncNotificationType* type = nullptr;
    hr = data->AcquireData(&bytes, &size, &type);
    Log("AcquireData(" + std::to_string(size) + ")", hr);
    if (FAILED(hr)) return hr;
    std::u16string request;
    bool sameType = false;
    try {
      // The text runs to its terminator or to the end of the data.
      for (ULONG i = 0; bytes != nullptr && i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (unit == u'\0') break;
        request.push_back(unit);
      }
      sameType = type != nullptr && IsEqualGUID(*type, type_);
    } catch (const std::bad_alloc&) {
      hr = E_OUTOFMEMORY;
    }
    const HRESULT released = data->ReleaseData();
    Log("ReleaseData", released);
    if (FAILED(hr)) return hr;
    Log("Request(" + kernel::Utf16ToUtf8(request) + ")");
    if (!sameType) {
      Log("PrintUIRefused(another notification type)");
    } else if (ActsAsPrintUI()) {
      try {
        const std::u16string answer = RunPrintUI(request);
        // A two-way conversation hands what the interface answered back to
        // the sender's callback, before SendNotification returns.
        if (!answer.empty() && style_ == kBiDirectional && callback_ != nullptr) {
          Log("Reply(" + kernel::Utf16ToUtf8(answer) + ")");
          Reply* reply = new Reply(type_, answer);
          const HRESULT told = callback_->OnEventNotify(this, reply);
          reply->Release();
          if (FAILED(told)) Log("OnEventNotify", told);
        }
      } catch (const std::bad_alloc&) {
        Log("PrintUIRefused(out of memory)");
      }
    }
    return S_OK;
  }

  HRESULT CloseChannel(IPrintAsyncNotifyDataObject*) override {
    Log("CloseChannel");
    closed_ = true;
    return S_OK;
  }

 private:
  const GUID type_;
  const PrintAsyncNotifyConversationStyle style_;
  IPrintAsyncNotifyCallback* callback_;
  std::atomic<bool> closed_{false};
};

class AsyncNotify final : public Object<IPrintAsyncNotify> {
 public:
  HRESULT CreatePrintAsyncNotifyChannel(ULONG jobId, PrintAsyncNotificationType* schema,
                                        PrintAsyncNotifyUserFilter filter,
                                        PrintAsyncNotifyConversationStyle style, IPrintAsyncNotifyCallback* callback,
                                        IPrintAsyncNotifyChannel** channel) override {
    if (channel != nullptr) *channel = nullptr;
    HRESULT hr = InjectedFailure(StandinAsyncNotifyCall::CreatePrintAsyncNotifyChannel);
    if (SUCCEEDED(hr) && channel == nullptr) hr = E_POINTER;
    if (SUCCEEDED(hr) && (schema == nullptr || (style == kBiDirectional && callback == nullptr))) hr = E_INVALIDARG;
    std::string line = "CreatePrintAsyncNotifyChannel(" + std::to_string(jobId) + ", " +
                       (schema == nullptr ? std::string("NULL") : GuidText(*schema)) + ", " +
                       (filter == kPerUser ? "kPerUser" : "kAllUsers") + ", " +
                       (style == kBiDirectional ? "kBiDirectional" : "kUniDirectional") + ")";
    if (SUCCEEDED(hr)) {
      *channel = new (std::nothrow) Channel(*schema, style, callback);
      if (*channel == nullptr) hr = E_OUTOFMEMORY;
    }
    Log(std::move(line), hr);
    return hr;
  }

  HRESULT CreatePrintAsyncNotifyRegistration(PrintAsyncNotificationType*, PrintAsyncNotifyUserFilter,
                                             PrintAsyncNotifyConversationStyle, IPrintAsyncNotifyCallback*,
                                             IUnknown** registration) override {
    if (registration != nullptr) *registration = nullptr;
    return E_NOTIMPL;
  }
};

}  // namespace

HRESULT StandinGetPrintClassObject(const WCHAR* printerName, REFIID riid, void** object) {
  if (object != nullptr) *object = nullptr;
  HRESULT hr = InjectedFailure(StandinAsyncNotifyCall::GetPrintClassObject);
  try {
    if (SUCCEEDED(hr) && object == nullptr) hr = E_POINTER;
    if (SUCCEEDED(hr) && printerName == nullptr) hr = E_INVALIDARG;
    if (SUCCEEDED(hr) && !IsEqualIID(riid, IID_IPrintAsyncNotify)) hr = E_NOINTERFACE;
    if (SUCCEEDED(hr)) {
      *object = static_cast<IPrintAsyncNotify*>(new (std::nothrow) AsyncNotify());
      if (*object == nullptr) hr = E_OUTOFMEMORY;
    }
    Log("GetPrintClassObject(" + (printerName == nullptr ? std::string("NULL") : kernel::Utf16ToUtf8(printerName)) +
            ")",
        hr);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  return hr;
}

void StandinAsyncNotifyFail(StandinAsyncNotifyCall call, HRESULT hr) {
  Controls& state = State();
  std::lock_guard guard(state.lock);
  state.failures[static_cast<int>(call)] = hr;
}

void StandinAsyncNotifySetPrintUI(bool act) {
  Controls& state = State();
  std::lock_guard guard(state.lock);
  state.printUI = act;
}

std::vector<std::string> StandinAsyncNotifyLog() {
  Controls& state = State();
  std::lock_guard guard(state.lock);
  return state.log;
}

void StandinAsyncNotifyReset() {
  Controls& state = State();
  std::lock_guard guard(state.lock);
  state.log.clear();
  for (HRESULT& failure : state.failures) failure = S_OK;
  state.printUI = true;
}

long StandinAsyncNotifyLiveObjects() { return g_liveObjects.load(); }
