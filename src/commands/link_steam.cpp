#include "backend/backend.hpp"
#include "commands/commands.hpp"
#include "commands/replies.hpp"
#include "commands/reply.hpp"
#include "http/http.hpp"
#include "log/log.hpp"

namespace fcb::commands {
namespace {

// Even the longest token, every byte of it escaped, makes a link Discord takes as a message.
static_assert(verificationBaseURL.size() + 3 * backend::kMaxTokenBytes <= 2000,
              "FCB_VERIFICATION_BASE_URL is too long for a link with the longest token to fit in a message");

boost::asio::awaitable<discord::Result<discord::Message>> SendLink(discord::Client& client, std::string channel_id,
                                                                  const std::string& token) {
  discord::MessageSend link;
  link.content = VerificationLink(token);
  link.allowed_mentions = NoMentions();
  co_return co_await client.SendMessage(std::move(channel_id), std::move(link));
}

}  // namespace

std::string VerificationLink(std::string_view token) {
  // '.' is unreserved: a token with dots in it (a signed one, say) stays as the backend wrote it.
  return std::string(verificationBaseURL) + http::PercentEncoded(token, ".");
}

boost::asio::awaitable<void> handleLinkSteam(discord::Client& client, backend::AccountLink& backend,
                                            const discord::InteractionCreate& event) {
  const auto& interaction = event.interaction;
  const discord::User* caller = interaction.member ? &interaction.member->user
                                : interaction.user ? &*interaction.user
                                                   : nullptr;
  if (caller == nullptr) {  // Discord always names the caller; nothing to answer otherwise
    log::Print(
        discord::LossLine(interaction.id, interaction.data.name, discord::Left::kNothing, "Discord named no caller"));
    co_return;
  }
  auto reply = client.BeginResponse(interaction);

  // The token comes first, so nothing is sent before the backend has answered.
  auto token = co_await backend.GetToken(caller->id);
  if (!token) {
    // A link without its token would look like it works and fail on the site.
    log::Print(token.error().message);
    (void)co_await Reply(reply, std::string(kLinkFailedReply));
    co_return;
  }

  if (!interaction.member) {
    (void)co_await Reply(reply, std::string(kLinkHereReply));
    (void)co_await SendLink(client, interaction.channel_id, *token);
    co_return;
  }

  // Discord opens the DM channel even for a member who takes no DMs from the server and refuses the
  // message itself, so the reply waits until the link is delivered.
  auto userDM = co_await client.CreateDM(caller->id);
  if (!userDM) {
    log::Print(userDM.error().message());
    (void)co_await Reply(reply, std::string(kLinkFailedReply));
    co_return;
  }
  if (auto sent = co_await SendLink(client, userDM->id, *token); !sent) {
    log::Print(sent.error().message());
    (void)co_await Reply(reply, std::string(kLinkFailedReply));
    co_return;
  }
  (void)co_await Reply(reply, std::string(kLinkSentReply));
}

}  // namespace fcb::commands
