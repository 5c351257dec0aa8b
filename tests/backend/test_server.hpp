#pragma once
// A small HTTP/1.1 server on an ephemeral loopback port for the backend client's tests: one thread
// per connection, keep-alive, and a handler that decides each answer (or to never answer).

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fcb::backend::testing {

struct Received {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Every value of that header, compared ignoring case.
  std::vector<std::string> values(std::string_view name) const;
  // The first value, or empty.
  std::string header(std::string_view name) const;
};

struct Reply {
  std::string raw;     // the whole answer as it goes on the wire
  bool hang = false;   // never answer; hold the connection until the client or the server closes it
};

// A complete answer with Content-Length; extra header lines end in "\r\n".
Reply Answer(int status, std::string_view body, std::string_view extra_headers = "");
// gzip-encoded body, as a server with compression on would send it.
std::string Gzip(std::string_view data);

class TestServer {
 public:
  using Handler = std::function<Reply(const Received&)>;

  explicit TestServer(Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  int accepted() const { return accepted_.load(); }
  std::vector<Received> requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<Received> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A loopback port on which nothing listens (bound, then released).
int ClosedPort();

}  // namespace fcb::backend::testing
