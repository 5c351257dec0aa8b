/*
 * Turns the coroutine calls of Api into plain blocking ones for tests. Create builds the Api on
 * the context of TestLoop, and each request method hands its coroutine to Run, which spawns it on
 * that same loop and holds the calling thread until the result is there. Call these from a test's
 * thread, not from work on the loop, since the wait would hold up the loop's own thread.
 */
#pragma once
// The REST calls behind blocking ones, on a loop of the test binary's own: each case reads as a call
// and its result, while the calls themselves run on the event loop as they do in the bot.

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <string>

#include "discord/rest/api.hpp"
#include "runtime/loop.hpp"

namespace fcb::discord::rest {

// Built on first use and, being inline, one object for the whole binary, so every SyncApi shares
// it and it outlives each case's local objects.
inline runtime::EventLoop& TestLoop() {
  static runtime::EventLoop loop(2);
  return loop;
}

class SyncApi {
 public:
  // A refusal by Api::Create is handed on unchanged, and no wrapper is made.
  static Result<std::unique_ptr<SyncApi>> Create(std::string authentication, const Endpoints& endpoints,
                                                 Limits limits = {}) {
    auto api = Api::Create(std::move(authentication), endpoints, TestLoop().context(), limits);
    if (!api) return std::unexpected(api.error());
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<SyncApi>(new SyncApi(std::move(*api)));
  }

  void OnTokenRefused(std::function<void(const ApiError&)> handler) { api_->OnTokenRefused(std::move(handler)); }

  // Arguments go through as given. References to the caller's temporaries stay valid because Run
  // returns only after the coroutine has ended.
  template <class... A>
  Result<User> CurrentUser(A&&... a) { return Run(api_->CurrentUser(std::forward<A>(a)...)); }
  template <class... A>
  Result<GatewayBot> GetGatewayBot(A&&... a) { return Run(api_->GetGatewayBot(std::forward<A>(a)...)); }
  Result<std::vector<ApplicationCommand>> BulkOverwriteCommands(std::string app, std::string guild,
                                                                std::vector<ApplicationCommand> commands) {
    return Run(api_->BulkOverwriteCommands(std::move(app), std::move(guild), std::move(commands)));
  }
  Result<void> DeleteCommand(std::string app, std::string guild, std::string id) {
    return Run(api_->DeleteCommand(std::move(app), std::move(guild), std::move(id)));
  }
  Result<void> RespondInteraction(std::string id, std::string token, InteractionResponse response,
                                  std::optional<std::chrono::steady_clock::time_point> due = std::nullopt) {
    return Run(api_->RespondInteraction(std::move(id), std::move(token), std::move(response), due));
  }
  Result<Message> CreateFollowup(std::string app, std::string token, MessageSend message) {
    return Run(api_->CreateFollowup(std::move(app), std::move(token), std::move(message)));
  }
  Result<Message> EditOriginalResponse(std::string app, std::string token, MessageSend message,
                                       std::optional<std::chrono::steady_clock::time_point> token_end = std::nullopt) {
    return Run(api_->EditOriginalResponse(std::move(app), std::move(token), std::move(message), token_end));
  }
  Result<Channel> CreateDM(std::string recipient) { return Run(api_->CreateDM(std::move(recipient))); }
  Result<Message> SendMessage(std::string channel, MessageSend message) {
    return Run(api_->SendMessage(std::move(channel), std::move(message)));
  }

 private:
  explicit SyncApi(std::unique_ptr<Api> api) : api_(std::move(api)) {}
  template <class T>
  static T Run(boost::asio::awaitable<T> call) {
    // The awaitable does nothing until it is spawned. A failed Result comes back as a value, while
    // an exception that escapes the coroutine is rethrown here by get().
    return boost::asio::co_spawn(TestLoop().context(), std::move(call), boost::asio::use_future).get();
  }
  std::unique_ptr<Api> api_;
};

}  // namespace fcb::discord::rest
