#pragma once
// HTTP on the event loop, so that a request waiting for its answer holds no thread: kept connections
// per origin (a cap on them, the calls beyond it queued in order), HTTP/2 where the server takes it
// through ALPN (many calls at once on one connection) and HTTP/1.1 otherwise, TLS with the chain and
// the host name verified, gzip, redirects and time limits. Requests, answers and errors are http.hpp's.
//
// Each call is one coroutine, top to bottom: a lease from the pool, the exchange, a repeat where the
// server surely did not act (or an idempotent request met a kept connection that had died), and the
// redirects. The deadline is the call's own and holds across all of it.

#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "http/http.hpp"

namespace fcb::http {

using Result = std::expected<Response, Error>;

class Pool;

class AsyncClient {
 public:
  AsyncClient(boost::asio::io_context& io, ClientOptions options);
  // Transfers still running end with an error; their callbacks run on the loop if it still runs.
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // Starts a request; `done` runs on the loop when it has its answer or its error.
  void Start(Request request, std::move_only_function<void(Result)> done);

  // The same for coroutines and other completion tokens: `co_await client.Do(request, use_awaitable)`.
  template <class Token>
  auto Do(Request request, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result)>(
        [this](auto handler, Request r) {
          Start(std::move(r), [h = std::move(handler), fallback = io_.get_executor()](Result result) mutable {
            auto ex = boost::asio::get_associated_executor(h, fallback);
            boost::asio::post(ex, [h = std::move(h), result = std::move(result)]() mutable { std::move(h)(std::move(result)); });
          });
        },
        token, std::move(request));
  }

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace fcb::http
