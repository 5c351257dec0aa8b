#pragma once
// The vocabulary of the HTTP layer: requests, answers, errors as values with secrets kept out, and
// the client's options. The client itself runs on the event loop (async.hpp).

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A request that produced no HTTP answer: no connection, a broken answer, a time limit hit.
struct Error {
  std::string message{};  // e.g. "GET http://127.0.0.1:8383/api/v1/token/1: Couldn't connect to server"
  bool timed_out = false;
  // True when the request surely never reached the server (no connection, TLS refused, refused locally),
  // so repeating it cannot make the server act twice.
  bool not_sent = false;
  // The server's certificate was refused: trying again will not help.
  bool tls_refused = false;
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
};

// Header names (and tokens such as "gzip") compare ignoring ASCII case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Percent-encodes everything but letters, digits, '-', '_' and '~', so that no outside value put in a
// URL path can add a segment, a dot segment (which servers fold away), a query or a fragment.
std::string PathSegment(std::string_view value);

}  // namespace fcb::http
