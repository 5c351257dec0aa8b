// HTTP/1.1: REST requests (a "100 Continue" when asked for) and the gateway's upgrade, which hands
// the connection to a WsSession.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "net.hpp"
#include "ws_session.hpp"

namespace sim::detail {
namespace {

namespace websocket = beast::websocket;

// Serves one connection as a loop: read a header, read the body, write the answer, then start
// again if the connection is kept alive. Each pending handler holds a shared_ptr to the session,
// so the session lives while an operation is outstanding and goes away once a handler returns
// without starting another. A WebSocket upgrade leaves the loop for good, since the stream itself
// moves to a WsSession.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Simulator::Impl& impl, std::uint64_t id)
      : stream_(std::move(stream)), impl_(impl), id_(id), timer_(stream_.get_executor()) {}

  void Run() { DoRead(); }
  auto executor() { return stream_.get_executor(); }

 private:
  void DoRead() {
    // A Beast parser takes a single message, so each request needs a new one; buf_ is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(64u << 20);
    // Set once per request, this deadline also covers the later body read and the write of the
    // answer, until the next DoRead renews it.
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
    // Held by shared_ptr because async_write only refers to the message, which must live until the
    // handler has run.
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, parser_->get().version());
    After(stream_.get_executor(), impl_.opt.rtt, [self = this->shared_from_this(), cont] {
      http::async_write(self->stream_, *cont, [self, cont](beast::error_code ec, std::size_t) {
        if (!ec) self->ReadBody();
      });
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
      // Bytes read past the upgrade request already belong to the WebSocket side and would be lost
      // with this buffer. After the move below, stream_ must not be used again.
      std::string leftover = beast::buffers_to_string(buf_.data());
      std::make_shared<WsSession<Stream>>(std::move(stream_), impl_, std::move(leftover))->Start(std::move(req));
      return;
    }
    Headers headers;
    for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    RestAnswer a = impl_.OnRest(id_, std::string(req.method_string()), std::string(req.target()), std::move(headers),
                                std::move(req.body()));
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status), req.version());
    res->set(http::field::server, "cloudflare");
    // insert, unlike set, keeps repeated fields, so two headers of the same name both go out.
    for (const auto& [k, v] : a.headers) res->insert(k, v);
    res->body() = std::move(a.body);
    res->keep_alive(req.keep_alive());
    // Derives Content-Length from the body, so it has to come after the body is in place.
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

}  // namespace

void StartHttp1Session(tcp::socket sock, Simulator::Impl& impl, std::uint64_t id, Ms delay) {
  auto session = std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)), impl, id);
  After(session->executor(), delay, [session] { session->Run(); });
}

}  // namespace sim::detail
