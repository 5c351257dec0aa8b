// The gateway against the local simulator: identify, heartbeats, reconnection and resume, close codes,
// back-off, TLS, sharding. Heartbeat intervals and pacing are shortened so that the cases stay fast.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../http/no_descriptors.hpp"
#include "../http/test_certs.hpp"
#include "discord/cache/state_cache.hpp"
#include "discord/gateway/gateway.hpp"
#include "discord/gateway/transport.hpp"
#include "runtime/loop.hpp"
#include "sim/simulator.hpp"
#include "support/sample.hpp"

namespace fcb::discord::gateway {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using sim::Ms;

constexpr const char* kToken = "sim-secret-token-0123456789";
using sample::kGuild;

// Does what the client does with the events: the cache takes each in, then it is recorded.
class Sink final : public EventSink {
 public:
  explicit Sink(cache::StateCache& c) : cache(c) {}
  void OnEvent(GatewayEvent&& event) override {
    if (hold_interactions && std::holds_alternative<InteractionCreate>(event)) {
      // Holds the gateway's thread, as a wedged event loop would.
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait_for(lock, 10s, [&] { return !hold_interactions.load(); });
    }
    cache.Update(event);
    if (auto* r = std::get_if<Ready>(&event)) Add([&] { readies.push_back(*r); });
    if (auto* i = std::get_if<InteractionCreate>(&event)) Add([&] { interactions.push_back(std::move(*i)); });
    if (auto* w = std::get_if<SessionStartsSpent>(&event)) Add([&] { spent.push_back(*w); });
  }
  void OnFatal(const ApiError& e) override { Add([&] { fatals.push_back(e); }); }

  template <class P>
  bool WaitFor(P predicate, Ms timeout = 5000ms) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, predicate);
  }
  template <class F>
  auto Get(F f) {
    std::lock_guard lock(mutex);
    return f();
  }

  cache::StateCache& cache;
  std::atomic<bool> hold_interactions{false};
  bool holding = false;  // an event is held now (under mutex)
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Ready> readies;
  std::vector<InteractionCreate> interactions;
  std::vector<ApiError> fatals;
  std::vector<SessionStartsSpent> spent;

 private:
  template <class F>
  void Add(F f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }
};

// A loopback port nothing listens on: for URLs that must fail to connect.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

GatewayTiming FastTiming() {
  GatewayTiming t;
  t.identify_interval = 0ms;
  t.invalid_session_min = 20ms;
  t.invalid_session_max = 60ms;
  t.backoff_base = 50ms;
  t.backoff_cap = 400ms;
  t.hello_timeout = 2000ms;
  t.close_timeout = 500ms;
  // Heartbeats a few times a second, or once in minutes, as the cases' Hellos ask.
  t.min_heartbeat = 100ms;
  t.max_heartbeat = 600000ms;
  return t;
}

// One test CA for the whole binary; its server certificate names 127.0.0.1 and localhost.
const fcb::testing::TestCerts& Certs() {
  static const fcb::testing::TestCerts certs;
  return certs;
}

// A simulator whose resume URL uses another host name (and a stale query), so that every connection
// tells which URL it came from.
sim::Options SimOptions() {
  sim::Options o;
  o.tls = sim::TlsFiles{Certs().cert("good"), Certs().key("good")};
  o.token = kToken;
  o.heartbeat_interval_ms = 1000;  // long enough that a loaded machine does not miss ACKs
  o.reject_fast_identify = false;  // FastTiming drops the 5 s identify spacing; a case that wants it sets it
  o.gateway_url = "wss://127.0.0.1:{port}";
  o.resume_gateway_url = "wss://localhost:{port}/?v=6&encoding=etf";
  return o;
}

struct Env {
  explicit Env(std::function<void(sim::Options&)> tweak = {}, GatewayTiming timing = FastTiming(),
               std::uint32_t intents = 129, std::size_t loop_threads = 2)
      : loop(loop_threads), sim(Make(std::move(tweak))), sink(cache) {
    sim::GuildInfo g;
    g.id = kGuild;
    g.channels = {{"1001", 2, "voice"}};
    g.voice_states = {{"200000000000000001", "1001"}, {"200000000000000002", "1001"}};
    sim.AddGuild(g);
    shards = sim.options().recommended_shards;
    options.token = kToken;
    options.intents = intents;
    options.ca_file = Certs().ca();
    options.timing = timing;
  }
  ~Env() {
    if (gateway) Close();
  }

  static sim::Options Make(std::function<void(sim::Options&)> tweak) {
    sim::Options o = SimOptions();
    if (tweak) tweak(o);
    return o;
  }

  Result<void> Open() {
    gateway = std::make_unique<Gateway>(options, sink, [this]() -> net::awaitable<Result<GatewayBot>> {
      GatewayBot b;
      b.url = sim.gateway_url();
      b.shards = ++fetches > 1 && later_shards > 0 ? later_shards.load() : shards.load();
      b.max_concurrency = sim.options().max_concurrency;
      b.session_start_total = sim.options().session_start_total;
      b.session_start_remaining = sim.options().session_start_remaining;
      b.session_start_reset_after_ms = sim.options().session_start_reset_after_ms;
      co_return b;
    }, loop.context());
    return net::co_spawn(loop.context(), gateway->Open(), net::use_future).get();
  }
  void Close() { net::co_spawn(loop.context(), gateway->Close(), net::use_future).get(); }

  std::vector<sim::ConnectionInfo> Connections() { return sim.Connections(); }
  bool Cached(const std::string& guild, std::size_t voice_states) {
    return sim.WaitUntil(
        [&] {
          auto g = cache.Guild(guild);
          return g && g->voice_states.size() == voice_states;
        },
        5000ms);
  }

  runtime::EventLoop loop;  // before the gateway, which runs on it
  sim::Simulator sim;
  cache::StateCache cache;
  Sink sink;
  GatewayOptions options;
  std::atomic<int> shards{1};
  std::atomic<int> fetches{0};
  std::atomic<int> later_shards{0};  // what gateway/bot recommends from the second call on
  std::unique_ptr<Gateway> gateway;
};

TEST(Gateway, IdentifiesWithTheBareTokenAndExactlyTheIntents) {
  struct Case {
    std::uint32_t intents;
    Compression compression;
    const char* target;
  };
  const Case cases[] = {
      {128u, Compression::kZstdStream, "/?v=9&encoding=json&compress=zstd-stream"},
      {129u, Compression::kZstdStream, "/?v=9&encoding=json&compress=zstd-stream"},
      {129u, Compression::kZlibStream, "/?v=9&encoding=json&compress=zlib-stream"},
  };
  for (const Case& c : cases) {
    const std::uint32_t intents = c.intents;
    SCOPED_TRACE(std::to_string(intents) + " " + c.target);
    Env env({}, FastTiming(), intents);
    env.options.compression = c.compression;
    ASSERT_TRUE(env.Open());
    // Open returned after READY went into the cache.
    auto ready = env.cache.ReadyState();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->user.id, env.sim.options().bot_user.id);
    EXPECT_EQ(ready->application_id, env.sim.options().application_id);
    EXPECT_FALSE(ready->session_id.empty());

    auto ids = env.sim.Identifies();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0].token, kToken);
    EXPECT_EQ(ids[0].intents, intents);
    EXPECT_FALSE(ids[0].shard);  // one shard: no shard pair
    EXPECT_FALSE(ids[0].os.empty());
    EXPECT_FALSE(ids[0].browser.empty());
    EXPECT_FALSE(ids[0].device.empty());
    auto conns = env.Connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].target, c.target);
    EXPECT_EQ(conns[0].zstd_stream, c.compression == Compression::kZstdStream);
    EXPECT_EQ(conns[0].zlib_stream, c.compression == Compression::kZlibStream);
    EXPECT_TRUE(env.sink.WaitFor([&] { return env.sink.readies.size() == 1; }));
    // GUILD_CREATE only comes with GUILDS (1).
    if (intents & 1) {
      EXPECT_TRUE(env.Cached(kGuild, 2));
    } else {
      EXPECT_FALSE(env.cache.Guild(kGuild));
    }
    EXPECT_TRUE(env.sim.Violations().empty()) << env.sim.Violations()[0];
  }
}

TEST(Gateway, KeepsTheCacheCurrentAndDeliversInteractions) {
  Env env;
  ASSERT_TRUE(env.Open());
  ASSERT_TRUE(env.Cached(kGuild, 2));
  env.sim.SetVoiceState(kGuild, {"200000000000000003", "1001"});
  env.sim.SetVoiceState(kGuild, {"200000000000000001", ""});
  EXPECT_TRUE(env.sim.WaitUntil(
      [&] {
        auto g = env.cache.Guild(kGuild);
        return g && g->voice_states.size() == 2 && g->voice_states[0].user_id == "200000000000000002" &&
               g->voice_states[1].user_id == "200000000000000003";
      },
      5000ms));

  auto injected = env.sim.InjectInteraction({.name = "show-team", .guild_id = kGuild, .channel_id = "1001"});
  ASSERT_TRUE(env.sink.WaitFor([&] { return env.sink.interactions.size() == 1; }));
  const Interaction& in = env.sink.Get([&] { return env.sink.interactions[0].interaction; });
  EXPECT_EQ(in.id, injected.id);
  EXPECT_EQ(in.token, injected.token);
  EXPECT_EQ(in.data.name, "show-team");
  EXPECT_EQ(in.guild_id, kGuild);
  ASSERT_TRUE(in.member);
  EXPECT_EQ(in.member->user.id, "200000000000000001");

  env.sim.RemoveGuild(kGuild);
  EXPECT_TRUE(env.sim.WaitUntil([&] { return !env.cache.Guild(kGuild); }, 5000ms));
}

TEST(Gateway, HeartbeatsOnTheIntervalWithTheLastSequence) {
  Env env([](sim::Options& o) { o.heartbeat_interval_ms = 250; });
  ASSERT_TRUE(env.Open());
  ASSERT_TRUE(env.sim.WaitForClientFrame(1, 5, 5000ms));
  std::vector<sim::ClientFrame> beats;
  for (auto& f : env.sim.ClientFrames())
    if (f.op == 1) beats.push_back(f);
  auto conns = env.Connections();
  ASSERT_EQ(conns.size(), 1u);
  // The first beat comes within one interval of Hello, then one per interval (250 ms).
  EXPECT_LE(beats[0].time - conns[0].opened, 400ms);
  for (std::size_t i = 1; i < beats.size(); ++i) {
    auto gap = beats[i].time - beats[i - 1].time;
    EXPECT_GE(gap, 150ms);
    EXPECT_LE(gap, 400ms);
  }
  auto sessions = env.sim.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(beats.back().text, R"({"op":1,"d":)" + std::to_string(sessions[0].last_seq) + "}");
}

TEST(Gateway, AnswersAServerHeartbeatRequestAtOnce) {
  Env env([](sim::Options& o) { o.heartbeat_interval_ms = 60000; });
  ASSERT_TRUE(env.Open());
  auto count = [&] {
    std::size_t n = 0;
    for (auto& f : env.sim.ClientFrames()) n += f.op == 1;
    return n;
  };
  std::size_t before = count();
  env.sim.RequestHeartbeat();
  EXPECT_TRUE(env.sim.WaitForClientFrame(1, before + 1, 1000ms));
}

// How the client must react to each way the server ends a connection.
enum class Then { kResume, kIdentify, kFatal };

void ExpectAfter(Env& env, Then then, std::size_t resumes_before, std::size_t identifies_before) {
  switch (then) {
    case Then::kResume:
      ASSERT_TRUE(env.sim.WaitForResumes(resumes_before + 1, 5000ms));
      EXPECT_TRUE(env.sim.Resumes().back().accepted);
      EXPECT_EQ(env.sim.Identifies().size(), identifies_before);
      // The resume went to resume_gateway_url, with the query rebuilt.
      EXPECT_EQ(env.Connections().back().host.rfind("localhost:", 0), 0u);
      EXPECT_EQ(env.Connections().back().target, "/?v=9&encoding=json&compress=zstd-stream");
      break;
    case Then::kIdentify:
      ASSERT_TRUE(env.sim.WaitForIdentifies(identifies_before + 1, 5000ms));
      EXPECT_EQ(env.sim.Resumes().size(), resumes_before);
      EXPECT_EQ(env.Connections().back().host.rfind("127.0.0.1:", 0), 0u);
      EXPECT_TRUE(env.sink.WaitFor([&] { return env.sink.readies.size() == 2; }));
      break;
    case Then::kFatal:
      ASSERT_TRUE(env.sink.WaitFor([&] { return !env.sink.fatals.empty(); }));
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(env.sink.Get([&] { return env.sink.fatals.size(); }), 1u);
      EXPECT_EQ(env.sim.Identifies().size(), identifies_before);
      EXPECT_EQ(env.sim.Resumes().size(), resumes_before);
      break;
  }
}

// Every code's action is in the close-code table's own test; this proves the wiring, one code per
// action (and 1001, which Discord's edge sends when it restarts).
TEST(Gateway, ReactsToEachCloseAction) {
  struct Case {
    int code;
    Then then;
  };
  const Case cases[] = {
      {4000, Then::kResume}, {1001, Then::kResume}, {4009, Then::kIdentify}, {1000, Then::kIdentify}, {4004, Then::kFatal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Env env;
    ASSERT_TRUE(env.Open());
    env.sim.CloseGateway(c.code);
    ExpectAfter(env, c.then, 0, 1);
    if (c.then == Then::kFatal) {
      std::string text = env.sink.Get([&] { return env.sink.fatals[0].message(); });
      EXPECT_NE(text.find(std::to_string(c.code)), std::string::npos) << text;
      EXPECT_EQ(text.find(kToken), std::string::npos);
    }
  }
}

TEST(Gateway, ReconnectsOnRequestAndOnInvalidSession) {
  struct Case {
    const char* name;
    std::function<void(sim::Simulator&)> act;
    Then then;
  };
  const std::vector<Case> cases = {
      {"op 7", [](sim::Simulator& s) { s.SendReconnect(); }, Then::kResume},
      {"op 9 resumable", [](sim::Simulator& s) { s.InvalidateSession(true); }, Then::kResume},
      {"op 9 not resumable", [](sim::Simulator& s) { s.InvalidateSession(false); }, Then::kIdentify},
      {"lost TCP", [](sim::Simulator& s) { s.AbortGateway(); }, Then::kResume},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_TRUE(env.Open());
    c.act(env.sim);
    ExpectAfter(env, c.then, 0, 1);
    // A connection the client leaves on purpose is closed with a code that keeps the session.
    ASSERT_TRUE(env.sim.WaitUntil([&] { return !env.Connections().front().open; }, 5000ms));
    auto first = env.Connections().front();
    if (first.client_close_code) {
      EXPECT_NE(*first.client_close_code, 1000);
      EXPECT_NE(*first.client_close_code, 1001);
    }
  }
}

TEST(Gateway, DetectsADeadConnectionAndResumes) {
  Env env([](sim::Options& o) { o.heartbeat_interval_ms = 250; });
  ASSERT_TRUE(env.Open());
  env.sim.SetHeartbeatAcks(false);
  ASSERT_TRUE(env.sim.WaitUntil([&] { return env.Connections().size() >= 2; }, 5000ms));
  env.sim.SetHeartbeatAcks(true);
  ASSERT_TRUE(env.sim.WaitUntil([&] { return !env.Connections().front().open; }, 5000ms));
  auto first = env.Connections().front();
  EXPECT_TRUE(first.aborted || (first.client_close_code && *first.client_close_code != 1000 &&
                                *first.client_close_code != 1001));
  ASSERT_TRUE(env.sim.WaitUntil(
      [&] {
        auto r = env.sim.Resumes();
        return !r.empty() && r.back().accepted;
      },
      5000ms));
  EXPECT_EQ(env.sim.Identifies().size(), 1u);
}

TEST(Gateway, ResumeReplaysWhatWasMissed) {
  GatewayTiming timing = FastTiming();
  timing.backoff_base = 600ms;  // the second reconnect in a row waits 300..600 ms
  timing.backoff_cap = 600ms;
  Env env({}, timing);
  ASSERT_TRUE(env.Open());
  ASSERT_TRUE(env.Cached(kGuild, 2));
  env.sim.AbortGateway();
  ASSERT_TRUE(env.sim.WaitForResumes(1, 5000ms));
  ASSERT_TRUE(env.sim.WaitForSessions(1, 5000ms));
  env.sim.AbortGateway();
  // Both happen while the client waits to reconnect.
  auto injected = env.sim.InjectInteraction({.name = "link-steam", .guild_id = kGuild, .channel_id = "1001"});
  env.sim.SetVoiceState(kGuild, {"200000000000000009", "1001"});
  ASSERT_TRUE(env.sim.WaitForResumes(2, 5000ms));
  ASSERT_TRUE(env.sink.WaitFor([&] { return env.sink.interactions.size() == 1; }));
  EXPECT_EQ(env.sink.Get([&] { return env.sink.interactions[0].interaction.id; }), injected.id);
  EXPECT_GE(env.sim.Resumes().back().replayed, 2u);
  EXPECT_TRUE(env.Cached(kGuild, 3));
  EXPECT_EQ(env.sim.Identifies().size(), 1u);
}

// Gaps are measured from the simulator's side, so they include the close and the next handshakes
// (over 100 ms in a sanitizer build on a loaded machine); each bound leaves room for that.
Ms GapBefore(const std::vector<sim::ConnectionInfo>& conns, std::size_t n) {  // close of n-1 to open of n
  return std::chrono::duration_cast<Ms>(conns[n].opened - conns[n - 1].closed);
}

TEST(Gateway, BacksOffWhileAttemptsGetNoSessionAndNotAfterOneCameUp) {
  GatewayTiming timing = FastTiming();
  timing.backoff_base = 200ms;
  timing.backoff_cap = 1600ms;
  Env env({}, timing);
  ASSERT_TRUE(env.Open());
  // The short first session, then connections that are closed before they get one: base after the
  // short session, then base * 2^k with jitter in [0.5, 1], capped (uncapped, the sixth would wait
  // at least 3.2 s).
  env.sim.CloseNewConnections(4000);
  env.sim.CloseGateway(4000);
  ASSERT_TRUE(env.sim.WaitForConnections(7, 20000ms));
  auto conns = env.Connections();
  EXPECT_GE(GapBefore(conns, 2), 180ms);
  EXPECT_GE(GapBefore(conns, 3), 360ms);
  for (std::size_t n = 1; n < 7; ++n) EXPECT_LE(GapBefore(conns, n), 1800ms) << n;

  // A session comes up and is closed at once: the first step again (at most 200 ms), not the grown
  // wait (at least 800 ms).
  env.sim.CloseNewConnections(std::nullopt);
  ASSERT_TRUE(env.sim.WaitForSessions(1, 5000ms));
  const std::size_t after_short = env.Connections().size();
  env.sim.CloseGateway(4000);
  ASSERT_TRUE(env.sim.WaitForConnections(after_short + 1, 5000ms));
  EXPECT_LE(GapBefore(env.Connections(), after_short), 600ms);
}

TEST(Gateway, ReconnectsAtOnceAfterAStableSession) {
  GatewayTiming timing = FastTiming();
  timing.backoff_base = 1000ms;  // a first step would be 500 ms or more
  timing.backoff_cap = 1000ms;
  timing.stable_after = 1000ms;
  Env env({}, timing);
  ASSERT_TRUE(env.Open());
  ASSERT_TRUE(env.sim.WaitForSessions(1, 5000ms));
  std::this_thread::sleep_for(1200ms);
  env.sim.CloseGateway(4000);
  ASSERT_TRUE(env.sim.WaitForConnections(2, 5000ms));
  EXPECT_LT(GapBefore(env.Connections(), 1), 400ms);
}

TEST(Gateway, FallsBackToTheGatewayUrlWhenTheResumeUrlFails) {
  Env env([](sim::Options& o) { o.resume_gateway_url = "wss://localhost:" + std::to_string(FreePort()); });
  ASSERT_TRUE(env.Open());
  env.sim.SendReconnect();
  ASSERT_TRUE(env.sim.WaitForResumes(1, 5000ms));
  EXPECT_TRUE(env.sim.Resumes()[0].accepted);
  EXPECT_EQ(env.Connections().back().host.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(env.sim.Identifies().size(), 1u);
}

TEST(Gateway, StaysWithinTheOutboundLimit) {
  Env env([](sim::Options& o) { o.heartbeat_interval_ms = 60000; });
  ASSERT_TRUE(env.Open());
  auto beats = [&] {
    std::size_t n = 0;
    for (auto& f : env.sim.ClientFrames()) n += f.op == 1;
    return n;
  };
  // One request at a time, so that none is merged with a heartbeat still queued.
  for (int i = 0; i < 150; ++i) {
    std::size_t before = beats();
    env.sim.RequestHeartbeat();
    if (!env.sim.WaitForClientFrame(1, before + 1, 300ms)) break;
  }
  std::this_thread::sleep_for(300ms);
  // Identify counts too: 120 sends in the first 60 s, the rest held back.
  EXPECT_EQ(env.sim.ClientFrames().size(), 120u);
  EXPECT_EQ(env.Connections().size(), 1u);
}

TEST(Gateway, WaitsForTheSessionStartLimitToReset) {
  Env env([](sim::Options& o) {
    o.session_start_remaining = 0;
    o.session_start_reset_after_ms = 400;
  });
  // The reset is counted from the gateway/bot answer, which comes after this; the handshakes of the
  // connection in between take part of the wait.
  const auto before_fetch = sim::Clock::now();
  ASSERT_TRUE(env.Open());
  auto ids = env.sim.Identifies();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_GE(ids[0].time - before_fetch, 400ms);
  // The wait happens without a connection, which Discord would not keep open for hours.
  auto connections = env.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_GE(connections[0].opened - before_fetch, 400ms);
  // Told once, with the wait Discord gave; over, so the status no longer names it.
  auto spent = env.sink.Get([&] { return env.sink.spent; });
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_GT(spent[0].wait, 300ms);
  EXPECT_LE(spent[0].wait, 400ms);
  EXPECT_EQ(env.gateway->Status().session_starts_reset_at, std::nullopt);
}

// Later, a session Discord ends takes the last start: the next one waits for the renewal, again
// without a connection, while the status names it.
TEST(Gateway, ANewSessionAfterTheBudgetIsSpentWaitsWithoutAConnection) {
  Env env([](sim::Options& o) {
    o.session_start_remaining = 1;
    o.session_start_reset_after_ms = 1500;
  });
  ASSERT_TRUE(env.Open());
  const auto lost = sim::Clock::now();
  env.sim.InvalidateSession(false);
  ASSERT_TRUE(env.sink.WaitFor([&] { return !env.sink.spent.empty(); }));
  EXPECT_NE(env.gateway->Status().session_starts_reset_at, std::nullopt);
  ASSERT_TRUE(env.sim.WaitForIdentifies(2, 5000ms));
  auto connections = env.Connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_GE(connections[1].opened - lost, 1000ms);  // the renewal came 1.5 s after the simulator's start
  EXPECT_TRUE(env.sim.WaitForSessions(1, 5000ms));
  // (These tests identify without the 5-second spacing, which the simulator notes.)
  for (const auto& v : env.sim.Violations())
    if (v.find("session starts") != std::string::npos) ADD_FAILURE() << v;
}

TEST(Gateway, TicksFromItsLoopAndGoesQuietWhileTheLoopIsStalled) {
  Env env({}, FastTiming(), 129, 1);  // one thread: held in the sink, the whole loop stalls
  ASSERT_TRUE(env.Open());
  std::atomic<int> ticks{0};
  env.gateway->Every(20ms, [&] { ++ticks; });
  ASSERT_TRUE(env.sim.WaitUntil([&] { return ticks >= 3; }, 5000ms));
  env.sink.hold_interactions = true;
  env.sim.InjectInteraction({.name = "show-team", .guild_id = kGuild, .channel_id = "1001"});
  ASSERT_TRUE(env.sink.WaitFor([&] { return env.sink.holding; }));
  std::this_thread::sleep_for(50ms);  // a tick already under way ends
  const int before = ticks;
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(ticks - before, 1);  // at most one already under way
  {
    std::lock_guard lock(env.sink.mutex);
    env.sink.hold_interactions = false;
  }
  env.sink.changed.notify_all();
  const int after = ticks;
  EXPECT_TRUE(env.sim.WaitUntil([&] { return ticks >= after + 3; }, 5000ms));
}

TEST(Gateway, StatusCountsConnectedShardsAndNamesTheLastFault) {
  Env env;
  ASSERT_TRUE(env.Open());
  auto status = env.gateway->Status();
  EXPECT_EQ(status.shards_active, 1);
  EXPECT_EQ(status.shard_count, 1);
  EXPECT_TRUE(status.last_fault.empty());
  env.sim.CloseNewConnections(4000);
  env.sim.CloseGateway(4000);
  ASSERT_TRUE(env.sim.WaitUntil([&] { return env.gateway->Status().shards_active == 0; }, 5000ms));
  EXPECT_NE(env.gateway->Status().last_fault.find("4000 (unknown error)"), std::string::npos)
      << env.gateway->Status().last_fault;
  env.sim.CloseNewConnections(std::nullopt);
  EXPECT_TRUE(env.sim.WaitUntil([&] { return env.gateway->Status().shards_active == 1; }, 5000ms));
}

TEST(Gateway, DropsMalformedAndCarriesLargeMessages) {
  Env env([](sim::Options& o) { o.heartbeat_interval_ms = 10000; });
  ASSERT_TRUE(env.Open());
  env.sim.SendRaw({.payload = "{not json"});
  env.sim.SendRaw({.payload = R"({"op":0,"s":99,"t":"GUILD_CREATE","d":{"id":17}})"});
  env.sim.SendLargeDispatch(20u << 20);
  env.sim.InjectInteraction({.name = "show-team", .guild_id = kGuild, .channel_id = "1001"});
  ASSERT_TRUE(env.sink.WaitFor([&] { return env.sink.interactions.size() == 1; }, 10000ms));
  EXPECT_EQ(env.Connections().size(), 1u);
}

// The process's resident memory, from /proc.
std::size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) << 10;
  return 0;
}

// What an outsized payload grew is given back once it has been read, and one over the cap is skipped
// with the connection kept. RSS tells both; the simulator in this process keeps no payload (no replay
// log, the guilds' own payloads built here and dropped).
TEST(Gateway, MemoryAfterOutsizedPayloadsIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps what is freed";
#endif
  Env env([](sim::Options& o) {
    o.heartbeat_interval_ms = 10000;
    o.replay_limit = 0;
  });
  ASSERT_TRUE(env.Open());
  ASSERT_TRUE(env.Cached(kGuild, 2));
  const std::size_t base = ResidentBytes();
  struct Case {
    const char* name;
    std::size_t bytes;
    bool guild;  // a GUILD_CREATE, else an unknown event
  };
  const Case cases[] = {
      {"a GUILD_CREATE of 10 MB", 10u << 20, true},
      {"a GUILD_CREATE of 49 MB", 49u << 20, true},
      {"an unknown event of 200 MB, over the cap", 200u << 20, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    if (c.guild) {
      auto g = sim::MakeGuild("9" + std::to_string(n) + "0000000000000000", 3, c.bytes);
      env.sim.AddGuild(g, false);
      std::string d = env.sim.GuildCreatePayload(g.id);
      env.sim.RemoveGuild(g.id, false, false);
      env.sim.Dispatch("GUILD_CREATE", std::move(d), g.id);
      ASSERT_TRUE(env.sim.WaitUntil([&] { return env.cache.Guild(g.id).has_value(); }, 30000ms));
    } else {
      env.sim.SendLargeDispatch(c.bytes);
    }
    // Read after the payload on the same connection: the payload is behind it.
    env.sim.InjectInteraction({.name = "show-team", .guild_id = kGuild, .channel_id = "1001"});
    ASSERT_TRUE(env.sink.WaitFor([&] { return env.sink.interactions.size() == static_cast<std::size_t>(n); }, 30000ms));
    EXPECT_EQ(env.Connections().size(), 1u);
    // Kept: one payload's worth of kKeep, and what the cache and the simulator's records grew.
    EXPECT_LT(ResidentBytes(), base + (8u << 20)) << "resident before " << (base >> 20) << " MiB, now "
                                                   << (ResidentBytes() >> 20) << " MiB";
  }
}

TEST(Gateway, OpenFailsOnABadTokenWithoutNamingIt) {
  Env env;
  env.options.token = "not-the-token";
  auto opened = env.Open();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("4004"), std::string::npos) << opened.error().message();
  EXPECT_EQ(opened.error().message().find("not-the-token"), std::string::npos);
  EXPECT_TRUE(env.sink.Get([&] { return env.sink.fatals.empty(); }));  // Open reports it, not OnFatal
}

TEST(Gateway, OpenFailsWhenTheGatewayCannotBeReached) {
  const std::string authority = "127.0.0.1:" + std::to_string(FreePort());
  Env env([&](sim::Options& o) { o.gateway_url = "wss://" + authority; });
  auto opened = env.Open();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("cannot connect to the gateway: Failed to connect to " + authority +
                                          ": Connection refused"),
            std::string::npos)
      << opened.error().message();
}

// A loopback listener that never accepts: the kernel completes TCP, and the TLS handshake then
// never gets an answer.
struct SilentListener {
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// Runs one Connect of a fresh transport: what ConnectFailure says, empty when it connected.
std::string ConnectOnce(runtime::EventLoop& loop, net::ssl::context& tls, const std::string& url, Ms timeout,
                        Endpoints kept = {}) {
  auto address = ParseGatewayUrl(url);
  if (!address) return "bad URL";
  auto transport = MakeTransport(net::make_strand(loop.context()), tls, 1 << 20);
  std::promise<std::string> failed;
  transport->Connect(*address, timeout, std::move(kept),
                     [&](ErrorCode ec) { failed.set_value(ec ? transport->ConnectFailure(ec) : ""); });
  auto said = failed.get_future();
  if (said.wait_for(20s) != std::future_status::ready) return "Connect never completed";
  std::string text = said.get();
  auto closed = std::make_shared<std::promise<void>>();
  if (text.empty()) net::post(loop.context(), [transport, closed] {
    transport->Abort();
    closed->set_value();
  });
  else closed->set_value();
  closed->get_future().wait_for(5s);
  return text;
}

// A connection that cannot be opened says why: out of file descriptors is named as such, not as the
// "Operation canceled" Asio's connect makes of it; a TLS handshake the server never answers ends at
// the connection's deadline.
TEST(GatewayTransport, NamesWhyItCouldNotConnect) {
  runtime::EventLoop loop;
  sim::Simulator sim(SimOptions());
  SilentListener silent;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.load_verify_file(Certs().ca());
  struct Case {
    const char* name;
    std::string url;
    bool no_descriptors;
    const char* says;
  };
  const Case cases[] = {
      {"nothing listens", "wss://127.0.0.1:" + std::to_string(FreePort()), false, ": Connection refused"},
      {"out of file descriptors", "wss://127.0.0.1:" + std::to_string(sim.port()), true, ": Too many open files"},
      {"the TLS handshake is never answered", "wss://127.0.0.1:" + std::to_string(silent.port), false,
       "TLS handshake timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<fcb::testing::NoFreeDescriptors> none;
    if (c.no_descriptors) none.emplace();
    const auto start = std::chrono::steady_clock::now();
    std::string said = ConnectOnce(loop, tls, c.url, 500ms);
    none.reset();
    EXPECT_TRUE(said.ends_with(c.says)) << said;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // the 500 ms deadline, generously
  }
}

// The gateway's names are checked as the REST client checks them: a certificate's partial wildcard
// (gate*) matches no name. Kept addresses stand in for a lookup of the test's made-up name.
TEST(GatewayTransport, RefusesAPartialWildcard) {
  struct Case {
    const char* name;
    const char* cert;
    const char* host;
    const char* says;  // empty: connects
  };
  const Case cases[] = {
      {"a name the certificate lists", "good", "localhost", ""},
      {"a name only a partial wildcard matches", "partial-wildcard", "gateway.fcb.test",
       "TLS: the server's certificate was refused: hostname mismatch"},
  };
  runtime::EventLoop loop;
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.load_verify_file(Certs().ca());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Options o = SimOptions();
    o.tls = sim::TlsFiles{Certs().cert(c.cert), Certs().key(c.cert)};
    sim::Simulator sim(o);
    Endpoints kept{{net::ip::make_address("127.0.0.1"), sim.port()}};
    std::string said = ConnectOnce(loop, tls, std::string("wss://") + c.host + ":" + std::to_string(sim.port()), 5000ms, kept);
    if (*c.says == 0) EXPECT_EQ(said, "");
    else EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}

TEST(Gateway, CloseSendsANormalClosure) {
  Env env;
  ASSERT_TRUE(env.Open());
  env.Close();
  ASSERT_TRUE(env.sim.WaitUntil([&] { return !env.Connections()[0].open; }, 5000ms));
  EXPECT_EQ(env.Connections()[0].client_close_code, 1000);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(env.Connections().size(), 1u);
}

// ---- TLS --------------------------------------------------------------------------------------------

TEST(GatewayTls, VerifiesTheChainAndTheHostName) {
  struct Case {
    const char* name;
    const char* cert;  // the simulator's certificate
    const char* host;  // in the gateway URL
    bool trust_ca;
    bool opens;
    const char* reason;  // OpenSSL's, in the error, as the REST client gives it
  };
  const Case cases[] = {
      {"trusted CA and matching name", "good", "localhost", true, true, ""},
      {"untrusted certificate", "good", "localhost", false, false, "unable to get local issuer certificate"},
      {"certificate for another host", "wrong-host", "localhost", true, false, "hostname mismatch"},
      {"self-signed", "untrusted", "127.0.0.1", true, false, "self-signed certificate"},
      // Only the subjectAltName names a host (RFC 6125), as for REST.
      {"name only in the CN", "cn-only", "localhost", true, false, "hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env([&](sim::Options& o) {
      o.tls = sim::TlsFiles{Certs().cert(c.cert), Certs().key(c.cert)};
      o.gateway_url = std::string("wss://") + c.host + ":{port}";
      o.resume_gateway_url = o.gateway_url;
    });
    // The untrusted case uses the system store, which does not hold the test CA.
    if (!c.trust_ca) env.options.ca_file.clear();
    auto opened = env.Open();
    EXPECT_EQ(opened.has_value(), c.opens) << (opened ? "" : opened.error().message());
    if (!c.opens) {
      EXPECT_NE(opened.error().message().find(std::string("TLS: the server's certificate was refused: ") + c.reason),
                std::string::npos)
          << opened.error().message();
      EXPECT_TRUE(env.sim.Identifies().empty());
    }
  }
}

// ---- sharding -----------------------------------------------------------------------------------

TEST(GatewaySharding, RunsTheRecommendedShardsWithinTheIdentifyLimit) {
  GatewayTiming timing = FastTiming();
  timing.identify_interval = 5000ms;  // Discord's real pace, which the simulator checks
  Env env([](sim::Options& o) {
    o.recommended_shards = 4;
    o.max_concurrency = 2;
    o.reject_fast_identify = true;
  }, timing);
  env.shards = 4;
  // Guilds on every shard: shard = (id >> 22) % 4.
  std::vector<std::string> ids;
  for (std::uint64_t s = 0; s < 4; ++s) {
    std::string id = std::to_string(((1000 + s) << 22) | 7);
    ids.push_back(id);
    sim::GuildInfo g;
    g.id = id;
    g.channels = {{"5" + std::to_string(s), 2, "voice"}};
    g.voice_states = {{"300000000000000001", "5" + std::to_string(s)}};
    env.sim.AddGuild(g);
  }
  ASSERT_TRUE(env.Open());
  ASSERT_TRUE(env.sim.WaitForIdentifies(4, 15000ms));
  ASSERT_TRUE(env.sink.WaitFor([&] { return env.sink.readies.size() == 4; }, 5000ms));
  std::vector<std::pair<int, int>> pairs;
  for (auto& i : env.sim.Identifies()) {
    ASSERT_TRUE(i.shard);
    pairs.push_back(*i.shard);
    EXPECT_EQ(i.intents, 129u);
  }
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{0, 4}, {1, 4}, {2, 4}, {3, 4}}));
  EXPECT_TRUE(env.sim.Violations().empty()) << env.sim.Violations()[0];
  for (auto& id : ids) EXPECT_TRUE(env.Cached(id, 1)) << id;

  // Interactions from every shard reach the one sink.
  for (auto& id : ids) env.sim.InjectInteraction({.name = "show-team", .guild_id = id, .channel_id = "1"});
  EXPECT_TRUE(env.sink.WaitFor([&] { return env.sink.interactions.size() == 4; }));

  // One shard's loss is resumed without touching the others.
  std::size_t conns_before = env.Connections().size();
  env.sim.AbortGateway(2);
  ASSERT_TRUE(env.sim.WaitForResumes(1, 5000ms));
  EXPECT_EQ(env.Connections().size(), conns_before + 1);
  EXPECT_EQ(env.sim.Identifies().size(), 4u);
  EXPECT_TRUE(env.Cached(ids[2], 1));
  EXPECT_TRUE(env.Cached(ids[0], 1));

  env.Close();
  ASSERT_TRUE(env.sim.WaitUntil(
      [&] {
        for (auto& c : env.Connections())
          if (c.open) return false;
        return true;
      },
      5000ms));
  for (auto& c : env.Connections())
    if (!c.aborted && c.client_close_code) {
      EXPECT_TRUE(*c.client_close_code == 1000 || *c.client_close_code == 4900);
    }
  for (auto& c : env.Connections()) EXPECT_TRUE(c.aborted || c.client_close_code);
}

TEST(GatewaySharding, TenThousandGuildsOverFourShards) {
  Env env([](sim::Options& o) {
    o.recommended_shards = 4;
    o.max_concurrency = 4;
    o.max_guilds_per_shard = 0;
    // The ingest keeps a slow (sanitizer) build on a loaded machine busy for many seconds; heartbeats
    // are not what this test is about.
    o.heartbeat_interval_ms = 120000;
  }, [] {
    // A sanitizer build of the simulator takes seconds to write READY with 2,500 guilds; the short
    // test limits would give up on it and identify again.
    GatewayTiming t = FastTiming();
    t.hello_timeout = 30000ms;
    return t;
  }());
  env.shards = 4;
  std::vector<sim::GuildInfo> guilds;
  for (std::uint64_t n = 1; n <= 10000; ++n) {
    sim::GuildInfo g;
    g.id = sim::MakeSnowflake(n);
    g.voice_states = {{"300000000000000001", "77"}};
    guilds.push_back(std::move(g));
  }
  env.sim.AddGuilds(std::move(guilds));
  ASSERT_TRUE(env.Open());
  EXPECT_TRUE(env.sim.WaitUntil([&] { return env.cache.GuildCount() == 10001; }, 90000ms));
  ASSERT_TRUE(env.sink.WaitFor([&] { return env.sink.readies.size() == 4; }));
  EXPECT_TRUE(env.sim.Violations().empty()) << env.sim.Violations()[0];
}

TEST(GatewaySharding, ReshardsWhenDiscordRequiresIt) {
  GatewayTiming timing = FastTiming();
  timing.identify_interval = 300ms;  // one bucket: every identify 300 ms after the one before
  Env env([](sim::Options& o) { o.max_guilds_per_shard = 2; }, timing);
  for (std::uint64_t s = 0; s < 4; ++s) {
    sim::GuildInfo g;
    g.id = std::to_string(((2000 + s) << 22) | 3);
    env.sim.AddGuild(g);
  }
  env.shards = 1;  // a stale recommendation: the single shard is closed with 4011
  env.later_shards = 3;
  auto opened = env.Open();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(env.gateway->ShardCount(), 3);
  EXPECT_EQ(env.fetches.load(), 2);
  ASSERT_TRUE(env.sink.WaitFor([&] { return env.sink.readies.size() == 3; }, 10000ms));
  for (auto& r : env.sink.Get([&] { return env.sink.readies; })) EXPECT_EQ(r.shard_count, 3);
  EXPECT_TRUE(env.sink.Get([&] { return env.sink.fatals.empty(); }));
  EXPECT_TRUE(env.sim.WaitUntil([&] { return env.cache.GuildCount() == 5; }, 5000ms));
  // The spacing holds across the re-shard: the restarted shards do not identify right after the
  // identify that got 4011 (that fault showed as about 10 ms). Slots are 315 ms apart on the client's
  // clock; a loaded machine may deliver one identify later than the next, so the bound leaves room.
  auto ids = env.sim.Identifies();
  ASSERT_EQ(ids.size(), 4u);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_GE(ids[i].time - ids[i - 1].time, 200ms) << i;
}

}  // namespace
}  // namespace fcb::discord::gateway

