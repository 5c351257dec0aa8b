// HTTP/2 frames from a server: what Discord's front sends on a connection is outside input. The
// input is everything the server sends after its first SETTINGS; two requests are open on the
// connection. Each must end exactly once, with a status of three digits or an error, and the session
// must end when the server's side does, without hanging.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/h2.hpp"

namespace {

using fcb::http::H2Session;

struct NullOwner : fcb::http::H2Owner {
  void StreamLimit(const H2Session*, std::size_t) override {}
  void Checking(const H2Session*) override {}
  void Slow(const H2Session*) override {}
  void Alive(const H2Session*) override {}
  void Ended(const H2Session*) override {}
};

boost::asio::awaitable<void> Ask(std::shared_ptr<H2Session> session, fcb::http::H2Request request, int& ended) {
  auto o = co_await session->Exchange(std::move(request), std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ++ended;
  if (o.response && (o.response->status < 100 || o.response->status > 999 || o.response->body.size() > 4096)) std::abort();
  if (!o.response && o.why.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  boost::asio::io_context io;
  auto connection = std::make_shared<fcb::http::Connection>(boost::asio::make_strand(io), nullptr, "https://discord.com");
  connection->Lowest().socket().assign(boost::asio::ip::tcp::v4(), fds[0]);

  static constexpr char kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};  // an empty SETTINGS frame
  std::string from_server(kSettings, sizeof kSettings);
  from_server.append(reinterpret_cast<const char*>(data), size);
  for (std::size_t off = 0; off < from_server.size();) {
    ssize_t n = ::write(fds[1], from_server.data() + off, from_server.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  auto owner = std::make_shared<NullOwner>();
  auto session = H2Session::Start(std::move(connection), owner, {.max_body = 4096, .ping_timeout = std::chrono::seconds(5), .ping_patience = std::chrono::milliseconds(250), .keepalive = {}, .window_stall = std::chrono::seconds(1)});
  int ended[2] = {0, 0};
  boost::asio::co_spawn(io, Ask(session, {"GET", "discord.com", "/api/v9/gateway/bot", {{"authorization", "Bot x"}}, ""}, ended[0]),
                        boost::asio::detached);
  boost::asio::co_spawn(io, Ask(session, {"POST", "discord.com", "/api/v9/x", {{"content-type", "application/json"}}, "{}"}, ended[1]),
                        boost::asio::detached);
  session.reset();

  // What the client writes is read away, so that no write of its waits on a full socket.
  char sink[65536];
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!io.stopped()) {
    io.run_for(std::chrono::milliseconds(5));
    while (::recv(fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    if (std::chrono::steady_clock::now() > limit) std::abort();  // the session did not end
  }
  ::close(fds[1]);
  if (ended[0] != 1 || ended[1] != 1) std::abort();
  return 0;
}
