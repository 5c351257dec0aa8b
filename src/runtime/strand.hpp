#pragma once
// The event loop's strands, and a coroutine's way onto one: a call made on its owner's strand runs
// through in place, one made elsewhere moves there and back.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fcb::runtime {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// `work` on `strand`; the caller resumes on its own executor. By the coroutine's executor, not the
// thread: a coroutine resumed inline inside a strand's handler is not on that strand.
template <class T>
boost::asio::awaitable<T> RunOn(const Strand& strand, boost::asio::awaitable<T> work) {
  const boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
  if (const Strand* s = here.target<Strand>(); s != nullptr && *s == strand) co_return co_await std::move(work);
  co_return co_await boost::asio::co_spawn(strand, std::move(work), boost::asio::use_awaitable);
}

}  // namespace fcb::runtime
