#pragma once
// The Discord client facade: REST calls, the gateway connection and the state cache behind one object,
// all on an event loop the caller owns. It knows nothing of the bot's commands.
//
// Start-up and shutdown calls block (never call them from the loop); what handlers use are
// coroutines, so that an interaction waiting for Discord holds no thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "discord/types/error.hpp"
#include "discord/types/event.hpp"
#include "discord/types/model.hpp"
#include "discord/types/options.hpp"
#include "discord/responder.hpp"

namespace fcb::discord {

// What an operator wants to see of the client.
struct Status {
  int shards_connected = 0;  // with a session that is up
  int shard_count = 0;
  std::size_t guilds = 0;    // in the cache
  std::string last_gateway_fault;  // empty until a session went down
  // While a shard waits for Discord's daily session start budget to renew: when it does.
  std::optional<std::chrono::system_clock::time_point> session_starts_reset_at;
};

class Client {
 public:
  // What the client calls back, given once to Open; any may be left empty. The event handlers run
  // on the loop, the interaction handler as a coroutine per event, after the cache has taken the
  // event in; one that throws is logged.
  struct Handlers {
    std::function<void(Client&, const Ready&)> ready;
    std::function<boost::asio::awaitable<void>(Client&, const InteractionCreate&)> interaction;
    // Once, on a thread of its own, when the gateway closes in a way reconnecting cannot mend (bad
    // token, bad intents...). Unset: the error is logged.
    std::function<void(const ApiError&)> fatal;
    // Once, on a thread of its own, when Discord first refuses the bot token on a REST call (the
    // token was reset or revoked), unless that came before Open; no REST call is sent after a
    // refusal. Calls answered by an interaction token's 401 never count.
    std::function<void(const ApiError&)> token_refused;
    // On the loop, when a shard begins to wait for Discord's daily session start budget, inside Open
    // or later; the wait can last hours. Quick: it holds up the shard's events.
    std::function<void(const SessionStartsSpent&)> session_starts_spent;
  };

  // Keeps the authentication string ("Bot " + token) for REST and identify. No network traffic.
  // Refuses a string with control characters. Everything the client does runs on `io`, whose loop
  // must keep running until the client is destroyed.
  static Result<std::unique_ptr<Client>> Create(boost::asio::io_context& io, std::string authentication,
                                                Endpoints endpoints = {});
  // Closes, then waits for the handlers, deferrals and ticks still under way, which may go on using
  // the client (every call they make has a time limit, so the wait ends); then lets go of the
  // gateway and the REST client. Never from the loop.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET users/@me.
  Result<User> CurrentUser();

  // Sent in identify exactly as set.
  void SetIntents(std::uint32_t intents);

  // Takes the handlers, fetches the gateway address and the recommended shard count, connects every
  // shard, and returns once shard 0 has identified and processed its first event. An error when that
  // event was not READY, when the gateway cannot be reached, or when it refuses the session.
  Result<void> Open(Handlers handlers);

  // The READY user and application ID of the current session, once Open has returned.
  std::optional<Ready> ReadyState() const;

  Status GetStatus() const;
  // The two below are no Handlers: they are the caller's own schedules, each with its period, begun
  // once it is ready for them (the bot's, once the commands are registered).
  // After Open: calls `tick` every `interval` from the gateway's event loop until Close (the client's
  // end waits for a tick under way). A wedged loop stops calling it, so a watchdog fed from here sees
  // the client stall.
  void OnTick(std::chrono::milliseconds interval, std::function<void()> tick);
  // Calls `changed` from the loop when GetStatus may say something new: a shard's session came up
  // or went down, guilds came or went. What happens within `settle` of the first change is reported
  // once, so that the guilds of a start-up, arriving one by one, make a call a `settle`, not one each.
  void OnStatusChange(std::chrono::milliseconds settle, std::function<void()> changed);

  // PUT applications/{app}/commands, or .../guilds/{guild}/commands when guild_id is not empty.
  Result<std::vector<ApplicationCommand>> BulkOverwriteCommands(std::string_view application_id,
                                                                std::string_view guild_id,
                                                                const std::vector<ApplicationCommand>& commands);
  // DELETE applications/{app}/commands/{id}, or under guilds/{guild}; `due`, when set, ends the
  // call (every attempt and wait) earlier than its usual limit.
  Result<void> DeleteCommand(std::string_view application_id, std::string_view guild_id,
                             std::string_view command_id,
                             std::optional<std::chrono::steady_clock::time_point> due = std::nullopt);

  // Starts answering an interaction inside Discord's window (see responder.hpp): from here the client
  // defers on its own if Send has not come by the deferral time.
  Responder BeginResponse(const Interaction& interaction);
  // POST users/@me/channels.
  boost::asio::awaitable<Result<Channel>> CreateDM(std::string recipient_id);
  // POST channels/{id}/messages.
  boost::asio::awaitable<Result<Message>> SendMessage(std::string channel_id, MessageSend message);

  // A copy of the cached guild and its voice states, taken under the cache's lock; an error for an
  // unknown or empty guild ID.
  Result<GuildSnapshot> Guild(std::string_view guild_id) const;

  // The first step of a shutdown. Until `until`, interactions go on reaching their handler (the
  // gateway is open, and a member who uses a command now is answered as ever), and this waits for
  // all of them, their responses included, to be over. From its return no new interaction reaches
  // its handler: one that arrives before the gateway has closed gets `turned_away` as its answer.
  // How many interactions were still under way at `until`. Never from the loop. Interactions the
  // client has taken in before are ignored when they come again, now as at any time.
  int Drain(std::chrono::steady_clock::time_point until, MessageSend turned_away);

  // Closes the gateway with 1000; no new event reaches a handler. Does not wait for running handlers.
  void Close();

  // Waits until nothing the client started on the loop is still under way (handlers, responses,
  // ticks), at most until `until`; how many interactions still are. Never from the loop. What
  // still runs at `until` is waited for by the client's end, unless the process ends first.
  int Settle(std::chrono::steady_clock::time_point until);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fcb::discord
