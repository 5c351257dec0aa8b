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

#include <boost/asio/io_context.hpp>

#include "http/h2.hpp"

namespace {

struct NullOwner : fcb::http::H2Owner {
  void StreamEnded(const std::string&, const void*) override {}
  void SessionEnded(const std::string&, const void*) override {}
  void StreamLimit(const std::string&, const void*, std::size_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  boost::asio::io_context io;
  auto connection = std::make_unique<fcb::http::Connection>(io, nullptr, "https://discord.com");
  connection->plain.assign(boost::asio::ip::tcp::v4(), fds[0]);

  static constexpr char kSettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};  // an empty SETTINGS frame
  std::string from_server(kSettings, sizeof kSettings);
  from_server.append(reinterpret_cast<const char*>(data), size);
  for (std::size_t off = 0; off < from_server.size();) {
    ssize_t n = ::write(fds[1], from_server.data() + off, from_server.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  auto session = fcb::http::StartH2Session(io, std::move(connection), std::make_shared<NullOwner>(), 4096);
  int ended[2] = {0, 0};
  auto check = [](int& count) {
    return [&count](fcb::http::H2Outcome o) {
      ++count;
      if (o.response && (o.response->status < 100 || o.response->status > 999 || o.response->body.size() > 4096)) std::abort();
      if (!o.response && o.failure.why.empty()) std::abort();
    };
  };
  session->Submit(&ended[0], {"GET", "discord.com", "/api/v9/gateway/bot", {{"authorization", "Bot x"}}, ""}, check(ended[0]));
  session->Submit(&ended[1], {"POST", "discord.com", "/api/v9/x", {{"content-type", "application/json"}}, "{}"}, check(ended[1]));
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
