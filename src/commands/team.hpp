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

struct TeamLimits {
  size_t max_bytes = 2000;    // Discord's content limit; counting bytes never undercounts characters
  size_t max_mentions = 100;  // Discord's limit on allowed_mentions.users
};

// One "<@id>: code\n" line per record with a DiscordId, in the given order, packed into as few messages
// as Discord accepts; their contents concatenated are the whole text. Each message may ping exactly
// the users whose lines start in it. Empty when no record has a DiscordId.
std::vector<discord::MessageSend> TeamMessages(const std::vector<backend::userStruct>& records,
                                               TeamLimits limits = {});

}  // namespace fcb::commands
