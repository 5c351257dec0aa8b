#include "discord/rest/api.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "discord/rest/ratelimit.hpp"
#include "discord/rest/wire.hpp"
#include "http/http.hpp"
#include "log/log.hpp"

namespace fcb::discord::rest {
namespace {

constexpr std::string_view kUserAgent = "DiscordBot (https://github.com/friendcode-bot/friendcode-bot, 0.1.0)";
constexpr std::string_view kHidden = "***";  // stands in for interaction tokens in texts
constexpr int kAlreadyAcknowledged = 40060;
constexpr int kUnknownCommand = 10063;
// An interaction's token, and with it its webhook, lives this long.
constexpr auto kInteractionTokenLife = std::chrono::minutes(15);

// One REST call: where it goes, how it is shown, and how it may be retried.
struct Call {
  std::string method{};
  RouteKey key{};
  std::string path{};   // percent-encoded, relative to the API base
  std::string shown{};  // the path with secrets replaced, for error texts and log lines
  std::string body{};   // JSON; empty for none
  bool once_only = false;  // creates a message: resend only what surely never reached Discord
  // Acknowledges an interaction, which Discord takes only once: safe to send again after a 5xx or a
  // lost answer, and "already acknowledged" (40060) on a repeat means an earlier attempt landed.
  bool acknowledges = false;
  // Deletes: a repeat answered "unknown" (10063) means an earlier attempt landed.
  bool deletes = false;
  // Authenticated by the interaction token in the path, not by the bot token: its 401 (50027, an
  // expired or unknown interaction) says nothing about the bot token.
  bool interaction_token = false;
  // The webhook (application/token) the call goes to, if any: one that answered 404 is not used again.
  std::string webhook{};
  std::chrono::milliseconds limit{};
  std::optional<Clock::time_point> due{};  // ends the call earlier than `limit` when set
};

// Builds a path and its shown form from literal parts and outside values, each value one segment.
class PathBuilder {
 public:
  PathBuilder& Lit(std::string_view part) {
    path_ += part;
    shown_ += part;
    return *this;
  }
  PathBuilder& Id(std::string_view value) {
    empty_ |= value.empty();
    path_ += http::PathSegment(value);
    shown_ += http::PathSegment(value);
    return *this;
  }
  PathBuilder& Secret(std::string_view value) {
    empty_ |= value.empty();
    path_ += http::PathSegment(value);
    shown_ += kHidden;
    return *this;
  }
  bool has_empty() const { return empty_; }
  std::string path() const { return path_; }
  std::string shown() const { return shown_; }

 private:
  std::string path_, shown_;
  bool empty_ = false;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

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

  Result<http::Response> Send(Call call);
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

Result<http::Response> Api::Impl::Send(Call call) {
  auto deadline = Clock::now() + call.limit;
  if (call.due) deadline = std::min(deadline, *call.due);
  const std::string what = call.method + " " + call.shown;
  if (!call.webhook.empty() && WebhookDead(call.webhook, Clock::now()))
    return std::unexpected(Error{what + ": this webhook answered 404 before; not sent", 404, 0});
  int retries = 0, rate_limit_retries = 0;

  http::Request request;
  request.method = call.method;
  request.url = base + call.path;
  request.error_url = base + call.shown;
  request.headers = {{"Authorization", auth}};
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT" || call.method == "PATCH") {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = call.body;
  }

  // Waits out a back-off inside the call's limit; false when no time is left for another attempt.
  auto back_off = [&](const std::string& why) {
    auto pause = limits.retry_backoff * (1 << std::min(retries, 10));
    if (Clock::now() + pause >= deadline) return false;
    ++retries;
    log::Print("discord: " + what + ": " + why + ", retrying in " + Millis(pause));
    std::this_thread::sleep_for(pause);
    return true;
  };

  for (;;) {
    if (unauthorized.load()) {
      std::lock_guard lock(unauthorized_mutex);
      Error e = unauthorized_error;
      e.message += " (an earlier request was refused; not sent)";
      return std::unexpected(std::move(e));
    }
    auto acquired = limiter.Acquire(call.key, deadline);
    if (auto* refused = std::get_if<RateLimiter::Refused>(&acquired))
      return std::unexpected(Error{what + ": " + refused->reason, 0, 0});
    auto ticket = std::get<RateLimiter::Ticket>(std::move(acquired));

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    request.timeout = std::max(left, std::chrono::milliseconds(1));
    auto answer = http.Do(request);
    const auto now = Clock::now();

    if (!answer) {
      limiter.Abandon(ticket);
      const http::Error& err = answer.error();
      bool may_repeat = !call.once_only || call.acknowledges || err.not_sent;
      if (may_repeat && retries < limits.max_retries && !err.timed_out && !err.tls_refused) {
        std::string why = err.message;
        const std::string prefix = request.method + " " + request.error_url + ": ";
        if (why.starts_with(prefix)) why.erase(0, prefix.size());
        if (back_off("no answer (" + why + ")")) continue;
      }
      return std::unexpected(Error{err.message, 0, 0});
    }

    const http::Response& r = *answer;
    RateLimitHeaders headers = ParseRateLimitHeaders(r);
    if (r.status == 429) {
      auto body = ParseRateLimitedBody(r.body);
      if (!body) {
        // Not Discord's own answer but its edge network's: everything stops for a good while.
        auto pause = std::max<Clock::duration>(
            limits.edge_block, std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(headers.retry_after_s.value_or(0))));
        limiter.Complete(ticket, headers, now, RateLimitedBody{Seconds(pause), false});
        limiter.Block(now + pause);
        log::Print("discord: " + what + ": HTTP 429 without a rate-limit body, pausing all requests for " +
                   Millis(pause));
        return std::unexpected(HttpError(r.status, r.reason, r.body));
      }
      limiter.Complete(ticket, headers, now, *body);
      auto resume = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(body->retry_after_s));
      if (rate_limit_retries >= limits.max_rate_limit_retries || resume >= deadline)
        return std::unexpected(HttpError(r.status, r.reason, r.body));
      ++rate_limit_retries;
      log::Print("discord: " + what + ": rate limited (HTTP 429" + std::string(body->global ? ", global" : "") +
                 "), retrying in " + Millis(resume - now));
      continue;  // the limiter holds the next attempt until the bucket or the global pause resets
    }
    limiter.Complete(ticket, headers, now);

    if (r.status >= 200 && r.status < 300) return std::move(*answer);
    Error e = HttpError(r.status, r.reason, r.body);
    if (r.status == 401 && !call.interaction_token) {
      std::function<void(const Error&)> refused;
      {
        std::lock_guard lock(unauthorized_mutex);
        if (!unauthorized.exchange(true)) {
          unauthorized_error = e;
          refused = on_token_refused;
          log::Print("discord: " + what + ": " + e.message + "; no further requests are sent");
        }
      }
      if (refused) refused(e);
      return std::unexpected(std::move(e));
    }
    if (r.status == 404 && !call.webhook.empty()) MarkWebhookDead(call.webhook, now);
    if (r.status >= 500 && (!call.once_only || call.acknowledges) && retries < limits.max_retries &&
        back_off("HTTP " + std::to_string(r.status)))
      continue;
    if (retries > 0 && ((call.acknowledges && e.code == kAlreadyAcknowledged) ||
                        (call.deletes && e.code == kUnknownCommand))) {
      log::Print("discord: " + what + ": an earlier attempt was taken (" + e.message + ")");
      http::Response taken;
      taken.status = 204;
      return taken;
    }
    return std::unexpected(std::move(e));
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

namespace {

Error EmptyId(std::string_view what) { return Error{"cannot call Discord: empty " + std::string(what), 0, 0}; }

}  // namespace

Result<User> Api::CurrentUser() {
  auto r = impl_->Send({.method = "GET", .key = {"GET /users/@me", ""}, .path = "/users/@me", .shown = "/users/@me",
                        .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return DecodeUser(r->body);
}

Result<GatewayBot> Api::GetGatewayBot() {
  auto r = impl_->Send({.method = "GET", .key = {"GET /gateway/bot", ""}, .path = "/gateway/bot",
                        .shown = "/gateway/bot", .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return DecodeGatewayBot(r->body);
}

Result<std::vector<ApplicationCommand>> Api::BulkOverwriteCommands(std::string_view application_id,
                                                                   std::string_view guild_id,
                                                                   const std::vector<ApplicationCommand>& commands) {
  PathBuilder p;
  p.Lit("/applications/").Id(application_id);
  if (!guild_id.empty()) p.Lit("/guilds/").Id(guild_id);
  p.Lit("/commands");
  if (p.has_empty()) return std::unexpected(EmptyId("application ID"));
  std::string route = guild_id.empty() ? "PUT /applications/{}/commands" : "PUT /applications/{}/guilds/{}/commands";
  auto r = impl_->Send({.method = "PUT", .key = {route, std::string(guild_id)}, .path = p.path(), .shown = p.shown(),
                        .body = EncodeCommands(commands), .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return DecodeCommands(r->body);
}

Result<void> Api::DeleteCommand(std::string_view application_id, std::string_view guild_id,
                                std::string_view command_id) {
  PathBuilder p;
  p.Lit("/applications/").Id(application_id);
  if (!guild_id.empty()) p.Lit("/guilds/").Id(guild_id);
  p.Lit("/commands/").Id(command_id);
  if (p.has_empty()) return std::unexpected(EmptyId("application or command ID"));
  std::string route =
      guild_id.empty() ? "DELETE /applications/{}/commands/{}" : "DELETE /applications/{}/guilds/{}/commands/{}";
  auto r = impl_->Send({.method = "DELETE", .key = {route, std::string(guild_id)}, .path = p.path(),
                        .shown = p.shown(), .deletes = true, .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> Api::RespondInteraction(std::string_view interaction_id, std::string_view interaction_token,
                                     const InteractionResponse& response, std::optional<Clock::time_point> due) {
  PathBuilder p;
  p.Lit("/interactions/").Id(interaction_id).Lit("/").Secret(interaction_token).Lit("/callback");
  if (p.has_empty()) return std::unexpected(EmptyId("interaction ID or token"));
  auto r = impl_->Send({.method = "POST",
                        .key = {"POST /interactions/{}/{}/callback",
                                std::string(interaction_id) + "/" + std::string(interaction_token), true},
                        .path = p.path(),
                        .shown = p.shown(),
                        .body = EncodeInteractionResponse(response),
                        .once_only = true,
                        .acknowledges = true,
                        .interaction_token = true,
                        .limit = due ? impl_->limits.call_timeout : impl_->limits.callback_timeout,
                        .due = due});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<Message> Api::CreateFollowup(std::string_view application_id, std::string_view interaction_token,
                                    const MessageSend& message) {
  PathBuilder p;
  p.Lit("/webhooks/").Id(application_id).Lit("/").Secret(interaction_token);
  if (p.has_empty()) return std::unexpected(EmptyId("application ID or interaction token"));
  std::string webhook = std::string(application_id) + "/" + std::string(interaction_token);
  auto r = impl_->Send({.method = "POST",
                        .key = {"POST /webhooks/{}/{}", webhook, true},
                        .path = p.path() + "?wait=true",
                        .shown = p.shown() + "?wait=true",
                        .body = EncodeMessage(message),
                        .once_only = true,
                        .interaction_token = true,
                        .webhook = webhook,
                        .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return DecodeMessage(r->body);
}

Result<Message> Api::EditOriginalResponse(std::string_view application_id, std::string_view interaction_token,
                                          const MessageSend& message) {
  PathBuilder p;
  p.Lit("/webhooks/").Id(application_id).Lit("/").Secret(interaction_token).Lit("/messages/@original");
  if (p.has_empty()) return std::unexpected(EmptyId("application ID or interaction token"));
  std::string webhook = std::string(application_id) + "/" + std::string(interaction_token);
  // An edit sets the same text again when repeated, so it may be retried like a read.
  auto r = impl_->Send({.method = "PATCH",
                        .key = {"PATCH /webhooks/{}/{}/messages/@original", webhook, true},
                        .path = p.path(),
                        .shown = p.shown(),
                        .body = EncodeMessage(message),
                        .interaction_token = true,
                        .webhook = webhook,
                        .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return DecodeMessage(r->body);
}

Result<Channel> Api::CreateDM(std::string_view recipient_id) {
  if (recipient_id.empty()) return std::unexpected(EmptyId("recipient ID"));
  // Opening a DM twice returns the same channel, so this POST may be repeated.
  auto r = impl_->Send({.method = "POST", .key = {"POST /users/@me/channels", ""}, .path = "/users/@me/channels",
                        .shown = "/users/@me/channels", .body = EncodeRecipient(recipient_id),
                        .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return DecodeChannel(r->body);
}

Result<Message> Api::SendMessage(std::string_view channel_id, const MessageSend& message) {
  PathBuilder p;
  p.Lit("/channels/").Id(channel_id).Lit("/messages");
  if (p.has_empty()) return std::unexpected(EmptyId("channel ID"));
  auto r = impl_->Send({.method = "POST",
                        .key = {"POST /channels/{}/messages", std::string(channel_id)},
                        .path = p.path(),
                        .shown = p.shown(),
                        .body = EncodeMessage(message),
                        .once_only = true,
                        .limit = impl_->limits.call_timeout});
  if (!r) return std::unexpected(r.error());
  return DecodeMessage(r->body);
}

}  // namespace fcb::discord::rest
