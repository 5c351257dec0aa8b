// The simulator's REST answers that the bot's error handling depends on: interaction callbacks
// (40060, 10062), message limits (50035, 50006, 50007), authorization, rate limits and faults.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "curl_call.hpp"
#include "sim/simulator.hpp"
#include "support/sample.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using Reply = sim_test::CurlReply;

// Sends one request to the simulator. The default Authorization matches the token in Opts();
// std::nullopt sends no header, which suits the interaction routes, whose token is in the path.
Reply Call(const sim::Simulator& s, const std::string& method, const std::string& path, const std::string& body = {},
           std::optional<std::string> auth = "Bot tok") {
  return sim_test::CurlCall(nullptr, s, {.method = method, .path = path, .body = body, .auth = std::move(auth)});
}

sim::Options Opts() {
  sim::Options o;
  o.token = "tok";
  return o;
}

std::string Cb(const sim::InjectedInteraction& i) { return "/interactions/" + i.id + "/" + i.token + "/callback"; }
// Type 4 answers at once with a message; type 5, used below, defers and leaves the message to a
// later edit or follow-up.
const std::string kReply = R"({"type":4,"data":{"content":"hi"}})";

TEST(Callbacks, FirstIsAcceptedSecondIs40060UnknownOrLateIs10062) {
  sim::Options o = Opts();
  // The limits have to stay well apart: after the 400 ms sleep the callback window (300 ms) is
  // over while the token (2 s) still lives, and the 10015 checks have to run in that gap.
  o.interaction_deadline = 300ms;
  o.interaction_token_lifetime = 2s;
  sim::Simulator s(o);
  auto i = s.InjectInteraction({.name = "show-team"});
  auto late = s.InjectInteraction({.name = "show-team"});
  struct Case {
    const char* name;  // printed instead of the path, which holds the token
    std::string path;
    long status;
    int code;
  };
  // The order matters: the second callback is refused because the first was accepted. A wrong
  // token and an unknown id get the same 404 and code, so the answer does not tell which part was
  // wrong.
  for (const Case& c : {Case{"first", Cb(i), 204, 0}, Case{"second", Cb(i), 400, 40060},
                        Case{"wrong token", "/interactions/" + i.id + "/wrongtoken/callback", 404, 10062},
                        Case{"unknown id", "/interactions/123/" + i.token + "/callback", 404, 10062}}) {
    auto r = Call(s, "POST", c.path, kReply, std::nullopt);  // no Authorization needed
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.code(), c.code) << r.body;
  }
  std::this_thread::sleep_for(400ms);
  auto r = Call(s, "POST", Cb(late), kReply);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.code(), 10062);
  // After the missed window its webhook routes answer "Unknown Webhook" while the token lives, and
  // "Invalid Webhook Token" once it has expired (discord-api-docs #6851).
  const std::string hook = "/webhooks/" + s.options().bot_user.id + "/" + late.token;
  const std::vector<std::pair<std::string, std::string>> routes = {{"POST", hook},
                                                                   {"PATCH", hook + "/messages/@original"}};
  for (const auto& [method, path] : routes) {
    auto w = Call(s, method, path, R"({"content":"x"})", std::nullopt);
    EXPECT_EQ(w.status, 404) << method;
    EXPECT_EQ(w.code(), 10015) << w.body;
  }
  // Polls with a real request until the token expires, since the answer changes from 404 to 401 at
  // a time the test does not measure.
  ASSERT_TRUE(s.WaitUntil([&] { return Call(s, "POST", hook, R"({"content":"x"})", std::nullopt).status == 401; }, 10s));
  for (const auto& [method, path] : routes) {
    auto w = Call(s, method, path, R"({"content":"x"})", std::nullopt);
    EXPECT_EQ(w.status, 401) << method;
    EXPECT_EQ(w.code(), 50027) << w.body;
  }
  // The record is the accepted callback: the refused second one has not replaced its 204.
  auto cb = s.WaitForCallback(i.id, 1s);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->type, 4);
  EXPECT_EQ(cb->content, "hi");
  EXPECT_EQ(cb->status, 204);
}

TEST(Callbacks, ADeferredResponseIsDeliveredByEditingTheOriginal) {
  sim::Simulator s(Opts());
  auto i = s.InjectInteraction({.name = "show-team"});
  const std::string original = "/webhooks/" + s.options().bot_user.id + "/" + i.token + "/messages/@original";
  EXPECT_EQ(Call(s, "PATCH", original, R"({"content":"early"})").code(), 10015);  // no response to edit yet
  EXPECT_EQ(Call(s, "POST", Cb(i), R"({"type":5})").status, 204);
  EXPECT_EQ(Call(s, "PATCH", original, R"({"content":""})").code(), 50006);  // checked like any message
  auto edited = Call(s, "PATCH", original, R"({"content":"the answer"})");
  EXPECT_EQ(edited.status, 200) << edited.body;
  auto messages = s.Messages();
  // One message, though three edits were sent: the two refused ones left nothing behind.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].via_interaction, i.id);
  EXPECT_EQ(messages[0].content, "the answer");
  auto cb = s.WaitForCallback(i.id, 1s);
  ASSERT_TRUE(cb);
  // The recorded callback stays the deferral (type 5); the later edit changes the message, not the
  // callback.
  EXPECT_EQ(cb->type, 5);
}

// Off by default; asked for, the first webhook requests after a deferral meet "Unknown Webhook"
// (discord-api-docs #7220), then the webhook works. A type 4 response and later deferrals are spared.
TEST(Callbacks, AnUnknownWebhookAfterADeferralIsAFaultOnlyWhenAskedFor) {
  sim::Simulator s(Opts());
  const std::string app = s.options().bot_user.id;
  // Puts content into the JSON unescaped, so it must hold no quote or backslash.
  auto edit = [&](const sim::InjectedInteraction& i, const std::string& content) {
    return Call(s, "PATCH", "/webhooks/" + app + "/" + i.token + "/messages/@original", R"({"content":")" + content + R"("})",
                std::nullopt);
  };
  auto plain = s.InjectInteraction({.name = "show-team"});
  ASSERT_EQ(Call(s, "POST", Cb(plain), R"({"type":5})", std::nullopt).status, 204);
  EXPECT_EQ(edit(plain, "at once").status, 200);

  // The arguments are two failing requests and one deferral, so the lagging interaction gets 404
  // twice and its third edit passes.
  s.UnknownWebhookAfterDeferral(2, 1);
  auto answered = s.InjectInteraction({.name = "show-team"});
  ASSERT_EQ(Call(s, "POST", Cb(answered), kReply, std::nullopt).status, 204);
  EXPECT_EQ(edit(answered, "after a type 4").status, 200);
  auto lagging = s.InjectInteraction({.name = "show-team"});
  ASSERT_EQ(Call(s, "POST", Cb(lagging), R"({"type":5})", std::nullopt).status, 204);
  for (int n = 0; n < 2; ++n) {
    auto r = edit(lagging, "too soon");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.code(), 10015) << r.body;
  }
  EXPECT_EQ(edit(lagging, "now").status, 200);
  auto next = s.InjectInteraction({.name = "show-team"});
  ASSERT_EQ(Call(s, "POST", Cb(next), R"({"type":5})", std::nullopt).status, 204);
  EXPECT_EQ(edit(next, "spared").status, 200);  // the fault was for one deferral
  std::vector<std::string> contents;
  for (const auto& m : s.Messages()) contents.push_back(m.content);
  // Neither "too soon" edit appears, so a 404 also means that nothing was stored.
  EXPECT_EQ(contents, (std::vector<std::string>{"at once", "after a type 4", "now", "spared"}));
}

TEST(Callbacks, AFollowupStraightAfterADeferralEditsTheLoadingOriginal) {
  sim::Simulator s(Opts());
  auto i = s.InjectInteraction({.name = "show-team"});
  // with_response=true turns the usual empty 204 into a 200 with a body, the source of the loading
  // message's id.
  auto deferred = Call(s, "POST", Cb(i) + "?with_response=true", R"({"type":5})", std::nullopt);
  ASSERT_EQ(deferred.status, 200) << deferred.body;
  const std::string original = json::parse(deferred.body)["interaction"]["response_message_id"];
  const std::string hook = "/webhooks/" + s.options().bot_user.id + "/" + i.token;
  // The first follow-up stands in for the edit, its ephemeral flag ignored; the next is a message.
  auto first = Call(s, "POST", hook, R"({"content":"one","flags":64})", std::nullopt);
  auto second = Call(s, "POST", hook, R"({"content":"two"})", std::nullopt);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  // The same id as the loading message shows that the first follow-up filled it in instead of
  // adding one.
  EXPECT_EQ(json::parse(first.body)["id"], original);
  EXPECT_NE(json::parse(second.body)["id"], original);
  auto messages = s.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].original);
  EXPECT_FALSE(messages[1].original);
  // After an edit of the original, as the bot does, a follow-up is a message of its own.
  auto j = s.InjectInteraction({.name = "show-team"});
  const std::string hook_j = "/webhooks/" + s.options().bot_user.id + "/" + j.token;
  ASSERT_EQ(Call(s, "POST", Cb(j), R"({"type":5})", std::nullopt).status, 204);
  ASSERT_EQ(Call(s, "PATCH", hook_j + "/messages/@original", R"({"content":"answer"})", std::nullopt).status, 200);
  ASSERT_EQ(Call(s, "POST", hook_j, R"({"content":"more"})", std::nullopt).status, 200);
  // Two messages from the first interaction and two from this one, in order of creation: index 2
  // is the edited original, 3 the follow-up.
  messages = s.Messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_TRUE(messages[2].original);
  EXPECT_FALSE(messages[3].original);
}

// Every route that creates or edits a message: the body as given, or inside "data" for a callback.
TEST(Messages, AllowedMentionsParseExcludesItsListAndAListHoldsAtMost100) {
  sim::Simulator s(Opts());
  s.AddGuild({.id = sample::kGuild, .channels = {{sample::kText, 0, "general"}}});
  std::vector<std::string> ids;
  // 101 distinct ids, one above the limit, so a refusal is about length and not about duplicates.
  for (int n = 0; n < 101; ++n) ids.push_back(std::to_string(200000000000000000ULL + n));
  // Parentheses make these JSON arrays of strings; with braces the vector could become an element
  // of an outer array.
  const json hundred(std::vector<std::string>(ids.begin(), ids.begin() + 100)), too_many(ids);
  struct Case {
    const char* name;
    json mentions;
    // An empty string here means the error stands on allowed_mentions itself, as it does when
    // parse and a list contradict each other.
    std::string error_at;  // below "allowed_mentions"; "-" for none
    std::string code;      // the field error's code; empty when accepted
  };
  // parse and a list clash when both name the same kind: parse users with users 42 is refused,
  // parse everyone with users 42 is accepted, and an empty or null list counts as no list. Empty
  // arrays are spelled json::array() because braces alone do not make one.
  const std::vector<Case> cases = {
      {"parse users with a users list", {{"parse", {"users"}}, {"users", {"42"}}}, "", "MESSAGE_ALLOWED_MENTIONS_PARSE_EXCLUSIVE"},
      {"parse roles with a roles list", {{"parse", {"roles", "users"}}, {"roles", {"7"}}}, "", "MESSAGE_ALLOWED_MENTIONS_PARSE_EXCLUSIVE"},
      {"101 users", {{"parse", json::array()}, {"users", too_many}}, "users", "BASE_TYPE_MAX_LENGTH"},
      {"101 roles", {{"roles", too_many}}, "roles", "BASE_TYPE_MAX_LENGTH"},
      {"parse users with an empty list", {{"parse", {"users"}}, {"users", json::array()}}, "-", ""},
      {"parse users with a null list", {{"parse", {"users"}}, {"users", nullptr}}, "-", ""},
      {"no parse and 100 users", {{"parse", json::array()}, {"users", hundred}}, "-", ""},
      {"parse everyone with a users list", {{"parse", {"everyone"}}, {"users", {"42"}}}, "-", ""},
  };
  const std::string app = s.options().bot_user.id;
  // Four routes times eight cases; the checks are the same, and just the place of the error
  // differs by route.
  for (const char* route : {"channel message", "callback", "follow-up", "@original edit"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route) + ": " + c.name);
      json message = {{"content", "<@42>"}, {"allowed_mentions", c.mentions}};
      // A new interaction for each request, since one takes a single callback.
      auto i = s.InjectInteraction({.name = "show-team"});
      const std::string hook = "/webhooks/" + app + "/" + i.token;
      Reply r;
      // string_view compares the text; comparing the char pointers would compare addresses.
      if (std::string_view(route) == "channel message") {
        r = Call(s, "POST", std::string("/channels/") + sample::kText + "/messages", message.dump());
      } else if (std::string_view(route) == "callback") {
        r = Call(s, "POST", Cb(i), json({{"type", 4}, {"data", message}}).dump(), std::nullopt);
      } else {
        // The follow-up and the edit need an answered interaction. The answer is of type 4 and not
        // a deferral, because after a deferral the first follow-up would edit the loading message
        // instead of creating its own.
        ASSERT_EQ(Call(s, "POST", Cb(i), kReply, std::nullopt).status, 204);
        r = std::string_view(route) == "follow-up" ? Call(s, "POST", hook, message.dump(), std::nullopt)
                                                   : Call(s, "PATCH", hook + "/messages/@original", message.dump(), std::nullopt);
      }
      if (c.code.empty()) {
        // Accepted is 204 for a callback and 200 for the other routes, hence the range.
        EXPECT_LT(r.status, 300) << r.body;
        continue;
      }
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.code(), 50035) << r.body;
      json errors = json::parse(r.body, nullptr, false).value("errors", json::object());
      // A callback wraps the message in data, and the error tree mirrors the request:
      // errors.data.allowed_mentions.users for a callback, errors.allowed_mentions.users
      // elsewhere.
      if (std::string_view(route) == "callback") errors = errors.value("data", json::object());
      // Missing keys fall back to an empty object, so an answer without the expected error ends at
      // the assertion below with the body printed, not in an exception.
      json at = errors.value("allowed_mentions", json::object());
      if (!c.error_at.empty()) at = at.value(c.error_at, json::object());
      ASSERT_TRUE(at.contains("_errors")) << r.body;
      EXPECT_EQ(at["_errors"][0]["code"], c.code) << r.body;
    }
  }
}

TEST(Messages, ContentLimitsCountCharactersAndRefusedDMsAnswer50007) {
  sim::Simulator s(Opts());
  s.AddGuild({.id = sample::kGuild, .channels = {{sample::kText, 0, "general"}}});
  std::string ch = std::string("/channels/") + sample::kText + "/messages";
  std::string e_acute2000;
  // In UTF-8 this letter takes two bytes, so the string has 2000 characters in 4000 bytes. It
  // passes while 2001 one-byte letters fail, which shows that the limit counts characters.
  for (int i = 0; i < 2000; ++i) e_acute2000 += "\xc3\xa9";
  struct Case {
    std::string path, body;
    long status;
    int code;
  };
  for (const Case& c : {Case{ch, json({{"content", e_acute2000}}).dump(), 200, 0},
                        Case{ch, json({{"content", std::string(2001, 'a')}}).dump(), 400, 50035},
                        Case{ch, R"({"content":""})", 400, 50006},
                        Case{"/channels/1/messages", R"({"content":"x"})", 404, 10003}}) {
    auto r = Call(s, "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(r.code(), c.code) << r.body;
  }

  auto dm = Call(s, "POST", "/users/@me/channels", R"({"recipient_id":"42"})");
  ASSERT_EQ(dm.status, 200);
  std::string dm_id = json::parse(dm.body)["id"];
  EXPECT_EQ(Call(s, "POST", "/users/@me/channels", R"({"recipient_id":"42"})").body, dm.body);  // same DM
  EXPECT_EQ(Call(s, "POST", "/channels/" + dm_id + "/messages", R"({"content":"link"})").status, 200);
  // DMs off: the channel still opens, the message is refused.
  s.RefuseDMs("42");
  EXPECT_EQ(Call(s, "POST", "/users/@me/channels", R"({"recipient_id":"42"})").body, dm.body);
  auto refused = Call(s, "POST", "/channels/" + dm_id + "/messages", R"({"content":"link"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.code(), 50007);
  s.RefuseDMChannel("42");
  auto no_channel = Call(s, "POST", "/users/@me/channels", R"({"recipient_id":"42"})");
  EXPECT_EQ(no_channel.status, 400);
  EXPECT_EQ(no_channel.code(), 50007);
  ASSERT_EQ(s.Messages(dm_id).size(), 1u);
  EXPECT_EQ(s.Messages(dm_id)[0].content, "link");
}

TEST(Auth, OnlyTheBotPrefixedTokenPasses) {
  sim::Simulator s(Opts());
  // No header, the bare token, the wrong scheme and the wrong token: all four get the same answer.
  for (std::optional<std::string> auth : {std::optional<std::string>(), std::optional<std::string>("tok"),
                                          std::optional<std::string>("Bearer tok"), std::optional<std::string>("Bot other")}) {
    auto r = Call(s, "GET", "/users/@me", {}, auth);
    EXPECT_EQ(r.status, 401) << auth.value_or("(none)");
    EXPECT_EQ(json::parse(r.body), json::parse(R"({"message":"401: Unauthorized","code":0})"));
  }
  auto me = Call(s, "GET", "/users/@me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(json::parse(me.body)["id"], s.options().bot_user.id);
}

// Which check answers first where a request fits its route badly: a route's own check (whose
// application, whose webhook) before the method, the method before the body, and an unknown path 404.
TEST(Routes, ARoutesOwnCheckAnswersBeforeAWrongMethodAndAnUnknownPathIs404) {
  sim::Simulator s(Opts());
  s.AddGuild({.id = "81384788765712384", .channels = {{"81384788765712385", 0, "general"}}});
  const std::string app = s.options().bot_user.id;
  auto i = s.InjectInteraction({.name = "show-team", .guild_id = "81384788765712384", .channel_id = "81384788765712385"});
  // The deferral creates the loading message, without which the GET of @original in the table
  // would have nothing to return.
  ASSERT_EQ(Call(s, "POST", Cb(i), R"({"type":5})").status, 204);
  const std::string hook = "/webhooks/" + app + "/" + i.token;
  struct Case {
    const char* name;  // printed instead of the path, which may hold the token
    std::string method, path;
    long status;
    int code;
  };
  // The codes show which check came first. DELETE on application 1 is 403 because ownership is
  // checked before the method; on the bot's own application it is 405. An unknown webhook token
  // gives 404 with 10015 where a known one gives 405. Plain routing errors carry code 0.
  const Case cases[] = {
      {"me", "GET", "/users/@me", 200, 0},
      {"me, wrong method", "DELETE", "/users/@me", 405, 0},
      {"gateway, any method", "DELETE", "/gateway", 200, 0},
      {"gateway/bot, wrong method", "DELETE", "/gateway/bot", 405, 0},
      {"commands of another application, wrong method", "DELETE", "/applications/1/commands", 403, 50001},
      {"commands of an unknown guild", "GET", "/applications/" + app + "/guilds/1/commands", 403, 50001},
      {"commands, wrong method", "DELETE", "/applications/" + app + "/commands", 405, 0},
      {"one command, wrong method", "PATCH", "/applications/" + app + "/commands/1", 405, 0},
      {"one unknown command", "GET", "/applications/" + app + "/guilds/81384788765712384/commands/1", 404, 10063},
      {"under applications, unknown", "GET", "/applications/" + app + "/entitlements", 404, 0},
      {"callback, wrong method", "GET", Cb(i), 405, 0},
      {"unknown webhook, wrong method", "DELETE", "/webhooks/" + app + "/unknown", 404, 10015},
      {"webhook, wrong method", "DELETE", hook, 405, 0},
      {"webhook message, wrong method", "POST", hook + "/messages/@original", 405, 0},
      {"webhook original", "GET", hook + "/messages/@original", 200, 0},
      {"webhook, unknown path", "GET", hook + "/messages", 404, 0},
      {"webhook, unknown deeper path", "GET", hook + "/threads/1/x", 404, 0},
      {"DM channel, wrong method", "GET", "/users/@me/channels", 405, 0},
      {"channel messages, wrong method", "GET", "/channels/81384788765712385/messages", 405, 0},
      {"unknown", "GET", "/voice/regions/x", 404, 0},
  };
  for (const Case& c : cases) {
    auto r = Call(s, c.method, c.path, "{}");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.code(), c.code) << c.name;
  }
}

TEST(Commands, OverwriteKeepsIdsPerScopeAndDeleteAnswers204Then10063) {
  sim::Simulator s(Opts());
  s.AddGuild({.id = sample::kGuild});
  std::string app = s.options().bot_user.id;
  std::string cmds = R"([{"type":1,"name":"link-steam","description":"Link your steam account"},)"
                     R"({"type":1,"name":"show-team","description":"Shows"}])";
  auto first = json::parse(Call(s, "PUT", "/applications/" + app + "/commands", cmds).body);
  // PUT replaces the whole set, and the same names come back under the same ids, so a bot that
  // registers its commands on each start does not change them.
  auto again = json::parse(Call(s, "PUT", "/applications/" + app + "/commands", cmds).body);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["id"], again[0]["id"]);
  EXPECT_NE(first[0]["id"], first[1]["id"]);
  // Guild commands are a separate scope: this PUT leaves the global ones in place, so the id from
  // first can still be deleted below.
  auto guild = json::parse(Call(s, "PUT", "/applications/" + app + "/guilds/" + sample::kGuild + "/commands", cmds).body);
  EXPECT_EQ(guild[0]["guild_id"], sample::kGuild);
  EXPECT_EQ(s.Commands(sample::kGuild).size(), 2u);
  std::string del = "/applications/" + app + "/commands/" + first[0]["id"].get<std::string>();
  EXPECT_EQ(Call(s, "DELETE", del).status, 204);
  EXPECT_EQ(Call(s, "DELETE", del).code(), 10063);
  // A capital letter and a space are not allowed in a slash command's name.
  EXPECT_EQ(Call(s, "PUT", "/applications/" + app + "/commands", R"([{"type":1,"name":"Bad Name","description":"x"}])").code(),
            50035);
  // Where a command may be used: as sent, or a new application's default of guild and user install.
  EXPECT_EQ(first[0]["integration_types"], json::parse("[0,1]"));
  EXPECT_TRUE(first[0]["contexts"].is_null());
  auto placed = json::parse(Call(s, "PUT", "/applications/" + app + "/commands",
                                 R"([{"type":1,"name":"a","description":"x","integration_types":[0],"contexts":[0,1]}])")
                                .body);
  EXPECT_EQ(placed[0]["integration_types"], json::parse("[0]"));
  EXPECT_EQ(placed[0]["contexts"], json::parse("[0,1]"));
  // Each fragment completes the open object: a value outside the accepted range for the first two,
  // a number where a list belongs for the third.
  for (const char* bad : {R"("integration_types":[2])", R"("contexts":[3])", R"("contexts":0)"})
    EXPECT_EQ(Call(s, "PUT", "/applications/" + app + "/commands",
                   std::string(R"([{"type":1,"name":"a","description":"x",)") + bad + "}]")
                  .code(),
              50035)
        << bad;
}

TEST(RateLimits, FaultsAndBucketsAnswerLikeDiscord) {
  sim::Simulator s(Opts());
  // The body keeps the exact 1.5 s while the Retry-After header is in whole seconds, rounded up to
  // 2; a header rounded down would send the client back too early.
  s.RateLimitRoute({"GET", "/users/@me"}, {.retry_after_s = 1.5});
  s.RateLimitRoute({"GET", "/gateway/bot"}, {.retry_after_s = 0.25, .global = true});
  auto r = Call(s, "GET", "/users/@me");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("Retry-After"), "2");
  EXPECT_EQ(json::parse(r.body)["retry_after"], 1.5);
  EXPECT_EQ(json::parse(r.body)["global"], false);
  EXPECT_EQ(Call(s, "GET", "/users/@me").status, 200);  // once
  auto g = Call(s, "GET", "/gateway/bot");
  EXPECT_EQ(g.header("X-RateLimit-Global"), "true");
  EXPECT_EQ(json::parse(g.body)["global"], true);

  // The * covers both channels with one rule and one bucket name, yet each channel id keeps its
  // own count.
  s.SetRateLimit({"POST", "/channels/*/messages"}, "msgbucket", 2, 10s);
  s.AddGuild({.id = sample::kGuild, .channels = {{"5", 0, "a"}, {"6", 0, "b"}}});
  std::vector<std::string> remaining;
  for (int i = 0; i < 3; ++i) {
    auto m = Call(s, "POST", "/channels/5/messages", R"({"content":"x"})");
    remaining.push_back(std::to_string(m.status) + ":" + m.header("X-RateLimit-Remaining").value_or("-"));
    EXPECT_EQ(m.header("X-RateLimit-Bucket"), "msgbucket");
  }
  // With a limit of 2 the first request leaves 1, the second 0, and the third is refused.
  EXPECT_EQ(remaining, (std::vector<std::string>{"200:1", "200:0", "429:0"}));
  EXPECT_EQ(Call(s, "POST", "/channels/6/messages", R"({"content":"x"})").status, 200);  // own major parameter

  s.FailRoute({"POST", "/users/@me/channels"}, 502, R"({"message":"bad gateway","code":0})", 2);
  std::vector<long> st;
  for (int i = 0; i < 3; ++i) st.push_back(Call(s, "POST", "/users/@me/channels", R"({"recipient_id":"1"})").status);
  EXPECT_EQ(st, (std::vector<long>{502, 502, 200}));
}

TEST(RateLimits, TheGlobalLimitCountsRequestsThatCarryTheBotToken) {
  sim::Options o = Opts();
  o.global_rate_limit = 3;
  o.global_rate_window = 60s;  // however slow the machine, the requests below fall in one window
  sim::Simulator s(o);
  auto a = s.InjectInteraction({.name = "show-team"});
  auto b = s.InjectInteraction({.name = "show-team"});
  for (int n = 0; n < 3; ++n) EXPECT_EQ(Call(s, "GET", "/users/@me").status, 200) << n;
  // The fourth request goes to another route and is still refused, so the count is shared across
  // routes.
  auto over = Call(s, "GET", "/gateway/bot");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.header("X-RateLimit-Global"), "true");
  EXPECT_EQ(over.header("X-RateLimit-Scope"), "global");
  auto body = json::parse(over.body);
  EXPECT_EQ(body["global"], true);
  EXPECT_EQ(body["code"], 0);
  EXPECT_GT(body["retry_after"].get<double>(), 0);
  // The wait can be at most what is left of the 60 s window.
  EXPECT_LE(body["retry_after"].get<double>(), 60);
  // The header is in whole seconds, so even a wait under a second must not read as 0, which would
  // mean retry at once.
  EXPECT_GE(std::stol(over.header("Retry-After").value_or("0")), 1);
  // An interaction route is exempt without the bot token, and counted with it.
  EXPECT_EQ(Call(s, "POST", Cb(a), kReply, std::nullopt).status, 204);
  // The route is the same as in the line above; the Authorization header alone makes this request
  // count.
  EXPECT_EQ(Call(s, "POST", Cb(b), kReply).status, 429);
  EXPECT_FALSE(s.Violations().empty());
}

// The edge's ban in each shape seen in production: not the API's rate-limit answer (no retry_after,
// no X-RateLimit-* headers), on every route, until it ends.
TEST(RateLimits, InvalidRequestsPastTheLimitGetTheEdgesBanUntilItEnds) {
  struct Case {
    const char* name;
    sim::EdgeBan shape;
    long status;
    const char* content_type;
    const char* body_starts;
  };
  // The first shape is read from default Options, so the row also pins down which answer is the
  // default.
  for (const Case& c : {Case{"JSON 429 (the default)", sim::Options{}.edge_ban, 429, "application/json",
                             R"({"code": 0, "message": "You are being blocked from accessing our API temporarily)"},
                        Case{"Cloudflare's text 429", sim::EdgeBan::kText429, 429, "text/plain", "error code: 1015"},
                        Case{"an HTML 403", sim::EdgeBan::kHtml403, 403, "text/html", "<!DOCTYPE html>"}}) {
    SCOPED_TRACE(c.name);
    sim::Options o = Opts();
    o.invalid_request_limit = 3;
    // Long enough for the banned requests below, short enough to wait out at the end.
    o.invalid_request_ban = 1500ms;
    o.edge_ban = c.shape;
    sim::Simulator s(o);
    s.AddGuild({.id = sample::kGuild, .channels = {{"5", 0, "a"}}});
    // Used up by the first two steps; afterwards the same route answers normally, which the "not
    // yet banned" step needs.
    s.RateLimitRoute({"GET", "/gateway/bot"}, {.retry_after_s = 0.1, .scope = "shared"}, 2);
    s.RateLimitRoute({"GET", "/users/@me"}, {.retry_after_s = 0.1}, 1);
    s.RefuseDMs("42");
    // With DMs refused the channel still opens, and posting to it is what yields the 403 step.
    std::string dm = json::parse(Call(s, "POST", "/users/@me/channels", R"({"recipient_id":"42"})").body)["id"];
    // Steps run in order, since the count builds up: the 401 makes one, the 403 two, a 200 shows
    // that the ban has not begun, and the 429 without the shared scope makes three. If the shared
    // 429s or the 404 counted, the ban would come before the 200.
    struct Step {
      const char* what;
      std::string method, path, body;
      std::optional<std::string> auth;
      long status;
    };
    // Two 429s of scope "shared" and a 404 do not count; a 401, a 403 and a 429 do.
    for (const Step& st : {Step{"shared 429", "GET", "/gateway/bot", "", "Bot tok", 429},
                           Step{"shared 429", "GET", "/gateway/bot", "", "Bot tok", 429},
                           Step{"404", "POST", "/channels/1/messages", R"({"content":"x"})", "Bot tok", 404},
                           Step{"401", "GET", "/gateway/bot", "", "Bot other", 401},
                           Step{"403", "POST", "/channels/" + dm + "/messages", R"({"content":"x"})", "Bot tok", 403},
                           Step{"not yet banned", "GET", "/gateway/bot", "", "Bot tok", 200},
                           Step{"user 429, the third", "GET", "/users/@me", "", "Bot tok", 429}}) {
      auto r = sim_test::CurlCall(nullptr, s, {.method = st.method, .path = st.path, .body = st.body, .auth = st.auth});
      EXPECT_EQ(r.status, st.status) << st.what;
    }
    // Banned: every request, whatever its route, gets the edge's answer instead of the API's.
    auto i = s.InjectInteraction({.name = "show-team"});
    // Both requests are sent before the loop body runs, so the checks take no time from the ban.
    for (auto r : {Call(s, "GET", "/users/@me"), Call(s, "POST", Cb(i), kReply, std::nullopt)}) {
      EXPECT_EQ(r.status, c.status);
      // rfind from position 0 tests for a prefix, so a charset after the media type is accepted.
      EXPECT_EQ(r.header("Content-Type").value_or("").rfind(c.content_type, 0), 0u);
      EXPECT_EQ(r.body.rfind(c.body_starts, 0), 0u) << r.body;
      EXPECT_FALSE(r.header("Retry-After")) << "the edge's answer is static";
      for (const char* h : {"X-RateLimit-Limit", "X-RateLimit-Remaining", "X-RateLimit-Bucket", "X-RateLimit-Scope",
                            "X-RateLimit-Global"})
        EXPECT_FALSE(r.header(h)) << h;
      // Plain text and HTML do not parse; the non-throwing parse gives a discarded value, and the
      // check passes for them too.
      auto parsed = json::parse(r.body, nullptr, false);
      EXPECT_FALSE(parsed.is_object() && parsed.contains("retry_after")) << "not a rate limit";
    }
    // Polls past the 1.5 s ban; the requests sent meanwhile must not prolong it, or the wait would
    // run into its limit.
    EXPECT_TRUE(s.WaitUntil([&] { return Call(s, "GET", "/users/@me").status == 200; }, 10s));
  }
}

}  // namespace
