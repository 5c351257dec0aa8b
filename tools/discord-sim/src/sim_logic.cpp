// The simulator's protocol logic: the model, sessions, gateway opcodes and REST routes.
// No Beast here; the network layer calls in through Impl's On* methods.

#include <nlohmann/json.hpp>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <thread>

#include "sim_impl.hpp"

namespace sim {

using nlohmann::json;
using detail::JsonQuote;
using detail::RestAnswer;

namespace {

// Runs the simulated Discord server: it keeps guilds, sessions, interactions and commands in
// memory and answers gateway messages and REST requests from them. The network layer enters
// through OnGatewayOpen, OnGatewayMessage, OnGatewayClosed and OnRest, which take the one lock
// `mu`; the helpers behind them expect it held. Events go through DispatchLocked to the sessions
// of the guild's shard, where each is numbered and logged so that a resume can replay it. Breaches
// of protocol by the client are recorded as violations. The public methods inject events, faults
// and state under the same lock, and the waiting ones watch the records through WaitUntil.
constexpr std::uint64_t kDiscordEpochMs = 1420070400000ULL;
constexpr const char* kJoinedAt = "2021-06-01T12:00:00.000000+00:00";
// Bits 1 and 8 are those RequiredIntent asks for member and presence events. An identify with one
// of these three bits needs allow_privileged_intents.
constexpr std::uint64_t kPrivilegedIntents = (1ULL << 1) | (1ULL << 8) | (1ULL << 15);
// Bits 0 to 25; an identify with a higher bit set is closed with 4013.
constexpr std::uint64_t kAllIntents = (1ULL << 26) - 1;

// Reads leading digits only: "12ab" gives 12. Text that starts with no digit, or a number too big
// for 64 bits, leaves v at 0, which ShardOf then puts on shard 0.
std::uint64_t ToU64(std::string_view s) {
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Splices d in as it is, so callers pass finished JSON, and the text null for no data.
std::string OpFrame(int op, const std::string& d) {
  std::string f = "{\"t\":null,\"s\":null,\"op\":";
  f += std::to_string(op);
  f += ",\"d\":";
  f += d;
  f += '}';
  return f;
}

std::string DispatchFrame(std::string_view event, std::int64_t seq, const std::string& d) {
  std::string f;
  // The fixed text takes 25 bytes, which leaves 15 of the 40 for the digits of seq, so the string
  // normally needs one allocation.
  f.reserve(d.size() + event.size() + 40);
  f += "{\"t\":\"";
  f += event;
  f += "\",\"s\":";
  f += std::to_string(seq);
  f += ",\"op\":0,\"d\":";
  f += d;
  f += '}';
  return f;
}

// Returns the intent bit a session needs for the event, or 0 when it goes out regardless of
// intents, as INTERACTION_CREATE does. The order of the tests matters where prefixes overlap:
// MESSAGE_REACTION_ADD also starts with MESSAGE_ and has to be caught first. Message, reaction and
// typing events have separate bits for guilds and direct messages, chosen by in_guild.
std::uint64_t RequiredIntent(std::string_view ev, bool in_guild) {
  auto starts = [&](std::string_view p) { return ev.substr(0, p.size()) == p; };
  if (ev == "GUILD_CREATE" || ev == "GUILD_UPDATE" || ev == "GUILD_DELETE" || starts("GUILD_ROLE_") ||
      starts("CHANNEL_") || starts("THREAD_") || starts("STAGE_INSTANCE_") || ev == "VOICE_CHANNEL_STATUS_UPDATE") {
    // Shares the THREAD_ prefix with the others but hangs on the member bit instead of bit 0.
    if (ev == "THREAD_MEMBERS_UPDATE") return 1ULL << 1;
    return 1;
  }
  if (starts("GUILD_MEMBER_")) return 1ULL << 1;
  if (starts("GUILD_BAN_") || ev == "GUILD_AUDIT_LOG_ENTRY_CREATE") return 1ULL << 2;
  if (ev == "GUILD_EMOJIS_UPDATE" || ev == "GUILD_STICKERS_UPDATE") return 1ULL << 3;
  if (starts("INTEGRATION_") || ev == "GUILD_INTEGRATIONS_UPDATE") return 1ULL << 4;
  if (ev == "WEBHOOKS_UPDATE") return 1ULL << 5;
  if (starts("INVITE_")) return 1ULL << 6;
  if (ev == "VOICE_STATE_UPDATE" || ev == "VOICE_CHANNEL_EFFECT_SEND") return 1ULL << 7;
  if (ev == "PRESENCE_UPDATE") return 1ULL << 8;
  if (starts("MESSAGE_REACTION_")) return in_guild ? 1ULL << 10 : 1ULL << 13;
  if (starts("MESSAGE_")) return in_guild ? 1ULL << 9 : 1ULL << 12;
  if (ev == "TYPING_START") return in_guild ? 1ULL << 11 : 1ULL << 14;
  if (starts("GUILD_SCHEDULED_EVENT_")) return 1ULL << 16;
  return 0;
}

std::string ErrorBody(int code, std::string_view message) {
  return "{\"message\":" + JsonQuote(message) + ",\"code\":" + std::to_string(code) + "}";
}

RestAnswer Err(int status, int code, std::string_view message) { return {status, {}, ErrorBody(code, message), Ms(0)}; }

// Discord nests a field's errors by its path: "data.allowed_mentions" is
// {"data": {"allowed_mentions": {"_errors": [...]}}}; "_errors" is the body itself.
RestAnswer FormError(std::string_view field, std::string_view err_code, std::string_view message) {
  json errors = {{"_errors", json::array({{{"code", err_code}, {"message", message}}})}};
  std::string path = field == "_errors" ? std::string() : std::string(field);
  // The path is used up from its last key outwards, each round wrapping what was built so far. For
  // "0.name" the first round gives {"name": {"_errors": [...]}} and the second puts that under
  // "0".
  while (!path.empty()) {
    auto dot = path.rfind('.');
    std::string key = dot == std::string::npos ? path : path.substr(dot + 1);
    errors = json{{key, std::move(errors)}};
    path = dot == std::string::npos ? std::string() : path.substr(0, dot);
  }
  json j = {{"message", "Invalid Form Body"}, {"code", 50035}, {"errors", std::move(errors)}};
  return {400, {}, j.dump(), Ms(0)};
}

// What Discord's edge (Cloudflare) answers while an address is banned: not the API's rate-limit answer
// (no retry_after, no X-RateLimit-* headers), in one of the shapes seen in production.
RestAnswer EdgeBanAnswer(EdgeBan shape) {
  switch (shape) {
    case EdgeBan::kJson429:
      return {429,
              {{"Content-Type", "application/json"}},
              R"({"code": 0, "message": "You are being blocked from accessing our API temporarily due to exceeding )"
              R"(our rate limits frequently. Please read our docs at https://discord.com/developers/docs/topics/)"
              R"(rate-limits to prevent this moving forward."})",
              Ms(0)};
    case EdgeBan::kText429:
      return {429, {{"Content-Type", "text/plain; charset=UTF-8"}}, "error code: 1015", Ms(0)};
    case EdgeBan::kHtml403:
      break;
  }
  return {403,
          {{"Content-Type", "text/html; charset=UTF-8"}},
          "<!DOCTYPE html>\n<html><head><title>Access denied | discord.com used Cloudflare to restrict access</title>"
          "</head><body><h1>Error 1015</h1><h2>You are being rate limited</h2><p>The owner of this website "
          "(discord.com) has banned you temporarily from accessing this website.</p></body></html>\n",
          Ms(0)};
}

// Discord's slack for a late heartbeat is not documented; this one is the interval and a half, and
// a second for a loaded test machine.
// An interval beyond a day (a hostile gateway's, up to 2^63-1 ms) counts as a day, so the sum fits
// the clock.
Ms LateHeartbeat(std::int64_t interval_ms) {
  interval_ms = std::min<std::int64_t>(interval_ms, 24 * 3600 * 1000);
  // An interval of 41250 ms gives 41250 + 20625 + 1000 = 62875 ms.
  return Ms(interval_ms + interval_ms / 2 + 1000);
}

// Empty segments are dropped, so "/a//b/" gives a and b, and a path of slashes alone gives
// nothing. A trailing slash therefore makes no difference to the routes.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// A percent sign without two hex digits after it is kept: "%41" becomes A, while "%4" and "%zz"
// stay as they are. A plus sign is not turned into a space.
std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Returns the value of the first pair with this key, without percent-decoding it. A missing key
// and a key without a value both give an empty string, so callers cannot tell them apart.
std::string QueryParam(std::string_view query, std::string_view key) {
  std::size_t i = 0;
  while (i <= query.size()) {
    auto j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    auto kv = query.substr(i, j - i);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == key) return eq == std::string_view::npos ? std::string() : std::string(kv.substr(eq + 1));
    i = j + 1;
  }
  return {};
}

// The length is counted in characters and holds for all types; the limit to lowercase letters,
// digits, dash, underscore and apostrophe is for type 1 only. Bytes from 0x80 up are let through,
// so accented letters pass in either case while "Ping" does not.
bool ValidCommandName(const std::string& name, int type) {
  std::size_t n = detail::Utf8Length(name);
  if (n < 1 || n > 32) return false;
  if (type != 1) return true;
  for (unsigned char c : name) {
    if (c >= 0x80) continue;  // letters of other scripts are allowed
    if (!(std::islower(c) || std::isdigit(c) || c == '-' || c == '_' || c == '\'')) return false;
  }
  return true;
}

}  // namespace

namespace detail {

// Gives the text with its quotes and escapes, ready to be spliced into hand-built JSON. The
// library's dump throws on text that is not valid UTF-8.
std::string JsonQuote(std::string_view s) { return json(std::string(s)).dump(); }

// Counts the bytes that are not continuation bytes (10xxxxxx). A two-byte letter such as 0xC3 0xA9
// adds one: 0xC3 counts, 0xA9 does not.
std::size_t Utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace detail

Simulator::Impl::Impl(Options o) : opt(std::move(o)), rng(std::random_device{}()) {
  // Command and webhook routes compare the path's application id with this one, so an unset id
  // falls back to the bot user's.
  if (opt.application_id.empty()) opt.application_id = opt.bot_user.id;
  // Known from the start, so that MemberJson finds the bot's own name when it lists the bot in a
  // guild.
  user_names[opt.bot_user.id] = opt.bot_user.username;
  session_starts_renew = Clock::now() + Ms(opt.session_start_reset_after_ms);
}

void Simulator::Impl::RenewSessionStarts(Clock::time_point now) {
  // A loop and not a single step: after two idle days both renewals are applied and the next one
  // lies in the future again.
  while (now >= session_starts_renew) {
    opt.session_start_remaining = opt.session_start_total;
    session_starts_renew += std::chrono::hours(24);
  }
}

Simulator::Impl::~Impl() { StopWatchdog(); }

void Simulator::Impl::StartWatchdog() {
  watchdog = std::thread([this] {
    // Watch needs `mu`, and the wait gives it up until the next look, so other threads are shut
    // out only while the checks run.
    std::unique_lock lk(mu);
    while (!stopping) {
      auto next = Watch(Clock::now());
      watchdog_cv.wait_until(lk, next, [&] { return stopping; });
    }
  });
}

void Simulator::Impl::StopWatchdog() {
  {
    // Set under the lock so that the watchdog cannot miss it between testing the flag and going to
    // sleep. The lock has to be free again before the join, because the thread needs it to leave
    // its wait.
    std::lock_guard lk(mu);
    stopping = true;
  }
  watchdog_cv.notify_all();
  // A second call finds nothing to join, so the destructors of Simulator and Impl can both stop
  // the watchdog.
  if (watchdog.joinable()) watchdog.join();
}

Clock::time_point Simulator::Impl::Watch(Clock::time_point now) {
  auto next = now + Ms(250);  // new connections and sessions are looked at by then
  if (opt.close_on_late_heartbeat) {
    for (auto& [id, c] : conns) {
      // An interval of 0 means that no Hello was sent, and a closing connection is already on its
      // way out, so neither is timed.
      if (!c.info.open || !c.link || c.closing || c.heartbeat_interval_ms <= 0) continue;
      auto due = c.last_heartbeat + LateHeartbeat(c.heartbeat_interval_ms);
      if (now < due) {
        next = std::min(next, due);
        continue;
      }
      // Discord drops the connection and keeps the session for a resume ("forced to Resume").
      Violation("no heartbeat for " + std::to_string(std::chrono::duration_cast<Ms>(now - c.last_heartbeat).count()) +
                " ms (interval " + std::to_string(c.heartbeat_interval_ms) + " ms): connection " +
                std::to_string(id) + " dropped");
      // Marked before the abort, so that dispatches pass the connection by and the next look does
      // not report it again. The link itself is released in OnGatewayClosed.
      c.closing = true;
      c.info.aborted = true;
      c.link->Abort();
    }
  }
  for (auto& [sid, ses] : sessions)
    if (ses.valid && !ses.conn && now - ses.detached > opt.resume_window) {
      ses.valid = false;
      Bump();
    }
  // Held resumes are kept by connection id, since the connection may have closed in the meantime;
  // the resume is then dropped unanswered. erase returns the next element, so the iterator is
  // advanced by hand only for those still waiting.
  for (auto it = held_resumes.begin(); it != held_resumes.end();) {
    if (it->due > now) {
      next = std::min(next, it->due);
      ++it;
      continue;
    }
    auto conn = conns.find(it->conn);
    if (conn != conns.end() && conn->second.info.open && conn->second.link && !conn->second.closing)
      AnswerResume(conn->second, it->text);
    it = held_resumes.erase(it);
  }
  return next;
}

std::string Simulator::Impl::NewId() {
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The milliseconds since the Discord epoch sit above 22 bits of a running counter. Ids made
  // within one millisecond differ by the counter, which repeats after 4194304 of them.
  std::uint64_t v = ((ms - kDiscordEpochMs) << 22) | (id_counter++ & 0x3FFFFF);
  return std::to_string(v);
}

std::string Simulator::Impl::RandomToken(std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  std::string s(n, 'x');
  // The alphabet has exactly 64 characters, so the remainder reaches each of them and never the
  // terminating zero.
  for (auto& c : s) c = kAlphabet[rng() % 64];
  return s;
}

// Replaces the first "{port}" only; a URL without it comes back unchanged. The port is read at
// each call, because it is known only once the listener is up.
std::string Simulator::Impl::WithPort(std::string url) const {
  static constexpr std::string_view kPort = "{port}";
  if (auto at = url.find(kPort); at != std::string::npos) url.replace(at, kPort.size(), std::to_string(port));
  return url;
}

std::string Simulator::Impl::GatewayUrl() const {
  if (!opt.gateway_url.empty()) return WithPort(opt.gateway_url);
  return std::string(opt.tls ? "wss://" : "ws://") + opt.host + ":" + std::to_string(port);
}

std::string Simulator::Impl::ResumeUrl() const {
  return opt.resume_gateway_url.empty() ? GatewayUrl() : WithPort(opt.resume_gateway_url);
}

// A number that was set wins, whether by the options, SetRecommendedShards or an identify refused
// with 4011. Otherwise it is 1000 guilds a shard, rounded up: 2500 guilds give 3499 / 1000 = 3,
// and no guilds still give 1.
int Simulator::Impl::RecommendedShards() const {
  if (opt.recommended_shards > 0) return opt.recommended_shards;
  return std::max<int>(1, static_cast<int>((guilds.size() + 999) / 1000));
}

// Records what the client did wrong and wakes waiting tests. It refuses nothing by itself; a
// caller that wants to has to close the connection or answer with an error.
void Simulator::Impl::Violation(std::string what) {
  violations.push_back(std::move(what));
  Bump();
}

// The shard is (id >> 22) % count: with 4 shards, an id whose upper part is 10 lands on shard 2.
// An event without a guild, and an unsharded session, mean shard 0.
int Simulator::Impl::ShardOf(const std::string& guild_id, int count) const {
  if (guild_id.empty() || count <= 1) return 0;
  return static_cast<int>((ToU64(guild_id) >> 22) % static_cast<std::uint64_t>(count));
}

// Events without a guild, such as direct messages, belong to shard 0 alone. The count is the
// session's own, so sessions with different shard counts can exist side by side.
bool Simulator::Impl::SessionOnShard(const Session& s, const std::string* guild_id) const {
  if (!guild_id || guild_id->empty()) return s.shard_id == 0;
  return ShardOf(*guild_id, s.shard_count) == s.shard_id;
}

// A setting for the single shard overrides the general one.
bool Simulator::Impl::AcksFor(int shard) const {
  auto it = acks_shard.find(shard);
  return it == acks_shard.end() ? acks_all : it->second;
}

// The pointers lead into a std::map, whose entries stay in place when others are added, but they
// may only be used while `mu` is held. Closing connections are left out and the link is known to
// be set, so callers use it without a check.
std::vector<Simulator::Impl::Conn*> Simulator::Impl::TargetConns(int shard) {
  std::vector<Conn*> out;
  for (auto& [id, c] : conns)
    if (c.info.open && c.link && !c.closing && (shard == kAllShards || c.info.shard_id == shard)) out.push_back(&c);
  return out;
}

// Sends a frame that belongs to no session: it has no seq and is not logged, so a resume does not
// replay it. The connection's link must still be set.
void Simulator::Impl::SendOp(Conn& c, int op, std::string d) {
  auto f = std::make_shared<const std::string>(OpFrame(op, d));
  server_frames.push_back({c.info.id, op, {}, 0, f->size(), Clock::now()});
  // Bump does not trim this list, so it is bounded here.
  if (server_frames.size() > 1000000) server_frames.pop_front();
  c.link->Send(std::move(f), false);
}

// Starts a close from the server's side. Codes 4004, 4007, 4009 and 4010 to 4014 end the session
// as well; after others, such as 4008, it can still be resumed. The first close wins, and the
// entry stays in `conns`, marked closing, until OnGatewayClosed releases its link.
void Simulator::Impl::CloseConn(Conn& c, int code, std::string reason) {
  if (c.closing || !c.link) return;
  c.closing = true;
  c.info.server_close_code = code;
  // A session closed for a fatal reason or an expired one cannot be resumed.
  if (!c.info.session_id.empty() && (code == 4004 || code == 4007 || code == 4009 || (code >= 4010 && code <= 4014))) {
    auto it = sessions.find(c.info.session_id);
    if (it != sessions.end()) it->second.valid = false;
  }
  c.link->Close(code, std::move(reason));
  Bump();
}

// Numbers and logs one event and, if the session has a live connection, sends it. A detached
// session gets its log entry all the same, which is what a later resume replays. The oldest
// entries go once the log exceeds replay_limit, and a client that still needs them can no longer
// resume.
void Simulator::Impl::DispatchToSession(Session& s, std::string_view event, const std::string& d) {
  std::int64_t seq = ++s.seq;
  Session::Logged entry{seq, std::make_shared<const std::string>(DispatchFrame(event, seq, d))};
  s.log.push_back(entry);
  while (s.log.size() > opt.replay_limit) s.log.pop_front();
  if (s.conn) {
    auto it = conns.find(s.conn);
    if (it != conns.end() && it->second.link && !it->second.closing) {
      server_frames.push_back({s.conn, 0, std::string(event), seq, entry.frame->size(), Clock::now()});
      if (server_frames.size() > 1000000) server_frames.pop_front();
      SendLogged(it->second, entry);
    }
  }
}

void Simulator::Impl::SendLogged(Conn& c, const Session::Logged& entry) {
  // A precompressed payload means nothing on a connection without zlib-stream.
  if (entry.raw_deflate && !c.info.zlib_stream && !c.info.zstd_stream) return;
  // The log can hold a frame made for the other compression, for example when a session resumes
  // with zlib-stream after a compressed payload was logged for zstd-stream. The chosen pointer is
  // then null and nothing is sent.
  const auto& frame = entry.raw_deflate && c.info.zstd_stream ? entry.zstd_frame : entry.frame;
  if (frame) c.link->Send(frame, true, entry.raw_deflate, entry.raw_deflate);
}

// Returns the number of sessions that were given the event, detached ones included. It goes by
// session_order and not by the unordered map, so sessions are served in the order of their
// identifies.
std::size_t Simulator::Impl::DispatchLocked(std::string_view event, const std::string& d, const std::string* guild_id) {
  // Whether there is a guild decides between the guild bit and the direct-message bit.
  std::uint64_t need = RequiredIntent(event, guild_id && !guild_id->empty());
  std::size_t n = 0;
  for (const auto& sid : session_order) {
    auto& s = sessions[sid];
    if (!s.valid || !SessionOnShard(s, guild_id)) continue;
    if (need && !(s.intents & need)) continue;
    DispatchToSession(s, event, d);
    ++n;
  }
  return n;
}

// ---- JSON of the model ----------------------------------------------------------------------------

std::string Simulator::Impl::UserJson(const std::string& id, const std::string& username, bool bot) const {
  // Without a name, one is made from the end of the id: 123456789 becomes user6789, and an id of
  // up to four characters is used whole.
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

// The name comes from user_names; a user unknown there gets the one UserJson makes up. The text
// has to end with the object's closing brace, because InjectInteraction inserts the permissions
// just before it.
std::string Simulator::Impl::MemberJson(const std::string& guild_id, const std::string& user_id) const {
  (void)guild_id;
  auto it = user_names.find(user_id);
  std::string name = it == user_names.end() ? std::string() : it->second;
  std::string m = "{\"user\":" + UserJson(user_id, name, user_id == opt.bot_user.id) +
                  ",\"roles\":[],\"premium_since\":null,\"pending\":false,\"nick\":null,\"mute\":false,"
                  "\"joined_at\":\"" +
                  kJoinedAt + "\",\"flags\":0,\"deaf\":false,\"communication_disabled_until\":null,\"avatar\":null}";
  return m;
}

// With `full` the state carries its member and guild_id, as the VOICE_STATE_UPDATE event sends it;
// inside a GUILD_CREATE both are left out. An empty channel_id becomes null, which tells the
// client that the user left.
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

// Builds the GUILD_CREATE payload once and keeps it in create_cache, which is mutable so that this
// const method can fill it. Whoever changes a guild's info has to reset the cache, or sessions go
// on getting the old text. The returned reference is good until that reset.
const std::string& Simulator::Impl::GuildCreate(const GuildState& gs) const {
  if (gs.create_cache) return *gs.create_cache;
  const GuildInfo& g = gs.info;
  json channels = json::array();
  // The array's size before each push serves as the channel's position: 0, 1, 2.
  for (const auto& c : g.channels)
    channels.push_back({{"id", c.id},
                        {"type", c.type},
                        {"name", c.name.empty() ? (c.type == 2 ? "Voice " : "text-") + c.id.substr(c.id.size() - 3) : c.name},
                        {"position", channels.size()},
                        {"permission_overwrites", json::array()},
                        {"parent_id", nullptr},
                        {"flags", 0}});
  // The owner's id is the bot's with a 1 appended, so the bot never owns the guild. member_count
  // adds the bot to the guild's members.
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
  // The bot comes first, so the list is never empty and whatever follows can start with a comma.
  // Of the guild's own members only those in voice are listed.
  out += "],\"members\":[" + MemberJson(g.id, opt.bot_user.id);
  for (const auto& vs : g.voice_states) out += "," + MemberJson(g.id, vs.user_id);
  out += "],\"channels\":" + channels.dump();
  // Filler shaped like the real thing: roles, emojis and more members.
  std::string roles = "[{\"id\":" + JsonQuote(g.id) +
                      ",\"name\":\"@everyone\",\"permissions\":\"559623605571137\",\"position\":0,\"color\":0,"
                      "\"hoist\":false,\"managed\":false,\"mentionable\":false,\"icon\":null,\"unicode_emoji\":null,"
                      "\"flags\":0}";
  std::string emojis = "[";
  std::string extra_members;
  std::uint64_t k = 0;
  std::uint64_t base = ToU64(g.id);
  // extra_bytes is the size to reach for the whole payload, not an amount on top of it, and a
  // guild already that large gets no filler. k keeps the ids apart and takes turns between role,
  // emoji and member.
  while (out.size() + roles.size() + emojis.size() + extra_members.size() + 64 < g.extra_bytes) {
    std::string id = std::to_string(base + 1000 + k);
    switch (k % 3) {
      case 0:
        roles += ",{\"id\":\"" + id + "\",\"name\":\"role-" + std::to_string(k) +
                 "\",\"permissions\":\"1071698660929\",\"position\":" + std::to_string(k + 1) +
                 ",\"color\":3447003,\"hoist\":true,\"managed\":false,\"mentionable\":true,\"icon\":null,"
                 "\"unicode_emoji\":null,\"flags\":0,\"tags\":{}}";
        break;
      case 1:
        // The roles begin with @everyone, but the emojis start empty, so the first one must not
        // follow a comma.
        if (emojis.size() > 1) emojis += ',';
        emojis += "{\"id\":\"" + id + "\",\"name\":\"emoji_" + std::to_string(k) +
                  "\",\"roles\":[],\"require_colons\":true,\"managed\":false,\"animated\":false,\"available\":true}";
        break;
      default:
        extra_members += "," + std::string("{\"user\":") + UserJson(id, "member" + std::to_string(k), false) +
                         ",\"roles\":[],\"nick\":null,\"mute\":false,\"deaf\":false,\"joined_at\":\"" + kJoinedAt +
                         "\",\"flags\":0,\"pending\":false,\"avatar\":null}";
    }
    ++k;
  }
  // members[] is closed above; re-open it for the filler members.
  if (!extra_members.empty()) {
    // Quotes inside names are escaped, so this text can only be the real end of the members array.
    // The filler starts with a comma and goes in just before the bracket.
    auto pos = out.rfind("],\"channels\":");
    out.insert(pos, extra_members);
  }
  out += ",\"roles\":" + roles + "],\"emojis\":" + emojis + "]}";
  gs.create_cache = std::make_shared<const std::string>(std::move(out));
  return *gs.create_cache;
}

// Keeps at most one voice state per user: a new one replaces the old, and an empty channel_id
// removes it, or does nothing if there was none. The cached GUILD_CREATE is dropped because it
// lists the voice states.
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

// A user keeps one DM channel: the first call creates it and later ones return the same id. Both
// maps are filled together, because the message route has to find the user from the channel.
std::string Simulator::Impl::DMChannelFor(const std::string& user_id) {
  auto it = dm_of_user.find(user_id);
  if (it != dm_of_user.end()) return it->second;
  std::string id = NewId();
  dm_of_user[user_id] = id;
  user_of_dm[id] = user_id;
  return id;
}

// Messages made through an interaction get type 20 and a webhook_id, others type 0. Embeds,
// components and flags come out empty whatever was sent; the request's own text is kept in the
// record's body.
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

// ---- gateway ---------------------------------------------------------------------------------------

std::uint64_t Simulator::Impl::OnGatewayOpen(std::shared_ptr<detail::Link> link, std::string target, std::string host) {
  std::lock_guard lk(mu);
  // The connection is registered before its URL is checked, so refused ones are recorded too, and
  // the network layer gets an id in each case with which to report the close.
  Conn c;
  c.info.id = next_conn++;
  c.info.target = target;
  c.info.host = host;
  c.info.open = true;
  c.info.opened = Clock::now();
  c.link = std::move(link);
  auto q = target.find('?');
  std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
  std::string compress = QueryParam(query, "compress");
  c.info.zlib_stream = compress == "zlib-stream";
  c.info.zstd_stream = compress == "zstd-stream";
  auto [it, ok] = conns.emplace(c.info.id, std::move(c));
  Conn& conn = it->second;
  Bump();
  // The checks run in turn, and the first failure closes the connection without a Hello.
  if (QueryParam(query, "v") != "9") {
    Violation("gateway connection " + std::to_string(conn.info.id) + " without v=9: " + target);
    CloseConn(conn, 4012, "Invalid API version");
    return conn.info.id;
  }
  if (QueryParam(query, "encoding") != "json") {
    Violation("gateway connection " + std::to_string(conn.info.id) + " without encoding=json: " + target);
    CloseConn(conn, 4002, "Decode error");
    return conn.info.id;
  }
  if (!compress.empty() && compress != "zlib-stream" && compress != "zstd-stream") {
    Violation("gateway connection with unsupported compress=" + compress);
    CloseConn(conn, 4002, "Decode error");
    return conn.info.id;
  }
  // Comes after the URL checks, so a wrong URL still gets its own code while new connections are
  // being refused.
  if (close_new) {
    CloseConn(conn, *close_new, "Unknown error");
    return conn.info.id;
  }
  // The time of the Hello stands in for a first heartbeat. The interval is copied into the
  // connection, so SetHeartbeatInterval affects only connections opened later.
  conn.last_heartbeat = Clock::now();
  conn.heartbeat_interval_ms = opt.heartbeat_interval_ms;
  SendOp(conn, 10,
         "{\"heartbeat_interval\":" + std::to_string(opt.heartbeat_interval_ms) +
             ",\"_trace\":[\"[\\\"gateway-prd-sim-0\\\",{\\\"micros\\\":0.0}]\"]}");
  return conn.info.id;
}

// Runs when a connection has ended, whichever side ended it. The record stays in `conns` with its
// link released, and the session is detached, which starts its resume window.
void Simulator::Impl::OnGatewayClosed(std::uint64_t id, std::optional<int> client_code, bool aborted) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = it->second;
  c.info.open = false;
  c.info.closed = Clock::now();
  if (client_code) c.info.client_close_code = client_code;
  // An abort that follows the server's own close is only the end of that close and is not recorded
  // as one.
  if (aborted && !c.info.server_close_code) c.info.aborted = true;
  c.link.reset();
  if (!c.info.session_id.empty()) {
    auto s = sessions.find(c.info.session_id);
    // A session resumed elsewhere already points to its new connection, and the end of the old one
    // must not detach it.
    if (s != sessions.end() && s->second.conn == id) {
      s->second.conn = 0;
      s->second.detached = c.info.closed;
      // A client that closes with 1000 or 1001 ends the session, as on Discord; the echo of the
      // server's own close frame does not.
      if (client_code && (*client_code == 1000 || *client_code == 1001) && !c.info.server_close_code)
        s->second.valid = false;
    }
  }
  Bump();
}

void Simulator::Impl::OnGatewayMessage(std::uint64_t id, std::string text) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = it->second;
  // op stays -1 for anything but an object with an integer op. The frame is recorded before the
  // checks, even on a closing connection, so tests see all the client sent.
  ClientFrame f{id, text, -1, Clock::now()};
  json j = json::parse(text, nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.contains("op") && j["op"].is_number_integer()) f.op = j["op"].get<int>();
  client_frames.push_back(f);
  Bump();
  if (c.closing || !c.link) return;
  // Measured in bytes of text: 4096 pass and 4097 close the connection.
  if (text.size() > 4096) {
    Violation("client payload of " + std::to_string(text.size()) + " bytes (limit 4096)");
    CloseConn(c, 4002, "Decode error");
    return;
  }
  // Discord allows 120 gateway events per connection per 60 s.
  c.recent.push_back(f.time);
  while (!c.recent.empty() && f.time - c.recent.front() > std::chrono::seconds(60)) c.recent.pop_front();
  // The current frame is already in the list, so 120 pass and the 121st within 60 s closes the
  // connection. Heartbeats count as well.
  if (c.recent.size() > 120) {
    Violation("more than 120 client payloads within 60 s");
    CloseConn(c, 4008, "Rate limited.");
    return;
  }
  if (f.op < 0) {
    Violation("client payload that is not a gateway JSON object: " + text.substr(0, 200));
    CloseConn(c, 4002, "Decode error");
    return;
  }
  switch (f.op) {
    case 1: {
      // j is known to be an object, since an op was found in it. A missing d is treated like null
      // and accepted.
      const auto& d = j.contains("d") ? j["d"] : json();
      if (!d.is_null() && !d.is_number_integer()) Violation("heartbeat with a d that is neither null nor an integer");
      // Before an identify there is no session to compare with, so any integer is accepted then.
      if (!c.info.session_id.empty() && d.is_number_integer()) {
        auto s = sessions.find(c.info.session_id);
        if (s != sessions.end() && d.get<std::int64_t>() > s->second.seq)
          Violation("heartbeat seq " + d.dump() + " ahead of the session's " + std::to_string(s->second.seq));
      }
      // For the first heartbeat the gap runs from the Hello. It has to be taken before
      // last_heartbeat moves on, or it would always be 0.
      auto gap = std::chrono::duration_cast<Ms>(f.time - c.last_heartbeat);
      if (gap > LateHeartbeat(c.heartbeat_interval_ms))
        Violation("heartbeat " + std::to_string(gap.count()) + " ms after the previous one (interval " +
                  std::to_string(c.heartbeat_interval_ms) + " ms)");
      c.last_heartbeat = f.time;
      // With acks turned off the heartbeat still counts as received and only the answer is
      // missing, so a test can watch how the client takes the silence.
      if (AcksFor(c.info.shard_id)) SendOp(c, 11, "null");
      return;
    }
    case 2:
      HandleIdentify(c, text);
      return;
    case 6:
      HandleResume(c, text);
      return;
    case 3:
    case 4:
    case 8:
    case 31:
    case 43:
      // On an identified connection these opcodes are accepted without an answer; client_frames
      // already holds them for the test.
      if (!c.identified) {
        Violation("op " + std::to_string(f.op) + " before identify");
        CloseConn(c, 4003, "Not authenticated.");
      }
      return;
    default:
      Violation("unknown opcode " + std::to_string(f.op));
      CloseConn(c, 4001, "Unknown opcode.");
  }
}

// Checks the identify in a fixed order, each failure with its own close code, then creates the
// session and sends READY and the guilds. Each attempt leaves one entry in `identifies`, refused
// or not.
void Simulator::Impl::HandleIdentify(Conn& c, const std::string& text) {
  json j = json::parse(text);
  IdentifyInfo info;
  info.connection = c.info.id;
  info.raw = text;
  info.time = Clock::now();
  const json& d = j.contains("d") ? j["d"] : json();
  auto fail = [&](int code, const std::string& why, const char* reason) {
    info.outcome_close_code = code;
    identifies.push_back(info);
    Violation("identify refused (" + std::to_string(code) + "): " + why);
    CloseConn(c, code, reason);
  };
  // contains is false for a d that is not an object, so the fields can be read before that is
  // checked, and the record shows what was sent even if the identify is refused.
  if (d.contains("token") && d["token"].is_string()) info.token = d["token"];
  if (d.contains("intents") && d["intents"].is_number_unsigned()) info.intents = d["intents"].get<std::uint64_t>();
  if (d.contains("shard") && d["shard"].is_array() && d["shard"].size() == 2 && d["shard"][0].is_number_integer() &&
      d["shard"][1].is_number_integer())
    info.shard = std::make_pair(d["shard"][0].get<int>(), d["shard"][1].get<int>());
  if (d.contains("properties") && d["properties"].is_object()) {
    const auto& p = d["properties"];
    if (p.contains("os") && p["os"].is_string()) info.os = p["os"];
    if (p.contains("browser") && p["browser"].is_string()) info.browser = p["browser"];
    if (p.contains("device") && p["device"].is_string()) info.device = p["device"];
  }
  // Tested first, so a second identify gets 4005 even if it is faulty in other ways.
  if (c.identified) return fail(4005, "already authenticated", "Already authenticated.");
  if (!d.is_object()) return fail(4002, "identify without an object d", "Decode error");
  if (info.token != opt.token) return fail(4004, "wrong token", "Authentication failed.");
  if (!info.intents) return fail(4013, "no integer intents", "Invalid intent(s).");
  if (*info.intents & ~kAllIntents) return fail(4013, "unknown intent bits", "Invalid intent(s).");
  if ((*info.intents & kPrivilegedIntents) && !opt.allow_privileged_intents)
    return fail(4014, "privileged intents", "Disallowed intent(s).");
  if (d.contains("shard") && !info.shard) return fail(4010, "malformed shard", "Invalid shard.");
  // No shard means shard 0 of 1. Ids run from 0 to count - 1, so [1, 2] is valid and [2, 2] is
  // not.
  auto [shard_id, shard_count] = info.shard.value_or(std::make_pair(0, 1));
  if (shard_count < 1 || shard_id < 0 || shard_id >= shard_count) return fail(4010, "invalid shard pair", "Invalid shard.");
  if (info.os.empty() || info.browser.empty() || info.device.empty())
    Violation("identify without properties.os/browser/device");
  // Counts the guilds this shard would hold. With a limit of 1 and three guilds whose ids shifted
  // right by 22 are 0, 1 and 2, an unsharded identify would hold 3 and is refused.
  if (opt.max_guilds_per_shard > 0) {
    std::size_t on = 0;
    for (const auto& gid : guild_order)
      if (ShardOf(gid, shard_count) == shard_id) ++on;
    if (on > static_cast<std::size_t>(opt.max_guilds_per_shard)) {
      // Discord's recommendation is then big enough, as gateway/bot's would be.
      for (int n = std::max(1, RecommendedShards()); n <= 4096; ++n) {
        // Tries one shard count after another until no shard exceeds the limit, and recommends it
        // from then on. For shifted ids 0, 1 and 2 with a limit of 1, n = 2 puts two guilds on
        // shard 0 and n = 3 gives each its own, so 3 is kept. If nothing up to 4096 fits, the
        // recommendation stays as it was.
        std::vector<std::size_t> per(static_cast<std::size_t>(n));
        for (const auto& gid : guild_order) ++per[static_cast<std::size_t>(ShardOf(gid, n))];
        if (*std::max_element(per.begin(), per.end()) <= static_cast<std::size_t>(opt.max_guilds_per_shard)) {
          opt.recommended_shards = n;
          break;
        }
      }
      return fail(4011, "shard " + std::to_string(shard_id) + " would hold " + std::to_string(on) + " guilds",
                  "Sharding required.");
    }
  }
  auto now = Clock::now();
  // Shards with the same remainder share a bucket: with a max_concurrency of 16, shards 1 and 17
  // must identify at least 5 s apart, while 1 and 2 may do so together.
  int bucket = shard_id % std::max(1, opt.max_concurrency);
  auto last = identify_bucket_time.find(bucket);
  if (last != identify_bucket_time.end() && now - last->second < std::chrono::seconds(5)) {
    Violation("identify of shard " + std::to_string(shard_id) + " in bucket " + std::to_string(bucket) + " " +
              std::to_string(std::chrono::duration_cast<Ms>(now - last->second).count()) +
              " ms after the previous one (limit: one per 5 s)");
    // The refusal leaves the connection open and unidentified and does not restart the bucket's 5
    // s, so the client can identify again on the same connection.
    if (opt.reject_fast_identify) {
      // Not a close code: the -9 marks an identify answered with op 9.
      info.outcome_close_code = -9;
      identifies.push_back(info);
      SendOp(c, 9, "false");
      return;
    }
  }
  identify_bucket_time[bucket] = now;
  RenewSessionStarts(now);
  // A used-up budget is only reported; the identify goes on and the count is not lowered further.
  if (opt.session_start_remaining <= 0) Violation("identify with no session starts remaining");
  else --opt.session_start_remaining;
  identifies.push_back(info);

  Session s;
  s.id = RandomToken(32);
  // Turns each random character into a hex digit by its code: K is 75, and 75 % 16 = 11 gives b.
  for (auto& ch : s.id) ch = "0123456789abcdef"[static_cast<unsigned char>(ch) % 16];
  s.shard_id = shard_id;
  s.shard_count = shard_count;
  s.intents = *info.intents;
  s.conn = c.info.id;
  c.identified = true;
  c.info.session_id = s.id;
  c.info.shard_id = shard_id;
  c.info.shard_count = shard_count;
  // s is moved on the next line, so its id is copied out for the lookups that follow.
  std::string sid = s.id;
  sessions.emplace(sid, std::move(s));
  session_order.push_back(sid);
  Session& ses = sessions[sid];

  // The extra user fields go in right after the opening brace of UserJson's text, and their
  // trailing comma joins them to the rest.
  std::string ready = "{\"v\":9,\"user_settings\":{},\"user\":" +
                      UserJson(opt.bot_user.id, opt.bot_user.username, true).insert(1, "\"verified\":true,\"mfa_enabled\":false,\"flags\":0,\"email\":null,") +
                      ",\"session_type\":\"normal\",\"session_id\":\"" + sid + "\",\"resume_gateway_url\":" +
                      JsonQuote(ResumeUrl()) + ",\"relationships\":[],\"private_channels\":[],\"presences\":[],"
                      "\"guild_join_requests\":[],\"geo_ordered_rtc_regions\":[\"us-east\",\"us-central\"],"
                      "\"auth\":{},\"application\":{\"id\":\"" + opt.application_id + "\",\"flags\":565248},\"guilds\":[";
  // READY lists the shard's guilds as unavailable; the GUILD_CREATE events below then fill them
  // in.
  bool first = true;
  for (const auto& gid : guild_order) {
    if (ShardOf(gid, shard_count) != shard_id) continue;
    if (!first) ready += ',';
    first = false;
    ready += "{\"unavailable\":true,\"id\":\"" + gid + "\"}";
  }
  ready += "]";
  // Sent back only if the client gave a shard.
  if (info.shard) ready += ",\"shard\":[" + std::to_string(shard_id) + "," + std::to_string(shard_count) + "]";
  ready += ",\"_trace\":[\"[\\\"gateway-prd-sim-0\\\",{\\\"micros\\\":1}]\"]}";
  DispatchToSession(ses, "READY", ready);
  // These events bypass DispatchLocked, so the guild intent, bit 0, is tested here. A guild that
  // is down gets a GUILD_DELETE with the unavailable flag in place of its data.
  if (ses.intents & 1) {
    for (const auto& gid : guild_order) {
      if (ShardOf(gid, shard_count) != shard_id) continue;
      const auto& g = guilds[gid];
      if (g.unavailable)
        DispatchToSession(ses, "GUILD_DELETE", "{\"unavailable\":true,\"id\":\"" + gid + "\"}");
      else
        DispatchToSession(ses, "GUILD_CREATE", GuildCreate(g));
    }
  }
  Bump();
}

void Simulator::Impl::HandleResume(Conn& c, const std::string& text) {
  // A positive count is used up one resume at a time, a negative one holds each resume, and 0
  // answers at once. What is held is the connection's id and the text, for Watch to answer later.
  if (resume_delays_left != 0) {
    if (resume_delays_left > 0) --resume_delays_left;
    held_resumes.push_back({c.info.id, text, Clock::now() + resume_delay});
    watchdog_cv.notify_all();  // its next wake-up is this resume's
    return;
  }
  AnswerResume(c, text);
}

// Decides a resume and records it in `resumes` whatever the outcome. A wrong token, a connection
// already identified or a seq the session has not reached closes the connection. A session that is
// gone gets op 9 only, and the client can then identify on the same connection.
void Simulator::Impl::AnswerResume(Conn& c, const std::string& text) {
  json j = json::parse(text);
  ResumeInfo r;
  r.connection = c.info.id;
  r.raw = text;
  r.time = Clock::now();
  const json& d = j.contains("d") ? j["d"] : json();
  std::string token;
  if (d.is_object()) {
    if (d.contains("token") && d["token"].is_string()) token = d["token"];
    if (d.contains("session_id") && d["session_id"].is_string()) r.session_id = d["session_id"];
    if (d.contains("seq") && d["seq"].is_number_integer()) r.seq = d["seq"].get<std::int64_t>();
    else Violation("resume without an integer seq");
  }
  if (c.identified) {
    resumes.push_back(r);
    Violation("resume on a connection that already identified");
    CloseConn(c, 4005, "Already authenticated.");
    return;
  }
  if (token != opt.token) {
    resumes.push_back(r);
    Violation("resume with a wrong token");
    CloseConn(c, 4004, "Authentication failed.");
    return;
  }
  auto it = sessions.find(r.session_id);
  // A session left without a connection past the resume window has ended.
  if (it != sessions.end() && it->second.valid && !it->second.conn && r.time - it->second.detached > opt.resume_window)
    it->second.valid = false;
  if (it == sessions.end() || !it->second.valid) {
    resumes.push_back(r);
    SendOp(c, 9, "false");
    return;
  }
  Session& s = it->second;
  // An equal seq is fine: the client has seen everything, and nothing is replayed.
  if (r.seq > s.seq) {
    resumes.push_back(r);
    Violation("resume with seq " + std::to_string(r.seq) + " beyond the session's " + std::to_string(s.seq));
    CloseConn(c, 4007, "Invalid seq.");
    return;
  }
  // The log must reach back to the first event the client missed. With entries 5 to 10, a client
  // at seq 4 needs 5 to 10 and can resume; one at seq 3 also needs 4, which is gone, so the
  // session ends.
  if (!s.log.empty() && r.seq < s.log.front().seq - 1) {
    resumes.push_back(r);
    s.valid = false;
    SendOp(c, 9, "false");
    return;
  }
  // A client may come back before the end of its old connection is noticed. Clearing the session
  // id there keeps later heartbeats and closes of the old connection from touching the session.
  if (s.conn && s.conn != c.info.id) {
    auto old = conns.find(s.conn);
    if (old != conns.end()) old->second.info.session_id.clear();
  }
  s.conn = c.info.id;
  c.identified = true;
  c.info.session_id = s.id;
  c.info.shard_id = s.shard_id;
  c.info.shard_count = s.shard_count;
  for (const auto& entry : s.log) {
    // The log also holds events the client has already seen; only those after its seq go out,
    // under their original numbers.
    if (entry.seq <= r.seq) continue;
    const auto& sent = entry.frame ? entry.frame : entry.zstd_frame;
    server_frames.push_back({c.info.id, 0, "(replay)", entry.seq, sent ? sent->size() : 0, Clock::now()});
    SendLogged(c, entry);
    ++r.replayed;
  }
  r.accepted = true;
  resumes.push_back(r);
  // Sent after the replay and numbered as a new event, so it tells the client that it has caught
  // up.
  DispatchToSession(s, "RESUMED", "{\"_trace\":[\"[\\\"gateway-prd-sim-0\\\",{\\\"micros\\\":1}]\"]}");
  Bump();
}

// ---- REST ------------------------------------------------------------------------------------------

void Simulator::Impl::AddRateHeaders(RestAnswer& a, const std::string& route_key, const std::string& major,
                                     const BucketRule* rule, bool limited, double retry_after) {
  // Without a rule the bucket's name is a hash of the route key cut to 48 bits, so requests of the
  // same route report the same bucket.
  std::string bucket = rule ? rule->bucket : std::to_string(std::hash<std::string>{}(route_key) & 0xffffffffffffULL);
  int limit = rule ? rule->limit : opt.default_bucket_limit;
  Ms window = rule ? rule->window : opt.default_bucket_window;
  auto now = Clock::now();
  // The count is kept per bucket and major parameter, so two channels under one bucket do not use
  // up each other's requests.
  auto& st = bucket_state[bucket + "|" + major];
  // A window never started has a zero time. Windows are fixed and not sliding: the first request
  // after one has run out opens the next.
  if (st.window_start.time_since_epoch().count() == 0 || now - st.window_start >= window) {
    st.window_start = now;
    st.count = 0;
  }
  // Accepted requests are counted here, while Route only compares. With a limit of 2, the first
  // two requests raise the count to 1 and 2; the third is refused and leaves it at 2.
  if (!limited) ++st.count;
  double reset_after = std::chrono::duration<double>(st.window_start + window - now).count();
  if (reset_after < 0) reset_after = 0;
  // X-RateLimit-Reset is wall-clock time, so the seconds left in the window are added to the
  // current system time.
  double epoch = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char buf[64];
  a.headers.emplace_back("X-RateLimit-Limit", std::to_string(limit));
  a.headers.emplace_back("X-RateLimit-Remaining", std::to_string(std::max(0, limit - st.count)));
  std::snprintf(buf, sizeof buf, "%.3f", epoch + reset_after);
  a.headers.emplace_back("X-RateLimit-Reset", buf);
  std::snprintf(buf, sizeof buf, "%.3f", limited ? retry_after : reset_after);
  a.headers.emplace_back("X-RateLimit-Reset-After", buf);
  a.headers.emplace_back("X-RateLimit-Bucket", bucket);
}

void Simulator::Impl::CountInvalid(const RestAnswer& a, Clock::time_point now) {
  // A limit of 0 or less turns the ban off.
  if (opt.invalid_request_limit <= 0) return;
  // A 429 of a shared resource limit is not the client's fault and does not count [RL].
  bool counts = a.status == 401 || a.status == 403 ||
                (a.status == 429 && FindHeader(a.headers, "X-RateLimit-Scope").value_or("") != "shared");
  if (!counts) return;
  invalid.push_back(now);
  while (!invalid.empty() && now - invalid.front() >= opt.invalid_request_window) invalid.pop_front();
  if (invalid.size() < static_cast<std::size_t>(opt.invalid_request_limit)) return;
  // The list starts over, so after the ban it takes the full number of invalid answers again to
  // bring on the next.
  invalid.clear();
  banned_until = now + opt.invalid_request_ban;
  Violation(std::to_string(opt.invalid_request_limit) + " invalid requests (401, 403, 429) within " +
            std::to_string(opt.invalid_request_window.count()) + " ms: every request is refused for " +
            std::to_string(opt.invalid_request_ban.count()) + " ms");
}

// Handles one REST request from its raw target to its record. `mu` is held throughout, so requests
// act on the model one at a time. Delays are not waited for here but returned in the answer.
RestAnswer Simulator::Impl::OnRest(std::uint64_t conn, std::string method, std::string target, Headers headers,
                                   std::string body) {
  std::unique_lock lk(mu);
  RestRequest r;
  r.connection = conn;
  r.method = std::move(method);
  r.target = target;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.time = Clock::now();
  auto q = target.find('?');
  std::string full_path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  constexpr std::string_view kPrefix = "/api/v9";
  RestAnswer a;
  std::string route_key, major;
  // The prefix must be followed by a slash or the end of the path, so "/api/v9/users" is inside
  // the API and "/api/v90" is not.
  const bool in_api = full_path.compare(0, kPrefix.size(), kPrefix) == 0 &&
                      (full_path.size() == kPrefix.size() || full_path[kPrefix.size()] == '/');
  r.path = in_api ? full_path.substr(kPrefix.size()) : full_path;
  if (r.path.empty()) r.path = "/";
  // The ban comes before everything else, so paths outside the API are refused as well. The
  // request is still recorded.
  if (opt.invalid_request_limit > 0 && r.time < banned_until) {
    a = EdgeBanAnswer(opt.edge_ban);  // not counted: the ban runs its time from when it began
  } else {
    if (!in_api) {
      a = Err(404, 0, "404: Not Found");
      if (full_path.rfind("/api/v", 0) == 0) Violation("REST request outside /api/v9: " + full_path);
    } else {
      a = Route(r, route_key, major);
    }
    // A fault may be set up without a body. Except with a 204, the answer then becomes an empty
    // JSON object, to agree with the Content-Type added next.
    if (a.body.empty() && a.status != 204) a.body = "{}";
    if (a.status != 204) a.headers.emplace_back("Content-Type", "application/json");
    CountInvalid(a, r.time);
  }
  a.delay += opt.rtt;
  r.status = a.status;
  r.response_body = a.body;
  requests.push_back(std::move(r));
  Bump();
  return a;
}

// Works in stages: bucket key, injected faults, authorization, global limit, bucket limit, body
// parsing, then the route itself. A stage that refuses returns at once, so a request without
// authorization or over a limit changes no guild, command or message.
RestAnswer Simulator::Impl::Route(RestRequest& r, std::string& route_key, std::string& major) {
  const std::string& m = r.method;
  auto seg = Split(r.path);
  // Decoded after the split, so an encoded slash stays inside its segment: "a%2Fb" is the one
  // segment a/b.
  for (auto& s : seg) s = PercentDecode(s);
  // Matches the whole path, segment by segment, with * for any single one.
  auto is = [&](std::initializer_list<const char*> pattern) {
    if (pattern.size() != seg.size()) return false;
    std::size_t i = 0;
    for (const char* p : pattern) {
      if (std::string_view(p) != "*" && seg[i] != p) return false;
      ++i;
    }
    return true;
  };
  // Route template and major parameter, for buckets.
  bool needs_auth = true;
  if (is({"interactions", "*", "*", "callback"})) {
    // The key names the kind of route, and the id and token go into `major`, so each interaction
    // gets a count of its own.
    route_key = m + " /interactions/{id}/{token}/callback";
    major = seg[1] + "/" + seg[2];
    needs_auth = false;
  } else if (!seg.empty() && seg[0] == "webhooks" && seg.size() >= 3) {
    route_key = m + " /webhooks/{id}/{token}" + (seg.size() > 3 ? "/..." : "");
    major = seg[1] + "/" + seg[2];
    needs_auth = false;
  } else if (!seg.empty() && (seg[0] == "channels" || seg[0] == "guilds") && seg.size() >= 2) {
    route_key = m + " /" + seg[0] + "/{id}";
    // Numeric segments become {id}, so requests for two messages of one channel share a bucket.
    // The channel's own id is in `major`.
    for (std::size_t i = 2; i < seg.size(); ++i) route_key += "/" + (std::all_of(seg[i].begin(), seg[i].end(), ::isdigit) ? std::string("{id}") : seg[i]);
    major = seg[1];
  } else {
    route_key = m + " ";
    for (auto& s : seg) route_key += "/" + (std::all_of(s.begin(), s.end(), ::isdigit) && !s.empty() ? std::string("{id}") : s);
    // Keeps the command requests of different guilds from using up each other's limit.
    if (seg.size() >= 4 && seg[0] == "applications" && seg[2] == "guilds") major = seg[3];
  }

  // Faults asked for by the test come first.
  RestAnswer fault_answer;
  bool faulted = false;
  std::optional<RestAnswer> lost_answer;  // answered instead once the route has acted
  Ms delay{0};
  // Faults are tried in the order they were added. Delays add up, but of the failing and
  // rate-limiting ones only the first match applies to a request; later ones keep their count for
  // requests to come.
  for (auto it = faults.begin(); it != faults.end();) {
    if (!Matches(it->match, m, r.path)) {
      ++it;
      continue;
    }
    bool used = false;
    if (it->kind == Fault::kDelay) {
      delay += it->delay;
      used = true;
    } else if (it->kind == Fault::kLoseAnswer) {
      if (!lost_answer && !faulted) {
        // Only remembered here: the route still runs and changes the model, and `finish` replaces
        // its answer at the end.
        lost_answer = RestAnswer{it->status, {}, it->body, Ms(0)};
        used = true;
      }
    } else if (!faulted) {
      faulted = true;
      used = true;
      if (it->kind == Fault::kFail) {
        fault_answer = {it->status, {}, it->body, Ms(0)};
      } else {
        json b = {{"message", "You are being rate limited."}, {"retry_after", it->rl.retry_after_s}, {"global", it->rl.global}};
        if (it->rl.global) b["code"] = 0;
        fault_answer = {429, {}, b.dump(), Ms(0)};
        // The header has whole seconds, rounded up so that a client going by it does not return
        // early: 0.3 becomes 1. The body keeps the fraction.
        fault_answer.headers.emplace_back("Retry-After", std::to_string(static_cast<long>(std::ceil(it->rl.retry_after_s))));
        if (it->rl.global) fault_answer.headers.emplace_back("X-RateLimit-Global", "true");
        fault_answer.headers.emplace_back("X-RateLimit-Scope", it->rl.global ? "global" : it->rl.scope);
        // A global limit belongs to no bucket, so it goes out without the bucket headers.
        if (!it->rl.global) AddRateHeaders(fault_answer, route_key, major, nullptr, true, it->rl.retry_after_s);
      }
    }
    // A positive count runs down and the fault is removed at 0; one added with 0 or a negative
    // count stays until ClearFaults.
    if (used && it->times > 0 && --it->times == 0) it = faults.erase(it);
    else ++it;
  }
  // The route has not run, so an injected failure leaves the model unchanged.
  if (faulted) {
    fault_answer.delay = delay;
    return fault_answer;
  }

  // The exits below go through this, so a delay or a lost answer applies to refusals as well as to
  // successes.
  auto finish = [&](RestAnswer a) {
    if (lost_answer) a = *lost_answer;
    a.delay = delay;
    return a;
  };

  // Authorization: "Bot <token>" on every route but the interaction-token ones, where it is optional.
  auto auth = r.header("Authorization");
  // A missing header compares unequal to the expected text, so one test covers missing and wrong.
  if ((needs_auth || auth) && auth != "Bot " + opt.token) {
    if (auth && auth->rfind("Bot ", 0) != 0) Violation("Authorization header without the \"Bot \" prefix");
    return finish(Err(401, 0, "401: Unauthorized"));
  }
  if (!r.header("User-Agent")) Violation("REST request without User-Agent: " + m + " " + route_key);

  // The global limit counts every request that carries the bot token, interaction routes included
  // (there the token is optional, and without it they are exempt).
  if (auth && opt.global_rate_limit > 0) {
    while (!global_sent.empty() && r.time - global_sent.front() >= opt.global_rate_window) global_sent.pop_front();
    // Refused requests are not added to the list, so repeating them does not prolong the limit. It
    // lifts when the oldest accepted request leaves the window: with a 1000 ms window and the
    // oldest 400 ms ago, retry is 0.6.
    if (global_sent.size() >= static_cast<std::size_t>(opt.global_rate_limit)) {
      double retry = std::max(0.001, std::chrono::duration<double>(global_sent.front() + opt.global_rate_window - r.time).count());
      Violation("request over the global rate limit of " + std::to_string(opt.global_rate_limit) + " per " +
                std::to_string(opt.global_rate_window.count()) + " ms: " + route_key);
      json b = {{"message", "You are being rate limited."}, {"retry_after", std::round(retry * 1000) / 1000}, {"global", true}, {"code", 0}};
      RestAnswer a{429, {}, b.dump(), Ms(0)};
      a.headers.emplace_back("Retry-After", std::to_string(static_cast<long>(std::ceil(retry))));
      a.headers.emplace_back("X-RateLimit-Global", "true");
      a.headers.emplace_back("X-RateLimit-Scope", "global");
      return finish(a);
    }
    global_sent.push_back(r.time);
  }

  // Real bucket enforcement, when configured.
  const BucketRule* rule = nullptr;
  // There is no break: of several matching rules the one added last wins.
  for (const auto& b : bucket_rules)
    if (Matches(b.match, m, r.path)) rule = &b;
  if (rule) {
    // The window is renewed here too, before the comparison; otherwise a full count from a past
    // window would refuse the first request of the next.
    auto& st = bucket_state[rule->bucket + "|" + major];
    auto now = Clock::now();
    if (st.window_start.time_since_epoch().count() == 0 || now - st.window_start >= rule->window) {
      st.window_start = now;
      st.count = 0;
    }
    if (st.count >= rule->limit) {
      double retry = std::chrono::duration<double>(st.window_start + rule->window - now).count();
      Violation("request over the rate limit of bucket " + rule->bucket + ": " + m + " " + r.path);
      json b = {{"message", "You are being rate limited."}, {"retry_after", retry}, {"global", false}};
      RestAnswer a{429, {}, b.dump(), Ms(0)};
      a.headers.emplace_back("Retry-After", std::to_string(static_cast<long>(std::ceil(retry))));
      a.headers.emplace_back("X-RateLimit-Scope", "user");
      AddRateHeaders(a, route_key, major, rule, true, retry);
      return finish(a);
    }
  }

  json body;
  // With other methods a body is not looked at, and `body` stays null.
  bool has_body = m == "POST" || m == "PUT" || m == "PATCH";
  if (has_body) {
    auto ct = r.header("Content-Type").value_or("");
    // Tests the start only, so a charset may follow.
    if (ct.rfind("application/json", 0) != 0) {
      Violation("REST body without Content-Type application/json: " + m + " " + r.path);
      auto a = Err(400, 50035, "Invalid Form Body");
      // A request refused for its body still counts toward its bucket.
      AddRateHeaders(a, route_key, major, rule, false, 0);
      return finish(a);
    }
    body = json::parse(r.body, nullptr, false);
    if (body.is_discarded()) {
      auto a = Err(400, 50109, "The request body contains invalid JSON.");
      AddRateHeaders(a, route_key, major, rule, false, 0);
      return finish(a);
    }
  }

  // A lambda, so that a route can return from anywhere and its answer still gets the rate headers
  // below.
  RestAnswer a = [&]() -> RestAnswer {
    // allowed_mentions [MSG "Allowed Mentions Object"]: a kind in `parse` excludes its id list (an
    // empty or null list is fine), and a list holds at most 100 ids.
    auto mentions_check = [&](const json& data, const std::string& field) -> std::optional<RestAnswer> {
      if (!data.is_object() || !data.contains("allowed_mentions") || data["allowed_mentions"].is_null())
        return std::nullopt;
      const json& am = data["allowed_mentions"];
      if (!am.is_object()) return FormError(field, "DICT_TYPE_CONVERT", "Only dictionaries may be used in a DictType");
      const json parse = am.contains("parse") && am["parse"].is_array() ? am["parse"] : json::array();
      for (std::string kind : {"users", "roles"}) {
        if (!am.contains(kind) || am[kind].is_null()) continue;
        const json& ids = am[kind];
        if (!ids.is_array()) return FormError(field + "." + kind, "BASE_TYPE_ARRAY", "Must be an array.");
        if (ids.size() > 100) return FormError(field + "." + kind, "BASE_TYPE_MAX_LENGTH", "Must be 100 or fewer in length.");
        if (!ids.empty() && std::find(parse.begin(), parse.end(), json(kind)) != parse.end())
          return FormError(field, "MESSAGE_ALLOWED_MENTIONS_PARSE_EXCLUSIVE",
                           "parse:[\"" + kind + "\"] and " + kind + ": [ids...] are mutually exclusive.");
      }
      return std::nullopt;
    };
    // `at` is where the message's fields sit in the body, for the error's field path.
    auto content_check = [&](const json& data, const std::string& at = {}) -> std::optional<RestAnswer> {
      bool has_content = data.is_object() && data.contains("content") && data["content"].is_string() &&
                         !data["content"].get<std::string>().empty();
      // An empty list or null counts as absent, so "embeds": [] alone is an empty message, while a
      // poll only has to be present.
      bool has_other = data.is_object() && ((data.contains("embeds") && !data["embeds"].empty()) ||
                                            (data.contains("components") && !data["components"].empty()) ||
                                            (data.contains("sticker_ids") && !data["sticker_ids"].empty()) ||
                                            data.contains("poll"));
      if (data.is_object() && data.contains("content") && !data["content"].is_string() && !data["content"].is_null())
        return FormError(at + "content", "STRING_TYPE_CONVERT", "Could not interpret value as string.");
      if (has_content && detail::Utf8Length(data["content"].get<std::string>()) > 2000)
        return FormError(at + "content", "BASE_TYPE_MAX_LENGTH", "Must be 2000 or fewer in length.");
      if (auto e = mentions_check(data, at + "allowed_mentions")) return e;
      if (!has_content && !has_other) return Err(400, 50006, "Cannot send an empty message");
      return std::nullopt;
    };
    if (is({"users", "@me"})) {
      if (m != "GET") return Err(405, 0, "405: Method Not Allowed");
      json u = json::parse(UserJson(opt.bot_user.id, opt.bot_user.username, true));
      u["verified"] = true;
      u["mfa_enabled"] = false;
      u["flags"] = 0;
      u["locale"] = "en-US";
      u["premium_type"] = 0;
      u["email"] = nullptr;
      u["bio"] = "";
      u["banner"] = nullptr;
      u["accent_color"] = nullptr;
      return {200, {}, u.dump(), Ms(0)};
    }
    if (is({"gateway", "bot"})) {
      if (m != "GET") return Err(405, 0, "405: Method Not Allowed");
      RenewSessionStarts(r.time);
      json g = {{"url", GatewayUrl()},
                {"shards", RecommendedShards()},
                {"session_start_limit",
                 {{"total", opt.session_start_total},
                  {"remaining", opt.session_start_remaining},
                  {"reset_after", std::chrono::duration_cast<Ms>(session_starts_renew - r.time).count()},
                  {"max_concurrency", opt.max_concurrency}}}};
      return {200, {}, g.dump(), Ms(0)};
    }
    if (is({"gateway"})) return {200, {}, json({{"url", GatewayUrl()}}).dump(), Ms(0)};
    if (seg.size() >= 3 && seg[0] == "applications" &&
        (is({"applications", "*", "commands"}) || is({"applications", "*", "commands", "*"}) ||
         is({"applications", "*", "guilds", "*", "commands"}) || is({"applications", "*", "guilds", "*", "commands", "*"}))) {
      if (seg[1] != opt.application_id) return Err(403, 50001, "Missing Access");
      bool guild_scope = seg[2] == "guilds";
      std::string scope = guild_scope ? seg[3] : std::string();
      if (guild_scope && !guilds.count(scope)) return Err(403, 50001, "Missing Access");
      // With a command id at the end the path has 4 segments for global commands and 6 for a
      // guild's; one less addresses the whole list.
      bool one = seg.size() == (guild_scope ? 6u : 4u);
      auto& list = commands[scope];
      if (!one) {
        if (m == "GET") {
          json arr = json::array();
          for (const auto& c : list) arr.push_back(json::parse(c.json));
          return {200, {}, arr.dump(), Ms(0)};
        }
        if (m != "PUT") return Err(405, 0, "405: Method Not Allowed");
        if (!body.is_array()) return FormError("_errors", "BASE_TYPE_ARRAY", "Must be an array.");
        // Entries collect here and replace the list only after all have passed, so a refused
        // overwrite changes nothing.
        std::vector<StoredCommand> next;
        std::set<std::pair<int, std::string>> seen;
        for (std::size_t i = 0; i < body.size(); ++i) {
          const json& c = body[i];
          std::string idx = std::to_string(i);
          if (!c.is_object()) return FormError(idx, "DICT_TYPE_CONVERT", "Only dictionaries may be used in a DictType");
          int type = c.contains("type") && c["type"].is_number_integer() ? c["type"].get<int>() : 1;
          if (type < 1 || type > 4) return FormError(idx + ".type", "BASE_TYPE_CHOICES", "Value must be one of (1, 2, 3, 4).");
          std::string name = c.contains("name") && c["name"].is_string() ? c["name"].get<std::string>() : "";
          if (!ValidCommandName(name, type))
            return FormError(idx + ".name", "APPLICATION_COMMAND_INVALID_NAME", "Command name is invalid");
          std::string desc = c.contains("description") && c["description"].is_string() ? c["description"].get<std::string>() : "";
          if (type == 1 && (detail::Utf8Length(desc) < 1 || detail::Utf8Length(desc) > 100))
            return FormError(idx + ".description", "BASE_TYPE_BAD_LENGTH", "Must be between 1 and 100 in length.");
          // Where the command may be used: integration types 0-1, contexts 0-2.
          for (auto [field, max] : {std::pair<const char*, int>{"integration_types", 1}, {"contexts", 2}}) {
            if (!c.contains(field) || c[field].is_null()) continue;
            if (!c[field].is_array()) return FormError(idx + "." + field, "BASE_TYPE_ARRAY", "Must be an array.");
            for (const auto& v : c[field])
              if (!v.is_number_integer() || v.get<int>() < 0 || v.get<int>() > max)
                return FormError(idx + "." + field, "BASE_TYPE_CHOICES", "Value must be one of the allowed values.");
          }
          if (!seen.insert({type, name}).second)
            return FormError(idx + ".name", "APPLICATION_COMMANDS_DUPLICATE_NAME", "Application command names must be unique");
          StoredCommand sc;
          // The current list is searched for the same name and type, so an unchanged command keeps
          // its id across overwrites.
          for (const auto& old : list)
            if (old.name == name && old.type == type) sc.id = old.id;
          if (sc.id.empty()) sc.id = NewId();
          sc.guild_id = scope;
          sc.type = type;
          sc.name = name;
          sc.description = desc;
          json out = {{"id", sc.id},
                      {"application_id", opt.application_id},
                      {"version", NewId()},
                      {"default_member_permissions", c.value("default_member_permissions", json())},
                      {"type", type},
                      {"name", name},
                      {"name_localizations", nullptr},
                      {"description", desc},
                      {"description_localizations", nullptr},
                      {"dm_permission", true},
                      {"contexts", c.value("contexts", json())},
                      // Without them, a new application's defaults: guild and user install.
                      {"integration_types", c.contains("integration_types") && !c["integration_types"].is_null()
                                                ? c["integration_types"]
                                                : json::array({0, 1})},
                      {"nsfw", c.value("nsfw", false)}};
          if (c.contains("options")) out["options"] = c["options"];
          if (guild_scope) {
            out["guild_id"] = scope;
            out.erase("dm_permission");
          }
          sc.json = out.dump();
          next.push_back(std::move(sc));
        }
        if (next.size() > 110) return FormError("_errors", "BASE_TYPE_MAX_LENGTH", "Must be 110 or fewer in length.");
        list = std::move(next);
        json arr = json::array();
        for (const auto& c : list) arr.push_back(json::parse(c.json));
        return {200, {}, arr.dump(), Ms(0)};
      }
      std::string cid = seg.back();
      auto it = std::find_if(list.begin(), list.end(), [&](const StoredCommand& c) { return c.id == cid; });
      if (m == "GET") {
        if (it == list.end()) return Err(404, 10063, "Unknown application command");
        return {200, {}, it->json, Ms(0)};
      }
      if (m != "DELETE") return Err(405, 0, "405: Method Not Allowed");
      if (it == list.end()) return Err(404, 10063, "Unknown application command");
      list.erase(it);
      return {204, {}, {}, Ms(0)};
    }
    if (is({"interactions", "*", "*", "callback"})) {
      if (m != "POST") return Err(405, 0, "405: Method Not Allowed");
      // Filled in before the checks, so a refused callback is recorded with what it contained.
      CallbackInfo cb;
      cb.interaction_id = seg[1];
      cb.body = r.body;
      cb.time = r.time;
      if (body.is_object()) {
        if (body.contains("type") && body["type"].is_number_integer()) cb.type = body["type"];
        if (body.contains("data") && body["data"].is_object()) {
          const auto& dd = body["data"];
          if (dd.contains("content") && dd["content"].is_string()) cb.content = dd["content"];
          if (dd.contains("flags") && dd["flags"].is_number_integer()) cb.flags = dd["flags"].get<int>();
        }
      }
      // The exits below go through here. It notes the status and, for an error, the code found in
      // the answer's body, and only then records the callback.
      auto answer = [&](RestAnswer a) {
        cb.status = a.status;
        if (a.status >= 400) {
          json e = json::parse(a.body, nullptr, false);
          if (!e.is_discarded() && e.contains("code")) cb.code = e["code"].get<int>();
        }
        callbacks.push_back(cb);
        return a;
      };
      auto it = interactions.find(seg[1]);
      if (it == interactions.end() || it->second.token != seg[2]) return answer(Err(404, 10062, "Unknown interaction"));
      auto& in = it->second;
      if (in.acknowledged) return answer(Err(400, 40060, "Interaction has already been acknowledged."));
      // Discord's clock runs from its send to its receipt: half an RTT before `created` is seen and half
      // an RTT after the request is recorded here.
      if (r.time - in.created + opt.rtt > opt.interaction_deadline) return answer(Err(404, 10062, "Unknown interaction"));
      static const std::set<int> kTypes = {1, 4, 5, 6, 7, 8, 9, 10, 12};
      if (!body.is_object() || !kTypes.count(cb.type))
        return answer(FormError("type", "BASE_TYPE_CHOICES", "Value must be one of {1, 4, 5, 6, 7, 8, 9, 10, 12}."));
      // These two types carry a message. The "data." prefix makes an error's path read
      // data.content and not content.
      if (cb.type == 4 || cb.type == 7) {
        if (!body.contains("data")) return answer(Err(400, 50006, "Cannot send an empty message"));
        if (auto e = content_check(body["data"], "data.")) return answer(*e);
      }
      if (cb.type == 5 && cb.flags && (*cb.flags & ~64))
        return answer(FormError("data.flags", "INTERACTION_RESPONSE_INVALID_FLAGS", "Invalid flags"));
      // Reached only when nothing was refused, so a rejected callback can be corrected and sent
      // again while the deadline lasts.
      in.acknowledged = true;
      // Other types leave the id empty, and "@original" is then answered with 10008.
      if (cb.type == 4 || cb.type == 5) in.original_message_id = NewId();
      in.loading = cb.type == 5;
      // Each deferral takes over the full number of calls and uses up one of the deferrals; a
      // negative number of deferrals lasts until it is changed.
      if (cb.type == 5 && unknown_webhook_deferrals != 0 && unknown_webhook_calls > 0) {
        in.unknown_webhook_calls = unknown_webhook_calls;
        if (unknown_webhook_deferrals > 0) --unknown_webhook_deferrals;
      }
      if (QueryParam(r.query, "with_response") == "true") {
        json o = {{"interaction", {{"id", in.id}, {"type", 2}, {"response_message_id", in.original_message_id}}},
                  {"resource", {{"type", cb.type}}}};
        return answer({200, {}, o.dump(), Ms(0)});
      }
      return answer({204, {}, {}, Ms(0)});
    }
    if (seg.size() >= 3 && seg[0] == "webhooks") {
      auto tok = interaction_by_token.find(seg[2]);
      if (seg[1] != opt.application_id || tok == interaction_by_token.end()) return Err(404, 10015, "Unknown Webhook");
      auto& in = interactions[tok->second];
      if (r.time - in.created + opt.rtt > opt.interaction_token_lifetime) return Err(401, 50027, "Invalid Webhook Token");
      // Before a first response there is no webhook yet; a missed window leaves it unknown for the
      // rest of the token's 15 minutes (discord-api-docs #6851).
      if (!in.acknowledged) return Err(404, 10015, "Unknown Webhook");
      if (in.unknown_webhook_calls > 0) {
        // Counted before method and path are looked at, so an unknown path under the webhook uses
        // one up too.
        --in.unknown_webhook_calls;
        return Err(404, 10015, "Unknown Webhook");
      }
      MessageInfo msg;
      msg.channel_id = in.channel_id;
      msg.body = r.body;
      msg.via_interaction = in.id;
      msg.time = r.time;
      if (seg.size() == 3) {
        if (m != "POST") return Err(405, 0, "405: Method Not Allowed");
        // Runs before `loading` is cleared: a refused follow-up leaves the deferral open.
        if (auto e = content_check(body)) return *e;
        // Straight after a deferral a follow-up edits the loading original instead, keeping the
        // deferral's flags [INT "Create Followup Message"].
        msg.original = in.loading;
        msg.id = in.loading ? in.original_message_id : NewId();
        in.loading = false;
      } else if (seg.size() == 5 && seg[3] == "messages") {
        std::string mid = seg[4] == "@original" ? in.original_message_id : seg[4];
        // Neither method looks the message up. A GET answers with the id and channel but no stored
        // content, and a DELETE leaves the records as they are.
        if (m == "GET" || m == "DELETE") {
          if (mid.empty()) return Err(404, 10008, "Unknown Message");
          if (m == "DELETE") return {204, {}, {}, Ms(0)};
          msg.id = mid;
          return {200, {}, MessageJson(msg), Ms(0)};
        }
        if (m != "PATCH") return Err(405, 0, "405: Method Not Allowed");
        // Only a type 4 or 5 response leaves an original message to edit.
        if (mid.empty()) return Err(404, 10008, "Unknown Message");
        if (auto e = content_check(body)) return *e;
        msg.id = mid;
        // The original can be named by its id or as "@original"; either way the edit ends the
        // loading state.
        if (mid == in.original_message_id) {
          msg.original = true;
          in.loading = false;
        }
      } else {
        return Err(404, 0, "404: Not Found");
      }
      if (body.contains("content") && body["content"].is_string()) msg.content = body["content"];
      // An edit is appended like a new message, so the same id can occur several times, the latest
      // text last.
      messages.push_back(msg);
      return {200, {}, MessageJson(msg), Ms(0)};
    }
    if (is({"users", "@me", "channels"})) {
      if (m != "POST") return Err(405, 0, "405: Method Not Allowed");
      if (!body.is_object() || !body.contains("recipient_id") || !body["recipient_id"].is_string())
        return FormError("recipient_id", "BASE_TYPE_REQUIRED", "This field is required");
      std::string uid = body["recipient_id"];
      // The empty id is tested apart, because all_of is true for an empty range.
      if (uid.empty() || !std::all_of(uid.begin(), uid.end(), ::isdigit))
        return FormError("recipient_id", "NUMBER_TYPE_COERCE", "Value \"" + uid + "\" is not snowflake.");
      // Discord opens the DM channel whatever the member's privacy settings; it refuses the channel
      // itself only for some recipients (a bot, by some reports a member who blocked the bot).
      if (refused_dm_channel.count(uid)) return Err(400, 50007, "Cannot send messages to this user");
      std::string ch = DMChannelFor(uid);
      auto nm = user_names.find(uid);
      json c = {{"id", ch},
                {"type", 1},
                {"last_message_id", nullptr},
                {"flags", 0},
                {"recipients", json::array({json::parse(UserJson(uid, nm == user_names.end() ? "" : nm->second, false))})}};
      return {200, {}, c.dump(), Ms(0)};
    }
    if (is({"channels", "*", "messages"})) {
      if (m != "POST") return Err(405, 0, "405: Method Not Allowed");
      const std::string& ch = seg[1];
      auto dm = user_of_dm.find(ch);
      if (dm == user_of_dm.end() && !channel_guild.count(ch)) return Err(404, 10003, "Unknown Channel");
      if (dm != user_of_dm.end() && refused_dm.count(dm->second)) return Err(403, 50007, "Cannot send messages to this user");
      if (auto e = content_check(body)) return *e;
      MessageInfo msg;
      msg.id = NewId();
      msg.channel_id = ch;
      msg.content = body.value("content", "");
      msg.body = r.body;
      msg.time = r.time;
      messages.push_back(msg);
      return {200, {}, MessageJson(msg), Ms(0)};
    }
    return Err(404, 0, "404: Not Found");
  }();
  // Added whatever the route answered, so a 404 or 405 uses up the bucket as well.
  AddRateHeaders(a, route_key, major, rule, false, 0);
  return finish(a);
}

// ---- the public API --------------------------------------------------------------------------------

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // The listener has to be up before its port is known. From here on clients can connect and the
  // network threads may take the lock.
  impl_->net = detail::StartSimulatorNet(*impl_, impl_->opt);
  {
    std::lock_guard lk(impl_->mu);  // the network threads read it already
    impl_->port = impl_->net->port();
  }
  impl_->StartWatchdog();
}

Simulator::~Simulator() {
  impl_->StopWatchdog();  // it reaches into the network's links
  // The network layer calls into Impl, so it has to end while Impl still exists.
  impl_->net.reset();
}

std::uint16_t Simulator::port() const { return impl_->port; }
std::string Simulator::rest_base() const {
  return std::string(impl_->opt.tls ? "https://" : "http://") + impl_->opt.host + ":" + std::to_string(impl_->port) +
         "/api/v9";
}
std::string Simulator::gateway_url() const {
  std::lock_guard lk(impl_->mu);
  return impl_->GatewayUrl();
}
std::string Simulator::resume_gateway_url() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ResumeUrl();
}
const Options& Simulator::options() const { return impl_->opt; }

// Adds a guild, or replaces the one with the same id, which keeps its place in guild_order and
// becomes available again. The members' names go into user_names, shared by all guilds. With
// `announce` the sessions of the guild's shard get a GUILD_CREATE; without it, only later
// identifies see the guild.
void Simulator::AddGuild(GuildInfo guild, bool announce) {
  std::lock_guard lk(impl_->mu);
  auto& I = *impl_;
  std::string id = guild.id;
  bool known = I.guilds.count(id) > 0;
  for (const auto& c : guild.channels) I.channel_guild[c.id] = id;
  for (const auto& u : guild.members) I.user_names[u.id] = u.username;
  for (auto& vs : guild.voice_states)
    if (vs.session_id.empty()) vs.session_id = I.RandomToken(32);
  auto& g = I.guilds[id];
  g.info = std::move(guild);
  g.num = ToU64(id);
  g.unavailable = false;
  // Must come before GuildCreate below, which would otherwise return the text of the guild just
  // replaced.
  g.create_cache.reset();
  if (!known) I.guild_order.push_back(id);
  if (announce) I.DispatchLocked("GUILD_CREATE", I.GuildCreate(g), &id);
  I.Bump();
}

// Takes no lock itself, because AddGuild does and the mutex cannot be taken twice by one thread.
// None of these guilds is announced.
void Simulator::AddGuilds(std::vector<GuildInfo> guilds) {
  for (auto& g : guilds) AddGuild(std::move(g), false);
}

// An unavailable guild stays in the model, and new sessions get a GUILD_DELETE for it in place of
// its data. Otherwise the guild and its channels are forgotten. An unknown id does nothing.
void Simulator::RemoveGuild(std::string_view guild_id, bool unavailable, bool announce) {
  std::lock_guard lk(impl_->mu);
  auto& I = *impl_;
  // A copy, so it is still good for the event below after the guild, which the view may point
  // into, has been erased.
  std::string id(guild_id);
  auto it = I.guilds.find(id);
  if (it == I.guilds.end()) return;
  if (unavailable) {
    it->second.unavailable = true;
  } else {
    for (const auto& c : it->second.info.channels) I.channel_guild.erase(c.id);
    I.guilds.erase(it);
    I.guild_order.erase(std::find(I.guild_order.begin(), I.guild_order.end(), id));
  }
  if (announce)
    I.DispatchLocked("GUILD_DELETE",
                     unavailable ? "{\"unavailable\":true,\"id\":\"" + id + "\"}" : "{\"id\":\"" + id + "\"}", &id);
  I.Bump();
}

// Sends no event: messages to the channel are accepted from now on, but clients see it only in the
// next GUILD_CREATE.
void Simulator::AddChannel(std::string_view guild_id, ChannelInfo channel) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->guilds.find(std::string(guild_id));
  if (it == impl_->guilds.end()) return;
  impl_->channel_guild[channel.id] = std::string(guild_id);
  it->second.info.channels.push_back(std::move(channel));
  it->second.create_cache.reset();
}

// Raises the guild's member_count, but the member list of its GUILD_CREATE still shows only users
// in voice. No event is sent.
void Simulator::AddMember(std::string_view guild_id, UserInfo user) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->guilds.find(std::string(guild_id));
  if (it == impl_->guilds.end()) return;
  impl_->user_names[user.id] = user.username;
  it->second.info.members.push_back(std::move(user));
  it->second.create_cache.reset();
}

void Simulator::SetVoiceState(std::string_view guild_id, VoiceStateInfo state) {
  std::lock_guard lk(impl_->mu);
  auto& I = *impl_;
  std::string gid(guild_id);
  auto it = I.guilds.find(gid);
  if (it == I.guilds.end()) return;
  auto& list = it->second.info.voice_states;
  if (state.session_id.empty()) {
    // A user who moves or leaves keeps the session id of the previous state, so a client can
    // connect the events; only a user new to voice gets a fresh one.
    auto old = std::find_if(list.begin(), list.end(), [&](const VoiceStateInfo& v) { return v.user_id == state.user_id; });
    state.session_id = old != list.end() ? old->session_id : I.RandomToken(32);
  }
  // An empty name is enough, since UserJson then makes one from the id.
  if (!I.user_names.count(state.user_id)) I.user_names[state.user_id] = "";
  I.UpsertVoice(it->second, state);
  // Sent from `state` and not from the list, because a user who left is no longer in it; the event
  // then has a null channel_id.
  I.DispatchLocked("VOICE_STATE_UPDATE", I.VoiceStateJson(gid, state, true), &gid);
  I.Bump();
}

std::optional<GuildInfo> Simulator::Guild(std::string_view guild_id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->guilds.find(std::string(guild_id));
  if (it == impl_->guilds.end()) return std::nullopt;
  return it->second.info;
}

std::size_t Simulator::GuildCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->guilds.size();
}

// Builds and caches the payload if that has not happened yet. An unknown guild gives an empty
// string.
std::string Simulator::GuildCreatePayload(std::string_view guild_id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->guilds.find(std::string(guild_id));
  return it == impl_->guilds.end() ? std::string() : impl_->GuildCreate(it->second);
}

// 0 or less goes back to the number derived from the guild count.
void Simulator::SetRecommendedShards(int shards) {
  std::lock_guard lk(impl_->mu);
  impl_->opt.recommended_shards = shards;
}
void Simulator::SetMaxConcurrency(int max_concurrency) {
  std::lock_guard lk(impl_->mu);
  impl_->opt.max_concurrency = max_concurrency;
}
// 0 or less switches the check off.
void Simulator::SetMaxGuildsPerShard(int limit) {
  std::lock_guard lk(impl_->mu);
  impl_->opt.max_guilds_per_shard = limit;
}
// Setting all shards also drops the individual settings, so exceptions have to be made afterwards:
// first all off, then shard 2 on.
void Simulator::SetHeartbeatAcks(bool ack, int shard) {
  std::lock_guard lk(impl_->mu);
  if (shard == kAllShards) {
    impl_->acks_all = ack;
    impl_->acks_shard.clear();
  } else {
    impl_->acks_shard[shard] = ack;
  }
}
// Applies to connections opened from now on; the others keep the interval their Hello gave.
void Simulator::SetHeartbeatInterval(std::int64_t ms) {
  std::lock_guard lk(impl_->mu);
  impl_->opt.heartbeat_interval_ms = ms;
}

// Acts as if a user had run a command: it registers an id and token, so that the callback and
// webhook routes know them, and dispatches INTERACTION_CREATE. It returns the interaction even if
// no session was there to receive it.
InjectedInteraction Simulator::InjectInteraction(const InteractionSpec& spec) {
  std::lock_guard lk(impl_->mu);
  auto& I = *impl_;
  InjectedInteraction out;
  out.id = I.NewId();
  out.token = "aW50ZXJhY3Rpb246" + I.RandomToken(136);
  out.channel_id = spec.channel_id;
  if (!spec.username.empty()) I.user_names[spec.user_id] = spec.username;
  else if (!I.user_names.count(spec.user_id)) I.user_names[spec.user_id] = "";
  bool in_guild = !spec.guild_id.empty();
  if (!in_guild && out.channel_id.empty()) out.channel_id = I.DMChannelFor(spec.user_id);
  // A channel given for a direct message is registered as that user's DM. emplace leaves a DM
  // channel the user already had in place.
  if (!in_guild && !I.user_of_dm.count(out.channel_id)) {
    I.user_of_dm[out.channel_id] = spec.user_id;
    I.dm_of_user.emplace(spec.user_id, out.channel_id);
  }
  std::string cmd_id;
  // The guild's own command goes before a global one of the same name, and the first match is
  // kept. If none is registered, the interaction gets a fresh command id.
  for (const auto& scope : {spec.guild_id, std::string()}) {
    auto it = I.commands.find(scope);
    if (it == I.commands.end()) continue;
    for (const auto& c : it->second)
      if (c.name == spec.name && cmd_id.empty()) cmd_id = c.id;
  }
  if (cmd_id.empty()) cmd_id = I.NewId();
  std::string data = spec.data_json.value_or(
      "{\"type\":1,\"name\":" + JsonQuote(spec.name) + ",\"id\":\"" + cmd_id + "\"" +
      (in_guild ? ",\"guild_id\":" + JsonQuote(spec.guild_id) : std::string()) + "}");
  std::string user = I.UserJson(spec.user_id, I.user_names[spec.user_id], false);
  std::string d = "{\"version\":1,\"type\":" + std::to_string(spec.type) + ",\"token\":\"" + out.token +
                  "\",\"locale\":\"en-US\",\"id\":\"" + out.id + "\",\"entitlements\":[],\"data\":" + data +
                  ",\"context\":" + (in_guild ? "0" : "1") + ",\"channel_id\":" + JsonQuote(out.channel_id) +
                  ",\"channel\":{\"id\":" + JsonQuote(out.channel_id) + ",\"type\":" + (in_guild ? "0" : "1") +
                  ",\"flags\":0,\"last_message_id\":null}" +
                  ",\"authorizing_integration_owners\":{\"" + (in_guild ? "0\":" + JsonQuote(spec.guild_id) : "1\":" + JsonQuote(spec.user_id)) +
                  "},\"attachment_size_limit\":10485760,\"application_id\":\"" + I.opt.application_id +
                  "\",\"app_permissions\":\"562949953601536\"";
  if (in_guild) {
    std::string member = I.MemberJson(spec.guild_id, spec.user_id);
    // Goes in just before the closing brace of MemberJson's text.
    member.insert(member.size() - 1, ",\"permissions\":\"562949953421311\"");
    d += ",\"member\":" + member + ",\"guild_locale\":\"en-US\",\"guild_id\":" + JsonQuote(spec.guild_id) +
         ",\"guild\":{\"locale\":\"en-US\",\"id\":" + JsonQuote(spec.guild_id) + ",\"features\":[]}";
  } else {
    d += ",\"user\":" + user;
  }
  d += "}";
  Impl::InteractionState st{out.id, out.token, out.channel_id, spec.guild_id, Clock::now(), false, {}, {}, d};
  I.interactions[out.id] = st;
  I.interaction_by_token[out.token] = out.id;
  out.shard_id = 0;
  // The shard reported is that of the first valid session covering the guild, or 0 if there is
  // none.
  for (const auto& sid : I.session_order) {
    const auto& s = I.sessions[sid];
    if (s.valid && I.SessionOnShard(s, &spec.guild_id)) {
      out.shard_id = s.shard_id;
      break;
    }
  }
  I.DispatchLocked("INTERACTION_CREATE", d, &spec.guild_id);
  I.Bump();
  return out;
}

// Returns how many sessions were given the event, and 0 for an unknown id. The response deadline
// is not extended, because `created` keeps its first value.
std::size_t Simulator::RedeliverInteraction(std::string_view interaction_id) {
  std::lock_guard lk(impl_->mu);
  auto& I = *impl_;
  auto it = I.interactions.find(std::string(interaction_id));
  if (it == I.interactions.end()) return 0;
  const std::string guild_id = it->second.guild_id;
  auto n = I.DispatchLocked("INTERACTION_CREATE", it->second.dispatch, &guild_id);
  I.Bump();
  return n;
}

// Returns the first callback recorded for the interaction, even a refused one, or nullopt after
// the timeout. The predicate takes the lock itself, because WaitUntil calls it without.
std::optional<CallbackInfo> Simulator::WaitForCallback(std::string_view interaction_id, Ms timeout) const {
  std::optional<CallbackInfo> out;
  WaitUntil(
      [&] {
        std::lock_guard lk(impl_->mu);
        for (const auto& c : impl_->callbacks)
          if (c.interaction_id == interaction_id) {
            out = c;
            return true;
          }
        return false;
      },
      timeout);
  return out;
}

std::vector<CallbackInfo> Simulator::Callbacks() const {
  std::lock_guard lk(impl_->mu);
  return impl_->callbacks;
}

namespace {
// Finds the guild an event belongs to. In a GUILD_CREATE the data's own id is the guild, while
// member and role events are excluded from that and name it in guild_id. Data that is no object or
// names no guild gives "", which means shard 0, so the result always has a value.
std::optional<std::string> RoutingGuild(std::string_view event, const std::string& d) {
  json j = json::parse(d, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::string();
  if (event.substr(0, 6) == "GUILD_" && event.find("MEMBER") == std::string_view::npos && event.find("ROLE") == std::string_view::npos &&
      j.contains("id") && j["id"].is_string())
    return j["id"].get<std::string>();
  if (j.contains("guild_id") && j["guild_id"].is_string()) return j["guild_id"].get<std::string>();
  return std::string();
}
}  // namespace

// A guild_id given by the caller wins over the one in the data; "" means no guild, hence shard 0
// and the direct-message intents. d_json goes into the frame as it is, even if it is not valid
// JSON.
std::size_t Simulator::Dispatch(std::string_view event, std::string d_json, std::optional<std::string> guild_id) {
  std::string g = guild_id ? *guild_id : *RoutingGuild(event, d_json);
  std::lock_guard lk(impl_->mu);
  auto n = impl_->DispatchLocked(event, d_json, &g);
  impl_->Bump();
  return n;
}

// Sends the events under one hold of the lock, so nothing comes between them. The guild is read
// from the first and used for all. The result adds up deliveries: 3 events to 2 sessions give 6.
std::size_t Simulator::DispatchMany(std::string_view event, const std::vector<std::string>& d_jsons,
                                    std::optional<std::string> guild_id) {
  if (d_jsons.empty()) return 0;
  std::string g = guild_id ? *guild_id : *RoutingGuild(event, d_jsons.front());
  std::lock_guard lk(impl_->mu);
  std::size_t n = 0;
  for (const auto& d : d_jsons) n += impl_->DispatchLocked(event, d, &g);
  impl_->Bump();
  return n;
}

// Only asks the client to reconnect; connection and session stay as they are, so a resume works.
void Simulator::SendReconnect(int shard) {
  std::lock_guard lk(impl_->mu);
  for (auto* c : impl_->TargetConns(shard)) impl_->SendOp(*c, 7, "null");
}

// When it is not resumable, the session is ended before op 9 goes out, so a resume tried all the
// same is refused.
void Simulator::InvalidateSession(bool resumable, int shard) {
  std::lock_guard lk(impl_->mu);
  for (auto* c : impl_->TargetConns(shard)) {
    if (!resumable && !c->info.session_id.empty()) {
      auto it = impl_->sessions.find(c->info.session_id);
      if (it != impl_->sessions.end()) it->second.valid = false;
    }
    impl_->SendOp(*c, 9, resumable ? "true" : "false");
  }
  impl_->Bump();
}

// The code decides what becomes of the session, by the rule in CloseConn: 4000 leaves it
// resumable, 4004 ends it.
void Simulator::CloseGateway(int code, int shard, std::string reason) {
  std::lock_guard lk(impl_->mu);
  for (auto* c : impl_->TargetConns(shard)) impl_->CloseConn(*c, code, reason);
}

// Until it is called again with nullopt, new connections are closed with this code in place of a
// Hello.
void Simulator::CloseNewConnections(std::optional<int> code) {
  std::lock_guard lk(impl_->mu);
  impl_->close_new = code;
}

// `times` counts resumes: 0 turns the holding off and a negative number holds all of them. Resumes
// already held keep their time.
void Simulator::DelayResumes(Ms delay, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->resume_delay = delay;
  impl_->resume_delays_left = times;
}

// Ends connections without recording a close code. The sessions stay valid and can be resumed
// within the window.
void Simulator::AbortGateway(int shard) {
  std::lock_guard lk(impl_->mu);
  for (auto* c : impl_->TargetConns(shard)) {
    c->closing = true;
    c->info.aborted = true;
    c->link->Abort();
  }
  impl_->Bump();
}

// Op 1 sent by the server asks the client for a heartbeat at once.
void Simulator::RequestHeartbeat(int shard) {
  std::lock_guard lk(impl_->mu);
  for (auto* c : impl_->TargetConns(shard)) impl_->SendOp(*c, 1, "null");
}

// Sends bytes past the session: they get no seq and no log entry, so a resume does not bring them
// back. All connections share one copy of the payload.
void Simulator::SendRaw(RawFrame frame, int shard) {
  std::lock_guard lk(impl_->mu);
  auto p = std::make_shared<const std::string>(std::move(frame.payload));
  for (auto* c : impl_->TargetConns(shard)) {
    impl_->server_frames.push_back({c->info.id, -1, "(raw)", 0, p->size(), Clock::now()});
    c->link->Send(p, false, frame.binary, frame.bypass_compression);
  }
}

// Goes straight to the sessions and past the intent check, so the event arrives whatever the
// client asked for. The fixed text of d takes 11 bytes: for 1000 bytes the padding is 988 and d is
// 999 long, while 16 or less gives a single x.
void Simulator::SendLargeDispatch(std::size_t bytes, int shard, std::string event) {
  std::string d = "{\"_pad\":\"";
  d.append(bytes > 16 ? bytes - 12 : 1, 'x');
  d += "\"}";
  std::lock_guard lk(impl_->mu);
  for (auto* c : impl_->TargetConns(shard)) {
    auto it = impl_->sessions.find(c->info.session_id);
    if (it != impl_->sessions.end()) impl_->DispatchToSession(it->second, event, d);
  }
}

void Simulator::SendInflateBomb(std::size_t inflated_bytes, int shard) {
  // Raw deflate from a fresh compressor: its back-references stay inside it, so it inflates in any
  // zlib stream after a sync flush, which every message of the stream ends with.
  auto bomb = [inflated_bytes](std::int64_t seq) {
    z_stream z{};
    // Negative window bits give raw deflate without a zlib header, so the output can be joined to
    // a stream already under way.
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    auto feed = [&](std::string_view in, int flush) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z.avail_in = static_cast<uInt>(in.size());
      char buf[1 << 16];
      // A full buffer means that deflate may have more to write, so it is called again until it
      // leaves room.
      do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        deflate(&z, flush);
        out.append(buf, sizeof buf - z.avail_out);
      } while (z.avail_out == 0);
    };
    feed("{\"op\":0,\"t\":\"SIM_LARGE\",\"s\":" + std::to_string(seq) + ",\"d\":{\"_pad\":\"", Z_NO_FLUSH);
    // The padding is fed in pieces of 1 MiB, so its full size is never in memory at once: 3000000
    // bytes go as two whole pieces and one of 902848.
    const std::string chunk(1 << 20, 'x');
    for (std::size_t n = 0; n < inflated_bytes; n += chunk.size())
      feed(std::string_view(chunk).substr(0, std::min(chunk.size(), inflated_bytes - n)), Z_NO_FLUSH);
    // The sync flush brings the output to a byte boundary without ending the stream, so later
    // messages can follow it.
    feed("\"}}", Z_SYNC_FLUSH);
    deflateEnd(&z);
    return out;
  };
  // The same as one whole zstd frame, which the connection's stream sends after ending its own.
  auto zstd_bomb = [inflated_bytes](std::int64_t seq) {
    ZSTD_CCtx* z = ZSTD_createCCtx();
    std::string out;
    auto feed = [&](std::string_view in, ZSTD_EndDirective how) {
      ZSTD_inBuffer input{in.data(), in.size(), 0};
      char buf[1 << 16];
      for (;;) {
        ZSTD_outBuffer output{buf, sizeof buf, 0};
        std::size_t left = ZSTD_compressStream2(z, &output, &input, how);
        out.append(buf, output.pos);
        // When continuing it is enough that the input is used up; at the end the call has to be
        // repeated until `left` is 0, or the last bytes of the frame would be missing.
        if (ZSTD_isError(left) || (input.pos == input.size && (how == ZSTD_e_continue || left == 0))) break;
      }
    };
    feed("{\"op\":0,\"t\":\"SIM_LARGE\",\"s\":" + std::to_string(seq) + ",\"d\":{\"_pad\":\"", ZSTD_e_continue);
    const std::string chunk(1 << 20, 'x');
    for (std::size_t n = 0; n < inflated_bytes; n += chunk.size())
      feed(std::string_view(chunk).substr(0, std::min(chunk.size(), inflated_bytes - n)), ZSTD_e_continue);
    feed("\"}}", ZSTD_e_end);
    ZSTD_freeCCtx(z);
    return out;
  };
  std::lock_guard lk(impl_->mu);
  for (auto* c : impl_->TargetConns(shard)) {
    auto it = impl_->sessions.find(c->info.session_id);
    if (it == impl_->sessions.end()) continue;
    Impl::Session& s = it->second;
    // Only the kind this connection speaks: a resume is asked for in the same.
    Impl::Session::Logged entry{++s.seq, nullptr, true};
    // The seq is part of the compressed text and differs between sessions, so the payload is made
    // anew for each connection.
    if (c->info.zstd_stream) entry.zstd_frame = std::make_shared<const std::string>(zstd_bomb(s.seq));
    else entry.frame = std::make_shared<const std::string>(bomb(s.seq));
    s.log.push_back(entry);
    // The record shows the inflated size, not the number of bytes sent.
    impl_->server_frames.push_back({c->info.id, 0, "SIM_LARGE", entry.seq, inflated_bytes, Clock::now()});
    impl_->SendLogged(*c, entry);
  }
}

// The matching request gets this answer and has no other effect. `times` is how many requests it
// lasts for; with 0 or less it stays until ClearFaults.
void Simulator::FailRoute(RouteMatch match, int status, std::string body, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back({Impl::Fault::kFail, std::move(match), times, status, std::move(body), {}, Ms(0)});
}
// Unlike with FailRoute, the request takes effect first, and the client only sees this answer in
// place of the real one.
void Simulator::LoseAnswer(RouteMatch match, int status, std::string body, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back({Impl::Fault::kLoseAnswer, std::move(match), times, status, std::move(body), {}, Ms(0)});
}
// Answers 429 without looking at a count; SetRateLimit is the one that really counts requests.
void Simulator::RateLimitRoute(RouteMatch match, RateLimitSpec spec, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back({Impl::Fault::kRateLimit, std::move(match), times, 429, {}, std::move(spec), Ms(0)});
}
// Slows matching requests, which are otherwise handled as usual, and adds to other delays and
// faults.
void Simulator::DelayRoute(RouteMatch match, Ms delay, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->faults.push_back({Impl::Fault::kDelay, std::move(match), times, 0, {}, {}, delay});
}
// Enforces `limit` requests per window for each major parameter. Rules with the same bucket name
// share one count.
void Simulator::SetRateLimit(RouteMatch match, std::string bucket, int limit, Ms window) {
  std::lock_guard lk(impl_->mu);
  impl_->bucket_rules.push_back({std::move(match), std::move(bucket), limit, window});
}
// `calls` applies to each deferral and `times` is the number of deferrals affected; a negative
// number affects all.
void Simulator::UnknownWebhookAfterDeferral(int calls, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->unknown_webhook_calls = calls;
  impl_->unknown_webhook_deferrals = times;
}
// Bucket counts, refused DMs, held resumes and CloseNewConnections are left alone, and an
// interaction already deferred keeps its remaining unknown-webhook answers.
void Simulator::ClearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
  impl_->unknown_webhook_calls = 0;
  impl_->unknown_webhook_deferrals = 0;
  impl_->bucket_rules.clear();
}
// The DM channel can still be opened; only messages to it fail, with 403.
void Simulator::RefuseDMs(std::string_view user_id, bool refuse) {
  std::lock_guard lk(impl_->mu);
  if (refuse) impl_->refused_dm.insert(std::string(user_id));
  else impl_->refused_dm.erase(std::string(user_id));
}

// Opening the channel fails with 400. Messages to a channel already opened are still accepted,
// unless RefuseDMs forbids them.
void Simulator::RefuseDMChannel(std::string_view user_id, bool refuse) {
  std::lock_guard lk(impl_->mu);
  if (refuse) impl_->refused_dm_channel.insert(std::string(user_id));
  else impl_->refused_dm_channel.erase(std::string(user_id));
}
// Creates nothing: nullopt means that no DM channel exists for the user yet.
std::optional<std::string> Simulator::DMChannelOf(std::string_view user_id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->dm_of_user.find(std::string(user_id));
  if (it == impl_->dm_of_user.end()) return std::nullopt;
  return it->second;
}

// Defines a getter that copies a record under the lock, so the caller can go through it while the
// simulator goes on. The result is a vector even where the record is a deque.
#define SIM_COPY(name, member)                 \
  std::vector<decltype(Simulator::Impl::member)::value_type> Simulator::name() const { \
    std::lock_guard lk(impl_->mu);             \
    return {impl_->member.begin(), impl_->member.end()}; \
  }
SIM_COPY(Requests, requests)
SIM_COPY(ClientFrames, client_frames)
SIM_COPY(ServerFrames, server_frames)
SIM_COPY(Identifies, identifies)
SIM_COPY(Resumes, resumes)
SIM_COPY(Messages, messages)
SIM_COPY(Violations, violations)
#undef SIM_COPY

std::vector<RestRequest> Simulator::Requests(const RouteMatch& match) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RestRequest> out;
  for (const auto& r : impl_->requests)
    if (Matches(match, r.method, r.path)) out.push_back(r);
  return out;
}

// Lists the connections since the start in the order they were opened, closed and refused ones
// included.
std::vector<ConnectionInfo> Simulator::Connections() const {
  std::lock_guard lk(impl_->mu);
  std::vector<ConnectionInfo> out;
  for (const auto& [id, c] : impl_->conns) out.push_back(c.info);
  return out;
}

std::vector<SessionInfo> Simulator::Sessions() const {
  std::lock_guard lk(impl_->mu);
  std::vector<SessionInfo> out;
  // Ended sessions stay in the list, with valid false.
  for (const auto& sid : impl_->session_order) {
    const auto& s = impl_->sessions.at(sid);
    out.push_back({s.id, s.shard_id, s.shard_count, s.intents, s.conn, s.valid, s.seq});
  }
  return out;
}

std::vector<MessageInfo> Simulator::Messages(std::string_view channel_id) const {
  std::lock_guard lk(impl_->mu);
  std::vector<MessageInfo> out;
  for (const auto& m : impl_->messages)
    if (m.channel_id == channel_id) out.push_back(m);
  return out;
}

// "" gives the global commands. The lookup creates nothing, so a scope never used gives an empty
// list.
std::vector<StoredCommand> Simulator::Commands(std::string_view guild_id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->commands.find(std::string(guild_id));
  return it == impl_->commands.end() ? std::vector<StoredCommand>{} : it->second;
}

std::uint64_t Simulator::DispatchesSent() const { return impl_->dispatches_sent.load(); }

// Empties the records only; guilds, sessions, connections, commands and faults stay. The waits
// that take a count or an index start again from nothing, except those for sessions, connections
// and dispatches sent.
void Simulator::ClearRecords() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
  impl_->client_frames.clear();
  impl_->server_frames.clear();
  impl_->identifies.clear();
  impl_->resumes.clear();
  impl_->callbacks.clear();
  impl_->messages.clear();
  impl_->violations.clear();
}

// Calls the predicate without holding `mu`, because the predicates lock it themselves and the
// mutex is not recursive. The predicate runs at least once, even with a timeout of 0.
bool Simulator::WaitUntil(const std::function<bool()>& predicate, Ms timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard lk(impl_->mu);
      // Read before the predicate runs: a change that comes between the test and the wait makes
      // the generation differ, so the wait returns at once instead of missing it.
      gen = impl_->generation;
    }
    if (predicate()) return true;
    std::unique_lock lk(impl_->mu);
    // Also wake now and then: some conditions (bytes written) change without a notification.
    auto until = std::min(deadline, Clock::now() + Ms(20));
    impl_->cv.wait_until(lk, until, [&] { return impl_->generation != gen; });
    if (Clock::now() >= deadline) {
      // One last test, so that a condition met just at the deadline still counts.
      lk.unlock();
      return predicate();
    }
  }
}

// Counts valid sessions on an open connection that is not closing. Detached sessions that could
// still be resumed are left out.
bool Simulator::WaitForSessions(std::size_t n, Ms timeout) const {
  return WaitUntil(
      [&] {
        std::lock_guard lk(impl_->mu);
        std::size_t k = 0;
        for (const auto& [id, s] : impl_->sessions) {
          if (!s.valid || !s.conn) continue;
          auto c = impl_->conns.find(s.conn);
          if (c != impl_->conns.end() && c->second.info.open && !c->second.closing) ++k;
        }
        return k >= n;
      },
      timeout);
}

// Refused identifies count as well, since each attempt is recorded.
bool Simulator::WaitForIdentifies(std::size_t count, Ms timeout) const {
  return WaitUntil([&] { std::lock_guard lk(impl_->mu); return impl_->identifies.size() >= count; }, timeout);
}
bool Simulator::WaitForResumes(std::size_t count, Ms timeout) const {
  return WaitUntil([&] { std::lock_guard lk(impl_->mu); return impl_->resumes.size() >= count; }, timeout);
}
// `total` counts from the simulator's start, because closed connections stay in `conns`.
bool Simulator::WaitForConnections(std::size_t total, Ms timeout) const {
  return WaitUntil([&] { std::lock_guard lk(impl_->mu); return impl_->conns.size() >= total; }, timeout);
}
bool Simulator::WaitForClientFrame(int op, std::size_t count, Ms timeout) const {
  return WaitUntil(
      [&] {
        std::lock_guard lk(impl_->mu);
        return static_cast<std::size_t>(std::count_if(impl_->client_frames.begin(), impl_->client_frames.end(),
                                                      [&](const ClientFrame& f) { return f.op == op; })) >= count;
      },
      timeout);
}
// `index` starts at 0 and counts the matching requests still on record, so ClearRecords and the
// trimming by max_records shift it.
std::optional<RestRequest> Simulator::WaitForRequest(const RouteMatch& match, Ms timeout, std::size_t index) const {
  std::optional<RestRequest> out;
  WaitUntil(
      [&] {
        std::lock_guard lk(impl_->mu);
        std::size_t k = 0;
        for (const auto& r : impl_->requests)
          if (Matches(match, r.method, r.path) && k++ == index) {
            out = r;
            return true;
          }
        return false;
      },
      timeout);
  return out;
}
// An edit is a record of its own and takes an index too: after a message and one edit, the edit is
// index 1.
std::optional<MessageInfo> Simulator::WaitForMessage(std::string_view channel_id, Ms timeout, std::size_t index) const {
  std::optional<MessageInfo> out;
  WaitUntil(
      [&] {
        std::lock_guard lk(impl_->mu);
        std::size_t k = 0;
        for (const auto& m : impl_->messages)
          if (m.channel_id == channel_id && k++ == index) {
            out = m;
            return true;
          }
        return false;
      },
      timeout);
  return out;
}
// The counter is atomic, so the predicate reads it without the lock.
bool Simulator::WaitForDispatchesSent(std::uint64_t count, Ms timeout) const {
  return WaitUntil([&] { return impl_->dispatches_sent.load() >= count; }, timeout);
}

// Consecutive n give consecutive upper parts: with 4 shards, n = 0, 1 and 2 land on shards 0, 1
// and 2, as 180000000000 is divisible by 4.
std::string MakeSnowflake(std::uint64_t n) {
  // Timestamp bits vary with n, so (id >> 22) % shards spreads guilds over every shard.
  return std::to_string(((180000000000ULL + n) << 22) | (n & 0xFFF));
}

// Makes a guild whose ids all derive from its own: voice channels from base + 1, the text channel
// at base + 500, users from base + 100000. The same arguments therefore always give the same
// guild. `bytes` is the size its GUILD_CREATE is filled up to.
GuildInfo MakeGuild(std::string id, std::size_t voice_users, std::size_t bytes) {
  GuildInfo g;
  std::uint64_t base = ToU64(id);
  g.id = std::move(id);
  g.name = "Guild " + g.id;
  // Five users to a voice channel, rounded up: 12 users give 16 / 5 = 3 channels, and no users
  // still give one.
  std::size_t channels = std::max<std::size_t>(1, (voice_users + 4) / 5);
  for (std::size_t c = 0; c < channels; ++c)
    g.channels.push_back({std::to_string(base + 1 + c), 2, "Voice " + std::to_string(c + 1)});
  // Comes after the voice channels and is not counted in `channels`, so the remainder below never
  // puts a user into it.
  g.channels.push_back({std::to_string(base + 500), 0, "general"});
  for (std::size_t u = 0; u < voice_users; ++u) {
    std::string uid = std::to_string(base + 100000 + u);
    g.members.push_back({uid, "player" + std::to_string(u), false});
    VoiceStateInfo vs;
    vs.user_id = uid;
    // Deals the users round the voice channels: with 3 channels, users 0 to 4 go to channels 0, 1,
    // 2, 0 and 1.
    vs.channel_id = g.channels[u % channels].id;
    vs.session_id = "vs" + std::to_string(base % 100000) + "x" + std::to_string(u);
    g.voice_states.push_back(vs);
  }
  g.extra_bytes = bytes;
  return g;
}

}  // namespace sim
