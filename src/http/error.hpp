#pragma once
// A request that produced no HTTP answer, as a value: what went wrong in words (never a secret), and
// what it means for the caller's next step. Made only through the named constructors, so that whether
// the server may have acted is always said, never left to a default.

#include <string>
#include <utility>

namespace fcb::http {

class Error {
 public:
  // The request surely never reached the server (no connection, refused locally, a stream the server
  // refused unprocessed): repeating it cannot make the server act twice.
  static Error NotSent(std::string message) { return {std::move(message), Kind::kFailed, false}; }
  // Bytes of the request left, and no whole answer came: the server may have acted on it.
  static Error Failed(std::string message) { return {std::move(message), Kind::kFailed, true}; }
  // The call's time limit ended it; `sent` as for the two above.
  static Error TimedOut(std::string message, bool sent) { return {std::move(message), Kind::kTimedOut, sent}; }
  // The server's certificate was refused: trying again will not help. Never sent.
  static Error TlsRefused(std::string message) { return {std::move(message), Kind::kTlsRefused, false}; }

  // e.g. "GET http://127.0.0.1:8383/api/v1/token/1: Couldn't connect to server"
  const std::string& message() const { return message_; }
  bool IsTimedOut() const { return kind_ == Kind::kTimedOut; }
  bool IsTlsRefused() const { return kind_ == Kind::kTlsRefused; }
  bool IsNotSent() const { return !sent_; }

  // The same error, its text behind `prefix` (the request's name, say).
  Error Prefixed(const std::string& prefix) const { return {prefix + message_, kind_, sent_}; }
  // The same error, now known to have been sent (an earlier attempt of the same call was).
  Error Sent() const { return {message_, kind_, true}; }

 private:
  enum class Kind { kFailed, kTimedOut, kTlsRefused };
  Error(std::string message, Kind kind, bool sent) : message_(std::move(message)), kind_(kind), sent_(sent) {}

  std::string message_;
  Kind kind_;
  bool sent_;
};

}  // namespace fcb::http
