#include "discord/gateway/gateway.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl/context.hpp>

#include "discord/gateway/pacing.hpp"
#include "discord/gateway/shard.hpp"
#include "discord/gateway/url.hpp"
#include "log/log.hpp"
#include "log/time_text.hpp"
#include "runtime/threads.hpp"
#include "runtime/tls.hpp"

namespace fcb::discord::gateway {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using fcb::log::UtcText;
using fcb::log::WaitText;

struct Gateway::Impl final : ShardHost, std::enable_shared_from_this<Impl> {
  Impl(Options o, EventSink& s, FetchGatewayBot f, net::io_context& loop)
      : options(std::move(o)),
        sink(s),
        fetch(std::move(f)),
        io(loop),
        tick_strand(net::make_strand(loop)),
        identify(milliseconds(options.timing.identify_interval_ms)) {}
  ~Impl() override = default;  // Gateway closes it first

  Result<void> Open();
  void Close();

  // ShardHost
  std::string GatewayUrl() override {
    std::lock_guard lock(mutex);
    return info.url;
  }
  milliseconds TakeSessionStart(int shard_id) override;
  milliseconds ReserveIdentify(int shard_id) override;
  void Opened(int shard_id, Result<void> result) override;
  void Fatal(int shard_id, const Error& error) override;
  void ShardingRequired(int shard_id) override;
  void SessionChanged(int shard_id, bool active, const std::string& why) override;
  void ScheduleTick();

  // Needs `mutex` held.
  void StartShards(const GatewayBot& gateway_bot, int count);
  void StopShards(std::vector<std::shared_ptr<Shard>> list);
  void Reshard();

  const Options options;
  EventSink& sink;
  const FetchGatewayBot fetch;

  // Shards keep the gateway alive (ShardContext::owner), so the TLS context outlives their streams.
  std::unique_ptr<net::ssl::context> tls;
  net::io_context& io;
  net::strand<net::io_context::executor_type> tick_strand;

  mutable std::mutex mutex;
  std::condition_variable changed;
  GatewayBot info;
  int count = 0;
  std::vector<std::shared_ptr<Shard>> shards;
  IdentifyQueue identify;  // for the gateway's whole life: re-shards keep its spacing and budget
  std::vector<char> active;  // per shard: its session is up
  std::string last_fault;
  Clock::time_point starts_wait_end{};  // while later than now, shards wait for the session budget
  std::chrono::system_clock::time_point starts_reset_at{};

  // Touched only on tick_strand.
  std::unique_ptr<net::steady_timer> tick_timer;
  milliseconds tick_interval{0};
  std::function<void()> tick;
  std::atomic<bool> ticks_stopped{false};
  bool started = false, opening = false, closed = false, fatal = false, resharding = false;
  std::optional<Result<void>> open_result;
  std::thread reshard_thread;
};

void Gateway::Impl::StartShards(const GatewayBot& gateway_bot, int n) {
  info = gateway_bot;
  count = std::max(1, n);
  identify.Update(info, Clock::now());
  active.assign(static_cast<std::size_t>(count), 0);
  ShardContext context{io, *tls, options, sink, *this, shared_from_this()};
  for (int i = 0; i < count; ++i) shards.push_back(MakeShard(context, i, count));
  // Bucket by bucket in shard order, one window apart, so that shard 0 comes up first.
  int per_window = std::max(1, info.max_concurrency);
  for (int i = 0; i < count; ++i)
    shards[static_cast<std::size_t>(i)]->Start(milliseconds(options.timing.identify_interval_ms) * (i / per_window));
}

Result<void> Gateway::Impl::Open() {
  {
    std::lock_guard lock(mutex);
    if (started) return std::unexpected(Error{"the gateway is already open"});
    started = true;
  }
  auto gateway_bot = fetch();
  if (!gateway_bot) {
    Error e = gateway_bot.error();
    e.message = "cannot get the gateway address: " + e.message;
    return std::unexpected(e);
  }
  if (auto address = ParseGatewayUrl(gateway_bot->url); !address)
    return std::unexpected(address.error());
  tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  if (auto broken = runtime::SetUpTlsClient(*tls, options.ca_file); !broken.empty())
    return std::unexpected(Error{"cannot set up TLS for the gateway: " + broken});
  int n = std::max(1, gateway_bot->shards);

  std::unique_lock lock(mutex);
  opening = true;
  StartShards(*gateway_bot, n);
  changed.wait(lock, [&] { return open_result.has_value(); });
  Result<void> result = *open_result;
  opening = false;
  lock.unlock();
  if (!result) Close();
  return result;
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
  std::lock_guard lock(mutex);
  if (!opening || open_result) return;
  open_result = std::move(result);
  opening = false;
  changed.notify_all();
}

void Gateway::Impl::Fatal(int, const Error& error) {
  std::vector<std::shared_ptr<Shard>> list;
  bool during_open;
  {
    std::lock_guard lock(mutex);
    if (fatal || closed) return;
    fatal = true;
    list = shards;
    during_open = opening && !open_result;
    if (during_open) {
      open_result = std::unexpected(error);
      opening = false;
      changed.notify_all();
    }
  }
  for (auto& s : list) s->Stop([] {});
  if (!during_open) sink.OnFatal(error);
}

void Gateway::Impl::ShardingRequired(int) {
  std::lock_guard lock(mutex);
  if (resharding || closed || fatal) return;
  resharding = true;
  // A previous re-shard has finished: it clears `resharding` under this lock just before returning.
  runtime::JoinUnlessSelf(reshard_thread);
  reshard_thread = std::thread([this] { Reshard(); });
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
  tick_timer->expires_after(tick_interval);
  tick_timer->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->ticks_stopped) return;
    self->tick();
    self->ScheduleTick();
  });
}

void Gateway::Impl::StopShards(std::vector<std::shared_ptr<Shard>> list) {
  struct Pending {
    std::mutex m;
    std::condition_variable cv;
    std::size_t left;
  };
  auto pending = std::make_shared<Pending>();
  pending->left = list.size();
  for (auto& s : list)
    s->Stop([pending] {
      std::lock_guard lock(pending->m);
      if (--pending->left == 0) pending->cv.notify_all();
    });
  std::unique_lock lock(pending->m);
  pending->cv.wait_for(lock, milliseconds(options.timing.close_timeout_ms + 1000), [&] { return pending->left == 0; });
}

void Gateway::Impl::Reshard() {
  std::vector<std::shared_ptr<Shard>> old;
  int old_count;
  {
    std::lock_guard lock(mutex);
    old = std::move(shards);
    shards.clear();
    old_count = count;
  }
  StopShards(std::move(old));
  sink.OnEvent(ShardsRestarting{});
  for (;;) {
    auto gateway_bot = fetch();
    std::unique_lock lock(mutex);
    if (closed) {
      resharding = false;
      return;
    }
    if (gateway_bot) {
      int n = std::max(gateway_bot->shards, old_count + 1);
      fcb::log::Print("gateway: Discord requires more shards; restarting with " + std::to_string(n));
      StartShards(*gateway_bot, n);
      resharding = false;
      return;
    }
    fcb::log::Print("gateway: cannot get the shard count: " + gateway_bot.error().message);
    changed.wait_for(lock, milliseconds(options.timing.backoff_cap_ms / 4 + 1), [&] { return closed; });
  }
}

void Gateway::Impl::Close() {
  std::vector<std::shared_ptr<Shard>> list;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    list = std::move(shards);
    shards.clear();
    if (opening && !open_result) {
      open_result = std::unexpected(Error{"the gateway was closed while opening"});
      opening = false;
    }
    changed.notify_all();
  }
  StopShards(std::move(list));
  runtime::JoinUnlessSelf(reshard_thread);
  {
    // A re-shard that was under way may have started shards after the copy above.
    std::lock_guard lock(mutex);
    list = std::move(shards);
  }
  StopShards(std::move(list));
  ticks_stopped = true;
  net::post(tick_strand, [self = shared_from_this()] {
    if (self->tick_timer) self->tick_timer->cancel();
  });
}

Gateway::Gateway(Options options, EventSink& sink, FetchGatewayBot fetch, net::io_context& io)
    : impl_(std::make_shared<Impl>(std::move(options), sink, std::move(fetch), io)) {}
Gateway::~Gateway() { impl_->Close(); }
Result<void> Gateway::Open() { return impl_->Open(); }
void Gateway::Close() { impl_->Close(); }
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
    if (!impl->tick_timer) impl->tick_timer = std::make_unique<net::steady_timer>(impl->tick_strand);
    impl->ScheduleTick();
  });
}

int Gateway::ShardCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->count;
}

}  // namespace fcb::discord::gateway
