#include "discord/rest/decide.hpp"

#include <simdjson.h>

#include <algorithm>

#include "discord/rest/wire.hpp"

namespace fcb::discord::rest {
namespace {

constexpr int kAlreadyAcknowledged = 40060;
constexpr int kUnknownCommand = 10063;
constexpr int kUnknownWebhook = 10015;

Clock::duration FromSeconds(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

Decision Fail(ApiError error) { return {.then = Decision::Then::kReturnError, .error = std::move(error)}; }

// A back-off that still ends before the call's deadline, else nothing.
std::optional<Decision> BackOff(const CallState& attempt, const Limits& limits, const std::string& why,
                                bool capped = true) {
  if (capped && attempt.retries >= limits.max_retries) return std::nullopt;
  Clock::duration pause = limits.retry_backoff * (1 << std::min(attempt.retries, 10));
  if (pause >= attempt.left) return std::nullopt;
  Decision d;
  d.then = Decision::Then::kBackOff;
  d.pause = pause;
  d.note = why + ", retrying in " + Millis(pause);
  return d;
}

// What became of the call, in the transport's own words: an attempt that may have reached Discord
// (this one or an earlier) makes the whole call one that may have acted.
ApiError Lost(const http::Error& err, const CallState& attempt) {
  const bool sent = !err.IsNotSent() || attempt.sent_before;
  if (err.IsTimedOut()) return ApiError::TimedOut(err.message(), sent);
  if (!sent) return ApiError::NotSent(err.message());
  return ApiError::Unanswered(err.message());
}

Decision NoAnswer(const http::Error& err, const CallState& attempt, const Limits& limits) {
  // A request that may have reached Discord is repeated only where a repeat cannot act twice; a
  // time limit or a refused certificate would only come again.
  bool may_repeat = !attempt.once_only || attempt.acknowledges || err.IsNotSent();
  if (may_repeat && !err.IsTimedOut() && !err.IsTlsRefused()) {
    std::string why = err.message();
    const std::string prefix = std::string(attempt.request) + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    // What never left (a refused stream, a GOAWAY's, a connection not made) cannot have acted: it is
    // tried again for as long as the call has time, the pauses doubling, instead of a fixed number
    // of times that a front closing connection after connection can use up.
    if (auto retry = BackOff(attempt, limits, "no answer (" + why + ")", !err.IsNotSent())) return *retry;
  }
  return Fail(Lost(err, attempt));
}

bool IsJsonObject(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  return parser.parse(body.data(), body.size()).get(doc) == simdjson::SUCCESS && doc.is_object();
}

// An answer of Discord's edge network instead of its API: a 429 without the API's rate-limit body (its
// JSON "You are being blocked..." with code 0, or Cloudflare's "error code: 1015"), or a 403 that is
// not JSON. The address is blocked for a while (about an hour, as seen), so every request stops rather
// than adding to what keeps the block on.
Decision EdgeBlock(const http::Response& r, const Limits& limits) {
  auto pause = std::max<Clock::duration>(limits.edge_block,
                                         FromSeconds(ParseRateLimitHeaders(r).retry_after_s.value_or(0)));
  Decision d = Fail(HttpError(r.status, r.reason, r.body));
  if (r.status == 429) d.rate_limited = RateLimitedBody{Seconds(pause), false};
  d.block_all = pause;
  d.note = "HTTP " + std::to_string(r.status) + " from Discord's edge network, not its API; pausing all requests for " +
           Millis(pause);
  return d;
}

Decision TooManyRequests(const http::Response& r, const CallState& attempt, const Limits& limits) {
  auto body = ParseRateLimitedBody(r.body);
  if (!body) return EdgeBlock(r, limits);
  auto wait = FromSeconds(body->retry_after_s);
  // A global 429 is about the pace of every request together, not about this one, which in a burst
  // may meet several in a row; a shared one is the resource's limit, not this bot's pace, and is not
  // counted toward the invalid-request limit: both are waited out for as long as the call has time.
  // A route's own 429s are capped.
  const bool shared = ParseRateLimitHeaders(r).scope == "shared";
  const bool out_of_retries =
      !body->global && !shared && attempt.rate_limit_retries >= limits.max_rate_limit_retries;
  if (out_of_retries || wait >= attempt.left) {
    Decision d = Fail(HttpError(r.status, r.reason, r.body));
    d.rate_limited = *body;
    return d;
  }
  // The limiter holds the next attempt until the bucket or the global pause resets.
  return {.then = Decision::Then::kAwaitLimiter,
          .rate_limited = *body,
          .note = "rate limited (HTTP 429" + std::string(body->global ? ", global" : shared ? ", shared" : "") +
                  "), retrying in " + Millis(wait)};
}

}  // namespace

Decision Decide(const Answer& answer, const CallState& attempt, const Limits& limits) {
  if (!answer) return NoAnswer(answer.error(), attempt, limits);
  const http::Response& r = *answer;
  if (r.status == 429) return TooManyRequests(r, attempt, limits);
  if (r.status >= 200 && r.status < 300) return {.then = Decision::Then::kReturnAnswer};
  // Discord's own 403s carry its JSON error; the edge's ban (past the invalid-request limit) does not.
  if (r.status == 403 && !IsJsonObject(r.body)) return EdgeBlock(r, limits);

  ApiError e = HttpError(r.status, r.reason, r.body);
  if (r.status == 401 && !attempt.interaction_token) {
    Decision d = Fail(std::move(e));
    d.token_refused = true;  // logged where it is known whether it was the first
    return d;
  }
  if (r.status >= 500 && (!attempt.once_only || attempt.acknowledges)) {
    if (auto retry = BackOff(attempt, limits, "HTTP " + std::to_string(r.status))) return *retry;
  }
  if (r.status == 404 && attempt.after_deferral && e.code() == kUnknownWebhook &&
      attempt.webhook_retries < limits.max_webhook_retries) {
    Clock::duration pause = limits.webhook_backoff * (1 << std::min(attempt.webhook_retries, 10));
    if (pause < attempt.left)
      return {.then = Decision::Then::kAwaitWebhook,
              .pause = pause,
              .note = "HTTP 404 Unknown Webhook right after the deferral, retrying in " + Millis(pause)};
  }
  const bool webhook_dead = r.status == 404 && attempt.webhook;
  if (attempt.retries > 0 && ((attempt.acknowledges && e.code() == kAlreadyAcknowledged) ||
                              (attempt.deletes && e.code() == kUnknownCommand))) {
    return {.then = Decision::Then::kReturnTaken,
            .webhook_dead = webhook_dead,
            .note = "an earlier attempt was taken (" + e.message() + ")"};
  }
  Decision d = Fail(std::move(e));
  d.webhook_dead = webhook_dead;
  return d;
}

}  // namespace fcb::discord::rest
