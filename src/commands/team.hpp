#pragma once
// The pure steps of show-team: who is in the caller's voice channel, and the messages of the answer.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "discord/types/model.hpp"

namespace fcb::commands {

// The user IDs of every voice state in the caller's channel, in list order. The caller's channel is
// the one of the caller's last state in the list; a caller in no channel gets an empty list.
std::vector<std::string> ChannelMembers(const std::vector<discord::VoiceState>& states, std::string_view caller);

// The records of the users that were asked for, in the backend's order, each user's first record
// only. The backend may name anybody: a stranger's line would list and ping somebody who is not in
// the channel, and a user twice in allowed_mentions.users makes Discord refuse the whole answer.
std::vector<backend::userStruct> AskedFor(std::vector<backend::userStruct> records,
                                          const std::vector<std::string>& asked);

// A friend code as members read it. The line is kept rather than the record skipped: the member
// still sees that the user is linked, and an odd code shows that something is wrong with it. Each
// control character (C0, DEL, C1), line or paragraph separator and bidirectional control (which
// would reorder what is shown), and each malformed UTF-8 byte, becomes U+FFFD; a zero-width space
// follows every "<" and "@", so no user, role, channel, command or navigation mention, emoji or
// time stamp, nor @everyone or @here, can render from it. Any other code is unchanged.
std::string ShownFriendCode(std::string_view code);

struct TeamLimits {
  size_t max_bytes = 2000;    // Discord's content limit; counting bytes never undercounts characters
  size_t max_mentions = 100;  // Discord's limit on allowed_mentions.users
};

// One "<@id>: code\n" line per record with a DiscordId, in the given order, the code as
// ShownFriendCode shows it, packed into as few messages as Discord accepts; their contents
// concatenated are the whole text. Each message may ping exactly the users whose lines start in it,
// each once. Empty when no record has a DiscordId.
std::vector<discord::MessageSend> TeamMessages(const std::vector<backend::userStruct>& records,
                                               TeamLimits limits = {});

}  // namespace fcb::commands
