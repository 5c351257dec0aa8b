/*
 * Looks up headers by name without regard to case, and matches requests against route patterns
 * segment by segment.
 */
#include "sim/common.hpp"

#include <strings.h>

namespace sim {

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

namespace {
// Empty segments are dropped, so "/a//b/" and "/a/b" compare equal.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') { ++i; continue; }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}
}  // namespace

bool Matches(const RouteMatch& match, std::string_view method, std::string_view path) {
  if (!match.method.empty() && match.method != "*" && match.method != method) return false;
  auto q = path.find('?');
  if (q != std::string_view::npos) path = path.substr(0, q);
  auto want = Segments(match.path);
  auto have = Segments(path);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "**") return true;
    if (i >= have.size()) return false;
    if (want[i] != "*" && want[i] != have[i]) return false;
  }
  return want.size() == have.size();
}

}  // namespace sim
