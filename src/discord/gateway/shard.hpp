#pragma once
// One gateway session: connect, Hello, heartbeats, identify or resume, dispatches, reconnection.
// Everything a shard does runs on its own strand.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "discord/gateway/gateway.hpp"
#include "discord/gateway/transport.hpp"

namespace fcb::discord::gateway {

// What a shard needs from the gateway that runs it. Called from the shard's strand.
class ShardHost {
 public:
  virtual ~ShardHost() = default;
  virtual std::string GatewayUrl() = 0;
  // Takes a session start out of the daily budget before a connection for a new session is opened;
  // the wait until it may be used (long only when the budget is spent).
  virtual std::chrono::milliseconds TakeSessionStart(int shard_id) = 0;
  // Reserves the next identify slot of the shard's max_concurrency bucket; the wait until it.
  virtual std::chrono::milliseconds ReserveIdentify(int shard_id) = 0;
  // Once per shard: its first dispatch after identify was processed (an error when it was not READY),
  // or its first connection attempt failed.
  virtual void Opened(int shard_id, Result<void> result) = 0;
  virtual void Fatal(int shard_id, const ApiError& error) = 0;
  virtual void ShardingRequired(int shard_id) = 0;
  // The shard's session came up (`active`), or went down for the reason given.
  virtual void SessionChanged(int shard_id, bool active, const std::string& why) = 0;
};

struct ShardContext {
  boost::asio::io_context& io;
  boost::asio::ssl::context& tls;
  const GatewayOptions& options;
  EventSink& sink;
  ShardHost& host;
  std::shared_ptr<void> owner;  // keeps what the references above point into alive for the shard
};

class Shard {
 public:
  virtual ~Shard() = default;
  // Connects after `delay` (start-up staggers shards so that they identify in order).
  virtual void Start(std::chrono::milliseconds delay) = 0;
  // Closes with 1000 (or drops the socket when the handshake stalls) and stops for good; `done` runs
  // once that is over.
  virtual void Stop(std::function<void()> done) = 0;
};

std::shared_ptr<Shard> MakeShard(const ShardContext& context, int shard_id, int shard_count);

}  // namespace fcb::discord::gateway
