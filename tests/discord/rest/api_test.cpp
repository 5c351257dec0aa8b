// The REST calls against a small scripted HTTP server: what goes on the wire, and how answers,
// rate limits and failures come back.

#include "discord/rest/api.hpp"
#include "log/log.hpp"
#include "sync_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "../../http/local_server.hpp"
#include "../../http/test_certs.hpp"

namespace fcb::discord::rest {
namespace {

using fcb::testing::HttpAnswer;
using fcb::testing::LocalServer;
using fcb::testing::RawRequest;
using namespace std::chrono_literals;

// The bot token without its scheme word. Tests that scan errors and log lines search for this
// shorter string, so a token printed on its own is found as well as one printed inside the full
// header value.
const std::string kToken = "MTAwMDAwMDAwMDAwMDAwMDAx.secret-bot-token";
// The complete Authorization value as SyncApi::Create takes it. The server side compares the
// received header with it exactly, so the client must add no prefix of its own.
const std::string kAuth = "Bot " + kToken;
// This token travels in the URL path and not in a header, so an error that names its request has
// to mask it. The tests look for "***" where it stood.
const std::string kInteractionToken = "aW50ZXJhY3Rpb246c2VjcmV0LXRva2Vu";

// Short limits keep the failure paths down to about a second. Fields not set here, such as
// max_retries and max_rate_limit_retries, keep their defaults, and the tests read them back from
// kFast instead of repeating the numbers.
const Limits kFast{.call_timeout = 5s, .callback_timeout = 1s, .connect_timeout = 1s, .retry_backoff = 10ms};

// A server whose answers are scripted per test; every request is recorded.
class Discord {
 public:
  using Script = std::function<std::optional<std::string>(const RawRequest&, int n)>;
  // The script receives the request and its number counted from 1 across the whole server, not per
  // route. Returning nullopt leaves the request without an answer, which is how the time-limit
  // tests make a call hang.
  explicit Discord(Script script, std::optional<LocalServer::Tls> tls = std::nullopt)
      : script_(std::move(script)),
        server_([this](const RawRequest& r) {
          int n;
          {
            // Recording the request, numbering it and stamping its time happen under one lock, so
            // request n is at index n - 1 in both vectors even if two requests arrive together.
            std::lock_guard lock(mutex_);
            requests_.push_back(r);
            n = static_cast<int>(requests_.size());
            times_.push_back(std::chrono::steady_clock::now());
          }
          // The script runs after the lock is released. The mutex is not recursive, so a script
          // that asked for requests() under the lock would block itself.
          return script_(r, n);
        }, std::move(tls)) {}

  // The base carries the /api/v9 prefix, which is why the expected targets in the tests begin with
  // it. An empty ca leaves ca_file empty; only the TLS test passes one.
  Endpoints endpoints(std::string ca = {}) const {
    Endpoints e;
    e.rest_base = server_.url("/api/v9");
    e.ca_file = std::move(ca);
    return e;
  }
  // Returns a copy, so a test can keep references into the result while the server's handler goes
  // on appending to the original vector.
  std::vector<RawRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Takes zero-based indexes: gap(0, 1) is the time between the first and second arrival. at()
  // throws if a request never came, so the callers assert the request count first.
  std::chrono::steady_clock::duration gap(std::size_t a, std::size_t b) const {
    std::lock_guard lock(mutex_);
    return times_.at(b) - times_.at(a);
  }

 private:
  Script script_;
  // Guards requests_ and times_, which the server's handler writes and the test thread reads. It
  // is mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
  // Runs parallel to requests_, one arrival time per request, stamped before the script makes the
  // answer.
  std::vector<std::chrono::steady_clock::time_point> times_;
  // Must stay the last member. Its handler uses the script, the mutex and both vectors, so they
  // have to exist before the server starts and outlive it; members are destroyed in reverse order
  // of declaration.
  LocalServer server_;
};

// A failed Create is reported as a test failure with its message and gives a null pointer. The
// client holds only the endpoints' values, so the server object must be kept alive by the test for
// as long as calls are made.
std::unique_ptr<SyncApi> Connect(const Discord& d, Limits limits = kFast, std::string ca = {}) {
  auto api = SyncApi::Create(kAuth, d.endpoints(std::move(ca)), limits);
  EXPECT_TRUE(api) << (api ? "" : api.error().message());
  return api ? std::move(*api) : nullptr;
}

std::string Ok(std::string body, std::vector<std::string> headers = {}) {
  return HttpAnswer(200, "OK", std::move(body), std::move(headers));
}

const std::string kMessageJson = R"({"id":"77","channel_id":"5","content":"hi"})";

// Table-driven: each case makes one call and then compares the last recorded request with the
// method, target, body and headers it should have had. The script only has to answer well enough
// for the call to succeed.
TEST(RestApi, EachCallSendsItsRouteHeadersAndBody) {
  Discord d([](const RawRequest& r, int) -> std::optional<std::string> {
    // This check has to come first. A command's DELETE also has "/commands" in its target and
    // would otherwise get the list of commands with a 200 in place of an empty 204.
    if (r.target.ends_with("/callback") || r.method == "DELETE") return HttpAnswer(204, "No Content", "");
    if (r.target.find("/commands") != std::string::npos)
      return Ok(R"([{"id":"9","name":"show-team","type":1,"description":"d","application_id":"100"}])");
    if (r.target.ends_with("/users/@me/channels")) return Ok(R"({"id":"5","type":1})");
    if (r.target.ends_with("/users/@me")) return Ok(R"({"id":"100","username":"bot","bot":true})");
    if (r.target.ends_with("/gateway/bot")) return Ok(R"({"url":"ws://127.0.0.1:1","shards":1})");
    return Ok(kMessageJson);
  });
  auto api = Connect(d);
  ASSERT_TRUE(api);
  const std::vector<ApplicationCommand> commands = {{.name = "show-team", .description = "d"}};
  // The same command with integration_types and contexts set. The global route sends both fields,
  // while the guild route is expected to drop them, so its body equals the one for the plain
  // command.
  const std::vector<ApplicationCommand> placed = {
      {.name = "show-team", .description = "d", .integration_types = {0}, .contexts = {0, 1}}};
  // Each call is reduced to has_value(), so that calls with different result types fit one
  // std::function<bool()>.
  struct Case {
    std::string name;
    std::function<bool()> call;
    std::string method, target, body;
    bool bot_token = true;  // interaction-token routes carry none
  };
  // An empty guild ID selects the global commands route, "81" the guild's. In the hostile ID each
  // "/", ".", "@" and "?" is percent-encoded (%2F, %2E, %40, %3F) while letters and digits stay,
  // so "5/../../users/@me?x" remains a single path segment and cannot lead to another route or
  // start a query.
  const Case cases[] = {
      {"current user", [&] { return api->CurrentUser().has_value(); }, "GET", "/api/v9/users/@me", ""},
      {"gateway", [&] { return api->GetGatewayBot().has_value(); }, "GET", "/api/v9/gateway/bot", ""},
      {"global commands", [&] { return api->BulkOverwriteCommands("100", "", commands).has_value(); }, "PUT",
       "/api/v9/applications/100/commands", R"([{"type":1,"name":"show-team","description":"d"}])"},
      {"guild commands", [&] { return api->BulkOverwriteCommands("100", "81", commands).has_value(); }, "PUT",
       "/api/v9/applications/100/guilds/81/commands", R"([{"type":1,"name":"show-team","description":"d"}])"},
      {"commands with where they work", [&] { return api->BulkOverwriteCommands("100", "", placed).has_value(); }, "PUT",
       "/api/v9/applications/100/commands",
       R"([{"type":1,"name":"show-team","description":"d","integration_types":[0],"contexts":[0,1]}])"},
      {"delete global", [&] { return api->DeleteCommand("100", "", "9").has_value(); }, "DELETE",
       "/api/v9/applications/100/commands/9", ""},
      {"delete in guild", [&] { return api->DeleteCommand("100", "81", "9").has_value(); }, "DELETE",
       "/api/v9/applications/100/guilds/81/commands/9", ""},
      {"guild commands with where they work", [&] { return api->BulkOverwriteCommands("100", "81", placed).has_value(); },
       "PUT", "/api/v9/applications/100/guilds/81/commands", R"([{"type":1,"name":"show-team","description":"d"}])"},
      {"reply", [&] { return api->RespondInteraction("300", kInteractionToken, {.data = {.content = "hello"}}).has_value(); },
       "POST", "/api/v9/interactions/300/" + kInteractionToken + "/callback", R"({"type":4,"data":{"content":"hello"}})", false},
      {"deferral", [&] { return api->RespondInteraction("300", kInteractionToken, {.type = 5}).has_value(); },
       "POST", "/api/v9/interactions/300/" + kInteractionToken + "/callback", R"({"type":5})", false},
      {"follow-up", [&] { return api->CreateFollowup("100", kInteractionToken, {.content = "more"}).has_value(); },
       "POST", "/api/v9/webhooks/100/" + kInteractionToken + "?wait=true", R"({"content":"more"})", false},
      {"edit original", [&] { return api->EditOriginalResponse("100", kInteractionToken, {.content = "later"}).has_value(); },
       "PATCH", "/api/v9/webhooks/100/" + kInteractionToken + "/messages/@original", R"({"content":"later"})", false},
      {"open DM", [&] { return api->CreateDM("42").has_value(); }, "POST", "/api/v9/users/@me/channels",
       R"({"recipient_id":"42"})"},
      {"send", [&] { return api->SendMessage("5", {.content = "hi"}).has_value(); }, "POST",
       "/api/v9/channels/5/messages", R"({"content":"hi"})"},
      {"hostile ID", [&] { return api->SendMessage("5/../../users/@me?x", {.content = "hi"}).has_value(); }, "POST",
       "/api/v9/channels/5%2F%2E%2E%2F%2E%2E%2Fusers%2F%40me%3Fx/messages", R"({"content":"hi"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before and after shows that the call sent exactly one request, with no retry or
    // extra lookup. A difference ends the test, because the comparisons below would then look at
    // the wrong request.
    std::size_t before = d.requests().size();
    EXPECT_TRUE(c.call());
    auto all = d.requests();
    ASSERT_EQ(all.size(), before + 1);
    const RawRequest& r = all.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    // Calls on interaction-token routes must not carry the bot token, and a call without a body
    // must not name a content type. Both are expected to read as an empty string.
    EXPECT_EQ(r.header("authorization"), c.bot_token ? kAuth : "");
    EXPECT_EQ(r.header("user-agent"), "DiscordBot (https://github.com/friendcode-bot/friendcode-bot, 0.1.0)");
    EXPECT_EQ(r.header("content-type"), c.body.empty() ? "" : "application/json");
  }
  EXPECT_FALSE(api->SendMessage("", {.content = "x"}));  // an empty ID never becomes "//"
  // The count still equals the number of cases, so the call with the empty ID failed before
  // anything was sent.
  EXPECT_EQ(d.requests().size(), std::size(cases));
}

// A line break in the value could end the header and begin another, so Create must refuse it. The
// samples cover a newline, CR LF, DEL (0x7f, above the printable range), an embedded NUL and a
// tab. The explicit length 6 is needed for the NUL sample: without it the string would end at "Bot
// " and hold no control character.
TEST(RestApi, RefusesAnAuthenticationStringWithControlCharacters) {
  for (const std::string& bad : std::vector<std::string>{kAuth + "\n", "Bot a\r\nX-Injected: 1", kAuth + '\x7f',
                                                         std::string("Bot \0x", 6), "Bot\ttab"}) {
    auto api = SyncApi::Create(bad, Endpoints{}, kFast);
    ASSERT_FALSE(api);
    // The error may say what is wrong but not quote the value, neither the token nor its "Bot"
    // prefix.
    EXPECT_EQ(api.error().message().find(kToken), std::string::npos);
    EXPECT_EQ(api.error().message().find("Bot"), std::string::npos);
  }
  // The same endpoints and limits with a clean value succeed, so the refusals above come from the
  // characters alone.
  EXPECT_TRUE(SyncApi::Create(kAuth, Endpoints{}, kFast));
}

// The first server limits once and the second without end. With the first, the body asks for 0.3 s
// and the header for 1 s; the gap must be at least the 300 ms of the body, far above the 10 ms
// back-off that kFast uses for other retries.
TEST(RestApi, RetriesAfterTooManyRequestsWithinBounds) {
  const std::string limited = R"({"message": "You are being rate limited.", "retry_after": 0.3, "global": false})";
  Discord once([&](const RawRequest&, int n) -> std::optional<std::string> {
    if (n == 1) return HttpAnswer(429, "Too Many Requests", limited, {"Retry-After: 1", "X-RateLimit-Scope: user"});
    return Ok(R"({"id":"5","type":1})");
  });
  auto api = Connect(once);
  auto dm = api->CreateDM("42");
  ASSERT_TRUE(dm) << dm.error().message();
  ASSERT_EQ(once.requests().size(), 2u);
  EXPECT_GE(once.gap(0, 1), 300ms);

  // A route that keeps refusing is given up on; a global 429 is waited out to the deadline instead.
  Discord always([&](const RawRequest&, int) -> std::optional<std::string> {
    return HttpAnswer(429, "Too Many Requests", R"({"message": "slow", "retry_after": 0.05, "global": false})",
                      {"X-RateLimit-Scope: user"});
  });
  auto capped = Connect(always);
  auto r = capped->SendMessage("5", {.content = "x"});
  ASSERT_FALSE(r);
  // The text is the status, its reason phrase and the body as received, so what Discord said stays
  // readable after the retries have run out.
  EXPECT_EQ(r.error().message(), R"(HTTP 429 Too Many Requests, {"message": "slow", "retry_after": 0.05, "global": false})");
  EXPECT_EQ(r.error().http_status(), 429);
  // The first attempt plus the permitted retries. The count comes from the limits, so a changed
  // default does not break the test.
  EXPECT_EQ(always.requests().size(), 1u + kFast.max_rate_limit_retries);
}

// A 429 whose body is not the API's JSON is taken as a block on the client as a whole, not as one
// route's limit. It is not retried, and it holds back later calls too.
TEST(RestApi, ATooManyRequestsAnswerWithoutDiscordsBodyStopsEverything) {
  Discord d([](const RawRequest&, int) -> std::optional<std::string> {
    return HttpAnswer(429, "Too Many Requests", "<html>error code: 1015</html>", {"Retry-After: 1"});
  });
  auto api = Connect(d);
  auto first = api->CurrentUser();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().http_status(), 429);
  // Deliberately another route, and one without the bot token, to show that the pause covers every
  // kind of call.
  auto later = api->RespondInteraction("1", kInteractionToken, {});
  ASSERT_FALSE(later);
  EXPECT_EQ(d.requests().size(), 1u);  // nothing more was sent
}

// The first answer leaves no requests in the bucket for 0.4 s, so the second message to channel 5
// must wait although nothing was refused. The server stamps arrival before it answers, so the
// client's wait starts after the first stamp and the gap cannot fall short of 400 ms for that
// reason. For channel 6 only success and the count are checked.
TEST(RestApi, AnExhaustedBucketWaitsForItsReset) {
  Discord d([](const RawRequest&, int n) -> std::optional<std::string> {
    return Ok(kMessageJson, {"X-RateLimit-Bucket: msgs", "X-RateLimit-Limit: 1", "X-RateLimit-Remaining: 0",
                             n == 1 ? "X-RateLimit-Reset-After: 0.4" : "X-RateLimit-Reset-After: 0"});
  });
  auto api = Connect(d);
  ASSERT_TRUE(api->SendMessage("5", {.content = "a"}));
  ASSERT_TRUE(api->SendMessage("5", {.content = "b"}));
  ASSERT_TRUE(api->SendMessage("6", {.content = "other channel"}));
  ASSERT_EQ(d.requests().size(), 3u);
  EXPECT_GE(d.gap(0, 1), 400ms);

  // A reset beyond the call's limit is an error at once, without a request.
  Discord slow([](const RawRequest&, int) -> std::optional<std::string> {
    return Ok(kMessageJson, {"X-RateLimit-Bucket: msgs", "X-RateLimit-Limit: 1", "X-RateLimit-Remaining: 0",
                             "X-RateLimit-Reset-After: 60"});
  });
  // kFast allows a call 5 s and the reset is 60 s away, so waiting cannot help: the second send
  // has to fail locally, and the server sees one request.
  auto api2 = Connect(slow);
  ASSERT_TRUE(api2->SendMessage("5", {.content = "a"}));
  auto refused = api2->SendMessage("5", {.content = "b"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("rate limited"), std::string::npos);
  EXPECT_EQ(slow.requests().size(), 1u);
}

TEST(RestApi, ServerErrorsAreRetriedOnlyWhereARetryCannotDuplicate) {
  // Discord takes one answer per interaction and refuses a second with 40060, so a repeated reply
  // can never show twice; a repeated message or follow-up could.
  const std::string already = HttpAnswer(
      400, "Bad Request", R"({"message": "Interaction has already been acknowledged.", "code": 40060})");
  const std::string unknown_command =
      HttpAnswer(404, "Not Found", R"({"message": "Unknown application command", "code": 10063})");
  struct Case {
    std::string name;
    int failures;  // 502s before the answer
    std::function<bool(SyncApi&)> call;
    bool ok;
    std::size_t requests;
    // Without it, a case ends in the script's ordinary success: 204 for a DELETE, otherwise a 200
    // with a small user object.
    std::optional<std::string> then{};  // the answer after the failures; a success by default
  };
  auto reply = [](SyncApi& a) { return a.RespondInteraction("1", kInteractionToken, {}).has_value(); };
  // The same answer means different things with and without an earlier failure. With one 502
  // first, a delete that then gets 10063 succeeds after 2 requests, since the failed attempt must
  // have removed the command; with no 502 the same 10063 is an error after 1. Replies and 40060
  // follow the same pattern. The 100 failures outlast the retries, leaving 1 + max_retries
  // requests.
  const Case cases[] = {
      {"get recovers", 2, [](SyncApi& a) { return a.CurrentUser().has_value(); }, true, 3},
      {"get gives up", 100, [](SyncApi& a) { return a.CurrentUser().has_value(); }, false, 1u + kFast.max_retries},
      {"delete recovers", 1, [](SyncApi& a) { return a.DeleteCommand("1", "", "2").has_value(); }, true, 2},
      {"delete whose failed attempt landed", 1, [](SyncApi& a) { return a.DeleteCommand("1", "", "2").has_value(); }, true,
       2, unknown_command},
      {"delete of an unknown command", 0, [](SyncApi& a) { return a.DeleteCommand("1", "", "2").has_value(); }, false, 1,
       unknown_command},
      {"edit repeated", 1, [](SyncApi& a) { return a.EditOriginalResponse("1", kInteractionToken, {.content = "x"}).has_value(); },
       true, 2},
      {"message not repeated", 1, [](SyncApi& a) { return a.SendMessage("5", {.content = "x"}).has_value(); }, false, 1},
      {"reply repeated", 1, reply, true, 2},
      {"reply whose failed attempt landed", 1, reply, true, 2, already},
      {"reply acknowledged before any retry", 0, reply, false, 1, already},
      {"follow-up not repeated", 1, [](SyncApi& a) { return a.CreateFollowup("1", kInteractionToken, {}).has_value(); }, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client for each case: request numbers start at 1 again, and no pause or
    // remembered failure carries over from the case before.
    Discord d([&](const RawRequest& r, int n) -> std::optional<std::string> {
      if (n <= c.failures) return HttpAnswer(502, "Bad Gateway", "<html>bad gateway</html>");
      if (c.then) return *c.then;
      if (r.method == "DELETE") return HttpAnswer(204, "No Content", "");
      return Ok(R"({"id":"100","username":"bot"})");
    });
    auto api = Connect(d);
    EXPECT_EQ(c.call(*api), c.ok);
    EXPECT_EQ(d.requests().size(), c.requests);
  }
}

TEST(RestApi, AfterUnauthorizedEveryCallFailsFast) {
  Discord d([](const RawRequest&, int) -> std::optional<std::string> {
    return HttpAnswer(401, "Unauthorized", R"({"message": "401: Unauthorized", "code": 0})");
  });
  auto api = Connect(d);
  auto me = api->CurrentUser();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().message(), R"(HTTP 401 Unauthorized, {"message": "401: Unauthorized", "code": 0})");
  EXPECT_EQ(me.error().http_status(), 401);
  // A different route from the one that was refused, so the stop is shown to apply to the client
  // and not to a single route.
  auto again = api->SendMessage("5", {.content = "x"});
  ASSERT_FALSE(again);
  // Held back here, not refused by Discord, though for the refusal it names.
  EXPECT_TRUE(again.error().IsHeldBack());
  EXPECT_TRUE(again.error().IsNotSent());
  // The held-back call quotes the original refusal, so a reader of this error alone can tell why
  // nothing was sent.
  EXPECT_NE(again.error().message().find("HTTP 401 Unauthorized"), std::string::npos) << again.error().message();
  EXPECT_EQ(d.requests().size(), 1u);
}

TEST(RestApi, OnlyABotToken401CountsAsARefusedToken) {
  // Interaction routes are authenticated by the interaction's token: their 401 (50027) says the
  // interaction expired, and the bot goes on answering others.
  const std::string expired = HttpAnswer(401, "Unauthorized", R"({"message": "Invalid Webhook Token", "code": 50027})");
  Discord d([&](const RawRequest& r, int) -> std::optional<std::string> {
    if (r.target.find("/interactions/") != std::string::npos || r.target.find("/webhooks/") != std::string::npos)
      return expired;
    if (r.target.ends_with("/users/@me")) return HttpAnswer(401, "Unauthorized", R"({"message": "401: Unauthorized", "code": 0})");
    return Ok(kMessageJson);
  });
  auto api = Connect(d);
  std::vector<std::string> refused;
  // The handler is set before the first call and appends each message, so the vector's size shows
  // how often it ran and its text which refusal it was told of.
  api->OnTokenRefused([&](const ApiError& e) { refused.push_back(e.message()); });
  EXPECT_FALSE(api->RespondInteraction("1", kInteractionToken, {.data = {.content = "x"}}));
  EXPECT_FALSE(api->CreateFollowup("100", kInteractionToken, {.content = "x"}));
  // Another interaction token, so the result cannot depend on anything remembered about the
  // webhook that the follow-up just used.
  EXPECT_FALSE(api->EditOriginalResponse("100", "another-token", {.content = "x"}));
  EXPECT_TRUE(api->SendMessage("5", {.content = "still working"}));
  EXPECT_TRUE(refused.empty());

  EXPECT_FALSE(api->CurrentUser());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], R"(HTTP 401 Unauthorized, {"message": "401: Unauthorized", "code": 0})");
  // The baseline is taken after the bot token's 401. Both calls below must leave the number of
  // requests and of handler calls unchanged.
  std::size_t sent = d.requests().size();
  EXPECT_FALSE(api->SendMessage("5", {.content = "x"}));
  EXPECT_FALSE(api->CurrentUser());
  EXPECT_EQ(d.requests().size(), sent);  // nothing more is sent, and the handler heard of it once
  EXPECT_EQ(refused.size(), 1u);
}

// The memory is shared between kinds of call: a follow-up's 404 also holds back an edit with the
// same token. It is kept per token and not per application, since "alive" under the same ID 100
// still gets through.
TEST(RestApi, AWebhookThatAnswered404IsNotCalledAgain) {
  Discord d([](const RawRequest& r, int) -> std::optional<std::string> {
    if (r.target.find("gone") != std::string::npos)
      return HttpAnswer(404, "Not Found", R"({"message": "Unknown Webhook", "code": 10015})");
    return Ok(kMessageJson);
  });
  auto api = Connect(d);
  EXPECT_FALSE(api->CreateFollowup("100", "gone", {.content = "x"}));
  auto again = api->EditOriginalResponse("100", "gone", {.content = "x"});
  auto more = api->CreateFollowup("100", "gone", {.content = "x"});
  ASSERT_FALSE(again);
  EXPECT_FALSE(more);
  EXPECT_TRUE(again.error().IsHeldBack());
  EXPECT_NE(again.error().message().find("answered 404 before"), std::string::npos) << again.error().message();
  EXPECT_EQ(d.requests().size(), 1u);
  EXPECT_TRUE(api->CreateFollowup("100", "alive", {.content = "x"}));  // other interactions go on
}

// Right after a deferral Discord has been seen to answer 404 Unknown Webhook for a few seconds: the
// edit of a deferred response waits it out a few times while the token lives; any other webhook
// call, or the edit once out of retries, takes the 404 as the webhook gone.
TEST(RestApi, AnEditRightAfterADeferralWaitsOutAnUnknownWebhook) {
  const std::string unknown = HttpAnswer(404, "Not Found", R"({"message": "Unknown Webhook", "code": 10015})");
  Limits limits = kFast;
  // The webhook pause has a limit of its own, apart from retry_backoff. 20 ms keeps the cases
  // quick and is still longer than the 10 ms of token life that one of them allows.
  limits.webhook_backoff = 20ms;
  struct Case {
    const char* name;
    int unknown_answers;  // 404s before the webhook works
    std::optional<std::chrono::milliseconds> token_left;  // set: an edit after a deferral
    bool ok;
    std::size_t requests;
  };
  // With three unknown answers the fourth request succeeds, which is why "cured by the last retry"
  // expects 4. Where the token ends in 10 ms, the first pause of 20 ms would outlast it, so the
  // 404 is returned after 1 request. Without a token end the call is not treated as following a
  // deferral and is never repeated.
  const Case cases[] = {
      {"after a deferral, cured by a retry", 1, 15min, true, 2},
      {"after a deferral, cured by the last retry", 3, 15min, true, 4},
      {"after a deferral, never cured", 100, 15min, false, 1u + limits.max_webhook_retries},
      {"after a deferral, the token ending before the pause", 1, 10ms, false, 1},
      {"after a first response", 1, std::nullopt, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Discord d([&](const RawRequest&, int n) -> std::optional<std::string> {
      return n <= c.unknown_answers ? unknown : Ok(kMessageJson);
    });
    auto api = Connect(d, limits);
    std::optional<std::chrono::steady_clock::time_point> token_end;
    // Converted to a point in time just before the call, so that setting up the server and client
    // does not use up the token's 10 ms.
    if (c.token_left) token_end = std::chrono::steady_clock::now() + *c.token_left;
    auto edited = api->EditOriginalResponse("100", kInteractionToken, {.content = "x"}, token_end);
    EXPECT_EQ(edited.has_value(), c.ok);
    EXPECT_EQ(d.requests().size(), c.requests);
    // Once the edit has failed, the webhook counts as gone: a follow-up with the same token fails
    // and the request count stays as it was.
    if (!c.ok) {
      EXPECT_EQ(edited.error().code(), 10015);
      EXPECT_FALSE(api->CreateFollowup("100", kInteractionToken, {.content = "x"}));  // gone now
      EXPECT_EQ(d.requests().size(), c.requests);
    }
  }
}

// An interaction's error says what became of the request and names it, the token masked.
TEST(RestApi, AnInteractionsErrorSaysWhatBecameOfTheRequest) {
  const std::string edge_page = "<html>error code: 1015</html>";
  // The interaction ID in the path picks the outcome: 1 hangs, 2 is refused by the API, and
  // everything else gets the HTML page.
  Discord d([&](const RawRequest& r, int) -> std::optional<std::string> {
    if (r.target.find("/interactions/1/") != std::string::npos) return std::nullopt;  // never answers
    if (r.target.find("/interactions/2/") != std::string::npos)
      return HttpAnswer(404, "Not Found", R"({"message": "Unknown interaction", "code": 10062})");
    return HttpAnswer(403, "Forbidden", edge_page);  // the edge's block
  });
  auto api = Connect(d);
  // A function and not a fixed time: the first call uses up its whole 300 ms, so a due time
  // computed once would already have passed for the calls after it.
  const auto due = [] { return std::chrono::steady_clock::now() + 300ms; };
  auto timed_out = api->RespondInteraction("1", kInteractionToken, {.data = {.content = "x"}}, due());
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().IsTimedOut());
  // The request left and no answer came, so the caller has to allow for Discord having acted on
  // it.
  EXPECT_TRUE(timed_out.error().MayHaveActed());
  EXPECT_NE(timed_out.error().message().find("/interactions/1/***/callback"), std::string::npos);

  auto refused = api->RespondInteraction("2", kInteractionToken, {.data = {.content = "x"}}, due());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsRefused());
  EXPECT_EQ(refused.error().code(), 10062);
  // Position 0 means that the message starts with the request's name, token masked, followed by
  // what happened to it.
  EXPECT_EQ(refused.error().message().find("POST /interactions/2/***/callback: HTTP 404 Not Found"), 0u)
      << refused.error().message();

  // Has to come after the first two calls: from here on the client holds everything back, and they
  // would no longer reach the server.
  EXPECT_FALSE(api->SendMessage("5", {.content = "blocked"}));  // the edge's page: everything pauses
  auto held = api->RespondInteraction("3", kInteractionToken, {.data = {.content = "x"}}, due());
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().IsHeldBack());
  EXPECT_TRUE(held.error().IsNotSent());
  EXPECT_EQ(held.error().message().find("POST /interactions/3/***/callback: "), 0u) << held.error().message();
  for (const auto& e : {timed_out.error(), refused.error(), held.error()})
    EXPECT_EQ(e.message().find(kInteractionToken), std::string::npos);
}

TEST(RestApi, AFirstResponseEndsAtItsDueTime) {
  Discord d([](const RawRequest&, int) -> std::optional<std::string> { return std::nullopt; });  // never answers
  Limits limits = kFast;
  // Raised well above the due time, so that only the due time can end the call after 300 ms.
  limits.callback_timeout = 10s;
  auto api = Connect(d, limits);
  const auto start = std::chrono::steady_clock::now();
  auto reply = api->RespondInteraction("1", kInteractionToken, {.data = {.content = "x"}}, start + 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(reply);
  // Leaves 10 ms of slack for timers that fire slightly early.
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);  // the due time, not the 10 s limit
}

TEST(RestApi, SecretsNeverAppearInErrorsOrLogLines) {
  // Every failure path: an HTTP error, retried 5xx, 429, a time limit, a refused connection.
  Discord d([](const RawRequest& r, int n) -> std::optional<std::string> {
    if (r.target.find("/callback") != std::string::npos) return std::nullopt;  // never answers
    if (n % 3 == 0) return HttpAnswer(429, "Too Many Requests", R"({"message": "slow", "retry_after": 0.01, "global": false})");
    if (n % 3 == 1) return HttpAnswer(503, "Service Unavailable", "");
    return HttpAnswer(404, "Not Found", R"({"message": "Unknown Webhook", "code": 10015})");
  });
  std::vector<std::string> texts;
  ::testing::internal::CaptureStderr();
  {
    // The block ends this client before the log is flushed and read, so anything it logs up to its
    // destruction is captured as well.
    auto api = Connect(d);
    auto reply = api->RespondInteraction("1", kInteractionToken, {.data = {.content = "x"}});
    ASSERT_FALSE(reply);
    // Checks that the masked route is present. Without this, an error that named no request at all
    // would pass the search for secrets.
    EXPECT_NE(reply.error().message().find("/interactions/1/***/callback"), std::string::npos) << reply.error().message();
    texts.push_back(reply.error().message());
    for (int i = 0; i < 3; ++i) {
      auto f = api->CreateFollowup("100", kInteractionToken, {.content = "x"});
      texts.push_back(f ? "" : f.error().message());
      auto del = api->DeleteCommand("100", "", "9");
      texts.push_back(del ? "" : del.error().message());
    }
  }
  Endpoints closed;
  closed.rest_base = "http://127.0.0.1:1/api/v9";
  // Built directly, because Connect needs a scripted server and here nothing is meant to answer
  // the connection.
  auto offline = SyncApi::Create(kAuth, closed, kFast);
  ASSERT_TRUE(offline);
  auto f = (*offline)->CreateFollowup("100", kInteractionToken, {.content = "x"});
  ASSERT_FALSE(f);
  texts.push_back(f.error().message());
  EXPECT_TRUE(fcb::log::Flush(5s));  // the log's lines are written by its own thread
  texts.push_back(::testing::internal::GetCapturedStderr());
  // Errors and captured log text go through the same two searches, so a new failure path is
  // covered by adding its text to the vector.
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find(kToken), std::string::npos) << t;
    EXPECT_EQ(t.find(kInteractionToken), std::string::npos) << t;
  }
}

TEST(RestApi, TlsRefusesUntrustedCertificatesAndWrongHostNames) {
  fcb::testing::TestCerts certs;
  struct Case {
    std::string cert;
    bool ok;
  };
  // The client trusts only the test CA given as ca_file. One certificate passes; the others fail
  // on the issuer and on the host name, so both checks have to be active.
  for (const Case& c : {Case{"good", true}, Case{"untrusted", false}, Case{"wrong-host", false}}) {
    SCOPED_TRACE(c.cert);
    Discord d([](const RawRequest&, int) -> std::optional<std::string> { return Ok(R"({"id":"100"})"); },
              LocalServer::Tls{certs.cert(c.cert), certs.key(c.cert)});
    auto api = Connect(d, kFast, certs.ca());
    auto me = api->CurrentUser();
    EXPECT_EQ(me.has_value(), c.ok) << (me ? "" : me.error().message());
    // A refused certificate ends the connection before any HTTP is sent, so the script's server
    // records nothing and the Authorization header never leaves the client.
    EXPECT_EQ(d.requests().size(), c.ok ? 1u : 0u);
  }
}

}  // namespace
}  // namespace fcb::discord::rest
