#pragma once
// config.yaml: the bot token (and a Steam key nothing reads yet), read once at start-up from the
// working directory.

#include <expected>
#include <string>
#include <string_view>

namespace fcb {

struct Config {
  std::string STEAM_KEY;      // YAML key "STEAM_KEY"
  std::string DISCORD_TOKEN;  // YAML key "DISCORD_TOKEN", without the "Bot " prefix
};

// The whole file: only the top-level key "config" is read.
struct YAMLFile {
  ::fcb::Config Config;  // YAML key "config"
};

// The file name, relative to the working directory on purpose: there is no other search path.
inline constexpr std::string_view kConfigPath = "./config.yaml";

// Reads and decodes ./config.yaml. The error is the operating system's message for a file that cannot
// be read, or every decoding error of the file, one per line, each with its line number.
std::expected<Config, std::string> ReadConfig();

// Decodes the text of a config.yaml. Keys match exactly; unknown keys are ignored at every level;
// missing or null values leave empty strings; scalars are taken as written (123 stays "123").
std::expected<Config, std::string> DecodeConfig(std::string_view yaml);

}  // namespace fcb
