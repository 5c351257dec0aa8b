#pragma once
// What a member hears who uses a command once the shutdown no longer starts any: the bot goes away
// for the moment of a restart (or an operator's stop) and will not answer it.

#include <string_view>

namespace fcb::commands {

inline constexpr std::string_view kRestartingReply =
    "friendcode-bot is restarting and cannot answer this now. Try again in a minute.";

}  // namespace fcb::commands
