// The MSVC runtime's printf family, one algorithm over the character type of
// the format. In a wide format %s, %ls, %ws and %c are wide and %S, %hs, %C,
// %hc narrow; in a narrow format the other way round. Supported: %d %i %u %x
// %X %o %c %C %s %S %f %F %e %E %g %G %p %%, flags - + space 0 #, width and
// precision with *, sizes hh h l ll L w z t j I I32 I64. As in MSVC, l is
// 32 bits (LONG), %p prints 16 upper-case hex digits, the 0 flag also pads
// strings and characters with zeros, exponents have at least two digits and
// NaN prints as "nan", "-nan(ind)" or "nan(snan)". Numbers never depend on the
// process locale: floating point goes through std::to_chars.
//
// Narrow text in a wide format widens each byte to the code unit of the same
// value, and wide text in a narrow format keeps units up to 0xFF and fails the
// call otherwise: the conversions of the MSVC runtime's C locale.
//
// Failures return -1: an unknown or unsupported conversion (%n, %a, positional
// arguments), a character that cannot be converted, or more than INT_MAX
// characters. The _s functions also fail (-1, empty destination) when the
// text does not fit; the MSVC runtime would first call its invalid-parameter
// handler, which by default ends the process.
#include <msvcrt.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace {

template <class CharT>
class Writer {
 public:
  // Writes at most `capacity` units into `buffer`; counts them all.
  Writer(CharT* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  void Put(CharT c) {
    if (length_ < capacity_) buffer_[length_] = c;
    ++length_;
  }
  void Repeat(CharT c, size_t n) {
    for (; n > 0 && length_ < capacity_; --n) buffer_[length_++] = c;
    length_ += n;  // past the capacity only the count matters
  }
  void PutAscii(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(static_cast<CharT>(static_cast<unsigned char>(text[i])));
  }
  size_t length() const { return length_; }

 private:
  CharT* buffer_;
  size_t capacity_;
  size_t length_ = 0;
};

enum class Size { Default, Char, Short, Long, LongLong, SizeT, PtrDiff, IntMax, LongDouble, Wide };

struct FieldFormat {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool alt = false;
  size_t width = 0;
  int precision = -1;  // -1: none
  Size size = Size::Default;
  bool narrowSize = false;  // h or hh: a narrow %c/%s
};

template <class CharT>
void Pad(Writer<CharT>& out, const FieldFormat& field, size_t bodyLength, bool leftSide, CharT fill) {
  if (field.width > bodyLength && field.left != leftSide) out.Repeat(fill, field.width - bodyLength);
}

// Writes `prefix` and `digits` (ASCII) with the padding rules of numbers:
// zeros go between the prefix and the digits.
template <class CharT>
void EmitNumber(Writer<CharT>& out, const FieldFormat& field, const std::string& prefix, const std::string& digits,
                bool zeroPad) {
  const size_t length = prefix.size() + digits.size();
  if (!zeroPad || field.left) {
    Pad(out, field, length, true, CharT(' '));
    out.PutAscii(prefix.data(), prefix.size());
    out.PutAscii(digits.data(), digits.size());
    Pad(out, field, length, false, CharT(' '));
    return;
  }
  out.PutAscii(prefix.data(), prefix.size());
  if (field.width > length) out.Repeat(CharT('0'), field.width - length);
  out.PutAscii(digits.data(), digits.size());
}

std::string SignPrefix(bool negative, const FieldFormat& field) {
  if (negative) return "-";
  if (field.plus) return "+";
  if (field.space) return " ";
  return "";
}

template <class CharT>
void FormatInteger(Writer<CharT>& out, const FieldFormat& field, char conversion, uint64_t magnitude, bool negative) {
  const int base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X') ? 16 : 10;
  const char* digitSet = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  char scratch[64];
  size_t n = 0;
  for (uint64_t v = magnitude; v != 0; v /= base) scratch[n++] = digitSet[v % base];
  std::string digits;
  const size_t minimum = field.precision < 0 ? 1 : static_cast<size_t>(field.precision);
  if (minimum > n) digits.assign(minimum - n, '0');
  while (n > 0) digits.push_back(scratch[--n]);
  std::string prefix;
  if (conversion == 'd' || conversion == 'i') {
    prefix = SignPrefix(negative, field);
  } else if (field.alt && magnitude != 0 && base == 16) {
    prefix = conversion == 'X' ? "0X" : "0x";
  } else if (field.alt && base == 8 && (digits.empty() || digits[0] != '0')) {
    digits.insert(digits.begin(), '0');
  }
  EmitNumber(out, field, prefix, digits, field.zero && field.precision < 0);
}

// Text of a NaN as the MSVC runtime prints it, without its sign.
std::string NanText(double value, bool& negative) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  constexpr uint64_t kQuiet = uint64_t{1} << 51;
  const uint64_t payload = bits & ((uint64_t{1} << 52) - 1);
  if ((payload & kQuiet) == 0) return "nan(snan)";
  if (negative && payload == kQuiet) return "nan(ind)";
  return "nan";
}

// `value` non-negative and finite, formatted by to_chars into `text`.
bool ToChars(std::string& text, double value, std::chars_format format, int precision) {
  text.resize(static_cast<size_t>(precision) + 400);
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value, format, precision);
  if (result.ec != std::errc()) return false;
  text.resize(static_cast<size_t>(result.ptr - text.data()));
  return true;
}

bool FormatFinite(std::string& text, double value, char conversion, const FieldFormat& field) {
  int precision = field.precision < 0 ? 6 : field.precision;
  const char lower = static_cast<char>(conversion | 0x20);
  if (lower == 'f') {
    if (!ToChars(text, value, std::chars_format::fixed, precision)) return false;
    if (field.alt && precision == 0) text.push_back('.');
    return true;
  }
  if (lower == 'e') {
    if (!ToChars(text, value, std::chars_format::scientific, precision)) return false;
    if (field.alt && precision == 0) text.insert(text.find('e'), ".");
    return true;
  }
  // %g: the exponent of the value rounded to P significant digits chooses
  // between fixed and scientific notation.
  if (precision == 0) precision = 1;
  if (!ToChars(text, value, std::chars_format::scientific, precision - 1)) return false;
  const int exponent = std::atoi(text.c_str() + text.find('e') + 1);
  if (exponent >= -4 && exponent < precision) {
    if (!ToChars(text, value, std::chars_format::fixed, precision - 1 - exponent)) return false;
  }
  const size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  const std::string tail = e == std::string::npos ? "" : text.substr(e);
  if (field.alt) {
    if (mantissa.find('.') == std::string::npos) mantissa.push_back('.');
  } else if (mantissa.find('.') != std::string::npos) {
    while (mantissa.back() == '0') mantissa.pop_back();
    if (mantissa.back() == '.') mantissa.pop_back();
  }
  text = mantissa + tail;
  return true;
}

template <class CharT>
bool FormatFloat(Writer<CharT>& out, const FieldFormat& field, char conversion, double value) {
  bool negative = std::signbit(value);
  std::string text;
  const bool finite = std::isfinite(value);
  if (std::isnan(value)) {
    text = NanText(value, negative);
  } else if (std::isinf(value)) {
    text = "inf";
  } else if (!FormatFinite(text, std::fabs(value), conversion, field)) {
    return false;
  }
  if (conversion == 'E' || conversion == 'G' || conversion == 'F') {
    for (char& c : text) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  EmitNumber(out, field, SignPrefix(negative, field), text, field.zero && finite);
  return true;
}

// Narrow bytes widen to the code unit of the same value; wide units above
// 0xFF have no narrow form.
template <class To, class From>
bool ConvertUnit(From unit, To& converted) {
  const auto value = static_cast<uint32_t>(static_cast<std::make_unsigned_t<From>>(unit));
  if (sizeof(To) == 1 && value > 0xFF) return false;
  converted = static_cast<To>(value);
  return true;
}

template <class CharT, class ArgT>
bool FormatString(Writer<CharT>& out, const FieldFormat& field, const ArgT* text) {
  static constexpr ArgT kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  if (text == nullptr) text = kNull;
  size_t length = 0;
  const size_t limit = field.precision < 0 ? SIZE_MAX : static_cast<size_t>(field.precision);
  while (length < limit && text[length] != 0) ++length;
  const CharT fill = field.zero && !field.left ? CharT('0') : CharT(' ');
  Pad(out, field, length, true, fill);
  for (size_t i = 0; i < length; ++i) {
    CharT unit{};
    if (!ConvertUnit(text[i], unit)) return false;
    out.Put(unit);
  }
  Pad(out, field, length, false, CharT(' '));
  return true;
}

template <class CharT>
bool FormatChar(Writer<CharT>& out, const FieldFormat& field, int argument, bool wide) {
  CharT unit{};
  if (wide) {
    if (!ConvertUnit(static_cast<char16_t>(argument), unit)) return false;
  } else {
    ConvertUnit(static_cast<char>(argument), unit);
  }
  const CharT fill = field.zero && !field.left ? CharT('0') : CharT(' ');
  Pad(out, field, 1, true, fill);
  out.Put(unit);
  Pad(out, field, 1, false, CharT(' '));
  return true;
}

template <class CharT>
bool ParseNumber(const CharT*& p, size_t& value) {
  value = 0;
  while (*p >= CharT('0') && *p <= CharT('9')) {
    if (value > (INT_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<size_t>(*p - CharT('0'));
    ++p;
  }
  return true;
}

template <class CharT>
bool ParseSize(const CharT*& p, FieldFormat& field) {
  switch (*p) {
    case 'h':
      ++p;
      field.narrowSize = true;
      field.size = Size::Short;
      if (*p == 'h') {
        ++p;
        field.size = Size::Char;
      }
      return true;
    case 'l':
      ++p;
      field.size = Size::Long;
      if (*p == 'l') {
        ++p;
        field.size = Size::LongLong;
      }
      return true;
    case 'w':
      ++p;
      field.size = Size::Wide;
      return true;
    case 'L':
      ++p;
      field.size = Size::LongDouble;
      return true;
    case 'z':
      ++p;
      field.size = Size::SizeT;
      return true;
    case 't':
      ++p;
      field.size = Size::PtrDiff;
      return true;
    case 'j':
      ++p;
      field.size = Size::IntMax;
      return true;
    case 'I':
      ++p;
      if (p[0] == '6' && p[1] == '4') {
        p += 2;
        field.size = Size::LongLong;
      } else if (p[0] == '3' && p[1] == '2') {
        p += 2;
        field.size = Size::Long;
      } else {
        field.size = Size::SizeT;
      }
      return true;
    default:
      return true;
  }
}

// Reads an integer argument of the field's size.
uint64_t TakeInteger(va_list& args, const FieldFormat& field, bool isSigned, bool& negative) {
  int64_t s = 0;
  uint64_t u = 0;
  switch (field.size) {
    case Size::Char:
      if (isSigned) s = static_cast<signed char>(va_arg(args, int));
      else u = static_cast<unsigned char>(va_arg(args, unsigned int));
      break;
    case Size::Short:
      if (isSigned) s = static_cast<short>(va_arg(args, int));
      else u = static_cast<unsigned short>(va_arg(args, unsigned int));
      break;
    case Size::LongLong:
    case Size::IntMax:
      if (isSigned) s = va_arg(args, long long);
      else u = va_arg(args, unsigned long long);
      break;
    case Size::SizeT:
    case Size::PtrDiff:
      if (isSigned) s = va_arg(args, ptrdiff_t);
      else u = va_arg(args, size_t);
      break;
    default:  // int, and l: LONG is 32 bits
      if (isSigned) s = va_arg(args, int);
      else u = va_arg(args, unsigned int);
      break;
  }
  if (!isSigned) {
    negative = false;
    return u;
  }
  negative = s < 0;
  return negative ? uint64_t{0} - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
}

// Formats into `out`; false for a malformed format or an argument that
// cannot be converted.
template <class CharT>
bool FormatCore(Writer<CharT>& out, const CharT* format, va_list& args) {
  constexpr bool kWideFormat = sizeof(CharT) > 1;
  for (const CharT* p = format; *p != 0;) {
    if (*p != CharT('%')) {
      out.Put(*p++);
      continue;
    }
    ++p;
    if (*p == CharT('%')) {
      out.Put(*p++);
      continue;
    }
    FieldFormat field;
    for (;; ++p) {
      if (*p == CharT('-')) field.left = true;
      else if (*p == CharT('+')) field.plus = true;
      else if (*p == CharT(' ')) field.space = true;
      else if (*p == CharT('0')) field.zero = true;
      else if (*p == CharT('#')) field.alt = true;
      else break;
    }
    if (*p == CharT('*')) {
      ++p;
      const int width = va_arg(args, int);
      if (width < 0) {
        field.left = true;
        field.width = width == INT_MIN ? static_cast<size_t>(INT_MAX) + 1 : static_cast<size_t>(-width);
      } else {
        field.width = static_cast<size_t>(width);
      }
    } else if (!ParseNumber(p, field.width)) {
      return false;
    }
    if (*p == CharT('$')) return false;  // positional arguments
    if (*p == CharT('.')) {
      ++p;
      if (*p == CharT('*')) {
        ++p;
        const int precision = va_arg(args, int);
        field.precision = precision < 0 ? -1 : precision;
      } else {
        size_t precision = 0;
        if (!ParseNumber(p, precision)) return false;
        field.precision = static_cast<int>(precision);
      }
    }
    ParseSize(p, field);
    const CharT conversion = *p;
    if (conversion == 0) return false;
    ++p;
    const bool wideSize = field.size == Size::Long || field.size == Size::Wide;
    switch (conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        bool negative = false;
        const uint64_t magnitude = TakeInteger(args, field, conversion == 'd' || conversion == 'i', negative);
        FormatInteger(out, field, static_cast<char>(conversion), magnitude, negative);
        break;
      }
      case 'p': {
        FieldFormat pointer = field;
        pointer.precision = 16;
        pointer.alt = false;
        const auto value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        FormatInteger(out, pointer, 'X', value, false);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        const double value =
            field.size == Size::LongDouble ? static_cast<double>(va_arg(args, long double)) : va_arg(args, double);
        if (!FormatFloat(out, field, static_cast<char>(conversion), value)) return false;
        break;
      }
      case 'c':
      case 'C': {
        // %c follows the format's width, %C the other one; h and l/w decide.
        bool wide = conversion == 'c' ? kWideFormat : !kWideFormat;
        if (field.narrowSize) wide = false;
        if (wideSize) wide = true;
        if (!FormatChar(out, field, va_arg(args, int), wide)) return false;
        break;
      }
      case 's':
      case 'S': {
        bool wide = conversion == 's' ? kWideFormat : !kWideFormat;
        if (field.narrowSize) wide = false;
        if (wideSize) wide = true;
        const bool ok = wide ? FormatString(out, field, va_arg(args, const char16_t*))
                             : FormatString(out, field, va_arg(args, const char*));
        if (!ok) return false;
        break;
      }
      default:  // %n is disabled in the MSVC runtime; %a and others unsupported
        return false;
    }
  }
  return true;
}

// Runs the formatter over a copy of `args`; the length, or -1.
template <class CharT>
int Run(Writer<CharT>& out, const CharT* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  bool ok = false;
  try {
    ok = FormatCore(out, format, copy);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  va_end(copy);
  if (!ok || out.length() > static_cast<size_t>(INT_MAX)) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(out.length());
}

template <class CharT>
int Count(const CharT* format, va_list args) {
  if (format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Writer<CharT> out(nullptr, 0);
  return Run(out, format, args);
}

// The _s formatters. `limit` is the most characters that may be written
// (before the terminator); `truncate` says whether a longer text is cut at
// `limit` (-1, terminated) or fails with an empty buffer (-1).
template <class CharT>
int FormatInto(CharT* buffer, size_t size, size_t limit, bool truncate, const CharT* format, va_list args) {
  if (buffer == nullptr || size == 0) {
    errno = EINVAL;
    return -1;
  }
  if (format == nullptr) {
    buffer[0] = 0;
    errno = EINVAL;
    return -1;
  }
  Writer<CharT> out(buffer, limit);
  const int length = Run(out, format, args);
  if (length < 0) {
    buffer[0] = 0;
    return -1;
  }
  if (static_cast<size_t>(length) <= limit) {
    buffer[length] = 0;
    return length;
  }
  if (truncate) {
    buffer[limit] = 0;
    return -1;
  }
  buffer[0] = 0;
  errno = ERANGE;
  return -1;
}

template <class CharT>
int FormatSecure(CharT* buffer, size_t size, const CharT* format, va_list args) {
  return FormatInto(buffer, size, size == 0 ? 0 : size - 1, false, format, args);
}

// count: _TRUNCATE cuts the text to the buffer; a count below the buffer
// size cuts it to count characters; any other count must fit whole.
template <class CharT>
int FormatCounted(CharT* buffer, size_t size, size_t count, const CharT* format, va_list args) {
  if (count == 0) {  // an invalid count in the MSVC runtime
    if (buffer != nullptr && size != 0) buffer[0] = 0;
    errno = EINVAL;
    return -1;
  }
  const size_t room = size == 0 ? 0 : size - 1;
  if (count == _TRUNCATE) return FormatInto(buffer, size, room, true, format, args);
  if (count < size) return FormatInto(buffer, size, count, true, format, args);
  return FormatInto(buffer, size, room, false, format, args);
}

}  // namespace

int vswprintf_s(WCHAR* buffer, size_t count, const WCHAR* format, va_list args) {
  return FormatSecure(buffer, count, format, args);
}

int swprintf_s(WCHAR* buffer, size_t count, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = FormatSecure(buffer, count, format, args);
  va_end(args);
  return result;
}

int _vsnwprintf_s(WCHAR* buffer, size_t size, size_t count, const WCHAR* format, va_list args) {
  return FormatCounted(buffer, size, count, format, args);
}

int _snwprintf_s(WCHAR* buffer, size_t size, size_t count, const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = FormatCounted(buffer, size, count, format, args);
  va_end(args);
  return result;
}

int _vscwprintf(const WCHAR* format, va_list args) { return Count(format, args); }

int _scwprintf(const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = Count(format, args);
  va_end(args);
  return result;
}

int vsprintf_s(char* buffer, size_t count, const char* format, va_list args) {
  return FormatSecure(buffer, count, format, args);
}

int sprintf_s(char* buffer, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = FormatSecure(buffer, count, format, args);
  va_end(args);
  return result;
}

int _vscprintf(const char* format, va_list args) { return Count(format, args); }

int _scprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = Count(format, args);
  va_end(args);
  return result;
}
