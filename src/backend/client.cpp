// The two backend calls over the shared HTTP layer.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "backend/backend.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "http/client.hpp"
#include "http/http.hpp"

namespace fcb::backend {
namespace {

// A reason phrase is a word or two ("Internal Server Error"); the rest of a long one would only fill
// the log line. The same bound as Discord's bodies that are not JSON.
constexpr std::size_t kMaxReasonInError = 200;

// At most `max` bytes of `text`, not ending inside a UTF-8 character, and marked when cut.
std::string Cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  return std::string(text.substr(0, n)) + "... (" + std::to_string(text.size()) + " bytes)";
}

http::ClientOptions Options(std::int64_t call_limit_ms) {
  http::ClientOptions o;
  o.user_agent = FCB_USER_AGENT;
  o.connect_timeout = std::chrono::seconds(30);
  o.timeout = std::chrono::milliseconds(call_limit_ms);
  o.idle_timeout = std::chrono::seconds(90);
  o.max_redirects = 10;
  o.accept_gzip = true;
  o.max_response_bytes = 1u << 20;  // thousands of records; more is a broken backend
  return o;
}

// The answer's body when it is a 2xx; otherwise the failure as text.
boost::asio::awaitable<std::expected<std::string, CallError>> Call(http::AsyncClient& client, http::Request request) {
  auto response = co_await client.Do(request);
  if (!response) co_return std::unexpected(CallError{"backend: " + response.error().message()});
  if (response->status < 200 || response->status > 299) {
    // The body stays out of the message: for a token request it may be the very secret.
    std::string message = "backend: " + request.method + " " + request.url + ": " + std::to_string(response->status);
    // The log escapes what the reason may hold of control characters and invalid UTF-8.
    if (!response->reason.empty()) {
      message += ' ';
      message += Cut(response->reason, kMaxReasonInError);
    }
    co_return std::unexpected(CallError{std::move(message)});
  }
  co_return std::move(response->body);
}

}  // namespace

AccountLink::AccountLink(boost::asio::io_context& io, std::string base_url, std::int64_t call_limit_ms)
    : base_url_(std::move(base_url)), http_(std::make_unique<http::AsyncClient>(io, Options(call_limit_ms))) {}

AccountLink::~AccountLink() = default;

boost::asio::awaitable<std::expected<std::string, CallError>> AccountLink::GetToken(std::string discordId) {
  http::Request request;
  request.method = "GET";
  request.url = base_url_ + "/api/v1/token/" + http::PathSegment(discordId);
  const std::string url = request.url;
  auto body = co_await Call(*http_, std::move(request));
  if (!body) co_return body;
  // A link without a working token would look like it works and fail on the site: a failed request too.
  auto token = TokenFromAnswer(*body);
  if (!token) co_return std::unexpected(CallError{"backend: GET " + url + ": the answer holds no token"});
  co_return std::move(*token);
}

boost::asio::awaitable<std::expected<std::vector<userStruct>, CallError>> AccountLink::GetFriendCodes(
    std::vector<std::string> users) {
  std::vector<userStruct> records(users.size());
  for (std::size_t i = 0; i < users.size(); ++i) records[i].DiscordId = std::move(users[i]);

  http::Request request;
  request.method = "POST";
  request.url = base_url_ + "/api/v1/users";
  // The HTTP client writes Content-Length from the body's size (and drops the body if a redirect
  // turns this into a GET).
  request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  request.body = EncodeUsers(records);
  auto body = co_await Call(*http_, std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return DecodeUsers(*body);
}

}  // namespace fcb::backend
