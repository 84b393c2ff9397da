// Providers of the PrintTicket stand-in, the printer registry and its test
// controls, and the helpers shared by the merge, capabilities and device
// mode calls.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "prntvpt/prntvpt_internal.h"
#include "msxml/xml_util.h"

namespace prntvpt {
namespace {

constexpr size_t kCallKinds = 5;

struct Registry {
  std::mutex mutex;
  std::map<std::u16string, StandinPrinter> printers;
  std::set<HPTPROVIDER> providers;
  std::array<HRESULT, kCallKinds> failures{};
  std::vector<StandinPtMergeRecord> merges;
  bool recordMerges = false;  // set by the first StandinPtClearMergeLog
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives until the process ends
  return *registry;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

const char* Chars(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

}  // namespace

HRESULT InjectedFailure(StandinPtCall call) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  return registry.failures[static_cast<size_t>(call)];
}

bool ProviderPrinter(HPTPROVIDER provider, StandinPrinter* printer) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (provider == nullptr || registry.providers.count(provider) == 0) return false;
  *printer = provider->printer;
  return true;
}

void RecordMerge(const StandinPtMergeRecord& record) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (registry.recordMerges) registry.merges.push_back(record);
}

void ClearMessage(BSTR* message) {
  if (message != nullptr) *message = nullptr;
}

void SetMessage(BSTR* message, const char16_t* text) {
  if (message != nullptr) *message = SysAllocString(text);
}

HRESULT ReadWholeStream(IStream* stream, std::string* bytes) {
  LARGE_INTEGER zero{};
  HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  bytes->clear();
  char buffer[16384];
  for (;;) {
    ULONG read = 0;
    hr = stream->Read(buffer, sizeof(buffer), &read);
    if (FAILED(hr)) return hr;
    if (read == 0) break;
    bytes->append(buffer, std::min<ULONG>(read, sizeof(buffer)));
  }
  return S_OK;
}

HRESULT ReadPrintTicket(IStream* stream, DocPtr* doc, xmlNode** root, BSTR* message) {
  std::string bytes;
  HRESULT hr = ReadWholeStream(stream, &bytes);
  if (FAILED(hr)) return hr;
  *doc = ParseXml(bytes);
  *root = SchemaRoot(doc->get(), "PrintTicket");
  if (*root == nullptr) {
    SetMessage(message, u"The print ticket is not a well-formed print ticket.");
    return E_PRINTTICKET_FORMAT;
  }
  return S_OK;
}

HRESULT WriteWholeStream(IStream* stream, const std::string& bytes) {
  LARGE_INTEGER zero{};
  HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr)) return hr;
  size_t done = 0;
  while (done < bytes.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(bytes.size() - done, 1u << 30));
    ULONG written = 0;
    hr = stream->Write(bytes.data() + done, chunk, &written);
    if (FAILED(hr)) return hr;
    if (written == 0) return STG_E_MEDIUMFULL;
    done += written;
  }
  // Cut off what an earlier, longer content left behind; a stream that
  // cannot be resized keeps its tail.
  ULARGE_INTEGER size;
  size.QuadPart = bytes.size();
  stream->SetSize(size);
  return S_OK;
}

DocPtr ParseXml(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  msxml::XmlErrorCollector quiet;  // the caller reports the failure
  DocPtr doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // Print-schema documents have no document type; one with a DTD could make
  // entity references expand without bound when their text is read.
  if (doc != nullptr && (doc->intSubset != nullptr || doc->extSubset != nullptr)) return nullptr;
  return doc;
}

bool IsFrameworkElement(const xmlNode* node, const char* localName) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         std::strcmp(Chars(node->ns->href), kFrameworkUri) == 0 && std::strcmp(Chars(node->name), localName) == 0;
}

xmlNode* SchemaRoot(xmlDoc* doc, const char* rootName) {
  xmlNode* root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
  return IsFrameworkElement(root, rootName) ? root : nullptr;
}

std::optional<ExpandedName> ResolveQName(xmlNode* node, std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  const size_t colon = text.find(':');
  std::string prefix;
  std::string_view local = text;
  if (colon != std::string_view::npos) {
    prefix.assign(text.substr(0, colon));
    local = text.substr(colon + 1);
    if (prefix.empty() || local.empty() || local.find(':') != std::string_view::npos) return std::nullopt;
  }
  xmlNs* ns = xmlSearchNs(node->doc, node, prefix.empty() ? nullptr : reinterpret_cast<const xmlChar*>(prefix.c_str()));
  if (ns == nullptr && !prefix.empty()) return std::nullopt;
  ExpandedName name;
  if (ns != nullptr && ns->href != nullptr) name.uri = Chars(ns->href);
  name.local.assign(local);
  return name;
}

std::optional<ExpandedName> ElementName(xmlNode* element) {
  xmlChar* value = xmlGetNoNsProp(element, reinterpret_cast<const xmlChar*>("name"));
  if (value == nullptr) return std::nullopt;
  std::optional<ExpandedName> name = ResolveQName(element, Chars(value));
  xmlFree(value);
  return name;
}

namespace {
bool NameIs(xmlNode* element, const char* uri, std::string_view local) {
  std::optional<ExpandedName> name = ElementName(element);
  return name && name->uri == uri && name->local == local;
}
}  // namespace

xmlNode* FindChild(xmlNode* parent, const char* kind, const char* uri, std::string_view local) {
  for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (IsFrameworkElement(child, kind) && NameIs(child, uri, local)) return child;
  }
  return nullptr;
}

xmlNode* FindDescendant(xmlNode* parent, const char* kind, const char* uri, std::string_view local) {
  for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (IsFrameworkElement(child, kind) && NameIs(child, uri, local)) return child;
    if (xmlNode* found = FindDescendant(child, kind, uri, local)) return found;
  }
  return nullptr;
}

xmlNode* FirstChildOfKind(xmlNode* parent, const char* kind) {
  for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (IsFrameworkElement(child, kind)) return child;
  }
  return nullptr;
}

std::optional<LONG> ParseInteger(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  LONG value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string NodeText(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? Chars(content) : "";
  xmlFree(content);
  return text;
}

std::optional<std::string> PropertyValue(xmlNode* root, xmlNode* property) {
  if (xmlNode* value = FirstChildOfKind(property, "Value")) return NodeText(value);
  xmlNode* ref = FirstChildOfKind(property, "ParameterRef");
  if (ref == nullptr) return std::nullopt;
  std::optional<ExpandedName> name = ElementName(ref);
  if (!name) return std::nullopt;
  xmlNode* init = FindChild(root, "ParameterInit", name->uri.c_str(), name->local);
  if (init == nullptr) return std::nullopt;
  if (xmlNode* value = FirstChildOfKind(init, "Value")) return NodeText(value);
  return std::nullopt;
}

std::optional<ExpandedName> SelectedOption(xmlNode* root, std::string_view feature, xmlNode** option) {
  xmlNode* element = FindChild(root, "Feature", kKeywordsUri, feature);
  xmlNode* first = element != nullptr ? FirstChildOfKind(element, "Option") : nullptr;
  if (option != nullptr) *option = first;
  if (first == nullptr) return std::nullopt;
  return ElementName(first);
}

TicketMedia ReadTicketMedia(xmlNode* root) {
  TicketMedia media;
  xmlNode* option = nullptr;
  media.option = SelectedOption(root, "PageMediaSize", &option);
  if (option != nullptr) {
    auto dimension = [&](const char* name) -> std::optional<LONG> {
      xmlNode* property = FindDescendant(option, "ScoredProperty", kKeywordsUri, name);
      if (property == nullptr) return std::nullopt;
      std::optional<std::string> text = PropertyValue(root, property);
      return text ? ParseInteger(*text) : std::nullopt;
    };
    media.width = dimension("MediaSizeWidth");
    media.height = dimension("MediaSizeHeight");
  }
  std::optional<ExpandedName> orientation = SelectedOption(root, "PageOrientation");
  media.landscape = orientation && orientation->uri == kKeywordsUri &&
                    (orientation->local == "Landscape" || orientation->local == "ReverseLandscape");
  return media;
}

// Whether the extra capabilities text is a well-formed sequence of elements
// under a root that declares the usual prefixes.
bool ExtraCapabilitiesWellFormed(const std::string& extra);

}  // namespace prntvpt

using namespace prntvpt;

HRESULT StandinRegisterPrinter(const StandinPrinter& printer) {
  try {
    if (printer.name.empty() || printer.devModePrivate.size() > 0xFFFF) return E_INVALIDARG;
    for (const StandinMediaSize& media : printer.mediaSizes) {
      if (media.name.empty() || media.width <= 0 || media.height <= 0) return E_INVALIDARG;
    }
    if (!printer.extraCapabilities.empty() && !ExtraCapabilitiesWellFormed(printer.extraCapabilities)) {
      return E_INVALIDARG;
    }
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.printers[printer.name] = printer;
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT StandinUnregisterPrinter(const WCHAR* name) {
  if (name == nullptr) return E_INVALIDARG;
  try {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    return registry.printers.erase(name) != 0 ? S_OK : S_FALSE;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

void StandinPtSetFailure(StandinPtCall call, HRESULT hr) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.failures[static_cast<size_t>(call)] = hr;
}

void StandinPtClearFailures() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.failures.fill(S_OK);
}

int StandinPtOpenProviderCount() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  return static_cast<int>(registry.providers.size());
}

std::vector<StandinPtMergeRecord> StandinPtMergeLog() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  return registry.merges;
}

void StandinPtClearMergeLog() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.merges.clear();
  registry.recordMerges = true;
}

// Opens a provider as the real API does for an installed printer: an unknown
// name fails with ERROR_INVALID_PRINTER_NAME; version 1 is the only schema
// version, so any maximum of at least 1 is accepted.
HRESULT PTOpenProvider(PCWSTR pszPrinterName, DWORD dwVersion, HPTPROVIDER* phProvider) {
  if (phProvider == nullptr) return E_POINTER;
  *phProvider = nullptr;
  if (HRESULT hr = InjectedFailure(StandinPtCall::OpenProvider); FAILED(hr)) return hr;
  if (pszPrinterName == nullptr || pszPrinterName[0] == u'\0' || dwVersion < 1) return E_INVALIDARG;
  try {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    auto found = registry.printers.find(pszPrinterName);
    if (found == registry.printers.end()) return HRESULT_ERROR_INVALID_PRINTER_NAME;
    auto provider = std::make_unique<HPTPROVIDER__>();
    provider->printer = found->second;
    registry.providers.insert(provider.get());
    *phProvider = provider.release();
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT PTCloseProvider(HPTPROVIDER hProvider) {
  if (HRESULT hr = InjectedFailure(StandinPtCall::CloseProvider); FAILED(hr)) return hr;
  Registry& registry = TheRegistry();
  {
    std::lock_guard lock(registry.mutex);
    if (hProvider == nullptr || registry.providers.erase(hProvider) == 0) return E_HANDLE;
  }
  delete hProvider;
  return S_OK;
}

// Frees memory handed out by the API (device modes); NULL is accepted.
HRESULT PTReleaseMemory(PVOID pBuffer) {
  std::free(pBuffer);
  return S_OK;
}
