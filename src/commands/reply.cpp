#include "commands/reply.hpp"

namespace fcb::commands {

discord::AllowedMentions NoMentions() { return discord::AllowedMentions{}; }

void Reply(discord::Client& client, const discord::Interaction& interaction, std::string content,
           discord::AllowedMentions mentions) {
  discord::InteractionResponse response;
  response.type = 4;
  response.data.content = std::move(content);
  response.data.allowed_mentions = std::move(mentions);
  (void)client.RespondInteraction(interaction, response);
}

}  // namespace fcb::commands
