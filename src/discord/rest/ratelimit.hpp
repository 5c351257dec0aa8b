#pragma once
// Discord's REST rate limits: per-route buckets learned from the X-RateLimit-* headers, the global
// limit, and pauses after 429 answers. The one owner of that state, used from one strand (the REST
// layer's): no lock.

#include <chrono>
#include <memory>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/http.hpp"

namespace fcb::discord::rest {

using Clock = std::chrono::steady_clock;

// What an answer's X-RateLimit-* headers say; absent headers stay empty.
struct RateLimitHeaders {
  std::string bucket;
  std::optional<int> limit;
  std::optional<int> remaining;
  std::optional<double> reset_after_s;
  bool global = false;  // X-RateLimit-Global: true
  std::string scope;    // X-RateLimit-Scope, only on 429
  std::optional<double> retry_after_s;  // the Retry-After header
};
RateLimitHeaders ParseRateLimitHeaders(const http::Response& response);

// A 429 body as Discord writes it; nullopt when the body is not that JSON (an edge-network block).
struct RateLimitedBody {
  double retry_after_s = 0;
  bool global = false;
};
std::optional<RateLimitedBody> ParseRateLimitedBody(std::string_view body);

// Which rate-limit state a request belongs to.
struct RouteKey {
  std::string route{};  // method and path template, e.g. "POST /channels/{}/messages"
  std::string major{};  // the top-level resource's value(s), e.g. the channel ID; empty when none
  bool interaction = false;  // callbacks and follow-ups: exempt from the global limit
};

class RateLimiter {
 public:
  static constexpr int kGlobalPerSecond = 50;
  static constexpr std::size_t kPruneAbove = 4096;

  // One request's place in its bucket, from acquiring until its answer. Completing it with the
  // answer's headers teaches the limiter; dropping it uncompleted (no answer came) frees the slot and
  // leaves its count spent, so that no path out of a call can hold a bucket forever. Must not outlive
  // its limiter.
  class Ticket {
   public:
    Ticket() = default;  // holds nothing
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();

    // The answer: learns the bucket and its counters from the headers; a 429 (`rate_limited`)
    // exhausts the bucket for its retry_after, or pauses every non-interaction route when it was
    // global.
    void Complete(const RateLimitHeaders& headers, Clock::time_point now,
                  std::optional<RateLimitedBody> rate_limited = std::nullopt) &&;
    // No answer came; what dropping the ticket does, said out loud.
    void Abandon() &&;
    bool held() const { return owner_ != nullptr; }

   private:
    friend class RateLimiter;
    Ticket(RateLimiter* owner, std::string state, RouteKey key)
        : owner_(owner), state_(std::move(state)), key_(std::move(key)) {}

    RateLimiter* owner_ = nullptr;
    std::string state_;  // key of the bucket state the request was counted in
    RouteKey key_;
  };
  // Why a request may not be sent now: it may be once `until` has passed (time_point::max() means
  // when another request of the bucket finishes).
  struct Wait {
    Clock::time_point until;
    std::string reason;
  };
  struct Refused {
    std::string reason;
  };

  RateLimiter() = default;
  RateLimiter(const RateLimiter&) = delete;  // tickets point at their limiter
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Without blocking: a ticket when the request may go out at `now`, counted against its bucket and
  // the global window; otherwise when to look again. The time is the caller's, so that the rules can
  // be followed without a clock.
  [[nodiscard]] std::variant<Ticket, Wait> TryAcquire(const RouteKey& key, Clock::time_point now);

  // Waits on a timer of the calling coroutine's executor until the request may go out (a bucket
  // resets, another request of it finishes, a block ends), or refuses when that would be after
  // `deadline`. A waiting request holds no thread.
  [[nodiscard]] boost::asio::awaitable<std::variant<Ticket, Refused>> Acquire(RouteKey key, Clock::time_point deadline);

  // Stops every request, interactions included, until `until` (an edge-network block). True when no
  // block held at `now`: the block is news, where the answers of requests still out when it began are
  // not.
  bool Block(Clock::time_point now, Clock::time_point until);

 private:
  struct Bucket {
    int limit = -1;  // -1: not known yet (one request at a time); 0: the route reports no limit
    int remaining = 0;
    Clock::time_point reset{};
    int in_flight = 0;
    // A route's provisional state once its bucket is known: its requests still out are counted in
    // that bucket's state too, so that they are not sent past its limit.
    std::string moved_to{};
  };
  void Complete(const Ticket& ticket, const RateLimitHeaders& headers, Clock::time_point now,
                const std::optional<RateLimitedBody>& rate_limited);
  void Abandon(const Ticket& ticket);
  std::string StateKey(const RouteKey& key) const;
  void Release(const Ticket& ticket);
  void LearnBucket(const std::string& route, const std::string& bucket);

  // Wakes every waiting Acquire to look again.
  void WakeWaiters();

  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
  std::unordered_map<std::string, std::string> route_bucket_;  // route -> X-RateLimit-Bucket
  std::unordered_map<std::string, Bucket> buckets_;
  // Pruning looks at every state, so it waits until their number has doubled since the last time:
  // a burst of thousands of interactions in flight (a state each) must not cost a scan per answer.
  std::size_t prune_above_ = kPruneAbove;
  std::deque<Clock::time_point> sent_;  // global window: sends of the last second
  Clock::time_point global_until_{};
  Clock::time_point blocked_until_{};
};

}  // namespace fcb::discord::rest
