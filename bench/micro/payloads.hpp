#pragma once
// Gateway payloads shaped like Discord's: a GUILD_CREATE with channels, roles, emojis, members and
// voice states, padded with more of the same up to a size; and the small dispatches.

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// The whole payload {"t":"GUILD_CREATE","s":..,"op":0,"d":{...}} of about `bytes` bytes (never less
// than what the voice states need). Voice users sit in up to four voice channels.
std::string GuildCreate(std::uint64_t guild, std::size_t voice_states, std::size_t bytes);

std::string VoiceStateUpdate(std::uint64_t guild, std::uint64_t user, std::uint64_t channel);

std::string InteractionCreate(std::uint64_t guild, std::uint64_t channel, std::uint64_t user, const char* name);

// A snowflake-like ID: timestamp bits above, n below.
std::uint64_t Id(std::uint64_t n);

}  // namespace bench
