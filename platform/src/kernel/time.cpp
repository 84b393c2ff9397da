// Tick count, sleeping and calendar time.
#include <winbase.h>
#include <standin/runtime.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <ctime>
#include <mutex>

namespace {

std::atomic<bool> g_tickFrozen{false};
std::atomic<DWORD> g_frozenTick{0};
std::atomic<bool> g_instantSleep{false};
std::atomic<long long> g_sleepCalls{0};
std::atomic<unsigned long long> g_sleptMilliseconds{0};

}  // namespace

void StandinFreezeTickCount(DWORD ticks) {
  g_frozenTick.store(ticks, std::memory_order_relaxed);
  g_tickFrozen.store(true, std::memory_order_release);
}

void StandinUnfreezeTickCount() { g_tickFrozen.store(false, std::memory_order_release); }

// Milliseconds of the monotonic clock (time since boot on Linux, as on
// Windows), wrapping at 2^32 like the Windows tick count.
DWORD GetTickCount() {
  if (g_tickFrozen.load(std::memory_order_acquire)) return g_frozenTick.load(std::memory_order_relaxed);
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void StandinSetInstantSleep(bool instant) { g_instantSleep.store(instant, std::memory_order_relaxed); }

StandinSleepCounts StandinGetSleepCounts() {
  return {g_sleepCalls.load(std::memory_order_relaxed), g_sleptMilliseconds.load(std::memory_order_relaxed)};
}

void StandinResetSleepCounts() {
  g_sleepCalls.store(0, std::memory_order_relaxed);
  g_sleptMilliseconds.store(0, std::memory_order_relaxed);
}

// Sleep(0) gives up the rest of the time slice.
void Sleep(DWORD dwMilliseconds) {
  g_sleepCalls.fetch_add(1, std::memory_order_relaxed);
  g_sleptMilliseconds.fetch_add(dwMilliseconds, std::memory_order_relaxed);
  if (g_instantSleep.load(std::memory_order_relaxed)) return;
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

// ---------------------------------------------------------------------------
// Calendar time. A FILETIME counts 100-nanosecond intervals since 1 January
// 1601, UTC; the local time follows the process's time zone (TZ), read again
// on every call so a change of TZ is seen at once.
namespace {

constexpr long long kTicksPerSecond = 10'000'000;
constexpr long long kSecondsFrom1601To1970 = 11'644'473'600;
constexpr long long kMaxFileTime = 0x7FFF'FFFF'FFFF'FFFF;

std::mutex g_clockLock;
bool g_clockSet = false;
long long g_clockTicks = 0;  // FILETIME ticks while the clock is set

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool IsLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(long long y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

long long NowTicks() {
  {
    std::lock_guard<std::mutex> guard(g_clockLock);
    if (g_clockSet) return g_clockTicks;
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long ticks100ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
  return ticks100ns + kSecondsFrom1601To1970 * kTicksPerSecond;
}

void TicksToSystemTime(long long ticks, SYSTEMTIME& out) {
  const long long seconds = ticks / kTicksPerSecond;
  const long long days = seconds / 86400;
  const long long secondOfDay = seconds % 86400;
  long long y = 0;
  unsigned m = 0, d = 0;
  const long long unixDays = days - kSecondsFrom1601To1970 / 86400;
  CivilFromDays(unixDays, y, m, d);
  out.wYear = static_cast<WORD>(y);
  out.wMonth = static_cast<WORD>(m);
  out.wDay = static_cast<WORD>(d);
  // 1 January 1601 was a Monday.
  out.wDayOfWeek = static_cast<WORD>((days + 1) % 7);
  out.wHour = static_cast<WORD>(secondOfDay / 3600);
  out.wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
  out.wSecond = static_cast<WORD>(secondOfDay % 60);
  out.wMilliseconds = static_cast<WORD>(ticks % kTicksPerSecond / 10'000);
}

// The offset of local time from UTC, in seconds, at a moment given in UTC
// FILETIME ticks (the moment must lie within time_t's range, as every
// FILETIME does).
long long LocalOffsetAt(long long ticks) {
  tzset();
  const time_t unixSeconds = static_cast<time_t>(ticks / kTicksPerSecond - kSecondsFrom1601To1970);
  struct tm local {};
  if (localtime_r(&unixSeconds, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

BOOL InvalidParameter() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // namespace

void StandinSetSystemTime(const SYSTEMTIME* utc) {
  FILETIME ft{};
  const bool valid = utc != nullptr && SystemTimeToFileTime(utc, &ft);
  std::lock_guard<std::mutex> guard(g_clockLock);
  g_clockSet = valid;
  g_clockTicks = static_cast<long long>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

void GetSystemTime(SYSTEMTIME* lpSystemTime) {
  if (lpSystemTime == nullptr) return;
  TicksToSystemTime(NowTicks(), *lpSystemTime);
}

void GetLocalTime(SYSTEMTIME* lpSystemTime) {
  if (lpSystemTime == nullptr) return;
  const long long now = NowTicks();
  TicksToSystemTime(now + LocalOffsetAt(now) * kTicksPerSecond, *lpSystemTime);
}

// Checks every field as Windows does (wDayOfWeek is ignored): years 1601 to
// 30827, real months, days of that month, hours, minutes, seconds and
// milliseconds in range; anything else fails with ERROR_INVALID_PARAMETER.
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, FILETIME* lpFileTime) {
  if (lpSystemTime == nullptr || lpFileTime == nullptr) return InvalidParameter();
  const SYSTEMTIME& t = *lpSystemTime;
  if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
      t.wDay > DaysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
      t.wMilliseconds > 999) {
    return InvalidParameter();
  }
  const long long days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + kSecondsFrom1601To1970 / 86400;
  const long long seconds = days * 86400 + t.wHour * 3600LL + t.wMinute * 60LL + t.wSecond;
  const long long ticks = seconds * kTicksPerSecond + t.wMilliseconds * 10'000LL;
  lpFileTime->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  lpFileTime->dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(ticks) >> 32);
  return TRUE;
}

// Fills every field, wDayOfWeek included. Values of 2^63 and above fail.
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime) {
  if (lpFileTime == nullptr || lpSystemTime == nullptr) return InvalidParameter();
  const ULONGLONG ticks = (static_cast<ULONGLONG>(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
  if (ticks > static_cast<ULONGLONG>(kMaxFileTime)) return InvalidParameter();
  TicksToSystemTime(static_cast<long long>(ticks), *lpSystemTime);
  return TRUE;
}

// The offset applied is the one in force at the given moment, as localtime
// gives it. This departs from Windows, which applies the offset in force now,
// so that a time from the other side of a daylight-saving change (a job
// submitted in summer, printed in winter) would come out an hour off. A
// result outside the FILETIME range fails with ERROR_INVALID_PARAMETER.
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, FILETIME* lpLocalFileTime) {
  if (lpFileTime == nullptr || lpLocalFileTime == nullptr) return InvalidParameter();
  const ULONGLONG ticks = (static_cast<ULONGLONG>(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
  if (ticks > static_cast<ULONGLONG>(kMaxFileTime)) return InvalidParameter();
  const long long signedTicks = static_cast<long long>(ticks);
  const long long offset = LocalOffsetAt(signedTicks) * kTicksPerSecond;
  if (offset > 0 ? signedTicks > kMaxFileTime - offset : signedTicks < -offset) return InvalidParameter();
  const long long local = signedTicks + offset;
  lpLocalFileTime->dwLowDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(local) & 0xFFFFFFFF);
  lpLocalFileTime->dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(local) >> 32);
  return TRUE;
}
