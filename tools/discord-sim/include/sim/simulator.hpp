#pragma once
// A local stand-in for Discord: REST under /api/v9 and the gateway WebSocket on one listener.
// Thread-safe; every wait takes a timeout. Beast lives only in the .cpp files.
//
//   sim::Simulator discord({.token = "tok"});                 // plain TCP on an ephemeral port
//   discord.AddGuild({.id = "81384788765712384", .channels = {{.id = "1001", .type = 2}}});
//   ... point the client at discord.rest_base() ...
//   ASSERT_TRUE(discord.WaitForSessions(1, 5s));
//   auto i = discord.InjectInteraction({.name = "show-team", .guild_id = "81384788765712384",
//                                       .channel_id = "1001", .user_id = "42"});
//   auto cb = discord.WaitForCallback(i.id, 5s);               // what the client answered

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/common.hpp"

namespace sim {

inline constexpr int kAllShards = -1;

// ---- the model ----------------------------------------------------------------------------------

struct UserInfo {
  std::string id{};
  std::string username{};
  bool bot = false;
};

struct ChannelInfo {
  std::string id{};
  int type = 0;  // 0 text, 2 voice, 1 DM
  std::string name{};
};

struct VoiceStateInfo {
  std::string user_id{};
  std::string channel_id{};  // empty: the user left voice
  std::string session_id{};  // empty: generated
  bool self_mute = false;
  bool self_deaf = false;
};

struct GuildInfo {
  std::string id{};
  std::string name{};
  std::vector<ChannelInfo> channels{};
  std::vector<UserInfo> members{};              // users named by voice states are added automatically
  std::vector<VoiceStateInfo> voice_states{};  // in list order
  // Realistic bulk (channels, roles, emojis, members) appended to GUILD_CREATE until its d is
  // about this many bytes; 0 sends only what the fields above hold.
  std::size_t extra_bytes = 0;
};

// ---- configuration ------------------------------------------------------------------------------

// What the edge answers while an address is banned. kJson429 is what bots report most (discord-api-docs
// #5810): 429 with {"code": 0, "message": "You are being blocked from accessing our API temporarily..."};
// kText429 Cloudflare's own 429 "error code: 1015" as text (#5385); kHtml403 a Cloudflare 403 page.
enum class EdgeBan { kJson429, kText429, kHtml403 };

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;          // 0: ephemeral, see port()
  std::optional<TlsFiles> tls{};     // none: plain TCP (ws://, http://)
  // Over TLS, "h2" is offered through ALPN as Discord's front does; false: HTTP/1.1 only. Plain TCP
  // always speaks HTTP/1.1.
  bool http2 = true;
  // SETTINGS_MAX_CONCURRENT_STREAMS of each HTTP/2 connection (nginx's default is 128).
  std::uint32_t h2_streams = 256;
  std::string token = "sim-token"; // REST wants "Bot <token>", identify/resume the bare token
  UserInfo bot_user{"100000000000000001", "friendcode-bot", true};
  std::string application_id{};      // empty: bot_user.id
  // What gateway/bot returns and what READY names as resume_gateway_url; both must reach this
  // listener. Empty: ws(s)://host:port of the listener itself. "{port}" stands for the listener's
  // port, so an ephemeral port can be named without racing another process for a fixed one.
  std::string gateway_url{};
  std::string resume_gateway_url{};
  // What Hello names. Any value a hostile gateway could send, up to 2^63-1, may be set; the late
  // heartbeat rule counts one beyond a day as a day.
  std::int64_t heartbeat_interval_ms = 41250;
  int recommended_shards = 1;      // 0: one per 1000 guilds
  int max_concurrency = 1;
  int session_start_total = 1000;
  int session_start_remaining = 1000;
  std::int64_t session_start_reset_after_ms = 14400000;  // from the start; then the budget renews daily
  // An identify of a shard holding more guilds closes 4011 and raises recommended_shards to a count
  // that fits; 0: no limit.
  int max_guilds_per_shard = 2500;
  // An identify inside the 5 s window of its bucket is recorded as a violation and answered by op 9
  // (d=false), as Discord does; false: only recorded.
  bool reject_fast_identify = true;
  // No heartbeat for the Hello's interval x 1.5 + 1 s drops the connection without a close frame; its
  // session stays resumable. false: only recorded as a violation.
  bool close_on_late_heartbeat = true;
  // A session without a connection for longer than this answers a resume with op 9 (d=false).
  Ms resume_window{90 * 1000};
  bool allow_privileged_intents = false;  // otherwise GUILD_MEMBERS/PRESENCES/MESSAGE_CONTENT close 4014
  Ms interaction_deadline{3000};   // a first callback later than this answers 10062
  Ms interaction_token_lifetime{15 * 60 * 1000};
  // The global limit: requests that carry the bot token, at most this many per window over all
  // routes, answered with a global 429 beyond; interaction routes without it are exempt. 0: off.
  int global_rate_limit = 50;
  Ms global_rate_window{1000};
  // The edge's invalid-request limit: answers 401, 403 and 429 (but not a 429 of scope "shared")
  // counted over the window; the one that reaches the limit starts a ban in which every REST request
  // gets the edge's answer (`edge_ban`), with no rate-limit headers. 0: off.
  int invalid_request_limit = 10000;
  Ms invalid_request_window{10 * 60 * 1000};
  Ms invalid_request_ban{60 * 60 * 1000};
  EdgeBan edge_ban = EdgeBan::kJson429;
  // Default X-RateLimit-* headers on every answer (not enforced unless SetRateLimit says so).
  int default_bucket_limit = 50;
  Ms default_bucket_window{1000};
  std::size_t replay_limit = 200000;  // dispatches kept per session for Resume
  // Long benchmarks: keep at most this many REST requests, client frames, callbacks and messages
  // (the oldest half goes when the limit is hit); 0 keeps everything.
  std::size_t max_records = 0;
  int threads = 1;  // more threads only add wake-ups: each connection is serial anyway
  // Distance to the client, as a round-trip time; 0: none. Every HTTP answer (REST, 100 Continue,
  // the WebSocket upgrade) leaves one RTT after its request arrived, and every new connection waits
  // two more before its handshake starts (TCP, then TLS). Gateway frames are not delayed: whoever
  // times a dispatch against its answer adds the RTT (the callback deadline does).
  Ms rtt{0};
};

// ---- what was recorded --------------------------------------------------------------------------

struct RestRequest {
  std::uint64_t connection = 0;  // TCP connection it came on
  std::string method{};
  std::string target{};  // as sent, with the query
  std::string path{};    // without the query and without the /api/v9 prefix, e.g. "/users/@me"
  std::string query{};   // without '?'
  Headers headers{};
  std::string body{};
  Clock::time_point time{};
  int status = 0;               // what the simulator answered
  std::string response_body{};
  std::optional<std::string> header(std::string_view name) const { return FindHeader(headers, name); }
};

struct ClientFrame {  // a gateway message the client sent
  std::uint64_t connection = 0;
  std::string text{};   // the JSON text (decoded)
  int op = -1;        // -1 when it was not JSON with an op
  Clock::time_point time{};
};

struct ServerFrame {  // a gateway message the simulator sent (payload before compression)
  std::uint64_t connection = 0;
  int op = -1;
  std::string event{};  // t, for dispatches
  std::int64_t seq = 0;
  std::size_t bytes = 0;
  Clock::time_point time{};
};

struct ConnectionInfo {
  std::uint64_t id = 0;
  std::string target{};  // the upgrade request's target, e.g. "/?v=9&encoding=json&compress=zlib-stream"
  std::string host{};    // Host header: tells the gateway URL from the resume URL
  bool zlib_stream = false;
  bool zstd_stream = false;
  bool open = false;
  std::string session_id{};  // of the session identified or resumed on it
  int shard_id = 0;
  int shard_count = 1;
  std::optional<int> client_close_code{};  // close frame the client sent
  std::optional<int> server_close_code{};  // close frame the simulator sent
  bool aborted = false;                  // TCP dropped without a close frame (either side)
  Clock::time_point opened{}, closed{};
};

struct IdentifyInfo {
  std::uint64_t connection = 0;
  std::string raw{};  // the whole frame text
  std::string token{};
  std::optional<std::uint64_t> intents{};
  std::optional<std::pair<int, int>> shard{};
  std::string os{}, browser{}, device{};
  Clock::time_point time{};
  int outcome_close_code = 0;  // 0: READY was sent
};

struct ResumeInfo {
  std::uint64_t connection = 0;
  std::string raw{};
  std::string session_id{};
  std::int64_t seq = 0;
  bool accepted = false;
  std::size_t replayed = 0;  // dispatches replayed before RESUMED
  Clock::time_point time{};
};

struct SessionInfo {
  std::string session_id{};
  int shard_id = 0;
  int shard_count = 1;
  std::uint64_t intents = 0;
  std::uint64_t connection = 0;  // current connection, 0 while detached
  bool valid = true;             // false once invalidated (1000 close, op 9 false, ...)
  std::int64_t last_seq = 0;
};

struct CallbackInfo {
  std::string interaction_id{};
  int type = 0;               // body "type"
  std::string content{};        // body data.content
  std::optional<int> flags{};   // body data.flags
  std::string body{};           // raw JSON
  int status = 0;             // what the simulator answered (204, 400 with 40060, 404 with 10062...)
  int code = 0;               // Discord error code answered, 0 on success
  Clock::time_point time{};
};

struct MessageInfo {  // a message the client created
  std::string id{};
  std::string channel_id{};       // for follow-ups: the interaction's channel
  std::string content{};
  std::string body{};             // raw JSON
  std::string via_interaction{};  // interaction id for follow-ups / @original edits, else empty
  // The interaction's original response: an @original edit, or a follow-up that stood in for one
  // right after a deferral.
  bool original = false;
  Clock::time_point time{};
};

struct StoredCommand {
  std::string id{};
  std::string guild_id{};  // empty: global
  int type = 1;
  std::string name{};
  std::string description{};
  std::string json{};  // as returned
};

struct InjectedInteraction {
  std::string id{};
  std::string token{};
  std::string channel_id{};
  int shard_id = 0;  // the shard it was routed to
};

// An interaction to inject. In a guild (guild_id set) it carries member.user, otherwise user.
struct InteractionSpec {
  int type = 2;
  std::string name{};      // data.name
  std::string guild_id{};  // empty: a DM; its DM channel is created when channel_id is empty
  std::string channel_id{};
  std::string user_id = "200000000000000001";
  std::string username = "player";
  std::optional<std::string> data_json{};  // replaces the generated "data" object
};

// Answers that REST routes give on demand. times < 0: until cleared.
struct RateLimitSpec {
  double retry_after_s = 1.0;
  bool global = false;
  std::string scope = "user";  // X-RateLimit-Scope
};

struct RawFrame {
  std::string payload{};
  bool binary = false;
  bool bypass_compression = false;  // send the bytes as they are on a zlib-stream connection
};

// ---- the simulator ------------------------------------------------------------------------------

class Simulator {
 public:
  explicit Simulator(Options options = {});
  ~Simulator();  // stops the listener and closes every connection
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  std::uint16_t port() const;
  std::string rest_base() const;    // "http(s)://host:port/api/v9"
  std::string gateway_url() const;  // what gateway/bot answers
  std::string resume_gateway_url() const;
  const Options& options() const;

  // Model. Changes while sessions are live are not announced unless `announce` says so (then
  // GUILD_CREATE / GUILD_DELETE / VOICE_STATE_UPDATE go to the sessions that may see them).
  void AddGuild(GuildInfo guild, bool announce = false);
  void AddGuilds(std::vector<GuildInfo> guilds);
  void RemoveGuild(std::string_view guild_id, bool unavailable = false, bool announce = true);
  void AddChannel(std::string_view guild_id, ChannelInfo channel);
  void AddMember(std::string_view guild_id, UserInfo user);
  // Upserts (or removes, for an empty channel) and dispatches VOICE_STATE_UPDATE.
  void SetVoiceState(std::string_view guild_id, VoiceStateInfo state);
  std::optional<GuildInfo> Guild(std::string_view guild_id) const;
  std::size_t GuildCount() const;
  // The guild's GUILD_CREATE d as the simulator would send it now.
  std::string GuildCreatePayload(std::string_view guild_id) const;

  // Settings that may change while running.
  void SetRecommendedShards(int shards);
  void SetMaxConcurrency(int max_concurrency);
  void SetMaxGuildsPerShard(int limit);
  void SetHeartbeatAcks(bool ack, int shard = kAllShards);
  void SetHeartbeatInterval(std::int64_t ms);

  // Interactions: dispatched as INTERACTION_CREATE to the owning shard (guild-less: shard 0).
  InjectedInteraction InjectInteraction(const InteractionSpec& spec);
  // The same INTERACTION_CREATE once more, with a sequence number of its own, as Discord has sent
  // one twice; how many sessions it was queued to (0 for an interaction never injected).
  std::size_t RedeliverInteraction(std::string_view interaction_id);
  std::optional<CallbackInfo> WaitForCallback(std::string_view interaction_id, Ms timeout) const;
  std::vector<CallbackInfo> Callbacks() const;

  // Gateway control. Dispatch returns how many sessions it was queued to (a detached session keeps
  // it for Resume). guild_id: nullopt reads d's "guild_id" (or "id" for GUILD_*), "" means guild-less.
  std::size_t Dispatch(std::string_view event, std::string d_json,
                       std::optional<std::string> guild_id = std::nullopt);
  // Many dispatches for one guild under one lock: the fast path for benchmarks.
  std::size_t DispatchMany(std::string_view event, const std::vector<std::string>& d_jsons,
                           std::optional<std::string> guild_id = std::nullopt);
  void SendReconnect(int shard = kAllShards);                     // op 7
  void InvalidateSession(bool resumable, int shard = kAllShards);  // op 9
  void CloseGateway(int code, int shard = kAllShards, std::string reason = {});
  void AbortGateway(int shard = kAllShards);                      // drops TCP, no close frame
  // While set, every new gateway connection is closed with this code at once, before Hello.
  void CloseNewConnections(std::optional<int> code);
  // The next `times` resumes are answered (replay, then RESUMED) only `delay` after they arrive, as a
  // gateway under load may: dispatches meanwhile wait in the session's log and come in the replay.
  void DelayResumes(Ms delay, int times = 1);
  void RequestHeartbeat(int shard = kAllShards);                  // op 1 from the server
  void SendRaw(RawFrame frame, int shard = kAllShards);
  // A dispatch whose d is a JSON object of about `bytes` bytes (padding field "_pad").
  void SendLargeDispatch(std::size_t bytes, int shard = kAllShards, std::string event = "SIM_LARGE");
  // A hostile gateway's payload on a zlib-stream connection: a SIM_LARGE dispatch of a few MiB that
  // inflates to about `inflated_bytes`, kept in the session's log and replayed on a resume like any
  // other (connections without zlib-stream get nothing). What follows it on the connection does not
  // inflate: a client is expected to give the connection up.
  void SendInflateBomb(std::size_t inflated_bytes, int shard = kAllShards);

  // REST faults. times < 0: until ClearFaults.
  void FailRoute(RouteMatch match, int status, std::string body, int times = 1);
  // The route acts as usual, but this answer comes back instead of its own (an edge that lost the
  // origin's answer): a repeat then meets what the first attempt did.
  void LoseAnswer(RouteMatch match, int status, std::string body, int times = 1);
  void RateLimitRoute(RouteMatch match, RateLimitSpec spec, int times = 1);
  void DelayRoute(RouteMatch match, Ms delay, int times = 1);
  // Real enforcement: at most `limit` requests per `window` for each major parameter (channel,
  // guild, webhook) of the matching routes, answering 429 beyond; headers report this bucket.
  void SetRateLimit(RouteMatch match, std::string bucket, int limit, Ms window);
  // The next `times` type 5 deferrals (times < 0: every one until ClearFaults) leave their webhook
  // unknown for its first `calls` requests (edits, follow-ups), which answer 404 10015, as Discord
  // has been seen to for a few seconds after a deferral (discord-api-docs #7220). Off by default:
  // Discord documents the webhook as there once the deferral is acknowledged.
  void UnknownWebhookAfterDeferral(int calls, int times = 1);
  void ClearFaults();
  // A member who takes no DMs from the server: the DM channel opens, messages to it answer 403 50007.
  void RefuseDMs(std::string_view user_id, bool refuse = true);
  // The rarer refusal of the DM channel itself (400 50007), as for a bot as recipient.
  void RefuseDMChannel(std::string_view user_id, bool refuse = true);
  std::optional<std::string> DMChannelOf(std::string_view user_id) const;

  // Records.
  std::vector<RestRequest> Requests() const;
  std::vector<RestRequest> Requests(const RouteMatch& match) const;
  std::vector<ClientFrame> ClientFrames() const;
  std::vector<ServerFrame> ServerFrames() const;
  std::vector<ConnectionInfo> Connections() const;
  std::vector<IdentifyInfo> Identifies() const;
  std::vector<ResumeInfo> Resumes() const;
  std::vector<SessionInfo> Sessions() const;
  std::vector<MessageInfo> Messages() const;
  std::vector<MessageInfo> Messages(std::string_view channel_id) const;
  std::vector<StoredCommand> Commands(std::string_view guild_id = {}) const;
  // Protocol faults of the client: identify too fast, payload over 4096 bytes, more than 120 payloads
  // in 60 s (closes 4008), late heartbeats, missing fields, REST without User-Agent, ...
  std::vector<std::string> Violations() const;
  std::uint64_t DispatchesSent() const;  // written to sockets
  void ClearRecords();

  // Waits; false / nullopt on timeout.
  bool WaitUntil(const std::function<bool()>& predicate, Ms timeout) const;
  bool WaitForSessions(std::size_t ready_and_attached, Ms timeout) const;
  bool WaitForIdentifies(std::size_t count, Ms timeout) const;
  bool WaitForResumes(std::size_t count, Ms timeout) const;
  bool WaitForConnections(std::size_t total, Ms timeout) const;
  bool WaitForClientFrame(int op, std::size_t count, Ms timeout) const;
  std::optional<RestRequest> WaitForRequest(const RouteMatch& match, Ms timeout, std::size_t index = 0) const;
  std::optional<MessageInfo> WaitForMessage(std::string_view channel_id, Ms timeout, std::size_t index = 0) const;
  bool WaitForDispatchesSent(std::uint64_t count, Ms timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_{};
};

// GUILD_CREATE-like bulk for benchmarks: a guild with `voice_users` users in voice across a few
// channels and extra fields up to about `bytes`.
GuildInfo MakeGuild(std::string id, std::size_t voice_users, std::size_t bytes = 0);
// Snowflake-looking decimal IDs, increasing, with the given shard-routing bits varied.
std::string MakeSnowflake(std::uint64_t n);

}  // namespace sim
