#pragma once
// The gateway: as many shards as Discord recommends, each its own WebSocket session, all reporting to
// one sink. Opening, re-sharding and closing are coroutines on the gateway's strand; each shard runs
// on a strand of its own. The gateway keeps no state of Discord's model: the sink hands each event to
// whatever needs it (the state cache, the handlers).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "discord/gateway/inflate.hpp"
#include "discord/types/error.hpp"
#include "discord/types/event.hpp"
#include "discord/types/model.hpp"
#include "discord/types/options.hpp"

namespace fcb::discord::gateway {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // On the event loop; each shard's events in the order it received them, a shard's first
  // READY before Open returns.
  virtual void OnEvent(GatewayEvent&& event) = 0;
  // At most once per gateway, and never during Open (Open returns that error instead).
  virtual void OnFatal(const ApiError& error) = 0;
  // A shard's session came up or went down (Status() already tells); on that shard's strand.
  virtual void OnSessionChanged() {}
};

struct GatewayOptions {
  std::string token;  // the bare bot token that identify and resume carry
  std::uint32_t intents = 0;
  std::string ca_file;
  GatewayTiming timing;
  std::size_t max_message = std::size_t{64} << 20;  // inbound WebSocket message limit
  Compression compression = Compression::kZstdStream;  // transport compression asked for
};

using FetchGatewayBot = std::function<boost::asio::awaitable<Result<GatewayBot>>()>;

struct GatewayStatus {
  int shards_active = 0;  // with a session that is up
  int shard_count = 0;
  std::string last_fault;  // why a session last went down; empty until one did
  // While a shard waits for the daily session start budget: when it renews.
  std::optional<std::chrono::system_clock::time_point> session_starts_reset_at;
};

class Gateway {
 public:
  // Runs on the given event loop, which must outlive Close.
  Gateway(GatewayOptions options, EventSink& sink, FetchGatewayBot fetch, boost::asio::io_context& io);
  // Starts a Close when none ran, without waiting for it.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Fetches gateway/bot, starts the recommended number of shards and returns once shard 0 has
  // processed its first dispatch after identify; an error when that was not READY or when the
  // gateway could not be reached.
  boost::asio::awaitable<Result<void>> Open();
  // Closes every shard with 1000 and returns once their sockets are gone (each within the close
  // time-out); a re-shard under way starts no shards after it.
  boost::asio::awaitable<void> Close();
  int ShardCount() const;
  GatewayStatus Status() const;
  // After Open: calls `tick` on a strand of its own every `interval` until Close. A loop that
  // stalls (a wedged thread, a deadlock) stops calling it, which is what a watchdog wants to know.
  void Every(std::chrono::milliseconds interval, std::function<void()> tick);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fcb::discord::gateway
