/*
 * Formats a point in time and a length of waiting as short text, keeping no state.
 */
#include "log/time_text.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace fcb::log {

std::string UtcText(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&s, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string WaitText(std::chrono::milliseconds wait) {
  // Adding 999 rounds up: 1 ms gives 1 s and 1001 ms gives 2 s. A negative wait counts as 0.
  long long s = std::max<long long>(0, (wait.count() + 999) / 1000);
  // 12000 s gives 3 h, and the remaining 1200 s give 20 min.
  if (s >= 3600) return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
  if (s >= 60) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s) + " s";
}

}  // namespace fcb::log
