// CDecorationSettings::GetText: the watermark's text, or the header/footer's
// stamp of date, time and user name. Month, weekday and half-day names come
// from the driver's language resource library, found beside the driver's
// configuration file (or the configuration file itself when that library
// cannot be loaded); the string identifiers are the bases "DataTimeID" gives
// plus the month, weekday or half of the day. The user name goes into the
// page's markup: a character XML cannot hold is printed as U+FFFD. What
// fails is said in words (CStampReport) for the warning that drops the
// header/footer.
#include <oleauto.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fw/exception.h>
#include <fw/strings.h>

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

// "0x8007007E" of an HRESULT, with the words for the loader's usual
// failures before it.
std::u16string Why(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::u16string words;
  if (hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)) {
    words = u"it is not there, ";
  } else if (hr == HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)) {
    words = u"it is no library, ";
  } else if (hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)) {
    words = u"access is denied, ";
  }
  return words + std::u16string(code, code + std::char_traits<char>::length(code));
}

std::u16string Quoted(const std::u16string& text) { return u"\"" + text + u"\""; }

// The driver's configuration file path, or a failure with its reason.
HRESULT ConfigFilePath(HANDLE printer, std::u16string& path, std::u16string& failure) {
  DWORD needed = 0;
  GetPrinterDriverW(printer, nullptr, 2, nullptr, 0, &needed);
  std::unique_ptr<void, GlobalDeleter> buffer(GlobalAlloc(GPTR, needed));
  HRESULT hr = buffer == nullptr ? E_OUTOFMEMORY : S_OK;
  if (SUCCEEDED(hr) && !GetPrinterDriverW(printer, nullptr, 2, static_cast<BYTE*>(buffer.get()), needed, &needed)) {
    hr = FailureFromLastError();
  }
  if (FAILED(hr)) {
    failure = u"the printer driver's information cannot be had (" + Why(hr) + u")";
    if (printer == nullptr) failure += u": the property bag gives no PrinterHandle";
    return hr;
  }
  const auto* info = static_cast<const DRIVER_INFO_2W*>(buffer.get());
  path = info->pConfigFile != nullptr ? info->pConfigFile : u"";
  return S_OK;
}

// The language library named by "LangDllName64" beside the configuration
// file, else the configuration file itself. `loaded` names the library that
// was loaded, for a later warning; `failure` says why none was.
HRESULT LoadLanguageLibrary(IPrintPipelinePropertyBag* bag, const std::u16string& configPath, Library& library,
                            std::u16string& loaded, std::u16string& failure) {
  std::u16string libraryPath = configPath;
  std::u16string name;
  const bool named = BagString(bag, u"LangDllName64", name);
  if (named) {
    const size_t cut = libraryPath.find_last_of(u"\\/:");
    if (cut != std::u16string::npos) libraryPath = libraryPath.substr(0, cut + 1) + name;
  }
  const std::u16string languageLibrary = u"the language library " + Quoted(libraryPath) + u" (LangDllName64 " +
                                         Quoted(name) + u")";
  library.reset(LoadLibraryW(libraryPath.c_str()));
  if (library != nullptr) {
    loaded = named ? languageLibrary : u"the driver's configuration file " + Quoted(configPath) +
                                           u", loaded as the language library (LangDllName64 names none),";
    return S_OK;
  }
  const HRESULT first = FailureFromLastError();
  if (!named) {
    failure = u"the driver's configuration file " + Quoted(configPath) +
              u", the language library when LangDllName64 names none, cannot be loaded (" + Why(first) + u")";
    return first;
  }
  library.reset(LoadLibraryW(configPath.c_str()));
  if (library != nullptr) {
    loaded = u"the driver's configuration file " + Quoted(configPath) + u", loaded in place of " + languageLibrary +
             u", which cannot be loaded (" + Why(first) + u"),";
    return S_OK;
  }
  const HRESULT hr = FailureFromLastError();
  failure = languageLibrary + u" cannot be loaded (" + Why(first) + u"), nor can the driver's configuration file " +
            Quoted(configPath) + u" in its place (" + Why(hr) + u")";
  return hr;
}

// The five string-resource bases, all 0 unless "DataTimeID" has five
// fields, with words on where they came from for a warning.
struct Bases {
  std::vector<int> values = std::vector<int>(5, 0);
  std::u16string text;  // DataTimeID's value
  bool given = false;   // DataTimeID is a text of five fields or more
  std::u16string note;  // why the bases are all 0, when they are
};

Bases ReadBases(IPrintPipelinePropertyBag* bag) {
  Bases bases;
  if (!BagString(bag, u"DataTimeID", bases.text)) {
    VARIANT value;
    VariantInit(&value);
    const bool present = bag != nullptr && bag->GetProperty(u"DataTimeID", &value) == S_OK;
    VariantClear(&value);
    bases.note = present ? u"DataTimeID is not a text" : u"the property bag gives no DataTimeID";
    bases.note += u", so the names are looked for from string 0";
    return bases;
  }
  std::vector<std::u16string> fields;
  size_t start = 0;
  const std::u16string& text = bases.text;
  while (start <= text.size()) {
    const size_t comma = text.find(u',', start);
    const size_t end = comma == std::u16string::npos ? text.size() : comma;
    if (end > start) fields.push_back(text.substr(start, end - start));  // empty fields are skipped
    if (comma == std::u16string::npos) break;
    start = comma + 1;
  }
  if (fields.size() < 5) {
    bases.note = u"DataTimeID " + Quoted(text) + u" has fewer than five numbers, so the names are looked for from "
                 u"string 0";
    return bases;
  }
  for (size_t i = 0; i < 5; ++i) bases.values[i] = _wtoi(fields[i].c_str());
  bases.given = true;
  return bases;
}

// Why a name cannot be loaded: the library, the string, the name it stands
// for and where its number came from.
std::u16string NameFailure(const std::u16string& library, UINT id, const WCHAR* what, const Bases& bases,
                           int field, HRESULT hr) {
  static const WCHAR* const kOrdinals[] = {u"first", u"second", u"third", u"fourth", u"fifth"};
  std::u16string origin = bases.note;
  if (bases.given) {
    origin = u"DataTimeID " + Quoted(bases.text) + u" gives it from its " + kOrdinals[field] + u" number, " +
             Decimal(bases.values[static_cast<size_t>(field)]);
  }
  return library + u" has no string " + Decimal(id) + u", " + what + u": " + origin + u" (" + Why(hr) + u")";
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

HRESULT DateValues(const CDecorationSettings& settings, HMODULE library, const std::u16string& libraryName,
                   const Bases& bases, std::vector<CStampValue>& values, std::u16string& failure) {
  const std::u16string& format = settings.headerFooter.dateDataFormat;
  const SYSTEMTIME& t = settings.time;
  for (size_t i = 0; i < format.size() && values.size() < kMaxValues;) {
    const WCHAR letter = format[i++];
    // A string number is a base plus a small number, in UINT as LoadStringW
    // takes it: a base near the ends of int wraps instead of overflowing.
    UINT id = 0;
    int field = 0;
    const WCHAR* what = nullptr;
    switch (letter) {
      case u'M':
        field = 2;
        id = static_cast<UINT>(bases.values[2]) + t.wMonth - 1u;
        what = u"the month's name (M)";
        break;
      case u'W':
        field = 1;
        id = static_cast<UINT>(bases.values[1]) + t.wDayOfWeek;
        what = u"the weekday's short name (W)";
        break;
      case u'w':
        field = 0;
        id = static_cast<UINT>(bases.values[0]) + t.wDayOfWeek;
        what = u"the weekday's name (w)";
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
    if (!LoadName(library, id, name)) {
      const HRESULT hr = FailureFromLastError();
      failure = NameFailure(libraryName, id, what, bases, field, hr);
      return hr;
    }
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

// The user name as a page can print it: every character XML cannot hold
// becomes U+FFFD, and the report says which and how the name reads.
std::u16string PrintableUserName(const std::u16string& name, CStampReport& report) {
  std::u16string replaced;
  std::u16string printable = ReplaceNonXmlCharacters(name, &replaced);
  if (!replaced.empty()) {
    report.replacedCharacters = std::move(replaced);
    report.printedName = printable;
  }
  return printable;
}

void Join(std::u16string& text, const std::u16string& part) {
  if (part.empty()) return;
  if (!text.empty()) text += u' ';
  text += part;
}

HRESULT Stamp(const CDecorationSettings& settings, std::u16string& text, CStampReport& report) {
  const CHeaderFooterInfo& info = settings.headerFooter;
  std::u16string configPath;
  HRESULT hr = ConfigFilePath(settings.printerHandle, configPath, report.failure);
  if (FAILED(hr)) return hr;
  Library library;
  std::u16string libraryName;
  hr = LoadLanguageLibrary(settings.bag, configPath, library, libraryName, report.failure);
  if (FAILED(hr)) return hr;
  const Bases bases = ReadBases(settings.bag);

  std::u16string date, time;
  if (info.dateKind != CHeaderFooterInfo::kFormatNone) {
    std::vector<CStampValue> values;
    hr = DateValues(settings, library.get(), libraryName, bases, values, report.failure);
    if (FAILED(hr)) return hr;
    hr = FormatStamp(info.dateStringFormat, values, &date);
    if (FAILED(hr)) {
      report.formatFault = true;
      return hr;
    }
  }
  if (info.timeKind != CHeaderFooterInfo::kFormatNone) {
    std::vector<CStampValue> values;
    TimeValues(settings, library.get(), bases.values, values);
    hr = FormatStamp(info.timeStringFormat, values, &time);
    if (FAILED(hr)) {
      report.formatFault = true;
      return hr;
    }
  }
  text = date;
  Join(text, time);
  Join(text, PrintableUserName(UserName(settings), report));
  return S_OK;
}

}  // namespace

HRESULT MakeStampText(const CDecorationSettings& settings, std::u16string* text, CStampReport* report) {
  if (text == nullptr || report == nullptr) return E_POINTER;
  *report = CStampReport();
  text->clear();
  const HRESULT hr = HResultFromBody([&] { return Stamp(settings, *text, *report); });
  if (FAILED(hr)) {
    text->clear();
    report->replacedCharacters.clear();
    report->printedName.clear();
  }
  return hr;
}

HRESULT CDecorationSettings::GetText(BSTR* text) const {
  if (text == nullptr) return E_POINTER;
  return HResultFromBody([&] {
    if (kindFlag == kWatermark) {
      prep::HandOutBstr(chosen.Text, text);
      return S_OK;
    }
    std::u16string stamp;
    CStampReport report;
    const HRESULT hr = cache != nullptr ? cache->StampText(*this, &stamp, &report)
                                        : MakeStampText(*this, &stamp, &report);
    // A failed stamp hands out an empty text.
    prep::HandOutBstr(stamp, text);
    return hr;
  });
}
