#include "discord/gateway/gateway.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discord/gateway/pacing.hpp"
#include "discord/gateway/shard.hpp"
#include "discord/gateway/url.hpp"
#include "log/log.hpp"
#include "log/time_text.hpp"
#include "runtime/tls.hpp"

namespace fcb::discord::gateway {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using fcb::log::UtcText;
using fcb::log::WaitText;

// The lifecycle (opening, re-sharding, closing, the shard list) lives on `strand`: its
// coroutines and the shards' reports, posted there, need no lock. What the shards ask for from their
// own strands and what Status reads from anywhere (the gateway/bot answer, the identify queue, the
// status) is under `mutex`.
struct Gateway::Impl final : ShardHost, std::enable_shared_from_this<Impl> {
  Impl(GatewayOptions o, EventSink& s, FetchGatewayBot f, net::io_context& loop)
      : options(std::move(o)),
        sink(s),
        fetch(std::move(f)),
        io(loop),
        strand(net::make_strand(loop)),
        open_signal(strand),
        retry_timer(strand),
        tick_strand(net::make_strand(loop)),
        tick_timer(tick_strand),
        identify(options.timing.identify_interval) {}
  ~Impl() override = default;

  net::awaitable<Result<void>> Open();
  net::awaitable<void> Close();
  net::awaitable<void> Reshard();
  // Stops the shards and returns once each has let go of its socket, or after the close time-out.
  net::awaitable<void> StopShards(std::vector<std::shared_ptr<Shard>> list);
  void StartShards(const GatewayBot& gateway_bot, int count);
  void ScheduleTick();
  // Runs `f` on the strand, the gateway kept alive until then.
  template <class F>
  void OnStrand(F f) {
    net::post(strand, [self = shared_from_this(), f = std::move(f)]() mutable { f(*self); });
  }

  // ShardHost: the first three answer at once, under `mutex`; the others are posted to the strand.
  std::string GatewayUrl() override {
    std::lock_guard lock(mutex);
    return info.url;
  }
  milliseconds TakeSessionStart(int shard_id) override;
  milliseconds ReserveIdentify(int shard_id) override;
  void Opened(int shard_id, Result<void> result) override;
  void Fatal(int shard_id, const ApiError& error) override;
  void ShardingRequired(int shard_id) override;
  void SessionChanged(int shard_id, bool active, const std::string& why) override;

  const GatewayOptions options;
  EventSink& sink;
  const FetchGatewayBot fetch;
  net::io_context& io;
  net::strand<net::io_context::executor_type> strand;

  // On the strand.
  // Shards keep the gateway alive (ShardContext::owner), so the TLS context outlives their streams.
  std::unique_ptr<net::ssl::context> tls;
  std::vector<std::shared_ptr<Shard>> shards;
  std::vector<std::shared_ptr<Shard>> retiring;  // a re-shard's old shards, until they have stopped
  bool started = false, opening = false, closed = false, fatal = false, resharding = false;
  std::optional<Result<void>> open_result;
  net::steady_timer open_signal;  // cancelled when open_result is set
  net::steady_timer retry_timer;  // a re-shard's pause between gateway/bot attempts

  // The ticks have a strand of their own: a slow tick (the watchdog's) holds up no open or close.
  net::strand<net::io_context::executor_type> tick_strand;
  net::steady_timer tick_timer;
  milliseconds tick_interval{0};
  std::function<void()> tick;
  bool ticks_stopped = false;

  // Under `mutex`.
  mutable std::mutex mutex;
  GatewayBot info;
  int count = 0;
  IdentifyQueue identify;  // for the gateway's whole life: re-shards keep its spacing and budget
  std::vector<char> active;  // per shard: its session is up
  std::string last_fault;
  Clock::time_point starts_wait_end{};  // while later than now, shards wait for the session budget
  std::chrono::system_clock::time_point starts_reset_at{};
};

void Gateway::Impl::StartShards(const GatewayBot& gateway_bot, int n) {
  const int total = std::max(1, n);
  const int per_window = std::max(1, gateway_bot.max_concurrency);
  {
    std::lock_guard lock(mutex);
    info = gateway_bot;
    count = total;
    identify.Update(info, Clock::now());
    active.assign(static_cast<std::size_t>(total), 0);
  }
  ShardContext context{io, *tls, options, sink, *this, shared_from_this()};
  for (int i = 0; i < total; ++i) shards.push_back(MakeShard(context, i, total));
  // Bucket by bucket in shard order, one window apart, so that shard 0 comes up first.
  for (std::size_t i = 0; i < shards.size(); ++i)
    shards[i]->Start(options.timing.identify_interval * (static_cast<int>(i) / per_window));
}

net::awaitable<Result<void>> Gateway::Impl::Open() {
  auto self = shared_from_this();
  if (started) co_return std::unexpected(ApiError::Other("the gateway is already open"));
  started = true;
  auto gateway_bot = co_await fetch();
  if (closed) co_return std::unexpected(ApiError::Other("the gateway was closed while opening"));
  if (!gateway_bot) {
    co_return std::unexpected(gateway_bot.error().Prefixed("cannot get the gateway address: "));
  }
  if (auto address = ParseGatewayUrl(gateway_bot->url); !address) co_return std::unexpected(address.error());
  tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  if (auto broken = runtime::SetUpTlsClient(*tls, options.ca_file); !broken.empty())
    co_return std::unexpected(ApiError::Other("cannot set up TLS for the gateway: " + broken));

  opening = true;
  StartShards(*gateway_bot, std::max(1, gateway_bot->shards));
  // Shard 0's verdict (or a fatal close, or Close) sets open_result and cancels the signal.
  while (!open_result) {
    open_signal.expires_at(Clock::time_point::max());
    boost::system::error_code ec;
    co_await open_signal.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  opening = false;
  Result<void> result = *open_result;
  if (!result) co_await Close();
  co_return result;
}

milliseconds Gateway::Impl::TakeSessionStart(int) {
  std::unique_lock lock(mutex);
  auto now = Clock::now();
  auto start = identify.TakeStart(now);
  auto wait = std::chrono::ceil<milliseconds>(start.at - now);
  if (!start.waits_for_budget || wait.count() <= 0) return milliseconds(0);
  // Every shard waits for the same renewal: one line and one event for it.
  if (start.at <= starts_wait_end) return wait;
  starts_wait_end = start.at;
  starts_reset_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::system_clock::now() + wait);
  SessionStartsSpent event{wait, starts_reset_at};
  lock.unlock();
  fcb::log::Print("gateway: Discord's daily session start limit is used up; waiting " + WaitText(wait) + ", until " +
                  UtcText(event.resets_at) + ", before opening a session");
  sink.OnEvent(event);
  return wait;
}

milliseconds Gateway::Impl::ReserveIdentify(int shard_id) {
  std::lock_guard lock(mutex);
  auto now = Clock::now();
  return std::chrono::ceil<milliseconds>(identify.Reserve(shard_id, now) - now);
}

void Gateway::Impl::Opened(int shard_id, Result<void> result) {
  if (shard_id != 0) return;
  OnStrand([result = std::move(result)](Impl& g) mutable {
    if (!g.opening || g.open_result) return;
    g.open_result = std::move(result);
    g.open_signal.cancel();
  });
}

void Gateway::Impl::Fatal(int, const ApiError& error) {
  OnStrand([error](Impl& g) {
    if (g.fatal || g.closed) return;
    g.fatal = true;
    for (auto& s : g.shards) s->Stop([] {});
    if (g.opening && !g.open_result) {
      // Open returns it instead.
      g.open_result = std::unexpected(error);
      g.open_signal.cancel();
      return;
    }
    g.sink.OnFatal(error);
  });
}

void Gateway::Impl::ShardingRequired(int) {
  OnStrand([](Impl& g) {
    if (g.resharding || g.closed || g.fatal) return;
    g.resharding = true;
    net::co_spawn(g.strand, [self = g.shared_from_this()]() -> net::awaitable<void> { co_await self->Reshard(); },
                  net::detached);
  });
}

void Gateway::Impl::SessionChanged(int shard_id, bool up, const std::string& why) {
  {
    std::lock_guard lock(mutex);
    if (shard_id >= 0 && static_cast<std::size_t>(shard_id) < active.size()) active[static_cast<std::size_t>(shard_id)] = up;
    if (!up) last_fault = why;
  }
  sink.OnSessionChanged();
}

void Gateway::Impl::ScheduleTick() {
  tick_timer.expires_after(tick_interval);
  tick_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->ticks_stopped) return;
    self->tick();
    self->ScheduleTick();
  });
}

net::awaitable<void> Gateway::Impl::StopShards(std::vector<std::shared_ptr<Shard>> list) {
  if (list.empty()) co_return;
  auto left = std::make_shared<std::size_t>(list.size());
  // Cancelled by the last shard to stop; expires on its own after the close time-out.
  auto all_stopped = std::make_shared<net::steady_timer>(strand, options.timing.close_timeout + milliseconds(1000));
  for (auto& s : list)
    s->Stop([on = strand, left, all_stopped] {
      net::post(on, [left, all_stopped] {
        if (--*left == 0) all_stopped->cancel();
      });
    });
  boost::system::error_code ec;
  co_await all_stopped->async_wait(net::redirect_error(net::use_awaitable, ec));
}

net::awaitable<void> Gateway::Impl::Reshard() {
  auto self = shared_from_this();
  int old_count;
  {
    std::lock_guard lock(mutex);
    old_count = count;
  }
  retiring = std::move(shards);
  shards.clear();
  co_await StopShards(retiring);
  retiring.clear();
  sink.OnEvent(ShardsRestarting{});
  while (!closed) {
    auto gateway_bot = co_await fetch();
    if (closed) break;
    if (gateway_bot) {
      int n = std::max(gateway_bot->shards, old_count + 1);
      fcb::log::Print("gateway: Discord requires more shards; restarting with " + std::to_string(n));
      StartShards(*gateway_bot, n);
      break;
    }
    fcb::log::Print("gateway: cannot get the shard count: " + gateway_bot.error().message());
    retry_timer.expires_after(options.timing.backoff_cap / 4 + milliseconds(1));
    boost::system::error_code ec;
    co_await retry_timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  resharding = false;
}

net::awaitable<void> Gateway::Impl::Close() {
  auto self = shared_from_this();
  if (closed) co_return;
  closed = true;
  if (opening && !open_result) {
    open_result = std::unexpected(ApiError::Other("the gateway was closed while opening"));
    open_signal.cancel();
  }
  retry_timer.cancel();
  net::post(tick_strand, [self] {
    self->ticks_stopped = true;
    self->tick_timer.cancel();
  });
  // A re-shard's old shards too: they may still be closing.
  std::vector<std::shared_ptr<Shard>> list = std::move(shards);
  shards.clear();
  list.insert(list.end(), retiring.begin(), retiring.end());
  co_await StopShards(std::move(list));
}

Gateway::Gateway(GatewayOptions options, EventSink& sink, FetchGatewayBot fetch, net::io_context& io)
    : impl_(std::make_shared<Impl>(std::move(options), sink, std::move(fetch), io)) {}

Gateway::~Gateway() {
  net::co_spawn(impl_->strand, [impl = impl_]() -> net::awaitable<void> { co_await impl->Close(); }, net::detached);
}

net::awaitable<Result<void>> Gateway::Open() {
  auto impl = impl_;
  co_return co_await net::co_spawn(impl->strand, impl->Open(), net::use_awaitable);
}

net::awaitable<void> Gateway::Close() {
  auto impl = impl_;
  co_await net::co_spawn(impl->strand, impl->Close(), net::use_awaitable);
}

GatewayStatus Gateway::Status() const {
  std::lock_guard lock(impl_->mutex);
  GatewayStatus s;
  s.shard_count = impl_->count;
  s.shards_active = static_cast<int>(std::count(impl_->active.begin(), impl_->active.end(), 1));
  s.last_fault = impl_->last_fault;
  if (Clock::now() < impl_->starts_wait_end) s.session_starts_reset_at = impl_->starts_reset_at;
  return s;
}

void Gateway::Every(milliseconds interval, std::function<void()> tick) {
  net::post(impl_->tick_strand, [impl = impl_, interval, tick = std::move(tick)]() mutable {
    if (impl->ticks_stopped) return;
    impl->tick = std::move(tick);
    impl->tick_interval = std::max(interval, milliseconds(1));
    impl->ScheduleTick();
  });
}

int Gateway::ShardCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->count;
}

}  // namespace fcb::discord::gateway
