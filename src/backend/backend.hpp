#pragma once
// The account-link backend on the loopback interface: verification tokens and friend codes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace fcb::backend {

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
struct Error {
  std::string message;
};

// GET /api/v1/token/{discordId}: the body with every double quote removed.
std::expected<std::string, Error> GetToken(std::string_view discordId);

// POST /api/v1/users with one request record per user; the records the backend returns, in its order.
std::expected<std::vector<userStruct>, Error> GetFriendCodes(const std::vector<std::string>& users);

// The wire forms, byte for byte. An empty list encodes as null.
std::string EncodeUsers(const std::vector<userStruct>& users);
std::vector<userStruct> DecodeUsers(std::string_view body);

}  // namespace fcb::backend
