/*
 * Checks how YAML text becomes the STEAM_KEY and DISCORD_TOKEN strings, or a list of errors with
 * line numbers. DecodeConfig is tested on strings in memory; ReadConfig, which adds opening the
 * file, the remark on its mode and the path in front of errors, is tested on real files.
 * ReadConfig looks in the working directory, so its tests run in a fixture that moves the process
 * to a temporary directory and back. That directory and the CREDENTIALS_DIRECTORY variable belong
 * to the whole process, so these tests must not run side by side in one process.
 */
#include "config/config.hpp"

#include "hostile_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace {

using namespace std::string_literals;

// A row with an error is checked for that alone and its two strings are not looked at. A row
// without one has both strings compared in full.
struct Case {
  const char* name;
  // A std::string, so that the row with a NUL byte, written with the s suffix, keeps the text
  // after it.
  std::string yaml;
  // An empty string stands for a missing key as well as for a null or empty value: the decoded
  // config does not tell these apart.
  const char* steam_key;
  const char* token;
  const char* error;  // substring of the error; nullptr when the file is valid
};

// Plain scalars are kept as written, so 0123 and 1e3 stay text, while an unquoted null or ~ counts
// as no value unless a tag makes it text. Repeated keys are errors even in ignored parts, and an
// alias used as a key counts as the text it names. Later documents are not examined, so an error
// there does no harm. The depth limit is met from both sides: 999 lists pass it and fail on their
// kind, 1000 lists fail on depth.
const Case kCases[] = {
    {"alias bomb, never expanded", fcb::test::AliasBomb() + "config:\n  DISCORD_TOKEN: t\n  x: *a9\n", "", "t",
     nullptr},
    // The top-level mapping and 999 lists: 1000 levels.
    {"deepest nesting taken", "config: " + std::string(999, '[') + std::string(999, ']') + "\n", "", "",
     "line 1: a list where the mapping config is expected"},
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
    {"CRLF line breaks", "config:\r\n  DISCORD_TOKEN: \"a\"\r\n", "", "a", nullptr},
    {"quoted scalar over two indented lines", "config:\n  DISCORD_TOKEN: \"abc\n    def\"\n", "", "abc def", nullptr},
    {"quoted scalar over lines in a flow mapping", "config: {DISCORD_TOKEN: \"abc\ndef\"}\n", "", "abc def", nullptr},
    {"alias of a scalar", "config:\n  DISCORD_TOKEN: &t abc\n  STEAM_KEY: *t\n", "abc", "abc", nullptr},
    {"alias of the config mapping", "base: &b\n  DISCORD_TOKEN: t\nconfig: *b\n", "", "t", nullptr},
    {"merge key is an ordinary ignored key", "base: &b {DISCORD_TOKEN: t}\nconfig:\n  <<: *b\n", "", "", nullptr},
    {"anchor defined again", "a: &x {DISCORD_TOKEN: one}\nb: &x {DISCORD_TOKEN: two}\nconfig: *x\n", "", "two",
     nullptr},
    {"null key and non-scalar keys are not repeats", "~: 1\nnull: 2\n? [a]\n: 3\n? [a]\n: 4\n", "", "", nullptr},
    {"a tag with no value is null", "config: !!str\n", "", "", nullptr},
    {"a tag makes null text", "config:\n  DISCORD_TOKEN: !!str null\n  STEAM_KEY: ! ~\n", "~", "null", nullptr},
    {"error in a later document", "config:\n  DISCORD_TOKEN: one\n---\n[unclosed\n", "", "one", nullptr},
    {"duplicate token", "config:\n  DISCORD_TOKEN: first\n  DISCORD_TOKEN: second\n", "", "",
     "line 3: mapping key \"DISCORD_TOKEN\" already defined at line 2"},
    {"duplicate ignored key", "a: 1\na: 2\n", "", "", "line 2: mapping key \"a\" already defined at line 1"},
    {"duplicate through an alias", "&k a: 1\n*k : 2\n", "", "", "line 2: mapping key \"a\" already defined at line 1"},
    {"duplicate key in a list item", "l:\n  - a: 1\n    a: 2\n", "", "", "line 3: mapping key \"a\""},
    {"unclosed double quote", "config:\n  DISCORD_TOKEN: \"SECRET\n  STEAM_KEY: x\nother: 1\n", "", "",
     "line 2: a quoted scalar starts here and is never closed"},
    {"unclosed single quote", "config:\n  DISCORD_TOKEN: 'SECRET\n", "", "",
     "line 2: a quoted scalar starts here and is never closed"},
    {"unclosed quote closed by a later one", "config:\n  DISCORD_TOKEN: \"SECRET\n  STEAM_KEY: \"x\"\n", "", "",
     "line 2: a quoted scalar starts here and runs on into line 3"},
    {"unclosed quote before the next document", "config:\n  DISCORD_TOKEN: \"SECRET\n---\n", "", "",
     "line 2: a quoted scalar starts here and is not closed before the document marker at line 3"},
    {"tab indentation", "config:\n\tDISCORD_TOKEN: SECRET\n", "", "",
     "line 2: found a tab character where indentation is expected"},
    {"tab after spaces", "config:\n \tDISCORD_TOKEN: SECRET\n", "", "",
     "line 2: found a tab character where indentation is expected"},
    {"NUL byte", "config:\n  DISCORD_TOKEN: SEC\0RET\n"s, "", "", "line 2: a NUL byte"},
    {"control character", "# ok\nconfig:\n  DISCORD_TOKEN: SEC\x01RET\n", "", "", "line 3: a control character (0x01)"},
    {"not UTF-8", "config:\n  DISCORD_TOKEN: SECRET\n# caf\xe9\n", "", "", "line 3: not valid UTF-8"},
    {"unknown escape", "config:\n  DISCORD_TOKEN: \"SECRET\\q\"\n", "", "",
     "line 2: an unknown escape sequence in a double-quoted scalar"},
    {"alias before its anchor", "config:\n  DISCORD_TOKEN: *t\nt: &t x\n", "", "",
     "line 2: the alias *t names no anchor defined before it"},
    {"alias inside its own anchor", "a: &a [*a]\n", "", "", "line 1: the alias *a names no anchor defined before it"},
    {"nested too deep", "config: " + std::string(1000, '[') + std::string(1000, ']') + "\n", "", "",
     "line 1: nested deeper than 1000 mappings and lists"},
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
    auto got = fcb::config::DecodeConfig(c.yaml);
    if (c.error) {
      // Reading the error of a result that holds a value is not allowed, so this has to stop the
      // test. It stops the whole table, not just the row.
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
      // An error names where, never what the token says.
      EXPECT_EQ(got.error().find("SECRET"), std::string::npos) << got.error();
      // Several errors would be joined by line breaks, so this also shows that each bad row yields
      // exactly one error.
      EXPECT_EQ(got.error().find('\n'), std::string::npos) << got.error();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->STEAM_KEY, c.steam_key);
      EXPECT_EQ(got->DISCORD_TOKEN, c.token);
    }
  }
}

// Repeats are found when their mapping ends and kinds after the whole document: the list is still in
// the file's order.
TEST(DecodeConfig, EveryErrorOnItsOwnLineInLineOrder) {
  auto got = fcb::config::DecodeConfig(
      "config:\n"
      "  STEAM_KEY: [x]\n"
      "  DISCORD_TOKEN: {a: b}\n"
      "config: again\n"
      "other:\n"
      "  k: 1\n"
      "  k: 2\n");
  ASSERT_FALSE(got.has_value());
  // Comparing the whole text also fixes the separator: a line break between errors and none after
  // the last.
  EXPECT_EQ(got.error(),
            "line 2: a list where the string STEAM_KEY is expected\n"
            "line 3: a mapping where the string DISCORD_TOKEN is expected\n"
            "line 4: mapping key \"config\" already defined at line 1\n"
            "line 7: mapping key \"k\" already defined at line 6");
}

// Both limits are inclusive: 64 bytes pass and 65 fail. The size error carries no line number, as
// it concerns the text as a whole.
TEST(DecodeConfig, LimitsHoldAtTheirBounds) {
  const fcb::config::ConfigLimits small{.max_bytes = 64, .max_depth = 3};
  struct Bound {
    const char* name;
    std::string yaml;
    const char* error;  // nullptr: within the limits
  };
  const Bound bounds[] = {
      {"as long as allowed", fcb::test::CommentOf(64), nullptr},
      {"a byte too long", fcb::test::CommentOf(65), "the text is 65 bytes, more than the 64 a config.yaml may have"},
      {"as deep as allowed", "config: {x: [a]}\n", nullptr},
      {"a level too deep", "config:\n  x:\n    - [a]\n", "line 3: nested deeper than 3 mappings and lists"},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.name);
    auto got = fcb::config::DecodeConfig(b.yaml, small);
    if (b.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), b.error);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error();
    }
  }
}

// Runs the body in a fresh temporary working directory.
class ReadConfigIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the move, since afterwards the old directory could no longer be asked for.
    old_ = std::filesystem::current_path();
    // A writable array, because mkdtemp replaces the X characters in place and returns a pointer
    // to the same buffer.
    char tmpl[] = "/tmp/fcb-config-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leave first, then delete. A process left in a deleted directory would make current_path()
    // fail in the next SetUp.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  // Both paths are absolute, so they still name the same places after a test changes the working
  // directory.
  std::filesystem::path old_, dir_;
};

// A failed open is worded differently from the other errors: the operation and path come first,
// then the system's text for the error code.
TEST_F(ReadConfigIn, MissingFileGivesTheSystemMessage) {
  auto got = fcb::config::ReadConfig();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "open ./config.yaml: No such file or directory");
}

TEST_F(ReadConfigIn, ReadsTheWorkingDirectoryFileAndNamesItInErrors) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before ReadConfig opens it.
  std::ofstream("config.yaml") << "config:\n  DISCORD_TOKEN: from-cwd\n";
  auto got = fcb::config::ReadConfig();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->DISCORD_TOKEN, "from-cwd");

  // Opening the stream again truncates the file, so nothing of the first version remains.
  std::ofstream("config.yaml") << "config:\n  STEAM_KEY: [x]\n  DISCORD_TOKEN: [y]\n";
  got = fcb::config::ReadConfig();
  ASSERT_FALSE(got.has_value());
  // The path is put in front of each error line, not just the first.
  EXPECT_EQ(got.error(),
            "./config.yaml: line 2: a list where the string STEAM_KEY is expected\n"
            "./config.yaml: line 3: a list where the string DISCORD_TOKEN is expected");
}

// A config.yaml open to more than its owner is read all the same, with one line that says so; a
// systemd credential, whose mode systemd sets, is not remarked on.
TEST_F(ReadConfigIn, AFileOthersMayReadIsReadWithAWarning) {
  // Common ending of the warnings below; the rows differ in who has access and in the mode.
  const std::string advice = "; it holds the bot token: chmod 600 ./config.yaml";
  struct Case {
    std::filesystem::perms mode;
    // One warning names one kind of access. Others come before the group, so 0644 speaks of others
    // although the group may read too, and reading comes before writing, so 0666 says readable.
    // 0620 gives the group no read access and therefore says writable.
    std::string warning;
  } cases[] = {
      {std::filesystem::perms(0600), ""},
      {std::filesystem::perms(0400), ""},
      {std::filesystem::perms(0640), "./config.yaml is readable by its group (mode 0640)" + advice},
      {std::filesystem::perms(0644), "./config.yaml is readable by others (mode 0644)" + advice},
      {std::filesystem::perms(0604), "./config.yaml is readable by others (mode 0604)" + advice},
      {std::filesystem::perms(0666), "./config.yaml is readable by others (mode 0666)" + advice},
      {std::filesystem::perms(0620), "./config.yaml is writable by its group (mode 0620)" + advice},
  };
  std::ofstream("config.yaml") << "config:\n  DISCORD_TOKEN: from-cwd\n";
  ::unsetenv("CREDENTIALS_DIRECTORY");
  for (const auto& c : cases) {
    // Sets the exact mode, so the umask in force when the file was created has no effect. Each
    // mode in the table lets the owner read, which ReadConfig needs.
    std::filesystem::permissions("config.yaml", c.mode);
    // Starting from a non-empty text proves that ReadConfig clears the string when it has nothing
    // to remark, rather than leaving it alone.
    std::string warning = "unset";
    auto got = fcb::config::ReadConfig(&warning);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->DISCORD_TOKEN, "from-cwd");
    EXPECT_EQ(warning, c.warning);
  }

  // The service's credential: systemd made it, whatever its mode shows (an ACL's mask among it).
  std::filesystem::permissions("config.yaml", std::filesystem::perms(0440));
  ::setenv("CREDENTIALS_DIRECTORY", dir_.c_str(), 1);
  // The variable now names the working directory, so ./config.yaml is itself the file in the
  // credentials directory. Mode 0440 would otherwise draw a warning, as the last check of this
  // test shows.
  std::string warning = "unset";
  ASSERT_TRUE(fcb::config::ReadConfig(&warning).has_value());
  EXPECT_EQ(warning, "");
  // A credentials directory that holds some other file does not silence the warning.
  const auto elsewhere = dir_ / "elsewhere";
  // This directory gets a config.yaml of its own, so a matching file name is not enough to silence
  // the warning: it must be the same file.
  std::filesystem::create_directory(elsewhere);
  std::ofstream(elsewhere / "config.yaml") << "config:\n  DISCORD_TOKEN: other\n";
  ::setenv("CREDENTIALS_DIRECTORY", elsewhere.c_str(), 1);
  ASSERT_TRUE(fcb::config::ReadConfig(&warning).has_value());
  EXPECT_EQ(warning, "./config.yaml is readable by its group (mode 0440)" + advice);
  ::unsetenv("CREDENTIALS_DIRECTORY");
}

// The one config.yaml lies in bin while "bin/.." leads back to the parent, so a successful read
// would mean that some place other than the working directory was searched.
TEST_F(ReadConfigIn, FileBesideTheExecutableIsNotRead) {
  std::filesystem::create_directory("bin");
  std::ofstream("bin/config.yaml") << "config:\n  DISCORD_TOKEN: t\n";
  std::filesystem::current_path("bin/..");
  EXPECT_FALSE(fcb::config::ReadConfig().has_value());
}

// Whatever ./config.yaml is, the answer comes at once: a FIFO is not waited on, a device not read.
TEST_F(ReadConfigIn, HostileFilesAreDecidedAtOnce) {
  using fcb::test::Kind;
  // The default limit. The expected text in the last row spells out 1048577 and 1048576, so a
  // change of the default must be carried over there.
  const std::size_t cap = fcb::config::ConfigLimits{}.max_bytes;
  // Links are followed and the target is judged: a link to a regular file is read, and a link to a
  // directory gives the same error as the directory itself.
  struct Hostile {
    const char* name;
    Kind kind;
    std::string text;
    const char* error;  // the whole error; nullptr when the file is taken
  };
  const Hostile cases[] = {
      {"symlink to a file", Kind::SymlinkToText, "config:\n  DISCORD_TOKEN: t\n", nullptr},
      {"directory", Kind::Directory, {}, "./config.yaml: is a directory"},
      {"symlink to a directory", Kind::SymlinkToDirectory, {}, "./config.yaml: is a directory"},
      {"FIFO", Kind::Fifo, {}, "./config.yaml: is a FIFO (named pipe), not a regular file"},
      {"symlink to /dev/zero", Kind::SymlinkToDevZero, {}, "./config.yaml: is a character device, not a regular file"},
      {"alias bomb", Kind::Text, fcb::test::AliasBomb(), nullptr},
      {"unclosed quote", Kind::Text, "config:\n  DISCORD_TOKEN: \"SECRET\n  STEAM_KEY: x\n",
       "./config.yaml: line 2: a quoted scalar starts here and is never closed (the file ends first)"},
      {"as large as allowed", Kind::Text, fcb::test::CommentOf(cap), nullptr},
      {"as many keys as fit", Kind::Text, fcb::test::KeysOf(cap), nullptr},
      {"a byte over the cap", Kind::Text, fcb::test::CommentOf(cap + 1),
       "./config.yaml: is 1048577 bytes, more than the 1048576 (1 MiB) a config.yaml may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deletes a link, not what it points to. The targets that Make puts beside it therefore need
    // the two removals below, and the path must be free because creating a link or a FIFO fails
    // where something already exists.
    std::filesystem::remove_all("config.yaml");
    std::filesystem::remove_all("real-dir");
    std::filesystem::remove_all("real-file");
    fcb::test::Make(dir_ / "config.yaml", c.kind, c.text);

    // With launch::async the read has a thread of its own, so a blocked open() shows up as a
    // timeout. A deferred call would not start until get().
    auto pending = std::async(std::launch::async, [] { return fcb::config::ReadConfig(); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A reader blocked in open() on the FIFO is let go by a writer, so that the test ends.
      int fd = ::open("config.yaml", O_WRONLY | O_NONBLOCK);
      // The non-blocking open fails at once if nobody is reading the FIFO. If it succeeds, closing
      // it gives the reader end of file.
      if (fd >= 0) ::close(fd);
      // Records the failure without leaving the test, so get() below still collects the thread.
      ADD_FAILURE() << "no answer within 10 s";
    }
    auto got = pending.get();
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    } else {
      EXPECT_TRUE(got.has_value()) << got.error();
    }
  }
}

}  // namespace
