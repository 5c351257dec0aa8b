// friendcode-sandbox: the unchanged bot against the local Discord and the sample backend, with a
// scripted session shown the way the members would see it, then (on a terminal) a prompt.
// Runs inside scripts/netns-run, which scripts/sandbox takes care of.

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <sstream>
#include <utility>

#include "commands/replies.hpp"
#include "commands/verification_site.hpp"
#include "log/log.hpp"
#include "sandbox.hpp"

namespace {

using fcb::sandbox::Member;
using fcb::sandbox::Outcome;
using fcb::sandbox::Sandbox;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "Usage: scripts/sandbox [--check]\n"
    "  Plays a scripted session of friendcode-bot against the local Discord, then offers a prompt\n"
    "  when a terminal is attached. --check plays the session only and exits with status 1 when an\n"
    "  expected reply is missing.\n";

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
  std::string want = std::string(FCB_VERIFICATION_BASE_URL) + s.backend().TokenOf(who.id).value_or("?");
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

void PrintWorld(Sandbox& s) {
  s.Say("channels", "#general (text), General (voice), Match (voice)");
  for (const auto& m : s.members()) {
    std::string name = m.name;
    name.resize(8, ' ');
    s.Say("member", name + (m.friend_code.empty() ? "not linked yet" : "linked, friend code " + m.friend_code));
  }
  s.PrintVoice();
}

bool Script(Sandbox& s, Checks& c) {
  s.Heading("The server \"" + std::string(s.guild_name()) + "\"");
  PrintWorld(s);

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
  ExpectReply(c, Show(s, "dave", "show-team"), "dave /show-team", fcb::commands::kNoCodesReply);

  s.Heading("carol links her Steam account from the server");
  const Member& carol = *s.FindMember("carol");
  auto o = Show(s, "carol", "link-steam");
  ExpectReply(c, o, "carol /link-steam in #general", fcb::commands::kLinkSentReply);
  ExpectLink(c, s, o, carol, s.discord().DMChannelOf(carol.id));

  s.Heading("erin does the same in her DM with the bot");
  const Member& erin = *s.FindMember("erin");
  o = Show(s, "erin", "link-steam", true);
  ExpectReply(c, o, "erin /link-steam in her DM", fcb::commands::kLinkHereReply);
  ExpectLink(c, s, o, erin, o.channel_id);

  s.Heading("dave has closed his direct messages");
  const Member& dave = *s.FindMember("dave");
  s.SetDMsClosed(dave, true);
  o = Show(s, "dave", "link-steam");
  ExpectReply(c, o, "dave /link-steam with DMs closed", fcb::commands::kLinkFailedReply);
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
int wake_pipe[2] = {-1, -1};
// The pipe wakes the prompt's poll even when the signal lands just before it.
void OnInterrupt(int) {
  interrupted = 1;
  char c = 0;
  [[maybe_unused]] auto n = ::write(wake_pipe[1], &c, 1);
}

// Ctrl-C at the prompt, or while it waits for the bot, starts the shutdown instead of ending the
// sandbox: the flag is looked at after every step, and the pipe wakes a blocked read.
bool CatchInterrupt() {
  if (::pipe(wake_pipe) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0;
}

// Reads standard input a line at a time; nothing at the end of input or after Ctrl-C.
class LineReader {
 public:
  std::optional<std::string> Next() {
    for (;;) {
      if (interrupted) return std::nullopt;
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[1].revents != 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (pending_.empty()) return std::nullopt;
        return std::exchange(pending_, {});
      }
      // No cap needed: the terminal's line discipline delivers at most 4096 bytes a line.
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string pending_;
};

// A word typed at the prompt as it may be shown on the terminal: escaped as the bot's log escapes
// outside text (control characters in caret notation, ESC as ^[), so that an escape sequence cannot
// act on the terminal, and cut short.
std::string Shown(std::string_view word) {
  constexpr std::size_t kMax = 32;
  std::string out = fcb::log::Escape(word);
  if (out.size() <= kMax) return out;
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;  // not inside a UTF-8 character
  return out.substr(0, cut) + "...";
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// Discord's rule for a command name, so that nothing else reaches the simulator or the transcript.
bool CommandName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
      return false;
  return true;
}

void Hint(const std::string& text) { std::cout << "  ? " << text << "\n"; }

std::string TryFor(const Member& m) {
  return "try: " + m.name + " /show-team, " + m.name + " /link-steam dm, " + m.name + " join General, " + m.name +
         " leave, " + m.name + " dms on|off";
}

// One prompt line; false when it asks to quit.
bool Obey(Sandbox& s, const std::vector<std::string>& w) {
  const std::string& first = w[0];
  // Words beyond what a line takes are refused rather than ignored.
  auto extra = [&](std::size_t takes) {
    if (w.size() <= takes) return false;
    std::string before;
    for (std::size_t i = 0; i < takes; ++i) before += (i ? " " : "") + Shown(w[i]);
    Hint("\"" + Shown(w[takes]) + "\" after \"" + before + "\" means nothing here; try help");
    return true;
  };
  if (first == "quit" || first == "exit" || first == "q") return extra(1);
  if (first == "help" || first == "?") {
    if (!extra(1)) std::cout << kHelp;
    return true;
  }
  if (first == "who") {
    if (!extra(1)) s.PrintVoice();
    return true;
  }
  if (first == "log") {
    if (!extra(1)) PrintLog(s, s.WholeLog());
    return true;
  }
  const Member* m = s.FindMember(first);
  if (m == nullptr) {
    Hint("\"" + Shown(first) + "\" is not a member here or a prompt command; try help");
    return true;
  }
  if (w.size() < 2) {
    Hint(m->name + " is a member; what should " + m->name + " do? " + TryFor(*m));
    return true;
  }
  const std::string& verb = w[1];
  if (verb.starts_with("/")) {
    std::string name = verb.substr(1);
    if (!CommandName(name)) {
      Hint("\"" + Shown(verb) + "\" is not a command name; try /show-team or /link-steam");
    } else if (w.size() > 2 && w[2] != "dm") {
      Hint("\"" + Shown(w[2]) + "\" after \"" + m->name + " " + verb + "\" means nothing here; add dm or nothing");
    } else if (!extra(3)) {
      s.PrintOutcome(s.Use(*m, name, w.size() > 2), name);
    }
  } else if (verb == "join") {
    const auto* ch = w.size() > 2 ? s.FindVoiceChannel(w[2]) : nullptr;
    if (w.size() < 3) Hint("join which voice channel? " + m->name + " join General (or Match)");
    else if (ch == nullptr) Hint("no voice channel \"" + Shown(w[2]) + "\" (General, Match)");
    else if (!extra(3)) s.Join(*m, *ch);
  } else if (verb == "leave") {
    if (extra(2)) return true;
    if (!s.InVoice(*m)) Hint(m->name + " is not in a voice channel");
    else s.Leave(*m);
  } else if (verb == "dms") {
    if (w.size() < 3 || (w[2] != "on" && w[2] != "off")) Hint(m->name + " dms on|off");
    else if (!extra(3)) s.SetDMsClosed(*m, w[2] == "off");
  } else {
    Hint("\"" + Shown(verb) + "\" is not something " + m->name + " can do; " + TryFor(*m));
  }
  return true;
}

int Prompt(Sandbox& s) {
  if (!CatchInterrupt()) return 1;
  s.Heading("Your turn: the server as it was at the start, and friendcode-bot started afresh");
  PrintWorld(s);
  bool up = s.StartBot();
  if (up && !interrupted) {
    s.NewLog();
    std::cout << kHelp << std::flush;
    LineReader in;
    for (;;) {
      std::cout << "sandbox> " << std::flush;
      auto line = in.Next();
      if (!line) {
        std::cout << "\n";
        break;
      }
      auto w = Words(*line);
      if (w.empty()) continue;
      bool more = Obey(s, w);
      std::cout << std::flush;
      PrintLog(s, s.NewLog());
      if (!s.BotRunning()) {
        s.Say("terminal", "friendcode-bot has stopped");
        return 1;
      }
      if (!more || interrupted) break;
    }
  }
  if (!up) return 1;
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
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "scripts/sandbox: unknown option " << Shown(a) << "\n" << kUsage;
      return 2;
    }
  }
  if (!sim::E2E::InNamespace()) {
    std::cerr << "friendcode-sandbox needs the private network namespace; run scripts/sandbox\n";
    return 2;
  }

  try {
    {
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
    }
    // A new world for the prompt: nothing the script changed (voice channels, closed DMs, links
    // handed out) carries over.
    Sandbox fresh;
    return Prompt(fresh);
  } catch (const std::exception& e) {
    std::cerr << "friendcode-sandbox: " << e.what() << "\n";
    return 1;
  }
}
