// The client facade against the simulator: handler dispatch, its threads and its failures.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim_tls.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discord/client.hpp"
#include "discord/repeats.hpp"
#include "runtime/loop.hpp"
#include "sim/simulator.hpp"
#include "support/sample.hpp"

namespace fcb::discord {
namespace {

namespace net = boost::asio;

using namespace std::chrono_literals;

constexpr const char* kToken = "client-test-token-0123456789";
using sample::kGuild;

// Counts events and lets a test wait for them.
struct Signal {
  void Add() {
    {
      std::lock_guard lock(mutex);
      ++count;
    }
    changed.notify_all();
  }
  bool WaitFor(int n, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return count >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

// Where a handler (or a tick) has got to, and the test's release of it.
struct Hold {
  void Mark(bool& flag) {
    {
      std::lock_guard lock(mutex);
      flag = true;
    }
    changed.notify_all();
  }
  void Release() { Mark(release); }
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, done);
  }
  // Polled on a timer, so a held handler leaves its loop thread free.
  net::awaitable<void> UntilReleased() {
    net::steady_timer timer(co_await net::this_coro::executor);
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(mutex);
        if (release) break;
      }
      timer.expires_after(5ms);
      co_await timer.async_wait(net::use_awaitable);
    }
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
};

// The answer as a first response's message.
MessageSend Text(std::string content) {
  MessageSend m;
  m.content = std::move(content);
  return m;
}

// No deferral within a test's hold: the answer goes as the first response however long it waited.
InteractionTiming Patient() {
  InteractionTiming t;
  t.defer_after = 30s;
  t.window = 30s;
  return t;
}

struct Env {
  explicit Env(InteractionTiming interactions = {}) : sim(Options()) {
    sim::GuildInfo g;
    g.id = kGuild;
    g.channels = {{"1001", 2, "voice"}};
    g.voice_states = {{"200000000000000001", "1001"}};
    sim.AddGuild(g);
    Endpoints ep;
    ep.rest_base = sim.rest_base();
    ep.ca_file = TestCerts().ca();
    ep.timing.identify_interval = 0ms;
    ep.interactions = interactions;
    auto created = Client::Create(loop.context(), std::string("Bot ") + kToken, ep);
    EXPECT_TRUE(created) << created.error().message();
    client = std::move(*created);
    client->SetIntents(129);
  }
  static sim::Options Options() {
    sim::Options o = TlsSimOptions(kToken);
    o.heartbeat_interval_ms = 1000;
    return o;
  }
  sim::Simulator sim;
  // Before the client, which runs on it; two threads, so that a test may hold one.
  runtime::EventLoop loop{2};
  std::unique_ptr<Client> client;
};

TEST(Client, RefusesAnAuthenticationStringWithControlCharacters) {
  net::io_context io;  // never run: refusing sends nothing
  for (const char* auth : {"Bot abc\r\nX-Evil: 1", "Bot abc\n", "Bot a\tb", "Bot \x7f"}) {
    auto created = Client::Create(io, auth);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message().find("abc"), std::string::npos);
  }
}

TEST(Client, RunsHandlersAfterTheCacheAndConcurrently) {
  Signal readies, handled;
  std::atomic<bool> ready_seen_in_cache{false};
  // Two handlers that each wait for the other: they only finish when they run at the same time.
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  std::atomic<int> overlapped{0};
  Env env;
  Client::Handlers handlers;
  handlers.ready = [&](Client& c, const Ready& r) {
    ready_seen_in_cache = c.ReadyState().has_value() && c.ReadyState()->session_id == r.session_id;
    readies.Add();
  };
  handlers.interaction = [&](Client& c, const InteractionCreate& e) -> net::awaitable<void> {
    if (e.interaction.data.name == "throw") {
      handled.Add();
      throw std::runtime_error("handler failure");
    }
    if (e.interaction.data.name == "reply") {
      EXPECT_TRUE(co_await c.BeginResponse(e.interaction).Send(Text("pong")));
      EXPECT_TRUE(c.Guild(kGuild));
      handled.Add();
      co_return;
    }
    // Each waits, without holding a thread, until the other is inside too.
    {
      std::lock_guard lock(m);
      ++inside;
    }
    net::steady_timer timer(co_await net::this_coro::executor);
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(m);
        if (inside >= 2) {
          ++overlapped;
          break;
        }
      }
      timer.expires_after(5ms);
      co_await timer.async_wait(net::use_awaitable);
    }
    handled.Add();
  };
  ASSERT_TRUE(env.client->Open(std::move(handlers)));
  auto ready = env.client->ReadyState();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->application_id, env.sim.options().application_id);
  ASSERT_TRUE(readies.WaitFor(1));
  EXPECT_TRUE(ready_seen_in_cache);
  ASSERT_TRUE(env.sim.WaitUntil([&] { return env.client->Guild(kGuild).has_value(); }, 5000ms));

  env.sim.InjectInteraction({.name = "throw", .guild_id = kGuild, .channel_id = "1001"});
  env.sim.InjectInteraction({.name = "wait", .guild_id = kGuild, .channel_id = "1001"});
  env.sim.InjectInteraction({.name = "wait", .guild_id = kGuild, .channel_id = "1001"});
  auto reply = env.sim.InjectInteraction({.name = "reply", .guild_id = kGuild, .channel_id = "1001"});
  ASSERT_TRUE(handled.WaitFor(4));
  EXPECT_EQ(overlapped.load(), 2);
  auto callback = env.sim.WaitForCallback(reply.id, 5000ms);
  ASSERT_TRUE(callback);
  EXPECT_EQ(callback->content, "pong");
  env.client->Close();
}

TEST(Client, CloseDoesNotWaitForRunningHandlers) {
  // Declared before the client, so they outlive the handler, which the client's end waits for.
  Hold hold;
  bool started = false;
  Env env;
  ASSERT_TRUE(env.client->Open({.interaction = [&](Client&, const InteractionCreate&) -> net::awaitable<void> {
    hold.Mark(started);
    co_await hold.UntilReleased();
  }}));
  env.sim.InjectInteraction({.name = "slow", .guild_id = kGuild, .channel_id = "1001"});
  ASSERT_TRUE(hold.WaitFor([&] { return started; }));
  auto t0 = std::chrono::steady_clock::now();
  env.client->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(env.sim.WaitUntil([&] { return env.sim.Connections()[0].client_close_code == 1000; }, 5000ms));
  hold.Release();
}

TEST(Client, ItsEndWaitsForAHandlerAndATickUnderWayWhichStillUseIt) {
  // Declared before the client, which the handler and the tick use until its end is over.
  Hold hold;
  bool handler_in = false, tick_in = false;
  std::atomic<bool> handler_done{false}, tick_done{false};
  Env env(Patient());
  ASSERT_TRUE(env.client->Open({.interaction = [&](Client& c, const InteractionCreate& e) -> net::awaitable<void> {
    Responder response = c.BeginResponse(e.interaction);
    hold.Mark(handler_in);
    co_await hold.UntilReleased();
    // After Close, while the client's end is waiting: the REST client and the cache are still there.
    EXPECT_TRUE(co_await response.Send(Text("late")));
    EXPECT_TRUE(c.Guild(kGuild));
    handler_done = true;
  }}));
  ASSERT_TRUE(env.sim.WaitUntil([&] { return env.client->Guild(kGuild).has_value(); }, 5000ms));
  Client& client = *env.client;
  // The tick holds a loop thread, as a slow one would.
  env.client->OnTick(1ms, [&] {
    if (tick_done) return;
    hold.Mark(tick_in);
    EXPECT_TRUE(hold.WaitFor([&] { return hold.release; }, 10s));
    EXPECT_EQ(client.GetStatus().shard_count, 1);
    tick_done = true;
  });
  auto injected = env.sim.InjectInteraction({.name = "slow", .guild_id = kGuild, .channel_id = "1001"});
  ASSERT_TRUE(hold.WaitFor([&] { return handler_in && tick_in; }));
  env.client->Close();
  // Released only while the client's end is under way (or about to be): it must wait for both.
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    hold.Release();
  });
  env.client.reset();
  EXPECT_TRUE(handler_done);
  EXPECT_TRUE(tick_done);
  releaser.join();
  auto callback = env.sim.WaitForCallback(injected.id, 5000ms);
  ASSERT_TRUE(callback);
  EXPECT_EQ(callback->content, "late");
}

MessageSend Notice() {
  MessageSend m;
  m.content = "going away";
  return m;
}

// Draining: the interaction under way is waited for, and one arriving meanwhile reaches its handler
// as ever (the gateway is open). Once the drain is over, a new one never reaches it: it is answered
// with the notice instead, never left without a first response.
TEST(Client, DrainAnswersInteractionsUntilItEndsAndTurnsAwayThoseAfter) {
  Hold hold;
  bool first_in = false;
  std::atomic<int> calls{0};
  Env env;
  ASSERT_TRUE(env.client->Open({.interaction = [&](Client& c, const InteractionCreate& e) -> net::awaitable<void> {
    ++calls;
    if (e.interaction.data.name == "slow") {
      hold.Mark(first_in);
      co_await hold.UntilReleased();
      co_return;
    }
    EXPECT_TRUE(co_await c.BeginResponse(e.interaction).Send(Text("pong")));
  }}));
  env.sim.InjectInteraction({.name = "slow", .guild_id = kGuild, .channel_id = "1001"});
  ASSERT_TRUE(hold.WaitFor([&] { return first_in; }));
  int left = -1;
  std::thread drain([&] { left = env.client->Drain(std::chrono::steady_clock::now() + 10s, Notice()); });
  std::this_thread::sleep_for(50ms);  // the drain is waiting
  auto meanwhile = env.sim.InjectInteraction({.name = "quick", .guild_id = kGuild, .channel_id = "1001"});
  auto answered = env.sim.WaitForCallback(meanwhile.id, 3000ms);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->content, "pong");
  hold.Release();
  drain.join();
  EXPECT_EQ(left, 0);

  auto late = env.sim.InjectInteraction({.name = "late", .guild_id = kGuild, .channel_id = "1001"});
  auto told = env.sim.WaitForCallback(late.id, 3000ms);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->type, 4);
  EXPECT_EQ(told->content, "going away");
  EXPECT_EQ(told->status, 204);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(env.client->GetStatus().shards_connected, 1);
  // What the drain let through is over; the notice too, before the client's end.
  env.client->Close();
  EXPECT_EQ(env.client->Settle(std::chrono::steady_clock::now() + 5s), 0);
}

// A drain that runs out says how many interactions are still under way: a handler and the response
// it holds are one.
TEST(Client, ADrainThatRunsOutCountsEachInteractionOnce) {
  Hold hold;
  std::atomic<int> in{0};
  Env env;
  ASSERT_TRUE(env.client->Open({.interaction = [&](Client& c, const InteractionCreate& e) -> net::awaitable<void> {
    Responder response = c.BeginResponse(e.interaction);
    ++in;
    co_await hold.UntilReleased();
    co_await response.Send(Text("late"));
  }}));
  env.sim.InjectInteraction({.name = "a", .guild_id = kGuild, .channel_id = "1001"});
  env.sim.InjectInteraction({.name = "b", .guild_id = kGuild, .channel_id = "1001"});
  ASSERT_TRUE(env.sim.WaitUntil([&] { return in == 2; }, 5000ms));
  EXPECT_EQ(env.client->Drain(std::chrono::steady_clock::now() + 50ms, Notice()), 2);
  EXPECT_EQ(env.client->Settle(std::chrono::steady_clock::now() + 50ms), 2);
  hold.Release();
  EXPECT_EQ(env.client->Settle(std::chrono::steady_clock::now() + 10s), 0);
}

// The same INTERACTION_CREATE delivered again, while the first is under way and after it, reaches
// the handler once; others still do.
TEST(Client, AnInteractionDeliveredAgainIsIgnored) {
  Hold hold;
  std::mutex m;
  std::vector<std::string> seen;
  Env env;
  ASSERT_TRUE(env.client->Open({.interaction = [&](Client&, const InteractionCreate& e) -> net::awaitable<void> {
    {
      std::lock_guard lock(m);
      seen.push_back(e.interaction.id);
    }
    co_await hold.UntilReleased();
  }}));
  auto first = env.sim.InjectInteraction({.name = "a", .guild_id = kGuild, .channel_id = "1001"});
  ASSERT_EQ(env.sim.RedeliverInteraction(first.id), 1u);
  auto other = env.sim.InjectInteraction({.name = "b", .guild_id = kGuild, .channel_id = "1001"});
  ASSERT_TRUE(env.sim.WaitUntil([&] { std::lock_guard lock(m); return seen.size() >= 2; }, 5000ms));
  hold.Release();
  ASSERT_EQ(env.sim.RedeliverInteraction(first.id), 1u);
  ASSERT_EQ(env.sim.RedeliverInteraction(other.id), 1u);
  auto marker = env.sim.InjectInteraction({.name = "c", .guild_id = kGuild, .channel_id = "1001"});
  // Events come in order: once the one after the repeats is in, the repeats were seen and dropped.
  ASSERT_TRUE(env.sim.WaitUntil([&] { std::lock_guard lock(m); return seen.size() >= 3; }, 5000ms));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{first.id, other.id, marker.id}));
}

// The filter's rules on a clock of the test's own.
TEST(RepeatFilter, RemembersAnIdForTheKeepingTimeAndUpToItsCapacity) {
  using Clock = RepeatFilter::Clock;
  const Clock::time_point t0{};
  struct Step {
    const char* id;
    std::chrono::seconds at;
    bool first;
  };
  struct Case {
    const char* what;
    std::size_t capacity;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a repeat is caught", 8, {{"1589692312634523648", 0s, true}, {"1589692312634523648", 1s, false}}},
      {"and over the whole 15 minutes",
       8,
       {{"1589692312634523648", 0s, true}, {"1589692312634523648", 899s, false}, {"1589692312634523648", 900s, true}}},
      {"IDs are exact", 8, {{"1589692312634523648", 0s, true}, {"1589692312634523649", 0s, true},
                            {"01589692312634523648", 0s, true}, {"not-a-snowflake", 0s, true},
                            {"not-a-snowflake", 1s, false}, {"", 1s, true}, {"", 2s, false}}},
      {"past the capacity the oldest goes first",
       2,
       {{"1", 0s, true}, {"2", 1s, true}, {"3", 2s, true}, {"3", 3s, false}, {"2", 3s, false}, {"1", 3s, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RepeatFilter filter(RepeatFilter::kKeep, c.capacity);
    for (const Step& step : c.steps) EXPECT_EQ(filter.First(step.id, t0 + step.at), step.first) << step.id << " at " << step.at.count() << " s";
  }
}

TEST(Client, ReportsAnUnmendableCloseOnce) {
  Signal fatals;
  std::string text;
  Env env;
  ASSERT_TRUE(env.client->Open({.fatal = [&](const ApiError& e) {
    text = e.message();
    fatals.Add();
  }}));
  env.sim.CloseGateway(4014);
  ASSERT_TRUE(fatals.WaitFor(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fatals.count, 1);
  EXPECT_NE(text.find("4014"), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_EQ(env.sim.Identifies().size(), 1u);
}

}  // namespace
}  // namespace fcb::discord
