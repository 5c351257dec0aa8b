#pragma once
// The sandbox world: one guild on the local Discord, its members, the sample backend, and the
// unchanged bot binary, with every action printed the way a person would see it in Discord.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/e2e.hpp"

namespace fcb::sandbox {

struct Member {
  std::string name;
  std::string id;
  std::string friend_code;  // empty: not linked in the backend
};

struct Channel {
  std::string name;
  std::string id;
  int type = 0;  // 0 text, 2 voice
};

// What the bot did in answer to one command.
struct Outcome {
  std::optional<sim::CallbackInfo> reply;
  std::vector<sim::MessageInfo> messages;  // messages the bot sent meanwhile, in order
  std::string channel_id;                  // where the command was used
};

class Sandbox {
 public:
  Sandbox();  // starts the simulator and the backend in the namespace; throws when it cannot

  const std::vector<Member>& members() const { return members_; }
  const Member* FindMember(std::string_view name) const;
  const Channel* FindVoiceChannel(std::string_view name) const;
  const Channel& text_channel() const { return channels_.front(); }
  std::string_view guild_name() const;
  sim::Simulator& discord() { return env_.discord(); }
  sim::Backend& backend() { return env_.backend(); }
  sim::Process& bot() { return env_.bot(); }

  // Prints the guild, then starts the bot and waits for it to register its commands.
  bool StartBot();
  bool BotRunning();

  // A member uses a slash command in the text channel, or in their DM with the bot.
  Outcome Use(const Member& who, std::string_view command, bool in_dm);
  void Join(const Member& who, const Channel& voice);
  void Leave(const Member& who);
  bool InVoice(const Member& who) const;
  void SetDMsClosed(const Member& who, bool closed);
  // Where each member is connected now.
  void PrintVoice();

  // Ctrl-C to the bot, then what Discord saw during the shutdown. The exit status, if it ended.
  std::optional<sim::ExitStatus> Interrupt();

  // The bot's log lines written since the previous call.
  std::string NewLog();
  std::string WholeLog() const;

  // "<@id>" and "<@!id>" as "@name", the way Discord renders a mention.
  std::string ShowMentions(std::string_view text) const;
  // A channel as a person sees it: "#general", "General (voice)", "DM carol".
  std::string ChannelLabel(std::string_view channel_id) const;

  // Transcript lines: a location column, then the text, continuation lines aligned under it.
  void Say(std::string_view where, std::string_view text) const;
  void Heading(std::string_view title) const;
  void PrintOutcome(const Outcome& outcome, std::string_view command);

 private:
  const Member* MemberById(std::string_view id) const;

  mutable sim::E2E env_;  // its accessors are not const; reading records changes nothing
  std::vector<Member> members_;
  std::vector<Channel> channels_;  // the text channel first, then the voice channels
  std::vector<std::string> voice_;  // voice channel id per member, "" when not connected
  std::vector<sim::StoredCommand> registered_;
  std::size_t log_seen_ = 0;
};

}  // namespace fcb::sandbox
