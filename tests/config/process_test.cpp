// The binary stops with status 2 on a bad command line or config.yaml, before it does anything else.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Outcome {
  int status = -1;
  std::string out;  // stdout and stderr together
};

// Runs the bot in dir with a hard time limit, so a bot that went on to connect cannot hang the test.
Outcome RunBot(const std::filesystem::path& dir, const std::string& args) {
  std::string cmd = "cd '" + dir.string() + "' && timeout -s KILL 10 " FCB_BOT_BINARY " " + args + " 2>&1";
  Outcome o;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) o.out.append(buf.data(), n);
  int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

class BotProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fcb-proc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(BotProcess, MissingConfigExitsTwoWithTheSystemMessage) {
  auto o = RunBot(dir_, "");
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "open ./config.yaml: No such file or directory\n");
}

TEST_F(BotProcess, BrokenConfigExitsTwoWithEveryError) {
  std::ofstream(dir_ / "config.yaml") << "config:\n  DISCORD_TOKEN: a\n  DISCORD_TOKEN: b\n";
  auto o = RunBot(dir_, "");
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "./config.yaml: line 3: key \"DISCORD_TOKEN\" is already defined in this mapping\n");
}

TEST_F(BotProcess, BadOptionsExitTwoBeforeReadingConfig) {
  // No config.yaml: had the file been read first, its error would show instead.
  for (const char* args : {"-nope", "-rmcmd=maybe", "-guild"}) {
    auto o = RunBot(dir_, args);
    EXPECT_EQ(o.status, 2) << args;
    EXPECT_NE(o.out.find("Usage of friendcode-bot:"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("config.yaml"), std::string::npos) << o.out;
  }
}

TEST_F(BotProcess, HelpPrintsUsageAndExitsZero) {
  auto o = RunBot(dir_, "-help");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("-rmcmd"), std::string::npos);
  EXPECT_NE(o.out.find("(default true)"), std::string::npos);
}

}  // namespace
