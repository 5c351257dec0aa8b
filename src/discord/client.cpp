#include "discord/client.hpp"

#include <mutex>
#include <thread>

#include "discord/cache/state_cache.hpp"
#include "discord/gateway/gateway.hpp"
#include "discord/worker_pool.hpp"
#include "discord/rest/api.hpp"
#include "discord/scheduler.hpp"
#include "discord/threads.hpp"
#include "log/log.hpp"

namespace fcb::discord {
namespace {

// Handlers block on the network (the backend, then Discord's REST API, tens of milliseconds each in
// production). 32 threads answer a burst of interactions well inside Discord's 3 s reply window
// while costing only idle stacks.
constexpr std::size_t kHandlerThreads = 32;
// Deferred responses wait on their REST call like the handlers do; a few threads send those of a
// burst side by side.
constexpr std::size_t kDeferralThreads = 8;

bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

struct Client::Impl final : gateway::EventSink {
  Impl(std::string auth, Endpoints ep, std::unique_ptr<rest::Api> api)
      : authentication(std::move(auth)),
        endpoints(std::move(ep)),
        rest(std::move(api)),
        pool(kHandlerThreads),
        deferrals(kDeferralThreads) {
    rest->OnTokenRefused([this](const Error& e) { TokenRefused(e); });
  }

  ~Impl() override {
    Close();
    JoinUnlessSelf(fatal_thread);
    JoinUnlessSelf(refused_thread);
  }

  void Close() {
    gateway::Gateway* g;
    {
      std::lock_guard lock(mutex);
      g = gw.get();
      closed = true;
    }
    if (g) g->Close();
    pool.Stop();
    deferrals.Stop();
  }

  void TokenRefused(const Error& error) {
    std::lock_guard lock(mutex);
    // Its own thread, as for OnFatal: the REST caller may be a handler the handler wants to outlive.
    if (on_token_refused && !refused_thread.joinable())
      refused_thread = std::thread([h = on_token_refused, error] { h(error); });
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
    if (auto* ready = std::get_if<Ready>(&event)) {
      ReadyHandler h;
      {
        std::lock_guard lock(mutex);
        h = on_ready;
      }
      if (h) pool.Post([this, h = std::move(h), ready = std::move(*ready)] { h(*owner, ready); });
    } else if (auto* interaction = std::get_if<InteractionCreate>(&event)) {
      InteractionHandler h;
      {
        std::lock_guard lock(mutex);
        h = on_interaction;
      }
      if (h) pool.Post([this, h = std::move(h), e = std::move(*interaction)] { h(*owner, e); });
    }
  }

  void OnFatal(const Error& error) override {
    std::lock_guard lock(mutex);
    FatalHandler h = on_fatal;
    if (!h) {
      fcb::log::Print(error.message);
      return;
    }
    // Its own thread: the handler may block or close the client, which the gateway's threads cannot.
    if (!fatal_thread.joinable()) fatal_thread = std::thread([h = std::move(h), error] { h(error); });
  }

  std::string BareToken() const {
    std::string_view a = authentication;
    if (a.starts_with("Bot ")) a.remove_prefix(4);
    return std::string(a);
  }

  Client* owner = nullptr;
  const std::string authentication;
  const Endpoints endpoints;
  std::unique_ptr<rest::Api> rest;
  cache::StateCache cache;
  WorkerPool pool;
  Scheduler deferrals;  // after rest: its tasks call it, so it stops first

  std::mutex mutex;
  ReadyHandler on_ready;
  InteractionHandler on_interaction;
  FatalHandler on_fatal;
  FatalHandler on_token_refused;
  std::uint32_t intents = 0;
  std::unique_ptr<gateway::Gateway> gw;
  bool opened = false, closed = false;
  std::thread fatal_thread;
  std::thread refused_thread;
};

Result<std::unique_ptr<Client>> Client::Create(std::string authentication, Endpoints endpoints) {
  if (HasControl(authentication))
    return std::unexpected(Error{"the authentication string contains control characters"});
  auto api = rest::Api::Create(authentication, endpoints);
  if (!api) return std::unexpected(api.error());
  auto impl = std::make_unique<Impl>(std::move(authentication), std::move(endpoints), std::move(*api));
  Impl* raw = impl.get();
  std::unique_ptr<Client> client(new Client(std::move(impl)));
  raw->owner = client.get();
  return client;
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<User> Client::CurrentUser() { return impl_->rest->CurrentUser(); }

void Client::OnReady(ReadyHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_ready = std::move(handler);
}

void Client::OnInteractionCreate(InteractionHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_interaction = std::move(handler);
}

void Client::OnFatal(FatalHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_fatal = std::move(handler);
}

void Client::OnTokenRefused(FatalHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_token_refused = std::move(handler);
}

void Client::SetIntents(std::uint32_t intents) {
  std::lock_guard lock(impl_->mutex);
  impl_->intents = intents;
}

Result<void> Client::Open() {
  gateway::Gateway* g;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return std::unexpected(Error{"the client is closed"});
    if (impl_->opened) return std::unexpected(Error{"the gateway is already open"});
    impl_->opened = true;
    gateway::Options options;
    options.token = impl_->BareToken();
    options.intents = impl_->intents;
    options.ca_file = impl_->endpoints.ca_file;
    options.timing = impl_->endpoints.timing;
    rest::Api* api = impl_->rest.get();
    impl_->gw = std::make_unique<gateway::Gateway>(std::move(options), *impl_, [api] { return api->GetGatewayBot(); });
    g = impl_->gw.get();
  }
  // Close() may run meanwhile from another thread; it closes this gateway, which ends Open.
  return g->Open();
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
  return s;
}

void Client::OnTick(std::chrono::milliseconds interval, std::function<void()> tick) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->gw && !impl_->closed) impl_->gw->Every(interval, std::move(tick));
}

Result<std::vector<ApplicationCommand>> Client::BulkOverwriteCommands(std::string_view application_id,
                                                                      std::string_view guild_id,
                                                                      const std::vector<ApplicationCommand>& commands) {
  return impl_->rest->BulkOverwriteCommands(application_id, guild_id, commands);
}

Result<void> Client::DeleteCommand(std::string_view application_id, std::string_view guild_id,
                                   std::string_view command_id) {
  return impl_->rest->DeleteCommand(application_id, guild_id, command_id);
}

Response Client::BeginResponse(const Interaction& interaction) {
  return Response::Begin(*impl_->rest, impl_->deferrals, interaction, impl_->ApplicationId(interaction),
                         impl_->endpoints.interactions);
}

Result<void> Client::RespondInteraction(const Interaction& interaction, const InteractionResponse& response) {
  return impl_->rest->RespondInteraction(interaction.id, interaction.token, response);
}

Result<Message> Client::CreateFollowup(const Interaction& interaction, const MessageSend& message) {
  return impl_->rest->CreateFollowup(impl_->ApplicationId(interaction), interaction.token, message);
}

Result<Channel> Client::CreateDM(std::string_view recipient_id) { return impl_->rest->CreateDM(recipient_id); }

Result<Message> Client::SendMessage(std::string_view channel_id, const MessageSend& message) {
  return impl_->rest->SendMessage(channel_id, message);
}

Result<GuildSnapshot> Client::Guild(std::string_view guild_id) const { return impl_->cache.Guild(guild_id); }

void Client::Close() { impl_->Close(); }

}  // namespace fcb::discord
