// A standard error that stops taking data (a terminal on hold, a stalled journal stream) never holds
// up the bot: commands are still answered, and the lines lost meanwhile are told once it takes data
// again.

#include <regex>
#include <sstream>

#include "e2e_support.hpp"

namespace e2e {
namespace {

class StalledLog : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    backend().AddUser(kAlice, "AAAA-1111");
    discord().SetVoiceState(kGuild, {.user_id = kAlice, .channel_id = kGeneral});
  }
};

TEST_F(StalledLog, CommandsAreStillAnsweredAndTheLossIsToldAfterwards) {
  StartBot();
  ASSERT_TRUE(bot().WaitForOutput("Bot is up!", 10s)) << bot().Stderr();
  bot().PauseStderr(true);

  // More lines than the pipe and the bot's queue hold: one per malformed gateway message.
  for (int i = 0; i < 12000; ++i) discord().SendRaw({.payload = "{not json"});
  // Each failed token request logs a line on top.
  backend().Override({"GET", "/api/v1/token/**"}, 500, "", -1);
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(FinalAnswer(Command("link-steam", kAlice)).content, kLinkFailedReply) << "link-steam " << i;
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(FinalAnswer(Command("show-team", kAlice)).content, std::string("<@") + kAlice + ">: AAAA-1111\n")
        << "show-team " << i;

  bot().PauseStderr(false);
  ASSERT_TRUE(bot().WaitForOutput("log line(s) dropped while standard error was not writable", 20s))
      << bot().Stderr().substr(0, 2000);
  EXPECT_EQ(Interrupt().code, 0);

  // Whole lines only; the loss is told once, after the lines that got through, and counts at least
  // the token failures that came after the queue was full.
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\x00-\x1f\x7f]*$)");
  static const std::regex dropped(R"(^(\d+) log line\(s\) dropped while standard error was not writable$)");
  std::istringstream in(bot().Stderr());
  for (std::string line; std::getline(in, line);) ASSERT_TRUE(std::regex_match(line, stamped)) << line;
  auto lines = Lines(bot().Stderr());
  int notices = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, dropped)) continue;
    ++notices;
    EXPECT_GE(std::stoi(m[1]), 20) << lines[i];
    EXPECT_EQ(lines[i - 1].rfind("gateway shard 0: dropped a malformed message", 0), 0u) << lines[i - 1];
  }
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(lines.back(), "Gracefully shutting down");
}

}  // namespace
}  // namespace e2e
