/*
 * Checks the log's time texts against fixed strings: waits given in milliseconds, and a time point
 * printed as UTC.
 */
#include "log/time_text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Rounding comes before the split into units: 59'001 ms becomes 60 s, hence "1 min 0 s". From an
// hour up the seconds are dropped, so 86'399 s stays "23 h 59 min".
TEST(TimeText, WaitsInWholeSecondsRoundedUp) {
  struct Case {
    std::chrono::milliseconds wait;
    const char* text;
  } cases[] = {
      {0ms, "0 s"},          {1ms, "1 s"},           {400ms, "1 s"},          {59'001ms, "1 min 0 s"},
      {250'000ms, "4 min 10 s"}, {3'600'000ms, "1 h 0 min"}, {86'399'000ms, "23 h 59 min"}, {-5ms, "0 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(fcb::log::WaitText(c.wait), c.text) << c.wait.count();
}

TEST(TimeText, UtcWhateverTheLocalZone) {
  // 2026-12-26 07:00:00 UTC, a fraction after it still the same second.
  auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 26} + 7h + 250ms;
  EXPECT_EQ(fcb::log::UtcText(t), "2026-12-26 07:00:00 UTC");
}

}  // namespace
