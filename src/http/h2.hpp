#pragma once
// Inside the HTTP client: one HTTP/2 connection (negotiated through ALPN) carrying many requests at
// once, each a stream. The pool decides which call gets a stream; the session frames, reads and
// writes them on a strand of its own and tells each call its answer once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "http/connection.hpp"
#include "http/http.hpp"

namespace fcb::http {

// What a session tells the pool, from its strand.
class H2Owner {
 public:
  virtual ~H2Owner() = default;
  virtual void StreamEnded(const std::string& origin, const void* session) = 0;  // a stream slot is free
  virtual void SessionEnded(const std::string& origin, const void* session) = 0;  // takes no more streams
  virtual void StreamLimit(const std::string& origin, const void* session, std::size_t limit) = 0;
};

// One request as the session sends it: header names in lower case, none of HTTP/1.1's
// connection-specific ones.
struct H2Request {
  std::string method, authority, path;
  std::vector<Header> headers;
  std::string body;
};

struct H2Outcome {
  std::optional<Response> response;  // the answer, body not yet decompressed; else `failure`
  Failure failure;
  bool unprocessed = false;  // refused or beyond a GOAWAY: the server surely did not act on it
  bool got_some = false;     // part of an answer came
  bool lost = false;         // the connection ended under it (not a reset of this stream alone)
  bool reused = false;       // streams had ended on the connection before this one: it may have gone idle
};

// Streams a server allows before its SETTINGS say otherwise (the least RFC 9113 recommends).
inline constexpr std::size_t kH2AssumedStreams = 100;

class H2Session {
 public:
  virtual ~H2Session() = default;
  // From any thread. `done` runs once, on the session's strand; `key` names the stream for Cancel.
  virtual void Submit(const void* key, H2Request request, std::move_only_function<void(H2Outcome)> done) = 0;
  virtual void Cancel(const void* key) = 0;  // the stream is reset; its `done` says so
  virtual void Close() = 0;                  // GOAWAY, then the connection closes; open streams fail
};

// Takes a connection whose TLS handshake chose "h2" and starts reading and writing on it. The owner
// hears of the session by the address of the object returned.
std::shared_ptr<H2Session> StartH2Session(boost::asio::io_context& io, std::unique_ptr<Connection> connection,
                                          std::shared_ptr<H2Owner> owner, std::size_t max_response_bytes);

}  // namespace fcb::http
