// Discord's REST answers: rate-limit headers, 429 bodies, error bodies and every answer body the
// client decodes; the parsed limits go through the rate limiter and are turned into clock times the
// way the REST layer does.
//
// Input: "status reason" on the first line, then header lines "Name: value" up to an empty line, then
// the body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "discord/rest/decide.hpp"
#include "discord/rest/ratelimit.hpp"
#include "discord/rest/wire.hpp"
#include "http/http.hpp"

namespace {

namespace rest = fcb::discord::rest;
using rest::Clock;

void Require(bool ok) {
  if (!ok) std::abort();
}

std::string_view Line(std::string_view& in) {
  const auto nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// As the REST layer turns a 429's wait into the time of the next attempt.
Clock::time_point Resume(Clock::time_point now, double seconds) {
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  fcb::http::Response response;
  std::string_view status_line = Line(in);
  long status = 0;
  while (!status_line.empty() && status_line.front() >= '0' && status_line.front() <= '9' && status < 1000) {
    status = status * 10 + (status_line.front() - '0');
    status_line.remove_prefix(1);
  }
  response.status = status;
  response.reason = std::string(status_line.substr(status_line.empty() ? 0 : 1));
  for (std::string_view line = Line(in); !line.empty(); line = Line(in)) {
    const auto colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  response.body = std::string(in);

  const rest::RateLimitHeaders headers = rest::ParseRateLimitHeaders(response);
  const auto limited = rest::ParseRateLimitedBody(response.body);
  const auto now = Clock::now();
  if (headers.retry_after_s) (void)Resume(now, *headers.retry_after_s);
  if (headers.reset_after_s) (void)Resume(now, *headers.reset_after_s);
  if (limited) (void)Resume(now, limited->retry_after_s);

  rest::RateLimiter limiter;
  const rest::RouteKey key{"POST /channels/{}/messages", "1001", false};
  auto first = limiter.TryAcquire(key, now);
  Require(std::holds_alternative<rest::RateLimiter::Ticket>(first));
  std::get<rest::RateLimiter::Ticket>(std::move(first)).Complete(headers, now, status == 429 ? limited : std::nullopt);
  // Whatever the headers said, the bucket is usable again within a day.
  auto later = limiter.TryAcquire(key, now + std::chrono::hours(25));
  Require(std::holds_alternative<rest::RateLimiter::Ticket>(later));

  const fcb::discord::ApiError error = rest::HttpError(status, response.reason, response.body);
  Require(!error.message().empty());
  Require(error.IsRefused() && error.http_status() == static_cast<int>(status));

  // What the REST loop does next, for each kind of call: an answer is only ever a 2xx, a pause only
  // fits the time left, and only a bot-token route can refuse the token.
  const rest::Answer answer = response;
  const rest::Limits limits;
  for (int kind = 0; kind < 16; ++kind) {
    rest::CallState attempt{.once_only = (kind & 1) != 0,
                          .acknowledges = (kind & 2) != 0,
                          .deletes = (kind & 4) != 0,
                          .interaction_token = (kind & 2) != 0,
                          .webhook = (kind & 8) != 0,
                          .after_deferral = (kind & 8) != 0,
                          .request = "POST https://discord.test/api/v9/x",
                          .retries = kind % 3,
                          .rate_limit_retries = kind % 2,
                          .left = std::chrono::seconds(kind)};
    const rest::Decision d = rest::Decide(answer, attempt, limits);
    using Then = rest::Decision::Then;
    if (d.then == Then::kReturnAnswer) Require(status >= 200 && status < 300);
    if (d.then == Then::kBackOff || d.then == Then::kAwaitWebhook) Require(d.pause < attempt.left);
    if (d.then == Then::kAwaitWebhook) Require(attempt.after_deferral && status == 404);
    if (d.token_refused) Require(!attempt.interaction_token && status == 401);
    if (d.then == Then::kReturnError) Require(!d.error.message().empty());
  }

  (void)rest::DecodeUser(response.body);
  (void)rest::DecodeGatewayBot(response.body);
  (void)rest::DecodeCommands(response.body);
  (void)rest::DecodeChannel(response.body);
  (void)rest::DecodeMessage(response.body);
  return 0;
}
