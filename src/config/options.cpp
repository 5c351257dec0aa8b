#include "config/options.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace fcb::config {
namespace {

constexpr std::string_view kGuildUsage = "Test guild ID. If not passed - bot registers commands globally";
constexpr std::string_view kRmcmdUsage = "Remove all commands after shutdowning or not";

// The spellings strconv.ParseBool-style parsers accept, which operators already know.
std::optional<bool> ParseBool(std::string_view v) {
  // Matching is exact, so "tRUE" or "yes" yields nullopt rather than false.
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "false", "FALSE", "False"};
  for (auto y : yes)
    if (v == y) return true;
  for (auto n : no)
    if (v == n) return false;
  return std::nullopt;
}

std::unexpected<OptionsError> Fail(std::string message) {
  return std::unexpected(OptionsError{false, std::move(message)});
}

// A guild ID is a snowflake: an unsigned 64-bit number in decimal. Anything else would go into the
// registration's path as it stands ("../1"), or be refused by Discord only after a session start.
bool IsSnowflake(std::string_view v) {
  if (v.empty() || v.size() > 20) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  return true;
}

}  // namespace

std::expected<Options, OptionsError> ParseOptions(std::span<const std::string_view> args) {
  Options out;
  // A boolean given bare just before: "-rmcmd false" means "-rmcmd=false", which the hint says.
  std::string_view bare_boolean;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) return Fail("unexpected argument: " + std::string(args[i + 1]));
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      std::string message = "unexpected argument: " + std::string(arg);
      if (!bare_boolean.empty() && ParseBool(arg))
        message += " (write " + std::string(bare_boolean) + "=" + std::string(arg) + ")";
      return Fail(std::move(message));
    }
    bare_boolean = {};
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Fail("bad option syntax: " + std::string(arg));

    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    // Messages name the option with the dashes it was typed with.
    std::string typed = std::string(arg.substr(0, arg.size() - body.size())) + std::string(name);

    if (name == "h" || name == "help") return std::unexpected(OptionsError{true, {}});
    if (name == "guild") {
      if (!has_value) {
        if (i + 1 >= args.size()) return Fail("option needs an argument: " + typed);
        value = args[++i];
      }
      // Empty is the global registration, as if the option were not given.
      if (!value.empty() && !IsSnowflake(value))
        return Fail("invalid guild ID \"" + std::string(value) + "\" for " + typed +
                    ": a guild ID is a number of up to 20 digits, below 2^64");
      out.GuildID = std::string(value);
    } else if (name == "rmcmd") {
      if (!has_value) {
        out.RemoveCommands = true;
        bare_boolean = arg;
        continue;
      }
      auto b = ParseBool(value);
      if (!b) return Fail("invalid boolean value \"" + std::string(value) + "\" for " + typed);
      out.RemoveCommands = *b;
    } else {
      return Fail("unknown option: " + typed);
    }
  }
  return out;
}

std::string Usage(std::string_view program) {
  std::string u = "Usage of " + std::string(program) + ":\n";
  u += "  -guild string\n    \t" + std::string(kGuildUsage) + "\n";
  // The default here is plain text, so it must be changed together with Options::RemoveCommands.
  u += "  -rmcmd\n    \t" + std::string(kRmcmdUsage) + " (default true)\n";
  return u;
}

}  // namespace fcb::config
