#pragma once
// What every test server shares: the request as a server saw it, the loopback listener, a thread per
// connection, the TLS context and the HTTP/1.1 head parser.
// The simulator (tools/discord-sim) serves on its own: it is a Discord for whole programs, on one
// event loop, where these give each connection a thread that a test's script may block.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fcb::testing {

struct RawRequest {
  std::string method;
  std::string target;
  std::string version;  // HTTP/1.1 only: as the request line wrote it
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next...

  std::string header(const std::string& lower_name) const {
    for (const auto& [n, v] : headers)
      if (n == lower_name) return v;
    return {};
  }
};

// An HTTP/1.1 request head (without its blank line), for the request arriving on `connection`.
inline RawRequest ParseHead(const std::string& head, int connection) {
  RawRequest req;
  req.connection = connection;
  const std::size_t line_end = std::min(head.find("\r\n"), head.size());
  const std::string first = head.substr(0, line_end);
  const std::size_t sp1 = first.find(' '), sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.target = sp1 == std::string::npos ? "" : first.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = sp2 == std::string::npos ? "" : first.substr(sp2 + 1);
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    const std::size_t e = std::min(head.find("\r\n", pos), head.size());
    const std::string line = head.substr(pos, e - pos);
    if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t v = line.find_first_not_of(' ', colon + 1);
      req.headers.emplace_back(name, v == std::string::npos ? "" : line.substr(v));
    }
    pos = e + 2;
  }
  return req;
}

// A server's TLS context with the test certificate; offering `h2` makes ALPN pick it, and refuses a
// client that does not offer it, as an HTTP/2-only server does. Without it, no ALPN answer at all.
inline SSL_CTX* ServerTlsContext(const std::string& cert_file, const std::string& key_file, bool h2 = false) {
  // OpenSSL writes to a socket the client may already have dropped (a refused handshake).
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("cannot load the test certificate");
  }
  if (h2)
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
          for (unsigned i = 0; i < inlen; i += 1u + in[i])
            if (in[i] == 2 && i + 3 <= inlen && std::memcmp(in + i + 1, "h2", 2) == 0) {
              *out = in + i + 1;
              *outlen = 2;
              return SSL_TLSEXT_ERR_OK;
            }
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        },
        nullptr);
  return ctx;
}

inline std::string HttpAnswer(int status, std::string reason, std::string body,
                              std::vector<std::string> extra_headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& h : extra_headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// A socket listening on 127.0.0.1, at a port the kernel chose; `configure` sets options before the bind.
inline int ListenOnLoopback(int& port, const std::function<void(int)>& configure = {}) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && configure) configure(fd);
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port = ntohs(addr.sin_port);
  return fd;
}

// Serves every connection a listener accepts on a thread of its own, so that a test's handler or
// script can block on one connection (hold it, await a release) while the others go on. Stop wakes
// each thread by shutting its socket down and joins them all before closing any descriptor, so no
// thread is left with a number the kernel has given to another socket.
class ConnectionThreads {
 public:
  using Serve = std::function<void(int fd, int number)>;  // number: 1 for the first connection accepted

  ConnectionThreads() = default;
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() { Stop(); }

  // Takes `listen_fd` over and accepts on it until Stop.
  void Start(int listen_fd, Serve serve) {
    listen_fd_ = listen_fd;
    serve_ = std::move(serve);
    acceptor_ = std::thread([this] {
      while (!stopping_) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        fds_.push_back(fd);
        workers_.emplace_back([this, fd, number = ++accepted_] { serve_(fd, number); });
      }
    });
  }
  // A server calls it first in its destructor: the threads use the server's state.
  void Stop() {
    if (!acceptor_.joinable()) return;
    stopping_ = true;
    StopAccepting();
    acceptor_.join();
    ShutdownConnections();
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  void StopAccepting() { ::shutdown(listen_fd_, SHUT_RDWR); }
  // Every connection ends at once; the descriptors stay open until Stop.
  void ShutdownConnections() {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  const std::atomic<bool>& stopping() const { return stopping_; }
  int accepted() const { return accepted_; }

 private:
  Serve serve_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace fcb::testing
