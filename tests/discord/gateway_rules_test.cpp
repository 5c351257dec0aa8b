// The gateway's rules without sockets or a clock: close codes, back-off, identify slots, heartbeats,
// the send window and a shard's state changes, each from a table of inputs and decisions out.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "discord/gateway/close_codes.hpp"
#include "discord/gateway/pacing.hpp"
#include "discord/gateway/states.hpp"
#include "discord/gateway/transport.hpp"

namespace fcb::discord::gateway {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A fixed instant in place of the real time, so each expected time is exact and repeatable. It
// lies 1000 hours past the clock's epoch, so it differs from a default-constructed time point.
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);

// LookUpCloseCode gives the action and CloseCodeText the wording, and both are held to the same
// row. The text is compared whole, so a reworded reason has to be changed here too.
TEST(CloseCodes, EachCodeHasItsAction) {
  using enum CloseAction;
  struct Case {
    int code;
    CloseAction action;
    std::string text;
  };
  // A code without a description yields its bare number as text, as 4006 does. The last row passes
  // the constant itself and expects "4900", which pins its value as well as its action.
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

// The delay is backoff_base doubled for each failure after the first, capped, then scaled by 0.5 +
// jitter / 2. Three failures with jitter 0.5 give 1000 * 4 = 4000 ms, times 0.75 = 3000 ms. No
// failures means no delay, whatever the jitter.
TEST(Backoff, GrowsWithFailuresUpToTheCapAndResetsAfterAStableSession) {
  GatewayTiming timing;
  timing.backoff_base = 1000ms;
  timing.backoff_cap = 60000ms;
  timing.stable_after = 5000ms;
  struct Case {
    int failures;
    // From 0.0, half of the step, to 1.0, the full step. It is passed in rather than drawn at
    // random, so the result can be compared exactly.
    double jitter;
    milliseconds delay;
  };
  // Seven failures show that the cap comes before the jitter: 64000 ms is cut to 60000 and halved
  // to 30000, where halving first would give 32000. 200 failures must still land on the cap,
  // although 2^199 fits no integer type.
  for (const Case& c : {Case{0, 0.9, 0ms}, Case{1, 0.0, 500ms}, Case{1, 1.0, 1000ms}, Case{2, 0.0, 1000ms},
                        Case{3, 0.5, 3000ms}, Case{7, 0.0, 30000ms}, Case{7, 1.0, 60000ms}, Case{200, 1.0, 60000ms}}) {
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(ReconnectDelay(c.failures, timing, c.jitter), c.delay);
  }
  // The limit is inclusive: a session of exactly stable_after counts as stable. The number
  // returned is what ReconnectDelay takes, so 0 means no wait and 1 means 500 to 1000 ms with this
  // timing.
  EXPECT_EQ(FailuresAfterSession(t0, t0 + 5s, timing), 0);   // stable: reconnect at once
  EXPECT_EQ(FailuresAfterSession(t0, t0 + 4999ms, timing), 1);  // short: the first step
}

// Reservations, session starts and updates in order, with the time each reservation or start got.
struct Step {
  // kUpdate feeds in a gateway/bot answer, kReserve asks for a slot in a shard's identify bucket,
  // and kStart takes one session start from the budget.
  enum { kReserve, kStart, kUpdate } what;
  milliseconds at;  // after t0
  // Read for kReserve alone. TakeStart is given no shard, because the budget is shared between
  // them.
  int shard = 0;
  // Read for kUpdate alone; the other steps leave it empty with {}.
  GatewayBot info{};
  milliseconds slot{};  // after t0, for kReserve and kStart
  bool waits_for_budget = false;  // for kStart
};

// The defaults describe a budget of 1000 starts that resets in a day, far more than a spacing case
// uses. A case about the budget names its own small numbers.
GatewayBot Info(int max_concurrency, int total = 1000, int remaining = 1000, std::int64_t reset_after_ms = 86'400'000) {
  GatewayBot b;
  b.max_concurrency = max_concurrency;
  b.session_start_total = total;
  b.session_start_remaining = remaining;
  b.session_start_reset_after_ms = reset_after_ms;
  return b;
}

// Two separate rules are checked on one queue: Reserve spaces identifies within a bucket, and
// TakeStart counts session starts against the budget. Steps run in order of time, and each depends
// on what the earlier ones left in the queue.
TEST(IdentifyQueue, SpacingPerBucketAndTheDailyBudgetHoldAcrossReshards) {
  using enum decltype(Step::what);
  // The length of a budget window after the first reset. The first window's end comes from the
  // reset time in the last Update.
  constexpr auto kDay = std::chrono::duration_cast<milliseconds>(std::chrono::hours(24));
  struct Case {
    const char* name;
    // Slots in a bucket are the interval plus 5% apart, so 5000 ms gives 5250 and then 10500. The
    // budget cases use 0 ms, which leaves no spacing to blur their times.
    milliseconds interval;
    std::vector<Step> steps;
  };
  // In the case of a budget of two, two starts go at once, the next two use up the window that
  // opens at 1000 ms, and the fifth falls a day later. Windows are counted from the reset, not
  // from the first start in them: after a start at 1500 ms the next still gets 1000 ms + kDay. A
  // total of 0 means that no budget is known, not that none is left.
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
    // One queue lives through the whole case. A new one per step would forget the slots and starts
    // already given out.
    IdentifyQueue queue(c.interval);
    int n = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("step " + std::to_string(n++));
      if (s.what == kUpdate) {
        // The time goes in with the answer because the reset is relative to it: 990 ms left at 10
        // ms means a reset at 1000 ms.
        queue.Update(s.info, t0 + s.at);
        continue;
      }
      if (s.what == kReserve) {
        EXPECT_EQ(std::chrono::duration_cast<milliseconds>(queue.Reserve(s.shard, t0 + s.at) - t0), s.slot);
        continue;
      }
      // Called once per step and kept in a variable, since each call uses up a start and a second
      // would get a different answer.
      auto start = queue.TakeStart(t0 + s.at);
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(start.at - t0), s.slot);
      // Tells a start held back by the budget from one that may go now. The start at 1500 ms,
      // after the reset at 1000 ms, is not marked as waiting.
      EXPECT_EQ(start.waits_for_budget, s.waits_for_budget);
    }
  }
}

// The clock is driven by the times passed in. Start sets the first beat, Due sends one and plans
// the next, and Acked has to come between two beats or the second Due reports a zombie.
TEST(HeartbeatClock, FirstBeatJitteredThenEveryIntervalAndAMissedAckIsAZombie) {
  HeartbeatClock clock;
  // The first beat comes after interval * jitter: 1000 ms * 0.25 = 250 ms.
  EXPECT_EQ(clock.Start(1000ms, t0, 0.25), t0 + 250ms);
  EXPECT_EQ(clock.Due(t0 + 250ms), HeartbeatClock::Beat::kSend);
  EXPECT_EQ(clock.next(), t0 + 1250ms);
  clock.Acked();
  EXPECT_EQ(clock.Due(t0 + 1250ms), HeartbeatClock::Beat::kSend);
  // No ACK between two beats: the connection is dead.
  EXPECT_EQ(clock.Due(t0 + 2250ms), HeartbeatClock::Beat::kZombie);
  // A new connection starts acknowledged.
  EXPECT_EQ(clock.Start(1000ms, t0 + 3s, 0.0), t0 + 3s);
  // The beat sent at 1250 ms was never acknowledged. Had Start not cleared that, this first beat
  // of the new connection would be reported as a zombie.
  EXPECT_EQ(clock.Due(t0 + 3s), HeartbeatClock::Beat::kSend);
}

// Whatever interval a Hello names, the heartbeats stay inside Discord's send limit and keep
// coming; Discord's own is kept as it is.
TEST(HeartbeatInterval, TheHellosIntervalIsClampedToASaneRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Row {
    std::int64_t hello_ms;
    milliseconds kept;
  };
  // Zero and below fall back to 41250 ms; positive values are clamped to 1000..60000 ms. The pairs
  // 999/1000 and 60000/60001 sit on either side of each limit. These limits are GatewayTiming's
  // defaults, and a caller's timing can set others.
  const Row rows[] = {
      {41250, 41250ms},  // what Discord sends
      {45000, 45000ms},
      {0, 41250ms},      // none given
      {-1, 41250ms},
      {1, 1000ms},       // 1000 beats a second would be 8 times the send limit
      {999, 1000ms},
      {1000, 1000ms},
      {60000, 60000ms},
      {60001, 60000ms},
      {kMax, 60000ms},   // would never beat, or overflow the clock
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hello_ms);
    EXPECT_EQ(HeartbeatInterval(r.hello_ms, GatewayTiming{}), r.kept);
    // The first beat and the next stay within the interval kept, whatever the jitter.
    HeartbeatClock clock;
    // A jitter just under 1 is the latest first beat: with 1000 ms kept it is due at 999 ms.
    EXPECT_LE(clock.Start(HeartbeatInterval(r.hello_ms, GatewayTiming{}), t0, 0.999) - t0, r.kept);
    // Called before the planned beat on purpose, and its answer is not needed. Due plans the next
    // beat from the time it is given, not from the time that was planned, so a beat handled late
    // does not bring the following one closer.
    clock.Due(t0 + 1ms);
    EXPECT_EQ(clock.next(), t0 + 1ms + r.kept);
  }
}

// A reconnection soon after a connection skips the lookup; another host, a minute's age or a failed
// connection sends it to the resolver again.
TEST(SendWindow, HoldsSendsOverTheLimitUntilTheOldestLeavesTheWindow) {
  // At most three sends in any 1000 ms. TrySend returns nothing when the send may go, and counts
  // it; otherwise it returns the time at which a place comes free.
  SendWindow window(3, 1000ms);
  EXPECT_FALSE(window.TrySend(t0));
  EXPECT_FALSE(window.TrySend(t0 + 100ms));
  EXPECT_FALSE(window.TrySend(t0 + 200ms));
  EXPECT_EQ(window.TrySend(t0 + 300ms), t0 + 1000ms);  // not recorded
  // Still the same time, because the refused try at 300 ms took no place in the window.
  EXPECT_EQ(window.TrySend(t0 + 999ms), t0 + 1000ms);
  // A send leaves the window exactly 1000 ms after it was made, so the one at t0 no longer counts
  // here.
  EXPECT_FALSE(window.TrySend(t0 + 1000ms));
  // The window now holds the sends at 100, 200 and 1000 ms. The oldest leaves at 100 + 1000 = 1100
  // ms.
  EXPECT_EQ(window.TrySend(t0 + 1050ms), t0 + 1100ms);
}

// Allowed judges a single change from its two phases, with no history. This table and the lives in
// the next test are samples: a pair found in neither is not pinned by them.
TEST(ShardStates, ForbiddenChangesAreRefused) {
  using enum Phase;
  struct Case {
    Phase from, to;
    const char* why;
  };
  const Case forbidden[] = {
      {kDisconnected, kIdentifying, "identify needs a connection and its Hello"},
      {kDisconnected, kResuming, "so does resume"},
      {kDisconnected, kActive, "a session needs READY or RESUMED on a connection"},
      {kConnecting, kActive, "READY before Hello and identify"},
      {kIdentifying, kResuming, "a connection identifies or resumes, never both"},
      {kResuming, kIdentifying, "an invalidated resume reconnects first"},
      {kIdentifying, kIdentifying, "one identify per connection"},
      {kActive, kActive, "a second READY on a live session"},
      {kActive, kIdentifying, "a new session needs a new connection"},
      {kActive, kResuming, "so does a resume"},
      {kFatallyClosed, kDisconnected, "a fatal close is never reconnected"},
      {kFatallyClosed, kConnecting, "nor connected again"},
      {kFatallyClosed, kActive, "nor revived"},
      {kStopped, kDisconnected, "a stopped shard stays stopped"},
      {kStopped, kConnecting, "even when a timer fires late"},
      {kStopped, kFatallyClosed, "a late close code changes nothing"},
      {kStopped, kStopped, "stopping twice is no change"},
  };
  for (const Case& c : forbidden) {
    SCOPED_TRACE(std::string(PhaseName(c.from)) + " -> " + std::string(PhaseName(c.to)) + ": " + c.why);
    EXPECT_FALSE(Allowed(c.from, c.to));
  }
}

TEST(ShardStates, EveryLifeInTheTableIsAllowedAndEveryShardCanStop) {
  using enum Phase;
  struct Life {
    const char* name;
    // Each phase and the one after it form a change, so four phases check three. A life may start
    // in the middle, as "lost, then resumed" does from kActive.
    std::vector<Phase> phases;
  };
  const Life lives[] = {
      {"start, identify, READY", {kDisconnected, kConnecting, kIdentifying, kActive}},
      {"start after a delay", {kDisconnected, kDisconnected, kConnecting}},
      {"lost, then resumed", {kActive, kDisconnected, kConnecting, kResuming, kActive}},
      {"a stable session reconnects at once", {kActive, kConnecting, kResuming, kActive}},
      {"invalidated resume, identify anew", {kResuming, kDisconnected, kConnecting, kIdentifying, kActive}},
      {"no Hello, retried", {kConnecting, kDisconnected, kConnecting}},
      {"a fatal close, then Stop", {kIdentifying, kFatallyClosed, kStopped}},
      {"a bad gateway address", {kDisconnected, kFatallyClosed}},
      {"a re-shard", {kActive, kStopped}},
  };
  for (const Life& life : lives) {
    SCOPED_TRACE(life.name);
    // Starts at 1 because each round looks back at the phase before. Staying in kDisconnected is
    // allowed, as the delayed start shows, while kActive to kActive is refused in the table of
    // forbidden changes.
    for (std::size_t i = 1; i < life.phases.size(); ++i)
      EXPECT_TRUE(Allowed(life.phases[i - 1], life.phases[i]))
          << PhaseName(life.phases[i - 1]) << " -> " << PhaseName(life.phases[i]);
  }
  // Stop reaches a shard in any state, and nothing leaves Stopped.
  for (Phase p : {kDisconnected, kConnecting, kIdentifying, kResuming, kActive, kFatallyClosed, kStopped}) {
    SCOPED_TRACE(PhaseName(p));
    // Expects true for each phase but kStopped itself, where this line and the next check the same
    // pair.
    EXPECT_EQ(Allowed(p, kStopped), p != kStopped);
    EXPECT_FALSE(Allowed(kStopped, p));
  }
}

// ThenAfter decides from the reason and from whether there is a session to resume. For a close by
// the gateway the decision follows the close code's action, so 4004 and 4014 are fatal with or
// without a session.
TEST(ShardStates, WhatFollowsAConnectionIsDecidedFromItsReason) {
  using enum Reason::Kind;
  struct Case {
    // Rows fill it by position: the kind, the close code, whether an invalidated session may be
    // resumed, and a detail text. What a row leaves out keeps its default.
    Reason why;
    // Turns a resumable kInvalidSession into kNewSession when false. kCannotConnect and kNoHello
    // still give kResume without a session, so kResume alone does not prove that one exists.
    bool has_session;
    Then then;
  };
  const Case cases[] = {
      {{kStopping}, true, Then::kStop},
      {{kClosedByGateway, 4000}, true, Then::kResume},
      {{kClosedByGateway, 1000}, true, Then::kNewSession},  // a normal closure ends the session
      {{kClosedByGateway, 4004}, true, Then::kFatal},       // a bad token: reconnecting cannot help
      {{kClosedByGateway, 4014}, false, Then::kFatal},
      {{kClosedByGateway, 4011}, true, Then::kReshard},
      {{kClosedByGateway, 4321}, true, Then::kResume},      // unknown codes resume
      {{kInvalidSession, 0, true}, true, Then::kResume},
      {{kInvalidSession, 0, true}, false, Then::kNewSession},  // nothing to resume
      {{kInvalidSession}, true, Then::kNewSession},
      {{kLost, 0, false, "End of file"}, true, Then::kResume},
      {{kCannotConnect, 0, false, "Connection refused"}, false, Then::kResume},
      {{kNoHello}, false, Then::kResume},
      {{kNoAnswer}, true, Then::kResume},
      {{kNoHeartbeatAck}, true, Then::kResume},
      {{kBadStream, 0, false, "zlib: invalid stored block lengths"}, true, Then::kResume},
      {{kReconnectAsked}, true, Then::kResume},
      // A resume would replay what was given up, and whatever came behind it.
      {{kGaveUpPayload, 0, false, "gave up a payload of over 1024 MiB inflated"}, true, Then::kNewSession},
      {{kGaveUpPayload, 0, false, "gave up a payload of over 64 MiB compressed"}, true, Then::kNewSession},
      {{kGaveUpPayload, 0, false, "gave up a message of over 64 MiB"}, false, Then::kNewSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why.Text() + (c.has_session ? ", with a session" : ", no session"));
    EXPECT_EQ(ThenAfter(c.why, c.has_session), c.then);
  }
}

// OpenVerdict turns the events of a shard's first attempts into at most one answer for Open:
// success on READY after identify, or an error from a first connection that cannot be made, a
// first dispatch after identify that is not READY, or a fifth failed attempt.
TEST(ShardStates, OpenHasOneAnswerFromAShardsFirstAttempts) {
  // One step of a shard's history; the answer Open gets at it, if any.
  struct Step {
    enum { kCannotConnect, kEnded, kDispatch } what;
    // The number of the attempt, supplied by the caller. The verdict does not count calls: a
    // history that begins with attempt 4 gets no answer there and an error at 5.
    int attempts = 0;
    bool after_identify = false, ready = false;
    // No value means that no answer may come at this step, which differs from "", the answer of
    // success.
    std::optional<std::string> answer{};  // "" for success, else a part of the error
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A connection that cannot be made is final on attempt 1 but only another failure on attempt 2.
  // In the last case the later steps include two that would be errors for a fresh verdict, a fifth
  // failure and a failed first connection, yet they stay silent after READY.
  const Case cases[] = {
      {"READY after identify", {{Step::kDispatch, 1, true, true, ""}}},
      {"the first connection cannot be made", {{Step::kCannotConnect, 1, false, false, "refused"}, {Step::kEnded, 1}}},
      {"something else first after identify", {{Step::kDispatch, 1, true, false, "was not READY"}}},
      {"dispatches before identify do not count",
       {{Step::kDispatch, 1, false, false}, {Step::kDispatch, 1, true, true, ""}}},
      {"four failures, then READY",
       {{Step::kEnded, 1}, {Step::kCannotConnect, 2}, {Step::kEnded, 2}, {Step::kEnded, 3}, {Step::kEnded, 4},
        {Step::kDispatch, 5, true, true, ""}}},
      {"the fifth failure ends it", {{Step::kEnded, 4}, {Step::kEnded, 5, false, false, "kept failing before READY: refused"}}},
      {"once answered, never again",
       {{Step::kDispatch, 1, true, true, ""}, {Step::kEnded, 5}, {Step::kDispatch, 6, true, false},
        {Step::kCannotConnect, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept for the whole case, since it has to remember that it has already answered.
    OpenVerdict verdict;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      // Three outcomes: empty for no answer yet, a Result holding success, or a Result holding an
      // error.
      std::optional<Result<void>> got;
      switch (step.what) {
        case Step::kCannotConnect: got = verdict.CannotConnect(step.attempts, "cannot connect to the gateway: refused"); break;
        case Step::kEnded: got = verdict.Ended(step.attempts, "refused"); break;
        case Step::kDispatch: got = verdict.Dispatched(step.after_identify, step.ready); break;
      }
      // An ASSERT, because the lines below read both values and may do so only when they are
      // present together.
      ASSERT_EQ(got.has_value(), step.answer.has_value());
      if (!got) continue;
      if (step.answer->empty()) {
        EXPECT_TRUE(*got);
      } else {
        // Stops the test on an unexpected success, since error() on the next line needs a Result
        // that failed.
        ASSERT_FALSE(*got);
        EXPECT_NE(got->error().message().find(*step.answer), std::string::npos) << got->error().message();
      }
    }
  }
}

}  // namespace
}  // namespace fcb::discord::gateway
