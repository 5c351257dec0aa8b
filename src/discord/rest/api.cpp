#include "discord/rest/api.hpp"

#include <optional>
#include <unordered_map>
#include <variant>

#include "discord/rest/decide.hpp"
#include "discord/rest/ratelimit.hpp"
#include "discord/rest/route.hpp"
#include "discord/rest/wire.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/client.hpp"
#include "http/http.hpp"
#include "log/log.hpp"
#include "runtime/strand.hpp"

namespace fcb::discord::rest {
namespace {

constexpr std::string_view kUserAgent = "DiscordBot (https://github.com/friendcode-bot/friendcode-bot, 0.1.0)";
// An interaction's token, and with it its webhook, lives this long.
constexpr auto kInteractionTokenLife = std::chrono::minutes(15);

// One REST call: where it goes and how it may be retried (see Attempt for the flags).
struct CallSpec {
  Target target{};
  std::string body{};  // JSON; empty for none
  bool once_only = false;
  bool acknowledges = false;
  bool deletes = false;
  bool after_deferral = false;
  std::chrono::milliseconds limit{};
  std::optional<Clock::time_point> due{};  // ends the call earlier than `limit` when set
};

// The decoder of calls whose answer says nothing beyond its status.
Result<void> NoBody(std::string_view) { return {}; }

}  // namespace

namespace net = boost::asio;

// Every call runs on one strand, and so does its HTTP client, pool and connections: the timers
// (rate-limit waits, back-offs), the limiter and the bookkeeping per attempt need no lock, and a call
// goes from here to the connection and back without a hop.
struct Api::Impl {
  Impl(std::string authentication, const Endpoints& endpoints, net::io_context& io, Limits limits)
      : auth(std::move(authentication)),
        base(endpoints.rest_base),
        limits(limits),
        strand(net::make_strand(io)),
        http(strand, {.user_agent = std::string(kUserAgent),
                  .connect_timeout = limits.connect_timeout,
                  .timeout = limits.call_timeout,
                  .accept_gzip = true,
                  .ca_file = endpoints.ca_file,
                  // Over HTTP/1.1, answers in flight to Discord at once: 256 at 80 ms away carry 3,200
                  // requests a second, a burst of 5,000 interactions inside their 3 s. 512 measured no
                  // better: past this, connections add TLS handshakes and little else. Over HTTP/2 a
                  // connection carries as many streams as Discord allows.
                  .max_connections_per_host = 256}) {
    while (!base.empty() && base.back() == '/') base.pop_back();
  }

  // Runs `call` on the strand; the caller resumes on its own executor. GCC 12 destroys a braced
  // temporary inside a co_await expression twice, so callers pass a named CallSpec.
  net::awaitable<Result<http::Response>> Run(CallSpec call) { return runtime::RunOn(strand, Send(std::move(call))); }
  net::awaitable<Result<http::Response>> Send(CallSpec call);

  // A call's settings before its own: the route comes with Invoke, the time limit is the usual one.
  CallSpec NewCall() const { return CallSpec{.limit = limits.call_timeout}; }
  // The one shape of every call: the route (or why there is none), the call, the answer's decoder.
  template <class T>
  net::awaitable<Result<T>> Invoke(Result<Target> target, CallSpec call, Result<T> (*decode)(std::string_view)) {
    if (!target) co_return std::unexpected(target.error());
    call.target = std::move(*target);
    auto answer = co_await Run(std::move(call));
    if (!answer) co_return std::unexpected(answer.error());
    co_return decode(answer->body);
  }

  std::optional<ApiError> Refused();
  void RefuseToken(const ApiError& e, const std::string& what);
  bool WebhookDead(const std::string& webhook, Clock::time_point now);
  void MarkWebhookDead(const std::string& webhook, Clock::time_point now);

  std::string auth;
  std::string base;
  Limits limits;
  net::strand<net::io_context::executor_type> strand;
  http::AsyncClient http;
  RateLimiter limiter;
  std::optional<ApiError> unauthorized;  // the first 401 to the bot token
  std::function<void(const ApiError&)> on_token_refused;
  std::unordered_map<std::string, Clock::time_point> dead_webhooks;  // webhook -> when it answered 404
};

std::optional<ApiError> Api::Impl::Refused() {
  if (!unauthorized) return std::nullopt;
  return ApiError::NotSent(unauthorized->message() + " (an earlier request was refused; not sent)");
}

void Api::Impl::RefuseToken(const ApiError& e, const std::string& what) {
  if (unauthorized) return;  // only the first refusal is news
  unauthorized = e;
  log::Print("discord: " + what + ": " + e.message() + "; no further requests are sent");
  if (auto refused = on_token_refused) refused(e);  // a copy: the handler may replace itself
}

bool Api::Impl::WebhookDead(const std::string& webhook, Clock::time_point now) {
  auto it = dead_webhooks.find(webhook);
  return it != dead_webhooks.end() && now - it->second < kInteractionTokenLife;
}

void Api::Impl::MarkWebhookDead(const std::string& webhook, Clock::time_point now) {
  // Their tokens have expired anyway; pruning on insert keeps the map to the last 15 minutes.
  std::erase_if(dead_webhooks, [&](const auto& e) { return now - e.second >= kInteractionTokenLife; });
  dead_webhooks[webhook] = now;
}

net::awaitable<Result<http::Response>> Api::Impl::Send(CallSpec call) {
  const Target& target = call.target;
  auto deadline = Clock::now() + call.limit;
  if (call.due) deadline = std::min(deadline, *call.due);
  const std::string what = target.method + " " + target.shown;
  if (!target.webhook.empty() && WebhookDead(target.webhook, Clock::now()))
    co_return std::unexpected(ApiError::NotSent(what + ": this webhook answered 404 before; not sent"));

  http::Request request;
  request.method = target.method;
  request.url = base + target.path;
  request.error_url = base + target.shown;
  // The interaction token in the path authorises callbacks and their webhooks; the bot token there
  // would only count them toward the bot's global limit, which they are otherwise exempt from.
  if (!target.key.interaction) request.headers = {{"Authorization", auth}};
  request.body = std::move(call.body);
  if (http::SendsBody(request)) request.headers.push_back({"Content-Type", "application/json"});
  const std::string request_name = request.method + " " + request.error_url;
  CallState attempt{.once_only = call.once_only,
                  .acknowledges = call.acknowledges,
                  .deletes = call.deletes,
                  .interaction_token = target.key.interaction,
                  .webhook = !target.webhook.empty(),
                  .after_deferral = call.after_deferral,
                  .request = request_name};
  // What leaves the loop as an error: a call that may have acted before says so.
  auto failed = [&](ApiError e) { return std::unexpected(attempt.sent_before ? e.Sent() : std::move(e)); };

  for (;;) {
    if (auto refused = Refused()) co_return failed(std::move(*refused));
    Answer answer;
    Clock::time_point now;
    Decision decision;
    {
      auto acquired = co_await limiter.Acquire(target.key, deadline);
      if (auto* refused = std::get_if<RateLimiter::Refused>(&acquired))
        co_return failed(ApiError::NotSent(what + ": " + refused->reason));
      auto& ticket = std::get<RateLimiter::Ticket>(acquired);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      request.timeout = std::max(left, std::chrono::milliseconds(1));
      answer = co_await http.Do(request);
      now = Clock::now();
      attempt.left = deadline - now;
      decision = Decide(answer, attempt, limits);
      if (answer) std::move(ticket).Complete(ParseRateLimitHeaders(*answer), now, decision.rate_limited);
    }  // without an answer the ticket is dropped here, freeing its slot before any pause
    if (answer ? answer->status >= 500 : !answer.error().IsNotSent()) attempt.sent_before = true;

    // A block is told of once: the answers of requests that were out when it began say it again.
    const bool news = !decision.block_all || limiter.Block(now, now + *decision.block_all);
    if (decision.webhook_dead) MarkWebhookDead(target.webhook, now);
    if (decision.token_refused) RefuseToken(decision.error, what);
    if (news && !decision.note.empty()) log::Print("discord: " + what + ": " + decision.note);

    switch (decision.then) {
      case Decision::Then::kReturnAnswer:
        co_return std::move(*answer);
      case Decision::Then::kReturnTaken: {
        http::Response taken;
        taken.status = 204;
        co_return taken;
      }
      case Decision::Then::kReturnError:
        // An interaction's answers are told of by its Responder, which alone knows whether the
        // interaction was lost: Discord's refusal names the request there (the token masked), as
        // the transport's own texts do.
        if (attempt.interaction_token && decision.error.IsRefused())
          co_return failed(decision.error.Prefixed(what + ": "));
        co_return failed(std::move(decision.error));
      case Decision::Then::kBackOff:
        ++attempt.retries;
        {
          net::steady_timer pause(strand, decision.pause);
          co_await pause.async_wait(net::use_awaitable);
        }
        break;
      case Decision::Then::kAwaitLimiter:
        ++attempt.rate_limit_retries;
        break;
      case Decision::Then::kAwaitWebhook:
        ++attempt.webhook_retries;
        {
          net::steady_timer pause(strand, decision.pause);
          co_await pause.async_wait(net::use_awaitable);
        }
        break;
    }
  }
}

Result<std::unique_ptr<Api>> Api::Create(std::string authentication, const Endpoints& endpoints,
                                         net::io_context& io, Limits limits) {
  // Never named in the error: it is a secret, and the control character would break the line.
  if (http::HasControl(authentication))
    return std::unexpected(ApiError::Other("the authentication string contains control characters"));
  if (endpoints.rest_base.empty()) return std::unexpected(ApiError::Other("no REST base URL"));
  return std::unique_ptr<Api>(new Api(std::make_unique<Impl>(std::move(authentication), endpoints, io, limits)));
}

Api::Api(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Api::~Api() = default;

const net::strand<net::io_context::executor_type>& Api::strand() const { return impl_->strand; }

void Api::OnTokenRefused(std::function<void(const ApiError&)> handler) {
  // Before the first call, whose move onto the strand orders this write before every read there.
  impl_->on_token_refused = std::move(handler);
}

// Each call is its route, its body and retry flags, and the decoder of its answer.
Api::Call<User> Api::CurrentUser() { return impl_->Invoke(routes::CurrentUser(), impl_->NewCall(), DecodeUser); }

Api::Call<GatewayBot> Api::GetGatewayBot() {
  return impl_->Invoke(routes::GetGatewayBot(), impl_->NewCall(), DecodeGatewayBot);
}

Api::Call<std::vector<ApplicationCommand>> Api::BulkOverwriteCommands(std::string application_id, std::string guild_id,
                                                                      std::vector<ApplicationCommand> commands) {
  CallSpec call = impl_->NewCall();
  call.body = EncodeCommands(commands, guild_id.empty());
  return impl_->Invoke(routes::BulkOverwriteCommands(application_id, guild_id), std::move(call), DecodeCommands);
}

Api::Call<void> Api::DeleteCommand(std::string application_id, std::string guild_id, std::string command_id,
                                   std::optional<Clock::time_point> due) {
  CallSpec call = impl_->NewCall();
  call.deletes = true;
  call.due = due;
  return impl_->Invoke(routes::DeleteCommand(application_id, guild_id, command_id), std::move(call), NoBody);
}

Api::Call<void> Api::RespondInteraction(std::string interaction_id, std::string interaction_token,
                                        InteractionResponse response, std::optional<Clock::time_point> due) {
  CallSpec call = impl_->NewCall();
  call.body = EncodeInteractionResponse(response);
  call.once_only = true;
  call.acknowledges = true;
  if (!due) call.limit = impl_->limits.callback_timeout;
  call.due = due;
  return impl_->Invoke(routes::RespondInteraction(interaction_id, interaction_token), std::move(call), NoBody);
}

Api::Call<Message> Api::CreateFollowup(std::string application_id, std::string interaction_token,
                                       MessageSend message) {
  CallSpec call = impl_->NewCall();
  call.body = EncodeMessage(message);
  call.once_only = true;
  return impl_->Invoke(routes::CreateFollowup(application_id, interaction_token), std::move(call), DecodeMessage);
}

Api::Call<Message> Api::EditOriginalResponse(std::string application_id, std::string interaction_token,
                                             MessageSend message, std::optional<Clock::time_point> token_end) {
  // An edit sets the same text again when repeated, so it may be retried like a read.
  CallSpec call = impl_->NewCall();
  call.body = EncodeMessage(message);
  call.after_deferral = token_end.has_value();
  call.due = token_end;
  return impl_->Invoke(routes::EditOriginalResponse(application_id, interaction_token), std::move(call),
                       DecodeMessage);
}

Api::Call<Channel> Api::CreateDM(std::string recipient_id) {
  // Opening a DM twice returns the same channel, so this POST may be repeated.
  CallSpec call = impl_->NewCall();
  call.body = EncodeRecipient(recipient_id);
  Result<Target> target = recipient_id.empty()
                              ? Result<Target>(std::unexpected(ApiError::NotSent("cannot call Discord: empty recipient ID")))
                              : routes::CreateDM();
  return impl_->Invoke(std::move(target), std::move(call), DecodeChannel);
}

Api::Call<Message> Api::SendMessage(std::string channel_id, MessageSend message) {
  CallSpec call = impl_->NewCall();
  call.body = EncodeMessage(message);
  call.once_only = true;
  return impl_->Invoke(routes::SendMessage(channel_id), std::move(call), DecodeMessage);
}

}  // namespace fcb::discord::rest
