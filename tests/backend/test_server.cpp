/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which
 * collects bytes in a buffer, cuts out one request at a time, asks the handler for the reply,
 * records the request and sends the reply. Waits for input are short polls, so the loops notice
 * stop_ soon after the destructor sets it. The mutex guards the recorded requests but is not held
 * while the handler runs, so a handler must cope with calls from several connections at once.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace fcb::backend::testing {
namespace {

constexpr int kPollMs = 20;  // how quickly threads notice a stop

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into `addr`.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::vector<std::string> Received::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (EqualsIgnoreCase(n, name)) out.push_back(v);
  return out;
}

std::string Received::header(std::string_view name) const {
  auto all = values(name);
  return all.empty() ? std::string() : all.front();
}

Reply Answer(int status, std::string_view body, std::string_view extra_headers) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " Status " + std::to_string(status) + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += extra_headers;
  raw += "\r\n";
  raw += body;
  return Reply{raw};
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  // 15 is the largest window, and the added 16 asks zlib for a gzip header and trailer in place of
  // its own format.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // Room for the worst case, so that a single deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Checked after deflateEnd, so the stream's memory is freed before the throw.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
  // The socket must listen before the thread starts, since the thread polls it; url() is also
  // valid as soon as the constructor returns.
  listener_ = Listen(&port_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  // Set before any join, or the threads would not end. The listener is closed last, when nothing
  // polls it any more.
  stop_ = true;
  acceptor_.join();
  // The acceptor has stopped, so the list no longer grows.
  for (auto& t : connections_) t.join();
  ::close(listener_);
}

std::string TestServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<Received> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the connection is served, so a client that has its answer finds its
    // connection in accepted().
    ++accepted_;
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TestServer::Serve(int fd) {
  std::string in;
  // Reads more bytes; false once the peer closed, an error happened or the server stops.
  auto fill = [&] {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, kPollMs);
      if (r < 0) return false;
      if (r == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };

  for (;;) {
    std::size_t end;
    // One read may bring part of a head or more than one request, so bytes gather in `in` until
    // the blank line shows up.
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return (void)::close(fd);

    Received req;
    // A view into `in`: it must not be used once the body loop calls fill(), which may move the
    // buffer. What is kept is copied into `req` before that.
    std::string_view head(in.data(), end);
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target has 6 - 3 - 1 = 2 characters,
    // "/a".
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    while (line_end != std::string_view::npos) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      std::string_view h = head.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos : next - line_end - 2);
      const std::size_t colon = h.find(':');
      if (colon != std::string_view::npos)
        req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(Trim(h.substr(colon + 1))));
      line_end = next;
    }
    const std::string length = req.header("Content-Length");
    const std::size_t body_size = length.empty() ? 0 : std::stoul(length);
    while (in.size() < end + 4 + body_size)
      if (!fill()) return (void)::close(fd);
    req.body = in.substr(end + 4, body_size);
    // Removes just this request; bytes already read of the next one stay for the next round.
    in.erase(0, end + 4 + body_size);

    Reply reply = handler_(req);
    {
      // Recorded before the reply goes out, so a test that has its answer also finds the request.
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(req));
    }
    if (reply.hang) {
      // Throws away further input until the peer closes or the server stops.
      while (fill()) {
      }
      return (void)::close(fd);
    }
    std::string_view out = reply.raw;
    while (!out.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
      // an error return where SIGPIPE would end the test process.
      const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return (void)::close(fd);
      out.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

int ClosedPort() {
  int port = 0;
  ::close(Listen(&port));
  return port;
}

}  // namespace fcb::backend::testing
