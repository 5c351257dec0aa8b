#include "discord/client.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "discord/cache/state_cache.hpp"
#include "discord/gateway/gateway.hpp"
#include "discord/repeats.hpp"
#include "discord/rest/api.hpp"
#include "log/log.hpp"
#include "runtime/threads.hpp"

namespace fcb::discord {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// Runs a coroutine on the loop and waits for its result: for start-up and shutdown, off the loop.
template <class T>
T Wait(net::io_context& io, net::awaitable<T> call) {
  return net::co_spawn(io, std::move(call), net::use_future).get();
}

// The client's work under way on the loop: handlers, deferrals and ticks. The client's end closes
// it to new work and waits for what was admitted. Shared, because the gateway may hold a tick past
// the client's end: that tick then finds the gate closed, not freed memory.
struct Tasks {
  std::mutex mutex;
  std::condition_variable idle;  // `running` or the interactions' work went to 0
  int running = 0;
  // Of `running`: interaction handlers (turned-away answers among them) and responses. A handler
  // holds its interaction's response, which may outlive it (a deferral still on its way).
  int handlers = 0;
  int responses = 0;
  bool closed = false;
  // Once the drain is over: what a new interaction gets instead of its handler.
  std::optional<MessageSend> turned_away;
  bool ended = false;  // the client's end: nothing more starts, not even a turned-away answer

  bool InteractionsIdle() const { return handlers == 0 && responses == 0; }
  // For an operator: each handler with its response is one interaction.
  int InteractionsUnderWay() const { return std::max(handlers, responses); }
};

// One admitted task; the gate counts it until this goes.
class Task {
 public:
  Task(Task&& other) noexcept : tasks_(std::move(other.tasks_)), kind_(other.kind_) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (!tasks_) return;
    std::lock_guard lock(tasks_->mutex);
    --tasks_->running;
    if (kind_ == Kind::kHandler) --tasks_->handlers;
    if (kind_ == Kind::kResponse) --tasks_->responses;
    if (tasks_->running == 0 || tasks_->InteractionsIdle()) tasks_->idle.notify_all();
  }

  // A new task, unless the gate is closed. The check and the count go under one lock, so that the
  // client's end never misses a task that is about to start.
  static std::optional<Task> Admit(const std::shared_ptr<Tasks>& tasks) {
    std::lock_guard lock(tasks->mutex);
    if (tasks->closed) return std::nullopt;
    ++tasks->running;
    return Task(tasks, Kind::kOther);
  }
  // A new interaction: for its handler while the gate is open and no drain has ended; after one,
  // for the turned-away answer (which `turned_away` receives) until the client's end, the gateway's
  // close included, since one may still arrive while it closes.
  static std::optional<Task> AdmitInteraction(const std::shared_ptr<Tasks>& tasks,
                                              std::optional<MessageSend>& turned_away) {
    std::lock_guard lock(tasks->mutex);
    if (tasks->ended || (tasks->closed && !tasks->turned_away)) return std::nullopt;
    turned_away = tasks->turned_away;
    ++tasks->running;
    ++tasks->handlers;
    return Task(tasks, Kind::kHandler);
  }
  // Work of an interaction already admitted (its response), counted even once the gate is closed.
  static Task Join(const std::shared_ptr<Tasks>& tasks) {
    std::lock_guard lock(tasks->mutex);
    ++tasks->running;
    ++tasks->responses;
    return Task(tasks, Kind::kResponse);
  }

 private:
  enum class Kind { kOther, kHandler, kResponse };
  Task(std::shared_ptr<Tasks> tasks, Kind kind) : tasks_(std::move(tasks)), kind_(kind) {}
  std::shared_ptr<Tasks> tasks_;
  Kind kind_ = Kind::kOther;
};

// Status changes, gathered for a settling time and then reported once. Shared with the handlers of
// its timer, which may still be queued on the loop when the client is gone.
struct StatusWatch {
  explicit StatusWatch(net::io_context& io) : strand(net::make_strand(io)), timer(strand) {}
  net::strand<net::io_context::executor_type> strand;
  net::steady_timer timer;  // touched only on `strand`
  std::mutex mutex;
  std::function<void()> changed;
  std::chrono::milliseconds settle{0};
  bool armed = false;
};

}  // namespace

struct Client::Impl final : gateway::EventSink {
  Impl(net::io_context& context, std::string auth, Endpoints ep)
      : io(context), authentication(std::move(auth)), endpoints(std::move(ep)) {}

  void Close() {
    gateway::Gateway* g;
    {
      std::lock_guard lock(mutex);
      g = gw.get();
      closed = true;
    }
    {
      std::lock_guard lock(tasks->mutex);
      tasks->closed = true;
    }
    {
      std::lock_guard lock(status_watch->mutex);
      status_watch->changed = nullptr;
    }
    // A change still settling would hold the loop's end back by up to its settling time.
    net::post(status_watch->strand, [w = status_watch] { w->timer.cancel(); });
    if (!g) return;
    // From the loop itself (a handler that closes the client), the close goes on without a wait that
    // would hold up the loop it needs.
    if (io.get_executor().running_in_this_thread()) net::co_spawn(io, g->Close(), net::detached);
    else Wait(io, g->Close());
  }

  int Drain(Clock::time_point until, MessageSend turned_away) {
    std::unique_lock lock(tasks->mutex);
    tasks->idle.wait_until(lock, until, [&] { return tasks->InteractionsIdle(); });
    tasks->turned_away = std::move(turned_away);
    return tasks->InteractionsUnderWay();
  }

  int Settle(Clock::time_point until) {
    std::unique_lock lock(tasks->mutex);
    tasks->idle.wait_until(lock, until, [&] { return tasks->running == 0; });
    return tasks->InteractionsUnderWay();
  }

  void StatusChanged() {
    std::shared_ptr<StatusWatch> w = status_watch;
    {
      std::lock_guard lock(w->mutex);
      if (!w->changed || w->armed) return;
      w->armed = true;
    }
    net::post(w->strand, [w, tasks = tasks] {
      w->timer.expires_after(w->settle);
      w->timer.async_wait([w, tasks](boost::system::error_code ec) {
        std::function<void()> changed;
        {
          std::lock_guard lock(w->mutex);
          w->armed = false;
          changed = w->changed;
        }
        if (ec || !changed) return;
        if (auto task = Task::Admit(tasks)) changed();
      });
    });
  }

  void OnSessionChanged() override { StatusChanged(); }

  // The client's end: what runs on the loop finishes before what it uses goes. The loop itself
  // belongs to the caller and goes after the client.
  void Finish() {
    Close();
    {
      std::unique_lock lock(tasks->mutex);
      tasks->ended = true;
      tasks->idle.wait(lock, [&] { return tasks->running == 0; });
    }
    gw.reset();
    rest.reset();
    runtime::JoinUnlessSelf(fatal_thread);
    runtime::JoinUnlessSelf(refused_thread);
  }

  void TokenRefused(const ApiError& error) {
    std::lock_guard lock(mutex);
    // Its own thread, as for a fatal close: the handler ends the process or closes the client.
    if (handlers.token_refused && !refused_thread.joinable())
      refused_thread = std::thread([h = handlers.token_refused, error] { h(error); });
  }

  // Interactions name their application; READY's is the fallback.
  std::string ApplicationId(const Interaction& interaction) const {
    if (!interaction.application_id.empty()) return interaction.application_id;
    if (auto ready = cache.ReadyState()) return !ready->application_id.empty() ? ready->application_id : ready->user.id;
    return {};
  }

  // The cache takes the event in first, so that its handlers see what it says.
  void OnEvent(GatewayEvent&& event) override {
    cache.Update(event);
    if (std::holds_alternative<GuildCreate>(event) || std::holds_alternative<GuildDelete>(event) ||
        std::holds_alternative<ShardsRestarting>(event))
      StatusChanged();
    if (auto* spent = std::get_if<SessionStartsSpent>(&event)) {
      std::function<void(const SessionStartsSpent&)> h;
      {
        std::lock_guard lock(mutex);
        h = handlers.session_starts_spent;
      }
      if (h) h(*spent);
      return;
    }
    if (auto* ready = std::get_if<Ready>(&event)) {
      std::function<void(Client&, const Ready&)> h;
      {
        std::lock_guard lock(mutex);
        h = handlers.ready;
      }
      if (!h) return;
      auto task = Task::Admit(tasks);
      if (!task) return;  // closed: no new event reaches a handler
      net::post(io, [this, h = std::move(h), ready = std::move(*ready), task = std::move(*task)] { h(*owner, ready); });
    } else if (auto* interaction = std::get_if<InteractionCreate>(&event)) {
      if (!FirstDelivery(interaction->interaction)) return;
      std::function<net::awaitable<void>(Client&, const InteractionCreate&)> h;
      {
        std::lock_guard lock(mutex);
        h = handlers.interaction;
      }
      if (!h) return;
      std::optional<MessageSend> turned_away;
      auto task = Task::AdmitInteraction(tasks, turned_away);
      if (!task) {
        // Closed without a drain (a start-up that gave up, the client's end): nobody answers it.
        const Interaction& i = interaction->interaction;
        fcb::log::Print(LossLine(i.id, i.data.name, Left::kNothing, "the client was closing"));
        return;
      }
      if (turned_away) return TurnAway(std::move(interaction->interaction), std::move(*turned_away), std::move(*task));
      // On the REST strand, where the interaction's responses and their calls run: the handler's
      // answer goes out without a hop.
      net::co_spawn(
          rest->strand(),
          [this, h = std::move(h), e = std::move(*interaction), task = std::move(*task)]() -> net::awaitable<void> {
            co_await h(*owner, e);
          },
          [](std::exception_ptr failure) {
            if (!failure) return;
            try {
              std::rethrow_exception(failure);
            } catch (const std::exception& x) {
              fcb::log::Print(std::string("event handler failed: ") + x.what());
            } catch (...) {
              fcb::log::Print("event handler failed with an unknown exception");
            }
          });
    }
  }

  // Discord resumes a session with the events after the sequence number the shard sends, which it
  // records before it hands an event on; so a repeat comes from Discord's side: its docs word the
  // replay as "starting from the last sequence number", and it once sent a DM's INTERACTION_CREATE
  // to every shard (discord-api-docs#2608, 2021).
  bool FirstDelivery(const Interaction& interaction) {
    std::lock_guard lock(repeats_mutex);
    return repeats.First(interaction.id, Clock::now());
  }

  // After the drain: the member hears that the bot is going away rather than nothing at all. An
  // autocomplete (type 4) takes no message; it only goes without suggestions.
  void TurnAway(Interaction interaction, MessageSend message, Task task) {
    if (interaction.type == 4) return;
    net::co_spawn(
        rest->strand(),
        [this, interaction = std::move(interaction), message = std::move(message),
         task = std::move(task)]() mutable -> net::awaitable<void> {
          Responder response = owner->BeginResponse(interaction);
          co_await response.Send(std::move(message));  // a loss is logged by the response
        },
        net::detached);
  }

  void OnFatal(const ApiError& error) override {
    std::lock_guard lock(mutex);
    std::function<void(const ApiError&)> h = handlers.fatal;
    if (!h) {
      fcb::log::Print(error.message());
      return;
    }
    // Its own thread: the handler may block or close the client, which a handler on the loop cannot.
    if (!fatal_thread.joinable()) fatal_thread = std::thread([h = std::move(h), error] { h(error); });
  }

  std::string BareToken() const {
    std::string_view a = authentication;
    if (a.starts_with("Bot ")) a.remove_prefix(4);
    return std::string(a);
  }

  net::io_context& io;  // the caller's, which outlives the client
  Client* owner = nullptr;
  const std::string authentication;
  const Endpoints endpoints;
  std::unique_ptr<rest::Api> rest;
  cache::StateCache cache;
  const std::shared_ptr<Tasks> tasks = std::make_shared<Tasks>();
  std::mutex repeats_mutex;  // OnEvent comes from every shard's strand
  RepeatFilter repeats;
  const std::shared_ptr<StatusWatch> status_watch = std::make_shared<StatusWatch>(io);

  std::mutex mutex;
  Handlers handlers;  // set once, by Open
  std::uint32_t intents = 0;
  std::unique_ptr<gateway::Gateway> gw;
  bool opened = false, closed = false;
  std::thread fatal_thread;
  std::thread refused_thread;
};

Result<std::unique_ptr<Client>> Client::Create(net::io_context& io, std::string authentication, Endpoints endpoints) {
  // The REST layer refuses a string with control characters, before anything is sent.
  auto api = rest::Api::Create(authentication, endpoints, io);
  if (!api) return std::unexpected(api.error());
  auto impl = std::make_unique<Impl>(io, std::move(authentication), std::move(endpoints));
  impl->rest = std::move(*api);
  impl->rest->OnTokenRefused([raw = impl.get()](const ApiError& e) { raw->TokenRefused(e); });
  Impl* raw = impl.get();
  std::unique_ptr<Client> client(new Client(std::move(impl)));
  raw->owner = client.get();
  return client;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The waits happen here, while the whole client is still there for the handlers that use it.
Client::~Client() { impl_->Finish(); }

Result<User> Client::CurrentUser() { return Wait(impl_->io, impl_->rest->CurrentUser()); }

void Client::SetIntents(std::uint32_t intents) {
  std::lock_guard lock(impl_->mutex);
  impl_->intents = intents;
}

Result<void> Client::Open(Handlers handlers) {
  gateway::Gateway* g;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return std::unexpected(ApiError::Other("the client is closed"));
    if (impl_->opened) return std::unexpected(ApiError::Other("the gateway is already open"));
    impl_->opened = true;
    impl_->handlers = std::move(handlers);
    gateway::GatewayOptions options;
    options.token = impl_->BareToken();
    options.intents = impl_->intents;
    options.ca_file = impl_->endpoints.ca_file;
    options.timing = impl_->endpoints.timing;
    rest::Api* api = impl_->rest.get();
    impl_->gw = std::make_unique<gateway::Gateway>(
        std::move(options), *impl_, [api] { return api->GetGatewayBot(); }, impl_->io);
    g = impl_->gw.get();
  }
  // Close() may run meanwhile from another thread; it closes this gateway, which ends Open.
  return Wait(impl_->io, g->Open());
}

std::optional<Ready> Client::ReadyState() const { return impl_->cache.ReadyState(); }

Status Client::GetStatus() const {
  Status s;
  s.guilds = impl_->cache.GuildCount();
  gateway::Gateway* g;
  {
    std::lock_guard lock(impl_->mutex);
    g = impl_->gw.get();
  }
  if (!g) return s;
  auto gs = g->Status();
  s.shards_connected = gs.shards_active;
  s.shard_count = gs.shard_count;
  s.last_gateway_fault = std::move(gs.last_fault);
  s.session_starts_reset_at = gs.session_starts_reset_at;
  return s;
}

void Client::OnTick(std::chrono::milliseconds interval, std::function<void()> tick) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->gw || impl_->closed) return;
  // A task like a handler: the gateway's Close does not wait for a tick already under way, the
  // client's end does.
  impl_->gw->Every(interval, [tasks = impl_->tasks, tick = std::move(tick)] {
    if (auto task = Task::Admit(tasks)) tick();
  });
}

void Client::OnStatusChange(std::chrono::milliseconds settle, std::function<void()> changed) {
  std::lock_guard lock(impl_->status_watch->mutex);
  impl_->status_watch->settle = settle;
  impl_->status_watch->changed = std::move(changed);
}

Result<std::vector<ApplicationCommand>> Client::BulkOverwriteCommands(std::string_view application_id,
                                                                      std::string_view guild_id,
                                                                      const std::vector<ApplicationCommand>& commands) {
  return Wait(impl_->io, impl_->rest->BulkOverwriteCommands(std::string(application_id), std::string(guild_id), commands));
}

Result<void> Client::DeleteCommand(std::string_view application_id, std::string_view guild_id,
                                   std::string_view command_id, std::optional<std::chrono::steady_clock::time_point> due) {
  return Wait(impl_->io, impl_->rest->DeleteCommand(std::string(application_id), std::string(guild_id),
                                                    std::string(command_id), due));
}

Responder Client::BeginResponse(const Interaction& interaction) {
  return Responder::Begin(*impl_->rest, interaction, impl_->ApplicationId(interaction),
                         impl_->endpoints.interactions, std::make_shared<Task>(Task::Join(impl_->tasks)));
}

net::awaitable<Result<Channel>> Client::CreateDM(std::string recipient_id) {
  co_return co_await impl_->rest->CreateDM(std::move(recipient_id));
}

net::awaitable<Result<Message>> Client::SendMessage(std::string channel_id, MessageSend message) {
  co_return co_await impl_->rest->SendMessage(std::move(channel_id), std::move(message));
}

Result<GuildSnapshot> Client::Guild(std::string_view guild_id) const { return impl_->cache.Guild(guild_id); }

void Client::Close() { impl_->Close(); }

int Client::Drain(std::chrono::steady_clock::time_point until, MessageSend turned_away) {
  return impl_->Drain(until, std::move(turned_away));
}

int Client::Settle(std::chrono::steady_clock::time_point until) { return impl_->Settle(until); }

}  // namespace fcb::discord
