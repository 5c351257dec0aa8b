// The listeners: one public port, plain or TLS; behind TLS, internal listeners for HTTP/1.1 and
// HTTP/2. The io_context's threads serve every connection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include <optional>
#include <thread>

#include "net.hpp"

namespace sim::detail {
namespace {

namespace ssl = net::ssl;

class SimNet : public NetServer {
 public:
  SimNet(Simulator::Impl& impl, const Options& o)
      : impl_(impl), acceptor_(ioc_), tls_acceptor_(ioc_), h2_acceptor_(ioc_), http2_(o.http2),
        connect_delay_(2 * o.rtt) {
    if (o.tls) {
      ssl_.emplace(ssl::context::tls_server);
      ConfigureTls(*ssl_, *o.tls, &http2_);
    }
    tcp::endpoint ep(net::ip::make_address(o.host), o.port);
    // With TLS the plain listener is internal, on an ephemeral port of the same address.
    Listen(acceptor_, ssl_ ? tcp::endpoint(ep.address(), 0) : ep);
    port_ = acceptor_.local_endpoint().port();
    DoAccept(acceptor_, &SimNet::StartSession);
    if (ssl_) {
      if (http2_) {
        Listen(h2_acceptor_, tcp::endpoint(ep.address(), 0));
        inner_h2_ = h2_acceptor_.local_endpoint();
        DoAccept(h2_acceptor_, &SimNet::StartH2);
      }
      Listen(tls_acceptor_, ep);
      inner_ = acceptor_.local_endpoint();
      port_ = tls_acceptor_.local_endpoint().port();
      DoAccept(tls_acceptor_, &SimNet::StartRelay);
    }
    for (int i = 0; i < std::max(1, o.threads); ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  ~SimNet() override {
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      tls_acceptor_.close(ec);
      h2_acceptor_.close(ec);
    });
    ioc_.stop();
    for (auto& t : threads_) t.join();
    // Links hold sockets of this io_context: drop them while it still exists.
    std::vector<std::shared_ptr<Link>> links;
    {
      std::lock_guard lk(impl_.mu);
      for (auto& [id, c] : impl_.conns) {
        if (c.link) links.push_back(std::move(c.link));
        c.info.open = false;
      }
    }
    links.clear();
  }

  std::uint16_t port() const override { return port_; }

 private:
  static void Listen(tcp::acceptor& a, const tcp::endpoint& ep) {
    a.open(ep.protocol());
    a.set_option(net::socket_base::reuse_address(true));
    a.bind(ep);
    a.listen(net::socket_base::max_listen_connections);
  }

  // Accepts on `a` until it is closed, handing each connection (without Nagle) to `start`.
  void DoAccept(tcp::acceptor& a, void (SimNet::*start)(tcp::socket)) {
    a.async_accept(net::make_strand(ioc_), [this, &a, start](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec == net::error::operation_aborted) return;
      } else {
        sock.set_option(tcp::no_delay(true), ec);
        (this->*start)(std::move(sock));
      }
      if (a.is_open()) DoAccept(a, start);
    });
  }

  // A far client's connection costs the TCP and the TLS handshake's round trips before its first
  // request; behind the TLS relay the inner connection is local and pays nothing.
  void StartSession(tcp::socket sock) {
    StartHttp1Session(std::move(sock), impl_, next_id_++, ssl_ ? Ms(0) : connect_delay_);
  }

  // Behind the relay only, like the HTTP/1.1 sessions there: the relay paid for the connection.
  void StartH2(tcp::socket sock) {
    StartH2Session(std::move(sock), impl_, next_id_++);
  }

  void StartRelay(tcp::socket sock) {
    StartTlsRelay(std::move(sock), *ssl_, inner_, inner_h2_, connect_delay_);
  }

  Simulator::Impl& impl_;
  std::optional<ssl::context> ssl_;  // outlives the io_context and the streams it still holds
  net::io_context ioc_;
  tcp::acceptor acceptor_;      // the sessions' listener: public, or internal behind the TLS relay
  tcp::acceptor tls_acceptor_;  // the public listener when TLS is on
  tcp::acceptor h2_acceptor_;   // internal, behind the TLS relay, for connections that chose "h2"
  tcp::endpoint inner_, inner_h2_;
  bool http2_;
  Ms connect_delay_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> next_id_{1};
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<NetServer> StartSimulatorNet(Simulator::Impl& impl, const Options& options) {
  return std::make_unique<SimNet>(impl, options);
}

}  // namespace sim::detail
