#include "commands/commands.hpp"

namespace fcb::commands {

namespace {

constexpr int kGuildInstall = 0;
constexpr int kGuildContext = 0, kBotDMContext = 1;

// Guild install only: a user-installed command would show in DMs with other people and in servers
// without the bot, where neither command can answer.
discord::ApplicationCommand SlashCommand(std::string name, std::string description, std::vector<int> contexts) {
  discord::ApplicationCommand c;
  c.type = 1;  // chat input
  c.name = std::move(name);
  c.description = std::move(description);
  c.integration_types = {kGuildInstall};
  c.contexts = std::move(contexts);
  return c;
}

}  // namespace

const std::vector<discord::ApplicationCommand> commands = {
    SlashCommand("link-steam", "Link your steam account", {kGuildContext, kBotDMContext}),
    // Needs the caller's voice channel, which only a server has.
    SlashCommand("show-team", "Shows the CS:GO friend codes of the other users in VC", {kGuildContext}),
};

const std::unordered_map<std::string, Handler> commandHandlers = {
    {"link-steam", &handleLinkSteam},
    {"show-team", &handleShowTeam},
};

boost::asio::awaitable<void> onInteractionCreate(discord::Client& client, backend::AccountLink& backend,
                                                const discord::InteractionCreate& event) {
  constexpr int kApplicationCommand = 2, kAutocomplete = 4;
  const auto& i = event.interaction;
  if (i.type != kApplicationCommand && i.type != kAutocomplete) co_return;
  auto handler = commandHandlers.find(i.data.name);
  if (handler == commandHandlers.end()) co_return;
  co_await handler->second(client, backend, event);
}

}  // namespace fcb::commands
