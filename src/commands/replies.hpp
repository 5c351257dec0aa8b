#pragma once
// Every text the bot answers a member with, word for word as members know them ("send", "DM's"
// included): the handlers, the shutdown's notice and the tests all read them from here, so a change of
// wording is one edit.

#include <string_view>

namespace fcb::commands {

// link-steam
inline constexpr std::string_view kLinkSentReply = "A verification link has been send to your DM's";
inline constexpr std::string_view kLinkHereReply = "Your verification link:";  // in a DM, the link follows
inline constexpr std::string_view kLinkFailedReply = "Couldn't send you verification link";

// show-team
inline constexpr std::string_view kTeamFailedReply = "Couldn't fetch friend codes";
inline constexpr std::string_view kNoCodesReply = "No friend codes found";

// A command used once the shutdown no longer starts any: the bot goes away for the moment of a restart
// (or an operator's stop) and will not answer it.
inline constexpr std::string_view kRestartingReply =
    "friendcode-bot is restarting and cannot answer this now. Try again in a minute.";

}  // namespace fcb::commands
