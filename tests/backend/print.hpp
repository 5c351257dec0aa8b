#pragma once
// Readable gtest output for records.

#include <ostream>

#include "backend/backend.hpp"

namespace fcb::backend {

inline void PrintTo(const userStruct& u, std::ostream* os) {
  *os << "{" << u.Id << ", \"" << u.CreatedAt << "\", \"" << u.DiscordId << "\", \"" << u.FriendCode << "\"}";
}

}  // namespace fcb::backend
