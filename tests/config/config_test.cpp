#include "config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

struct Case {
  const char* name;
  const char* yaml;
  const char* steam_key;
  const char* token;
  const char* error;  // substring of the error; nullptr when the file is valid
};

const Case kCases[] = {
    {"both keys", "config:\n  STEAM_KEY: sk\n  DISCORD_TOKEN: abc.def\n", "sk", "abc.def", nullptr},
    {"token only", "config:\n  DISCORD_TOKEN: abc\n", "", "abc", nullptr},
    {"unknown keys anywhere", "x: 1\nconfig:\n  other: [1, 2]\n  DISCORD_TOKEN: t\n  nested: {a: b}\ny: {z: 1}\n", "",
     "t", nullptr},
    {"key spelled Config", "Config:\n  DISCORD_TOKEN: t\n", "", "", nullptr},
    {"lower-case token key", "config:\n  discord_token: t\n", "", "", nullptr},
    {"token at the top level", "DISCORD_TOKEN: t\nconfig:\n  STEAM_KEY: s\n", "s", "", nullptr},
    {"config with no value", "config:\n", "", "", nullptr},
    {"null values", "config:\n  STEAM_KEY: ~\n  DISCORD_TOKEN: null\n", "", "", nullptr},
    {"empty value", "config:\n  DISCORD_TOKEN:\n", "", "", nullptr},
    {"number stays as written", "config:\n  DISCORD_TOKEN: 0123\n  STEAM_KEY: 1e3\n", "1e3", "0123", nullptr},
    {"boolean stays as written", "config:\n  DISCORD_TOKEN: true\n", "", "true", nullptr},
    {"quoted null is text", "config:\n  DISCORD_TOKEN: \"null\"\n", "", "null", nullptr},
    {"double-quoted escapes", "config:\n  DISCORD_TOKEN: \"a\\tb\\u00e9\"\n", "", "a\tb\xc3\xa9", nullptr},
    {"single-quoted", "config:\n  DISCORD_TOKEN: 'it''s '\n", "", "it's ", nullptr},
    {"block scalar keeps its line break", "config:\n  DISCORD_TOKEN: |\n    abc\n", "", "abc\n", nullptr},
    {"no trimming", "config:\n  DISCORD_TOKEN: \" abc \"\n", "", " abc ", nullptr},
    {"only the first document", "config:\n  DISCORD_TOKEN: one\n---\nconfig:\n  DISCORD_TOKEN: two\n", "", "one",
     nullptr},
    {"empty file", "", "", "", nullptr},
    {"comments only", "# nothing here\n\n# still nothing\n", "", "", nullptr},
    {"duplicate token", "config:\n  DISCORD_TOKEN: first\n  DISCORD_TOKEN: second\n", "", "",
     "line 3: key \"DISCORD_TOKEN\" is already defined"},
    {"duplicate ignored key", "a: 1\na: 2\n", "", "", "line 2: key \"a\" is already defined"},
    {"mapping for a string", "config:\n  DISCORD_TOKEN:\n    a: b\n", "", "", "line 3: a mapping where the string"},
    {"list for a string", "config:\n  DISCORD_TOKEN: [a]\n", "", "", "line 2: a list where the string"},
    {"scalar for config", "config: abc\n", "", "", "line 1: a scalar where the mapping config"},
    {"list for config", "config:\n  - a\n", "", "", "line 2: a list where the mapping config"},
    {"bare scalar file", "hello\n", "", "", "line 1: a scalar where the mapping of the file"},
    {"syntax error", "config:\n  DISCORD_TOKEN: a\n   bad: : x\n", "", "", "line 3:"},
    {"unclosed flow", "config: {DISCORD_TOKEN: a\n", "", "", "line "},
};

TEST(DecodeConfig, Table) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = fcb::DecodeConfig(c.yaml);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->STEAM_KEY, c.steam_key);
      EXPECT_EQ(got->DISCORD_TOKEN, c.token);
    }
  }
}

TEST(DecodeConfig, EveryErrorOnItsOwnLine) {
  auto got = fcb::DecodeConfig("config:\n  STEAM_KEY: [x]\n  DISCORD_TOKEN: {a: b}\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "line 2: a list where the string STEAM_KEY is expected\n"
            "line 3: a mapping where the string DISCORD_TOKEN is expected");
}

// Runs the body in a fresh temporary working directory.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/fcb-config-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path old_, dir_;
};

TEST_F(InTempDir, MissingFileGivesTheSystemMessage) {
  auto got = fcb::ReadConfig();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "open ./config.yaml: No such file or directory");
}

TEST_F(InTempDir, ReadsTheWorkingDirectoryFileAndNamesItInErrors) {
  std::ofstream("config.yaml") << "config:\n  DISCORD_TOKEN: from-cwd\n";
  auto got = fcb::ReadConfig();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->DISCORD_TOKEN, "from-cwd");

  std::ofstream("config.yaml") << "config:\n  STEAM_KEY: [x]\n  DISCORD_TOKEN: [y]\n";
  got = fcb::ReadConfig();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(),
            "./config.yaml: line 2: a list where the string STEAM_KEY is expected\n"
            "./config.yaml: line 3: a list where the string DISCORD_TOKEN is expected");
}

TEST_F(InTempDir, FileBesideTheExecutableIsNotRead) {
  std::filesystem::create_directory("bin");
  std::ofstream("bin/config.yaml") << "config:\n  DISCORD_TOKEN: t\n";
  std::filesystem::current_path("bin/..");
  EXPECT_FALSE(fcb::ReadConfig().has_value());
}

}  // namespace
