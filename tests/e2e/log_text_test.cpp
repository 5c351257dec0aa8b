// What the bot's own start puts in its log about its secret: a config.yaml others may read is
// named, and an error body that echoes the token's header is logged without it.

#include <sys/stat.h>

#include <gmock/gmock.h>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using LogText = BotTest;

// The log with each run of the token's start, however long, shown as <token>, for a failure's
// message.
std::string Shown(std::string log, const std::string& token) {
  for (std::size_t at; (at = log.find(token.substr(0, 8))) != std::string::npos;) {
    std::size_t n = 0;
    while (n < token.size() && at + n < log.size() && log[at + n] == token[n]) ++n;
    log.replace(at, n, "<token>");
  }
  return log;
}

TEST_F(LogText, AConfigOthersMayReadIsNamedAndTheStartGoesOn) {
  ::umask(022);  // config.yaml comes out 0644, as an editor or `cp` would leave it
  StartBot();
  ASSERT_TRUE(bot().WaitForOutput("Bot is up!", 5s)) << bot().Stderr();
  const auto lines = Lines(bot().Stderr());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "./config.yaml is readable by others (mode 0644); it holds the bot token: chmod 600 ./config.yaml");
  EXPECT_EQ(Answer(Command("show-team", kAlice)).content, "No friend codes found");
  EXPECT_EQ(Interrupt().code, 0);
}

// Discord's answer (or a proxy's page) that echoes the request's headers, Authorization among them:
// the line says what failed, with "***" for the token, also where the body's cut falls inside it.
TEST_F(LogText, AnErrorBodyThatEchoesTheTokenIsLoggedWithoutIt) {
  const std::string token = discord().options().token;
  const std::string page_start = "<html><body><h1>400 Bad Request</h1><pre>PUT /api/v9/applications HTTP/1.1\n";
  const std::string header = "\nAuthorization: Bot ";
  const std::string before_token = page_start + std::string(170 - page_start.size() - header.size(), '.') + header;
  ASSERT_EQ(before_token.size(), 170u);  // the 200-byte cut of a text body falls inside the token
  struct Case {
    std::string body, shown;
  } cases[] = {
      {R"({"message": "Invalid Form Body", "code": 50035, "echo": {"Authorization": "Bot )" + token +
           R"(", "User-Agent": "x"}})",
       R"(Cannot register commands: HTTP 400 Bad Request, {"message": "Invalid Form Body", "code": 50035, "echo": {"Authorization": "Bot ***", "User-Agent": "x"}})"},
      {before_token + token + "\nUser-Agent: x\n</pre></body></html>",
       "Authorization: Bot ***... ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    discord().ClearFaults();
    discord().FailRoute({"PUT", "/applications/**"}, 400, c.body, -1);
    LaunchBot();
    EXPECT_EQ(bot().WaitExitOrKill(10s).code, 1);
    const std::string log = bot().Stderr();
    EXPECT_EQ(log.find(token.substr(0, 8)), std::string::npos) << Shown(log, token);
    EXPECT_NE(log.find(c.shown), std::string::npos) << Shown(log, token);
  }
}

}  // namespace
}  // namespace e2e
