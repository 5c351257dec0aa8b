#pragma once
// The client layer's error value and result type.

#include <expected>
#include <string>

namespace fcb::discord {

// An error with a clear text; for Discord's answers the HTTP status and Discord's body, for example
// `HTTP 401 Unauthorized, {"message": "401: Unauthorized", "code": 0}`. Never holds a secret.
struct Error {
  std::string message;
  int http_status = 0;  // 0 when no HTTP answer was received
  int code = 0;         // Discord's JSON error code, when there was one
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace fcb::discord
