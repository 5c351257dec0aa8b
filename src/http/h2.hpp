#pragma once
// Inside the HTTP client: one HTTP/2 connection (chosen through ALPN) carrying many requests at once,
// each a stream. nghttp2 frames; a reading and a writing coroutine on the client's strand (the one
// its pool, its connections and its calls run on) move the bytes. The pool decides which call gets a
// stream; the session tells each call its answer once, or its end at the call's deadline, whatever
// nghttp2 still holds.
//
// Liveness: a session is checked with a PING when a stream on it times out, when the pool finds it
// quiet, and in the background whenever nothing has arrived for `keepalive`. A PING unanswered for a
// few measured round trips makes it slow (the pool lends it no more and opens another); no answer
// within `ping_timeout` closes it. A write stuck since before a timed-out stream was sent closes it at
// once; a send window shut for `window_stall` while a body waits retires it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/awaitable.hpp>

#include "http/connection.hpp"
#include "http/http.hpp"
#include "http/retry.hpp"
#include "http/wire.hpp"

namespace fcb::http {

// Streams a server allows before its SETTINGS say otherwise (the least RFC 9113 recommends).
inline constexpr std::size_t kH2AssumedStreams = 100;

class H2Session;

// What a session tells its pool: plain calls, on the client's strand, which both run on.
class H2Owner {
 public:
  virtual ~H2Owner() = default;
  virtual void StreamLimit(const H2Session* session, std::size_t limit) = 0;
  virtual void Checking(const H2Session* session) = 0;  // a PING is out: no new streams until Alive
  virtual void Slow(const H2Session* session) = 0;      // ... and late: calls waiting go elsewhere
  virtual void Alive(const H2Session* session) = 0;
  virtual void Ended(const H2Session* session) = 0;  // takes no more streams (GOAWAY, closed, lost)
};

struct H2Outcome {
  std::optional<Response> response;  // the answer, body not yet decompressed; else `why`
  std::string why;
  Attempt attempt;
};

struct H2Limits {
  std::size_t max_body;
  Clock::duration ping_timeout;
  Clock::duration ping_patience;  // the least a PING is waited on before the session is slow
  Clock::duration keepalive;      // zero: no background PINGs
  Clock::duration window_stall;
};

class H2Session {
 public:
  // Starts reading and writing on a connection whose TLS handshake chose "h2". The session lives
  // while its connection does; the pool closes the ones it drops.
  static std::shared_ptr<H2Session> Start(std::shared_ptr<Connection> connection, std::weak_ptr<H2Owner> owner, H2Limits limits);
  virtual ~H2Session() = default;

  // All on the client's strand.
  // The stream's outcome, or at the deadline a timed-out one (the stream is reset behind it).
  virtual boost::asio::awaitable<H2Outcome> Exchange(H2Request request, Clock::time_point deadline) = 0;
  virtual void Check() = 0;  // a PING; no answer within ping_timeout closes the connection
  virtual void Close() = 0;  // GOAWAY; open streams fail, the connection closes
  // When a frame last arrived.
  virtual Clock::time_point LastHeard() const = 0;
};

}  // namespace fcb::http
