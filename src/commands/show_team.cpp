#include <algorithm>
#include <unordered_set>
#include <utility>

#include "commands/commands.hpp"
#include "commands/replies.hpp"
#include "commands/reply.hpp"
#include "commands/team.hpp"
#include "log/log.hpp"
#include "log/utf8.hpp"

namespace fcb::commands {
namespace {

// Discord refuses anything but a snowflake in allowed_mentions.users, which would fail the reply.
bool LooksLikeSnowflake(std::string_view id) {
  return !id.empty() && id.size() <= 20 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Backs up from pos to the start of a UTF-8 character, so a cut never splits one.
size_t CharBoundary(std::string_view s, size_t pos) {
  size_t p = pos;
  while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  return p == 0 ? pos : p;
}

}  // namespace

std::vector<backend::userStruct> AskedFor(std::vector<backend::userStruct> records,
                                          const std::vector<std::string>& asked) {
  std::unordered_set<std::string_view> waiting(asked.begin(), asked.end());
  std::vector<backend::userStruct> kept;
  for (auto& r : records)
    if (waiting.erase(r.DiscordId) == 1) kept.push_back(std::move(r));
  return kept;
}

std::string ShownFriendCode(std::string_view code) {
  std::string out;
  out.reserve(code.size());
  for (size_t i = 0; i < code.size();) {
    char32_t cp = 0;
    size_t n = log::Utf8At(code, i, cp);
    // A malformed byte, or what would break the line, forge a new one or reorder the text around it.
    if (n == 0 || cp < 0x20 || cp == 0x7F || log::IsLayoutControl(cp)) {
      out += "\uFFFD";
      n = std::max<size_t>(n, 1);
    } else {
      out.append(code, i, n);
      // Discord parses a mention only from "<@", "<#", "</", "@everyone" and the like, written together.
      if (cp == '<' || cp == '@') out += "\u200B";
    }
    i += n;
  }
  return out;
}

std::vector<std::string> ChannelMembers(const std::vector<discord::VoiceState>& states, std::string_view caller) {
  discord::Snowflake vcChannelId;
  for (const auto& s : states)
    if (s.user_id == caller) vcChannelId = s.channel_id;  // the last matching state wins

  std::vector<std::string> vcUsers;
  // The cache holds no state without a channel, so a caller in no channel matches nobody.
  if (vcChannelId.empty()) return vcUsers;
  for (const auto& s : states)
    if (s.channel_id == vcChannelId) vcUsers.push_back(s.user_id.str());
  return vcUsers;
}

std::vector<discord::MessageSend> TeamMessages(const std::vector<backend::userStruct>& records, TeamLimits limits) {
  std::vector<discord::MessageSend> out;
  auto start_message = [&] {
    out.emplace_back();
    out.back().allowed_mentions = NoMentions();
  };
  for (const auto& r : records) {
    if (r.DiscordId.empty()) continue;
    std::string line = "<@" + r.DiscordId + ">: " + ShownFriendCode(r.FriendCode) + "\n";
    if (out.empty() || out.back().content.size() + line.size() > limits.max_bytes ||
        out.back().allowed_mentions->users.size() >= limits.max_mentions)
      start_message();
    auto& users = out.back().allowed_mentions->users;
    if (LooksLikeSnowflake(r.DiscordId) && std::find(users.begin(), users.end(), r.DiscordId) == users.end())
      users.push_back(r.DiscordId);
    std::string_view rest = line;
    // Only an absurdly long friend code gets here: cut it, mention first.
    while (out.back().content.size() + rest.size() > limits.max_bytes) {
      size_t room = limits.max_bytes - out.back().content.size();
      size_t cut = CharBoundary(rest, room);
      out.back().content.append(rest.substr(0, cut));
      rest.remove_prefix(cut);
      start_message();
    }
    out.back().content.append(rest);
  }
  return out;
}

boost::asio::awaitable<void> handleShowTeam(discord::Client& client, backend::AccountLink& backend,
                                           const discord::InteractionCreate& event) {
  const auto& interaction = event.interaction;
  // One lookup that also copies the voice states under the cache's lock.
  auto guild = client.Guild(interaction.guild_id);
  if (!guild) {
    // The first line as the bot has always written it; the second says which interaction got nothing.
    log::Print("couldn't find guild");
    log::Print(discord::LossLine(interaction.id, interaction.data.name, discord::Left::kNothing,
                                 "its server is not in the cache (used outside a server?)"));
    co_return;
  }
  auto reply = client.BeginResponse(interaction);
  std::string caller = interaction.member ? interaction.member->user.id : std::string();
  std::vector<std::string> vcUsers = ChannelMembers(guild->voice_states, caller);

  auto records = co_await backend.GetFriendCodes(vcUsers);
  if (!records) {
    log::Print(records.error().message);
    (void)co_await Reply(reply, std::string(kTeamFailedReply));
    co_return;
  }

  auto messages = TeamMessages(AskedFor(std::move(*records), vcUsers));
  if (messages.empty()) {
    (void)co_await Reply(reply, std::string(kNoCodesReply));
    co_return;
  }
  // A part that did not land is logged by the response, once for the interaction.
  if (!co_await Reply(reply, std::move(messages.front().content), std::move(*messages.front().allowed_mentions)))
    co_return;
  // The parts belong together: once one is refused the rest would read as the whole answer.
  for (size_t i = 1; i < messages.size(); ++i)
    if (!co_await reply.Followup(std::move(messages[i]))) co_return;
}

}  // namespace fcb::commands
