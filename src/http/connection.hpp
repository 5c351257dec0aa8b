#pragma once
// Inside the HTTP client: one connection to an origin, plain or TLS, on the strand of the client it
// belongs to. Every operation on it runs there (dialling, an HTTP/1.1 exchange, an HTTP/2 session's
// loops), as do the client's calls and its pool: a deadline's cancel never races the operation it
// ends, and a call hands a connection on without a hop.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "runtime/strand.hpp"

namespace fcb::http {

using Clock = std::chrono::steady_clock;
using Strand = runtime::Strand;

// "250 ms", for error texts.
inline std::string Millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Runs `f` now when already on `strand`, else posts it there.
template <class F>
void OnStrand(const Strand& strand, F&& f) {
  if (strand.running_in_this_thread()) std::forward<F>(f)();
  else boost::asio::post(strand, std::forward<F>(f));
}

class Connection {
 public:
  Connection(Strand strand, boost::asio::ssl::context* tls_context, std::string origin)
      : strand_(std::move(strand)), plain_(strand_), origin_(std::move(origin)) {
    if (tls_context != nullptr) tls_.emplace(strand_, *tls_context);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Strand& strand() const { return strand_; }
  const std::string& origin() const { return origin_; }
  boost::beast::tcp_stream& Lowest() { return tls_ ? boost::beast::get_lowest_layer(*tls_) : plain_; }
  SSL* Ssl() { return tls_ ? tls_->native_handle() : nullptr; }
  boost::beast::ssl_stream<boost::beast::tcp_stream>& TlsStream() { return *tls_; }  // when Tls()
  bool Tls() const { return tls_.has_value(); }

  // Calls `f` with the stream that carries HTTP: the TLS one, or the plain socket.
  template <class F>
  decltype(auto) With(F&& f) {
    if (tls_) return f(*tls_);
    return f(plain_);
  }
  // On the strand: every pending operation ends with an error.
  void Close() {
    boost::system::error_code ignored;
    Lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    Lowest().close();
  }

  boost::beast::flat_buffer buffer;  // what was read past the last answer
  bool carried_answer = false;        // from the next request on, the server may have closed it as idle
  Clock::time_point idle_since{};
  // Where the server's session tickets go (to the pool, for the next connection's resumption).
  std::function<void(SSL_SESSION*)> on_ticket;

 private:
  Strand strand_;
  boost::beast::tcp_stream plain_;  // unused under TLS
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> tls_;
  std::string origin_;
};

}  // namespace fcb::http
