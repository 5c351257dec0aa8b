// friendcode-sandbox: the unchanged bot against the local Discord and the sample backend, with a
// scripted session shown the way the members would see it, then (on a terminal) a prompt.
// Runs inside scripts/netns-run, which scripts/sandbox takes care of.

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <sstream>

#include "commands/commands.hpp"
#include "sandbox.hpp"

namespace {

using fcb::sandbox::Member;
using fcb::sandbox::Outcome;
using fcb::sandbox::Sandbox;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "Usage: friendcode-sandbox [--check]\n"
    "  Plays a scripted session of friendcode-bot against the local Discord, then offers a prompt\n"
    "  when a terminal is attached. --check plays the session only and exits with status 1 when an\n"
    "  expected reply is missing. Run it through scripts/sandbox.\n";

constexpr std::string_view kHelp =
    "  alice /show-team         alice uses /show-team in #general\n"
    "  carol /link-steam dm     carol uses /link-steam in her DM with the bot (\"dm\" works for both)\n"
    "  bob join General         bob connects to a voice channel (General or Match)\n"
    "  bob leave                bob disconnects from voice\n"
    "  dave dms on|off          dave opens or closes his direct messages\n"
    "  who                      who is in which voice channel\n"
    "  log                      the bot's log so far\n"
    "  help                     this list\n"
    "  quit                     Ctrl-C to the bot and its orderly shutdown (also Ctrl-D or Ctrl-C here)\n"
    "  Members: alice, bob, carol (linked), dave, erin (not linked).\n";

std::string Escaped(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// Records what did not happen as it should; each miss is printed where it happened.
class Checks {
 public:
  void Expect(bool ok, const std::string& what) {
    if (ok) return;
    misses_.push_back(what);
    std::cout << "  !! missing: " << what << "\n" << std::flush;
  }
  const std::vector<std::string>& misses() const { return misses_; }

 private:
  std::vector<std::string> misses_;
};

// The show-team reply for these members, in the order the backend answers (the order of the voice
// states).
std::string Team(const Sandbox& s, std::initializer_list<std::string_view> names) {
  std::string t;
  for (auto n : names) {
    const Member* m = s.FindMember(n);
    t += "<@" + m->id + ">: " + m->friend_code + "\n";
  }
  return t;
}

void ExpectReply(Checks& c, const Outcome& o, const std::string& action, std::string_view want) {
  std::string got = o.reply ? "\"" + Escaped(o.reply->content) + "\"" : std::string("no reply");
  c.Expect(o.reply && o.reply->content == want,
           action + ": the reply \"" + Escaped(want) + "\" (got " + got + ")");
}

// Exactly one message, the verification link with the member's own token, in that channel.
void ExpectLink(Checks& c, Sandbox& s, const Outcome& o, const Member& who, std::optional<std::string> channel) {
  std::string want = std::string(fcb::commands::verificationBaseURL) + s.backend().TokenOf(who.id).value_or("?");
  bool ok = channel && o.messages.size() == 1 && o.messages[0].channel_id == *channel &&
            o.messages[0].content == want;
  c.Expect(ok, who.name + "'s verification link " + want + " in " + (channel ? s.ChannelLabel(*channel) : "a DM"));
}

Outcome Show(Sandbox& s, std::string_view who, std::string_view command, bool in_dm = false) {
  auto o = s.Use(*s.FindMember(who), command, in_dm);
  s.PrintOutcome(o, command);
  return o;
}

void PrintLog(Sandbox& s, const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) s.Say("bot log", line);
}

bool Script(Sandbox& s, Checks& c) {
  s.Heading("The server \"" + std::string(s.guild_name()) + "\"");
  s.Say("channels", "#general (text), General (voice), Match (voice)");
  for (const auto& m : s.members()) {
    std::string name = m.name;
    name.resize(8, ' ');
    s.Say("member", name + (m.friend_code.empty() ? "not linked yet" : "linked, friend code " + m.friend_code));
  }
  s.PrintVoice();

  s.Heading("friendcode-bot starts");
  bool up = s.StartBot();
  c.Expect(up, "friendcode-bot comes up and registers its commands");
  if (!up) return false;
  std::vector<std::string> names;
  for (const auto& cmd : s.discord().Commands()) names.push_back(cmd.name);
  c.Expect(names == std::vector<std::string>{"link-steam", "show-team"}, "/link-steam and /show-team registered");

  s.Heading("alice asks who is on her team");
  ExpectReply(c, Show(s, "alice", "show-team"), "alice /show-team", Team(s, {"alice", "bob"}));

  s.Heading("carol joins General, and alice asks again");
  s.Join(*s.FindMember("carol"), *s.FindVoiceChannel("General"));
  ExpectReply(c, Show(s, "alice", "show-team"), "alice /show-team after carol joined",
              Team(s, {"alice", "bob", "carol"}));

  s.Heading("bob leaves, and alice asks once more");
  s.Leave(*s.FindMember("bob"));
  ExpectReply(c, Show(s, "alice", "show-team"), "alice /show-team after bob left", Team(s, {"alice", "carol"}));

  s.Heading("dave, alone in Match and not linked");
  ExpectReply(c, Show(s, "dave", "show-team"), "dave /show-team", "No friend codes found");

  s.Heading("carol links her Steam account from the server");
  const Member& carol = *s.FindMember("carol");
  auto o = Show(s, "carol", "link-steam");
  ExpectReply(c, o, "carol /link-steam in #general", "A verification link has been send to your DM's");
  ExpectLink(c, s, o, carol, s.discord().DMChannelOf(carol.id));

  s.Heading("erin does the same in her DM with the bot");
  const Member& erin = *s.FindMember("erin");
  o = Show(s, "erin", "link-steam", true);
  ExpectReply(c, o, "erin /link-steam in her DM", "Your verification link:");
  ExpectLink(c, s, o, erin, o.channel_id);

  s.Heading("dave has closed his direct messages");
  const Member& dave = *s.FindMember("dave");
  s.SetDMsClosed(dave, true);
  o = Show(s, "dave", "link-steam");
  ExpectReply(c, o, "dave /link-steam with DMs closed", "Couldn't send you verification link");
  c.Expect(o.messages.empty(), "no link sent to dave");
  // As on Discord: the DM channel opens, the message with the link is what gets refused.
  for (const auto& r : s.discord().Requests({"POST", "/channels/*/messages"}))
    if (r.status == 403)
      s.Say("discord", "POST /api/v9" + r.path + " -> 403 (code 50007): the DM channel opened, the link was refused");
  c.Expect(s.bot().WaitForOutput("50007", 2s), "Discord's error 50007 in the bot's log");

  s.Heading("Ctrl-C: the orderly shutdown");
  auto status = s.Interrupt();
  c.Expect(status && status->exited && status->code == 0, "exit status 0 after the interrupt");
  c.Expect(s.WholeLog().find("Gracefully shutting down") != std::string::npos, "\"Gracefully shutting down\" logged");
  c.Expect(s.discord().Commands().empty(), "both commands removed at shutdown");

  s.Heading("friendcode-bot's log (its standard error)");
  PrintLog(s, s.WholeLog());
  return true;
}

volatile std::sig_atomic_t interrupted = 0;
void OnInterrupt(int) { interrupted = 1; }

// Ctrl-C at the prompt ends the prompt (the read returns), instead of the sandbox.
void CatchInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the blocked read must return
  ::sigaction(SIGINT, &sa, nullptr);
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// One prompt line; false when it asks to quit.
bool Obey(Sandbox& s, const std::vector<std::string>& w) {
  const std::string& first = w[0];
  if (first == "quit" || first == "exit" || first == "q") return false;
  if (first == "help" || first == "?") {
    std::cout << kHelp;
    return true;
  }
  if (first == "who") {
    s.PrintVoice();
    return true;
  }
  if (first == "log") {
    PrintLog(s, s.WholeLog());
    return true;
  }
  const Member* m = s.FindMember(first);
  if (m == nullptr || w.size() < 2) {
    std::cout << "  ? \"" << first << "\" is not a member here or a prompt command; try help\n";
    return true;
  }
  const std::string& verb = w[1];
  if (verb.starts_with("/") && verb.size() > 1) {
    bool dm = w.size() > 2 && w[2] == "dm";
    s.PrintOutcome(s.Use(*m, verb.substr(1), dm), verb.substr(1));
  } else if (verb == "join" && w.size() > 2) {
    const auto* ch = s.FindVoiceChannel(w[2]);
    if (ch == nullptr) std::cout << "  ? no voice channel \"" << w[2] << "\" (General, Match)\n";
    else s.Join(*m, *ch);
  } else if (verb == "leave") {
    s.Leave(*m);
  } else if (verb == "dms" && w.size() > 2 && (w[2] == "on" || w[2] == "off")) {
    s.SetDMsClosed(*m, w[2] == "off");
  } else {
    std::cout << "  ? try: " << first << " /show-team, " << first << " /link-steam dm, " << first
              << " join General, " << first << " leave\n";
  }
  return true;
}

int Prompt(Sandbox& s) {
  s.Heading("Your turn: friendcode-bot started again");
  if (!s.StartBot()) return 1;
  s.NewLog();
  std::cout << kHelp << std::flush;
  CatchInterrupt();
  for (std::string line;;) {
    std::cout << "sandbox> " << std::flush;
    if (!std::getline(std::cin, line) || interrupted) {
      std::cout << "\n";
      break;
    }
    auto w = Words(line);
    if (w.empty()) continue;
    if (!Obey(s, w)) break;
    PrintLog(s, s.NewLog());
    if (!s.BotRunning()) {
      s.Say("terminal", "friendcode-bot has stopped");
      return 1;
    }
  }
  s.Heading("Shutting down");
  auto status = s.Interrupt();
  s.Heading("friendcode-bot's log (its standard error)");
  PrintLog(s, s.WholeLog());
  return status && status->exited && status->code == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--check") {
      check = true;
    } else {
      std::cerr << kUsage;
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (!sim::E2E::InNamespace()) {
    std::cerr << "friendcode-sandbox needs the private network namespace; run scripts/sandbox\n";
    return 2;
  }

  try {
    Sandbox s;
    Checks c;
    Script(s, c);
    std::cout << "\n";
    if (!c.misses().empty()) {
      std::cout << "sandbox: " << c.misses().size() << " expected thing(s) did not happen:\n";
      for (const auto& m : c.misses()) std::cout << "  - " << m << "\n";
      return 1;
    }
    std::cout << "sandbox: every expected reply arrived.\n" << std::flush;
    if (check || !::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return 0;
    return Prompt(s);
  } catch (const std::exception& e) {
    std::cerr << "friendcode-sandbox: " << e.what() << "\n";
    return 1;
  }
}
