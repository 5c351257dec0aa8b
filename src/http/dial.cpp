#include "http/dial.hpp"

#include <openssl/x509v3.h>

#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "runtime/failure.hpp"
#include "runtime/tls.hpp"

namespace fcb::http {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Asio keeps its verification callback in the context's app data: the connection goes in a slot of
// our own.
int ConnectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

TlsContext::TlsContext(const ClientOptions& options) : broken_(runtime::SetUpTlsClient(context_, options.ca_file)) {
  SSL_CTX* ctx = context_.native_handle();
  // Tickets arrive after the handshake, while a call reads its answer: each goes to its connection's
  // pool, so that the next connection skips the chain's verification, as curl and browsers do.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  if (options.http2) {
    static constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
  }
  SSL_CTX_sess_set_new_cb(ctx, [](SSL* s, SSL_SESSION* session) -> int {
    auto* c = static_cast<Connection*>(SSL_get_ex_data(s, ConnectionIndex()));
    // A copy: OpenSSL marks the connection's own session unusable when the connection ends without a
    // close_notify, as kept connections do.
    if (c != nullptr && c->on_ticket)
      if (SSL_SESSION* copy = SSL_SESSION_dup(session)) c->on_ticket(copy);
    return 0;
  });
}

net::awaitable<std::expected<Dialled, Error>> Dial(std::shared_ptr<Connection> c, DialPlan plan) {
  const Url& url = plan.url;
  if (c->Tls() && !plan.tls_broken.empty()) co_return std::unexpected(Error::TlsRefused(plan.tls_broken));
  Dialled out{c, false, {}};
  error_code ec;
  auto address = net::ip::make_address(url.host, ec);
  const bool literal = !ec;
  if (literal) {
    out.endpoints = {tcp::endpoint(address, url.port)};
  } else if (plan.endpoints && !plan.endpoints->empty()) {
    out.endpoints = std::move(*plan.endpoints);
  } else {
    // The resolver has no deadline of its own, and cancelling it does not stop a getaddrinfo already
    // under way on Asio's resolver thread: the dial waits on a timer that the lookup's end cuts
    // short, and leaves a lookup still out at the deadline to finish alone.
    struct Lookup {
      explicit Lookup(const Strand& strand) : resolver(strand), wake(strand) {}
      tcp::resolver resolver;
      net::steady_timer wake;
      tcp::resolver::results_type results;
      error_code ec;
      bool done = false;
    };
    auto lookup = std::make_shared<Lookup>(c->strand());
    lookup->resolver.async_resolve(url.host, std::to_string(url.port),
                                   [lookup](error_code e, tcp::resolver::results_type results) {
                                     lookup->ec = e;
                                     lookup->results = std::move(results);
                                     lookup->done = true;
                                     lookup->wake.cancel();
                                   });
    lookup->wake.expires_at(plan.deadline);
    error_code waited;
    co_await lookup->wake.async_wait(net::redirect_error(net::use_awaitable, waited));
    if (!lookup->done) {
      lookup->resolver.cancel();
      co_return std::unexpected(Error::TimedOut("Resolving " + url.host + " timed out", false));
    }
    const auto& results = lookup->results;
    if (lookup->ec || results.empty()) co_return std::unexpected(Error::NotSent("Could not resolve host: " + url.host));
    for (const auto& r : results) out.endpoints.push_back(r.endpoint());
  }

  auto& lowest = c->Lowest();
  lowest.expires_at(plan.deadline);
  co_await lowest.async_connect(out.endpoints, net::redirect_error(net::use_awaitable, ec));
  if (ec == boost::beast::error::timeout) co_return std::unexpected(Error::TimedOut("Connection timed out", false));
  if (ec) {
    ec = runtime::ConnectCause(ec, out.endpoints.front());
    co_return std::unexpected(Error::NotSent("Failed to connect to " + url.Authority() + ": " + ec.message()));
  }
  lowest.socket().set_option(tcp::no_delay(true), ec);
  if (!c->Tls()) {
    lowest.expires_never();
    co_return out;
  }

  SSL* s = c->Ssl();
  SSL_set_ex_data(s, ConnectionIndex(), c.get());
  // The peer is verified whatever context the connection was made with (the gateway brings its own).
  SSL_set_verify(s, SSL_get_verify_mode(s) | SSL_VERIFY_PEER, nullptr);
  auto* param = SSL_get0_param(s);
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
  } else {
    SSL_set_tlsext_host_name(s, url.host.c_str());  // names only: SNI carries no addresses
    // The name must be in the certificate's subjectAltName: a CN alone has not been trusted since
    // RFC 6125, and browsers refuse it.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size());
  }
  if (plan.resume) {
    // A copy for this connection, for the reason on_ticket keeps copies: the kept one stays usable
    // however this connection ends.
    if (SSL_SESSION* copy = SSL_SESSION_dup(plan.resume.get())) {
      SSL_set_session(s, copy);
      SSL_SESSION_free(copy);
    }
  }
  co_await c->TlsStream().async_handshake(ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
  if (ec == boost::beast::error::timeout) co_return std::unexpected(Error::TimedOut("TLS handshake timed out", false));
  if (ec) {
    if (std::string refused = runtime::CertificateRefusal(s); !refused.empty()) co_return std::unexpected(Error::TlsRefused(refused));
    co_return std::unexpected(Error::NotSent("TLS handshake failed: " + ec.message()));
  }
  lowest.expires_never();
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(s, &protocol, &length);
  out.h2 = length == 2 && std::memcmp(protocol, "h2", 2) == 0;
  co_return out;
}

}  // namespace fcb::http
