#pragma once
// Small shared pieces of the simulator's public API.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup; nullopt when absent.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

// Selects REST requests: method ("" or "*" for any) and a path pattern relative to the API root
// (e.g. "/interactions/*/*/callback"); "*" matches exactly one segment, a trailing "**" any rest.
struct RouteMatch {
  std::string method{};
  std::string path{};
};
bool Matches(const RouteMatch& match, std::string_view method, std::string_view path);

// A certificate chain and private key, both PEM files.
struct TlsFiles {
  std::string cert_file{};
  std::string key_file{};
};

}  // namespace sim
