/*
 * Turns URL text into a Url holding a TLS flag, a lowercased host, a port and a request target,
 * and writes those back as the host, authority and origin strings. ParseUrl does the checking and
 * refuses what it can't read whole. ResolveLocation hands it a location that names a host, and
 * otherwise edits only the target in a copy of the base. WithoutUserInfo stands apart: it cuts raw
 * text and works on text that would not parse.
 */
#include "http/url.hpp"

#include <algorithm>
#include <charconv>

#include "http/http.hpp"

namespace fcb::http {
namespace {

bool Plain(std::string_view s) { return !HasControl(s) && s.find(' ') == std::string_view::npos; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Only `s` is lowered, so `prefix` must be given in lower case.
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (Lower(s[i]) != prefix[i]) return false;
  return true;
}

// Upper case fails here: callers lower the character first.
bool HostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

// An IPv6 address in brackets, as URLs and Host headers write it. Built a character at a time: GCC
// 12 warns (-Wrestrict, a false positive) on the literal-plus-string form at -O2.
std::string Url::HostText() const {
  // The host is stored without brackets, and ParseUrl lets a colon into it only from a bracketed
  // address, so a colon marks IPv6: "::1" becomes "[::1]".
  if (host.find(':') == std::string::npos) return host;
  std::string h;
  h.reserve(host.size() + 2);
  h.push_back('[');
  h.append(host);
  h.push_back(']');
  return h;
}

std::string Url::Authority() const {
  std::string h = HostText();
  if (port != (tls ? 443 : 80)) h.append(1, ':').append(std::to_string(port));
  return h;
}

std::string Url::Origin() const {
  std::string o = tls ? "https://" : "http://";
  o.append(HostText()).append(1, ':').append(std::to_string(port));
  return o;
}

std::optional<Url> ParseUrl(std::string_view text, Schemes schemes) {
  if (!Plain(text)) return std::nullopt;
  Url url;
  const std::string_view secure = schemes == Schemes::kHttp ? "https://" : "wss://";
  const std::string_view plain = schemes == Schemes::kHttp ? "http://" : "ws://";
  if (StartsWithIgnoreCase(text, secure)) {
    url.tls = true;
    text.remove_prefix(secure.size());
  } else if (StartsWithIgnoreCase(text, plain)) {
    text.remove_prefix(plain.size());
  } else {
    return std::nullopt;
  }
  std::size_t end = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : text.substr(end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8080" `close` is 4, the host "::1" and `after` ":8080"; "[]" leaves an empty
    // host, refused below.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'f') || c == ':' || c == '.';
        }))
      return std::nullopt;
  } else {
    // Split at the last colon: an IPv6 address without brackets keeps a colon in its host part and
    // is refused by HostChar.
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) { return HostChar(Lower(c)); }))
      return std::nullopt;
  }
  url.host.reserve(host.size());
  for (char c : host) url.host += Lower(c);

  url.port = url.tls ? 443 : 80;
  // A bare colon, as in "host:", keeps the default port.
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so "80x" is caught by the end check; the range is
    // checked before the value is narrowed to 16 bits.
    if (ec != std::errc{} || p != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(value);
  }

  // The fragment is not part of the target. "?q=1" becomes "/?q=1", and an empty rest "/".
  rest = rest.substr(0, rest.find('#'));
  if (!rest.starts_with('/')) url.target.push_back('/');
  url.target.append(rest);
  return url;
}

std::optional<Url> ResolveLocation(const Url& base, std::string_view location) {
  location = location.substr(0, location.find('#'));
  if (location.empty() || !Plain(location)) return std::nullopt;
  // Tested before the single slash below, which would take the host for a path.
  if (location.starts_with("//")) return ParseUrl((base.tls ? "https:" : "http:") + std::string(location));
  std::size_t scheme_end = location.find("://");
  if (scheme_end != std::string_view::npos && location.find_first_of("/?") > scheme_end) return ParseUrl(location);
  Url url = base;
  if (location.starts_with('/')) {
    url.target = std::string(location);
  } else if (location.starts_with('?')) {
    url.target = base.target.substr(0, base.target.find('?')) + std::string(location);
  } else {
    // The query goes first, since it may hold a slash: "c" against "/a/b?q=x/y" gives "/a/c".
    std::string path = base.target.substr(0, base.target.find('?'));
    url.target = path.substr(0, path.rfind('/') + 1) + std::string(location);
  }
  return url;
}

std::string WithoutUserInfo(std::string_view text) {
  const auto scheme = text.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const auto at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

}  // namespace fcb::http
