// CDecorationSettings::GetText: the watermark's text, or the header/footer's
// stamp of date, time and user name. Month, weekday and half-day names come
// from the driver's language resource library, found beside the driver's
// configuration file (or the configuration file itself when that library
// cannot be loaded); the string identifiers are the bases "DataTimeID" gives
// plus the month, weekday or half of the day.
#include <oleauto.h>

#include <memory>
#include <string>
#include <vector>

#include <fw/exception.h>

#include "decoration_cache.h"
#include "decoration_settings.h"
#include "page_scaler.h"
#include "prep_util.h"
#include "stamp_format.h"

namespace {

constexpr size_t kMaxValues = 4;

// A string value of the property bag, or nothing when the key is missing or
// its value is not a string.
bool BagString(IPrintPipelinePropertyBag* bag, const WCHAR* key, std::u16string& out) {
  if (bag == nullptr) return false;
  VARIANT value;
  VariantInit(&value);
  const bool found = bag->GetProperty(key, &value) == S_OK && value.vt == VT_BSTR && value.bstrVal != nullptr;
  if (found) out.assign(value.bstrVal, SysStringLen(value.bstrVal));
  VariantClear(&value);
  return found;
}

struct LibraryDeleter {
  void operator()(HINSTANCE__* module) const { FreeLibrary(module); }
};
using Library = std::unique_ptr<HINSTANCE__, LibraryDeleter>;

struct GlobalDeleter {
  void operator()(void* block) const { GlobalFree(block); }
};

// The driver's configuration file path, or a failure.
HRESULT ConfigFilePath(HANDLE printer, std::u16string& path) {
  DWORD needed = 0;
  GetPrinterDriverW(printer, nullptr, 2, nullptr, 0, &needed);
  std::unique_ptr<void, GlobalDeleter> buffer(GlobalAlloc(GPTR, needed));
  if (buffer == nullptr) return E_OUTOFMEMORY;
  if (!GetPrinterDriverW(printer, nullptr, 2, static_cast<BYTE*>(buffer.get()), needed, &needed)) {
    return FailureFromLastError();
  }
  const auto* info = static_cast<const DRIVER_INFO_2W*>(buffer.get());
  path = info->pConfigFile != nullptr ? info->pConfigFile : u"";
  return S_OK;
}

// The language library named by "LangDllName64" beside the configuration
// file, else the configuration file itself.
HRESULT LoadLanguageLibrary(IPrintPipelinePropertyBag* bag, const std::u16string& configPath, Library& library) {
  std::u16string libraryPath = configPath;
  std::u16string name;
  if (BagString(bag, u"LangDllName64", name)) {
    const size_t cut = libraryPath.find_last_of(u"\\/:");
    if (cut != std::u16string::npos) libraryPath = libraryPath.substr(0, cut + 1) + name;
  }
  library.reset(LoadLibraryW(libraryPath.c_str()));
  if (library == nullptr) library.reset(LoadLibraryW(configPath.c_str()));
  return library != nullptr ? S_OK : FailureFromLastError();
}

// The five string-resource bases; all 0 unless "DataTimeID" has five fields.
std::vector<int> Bases(IPrintPipelinePropertyBag* bag) {
  std::vector<int> bases(5, 0);
  std::u16string text;
  if (!BagString(bag, u"DataTimeID", text)) return bases;
  std::vector<std::u16string> fields;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(u',', start);
    const size_t end = comma == std::u16string::npos ? text.size() : comma;
    if (end > start) fields.push_back(text.substr(start, end - start));  // empty fields are skipped
    if (comma == std::u16string::npos) break;
    start = comma + 1;
  }
  if (fields.size() < 5) return bases;
  for (size_t i = 0; i < 5; ++i) bases[i] = _wtoi(fields[i].c_str());
  return bases;
}

// String `id` of the library, whole.
bool LoadName(HMODULE library, UINT id, std::u16string& name) {
  const WCHAR* text = nullptr;
  const int length = LoadStringW(library, id, reinterpret_cast<LPWSTR>(&text), 0);
  if (length <= 0 || text == nullptr) return false;
  name.assign(text, static_cast<size_t>(length));
  return true;
}

CStampValue Number(LONGLONG value) {
  CStampValue result;
  result.number = value;
  return result;
}

CStampValue Name(std::u16string text) {
  CStampValue result;
  result.isName = true;
  result.name = std::move(text);
  return result;
}

// The number after 'y' at `i`: "-digits" subtracts, "digits" adds; the digits
// stop counting once the number would leave 32 bits (they are still consumed).
LONGLONG YearOffset(const std::u16string& format, size_t& i) {
  bool negative = false;
  if (i < format.size() && format[i] == u'-' && i + 1 < format.size() && format[i + 1] >= u'0' &&
      format[i + 1] <= u'9') {
    negative = true;
    ++i;
  }
  LONGLONG number = 0;
  bool full = false;
  while (i < format.size() && format[i] >= u'0' && format[i] <= u'9') {
    const LONGLONG grown = number * 10 + (format[i] - u'0');
    if (!full && grown <= 0x7FFFFFFF) {
      number = grown;
    } else {
      full = true;
    }
    ++i;
  }
  return negative ? -number : number;
}

HRESULT DateValues(const CDecorationSettings& settings, HMODULE library, const std::vector<int>& bases,
                   std::vector<CStampValue>& values) {
  const std::u16string& format = settings.headerFooter.dateDataFormat;
  const SYSTEMTIME& t = settings.time;
  for (size_t i = 0; i < format.size() && values.size() < kMaxValues;) {
    const WCHAR letter = format[i++];
    // A string number is a base plus a small number, in UINT as LoadStringW
    // takes it: a base near the ends of int wraps instead of overflowing.
    UINT id = 0;
    switch (letter) {
      case u'M':
        id = static_cast<UINT>(bases[2]) + t.wMonth - 1u;
        break;
      case u'W':
        id = static_cast<UINT>(bases[1]) + t.wDayOfWeek;
        break;
      case u'w':
        id = static_cast<UINT>(bases[0]) + t.wDayOfWeek;
        break;
      case u'd':
        values.push_back(Number(t.wDay));
        continue;
      case u'm':
        values.push_back(Number(t.wMonth));
        continue;
      case u'y':
        values.push_back(Number(t.wYear + YearOffset(format, i)));
        continue;
      default:
        continue;
    }
    std::u16string name;
    if (!LoadName(library, id, name)) return FailureFromLastError();
    values.push_back(Name(std::move(name)));
  }
  return S_OK;
}

void TimeValues(const CDecorationSettings& settings, HMODULE library, const std::vector<int>& bases,
                std::vector<CStampValue>& values) {
  const std::u16string& format = settings.headerFooter.timeDataFormat;
  const SYSTEMTIME& t = settings.time;
  const bool afternoon = t.wHour >= 12;
  for (size_t i = 0; i < format.size() && values.size() < kMaxValues; ++i) {
    switch (format[i]) {
      case u'A':
      case u'a': {
        const UINT base = static_cast<UINT>(format[i] == u'A' ? bases[4] : bases[3]);
        std::u16string name;
        if (!LoadName(library, base + (afternoon ? 1u : 0u), name)) name = afternoon ? u"PM" : u"AM";
        values.push_back(Name(std::move(name)));
        break;
      }
      case u'H':
        values.push_back(Number(t.wHour % 12 == 0 ? 12 : t.wHour % 12));
        break;
      case u'h':
        values.push_back(Number(t.wHour));
        break;
      case u'm':
        values.push_back(Number(t.wMinute));
        break;
      case u's':
        values.push_back(Number(t.wSecond));
        break;
      default:
        break;
    }
  }
}

// The user name of the job: the job data's default user name, or the name of
// the token's user read while impersonating it.
std::u16string UserName(const CDecorationSettings& settings) {
  const CHeaderFooterInfo& info = settings.headerFooter;
  if (info.idKind == CHeaderFooterInfo::kIdNone) return {};
  if (info.idKind != CHeaderFooterInfo::kUserName) return info.customName;
  if (settings.job.defaultUserName != nullptr && SysStringLen(settings.job.defaultUserName) != 0) {
    return std::u16string(settings.job.defaultUserName, SysStringLen(settings.job.defaultUserName));
  }
  std::u16string name;
  if (settings.userToken != nullptr && ImpersonateLoggedOnUser(settings.userToken)) {
    WCHAR buffer[UNLEN + 1];
    DWORD size = UNLEN + 1;
    if (GetUserNameW(buffer, &size) && size > 0) name.assign(buffer, size - 1);
    RevertToSelf();
  }
  return name;
}

void Join(std::u16string& text, const std::u16string& part) {
  if (part.empty()) return;
  if (!text.empty()) text += u' ';
  text += part;
}

HRESULT Stamp(const CDecorationSettings& settings, std::u16string& text, bool* formatFault) {
  const CHeaderFooterInfo& info = settings.headerFooter;
  std::u16string configPath;
  HRESULT hr = ConfigFilePath(settings.printerHandle, configPath);
  if (FAILED(hr)) return hr;
  Library library;
  hr = LoadLanguageLibrary(settings.bag, configPath, library);
  if (FAILED(hr)) return hr;
  const std::vector<int> bases = Bases(settings.bag);

  std::u16string date, time;
  if (info.dateKind != CHeaderFooterInfo::kFormatNone) {
    std::vector<CStampValue> values;
    hr = DateValues(settings, library.get(), bases, values);
    if (FAILED(hr)) return hr;
    hr = FormatStamp(info.dateStringFormat, values, &date);
    if (FAILED(hr)) {
      *formatFault = true;
      return hr;
    }
  }
  if (info.timeKind != CHeaderFooterInfo::kFormatNone) {
    std::vector<CStampValue> values;
    TimeValues(settings, library.get(), bases, values);
    hr = FormatStamp(info.timeStringFormat, values, &time);
    if (FAILED(hr)) {
      *formatFault = true;
      return hr;
    }
  }
  text = date;
  Join(text, time);
  Join(text, UserName(settings));
  return S_OK;
}

}  // namespace

HRESULT MakeStampText(const CDecorationSettings& settings, std::u16string* text, bool* formatFault) {
  if (text == nullptr || formatFault == nullptr) return E_POINTER;
  *formatFault = false;
  text->clear();
  return HResultFromBody([&] {
    const HRESULT hr = Stamp(settings, *text, formatFault);
    if (FAILED(hr)) text->clear();
    return hr;
  });
}

HRESULT CDecorationSettings::GetText(BSTR* text) const {
  if (text == nullptr) return E_POINTER;
  return HResultFromBody([&] {
    if (kindFlag == kWatermark) {
      prep::HandOutBstr(chosen.Text, text);
      return S_OK;
    }
    std::u16string stamp;
    bool formatFault = false;
    const HRESULT hr = cache != nullptr ? cache->StampText(*this, &stamp, &formatFault)
                                        : MakeStampText(*this, &stamp, &formatFault);
    // A failed stamp hands out an empty text.
    prep::HandOutBstr(stamp, text);
    return hr;
  });
}
