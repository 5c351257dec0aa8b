/*
 * Runs ParseOptions over argument lists and compares the guild ID and the removal flag, or the
 * refusal, with what each row expects. The first table covers the syntax of the options, the
 * second the values allowed for a guild ID, and a last test fixes the text of Usage. A request for
 * help comes back on the error side too, told apart from a bad command line by its help flag.
 */
#include "config/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The defaults describe a successful parse, so a short row such as {{}, "", true} is enough. In a
// row with an error or help set, guild and remove are not compared.
struct Case {
  std::vector<std::string_view> args;
  std::string guild;
  bool remove = true;
  const char* error = nullptr;  // the whole message
  bool help = false;
};

TEST(ParseOptions, Table) {
  // -guild takes the next word whatever it looks like, while -rmcmd takes a value after '=' alone,
  // so in "-rmcmd false" the second word is a stray argument. The hint to write -rmcmd=false
  // appears when the stray word follows -rmcmd and is a boolean: "maybe" gets none, nor does
  // "false" after "-guild 1". When an option is repeated, the last one counts.
  const Case cases[] = {
      {{}, "", true},
      {{"-guild", "123"}, "123", true},
      {{"-guild=123"}, "123", true},
      {{"--guild", "123"}, "123", true},
      {{"--guild=123"}, "123", true},
      {{"-guild="}, "", true},
      {{"-guild", "-rmcmd"}, "", true,  // a value word is taken as it stands, and is no guild ID
       "invalid guild ID \"-rmcmd\" for -guild: a guild ID is a number of up to 20 digits, below 2^64"},
      {{"-rmcmd"}, "", true},
      {{"-rmcmd=false"}, "", false},
      {{"--rmcmd=false"}, "", false},
      {{"-rmcmd=0"}, "", false},
      {{"-rmcmd=f"}, "", false},
      {{"-rmcmd=F"}, "", false},
      {{"-rmcmd=FALSE"}, "", false},
      {{"-rmcmd=False"}, "", false},
      {{"-rmcmd=false", "-rmcmd=1"}, "", true},
      {{"-rmcmd=t"}, "", true},
      {{"-rmcmd=TRUE"}, "", true},
      {{"-guild", "9", "-rmcmd=false", "--"}, "9", false},
      {{"--"}, "", true},
      {{"-rmcmd=no"}, "", true, "invalid boolean value \"no\" for -rmcmd"},
      {{"-rmcmd=fAlse"}, "", true, "invalid boolean value \"fAlse\" for -rmcmd"},
      {{"-guild"}, "", true, "option needs an argument: -guild"},
      {{"-x"}, "", true, "unknown option: -x"},
      {{"-Guild=1"}, "", true, "unknown option: -Guild"},
      {{"-rmcmd", "false"}, "", true, "unexpected argument: false (write -rmcmd=false)"},
      {{"--rmcmd", "0"}, "", true, "unexpected argument: 0 (write --rmcmd=0)"},
      {{"-rmcmd", "maybe"}, "", true, "unexpected argument: maybe"},
      {{"-guild", "1", "false"}, "", true, "unexpected argument: false"},
      {{"--verbose"}, "", true, "unknown option: --verbose"},
      {{"--verbose=1"}, "", true, "unknown option: --verbose"},
      {{"--guild"}, "", true, "option needs an argument: --guild"},
      {{"--rmcmd=no"}, "", true, "invalid boolean value \"no\" for --rmcmd"},
      {{"--", "extra"}, "", true, "unexpected argument: extra"},
      {{"---guild=1"}, "", true, "bad option syntax: ---guild=1"},
      {{"-h"}, "", true, nullptr, true},
      {{"-help"}, "", true, nullptr, true},
      {{"--help"}, "", true, nullptr, true},
  };
  for (const auto& c : cases) {
    std::string trace;
    // The rows have no names, so the arguments themselves identify a failing one.
    for (auto a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    auto got = fcb::config::ParseOptions(c.args);
    if (c.error || c.help) {
      ASSERT_FALSE(got.has_value());
      // A help row has no message to compare; this flag alone is checked.
      EXPECT_EQ(got.error().help, c.help);
      if (c.error) {
        EXPECT_EQ(got.error().message, c.error);
      }
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->GuildID, c.guild);
      EXPECT_EQ(got->RemoveCommands, c.remove);
    }
  }
}

// A guild ID goes into the registration's path: only a snowflake (decimal, 64 bits) is taken, and
// anything else is a bad command line, refused before Discord is contacted.
TEST(ParseOptions, GuildIdIsASnowflake) {
  // Both conditions in this text are needed: 99999999999999999999 has 20 digits but exceeds 2^64 -
  // 1, which is 18446744073709551615.
  const std::string why = ": a guild ID is a number of up to 20 digits, below 2^64";
  struct Row {
    std::vector<std::string_view> args;
    // Compared as text, so leading zeros are expected to survive.
    std::string guild;       // when taken
    // Empty means that the row is to be taken, which is why the rows with an empty guild ID count
    // as accepted.
    std::string refused{};  // the value as the message quotes it, when refused
  };
  const Row rows[] = {
      {{"-guild", "81384788765712384"}, "81384788765712384"},
      {{"-guild=1"}, "1"},
      {{"-guild", "18446744073709551615"}, "18446744073709551615"},  // 2^64 - 1, the largest
      {{"-guild", "00000000000000000001"}, "00000000000000000001"},   // 20 digits
      {{"-guild", ""}, ""},                                           // the global registration
      {{"-guild="}, ""},
      {{"-guild", "../1"}, "", "../1"},
      {{"-guild", "1/../2"}, "", "1/../2"},
      {{"-guild", "abc"}, "", "abc"},
      {{"-guild", "123456789012345678901"}, "", "123456789012345678901"},  // 21 digits
      {{"-guild", "18446744073709551616"}, "", "18446744073709551616"},    // 2^64
      {{"-guild", "99999999999999999999"}, "", "99999999999999999999"},
      {{"-guild", " 81384788765712384"}, "", " 81384788765712384"},
      {{"-guild", "81384788765712384 "}, "", "81384788765712384 "},
      {{"-guild", "81384788765712384\n"}, "", "81384788765712384\n"},
      {{"-guild=-1"}, "", "-1"},
      {{"-guild", "-1"}, "", "-1"},
      {{"-guild", "+1"}, "", "+1"},
      {{"-guild", "0x10"}, "", "0x10"},
      {{"-guild", "1e3"}, "", "1e3"},
  };
  for (const Row& r : rows) {
    std::string trace;
    // Brackets make blanks and line breaks at the ends of a value visible in the failure output.
    for (auto a : r.args) trace += "[" + std::string(a) + "] ";
    SCOPED_TRACE(trace);
    auto got = fcb::config::ParseOptions(r.args);
    if (r.refused.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->GuildID, r.guild);
    } else {
      ASSERT_FALSE(got.has_value()) << "taken as " << got->GuildID;
      EXPECT_FALSE(got.error().help);
      EXPECT_EQ(got.error().message, "invalid guild ID \"" + r.refused + "\" for -guild" + why);
    }
  }
}

// The program name is passed in by the caller. The whole text is compared, so the spaces, tabs and
// final line break count, and the default of true must agree with the first table, where no
// arguments give true.
TEST(Usage, ListsBothOptionsWithDefaultsAndTexts) {
  EXPECT_EQ(fcb::config::Usage("friendcode-bot"),
            "Usage of friendcode-bot:\n"
            "  -guild string\n"
            "    \tTest guild ID. If not passed - bot registers commands globally\n"
            "  -rmcmd\n"
            "    \tRemove all commands after shutdowning or not (default true)\n");
}

}  // namespace
