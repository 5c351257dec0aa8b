#pragma once
// Discord's REST API v9 over the shared HTTP client: typed calls, rate-limit buckets, retries.
// One Api per client; safe to call from many threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "discord/types/error.hpp"
#include "discord/types/model.hpp"
#include "discord/types/options.hpp"

namespace fcb::discord::rest {

// Time limits and retry bounds. Every wait (rate limits, back-off) counts against the call's limit.
struct Limits {
  std::chrono::milliseconds call_timeout{15'000};     // any call, all attempts and waits included
  std::chrono::milliseconds callback_timeout{2'500};  // interaction callbacks without a due time
  std::chrono::milliseconds connect_timeout{5'000};
  int max_retries = 3;              // after 5xx answers and transport failures
  int max_rate_limit_retries = 3;   // after 429 answers
  std::chrono::milliseconds retry_backoff{250};  // doubles with every retry
  std::chrono::seconds edge_block{30};  // least pause after an answer of Discord's edge instead of its API
  // After a 404 Unknown Webhook on the edit right after a deferral, which reports have seen cured
  // within about 10 s by two or three repeats: 1 s, 2 s, 4 s.
  int max_webhook_retries = 3;
  std::chrono::milliseconds webhook_backoff{1'000};  // doubles with every retry
};

// Every call is a coroutine on the event loop given at creation: a call that waits for its answer,
// a rate limit or a back-off holds no thread. The loop must outlive the Api.
class Api {
 public:
  // Refuses an authentication string with control characters; no network traffic.
  static Result<std::unique_ptr<Api>> Create(std::string authentication, const Endpoints& endpoints,
                                            boost::asio::io_context& io, Limits limits = {});
  ~Api();

  // Called once, on the loop, when Discord first answers 401 to a request authenticated
  // by the bot token (the token was reset or revoked). Interaction-token routes never trigger it.
  // From then on no request is sent. Set before the first call: the calls read it without a lock.
  void OnTokenRefused(std::function<void(const ApiError&)> handler);

  template <class T>
  using Call = boost::asio::awaitable<Result<T>>;

  // The strand every call runs on, with its HTTP client: a coroutine there calls through without a hop.
  const boost::asio::strand<boost::asio::io_context::executor_type>& strand() const;

  Call<User> CurrentUser();
  Call<GatewayBot> GetGatewayBot();
  Call<std::vector<ApplicationCommand>> BulkOverwriteCommands(std::string application_id, std::string guild_id,
                                                              std::vector<ApplicationCommand> commands);
  // `due` (when set) ends every attempt and wait, as for RespondInteraction.
  Call<void> DeleteCommand(std::string application_id, std::string guild_id, std::string command_id,
                           std::optional<std::chrono::steady_clock::time_point> due = std::nullopt);
  // The first response; `due` (when set) ends every attempt and wait, since Discord refuses a first
  // response after its window.
  Call<void> RespondInteraction(std::string interaction_id, std::string interaction_token, InteractionResponse response,
                                std::optional<std::chrono::steady_clock::time_point> due = std::nullopt);
  // Interaction-token webhooks. One that answered 404 is not called again.
  Call<Message> CreateFollowup(std::string application_id, std::string interaction_token, MessageSend message);
  // PATCH webhooks/{app}/{token}/messages/@original: the message of a type 4 or 5 response. After a
  // deferral (type 5) `token_end`, the end of the interaction token's life, is set: a 404 Unknown
  // Webhook is then tried again a few times, while the token lives, before the webhook counts as gone.
  Call<Message> EditOriginalResponse(std::string application_id, std::string interaction_token, MessageSend message,
                                     std::optional<std::chrono::steady_clock::time_point> token_end = std::nullopt);
  Call<Channel> CreateDM(std::string recipient_id);
  Call<Message> SendMessage(std::string channel_id, MessageSend message);

 private:
  struct Impl;
  explicit Api(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fcb::discord::rest
