// The header/footer's stamp text: the checked formatter alone (FormatStamp)
// and the whole stamp (MakeStampText) with names from the stamp tests'
// language library, at string numbers from a fuzzed DataTimeID.
//
// Input: one flags byte, 16 bytes of SYSTEMTIME, then lines: DataTimeID, the
// date's DataFormat and StringFormat, the time's DataFormat and
// StringFormat, the custom name, and the values of the formatter alone
// ("n<number>" or "s<name>", separated by '|'). In a line, byte 0xFF and the
// two after it are one UTF-16 unit (big-endian), so lone surrogates get in.
//   flags & 3: the ID kind (user name, custom, none); flags & 4: no date;
//   flags & 8: no time.
// Oracle, formatter alone: it succeeds exactly when every conversion fits
// the next value and its piece holds only characters XML 1.0 allows
// (documented in docs/tickets.md), a failure is E_INVALIDARG
// with the output untouched; the output is the literal runs of the template
// in order with each conversion's piece between them: a number as the C
// library prints it with the same flags, width and precision, a name cut to
// the precision and padded to the width, a %c character padded; so it is no
// longer than the template plus, per conversion, max(width, precision, 24)
// plus the name's length, and holds a lone surrogate only where the template
// does. Whole stamp: the text is the date, time and user joined
// by spaces, each part the formatter's output for the values the letters
// document (names at base + number in 32 bits, as LoadStringW's UINT, found
// by the low 16 bits); a name the library lacks fails with an HRESULT and
// no text and says which string it lacked, a half-day name falls back to
// AM/PM; the user part is the name with every unit XML 1.0 does not allow
// printed as U+FFFD, which the report says.
#include <windows.h>
#include <standin/security.h>
#include <standin/spooler.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pipeline/host.h>

#include "decoration_settings.h"
#include "fuzz_support.h"
#include "stamp_format.h"

namespace {

// The line's bytes as UTF-16: runs widened from UTF-8, 0xFF hi lo as a unit.
std::u16string Decode(std::string_view line) {
  std::u16string out;
  size_t run = 0;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i < line.size() && (static_cast<unsigned char>(line[i]) != 0xFF || i + 2 >= line.size())) continue;
    out += fuzz::Widen(line.substr(run, i - run));
    if (i < line.size()) {
      out += static_cast<char16_t>((static_cast<unsigned char>(line[i + 1]) << 8) | static_cast<unsigned char>(line[i + 2]));
      i += 2;
    }
    run = i + 1;
  }
  return out;
}

bool HasLoneSurrogate(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

// Whether XML 1.0 allows every character: tab, line feed, carriage return,
// U+0020-U+D7FF, U+E000-U+FFFD and whole surrogate pairs.
bool XmlAllows(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (!(c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD))) {
      return false;
    }
  }
  return true;
}

// The template's expected output for the values, nullopt when a conversion
// does not fit or prints what a page cannot hold (the formatter must then
// fail). *bound gets the stated limit.
std::optional<std::u16string> Expected(const std::u16string& format, const std::vector<CStampValue>& values,
                                       size_t* bound, bool* surrogateInput) {
  std::u16string out;
  *bound = format.size();
  *surrogateInput = HasLoneSurrogate(format);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != u'%') {
      out += format[i];
      continue;
    }
    if (++i < format.size() && format[i] == u'%') {
      out += u'%';
      continue;
    }
    std::string directive = "%";
    bool left = false, zero = false;
    while (i < format.size() && std::u16string_view(u"-+ 0#").find(format[i]) != std::u16string_view::npos) {
      left |= format[i] == u'-';
      zero |= format[i] == u'0';
      directive += static_cast<char>(format[i++]);
    }
    size_t width = 0, widthDigits = 0, precisionDigits = 0;
    std::optional<size_t> precision;
    while (i < format.size() && format[i] >= u'0' && format[i] <= u'9') {
      width = width * 10 + (format[i] - u'0');
      directive += static_cast<char>(format[i++]);
      ++widthDigits;
    }
    if (i < format.size() && format[i] == u'.') {
      directive += '.';
      precision = 0;
      ++i;
      while (i < format.size() && format[i] >= u'0' && format[i] <= u'9') {
        *precision = *precision * 10 + (format[i] - u'0');
        directive += static_cast<char>(format[i++]);
        ++precisionDigits;
      }
    }
    if (widthDigits > 4 || precisionDigits > 4 || i >= format.size()) return std::nullopt;
    char16_t conversion = format[i];
    bool name = false;
    if ((conversion == u'w' || conversion == u'l') && i + 1 < format.size() && format[i + 1] == u's') {
      ++i;
      name = true;
    } else if (conversion == u's' || conversion == u'S') {
      name = true;
    } else if (std::u16string_view(u"diuxXoc").find(conversion) == std::u16string_view::npos) {
      return std::nullopt;
    }
    if (next >= values.size() || values[next].isName != name) return std::nullopt;
    const CStampValue& value = values[next++];
    *bound += std::max<size_t>({width, precision.value_or(0), 24});
    std::u16string piece;
    if (name) {
      // A name is printed as a C string: up to its first NUL.
      const std::u16string printed = value.name.substr(0, value.name.find(u'\0'));
      piece = printed.substr(0, precision.value_or(printed.size()));
      *bound += value.name.size();
    } else if (conversion == u'c') {
      piece = std::u16string(1, static_cast<char16_t>(value.number));
    } else {
      char text[10100];
      std::snprintf(text, sizeof text, (directive + "ll" + static_cast<char>(conversion)).c_str(), value.number);
      piece = fuzz::Widen(text);
    }
    if (!XmlAllows(piece)) return std::nullopt;
    if (piece.size() < width) {
      // As MSVC does, a 0 flag pads a name or a character with zeros too.
      const std::u16string padding(width - piece.size(), zero && !left && (name || conversion == u'c') ? u'0' : u' ');
      piece = left ? piece + padding : padding + piece;
    }
    out += piece;
  }
  return out;
}

// Runs the formatter and judges it; the output, or nullopt when it failed.
std::optional<std::u16string> CheckFormat(const std::u16string& format, const std::vector<CStampValue>& values) {
  size_t bound = 0;
  bool surrogateInput = false;
  const std::optional<std::u16string> expected = Expected(format, values, &bound, &surrogateInput);
  std::u16string out = u"untouched";
  const HRESULT hr = FormatStamp(format, values, &out);
  const std::string shown = "template \"" + fuzz::Narrow(format) + "\"";
  if (!expected) {
    if (hr != E_INVALIDARG) fuzz::Fail(shown + " that does not fit its values did not fail with E_INVALIDARG");
    if (out != u"untouched") fuzz::Fail(shown + ": a failure changed the output");
    return std::nullopt;
  }
  if (hr != S_OK) fuzz::Fail(shown + " failed though every conversion fits its value");
  if (out.size() > bound) fuzz::Fail(shown + " gave " + std::to_string(out.size()) + " units, over " + std::to_string(bound));
  if (!surrogateInput && HasLoneSurrogate(out)) fuzz::Fail(shown + " made a lone surrogate");
  if (out != *expected) fuzz::Fail(shown + " gave \"" + fuzz::Narrow(out) + "\", not \"" + fuzz::Narrow(*expected) + "\"");
  return out;
}

// The stamp tests' language library (prep/tests/fixtures/lang_test.rc).
const std::map<uint16_t, std::u16string>& Strings() {
  static const std::map<uint16_t, std::u16string> table = [] {
    std::map<uint16_t, std::u16string> made;
    const char16_t* days[] = {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"};
    const char16_t* shortDays[] = {u"SUN", u"MON", u"TUE", u"WED", u"THU", u"FRI", u"SAT"};
    const char16_t* months[] = {u"January", u"February", u"March", u"April", u"May", u"June", u"July",
                                u"August", u"September", u"October", u"November", u"December"};
    for (uint16_t i = 0; i < 7; ++i) made[100 + i] = days[i], made[200 + i] = shortDays[i];
    for (uint16_t i = 0; i < 12; ++i) made[300 + i] = months[i];
    made[400] = u"morning", made[401] = u"afternoon", made[500] = u"a.m.", made[501] = u"p.m.";
    return made;
  }();
  return table;
}

std::optional<std::u16string> Name(int base, uint32_t number) {
  const auto found = Strings().find(static_cast<uint16_t>(static_cast<uint32_t>(base) + number));
  if (found == Strings().end()) return std::nullopt;
  return found->second;
}

CStampValue Number(LONGLONG value) { return CStampValue{false, value, {}}; }
CStampValue Text(std::u16string text) { return CStampValue{true, 0, std::move(text)}; }

// DataTimeID's five bases: the non-empty comma-separated fields as _wtoi
// reads them, all 0 unless there are five or more.
std::vector<int> Bases(const std::u16string& text) {
  std::vector<std::u16string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(u',', start);
    const std::u16string field = text.substr(start, comma == std::u16string::npos ? std::u16string::npos : comma - start);
    if (!field.empty()) fields.push_back(field);
    if (comma == std::u16string::npos) break;
    start = comma + 1;
  }
  std::vector<int> bases(5, 0);
  if (fields.size() >= 5) {
    for (size_t i = 0; i < 5; ++i) bases[i] = _wtoi(fields[i].c_str());
  }
  return bases;
}

struct Setting {
  HANDLE printer = nullptr;
  HANDLE token = nullptr;
  CComPtr<IPrintPipelinePropertyBag> bag;
};

const Setting& Printer() {
  static const Setting setting = [] {
    Setting made;
    StandinSpoolerPrinter printer;
    printer.name = u"Stamp Fuzz Printer";
    const std::string directory = std::string(XPS_FUZZ_BUILD_DIR) + "/tests/prepdriver";
    printer.driverDirectory = std::u16string(directory.begin(), directory.end());
    printer.configFile = u"prepui64.dll";
    if (StandinRegisterSpoolerPrinter(printer) != S_OK) fuzz::Fail("cannot register the printer");
    std::u16string name = printer.name;
    if (!OpenPrinterW(name.data(), &made.printer, nullptr)) fuzz::Fail("cannot open the printer");
    made.token = StandinCreateUserToken(u"alice");
    made.bag = pipeline::CreatePropertyBag();
    pipeline::AddStringProperty(made.bag, u"LangDllName64", u"preplang64.dll");
    return made;
  }();
  return setting;
}

void CheckStamp(uint8_t flags, const SYSTEMTIME& t, const std::u16string& ids, const std::u16string& dateData,
                const std::u16string& dateFormat, const std::u16string& timeData, const std::u16string& timeFormat,
                const std::u16string& customName) {
  const Setting& setting = Printer();
  setting.bag->DeleteProperty(u"DataTimeID");
  pipeline::AddStringProperty(setting.bag, u"DataTimeID", ids.c_str());
  CHeaderFooterInfo info;
  info.on = 1;
  if ((flags & 4) == 0) info.SetDateFormat(u"Type1", dateFormat, dateData);
  if ((flags & 8) == 0) info.SetTimeFormat(u"Type2", timeFormat, timeData);
  info.idKind = std::min<LONG>(flags & 3, CHeaderFooterInfo::kIdNone);
  info.customName = customName;
  CJobInfo job;
  const CDecorationSettings settings(setting.printer, setting.token, &t, info, CPageScalingInfo(), job, setting.bag);
  std::u16string text = u"junk";
  CStampReport report;
  report.formatFault = true;
  report.failure = u"junk";
  const HRESULT hr = MakeStampText(settings, &text, &report);
  const bool formatFault = report.formatFault;

  // What the letters document.
  const std::vector<int> bases = Bases(ids);
  bool missingName = false;
  std::vector<CStampValue> date, time;
  for (size_t i = 0; (flags & 4) == 0 && i < dateData.size() && date.size() < 4;) {
    const char16_t letter = dateData[i++];
    std::optional<std::u16string> name;
    if (letter == u'd') {
      date.push_back(Number(t.wDay));
    } else if (letter == u'm') {
      date.push_back(Number(t.wMonth));
    } else if (letter == u'y') {
      const bool negative = i + 1 < dateData.size() && dateData[i] == u'-' && dateData[i + 1] >= u'0' && dateData[i + 1] <= u'9';
      if (negative) ++i;
      LONGLONG offset = 0;
      bool full = false;
      for (; i < dateData.size() && dateData[i] >= u'0' && dateData[i] <= u'9'; ++i) {
        const LONGLONG grown = offset * 10 + (dateData[i] - u'0');
        full = full || grown > 0x7FFFFFFF;
        if (!full) offset = grown;
      }
      date.push_back(Number(t.wYear + (negative ? -offset : offset)));
    } else if (letter == u'M' || letter == u'W' || letter == u'w') {
      name = letter == u'M' ? Name(bases[2], t.wMonth - 1u) : Name(bases[letter == u'W' ? 1 : 0], t.wDayOfWeek);
      if (!name) {
        missingName = true;
        break;
      }
      date.push_back(Text(*name));
    }
  }
  const bool afternoon = t.wHour >= 12;
  for (size_t i = 0; (flags & 8) == 0 && i < timeData.size() && time.size() < 4; ++i) {
    switch (timeData[i]) {
      case u'A': case u'a':
        time.push_back(Text(Name(bases[timeData[i] == u'A' ? 4 : 3], afternoon ? 1 : 0).value_or(afternoon ? u"PM" : u"AM")));
        break;
      case u'H': time.push_back(Number(t.wHour % 12 == 0 ? 12 : t.wHour % 12)); break;
      case u'h': time.push_back(Number(t.wHour)); break;
      case u'm': time.push_back(Number(t.wMinute)); break;
      case u's': time.push_back(Number(t.wSecond)); break;
      default: break;
    }
  }
  if (missingName) {
    if (SUCCEEDED(hr) || formatFault || !text.empty()) fuzz::Fail("a name the library lacks did not fail the stamp cleanly");
    if (report.failure.find(u"has no string") == std::u16string::npos || !report.printedName.empty()) {
      fuzz::Fail("a name the library lacks is not said: \"" + fuzz::Narrow(report.failure) + "\"");
    }
    return;
  }
  std::optional<std::u16string> datePart = (flags & 4) == 0 ? CheckFormat(dateFormat, date) : std::u16string();
  std::optional<std::u16string> timePart = (flags & 8) == 0 ? CheckFormat(timeFormat, time) : std::u16string();
  if (!datePart || !timePart) {
    if (SUCCEEDED(hr) || !formatFault || !text.empty()) fuzz::Fail("a template that does not fit failed without a format fault");
    return;
  }
  if (hr != S_OK || formatFault || !report.failure.empty()) fuzz::Fail("a stamp whose parts all format failed");
  std::u16string expected = *datePart;
  const std::u16string name = info.idKind == CHeaderFooterInfo::kCustom ? customName
                              : info.idKind == CHeaderFooterInfo::kUserName ? u"alice" : u"";
  // The name as a page can hold it: each unit XML does not allow as U+FFFD.
  std::u16string user;
  for (size_t i = 0; i < name.size(); ++i) {
    const size_t pair = i + 1 < name.size() && name[i] >= 0xD800 && name[i] <= 0xDBFF && name[i + 1] >= 0xDC00 &&
                        name[i + 1] <= 0xDFFF ? 2 : 1;
    if (XmlAllows(std::u16string_view(name).substr(i, pair))) {
      user += name.substr(i, pair);
      i += pair - 1;
    } else {
      user += u'\xFFFD';
    }
  }
  if ((user != name) != !report.replacedCharacters.empty() || (user != name && report.printedName != user)) {
    fuzz::Fail("the name \"" + fuzz::Narrow(name) + "\" was printed \"" + fuzz::Narrow(report.printedName) +
               "\", replacing \"" + fuzz::Narrow(report.replacedCharacters) + "\"");
  }
  for (const std::u16string* part : {static_cast<const std::u16string*>(&*timePart), static_cast<const std::u16string*>(&user)}) {
    if (part->empty()) continue;
    if (!expected.empty()) expected += u' ';
    expected += *part;
  }
  if (text != expected) fuzz::Fail("the stamp is \"" + fuzz::Narrow(text) + "\", not \"" + fuzz::Narrow(expected) + "\"");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUp();
  fuzz::InputReader input(data, size);
  const uint8_t flags = input.Byte();
  SYSTEMTIME t{};
  WORD* fields[] = {&t.wYear, &t.wMonth, &t.wDayOfWeek, &t.wDay, &t.wHour, &t.wMinute, &t.wSecond, &t.wMilliseconds};
  for (WORD* field : fields) *field = static_cast<WORD>(input.Byte() | (input.Byte() << 8));
  std::u16string ids = Decode(input.Line());
  ids = ids.substr(0, ids.find(u'\0'));  // the bag holds a string up to its NUL
  const std::u16string dateData = Decode(input.Line());
  const std::u16string dateFormat = Decode(input.Line());
  const std::u16string timeData = Decode(input.Line());
  const std::u16string timeFormat = Decode(input.Line());
  const std::u16string customName = Decode(input.Line());

  // The formatter alone, with any values.
  std::vector<CStampValue> values;
  const std::u16string valueText = Decode(input.Line());
  for (size_t start = 0; start < valueText.size();) {
    size_t end = valueText.find(u'|', start);
    if (end == std::u16string::npos) end = valueText.size();
    const std::u16string item = valueText.substr(start, end - start);
    if (!item.empty() && item[0] == u's') {
      values.push_back(Text(item.substr(1)));
    } else if (!item.empty()) {
      values.push_back(Number(std::strtoll(fuzz::Narrow(item.substr(1)).c_str(), nullptr, 0)));
    }
    start = end + 1;
  }
  CheckFormat(dateFormat, values);
  CheckStamp(flags, t, ids, dateData, dateFormat, timeData, timeFormat, customName);
  return 0;
}
