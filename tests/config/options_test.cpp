/*
 * Checks the command-line parser through a table of argument lists, then the usage text word for
 * word. The table covers the two options, -guild with a text value and -rmcmd with a boolean, in
 * their one-dash and two-dash forms. A parse gives either the options or an error object, and a
 * request for help travels as such an error with its help flag set.
 */
#include "config/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Rows that fail leave guild and remove at values that are not compared.
struct Case {
  std::vector<std::string_view> args;
  std::string guild;
  bool remove = true;
  const char* error = nullptr;  // the whole message
  // A help row has no message to compare, so error stays null.
  bool help = false;
};

TEST(ParseOptions, Table) {
  // A boolean takes its value only after "=", so in "-rmcmd false" the second word is a stray
  // argument. The hint to write -rmcmd=false appears only if that word is a valid boolean and
  // follows -rmcmd: "maybe", or "false" after "-guild 1", gets none. A repeated option takes its
  // last value, and messages keep the dashes as typed, except that a value after "=" is dropped
  // for an unknown option.
  const Case cases[] = {
      {{}, "", true},
      {{"-guild", "123"}, "123", true},
      {{"-guild=123"}, "123", true},
      {{"--guild", "123"}, "123", true},
      {{"--guild=123"}, "123", true},
      {{"-guild="}, "", true},
      {{"-guild", "-rmcmd"}, "-rmcmd", true},  // a value word is taken as it stands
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
    // The rows have no names, so the joined arguments identify a failing one.
    for (auto a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    auto got = fcb::config::ParseOptions(c.args);
    if (c.error || c.help) {
      ASSERT_FALSE(got.has_value());
      // Compared for plain errors too: a bad option must not pass as a request for help.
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

TEST(Usage, ListsBothOptionsWithDefaultsAndTexts) {
  // The program name comes from the argument. Only -rmcmd shows a default, and each description
  // starts with four spaces and a tab.
  EXPECT_EQ(fcb::config::Usage("friendcode-bot"),
            "Usage of friendcode-bot:\n"
            "  -guild string\n"
            "    \tTest guild ID. If not passed - bot registers commands globally\n"
            "  -rmcmd\n"
            "    \tRemove all commands after shutdowning or not (default true)\n");
}

}  // namespace
