#pragma once
// Guilds with their voice-state lists, and the Ready state of the session. A passive cache: whoever
// receives the gateway's events hands them to Update (the gateway itself never writes here); handlers
// read it from any thread, every read a copy taken under the lock.

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discord/types/error.hpp"
#include "discord/types/event.hpp"
#include "discord/types/model.hpp"

namespace fcb::discord::cache {

class StateCache {
 public:
  StateCache();

  // Takes in one gateway event; those that say nothing about guilds or the session change nothing.
  void Update(const GatewayEvent& event);

  // A fresh session's READY: keeps the Ready state (shard 0's is the client's) and forgets the guilds
  // that session owns, so the GUILD_CREATEs that follow rebuild them from scratch.
  void NewSession(const Ready& ready);
  std::optional<Ready> ReadyState() const;

  // An available GUILD_CREATE: the guild's list becomes exactly these states.
  void GuildCreate(const Snowflake& guild, std::span<const VoiceState> states);
  // GUILD_DELETE: removed for good unless it is only an outage, which keeps the stale copy.
  void GuildDelete(const Snowflake& guild, bool unavailable);
  // VOICE_STATE_UPDATE: replace in place, append a new user, remove on an empty channel. Dropped for
  // an unknown guild.
  void VoiceStateUpdate(const Snowflake& guild, const Snowflake& user, const Snowflake& channel);
  // Forgets every guild (a new shard layout).
  void Clear();

  Result<GuildSnapshot> Guild(std::string_view guild_id) const;
  std::size_t GuildCount() const;

 private:
  struct Entry {
    std::vector<VoiceState> voice_states;
  };
  struct Part {
    mutable std::shared_mutex mutex;
    std::unordered_map<Snowflake, Entry> guilds;
  };
  // Independent locks so that one shard's GUILD_CREATE does not stall lookups of other guilds.
  static constexpr std::size_t kParts = 16;
  Part& PartOf(const Snowflake& id) const { return parts_[id.hash() % kParts]; }

  mutable std::array<Part, kParts> parts_;
  mutable std::mutex ready_mutex_;
  std::optional<Ready> ready_;
};

}  // namespace fcb::discord::cache
