#pragma once
// The simulator's network layer, shared by its parts: the listeners (net_server.cpp), the TLS front
// with ALPN (tls_front.cpp), HTTP/1.1 with the WebSocket upgrade (http1_session.cpp,
// ws_session.hpp) and HTTP/2 (h2_session.cpp). They move bytes; every protocol decision is made by
// Impl's On* calls.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <cstdint>
#include <memory>

#include "sim_impl.hpp"

namespace sim::detail {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Runs `fn` on `ex` after `delay` (at once for none) without holding a thread meanwhile.
template <class Executor, class Fn>
void After(const Executor& ex, Ms delay, Fn fn) {
  if (delay.count() <= 0) return fn();
  auto timer = std::make_shared<net::steady_timer>(ex, delay);
  timer->async_wait([timer, fn = std::move(fn)](boost::beast::error_code ec) mutable {
    if (!ec) fn();
  });
}

// An HTTP/1.1 connection (REST, or the gateway once upgraded), served after `delay`.
void StartHttp1Session(tcp::socket sock, Simulator::Impl& impl, std::uint64_t id, Ms delay);
// An HTTP/2 connection of the REST API (behind the TLS front only).
void StartH2Session(tcp::socket sock, Simulator::Impl& impl, std::uint64_t id);

// The server's certificate, and ALPN: "h2" when `*http2` and offered, else "http/1.1" when
// offered, else none. `http2` must outlive the context.
void ConfigureTls(net::ssl::context& ctx, const TlsFiles& files, const bool* http2);
// Terminates TLS on `sock` after `delay` and relays the plain bytes to `inner`, or to `inner_h2`
// when the client chose "h2".
void StartTlsRelay(tcp::socket sock, net::ssl::context& ctx, tcp::endpoint inner, tcp::endpoint inner_h2, Ms delay);

}  // namespace sim::detail
