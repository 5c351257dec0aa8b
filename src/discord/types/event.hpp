#pragma once
// What the gateway reports, one event at a time and in the order each shard received it. Consumers
// such as the state cache take what they need during the call: the views point into the gateway's
// buffers and are not valid afterwards.

#include <chrono>
#include <span>
#include <variant>

#include "discord/types/model.hpp"

namespace fcb::discord {

// GUILD_CREATE of an available guild: its voice states now.
struct GuildCreate {
  Snowflake guild;
  std::span<const VoiceState> voice_states;
};

// GUILD_DELETE: the bot left (unavailable false) or an outage (true).
struct GuildDelete {
  Snowflake guild;
  bool unavailable = false;
};

// VOICE_STATE_UPDATE; an empty channel means the user left voice.
struct VoiceStateUpdate {
  Snowflake guild, user, channel;
};

// The gateway starts over with a new shard layout: every guild will be sent again.
struct ShardsRestarting {};

// Discord's daily budget of session starts is spent: a shard waits, without a connection, until
// the budget renews. Once per wait.
struct SessionStartsSpent {
  std::chrono::milliseconds wait;
  std::chrono::system_clock::time_point resets_at;
};

using GatewayEvent = std::variant<Ready, GuildCreate, GuildDelete, VoiceStateUpdate, InteractionCreate, ShardsRestarting,
                                  SessionStartsSpent>;

}  // namespace fcb::discord
