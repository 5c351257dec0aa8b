// The simulator's REST answers that the bot's error handling depends on: interaction callbacks
// (40060, 10062), message limits (50035, 50006, 50007), authorization, rate limits and faults.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "curl_call.hpp"
#include "sim/simulator.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using Reply = sim_test::CurlReply;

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
const std::string kReply = R"({"type":4,"data":{"content":"hi"}})";

TEST(Callbacks, FirstIsAcceptedSecondIs40060UnknownOrLateIs10062) {
  sim::Options o = Opts();
  o.interaction_deadline = 300ms;
  sim::Simulator s(o);
  auto i = s.InjectInteraction({.name = "show-team"});
  auto late = s.InjectInteraction({.name = "show-team"});
  struct Case {
    const char* name;  // printed instead of the path, which holds the token
    std::string path;
    long status;
    int code;
  };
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
  // The missed window invalidated the token for its webhook routes too.
  const std::string hook = "/webhooks/" + s.options().bot_user.id + "/" + late.token;
  for (auto [method, path] : {std::pair{"POST", hook}, std::pair{"PATCH", hook + "/messages/@original"}}) {
    auto w = Call(s, method, path, R"({"content":"x"})");
    EXPECT_EQ(w.status, 401) << method;
    EXPECT_EQ(w.code(), 50027) << w.body;
  }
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
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].via_interaction, i.id);
  EXPECT_EQ(messages[0].content, "the answer");
  auto cb = s.WaitForCallback(i.id, 1s);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->type, 5);
}

TEST(Messages, ContentLimitsCountCharactersAndRefusedDMsAnswer50007) {
  sim::Simulator s(Opts());
  s.AddGuild({.id = "81384788765712384", .channels = {{"81384788765712385", 0, "general"}}});
  std::string ch = "/channels/81384788765712385/messages";
  std::string e_acute2000;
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

TEST(Commands, OverwriteKeepsIdsPerScopeAndDeleteAnswers204Then10063) {
  sim::Simulator s(Opts());
  s.AddGuild({.id = "81384788765712384"});
  std::string app = s.options().bot_user.id;
  std::string cmds = R"([{"type":1,"name":"link-steam","description":"Link your steam account"},)"
                     R"({"type":1,"name":"show-team","description":"Shows"}])";
  auto first = json::parse(Call(s, "PUT", "/applications/" + app + "/commands", cmds).body);
  auto again = json::parse(Call(s, "PUT", "/applications/" + app + "/commands", cmds).body);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["id"], again[0]["id"]);
  EXPECT_NE(first[0]["id"], first[1]["id"]);
  auto guild = json::parse(Call(s, "PUT", "/applications/" + app + "/guilds/81384788765712384/commands", cmds).body);
  EXPECT_EQ(guild[0]["guild_id"], "81384788765712384");
  EXPECT_EQ(s.Commands("81384788765712384").size(), 2u);
  std::string del = "/applications/" + app + "/commands/" + first[0]["id"].get<std::string>();
  EXPECT_EQ(Call(s, "DELETE", del).status, 204);
  EXPECT_EQ(Call(s, "DELETE", del).code(), 10063);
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
  for (const char* bad : {R"("integration_types":[2])", R"("contexts":[3])", R"("contexts":0)"})
    EXPECT_EQ(Call(s, "PUT", "/applications/" + app + "/commands",
                   std::string(R"([{"type":1,"name":"a","description":"x",)") + bad + "}]")
                  .code(),
              50035)
        << bad;
}

TEST(RateLimits, FaultsAndBucketsAnswerLikeDiscord) {
  sim::Simulator s(Opts());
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

  s.SetRateLimit({"POST", "/channels/*/messages"}, "msgbucket", 2, 10s);
  s.AddGuild({.id = "81384788765712384", .channels = {{"5", 0, "a"}, {"6", 0, "b"}}});
  std::vector<std::string> remaining;
  for (int i = 0; i < 3; ++i) {
    auto m = Call(s, "POST", "/channels/5/messages", R"({"content":"x"})");
    remaining.push_back(std::to_string(m.status) + ":" + m.header("X-RateLimit-Remaining").value_or("-"));
    EXPECT_EQ(m.header("X-RateLimit-Bucket"), "msgbucket");
  }
  EXPECT_EQ(remaining, (std::vector<std::string>{"200:1", "200:0", "429:0"}));
  EXPECT_EQ(Call(s, "POST", "/channels/6/messages", R"({"content":"x"})").status, 200);  // own major parameter

  s.FailRoute({"POST", "/users/@me/channels"}, 502, R"({"message":"bad gateway","code":0})", 2);
  std::vector<long> st;
  for (int i = 0; i < 3; ++i) st.push_back(Call(s, "POST", "/users/@me/channels", R"({"recipient_id":"1"})").status);
  EXPECT_EQ(st, (std::vector<long>{502, 502, 200}));
}

}  // namespace
