// The public API, model and gateway control: Simulator's calls take the lock and forward to Impl.
// Faults of REST, the records and the waits are in simulator_records.cpp.

#include <nlohmann/json.hpp>

#include <algorithm>

#include "gateway_compress.hpp"
#include "sim_impl.hpp"

namespace sim {

using nlohmann::json;
using detail::JsonQuote;
using detail::ToU64;

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->net = detail::StartSimulatorNet(*impl_, impl_->opt);
  {
    std::lock_guard lk(impl_->mu);  // the network threads read it already
    impl_->port = impl_->net->port();
  }
  impl_->StartWatchdog();
}

Simulator::~Simulator() {
  impl_->StopWatchdog();  // it reaches into the network's links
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
  g.create_cache.reset();
  if (!known) I.guild_order.push_back(id);
  if (announce) I.DispatchLocked("GUILD_CREATE", I.GuildCreate(g), &id);
  I.Bump();
}

void Simulator::AddGuilds(std::vector<GuildInfo> guilds) {
  for (auto& g : guilds) AddGuild(std::move(g), false);
}

void Simulator::RemoveGuild(std::string_view guild_id, bool unavailable, bool announce) {
  std::lock_guard lk(impl_->mu);
  auto& I = *impl_;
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

void Simulator::AddChannel(std::string_view guild_id, ChannelInfo channel) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->guilds.find(std::string(guild_id));
  if (it == impl_->guilds.end()) return;
  impl_->channel_guild[channel.id] = std::string(guild_id);
  it->second.info.channels.push_back(std::move(channel));
  it->second.create_cache.reset();
}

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
    auto old = std::find_if(list.begin(), list.end(), [&](const VoiceStateInfo& v) { return v.user_id == state.user_id; });
    state.session_id = old != list.end() ? old->session_id : I.RandomToken(32);
  }
  if (!I.user_names.count(state.user_id)) I.user_names[state.user_id] = "";
  I.UpsertVoice(it->second, state);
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

std::string Simulator::GuildCreatePayload(std::string_view guild_id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->guilds.find(std::string(guild_id));
  return it == impl_->guilds.end() ? std::string() : impl_->GuildCreate(it->second);
}

void Simulator::SetRecommendedShards(int shards) {
  std::lock_guard lk(impl_->mu);
  impl_->opt.recommended_shards = shards;
}
void Simulator::SetMaxConcurrency(int max_concurrency) {
  std::lock_guard lk(impl_->mu);
  impl_->opt.max_concurrency = max_concurrency;
}
void Simulator::SetMaxGuildsPerShard(int limit) {
  std::lock_guard lk(impl_->mu);
  impl_->opt.max_guilds_per_shard = limit;
}
void Simulator::SetHeartbeatAcks(bool ack, int shard) {
  std::lock_guard lk(impl_->mu);
  if (shard == kAllShards) {
    impl_->acks_all = ack;
    impl_->acks_shard.clear();
  } else {
    impl_->acks_shard[shard] = ack;
  }
}
void Simulator::SetHeartbeatInterval(std::int64_t ms) {
  std::lock_guard lk(impl_->mu);
  impl_->opt.heartbeat_interval_ms = ms;
}

InjectedInteraction Simulator::InjectInteraction(const InteractionSpec& spec) {
  std::lock_guard lk(impl_->mu);
  return impl_->InjectInteraction(spec);
}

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


namespace {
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

std::size_t Simulator::Dispatch(std::string_view event, std::string d_json, std::optional<std::string> guild_id) {
  std::string g = guild_id ? *guild_id : *RoutingGuild(event, d_json);
  std::lock_guard lk(impl_->mu);
  auto n = impl_->DispatchLocked(event, d_json, &g);
  impl_->Bump();
  return n;
}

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

void Simulator::SendReconnect(int shard) {
  std::lock_guard lk(impl_->mu);
  for (auto* c : impl_->TargetConns(shard)) impl_->SendOp(*c, 7, "null");
}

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

void Simulator::CloseGateway(int code, int shard, std::string reason) {
  std::lock_guard lk(impl_->mu);
  for (auto* c : impl_->TargetConns(shard)) impl_->CloseConn(*c, code, reason);
}

void Simulator::CloseNewConnections(std::optional<int> code) {
  std::lock_guard lk(impl_->mu);
  impl_->close_new = code;
}

void Simulator::DelayResumes(Ms delay, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->resume_delay = delay;
  impl_->resume_delays_left = times;
}

void Simulator::AbortGateway(int shard) {
  std::lock_guard lk(impl_->mu);
  for (auto* c : impl_->TargetConns(shard)) {
    c->closing = true;
    c->info.aborted = true;
    c->link->Abort();
  }
  impl_->Bump();
}

void Simulator::RequestHeartbeat(int shard) {
  std::lock_guard lk(impl_->mu);
  for (auto* c : impl_->TargetConns(shard)) impl_->SendOp(*c, 1, "null");
}

void Simulator::SendRaw(RawFrame frame, int shard) {
  std::lock_guard lk(impl_->mu);
  auto p = std::make_shared<const std::string>(std::move(frame.payload));
  for (auto* c : impl_->TargetConns(shard)) {
    impl_->server_frames.push_back({c->info.id, -1, "(raw)", 0, p->size(), Clock::now()});
    c->link->Send(p, false, frame.binary,
                  frame.bypass_compression ? detail::Link::Coding::kAsIs : detail::Link::Coding::kCompress);
  }
}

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
  std::lock_guard lk(impl_->mu);
  for (auto* c : impl_->TargetConns(shard)) {
    auto it = impl_->sessions.find(c->info.session_id);
    if (it == impl_->sessions.end()) continue;
    Impl::Session& s = it->second;
    if (c->compression.empty()) continue;  // a bomb needs a compressed stream to go off in
    ++s.seq;
    Impl::Session::Logged entry{s.seq, std::make_shared<const std::string>(detail::InflateBomb(c->compression, inflated_bytes, s.seq)),
                                c->compression};
    s.log.push_back(entry);
    impl_->server_frames.push_back({c->info.id, 0, "SIM_LARGE", entry.seq, inflated_bytes, Clock::now()});
    impl_->SendLogged(*c, entry);
  }
}

}  // namespace sim
