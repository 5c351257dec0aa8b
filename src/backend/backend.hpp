#pragma once
// The account-link backend on the loopback interface: verification tokens and friend codes.
//
// Nothing here logs: a failed call comes back as a CallError whose message the caller logs once. The
// token never appears in an error text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace fcb::http {
class AsyncClient;
}

namespace fcb::backend {

// backendBaseURL, GetToken, GetFriendCodes, userStruct and its fields are the system's own names,
// kept as the bot's documents write them; the rest of the code follows the house style.
inline constexpr std::string_view backendBaseURL = "http://127.0.0.1:8383";

// The user record the backend exchanges; JSON keys in comments, written in this order.
struct userStruct {
  std::int64_t Id = 0;     // "id"
  std::string CreatedAt;   // "created_at"
  std::string DiscordId;   // "discord_id"
  std::string FriendCode;  // "friend_code"
  friend bool operator==(const userStruct&, const userStruct&) = default;
};

// A backend call that failed: unreachable, timed out, or answered with a non-2xx status.
struct CallError {
  std::string message;  // e.g. "backend: GET http://127.0.0.1:8383/api/v1/token/1: 404 Not Found"
};

// A whole backend call, connecting included, is cut off after this. A healthy answer on the loopback
// interface takes milliseconds; a slow one still reaches the member, since an interaction that waits
// is deferred (its token lives 15 minutes), but a member should not wait longer than this for it.
inline constexpr std::int64_t kCallLimitMs = 10'000;

// One backend at a base URL, on an event loop: a call that waits for its answer holds no thread.
// Connections are kept open and shared between calls (idle ones are closed after 90 s). The loop must
// outlive the client, and the client every call it started.
class AccountLink {
 public:
  // `call_limit_ms`: the limit on a whole call; library tests shorten it.
  AccountLink(boost::asio::io_context& io, std::string base_url, std::int64_t call_limit_ms = kCallLimitMs);
  ~AccountLink();
  AccountLink(const AccountLink&) = delete;
  AccountLink& operator=(const AccountLink&) = delete;

  // GET /api/v1/token/{discordId}, the ID percent-encoded as one path segment (a decimal ID is
  // unchanged). The token that TokenFromAnswer finds in the 2xx body; an error when it finds none.
  boost::asio::awaitable<std::expected<std::string, CallError>> GetToken(std::string discordId);

  // POST /api/v1/users with one request record per user, in order. The records of a 2xx answer, in
  // the backend's order; a body that is not a JSON array gives none.
  boost::asio::awaitable<std::expected<std::vector<userStruct>, CallError>> GetFriendCodes(std::vector<std::string> users);

 private:
  std::string base_url_;
  std::unique_ptr<http::AsyncClient> http_;
};

// The longest token taken. Random tokens and signed ones are a few dozen to a few hundred bytes;
// a longer answer is a broken backend, and a token is never cut, since a shortened one is a broken
// link. Percent-encoded, even a token of nothing but escaped bytes (3 each) still leaves a link that
// fits in one Discord message (2000 characters) behind a base URL of up to 464.
inline constexpr std::size_t kMaxTokenBytes = 512;

// The token a token answer holds: the body with every double quote removed (a JSON string's quotes
// as well as any others; backslash escapes stay as written) and the white space around it, which only
// ever ended the link, trimmed. None when the body is a JSON value that is no string and no number
// (null, true, false, an object, an array: the backend saying it has none), when nothing is left, when
// more than kMaxTokenBytes are, and for "." or "..", which a link's last path segment cannot carry
// (browsers fold them, percent-encoded or not, into the path above).
std::optional<std::string> TokenFromAnswer(std::string_view body);

// The wire forms, byte for byte. EncodeUsers writes compact JSON with all four keys in order, <, >
// and & as \u003c, \u003e, \u0026, and malformed UTF-8 as \ufffd; an empty list encodes as null.
std::string EncodeUsers(const std::vector<userStruct>& users);

// Decodes only when the whole body is one valid JSON value (white space may follow) and an array;
// otherwise the list is empty. Keys match exactly first, then ignoring case; unknown keys are skipped;
// a value of the wrong type (including a fraction or an out-of-range number for "id") or null is not
// assigned; a repeated key keeps its later valid value; an element that is not an object is a zero
// record.
std::vector<userStruct> DecodeUsers(std::string_view body);

}  // namespace fcb::backend
