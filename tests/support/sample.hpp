#pragma once
// The sample server the tests play Discord with, and what the bot answers in it. The answers are the
// bot's own constants (commands/replies.hpp), so a change of wording is made in src/commands/ alone.

#include <string_view>

#include "commands/replies.hpp"

namespace sample {

// Snowflakes of Discord's shape, so that every check on an ID sees a real one.
inline constexpr const char* kGuild = "81384788765712384";
inline constexpr const char* kText = "81384788765712385";     // text channel
inline constexpr const char* kGeneral = "81384788765712386";  // voice channel
inline constexpr const char* kMatch = "81384788765712387";    // voice channel
inline constexpr const char* kLounge = "81384788765712388";   // voice channel

inline constexpr const char* kAlice = "200000000000000011";
inline constexpr const char* kBob = "200000000000000012";
inline constexpr const char* kCarol = "200000000000000013";
inline constexpr const char* kDave = "200000000000000014";

using fcb::commands::kLinkFailedReply;
using fcb::commands::kLinkHereReply;
using fcb::commands::kLinkSentReply;
using fcb::commands::kNoCodesReply;
using fcb::commands::kRestartingReply;
using fcb::commands::kTeamFailedReply;

}  // namespace sample
