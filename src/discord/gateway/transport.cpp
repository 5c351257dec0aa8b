/*
 * Carries one WebSocket connection over TLS: it dials, shakes hands, then passes messages and the
 * close through to Beast. Connect starts the Open coroutine on the connection's strand, and its
 * result reaches the caller as an error code, with a clearer text kept aside for ConnectFailure.
 * Dial and handshake share one deadline. Reads and writes need a completed Connect, while Abort
 * may come during it and is noticed once the dial returns.
 */
#include "discord/gateway/transport.hpp"

#include <charconv>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "http/connection.hpp"
#include "http/dial.hpp"

namespace fcb::discord::gateway {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// The WebSocket runs on the dialled connection's TLS stream, which the connection keeps.
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>&>;

// Each pending operation's handler holds a shared pointer to the transport, which keeps the
// streams alive until the handler has run, even if the owner lets go earlier.
class WsTransport final : public Transport, public std::enable_shared_from_this<WsTransport> {
 public:
  // A message above `max_message` makes the read fail instead of growing the buffer further.
  WsTransport(const Strand& strand, std::size_t max_message, net::ssl::context& tls)
      : connection_(std::make_shared<http::Connection>(strand, &tls, "gateway")), ws_(connection_->TlsStream()) {
    ws_.read_message_max(max_message);
  }

  void Connect(const GatewayAddress& address, std::chrono::milliseconds timeout, Endpoints kept, Done done) override {
    std::uint16_t port = 0;
    std::from_chars(address.port.data(), address.port.data() + address.port.size(), port);
    http::DialPlan plan{http::Url{true, address.host, port, address.target}, std::nullopt, nullptr,
                        Clock::now() + timeout, {}};
    // An empty list counts as nothing kept and leaves the plan as it was built.
    if (!kept.empty()) plan.endpoints = std::move(kept);
    // The coroutine takes address and plan by value, since it runs on after Connect has returned
    // and the caller's references may be gone.
    net::co_spawn(connection_->strand(), Open(address, std::move(plan)),
                  [self = shared_from_this(), done = std::move(done)](std::exception_ptr e, ErrorCode ec) {
                    // After an exception `ec` is a default code, which means success, so it must
                    // be replaced before `done` sees it.
                    if (e) {
                      self->failure_ = "could not open a connection";
                      ec = net::error::fault;
                    }
                    done(ec);
                  });
  }

  // The buffer belongs to the caller and must live until `done` runs. Beast allows one read at a
  // time.
  void Read(beast::flat_buffer& buffer, ReadDone done) override {
    ws_.async_read(buffer, [self = shared_from_this(), done = std::move(done)](ErrorCode ec, std::size_t n) {
      done(ec, n);
    });
  }

  // The text is not copied: it must stay alive and unchanged until `done` runs, and the next write
  // must wait for that.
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

  // The flag is a plain bool that Open reads on the strand, so Abort must run there too. It is
  // never cleared.
  void Abort() override {
    // A lookup under way cannot be cancelled from here: the dial ends at its deadline, or finds the
    // flag once it has connected and lets go.
    aborted_ = true;
    connection_->Close();
  }

  // Stays 0 until the peer's close frame has brought a code.
  int PeerCloseCode() const override { return ws_.reason().code; }

  std::string ConnectFailure(ErrorCode ec) override { return failure_.empty() ? ec.message() : failure_; }

  // Empty until a dial succeeds; filled even when the handshake then fails.
  const Endpoints& Addresses() const override { return endpoints_; }

 private:
  net::awaitable<ErrorCode> Open(GatewayAddress address, http::DialPlan plan) {
    // Saved first, because the plan is moved into Dial on the next line.
    const Clock::time_point deadline = plan.deadline;
    auto dialled = co_await http::Dial(connection_, std::move(plan));
    if (!dialled) {
      failure_ = dialled.error().message();
      co_return dialled.error().IsTimedOut() ? net::error::timed_out : net::error::not_connected;
    }
    endpoints_ = std::move(dialled->endpoints);
    if (aborted_) {
      connection_->Close();
      co_return net::error::operation_aborted;
    }
    // Rounded up, so 0.4 ms left counts as 1 ms and not as expired. With a 10 s timeout and a dial
    // of 3.2 s, the handshake gets 6800 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      failure_ = "WebSocket handshake timed out";
      co_return net::error::timed_out;
    }
    // Options must be set before the handshake starts, as it reads the timeout and the decorator.
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = left;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "friendcode-bot"); }));
    ErrorCode ec;
    // The error goes into `ec` instead of being thrown; a throw would reach Connect's handler and
    // lose the actual cause.
    co_await ws_.async_handshake(address.host_header, address.target, net::redirect_error(net::use_awaitable, ec));
    // Other errors leave the text empty, so ConnectFailure falls back to the code's own message.
    if (ec == beast::error::timeout) failure_ = "WebSocket handshake timed out";
    co_return ec;
  }

  // Must stay declared before the WebSocket, which refers to the TLS stream inside it: it is built
  // first and released last.
  std::shared_ptr<http::Connection> connection_;
  TlsWs ws_;
  Endpoints endpoints_;
  std::string failure_;  // why Connect failed, when it knows better than the error code
  bool aborted_ = false;
};

}  // namespace

// Shared ownership is required, since the methods call shared_from_this.
std::shared_ptr<Transport> MakeTransport(const Strand& strand, net::ssl::context& tls, std::size_t max_message) {
  return std::make_shared<WsTransport>(strand, max_message, tls);
}

}  // namespace fcb::discord::gateway
