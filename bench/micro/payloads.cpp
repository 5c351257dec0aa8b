/*
 * Builds gateway messages as JSON text by plain string concatenation, the same text for the same
 * arguments. The helpers each append one complete object to the caller's string and no separator,
 * so the commas are the caller's job. The guild builder measures the string as it grows to decide
 * how many roles, emojis, channels and members to add, then writes voice states that refer back to
 * users and channels already in the text. Nothing is escaped on the way in, so text passed by a
 * caller must already be valid inside a JSON string.
 */
#include "payloads.hpp"

#include <cstdio>

namespace bench {
namespace {

std::string S(std::uint64_t v) { return std::to_string(v); }

void Role(std::string& o, std::uint64_t id, int i) {
  o += "{\"id\":\"" + S(id) + "\",\"name\":\"role " + std::to_string(i) +
       "\",\"color\":3447003,\"hoist\":false,\"icon\":null,\"unicode_emoji\":null,\"position\":" + std::to_string(i) +
       ",\"permissions\":\"1071698529857\",\"managed\":false,\"mentionable\":false,\"flags\":0,\"tags\":{}}";
}

// Type 2 gets the voice fields, any other type the text ones. The text topic contains escaped
// quotes, so a decoder has to handle escapes inside a value it may only want to skip.
void Channel(std::string& o, std::uint64_t id, std::uint64_t guild, int type, int i) {
  o += "{\"id\":\"" + S(id) + "\",\"type\":" + std::to_string(type) + ",\"guild_id\":\"" + S(guild) +
       "\",\"name\":\"" + (type == 2 ? "voice-" : "general-") + std::to_string(i) + "\",\"position\":" +
       std::to_string(i) + ",\"parent_id\":null,\"flags\":0,\"permission_overwrites\":[{\"id\":\"" + S(guild) +
       "\",\"type\":0,\"allow\":\"0\",\"deny\":\"1024\"}]," +
       (type == 2 ? "\"bitrate\":64000,\"user_limit\":0,\"rtc_region\":null"
                  : "\"topic\":\"Talk about \\\"anything\\\" here\",\"nsfw\":false,\"last_message_id\":\"" +
                        S(id + 7) + "\",\"rate_limit_per_user\":0") +
       "}";
}

void Emoji(std::string& o, std::uint64_t id, int i) {
  o += "{\"id\":\"" + S(id) + "\",\"name\":\"emote_" + std::to_string(i) +
       "\",\"roles\":[],\"require_colons\":true,\"managed\":false,\"animated\":false,\"available\":true}";
}

void Member(std::string& o, std::uint64_t user, std::uint64_t role) {
  o += "{\"user\":{\"id\":\"" + S(user) + "\",\"username\":\"player" + S(user % 100000) +
       "\",\"global_name\":\"Player \\u00e9" + S(user % 1000) +
       "\",\"avatar\":\"a_1269e74af4df7417b13759eae50c83dc\",\"discriminator\":\"0\",\"public_flags\":0},"
       "\"roles\":[\"" + S(role) + "\"],\"nick\":null,\"avatar\":null,\"joined_at\":\"2021-03-04T18:25:43.123000+00:00\","
       "\"premium_since\":null,\"deaf\":false,\"mute\":false,\"pending\":false,\"flags\":0}";
}

// VoiceStateUpdate() cuts this object open, so it must keep starting with the "user_id" field and
// ending with a single closing brace.
void VoiceState(std::string& o, std::uint64_t user, std::uint64_t channel, std::uint64_t guild) {
  o += "{\"user_id\":\"" + S(user) + "\",\"channel_id\":\"" + S(channel) + "\",\"guild_id\":\"" + S(guild) +
       "\",\"session_id\":\"9c1b4f0e5d6a7b8c" + S(user % 10000) +
       "\",\"deaf\":false,\"mute\":false,\"self_deaf\":false,\"self_mute\":true,\"self_video\":false,"
       "\"suppress\":false,\"request_to_speak_timestamp\":null}";
}

}  // namespace

// Strictly increasing in n until the sum overflows, so different small n give different ids. A
// step adds 4097, or 1 where n % 4096 wraps: Id(4095) is the base plus 16777215 and Id(4096) the
// base plus 16777216.
std::uint64_t Id(std::uint64_t n) { return (std::uint64_t{1} << 60) / 3 + (n << 12) + (n % 4096); }

std::string GuildCreate(std::uint64_t guild, std::size_t voice_states, std::size_t bytes) {
  // For snowflake-sized guild ids this product wraps, which is well defined for unsigned values.
  // It still depends on the guild alone. The offsets added below (100, 10000, 20000 and so on)
  // keep the kinds of object in separate ranges.
  const std::uint64_t base = guild * 1000003;
  std::string o;
  o.reserve(bytes + 4096);
  o += "{\"t\":\"GUILD_CREATE\",\"s\":2,\"op\":0,\"d\":{\"id\":\"" + S(guild) + "\",\"name\":\"Guild " + S(guild % 100000) +
       "\",\"icon\":null,\"owner_id\":\"" + S(Id(base + 1)) +
       "\",\"afk_channel_id\":null,\"verification_level\":1,\"default_message_notifications\":1,"
       "\"features\":[\"COMMUNITY\",\"NEWS\"],\"mfa_level\":0,\"preferred_locale\":\"en-US\","
       "\"joined_at\":\"2022-01-01T00:00:00.000000+00:00\",\"large\":false,\"unavailable\":false,\"member_count\":" +
       std::to_string(voice_states + 10) + ",\"roles\":[";
  // Fixed share of the bulk per kind, so every size has the same make-up.
  const std::size_t target = bytes > 2048 ? bytes - 2048 : 0;
  // The shares are cumulative and apply to the whole string so far. For 65536 bytes the target is
  // 63488: roles run up to about 7618 bytes, emojis to 12697, channels to 28569 and members to
  // 63488. The test comes before each object, so a section overshoots by at most one. Voice states
  // and the tail are added after the last test and come on top.
  auto below = [&](double share) { return o.size() < target * share; };
  int i = 0;
  // Runs at least once even with a target of zero, because every member below names the first
  // role, Id(base + 100).
  do {
    if (i) o += ',';
    Role(o, Id(base + 100 + i), i);
    ++i;
  } while (below(0.12));
  o += "],\"emojis\":[";
  i = 0;
  while (below(0.2)) {
    if (i) o += ',';
    Emoji(o, Id(base + 10000 + i), i);
    ++i;
  }
  o += "],\"channels\":[";
  const std::uint64_t voice0 = Id(base + 20000);
  // These four are written at any size, so the text channels after them can start with a comma
  // unconditionally.
  for (int v = 0; v < 4; ++v) {
    if (v) o += ',';
    Channel(o, voice0 + v, guild, 2, v);
  }
  i = 0;
  while (below(0.45)) {
    o += ',';
    Channel(o, Id(base + 30000 + i), guild, 0, i);
    ++i;
  }
  o += "],\"members\":[";
  // Members for the voice users come first and regardless of the byte target, so each voice state
  // below has its member in the payload. The filler that follows uses another id range.
  for (std::size_t v = 0; v < voice_states; ++v) {
    if (v) o += ',';
    Member(o, Id(base + 40000 + v), Id(base + 100));
  }
  std::size_t m = 0;
  while (below(1.0)) {
    if (voice_states || m) o += ',';
    Member(o, Id(base + 60000 + m), Id(base + 100));
    ++m;
  }
  o += "],\"voice_states\":[";
  for (std::size_t v = 0; v < voice_states; ++v) {
    if (v) o += ',';
    // Uses the user ids of the members at 40000 + v and spreads them over the four voice channels
    // in turn: users 0, 4 and 8 share the first.
    VoiceState(o, Id(base + 40000 + v), voice0 + v % 4, guild);
  }
  o += "],\"threads\":[],\"stage_instances\":[],\"stickers\":[],\"guild_scheduled_events\":[],\"presences\":[]}}";
  return o;
}

std::string VoiceStateUpdate(std::uint64_t guild, std::uint64_t user, std::uint64_t channel) {
  std::string o = "{\"t\":\"VOICE_STATE_UPDATE\",\"s\":42,\"op\":0,\"d\":{\"member\":{\"user\":{\"id\":\"" + S(user) +
                  "\",\"username\":\"player\",\"avatar\":null,\"discriminator\":\"0\",\"global_name\":\"Player\"},"
                  "\"roles\":[],\"joined_at\":\"2021-03-04T18:25:43.123000+00:00\",\"deaf\":false,\"mute\":false},";
  VoiceState(o, user, channel, guild);
  // Drops the closing brace of the object just appended. The next line drops its opening brace,
  // which turns its fields into further fields of d. The text searched for occurs once, since the
  // member before it has "user" and "id" but no "user_id".
  o.pop_back();
  o.erase(o.find("{\"user_id\""), 1);  // the state's fields belong to d itself
  o += "}}";
  return o;
}

// The name is inserted as it stands, so it must be non-null and need no escaping. The interaction,
// command and application ids are constants, so two calls yield the same interaction id.
std::string InteractionCreate(std::uint64_t guild, std::uint64_t channel, std::uint64_t user, const char* name) {
  std::string o = "{\"t\":\"INTERACTION_CREATE\",\"s\":7,\"op\":0,\"d\":{\"version\":1,\"type\":2,\"token\":\"";
  o.append(180, 'T');
  o += "\",\"member\":{\"user\":{\"id\":\"" + S(user) +
       "\",\"username\":\"player\",\"avatar\":null,\"discriminator\":\"0\",\"public_flags\":0,\"global_name\":\"Player\"},"
       "\"roles\":[],\"premium_since\":null,\"permissions\":\"2248473465835073\",\"pending\":false,\"nick\":null,"
       "\"mute\":false,\"joined_at\":\"2021-03-04T18:25:43.123000+00:00\",\"deaf\":false,\"flags\":0},"
       "\"locale\":\"en-US\",\"id\":\"" + S(Id(777)) + "\",\"guild_locale\":\"en-US\",\"guild_id\":\"" + S(guild) +
       "\",\"guild\":{\"locale\":\"en-US\",\"id\":\"" + S(guild) + "\",\"features\":[]},\"data\":{\"type\":1,\"name\":\"" +
       name + "\",\"id\":\"" + S(Id(555)) + "\"},\"channel_id\":\"" + S(channel) +
       "\",\"channel\":{\"type\":0,\"id\":\"" + S(channel) + "\",\"guild_id\":\"" + S(guild) +
       "\",\"name\":\"general\"},\"application_id\":\"" + S(Id(1)) +
       "\",\"app_permissions\":\"2248473465835073\",\"entitlements\":[],\"authorizing_integration_owners\":{\"0\":\"" +
       S(guild) + "\"},\"context\":0}}";
  return o;
}

}  // namespace bench
