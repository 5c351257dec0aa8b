// The simulator's network layer: one listener, TLS or plain TCP; an HTTP upgrade becomes a gateway
// WebSocket, anything else is a REST request. All protocol decisions are made in sim_logic.cpp.

#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <stdexcept>
#include <thread>

#include "net_util.hpp"
#include "sim_impl.hpp"

namespace sim::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

template <class Stream>
class WsSession : public Link, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, Simulator::Impl& impl) : ws_(std::move(stream)), impl_(impl) {}

  void Start(http::request<http::string_body> req) {
    req_ = std::move(req);
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "cloudflare"); }));
    ws_.read_message_max(64u << 20);
    ws_.auto_fragment(false);
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  // Frames wait in an inbox under a small lock; one strand task drains it, so a burst of dispatches
  // costs one wake-up instead of one per frame.
  void Send(std::shared_ptr<const std::string> payload, bool dispatch, bool binary, bool bypass) override {
    {
      std::lock_guard lk(inbox_mu_);
      inbox_.push_back({std::move(payload), {}, dispatch, binary, bypass});
      if (drain_scheduled_) return;
      drain_scheduled_ = true;
    }
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      self->TakeInbox();
      if (self->closed_) {
        self->queue_.clear();
        return;
      }
      if (!self->writing_) self->DoWrite();
    });
  }

  void Close(int code, std::string reason) override {
    net::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)] {
      if (self->closed_ || self->close_pending_) return;
      websocket::close_reason cr;
      cr.code = static_cast<std::uint16_t>(code);
      cr.reason = reason;
      self->close_pending_ = cr;
      if (!self->writing_) self->DoClose();
    });
  }

  void Abort() override {
    net::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (self->closed_) return;
      self->closed_ = true;
      self->aborted_by_us_ = true;
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    });
  }

 private:
  struct Out {
    std::shared_ptr<const std::string> payload;
    std::string compressed;
    bool dispatch, binary, bypass;
  };

  void OnAccept(beast::error_code ec) {
    if (ec) return;
    std::string target(req_.target());
    std::string host(req_[http::field::host]);
    auto q = target.find('?');
    std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
    if (("&" + query + "&").find("&compress=zlib-stream&") != std::string::npos) deflate_.emplace();
    id_ = impl_.OnGatewayOpen(this->shared_from_this(), target, host);
    DoRead();
  }

  void DoRead() {
    ws_.async_read(buf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      closed_ = true;
      std::optional<int> code;
      if (ec == websocket::error::closed && !we_closed_) code = ws_.reason().code;
      bool aborted = ec != websocket::error::closed && !we_closed_;
      impl_.OnGatewayClosed(id_, code, aborted || aborted_by_us_);
      return;
    }
    std::string text = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    impl_.OnGatewayMessage(id_, std::move(text));
    DoRead();
  }

  void TakeInbox() {
    std::lock_guard lk(inbox_mu_);
    drain_scheduled_ = false;
    for (auto& o : inbox_) queue_.push_back(std::move(o));
    inbox_.clear();
  }

  void DoWrite() {
    if (queue_.empty()) TakeInbox();
    if (queue_.empty()) {
      writing_ = false;
      if (close_pending_) DoClose();
      return;
    }
    writing_ = true;
    Out& o = queue_.front();
    const std::string* data = o.payload.get();
    bool binary = o.binary;
    if (deflate_ && !o.bypass) {
      o.compressed = deflate_->Run(*o.payload);
      data = &o.compressed;
      binary = true;
    }
    ws_.binary(binary);
    ws_.async_write(net::buffer(*data), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->closed_ = true;
        self->queue_.clear();
        self->writing_ = false;
        return;
      }
      if (self->queue_.front().dispatch) self->impl_.dispatches_sent.fetch_add(1, std::memory_order_relaxed);
      self->queue_.pop_front();
      self->DoWrite();
    });
  }

  void DoClose() {
    if (closed_) return;
    closed_ = true;
    we_closed_ = true;
    queue_.clear();
    ws_.async_close(*close_pending_, [self = this->shared_from_this()](beast::error_code) {});
  }

  websocket::stream<Stream> ws_;
  Simulator::Impl& impl_;
  http::request<http::string_body> req_;
  std::uint64_t id_ = 0;
  beast::flat_buffer buf_;
  std::deque<Out> queue_;
  std::mutex inbox_mu_;
  std::deque<Out> inbox_;
  bool drain_scheduled_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool we_closed_ = false;
  bool aborted_by_us_ = false;
  std::optional<websocket::close_reason> close_pending_;
  std::optional<Deflater> deflate_;
};

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Simulator::Impl& impl, std::uint64_t id)
      : stream_(std::move(stream)), impl_(impl), id_(id), timer_(stream_.get_executor()) {}

  void Run() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      DoRead();
    } else {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->DoRead();
      });
    }
  }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->body_limit(64u << 20);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::minutes(10));
    http::async_read_header(stream_, buf_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  // A client that sent "Expect: 100-continue" (libcurl does for bodies over 1 KiB) would otherwise wait
  // a second before sending the body.
  void OnHeader(beast::error_code ec) {
    if (ec) return;
    auto expect = parser_->get()[http::field::expect];
    if (!beast::iequals(expect, "100-continue")) return ReadBody();
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, parser_->get().version());
    http::async_write(stream_, *cont, [self = this->shared_from_this(), cont](beast::error_code ec, std::size_t) {
      if (!ec) self->ReadBody();
    });
  }

  void ReadBody() {
    http::async_read(stream_, buf_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) return;
    auto req = parser_->release();
    if (websocket::is_upgrade(req)) {
      std::make_shared<WsSession<Stream>>(std::move(stream_), impl_)->Start(std::move(req));
      return;
    }
    Headers headers;
    for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    RestAnswer a = impl_.OnRest(id_, std::string(req.method_string()), std::string(req.target()), std::move(headers),
                                std::move(req.body()));
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status), req.version());
    res->set(http::field::server, "cloudflare");
    for (const auto& [k, v] : a.headers) res->insert(k, v);
    res->body() = std::move(a.body);
    res->keep_alive(req.keep_alive());
    res->prepare_payload();
    if (a.delay.count() > 0) {
      timer_.expires_after(a.delay);
      timer_.async_wait([self = this->shared_from_this(), res](beast::error_code ec) {
        if (!ec) self->Write(res);
      });
    } else {
      Write(res);
    }
  }

  void Write(std::shared_ptr<http::response<http::string_body>> res) {
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (res->keep_alive()) self->DoRead();
      else {
        beast::error_code e;
        beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_send, e);
      }
    });
  }

  Stream stream_;
  Simulator::Impl& impl_;
  std::uint64_t id_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

class SimNet : public NetServer {
 public:
  SimNet(Simulator::Impl& impl, const Options& o) : impl_(impl), acceptor_(ioc_) {
    if (o.tls) {
      ssl_.emplace(ssl::context::tls_server);
      ssl_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      ssl_->use_certificate_chain_file(o.tls->cert_file);
      ssl_->use_private_key_file(o.tls->key_file, ssl::context::pem);
    }
    tcp::endpoint ep(net::ip::make_address(o.host), o.port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen(net::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    DoAccept();
    for (int i = 0; i < std::max(1, o.threads); ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  ~SimNet() override {
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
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
  void DoAccept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec == net::error::operation_aborted) return;
      } else {
        sock.set_option(tcp::no_delay(true), ec);
        std::uint64_t id = next_id_++;
        if (ssl_) {
          std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(
              beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *ssl_), impl_, id)
              ->Run();
        } else {
          std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)), impl_, id)->Run();
        }
      }
      if (acceptor_.is_open()) DoAccept();
    });
  }

  Simulator::Impl& impl_;
  std::optional<ssl::context> ssl_;  // outlives the io_context and the streams it still holds
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> next_id_{1};
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<NetServer> StartSimulatorNet(Simulator::Impl& impl, const Options& options) {
  return std::make_unique<SimNet>(impl, options);
}

}  // namespace sim::detail
