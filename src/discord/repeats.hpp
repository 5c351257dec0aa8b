#pragma once
// The interactions already taken in, so that one delivered twice is handled once (a second handling
// would send a second token and DM, and Discord refuses its second callback anyway). Free of clocks
// and locks: the caller gives the time and holds the lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace fcb::discord {

class RepeatFilter {
 public:
  using Clock = std::chrono::steady_clock;
  // An interaction's token, and with it anything a repeat could do, lives 15 minutes. At most
  // `capacity` IDs are kept (8 bytes and some bookkeeping each); past it the oldest go first.
  static constexpr Clock::duration kKeep = std::chrono::minutes(15);
  static constexpr std::size_t kCapacity = 65'536;

  explicit RepeatFilter(Clock::duration keep = kKeep, std::size_t capacity = kCapacity)
      : keep_(keep), capacity_(capacity) {}

  // True when `id` was not taken in within the keeping time (it is remembered from now); false for
  // a repeat.
  bool First(std::string_view id, Clock::time_point now);

 private:
  // A snowflake is its own key; any other text, its hash.
  static std::uint64_t Key(std::string_view id);

  Clock::duration keep_;
  std::size_t capacity_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> order_;  // oldest first
  std::unordered_set<std::uint64_t> keys_;
};

}  // namespace fcb::discord
