#include <gtest/gtest.h>
#include <standin/runtime.h>
#include <windows.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

ULONGLONG Ticks(const FILETIME& ft) { return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
FILETIME FromTicks(ULONGLONG ticks) {
  return {static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
}
std::string Text(const SYSTEMTIME& t) {
  char text[64];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek);
  return text;
}

// Sets TZ and the clock for one test and restores both.
class Clock : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) oldTz_ = tz;
  }
  void TearDown() override {
    StandinSetSystemTime(nullptr);
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(Clock, SystemTimeAndFileTimeConvertBothWays) {
  struct Case {
    SYSTEMTIME time;
    ULONGLONG ticks;
    const char* back;  // FileTimeToSystemTime's answer, with the day of week
  };
  const Case cases[] = {
      {{1601, 1, 0, 1, 0, 0, 0, 0}, 0, "1601-01-01 00:00:00.000 dow 1"},
      {{1970, 1, 0, 1, 0, 0, 0, 0}, 116444736000000000ULL, "1970-01-01 00:00:00.000 dow 4"},
      {{2024, 2, 0, 29, 23, 59, 59, 999}, 133537247999990000ULL, "2024-02-29 23:59:59.999 dow 4"},
      {{2024, 3, 6, 5, 13, 7, 0, 0}, 133541176200000000ULL, "2024-03-05 13:07:00.000 dow 2"},
  };
  for (const Case& c : cases) {
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft)) << c.back;
    EXPECT_EQ(Ticks(ft), c.ticks) << c.back;
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(Text(back), c.back);
  }
}

TEST_F(Clock, OutOfRangeValuesFail) {
  const SYSTEMTIME bad[] = {
      {2023, 2, 0, 29, 0, 0, 0, 0}, {2024, 13, 0, 1, 0, 0, 0, 0}, {1600, 12, 0, 31, 0, 0, 0, 0},
      {2024, 1, 0, 1, 24, 0, 0, 0}, {2024, 1, 0, 1, 0, 60, 0, 0}, {2024, 1, 0, 1, 0, 0, 0, 1000},
      {2024, 4, 0, 31, 0, 0, 0, 0}, {2024, 0, 0, 1, 0, 0, 0, 0},  {2024, 1, 0, 0, 0, 0, 0, 0},
  };
  for (const SYSTEMTIME& t : bad) {
    FILETIME ft{};
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&t, &ft)) << Text(t);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << Text(t);
  }
  const FILETIME tooLate = FromTicks(0x8000000000000000ULL);
  SYSTEMTIME out{};
  EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &out));
  FILETIME local{};
  EXPECT_FALSE(FileTimeToLocalFileTime(&tooLate, &local));
  Zone("UTC+10");  // POSIX sign: ten hours behind UTC, so the start of 1601 has no local time
  const FILETIME first = FromTicks(0);
  EXPECT_FALSE(FileTimeToLocalFileTime(&first, &local));
}

TEST_F(Clock, LocalTimeFollowsTheTimeZone) {
  const SYSTEMTIME utc = {2024, 3, 0, 5, 22, 30, 0, 0};
  StandinSetSystemTime(&utc);
  struct Case {
    const char* tz;
    const char* local;
  };
  const Case cases[] = {
      {"UTC0", "2024-03-05 22:30:00.000 dow 2"},
      {"JST-9", "2024-03-06 07:30:00.000 dow 3"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-03-05 17:30:00.000 dow 2"},
  };
  for (const Case& c : cases) {
    Zone(c.tz);
    SYSTEMTIME now{};
    GetLocalTime(&now);
    EXPECT_EQ(Text(now), c.local) << c.tz;
    SYSTEMTIME system{};
    GetSystemTime(&system);
    EXPECT_EQ(Text(system), "2024-03-05 22:30:00.000 dow 2") << c.tz;
    // The job-time road: UTC -> FILETIME -> local FILETIME -> SYSTEMTIME.
    FILETIME ft{}, local{};
    ASSERT_TRUE(SystemTimeToFileTime(&utc, &ft));
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &local));
    SYSTEMTIME converted{};
    ASSERT_TRUE(FileTimeToSystemTime(&local, &converted));
    EXPECT_EQ(Text(converted), c.local) << c.tz;
  }
}

// The offset in force at the moment converted is applied, not today's (a
// deliberate difference from Windows): a winter time converted in summer,
// and a summer time converted in winter, each keep their own offset.
TEST_F(Clock, LocalFileTimeUsesTheOffsetAtTheMomentConverted) {
  Zone("EST5EDT,M3.2.0,M11.1.0");
  const SYSTEMTIME summer = {2024, 7, 0, 1, 12, 0, 0, 0};
  const SYSTEMTIME winter = {2024, 1, 0, 15, 12, 0, 0, 0};
  struct Case {
    const SYSTEMTIME* now;
    const SYSTEMTIME* converted;
    unsigned hoursBehind;
  };
  for (const Case& c : {Case{&summer, &winter, 5}, Case{&winter, &summer, 4}}) {
    StandinSetSystemTime(c.now);
    FILETIME ft{}, local{};
    ASSERT_TRUE(SystemTimeToFileTime(c.converted, &ft));
    ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &local));
    EXPECT_EQ(Ticks(ft) - Ticks(local), c.hoursBehind * 3600ULL * 10'000'000) << c.converted->wMonth;
  }
}

TEST_F(Clock, RealClockWhenNotSet) {
  StandinSetSystemTime(nullptr);
  SYSTEMTIME now{};
  GetSystemTime(&now);
  EXPECT_GE(now.wYear, 2024);
}

}  // namespace
