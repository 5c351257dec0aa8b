// The two backend calls over the shared HTTP layer.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "backend/backend.hpp"
#include "http/http.hpp"

namespace fcb::backend {
namespace {

http::ClientOptions Options(std::int64_t callLimitMs) {
  http::ClientOptions o;
  o.user_agent = FCB_USER_AGENT;
  o.connect_timeout = std::chrono::seconds(30);
  o.timeout = std::chrono::milliseconds(callLimitMs);
  o.idle_timeout = std::chrono::seconds(90);
  o.max_redirects = 10;
  o.accept_gzip = true;
  o.max_response_bytes = 1u << 20;  // thousands of records; more is a broken backend
  return o;
}

// The answer's body when it is a 2xx; otherwise the failure as text.
std::expected<std::string, Error> Call(http::Client& client, http::Request request) {
  auto response = client.Do(request);
  if (!response) return std::unexpected(Error{"backend: " + response.error().message});
  if (response->status < 200 || response->status > 299) {
    // The body stays out of the message: for a token request it may be the very secret.
    std::string message = "backend: " + request.method + " " + request.url + ": " + std::to_string(response->status);
    if (!response->reason.empty()) message += " " + response->reason;
    return std::unexpected(Error{std::move(message)});
  }
  return std::move(response->body);
}

Client& Shared() {
  static Client client{std::string(backendBaseURL)};
  return client;
}

}  // namespace

Client::Client(std::string baseURL, std::int64_t callLimitMs)
    : baseURL_(std::move(baseURL)), http_(std::make_unique<http::Client>(Options(callLimitMs))) {}

Client::~Client() = default;

std::expected<std::string, Error> Client::GetToken(std::string_view discordId) {
  http::Request request;
  request.method = "GET";
  request.url = baseURL_ + "/api/v1/token/" + http::PathSegment(discordId);
  auto body = Call(*http_, std::move(request));
  if (!body) return body;
  std::erase(*body, '"');
  return body;
}

std::expected<std::vector<userStruct>, Error> Client::GetFriendCodes(const std::vector<std::string>& users) {
  std::vector<userStruct> records(users.size());
  for (std::size_t i = 0; i < users.size(); ++i) records[i].DiscordId = users[i];

  http::Request request;
  request.method = "POST";
  request.url = baseURL_ + "/api/v1/users";
  // libcurl writes Content-Length from the body's size (and drops it if a redirect turns this into
  // a GET).
  request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  request.body = EncodeUsers(records);
  auto body = Call(*http_, std::move(request));
  if (!body) return std::unexpected(std::move(body.error()));
  return DecodeUsers(*body);
}

std::expected<std::string, Error> GetToken(std::string_view discordId) { return Shared().GetToken(discordId); }

std::expected<std::vector<userStruct>, Error> GetFriendCodes(const std::vector<std::string>& users) {
  return Shared().GetFriendCodes(users);
}

}  // namespace fcb::backend
