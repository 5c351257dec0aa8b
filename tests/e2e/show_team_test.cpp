// show-team end to end: the voice states the bot has cached, the backend exchange and the reply.

#include <algorithm>
#include <functional>
#include <thread>

#include "e2e_support.hpp"

namespace e2e {
namespace {

// Runs the show-team command against a simulated Discord and a simulated backend. A test places
// members in voice channels, starts the bot, injects the command and compares the reply with the
// backend's records and, where it matters, with the request the backend received. Carol is left
// without a record at set-up, so she can stand for a member the backend does not know. Voice
// states set before the bot starts reach it with the guild, later ones as separate events, which
// is why tests that change them midway pause before asking. The derived fixtures reuse this set-up
// for long answers and for backend faults.
class ShowTeam : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    backend().AddUser(kAlice, "AAAA-1111");
    backend().AddUser(kBob, "BBBB-2222");
    backend().AddUser(kDave, "DDDD-4444");
  }
  // Joining a second channel moves the member, since a user has one voice state per guild. Leaving
  // is done with an empty channel id instead.
  void Join(const char* user, const char* channel) {
    discord().SetVoiceState(kGuild, {.user_id = user, .channel_id = channel});
  }
  // The backend's last request body.
  std::string LastBackendBody() {
    auto rs = backend().Requests();
    // The placeholder keeps back() off an empty list and stays distinct from "null", which is a
    // body the bot really sends.
    return rs.empty() ? std::string("<none>") : rs.back().body;
  }
};

TEST_F(ShowTeam, ListsTheCallersChannelInTheBackendsOrder) {
  // Already in voice before the bot connects: known only from GUILD_CREATE.
  Join(kBob, kGeneral);
  Join(kCarol, kGeneral);  // no record in the backend
  Join(kAlice, kGeneral);
  Join(kDave, kMatch);  // another channel
  StartBot();

  auto cb = Answer(Command("show-team", kAlice));
  // Three members are asked about but two lines come back: Carol is dropped for want of a record.
  // Dave sits in another channel and is not even in the request below.
  EXPECT_EQ(cb.content, std::string("<@") + kBob + ">: BBBB-2222\n<@" + kAlice + ">: AAAA-1111\n");
  EXPECT_FALSE(cb.flags.has_value());
  // The bot sends whole user records with just discord_id filled in, in the order the members
  // joined.
  EXPECT_EQ(LastBackendBody(), std::string(R"([{"id":0,"created_at":"","discord_id":")") + kBob +
                                   R"(","friend_code":""},{"id":0,"created_at":"","discord_id":")" + kCarol +
                                   R"(","friend_code":""},{"id":0,"created_at":"","discord_id":")" + kAlice +
                                   R"(","friend_code":""}])");
  auto req = backend().Requests().back();
  EXPECT_EQ(req.header("Content-Type"), "application/json; charset=utf-8");
  auto mentions = Json(cb.body)["data"]["allowed_mentions"];
  // An empty parse list stops Discord from turning text into pings; the users list then allows the
  // members named in the reply, and Carol is not among them.
  EXPECT_EQ(mentions["parse"], nlohmann::json::array());
  EXPECT_EQ(mentions["users"], nlohmann::json::array({kBob, kAlice}));
}

TEST_F(ShowTeam, BackendOrderIsKept) {
  Join(kAlice, kGeneral);
  Join(kBob, kGeneral);
  StartBot();
  // Alice joined first but the backend names Bob first, so a reply in join order would fail here.
  // The entry with an empty discord_id must be skipped, and the last entry shows that field names
  // match whatever their case.
  backend().Override({"POST", "/api/v1/users"}, 200,
                     std::string(R"([{"id":2,"discord_id":")") + kBob + R"(","friend_code":"B"},{"id":0,"discord_id":"","friend_code":"skip"},{"id":1,"DISCORD_ID":")" +
                         kAlice + R"(","Friend_Code":"A"}])",
                     -1, "application/json");
  EXPECT_EQ(Answer(Command("show-team", kAlice)).content,
            std::string("<@") + kBob + ">: B\n<@" + kAlice + ">: A\n");
}

TEST_F(ShowTeam, CallerInNoChannelAsksWithNullAndFindsNothing) {
  Join(kBob, kGeneral);
  StartBot();
  EXPECT_EQ(Answer(Command("show-team", kAlice)).content, kNoCodesReply);
  EXPECT_EQ(LastBackendBody(), "null");
}

TEST_F(ShowTeam, FollowsJoinsMovesAndLeaves) {
  Join(kAlice, kGeneral);
  StartBot();
  EXPECT_EQ(Answer(Command("show-team", kAlice)).content, std::string("<@") + kAlice + ">: AAAA-1111\n");

  Join(kBob, kGeneral);
  Join(kDave, kGeneral);
  // Voice events and the command are handled separately; without the pause the bot could answer
  // from the channel as it was before the joins.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Answer(Command("show-team", kAlice)).content,
            std::string("<@") + kAlice + ">: AAAA-1111\n<@" + kBob + ">: BBBB-2222\n<@" + kDave + ">: DDDD-4444\n");

  Join(kBob, kMatch);  // moves away
  discord().SetVoiceState(kGuild, {.user_id = kDave, .channel_id = ""});  // leaves voice
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Answer(Command("show-team", kAlice)).content, std::string("<@") + kAlice + ">: AAAA-1111\n");
  // The same cache seen from the other channel: Bob's move must have added him there as well as
  // removed him from General.
  EXPECT_EQ(Answer(Command("show-team", kBob)).content, std::string("<@") + kBob + ">: BBBB-2222\n");
}

TEST_F(ShowTeam, InADMLogsAndDoesNotAnswer) {
  StartBot();
  auto i = Command("show-team", kAlice, "");
  ExpectNoAnswer(i);
  EXPECT_TRUE(bot().WaitForOutput("got no answer: its server is not in the cache", 2s)) << bot().Stderr();
  // The bot's own line, word for word, comes first.
  auto lines = Lines(bot().Stderr());
  auto at = std::find(lines.begin(), lines.end(), "couldn't find guild");
  ASSERT_NE(at, lines.end()) << bot().Stderr();
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ((at + 1)->rfind("discord: interaction " + i.id + " (/show-team) got no answer: ", 0), 0u) << *(at + 1);
  EXPECT_TRUE(backend().Requests().empty());
  EXPECT_TRUE(bot().Running());
}

TEST_F(ShowTeam, FriendCodeCannotPingEveryone) {
  backend().AddUser(kCarol, "@everyone");
  Join(kCarol, kGeneral);
  StartBot();
  auto cb = Answer(Command("show-team", kCarol));
  EXPECT_EQ(cb.content, std::string("<@") + kCarol + ">: @\u200Beveryone\n");
  auto mentions = Json(cb.body)["data"]["allowed_mentions"];
  EXPECT_EQ(mentions["parse"], nlohmann::json::array());
  EXPECT_EQ(mentions["users"], nlohmann::json::array({kCarol}));
}

// The backend names whom it likes: a stranger, a member in another voice channel, a record twice, a
// friend code that forges a line. Only the users in the caller's channel are listed and pinged,
// each once, and the code stays on its own line, its mention inert.
TEST_F(ShowTeam, ListsAndPingsOnlyTheUsersAskedForEachOnce) {
  Join(kAlice, kGeneral);
  Join(kBob, kGeneral);
  Join(kDave, kMatch);
  StartBot();
  const std::string stranger = "300000000000000099";
  auto record = [](const std::string& id, const std::string& code) {
    return R"({"id":1,"created_at":"","discord_id":")" + id + R"(","friend_code":")" + code + R"("})";
  };
  backend().Override({"POST", "/api/v1/users"}, 200,
                     "[" + record(stranger, "SSSS-9999") + "," + record(kAlice, "AAAA-1111") + "," +
                         record(kDave, "DDDD-4444") + "," + record(kAlice, "AAAA-1111") + "," +
                         record(kBob, "BBB\\n<@" + stranger + ">: FORGED") + "," + record(kAlice, "AAAA-1111") + "]",
                     -1, "application/json");
  auto cb = Answer(Command("show-team", kAlice));
  EXPECT_EQ(cb.content, std::string("<@") + kAlice + ">: AAAA-1111\n<@" + kBob + ">: BBB\uFFFD<\u200B@\u200B" +
                            stranger + ">: FORGED\n");
  auto mentions = Json(cb.body)["data"]["allowed_mentions"];
  EXPECT_EQ(mentions["parse"], nlohmann::json::array());
  EXPECT_EQ(mentions["users"], nlohmann::json::array({kAlice, kBob}));
}

class ShowTeamLong : public ShowTeam {
 protected:
  // 120 members with long codes in General: an answer of several messages.
  void SetUp() override {
    ShowTeam::SetUp();
    for (int n = 0; n < 120; ++n) {
      // Starting at 10 gives 18-digit ids for the first 90 members and 19-digit ones for the last
      // 30. The first of them is caller_.
      std::string user = "4000000000000000" + std::to_string(10 + n);
      std::string code = "CODE-" + std::string(20, static_cast<char>('A' + n % 26));
      backend().AddUser(user, code);
      Join(user.c_str(), kGeneral);
      // A line takes 49 bytes with an 18-digit id and 50 with a 19-digit one: 90 * 49 + 30 * 50 =
      // 5910 bytes, so at 2000 per message at least three messages are needed.
      expected_ += "<@" + user + ">: " + code + "\n";
    }
    StartBot();
  }
  // The reply and its follow-ups, joined, once they hold the whole text (or after a while).
  std::string Whole(const sim::InjectedInteraction& i, const sim::CallbackInfo& cb) {
    auto joined = [&] {
      std::string all = cb.content;
      // Matching on the interaction id keeps the follow-ups of an earlier command out of this
      // text.
      for (const auto& m : discord().Messages())
        if (m.via_interaction == i.id) all += m.content;
      return all;
    };
    // Waits for the length, not for equality, so a wrong text of full length returns at once and
    // the caller's comparison shows the difference.
    discord().WaitUntil([&] { return joined().size() >= expected_.size(); }, 5s);
    for (const auto& m : discord().Messages())
      if (m.via_interaction == i.id) {
        // Discord's limit is 2000 characters; the text is plain ASCII, so bytes and characters
        // agree.
        EXPECT_LE(m.content.size(), 2000u);
      }
    return joined();
  }
  std::string expected_;
  const char* caller_ = "400000000000000010";
};

TEST_F(ShowTeamLong, LongAnswerIsSplitIntoFollowUps) {
  auto i = Command("show-team", caller_);
  auto cb = Answer(i);
  ASSERT_FALSE(cb.content.empty());
  EXPECT_LE(cb.content.size(), 2000u);
  EXPECT_EQ(Whole(i, cb), expected_);
}

TEST_F(ShowTeamLong, AFollowUpRefusedByItsTokenEndsThatAnswerOnly) {
  // 401 50027 speaks of the interaction's token, not of the bot's.
  discord().FailRoute({"POST", "/webhooks/*/*"}, 401, R"({"message": "Invalid Webhook Token", "code": 50027})");
  auto refused = Command("show-team", caller_);
  // The first part still arrives, because it goes through the interaction callback and not through
  // the failing webhook route.
  ASSERT_FALSE(Answer(refused).content.empty());
  ASSERT_TRUE(discord().WaitForRequest({"POST", "/webhooks/*/*"}, 3s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(discord().Requests({"POST", "/webhooks/*/*"}).size(), 1u);  // no part after the refused one

  auto next = Command("show-team", caller_);
  auto cb = Answer(next);
  // A new interaction brings its own token, so its whole answer must arrive despite the earlier
  // 401.
  EXPECT_EQ(Whole(next, cb), expected_);
  EXPECT_TRUE(bot().Running());
}

// Adds nothing to the fixture; it groups the tests with a slow, silent or failing exchange under a
// suite name of their own.
class ShowTeamBackendFaults : public ShowTeam {};

TEST_F(ShowTeamBackendFaults, SlowBackendIsDeferredAndStillAnswered) {
  Join(kAlice, kGeneral);
  StartBot();
  backend().Delay({"POST", "/api/v1/users"}, 2500ms);
  auto answer = FinalAnswer(Command("show-team", kAlice));
  // Type 5 is the deferred response: it buys time, and the text follows as an edit of that
  // response.
  EXPECT_EQ(answer.first.type, 5);  // inside Discord's three seconds
  EXPECT_EQ(answer.first.status, 204);
  EXPECT_EQ(answer.content, std::string("<@") + kAlice + ">: AAAA-1111\n");
}

TEST_F(ShowTeamBackendFaults, ALostAnswerIsLoggedOnceWithItsInteractionCommandAndCause) {
  // What a member saw as "The application did not respond" (or an endless "thinking...") reaches the
  // operator's log: one line naming the interaction, its command and the cause, the token masked,
  // whether Discord refused the answer or it never got an HTTP status at all.
  Join(kAlice, kGeneral);
  StartBot();
  const std::string app = discord().options().bot_user.id;
  const std::string edge_page = "<html><head><title>Access denied | discord.com used Cloudflare</title></head></html>";
  struct Case {
    const char* name;
    std::function<void()> fault;
    // The log line's start after "discord: interaction <id> (/show-team) ".
    std::function<std::string(const sim::InjectedInteraction&)> line;
  };
  const Case cases[] = {
      {"a first response too late",
       [&] { discord().FailRoute({"POST", "/interactions/*/*/callback"}, 404, R"({"message": "Unknown interaction", "code": 10062})"); },
       [](const sim::InjectedInteraction& i) {
         return "got no answer: its first response was refused by Discord: POST /interactions/" + i.id +
                "/***/callback: HTTP 404 Not Found, ";
       }},
      {"a first response without any answer in the window",
       [&] { discord().DelayRoute({"POST", "/interactions/*/*/callback"}, 6s); },
       [](const sim::InjectedInteraction& i) {
         return "may have got no answer: its first response timed out: POST https://discord.com/api/v9/interactions/" +
                i.id + "/***/callback: timed out";
       }},
      {"an edit of the deferred response, 404 on every retry",
       [&] {
         backend().Delay({"POST", "/api/v1/users"}, 2500ms, 1);
         discord().FailRoute({"PATCH", "/webhooks/*/*/messages/@original"}, 404,
                             R"({"message": "Unknown Webhook", "code": 10015})", 4);
       },
       [&](const sim::InjectedInteraction&) {
         return "was left at \"thinking...\": the edit of its deferred response was refused by Discord: PATCH /webhooks/" +
                app + "/***/messages/@original: HTTP 404 Not Found, ";
       }},
      // Last: the bot then sends nothing for 30 s.
      {"a first response held back while the edge's block pauses every request",
       [&] {
         discord().FailRoute({"POST", "/interactions/*/*/callback"}, 403, edge_page);
         auto blocked = Command("show-team", kAlice);
         ASSERT_TRUE(bot().WaitForOutput("pausing all requests", 10s)) << bot().Stderr();
       },
       [](const sim::InjectedInteraction& i) {
         return "got no answer: its first response was refused locally, not sent: POST /interactions/" + i.id +
                "/***/callback: rate limited";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    auto i = Command("show-team", kAlice);
    const std::string about = "discord: interaction " + i.id + " (/show-team) ";
    const std::string line = about + c.line(i);
    ASSERT_TRUE(bot().WaitForOutput(line, 20s)) << bot().Stderr();
    std::this_thread::sleep_for(500ms);  // a second line would have come by now
    const std::string err = bot().Stderr();
    EXPECT_EQ(err.find(about, err.find(about) + 1), std::string::npos) << err;  // once
    EXPECT_TRUE(bot().Running());
  }
}

// Right after a deferral Discord has been seen to answer 404 Unknown Webhook for a few seconds: the
// bot tries the edit again, and the member gets the answer.
TEST_F(ShowTeamBackendFaults, AnUnknownWebhookRightAfterTheDeferralIsCuredByARetry) {
  Join(kAlice, kGeneral);
  StartBot();
  backend().Delay({"POST", "/api/v1/users"}, 2500ms, 1);
  discord().UnknownWebhookAfterDeferral(2);
  auto i = Command("show-team", kAlice);
  auto answer = FinalAnswer(i, 20s);
  EXPECT_EQ(answer.first.type, 5);
  EXPECT_EQ(answer.content, std::string("<@") + kAlice + ">: AAAA-1111\n");
  std::vector<int> statuses;
  for (const auto& r : discord().Requests({"PATCH", "/webhooks/*/*/messages/@original"}))
    if (r.path.find(i.token) != std::string::npos) statuses.push_back(r.status);
  EXPECT_EQ(statuses, (std::vector<int>{404, 404, 200}));
  EXPECT_EQ(bot().Stderr().find("discord: interaction " + i.id + " "), std::string::npos) << bot().Stderr();  // not lost
}

TEST_F(ShowTeamBackendFaults, NeverAnsweringBackendGetsTheFailureReplyAfterADeferral) {
  Join(kAlice, kGeneral);
  StartBot();
  backend().NeverAnswer({"POST", "/api/v1/users"});
  auto answer = FinalAnswer(Command("show-team", kAlice), 20s);
  EXPECT_EQ(answer.first.type, 5);
  EXPECT_EQ(answer.first.status, 204);
  EXPECT_EQ(answer.content, kTeamFailedReply);
  EXPECT_TRUE(bot().Running());
}

TEST_F(ShowTeamBackendFaults, BackendErrorStatusGetsTheFailureReply) {
  Join(kAlice, kGeneral);
  StartBot();
  backend().Override({"POST", "/api/v1/users"}, 502, "<html>Bad Gateway</html>", 1, "text/html");
  EXPECT_EQ(Answer(Command("show-team", kAlice)).content, kTeamFailedReply);
  // The bot keeps going and answers normally once the backend is back.
  EXPECT_EQ(Answer(Command("show-team", kAlice)).content, std::string("<@") + kAlice + ">: AAAA-1111\n");
}

class ShowTeamBackendDown : public ShowTeam {
 protected:
  void SetUp() override {
    options_.backend.port = 8384;  // nothing answers on 8383
    ShowTeam::SetUp();
  }
};

TEST_F(ShowTeamBackendDown, UnreachableBackendGetsTheFailureReplyAndTheBotStaysUp) {
  Join(kAlice, kGeneral);
  StartBot();
  EXPECT_EQ(Answer(Command("show-team", kAlice)).content, kTeamFailedReply);
  EXPECT_TRUE(bot().Running());
  EXPECT_EQ(Interrupt().code, 0);
}

}  // namespace
}  // namespace e2e
