// The sandbox on a pseudo-terminal: what a person types, Ctrl-C included, and what comes back.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One program on the slave side of a pseudo-terminal, as its controlling terminal, without echo
// (so the output holds only what the program wrote) but with Ctrl-C raising SIGINT.
class Terminal {
 public:
  explicit Terminal(std::vector<std::string> argv) {
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return;
    termios t{};
    ::tcgetattr(slave, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_lflag |= ICANON | ISIG;
    ::tcsetattr(slave, TCSANOW, &t);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::close(slave);
      ::close(master_);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(slave);
  }
  ~Terminal() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);  // its session's group: netns-run and the sandbox (the bot dies with it)
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return pid_ > 0; }
  const std::string& output() const { return out_; }

  void Type(std::string_view keys) {
    while (!keys.empty()) {
      ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `text` appears at or after `from`; its position, or nothing on timeout or end.
  std::optional<std::size_t> WaitFor(std::string_view text, std::size_t from, Clock::duration timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
      if (auto at = out_.find(text, from); at != std::string::npos) return at;
      if (!ReadSome(until)) return std::nullopt;
    }
  }

  // The exit status once the program has ended, reading what it writes meanwhile.
  std::optional<int> WaitExit(Clock::duration timeout) {
    auto until = Clock::now() + timeout;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (Clock::now() >= until) break;
      if (!ReadSome(std::min(until, Clock::now() + 50ms)) && Clock::now() >= until) break;
    }
    while (ReadSome(Clock::now() + 100ms)) {}
    return status_;
  }

 private:
  // False when nothing more came before `until` or the terminal has closed.
  bool ReadSome(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{master_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO: every slave descriptor is closed
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string out_;
  std::optional<int> status_;
};

constexpr std::string_view kPrompt = "sandbox> ";

TEST(SandboxPrompt, AnswersFromTheInitialWorldShowsNoControlsAndShutsDownOnCtrlCDuringAWait) {
  Terminal term({FCB_NETNS_RUN, FCB_SANDBOX_BINARY});
  ASSERT_TRUE(term.started());
  auto at = term.WaitFor(kPrompt, 0, 90s);
  ASSERT_TRUE(at) << term.output();
  EXPECT_NE(term.output().find("server as it was at the start"), std::string::npos);

  const std::string long_word(1000, 'x');
  struct Line {
    std::string typed;
    std::string reply;  // part of the answer
  };
  const Line lines[] = {
      // The script left bob out of voice and dave's DMs closed; the prompt starts from the beginning.
      {"bob leave", "bob left General"},
      {"bob leave", "? bob is not in a voice channel"},
      {"dave /link-steam", "DM dave        friendcode-bot: https://"},
      {"alice", "? alice is a member; what should alice do? try: alice /show-team"},
      {"dave dms maybe", "? dave dms on|off"},
      {"dave dms off now", "? \"now\" after \"dave dms off\" means nothing here"},
      {"alice /show-team please", "? \"please\" after \"alice /show-team\" means nothing here"},
      {"alice join", "? join which voice channel?"},
      {"who cares", "? \"cares\" after \"who\" means nothing here"},
      {"\x1b[31mred", "? \"^[[31mred\" is not a member here"},
      {"alice \x1b[A", "? \"^[[A\" is not something alice can do"},
      {"alice /\x1b]0;x\x07", "? \"/^[]0;x^G\" is not a command name"},
      {long_word, "? \"" + long_word.substr(0, 32) + "...\" is not a member here"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.typed.substr(0, 40));
    std::size_t from = *at + kPrompt.size();
    term.Type(line.typed + "\n");
    at = term.WaitFor(kPrompt, from, 20s);
    ASSERT_TRUE(at) << term.output().substr(from);
    std::string answer = term.output().substr(from, *at - from);
    EXPECT_NE(answer.find(line.reply), std::string::npos) << answer;
    EXPECT_EQ(answer.find('\x1b'), std::string::npos) << "an escape character reached the terminal";
    EXPECT_EQ(answer.find('\x07'), std::string::npos) << "a bell reached the terminal";
    EXPECT_EQ(answer.find(std::string(33, 'x')), std::string::npos) << "the long word came back whole";
  }

  // The bot does not answer /show-team in a DM: Ctrl-C arrives while the prompt waits for it.
  std::size_t from = *at + kPrompt.size();
  term.Type("erin /show-team dm\n");
  ASSERT_TRUE(term.WaitFor("erin used /show-team", from, 20s)) << term.output().substr(from);
  term.Type("\x03");
  EXPECT_TRUE(term.WaitFor("== Shutting down ==", from, 30s)) << term.output().substr(from);
  EXPECT_EQ(term.WaitExit(30s), 0) << term.output().substr(from);
  EXPECT_NE(term.output().find("Gracefully shutting down", from), std::string::npos) << term.output().substr(from);
}

TEST(SandboxCommandLine, NamesABadFlagAndTheScriptToRun) {
  struct Case {
    std::string arg;
    int status;
    std::string shows;
  };
  const Case cases[] = {
      {"--bogus", 2, "scripts/sandbox: unknown option --bogus\nUsage: scripts/sandbox [--check]"},
      {"-\x1b[31m", 2, "scripts/sandbox: unknown option -^[[31m\nUsage: scripts/sandbox [--check]"},
      {"--help", 0, "Usage: scripts/sandbox [--check]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Terminal term({FCB_SANDBOX_BINARY, c.arg});
    ASSERT_TRUE(term.started());
    EXPECT_EQ(term.WaitExit(20s), c.status) << term.output();
    std::string out = term.output();
    for (std::size_t i; (i = out.find("\r\n")) != std::string::npos;) out.erase(i, 1);  // the terminal's CR LF
    EXPECT_NE(out.find(c.shows), std::string::npos) << out;
    EXPECT_EQ(out.find("friendcode-sandbox"), std::string::npos) << out;
  }
}

}  // namespace
