// Number parsing on char16_t text, in the C locale whatever the process
// locale. White space is the C locale's: space and \t \n \v \f \r.
//
// The integer functions saturate at the limits of the MSVC runtime's 32-bit
// long (and int), setting errno to ERANGE: _wtoi("99999999999") is INT_MAX
// and wcstol gives LONG_MIN/LONG_MAX of Windows even though long is wider on
// this platform, so values behave as they do in the LONG they are meant for.
// wcstod is strtod of the C locale (decimal and hexadecimal forms, "inf",
// "infinity", "nan", "nan(...)"; overflow gives +-HUGE_VAL with ERANGE).
// A NULL text parses as 0, where the MSVC runtime would first call its
// invalid-parameter handler.
#include <msvcrt.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>
#include <new>
#include <string>

namespace {

constexpr int64_t kLongMax = 0x7FFFFFFF;            // LONG_MAX of Windows
constexpr int64_t kLongMin = -kLongMax - 1;         // LONG_MIN of Windows
constexpr uint64_t kUlongMax = 0xFFFFFFFFu;         // ULONG_MAX of Windows
constexpr uint64_t kOverflow = uint64_t{1} << 40;   // well past every limit

bool IsSpace(WCHAR c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

int DigitValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  return 99;
}

struct IntegerText {
  uint64_t magnitude = 0;  // capped at kOverflow
  bool negative = false;
  const WCHAR* end = nullptr;  // after the last digit, or the start when none
};

// Reads [space][sign][prefix]digits in `base` (0: decimal, octal with a
// leading 0, hexadecimal with 0x). False for an unusable base.
bool ParseInteger(const WCHAR* s, int base, IntegerText& text) {
  text.end = s;
  if (base < 0 || base == 1 || base > 36) return false;
  const WCHAR* p = s;
  while (IsSpace(*p)) ++p;
  if (*p == u'+' || *p == u'-') text.negative = *p++ == u'-';
  const bool hexPrefix = p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && DigitValue(p[2]) < 16;
  if ((base == 0 || base == 16) && hexPrefix) {
    base = 16;
    p += 2;
  } else if (base == 0) {
    base = *p == u'0' ? 8 : 10;
  }
  const WCHAR* digits = p;
  for (int d; (d = DigitValue(*p)) < base; ++p) {
    text.magnitude = text.magnitude * base + static_cast<uint64_t>(d);
    if (text.magnitude > kOverflow) text.magnitude = kOverflow;
  }
  if (p != digits) text.end = p;
  return true;
}

int64_t SaturateSigned(const IntegerText& text) {
  if (text.negative) {
    if (text.magnitude > static_cast<uint64_t>(-kLongMin)) {
      errno = ERANGE;
      return kLongMin;
    }
    return -static_cast<int64_t>(text.magnitude);
  }
  if (text.magnitude > static_cast<uint64_t>(kLongMax)) {
    errno = ERANGE;
    return kLongMax;
  }
  return static_cast<int64_t>(text.magnitude);
}

const locale_t& CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

long wcstol(const WCHAR* s, WCHAR** end, int base) {
  IntegerText text;
  long result = 0;
  if (s == nullptr || !ParseInteger(s, base, text)) {
    errno = EINVAL;
  } else {
    result = static_cast<long>(SaturateSigned(text));
  }
  if (end != nullptr) *end = const_cast<WCHAR*>(text.end);
  return result;
}

// A minus sign negates the value in 32 bits ("-1" gives 0xFFFFFFFF).
unsigned long wcstoul(const WCHAR* s, WCHAR** end, int base) {
  IntegerText text;
  unsigned long result = 0;
  if (s == nullptr || !ParseInteger(s, base, text)) {
    errno = EINVAL;
  } else if (text.magnitude > kUlongMax) {
    errno = ERANGE;
    result = kUlongMax;
  } else {
    result = static_cast<unsigned long>(text.negative ? (kUlongMax + 1 - text.magnitude) & kUlongMax : text.magnitude);
  }
  if (end != nullptr) *end = const_cast<WCHAR*>(text.end);
  return result;
}

long _wtol(const WCHAR* s) { return wcstol(s, nullptr, 10); }

int _wtoi(const WCHAR* s) { return static_cast<int>(wcstol(s, nullptr, 10)); }

double wcstod(const WCHAR* s, WCHAR** end) {
  if (end != nullptr) *end = const_cast<WCHAR*>(s);
  if (s == nullptr) {
    errno = EINVAL;
    return 0.0;
  }
  // A number is ASCII: parse the ASCII run at the start of the text.
  std::string ascii;
  try {
    for (const WCHAR* p = s; *p != 0 && *p < 0x80; ++p) ascii.push_back(static_cast<char>(*p));
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return 0.0;
  }
  char* parsedEnd = nullptr;
  const double value = strtod_l(ascii.c_str(), &parsedEnd, CLocale());
  if (end != nullptr) *end = const_cast<WCHAR*>(s + (parsedEnd - ascii.c_str()));
  return value;
}

double _wtof(const WCHAR* s) { return wcstod(s, nullptr); }
