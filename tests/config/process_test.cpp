// The binary stops with status 2 on a bad command line or config.yaml, before it does anything else.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "hostile_files.hpp"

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

// Each file ends the bot with status 2 and one line per problem, well within RunBot's time limit,
// whether it is no file at all, costs a naive reader minutes, or holds a mistake.
TEST_F(BotProcess, BadConfigExitsTwoWithItsLines) {
  using fcb::test::Kind;
  struct Bad {
    const char* name;
    Kind kind;
    std::string text;
    const char* out;
  };
  const Bad cases[] = {
      {"directory", Kind::Directory, {}, "./config.yaml: is a directory\n"},
      {"FIFO", Kind::Fifo, {}, "./config.yaml: is a FIFO (named pipe), not a regular file\n"},
      {"symlink to /dev/zero", Kind::SymlinkToDevZero, {},
       "./config.yaml: is a character device, not a regular file\n"},
      // The error after the bomb shows that the whole document was decoded.
      {"alias bomb", Kind::Text, fcb::test::AliasBomb() + "config: [x]\n",
       "./config.yaml: line 11: a list where the mapping config is expected\n"},
      {"unclosed quote", Kind::Text, "config:\n  DISCORD_TOKEN: \"SECRET\n  STEAM_KEY: x\nother: 1\n",
       "./config.yaml: line 2: a quoted scalar starts here and is never closed (the file ends first)\n"},
      {"tab indentation", Kind::Text, "config:\n\tDISCORD_TOKEN: SECRET\n",
       "./config.yaml: line 2: found a tab character where indentation is expected (column 1); indent with "
       "spaces\n"},
      {"over the cap", Kind::Text, fcb::test::CommentOf(fcb::config::ConfigLimits{}.max_bytes + 1),
       "./config.yaml: is 1048577 bytes, more than the 1048576 (1 MiB) a config.yaml may have\n"},
      {"several errors", Kind::Text,
       "a: 1\nconfig:\n  DISCORD_TOKEN: first\n  DISCORD_TOKEN: [second]\n  STEAM_KEY: {k: v}\na: 2\n",
       "./config.yaml: line 4: mapping key \"DISCORD_TOKEN\" already defined at line 3\n"
       "./config.yaml: line 5: a mapping where the string STEAM_KEY is expected\n"
       "./config.yaml: line 6: mapping key \"a\" already defined at line 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "config.yaml");
    std::filesystem::remove_all(dir_ / "real-dir");
    fcb::test::Make(dir_ / "config.yaml", c.kind, c.text);
    auto o = RunBot(dir_, "");
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, c.out);
  }
}

TEST_F(BotProcess, BadOptionsExitTwoBeforeReadingConfig) {
  // No config.yaml: had the file been read first, its error would show instead.
  for (const char* args : {"-nope", "-rmcmd=maybe", "-guild", "-guild ../1", "-guild abc", "-guild=-1"}) {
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
