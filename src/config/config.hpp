#pragma once
// config.yaml: the bot token (and a Steam key nothing reads yet), read once at start-up from the
// working directory.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace fcb::config {

// Config, YAMLFile, ReadConfig and the fields named as their YAML keys are the system's own names.
struct Config {
  std::string STEAM_KEY;      // YAML key "STEAM_KEY"
  std::string DISCORD_TOKEN;  // YAML key "DISCORD_TOKEN", without the "Bot " prefix
};

// The whole file: only the top-level key "config" is read.
struct YAMLFile {
  ::fcb::config::Config Config;  // YAML key "config"
};

// The file name, relative to the working directory on purpose: there is no other search path.
inline constexpr std::string_view kConfigPath = "./config.yaml";

// Bounds on what the decoder takes on. A real config.yaml is a few hundred bytes and three levels
// deep; the bounds only keep a hostile or mistaken file from costing time and memory.
struct ConfigLimits {
  std::size_t max_bytes = std::size_t{1} << 20;  // 1 MiB
  std::size_t max_depth = 1000;                  // nested mappings and lists
};

// Reads and decodes ./config.yaml, which must be a regular file (a symlink to one is followed) of at
// most ConfigLimits::max_bytes. Nothing else is opened or read, so a directory, a FIFO or a device
// is refused at once. The error is one line naming the file and the cause, or every decoding error
// of the file, one per line, each with its line number.
// `warning`, when given, is set to ModeWarning's line for the file that was read (empty when its
// mode is fine). A systemd credential ($CREDENTIALS_DIRECTORY/config.yaml) gets none: systemd sets
// its mode, and only the service may enter its directory.
std::expected<Config, std::string> ReadConfig(std::string* warning = nullptr);

// One line when a config.yaml of this mode is open to more than its owner, as ssh says of a key:
// "./config.yaml is readable by others (mode 0644); it holds the bot token: chmod 600 ./config.yaml".
// Empty for 0600, 0400 and the like.
std::string ModeWarning(std::string_view path, unsigned mode);

// Decodes the text of a config.yaml (the first document only). Keys match exactly; unknown keys are
// ignored at every level; missing or null values leave empty strings; scalars are taken as written
// (123 stays "123"). Aliases refer to their anchored node and are never expanded, so a document
// that aliases much costs no more than its own text. The error lists every problem in line order,
// one per line, each as "line N: ...", or the first syntax error alone.
std::expected<Config, std::string> DecodeConfig(std::string_view yaml, const ConfigLimits& limits = {});

}  // namespace fcb::config
