// Start-up, registration, routing and shutdown of the production binary.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <filesystem>
#include <regex>
#include <thread>
#include <limits>

#include <gmock/gmock.h>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using Lifecycle = BotTest;

std::vector<std::string> Paths(const std::vector<sim::RestRequest>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.method + " " + r.path);
  return out;
}

TEST_F(Lifecycle, StartsRegistersAndShutsDownInOrder) {
  StartBot();
  ASSERT_TRUE(bot().WaitForOutput("Bot is up!", 5s)) << bot().Stderr();

  const std::string app = discord().options().bot_user.id;
  auto requests = Paths(discord().Requests());
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET /users/@me");
  EXPECT_EQ(requests[1], "GET /gateway/bot");
  EXPECT_EQ(requests[2], "PUT /applications/" + app + "/commands");

  auto identifies = discord().Identifies();
  ASSERT_EQ(identifies.size(), 1u);
  EXPECT_EQ(identifies[0].intents, 129u);  // GUILDS | GUILD_VOICE_STATES
  EXPECT_EQ(identifies[0].token, discord().options().token);  // bare, without "Bot "

  auto put = discord().Requests({"PUT", "/applications/*/commands"});
  ASSERT_EQ(put.size(), 1u);
  // Guild install only; link-steam in servers and the bot's DM, show-team (a voice channel) in servers.
  EXPECT_EQ(Json(put[0].body), Json(R"([
      {"type":1,"name":"link-steam","description":"Link your steam account","integration_types":[0],"contexts":[0,1]},
      {"type":1,"name":"show-team","description":"Shows the CS:GO friend codes of the other users in VC",
       "integration_types":[0],"contexts":[0]}])"));
  EXPECT_EQ(put[0].header("Authorization"), "Bot " + discord().options().token);

  std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Bot is up!$)");
  std::smatch m;
  std::string err = bot().Stderr();
  bool found = false;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) found = found || std::regex_match(l, m, line);
  EXPECT_TRUE(found) << err;

  auto commands = discord().Commands();
  ASSERT_EQ(commands.size(), 2u);
  auto status = Interrupt();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0) << bot().Stderr();
  EXPECT_NE(bot().Stderr().find("Gracefully shutting down"), std::string::npos);

  auto deletes = discord().Requests({"DELETE", "/applications/**"});
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].path, "/applications/" + app + "/commands/" + commands[0].id);
  EXPECT_EQ(deletes[1].path, "/applications/" + app + "/commands/" + commands[1].id);
  EXPECT_TRUE(discord().Commands().empty());

  bool closed_normally = false;
  for (const auto& c : discord().Connections()) closed_normally = closed_normally || c.client_close_code == 1000;
  EXPECT_TRUE(closed_normally);
}

// The edit that finally answered a deferred interaction.
std::optional<sim::RestRequest> EditOf(sim::Simulator& discord, const sim::InjectedInteraction& i) {
  for (const auto& r : discord.Requests({"PATCH", "/webhooks/*/*/messages/@original"}))
    if (r.path.find(i.token) != std::string::npos) return r;  // matched on the token, never printed
  return std::nullopt;
}

// An answer under way at the interrupt goes out before the commands go, and so does the answer to a
// command used meanwhile: the gateway is open, and the drain still answers. A second interrupt
// changes nothing.
TEST_F(Lifecycle, TheShutdownAnswersCommandsUnderWayAndUsedMeanwhileFirst) {
  StartBot();
  backend().Delay({"POST", "/api/v1/users"}, 3500ms);  // past the deferral
  auto command = Command("show-team", kAlice);
  auto first = discord().WaitForCallback(command.id, 5s);
  ASSERT_TRUE(first) << bot().Stderr();
  ASSERT_EQ(first->type, 5);
  SendInterrupt();
  ASSERT_TRUE(bot().WaitForOutput("Gracefully shutting down", 5s)) << bot().Stderr();
  auto meanwhile = Command("show-team", kBob);
  bot().Signal(SIGINT);
  auto status = bot().WaitExitOrKill(20s);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0) << bot().Stderr();

  // Each member's "thinking…" became the answer, before the first command was deleted.
  auto deletes = discord().Requests({"DELETE", "/applications/**"});
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_TRUE(discord().Commands().empty());
  for (const auto* i : {&command, &meanwhile}) {
    SCOPED_TRACE(i == &command ? "under way at the interrupt" : "used during the drain");
    auto callback = discord().WaitForCallback(i->id, 0ms);
    ASSERT_TRUE(callback) << "the member saw \"The application did not respond\"; bot log:\n" << bot().Stderr();
    EXPECT_EQ(callback->status, 204);
    auto edit = EditOf(discord(), *i);
    ASSERT_TRUE(edit) << bot().Stderr();
    EXPECT_EQ(edit->status, 200);
    EXPECT_EQ(Json(edit->body).value("content", ""), kNoCodesReply);
    EXPECT_LT(edit->time, deletes[0].time);
  }
  std::string err = bot().Stderr();
  EXPECT_TRUE(err.ends_with("Gracefully shutting down\n")) << err;
}

// Once nothing is under way the bot starts no more commands; one used while the commands are being
// deleted, the gateway still open, is told at once that the bot is restarting, never left silent.
TEST_F(Lifecycle, ACommandUsedAfterTheDrainIsToldTheBotRestarts) {
  StartBot();
  discord().DelayRoute({"DELETE", "/applications/**"}, 2s);  // the first delete's answer
  SendInterrupt();
  ASSERT_TRUE(discord().WaitForRequest({"DELETE", "/applications/**"}, 5s)) << bot().Stderr();
  auto late = Command("show-team", kAlice);
  auto callback = discord().WaitForCallback(late.id, 3s);
  ASSERT_TRUE(callback) << "the member saw \"The application did not respond\"; bot log:\n" << bot().Stderr();
  EXPECT_EQ(callback->type, 4);
  EXPECT_EQ(callback->status, 204);
  EXPECT_EQ(callback->content, kRestartingReply);
  EXPECT_EQ(Json(callback->body)["data"]["allowed_mentions"]["parse"], nlohmann::json::array());
  auto status = bot().WaitExitOrKill(20s);
  EXPECT_EQ(status.code, 0) << bot().Stderr();
  EXPECT_TRUE(backend().Requests().empty());  // the command itself never started
  EXPECT_TRUE(discord().Commands().empty());
}

// The unit kills the bot 30 s after the interrupt (TimeoutStopSec). However slowly Discord answers
// the deletes, the stop ends before that, and a delete cut off by the stop's time is a failed one:
// the line names it, and the status is 1.
struct SlowDeletesCase {
  const char* what;
  bool answer_under_way;   // a command whose backend never answers holds the drain for its 10 s
  const char* cut_off;     // the command whose delete runs out of time
};

void PrintTo(const SlowDeletesCase& c, std::ostream* os) { *os << c.what; }

class SlowDeletes : public BotTest, public ::testing::WithParamInterface<SlowDeletesCase> {};

TEST_P(SlowDeletes, TheStopEndsInsideTheUnitsLimit) {
  const auto& c = GetParam();
  StartBot();
  discord().DelayRoute({"DELETE", "/applications/**"}, 13s, -1);  // each acts at once, answered late
  if (c.answer_under_way) {
    backend().NeverAnswer({"POST", "/api/v1/users"});
    Command("show-team", kAlice);
    ASSERT_TRUE(backend().WaitForRequests(1, 5s)) << bot().Stderr();
  }
  SendInterrupt();
  const auto t0 = std::chrono::steady_clock::now();
  auto status = bot().WaitExitOrKill(60s);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took, 30.0) << "the stop took " << took << " s; bot log:\n" << bot().Stderr();
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 1) << "the stop took " << took << " s; bot log:\n" << bot().Stderr();
  EXPECT_NE(bot().Stderr().find("Cannot delete \"" + std::string(c.cut_off) + "\" command: "), std::string::npos)
      << bot().Stderr();
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, SlowDeletes,
                         ::testing::Values(SlowDeletesCase{"Nothing", false, "show-team"},
                                           SlowDeletesCase{"BehindAFullDrain", true, "link-steam"}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(Lifecycle, KeepsCommandsWithRmcmdFalse) {
  StartBot({"-rmcmd=false"});
  auto status = Interrupt();
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(bot().Stderr().find("Gracefully shutting down"), std::string::npos);
  EXPECT_TRUE(discord().Requests({"DELETE", "/**"}).empty());
  EXPECT_EQ(discord().Commands().size(), 2u);
}

TEST_F(Lifecycle, GuildOptionRegistersAndRemovesInThatGuild) {
  StartBot({"-guild", kGuild});
  const std::string app = discord().options().bot_user.id;
  auto put = discord().Requests({"PUT", "/applications/**"});
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].path, "/applications/" + app + "/guilds/" + kGuild + "/commands");
  // Where a command may be used is a global command's setting only: a guild's is the plain body.
  EXPECT_EQ(Json(put[0].body), Json(R"([
      {"type":1,"name":"link-steam","description":"Link your steam account"},
      {"type":1,"name":"show-team","description":"Shows the CS:GO friend codes of the other users in VC"}])"));
  EXPECT_EQ(Interrupt().code, 0);
  auto deletes = discord().Requests({"DELETE", "/applications/**"});
  ASSERT_EQ(deletes.size(), 2u);
  for (const auto& d : deletes)
    EXPECT_EQ(d.path.rfind("/applications/" + app + "/guilds/" + std::string(kGuild) + "/commands/", 0), 0u) << d.path;
}

// A guild ID goes into the registration's path: a value that is no snowflake is a bad command line,
// refused with the usage and status 2 before Discord hears of the bot (under the unit, status 2 is
// not restarted, where a 404 from Discord would be, a session start each time).
TEST_F(Lifecycle, AGuildOptionThatIsNoSnowflakeExitsTwoBeforeDiscordIsContacted) {
  for (const char* value : {"../1", "abc", "-1", " 81384788765712384", "18446744073709551616"}) {
    SCOPED_TRACE(std::string("[") + value + "]");
    discord().ClearRecords();
    LaunchBot({"-guild", value});
    EXPECT_EQ(bot().WaitExitOrKill(10s).code, 2);
    EXPECT_TRUE(bot().Stderr().starts_with(std::string("invalid guild ID \"") + value + "\" for -guild: "))
        << bot().Stderr();
    EXPECT_NE(bot().Stderr().find("Usage of friendcode-bot:"), std::string::npos);
    EXPECT_TRUE(discord().Requests().empty());
    EXPECT_TRUE(discord().Connections().empty());
  }
}

// A wrong token, an empty one, and one outside `config` (which reads as empty): the README's lines.
TEST_F(Lifecycle, InvalidTokenExitsOneBeforeTheGateway) {
  const char* configs[] = {"config:\n  DISCORD_TOKEN: not-the-token\n", "config:\n  DISCORD_TOKEN: \"\"\n",
                           "DISCORD_TOKEN: not-the-token\nconfig:\n  STEAM_KEY: k\n"};
  for (const char* config : configs) {
    SCOPED_TRACE(config);
    discord().ClearRecords();
    LaunchBot({}, config);
    auto status = bot().WaitExitOrKill(10s);
    EXPECT_EQ(status.code, 1);
    const std::string refused = R"(HTTP 401 Unauthorized, {"message":"401: Unauthorized","code":0})";
    EXPECT_THAT(Lines(bot().Stderr()),
                ::testing::ElementsAre("discord: GET /users/@me: " + refused + "; no further requests are sent", refused));
    EXPECT_EQ(bot().Stderr().find("not-the-token"), std::string::npos);
    EXPECT_TRUE(discord().Connections().empty());
    EXPECT_TRUE(discord().Requests({"PUT", "/**"}).empty());
  }
}

// The address-space limit (ulimit -v, LimitAS=): below the floor the start is refused as a setting
// (status 2, which the unit does not restart) before Discord is contacted; under a limit too small
// for a payload near the 64 MiB cap the bot starts, says so, and drops such a payload for lack of
// memory, answering on; under 1 GiB nothing needs saying.
TEST_F(Lifecycle, TheAddressSpaceLimitRefusesTheStartOnlyBelowWhatTheBotRunsIn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory needs the address space unlimited";
#endif
  struct Case {
    std::uint64_t mib;
    bool starts;
    bool warns;
    bool drops;  // the GUILD_CREATE near the cap
  };
  const std::string limit = "the address-space limit (ulimit -v, LimitAS=) is ";
  for (const Case& c : {Case{256, false, false, false}, Case{384, true, true, true}, Case{512, true, true, true},
                        Case{1024, true, false, false}}) {
    SCOPED_TRACE(std::to_string(c.mib) + " MiB");
    options_.bot_wrapper = {"prlimit", "--as=" + std::to_string(c.mib << 20), "--"};
    env_.reset();  // its listeners first
    env_ = std::make_unique<sim::E2E>(options_);
    discord().AddGuild({.id = kGuild, .channels = {{kText, 0, "lobby"}, {kGeneral, 2, "General"}}});
    LaunchBot();
    if (!c.starts) {
      EXPECT_EQ(bot().WaitExitOrKill(10s).code, 2);
      EXPECT_EQ(bot().Stderr(), "Cannot start: " + limit + std::to_string(c.mib) + " MiB, below the 384 MiB the bot needs\n");
      EXPECT_TRUE(discord().Requests().empty());
      continue;
    }
    ASSERT_TRUE(bot().WaitForOutput("Bot is up!", 10s)) << bot().Stderr();
    EXPECT_EQ(bot().Stderr().find(limit) != std::string::npos, c.warns) << bot().Stderr();
    if (c.warns) {
      EXPECT_NE(bot().Stderr().find(limit + std::to_string(c.mib) +
                                    " MiB: a gateway payload of tens of MiB may be dropped for lack of memory (one near "
                                    "the 64 MiB cap needs 1024 MiB)"),
                std::string::npos)
          << bot().Stderr();
    }
    auto big = sim::MakeGuild("91000000000000000", 3, std::size_t{63} << 20);
    discord().AddGuild(big, true);
    EXPECT_EQ(Answer(Command("show-team", kAlice)).content, kNoCodesReply);
    EXPECT_EQ(bot().Stderr().find("not enough memory to read it") != std::string::npos, c.drops) << bot().Stderr();
    EXPECT_EQ(Interrupt().code, 0) << bot().Stderr();
  }
}

// Started with standard error (or all three standard descriptors) closed, the bot holds them with
// /dev/null: no socket or eventfd it opens takes their numbers and gets log lines written into it.
TEST_F(Lifecycle, StartedWithStandardDescriptorsClosedItRunsAndLogsIntoNothingElse) {
  struct Case {
    const char* name;
    const char* shell;  // closes what the case names, then runs the bot
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"2>&-", "exec \"$@\" 2>&-", {2}},
      {"<&- >&- 2>&-", "exec \"$@\" <&- >&- 2>&-", {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.bot_wrapper = {"sh", "-c", c.shell, "sh"};
    env_.reset();  // its listeners first
    env_ = std::make_unique<sim::E2E>(options_);
    discord().AddGuild({.id = kGuild, .channels = {{kText, 0, "lobby"}, {kGeneral, 2, "General"}}});
    StartBot();
    for (int fd : c.closed) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink("/proc/" + std::to_string(bot().pid()) + "/fd/" + std::to_string(fd), ec);
      EXPECT_EQ(target.string(), "/dev/null") << "fd " << fd << (ec ? ": " + ec.message() : "");
    }
    // It goes on: a resumed connection (which logs) and an answer.
    discord().CloseGateway(4000);
    ASSERT_TRUE(discord().WaitForResumes(1, 10s));
    EXPECT_EQ(Answer(Command("show-team", kAlice)).content, kNoCodesReply);
    EXPECT_EQ(Interrupt().code, 0);
  }
}

// A gateway whose Hello names a heartbeat interval of 1 ms, or of 2^63-1 ms: the bot keeps one
// connection, sends within Discord's 120 payloads a minute, and answers.
TEST_F(Lifecycle, AHostileHeartbeatIntervalLeavesTheBotConnectedAndWithinTheSendLimit) {
  struct Case {
    const char* name;
    std::int64_t interval_ms;
  };
  const Case cases[] = {
      {"1 ms", 1},
      {"2^63-1 ms", std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options_.discord.heartbeat_interval_ms = c.interval_ms;
    // Beating less often than such a gateway asks is the point: it must not drop the connection.
    options_.discord.close_on_late_heartbeat = false;
    env_.reset();  // its listeners first
    env_ = std::make_unique<sim::E2E>(options_);
    discord().AddGuild({.id = kGuild, .channels = {{kText, 0, "lobby"}, {kGeneral, 2, "General"}}});
    StartBot();
    ASSERT_TRUE(discord().WaitForSessions(1, 5s));
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(6s);  // a span to watch, not a wait for anything
    EXPECT_EQ(Answer(Command("show-team", kAlice)).content, kNoCodesReply);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    std::size_t sent = 0;
    for (const auto& f : discord().ClientFrames()) sent += f.time >= from;
    EXPECT_LE(sent, static_cast<std::size_t>(seconds * 120 / 60) + 2) << "payloads sent in " << seconds << " s";
    EXPECT_EQ(discord().Connections().size(), 1u) << bot().Stderr();
    // Each connection's Hello starts its heartbeats afresh, its first one at a random part of the
    // interval: a few more connections, none of them given up by the bot itself.
    constexpr std::size_t kMore = 5;
    for (std::size_t i = 1; i <= kMore; ++i) {
      discord().CloseGateway(4000);
      ASSERT_TRUE(discord().WaitForResumes(i, 10s)) << bot().Stderr();
      std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(Answer(Command("show-team", kAlice)).content, kNoCodesReply);
    EXPECT_EQ(discord().Connections().size(), 1 + kMore) << bot().Stderr();
    EXPECT_EQ(bot().Stderr().find("no heartbeat ACK"), std::string::npos) << bot().Stderr();
    EXPECT_EQ(Interrupt().code, 0);
  }
}

// A payload of the session too large to read (here over 1 GiB inflated) ends the connection; a
// resume would replay it, to be given up again, and with it every event behind it. The bot starts a
// new session instead, and answers what comes after.
TEST_F(Lifecycle, APayloadGivenUpLeadsToANewSessionAndTheNextCommandIsAnswered) {
  StartBot();
  ASSERT_TRUE(discord().WaitForSessions(1, 5s));
  discord().SendInflateBomb((std::size_t{1} << 30) + (std::size_t{16} << 20));
  ASSERT_TRUE(bot().WaitForOutput("gave up a payload of over 1024 MiB inflated; identifying anew", 30s)) << bot().Stderr();
  ASSERT_TRUE(discord().WaitForIdentifies(2, 20s)) << bot().Stderr();
  ASSERT_TRUE(bot().WaitForOutput("Bot is up!", 10s, 2)) << bot().Stderr();
  EXPECT_TRUE(discord().Resumes().empty()) << bot().Stderr();
  EXPECT_EQ(Answer(Command("show-team", kAlice)).content, kNoCodesReply);
  EXPECT_EQ(Interrupt().code, 0);
}

TEST_F(Lifecycle, TerminationLeavesCommandsRegistered) {
  StartBot();
  bot().Signal(SIGTERM);
  auto status = bot().WaitExitOrKill(10s);
  EXPECT_EQ(status.signal, SIGTERM);
  EXPECT_TRUE(discord().Requests({"DELETE", "/**"}).empty());
  EXPECT_EQ(bot().Stderr().find("Gracefully shutting down"), std::string::npos);
}

TEST_F(Lifecycle, RegistrationRetriedAfterARateLimit) {
  discord().RateLimitRoute({"PUT", "/applications/**"}, {.retry_after_s = 0.2});
  StartBot();
  EXPECT_EQ(discord().Requests({"PUT", "/applications/**"}).size(), 2u);
  EXPECT_EQ(discord().Commands().size(), 2u);
  EXPECT_TRUE(bot().Running());
}

// Discord's refusal of the commands says the same on every start: the bot waits before its exit,
// offline, and an interrupt (a stop or restart of the unit) ends the wait. A fault on the way or a
// rate limit past its retries may pass: the exit comes at once, as before.
TEST_F(Lifecycle, FailedRegistrationIsFatal) {
  struct Case {
    int status;
    const char* body;
    const char* line;
    bool waits;
  };
  const Case cases[] = {
      {403, R"({"message": "Missing Access", "code": 50001})", "Cannot register commands: HTTP 403 Forbidden", true},
      {400, R"({"message": "Invalid Form Body", "code": 50035})", "Cannot register commands: HTTP 400 Bad Request",
       true},
      {503, R"({"message": "upstream connect error", "code": 0})",
       "Cannot register commands: HTTP 503 Service Unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    discord().FailRoute({"PUT", "/applications/**"}, c.status, c.body, -1);
    LaunchBot();
    if (c.waits) {
      ASSERT_TRUE(bot().WaitForOutput("so as not to spend Discord's daily session starts", 20s)) << bot().Stderr();
      // Offline meanwhile: the session ended with 1000.
      ASSERT_TRUE(discord().WaitUntil(
          [&] {
            auto sessions = discord().Sessions();
            return std::ranges::none_of(sessions, [](const sim::SessionInfo& x) { return x.valid; });
          },
          5s))
          << bot().Stderr();
      EXPECT_FALSE(bot().WaitExit(3s)) << bot().Stderr();
      SendInterrupt();
    }
    auto status = bot().WaitExitOrKill(30s);
    EXPECT_EQ(status.code, 1);
    EXPECT_NE(bot().Stderr().find(c.line), std::string::npos) << bot().Stderr();
    EXPECT_NE(bot().Stderr().find(std::string(c.body).substr(13, 10)), std::string::npos) << bot().Stderr();
    if (!c.waits) {
      EXPECT_EQ(bot().Stderr().find("session starts"), std::string::npos) << bot().Stderr();
    }
    discord().ClearFaults();
    std::this_thread::sleep_for(5500ms);  // the next identify outside this one's 5 s window
  }
}

// Under a refusal that lasts (a -guild the bot is not in), the bot restarted as the unit does it
// (RestartSec, here 1 s instead of 30) spends one session start of Discord's daily budget per
// wait before the exit, not one per RestartSec.
TEST_F(Lifecycle, LastingRefusalSparesTheSessionStartBudget) {
  discord().FailRoute({"PUT", "/applications/**"}, 403, R"({"message": "Missing Access", "code": 50001})", -1);
  const auto window_end = sim::Clock::now() + 25s;
  int starts = 0;
  for (;;) {
    LaunchBot();
    ++starts;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(window_end - sim::Clock::now());
    auto status = bot().WaitExit(std::max(left, std::chrono::milliseconds(1)));
    if (!status) break;  // still up at the window's end
    ASSERT_EQ(status->code, 1) << bot().Stderr();
    std::this_thread::sleep_for(1s);
    if (sim::Clock::now() >= window_end) break;
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(discord().Identifies().size(), 1u);
  EXPECT_THAT(discord().Violations(), ::testing::Not(::testing::Contains(::testing::HasSubstr("session starts"))));
  if (bot().Running()) {
    SendInterrupt();
    EXPECT_EQ(bot().WaitExitOrKill(10s).code, 1);
  }
}

TEST_F(Lifecycle, FailedRemovalIsFatalAndStopsThere) {
  StartBot();
  auto commands = discord().Commands();
  ASSERT_EQ(commands.size(), 2u);
  discord().FailRoute({"DELETE", "/applications/**"}, 404, R"({"message": "Unknown application command", "code": 10063})");
  auto status = Interrupt();
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(bot().Stderr().find("Cannot delete \"" + commands[0].name + "\" command: HTTP 404 Not Found"),
            std::string::npos)
      << bot().Stderr();
  // The first failure ends the shutdown: the second command is never tried.
  EXPECT_EQ(discord().Requests({"DELETE", "/applications/**"}).size(), 1u);
}

TEST_F(Lifecycle, RemovalRepeatedAfterALostAnswerCountsAsDone) {
  StartBot();
  // The first DELETE lands but its answer is lost; the repeat meets "unknown application command".
  discord().LoseAnswer({"DELETE", "/applications/**"}, 502, R"({"message": "Bad Gateway", "code": 0})");
  auto status = Interrupt();
  EXPECT_EQ(status.code, 0) << bot().Stderr();
  EXPECT_EQ(discord().Requests({"DELETE", "/applications/**"}).size(), 3u);
  EXPECT_TRUE(discord().Commands().empty());
}

TEST_F(Lifecycle, TokenRefusedWhileRunningExitsOne) {
  StartBot();
  discord().FailRoute({"POST", "/users/@me/channels"}, 401, R"({"message": "401: Unauthorized", "code": 0})");
  Command("link-steam", kAlice);
  auto status = bot().WaitExitOrKill(10s);
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(bot().Stderr().find("Discord refused the bot token"), std::string::npos) << bot().Stderr();
  EXPECT_EQ(discord().Commands().size(), 2u);  // a fatal end removes nothing
}

// The handlers run from Open on: a command answered while the registration's answer is still on its
// way may meet the refusal first, which Discord tells only once.
TEST_F(Lifecycle, ATokenRefusedBeforeTheRegistrationIsAnsweredStillExitsOne) {
  discord().DelayRoute({"PUT", "/applications/**"}, 1500ms);
  discord().FailRoute({"POST", "/users/@me/channels"}, 401, R"({"message": "401: Unauthorized", "code": 0})");
  LaunchBot();
  ASSERT_TRUE(discord().WaitUntil([&] { return !discord().Commands().empty(); }, 10s)) << bot().Stderr();
  Command("link-steam", kAlice);
  auto status = bot().WaitExitOrKill(15s);
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(bot().Stderr().find("Discord refused the bot token"), std::string::npos) << bot().Stderr();
}

TEST_F(Lifecycle, ServerGoingAwayIsResumed) {
  StartBot();
  ASSERT_TRUE(discord().WaitForSessions(1, 5s));
  discord().CloseGateway(1001);  // Discord's edge restarting
  ASSERT_TRUE(discord().WaitForResumes(1, 10s)) << bot().Stderr();
  EXPECT_TRUE(discord().Resumes()[0].accepted);
  EXPECT_EQ(discord().Identifies().size(), 1u);
  EXPECT_EQ(Answer(Command("show-team", kAlice)).content, kNoCodesReply);
}

// Discord's 3 s run from when it created the interaction. One that comes 1.6 s late in a resume's
// replay, with an answer that takes 2.5 s, has to be deferred well before 2 s after its arrival.
TEST_F(Lifecycle, AReplayedInteractionIsTimedFromItsCreation) {
  StartBot();
  backend().Delay({"POST", "/api/v1/users"}, 2500ms);
  discord().DelayResumes(1600ms);
  discord().CloseGateway(4000);  // resumable
  ASSERT_TRUE(discord().WaitForClientFrame(6, 1, 10s)) << bot().Stderr();
  auto command = Command("show-team", kAlice);  // waits in the session's log for the replay
  auto answer = FinalAnswer(command);
  EXPECT_EQ(answer.first.type, 5);
  EXPECT_EQ(answer.first.status, 204) << "the deferral came too late for Discord";
  EXPECT_EQ(answer.content, kNoCodesReply);
  ASSERT_EQ(discord().Resumes().size(), 1u);
  EXPECT_TRUE(discord().Resumes()[0].accepted);
  EXPECT_GE(discord().Resumes()[0].replayed, 1u);
}

TEST_F(Lifecycle, UnknownCommandsAndOtherTypesGetNoAnswer) {
  StartBot();
  auto unknown = Command("Show-Team", kAlice);
  auto leftover = Command("old-command", kAlice);
  auto button = discord().InjectInteraction({.type = 3,
                                             .name = "show-team",
                                             .guild_id = kGuild,
                                             .channel_id = kText,
                                             .user_id = kAlice,
                                             .data_json = R"({"custom_id":"show-team","component_type":2})"});
  ExpectNoAnswer(unknown);
  ExpectNoAnswer(leftover);
  ExpectNoAnswer(button);
  EXPECT_TRUE(bot().Running());
  // Still routing the real thing.
  EXPECT_EQ(Answer(Command("show-team", kAlice)).content, kNoCodesReply);
}

// The gateway's host name meets a name server that takes the query and never answers, with the
// system's resolver set to wait on it for minutes: the start ends at the gateway connection's 30 s
// deadline, not when the resolver gives up.
TEST_F(Lifecycle, AGatewayLookupThatNeverEndsFailsTheStartAtTheConnectionDeadline) {
  const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const std::string conf = env_->workdir().string() + "/resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";  // 150 s per lookup
  ASSERT_EQ(::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);  // this case's namespace only
  options_.discord.gateway_url = "wss://gateway-nowhere.discord.gg";
  env_.reset();  // its listeners first
  env_ = std::make_unique<sim::E2E>(options_);
  discord().AddGuild({.id = kGuild, .channels = {{kText, 0, "lobby"}, {kGeneral, 2, "General"}}});
  LaunchBot();
  auto status = bot().WaitExitOrKill(90s);
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(bot().Stderr().find("Cannot open the session: cannot connect to the gateway: Resolving "
                                "gateway-nowhere.discord.gg timed out"),
            std::string::npos)
      << bot().Stderr();
  ::umount("/etc/resolv.conf");
  ::close(dns);
}

TEST_F(Lifecycle, UnmendableGatewayCloseExitsOne) {
  StartBot();
  discord().CloseGateway(4004);
  auto status = bot().WaitExitOrKill(10s);
  EXPECT_EQ(status.code, 1);
  EXPECT_NE(bot().Stderr().find("Discord gateway closed the connection with 4004"), std::string::npos) << bot().Stderr();
  EXPECT_EQ(discord().Commands().size(), 2u);  // a fatal end removes nothing
}

TEST_F(Lifecycle, ReadyAgainAfterAFreshSessionLogsAgain) {
  StartBot();
  ASSERT_TRUE(bot().WaitForOutput("Bot is up!", 5s));
  discord().InvalidateSession(false);
  EXPECT_TRUE(bot().WaitForOutput("Bot is up!", 15s, 2)) << bot().Stderr();
  EXPECT_EQ(Interrupt().code, 0);
}

}  // namespace
}  // namespace e2e
