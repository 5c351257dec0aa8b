// Text helpers of the simulator's protocol logic.

#include "util.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

namespace sim::detail {

// v keeps its 0 when there is no leading digit or the number overflows. Parsing stops at the first
// other character, so "12ab" gives 12.
std::uint64_t ToU64(std::string_view s) {
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and valid, otherwise the % is copied as it stands. "%2F" gives 2
    // * 16 + 15 = 47, a slash; a plus sign isn't turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string QueryParam(std::string_view query, std::string_view key) {
  std::size_t i = 0;
  while (i <= query.size()) {
    auto j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    auto kv = query.substr(i, j - i);
    auto eq = kv.find('=');
    // Without '=' eq is npos and the whole piece is the key. The value is returned still
    // percent-encoded.
    if (kv.substr(0, eq) == key) return eq == std::string_view::npos ? std::string() : std::string(kv.substr(eq + 1));
    i = j + 1;
  }
  return {};
}

std::string QueryOf(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

// dump() adds the quotes and escapes, and throws when s isn't valid UTF-8.
std::string JsonQuote(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// Counts code points by skipping continuation bytes (10xxxxxx): a two-byte letter adds 1.
std::size_t Utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}


}  // namespace sim::detail
