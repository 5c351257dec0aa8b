// link-steam end to end: the reply, the link and where each goes.

#include <regex>
#include <sstream>
#include <thread>

#include "e2e_support.hpp"

namespace e2e {
namespace {

class LinkSteam : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    StartBot();
  }
};

TEST_F(LinkSteam, InAGuildSendsTheLinkByDMThenReplies) {
  backend().SetTokenAnswer(kAlice, "\"tok-\"alice\"\n");
  auto i = Command("link-steam", kAlice);
  auto cb = Answer(i);
  EXPECT_EQ(cb.type, 4);
  EXPECT_EQ(cb.content, kLinkSentReply);
  EXPECT_FALSE(cb.flags.has_value());  // visible to the whole channel

  auto dm = discord().DMChannelOf(kAlice);
  ASSERT_TRUE(dm.has_value());
  auto link = discord().WaitForMessage(*dm, 3s);
  ASSERT_TRUE(link.has_value()) << bot().Stderr();
  // Every double quote goes, and the line break, which only ever ended the link.
  EXPECT_EQ(link->content, std::string(kLinkBase) + "tok-alice");
  EXPECT_EQ(Json(link->body)["allowed_mentions"]["parse"], nlohmann::json::array());
  EXPECT_TRUE(discord().Messages(kText).empty());
  EXPECT_EQ(backend().Requests()[0].target, std::string("/api/v1/token/") + kAlice);

  // Token, DM channel, link, and only then the reply that says it was sent.
  auto opened = discord().Requests({"POST", "/users/@me/channels"});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_LE(backend().Requests()[0].time, opened[0].time);
  EXPECT_LE(opened[0].time, link->time);
  EXPECT_LE(link->time, cb.time);
}

TEST_F(LinkSteam, InADMRepliesAndSendsTheLinkThere) {
  auto i = Command("link-steam", kBob, "");
  auto cb = Answer(i);
  EXPECT_EQ(cb.content, kLinkHereReply);
  auto link = discord().WaitForMessage(i.channel_id, 3s);
  ASSERT_TRUE(link.has_value());
  auto token = backend().TokenOf(kBob);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(link->content, kLinkBase + *token);
  EXPECT_TRUE(discord().Requests({"POST", "/users/@me/channels"}).empty());
}

TEST_F(LinkSteam, RefusedDMsGetTheFailureReplyAndNoClaimThatTheLinkWasSent) {
  struct Case {
    const char* what;
    void (sim::Simulator::*refuse)(std::string_view, bool);
    const char* user;
  };
  // Usually Discord opens the DM channel and refuses the message; rarely it refuses the channel.
  for (const Case& c : {Case{"DMs off", &sim::Simulator::RefuseDMs, kCarol},
                        Case{"DM channel refused", &sim::Simulator::RefuseDMChannel, kDave}}) {
    SCOPED_TRACE(c.what);
    (discord().*c.refuse)(c.user, true);
    auto cb = Answer(Command("link-steam", c.user));
    EXPECT_EQ(cb.content, kLinkFailedReply);
    EXPECT_TRUE(discord().Messages().empty());
    EXPECT_TRUE(bot().Running());
  }
  // Both refusals logged; the log reaches the test a little after the reply reaches Discord.
  EXPECT_TRUE(bot().WaitForOutput("Cannot send messages to this user", 2s)) << bot().Stderr();
  EXPECT_TRUE(bot().WaitForOutput("HTTP 403 Forbidden", 2s)) << bot().Stderr();
  EXPECT_TRUE(bot().WaitForOutput("HTTP 400 Bad Request", 2s)) << bot().Stderr();
}

// Whatever an error body holds, the bot's log stays one stamped line per entry: line breaks and
// control characters escaped, a page that is not JSON cut short and marked.
TEST_F(LinkSteam, ErrorBodiesFromDiscordStayOnTheirLogLine) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string logged;  // in the log, as escaped
  };
  const std::string page = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n" +
                           std::string(2000, ' ') + "</body>\r\n</html>\r\n";
  const Case cases[] = {
      {"an edge's HTML page", 502, page,
       "HTTP 502 Bad Gateway, <html>^M^J<head><title>502 Bad Gateway</title></head>^M^J<body>^M^J"},
      {"a forged line", 400, "oops\n2026/01/01 00:00:00 Gracefully shutting down",
       "HTTP 400 Bad Request, oops^J2026/01/01 00:00:00 Gracefully shutting down"},
      {"escape sequences", 400, "\x1b[2J\x1b]0;pwned\x07\xc2\x9b" "31mred", "HTTP 400 Bad Request, ^[[2J^[]0;pwned^G<U+009B>31mred"},
      {"Discord's JSON, pretty-printed", 403, "{\n  \"message\": \"Cannot send messages to this user\",\n  \"code\": 50007\n}",
       "HTTP 403 Forbidden, {^J  \"message\": \"Cannot send messages to this user\",^J  \"code\": 50007^J}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every attempt (a 5xx is tried again) meets the body.
    discord().FailRoute({"POST", "/channels/*/messages"}, c.status, c.body, 4);
    EXPECT_EQ(Answer(Command("link-steam", kAlice)).content, kLinkFailedReply);
    EXPECT_TRUE(bot().WaitForOutput(c.logged, 5s)) << bot().Stderr();
    discord().ClearFaults();
  }
  EXPECT_TRUE(bot().WaitForOutput("... (" + std::to_string(page.size() - 2) + " bytes, not JSON)", 2s)) << bot().Stderr();

  const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\x00-\x1f\x7f]*$)");
  const std::regex forged(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Gracefully shutting down$)");
  std::istringstream log(bot().Stderr());
  for (std::string line; std::getline(log, line);) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    EXPECT_FALSE(std::regex_match(line, forged)) << line;
  }
}

// Discord has delivered the same INTERACTION_CREATE twice. Handled twice, it would cost a second
// token and a second DM, and Discord refuses the second callback: the repeat, whether it comes while
// the first is under way or after its answer, is ignored.
TEST_F(LinkSteam, TheSameInteractionDeliveredTwiceIsHandledOnce) {
  backend().Delay({"GET", "/api/v1/token/*"}, 300ms);  // the first still under way at the repeat
  auto i = Command("link-steam", kAlice);
  ASSERT_EQ(discord().RedeliverInteraction(i.id), 1u);
  auto cb = Answer(i);
  EXPECT_EQ(cb.content, kLinkSentReply);
  ASSERT_EQ(discord().RedeliverInteraction(i.id), 1u);  // as a replay might, later
  // A second handling would show within this: the token answers in 300 ms, the rest in moments.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(backend().Requests().size(), 1u);
  auto dm = discord().DMChannelOf(kAlice);
  ASSERT_TRUE(dm.has_value());
  EXPECT_EQ(discord().Messages(*dm).size(), 1u);
  std::vector<int> answered;
  for (const auto& c : discord().Callbacks())
    if (c.interaction_id == i.id) answered.push_back(c.status);
  EXPECT_EQ(answered, std::vector<int>{204}) << "a second callback was sent";
  // Another member's command still goes through.
  EXPECT_EQ(Answer(Command("link-steam", kBob)).content, kLinkSentReply);
}

TEST_F(LinkSteam, SlowBackendIsDeferredAndStillDelivered) {
  backend().Delay({"GET", "/api/v1/token/**"}, 2500ms);
  struct Case {
    const char* where;
    std::string user, guild, reply;
  };
  for (const Case& c : {Case{"guild", kAlice, kGuild, std::string(kLinkSentReply)},
                        Case{"DM", kBob, "", std::string(kLinkHereReply)}}) {
    SCOPED_TRACE(c.where);
    auto i = Command("link-steam", c.user, c.guild);
    auto answer = FinalAnswer(i);
    EXPECT_EQ(answer.first.type, 5);  // acknowledged inside the window
    EXPECT_EQ(answer.first.status, 204);
    EXPECT_EQ(answer.content, c.reply);
    // The link is a message of its own, not the edited response (which in a DM shares its channel).
    auto channel = c.guild.empty() ? i.channel_id : discord().DMChannelOf(c.user).value_or("");
    auto link = [&]() -> std::optional<sim::MessageInfo> {
      for (const auto& m : discord().Messages(channel))
        if (m.via_interaction.empty()) return m;
      return std::nullopt;
    };
    ASSERT_TRUE(discord().WaitUntil([&] { return link().has_value(); }, 3s)) << bot().Stderr();
    EXPECT_EQ(link()->content, kLinkBase + backend().TokenOf(c.user).value_or("?"));
  }
}

// The link went out, but the reply that says so got no answer inside Discord's window: the member
// saw "The application did not respond", and the log says which interaction, of which command, and why.
TEST_F(LinkSteam, AReplyWithoutAnAnswerIsLoggedOnceWithItsCommand) {
  discord().DelayRoute({"POST", "/interactions/*/*/callback"}, 6s);
  auto i = Command("link-steam", kAlice);
  const std::string about = "discord: interaction " + i.id + " (/link-steam) ";
  ASSERT_TRUE(bot().WaitForOutput(about + "may have got no answer: its first response timed out: POST ", 10s))
      << bot().Stderr();
  std::this_thread::sleep_for(500ms);
  const std::string err = bot().Stderr();
  EXPECT_EQ(err.find(about, err.find(about) + 1), std::string::npos) << err;  // once
  auto dm = discord().DMChannelOf(kAlice);
  ASSERT_TRUE(dm.has_value());
  EXPECT_EQ(discord().Messages(*dm).size(), 1u);  // the link itself was delivered
  EXPECT_TRUE(bot().Running());
}

// A failed token request, and a 2xx answer without a token, which would make a link to the bare
// site: the member is told, the log says why, and no link goes out.
TEST_F(LinkSteam, BackendErrorOrNoTokenGetsTheFailureReplyAndNoLink) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string logged;
  };
  const std::string url = std::string("GET http://127.0.0.1:8383/api/v1/token/") + kAlice;
  const Case cases[] = {
      {"an error status", 500, "internal error", "backend: " + url + ": 500"},
      {"an empty body", 200, "", "backend: " + url + ": the answer holds no token"},
      {"an empty JSON string", 200, "\"\"", "backend: " + url + ": the answer holds no token"},
      {"white space only", 200, " \r\n\t", "backend: " + url + ": the answer holds no token"},
      {"JSON null", 200, "null", "backend: " + url + ": the answer holds no token"},
      {"a JSON object", 200, R"({"error":"user not found"})", "backend: " + url + ": the answer holds no token"},
      {"longer than a token may be", 200, std::string(4096, 'a'), "backend: " + url + ": the answer holds no token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend().Override({"GET", "/api/v1/token/**"}, c.status, c.body, 1);
    auto cb = Answer(Command("link-steam", kAlice));
    EXPECT_EQ(cb.content, kLinkFailedReply);
    EXPECT_TRUE(bot().WaitForOutput(c.logged, 2s)) << bot().Stderr();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(discord().Messages().empty());  // no link without a token
  EXPECT_TRUE(discord().Requests({"POST", "/users/@me/channels"}).empty());
  EXPECT_TRUE(bot().Running());
}

// Whatever a token holds, the link is one URL that ends in it: a space does not end it early, and
// nothing in it adds a path segment, a query or a fragment.
TEST_F(LinkSteam, AHostileTokenIsPercentEncodedInTheLink) {
  struct Case {
    const char* user;
    std::string body;
    std::string token;  // as the link carries it
  };
  const Case cases[] = {
      {kAlice, "\"../../evil?x=1#\"", "..%2F..%2Fevil%3Fx%3D1%23"},
      {kBob, "tok abc\n", "tok%20abc"},
      {kCarol, std::string("\"t\0\xC3\xA9<@1>\"", 10), "t%00%C3%A9%3C%401%3E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    backend().SetTokenAnswer(c.user, c.body);
    EXPECT_EQ(Answer(Command("link-steam", c.user)).content, kLinkSentReply);
    auto dm = discord().DMChannelOf(c.user);
    ASSERT_TRUE(dm.has_value());
    auto link = discord().WaitForMessage(*dm, 3s);
    ASSERT_TRUE(link.has_value()) << bot().Stderr();
    EXPECT_EQ(link->content, std::string(kLinkBase) + c.token);
  }
}

// A burst of members at once, each DM costing two requests that count toward the global limit (the
// DM channel and the message): more than the limit allows in a second, so the bot paces itself, and
// any global 429 it meets is waited out and the request sent again. Nothing may be lost or doubled.
struct Burst {
  const char* name;
  int users;
  int global_limit;  // the simulator's, per second; the bot assumes Discord's 50
};

void PrintTo(const Burst& b, std::ostream* os) { *os << b.name; }

class LinkSteamBurst : public BotTest, public ::testing::WithParamInterface<Burst> {
 protected:
  void SetUp() override {
    options_.discord.global_rate_limit = GetParam().global_limit;
    BotTest::SetUp();
    StartBot();
  }
};

TEST_P(LinkSteamBurst, EveryMemberGetsTheirOwnLinkOnceAndEveryInteractionIsAnswered) {
  std::vector<std::pair<std::string, sim::InjectedInteraction>> runs;
  for (int n = 0; n < GetParam().users; ++n) {
    std::string user = std::to_string(300000000000000010ULL + static_cast<unsigned>(n));
    runs.emplace_back(user, Command("link-steam", user));
  }
  for (auto& [user, i] : runs) {
    SCOPED_TRACE("user " + user);
    EXPECT_EQ(FinalAnswer(i).content, kLinkSentReply);
    auto dm = discord().DMChannelOf(user);
    ASSERT_TRUE(dm.has_value());
    auto links = discord().Messages(*dm);
    ASSERT_EQ(links.size(), 1u) << bot().Stderr();
    auto token = backend().TokenOf(user);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(links[0].content, kLinkBase + *token);
  }
  // A limit below the bot's own pace is met for sure: the case is about waiting out the 429s.
  if (GetParam().global_limit < 50) {
    bool met = false;
    for (const auto& r : discord().Requests())
      met = met || (r.status == 429 && r.response_body.find("\"global\":true") != std::string::npos);
    EXPECT_TRUE(met) << "no global 429 was answered";
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, LinkSteamBurst,
                         ::testing::Values(Burst{"DiscordsFiftyPerSecond", 40, 50},
                                           Burst{"ALowerLimitThanTheBotAssumes", 40, 20}),
                         [](const auto& i) { return std::string(i.param.name); });

class LinkSteamBackendDown : public BotTest {
 protected:
  void SetUp() override {
    options_.backend.port = 8384;  // nothing answers on 8383
    BotTest::SetUp();
    StartBot();
  }
};

TEST_F(LinkSteamBackendDown, UnreachableBackendGetsTheFailureReply) {
  auto cb = Answer(Command("link-steam", kAlice));
  EXPECT_EQ(cb.content, kLinkFailedReply);
  EXPECT_TRUE(discord().Messages().empty());
  EXPECT_TRUE(bot().WaitForOutput("127.0.0.1:8383", 2s)) << bot().Stderr();
  EXPECT_TRUE(bot().Running());
}

}  // namespace
}  // namespace e2e
