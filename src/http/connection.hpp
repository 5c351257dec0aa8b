#pragma once
// Inside the HTTP client: one connection to an origin, and how a failed exchange is told. Shared by
// the HTTP/1.1 calls and the HTTP/2 sessions.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace fcb::http {

// How a failure is worded and what it says of the request beyond its text.
struct Failure {
  std::string why;
  bool not_sent = false;  // surely never reached the server
  bool tls_refused = false;
  bool timed_out = false;
};

// One connection: plain or TLS, with the buffer of what was read past the last answer.
struct Connection {
  using Socket = boost::asio::ip::tcp::socket;

  Connection(boost::asio::io_context& io, boost::asio::ssl::context* tls_context, std::string origin_)
      : plain(io), origin(std::move(origin_)) {
    if (tls_context != nullptr) tls.emplace(io, *tls_context);
  }
  Socket& Lowest() { return tls ? tls->next_layer() : plain; }
  template <class F>
  void With(F&& f) {
    if (tls) f(*tls);
    else f(plain);
  }
  void Close() {
    boost::system::error_code ignored;
    Lowest().close(ignored);
  }

  Socket plain;  // unused under TLS
  std::optional<boost::asio::ssl::stream<Socket>> tls;
  boost::beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since{};
  // Straight from its handshake to its first request: the server cannot have closed it as idle, so a
  // failure there is not worth a second attempt.
  bool fresh = true;
  std::string origin;  // whose session tickets the server sends here
};

}  // namespace fcb::http
