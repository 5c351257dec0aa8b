// The client's rules that need no socket: when a request is sent again, what the wire carries, how
// long a call waits on a PING or an opening.
#include <algorithm>
#include <gtest/gtest.h>

#include "http/backlog.hpp"
#include "http/dial.hpp"
#include "http/patience.hpp"
#include "http/retry.hpp"
#include "http/url.hpp"
#include "http/wire.hpp"

namespace fcb::http {
namespace {

TEST(RetryRule, RepeatsOnlyWhatTheServerSurelyDidNotActOnOrWhatIsSafeToRepeat) {
  struct Case {
    const char* name;
    Attempt attempt;
    bool repeat;
    bool may_have_acted;
  };
  const Case cases[] = {
      {"never written", {.written = false}, true, false},
      {"refused stream", {.written = true, .refused = true}, true, false},
      {"refused again, as the repeat", {.written = true, .refused = true, .repeated = true, .refusals_before = 2}, true, false},
      {"refused once too often", {.written = true, .refused = true, .repeated = true, .refusals_before = kRefusalRepeats}, false, false},
      {"a POST lost after it was written", {.reused = true, .written = true}, false, true},
      {"a GET on a kept connection lost before any answer", {.idempotent = true, .reused = true, .written = true}, true, true},
      {"a GET on a fresh connection lost", {.idempotent = true, .reused = false, .written = true}, false, true},
      {"a GET lost after its answer began", {.idempotent = true, .reused = true, .written = true, .answer_began = true}, false, true},
      {"the time limit", {.idempotent = true, .reused = true, .written = false, .timed_out = true}, false, false},
      {"already the repeat", {.idempotent = true, .reused = true, .written = false, .repeated = true}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Repeat(c.attempt), c.repeat);
    EXPECT_EQ(MayHaveActed(c.attempt), c.may_have_acted);
  }
}

TEST(PatienceRule, AFewMeasuredTimesAboveTheFloorAndBelowTheLimit) {
  using namespace std::chrono_literals;
  struct Case {
    Clock::duration measured, floor, limit, wait;
  };
  for (const Case& c : {Case{0ms, 250ms, 3s, 250ms},     // nothing measured yet: the floor
                        Case{20ms, 250ms, 3s, 250ms},    // near: the floor still
                        Case{80ms, 250ms, 3s, 320ms},    // 80 ms away: four round trips
                        Case{2s, 250ms, 3s, 3s},         // slower than the limit: the limit
                        Case{0ms, 1s, 500ms, 1s}}) {     // a limit under the floor: the floor
    EXPECT_EQ(Patience(c.measured, c.floor, c.limit), c.wait)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.measured).count() << " ms measured";
  }
  EXPECT_EQ(Smoothed(Clock::duration::zero(), 80ms, 8), 80ms);
  EXPECT_EQ(Smoothed(80ms, 160ms, 8), 90ms);
}

TEST(BacklogRule, ANewConnectionCountsForItsFirstFlightNotItsServersWholeLimit) {
  struct Case {
    const char* name;
    Backlog backlog;
    std::size_t open;
  };
  const Case cases[] = {
      {"nothing waits", {.waiting = 0, .serves = 128, .open = 1, .cap = 256}, 0},
      {"one call waits on a full connection", {.waiting = 1, .serves = 128, .open = 1, .cap = 256}, 1},
      {"a burst past a warm connection's 128 streams", {.waiting = 872, .serves = 128, .open = 1, .cap = 256}, 28},
      {"a server that allows fewer streams than a first flight", {.waiting = 100, .serves = 10, .open = 0, .cap = 256}, 10},
      {"those being opened count", {.waiting = 872, .dialling = 20, .serves = 128, .open = 21, .cap = 256}, 8},
      {"more being opened than needed", {.waiting = 10, .dialling = 3, .serves = 128, .open = 4, .cap = 256}, 0},
      {"a connection being checked takes its share", {.waiting = 100, .pending = 100, .serves = 128, .open = 1, .cap = 256}, 0},
      {"the cap", {.waiting = 5000, .serves = 128, .open = 250, .cap = 256}, 6},
      {"at the cap", {.waiting = 5000, .serves = 128, .open = 256, .cap = 256}, 0},
      {"HTTP/1.1: one call a connection", {.waiting = 40, .dialling = 10, .serves = 1, .open = 30, .cap = 64}, 30},
      {"no cap set still allows one", {.waiting = 3, .serves = 1, .open = 0, .cap = 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToOpen(c.backlog), c.open);
  }
}

TEST(BacklogRule, LightTrafficPacksOneConnectionABurstSpreadsOverAll) {
  struct Case {
    std::size_t active, other;
    bool prefer;
  };
  constexpr std::size_t f = kFirstFlight;
  for (const Case& c : {Case{3, 0, true},           // light: the fuller, the other goes idle
                        Case{0, 3, false},
                        Case{f - 1, f - 2, true},
                        Case{f - 1, f, true},       // one past its first flight: the one below
                        Case{f, f - 1, false},
                        Case{f + 5, f + 9, true},   // both past it: the emptier
                        Case{f + 9, f + 5, false},
                        Case{100, 0, false}}) {     // a full one and a fresh one: the fresh one
    EXPECT_EQ(Prefer(c.active, c.other), c.prefer) << c.active << " streams in use against " << c.other;
  }
}

TEST(BacklogRule, PastItsFirstFlightAConnectionLeavesCallsToNewOnesWhileOneMayCome) {
  using namespace std::chrono_literals;
  constexpr std::size_t f = kFirstFlight;
  struct Case {
    const char* name;
    std::size_t active, limit;
    std::size_t open, cap;
    bool late;
    Clock::duration since_failure;
    bool takes;
  };
  const Case cases[] = {
      {"below its first flight", f - 1, 128, 1, 256, false, 1h, true},
      {"at its first flight, a new one may be opened", f, 128, 1, 256, false, 1h, false},
      {"at its first flight, the cap reached", f, 128, 256, 256, false, 1h, true},
      {"at its first flight, an opening late", f, 128, 2, 256, true, 1h, true},
      {"at its first flight, an opening failed a moment ago", f, 128, 1, 256, false, 2s, true},
      {"at its first flight, the failure long past", f, 128, 1, 256, false, kOpeningDoubt, false},
      {"at the server's limit, whatever else", 128, 128, 256, 256, false, 1h, false},
      {"a server limit below the first flight", 9, 10, 1, 256, false, 1h, true},
      {"no cap set counts as one connection", f, 128, 1, 0, false, 1h, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Takes(c.active, c.limit, MayOpen(c.open, c.cap, c.late, c.since_failure)), c.takes);
  }
}

// The gateway's and the pool's: a connection soon after the last skips the lookup.
TEST(KeptAddresses, TheLastHostsAddressesServeForAMinuteUntilForgotten) {
  using namespace std::chrono_literals;
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);
  const Endpoints kept{{boost::asio::ip::make_address("127.0.0.7"), 443}};
  struct Case {
    const char* name;
    const char* host;
    std::chrono::seconds after;
    bool forgotten;
    bool reused;
  };
  const Case cases[] = {
      {"the same host at once", "discord.com", 0s, false, true},
      {"the same host within the minute", "discord.com", 59s, false, true},
      {"the same host a minute on", "discord.com", 60s, false, false},
      {"another host", "gateway.discord.gg", 0s, false, false},
      {"after a failed connection", "discord.com", 0s, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptAddresses addresses;
    EXPECT_TRUE(addresses.For("discord.com", t0).empty());  // nothing before a connection
    addresses.Keep("discord.com", kept, t0);
    if (c.forgotten) addresses.Forget();
    EXPECT_EQ(addresses.For(c.host, t0 + c.after), c.reused ? kept : Endpoints{});
  }
}

TEST(WireRules, TheLengthIsTheBodysOwnInBothProtocols) {
  const Url url = *ParseUrl("https://discord.com/api/v9/x");
  struct Case {
    const char* method;
    std::string body;
    const char* length;  // nullptr: none sent
  };
  const Case cases[] = {{"GET", "", nullptr}, {"DELETE", "", nullptr}, {"POST", "", "0"}, {"PUT", "", "0"},
                        {"PATCH", "{}", "2"}, {"DELETE", "x", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    // A caller's own Content-Length never goes: a wrong one would desynchronise the connection.
    Request r{.method = c.method, .url = url.Text(), .headers = {{"Content-Length", "99"}}, .body = c.body};
    const std::string h1 = EncodeH1(r, url, {});
    EXPECT_EQ(h1.find("Content-Length: 99"), std::string::npos);
    const bool h1_has = h1.find("Content-Length: ") != std::string::npos;
    EXPECT_EQ(h1_has, c.length != nullptr);
    if (c.length) {
      EXPECT_NE(h1.find(std::string("Content-Length: ") + c.length + "\r\n"), std::string::npos);
    }
    const H2Request h2 = EncodeH2(r, url, {});
    int lengths = 0;
    for (const Header& h : h2.headers)
      if (h.name == "content-length") {
        ++lengths;
        EXPECT_EQ(h.value, c.length ? c.length : "");
      }
    EXPECT_EQ(lengths, c.length ? 1 : 0);
  }
}

// An HTTP/2 server refuses the stream for whitespace around a value ("Bot " with an empty token);
// HTTP/1.1 servers drop it, and that is what goes.
TEST(WireRules, ValuesGoWithoutSurroundingWhitespaceOverHttp2) {
  const Url url = *ParseUrl("https://discord.com/api/v9/x");
  const std::pair<const char*, const char*> cases[] = {{"Bot ", "Bot"}, {" \tv a l\t ", "v a l"}, {"   ", ""}, {"x", "x"}};
  for (const auto& [in, out] : cases) {
    Request r{.method = "GET", .url = url.Text(), .headers = {{"Authorization", in}}};
    const H2Request h2 = EncodeH2(r, url, {});
    auto it = std::find_if(h2.headers.begin(), h2.headers.end(), [](const Header& h) { return h.name == "authorization"; });
    ASSERT_NE(it, h2.headers.end());
    EXPECT_EQ(it->value, out) << "[" << in << "]";
  }
}

TEST(WireRules, AUserPartIsNeverShown) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@discord.com/api?x=@y", "https://discord.com/api?x=@y"},
      {"http://a@b@127.0.0.1:8383/", "http://127.0.0.1:8383/"},
      {"https://discord.com/a@b", "https://discord.com/a@b"},
      {"user:secret@host", "host"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WithoutUserInfo(in), out) << in;
}

}  // namespace
}  // namespace fcb::http
