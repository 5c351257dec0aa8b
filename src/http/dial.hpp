#pragma once
// Inside the HTTP client: opening a connection to an origin. The name's addresses, TCP, and over TLS
// the handshake with the chain and the host name verified, a kept session offered for resumption
// and ALPN's choice read. One coroutine, on the new connection's strand, ending at its deadline.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/connection.hpp"
#include "http/error.hpp"
#include "http/http.hpp"
#include "http/url.hpp"

namespace fcb::http {

// The client's TLS settings, shared by its connections: peers verified against the system store or
// `ca_file`, TLS 1.2 at the least, h2 then http/1.1 offered when `http2`, and session tickets handed
// to each connection's `on_ticket`.
class TlsContext {
 public:
  explicit TlsContext(const ClientOptions& options);
  boost::asio::ssl::context& context() { return context_; }
  // Empty unless the trusted certificates could not be read: then every TLS connection fails with it.
  const std::string& broken() const { return broken_; }

 private:
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_client};
  std::string broken_;
};

// How long a name's addresses from an earlier dial are used without a new lookup, as a resolver
// cache would keep them.
inline constexpr std::chrono::seconds kAddressesKept{60};

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// The addresses of the host last connected to, for kAddressesKept, so that a connection soon after
// skips the lookup; forgotten when a connection fails, whose next attempt then looks the name up.
class KeptAddresses {
 public:
  // Empty unless `host`'s addresses are kept and still fresh.
  Endpoints For(const std::string& host, Clock::time_point now) const {
    if (host != host_ || now - at_ >= kAddressesKept) return {};
    return endpoints_;
  }
  void Keep(std::string host, Endpoints endpoints, Clock::time_point now) {
    host_ = std::move(host);
    endpoints_ = std::move(endpoints);
    at_ = now;
  }
  void Forget() { endpoints_.clear(); }

 private:
  std::string host_;
  Endpoints endpoints_;
  Clock::time_point at_{};
};

struct DialPlan {
  Url url;
  std::optional<Endpoints> endpoints;  // kept from an earlier lookup
  std::shared_ptr<SSL_SESSION> resume;  // a session to offer, or none
  Clock::time_point deadline;
  std::string tls_broken;  // TlsContext::broken(), copied: the dial may outlive the client
};

struct Dialled {
  std::shared_ptr<Connection> connection;
  bool h2 = false;  // ALPN chose HTTP/2
  Endpoints endpoints;  // what the name resolved to, to keep
};

// `connection` is new, with `on_ticket` already set; the coroutine runs on its strand. Every error
// is NotSent (nothing of a request went) or TlsRefused; its text names no request.
boost::asio::awaitable<std::expected<Dialled, Error>> Dial(std::shared_ptr<Connection> connection, DialPlan plan);

}  // namespace fcb::http
