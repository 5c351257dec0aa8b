#include "discord/rest/ratelimit.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "http/client.hpp"
#include "runtime/loop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace fcb::discord::rest {
namespace {

using namespace std::chrono_literals;
using Ticket = RateLimiter::Ticket;
using Wait = RateLimiter::Wait;

// Read once and used as an origin; the tests that pass times themselves depend on the offsets from
// it and not on the moment.
const Clock::time_point t0 = Clock::now();
// A route template and its major parameter. The next key differs only in the major parameter,
// which is enough to give it a bucket state of its own.
const RouteKey kMessages{"POST /channels/{}/messages", "1"};
const RouteKey kMessagesOther{"POST /channels/{}/messages", "2"};
// Another route of channel 1: it shares a bucket with kMessages once both have been answered with
// the same bucket hash.
const RouteKey kEdit{"PATCH /channels/{}/messages/{}", "1"};
const RouteKey kDM{"POST /users/@me/channels", ""};
// The last field marks an interaction call, which passes the global limit and a global 429 but not
// Block.
const RouteKey kCallback{"POST /interactions/{}/{}/callback", "9/tok", true};

// Builds what an answer reports about its bucket. Here remaining already excludes the answered
// request, and reset_after counts in seconds from the time given to Complete.
RateLimitHeaders Bucket(std::string hash, int limit, int remaining, double reset_after) {
  return {.bucket = std::move(hash), .limit = limit, .remaining = remaining, .reset_after_s = reset_after};
}

// Reports a refusal as a failure but lets the test go on, with an empty ticket. The caller decides
// how long the slot is held: a named ticket keeps the request in flight, while an unused result is
// dropped at the end of the statement.
Ticket MustSend(RateLimiter& rl, const RouteKey& key, Clock::time_point now) {
  auto r = rl.TryAcquire(key, now);
  EXPECT_TRUE(std::holds_alternative<Ticket>(r)) << key.route << " " << key.major << ": "
                                                 << (std::holds_alternative<Wait>(r) ? std::get<Wait>(r).reason : "");
  return std::holds_alternative<Ticket>(r) ? std::get<Ticket>(std::move(r)) : Ticket{};
}

// A probe: if the request could go, its ticket dies on return and does not stay in flight. An
// empty result means "may go now", and time_point::max() means that no time is known because an
// answer has to come first.
std::optional<Clock::time_point> WaitsUntil(RateLimiter& rl, const RouteKey& key, Clock::time_point now) {
  auto r = rl.TryAcquire(key, now);
  if (auto* w = std::get_if<Wait>(&r)) return w->until;
  return std::nullopt;
}

TEST(RateLimiter, OneRequestAtATimeUntilTheBucketIsKnownThenItsCountersRule) {
  RateLimiter rl;
  Ticket first = MustSend(rl, kMessages, t0);
  EXPECT_EQ(WaitsUntil(rl, kMessages, t0), Clock::time_point::max());  // until the first one answers
  // One of two requests is left, and the window resets at t0 + 10 ms + 1 s = t0 + 1010 ms, which
  // lies between the bounds checked below.
  std::move(first).Complete(Bucket("abc", 2, 1, 1.0), t0 + 10ms);

  Ticket second = MustSend(rl, kMessages, t0 + 10ms);
  auto wait = WaitsUntil(rl, kMessages, t0 + 20ms);  // remaining 0 now: held until the reset
  ASSERT_TRUE(wait);
  EXPECT_GE(*wait, t0 + 1000ms);
  EXPECT_LE(*wait, t0 + 1100ms);  // the reset plus a small safety margin
  // Names the same reset again, 20 ms + 990 ms = 1010 ms after t0, so the wait found above still
  // holds.
  std::move(second).Complete(Bucket("abc", 2, 0, 0.99), t0 + 20ms);
  EXPECT_TRUE(WaitsUntil(rl, kMessages, t0 + 500ms));
  MustSend(rl, kMessages, *wait + 1ms);
}

// Another channel's answer names the route's bucket while this channel's first request is still out:
// that request counts in the channel's bucket state, which stays one-at-a-time until it answers.
TEST(RateLimiter, RequestsSentBeforeTheBucketWasKnownCountInIt) {
  // Both ways for the first request to end are tried, since only an answer brings counters for
  // this channel.
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "the first request answers" : "the first request is abandoned");
    RateLimiter rl;
    Ticket first = MustSend(rl, kMessages, t0);
    // Completed in the same statement, so channel 2 has nothing in flight when channel 1 is
    // probed.
    MustSend(rl, kMessagesOther, t0).Complete(Bucket("b", 3, 2, 1.0), t0 + 5ms);
    // The bucket's limit of 3 is known by now, but channel 1 has no counters of its own yet and
    // still waits for its first answer.
    EXPECT_EQ(WaitsUntil(rl, kMessages, t0 + 5ms), Clock::time_point::max());
    if (answered) {
      std::move(first).Complete(Bucket("b", 3, 2, 1.0), t0 + 10ms);
      // Two remaining means two more may go, and both tickets are kept so that the probe finds the
      // window used up.
      Ticket second = MustSend(rl, kMessages, t0 + 10ms);
      Ticket third = MustSend(rl, kMessages, t0 + 10ms);
      EXPECT_TRUE(WaitsUntil(rl, kMessages, t0 + 10ms));  // the first one used the window's third
    } else {
      std::move(first).Abandon();
      // Abandoning frees the slot but tells nothing about the counters, so this request is again
      // the only one allowed until it answers.
      Ticket second = MustSend(rl, kMessages, t0 + 10ms);
      EXPECT_EQ(WaitsUntil(rl, kMessages, t0 + 10ms), Clock::time_point::max());
    }
  }
}

// A route whose bucket is not known yet lets one request out at a time, so whether the next one may
// go shows whether the ticket still holds its slot.
TEST(RateLimiter, ATicketHoldsItsSlotUntilItIsCompletedAbandonedOrDropped) {
  struct Case {
    std::string name;
    // Takes the ticket by value, so a row that does not return it drops it.
    std::function<Ticket(Ticket)> end;  // returns the ticket kept, if any
    bool next_waits;
  };
  // The rows that end a ticket through std::move return the same variable afterwards: it must
  // still be usable and report that it holds nothing.
  const Case cases[] = {
      {"kept", [](Ticket t) { return t; }, true},
      {"moved on", [](Ticket t) { Ticket moved = std::move(t); return moved; }, true},
      {"dropped", [](Ticket) { return Ticket{}; }, false},
      {"abandoned", [](Ticket t) { std::move(t).Abandon(); return t; }, false},
      {"overwritten", [](Ticket t) { t = Ticket{}; return t; }, false},
      {"completed", [](Ticket t) { std::move(t).Complete(Bucket("b", 5, 4, 1.0), t0); return t; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimiter rl;
    // Needs a name: an unnamed result would be dropped here and free the slot before the probe.
    Ticket kept = c.end(MustSend(rl, kMessages, t0));
    EXPECT_EQ(kept.held(), c.next_waits);
    EXPECT_EQ(WaitsUntil(rl, kMessages, t0).has_value(), c.next_waits);
  }
}

// Freeing a slot twice would let a later window send past its limit.
TEST(RateLimiter, ATicketFreesItsSlotOnlyOnce) {
  RateLimiter rl;
  MustSend(rl, kMessages, t0).Complete(Bucket("b", 2, 2, 1.0), t0);  // the bucket is known from here
  {
    // The slot is freed by Complete. The Abandon, the assignment and the two destructors that
    // follow must not free it again.
    Ticket first = MustSend(rl, kMessages, t0);
    Ticket moved = std::move(first);
    std::move(moved).Complete(Bucket("b", 2, 1, 1.0), t0);
    std::move(moved).Abandon();
    moved = Ticket{};
  }  // and both dropped
  // Past the reset at t0 + 1 s, so the full limit of 2 is available. A slot freed twice would show
  // as a third request let through.
  const auto next_window = t0 + 2s;
  Ticket a = MustSend(rl, kMessages, next_window);
  Ticket b = MustSend(rl, kMessages, next_window);
  EXPECT_TRUE(WaitsUntil(rl, kMessages, next_window));
}

TEST(RateLimiter, BucketsAreSharedByRoutesButSplitByTheirMajorParameter) {
  RateLimiter rl;
  MustSend(rl, kMessages, t0).Complete(Bucket("shared", 1, 0, 5.0), t0);
  // Goes out although the shared bucket is already empty, because the limiter learns that this
  // route belongs to it only from this answer.
  MustSend(rl, kEdit, t0).Complete(Bucket("shared", 1, 0, 5.0), t0);
  // Both routes of channel 1 now wait for the one bucket; channel 2 has a state of its own.
  EXPECT_TRUE(WaitsUntil(rl, kMessages, t0 + 1s));
  EXPECT_TRUE(WaitsUntil(rl, kEdit, t0 + 1s));
  // The route is known to use the same bucket hash, but channel 2 has not spent anything from its
  // own state.
  MustSend(rl, kMessagesOther, t0 + 1s);
  MustSend(rl, kDM, t0 + 1s);
}

TEST(RateLimiter, RoutesWithoutLimitHeadersRunConcurrently) {
  RateLimiter rl;
  // An answer without limit headers shows that the route has no bucket, which ends the
  // one-at-a-time rule for it.
  MustSend(rl, kDM, t0).Complete(RateLimitHeaders{}, t0);
  Ticket a = MustSend(rl, kDM, t0);
  Ticket b = MustSend(rl, kDM, t0);  // while the first is still out
}

TEST(RateLimiter, GlobalLimitOfFiftyPerSecondSparesInteractions) {
  RateLimiter rl;
  // A different channel for each request keeps route buckets out of the way, so only the global
  // limit can cause the wait below.
  for (int i = 0; i < RateLimiter::kGlobalPerSecond; ++i) {
    RouteKey key{"POST /channels/{}/messages", std::to_string(100 + i)};
    MustSend(rl, key, t0 + std::chrono::milliseconds(i));
  }
  // One second after the first request of the loop, not after the probe. At exactly that time the
  // request at the end of the test may go.
  EXPECT_EQ(WaitsUntil(rl, kDM, t0 + 100ms), t0 + 1s);
  MustSend(rl, kCallback, t0 + 100ms);
  MustSend(rl, kDM, t0 + 1s);
}

TEST(RateLimiter, TooManyRequestsAnswersPauseTheBucketOrEverything) {
  struct Case {
    std::string name;
    RateLimitedBody body;
    bool other_route_waits;
    bool interaction_waits;
  };
  const Case cases[] = {
      {"route", {.retry_after_s = 2.0, .global = false}, false, false},
      {"global", {.retry_after_s = 2.0, .global = true}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimiter rl;
    MustSend(rl, kMessages, t0).Complete(RateLimitHeaders{}, t0, c.body);
    auto wait = WaitsUntil(rl, kMessages, t0 + 1s);
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, t0 + 2s);
    EXPECT_EQ(WaitsUntil(rl, kDM, t0 + 1s).has_value(), c.other_route_waits);
    EXPECT_EQ(WaitsUntil(rl, kCallback, t0 + 1s).has_value(), c.interaction_waits);
    MustSend(rl, kMessages, t0 + 2s);
  }
  // A block is news when none holds: the answers of requests out when it began are not, nor is a
  // longer block within it; one after it ended is.
  RateLimiter blocked;
  EXPECT_TRUE(blocked.Block(t0, t0 + 30s));
  EXPECT_FALSE(blocked.Block(t0 + 1s, t0 + 31s));
  EXPECT_FALSE(blocked.Block(t0 + 2s, t0 + 10s));  // shortens nothing
  EXPECT_EQ(WaitsUntil(blocked, kCallback, t0), t0 + 31s);
  EXPECT_EQ(WaitsUntil(blocked, kDM, t0), t0 + 31s);
  EXPECT_TRUE(blocked.Block(t0 + 31s, t0 + 61s));
  EXPECT_EQ(WaitsUntil(blocked, kDM, t0 + 31s), t0 + 61s);
}

// The waiting Acquire, run on one strand of a loop as the REST layer runs it.
using TestStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
TestStrand& LimiterStrand() {
  static runtime::EventLoop loop(2);
  static TestStrand strand = boost::asio::make_strand(loop.context());
  return strand;
}
std::variant<Ticket, RateLimiter::Refused> Acquire(RateLimiter& rl, const RouteKey& key, Clock::time_point deadline) {
  return boost::asio::co_spawn(LimiterStrand(), rl.Acquire(key, deadline), boost::asio::use_future).get();
}

TEST(RateLimiter, AcquireRefusesAWaitPastTheDeadlineAndWakesWhenTheBucketFrees) {
  RateLimiter rl;
  auto now = Clock::now();
  auto t = rl.TryAcquire(kMessages, now);
  ASSERT_TRUE(std::holds_alternative<Ticket>(t));
  std::get<Ticket>(std::move(t)).Complete(Bucket("b", 1, 0, 60.0), now);
  auto refused = Acquire(rl, kMessages, Clock::now() + 100ms);
  ASSERT_TRUE(std::holds_alternative<RateLimiter::Refused>(refused));
  EXPECT_NE(std::get<RateLimiter::Refused>(refused).reason.find("bucket is exhausted"), std::string::npos);

  // A second request of a not yet known bucket is released as soon as the first one is abandoned.
  auto first = Acquire(rl, kDM, Clock::now() + 1s);
  ASSERT_TRUE(std::holds_alternative<Ticket>(first));
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    boost::asio::post(LimiterStrand(), [&] { std::get<Ticket>(std::move(first)).Abandon(); });
  });
  auto second = Acquire(rl, kDM, Clock::now() + 5s);
  releaser.join();
  EXPECT_TRUE(std::holds_alternative<Ticket>(second));
}

TEST(RateLimitHeaders, ParsesDiscordsHeadersAndIgnoresJunk) {
  http::Response r;
  // The mixed spelling shows that header names are matched without regard to case.
  r.headers = {{"x-ratelimit-bucket", "abcd1234"}, {"X-RateLimit-Limit", "5"},  {"X-RateLimit-Remaining", "0"},
               {"X-RateLimit-Reset-After", "1.5"}, {"X-RateLimit-Global", "true"}, {"X-RateLimit-Scope", "shared"},
               {"Retry-After", "2"}};
  auto h = ParseRateLimitHeaders(r);
  EXPECT_EQ(h.bucket, "abcd1234");
  EXPECT_EQ(h.limit, 5);
  EXPECT_EQ(h.remaining, 0);
  EXPECT_EQ(h.reset_after_s, 1.5);
  EXPECT_TRUE(h.global);
  EXPECT_EQ(h.scope, "shared");
  EXPECT_EQ(h.retry_after_s, 2.0);

  // A number followed by text, a negative delay and a NaN: each leaves its field empty, and "5x"
  // must not be read as 5.
  r.headers = {{"X-RateLimit-Limit", "5x"}, {"X-RateLimit-Reset-After", "-1"}, {"Retry-After", "nan"}};
  h = ParseRateLimitHeaders(r);
  EXPECT_FALSE(h.limit);
  EXPECT_FALSE(h.reset_after_s);
  EXPECT_FALSE(h.retry_after_s);
  EXPECT_FALSE(h.global);
}

TEST(RateLimitedBody, OnlyDiscordsJsonCounts) {
  struct Case {
    std::string body;
    std::optional<double> retry_after;
    bool global;
  };
  const Case cases[] = {
      {R"({"message": "You are being rate limited.", "retry_after": 64.57, "global": false})", 64.57, false},
      {R"({"message": "global", "retry_after": 1, "global": true, "code": 0})", 1.0, true},
      {R"({"message": "no retry"})", std::nullopt, false},
      {R"({"retry_after": -3})", std::nullopt, false},
      {"<html><body>ApiError 1015: You are being rate limited</body></html>", std::nullopt, false},
      // The edge's ban as JSON: code 0 and no retry_after, which is no rate limit of 0 s.
      {R"({"code": 0, "message": "You are being blocked from accessing our API temporarily due to exceeding our rate limits frequently."})",
       std::nullopt, false},
      {R"({"code": 0, "global": true, "message": "You are being blocked from accessing our API temporarily."})",
       std::nullopt, false},
      {"error code: 1015", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto b = ParseRateLimitedBody(c.body);
    ASSERT_EQ(b.has_value(), c.retry_after.has_value());
    if (b) {
      EXPECT_DOUBLE_EQ(b->retry_after_s, *c.retry_after);
      EXPECT_EQ(b->global, c.global);
    }
  }
}

}  // namespace
}  // namespace fcb::discord::rest
