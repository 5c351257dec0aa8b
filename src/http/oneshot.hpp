#pragma once
// Inside the HTTP client: one value handed to a coroutine that waits for it until a deadline, by
// code on the same strand (the pool lending a connection, a session telling a stream's outcome).
// Boost 1.74 has no per-operation cancellation, so the wait is a timer that the value's arrival
// cancels; both run on the strand, so neither needs a lock or a hop.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.hpp"

namespace fcb::http {

template <class T>
class OneShot {
 public:
  using Executor = boost::asio::any_io_executor;
  explicit OneShot(Executor waiter) : timer_(waiter) {}

  // On the waiter's strand, once; later values, and one that comes after Abandon, are dropped.
  void Set(T value) {
    if (value_ || taken_) return;
    value_.emplace(std::move(value));
    timer_.cancel();
  }

  // On the waiter's executor: the value, or nothing when the deadline came first. May be called again
  // after a deadline, with a later one.
  boost::asio::awaitable<std::optional<T>> Wait(Clock::time_point deadline) {
    if (!value_) {
      timer_.expires_at(deadline);
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    if (!value_) co_return std::nullopt;
    taken_ = true;
    co_return std::exchange(value_, std::nullopt);
  }

  // On the waiter's executor: no value is taken from now on; one that comes is dropped.
  void Abandon() { taken_ = true; }

 private:
  boost::asio::steady_timer timer_;
  std::optional<T> value_;
  bool taken_ = false;
};

}  // namespace fcb::http
