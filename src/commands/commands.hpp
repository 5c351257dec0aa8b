#pragma once
// The bot's two slash commands: their definitions, the name-to-handler table and the router.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/backend.hpp"
#include "commands/verification_site.hpp"
#include "discord/client.hpp"

namespace fcb::commands {

// Coroutines on the clients' event loop: each reads top to bottom in its command's order, and a call
// that waits for the backend or Discord holds no thread. Both clients outlive every handler (main
// owns them; the Discord client's end waits for the handlers still running).
using Handler = boost::asio::awaitable<void> (*)(discord::Client&, backend::AccountLink&, const discord::InteractionCreate&);

// commands, commandHandlers, onInteractionCreate, handleLinkSteam, handleShowTeam and
// verificationBaseURL are the system's own names, kept as the bot's documents write them (so are
// the handlers' vcChannelId, vcUsers and userDM); everything else follows the house style.

// Registered in this order by one bulk overwrite.
extern const std::vector<discord::ApplicationCommand> commands;
// Built once before the gateway opens; read-only afterwards, so handlers look it up without a lock.
extern const std::unordered_map<std::string, Handler> commandHandlers;

// Routes application-command (2) and autocomplete (4) interactions by exact command name; ignores
// every other interaction type and unknown names without a word.
boost::asio::awaitable<void> onInteractionCreate(discord::Client& client, backend::AccountLink& backend,
                                                const discord::InteractionCreate& event);

// link-steam: a verification link, by DM when used in a guild, in the same conversation otherwise.
boost::asio::awaitable<void> handleLinkSteam(discord::Client& client, backend::AccountLink& backend,
                                            const discord::InteractionCreate& event);
// show-team: the friend codes of everybody in the caller's voice channel.
boost::asio::awaitable<void> handleShowTeam(discord::Client& client, backend::AccountLink& backend,
                                           const discord::InteractionCreate& event);

// The verification site, the build setting FCB_VERIFICATION_BASE_URL; the link is this followed
// directly by the user's token.
inline constexpr std::string_view verificationBaseURL = FCB_VERIFICATION_BASE_URL;

// verificationBaseURL followed by the token, every byte but RFC 3986's unreserved characters
// (letters, digits, "-", ".", "_", "~") percent-encoded: whatever the token holds, the link stays one
// working URL that ends in it, and the token can add no path segment, query or fragment.
std::string VerificationLink(std::string_view token);

}  // namespace fcb::commands
