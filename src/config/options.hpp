#pragma once
// The two command-line options. Accepted forms: -name value, -name=value, --name value,
// --name=value; a boolean takes only -name or -name=value; "--" ends the options.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace fcb::config {

struct Options {
  std::string GuildID;        // -guild: register in this guild only; empty registers globally
  bool RemoveCommands = true;  // -rmcmd: delete the registered commands at shutdown
};

// Either the options, or a request for help, or a one-line message naming the faulty option.
struct OptionsError {
  bool help = false;
  std::string message;
};

std::expected<Options, OptionsError> ParseOptions(std::span<const std::string_view> args);

// Lists both options with their defaults and usage texts.
std::string Usage(std::string_view program);

}  // namespace fcb::config
