#include "commands/reply.hpp"

namespace fcb::commands {

discord::AllowedMentions NoMentions() { return discord::AllowedMentions{}; }

discord::Result<void> Reply(discord::Response& response, std::string content, discord::AllowedMentions mentions) {
  discord::MessageSend message;
  message.content = std::move(content);
  message.allowed_mentions = std::move(mentions);
  return response.Send(message);
}

}  // namespace fcb::commands
