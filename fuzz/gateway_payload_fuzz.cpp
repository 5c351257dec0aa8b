// Gateway payloads as the shard reads them after transport decompression: the envelope and every
// dispatch the client reads (READY, RESUMED, GUILD_CREATE, GUILD_DELETE, VOICE_STATE_UPDATE,
// INTERACTION_CREATE), applied to a state cache that is checked against a plain model of its rules.
//
// Input: up to 8 payloads separated by NUL bytes, decoded with one Decoder and one Frame, as on one
// connection (the decoder reuses its buffers between payloads).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discord/cache/state_cache.hpp"
#include "discord/gateway/payload.hpp"
#include "discord/types/model.hpp"

namespace {

using fcb::discord::Snowflake;
namespace gw = fcb::discord::gateway;

void Require(bool ok, const char* what = "") {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// guild -> (user, channel) in list order, following the cache's documented rules.
using Model = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

void Apply(const gw::Frame& f, fcb::discord::cache::StateCache& cache, Model& model) {
  if (f.op != gw::Opcode::kDispatch) return;
  switch (f.event) {
    case gw::Event::kGuildCreate: {
      if (f.unavailable) return;
      cache.GuildCreate(f.guild_id, f.voice_states);
      auto& list = model[f.guild_id.str()];
      list.clear();
      for (const auto& v : f.voice_states) list.emplace_back(v.user_id.str(), v.channel_id.str());
      return;
    }
    case gw::Event::kGuildDelete:
      cache.GuildDelete(f.guild_id, f.unavailable);
      if (!f.unavailable) model.erase(f.guild_id.str());
      return;
    case gw::Event::kVoiceStateUpdate: {
      cache.VoiceStateUpdate(f.guild_id, f.user_id, f.channel_id);
      auto it = model.find(f.guild_id.str());
      if (it == model.end()) return;
      auto& list = it->second;
      const std::string user = f.user_id.str(), channel = f.channel_id.str();
      auto at = list.begin();
      while (at != list.end() && at->first != user) ++at;
      if (channel.empty()) {
        if (at != list.end()) list.erase(at);
      } else if (at != list.end()) {
        at->second = channel;
      } else {
        list.emplace_back(user, channel);
      }
      return;
    }
    default:
      return;
  }
}

void Compare(const fcb::discord::cache::StateCache& cache, const Model& model) {
  Require(cache.GuildCount() == model.size(), "number of guilds");
  for (const auto& [id, list] : model) {
    if (id.empty()) continue;  // lookups refuse an empty ID, as in a DM
    auto g = cache.Guild(id);
    Require(g.has_value(), "guild present");
    Require(g->voice_states.size() == list.size(), "number of voice states");
    for (std::size_t i = 0; i < list.size(); ++i) {
      Require(g->voice_states[i].user_id == list[i].first, "user of a voice state");
      Require(g->voice_states[i].channel_id == list[i].second, "channel of a voice state");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gw::Decoder decoder;
  gw::Frame frame;
  fcb::discord::cache::StateCache cache;
  Model model;
  std::size_t start = 0;
  for (int n = 0; n < 8 && start <= size; ++n) {
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(data + start, 0, size - start));
    const std::size_t len = end ? static_cast<std::size_t>(end - (data + start)) : size - start;
    // The payload in a buffer of its own with the padding the decoder may read, as the inflater gives.
    const std::size_t capacity = len + 64;
    std::unique_ptr<char[]> buf(new char[capacity]);
    std::memcpy(buf.get(), data + start, len);
    std::memset(buf.get() + len, 0, capacity - len);
    std::string error;
    if (decoder.Decode(buf.get(), len, capacity, frame, error)) {
      // The IDs the cache keys on are kept as written.
      if (frame.event == gw::Event::kInteractionCreate) {
        const auto& i = frame.interaction.interaction;
        Require(Snowflake(i.guild_id).str() == i.guild_id);
      }
      Apply(frame, cache, model);
      Compare(cache, model);
    } else {
      Require(!error.empty());
    }
    start += len + 1;
  }
  return 0;
}
