#pragma once
// The gateway: as many shards as Discord recommends, each its own WebSocket session, all feeding one
// state cache. Open and Close may be called from any thread; events reach the sink on the shards'
// own threads, after the cache has taken them in.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "discord/cache/state_cache.hpp"
#include "discord/client.hpp"
#include "discord/model.hpp"
#include "discord/rest/api.hpp"

namespace fcb::discord::gateway {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void OnReady(const Ready& ready) = 0;
  virtual void OnInteraction(InteractionCreate&& event) = 0;
  // At most once per gateway, and never during Open (Open returns that error instead).
  virtual void OnFatal(const Error& error) = 0;
};

struct Options {
  std::string token;  // the bare bot token that identify and resume carry
  std::uint32_t intents = 0;
  std::string ca_file;
  GatewayTiming timing;
  std::size_t max_message = std::size_t{64} << 20;  // inbound WebSocket message limit
};

using FetchGatewayBot = std::function<Result<rest::GatewayBot>()>;

class Gateway {
 public:
  Gateway(Options options, cache::StateCache& cache, EventSink& sink, FetchGatewayBot fetch);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Fetches gateway/bot, starts the recommended number of shards and returns once shard 0 has
  // processed its first dispatch after identify; an error when that was not READY or when the
  // gateway could not be reached.
  Result<void> Open();
  // Closes every shard with 1000 and stops the gateway's threads.
  void Close();
  int ShardCount() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fcb::discord::gateway
