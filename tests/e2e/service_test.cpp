// What the production binary tells systemd: READY once start-up is over, status lines, the watchdog
// while the process runs, STOPPING at the orderly shutdown. The test plays the service manager with a
// datagram socket of its own as NOTIFY_SOCKET.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "e2e_support.hpp"

namespace e2e {
namespace {

// Receives what the bot sends to NOTIFY_SOCKET, each message with when it came.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    ::unlink(path_.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{0, 50'000};  // so that the reader sees `stop_` soon
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::lock_guard lock(mutex_);
        messages_.push_back({std::string(buf, static_cast<std::size_t>(n)), sim::Clock::now()});
      }
    });
  }
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  struct Message {
    std::string text;
    sim::Clock::time_point time;
  };
  std::vector<Message> Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t Count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& m : Messages()) n += m.text.find(text) != std::string::npos;
    return n;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  std::thread reader_;
};

class Service : public BotTest {
 protected:
  void SetUp() override {
    socket_ = std::make_unique<NotifySocket>("/tmp/fcb-notify-" + std::to_string(::getpid()));
    ASSERT_TRUE(socket_->bound());
    options_.bot_env = {{"NOTIFY_SOCKET", "/tmp/fcb-notify-" + std::to_string(::getpid())}};
  }
  // `watchdog_usec` as systemd would set it; the bot ticks at half of it.
  void Start(bool watchdog, std::string_view watchdog_usec = "300000") {
    if (watchdog) options_.bot_env.emplace_back("WATCHDOG_USEC", std::string(watchdog_usec));
    BotTest::SetUp();
    StartBot();
  }
  bool WaitFor(std::string_view text, std::size_t count = 1, std::chrono::milliseconds timeout = 10s) {
    return discord().WaitUntil([&] { return socket_->Count(text) >= count; }, timeout);
  }
  std::unique_ptr<NotifySocket> socket_;
};

TEST_F(Service, ReadyAfterRegistrationThenAliveAndStoppingAtShutdown) {
  Start(true);
  ASSERT_TRUE(WaitFor("READY=1")) << bot().Stderr();
  auto messages = socket_->Messages();
  ASSERT_FALSE(messages.empty());
  // READY comes first and only once the commands are registered.
  // The guild may still be on its way when start-up ends.
  EXPECT_TRUE(std::regex_match(messages[0].text,
                               std::regex("READY=1\nSTATUS=Bot is up: 1/1 shards connected, (0 guilds|1 guild) cached")))
      << messages[0].text;
  auto put = discord().Requests({"PUT", "/applications/**"});
  ASSERT_EQ(put.size(), 1u);
  EXPECT_LE(put[0].time, messages[0].time);

  // Half the watchdog interval apart, from the event loop.
  ASSERT_TRUE(WaitFor("WATCHDOG=1", 4));
  ASSERT_TRUE(WaitFor("STATUS=Bot is up", 3));

  // A stopped process goes quiet, which is what gets a wedged bot restarted.
  bot().Signal(SIGSTOP);
  std::this_thread::sleep_for(200ms);  // what was on its way has arrived
  const std::size_t quiet_from = socket_->Count("WATCHDOG=1");
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(socket_->Count("WATCHDOG=1"), quiet_from);
  bot().Signal(SIGCONT);
  EXPECT_TRUE(WaitFor("WATCHDOG=1", quiet_from + 2));

  EXPECT_EQ(Interrupt().code, 0);
  ASSERT_TRUE(WaitFor("STOPPING=1", 1, 2s));
  EXPECT_EQ(socket_->Count("READY=1"), 1u);
}

// The status follows the gateway as it goes down and comes back, not the next tick: with a ten-minute
// watchdog the tick is five minutes away.
TEST_F(Service, StatusFollowsTheConnection) {
  Start(true, "600000000");
  ASSERT_TRUE(WaitFor("READY=1")) << bot().Stderr();
  ASSERT_TRUE(WaitFor("STATUS=Bot is up: 1/1 shards connected, 1 guild cached")) << bot().Stderr();

  discord().CloseNewConnections(4000);
  discord().AbortGateway();
  ASSERT_TRUE(WaitFor("STATUS=Reconnecting: 0/1 shards connected, 1 guild cached; last gateway fault: "))
      << bot().Stderr();
  discord().CloseNewConnections(std::nullopt);
  ASSERT_TRUE(discord().WaitForResumes(1, 30s)) << bot().Stderr();
  ASSERT_TRUE(WaitFor("STATUS=Bot is up: 1/1 shards connected, 1 guild cached; last gateway fault: "))
      << bot().Stderr();
  auto messages = socket_->Messages();
  auto line = [](const NotifySocket::Message& m) { return m.text.substr(0, m.text.find(';')); };
  EXPECT_EQ(line(messages.back()), "STATUS=Bot is up: 1/1 shards connected, 1 guild cached");
  EXPECT_EQ(Interrupt().code, 0);
}

// A spent budget holds the start without a connection; the service manager learns why and how
// long, so that its start timeout does not kill a start that is only waiting.
TEST_F(Service, ASpentSessionBudgetIsWaitedOutWithTheStartTimeoutExtended) {
  options_.discord.session_start_remaining = 0;
  options_.discord.session_start_reset_after_ms = 1500;
  const auto before = sim::Clock::now();
  Start(true);
  ASSERT_TRUE(WaitFor("READY=1", 1, 20s)) << bot().Stderr();

  std::vector<std::string> waits;
  std::smatch m;
  for (const auto& message : socket_->Messages()) {
    if (message.text.find("READY=1") != std::string::npos) break;
    waits.push_back(message.text);
  }
  ASSERT_EQ(waits.size(), 2u) << bot().Stderr();
  EXPECT_TRUE(std::regex_match(
      waits[0], std::regex("STATUS=Discord's daily session limit is spent, resets at 20\\d\\d-\\d\\d-\\d\\d "
                           "\\d\\d:\\d\\d:\\d\\d UTC")))
      << waits[0];
  // The wait (at most the 1.5 s Discord named) and a start timeout's worth after it.
  ASSERT_TRUE(std::regex_match(waits[1], m, std::regex("EXTEND_TIMEOUT_USEC=(\\d+)"))) << waits[1];
  const auto usec = std::stoll(m[1]);
  EXPECT_GT(usec, 300'000'000);
  EXPECT_LE(usec, 301'500'000);

  const std::string err = bot().Stderr();
  EXPECT_TRUE(std::regex_search(err, std::regex("gateway: Discord's daily session start limit is used up; waiting "
                                                "[12] s, until [-0-9]+ [:0-9]+ UTC, before opening a session\n")))
      << err;
  auto connections = discord().Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_GE(connections[0].opened - before, 1500ms);
  for (const auto& v : discord().Violations()) ADD_FAILURE() << v;
  // Once the session is up the status is the usual one again.
  ASSERT_TRUE(WaitFor("STATUS=Bot is up", 2));
  EXPECT_EQ(Interrupt().code, 0);
}

// A refused registration holds the exit for ten minutes: the status says why and until when, the
// start timeout covers the wait, and the start is never reported done. Discord's body (here a text
// one with a line break, echoing the request's token) stays inside the status, without the token.
TEST_F(Service, ARefusedRegistrationWaitsInTheStatusBeforeTheExit) {
  BotTest::SetUp();
  const std::string token = discord().options().token;
  discord().FailRoute({"PUT", "/applications/**"}, 403, "Missing Access\nREADY=1 Bot " + token, -1);
  LaunchBot();
  ASSERT_TRUE(WaitFor("STATUS=Cannot register commands: ")) << bot().Stderr();
  ASSERT_TRUE(WaitFor("EXTEND_TIMEOUT_USEC=")) << bot().Stderr();
  std::string status, extend;
  for (const auto& message : socket_->Messages()) {
    if (message.text.starts_with("STATUS=Cannot register")) status = message.text;
    if (message.text.starts_with("EXTEND_TIMEOUT_USEC=")) extend = message.text;
  }
  // Never the token in the test's output, whatever went wrong.
  if (auto at = status.find(token.substr(0, 8)); at != std::string::npos) {
    ADD_FAILURE() << "the status holds the token";
    status.erase(at);
  }
  EXPECT_TRUE(std::regex_match(status, std::regex("STATUS=Cannot register commands: HTTP 403 Forbidden, Missing "
                                                  "Access\\^JREADY=1 Bot \\*\\*\\*; exiting at 20\\d\\d-\\d\\d-\\d\\d "
                                                  "\\d\\d:\\d\\d:\\d\\d UTC so as not to spend Discord's "
                                                  "daily session starts \\(a restart tries again now\\)")))
      << status;
  // Ten minutes and one to spare.
  EXPECT_EQ(extend, "EXTEND_TIMEOUT_USEC=660000000");
  EXPECT_FALSE(bot().WaitExit(2s));
  for (const auto& message : socket_->Messages())
    EXPECT_FALSE(message.text.starts_with("READY=1") || message.text.find("\nREADY=1") != std::string::npos)
        << "READY=1 sent";
  EXPECT_EQ(Interrupt().code, 1);
}

TEST_F(Service, NoWatchdogUnlessSystemdAsksForOne) {
  Start(false);
  ASSERT_TRUE(WaitFor("READY=1")) << bot().Stderr();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(socket_->Count("WATCHDOG=1"), 0u);
  EXPECT_EQ(Interrupt().code, 0);
}

}  // namespace
}  // namespace e2e
