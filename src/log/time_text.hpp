#pragma once
// Times and waits as log lines and status lines write them for an operator.

#include <chrono>
#include <string>

namespace fcb::log {

// "2026-12-26 07:00:00 UTC": UTC, because a wait that ends hours later may cross a clock change.
std::string UtcText(std::chrono::system_clock::time_point t);
// "3 h 20 min", "4 min 10 s", "45 s": whole seconds, rounded up, so a short wait never reads "0 s".
std::string WaitText(std::chrono::milliseconds wait);

}  // namespace fcb::log
