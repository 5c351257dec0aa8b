#pragma once
// The client layer's error value and result type. Made only through the named constructors, so that
// what became of a request to Discord (answered with an error, held back here, unanswered, out of
// time) is always said, never guessed from a status of 0.

#include <expected>
#include <string>
#include <utility>

namespace fcb::discord {

// An error with a clear text; for Discord's answers the HTTP status and Discord's body, for example
// `HTTP 401 Unauthorized, {"message": "401: Unauthorized", "code": 0}`. Never holds a secret.
class ApiError {
 public:
  // Discord, or its edge network, answered with an error status; `code` is Discord's JSON error code
  // (0 for none).
  static ApiError Refused(std::string message, int http_status, int code) {
    return {std::move(message), Kind::kRefused, true, http_status, code};
  }
  // The request surely never reached Discord: held back here (a pause after an edge block, a bot token
  // refused before, a webhook already gone, a rate-limit wait past the call's time limit) or never
  // left the transport.
  static ApiError NotSent(std::string message) { return {std::move(message), Kind::kNotSent, false}; }
  // The request left and no whole answer came back: Discord may have acted on it.
  static ApiError Unanswered(std::string message) { return {std::move(message), Kind::kUnanswered, true}; }
  // The call's time limit ended it; `sent` as for the two above.
  static ApiError TimedOut(std::string message, bool sent) { return {std::move(message), Kind::kTimedOut, sent}; }
  // Anything that is no request's fate: a check before any request, the gateway's faults, an answer
  // that is not what Discord documents.
  static ApiError Other(std::string message) { return {std::move(message), Kind::kOther, false}; }

  const std::string& message() const { return message_; }
  int http_status() const { return http_status_; }  // 0 unless IsRefused
  int code() const { return code_; }                // Discord's JSON error code, when there was one

  bool IsRefused() const { return kind_ == Kind::kRefused; }
  bool IsHeldBack() const { return kind_ == Kind::kNotSent; }  // refused here, not by Discord
  bool IsUnanswered() const { return kind_ == Kind::kUnanswered; }
  bool IsTimedOut() const { return kind_ == Kind::kTimedOut; }
  // No attempt of the call can have reached Discord.
  bool IsNotSent() const { return !sent_; }
  // An attempt may have been carried out although the call failed: it left and got no answer, or an
  // answer of Discord's front (5xx) that does not say the API never saw it.
  bool MayHaveActed() const { return sent_ && (kind_ != Kind::kRefused || http_status_ >= 500); }

  // The same error, its text behind `prefix` (the request's name, say).
  ApiError Prefixed(const std::string& prefix) const { return {prefix + message_, kind_, sent_, http_status_, code_}; }
  // The same error, now known to have been sent (an earlier attempt of the same call was).
  ApiError Sent() const { return {message_, kind_, true, http_status_, code_}; }

 private:
  enum class Kind { kRefused, kNotSent, kUnanswered, kTimedOut, kOther };
  ApiError(std::string message, Kind kind, bool sent, int http_status = 0, int code = 0)
      : message_(std::move(message)), kind_(kind), sent_(sent), http_status_(http_status), code_(code) {}

  std::string message_;
  Kind kind_;
  bool sent_;
  int http_status_;
  int code_;
};

template <class T>
using Result = std::expected<T, ApiError>;

}  // namespace fcb::discord
