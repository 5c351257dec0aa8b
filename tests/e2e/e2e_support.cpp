#include "e2e_support.hpp"

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

// True once the process catches SIGINT (its SigCgt mask in /proc), which the bot does only from the
// moment it waits for the interrupt: an earlier SIGINT would take the default action.
bool CatchesInterrupt(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGINT - 1)) & 1;
  }
  return false;
}

}  // namespace

void BotTest::SetUp() {
  // config.yaml as the README has it (0600): the bot would name a file others may read.
  ::umask(077);
  // A token of Discord's shape, so a leak into the output cannot hide among ordinary words.
  options_.discord.token = "MTAwMDAwMDAwMDAwMDAwMDAx.GsimTk.c2VjcmV0LXRva2VuLWZvci10ZXN0cw";
  env_ = std::make_unique<sim::E2E>(options_);
  discord().AddGuild({.id = kGuild,
                      .name = "CS:GO Squad",
                      .channels = {{kText, 0, "lobby"}, {kGeneral, 2, "General"}, {kMatch, 2, "Match"}}});
}

void BotTest::TearDown() {
  if (!env_) return;
  if (started_) {
    // Secrets never reach the log: neither the bot token nor any interaction token.
    std::string out = bot().Stderr() + bot().Stdout();
    EXPECT_EQ(out.find(discord().options().token), std::string::npos) << "the bot token is in the bot's output";
    for (const auto& t : interaction_tokens_)
      EXPECT_EQ(out.find(t), std::string::npos) << "an interaction token is in the bot's output";
    // Callbacks, @original edits and follow-ups are authorised by the interaction token in their path
    // alone: the bot token would count them toward the global limit.
    for (const auto& pattern : {sim::RouteMatch{"POST", "/interactions/**"}, sim::RouteMatch{"*", "/webhooks/**"}})
      for (const auto& r : discord().Requests(pattern))
        EXPECT_FALSE(r.header("Authorization")) << r.method << " " << r.path.substr(0, r.path.find('/', 1)) << "/… carried the bot token";
  }
  env_.reset();
}

void BotTest::StartBot(std::vector<std::string> args) {
  ASSERT_TRUE(env_->StartBot(std::move(args)));
  started_ = true;
  ASSERT_TRUE(discord().WaitForRequest({"PUT", "/applications/**"}, 10s)) << bot().Stderr();
  // The reply to the PUT is on its way; the bot is registered once the simulator holds the commands.
  ASSERT_TRUE(discord().WaitUntil([&] { return !discord().Commands().empty() || !discord().Commands(kGuild).empty(); }, 5s));
}

void BotTest::SendInterrupt() {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!CatchesInterrupt(bot().pid()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  bot().Signal(SIGINT);
}

sim::ExitStatus BotTest::Interrupt() {
  SendInterrupt();
  return bot().WaitExitOrKill(20s);  // the shutdown may wait up to 10 s for answers under way
}

sim::InjectedInteraction BotTest::Command(const std::string& name, const std::string& user, const std::string& guild,
                                          const std::string& channel) {
  auto i = discord().InjectInteraction(
      {.name = name, .guild_id = guild, .channel_id = guild.empty() ? std::string() : channel, .user_id = user});
  interaction_tokens_.push_back(i.token);
  return i;
}

sim::CallbackInfo BotTest::Answer(const sim::InjectedInteraction& i) {
  auto cb = discord().WaitForCallback(i.id, 3s);
  if (!cb) {
    ADD_FAILURE() << "no answer within 3 s; bot log:\n" << bot().Stderr();
    return {};
  }
  return *cb;
}

void BotTest::ExpectNoAnswer(const sim::InjectedInteraction& i) {
  EXPECT_FALSE(discord().WaitForCallback(i.id, 1500ms).has_value());
}

BotTest::Final BotTest::FinalAnswer(const sim::InjectedInteraction& i, std::chrono::milliseconds edit_within) {
  Final f{Answer(i), {}};
  if (f.first.type != 5) {
    f.content = f.first.content;
    return f;
  }
  // The token is in the path: match on it, never print it.
  auto edit = [&]() -> std::optional<sim::RestRequest> {
    for (const auto& r : discord().Requests({"PATCH", "/webhooks/*/*/messages/@original"}))
      if (r.status == 200 && r.path.find(i.token) != std::string::npos) return r;
    return std::nullopt;
  };
  if (!discord().WaitUntil([&] { return edit().has_value(); }, edit_within)) {
    ADD_FAILURE() << "deferred, but the original response was never edited; bot log:\n" << bot().Stderr();
    return f;
  }
  f.content = Json(edit()->body).value("content", "");
  return f;
}

nlohmann::json Json(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

std::vector<std::string> Lines(const std::string& log) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, stamp, ""));
  return lines;
}

}  // namespace e2e
