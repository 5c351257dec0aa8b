#pragma once
// Inside the HTTP client: one request and its answer on an HTTP/1.1 connection leased for it. One
// coroutine on the connection's strand, the deadline on the stream.

#include <cstddef>
#include <optional>
#include <string>

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/awaitable.hpp>

#include "http/connection.hpp"
#include "http/http.hpp"
#include "http/retry.hpp"
#include "http/wire.hpp"

namespace fcb::http {

struct H1Outcome {
  std::optional<Response> response;  // the answer, body not yet decompressed; else `why`
  std::string why;
  Attempt attempt;  // what happened, for the retry rule (reused, written, answer_began, timed_out)
  // The connection may carry another request: the answer was read to its end, the server keeps it
  // open, and nothing more than the answer came.
  bool keep = false;
};

boost::asio::awaitable<H1Outcome> ExchangeH1(Connection& connection, const std::string& wire, bool head,
                                             std::size_t max_body, Clock::time_point deadline);

}  // namespace fcb::http
