// The gateway: connections, heartbeats, dispatch to sessions and the watchdog of late heartbeats
// and expired sessions. Identify and resume are in gateway_session.cpp. No sockets here: the network
// layer calls in through Impl's On* methods and sends through each connection's Link.

#include <nlohmann/json.hpp>

#include <algorithm>

#include "gateway_compress.hpp"
#include "sim_impl.hpp"

namespace sim {

using nlohmann::json;
using detail::ToU64;

namespace {

// Keeps the books of gateway connections and sessions, holds clients to the protocol and sends
// them frames. OnGatewayOpen registers a connection and greets it, OnGatewayMessage routes its
// payloads by opcode, and OnGatewayClosed detaches its session so that a resume can pick it up.
// Events go through DispatchLocked to DispatchToSession, which numbers, logs and sends them. The
// On* methods and the watchdog's loop lock mu; helpers such as SendOp, CloseConn and Watch touch
// the same state without locking, so they have to run with it held.
std::string OpFrame(int op, const std::string& d) {
  std::string f = "{\"t\":null,\"s\":null,\"op\":";
  f += std::to_string(op);
  f += ",\"d\":";
  f += d;
  f += '}';
  return f;
}

// Both d and event go in unescaped, so d must already be valid JSON. The fixed text takes 25
// bytes, which leaves 15 of the 40 spare ones for the digits of seq before the string has to grow.
std::string DispatchFrame(std::string_view event, std::int64_t seq, const std::string& d) {
  std::string f;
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

// Gives the intent bit a session needs for an event, or 0 when no intent is asked for. Prefixes
// overlap, so the order of the tests matters. MESSAGE_CREATE, for example, needs bit 9 in a guild
// and bit 12 outside one.
std::uint64_t RequiredIntent(std::string_view ev, bool in_guild) {
  auto starts = [&](std::string_view p) { return ev.substr(0, p.size()) == p; };
  if (ev == "GUILD_CREATE" || ev == "GUILD_UPDATE" || ev == "GUILD_DELETE" || starts("GUILD_ROLE_") ||
      starts("CHANNEL_") || starts("THREAD_") || starts("STAGE_INSTANCE_") || ev == "VOICE_CHANNEL_STATUS_UPDATE") {
    // This name also starts with THREAD_, so the exception has to be made inside this branch; it
    // needs the same bit as the GUILD_MEMBER_ events.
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
  // Has to come before the MESSAGE_ test, which would match reactions too and give them the wrong
  // bit.
  if (starts("MESSAGE_REACTION_")) return in_guild ? 1ULL << 10 : 1ULL << 13;
  if (starts("MESSAGE_")) return in_guild ? 1ULL << 9 : 1ULL << 12;
  if (ev == "TYPING_START") return in_guild ? 1ULL << 11 : 1ULL << 14;
  if (starts("GUILD_SCHEDULED_EVENT_")) return 1ULL << 16;
  return 0;
}

// Discord's slack for a late heartbeat is not documented; this one is the interval and a half, and
// a second for a loaded test machine.
// An interval beyond a day (a hostile gateway's, up to 2^63-1 ms) counts as a day, so the sum fits
// the clock.
Ms LateHeartbeat(std::int64_t interval_ms) {
  interval_ms = std::min<std::int64_t>(interval_ms, 24 * 3600 * 1000);
  // An interval of 40000 ms gives 40000 + 20000 + 1000 = 61000 ms.
  return Ms(interval_ms + interval_ms / 2 + 1000);
}

// op 1: checked against the session and the Hello's interval, acknowledged unless a test said not.
void Heartbeat(Simulator::Impl& I, Simulator::Impl::Conn& c, const json& d, Clock::time_point at) {
  if (!d.is_null() && !d.is_number_integer()) I.Violation("heartbeat with a d that is neither null nor an integer");
  // Only a seq ahead of the session's is wrong. One that lags is normal, since events may still be
  // on their way to the client.
  if (!c.info.session_id.empty() && d.is_number_integer()) {
    auto s = I.sessions.find(c.info.session_id);
    if (s != I.sessions.end() && d.get<std::int64_t>() > s->second.seq)
      I.Violation("heartbeat seq " + d.dump() + " ahead of the session's " + std::to_string(s->second.seq));
  }
  // OnGatewayOpen sets last_heartbeat when it sends op 10, so the first heartbeat is measured from
  // there.
  auto gap = std::chrono::duration_cast<Ms>(at - c.last_heartbeat);
  if (gap > LateHeartbeat(c.heartbeat_interval_ms))
    I.Violation("heartbeat " + std::to_string(gap.count()) + " ms after the previous one (interval " +
                std::to_string(c.heartbeat_interval_ms) + " ms)");
  // Set even when the acknowledgement is withheld: the watchdog judges the client's heartbeats,
  // not the answers to them.
  c.last_heartbeat = at;
  if (I.AcksFor(c.info.shard_id)) I.SendOp(c, 11, "null");
}

}  // namespace

Simulator::Impl::Impl(Options o) : opt(std::move(o)), rng(std::random_device{}()) {
  if (opt.application_id.empty()) opt.application_id = opt.bot_user.id;
  user_names[opt.bot_user.id] = opt.bot_user.username;
  session_starts_renew = Clock::now() + Ms(opt.session_start_reset_after_ms);
}

// The thread uses this object's members, and destroying a std::thread that is still joinable
// terminates the process.
Simulator::Impl::~Impl() { StopWatchdog(); }

void Simulator::Impl::StartWatchdog() {
  watchdog = std::thread([this] {
    std::unique_lock lk(mu);
    while (!stopping) {
      auto next = Watch(Clock::now());
      // Waiting releases mu, so the network layer's calls get in between two passes; Watch itself
      // runs with it held.
      watchdog_cv.wait_until(lk, next, [&] { return stopping; });
    }
  });
}

void Simulator::Impl::StopWatchdog() {
  {
    // Set under mu, so the change cannot fall between the watchdog's test of stopping and its
    // going to sleep, where the notification would be lost.
    std::lock_guard lk(mu);
    stopping = true;
  }
  watchdog_cv.notify_all();
  // Joined after mu is released, because the thread needs it to leave its wait. The joinable test
  // lets the destructor call this again after an earlier stop, or with no watchdog started.
  if (watchdog.joinable()) watchdog.join();
}

// Makes one pass over late connections, expired sessions and held resumes, and returns when the
// next pass is due: 250 ms from now, or sooner if a deadline falls before that.
Clock::time_point Simulator::Impl::Watch(Clock::time_point now) {
  auto next = now + Ms(250);  // new connections and sessions are looked at by then
  if (opt.close_on_late_heartbeat) {
    for (auto& [id, c] : conns) {
      // An interval of zero or less exempts the connection from the check.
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
      // With closing set, later passes and dispatches leave the connection alone until
      // OnGatewayClosed clears its link and detaches the session.
      c.closing = true;
      c.info.aborted = true;
      c.link->Abort();
    }
  }
  for (auto& [sid, ses] : sessions)
    if (ses.valid && !ses.conn && now - ses.detached > opt.resume_window) {
      // The session stays in the map but is no longer valid, so a resume that names it gets op 9.
      ses.valid = false;
      Bump();
    }
  for (auto it = held_resumes.begin(); it != held_resumes.end();) {
    if (it->due > now) {
      next = std::min(next, it->due);
      ++it;
      continue;
    }
    // The connection is looked up by id because it may have closed during the delay; its resume is
    // then dropped unanswered. AnswerResume is called directly, as HandleResume could hold the
    // same request again.
    auto conn = conns.find(it->conn);
    if (conn != conns.end() && conn->second.info.open && conn->second.link && !conn->second.closing)
      AnswerResume(conn->second, it->text);
    it = held_resumes.erase(it);
  }
  return next;
}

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

int Simulator::Impl::RecommendedShards() const {
  if (opt.recommended_shards > 0) return opt.recommended_shards;
  // Rounds up to one shard per 1000 guilds: 1000 guilds give 1, 1001 give 2, and none still gives
  // 1.
  return std::max<int>(1, static_cast<int>((guilds.size() + 999) / 1000));
}

// Only records; whether the connection is also closed is up to the caller.
void Simulator::Impl::Violation(std::string what) {
  violations.push_back(std::move(what));
  Bump();
}

int Simulator::Impl::ShardOf(const std::string& guild_id, int count) const {
  if (guild_id.empty() || count <= 1) return 0;
  // Drops the low 22 bits of the id and takes the rest modulo the shard count. The id 20971520 is
  // 5 << 22, so with 4 shards it belongs to shard 1.
  return static_cast<int>((ToU64(guild_id) >> 22) % static_cast<std::uint64_t>(count));
}

// Events without a guild belong to shard 0. The session's own shard_count is used, so sessions
// that identified with different counts each get a consistent share.
bool Simulator::Impl::SessionOnShard(const Session& s, const std::string* guild_id) const {
  if (!guild_id || guild_id->empty()) return s.shard_id == 0;
  return ShardOf(*guild_id, s.shard_count) == s.shard_id;
}

bool Simulator::Impl::AcksFor(int shard) const {
  auto it = acks_shard.find(shard);
  // A shard's own setting wins over the general one.
  return it == acks_shard.end() ? acks_all : it->second;
}

std::vector<Simulator::Impl::Conn*> Simulator::Impl::TargetConns(int shard) {
  std::vector<Conn*> out;
  for (auto& [id, c] : conns)
    if (c.info.open && c.link && !c.closing && (shard == kAllShards || c.info.shard_id == shard)) out.push_back(&c);
  return out;
}

// Frames sent this way have no sequence number and are not logged, so a resume never replays them.
// The caller makes sure that c.link is set.
void Simulator::Impl::SendOp(Conn& c, int op, std::string d) {
  auto f = std::make_shared<const std::string>(OpFrame(op, d));
  server_frames.push_back({c.info.id, op, {}, 0, f->size(), Clock::now()});
  // Drops the oldest record past a million, so a long run does not grow without bound.
  if (server_frames.size() > 1000000) server_frames.pop_front();
  c.link->Send(std::move(f), false);
}

void Simulator::Impl::CloseConn(Conn& c, int code, std::string reason) {
  // The first close wins; later calls change neither the code nor the session.
  if (c.closing || !c.link) return;
  c.closing = true;
  // OnGatewayClosed reads this to tell a close the server began from one the client began.
  c.info.server_close_code = code;
  // A session closed for a fatal reason or an expired one cannot be resumed.
  if (!c.info.session_id.empty() && (code == 4004 || code == 4007 || code == 4009 || (code >= 4010 && code <= 4014))) {
    // Other codes, such as 4001, 4002 and 4008, leave the session valid, so the client may
    // reconnect and resume it.
    auto it = sessions.find(c.info.session_id);
    if (it != sessions.end()) it->second.valid = false;
  }
  c.link->Close(code, std::move(reason));
  Bump();
}

// The event is numbered and logged even when no connection is attached; that is how a detached
// session gathers what a resume will replay. Intents are not checked here but by the callers.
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

// An entry with spliced set goes only to a connection with that same compression. For others it is
// skipped, which leaves a gap in the sequence numbers they see.
void Simulator::Impl::SendLogged(Conn& c, const Session::Logged& entry) {
  if (entry.spliced.empty()) return c.link->Send(entry.frame, true);
  // Precompressed bytes mean nothing to a connection that speaks another transport.
  if (entry.spliced == c.compression) c.link->Send(entry.frame, true, true, detail::Link::Coding::kSplice);
}

// Returns how many sessions took the event, counting detached ones that only logged it.
std::size_t Simulator::Impl::DispatchLocked(std::string_view event, const std::string& d, const std::string* guild_id) {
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

// The connection is stored before its URL is checked, so refused ones stay on record too and still
// get an id.
std::uint64_t Simulator::Impl::OnGatewayOpen(std::shared_ptr<detail::Link> link, std::string target, std::string host) {
  std::lock_guard lk(mu);
  Conn c;
  c.info.id = next_conn++;
  c.info.target = target;
  c.info.host = host;
  c.info.open = true;
  c.info.opened = Clock::now();
  c.link = std::move(link);
  const std::string query = detail::QueryOf(target);
  const std::string compress = detail::QueryParam(query, "compress");
  c.info.zlib_stream = compress == "zlib-stream";
  c.info.zstd_stream = compress == "zstd-stream";
  c.compression = compress;
  auto [it, ok] = conns.emplace(c.info.id, std::move(c));
  Conn& conn = it->second;
  Bump();
  if (detail::QueryParam(query, "v") != "9") {
    Violation("gateway connection " + std::to_string(conn.info.id) + " without v=9: " + target);
    CloseConn(conn, 4012, "Invalid API version");
    return conn.info.id;
  }
  if (detail::QueryParam(query, "encoding") != "json") {
    Violation("gateway connection " + std::to_string(conn.info.id) + " without encoding=json: " + target);
    CloseConn(conn, 4002, "Decode error");
    return conn.info.id;
  }
  if (!detail::KnownGatewayCompression(compress)) {
    Violation("gateway connection with unsupported compress=" + compress);
    CloseConn(conn, 4002, "Decode error");
    return conn.info.id;
  }
  // Comes after the URL checks, so a malformed URL gets its own close code even while new
  // connections are being turned away.
  if (close_new) {
    CloseConn(conn, *close_new, "Unknown error");
    return conn.info.id;
  }
  conn.last_heartbeat = Clock::now();
  // The connection keeps the interval it was told, so a later change of the option does not alter
  // how its heartbeats are judged.
  conn.heartbeat_interval_ms = opt.heartbeat_interval_ms;
  SendOp(conn, 10,
         "{\"heartbeat_interval\":" + std::to_string(opt.heartbeat_interval_ms) +
             ",\"_trace\":[\"[\\\"gateway-prd-sim-0\\\",{\\\"micros\\\":0.0}]\"]}");
  return conn.info.id;
}

void Simulator::Impl::OnGatewayClosed(std::uint64_t id, std::optional<int> client_code, bool aborted) {
  std::lock_guard lk(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = it->second;
  c.info.open = false;
  c.info.closed = Clock::now();
  if (client_code) c.info.client_close_code = client_code;
  if (aborted && !c.info.server_close_code) c.info.aborted = true;
  // The entry stays in conns as a record. A missing link is what marks it as past sending.
  c.link.reset();
  if (!c.info.session_id.empty()) {
    auto s = sessions.find(c.info.session_id);
    // A resume may have moved the session to a newer connection already; the end of the old one
    // must not detach it then.
    if (s != sessions.end() && s->second.conn == id) {
      s->second.conn = 0;
      // The resume window is counted from here.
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
  ClientFrame f{id, text, -1, Clock::now()};
  // Parsed without exceptions: bad JSON yields a discarded value, and op then stays at -1.
  json j = json::parse(text, nullptr, false);
  if (!j.is_discarded() && j.is_object() && j.contains("op") && j["op"].is_number_integer()) f.op = j["op"].get<int>();
  // Recorded before the closing test, so frames that arrive during a close are kept too.
  client_frames.push_back(f);
  Bump();
  if (c.closing || !c.link) return;
  if (text.size() > 4096) {
    Violation("client payload of " + std::to_string(text.size()) + " bytes (limit 4096)");
    CloseConn(c, 4002, "Decode error");
    return;
  }
  // Discord allows 120 gateway events per connection per 60 s.
  c.recent.push_back(f.time);
  while (!c.recent.empty() && f.time - c.recent.front() > std::chrono::seconds(60)) c.recent.pop_front();
  // Heartbeats count as well. The 120th payload within the window passes, the 121st closes the
  // connection.
  if (c.recent.size() > 120) {
    Violation("more than 120 client payloads within 60 s");
    CloseConn(c, 4008, "Rate limited.");
    return;
  }
  // Catches malformed payloads and also a negative op that the client sent itself.
  if (f.op < 0) {
    Violation("client payload that is not a gateway JSON object: " + text.substr(0, 200));
    CloseConn(c, 4002, "Decode error");
    return;
  }
  switch (f.op) {
    case 1:
      Heartbeat(*this, c, j.contains("d") ? j["d"] : json(), f.time);
      return;
    case 2:
      // The handler parses the text again without guarding against errors, relying on the parse
      // above having succeeded.
      HandleIdentify(c, text);
      return;
    case 6:
      HandleResume(c, text);
      return;
    // Beyond requiring an identified connection, nothing is done with these; they can be examined
    // in client_frames.
    case 3:
    case 4:
    case 8:
    case 31:
    case 43:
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

}  // namespace sim
