#include "commands/commands.hpp"

namespace fcb::commands {

namespace {

discord::ApplicationCommand SlashCommand(std::string name, std::string description) {
  discord::ApplicationCommand c;
  c.type = 1;  // chat input
  c.name = std::move(name);
  c.description = std::move(description);
  return c;
}

}  // namespace

const std::vector<discord::ApplicationCommand> commands = {
    SlashCommand("link-steam", "Link your steam account"),
    SlashCommand("show-team", "Shows the CS:GO friend codes of the other users in VC"),
};

const std::unordered_map<std::string, Handler> commandHandlers = {
    {"link-steam", &handleLinkSteam},
    {"show-team", &handleShowTeam},
};

void onInteractionCreate(discord::Client& client, const discord::InteractionCreate& event) {
  constexpr int kApplicationCommand = 2, kAutocomplete = 4;
  const auto& i = event.interaction;
  if (i.type != kApplicationCommand && i.type != kAutocomplete) return;
  auto handler = commandHandlers.find(i.data.name);
  if (handler == commandHandlers.end()) return;
  handler->second(client, event);
}

}  // namespace fcb::commands
