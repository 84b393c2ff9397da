// The text a decoration draws: the watermark's text, and the header/footer's
// stamp of date, time and user name with names from the driver's language
// library, against the spooler, impersonation and loader stand-ins.
#include <gtest/gtest.h>
#include <standin/security.h>
#include <standin/spooler.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "decoration_settings.h"
#include "stamp_format.h"
#include "support/prep_rig.h"

namespace {

namespace fs = std::filesystem;
using prep_test::Narrow;
using prep_test::Take;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

fs::path TestDriverDirectory() {
  return fs::path(std::getenv("XPS_BUILD_DIR")) / "tests" / "prepdriver";
}

// The printer, a handle on it, the job user's token and a bag with the
// language library's name and the string bases.
class StampText : public testing::Test {
 protected:
  void SetUp() override {
    // Stops the fixture at once when the built language library is absent, so no stamp test goes
    // on to fail later on a load error.
    ASSERT_TRUE(fs::exists(TestDriverDirectory() / "3" / "preplang64.so"));
    // Every test starts with the fixture printer, whose configuration file is prepui64.dll; tests
    // that need a missing or deeper driver call Register again.
    Register(TestDriverDirectory().string(), u"prepui64.dll");
    // The job user's token carries "alice"; tests expect that name wherever the user name is read
    // through the token.
    token_ = StandinCreateUserToken(u"alice");
    // The filter process runs as a different user, so "filterhost" in a stamp would show the name
    // had been read without impersonating the token.
    StandinSetProcessUserName(u"filterhost");
    bag_ = pipeline::CreatePropertyBag();
    pipeline::AddStringProperty(bag_, u"LangDllName64", u"preplang64.dll");
    // The five base string numbers. A name's string is its base plus an offset: the month name
    // uses the third base plus month minus one (April is 300 + 3 = 303), and the weekday name uses
    // the first base plus the day of the week.
    pipeline::AddStringProperty(bag_, u"DataTimeID", u"100,200,300,400,500");
  }
  void TearDown() override {
    // TearDown undoes everything SetUp and the tests changed, so one test's injected failures or
    // user name never reach the next.
    if (printer_ != nullptr) ClosePrinter(printer_);
    StandinUnregisterSpoolerPrinter(kName);
    StandinDeleteUserToken(token_);
    StandinSetProcessUserName(nullptr);
    StandinSecurityClearFailures();
    // Each path, including failed reads, must have reverted impersonation by the time the test
    // ends.
    EXPECT_FALSE(StandinIsImpersonating());
  }
  void Register(const std::string& driverDirectory, const std::u16string& configFile) {
    // The old handle is closed before re-registering under the same name, so printer_ always
    // refers to the latest configuration file.
    if (printer_ != nullptr) ClosePrinter(printer_);
    StandinSpoolerPrinter printer;
    printer.name = kName;
    printer.driverDirectory = Wide(driverDirectory);
    printer.configFile = configFile;
    ASSERT_EQ(StandinRegisterSpoolerPrinter(printer), S_OK);
    // OpenPrinterW takes a non-const name pointer, so the constant is copied into a writable
    // string first.
    std::u16string name = kName;
    ASSERT_TRUE(OpenPrinterW(name.data(), &printer_, nullptr));
  }

  // One header/footer to render; the defaults give a stamp with no date, no time and no user part
  // at the fixture's fixed moment.
  struct Stamp {
    std::u16string dateFormat, dateData;  // empty data: no date
    std::u16string timeFormat, timeData;  // empty data: no time
    // kIdNone adds no user part; kUserName reads the job's or the token's user; kCustom uses
    // customName.
    LONG idKind = CHeaderFooterInfo::kIdNone;
    SYSTEMTIME time{2024, 3, 2, 5, 13, 7, 9, 0};  // Tuesday 5 March 2024, 13:07:09
    std::u16string customName;
    // When set, replaces the job data's default user name, which is taken before the token's user.
    std::u16string defaultUser;
  };
  // The stamp's text through GetText, or through MakeStampText with what it
  // found wrong in *report.
  HRESULT Text(const Stamp& stamp, std::u16string& text, HANDLE printer = reinterpret_cast<HANDLE>(-1),
               CStampReport* report = nullptr) {
    CHeaderFooterInfo info;
    info.on = 1;
    if (!stamp.dateData.empty()) info.SetDateFormat(u"Type1", stamp.dateFormat, stamp.dateData);
    if (!stamp.timeData.empty()) info.SetTimeFormat(u"Type2", stamp.timeFormat, stamp.timeData);
    info.idKind = stamp.idKind;
    info.customName = stamp.customName;
    CJobInfo job;
    if (!stamp.defaultUser.empty()) {
      SysFreeString(job.defaultUserName);
      job.defaultUserName = SysAllocString(stamp.defaultUser.c_str());
    }
    // A handle of -1 marks "use printer_", so tests can still pass nullptr to check the path where
    // no printer is available.
    const CDecorationSettings settings(printer == reinterpret_cast<HANDLE>(-1) ? printer_ : printer, token_,
                                       &stamp.time, info, CPageScalingInfo(), job, bag_);
    if (report != nullptr) {
      // Text and report are filled with junk first, so the checks prove MakeStampText rewrites
      // every field, including on failure.
      text = u"junk";
      *report = CStampReport{true, u"junk", u"junk", u"junk"};
      return MakeStampText(settings, &text, report);
    }
    // Starting from a non-null "junk" string means a GetText that never set out would show "junk"
    // rather than pass as empty.
    BSTR out = SysAllocString(u"junk");
    const HRESULT hr = settings.GetText(&out);
    // Take frees the string; a null result comes back as "(null)".
    text = Take(out);
    return hr;
  }
  // The same with this printer handle and report.
  HRESULT Text(const Stamp& stamp, std::u16string& text, CStampReport& report) {
    return Text(stamp, text, reinterpret_cast<HANDLE>(-1), &report);
  }

  static constexpr WCHAR kName[] = u"Stamp Text Printer";
  HANDLE printer_ = nullptr;
  HANDLE token_ = nullptr;
  CComPtr<IPrintPipelinePropertyBag> bag_;
};

TEST_F(StampText, Table) {
  // Builds the fixture's default date at the given hour and minute, with the seconds at 0.
  auto at = [](WORD hour, WORD minute) { return SYSTEMTIME{2024, 3, 2, 5, hour, minute, 0, 0}; };
  struct Row {
    const char* name;
    Stamp stamp;
    const char16_t* text;
  };
  // Worked cases: y-1988 on 2019 gives 31. Only a minus or digits right after y form an offset, so
  // in y+5d the + and 5 are passed over and the values are 2024 and day 5. Offset digits stop at
  // 999999999, and 2024 + 999999999 is 1000002023. H shows hour 0 as 12 and 13 as 1.
  const Row rows[] = {
      {"ymd", {.dateFormat = u"%d/%02d/%02d", .dateData = u"ymd"}, u"2024/03/05"},
      {"era year", {.dateFormat = u"H%d", .dateData = u"y-1988", .time = {2019, 5, 3, 1}}, u"H31"},
      {"y5 adds", {.dateFormat = u"%d", .dateData = u"y5"}, u"2029"},
      {"y+5 is the year", {.dateFormat = u"%d%d", .dateData = u"y+5d"}, u"20245"},
      {"a year offset that would leave 32 bits stops growing",
       {.dateFormat = u"%d", .dateData = u"y99999999999999999999"}, u"1000002023"},
      {"names at the DataTimeID bases", {.dateFormat = u"%s, %ws %ls", .dateData = u"WMw"}, u"TUE, March Tuesday"},
      {"other letters are passed over", {.dateFormat = u"%02d.%02d.", .dateData = u"d-m"}, u"05.03."},
      {"morning half", {.timeFormat = u"%ws %d:%02d", .timeData = u"aHm", .time = at(0, 7)}, u"morning 12:07"},
      {"afternoon half", {.timeFormat = u"%ws %d:%02d", .timeData = u"aHm", .time = at(13, 7)}, u"afternoon 1:07"},
      {"short half names", {.timeFormat = u"%s|%s", .timeData = u"Aa", .time = at(13, 7)}, u"p.m.|afternoon"},
      {"24-hour clock with seconds", {.timeFormat = u"%02d:%02d:%02d", .timeData = u"hms"}, u"13:07:09"},
      {"four values at most", {.dateFormat = u"%d %d %d %d", .dateData = u"dddddd"}, u"5 5 5 5"},
      {"date, time and user", {.dateFormat = u"%d", .dateData = u"d", .timeFormat = u"%d", .timeData = u"h",
                               .idKind = CHeaderFooterInfo::kUserName}, u"5 13 alice"},
      {"date and user", {.dateFormat = u"%d", .dateData = u"d", .idKind = CHeaderFooterInfo::kUserName}, u"5 alice"},
      {"user alone", {.idKind = CHeaderFooterInfo::kUserName}, u"alice"},
      {"the job data's user comes first", {.idKind = CHeaderFooterInfo::kUserName, .defaultUser = u"bob"}, u"bob"},
      {"custom name", {.idKind = CHeaderFooterInfo::kCustom, .customName = u"Dept. 7"}, u"Dept. 7"},
      {"an empty time text is left out",
       {.dateFormat = u"%d", .dateData = u"d", .timeFormat = u"", .timeData = u"h",
        .idKind = CHeaderFooterInfo::kCustom, .customName = u"x"}, u"5 x"},
  };
  // Each row goes through GetText, and the row's name labels any failure.
  for (const Row& row : rows) {
    std::u16string text;
    EXPECT_EQ(Text(row.stamp, text), S_OK) << row.name;
    EXPECT_EQ(Narrow(text), Narrow(row.text)) << row.name;
  }
}

TEST_F(StampText, FlagsWidthsAndPrecisions) {
  struct Case {
    const char16_t* format;
    const char16_t* data;
    const char* text;
  };
  // 2024 is 7e8 in hex and 3750 in octal (3·512 + 7·64 + 5·8). %.3s cuts "March" to "Mar", and
  // %-4ws pads "TUE" on the right.
  const Case cases[] = {
      {u"[%-6d|%+d|%5.3d|%x]", u"dyyy", "[5     |+2024| 2024|7e8]"},
      {u"[%X|%o|%.3s|%-4ws|%%]", u"yyMW", "[7E8|3750|Mar|TUE |%]"},
      {u"%6s|%05d|% d|%#x", u"Wddd", "   TUE|00005| 5|0x5"},
  };
  for (const Case& c : cases) {
    std::u16string text;
    ASSERT_EQ(Text({.dateFormat = c.format, .dateData = c.data}, text), S_OK) << Narrow(c.format);
    EXPECT_EQ(Narrow(text), c.text);
  }
}

TEST_F(StampText, HostileTemplatesFailCleanly) {
  // Every template is rejected even though a user part would follow it: one bad conversion fails
  // the whole stamp.
  const char16_t* templates[] = {
      u"%s",       // a name conversion against a number
      u"%d %d",    // more conversions than values
      u"%n",       u"%*d", u"%.*d", u"%q", u"%", u"%99999d", u"%.99999d", u"%ld", u"%I64d", u"%p", u"%f",
      u"%1$d",     // positional
  };
  for (const char16_t* format : templates) {
    // The text starts non-empty, so the check below shows that a failure clears it.
    std::u16string text = u"unchanged";
    EXPECT_EQ(Text({.dateFormat = format, .dateData = u"y", .idKind = CHeaderFooterInfo::kUserName}, text),
              E_INVALIDARG)
        << Narrow(format);
    EXPECT_EQ(text, u"") << Narrow(format);
  }
  std::u16string text;
  // The check runs the other way too: a name value under a number conversion is refused.
  EXPECT_EQ(Text({.dateFormat = u"%d", .dateData = u"M"}, text), E_INVALIDARG) << "a number conversion against a name";
}

TEST_F(StampText, UserNameOnlyWhileImpersonating) {
  std::u16string text;
  // When impersonation fails, the user part is dropped but the stamp still succeeds, with only the
  // date.
  StandinSecuritySetFailure(StandinSecurityCall::Impersonate, ERROR_ACCESS_DENIED);
  EXPECT_EQ(Text({.dateFormat = u"%d", .dateData = u"d", .idKind = CHeaderFooterInfo::kUserName}, text), S_OK);
  EXPECT_EQ(Narrow(text), "5") << "not the filter's own user";
  StandinSecurityClearFailures();
  // When the name read fails after impersonating, the stamp succeeds and is empty, and
  // impersonation must still have been undone.
  StandinSecuritySetFailure(StandinSecurityCall::GetUserName, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Text({.idKind = CHeaderFooterInfo::kUserName}, text), S_OK);
  EXPECT_EQ(Narrow(text), "");
  EXPECT_FALSE(StandinIsImpersonating()) << "reverted after a failed read";
}

// A user name goes into the page's markup: each character XML cannot hold
// is printed as U+FFFD, whichever way the name came, and the report says
// which characters and how the name reads; the rest of the stamp stays.
TEST_F(StampText, UserNamesAPageCannotHoldArePrintedWithReplacements) {
  struct Row {
    const char* name;
    std::u16string user;
    LONG idKind;
    const char* source;  // "token", "job" (the job data's user) or "custom"
    std::u16string printed;
    std::u16string replaced;
  };
  // A lone high surrogate with no low surrogate after it.
  const std::u16string lone(1, u'\xD800');
  const Row rows[] = {
      {"a control character from the spooler", u"al\x01ice", CHeaderFooterInfo::kUserName, "token", u"al\uFFFDice",
       u"\x01"},
      {"an escape", u"\x1b[31mred", CHeaderFooterInfo::kUserName, "token", u"\uFFFD[31mred", u"\x1b"},
      {"U+FFFE and U+FFFF, twice", u"b\uFFFEo\uFFFFb\uFFFE", CHeaderFooterInfo::kUserName, "job",
       u"b\uFFFDo\uFFFDb\uFFFD", u"\uFFFE\uFFFF"},
      {"half a surrogate pair", u"x" + lone + u"y", CHeaderFooterInfo::kCustom, "custom", u"x\uFFFDy", lone},
      {"tab, a pair and U+FFFD stay", u"a\tb\U0001F600\uFFFD", CHeaderFooterInfo::kCustom, "custom",
       u"a\tb\U0001F600\uFFFD", u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string source = row.source;
    // The fixture token is swapped for one named after the row and put back at the end of the
    // iteration, so TearDown deletes the original.
    HANDLE token = token_;
    if (source == "token") token_ = StandinCreateUserToken(row.user.c_str());
    // The date part "5" comes before the name, so each row also checks that the rest of the stamp
    // survives a replacement.
    Stamp stamp{.dateFormat = u"%d", .dateData = u"d", .idKind = row.idKind};
    if (source == "job") stamp.defaultUser = row.user;
    if (source == "custom") stamp.customName = row.user;
    std::u16string text;
    CStampReport report;
    EXPECT_EQ(Text(stamp, text, report), S_OK);
    EXPECT_EQ(text, u"5 " + row.printed);
    EXPECT_FALSE(report.formatFault);
    EXPECT_EQ(report.failure, u"");
    EXPECT_EQ(report.replacedCharacters, row.replaced);
    // The printed name is reported only when some character was replaced.
    EXPECT_EQ(report.printedName, row.replaced.empty() ? u"" : row.printed);
    // GetText draws the same.
    std::u16string drawn;
    EXPECT_EQ(Text(stamp, drawn), S_OK);
    EXPECT_EQ(drawn, text);
    if (source == "token") {
      StandinDeleteUserToken(token_);
      token_ = token;
    }
  }
}

// Each failure of the driver, its language library or a name fails the
// text, and the report says what could not be had: the library with the
// LangDllName64 value that named it, the string with the DataTimeID value
// that gave its number, and why.
TEST_F(StampText, LanguageLibraryAndDriverFailures) {
  const std::u16string folder = Wide((TestDriverDirectory() / "3").string()) + u"/";
  std::u16string text;
  CStampReport report;
  // The named library is missing: the configuration file serves.
  bag_->DeleteProperty(u"LangDllName64");
  pipeline::AddStringProperty(bag_, u"LangDllName64", u"missing64.dll");
  ASSERT_EQ(Text({.dateFormat = u"%s", .dateData = u"M"}, text, report), S_OK);
  EXPECT_EQ(Narrow(text), "config-March");
  EXPECT_EQ(report.failure, u"");
  // A name the configuration file lacks fails the text, saying which library
  // stood in for which.
  EXPECT_EQ(Text({.dateFormat = u"%s", .dateData = u"m M", .time = {2024, 4, 2, 5}}, text, report),
            HRESULT_FROM_WIN32(1814));
  EXPECT_EQ(text, u"");
  EXPECT_FALSE(report.formatFault);
  EXPECT_EQ(report.failure, u"the driver's configuration file \"" + folder + u"prepui64.dll\", loaded in place of the "
                            u"language library \"" + folder + u"missing64.dll\" (LangDllName64 \"missing64.dll\"), "
                            u"which cannot be loaded (it is not there, 0x8007007E), has no string 303, the month's "
                            u"name (M): DataTimeID \"100,200,300,400,500\" gives it from its third number, 300 "
                            u"(0x80070716)");
  // Without the key the configuration file itself is loaded.
  bag_->DeleteProperty(u"LangDllName64");
  ASSERT_EQ(Text({.dateFormat = u"%s", .dateData = u"W"}, text), S_OK);
  EXPECT_EQ(Narrow(text), "config-TUE");
  // A half-day name that cannot be loaded becomes AM or PM.
  ASSERT_EQ(Text({.timeFormat = u"%s", .timeData = u"a"}, text), S_OK);
  EXPECT_EQ(Narrow(text), "PM");
  // Neither library loads: no text at all, even for the user alone.
  Register(TestDriverDirectory().string(), u"missingui64.dll");
  EXPECT_EQ(Text({.idKind = CHeaderFooterInfo::kCustom, .customName = u"x"}, text, report), HRESULT_FROM_WIN32(126));
  EXPECT_EQ(text, u"");
  EXPECT_EQ(report.failure, u"the driver's configuration file \"" + folder + u"missingui64.dll\", the language "
                            u"library when LangDllName64 names none, cannot be loaded (it is not there, 0x8007007E)");
  pipeline::AddStringProperty(bag_, u"LangDllName64", u"missing64.dll");
  EXPECT_EQ(Text({.idKind = CHeaderFooterInfo::kCustom, .customName = u"x"}, text, report), HRESULT_FROM_WIN32(126));
  EXPECT_EQ(report.failure, u"the language library \"" + folder + u"missing64.dll\" (LangDllName64 \"missing64.dll\") "
                            u"cannot be loaded (it is not there, 0x8007007E), nor can the driver's configuration file "
                            u"\"" + folder + u"missingui64.dll\" in its place (it is not there, 0x8007007E)");
  // No printer: the driver information cannot be had.
  EXPECT_EQ(Text({.idKind = CHeaderFooterInfo::kCustom, .customName = u"x"}, text, nullptr, &report),
            HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  EXPECT_EQ(report.failure, u"the printer driver's information cannot be had (0x80070006): the property bag gives no "
                            u"PrinterHandle");
  // Bases missing, short or no text: identifiers near 0, which the library
  // lacks; the report says why the bases are 0.
  bag_->DeleteProperty(u"LangDllName64");
  pipeline::AddStringProperty(bag_, u"LangDllName64", u"preplang64.dll");
  Register(TestDriverDirectory().string(), u"prepui64.dll");
  // With every base at 0, March's name is string 0 + 2 = 2, which the library lacks.
  const std::u16string library =
      u"the language library \"" + folder + u"preplang64.dll\" (LangDllName64 \"preplang64.dll\") has no string 2, the "
      u"month's name (M): ";
  // A VT_I4 value of 100 makes DataTimeID a number rather than a text.
  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 100;
  struct Bases {
    const char* name;
    const char16_t* text;  // NULL: the number above; empty: none
    std::u16string why;
  };
  // In "100,,200,300,400" the empty field is skipped, leaving four numbers, which is too few, so
  // every base is 0.
  const Bases bases[] = {
      {"short", u"100,,200,300,400", u"DataTimeID \"100,,200,300,400\" has fewer than five numbers, so the names are "
                                     u"looked for from string 0"},
      {"missing", u"", u"the property bag gives no DataTimeID, so the names are looked for from string 0"},
      {"a number", nullptr, u"DataTimeID is not a text, so the names are looked for from string 0"},
  };
  for (const Bases& row : bases) {
    SCOPED_TRACE(row.name);
    bag_->DeleteProperty(u"DataTimeID");
    // nullptr stores the number variant, an empty text stores nothing, and anything else is stored
    // as text.
    if (row.text == nullptr) {
      bag_->AddProperty(u"DataTimeID", &number);
    } else if (row.text[0] != u'\0') {
      pipeline::AddStringProperty(bag_, u"DataTimeID", row.text);
    }
    EXPECT_EQ(Text({.dateFormat = u"%s", .dateData = u"M"}, text, report), HRESULT_FROM_WIN32(1814));
    EXPECT_EQ(report.failure, library + row.why + u" (0x80070716)");
  }
  // Empty fields are skipped: five fields are still five.
  bag_->DeleteProperty(u"DataTimeID");
  // The leading, doubled and trailing commas are skipped; the third number is still 300, and March
  // gives 302.
  pipeline::AddStringProperty(bag_, u"DataTimeID", u",100,,200,300,400,500,");
  ASSERT_EQ(Text({.dateFormat = u"%s", .dateData = u"M"}, text), S_OK);
  EXPECT_EQ(Narrow(text), "March");
  // Bases at the ends of int: the string number wraps as LoadStringW's UINT
  // does (and only its low 16 bits name a string) instead of overflowing.
  bag_->DeleteProperty(u"DataTimeID");
  pipeline::AddStringProperty(bag_, u"DataTimeID", u"-2147483648,200,-65236,2147483647,2147483647");
  ASSERT_EQ(Text({.dateFormat = u"%s", .dateData = u"M"}, text), S_OK);
  EXPECT_EQ(Narrow(text), "March") << "-65236 + 2 is 302 in 16 bits";
  // Both half-day bases are 2147483647; afternoon is base + 1, which names string 0, so each name
  // falls back to PM.
  ASSERT_EQ(Text({.timeFormat = u"%s %s", .timeData = u"aA"}, text), S_OK);
  EXPECT_EQ(Narrow(text), "PM PM") << "2147483647 + 1 names string 0, which the library lacks";
  // Day of week 0 with the first base -2147483648 gives string number 2147483648 read as unsigned,
  // while the report shows the base as signed.
  EXPECT_EQ(Text({.dateFormat = u"%s", .dateData = u"w", .time = {2024, 3, 0, 3}}, text, report),
            HRESULT_FROM_WIN32(1814));
  EXPECT_EQ(report.failure, u"the language library \"" + folder + u"preplang64.dll\" (LangDllName64 "
                            u"\"preplang64.dll\") has no string 2147483648, the weekday's name (w): DataTimeID "
                            u"\"-2147483648,200,-65236,2147483647,2147483647\" gives it from its first number, "
                            u"-2147483648 (0x80070716)");
}

// A driver in a directory deeper than 129 characters still finds its library.
TEST_F(StampText, LongDriverPaths) {
  char pattern[] = "/tmp/prep_stamp_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // The 22-character temporary directory plus segments of 60, 60 and 40 characters pushes the
  // configuration file's path past 129 characters.
  fs::path deep = fs::path(pattern) / std::string(60, 'd') / std::string(60, 'e') / std::string(40, 'f');
  fs::create_directories(deep / "3");
  fs::copy_file(TestDriverDirectory() / "3" / "preplang64.so", deep / "3" / "preplang64.so");
  fs::copy_file(TestDriverDirectory() / "3" / "prepui64.so", deep / "3" / "prepui64.so");
  // The length is checked on the .dll name the spooler record carries, not on the copied .so
  // files.
  ASSERT_GT((deep / "3" / "prepui64.dll").string().size(), 129u);
  Register(deep.string(), u"prepui64.dll");
  std::u16string text;
  EXPECT_EQ(Text({.dateFormat = u"%s", .dateData = u"M"}, text), S_OK);
  EXPECT_EQ(Narrow(text), "March");
  // The temporary tree is removed only when the test gets this far; a failed ASSERT above leaves
  // it behind.
  fs::remove_all(pattern);
}

TEST(StampFormat, ValueTypesAreChecked) {
  // A number value followed by a name value; each conversion must match its value's kind.
  std::vector<CStampValue> values(2);
  values[0].number = 7;
  values[1].isName = true;
  values[1].name = u"x";
  std::u16string out;
  EXPECT_EQ(FormatStamp(u"%d-%s", values, &out), S_OK);
  EXPECT_EQ(Narrow(out), "7-x");
  EXPECT_EQ(FormatStamp(u"%s-%d", values, &out), E_INVALIDARG);
  EXPECT_EQ(FormatStamp(u"%d", values, nullptr), E_POINTER);
  // %c prints the number as a character: 0x41 gives "A".
  EXPECT_EQ(FormatStamp(u"%c", {CStampValue{false, 0x41, {}}}, &out), S_OK);
  EXPECT_EQ(out, u"A");
}

TEST(WatermarkText, IsTheChosenSettingsText) {
  CWatermarkInfo info;
  // With custom settings on, page 1 takes the First settings' text and every other page takes the
  // Other settings' text.
  info.CustomSettings = 1;
  info.CustomWatermarkSettingsFirst.Text = u"FIRST {page}";
  info.CustomWatermarkSettingsOther.Text = u"OTHER";
  for (const auto& [page, expected] : {std::pair<LONG, const char*>{1, "FIRST {page}"}, {2, "OTHER"}}) {
    const CDecorationSettings settings(info, page, nullptr);
    BSTR text = nullptr;
    EXPECT_EQ(settings.GetText(&text), S_OK);
    // The text comes back as stored, so "{page}" is not expanded.
    EXPECT_EQ(Narrow(Take(text)), expected);
  }
  const CDecorationSettings settings(info, 1, nullptr);
  EXPECT_EQ(settings.GetText(nullptr), E_POINTER);
}

}  // namespace

// A conversion whose piece holds a character XML 1.0 does not allow fails
// the whole text: a page's markup cannot carry it. A NUL would also end the
// piece where it stands and lose its padding.
TEST(StampFormat, PiecesAPageCannotHoldFail) {
  struct Case {
    const char* label;
    std::u16string format;
    CStampValue value;
    HRESULT result;
    std::u16string text;
  };
  // A number value has isName false; a name value has isName true and a number of 0.
  auto number = [](LONGLONG n) { return CStampValue{false, n, {}}; };
  auto name = [](std::u16string text) { return CStampValue{true, 0, std::move(text)}; };
  // %c keeps only the low 16 bits, so 0x10000 prints as NUL and fails. Tab and carriage return
  // pass, while 0x01 to 0x1F otherwise fail, and so do U+FFFE, U+FFFF and a lone surrogate. %.1ws
  // cuts the pair after its first unit.
  const Case cases[] = {
      {"a letter", u"%-3c|", number(0x41), S_OK, u"A  |"},
      {"NUL", u"%-3c|", number(0), E_INVALIDARG, u"unchanged"},
      {"NUL in the low 16 bits", u"%-3c|", number(0x10000), E_INVALIDARG, u"unchanged"},
      {"a control character", u"%c", number(0x01), E_INVALIDARG, u"unchanged"},
      {"the last control character", u"%c", number(0x1F), E_INVALIDARG, u"unchanged"},
      {"a tab", u"%c", number(0x09), S_OK, u"\t"},
      {"a carriage return", u"%c", number(0x0D), S_OK, u"\r"},
      {"half a surrogate pair", u"%c", number(0xD800), E_INVALIDARG, u"unchanged"},
      {"U+FFFE", u"%c", number(0xFFFE), E_INVALIDARG, u"unchanged"},
      {"U+FFFF", u"%c", number(0xFFFF), E_INVALIDARG, u"unchanged"},
      {"a private use character", u"%c", number(0xE000), S_OK, u"\uE000"},
      {"a name holding a control character", u"<%ws>", name(u"a\x01b"), E_INVALIDARG, u"unchanged"},
      {"a name with a character outside the BMP", u"<%ws>", name(u"\U0001F600"), S_OK, u"<\U0001F600>"},
      {"a name cut inside a surrogate pair", u"<%.1ws>", name(u"\U0001F600"), E_INVALIDARG, u"unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Unlike MakeStampText, a failed FormatStamp leaves the output string as it was.
    std::u16string out = u"unchanged";
    EXPECT_EQ(FormatStamp(c.format, {c.value}, &out), c.result);
    EXPECT_EQ(out, c.text);
  }
}
