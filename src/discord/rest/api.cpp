#include "discord/rest/api.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "discord/rest/decide.hpp"
#include "discord/rest/ratelimit.hpp"
#include "discord/rest/route.hpp"
#include "discord/rest/wire.hpp"
#include "http/http.hpp"
#include "log/log.hpp"

namespace fcb::discord::rest {
namespace {

constexpr std::string_view kUserAgent = "DiscordBot (https://github.com/friendcode-bot/friendcode-bot, 0.1.0)";
// An interaction's token, and with it its webhook, lives this long.
constexpr auto kInteractionTokenLife = std::chrono::minutes(15);

// One REST call: where it goes and how it may be retried (see Attempt for the flags).
struct Call {
  Target target{};
  std::string body{};  // JSON; empty for none
  bool once_only = false;
  bool acknowledges = false;
  bool deletes = false;
  std::chrono::milliseconds limit{};
  std::optional<Clock::time_point> due{};  // ends the call earlier than `limit` when set
};

}  // namespace

struct Api::Impl {
  Impl(std::string authentication, const Endpoints& endpoints, Limits limits)
      : auth(std::move(authentication)),
        base(endpoints.rest_base),
        limits(limits),
        http({.user_agent = std::string(kUserAgent),
              .connect_timeout = limits.connect_timeout,
              .timeout = limits.call_timeout,
              .accept_gzip = true,
              .ca_file = endpoints.ca_file}) {
    while (!base.empty() && base.back() == '/') base.pop_back();
  }

  Result<http::Response> Send(const Call& call);
  std::optional<Error> Refused();
  void RefuseToken(const Error& e, const std::string& what);
  bool WebhookDead(const std::string& webhook, Clock::time_point now);
  void MarkWebhookDead(const std::string& webhook, Clock::time_point now);

  std::string auth;
  std::string base;
  Limits limits;
  http::Client http;
  RateLimiter limiter;
  std::atomic<bool> unauthorized{false};
  std::mutex unauthorized_mutex;  // guards the two below
  Error unauthorized_error;
  std::function<void(const Error&)> on_token_refused;

  std::mutex webhook_mutex;  // guards dead_webhooks
  std::unordered_map<std::string, Clock::time_point> dead_webhooks;  // webhook -> when it answered 404
};

std::optional<Error> Api::Impl::Refused() {
  if (!unauthorized.load()) return std::nullopt;
  std::lock_guard lock(unauthorized_mutex);
  Error e = unauthorized_error;
  e.message += " (an earlier request was refused; not sent)";
  return e;
}

void Api::Impl::RefuseToken(const Error& e, const std::string& what) {
  std::function<void(const Error&)> refused;
  {
    std::lock_guard lock(unauthorized_mutex);
    if (unauthorized.exchange(true)) return;  // only the first refusal is news
    unauthorized_error = e;
    refused = on_token_refused;
    log::Print("discord: " + what + ": " + e.message + "; no further requests are sent");
  }
  if (refused) refused(e);
}

bool Api::Impl::WebhookDead(const std::string& webhook, Clock::time_point now) {
  std::lock_guard lock(webhook_mutex);
  auto it = dead_webhooks.find(webhook);
  return it != dead_webhooks.end() && now - it->second < kInteractionTokenLife;
}

void Api::Impl::MarkWebhookDead(const std::string& webhook, Clock::time_point now) {
  std::lock_guard lock(webhook_mutex);
  // Their tokens have expired anyway; pruning on insert keeps the map to the last 15 minutes.
  std::erase_if(dead_webhooks, [&](const auto& e) { return now - e.second >= kInteractionTokenLife; });
  dead_webhooks[webhook] = now;
}

Result<http::Response> Api::Impl::Send(const Call& call) {
  const Target& target = call.target;
  auto deadline = Clock::now() + call.limit;
  if (call.due) deadline = std::min(deadline, *call.due);
  const std::string what = target.method + " " + target.shown;
  if (!target.webhook.empty() && WebhookDead(target.webhook, Clock::now()))
    return std::unexpected(Error{what + ": this webhook answered 404 before; not sent", 404, 0});

  http::Request request;
  request.method = target.method;
  request.url = base + target.path;
  request.error_url = base + target.shown;
  request.headers = {{"Authorization", auth}};
  if (!call.body.empty() || target.method == "POST" || target.method == "PUT" || target.method == "PATCH") {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = call.body;
  }
  const std::string request_name = request.method + " " + request.error_url;
  Attempt attempt{.once_only = call.once_only,
                  .acknowledges = call.acknowledges,
                  .deletes = call.deletes,
                  .interaction_token = target.key.interaction,
                  .webhook = !target.webhook.empty(),
                  .request = request_name};

  for (;;) {
    if (auto refused = Refused()) return std::unexpected(std::move(*refused));
    Answer answer;
    Clock::time_point now;
    Decision decision;
    {
      auto acquired = limiter.Acquire(target.key, deadline);
      if (auto* refused = std::get_if<RateLimiter::Refused>(&acquired))
        return std::unexpected(Error{what + ": " + refused->reason, 0, 0});
      auto& ticket = std::get<RateLimiter::Ticket>(acquired);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      request.timeout = std::max(left, std::chrono::milliseconds(1));
      answer = http.Do(request);
      now = Clock::now();
      attempt.left = deadline - now;
      decision = Decide(answer, attempt, limits);
      if (answer) std::move(ticket).Complete(ParseRateLimitHeaders(*answer), now, decision.rate_limited);
    }  // without an answer the ticket is dropped here, freeing its slot before any pause

    if (decision.block_all) limiter.Block(now + *decision.block_all);
    if (decision.webhook_dead) MarkWebhookDead(target.webhook, now);
    if (decision.token_refused) RefuseToken(decision.error, what);
    if (!decision.note.empty()) log::Print("discord: " + what + ": " + decision.note);

    switch (decision.then) {
      case Decision::Then::kReturnAnswer:
        return std::move(*answer);
      case Decision::Then::kReturnTaken: {
        http::Response taken;
        taken.status = 204;
        return taken;
      }
      case Decision::Then::kReturnError:
        return std::unexpected(std::move(decision.error));
      case Decision::Then::kBackOff:
        ++attempt.retries;
        std::this_thread::sleep_for(decision.pause);
        break;
      case Decision::Then::kAwaitLimiter:
        ++attempt.rate_limit_retries;
        break;
    }
  }
}

Result<std::unique_ptr<Api>> Api::Create(std::string authentication, const Endpoints& endpoints, Limits limits) {
  for (char ch : authentication) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(Error{"invalid authentication string: it holds a control character (CR, LF or another)", 0, 0});
  }
  if (endpoints.rest_base.empty()) return std::unexpected(Error{"no REST base URL", 0, 0});
  return std::unique_ptr<Api>(new Api(std::make_unique<Impl>(std::move(authentication), endpoints, limits)));
}

Api::Api(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Api::~Api() = default;

void Api::OnTokenRefused(std::function<void(const Error&)> handler) {
  std::lock_guard lock(impl_->unauthorized_mutex);
  impl_->on_token_refused = std::move(handler);
}

Result<User> Api::CurrentUser() {
  auto target = routes::CurrentUser();
  if (!target) return std::unexpected(target.error());
  auto r = impl_->Send({.target = std::move(*target), .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return DecodeUser(r->body);
}

Result<GatewayBot> Api::GetGatewayBot() {
  auto target = routes::GetGatewayBot();
  if (!target) return std::unexpected(target.error());
  auto r = impl_->Send({.target = std::move(*target), .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return DecodeGatewayBot(r->body);
}

Result<std::vector<ApplicationCommand>> Api::BulkOverwriteCommands(std::string_view application_id,
                                                                   std::string_view guild_id,
                                                                   const std::vector<ApplicationCommand>& commands) {
  auto target = routes::BulkOverwriteCommands(application_id, guild_id);
  if (!target) return std::unexpected(target.error());
  auto r = impl_->Send(
      {.target = std::move(*target), .body = EncodeCommands(commands), .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return DecodeCommands(r->body);
}

Result<void> Api::DeleteCommand(std::string_view application_id, std::string_view guild_id,
                                std::string_view command_id) {
  auto target = routes::DeleteCommand(application_id, guild_id, command_id);
  if (!target) return std::unexpected(target.error());
  auto r = impl_->Send({.target = std::move(*target), .deletes = true, .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> Api::RespondInteraction(std::string_view interaction_id, std::string_view interaction_token,
                                     const InteractionResponse& response, std::optional<Clock::time_point> due) {
  auto target = routes::RespondInteraction(interaction_id, interaction_token);
  if (!target) return std::unexpected(target.error());
  auto r = impl_->Send({.target = std::move(*target),
                        .body = EncodeInteractionResponse(response),
                        .once_only = true,
                        .acknowledges = true,
                        .limit = due ? impl_->limits.call_timeout : impl_->limits.callback_timeout,
                        .due = due});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<Message> Api::CreateFollowup(std::string_view application_id, std::string_view interaction_token,
                                    const MessageSend& message) {
  auto target = routes::CreateFollowup(application_id, interaction_token);
  if (!target) return std::unexpected(target.error());
  auto r = impl_->Send({.target = std::move(*target),
                        .body = EncodeMessage(message),
                        .once_only = true,
                        .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return DecodeMessage(r->body);
}

Result<Message> Api::EditOriginalResponse(std::string_view application_id, std::string_view interaction_token,
                                          const MessageSend& message) {
  auto target = routes::EditOriginalResponse(application_id, interaction_token);
  if (!target) return std::unexpected(target.error());
  // An edit sets the same text again when repeated, so it may be retried like a read.
  auto r = impl_->Send(
      {.target = std::move(*target), .body = EncodeMessage(message), .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return DecodeMessage(r->body);
}

Result<Channel> Api::CreateDM(std::string_view recipient_id) {
  if (recipient_id.empty()) return std::unexpected(Error{"cannot call Discord: empty recipient ID", 0, 0});
  auto target = routes::CreateDM();
  if (!target) return std::unexpected(target.error());
  // Opening a DM twice returns the same channel, so this POST may be repeated.
  auto r = impl_->Send(
      {.target = std::move(*target), .body = EncodeRecipient(recipient_id), .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return DecodeChannel(r->body);
}

Result<Message> Api::SendMessage(std::string_view channel_id, const MessageSend& message) {
  auto target = routes::SendMessage(channel_id);
  if (!target) return std::unexpected(target.error());
  auto r = impl_->Send({.target = std::move(*target),
                        .body = EncodeMessage(message),
                        .once_only = true,
                        .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return DecodeMessage(r->body);
}

}  // namespace fcb::discord::rest
