/*
 * Runs a small Discord scene around the bot: a guild with five members, a text channel and two
 * voice channels is loaded into the simulator, and actions are printed as transcript lines through
 * Say. StartBot comes first, because it fills registered_, which Interrupt later needs to put
 * names to deleted command ids. A command goes through Use, which injects it and gathers the bot's
 * reply and messages into an Outcome, and PrintOutcome then turns that into text. Voice state is
 * held twice, in voice_ and in the simulator, and Join and Leave update both. voice_ runs parallel
 * to members_, so index i means the same person in each.
 */
#include "sandbox.hpp"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

namespace fcb::sandbox {
namespace {

using namespace std::chrono_literals;

// The guild setup, the commands used in the guild and the voice updates must carry this same id,
// or they would refer to different guilds.
constexpr std::string_view kGuildId = "810000000000000001";
constexpr std::string_view kGuildName = "CS:GO Squad";
constexpr std::string_view kBotName = "friendcode-bot";
constexpr std::size_t kWhereWidth = 14;

// Interrupt queries with this one pattern before and after the signal, so the two counts can be
// compared.
const sim::RouteMatch kCommandDeletes{"DELETE", "/applications/**"};

// A final newline adds no extra line, while blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "", "b". Empty text still gives one empty line, which lets Say read lines[0] without a
// check.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (out.empty()) out.emplace_back();
  return out;
}

std::string JoinWith(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

sim::VoiceStateInfo VoiceState(std::string user_id, std::string channel_id) {
  sim::VoiceStateInfo v;
  v.user_id = std::move(user_id);
  v.channel_id = std::move(channel_id);
  return v;
}

// True once the process has its own SIGINT handler: before that, an interrupt would simply kill it
// (it subscribes only after registering its commands).
bool CatchesInterrupt(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    // SigCgt is a hexadecimal mask in which signal n is bit n - 1. SIGINT is 2, so a mask ending
    // in 2 has its bit set and gives true.
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (SIGINT - 1)) & 1;
  }
  // Reached when the status file can't be opened, for instance because the process is gone, or has
  // no SigCgt line.
  return false;
}

}  // namespace

// The order matters: voice_ copies ids out of channels_, and the guild is built from all three
// lists. The text channel must stay first because text_channel() returns the front element.
// Members with an empty friend code are left out of the backend, which is what makes dave and erin
// unlinked.
Sandbox::Sandbox() {
  members_ = {
      {"alice", "310000000000000001", "SUCVS-FADA"},
      {"bob", "310000000000000002", "QKTGM-XBLP"},
      {"carol", "310000000000000003", "MHDBX-TVGU"},
      {"dave", "310000000000000004", ""},
      {"erin", "310000000000000005", ""},
  };
  channels_ = {
      {"general", "820000000000000001", 0},
      {"General", "820000000000000002", 2},
      {"Match", "820000000000000003", 2},
  };
  // alice and bob are already talking in General, dave waits in Match.
  voice_ = {channels_[1].id, channels_[1].id, "", channels_[2].id, ""};

  sim::GuildInfo guild;
  guild.id = kGuildId;
  guild.name = kGuildName;
  for (const auto& c : channels_) guild.channels.push_back({.id = c.id, .type = c.type, .name = c.name});
  for (std::size_t i = 0; i < members_.size(); ++i) {
    guild.members.push_back({.id = members_[i].id, .username = members_[i].name});
    if (!voice_[i].empty()) guild.voice_states.push_back(VoiceState(members_[i].id, voice_[i]));
  }
  env_.discord().AddGuild(std::move(guild));
  for (const auto& m : members_)
    if (!m.friend_code.empty()) env_.backend().AddUser(m.id, m.friend_code);
}

std::string_view Sandbox::guild_name() const { return kGuildName; }

// The result points into members_, which is not changed after construction. Join, Leave and
// InVoice rely on getting such a pointer's target.
const Member* Sandbox::FindMember(std::string_view name) const {
  for (const auto& m : members_)
    if (m.name == name) return &m;
  return nullptr;
}

const Member* Sandbox::MemberById(std::string_view id) const {
  for (const auto& m : members_)
    if (m.id == id) return &m;
  return nullptr;
}

const Channel* Sandbox::FindVoiceChannel(std::string_view name) const {
  for (const auto& c : channels_) {
    // The type test comes first because "general" and "General" differ only in case, and the text
    // channel would otherwise match before the voice one.
    if (c.type != 2 || c.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(c.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return &c;
  }
  return nullptr;
}

void Sandbox::Heading(std::string_view title) const {
  std::cout << "\n== " << title << " ==\n" << std::flush;
}

// Pads the location to 14 characters but never cuts a longer one. With "voice", a further line is
// indented by 15; if the text starts with "friendcode-bot: ", the colon is at 14 and 16 more are
// added, giving 31.
void Sandbox::Say(std::string_view where, std::string_view text) const {
  std::string w(where);
  if (w.size() < kWhereWidth) w.resize(kWhereWidth, ' ');
  // A bot message is shown as "friendcode-bot: text", its further lines under the first one.
  std::size_t indent = w.size() + 1;
  if (auto colon = text.find(": "); colon != std::string_view::npos && text.substr(0, colon) == kBotName)
    indent += colon + 2;
  auto lines = Lines(text);
  std::cout << w << ' ' << lines[0] << '\n';
  for (std::size_t i = 1; i < lines.size(); ++i) std::cout << std::string(indent, ' ') << lines[i] << '\n';
  std::cout << std::flush;
}

// Copies the text up to each "<@", then replaces the mention if its id belongs to a member:
// "<@!310000000000000003>" becomes "@carol". An unclosed or unknown mention is kept as it is.
std::string Sandbox::ShowMentions(std::string_view text) const {
  std::string out;
  while (!text.empty()) {
    auto open = text.find("<@");
    if (open == std::string_view::npos) break;
    out.append(text.substr(0, open));
    text.remove_prefix(open);
    auto close = text.find('>');
    std::string_view id = close == std::string_view::npos ? std::string_view() : text.substr(2, close - 2);
    if (!id.empty() && id.front() == '!') id.remove_prefix(1);
    const Member* m = id.empty() ? nullptr : MemberById(id);
    if (m == nullptr) {  // not a mention of anyone here: shown as written
      // Only the two characters "<@" are consumed, so a real mention later in the same stretch is
      // still found, and the loop moves forward on every pass.
      out.append(text.substr(0, 2));
      text.remove_prefix(2);
      continue;
    }
    out += "@" + m->name;
    text.remove_prefix(close + 1);
  }
  out.append(text);
  return out;
}

// Guild channels are tried first, then the members' DM channels, which are looked up on each call
// because they need not exist at construction. An id that matches neither is shown raw.
std::string Sandbox::ChannelLabel(std::string_view channel_id) const {
  for (const auto& c : channels_)
    if (c.id == channel_id) return c.type == 2 ? c.name + " (voice)" : "#" + c.name;
  for (const auto& m : members_)
    if (env_.discord().DMChannelOf(m.id) == channel_id) return "DM " + m.name;
  return "channel " + std::string(channel_id);
}

// The starting state prints as "General: alice, bob | Match: dave | not in voice: carol, erin".
void Sandbox::PrintVoice() {
  std::vector<std::string> parts;
  for (const auto& c : channels_) {
    if (c.type != 2) continue;
    std::vector<std::string> in;
    for (std::size_t i = 0; i < members_.size(); ++i)
      if (voice_[i] == c.id) in.push_back(members_[i].name);
    parts.push_back(c.name + ": " + (in.empty() ? "nobody" : JoinWith(in, ", ")));
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (voice_[i].empty()) out.push_back(members_[i].name);
  if (!out.empty()) parts.push_back("not in voice: " + JoinWith(out, ", "));
  Say("voice", JoinWith(parts, " | "));
}

bool Sandbox::StartBot() {
  // Makes the next NewLog read the log from its beginning.
  log_seen_ = 0;
  if (!env_.StartBot()) {
    Say("terminal", "friendcode-bot could not be started");
    return false;
  }
  Say("terminal", "$ friendcode-bot        (in " + env_.workdir().string() + ", next to its config.yaml)");
  // The two waits run one after the other, so a failed start can take up to 30 s. Both the log
  // line and at least one registered command are required.
  bool up = env_.bot().WaitForOutput("Bot is up!", 15s);
  bool registered = env_.discord().WaitUntil([&] { return !env_.discord().Commands().empty(); }, 15s);
  registered_ = env_.discord().Commands();
  if (!up || !registered) {
    Say("terminal", "friendcode-bot did not come up; its log:");
    std::cout << WholeLog() << std::flush;
    return false;
  }
  std::vector<std::string> names;
  for (const auto& c : registered_) names.push_back("/" + c.name);
  Say("discord", std::string(kBotName) + " is online; registered " + JoinWith(names, ", ") + " (global commands)");
  return true;
}

bool Sandbox::BotRunning() { return env_.bot().Running(); }

// Blocks until the bot replies or 4 s pass. With no reply, Outcome::reply is empty, but messages
// seen meanwhile are still returned.
Outcome Sandbox::Use(const Member& who, std::string_view command, bool in_dm) {
  sim::InteractionSpec spec;
  spec.name = command;
  spec.user_id = who.id;
  spec.username = who.name;
  if (!in_dm) {
    spec.guild_id = kGuildId;
    spec.channel_id = text_channel().id;
  } else if (auto dm = env_.discord().DMChannelOf(who.id)) {
    spec.channel_id = *dm;
  }
  // Counted before the injection, so that everything past this index was sent after the command
  // was used.
  std::size_t before = env_.discord().Messages().size();
  auto injected = env_.discord().InjectInteraction(spec);

  Outcome out;
  // Taken from the injected interaction and not from spec, whose channel id stays empty when the
  // member has no DM channel yet.
  out.channel_id = injected.channel_id;
  Say(ChannelLabel(out.channel_id), who.name + " used /" + std::string(command));
  out.reply = env_.discord().WaitForCallback(injected.id, 4s);
  // link-steam sends its link after the reply; give it the time a person would.
  if (out.reply && command == "link-steam")
    env_.discord().WaitUntil([&] { return env_.discord().Messages().size() > before; },
                             out.reply->content.starts_with("Couldn't") ? 300ms : 3000ms);
  auto all = env_.discord().Messages();
  if (all.size() > before) out.messages.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  return out;
}

void Sandbox::PrintOutcome(const Outcome& outcome, std::string_view) {
  std::string where = ChannelLabel(outcome.channel_id);
  if (!outcome.reply) {
    Say(where, "(no reply from " + std::string(kBotName) + ")");
  } else {
    std::string text = std::string(kBotName) + ": " + ShowMentions(outcome.reply->content);
    // 64 is Discord's ephemeral flag, which makes a reply visible only to the member who used the
    // command.
    if (outcome.reply->flags && (*outcome.reply->flags & 64)) text += "   (only you can see this)";
    if (outcome.reply->status >= 400)
      text += "   (Discord refused it: HTTP " + std::to_string(outcome.reply->status) + ")";
    Say(where, text);
  }
  for (const auto& m : outcome.messages)
    Say(ChannelLabel(m.channel_id), std::string(kBotName) + ": " + ShowMentions(m.content));
}

// who must be an element of members_ itself, not a copy, since its index is worked out from its
// address.
void Sandbox::Join(const Member& who, const Channel& voice) {
  auto i = static_cast<std::size_t>(&who - members_.data());
  voice_[i] = voice.id;
  env_.discord().SetVoiceState(kGuildId, VoiceState(who.id, voice.id));
  Say("voice", who.name + " joined " + voice.name);
}

void Sandbox::Leave(const Member& who) {
  auto i = static_cast<std::size_t>(&who - members_.data());
  // The label has to be read before the entry is cleared. The suffix " (voice)" is 8 characters,
  // so "General (voice)" is printed as "General"; someone who was not connected simply "left
  // voice".
  std::string was = ChannelLabel(voice_[i]);
  voice_[i].clear();
  env_.discord().SetVoiceState(kGuildId, VoiceState(who.id, ""));
  Say("voice", who.name + " left " + (was.ends_with(" (voice)") ? was.substr(0, was.size() - 8) : "voice"));
}

bool Sandbox::InVoice(const Member& who) const {
  return !voice_[static_cast<std::size_t>(&who - members_.data())].empty();
}

void Sandbox::SetDMsClosed(const Member& who, bool closed) {
  env_.discord().RefuseDMs(who.id, closed);
  Say("settings", who.name + (closed ? " no longer accepts direct messages from server members"
                                     : " accepts direct messages again"));
}

// Returns an empty optional if the bot is still running 15 s after the signal. The wait for its
// handler is capped at 5 s, after which SIGINT is sent regardless.
std::optional<sim::ExitStatus> Sandbox::Interrupt() {
  std::size_t before = env_.discord().Requests(kCommandDeletes).size();
  Say("terminal", "^C     (SIGINT to friendcode-bot, pid " + std::to_string(env_.bot().pid()) + ")");
  for (auto until = sim::Clock::now() + 5s; !CatchesInterrupt(env_.bot().pid()) && sim::Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  env_.bot().Signal(SIGINT);
  auto status = env_.bot().WaitExit(15s);

  auto deletes = env_.discord().Requests(kCommandDeletes);
  // Starts at the earlier count, so deletions made before the interrupt are not listed.
  for (std::size_t i = before; i < deletes.size(); ++i) {
    const auto& d = deletes[i];
    std::string name;
    // The snapshot from StartBot is used because a deleted command can no longer be looked up in
    // the simulator. The slash in the comparison makes the whole last path segment match, not just
    // the end of a longer id.
    for (const auto& c : registered_)
      if (d.path.ends_with("/" + c.id)) name = "  (/" + c.name + ")";
    Say("discord", d.method + " /api/v9" + d.path + " -> " + std::to_string(d.status) + name);
  }
  auto left = env_.discord().Commands();
  std::vector<std::string> names;
  for (const auto& c : left) names.push_back("/" + c.name);
  Say("discord", "commands still registered: " + (names.empty() ? std::string("none") : JoinWith(names, ", ")));
  if (!status) {
    Say("terminal", "friendcode-bot is still running 15 s after the interrupt");
  } else if (status->exited) {
    Say("terminal", "friendcode-bot exited with status " + std::to_string(status->code));
  } else {
    Say("terminal", "friendcode-bot was killed by signal " + std::to_string(status->signal));
  }
  return status;
}

std::string Sandbox::NewLog() {
  std::string all = env_.bot().Stderr();
  // log_seen_ is a byte offset into the full log: if 100 bytes were seen and it now holds 140, the
  // last 40 are returned. With nothing new, the result is empty.
  std::string fresh = all.size() > log_seen_ ? all.substr(log_seen_) : std::string();
  log_seen_ = all.size();
  return fresh;
}

std::string Sandbox::WholeLog() const { return env_.bot().Stderr(); }

}  // namespace fcb::sandbox
