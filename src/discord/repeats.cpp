/*
 * Detects repeated IDs with a set of keys for lookup and a queue of the same keys by age for
 * eviction.
 */
#include "discord/repeats.hpp"

#include <charconv>
#include <functional>
#include <string>

namespace fcb::discord {

std::uint64_t RepeatFilter::Key(std::string_view id) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  // A leading zero would make two texts one number.
  if (ec == std::errc() && end == id.data() + id.size() && !id.empty() && (id[0] != '0' || id.size() == 1))
    return value;
  return std::hash<std::string_view>{}(id);
}

bool RepeatFilter::First(std::string_view id, Clock::time_point now) {
  auto forget_oldest = [this] {
    keys_.erase(order_.front().second);
    order_.pop_front();
  };
  while (!order_.empty() && now - order_.front().first >= keep_) forget_oldest();
  // Without this exit, a capacity of zero would pop the empty queue below.
  if (capacity_ == 0) return true;
  const std::uint64_t key = Key(id);
  // A repeat leaves the first time stamp as it was, so it does not extend the keeping time.
  if (keys_.contains(key)) return false;
  if (order_.size() >= capacity_) forget_oldest();
  keys_.insert(key);
  order_.emplace_back(now, key);
  return true;
}

}  // namespace fcb::discord
