// Identify and resume: the checks Discord makes, new sessions with READY and the guilds, and the
// replay of a resumed session.

#include <nlohmann/json.hpp>

#include <algorithm>

#include "sim_impl.hpp"

namespace sim {

using nlohmann::json;
using detail::JsonQuote;
using Impl = Simulator::Impl;

namespace {

// Decides whether a client may start a session or take one up again, and sends what follows.
// HandleIdentify reads the request, lets Refuse and TooFast stop it, then has StartSession tie a
// new session to the connection before READY and the guild events go out through
// DispatchToSession. HandleResume either parks the request for the watchdog or hands it to
// AnswerResume, which checks it and replays the session's log. Nothing here locks, so callers must
// hold mu. Requests that get an answer are recorded in identifies or resumes, refusals included.
constexpr std::uint64_t kPrivilegedIntents = (1ULL << 1) | (1ULL << 8) | (1ULL << 15);
// Sets bits 0 to 25; an identify with a higher bit is refused with 4013.
constexpr std::uint64_t kAllIntents = (1ULL << 26) - 1;

// Here why goes into the recorded violation, while code and reason go to the client in the close.
struct Refusal {
  int code;
  std::string why;
  const char* reason;
};

// A field that is missing or of the wrong type is left as it was, and Refuse judges the result.
// Negative intents are not unsigned, so they count as absent. A d that is not an object contains
// nothing and sets nothing.
void ReadIdentify(const json& d, IdentifyInfo& info) {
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
}

// 4011 when the shard would hold more guilds than allowed; Discord's recommendation is then big
// enough, as gateway/bot's would be.
std::optional<Refusal> TooManyGuilds(Impl& I, int shard_id, int shard_count) {
  // A limit of zero or less turns the check off.
  if (I.opt.max_guilds_per_shard <= 0) return std::nullopt;
  std::size_t on = 0;
  for (const auto& gid : I.guild_order)
    if (I.ShardOf(gid, shard_count) == shard_id) ++on;
  if (on <= static_cast<std::size_t>(I.opt.max_guilds_per_shard)) return std::nullopt;
  // Looks for the smallest count, from the present recommendation up to 4096, at which even the
  // fullest shard keeps to the limit. Dividing the guilds by the limit would not do, since ids
  // spread unevenly: 10 guilds with a limit of 2 may need more than 5 shards.
  for (int n = std::max(1, I.RecommendedShards()); n <= 4096; ++n) {
    std::vector<std::size_t> per(static_cast<std::size_t>(n));
    for (const auto& gid : I.guild_order) ++per[static_cast<std::size_t>(I.ShardOf(gid, n))];
    if (*std::max_element(per.begin(), per.end()) <= static_cast<std::size_t>(I.opt.max_guilds_per_shard)) {
      // Stored in the options, so RecommendedShards returns it from now on instead of working it
      // out from the number of guilds.
      I.opt.recommended_shards = n;
      break;
    }
  }
  return Refusal{4011, "shard " + std::to_string(shard_id) + " would hold " + std::to_string(on) + " guilds",
                 "Sharding required."};
}

// The first failed check decides the close code, so the order counts: a wrong token yields 4004
// even if the intents are bad as well. Nothing is returned when the identify may go on.
std::optional<Refusal> Refuse(Impl& I, const Impl::Conn& c, const json& d, const IdentifyInfo& info) {
  if (c.identified) return Refusal{4005, "already authenticated", "Already authenticated."};
  if (!d.is_object()) return Refusal{4002, "identify without an object d", "Decode error"};
  if (info.token != I.opt.token) return Refusal{4004, "wrong token", "Authentication failed."};
  if (!info.intents) return Refusal{4013, "no integer intents", "Invalid intent(s)."};
  if (*info.intents & ~kAllIntents) return Refusal{4013, "unknown intent bits", "Invalid intent(s)."};
  if ((*info.intents & kPrivilegedIntents) && !I.opt.allow_privileged_intents)
    return Refusal{4014, "privileged intents", "Disallowed intent(s)."};
  if (d.contains("shard") && !info.shard) return Refusal{4010, "malformed shard", "Invalid shard."};
  // Without a shard field the client is shard 0 of 1.
  auto [shard_id, shard_count] = info.shard.value_or(std::make_pair(0, 1));
  if (shard_count < 1 || shard_id < 0 || shard_id >= shard_count)
    return Refusal{4010, "invalid shard pair", "Invalid shard."};
  // Recorded only; missing properties do not refuse the identify.
  if (info.os.empty() || info.browser.empty() || info.device.empty())
    I.Violation("identify without properties.os/browser/device");
  return TooManyGuilds(I, shard_id, shard_count);
}

// One identify per 5 s in each max_concurrency bucket; a faster one is recorded and, unless a test
// turned it off, answered with op 9. True when it was answered so.
bool TooFast(Impl& I, Impl::Conn& c, IdentifyInfo& info, int shard_id, Clock::time_point now) {
  // With a max_concurrency of 2, shards 0 and 2 share bucket 0 and shard 1 has bucket 1. The lower
  // bound of 1 avoids a division by zero.
  int bucket = shard_id % std::max(1, I.opt.max_concurrency);
  auto last = I.identify_bucket_time.find(bucket);
  if (last != I.identify_bucket_time.end() && now - last->second < std::chrono::seconds(5)) {
    I.Violation("identify of shard " + std::to_string(shard_id) + " in bucket " + std::to_string(bucket) + " " +
                std::to_string(std::chrono::duration_cast<Ms>(now - last->second).count()) +
                " ms after the previous one (limit: one per 5 s)");
    if (I.opt.reject_fast_identify) {
      // No close happens here, so a negative value that no close code can have marks the op 9
      // answer. The bucket's time is left alone, and the connection stays open for another try.
      info.outcome_close_code = -9;
      I.identifies.push_back(info);
      I.SendOp(c, 9, "false");
      return true;
    }
  }
  I.identify_bucket_time[bucket] = now;
  return false;
}

Impl::Session& StartSession(Impl& I, Impl::Conn& c, int shard_id, int shard_count, std::uint64_t intents) {
  Impl::Session s;
  s.id = I.RandomToken(32);
  // Turns each character into a hex digit. The cast keeps the index from going negative where char
  // is signed.
  for (auto& ch : s.id) ch = "0123456789abcdef"[static_cast<unsigned char>(ch) % 16];
  s.shard_id = shard_id;
  s.shard_count = shard_count;
  s.intents = intents;
  s.conn = c.info.id;
  c.identified = true;
  c.info.session_id = s.id;
  c.info.shard_id = shard_id;
  c.info.shard_count = shard_count;
  // Copied before s is moved into the map, because the id is needed again afterwards.
  std::string sid = s.id;
  I.sessions.emplace(sid, std::move(s));
  I.session_order.push_back(sid);
  return I.sessions[sid];
}

// Lists the shard's guilds as unavailable whatever their state; their real state follows in the
// events HandleIdentify sends. The shard field appears only if the client sent one.
std::string ReadyPayload(const Impl& I, const Impl::Session& s, bool with_shard) {
  std::string ready = "{\"v\":9,\"user_settings\":{},\"user\":" +
                      I.UserJson(I.opt.bot_user.id, I.opt.bot_user.username, true).insert(1, "\"verified\":true,\"mfa_enabled\":false,\"flags\":0,\"email\":null,") +
                      ",\"session_type\":\"normal\",\"session_id\":\"" + s.id + "\",\"resume_gateway_url\":" +
                      JsonQuote(I.ResumeUrl()) + ",\"relationships\":[],\"private_channels\":[],\"presences\":[],"
                      "\"guild_join_requests\":[],\"geo_ordered_rtc_regions\":[\"us-east\",\"us-central\"],"
                      "\"auth\":{},\"application\":{\"id\":\"" + I.opt.application_id + "\",\"flags\":565248},\"guilds\":[";
  bool first = true;
  for (const auto& gid : I.guild_order) {
    if (I.ShardOf(gid, s.shard_count) != s.shard_id) continue;
    if (!first) ready += ',';
    first = false;
    ready += "{\"unavailable\":true,\"id\":\"" + gid + "\"}";
  }
  ready += "]";
  if (with_shard) ready += ",\"shard\":[" + std::to_string(s.shard_id) + "," + std::to_string(s.shard_count) + "]";
  ready += ",\"_trace\":[\"[\\\"gateway-prd-sim-0\\\",{\\\"micros\\\":1}]\"]}";
  return ready;
}

}  // namespace

void Impl::RenewSessionStarts(Clock::time_point now) {
  // Steps by whole days, so the renewal keeps its time of day after a long pause: 50 hours late
  // takes three steps and lands 22 hours ahead.
  while (now >= session_starts_renew) {
    opt.session_start_remaining = opt.session_start_total;
    session_starts_renew += std::chrono::hours(24);
  }
}

void Impl::HandleIdentify(Conn& c, const std::string& text) {
  json j = json::parse(text);
  IdentifyInfo info;
  info.connection = c.info.id;
  info.raw = text;
  info.time = Clock::now();
  const json& d = j.contains("d") ? j["d"] : json();
  ReadIdentify(d, info);
  // Checked before the rate and the daily count, so a refused identify uses up neither.
  if (auto refusal = Refuse(*this, c, d, info)) {
    info.outcome_close_code = refusal->code;
    identifies.push_back(info);
    Violation("identify refused (" + std::to_string(refusal->code) + "): " + refusal->why);
    CloseConn(c, refusal->code, refusal->reason);
    return;
  }
  auto [shard_id, shard_count] = info.shard.value_or(std::make_pair(0, 1));
  auto now = Clock::now();
  if (TooFast(*this, c, info, shard_id, now)) return;
  RenewSessionStarts(now);
  // With none left the violation is recorded, but the session starts all the same.
  if (opt.session_start_remaining <= 0) Violation("identify with no session starts remaining");
  else --opt.session_start_remaining;
  identifies.push_back(info);

  // The intents can be dereferenced because Refuse turned away an identify without them.
  Session& ses = StartSession(*this, c, shard_id, shard_count, *info.intents);
  DispatchToSession(ses, "READY", ReadyPayload(*this, ses, info.shard.has_value()));
  // DispatchToSession does not filter, so bit 0, which RequiredIntent demands for guild events, is
  // tested here.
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

void Impl::HandleResume(Conn& c, const std::string& text) {
  // A positive count holds that many resumes; a negative one is never counted down and holds them
  // all until it is changed.
  if (resume_delays_left != 0) {
    if (resume_delays_left > 0) --resume_delays_left;
    held_resumes.push_back({c.info.id, text, Clock::now() + resume_delay});
    watchdog_cv.notify_all();  // its next wake-up is this resume's
    return;
  }
  AnswerResume(c, text);
}

// Called at once by HandleResume or later by the watchdog. Faults of the client close the
// connection, while a session that is gone gets op 9 and the connection stays open for a new
// identify.
void Impl::AnswerResume(Conn& c, const std::string& text) {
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
  // The client claims events that were never sent. Code 4007 closes the connection, but the
  // session keeps its state, as c is not tied to it yet.
  if (r.seq > s.seq) {
    resumes.push_back(r);
    Violation("resume with seq " + std::to_string(r.seq) + " beyond the session's " + std::to_string(s.seq));
    CloseConn(c, 4007, "Invalid seq.");
    return;
  }
  // The log must still hold the event after r.seq. If it starts at 11, a resume from 10 works, but
  // one from 9 would miss event 10, so the session ends.
  if (!s.log.empty() && r.seq < s.log.front().seq - 1) {
    resumes.push_back(r);
    s.valid = false;
    SendOp(c, 9, "false");
    return;
  }
  // The session is taken from a connection that still has it. Clearing the old one's session_id
  // keeps its later close from affecting the session.
  if (s.conn && s.conn != c.info.id) {
    auto old = conns.find(s.conn);
    if (old != conns.end()) old->second.info.session_id.clear();
  }
  // Tied before anything is sent, since DispatchToSession finds the connection for RESUMED through
  // s.conn.
  s.conn = c.info.id;
  c.identified = true;
  c.info.session_id = s.id;
  c.info.shard_id = s.shard_id;
  c.info.shard_count = s.shard_count;
  // Replayed entries keep their numbers and frames. DispatchToSession would number and log them a
  // second time.
  for (const auto& entry : s.log) {
    if (entry.seq <= r.seq) continue;
    server_frames.push_back({c.info.id, 0, "(replay)", entry.seq, entry.frame->size(), Clock::now()});
    SendLogged(c, entry);
    ++r.replayed;
  }
  r.accepted = true;
  resumes.push_back(r);
  // Sent after the replay as a new event with the next number: if the session stood at 12, RESUMED
  // is 13.
  DispatchToSession(s, "RESUMED", "{\"_trace\":[\"[\\\"gateway-prd-sim-0\\\",{\\\"micros\\\":1}]\"]}");
  Bump();
}

}  // namespace sim
