/*
 * Works out when a shard may connect, identify, beat and send, from times the caller passes in;
 * nothing here sleeps or sets a timer. A new session takes a start from the budget before
 * connecting and reserves a slot in its bucket after Hello, so the two limits are counted apart.
 * Heartbeats alternate between due and acknowledged, and sends are counted over a sliding window.
 * The classes take no lock, so calls on one object must not overlap.
 */
#include "discord/gateway/pacing.hpp"

#include <algorithm>
#include <cmath>

namespace fcb::discord::gateway {

using std::chrono::milliseconds;

milliseconds ReconnectDelay(int failures, const GatewayTiming& timing, double jitter) {
  if (failures <= 0) return milliseconds(0);
  // With a base of 1000 ms, the third failure gives 1000 x 2^2 = 4000 ms; jitter 0.5 then scales
  // it by 0.75 to 3000 ms.
  double step = static_cast<double>(timing.backoff_base.count()) * std::pow(2.0, std::min(failures - 1, 30));
  step = std::min(step, static_cast<double>(timing.backoff_cap.count()));
  return milliseconds(static_cast<std::int64_t>(step * (0.5 + std::clamp(jitter, 0.0, 1.0) / 2)));
}

int FailuresAfterSession(Clock::time_point since, Clock::time_point now, const GatewayTiming& timing) {
  return now - since >= timing.stable_after ? 0 : 1;
}

IdentifyQueue::IdentifyQueue(milliseconds interval) : interval_(interval) {}

void IdentifyQueue::Update(const GatewayBot& info, Clock::time_point now) {
  // At least one bucket, so that Reserve never takes a remainder by zero.
  auto buckets = static_cast<std::size_t>(std::max(1, info.max_concurrency));
  if (next_.size() != buckets) {
    // New buckets start where the busiest old one stands, so that no shard identifies early.
    auto latest = next_.empty() ? now : *std::max_element(next_.begin(), next_.end());
    next_.assign(buckets, latest);
  }
  total_ = info.session_start_total;
  remaining_ = info.session_start_remaining;
  window_start_ = now;
  window_end_ = now + milliseconds(info.session_start_reset_after_ms);
}

IdentifyQueue::Start IdentifyQueue::TakeStart(Clock::time_point now) {
  Start start{now};
  if (total_ <= 0) return start;
  if (start.at < window_start_) {  // an earlier start spent the budget and opened this window
    start.at = window_start_;
    start.waits_for_budget = true;
  }
  if (remaining_ <= 0 && start.at < window_end_) {
    start.waits_for_budget = true;
    start.at = window_end_;
  }
  // The budget renews only when its window has passed, whatever the order of the starts.
  while (start.at >= window_end_) {
    // With no starts left and the window ending in 2 h, the start moves to that end, the window
    // becomes the 24 h after it, and this start is the first taken from the renewed budget.
    window_start_ = window_end_;
    window_end_ += std::chrono::hours(24);
    remaining_ = total_;
  }
  --remaining_;
  return start;
}

Clock::time_point IdentifyQueue::Reserve(int shard_id, Clock::time_point now) {
  if (next_.empty()) next_.assign(1, now);
  auto& next = next_[static_cast<std::size_t>(std::max(shard_id, 0)) % next_.size()];
  auto at = std::max(now, next);
  // A margin, because Discord measures the spacing where the identifies arrive.
  next = at + interval_ + interval_ / 20;
  return at;
}

milliseconds HeartbeatInterval(std::int64_t hello_ms, const GatewayTiming& timing) {
  if (hello_ms <= 0) return milliseconds(41250);
  // Raising the upper bound to at least the lower one keeps the clamp valid when the configured
  // bounds are crossed.
  const milliseconds low = std::max(milliseconds(1), timing.min_heartbeat);
  return std::clamp(milliseconds(hello_ms), low, std::max(low, timing.max_heartbeat));
}

Clock::time_point HeartbeatClock::Start(milliseconds interval, Clock::time_point now, double jitter) {
  interval_ = interval;
  acked_ = true;
  next_ = now + milliseconds(static_cast<std::int64_t>(interval.count() * std::clamp(jitter, 0.0, 1.0)));
  return next_;
}

HeartbeatClock::Beat HeartbeatClock::Due(Clock::time_point now) {
  if (!acked_) return Beat::kZombie;
  acked_ = false;
  next_ = now + interval_;
  return Beat::kSend;
}

std::optional<Clock::time_point> SendWindow::TrySend(Clock::time_point now) {
  while (!sent_.empty() && now - sent_.front() >= window_) sent_.pop_front();
  // The oldest send still counted is the first to leave the window, so its expiry is when room
  // appears; a refused send is not recorded.
  if (sent_.size() >= limit_) return sent_.front() + window_;
  sent_.push_back(now);
  return std::nullopt;
}

}  // namespace fcb::discord::gateway
