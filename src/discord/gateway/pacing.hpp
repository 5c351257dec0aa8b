#pragma once
// The gateway's timing rules as functions of the time they are given, so that each is tested from a
// table without a clock: reconnect back-off, identify slots (buckets, spacing, the daily session
// start budget), heartbeats with zombie detection, and the outbound send limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "discord/types/model.hpp"
#include "discord/types/options.hpp"

namespace fcb::discord::gateway {

using Clock = std::chrono::steady_clock;

// The wait before the next connection attempt. `failures`: attempts in a row that got no session;
// none waits nothing, then base, 2 x base, ... up to the cap, each scaled by 0.5 + jitter / 2
// (jitter in [0, 1)) so that many shards do not come back in step.
std::chrono::milliseconds ReconnectDelay(int failures, const GatewayTiming& timing, double jitter);
// The failures to count after a session that was up from `since` to `now`: none after a stable one,
// one after a short one, so that a gateway that ends every session at once is not hammered.
int FailuresAfterSession(Clock::time_point since, Clock::time_point now, const GatewayTiming& timing);

// Identify slots for the life of the gateway, across re-shards, reconnects and invalid sessions: one
// identify per max_concurrency bucket (shard_id % max_concurrency) per interval, and at most the
// session start budget per window; Discord resets the bot's token when the budget is exceeded.
class IdentifyQueue {
 public:
  explicit IdentifyQueue(std::chrono::milliseconds interval);

  // What gateway/bot answered at `now`: buckets and budget. The spacing already reserved is kept.
  void Update(const GatewayBot& info, Clock::time_point now);

  // A session start out of the budget, taken before a connection is opened so that a spent budget
  // is waited out without one: `at` is the earliest time it may be used (the next window's start
  // when the budget is spent).
  struct Start {
    Clock::time_point at;
    bool waits_for_budget = false;
  };
  Start TakeStart(Clock::time_point now);
  // The shard's next identify slot within its bucket's spacing.
  Clock::time_point Reserve(int shard_id, Clock::time_point now);

 private:
  std::chrono::milliseconds interval_;
  std::vector<Clock::time_point> next_;  // per bucket: its next free slot
  int total_ = 0;                        // 0: no budget known, none enforced
  int remaining_ = 0;                    // in the window [window_start_, window_end_)
  Clock::time_point window_start_{}, window_end_{};
};

// The heartbeat interval to keep from the one a Hello gives (ms; 0 when it gave none): Discord's
// usual 41250 ms when there is none, else clamped to the timing's bounds (min_heartbeat,
// max_heartbeat), so that a hostile interval neither beats past the send limit nor never.
std::chrono::milliseconds HeartbeatInterval(std::int64_t hello_ms, const GatewayTiming& timing);

// Heartbeats of one connection.
class HeartbeatClock {
 public:
  enum class Beat { kSend, kZombie };

  // Hello: the first beat is due after interval x jitter (jitter in [0, 1)). Returns when.
  Clock::time_point Start(std::chrono::milliseconds interval, Clock::time_point now, double jitter);
  // The beat is due: send one (the next is due an interval later), unless the last one was never
  // acknowledged, which marks a dead connection.
  Beat Due(Clock::time_point now);
  void Acked() { acked_ = true; }
  Clock::time_point next() const { return next_; }

 private:
  std::chrono::milliseconds interval_{41250};
  Clock::time_point next_{};
  bool acked_ = true;
};

// Discord closes a connection that sends more than `limit` payloads in `window`.
class SendWindow {
 public:
  explicit SendWindow(std::size_t limit = 120, std::chrono::milliseconds window = std::chrono::seconds(60))
      : limit_(limit), window_(window) {}
  // Records a send at `now` if the window has room; otherwise the time it will.
  std::optional<Clock::time_point> TrySend(Clock::time_point now);

 private:
  std::size_t limit_;
  std::chrono::milliseconds window_;
  std::deque<Clock::time_point> sent_;
};

}  // namespace fcb::discord::gateway
