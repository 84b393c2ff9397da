// Today's date as the header/footer writes it with the example driver's
// language library ("Sunday, December 13, 2026"), in the local time zone.
#pragma once

#include <time.h>

#include <ctime>
#include <string>

namespace testsupport {

inline std::string TodayAsTheFooterWritesIt() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof(text), "%A, %B ", &local);
  return std::string(text) + std::to_string(local.tm_mday) + ", " + std::to_string(local.tm_year + 1900);
}

}  // namespace testsupport
