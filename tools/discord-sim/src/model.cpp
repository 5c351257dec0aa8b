// The model: guilds, channels, members, voice states, DM channels and messages, and the JSON
// Discord renders them as.

#include <nlohmann/json.hpp>

#include <algorithm>

#include "sim_impl.hpp"

namespace sim {

using nlohmann::json;
using detail::JsonQuote;
using detail::ToU64;

namespace {

// Keeps guilds, users, DM channels and interactions in memory and renders them as JSON text,
// mostly by joining strings so that large guild payloads stay cheap to extend. The small renderers
// nest: a guild's payload is made of voice states and members, and a member contains a user. A
// guild's text is built on first use and cached until a voice change drops it. Injecting an
// interaction uses most of the rest: it makes ids, settles the channel and command, renders the
// event, records it and then dispatches it.
constexpr std::uint64_t kDiscordEpochMs = 1420070400000ULL;
constexpr const char* kJoinedAt = "2021-06-01T12:00:00.000000+00:00";

// Filler shaped like the real thing: roles (@everyone first), emojis and more members, until the
// payload of `have` bytes is about the guild's extra_bytes.
struct Filler {
  std::string roles, emojis, members;
};

// The pieces come back unfinished: roles and emojis lack their closing bracket, and members begins
// with a comma. GuildCreate completes them.
Filler GuildFiller(const Simulator::Impl& I, const GuildInfo& g, std::size_t have) {
  std::string roles = "[{\"id\":" + JsonQuote(g.id) +
                      ",\"name\":\"@everyone\",\"permissions\":\"559623605571137\",\"position\":0,\"color\":0,"
                      "\"hoist\":false,\"managed\":false,\"mentionable\":false,\"icon\":null,\"unicode_emoji\":null,"
                      "\"flags\":0}";
  std::string emojis = "[";
  std::string extra_members;
  std::uint64_t k = 0;
  std::uint64_t base = ToU64(g.id);
  // Tested before each entry, so the result can pass extra_bytes by up to about one entry. If
  // `have` is already beyond it, only the @everyone role is produced.
  while (have + roles.size() + emojis.size() + extra_members.size() + 64 < g.extra_bytes) {
    // Starts above the channel ids MakeGuild hands out (base + 1 onwards and base + 500) and stays
    // below its users at base + 100000 while k is under 99000.
    std::string id = std::to_string(base + 1000 + k);
    switch (k % 3) {
      case 0:
        roles += ",{\"id\":\"" + id + "\",\"name\":\"role-" + std::to_string(k) +
                 "\",\"permissions\":\"1071698660929\",\"position\":" + std::to_string(k + 1) +
                 ",\"color\":3447003,\"hoist\":true,\"managed\":false,\"mentionable\":true,\"icon\":null,"
                 "\"unicode_emoji\":null,\"flags\":0,\"tags\":{}}";
        break;
      case 1:
        // A size above 1 means something follows the opening bracket. Roles need no such test,
        // since @everyone always comes first.
        if (emojis.size() > 1) emojis += ',';
        emojis += "{\"id\":\"" + id + "\",\"name\":\"emoji_" + std::to_string(k) +
                  "\",\"roles\":[],\"require_colons\":true,\"managed\":false,\"animated\":false,\"available\":true}";
        break;
      default:
        extra_members += "," + std::string("{\"user\":") + I.UserJson(id, "member" + std::to_string(k), false) +
                         ",\"roles\":[],\"nick\":null,\"mute\":false,\"deaf\":false,\"joined_at\":\"" + kJoinedAt +
                         "\",\"flags\":0,\"pending\":false,\"avatar\":null}";
    }
    ++k;
  }
  return {std::move(roles), std::move(emojis), std::move(extra_members)};
}

}  // namespace

std::string Simulator::Impl::NewId() {
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Milliseconds since the epoch sit above a 22-bit counter, so ids made in the same millisecond
  // differ until the counter wraps after 4194304. One millisecond past the epoch with the counter
  // at 5 gives 4194309.
  std::uint64_t v = ((ms - kDiscordEpochMs) << 22) | (id_counter++ & 0x3FFFFF);
  return std::to_string(v);
}

std::string Simulator::Impl::RandomToken(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  std::string s(n, 'x');
  // The alphabet has exactly 64 characters, so the remainder reaches each of them but not the
  // terminating NUL.
  for (auto& c : s) c = kAlphabet[rng() % 64];
  return s;
}

std::string Simulator::Impl::UserJson(const std::string& id, const std::string& username, bool bot) const {
  json u = {{"id", id},
            {"username", username.empty() ? "user" + id.substr(id.size() > 4 ? id.size() - 4 : 0) : username},
            {"discriminator", "0"},
            {"global_name", nullptr},
            {"avatar", nullptr},
            {"public_flags", 0},
            {"avatar_decoration_data", nullptr}};
  if (bot) u["bot"] = true;
  return u.dump();
}

std::string Simulator::Impl::MemberJson(const std::string& guild_id, const std::string& user_id) const {
  (void)guild_id;
  auto it = user_names.find(user_id);
  // An unknown user passes an empty name on, and UserJson then makes one from the id.
  std::string name = it == user_names.end() ? std::string() : it->second;
  std::string m = "{\"user\":" + UserJson(user_id, name, user_id == opt.bot_user.id) +
                  ",\"roles\":[],\"premium_since\":null,\"pending\":false,\"nick\":null,\"mute\":false,"
                  "\"joined_at\":\"" +
                  kJoinedAt + "\",\"flags\":0,\"deaf\":false,\"communication_disabled_until\":null,\"avatar\":null}";
  return m;
}

// An empty channel_id is rendered as null, the form for a user who is in no voice channel. `full`
// adds the member and guild_id, which are left out inside a guild's own payload.
std::string Simulator::Impl::VoiceStateJson(const std::string& guild_id, const VoiceStateInfo& vs, bool full) const {
  std::string s = "{";
  if (full) s += "\"member\":" + MemberJson(guild_id, vs.user_id) + ",";
  s += "\"user_id\":" + JsonQuote(vs.user_id) + ",\"suppress\":false,\"session_id\":" + JsonQuote(vs.session_id) +
       ",\"self_video\":false,\"self_mute\":" + (vs.self_mute ? "true" : "false") +
       ",\"self_deaf\":" + (vs.self_deaf ? "true" : "false") +
       ",\"request_to_speak_timestamp\":null,\"mute\":false,\"deaf\":false,\"channel_id\":" +
       (vs.channel_id.empty() ? std::string("null") : JsonQuote(vs.channel_id));
  if (full) s += ",\"guild_id\":" + JsonQuote(guild_id);
  s += "}";
  return s;
}

// The returned reference points into create_cache and is valid only until that is reset. Code that
// changes gs.info must reset the cache too, or the old text is served again.
const std::string& Simulator::Impl::GuildCreate(const GuildState& gs) const {
  if (gs.create_cache) return *gs.create_cache;
  const GuildInfo& g = gs.info;
  // Each position is the array's size before the push, so 0, 1, 2 in order. An unnamed channel is
  // named after the last three characters of its id, so the id needs at least three.
  json channels = json::array();
  for (const auto& c : g.channels)
    channels.push_back({{"id", c.id},
                        {"type", c.type},
                        {"name", c.name.empty() ? (c.type == 2 ? "Voice " : "text-") + c.id.substr(c.id.size() - 3) : c.name},
                        {"position", channels.size()},
                        {"permission_overwrites", json::array()},
                        {"parent_id", nullptr},
                        {"flags", 0}});
  // The owner's id is the bot's with a 1 appended (42 gives 421), so the bot does not own the
  // guild. member_count adds one for the bot and leaves filler members out.
  std::string out = "{\"id\":" + JsonQuote(g.id) + ",\"name\":" + JsonQuote(g.name.empty() ? "Guild " + g.id : g.name) +
                    ",\"icon\":null,\"description\":null,\"splash\":null,\"owner_id\":\"" + opt.bot_user.id +
                    "1\",\"afk_channel_id\":null,\"afk_timeout\":300,\"verification_level\":0,"
                    "\"default_message_notifications\":0,\"explicit_content_filter\":0,\"features\":[],"
                    "\"mfa_level\":0,\"system_channel_id\":null,\"system_channel_flags\":0,"
                    "\"rules_channel_id\":null,\"vanity_url_code\":null,\"premium_tier\":0,"
                    "\"preferred_locale\":\"en-US\",\"nsfw_level\":0,\"premium_progress_bar_enabled\":false,"
                    "\"unavailable\":false,\"lazy\":true,\"large\":false,\"joined_at\":\"" +
                    std::string(kJoinedAt) + "\",\"member_count\":" + std::to_string(g.members.size() + 1) +
                    ",\"application_id\":null,\"threads\":[],\"stage_instances\":[],\"guild_scheduled_events\":[],"
                    "\"presences\":[],\"stickers\":[],\"soundboard_sounds\":[],\"embedded_activities\":[]";
  out += ",\"voice_states\":[";
  bool first = true;
  for (const auto& vs : g.voice_states) {
    if (!first) out += ',';
    first = false;
    out += VoiceStateJson(g.id, vs, false);
  }
  out += "],\"members\":[" + MemberJson(g.id, opt.bot_user.id);
  // Besides the bot, only users in voice are listed; the others in g.members just count towards
  // member_count.
  for (const auto& vs : g.voice_states) out += "," + MemberJson(g.id, vs.user_id);
  out += "],\"channels\":" + channels.dump();
  // Called this late so that out.size() covers all but the roles and emojis still to be added.
  Filler f = GuildFiller(*this, g, out.size());
  // members[] is closed above; re-open it for the filler members.
  if (!f.members.empty()) {
    // Quotes inside JSON strings are escaped, so a channel's name cannot match this text.
    // Inserting at the bracket puts the filler after the last real member.
    auto pos = out.rfind("],\"channels\":");
    out.insert(pos, f.members);
  }
  out += ",\"roles\":" + f.roles + "],\"emojis\":" + f.emojis + "]}";
  gs.create_cache = std::make_shared<const std::string>(std::move(out));
  return *gs.create_cache;
}

// Keeps at most one entry per user: a channel adds or replaces it, no channel removes it, and
// removing an absent user changes nothing in the list.
void Simulator::Impl::UpsertVoice(GuildState& g, const VoiceStateInfo& vs) {
  auto& list = g.info.voice_states;
  auto it = std::find_if(list.begin(), list.end(), [&](const VoiceStateInfo& v) { return v.user_id == vs.user_id; });
  if (vs.channel_id.empty()) {
    if (it != list.end()) list.erase(it);
  } else if (it != list.end()) {
    *it = vs;
  } else {
    list.push_back(vs);
  }
  g.create_cache.reset();
}

// The two maps mirror each other and are filled together, so a user gets the same channel on every
// call and the channel leads back to the user.
std::string Simulator::Impl::DMChannelFor(const std::string& user_id) {
  auto it = dm_of_user.find(user_id);
  if (it != dm_of_user.end()) return it->second;
  std::string id = NewId();
  dm_of_user[user_id] = id;
  user_of_dm[id] = user_id;
  return id;
}

// A message made through an interaction has type 20 and carries the application's id as
// webhook_id. UserJson returns text, so it is parsed again here; otherwise the author would become
// a quoted string.
std::string Simulator::Impl::MessageJson(const MessageInfo& m) const {
  json j = {{"id", m.id},
            {"type", m.via_interaction.empty() ? 0 : 20},
            {"content", m.content},
            {"channel_id", m.channel_id},
            {"author", json::parse(UserJson(opt.bot_user.id, opt.bot_user.username, true))},
            {"attachments", json::array()},
            {"embeds", json::array()},
            {"mentions", json::array()},
            {"mention_roles", json::array()},
            {"pinned", false},
            {"mention_everyone", false},
            {"tts", false},
            {"timestamp", "2026-01-01T00:00:00.000000+00:00"},
            {"edited_timestamp", nullptr},
            {"flags", 0},
            {"components", json::array()}};
  if (!m.via_interaction.empty()) j["webhook_id"] = opt.application_id;
  return j.dump();
}

// The INTERACTION_CREATE's d of an application command, as Discord sends it in a guild or a DM.
std::string Simulator::Impl::InteractionCreate(const InteractionSpec& spec, const InjectedInteraction& out,
                                               const std::string& cmd_id) {
  bool in_guild = !spec.guild_id.empty();
  // A data_json in the spec replaces this object whole, leaving name and cmd_id unused. It is
  // inserted as it stands, so it must be valid JSON.
  std::string data = spec.data_json.value_or(
      "{\"type\":1,\"name\":" + JsonQuote(spec.name) + ",\"id\":\"" + cmd_id + "\"" +
      (in_guild ? ",\"guild_id\":" + JsonQuote(spec.guild_id) : std::string()) + "}");
  std::string user = UserJson(spec.user_id, user_names[spec.user_id], false);
  std::string d = "{\"version\":1,\"type\":" + std::to_string(spec.type) + ",\"token\":\"" + out.token +
                  "\",\"locale\":\"en-US\",\"id\":\"" + out.id + "\",\"entitlements\":[],\"data\":" + data +
                  ",\"context\":" + (in_guild ? "0" : "1") + ",\"channel_id\":" + JsonQuote(out.channel_id) +
                  ",\"channel\":{\"id\":" + JsonQuote(out.channel_id) + ",\"type\":" + (in_guild ? "0" : "1") +
                  ",\"flags\":0,\"last_message_id\":null}" +
                  ",\"authorizing_integration_owners\":{\"" + (in_guild ? "0\":" + JsonQuote(spec.guild_id) : "1\":" + JsonQuote(spec.user_id)) +
                  "},\"attachment_size_limit\":10485760,\"application_id\":\"" + opt.application_id +
                  "\",\"app_permissions\":\"562949953601536\"";
  if (in_guild) {
    std::string member = MemberJson(spec.guild_id, spec.user_id);
    // Inserts before the member's closing brace, since only the member of an interaction carries
    // permissions here.
    member.insert(member.size() - 1, ",\"permissions\":\"562949953421311\"");
    d += ",\"member\":" + member + ",\"guild_locale\":\"en-US\",\"guild_id\":" + JsonQuote(spec.guild_id) +
         ",\"guild\":{\"locale\":\"en-US\",\"id\":" + JsonQuote(spec.guild_id) + ",\"features\":[]}";
  } else {
    // In a DM the user stands at the top level; in a guild it is found inside member.
    d += ",\"user\":" + user;
  }
  d += "}";
  return d;
}

InjectedInteraction Simulator::Impl::InjectInteraction(const InteractionSpec& spec) {
  InjectedInteraction out;
  out.id = NewId();
  out.token = "aW50ZXJhY3Rpb246" + RandomToken(136);
  out.channel_id = spec.channel_id;
  // A given name overwrites the stored one; without one, a known name is kept and a new user gets
  // an empty entry.
  if (!spec.username.empty()) user_names[spec.user_id] = spec.username;
  else if (!user_names.count(spec.user_id)) user_names[spec.user_id] = "";
  bool in_guild = !spec.guild_id.empty();
  if (!in_guild && out.channel_id.empty()) out.channel_id = DMChannelFor(spec.user_id);
  // A DM channel named by the caller is tied to the user here. emplace leaves an existing entry
  // alone, so DMChannelFor goes on returning the user's first channel.
  if (!in_guild && !user_of_dm.count(out.channel_id)) {
    user_of_dm[out.channel_id] = spec.user_id;
    dm_of_user.emplace(spec.user_id, out.channel_id);
  }
  std::string cmd_id;
  // The guild's own commands are searched before those under the empty scope, and the first hit is
  // kept, so a guild command wins over another of the same name.
  for (const auto& scope : {spec.guild_id, std::string()}) {
    auto it = commands.find(scope);
    if (it == commands.end()) continue;
    for (const auto& c : it->second)
      if (c.name == spec.name && cmd_id.empty()) cmd_id = c.id;
  }
  // An unregistered command is still dispatched, under a new id.
  if (cmd_id.empty()) cmd_id = NewId();
  std::string d = InteractionCreate(spec, out, cmd_id);
  InteractionState st{.id = out.id, .token = out.token, .channel_id = out.channel_id, .guild_id = spec.guild_id,
                       .created = Clock::now(), .dispatch = d};
  // Recorded under id and token before the dispatch below, so that an answer to the event finds
  // its interaction.
  interactions[out.id] = st;
  interaction_by_token[out.token] = out.id;
  out.shard_id = 0;
  // Reports the first valid session, in session order, that serves this guild's shard; with none,
  // shard_id stays 0.
  for (const auto& sid : session_order) {
    const auto& s = sessions[sid];
    if (s.valid && SessionOnShard(s, &spec.guild_id)) {
      out.shard_id = s.shard_id;
      break;
    }
  }
  DispatchLocked("INTERACTION_CREATE", d, &spec.guild_id);
  Bump();
  return out;
}

// Successive n give ids about 4194304 apart, leaving room for the ids MakeGuild derives from them.
// With 4 shards, n = 5 falls on shard 1, as 180000000000 divides evenly by 4.
std::string MakeSnowflake(std::uint64_t n) {
  // Timestamp bits vary with n, so (id >> 22) % shards spreads guilds over every shard.
  return std::to_string(((180000000000ULL + n) << 22) | (n & 0xFFF));
}

GuildInfo MakeGuild(std::string id, std::size_t voice_users, std::size_t bytes) {
  GuildInfo g;
  // Read before the move below empties id. Channel and user ids are offsets from this number, so
  // guild ids must lie far enough apart not to overlap.
  std::uint64_t base = ToU64(id);
  g.id = std::move(id);
  g.name = "Guild " + g.id;
  // Five users to a channel, rounded up, and at least one channel: 0 and 5 users give 1, 6 give 2.
  std::size_t channels = std::max<std::size_t>(1, (voice_users + 4) / 5);
  for (std::size_t c = 0; c < channels; ++c)
    g.channels.push_back({std::to_string(base + 1 + c), 2, "Voice " + std::to_string(c + 1)});
  // Added after the voice channels, so that indexes below `channels` are all voice channels, as
  // the loop below relies on.
  g.channels.push_back({std::to_string(base + 500), 0, "general"});
  for (std::size_t u = 0; u < voice_users; ++u) {
    std::string uid = std::to_string(base + 100000 + u);
    g.members.push_back({uid, "player" + std::to_string(u), false});
    VoiceStateInfo vs;
    vs.user_id = uid;
    // Deals users out in turn: with 6 users and 2 channels, users 0, 2 and 4 share the first.
    vs.channel_id = g.channels[u % channels].id;
    vs.session_id = "vs" + std::to_string(base % 100000) + "x" + std::to_string(u);
    g.voice_states.push_back(vs);
  }
  // Works as a target for the whole payload, not as an amount added to it; GuildFiller pads up to
  // it.
  g.extra_bytes = bytes;
  return g;
}

}  // namespace sim
