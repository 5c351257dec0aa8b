// Where the bot token could leak from the running bot: a config.yaml others may read is named at
// start, an error body that echoes the token's header is logged without it, and a core dump of the
// process holding it is never written.

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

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
  EXPECT_EQ(Answer(Command("show-team", kAlice)).content, kNoCodesReply);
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
    // Discord's refusal: the exit waits (Lifecycle.FailedRegistrationIsFatal) until the interrupt.
    EXPECT_TRUE(bot().WaitForOutput("so as not to spend Discord's daily session starts", 20s)) << Shown(bot().Stderr(), token);
    SendInterrupt();
    EXPECT_EQ(bot().WaitExitOrKill(10s).code, 1);
    const std::string log = bot().Stderr();
    EXPECT_EQ(log.find(token.substr(0, 8)), std::string::npos) << Shown(log, token);
    EXPECT_NE(log.find(c.shown), std::string::npos) << Shown(log, token);
  }
}

// SIGQUIT's default action dumps core; the process that holds the token leaves none, even under
// `ulimit -c unlimited`.
TEST_F(LogText, SigquitLeavesNoCoreDump) {
  std::string pattern;
  std::getline(std::ifstream("/proc/sys/kernel/core_pattern"), pattern);
  std::string suid;
  std::getline(std::ifstream("/proc/sys/fs/suid_dumpable"), suid);
  if (pattern.empty() || pattern.find_first_of("|/%") != std::string::npos || suid != "0")
    GTEST_SKIP() << "the kernel's core_pattern (" << pattern << ") or fs.suid_dumpable (" << suid
                 << ") does not put a core file in the working directory";
  options_.bot_wrapper = {"prlimit", "--core=unlimited", "--"};
  env_.reset();  // its listeners first
  env_ = std::make_unique<sim::E2E>(options_);
  StartBot();
  bot().Signal(SIGQUIT);
  const auto status = bot().WaitExitOrKill(10s);
  EXPECT_EQ(status.signal, SIGQUIT);
  for (const auto& entry : std::filesystem::directory_iterator(env_->workdir()))
    EXPECT_NE(entry.path().filename().string().rfind(pattern, 0), 0u) << entry.path() << " was dumped";
}

}  // namespace
}  // namespace e2e
