#include "discord/gateway/url.hpp"

#include <cctype>

namespace fcb::discord::gateway {
namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool HostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

bool PathChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("/-._~%!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

Error Bad(std::string_view why) { return Error{"invalid gateway URL: " + std::string(why)}; }

}  // namespace

Result<GatewayAddress> ParseGatewayUrl(std::string_view url) {
  GatewayAddress a;
  if (StartsWithNoCase(url, "ws://")) return std::unexpected(Bad("not a wss:// address"));
  if (!StartsWithNoCase(url, "wss://")) return std::unexpected(Bad("not a ws(s):// address"));
  url.remove_prefix(6);

  std::size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);

  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(Bad("unterminated IPv6 address"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(Bad("junk after the IPv6 address"));
      port = after.substr(1);
    }
    for (char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return std::unexpected(Bad("bad IPv6 address"));
  } else {
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : host)
      if (!HostChar(c)) return std::unexpected(Bad("bad character in the host name"));
  }
  if (host.empty()) return std::unexpected(Bad("no host"));
  if (port.empty() && authority.find(':') != std::string_view::npos && authority[0] != '[')
    return std::unexpected(Bad("empty port"));
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::unexpected(Bad("bad port"));
  if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535))
    return std::unexpected(Bad("bad port"));

  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (path.empty()) path = "/";
  for (char c : path)
    if (!PathChar(c)) return std::unexpected(Bad("bad character in the path"));

  a.host = std::string(host);
  const char* default_port = "443";
  a.port = port.empty() ? default_port : std::string(port);
  bool v6 = authority[0] == '[';
  a.host_header = v6 ? "[" + a.host + "]" : a.host;
  if (a.port != default_port) a.host_header += ":" + a.port;
  // Whatever query Discord's URL carried, the connection asks for exactly this.
  a.target = std::string(path) + "?v=9&encoding=json&compress=zlib-stream";
  return a;
}

}  // namespace fcb::discord::gateway
