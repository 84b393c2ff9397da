#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <string>
#include <thread>
#include <vector>

// Shared with the framework's string tests.
#include <testsupport/comma_locale.h>

using namespace testsupport;

namespace {

// Formats with swprintf_s into a buffer of exactly the measured size, so both
// the measuring and the writing path are checked on every row.
template <class... Args>
std::u16string Wide(const char16_t* format, Args... args) {
  const int measured = _scwprintf(format, args...);
  if (measured < 0) return u"<measure failed>";
  std::u16string text(static_cast<size_t>(measured) + 1, u'#');
  const int written = swprintf_s(text.data(), text.size(), format, args...);
  if (written != measured) return u"<write differs>";
  text.resize(static_cast<size_t>(written));
  return text;
}

template <class... Args>
std::string Narrow(const char* format, Args... args) {
  const int measured = _scprintf(format, args...);
  if (measured < 0) return "<measure failed>";
  std::string text(static_cast<size_t>(measured) + 1, '#');
  const int written = sprintf_s(text.data(), text.size(), format, args...);
  if (written != measured) return "<write differs>";
  text.resize(static_cast<size_t>(written));
  return text;
}

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\\u" + std::to_string(c);
  return out;
}

struct WideCase {
  const char16_t* format;
  std::u16string got;
  std::u16string want;
};
#define WIDE_ROW(want, format, ...) WideCase{format, Wide(format __VA_OPT__(, ) __VA_ARGS__), want}

// The numeric rows, also run under a comma-decimal locale.
std::vector<WideCase> NumberRows() {
  return {
      WIDE_ROW(u"-42", u"%d", -42),
      WIDE_ROW(u"7", u"%i", 7),
      WIDE_ROW(u"   42|42   |00042", u"%5d|%-5d|%05d", 42, 42, 42),
      WIDE_ROW(u"+5| 5|-5", u"%+d|% d|% d", 5, 5, -5),
      WIDE_ROW(u"007|", u"%.3d|%.0d", 7, 0),
      WIDE_ROW(u"0000BEEF", u"%08X", 0xBEEFu),
      WIDE_ROW(u"ff|0xff|0XFF|10|010", u"%x|%#x|%#X|%o|%#o", 255u, 255u, 255u, 8u, 8u),
      WIDE_ROW(u"4294967295", u"%u", 4294967295u),
      WIDE_ROW(u"-9223372036854775808|18446744073709551615", u"%I64d|%llu", LLONG_MIN, ULLONG_MAX),
      WIDE_ROW(u"-1|123|-1", u"%ld|%zu|%hd", LONG{-1}, size_t{123}, 65535),
      WIDE_ROW(u"0000000000001234", u"%p", reinterpret_cast<void*>(0x1234)),
      WIDE_ROW(u"3.14|2.67|1234567.00", u"%.2f|%.2f|%.2f", 3.14159, 2.675, 1234567.0),
      WIDE_ROW(u"0.12|0.38|2", u"%.2f|%.2f|%.0f", 0.125, 0.375, 2.5),  // exact ties round to even
      WIDE_ROW(u"1.000000|-0.000000", u"%f|%f", 1.0, -0.0),
      WIDE_ROW(u"1.000000e+00|1.234568E+04|1.000000e+100|1e-05", u"%e|%E|%e|%.0e", 1.0, 12345.678, 1e100, 1e-5),
      WIDE_ROW(u"0.0001|1e-05|1.23457e+08|100000|1E-10|0", u"%g|%g|%g|%g|%G|%g", 0.0001, 0.00001, 123456789.0,
               100000.0, 1e-10, 0.0),
      WIDE_ROW(u"1.00000|1.|2.e+00", u"%#g|%#.0f|%#.0e", 1.0, 1.0, 2.0),
      WIDE_ROW(u"     3.142|3.142     |-000003.14|+2.0", u"%10.3f|%-10.3f|%010.2f|%+.1f", 3.14159, 3.14159,
               -3.14159, 2.0),
      WIDE_ROW(u"   42|42   |42   |1.000|1.000000", u"%*d|%-*d|%*d|%.*f|%.*f", 5, 42, 5, 42, -5, 42, 3, 1.0, -1,
               1.0),
      WIDE_ROW(u"inf|-INF|nan|-nan(ind)", u"%f|%F|%f|%f", HUGE_VAL, -HUGE_VAL,
               std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()),
  };
}

void ExpectRows(const std::vector<WideCase>& rows) {
  for (const WideCase& row : rows) {
    EXPECT_EQ(row.got, row.want) << "format " << Utf8(row.format) << " gave " << Utf8(row.got);
  }
}

TEST(Formatter, WideFormatNumbers) { ExpectRows(NumberRows()); }

TEST(Formatter, WideFormatTextAndCharacters) {
  const char16_t* nullWide = nullptr;
  ExpectRows({
      WIDE_ROW(u"wide|wide|wide", u"%s|%ws|%ls", u"wide", u"wide", u"wide"),
      WIDE_ROW(u"narrow|narrow", u"%S|%hs", "narrow", "narrow"),
      WIDE_ROW(u"\u00FC", u"%S", "\xFC"),  // bytes widen as in the C locale
      WIDE_ROW(u"(null)", u"%s", nullWide),
      WIDE_ROW(u"   wi|ab   |000ab", u"%5.2s|%-5s|%05s", u"wide", u"ab", u"ab"),
      WIDE_ROW(u"\u20AC|A|B|C", u"%c|%hc|%C|%lc", 0x20AC, 'A', 'B', 'C'),
      WIDE_ROW(u"100%", u"100%%"),
  });
}

TEST(Formatter, NarrowFormat) {
  const struct {
    std::string got;
    std::string want;
  } rows[] = {
      {Narrow("%s|%hs", "narrow", "n"), "narrow|n"},
      {Narrow("%S|%ls|%ws", u"wide", u"wide", u"wide"), "wide|wide|wide"},
      {Narrow("%S", u"\u00FC"), "\xFC"},
      {Narrow("%c|%C|%lc", 'x', u'y', u'z'), "x|y|z"},
      {Narrow("%d|%08X|%.2f|%e|%g", -3, 0xABCu, 1.005, 0.5, 2e20), "-3|00000ABC|1.00|5.000000e-01|2e+20"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want);
  // Wide text above U+00FF has no C-locale narrow form: the call fails.
  char buffer[16] = "junk";
  EXPECT_EQ(sprintf_s(buffer, sizeof buffer, "%S", u"\u20AC"), -1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(_scprintf("%S", u"\u20AC"), -1);
}

TEST(Formatter, BadFormatsFailAndEmptyTheBuffer) {
  for (const char16_t* format : {u"%n", u"%y", u"abc%", u"%1$d", u"%a"}) {
    char16_t buffer[16] = u"junk";
    int ignored = 0;
    EXPECT_EQ(swprintf_s(buffer, 16, format, &ignored), -1) << Utf8(format);
    EXPECT_EQ(buffer[0], 0) << Utf8(format);
    EXPECT_EQ(_scwprintf(format, &ignored), -1) << Utf8(format);
  }
  char16_t buffer[4] = u"abc";
  EXPECT_EQ(swprintf_s(buffer, 4, nullptr), -1);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(swprintf_s(nullptr, 4, u"x"), -1);
  EXPECT_EQ(_scwprintf(nullptr), -1);
}

TEST(Formatter, BufferSizes) {
  char16_t buffer[6];
  // Too small: -1 and an empty buffer (MSVC would call its invalid-parameter
  // handler first; a known deviation).
  EXPECT_EQ(swprintf_s(buffer, 5, u"%d", 12345), -1);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(swprintf_s(buffer, 6, u"%d", 12345), 5);
  EXPECT_EQ(std::u16string(buffer), u"12345");
  EXPECT_EQ(_scwprintf(u"%s%d", u"abc", 42), 5);  // no terminator counted
  EXPECT_EQ(_scwprintf(u"%*d", 100000000, 1), 100000000);  // wide fields are counted, not written

  const struct {
    size_t size;
    size_t count;
    int result;
    std::u16string text;
  } rows[] = {
      {4, _TRUNCATE, -1, u"abc"},  // cut to the buffer
      {8, _TRUNCATE, 6, u"abcdef"},
      {6, 2, -1, u"ab"},           // cut to count
      {4, 10, -1, u""},            // count beyond the buffer: must fit whole
      {8, 10, 6, u"abcdef"},
      {8, 0, -1, u""},             // no room at all is an invalid count
  };
  for (const auto& row : rows) {
    char16_t out[8] = u"#######";
    EXPECT_EQ(_snwprintf_s(out, row.size, row.count, u"%s", u"abcdef"), row.result) << row.size << "/" << row.count;
    EXPECT_EQ(std::u16string(out), row.text) << row.size << "/" << row.count;
  }
  char narrow[3];
  EXPECT_EQ(sprintf_s(narrow, sizeof narrow, "%s", "abc"), -1);
  EXPECT_EQ(narrow[0], 0);
}

// A process locale whose decimal separator is a comma must not leak into
// formatting or parsing.
struct CommaDecimal : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};
struct CommaDecimalWide : std::numpunct<wchar_t> {
  wchar_t do_decimal_point() const override { return L','; }
};

TEST(Formatter, IgnoresTheProcessLocale) {
  CommaDecimalLocale cLocale;  // the C library's numeric locale
  if (!cLocale.active()) GTEST_SKIP() << "no comma-decimal locale could be set up";
  ASSERT_EQ(std::localeconv()->decimal_point[0], ',');
  const std::locale savedCpp = std::locale::global(
      std::locale(std::locale(std::locale::classic(), new CommaDecimal), new CommaDecimalWide));
  ExpectRows(NumberRows());
  EXPECT_EQ(Narrow("%.2f", 1.5), "1.50");
  EXPECT_EQ(_wtof(u"2.5"), 2.5);
  EXPECT_EQ(_wtof(u"2,5"), 2.0);
  std::locale::global(savedCpp);
}

TEST(NumberParsing, WtoiSaturatesAndStopsAtJunk) {
  const struct {
    const char16_t* text;
    int want;
  } rows[] = {
      {u"12abc", 12},          {u"  -7", -7},           {u"99999999999", INT_MAX}, {u"-99999999999", INT_MIN},
      {u"", 0},                {u"abc", 0},             {u"+5", 5},                {u"\t\n 42", 42},
      {u"2147483647", INT_MAX}, {u"-2147483648", INT_MIN}, {u"0x10", 0},          {u"- 5", 0},
      {u"1.9", 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(_wtoi(row.text), row.want) << Utf8(row.text);
    EXPECT_EQ(_wtol(row.text), row.want) << Utf8(row.text);
  }
  errno = 0;
  EXPECT_EQ(_wtoi(u"99999999999"), INT_MAX);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(_wtoi(nullptr), 0);
}

TEST(NumberParsing, Wtof) {
  const double inf = HUGE_VAL;
  const struct {
    const char16_t* text;
    double want;
    size_t end;  // characters consumed by wcstod
  } rows[] = {
      {u"3.25", 3.25, 4},   {u"  -1.5e3xyz", -1500.0, 8}, {u"", 0.0, 0},        {u"abc", 0.0, 0},
      {u"1e999", inf, 5},   {u"-1e999", -inf, 6},         {u"inf", inf, 3},     {u"-Infinity", -inf, 9},
      {u".5", 0.5, 2},      {u"1,5", 1.0, 1},             {u"0x1p4", 16.0, 5},  {u"7\u00B2", 7.0, 1},
      {u"1.5e", 1.5, 3},    {u"+.e1", 0.0, 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(_wtof(row.text), row.want) << Utf8(row.text);
    WCHAR* end = nullptr;
    EXPECT_EQ(wcstod(row.text, &end), row.want) << Utf8(row.text);
    EXPECT_EQ(static_cast<size_t>(end - row.text), row.end) << Utf8(row.text);
  }
  EXPECT_TRUE(std::isnan(_wtof(u"nan")));
  EXPECT_TRUE(std::isnan(_wtof(u"NAN(123)")));
  EXPECT_EQ(_wtof(nullptr), 0.0);
}

TEST(NumberParsing, WcstolAndWcstoul) {
  const struct {
    const char16_t* text;
    int base;
    long wantSigned;
    unsigned long wantUnsigned;
    size_t end;
  } rows[] = {
      {u"  -0x1A", 0, -26, 0xFFFFFFE6ul, 7},
      {u"0777", 0, 511, 511, 4},
      {u"0x", 16, 0, 0, 1},  // the 0 is a number, the x junk
      {u"zZ", 36, 35 * 36 + 35, 35 * 36 + 35, 2},
      {u"xyz", 10, 0, 0, 0},
      {u"12", 1, 0, 0, 0},  // no such base
      {u"4294967295", 10, 0x7FFFFFFF, 0xFFFFFFFFul, 10},
      {u"4294967296", 10, 0x7FFFFFFF, 0xFFFFFFFFul, 10},
      {u"-1", 10, -1, 0xFFFFFFFFul, 2},
  };
  for (const auto& row : rows) {
    WCHAR* end = nullptr;
    EXPECT_EQ(wcstol(row.text, &end, row.base), row.wantSigned) << Utf8(row.text);
    EXPECT_EQ(static_cast<size_t>(end - row.text), row.end) << Utf8(row.text);
    EXPECT_EQ(wcstoul(row.text, &end, row.base), row.wantUnsigned) << Utf8(row.text);
    EXPECT_EQ(static_cast<size_t>(end - row.text), row.end) << Utf8(row.text);
  }
}

TEST(WideStrings, CompareAndSearch) {
  EXPECT_EQ(wcslen(u"abc"), 3u);
  EXPECT_EQ(wcsnlen(u"abc", 2), 2u);
  EXPECT_LT(wcscmp(u"ab", u"abc"), 0);
  EXPECT_GT(wcscmp(u"\u00E9", u"z"), 0);  // by code unit
  EXPECT_EQ(wcsncmp(u"abX", u"abY", 2), 0);
  EXPECT_EQ(_wcsicmp(u"HeLLo", u"hello"), 0);
  EXPECT_LT(_wcsicmp(u"[", u"a"), 0);  // folds to lower case: '[' < 'a'
  EXPECT_NE(_wcsicmp(u"\u00C9", u"\u00E9"), 0);  // ASCII folding only
  EXPECT_EQ(_wcsnicmp(u"ABCx", u"abcy", 3), 0);
  EXPECT_EQ(_wcsicmp(nullptr, u"a"), INT_MAX);

  const char16_t* text = u"a/b/c";
  EXPECT_EQ(wcschr(text, u'/'), text + 1);
  EXPECT_EQ(wcsrchr(text, u'/'), text + 3);
  EXPECT_EQ(wcschr(text, u'\0'), text + 5);
  EXPECT_EQ(wcschr(text, u'x'), nullptr);
  EXPECT_EQ(wcsstr(text, u"b/c"), text + 2);
  EXPECT_EQ(wcsstr(text, u""), text);
  EXPECT_EQ(wcsstr(text, u"c/"), nullptr);
}

TEST(WideStrings, SecureCopyAndConcatenate) {
  char16_t buffer[6];
  EXPECT_EQ(wcscpy_s(buffer, 6, u"hello"), 0);
  EXPECT_EQ(std::u16string(buffer), u"hello");
  EXPECT_EQ(wcscpy_s(buffer, 5, u"hello"), ERANGE);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(wcscpy_s(buffer, 6, nullptr), EINVAL);

  EXPECT_EQ(wcsncpy_s(buffer, 6, u"hello world", 3), 0);
  EXPECT_EQ(std::u16string(buffer), u"hel");
  EXPECT_EQ(wcsncpy_s(buffer, 6, u"hello world", _TRUNCATE), STRUNCATE);
  EXPECT_EQ(std::u16string(buffer), u"hello");

  wcscpy_s(buffer, 6, u"ab");
  EXPECT_EQ(wcscat_s(buffer, 6, u"cde"), 0);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  EXPECT_EQ(wcscat_s(buffer, 6, u"f"), ERANGE);
  EXPECT_EQ(buffer[0], 0);
  wcscpy_s(buffer, 6, u"ab");
  EXPECT_EQ(wcsncat_s(buffer, 6, u"cdefgh", _TRUNCATE), STRUNCATE);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
}

std::vector<int> FirstThree() { return {crt_rand(), crt_rand(), crt_rand()}; }

TEST(RuntimeRand, SequenceFromSeedOneAndPerThreadState) {
  const std::vector<int> expected = {41, 18467, 6334};
  std::vector<int> unseeded;
  std::thread([&] { unseeded = FirstThree(); }).join();
  EXPECT_EQ(unseeded, expected);  // a new thread starts at seed 1

  crt_srand(1);
  crt_rand();
  std::vector<int> other;
  std::thread([&] { other = FirstThree(); }).join();
  EXPECT_EQ(other, expected);  // untouched by this thread's draws
  EXPECT_EQ(crt_rand(), 18467);

  crt_srand(1);
  EXPECT_EQ(FirstThree(), expected);
  for (int i = 0; i < 1000; ++i) {
    const int value = crt_rand();
    ASSERT_GE(value, 0);
    ASSERT_LE(value, CRT_RAND_MAX);
  }
}

}  // namespace
