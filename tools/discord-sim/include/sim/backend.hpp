#pragma once
// A sample account-link backend: GET /api/v1/token/{id} and POST /api/v1/users, in memory.
//
//   sim::Backend backend({.port = 0});
//   backend.AddUser("42", "ABCD-EFGH");
//   ... bot asks ...
//   auto reqs = backend.Requests();   // raw bytes of each request

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/common.hpp"

namespace sim {

struct BackendOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: ephemeral; 8383 in the namespace
  bool gzip = false;       // gzip answers when the request offers it
  int threads = 1;
};

struct BackendRequest {
  std::string method{};
  std::string target{};
  Headers headers{};
  std::string body{};
  std::string raw{};  // request line, headers and body exactly as received
  Clock::time_point time{};
  std::optional<std::string> header(std::string_view name) const { return FindHeader(headers, name); }
};

struct BackendUser {
  std::int64_t id = 0;  // 0: assigned
  std::string created_at{};  // empty: generated
  std::string discord_id{};
  std::string friend_code{};
};

class Backend {
 public:
  explicit Backend(BackendOptions options = {});
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://host:port"

  // Known users; POST /api/v1/users answers their records, in request order, skipping unknown IDs.
  void AddUser(BackendUser user);
  void AddUser(std::string discord_id, std::string friend_code);
  // GET /api/v1/token/{id} answers, by default, a JSON string with a token unique to the user.
  // Set an exact answer body for one user (or for all, with an empty id).
  void SetTokenAnswer(std::string_view discord_id, std::string body);
  // The token issued to the user so far (without quotes), if any.
  std::optional<std::string> TokenOf(std::string_view discord_id) const;

  // Overrides. times < 0: until cleared.
  void Override(RouteMatch match, int status, std::string body, int times = -1,
                std::string content_type = "text/plain; charset=utf-8");
  void Delay(RouteMatch match, Ms delay, int times = -1);
  void NeverAnswer(RouteMatch match, bool on = true);  // holds the connection open without answering
  void SetGzip(bool on);
  void ClearOverrides();
  // Down: the port refuses connections and every open one (held ones too) is dropped; up: the
  // same port listens again. Returns once the port is in its new state.
  void SetDown(bool down);

  std::vector<BackendRequest> Requests() const;
  bool WaitForRequests(std::size_t count, Ms timeout) const;
  void ClearRecords();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_{};
};

}  // namespace sim
