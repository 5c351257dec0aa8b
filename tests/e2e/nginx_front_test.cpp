// The unchanged bot behind a real nginx playing Discord's HTTP/2 front, the simulator as its upstream:
// bursts of show-team through the stream limits, connection ends and reloads a front really has, and
// every interaction must get exactly one first response and its answer; and a quiet spell on a path
// gone dead, at no distance and at 80 ms, after which each must still be answered inside 3 s.
//
// The gateway goes through nginx too (as an upgraded HTTP/1.1 connection): discord.com and the gateway
// names resolve to the same address here, and 443 can be only one process's.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "nginx_front.hpp"
#include "sim/backend.hpp"
#include "sim/e2e.hpp"
#include "sim/process.hpp"
#include "sim/simulator.hpp"
#include "support/sample.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using namespace sample;  // kCarol is in voice, never linked
// In the order they join General, which is the order of the reply's lines.
const std::vector<std::pair<const char*, const char*>> kVoice = {
    {kBob, "BBBB-2222"}, {kCarol, ""}, {kAlice, "AAAA-1111"}, {kDave, "DDDD-4444"}};
const std::vector<const char*> kCallers = {kAlice, kBob, kDave};
constexpr auto kDiscordWindow = std::chrono::seconds(3);  // for the first response

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Polls `done` until it holds or `timeout` has passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The last `lines` lines of a log.
std::string Tail(const std::string& text, std::size_t lines) {
  std::size_t p = text.size();
  for (std::size_t n = 0; p > 0 && n <= lines; --p)
    if (text[p - 1] == '\n') ++n;
  return p == 0 ? text : "...\n" + text.substr(p + 1);
}

struct FrontCase {
  const char* name;
  std::string http_directives;  // nginx's limits under test; empty: its defaults
  std::size_t burst;
  std::size_t keepalive_requests;  // what the directives set; 0: nginx's default (1000)
  bool reload;                      // SIGHUP to the master in the middle of the burst
  std::chrono::seconds idle{0};     // QuietFront: how long the bot's connection sits unused
  std::chrono::milliseconds rtt{0};  // between the bot and the front (DelayProxy)
};

void PrintTo(const FrontCase& c, std::ostream* os) { *os << c.name; }

class BehindNginx : public ::testing::TestWithParam<FrontCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::E2E::InNamespace()) << "run through scripts/netns-run";
    ASSERT_FALSE(sim::E2E::BotBinary().empty());
    // nginx's workers drop to their user with setgroups(), which a user namespace made without root
    // refuses: this stage needs the namespace of a real root.
    if (std::ifstream g("/proc/self/setgroups"); g) {
      std::string v;
      g >> v;
      if (v == "deny") GTEST_SKIP() << "nginx's workers cannot change groups in this user namespace: run as root";
    }
    ASSERT_FALSE(NginxFront::Binary().empty()) << "nginx is not installed: scripts/bootstrap installs it";

    sim::Options o;
    o.token = "MTAwMDAwMDAwMDAwMDAwMDAx.GsimTk.c2VjcmV0LXRva2VuLWZvci10ZXN0cw";
    o.gateway_url = "wss://gateway.discord.gg";
    o.resume_gateway_url = std::string("wss://") + sim::kResumeHost;
    // The front's behaviour is under test, not the machine's speed: a loaded machine that takes longer
    // than Discord's three seconds must not turn into refused answers (see Faults for what follows).
    o.interaction_deadline = 10min;
    discord_ = std::make_unique<sim::Simulator>(o);
    discord_->AddGuild({.id = kGuild,
                        .name = "CS:GO Squad",
                        .channels = {{kText, 0, "lobby"}, {kGeneral, 2, "General"}}});
    backend_ = std::make_unique<sim::Backend>(sim::BackendOptions{.port = 8383});
    for (const auto& [user, code] : kVoice) {
      discord_->SetVoiceState(kGuild, {.user_id = user, .channel_id = kGeneral});
      if (*code) backend_->AddUser(user, code);
      if (*code) expected_ += std::string("<@") + user + ">: " + code + "\n";
    }

    std::string tmpl = Env("FCB_TEST_TMP") + "/fcb-nginx-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0711);  // the way to the workers' temporary directories
    // At a distance, nginx listens on another loopback address, and the proxy on the one the names
    // resolve to.
    const bool far = GetParam().rtt.count() > 0;
    auto front = NginxFront::Start({.dir = dir_ / "nginx",
                                    .upstream_port = discord_->port(),
                                    .cert_file = Env("FCB_TEST_CERT"),
                                    .key_file = Env("FCB_TEST_KEY"),
                                    .http_directives = GetParam().http_directives,
                                    .address = far ? "127.0.0.2" : ""});
    ASSERT_TRUE(front.has_value()) << front.error();
    front_ = std::move(*front);
    if (far) {
      distance_ = std::make_unique<DelayProxy>("127.0.0.1", "127.0.0.2", 443, GetParam().rtt / 2);
      ASSERT_TRUE(distance_->listening());
    }

    {
      std::ofstream f(dir_ / "config.yaml");
      f << "config:\n  DISCORD_TOKEN: " << o.token << "\n";
    }
    auto bot = sim::Process::Start({.argv = {sim::E2E::BotBinary(), "-guild", kGuild}, .cwd = dir_.string()});
    ASSERT_TRUE(bot.has_value()) << bot.error();
    bot_ = std::move(*bot);
    ASSERT_TRUE(discord_->WaitUntil([&] { return !discord_->Commands(kGuild).empty(); }, 20s))
        << "the bot did not register its commands through nginx:\n" << bot_->Stderr() << Redacted(front_->ErrorLog());
    ASSERT_TRUE(bot_->WaitForOutput("Bot is up!", 10s)) << bot_->Stderr();
  }

  void TearDown() override {
    if (bot_) {
      // Secrets never reach the log, even when a front stands between the bot and Discord.
      const std::string out = bot_->Stderr() + bot_->Stdout();
      EXPECT_EQ(out.find(discord_->options().token), std::string::npos) << "the bot token is in the bot's output";
      for (const auto& i : injected_)
        if (out.find(i.token) != std::string::npos) {
          ADD_FAILURE() << "an interaction token is in the bot's output";
          break;
        }
    }
    bot_.reset();
    distance_.reset();
    front_.reset();
    EXPECT_TRUE(WaitFor([] { return NginxProcessesHere().empty(); }, 10s)) << "nginx processes left running";
    backend_.reset();
    discord_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  void Inject(std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      const char* caller = kCallers[injected_.size() % kCallers.size()];
      injected_at_.push_back(Clock::now());
      injected_.push_back(discord_->InjectInteraction(
          {.name = "show-team", .guild_id = kGuild, .channel_id = kText, .user_id = caller}));
    }
  }

  // What each interaction got: its first responses, and the messages written through its token.
  struct Outcome {
    Clock::time_point sent;
    std::vector<sim::CallbackInfo> firsts;
    std::vector<sim::MessageInfo> messages;
    // A deferral that reached Discord after its window would have been refused there, and the bot,
    // whose clock says the same, rightly gives the interaction up: late, which is the machine's speed,
    // not lost.
    bool LateDeferral() const {
      return !firsts.empty() && firsts.front().type == 5 && firsts.front().time - sent > kDiscordWindow;
    }
    bool Settled() const {
      if (firsts.empty()) return false;
      return firsts.front().status >= 300 || firsts.front().type != 5 || !messages.empty() || LateDeferral();
    }
  };
  std::map<std::string, Outcome> Outcomes() const {
    std::map<std::string, Outcome> out;
    for (std::size_t k = 0; k < injected_.size(); ++k) out[injected_[k].id].sent = injected_at_[k];
    for (auto& cb : discord_->Callbacks())
      if (auto it = out.find(cb.interaction_id); it != out.end()) it->second.firsts.push_back(std::move(cb));
    for (auto& m : discord_->Messages())
      if (auto it = out.find(m.via_interaction); it != out.end()) it->second.messages.push_back(std::move(m));
    return out;
  }
  std::size_t Settled() const {
    std::size_t n = 0;
    for (const auto& [id, o] : Outcomes()) n += o.Settled();
    return n;
  }

  // True once every interaction injected has its answer (or a refusal), within a generous while.
  bool WaitSettled() const {
    return WaitFor([&] { return Settled() == injected_.size() || !bot_->Running(); }, 90s) && bot_->Running();
  }

  std::uint64_t MostRequestsOnOneConnection() const {
    std::uint64_t most = 0;
    for (const auto& r : front_->Requests())
      if (r.protocol == "HTTP/2.0") most = std::max(most, r.request_number);
    return most;
  }

  // Every interaction: one first response, accepted, and the member reads the channel's codes once.
  // The problems come back as text, one line per kind with a few examples, each with the time its
  // first response reached Discord after the interaction was sent.
  std::string Faults() const {
    std::map<std::string, std::vector<std::size_t>> faults;
    auto outcomes = Outcomes();
    auto example = [&](std::size_t k) {
      const Outcome& o = outcomes[injected_[k].id];
      std::string e = "#" + std::to_string(k);
      if (!o.firsts.empty())
        e += " at " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(o.firsts.front().time - o.sent).count()) + " ms";
      return e;
    };
    for (std::size_t k = 0; k < injected_.size(); ++k) {
      const Outcome& o = outcomes[injected_[k].id];
      if (o.firsts.empty()) {
        faults["no first response"].push_back(k);
        continue;
      }
      for (std::size_t j = 1; j < o.firsts.size(); ++j)
        faults["first response sent again (answered " + std::to_string(o.firsts[j].status) + " " +
               std::to_string(o.firsts[j].code) + ")"].push_back(k);
      const sim::CallbackInfo& cb = o.firsts.front();
      if (cb.status != 204) faults["first response refused with " + std::to_string(cb.status) + " " +
                                   std::to_string(cb.code)].push_back(k);
      std::string content = cb.content;
      if (cb.type == 5) {
        if (o.messages.empty()) {
          if (!o.LateDeferral()) faults["deferred and never edited"].push_back(k);
          continue;
        }
        content = o.messages.back().content;  // edits of the original response, which all share its id
        if (std::any_of(o.messages.begin(), o.messages.end(), [&](const auto& m) { return m.id != o.messages.front().id; }))
          faults["a message besides the response"].push_back(k);
      } else if (cb.type != 4) {
        faults["first response of type " + std::to_string(cb.type)].push_back(k);
      } else if (!o.messages.empty()) {
        faults["a message besides the response"].push_back(k);
      }
      if (content != expected_) faults["answered with another text"].push_back(k);
    }
    std::ostringstream s;
    for (const auto& [what, which] : faults) {
      s << which.size() << " of " << injected_.size() << ": " << what << " (e.g. ";
      for (std::size_t j = 0; j < which.size() && j < 5; ++j) s << (j ? ", " : "") << example(which[j]);
      s << ")\n";
    }
    return s.str();
  }

  // nginx's error log names request paths, which hold interaction tokens.
  std::string Redacted(std::string text) const {
    for (const auto& i : injected_)
      for (std::size_t p; (p = text.find(i.token)) != std::string::npos;) text.replace(p, i.token.size(), "***");
    return text;
  }

  std::string Diagnostics() const {
    std::map<std::string, std::size_t> statuses;
    for (const auto& r : front_->Requests())
      ++statuses[r.protocol + " " + r.route + " " + std::to_string(r.status) + " (upstream " + r.upstream_status + ")"];
    std::map<int, std::size_t> by_worker;
    for (const auto& r : front_->Requests()) by_worker[r.worker] += r.route == "callback";
    std::ostringstream s;
    s << "most requests on one HTTP/2 connection: " << MostRequestsOnOneConnection() << "\ncallbacks by worker:";
    for (const auto& [w, n] : by_worker) s << " " << w << ": " << n;
    s << "\nnginx answered:\n";
    for (const auto& [k, n] : statuses) s << "  " << n << " x " << k << "\n";
    // A bot that died has its reason (a sanitizer's report, say) in the whole of its log.
    const bool died = !bot_->Running();
    s << "nginx's error log (its end):\n" << Redacted(Tail(front_->ErrorLog(), 30))
      << (died ? "the bot died; its log:\n" : "bot log (its end):\n") << (died ? bot_->Stderr() : Tail(bot_->Stderr(), 30));
    return s.str();
  }

  std::unique_ptr<sim::Simulator> discord_;
  std::unique_ptr<sim::Backend> backend_;
  std::filesystem::path dir_;
  std::unique_ptr<NginxFront> front_;
  std::unique_ptr<DelayProxy> distance_;
  std::unique_ptr<sim::Process> bot_;
  std::vector<sim::InjectedInteraction> injected_;
  std::vector<Clock::time_point> injected_at_;
  std::string expected_;
};

TEST_P(BehindNginx, EveryInteractionOfABurstIsAnsweredOnce) {
  const FrontCase& c = GetParam();
  if (c.reload) {
    // The first half's answers held a while, so that the old workers are told to leave with streams in
    // their hands: each then sends GOAWAY on its connections at once and finishes what they carry.
    discord_->DelayRoute({"POST", "/interactions/*/*/callback"}, 300ms, static_cast<int>(c.burst / 2));
    const auto old_workers = front_->Workers();
    Inject(c.burst / 2);
    ASSERT_TRUE(discord_->WaitUntil([&] { return !discord_->Callbacks().empty(); }, 30s)) << Diagnostics();
    front_->Reload();
    ASSERT_TRUE(front_->WaitForNewWorkers(old_workers, 30s)) << "nginx did not reload\n" << Diagnostics();
    // The master sends the old workers away a moment after the new ones start: the rest of the burst
    // meets them leaving.
    Inject(c.burst - c.burst / 2);
    ASSERT_TRUE(WaitSettled()) << Faults() << Diagnostics();
  } else {
    // A burst usually takes some connection past keepalive_requests; when the bot spread it too thin,
    // the next one rides the connections it left open, each partly used, until one has been cut.
    for (int round = 0; round < 3; ++round) {
      Inject(c.burst);
      ASSERT_TRUE(WaitSettled()) << Faults() << Diagnostics();
      if (c.keepalive_requests == 0 || MostRequestsOnOneConnection() >= c.keepalive_requests) break;
    }
    if (c.keepalive_requests) {
      EXPECT_EQ(MostRequestsOnOneConnection(), c.keepalive_requests) << "no connection was cut by keepalive_requests";
    }
  }
  // Doubles land after the answers they repeat: give them a moment to show.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Faults(), "") << Diagnostics();
  EXPECT_TRUE(bot_->Running()) << bot_->Stderr();
  std::size_t h2 = 0, other = 0;
  for (const auto& r : front_->Requests())
    if (r.route == "callback") (r.protocol == "HTTP/2.0" ? h2 : other) += 1;
  EXPECT_TRUE(h2 > 0 && other == 0) << "the callbacks did not go over HTTP/2\n" << Diagnostics();
}

const FrontCase kCases[] = {
    {.name = "Defaults", .http_directives = "", .burst = 300, .keepalive_requests = 0, .reload = false},
    {.name = "FewStreamsAndAGoawayEveryHundredRequests",
     .http_directives = "  http2_max_concurrent_streams 32;\n  keepalive_requests 100;\n",
     .burst = 1000,
     .keepalive_requests = 100,
     .reload = false},
    {.name = "ReloadMidBurst", .http_directives = "", .burst = 1000, .keepalive_requests = 0, .reload = true},
};

INSTANTIATE_TEST_SUITE_P(Front, BehindNginx, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FrontCase>& i) { return std::string(i.param.name); });

// The bot's HTTP/2 connection sits unused while the worker holding it stops (as a path whose firewall
// or NAT forgot the connection: nothing answers, nothing is refused); then interactions a second
// apart must each have their first response inside Discord's window.
class QuietFront : public BehindNginx {};

TEST_P(QuietFront, AfterAQuietSpellOnADeadPathEveryInteractionIsAnsweredInTime) {
  const FrontCase& c = GetParam();
  Inject(1);
  ASSERT_TRUE(WaitSettled()) << Faults() << Diagnostics();
  const auto requests = front_->Requests();
  ASSERT_FALSE(requests.empty());
  const FrontRequest& last = requests.back();
  std::set<int> rest_ports;
  for (const auto& r : requests) rest_ports.insert(r.remote_port);
  // The gateway must not be on the worker stopped, or no interaction would reach the bot: it is sent
  // elsewhere (a reconnect, resumed on a new connection) until it is.
  bool apart = false;
  for (int tries = 0; tries < 12 && !apart; ++tries) {
    apart = true;
    for (const auto& [worker, ports] : front_->ClientPorts())
      for (int port : ports)
        if (worker == last.worker && !rest_ports.count(port)) apart = false;
    if (apart) break;
    const auto before = discord_->Connections().size();
    discord_->SendReconnect();
    ASSERT_TRUE(discord_->WaitUntil([&] { return discord_->Connections().size() > before; }, 10s));
    ASSERT_TRUE(discord_->WaitForSessions(1, 10s));
    std::this_thread::sleep_for(200ms);  // the old connection's end reaches nginx
  }
  ASSERT_TRUE(apart) << "the gateway stayed on the worker holding the bot's HTTP/2 connection";
  front_->Pause(last.worker, true);
  std::this_thread::sleep_for(c.idle);
  const std::size_t first = injected_.size();
  for (int k = 0; k < 3; ++k) {
    if (k > 0) std::this_thread::sleep_for(1s);
    Inject(1);
  }
  // Long enough for an answer that went on a dead connection to show it never comes.
  WaitFor([&] { return Settled() == injected_.size(); }, 20s);
  front_->Pause(last.worker, false);
  auto outcomes = Outcomes();
  std::string times;
  for (std::size_t k = first; k < injected_.size(); ++k) {
    const Outcome& o = outcomes[injected_[k].id];
    if (o.firsts.empty()) {
      times += " none";
      ADD_FAILURE() << "interaction " << k - first + 1 << " of 3: no first response";
      continue;
    }
    const auto took = o.firsts.front().time - o.sent;
    times += " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms";
    EXPECT_LE(took, kDiscordWindow) << "interaction " << k - first + 1 << " of 3";
  }
  std::cout << "first responses after the quiet spell:" << times << "\n";
  EXPECT_EQ(Faults(), "") << Diagnostics();
}

const FrontCase kQuietCases[] = {
    {.name = "TwelveSeconds", .http_directives = "", .burst = 1, .keepalive_requests = 0, .reload = false, .idle = 12s},
    {.name = "FortySeconds", .http_directives = "", .burst = 1, .keepalive_requests = 0, .reload = false, .idle = 40s},
    {.name = "TwelveSecondsAt80Ms", .http_directives = "", .burst = 1, .keepalive_requests = 0, .reload = false, .idle = 12s, .rtt = 80ms},
    {.name = "FortySecondsAt80Ms", .http_directives = "", .burst = 1, .keepalive_requests = 0, .reload = false, .idle = 40s, .rtt = 80ms},
};

INSTANTIATE_TEST_SUITE_P(Front, QuietFront, ::testing::ValuesIn(kQuietCases),
                         [](const ::testing::TestParamInfo<FrontCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
