// The REST calls against the local Discord simulator: real routes, real rate-limit enforcement.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "../../http/test_certs.hpp"
#include "discord/rest/api.hpp"
#include "sync_api.hpp"
#include "sim/simulator.hpp"
#include "support/sample.hpp"

namespace fcb::discord::rest {
namespace {

using namespace std::chrono_literals;

// The short backoff keeps the retry tests quick. The number of retries is left at its default,
// which is why the retry test reads it from here instead of naming a number.
const Limits kFast{.call_timeout = 5s, .callback_timeout = 2s, .connect_timeout = 2s, .retry_backoff = 10ms};
const std::string kGuild = sample::kGuild;
const std::string kText = sample::kText;

// Each test gets its own simulator, so recorded requests, limits and faults do not carry over.
// Clients are locals of the test body and are therefore gone before the simulator is destroyed.
class RestSim : public ::testing::Test {
 protected:
  RestSim() : discord_({.token = "sim-token"}) {
    discord_.AddGuild({.id = kGuild, .channels = {{.id = kText, .type = 0, .name = "general"}}});
  }

  // The default matches the token the simulator was built with; another value leads to a 401 on
  // the first call, not to a failure here. If creation fails, the test is marked failed and null
  // is returned.
  std::unique_ptr<SyncApi> Connect(std::string auth = "Bot sim-token") {
    Endpoints e;
    e.rest_base = discord_.rest_base();
    auto api = SyncApi::Create(std::move(auth), e, kFast);
    EXPECT_TRUE(api);
    return api ? std::move(*api) : nullptr;
  }

  // The statuses the simulator answered, one per recorded request, so a retried call shows up as
  // several entries.
  std::vector<int> Statuses(const sim::RouteMatch& match) const {
    std::vector<int> out;
    for (const auto& r : discord_.Requests(match)) out.push_back(r.status);
    return out;
  }

  sim::Simulator discord_;
};

const sim::RouteMatch kMessages{"POST", "/channels/*/messages"};

TEST_F(RestSim, TooManyRequestsThenSuccess) {
  // The limit hits one request only, so the first attempt gets 429 and the second gets through.
  discord_.RateLimitRoute(kMessages, {.retry_after_s = 0.2}, 1);
  auto api = Connect();
  auto m = api->SendMessage(kText, {.content = "after the wait"});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->content, "after the wait");
  EXPECT_EQ(Statuses(kMessages), (std::vector<int>{429, 200}));
  ASSERT_EQ(discord_.Messages(kText).size(), 1u);  // sent once, not twice
}

TEST_F(RestSim, AnExhaustedBucketWaitsInsteadOfBeingRefused) {
  // At two sends per 300 ms, five messages spread over three windows (2, 2 and 1), so the client
  // has to sit out two resets.
  discord_.SetRateLimit(kMessages, "messages", 2, 300ms);
  auto api = Connect();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(api->SendMessage(kText, {.content = std::to_string(i)})) << i;
  // The client held the later messages until the bucket reset: the simulator never had to refuse one.
  EXPECT_EQ(Statuses(kMessages), (std::vector<int>(5, 200)));
  EXPECT_TRUE(discord_.Violations().empty());
}

TEST_F(RestSim, ConcurrentCallersShareTheBucketsWithoutBeingRefused) {
  discord_.AddChannel(kGuild, {.id = "1002", .type = 0, .name = "other"});
  discord_.SetRateLimit(kMessages, "messages", 4, 200ms);
  auto api = Connect();
  std::vector<std::future<int>> callers;
  // std::launch::async gives every caller its own thread; a deferred call would run only inside
  // get(), one after another. The index is captured by value because the loop goes on changing it.
  // Odd callers use one channel and even ones the other: 12 messages each, well above the limit of
  // 4.
  for (int t = 0; t < 8; ++t)
    callers.push_back(std::async(std::launch::async, [&, t] {
      int sent = 0;
      for (int i = 0; i < 3; ++i) sent += api->SendMessage(t % 2 ? kText : "1002", {.content = "m"}).has_value();
      return sent;
    }));
  int sent = 0;
  for (auto& c : callers) sent += c.get();
  EXPECT_EQ(sent, 24);
  EXPECT_EQ(Statuses(kMessages), (std::vector<int>(24, 200)));
}

TEST_F(RestSim, ServerErrorsAreRetriedABoundedNumberOfTimes) {
  const sim::RouteMatch me{"GET", "/users/@me"};
  auto api = Connect();
  // Two failures and then normal answers, so the call succeeds on its third attempt.
  discord_.FailRoute(me, 502, "<html>502 Bad Gateway</html>", 2);
  auto user = api->CurrentUser();
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->id, discord_.options().bot_user.id);

  // Drops the requests of the first half, which would otherwise be added to the count below.
  discord_.ClearRecords();
  // With -1 the fault does not run out, so the client stops only when its retries are used up: the
  // first attempt plus max_retries.
  discord_.FailRoute(me, 500, R"({"message": "500: Internal Server Error", "code": 0})", -1);
  auto failed = api->CurrentUser();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), R"(HTTP 500 Internal Server Error, {"message": "500: Internal Server Error", "code": 0})");
  EXPECT_EQ(discord_.Requests(me).size(), 1u + kFast.max_retries);

  // A message is never sent a second time after an answer that may mean it was created.
  discord_.ClearFaults();
  discord_.ClearRecords();
  // Only one failure is queued, so a client that retried would succeed and both checks below would
  // catch it.
  discord_.FailRoute(kMessages, 502, "", 1);
  EXPECT_FALSE(api->SendMessage(kText, {.content = "once"}));
  EXPECT_EQ(discord_.Requests(kMessages).size(), 1u);
}

TEST_F(RestSim, ErrorTextsShowStatusAndDiscordsAnswer) {
  // The text is the status line and the body exactly as the simulator answered them.
  auto expected = [&](const sim::RouteMatch& match) {
    // Reads the latest matching request, so it must be called after the call under test. The empty
    // check guards back(), and a status missing from the map makes at() throw.
    auto all = discord_.Requests(match);
    if (all.empty()) return std::string("no request");
    const auto& r = all.back();
    static const std::map<int, std::string> reasons = {{400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}};
    return "HTTP " + std::to_string(r.status) + " " + reasons.at(r.status) + ", " + r.response_body;
  };
  auto bad = Connect("Bot wrong-token");
  auto me = bad->CurrentUser();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().http_status(), 401);
  EXPECT_EQ(me.error().message(), expected({"GET", "/users/@me"}));
  // The comparison above takes its text from the simulator's own record; this pins part of it
  // independently, and the next line checks that the credential is not echoed.
  EXPECT_NE(me.error().message().find("401: Unauthorized"), std::string::npos);
  EXPECT_EQ(me.error().message().find("wrong-token"), std::string::npos);

  auto api = Connect();
  discord_.RefuseDMChannel("42");
  auto dm = api->CreateDM("42");
  ASSERT_FALSE(dm);
  EXPECT_EQ(dm.error().message(), expected({"POST", "/users/@me/channels"}));
  // Discord's own error code, kept apart from the HTTP status.
  EXPECT_EQ(dm.error().code(), 50007);
}

TEST_F(RestSim, RepliesToAnInteractionOnceAndKeepsItsTokenSecret) {
  auto api = Connect();
  // The ID and token come from the simulator and tie the callback and the follow-up below to this
  // one interaction.
  auto i = discord_.InjectInteraction({.name = "show-team", .guild_id = kGuild, .channel_id = kText, .user_id = "42"});
  ASSERT_TRUE(api->RespondInteraction(i.id, i.token, {.data = {.content = "<@42>: 1234-5678"}}));
  auto cb = discord_.WaitForCallback(i.id, 2s);
  ASSERT_TRUE(cb);
  // The call set neither a type nor flags, so 4 is the default that was sent, and the flags stay
  // absent.
  EXPECT_EQ(cb->type, 4);
  EXPECT_EQ(cb->content, "<@42>: 1234-5678");
  EXPECT_FALSE(cb->flags);

  // An interaction takes one callback. The request path contains the token, so the error text is
  // checked for it.
  auto again = api->RespondInteraction(i.id, i.token, {.data = {.content = "twice"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), 40060);
  EXPECT_EQ(again.error().message().find(i.token), std::string::npos);

  // The token still works for follow-ups after the callback; the bot user's ID serves as the
  // application ID.
  auto follow = api->CreateFollowup(discord_.options().bot_user.id, i.token, {.content = "more"});
  ASSERT_TRUE(follow) << follow.error().message();
  EXPECT_EQ(follow->content, "more");
}

// Does without the fixture because each case needs a simulator with a different certificate.
TEST(RestSimTls, RefusesAnUntrustedCertificateAndAWrongHostName) {
  fcb::testing::TestCerts certs;
  struct Case {
    std::string cert;
    bool ok;
  };
  for (const Case& c : {Case{"good", true}, Case{"untrusted", false}, Case{"wrong-host", false}}) {
    SCOPED_TRACE(c.cert);
    sim::Simulator discord({.tls = sim::TlsFiles{certs.cert(c.cert), certs.key(c.cert)}, .token = "sim-token"});
    Endpoints e;
    e.rest_base = discord.rest_base();
    e.ca_file = certs.ca();
    auto api = SyncApi::Create("Bot sim-token", e, kFast);
    // Creating the client succeeds even for a bad certificate; the refusal appears on the first
    // call.
    ASSERT_TRUE(api);
    auto me = (*api)->CurrentUser();
    EXPECT_EQ(me.has_value(), c.ok) << (me ? "" : me.error().message());
    // No recorded request means the connection was given up before the HTTP request, and with it
    // the authorization header, was sent.
    EXPECT_EQ(discord.Requests().size(), c.ok ? 1u : 0u);
  }
}

}  // namespace
}  // namespace fcb::discord::rest
