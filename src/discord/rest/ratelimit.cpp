#include "discord/rest/ratelimit.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace fcb::discord::rest {
namespace {

// Longest wait taken from an answer: a larger one would overflow the clock's integer durations.
constexpr double kMaxWaitS = 24.0 * 3600;

template <class T>
std::optional<T> Number(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    value = std::min<T>(value, kMaxWaitS);  // callers turn it into clock durations
  }
  return value;
}

bool IsTrue(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }

Clock::time_point After(Clock::time_point now, double seconds) {
  // Capped so that a hostile header cannot overflow the clock.
  seconds = std::min(seconds, 24.0 * 3600);
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Discord rounds its reset times to the millisecond; a request sent the instant a window seems over
// could still land in it.
constexpr auto kResetMargin = std::chrono::milliseconds(20);

}  // namespace

RateLimitHeaders ParseRateLimitHeaders(const http::Response& response) {
  RateLimitHeaders h;
  h.bucket = std::string(response.header("X-RateLimit-Bucket"));
  h.limit = Number<int>(response.header("X-RateLimit-Limit"));
  h.remaining = Number<int>(response.header("X-RateLimit-Remaining"));
  h.reset_after_s = Number<double>(response.header("X-RateLimit-Reset-After"));
  h.global = IsTrue(response.header("X-RateLimit-Global"));
  h.scope = std::string(response.header("X-RateLimit-Scope"));
  h.retry_after_s = Number<double>(response.header("Retry-After"));
  return h;
}

std::optional<RateLimitedBody> ParseRateLimitedBody(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(body.data(), body.size()).get(doc) != simdjson::SUCCESS || !doc.is_object())
    return std::nullopt;
  RateLimitedBody out;
  simdjson::dom::element retry;
  if (doc["retry_after"].get(retry) != simdjson::SUCCESS || !retry.is_number()) return std::nullopt;
  out.retry_after_s = retry.get_double().value_unsafe();
  if (!std::isfinite(out.retry_after_s) || out.retry_after_s < 0) return std::nullopt;
  out.retry_after_s = std::min(out.retry_after_s, kMaxWaitS);
  bool global = false;
  if (doc["global"].get(global) == simdjson::SUCCESS) out.global = global;
  return out;
}

std::string RateLimiter::StateKey(const RouteKey& key) const {
  auto it = route_bucket_.find(key.route);
  // Until the route's bucket is known it has a provisional state of its own.
  if (it == route_bucket_.end()) return "route " + key.route + "\n" + key.major;
  return "bucket " + it->second + "\n" + key.major;
}

RateLimiter::Ticket::Ticket(Ticket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), state_(std::move(other.state_)), key_(std::move(other.key_)) {}

RateLimiter::Ticket& RateLimiter::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->Abandon(*this);
    owner_ = std::exchange(other.owner_, nullptr);
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
  }
  return *this;
}

RateLimiter::Ticket::~Ticket() {
  if (owner_) owner_->Abandon(*this);
}

void RateLimiter::Ticket::Complete(const RateLimitHeaders& headers, Clock::time_point now,
                                   std::optional<RateLimitedBody> rate_limited) && {
  if (RateLimiter* owner = std::exchange(owner_, nullptr)) owner->Complete(*this, headers, now, rate_limited);
}

void RateLimiter::Ticket::Abandon() && {
  if (RateLimiter* owner = std::exchange(owner_, nullptr)) owner->Abandon(*this);
}

std::variant<RateLimiter::Ticket, RateLimiter::Wait> RateLimiter::TryAcquire(const RouteKey& key,
                                                                          Clock::time_point now) {
  if (now < blocked_until_) return Wait{blocked_until_, "requests are paused after an edge-network block"};
  if (!key.interaction && now < global_until_) return Wait{global_until_, "the global rate limit was hit"};

  std::string state = StateKey(key);
  Bucket& b = buckets_[state];
  if (b.limit < 0) {
    if (b.in_flight > 0) return Wait{Clock::time_point::max(), "the bucket's limit is not known yet"};
  } else if (b.limit > 0) {
    if (b.reset <= now) b.remaining = std::max(b.remaining, b.limit - b.in_flight);
    if (b.remaining <= 0)
      return Wait{b.reset > now ? b.reset : Clock::time_point::max(), "the route's bucket is exhausted"};
  }

  if (!key.interaction) {
    while (!sent_.empty() && sent_.front() <= now - std::chrono::seconds(1)) sent_.pop_front();
    if (sent_.size() >= static_cast<std::size_t>(kGlobalPerSecond))
      return Wait{sent_.front() + std::chrono::seconds(1), "the global limit of 50 requests per second"};
    sent_.push_back(now);
  }
  ++b.in_flight;
  if (b.limit > 0) --b.remaining;
  return Ticket(this, std::move(state), key);
}

void RateLimiter::WakeWaiters() {
  for (auto& timer : waiters_) timer->cancel();
}

void RateLimiter::Release(const Ticket& ticket) {
  auto it = buckets_.find(ticket.state_);
  if (it == buckets_.end()) return;
  --it->second.in_flight;
  if (it->second.moved_to.empty()) return;
  if (auto to = buckets_.find(it->second.moved_to); to != buckets_.end()) --to->second.in_flight;
  if (it->second.in_flight <= 0) buckets_.erase(it);
}

void RateLimiter::LearnBucket(const std::string& route, const std::string& bucket) {
  auto [known, fresh] = route_bucket_.try_emplace(route, bucket);
  if (!fresh) {
    known->second = bucket;
    return;
  }
  // Requests of this route sent while its bucket was unknown (other channels' among them) may land
  // in the bucket's current window.
  const std::string prefix = "route " + route + "\n";
  std::vector<std::string> provisional;
  for (const auto& [key, state] : buckets_)
    if (key.starts_with(prefix)) provisional.push_back(key);
  for (const std::string& key : provisional) {
    Bucket& from = buckets_[key];
    if (from.in_flight <= 0) {
      buckets_.erase(key);
      continue;
    }
    from.moved_to = "bucket " + bucket + "\n" + key.substr(prefix.size());
    buckets_[from.moved_to].in_flight += from.in_flight;  // references survive a rehash
  }
}

void RateLimiter::Complete(const Ticket& ticket, const RateLimitHeaders& headers, Clock::time_point now,
                           const std::optional<RateLimitedBody>& rate_limited) {
  {
    Release(ticket);
    if (!headers.bucket.empty()) LearnBucket(ticket.key_.route, headers.bucket);
    std::string state = StateKey(ticket.key_);
    Bucket& b = buckets_[state];
    if (headers.limit) {
      // Answers of one window may arrive out of order: within a window the count only goes down.
      bool new_window = b.limit <= 0 || b.reset <= now;
      b.limit = std::max(*headers.limit, 1);
      if (headers.remaining) {
        int left = std::max(0, *headers.remaining - b.in_flight);
        b.remaining = new_window ? left : std::min(b.remaining, left);
      }
      if (headers.reset_after_s) {
        auto reset = After(now, *headers.reset_after_s) + kResetMargin;
        b.reset = new_window ? reset : std::max(b.reset, reset);
      }
    } else if (b.limit < 0 && !rate_limited) {
      b.limit = 0;  // the route reports no limit: requests need not wait for one another
    }
    if (rate_limited) {
      auto until = After(now, rate_limited->retry_after_s);
      // Interaction routes are outside the global limit: a 429 there holds only their own bucket.
      if ((rate_limited->global || headers.global) && !ticket.key_.interaction) {
        global_until_ = std::max(global_until_, until);
      } else {
        if (b.limit <= 0) b.limit = 1;
        b.remaining = 0;
        b.reset = std::max(b.reset, until);
      }
    }
    // One state per channel or guild adds up in a long run (a DM channel per user); idle states past
    // their reset say nothing a fresh request would not learn again.
    if (buckets_.size() > prune_above_) {
      std::erase_if(buckets_, [&](const auto& entry) {
        return entry.second.in_flight == 0 && entry.second.reset <= now;
      });
      prune_above_ = std::max(kPruneAbove, 2 * buckets_.size());
    }
  }
  WakeWaiters();
}

void RateLimiter::Abandon(const Ticket& ticket) {
  Release(ticket);
  WakeWaiters();
}

bool RateLimiter::Block(Clock::time_point now, Clock::time_point until) {
  const bool began = blocked_until_ <= now;
  blocked_until_ = std::max(blocked_until_, until);
  WakeWaiters();
  return began;
}

}  // namespace fcb::discord::rest
