/*
 * Packs a text and its ping list into one message and awaits the responder's send.
 */
#include "commands/reply.hpp"

namespace fcb::commands {

discord::AllowedMentions NoMentions() { return discord::AllowedMentions{}; }

boost::asio::awaitable<discord::Result<void>> Reply(discord::Responder& response, std::string content,
                                                   discord::AllowedMentions mentions) {
  discord::MessageSend message;
  message.content = std::move(content);
  // Set even when empty: without this field Discord parses every mention in the content.
  message.allowed_mentions = std::move(mentions);
  co_return co_await response.Send(std::move(message));
}

}  // namespace fcb::commands
