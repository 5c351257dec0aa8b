// The gateway's rules without sockets or a clock: close codes, back-off, identify slots, heartbeats
// and the send window, each from a table of times in and decisions out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discord/gateway/close_codes.hpp"
#include "discord/gateway/pacing.hpp"

namespace fcb::discord::gateway {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);

TEST(CloseCodes, EachCodeHasItsAction) {
  using enum CloseAction;
  struct Case {
    int code;
    CloseAction action;
    std::string text;
  };
  const Case cases[] = {
      {1000, kNewSession, "1000 (normal closure)"},
      {1001, kResume, "1001 (going away)"},  // Discord's edge restarting: the session lives on
      {4000, kResume, "4000 (unknown error)"},
      {4001, kResume, "4001 (unknown opcode)"},
      {4002, kResume, "4002 (decode error)"},
      {4003, kNewSession, "4003 (not authenticated)"},  // "or this session has been invalidated"
      {4004, kFatal, "4004 (authentication failed: the bot token is not valid)"},
      {4005, kResume, "4005 (already authenticated)"},
      {4006, kResume, "4006"},  // not Discord's: resumed like any unknown code
      {4007, kNewSession, "4007 (invalid seq)"},
      {4008, kResume, "4008 (rate limited)"},
      {4009, kNewSession, "4009 (session timed out)"},
      {4010, kFatal, "4010 (invalid shard)"},
      {4011, kReshard, "4011 (sharding required)"},
      {4012, kFatal, "4012 (invalid API version)"},
      {4013, kFatal, "4013 (invalid intents)"},
      {4014, kFatal, "4014 (disallowed intents: a privileged intent is not enabled for this bot)"},
      {kResumableCloseCode, kResume, "4900"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(LookUpCloseCode(c.code).action, c.action);
    EXPECT_EQ(CloseCodeText(c.code), c.text);
  }
}

TEST(Backoff, GrowsWithFailuresUpToTheCapAndResetsAfterAStableSession) {
  GatewayTiming timing;
  timing.backoff_base_ms = 1000;
  timing.backoff_cap_ms = 60000;
  timing.stable_after_ms = 5000;
  struct Case {
    int failures;
    double jitter;
    milliseconds delay;
  };
  for (const Case& c : {Case{0, 0.9, 0ms}, Case{1, 0.0, 500ms}, Case{1, 1.0, 1000ms}, Case{2, 0.0, 1000ms},
                        Case{3, 0.5, 3000ms}, Case{7, 0.0, 30000ms}, Case{7, 1.0, 60000ms}, Case{200, 1.0, 60000ms}}) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(ReconnectDelay(c.failures, timing, c.jitter), c.delay);
  }
  EXPECT_EQ(FailuresAfterSession(t0, t0 + 5s, timing), 0);   // stable: reconnect at once
  EXPECT_EQ(FailuresAfterSession(t0, t0 + 4999ms, timing), 1);  // short: the first step
}

// Reservations, session starts and updates in order, with the time each reservation or start got.
struct Step {
  enum { kReserve, kStart, kUpdate } what;
  milliseconds at;  // after t0
  int shard = 0;
  GatewayBot info{};
  milliseconds slot{};  // after t0, for kReserve and kStart
  bool waits_for_budget = false;  // for kStart
};

GatewayBot Info(int max_concurrency, int total = 1000, int remaining = 1000, std::int64_t reset_after_ms = 86'400'000) {
  GatewayBot b;
  b.max_concurrency = max_concurrency;
  b.session_start_total = total;
  b.session_start_remaining = remaining;
  b.session_start_reset_after_ms = reset_after_ms;
  return b;
}

TEST(IdentifyQueue, SpacingPerBucketAndTheDailyBudgetHoldAcrossReshards) {
  using enum decltype(Step::what);
  constexpr auto kDay = std::chrono::duration_cast<milliseconds>(std::chrono::hours(24));
  struct Case {
    const char* name;
    milliseconds interval;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one bucket: one identify per interval and a margin",
       5000ms,
       {{kUpdate, 0ms, 0, Info(1)}, {kReserve, 0ms, 0, {}, 0ms}, {kReserve, 10ms, 1, {}, 5250ms},
        {kReserve, 20ms, 2, {}, 10500ms}}},
      {"buckets are shard_id % max_concurrency",
       5000ms,
       {{kUpdate, 0ms, 0, Info(2)}, {kReserve, 0ms, 0, {}, 0ms}, {kReserve, 0ms, 1, {}, 0ms},
        {kReserve, 0ms, 2, {}, 5250ms}, {kReserve, 0ms, 3, {}, 5250ms}}},
      // The restarted shards of a 4011 came 10 ms after the last identify in their bucket.
      {"a re-shard keeps the spacing",
       5000ms,
       {{kUpdate, 0ms, 0, Info(1)}, {kReserve, 0ms, 0, {}, 0ms}, {kUpdate, 10ms, 0, Info(1)},
        {kReserve, 10ms, 0, {}, 5250ms}}},
      {"new buckets start where the busiest old one stands",
       5000ms,
       {{kUpdate, 0ms, 0, Info(1)}, {kReserve, 0ms, 0, {}, 0ms}, {kUpdate, 10ms, 0, Info(2)},
        {kReserve, 10ms, 1, {}, 5250ms}}},
      // Once the budget is spent every shard waits for the reset, not only the first.
      {"a spent budget holds every shard until the reset",
       0ms,
       {{kUpdate, 0ms, 0, Info(2, 1000, 0, 400)}, {kStart, 0ms, 0, {}, 400ms, true},
        {kStart, 0ms, 1, {}, 400ms, true}, {kStart, 5ms, 0, {}, 400ms, true}}},
      {"at most the budget per window, then the next day",
       0ms,
       {{kUpdate, 0ms, 0, Info(1, 2, 2, 1000)}, {kStart, 0ms, 0, {}, 0ms}, {kStart, 0ms, 0, {}, 0ms},
        {kStart, 0ms, 0, {}, 1000ms, true}, {kStart, 0ms, 0, {}, 1000ms, true},
        {kStart, 0ms, 0, {}, 1000ms + kDay, true}}},
      {"the budget renews once its window has passed",
       0ms,
       {{kUpdate, 0ms, 0, Info(1, 1, 1, 1000)}, {kStart, 0ms, 0, {}, 0ms}, {kStart, 1500ms, 0, {}, 1500ms},
        {kStart, 1600ms, 0, {}, 1000ms + kDay, true}}},
      {"a re-shard takes Discord's new count",
       0ms,
       {{kUpdate, 0ms, 0, Info(1, 1000, 1, 1000)}, {kStart, 0ms, 0, {}, 0ms},
        {kUpdate, 10ms, 0, Info(1, 1000, 0, 990)}, {kStart, 10ms, 0, {}, 1000ms, true}}},
      {"no budget known: only the spacing",
       0ms,
       {{kUpdate, 0ms, 0, Info(1, 0, 0, 0)}, {kStart, 0ms, 0, {}, 0ms}, {kStart, 0ms, 0, {}, 0ms}}},
      {"the spacing takes nothing from the budget",
       0ms,
       {{kUpdate, 0ms, 0, Info(1, 1, 1, 1000)}, {kReserve, 0ms, 0, {}, 0ms}, {kReserve, 0ms, 0, {}, 0ms},
        {kStart, 0ms, 0, {}, 0ms}, {kStart, 0ms, 0, {}, 1000ms, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentifyQueue queue(c.interval);
    int n = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(n++));
      if (s.what == kUpdate) {
        queue.Update(s.info, t0 + s.at);
        continue;
      }
      if (s.what == kReserve) {
        EXPECT_EQ(std::chrono::duration_cast<milliseconds>(queue.Reserve(s.shard, t0 + s.at) - t0), s.slot);
        continue;
      }
      auto start = queue.TakeStart(t0 + s.at);
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(start.at - t0), s.slot);
      EXPECT_EQ(start.waits_for_budget, s.waits_for_budget);
    }
  }
}

TEST(HeartbeatClock, FirstBeatJitteredThenEveryIntervalAndAMissedAckIsAZombie) {
  HeartbeatClock clock;
  EXPECT_EQ(clock.Start(1000ms, t0, 0.25), t0 + 250ms);
  EXPECT_EQ(clock.Due(t0 + 250ms), HeartbeatClock::Beat::kSend);
  EXPECT_EQ(clock.next(), t0 + 1250ms);
  clock.Acked();
  EXPECT_EQ(clock.Due(t0 + 1250ms), HeartbeatClock::Beat::kSend);
  // No ACK between two beats: the connection is dead.
  EXPECT_EQ(clock.Due(t0 + 2250ms), HeartbeatClock::Beat::kZombie);
  // A new connection starts acknowledged.
  EXPECT_EQ(clock.Start(1000ms, t0 + 3s, 0.0), t0 + 3s);
  EXPECT_EQ(clock.Due(t0 + 3s), HeartbeatClock::Beat::kSend);
}

TEST(SendWindow, HoldsSendsOverTheLimitUntilTheOldestLeavesTheWindow) {
  SendWindow window(3, 1000ms);
  EXPECT_FALSE(window.TrySend(t0));
  EXPECT_FALSE(window.TrySend(t0 + 100ms));
  EXPECT_FALSE(window.TrySend(t0 + 200ms));
  EXPECT_EQ(window.TrySend(t0 + 300ms), t0 + 1000ms);  // not recorded
  EXPECT_EQ(window.TrySend(t0 + 999ms), t0 + 1000ms);
  EXPECT_FALSE(window.TrySend(t0 + 1000ms));
  EXPECT_EQ(window.TrySend(t0 + 1050ms), t0 + 1100ms);
}

}  // namespace
}  // namespace fcb::discord::gateway
