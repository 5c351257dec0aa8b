#pragma once
// The URLs the HTTP client accepts (http and https, no user info) and the resolution of a
// redirect's Location against the URL it answered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fcb::http {

struct Url {
  bool tls = false;
  std::string host{};  // lower-case; an IPv6 address without its brackets
  std::uint16_t port = 0;
  std::string target{};  // path and query, never empty, never a fragment

  // The host as a URL writes it: an IPv6 address in brackets.
  std::string HostText() const;
  // The Host header: the port only when it is not the scheme's own.
  std::string Authority() const;
  // "scheme://host:port": connections are shared between URLs of one origin only.
  std::string Origin() const;
  std::string Text() const { return Origin() + target; }
};

// Which schemes a URL may name: http and https, or (for the gateway's WebSocket) ws and wss, the
// second of each with TLS and port 443 by default.
enum class Schemes { kHttp, kWebSocket };

// Nothing for another scheme, user info, a bad port, an empty host, or a space or control character.
std::optional<Url> ParseUrl(std::string_view text, Schemes schemes = Schemes::kHttp);

// Where a redirect leads: an absolute URL, a scheme-relative one, an absolute path or a path relative
// to the base's directory. Nothing when the result is no URL ParseUrl accepts.
std::optional<Url> ResolveLocation(const Url& base, std::string_view location);

// The text with any user part ("user:password@") of its authority cut out, to name it in errors.
std::string WithoutUserInfo(std::string_view text);

}  // namespace fcb::http
