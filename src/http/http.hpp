#pragma once
// The shared HTTP client on libcurl: a pool of reusable handles (keep-alive connections), time limits,
// and errors as values. Safe to use from many threads at once.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fcb::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Overrides the client's overall limit for this call when set.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
  long status = 0;
  std::string reason;  // the status line's reason phrase, e.g. "Unauthorized"
  std::vector<Header> headers;
  std::string body;  // decompressed when the server sent gzip

  // The last header of that name, compared ignoring case; empty when absent.
  std::string_view header(std::string_view name) const;
};

// A request that produced no HTTP answer: no connection, a broken answer, a time limit hit.
struct Error {
  std::string message;  // e.g. "GET http://127.0.0.1:8383/api/v1/token/1: Couldn't connect to server"
  bool timed_out = false;
};

struct ClientOptions {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds timeout{30'000};  // overall, per call
  std::chrono::seconds idle_timeout{90};      // idle pooled connections are closed after this
  long max_redirects = 0;                     // 0: redirects are not followed
  bool accept_gzip = false;
  std::string ca_file;  // empty: the system trust store; verification is never turned off
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::expected<Response, Error> Do(const Request& request);

 private:
  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace fcb::http
