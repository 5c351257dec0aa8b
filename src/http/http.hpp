#pragma once
// The vocabulary of the HTTP layer: requests, answers, errors as values with secrets kept out, and
// the client's options. The client itself runs on the event loop (client.hpp).

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/error.hpp"

namespace fcb::http {

struct Header {
  std::string name{};
  std::string value{};
};

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};
  std::string body{};
  // Overrides the client's overall limit for this call when set.
  std::optional<std::chrono::milliseconds> timeout{};
  // Names the URL in error texts instead of `url` when set: callers whose URLs hold secrets pass a
  // redacted form here. Without it the whole URL appears in errors.
  std::string error_url{};
};

struct Response {
  long status = 0;
  std::string reason{};  // the status line's reason phrase, e.g. "Unauthorized"
  std::vector<Header> headers{};
  std::string body{};  // decompressed when the server sent gzip

  // The last header of that name, compared ignoring case; empty when absent.
  std::string_view header(std::string_view name) const;
};

struct ClientOptions {
  std::string user_agent{};
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds timeout{30'000};  // overall, per call
  std::chrono::seconds idle_timeout{90};      // idle pooled connections are closed after this
  long max_redirects = 0;                     // 0: redirects are not followed
  bool accept_gzip = false;
  std::string ca_file{};  // empty: the system trust store; verification is never turned off
  std::size_t max_response_bytes = 64u << 20;  // a larger (decompressed) body is an error
  // Connections per origin at the most, kept open for reuse; requests beyond wait, in order, for one
  // to be free. Over HTTP/1.1 every request in flight needs a connection of its own, and a burst that
  // opened one each would spend its time in TLS handshakes; an HTTP/2 connection carries as many
  // requests at once as its server allows.
  std::size_t max_connections_per_host = 64;
  // Over TLS, HTTP/2 is offered through ALPN: a server that takes it carries every request on one
  // connection. HTTP/1.1 otherwise, and always without TLS.
  bool http2 = true;
  // HTTP/2 liveness: a connection that has received nothing for `quiet_check` is sent a PING before it
  // carries a new stream, as is one whose stream timed out; a PING unanswered for `ping_timeout`
  // closes the connection, and the pool opens another. A lost NAT entry otherwise looks like a server
  // that never answers, until the kernel's TCP timeout minutes later.
  std::chrono::milliseconds quiet_check{10'000};
  std::chrono::milliseconds ping_timeout{3'000};
  // Calls do not wait on a PING for longer than a few of the connection's measured round trips, at
  // least `ping_patience`: past that they go on a new connection (the PING may still be answered, and
  // the connection kept). An interaction's 3 seconds are not spent on a dead path.
  std::chrono::milliseconds ping_patience{250};
  // A connection that has received nothing for this long is sent a PING in the background, so that a
  // middlebox keeps its state and a dead path is found before a call needs it; 0: never. Idle
  // connections still close after `idle_timeout`, so an idle one is sent a few at the most. Seldom:
  // each costs the process wake-ups, and a call after `quiet_check` checks the connection anyway.
  std::chrono::milliseconds keepalive{30'000};
  // A connection whose send window stays shut this long while a body waits takes no new streams.
  std::chrono::milliseconds window_stall{1'000};
  // Calls wait on a connection being opened for a few of the origin's measured opening times, at
  // least this long; past that, another is opened (within the cap).
  std::chrono::milliseconds dial_patience{1'000};
};

// Header names (and tokens such as "gzip") compare ignoring ASCII case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Whether `s` holds a byte below 0x20 or DEL (a tab aside, with `allow_tab`): what no header value
// holds but a tab, and no credential at all. CR or LF would start a new header.
bool HasControl(std::string_view s, bool allow_tab = false);

// Whether the request carries a body and its Content-Length: one it has, and always for POST, PUT
// and PATCH, which need one even when empty (a 411 otherwise); GET, HEAD and a bare DELETE none.
bool SendsBody(const Request& request);

// Percent-encodes every byte but letters, digits, '-', '_', '~' and those in `keep` (RFC 3986's
// unreserved characters are these four kinds and '.').
std::string PercentEncoded(std::string_view value, std::string_view keep = {});

// Percent-encodes everything but letters, digits, '-', '_' and '~', so that no outside value put in a
// URL path can add a segment, a dot segment (which servers fold away), a query or a fragment.
inline std::string PathSegment(std::string_view value) { return PercentEncoded(value); }

}  // namespace fcb::http
