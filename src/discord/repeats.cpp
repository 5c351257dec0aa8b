#include "discord/repeats.hpp"

#include <charconv>
#include <functional>
#include <string>

namespace fcb::discord {

std::uint64_t RepeatFilter::Key(std::string_view id) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  if (ec == std::errc() && end == id.data() + id.size() && !id.empty()) return value;
  return std::hash<std::string_view>{}(id);
}

bool RepeatFilter::First(std::string_view id, Clock::time_point now) {
  while (!order_.empty() && (now - order_.front().first >= keep_ || order_.size() >= capacity_)) {
    keys_.erase(order_.front().second);
    order_.pop_front();
  }
  if (capacity_ == 0) return true;
  const std::uint64_t key = Key(id);
  if (!keys_.insert(key).second) return false;
  order_.emplace_back(now, key);
  return true;
}

}  // namespace fcb::discord
