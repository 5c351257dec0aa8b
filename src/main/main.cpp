// friendcode-bot: start-up in a fixed order, the wait for an interrupt, and the orderly shutdown.

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "commands/commands.hpp"
#include "commands/replies.hpp"
#include "config/config.hpp"
#include "config/options.hpp"
#include "discord/client.hpp"
#include "log/log.hpp"
#include "log/time_text.hpp"
#include "runtime/loop.hpp"
#include "service/notify.hpp"

namespace {

// GUILDS (1) makes Discord send each guild's GUILD_CREATE with the voice states already present;
// GUILD_VOICE_STATES (128) keeps them current. Without GUILDS the cache would never learn who was in
// a voice channel before the bot connected.
constexpr std::uint32_t kIntents = 1 | 128;

// The whole shutdown, from the interrupt to the process's end, inside the unit's TimeoutStopSec=30,
// after which systemd kills the bot: five seconds are left for the process to end and for a loaded
// machine.
constexpr std::chrono::seconds kStopLimit{25};
// How long the shutdown goes on answering commands, waiting for those under way. A command's backend
// call is cut at 10 s (backend::kCallLimitMs), so any answer whose backend answers at all, or the
// failure reply after the cut, is ready within this; a usual one takes milliseconds.
constexpr std::chrono::milliseconds kDrainLimit{fcb::backend::kCallLimitMs};
// The gateway's close: its closing handshake (GatewayTiming::close_timeout) and a second more
// for the shards to stop. The deletes end this much before the stop's limit.
constexpr std::chrono::seconds kCloseLimit{3};

// GuildID, RemoveCommands, onReady and createdCommands are the system's own names, as the bot's
// documents write them. Set once before the gateway opens; read-only afterwards.
std::string GuildID;
bool RemoveCommands = true;

// The interrupt's wake-up: the handler only writes a byte, whichever thread it lands on.
int interrupt_pipe[2] = {-1, -1};

void OnInterrupt(int) {
  char b = 1;
  ssize_t ignored = ::write(interrupt_pipe[1], &b, 1);
  (void)ignored;
}

// Waits for one SIGINT, or until `limit` when one is given (false then); from here on it no longer
// ends the process.
bool WaitForInterrupt(std::optional<std::chrono::steady_clock::time_point> limit = std::nullopt) {
  if (::pipe2(interrupt_pipe, O_CLOEXEC) != 0) fcb::log::Fatal("Cannot wait for the interrupt signal");
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: ThreadSanitizer runs a handler only once the interrupted call returns, which a
  // restarted read never does. The one interrupt may cost the call it lands in an EINTR; those that
  // wait retry it (this poll, Asio's); the log's writer thread blocks every signal.
  sa.sa_flags = 0;
  ::sigaction(SIGINT, &sa, nullptr);
  bool interrupted = false;
  for (;;) {
    int timeout = -1;
    if (limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd p{interrupt_pipe[0], POLLIN, 0};
    if (::poll(&p, 1, timeout) > 0) {
      interrupted = true;
      break;
    }
  }
  // A further interrupt during shutdown is ignored.
  ::signal(SIGINT, SIG_IGN);
  return interrupted;
}

// Each start opens a gateway session before the commands are registered, and Discord allows 1,000
// session starts a day: past them it resets the bot's token. A refusal that a restart cannot mend
// (a -guild the bot is not in, 403 50001) would otherwise spend one every RestartSec=30 or so, the day's
// budget in under 9 hours. Waiting this long before the exit keeps it to about 6 an hour; the
// operator who mends the cause restarts the unit, or the bot tries again within 10.5 minutes.
constexpr std::chrono::minutes kRefusedRegistrationWait{10};

// Discord's answer, not a rate limit nor a fault on the way, which the HTTP layer already retried:
// it says the same on the next try.
bool LastingRefusal(const fcb::discord::ApiError& e) {
  return e.IsRefused() && e.http_status() >= 400 && e.http_status() < 500 && e.http_status() != 429;
}

// The name in double quotes, with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '\a': q += "\\a"; break;
      case '\b': q += "\\b"; break;
      case '\f': q += "\\f"; break;
      case '\n': q += "\\n"; break;
      case '\r': q += "\\r"; break;
      case '\t': q += "\\t"; break;
      case '\v': q += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          q += hex;
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  return q + "\"";
}

// The address space the bot comes to use (ulimit -v, LimitAS=), measured on the real binary with
// GUILD_CREATEs of 63 MiB, near the gateway's 64 MiB cap: about 60 MiB once started, a peak of 707
// to 713 MiB while reading such a payload (the payload, its parse and what jemalloc keeps mapped).
// Under a smaller limit the payload is dropped for lack of memory and the bot goes on (measured down
// to 256 MiB); at 192 MiB an allocation outside the payload's reading failed, which ends the process.
// Half as much again over the lowest limit seen to hold: under it the start is refused, as a setting
// that restarting cannot mend. Up to the peak's next power of two the bot starts, and says what it
// will drop.
constexpr std::uint64_t kAddressSpaceFloor = std::uint64_t{384} << 20;
constexpr std::uint64_t kAddressSpaceForLargePayloads = std::uint64_t{1024} << 20;

// False (after the line on standard error) when the limit is below the floor; a line in the log
// when it is below what a payload at the cap needs.
bool CheckAddressSpace() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  const std::string text =
      "the address-space limit (ulimit -v, LimitAS=) is " + std::to_string(limit.rlim_cur >> 20) + " MiB";
  if (limit.rlim_cur < kAddressSpaceFloor) {
    std::fprintf(stderr, "Cannot start: %s, below the %llu MiB the bot needs\n", text.c_str(),
                 static_cast<unsigned long long>(kAddressSpaceFloor >> 20));
    return false;
  }
  if (limit.rlim_cur < kAddressSpaceForLargePayloads)
    fcb::log::Print(text + ": a gateway payload of tens of MiB may be dropped for lack of memory (one near the " +
                    "64 MiB cap needs " + std::to_string(kAddressSpaceForLargePayloads >> 20) + " MiB)");
  return true;
}

// A process started with standard input, output or error closed (`2>&-`) would hand those numbers to
// the first descriptors it opens, an eventfd or a socket, and the log would write into them. Each
// missing one is held by /dev/null (or, without it, by a directory, on which a write fails).
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", O_RDWR);
    if (held < 0) held = ::open("/", O_RDONLY | O_DIRECTORY);
    if (held < 0) ::_exit(1);  // nothing can be written about it, and nothing opened is safe
    // open takes the lowest free number: this one, as every lower one is open.
    if (held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

void onReady(fcb::discord::Client&, const fcb::discord::Ready&) { fcb::log::Print("Bot is up!"); }

// What `systemctl status` shows, e.g. "Bot is up: 1/1 shards connected, 12 guilds cached".
std::string SessionLimitText(std::chrono::system_clock::time_point resets_at) {
  return "Discord's daily session limit is spent, resets at " + fcb::log::UtcText(resets_at);
}

std::string StatusLine(const fcb::discord::Status& s) {
  if (s.session_starts_reset_at) return SessionLimitText(*s.session_starts_reset_at);
  bool up = s.shard_count > 0 && s.shards_connected == s.shard_count;
  std::string line = std::string(up ? "Bot is up: " : "Reconnecting: ") + std::to_string(s.shards_connected) + "/" +
                     std::to_string(s.shard_count) + " shards connected, " + std::to_string(s.guilds) +
                     (s.guilds == 1 ? " guild cached" : " guilds cached");
  if (!s.last_gateway_fault.empty()) line += "; last gateway fault: " + s.last_gateway_fault;
  return line;
}

// The last resort, on any thread: a clear line and status 1 instead of an abort.
[[noreturn]] void OnTerminate() {
  try {
    std::string what = "terminate without an exception";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        what = x.what();
      } catch (...) {
        what = "unknown exception";
      }
    }
    fcb::log::Fatal("Unexpected error: " + what);
  } catch (...) {
    ::_exit(1);  // not even the line could be written
  }
}

}  // namespace

int main(int argc, char** argv) try {
  HoldStandardDescriptors();  // before anything opens a descriptor
  namespace discord = fcb::discord;
  using fcb::log::Fatal;
  std::set_terminate(OnTerminate);

  // The process will hold the bot token: no core dump of it (ulimit -c, a crash), and no other
  // process of the same user may attach to it or read its memory. Here rather than in the unit, so
  // that a start by hand is covered too.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  // A peer that hangs up must show as an error on that socket, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = fcb::config::ParseOptions(args);
  if (!options) {
    std::string usage = fcb::config::Usage("friendcode-bot");
    if (options.error().help) {
      std::fputs(usage.c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", options.error().message.c_str(), usage.c_str());
    return 2;
  }
  GuildID = options->GuildID;
  RemoveCommands = options->RemoveCommands;

  std::string mode_warning;
  auto config = fcb::config::ReadConfig(&mode_warning);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return 2;
  }
  // Whatever a line holds from now on (an error body that echoes the request's headers), the token
  // is not in it.
  fcb::log::AddSecret(config->DISCORD_TOKEN);
  if (!mode_warning.empty()) fcb::log::Print(mode_warning);

  if (!CheckAddressSpace()) return 2;

  // Declared in the order of what each needs, so that the return from main destroys them the other
  // way round. The Discord client goes first: its end closes the gateway and waits for the handlers
  // still running, which use both clients and the loop. Then the backend client, whose calls all
  // came from those handlers. The loop goes last, stopped and joined once nothing runs on it.
  fcb::runtime::EventLoop loop;
  fcb::backend::AccountLink backend(loop.context(), std::string(fcb::backend::backendBaseURL));
  auto created = discord::Client::Create(loop.context(), "Bot " + config->DISCORD_TOKEN);
  if (!created) Fatal("Invalid bot parameters: " + created.error().message());
  discord::Client& client = **created;

  if (auto me = client.CurrentUser(); !me) Fatal(me.error().message());

  // A spent session budget can hold the start for hours, a wait that is known and finite: the
  // service manager is told, so that its start timeout does not end it. What follows the wait gets
  // a start timeout's worth again (the unit's TimeoutStartSec).
  static std::atomic<bool> started{false};
  // From the commands' registration to the shutdown: before it, Open and the registration say what
  // failed; during the shutdown, it reports its own failures.
  static std::atomic<bool> serving{false};
  static std::atomic<bool> token_refused{false};  // Discord says so once: kept for when serving begins
  static constexpr std::string_view kTokenRefused =
      "Discord refused the bot token (it may have been reset): put the new one in config.yaml";
  discord::Client::Handlers handlers;
  handlers.ready = onReady;
  handlers.interaction = [&backend](discord::Client& c, const discord::InteractionCreate& event) {
    return fcb::commands::onInteractionCreate(c, backend, event);
  };
  // The text says what closed and why, e.g. the close code of a refused token.
  handlers.fatal = [](const discord::ApiError& e) { Fatal(e.message()); };
  // A refused token would leave the bot online on the gateway and unable to answer anybody: better
  // to end where the service manager and the operator see it.
  handlers.token_refused = [](const discord::ApiError&) {
    token_refused = true;
    if (serving) Fatal(kTokenRefused);
  };
  handlers.session_starts_spent = [](const discord::SessionStartsSpent& spent) {
    fcb::service::Status(SessionLimitText(spent.resets_at));
    if (!started) fcb::service::ExtendTimeout(spent.wait + std::chrono::minutes(5));
  };
  client.SetIntents(kIntents);

  if (auto opened = client.Open(std::move(handlers)); !opened) Fatal("Cannot open the session: " + opened.error().message());

  auto ready = client.ReadyState();
  std::string application_id;
  if (ready) application_id = !ready->application_id.empty() ? ready->application_id : ready->user.id;
  if (application_id.empty()) Fatal("Cannot register commands: no application ID is known");

  auto registered = client.BulkOverwriteCommands(application_id, GuildID, fcb::commands::commands);
  if (!registered && LastingRefusal(registered.error())) {
    // Offline meanwhile: the session would only show a bot without commands. SIGINT (a stop or a
    // restart of the unit) ends the wait.
    client.Close();
    const auto until = std::chrono::system_clock::now() + kRefusedRegistrationWait;
    const std::string why = "Cannot register commands: " + registered.error().message();
    const std::string wait = "; exiting at " + fcb::log::UtcText(until) +
                             " so as not to spend Discord's daily session starts (a restart tries again now)";
    fcb::log::Print(why + wait);
    fcb::service::Status(why + wait);
    fcb::service::ExtendTimeout(kRefusedRegistrationWait + std::chrono::minutes(1));
    WaitForInterrupt(std::chrono::steady_clock::now() + kRefusedRegistrationWait);
  }
  if (!registered) Fatal("Cannot register commands: " + registered.error().message());
  const std::vector<discord::ApplicationCommand> createdCommands = std::move(*registered);

  serving = true;
  // A command answered while the registration's last answer was on its way may have met the refusal.
  if (token_refused) Fatal(kTokenRefused);
  started = true;
  fcb::service::Ready(StatusLine(client.GetStatus()));
  // Fed from the gateway's event loop: a wedged loop goes quiet, and systemd restarts the bot.
  const auto watchdog = fcb::service::WatchdogInterval();
  const auto every = watchdog ? std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog / 2)
                              : std::chrono::milliseconds(10'000);
  client.OnTick(every, [&client, alive = watchdog.has_value()] {
    if (alive) fcb::service::Alive();
    fcb::service::Status(StatusLine(client.GetStatus()));
  });
  // The status follows the bot; the tick above only refreshes it.
  client.OnStatusChange(std::chrono::seconds(1), [&client, last = std::string()]() mutable {
    std::string line = StatusLine(client.GetStatus());
    if (line == last) return;
    fcb::service::Status(line);
    last = std::move(line);
  });

  WaitForInterrupt();
  const auto stop_due = std::chrono::steady_clock::now() + kStopLimit;
  // Shutdown reports its own failures.
  serving = false;
  fcb::log::Print("Gracefully shutting down");
  fcb::service::Stopping();

  // Answers go out before the commands go (a member left at "thinking…", or a token issued that no
  // DM carries, otherwise), and a command used meanwhile is answered as ever: the gateway is still
  // open, and Discord would show that member "The application did not respond". Once nothing is
  // under way, or the drain's time is over, the bot starts no more commands; those used until the
  // gateway closes are told that it is restarting, since their answer could be cut off by the end.
  discord::MessageSend restarting;
  restarting.content = std::string(fcb::commands::kRestartingReply);
  restarting.allowed_mentions = discord::AllowedMentions{};
  const auto drain_due = std::min(std::chrono::steady_clock::now() + kDrainLimit, stop_due - kCloseLimit);
  if (int left = client.Drain(drain_due, std::move(restarting)); left > 0)
    fcb::log::Print(std::to_string(left) + " interaction(s) still under way after " +
                    std::to_string(kDrainLimit.count() / 1000) + " s; going on with the shutdown");

  // One after the other, in the registration's order: the first refusal ends the shutdown and keeps
  // the rest registered. (Together they would gain nothing: a route whose rate-limit bucket is not
  // known yet takes one request at a time.) A delete that Discord has not answered when the stop's
  // time is up is such a refusal too, though it may have landed all the same.
  if (RemoveCommands) {
    for (const auto& command : createdCommands) {
      if (auto deleted = client.DeleteCommand(application_id, GuildID, command.id, stop_due - kCloseLimit); !deleted)
        Fatal("Cannot delete " + Quote(command.name) + " command: " + deleted.error().message());
    }
  }

  client.Close();
  // An answer still under way at the stop's limit is given up: systemd would kill the whole process
  // moments later anyway, and ending here keeps the status of an orderly shutdown.
  if (int left = client.Settle(stop_due); left > 0) {
    fcb::log::Print(std::to_string(left) + " interaction(s) still under way when the shutdown's " +
                    std::to_string(kStopLimit.count()) + " s were over; ending without them");
    fcb::log::Flush(std::chrono::seconds(2));  // _exit skips the exit's own wait for the log
    ::_exit(0);
  }
  // What is still running finishes as main's objects go, in the order their declarations give.
  return 0;
} catch (...) {
  OnTerminate();
}
