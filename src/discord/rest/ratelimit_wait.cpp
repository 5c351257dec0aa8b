// The limiter's waiting side, on the event loop. Apart from the rules in ratelimit.cpp so that the
// fuzz build, whose clang cannot compile coroutines with debug information, takes only the rules.

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discord/rest/ratelimit.hpp"

namespace fcb::discord::rest {

boost::asio::awaitable<std::variant<RateLimiter::Ticket, RateLimiter::Refused>> RateLimiter::Acquire(
    RouteKey key, Clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor);
    auto now = Clock::now();
    auto result = TryAcquire(key, now);
    if (auto* ticket = std::get_if<Ticket>(&result)) co_return std::move(*ticket);
    auto& wait = std::get<Wait>(result);
    if (wait.until > deadline && wait.until != Clock::time_point::max())
      co_return Refused{"rate limited (" + wait.reason + "): the wait would pass the call's time limit"};
    if (now >= deadline) co_return Refused{"rate limited (" + wait.reason + "): the call's time limit passed"};
    timer->expires_at(std::min(wait.until, deadline));
    waiters_.push_back(timer);
    boost::system::error_code ignored;  // cancelled: something changed, look again
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    std::erase(waiters_, timer);
  }
}

}  // namespace fcb::discord::rest
