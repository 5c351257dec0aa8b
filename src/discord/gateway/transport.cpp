/*
 * Carries a single gateway WebSocket through resolver, TCP, TLS and upgrade, each step started
 * from the completion of the one before and passing `done` along until a step fails or the last
 * one ends. The host, port and target are copied at the start because the later steps read them
 * after Connect has returned. Each pending operation except Abort's own calls holds a shared_ptr
 * to the object, so it outlives its owner's last reference until the handlers have run.
 */
#include "discord/gateway/transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "runtime/failure.hpp"

namespace fcb::discord::gateway {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

class WsTransport final : public Transport, public std::enable_shared_from_this<WsTransport> {
 public:
  // Resolver and stream share the strand, which is what keeps the handlers from running at the
  // same time. A message longer than `max_message` makes the read fail instead of growing the
  // buffer.
  WsTransport(const Strand& strand, std::size_t max_message, net::ssl::context& tls)
      : resolver_(strand), ws_(strand, tls) {
    ws_.read_message_max(max_message);
  }

  // `timeout` applies to each step anew, not to the sum: with 30 s, TCP, TLS and the WebSocket
  // handshake may each take up to 30 s.
  void Connect(const GatewayAddress& address, std::chrono::milliseconds timeout, Done done) override {
    address_ = address;
    timeout_ = timeout;
    auto self = shared_from_this();
    resolver_.async_resolve(address_.host, address_.port,
                            [self, done = std::move(done)](ErrorCode ec, tcp::resolver::results_type results) mutable {
                              if (ec) return done(ec);
                              self->OnResolved(results, std::move(done));
                            });
  }

  void Read(beast::flat_buffer& buffer, ReadDone done) override {
    ws_.async_read(buffer, [self = shared_from_this(), done = std::move(done)](ErrorCode ec, std::size_t n) {
      done(ec, n);
    });
  }

  void Write(const std::string& text, Done done) override {
    ws_.text(true);
    ws_.async_write(net::buffer(text), [self = shared_from_this(), done = std::move(done)](ErrorCode ec, std::size_t) {
      done(ec);
    });
  }

  void Close(int code, Done done) override {
    ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                    [self = shared_from_this(), done = std::move(done)](ErrorCode ec) { done(ec); });
  }

  // Works at any stage: cancelling the resolver covers a lookup still under way, when there is no
  // open socket yet. Errors are dropped because the socket may already be closed.
  void Abort() override {
    ErrorCode ignored;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  int PeerCloseCode() const override { return ws_.reason().code; }

  std::string ConnectFailure(ErrorCode ec) override {
    if (tls_failed_) {
      // The verification result lives in the SSL object, so this must be asked while the stream
      // still exists; other TLS failures fall back to the error's text.
      if (std::string refused = runtime::CertificateRefusal(ws_.next_layer().native_handle()); !refused.empty())
        return refused;
      return "TLS handshake failed: " + ec.message();
    }
    return ec.message();
  }

 private:
  void OnResolved(const tcp::resolver::results_type& results, Done done) {
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp_layer.expires_after(timeout_);
    // Tries the resolved endpoints in turn under one deadline; the first is kept so that a failure
    // can be reported against a concrete address.
    tcp_layer.async_connect(results, [self = shared_from_this(), first = results.begin()->endpoint(),
                                      done = std::move(done)](ErrorCode ec, const tcp::endpoint&) mutable {
      if (ec) return done(runtime::ConnectCause(ec, first));
      self->OnConnected(std::move(done));
    });
  }

  void OnConnected(Done done) {
    SSL* ssl = ws_.next_layer().native_handle();
    ErrorCode ip_ec;
    net::ip::make_address(address_.host, ip_ec);
    bool configured;
    if (ip_ec) {
      // A name: SNI plus RFC 6125 host-name matching inside OpenSSL's chain verification.
      configured = SSL_set_tlsext_host_name(ssl, address_.host.c_str()) == 1 &&
                   SSL_set1_host(ssl, address_.host.c_str()) == 1;
    } else {
      configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address_.host.c_str()) == 1;
    }
    // Without its expected identity set, the handshake would accept a valid certificate issued for
    // another host, so the connection ends here.
    if (!configured) return done(net::error::invalid_argument);
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    beast::get_lowest_layer(ws_).expires_after(timeout_);
    ws_.next_layer().async_handshake(net::ssl::stream_base::client,
                                     [self = shared_from_this(), done = std::move(done)](ErrorCode ec) mutable {
                                       if (ec) {
                                         self->tls_failed_ = true;
                                         return done(ec);
                                       }
                                       self->Handshake(std::move(done));
                                     });
  }

  void Handshake(Done done) {
    // The WebSocket stream has its own timer; the TCP layer's deadline from the TLS step must be
    // lifted, or it would cut off the running session.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = timeout_;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "friendcode-bot"); }));
    ws_.async_handshake(address_.host_header, address_.target,
                        [self = shared_from_this(), done = std::move(done)](ErrorCode ec) { done(ec); });
  }

  tcp::resolver resolver_;
  TlsWs ws_;
  GatewayAddress address_;
  std::chrono::milliseconds timeout_{30000};
  bool tls_failed_ = false;  // the TLS handshake is what failed
};

}  // namespace

std::shared_ptr<Transport> MakeTransport(const Strand& strand, net::ssl::context& tls, std::size_t max_message) {
  return std::make_shared<WsTransport>(strand, max_message, tls);
}

}  // namespace fcb::discord::gateway
