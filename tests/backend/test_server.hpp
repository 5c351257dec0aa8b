#pragma once
// The backend client's test server: http/local_server.hpp's HTTP/1.1 server (a thread per connection,
// keep-alive), with every request it saw kept for the test and answers written as the backend's are.

#include <zlib.h>

#include <cctype>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../http/local_server.hpp"

namespace fcb::backend::testing {

struct Received : ::fcb::testing::RawRequest {
  // Every value of that header, its name compared ignoring case.
  std::vector<std::string> values(std::string_view name) const {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
      if (n == lower) out.push_back(v);
    return out;
  }
  // The first value, or empty.
  std::string header(std::string_view name) const {
    auto all = values(name);
    return all.empty() ? std::string() : all.front();
  }
};

struct Reply {
  std::string raw;     // the whole answer as it goes on the wire; empty: the connection closes unanswered
  bool hang = false;   // never answer; hold the connection until the client or the server closes it
};

// A complete answer with Content-Length; extra header lines end in "\r\n".
inline Reply Answer(int status, std::string_view body, std::string_view extra_headers = "") {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " Status " + std::to_string(status) + "\r\n";
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += extra_headers;
  raw += "\r\n";
  raw += body;
  return Reply{raw};
}

// gzip-encoded body, as a server with compression on would send it.
inline std::string Gzip(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

class TestServer {
 public:
  using Handler = std::function<Reply(const Received&)>;

  explicit TestServer(Handler handler)
      : handler_(std::move(handler)), server_([this](const ::fcb::testing::RawRequest& raw) { return Serve(raw); }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int accepted() const { return server_.connections(); }
  std::vector<Received> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::optional<std::string> Serve(const ::fcb::testing::RawRequest& raw) {
    Received req;
    static_cast<::fcb::testing::RawRequest&>(req) = raw;
    Reply reply = handler_(req);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(req));
    }
    if (reply.hang) return std::nullopt;
    return std::move(reply.raw);
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<Received> requests_;
  ::fcb::testing::LocalServer server_;  // last: its threads use the members above, and stop first
};

// A loopback port on which nothing listens (bound, then released).
inline int ClosedPort() {
  int port = 0;
  ::close(::fcb::testing::ListenOnLoopback(port));
  return port;
}

}  // namespace fcb::backend::testing
