#include "discord/cache/state_cache.hpp"

#include <algorithm>

namespace fcb::discord::cache {

StateCache::StateCache() = default;

void StateCache::Update(const GatewayEvent& event) {
  // std::visit needs a call for each alternative, so ignored events have empty overloads too.
  struct Visitor {
    StateCache& cache;
    void operator()(const Ready& e) { cache.NewSession(e); }
    void operator()(const discord::GuildCreate& e) { cache.GuildCreate(e.guild, e.voice_states); }
    void operator()(const discord::GuildDelete& e) { cache.GuildDelete(e.guild, e.unavailable); }
    void operator()(const discord::VoiceStateUpdate& e) { cache.VoiceStateUpdate(e.guild, e.user, e.channel); }
    void operator()(const ShardsRestarting&) { cache.Clear(); }
    void operator()(const InteractionCreate&) {}
    void operator()(const SessionStartsSpent&) {}
  };
  std::visit(Visitor{*this}, event);
}

void StateCache::NewSession(const Ready& ready) {
  for (Part& part : parts_) {
    std::unique_lock lock(part.mutex);
    // A single session owns all guilds; leaving early also keeps a zero count away from the modulo
    // below.
    if (ready.shard_count <= 1) {
      part.guilds.clear();
      continue;
    }
    std::erase_if(part.guilds, [&](const auto& kv) {
      // Guilds route to shard (id >> 22) % count; IDs without a number can only be shard 0's.
      auto n = kv.first.number();
      // With 4 shards, ID 41943040 shifts down to 10, and 10 % 4 gives shard 2.
      int owner = n ? static_cast<int>((*n >> 22) % static_cast<std::uint64_t>(ready.shard_count)) : 0;
      return owner == ready.shard_id;
    });
  }
  if (ready.shard_id == 0) {
    std::lock_guard lock(ready_mutex_);
    ready_ = ready;
  }
}

std::optional<Ready> StateCache::ReadyState() const {
  std::lock_guard lock(ready_mutex_);
  // Empty until a READY from shard 0 has been stored.
  return ready_;
}

void StateCache::GuildCreate(const Snowflake& guild, std::span<const VoiceState> states) {
  Part& part = PartOf(guild);
  std::unique_lock lock(part.mutex);
  // operator[] creates a missing entry, so a guild with no voice states still becomes known.
  auto& list = part.guilds[guild].voice_states;
  // assign() reuses the old capacity; a new guild gets exactly what it needs.
  if (list.capacity() < states.size()) list.reserve(states.size());
  list.assign(states.begin(), states.end());
}

void StateCache::GuildDelete(const Snowflake& guild, bool unavailable) {
  if (unavailable) return;
  Part& part = PartOf(guild);
  std::unique_lock lock(part.mutex);
  part.guilds.erase(guild);
}

void StateCache::VoiceStateUpdate(const Snowflake& guild, const Snowflake& user, const Snowflake& channel) {
  Part& part = PartOf(guild);
  std::unique_lock lock(part.mutex);
  auto it = part.guilds.find(guild);
  if (it == part.guilds.end()) return;
  auto& list = it->second.voice_states;
  auto state = std::find_if(list.begin(), list.end(), [&](const VoiceState& v) { return v.user_id == user; });
  if (channel.empty()) {
    // Leaving is harmless for a user who was not listed.
    if (state != list.end()) list.erase(state);
  } else if (state != list.end()) {
    state->channel_id = channel;
  } else {
    // Grow by a quarter rather than doubling: lists mostly grow one join at a time.
    if (list.size() == list.capacity()) list.reserve(list.size() + list.size() / 4 + 2);
    list.push_back(VoiceState{user, channel});
  }
}

// The stored Ready state is left in place.
void StateCache::Clear() {
  for (Part& part : parts_) {
    std::unique_lock lock(part.mutex);
    part.guilds.clear();
  }
}

Result<GuildSnapshot> StateCache::Guild(std::string_view guild_id) const {
  if (guild_id.empty()) return std::unexpected(ApiError::Other("guild not found: empty guild ID"));
  Snowflake id(guild_id);
  const Part& part = PartOf(id);
  std::shared_lock lock(part.mutex);
  auto it = part.guilds.find(id);
  if (it == part.guilds.end()) return std::unexpected(ApiError::Other("guild not found: " + std::string(guild_id)));
  return GuildSnapshot{id, it->second.voice_states};
}

std::size_t StateCache::GuildCount() const {
  std::size_t n = 0;
  // Parts are locked one after another, so under concurrent updates the sum may match no single
  // moment.
  for (const Part& part : parts_) {
    std::shared_lock lock(part.mutex);
    n += part.guilds.size();
  }
  return n;
}

}  // namespace fcb::discord::cache
