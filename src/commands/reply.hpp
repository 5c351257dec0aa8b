#pragma once
// What the commands send: text replies visible to the whole channel, and plain messages. Text from the
// backend ends up in them, so every message says exactly whom it may ping.

#include <string>
#include <string_view>

#include "discord/client.hpp"

namespace fcb::commands {

// Pings nobody, whatever the text holds.
discord::AllowedMentions NoMentions();

// Answers the interaction with a channel message (no flags): the first response, or the edit of the
// deferred one when the answer came too late for Discord's window. An answer that did not land is
// logged by the response itself, so a handler may drop the result.
boost::asio::awaitable<discord::Result<void>> Reply(discord::Responder& response, std::string content,
                                                   discord::AllowedMentions mentions = NoMentions());

}  // namespace fcb::commands
