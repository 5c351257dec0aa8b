#include "config/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace fcb {
namespace {

// Line numbers are 1-based, as an editor shows them.
std::string At(const YAML::Node& node) { return "line " + std::to_string(node.Mark().line + 1); }

const char* KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Scalar: return "a scalar";
    default: return "a null value";
  }
}

class Decoder {
 public:
  std::vector<std::string> errors;

  // Reports a key given twice in any mapping of the document, whether or not the bot reads it.
  void CheckDuplicates(const YAML::Node& node) {
    if (node.IsMap()) {
      std::set<std::string> seen;
      for (const auto& pair : node) {
        if (pair.first.IsScalar() && !seen.insert(pair.first.Scalar()).second)
          errors.push_back(At(pair.first) + ": key \"" + pair.first.Scalar() +
                           "\" is already defined in this mapping");
        CheckDuplicates(pair.second);
      }
    } else if (node.IsSequence()) {
      for (const auto& item : node) CheckDuplicates(item);
    }
  }

  // Calls visit(key, value) for each pair whose key is one of the names the record reads. A value
  // of the wrong kind is an error; null means the record keeps its zero value.
  template <class Visit>
  void Mapping(const YAML::Node& node, std::string_view what, Visit&& visit) {
    if (node.IsNull() || !node.IsDefined()) return;
    if (!node.IsMap()) {
      errors.push_back(At(node) + ": " + KindName(node) + " where the mapping " + std::string(what) +
                       " is expected");
      return;
    }
    std::set<std::string> done;
    for (const auto& pair : node) {
      if (!pair.first.IsScalar()) continue;
      const std::string& key = pair.first.Scalar();
      // A repeated key was reported already; the first value stays.
      if (!done.insert(key).second) continue;
      visit(key, pair.second);
    }
  }

  void String(const YAML::Node& node, std::string_view key, std::string& out) {
    if (node.IsNull()) return;
    if (!node.IsScalar()) {
      errors.push_back(At(node) + ": " + KindName(node) + " where the string " + std::string(key) +
                       " is expected");
      return;
    }
    out = node.Scalar();
  }
};

}  // namespace

std::expected<Config, std::string> DecodeConfig(std::string_view yaml) {
  YAMLFile file;
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return std::unexpected("line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }

  Decoder d;
  d.CheckDuplicates(root);
  d.Mapping(root, "of the file", [&](const std::string& key, const YAML::Node& value) {
    if (key != "config") return;
    d.Mapping(value, "config", [&](const std::string& field, const YAML::Node& v) {
      if (field == "STEAM_KEY") d.String(v, field, file.Config.STEAM_KEY);
      else if (field == "DISCORD_TOKEN") d.String(v, field, file.Config.DISCORD_TOKEN);
    });
  });

  if (!d.errors.empty()) {
    std::string text;
    for (const auto& e : d.errors) {
      if (!text.empty()) text += '\n';
      text += e;
    }
    return std::unexpected(std::move(text));
  }
  return file.Config;
}

std::expected<Config, std::string> ReadConfig() {
  std::string path(kConfigPath);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("open " + path + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("read " + path + ": " + std::strerror(errno));
  auto config = DecodeConfig(text);
  if (!config) {
    // Name the file on every line, so each one stands on its own in the log.
    std::string named = path + ": ";
    for (char c : config.error()) {
      named += c;
      if (c == '\n') named += path + ": ";
    }
    return std::unexpected(std::move(named));
  }
  return config;
}

}  // namespace fcb
