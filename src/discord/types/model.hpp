#pragma once
// Small value types of Discord's model, as far as the client layer's users need them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fcb::discord {

// A Discord ID. IDs are opaque decimal text compared byte for byte; the usual canonical decimal form
// is stored without a heap allocation so that large caches stay small.
class Snowflake {
 public:
  Snowflake() = default;
  explicit Snowflake(std::string_view text);
  Snowflake(const Snowflake&);
  Snowflake(Snowflake&&) noexcept;
  Snowflake& operator=(const Snowflake&);
  Snowflake& operator=(Snowflake&&) noexcept;
  ~Snowflake();

  bool empty() const;
  std::string str() const;
  // The numeric value of a canonical decimal ID (what shard routing needs); empty otherwise.
  std::optional<std::uint64_t> number() const;
  std::size_t hash() const;
  friend bool operator==(const Snowflake& a, const Snowflake& b);
  friend bool operator==(const Snowflake& a, std::string_view b);

 private:
  // Canonical decimal: value_ + 1 (0 means empty). Otherwise value_ is kOther and text_ holds it.
  std::uint64_t value_ = 0;
  std::string* text_ = nullptr;
};

struct User {
  std::string id;
  std::string username;
  bool bot = false;
};

struct Member {
  User user;
};

// The command data of an application-command (type 2) or autocomplete (type 4) interaction.
struct CommandData {
  std::string id;
  std::string name;
  int type = 0;
};

struct Interaction {
  std::string id;
  std::string application_id;
  int type = 0;
  CommandData data;
  std::string guild_id;  // empty outside guilds
  std::string channel_id;
  std::optional<Member> member;  // in a guild
  std::optional<User> user;      // in a direct message
  std::string token;             // a secret: never logged
  // When the gateway handed the event over. Discord's 3-second window for the first response began
  // a little earlier, when it sent the event.
  std::chrono::steady_clock::time_point received{};
};

struct InteractionCreate {
  Interaction interaction;
};

// GET gateway/bot: where to connect, how many shards, and the session start limit.
struct GatewayBot {
  std::string url;
  int shards = 1;
  int session_start_total = 0;
  int session_start_remaining = 0;
  std::int64_t session_start_reset_after_ms = 0;
  int max_concurrency = 1;
};

struct Ready {
  User user;
  std::string session_id;
  std::string application_id;  // READY's application.id; may be empty
  int shard_id = 0;
  int shard_count = 1;
};

struct ApplicationCommand {
  std::string id;
  std::string application_id;
  std::string guild_id;
  int type = 1;
  std::string name;
  std::string description;
  std::string version;
  // Where the command may be used: integration types (0 guild install, 1 user install) and
  // contexts (0 guild, 1 the bot's DM, 2 other private channels). Empty: Discord's defaults.
  std::vector<int> integration_types;
  std::vector<int> contexts;
};

struct Channel {
  std::string id;
  int type = 0;
};

struct Message {
  std::string id;
  std::string channel_id;
  std::string content;
};

// Who may be pinged by a message. When absent, Discord's default for the route applies.
struct AllowedMentions {
  std::vector<std::string> parse;  // "users", "roles", "everyone"; empty means none
  std::vector<std::string> users;  // explicit user IDs (at most 100)
};

struct MessageSend {
  std::string content;
  std::optional<AllowedMentions> allowed_mentions;
};

struct InteractionResponse {
  int type = 4;  // 4: channel message with source; 5: deferred, the message follows by an edit
  MessageSend data;  // not sent with type 5
  std::optional<int> flags;  // data.flags; absent sends none
};

struct VoiceState {
  Snowflake user_id;
  Snowflake channel_id;
};

// A copy of one cached guild, taken under the cache's lock.
struct GuildSnapshot {
  Snowflake id;
  std::vector<VoiceState> voice_states;
};

}  // namespace fcb::discord

template <>
struct std::hash<fcb::discord::Snowflake> {
  std::size_t operator()(const fcb::discord::Snowflake& s) const { return s.hash(); }
};
