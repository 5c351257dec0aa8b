#pragma once
// HTTP on the event loop, so that a request waiting for its answer holds no thread: kept connections
// per origin (a cap on them, the calls beyond it queued in order), HTTP/2 where the server takes it
// through ALPN (many calls at once on one connection) and HTTP/1.1 otherwise, TLS with the chain and
// the host name verified, gzip, redirects and time limits. Requests, answers and errors are http.hpp's.
//
// Each call is one coroutine, top to bottom: a lease from the pool, the exchange, a repeat where the
// server surely did not act (or an idempotent request met a kept connection that had died), and the
// redirects. The deadline is the call's own and holds across all of it. Everything of a client (its
// calls, pool, connections and sessions) runs on one strand: a call made there runs through without
// a hop; one made elsewhere moves there and back.

#include <expected>
#include <memory>

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "http/connection.hpp"
#include "http/http.hpp"

namespace fcb::http {

using Result = std::expected<Response, Error>;

class Pool;

class AsyncClient {
 public:
  // On a strand of its own.
  AsyncClient(boost::asio::io_context& io, ClientOptions options);
  // On its owner's strand, so that the owner's coroutines call through without a hop.
  AsyncClient(Strand strand, ClientOptions options);
  // Transfers still running end with an error.
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  // The answer or the error; the caller resumes on its own executor. A refusal (a malformed URL, a
  // header with a line break) comes before anything leaves.
  boost::asio::awaitable<Result> Do(Request request);

  const Strand& strand() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace fcb::http
