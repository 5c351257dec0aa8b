// The client facade against the simulator: handler dispatch, its threads and its failures.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "sim_tls.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discord/client.hpp"
#include "runtime/loop.hpp"
#include "sim/simulator.hpp"

namespace fcb::discord {
namespace {

namespace net = boost::asio;

using namespace std::chrono_literals;

constexpr const char* kToken = "client-test-token-0123456789";
constexpr const char* kGuild = "81384788765712384";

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

struct Env {
  Env() : sim(Options()) {
    sim::GuildInfo g;
    g.id = kGuild;
    g.channels = {{"1001", 2, "voice"}};
    g.voice_states = {{"200000000000000001", "1001"}};
    sim.AddGuild(g);
    Endpoints ep;
    ep.rest_base = sim.rest_base();
    ep.ca_file = TestCerts().ca();
    ep.timing.identify_interval_ms = 0;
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
  env.client->OnReady([&](Client& c, const Ready& r) {
    ready_seen_in_cache = c.ReadyState().has_value() && c.ReadyState()->session_id == r.session_id;
    readies.Add();
  });
  env.client->OnInteractionCreate([&](Client& c, const InteractionCreate& e) -> net::awaitable<void> {
    if (e.interaction.data.name == "throw") {
      handled.Add();
      throw std::runtime_error("handler failure");
    }
    if (e.interaction.data.name == "reply") {
      InteractionResponse response;
      response.data.content = "pong";
      EXPECT_TRUE(co_await c.RespondInteraction(e.interaction, response));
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
  });
  ASSERT_TRUE(env.client->Open());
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
  env.client->OnInteractionCreate([&](Client&, const InteractionCreate&) -> net::awaitable<void> {
    hold.Mark(started);
    co_await hold.UntilReleased();
  });
  ASSERT_TRUE(env.client->Open());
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
  Env env;
  env.client->OnInteractionCreate([&](Client& c, const InteractionCreate& e) -> net::awaitable<void> {
    hold.Mark(handler_in);
    co_await hold.UntilReleased();
    // After Close, while the client's end is waiting: the REST client and the cache are still there.
    InteractionResponse response;
    response.data.content = "late";
    EXPECT_TRUE(co_await c.RespondInteraction(e.interaction, response));
    EXPECT_TRUE(c.Guild(kGuild));
    handler_done = true;
  });
  ASSERT_TRUE(env.client->Open());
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

// Draining: the interaction under way is waited for, up to the limit; one arriving meanwhile never
// reaches the handler, though the gateway stays open.
TEST(Client, DrainWaitsForInteractionsUnderWayAndStartsNoNewOne) {
  Hold hold;
  bool first_in = false;
  std::atomic<int> calls{0};
  Env env;
  env.client->OnInteractionCreate([&](Client&, const InteractionCreate&) -> net::awaitable<void> {
    ++calls;
    hold.Mark(first_in);
    co_await hold.UntilReleased();
  });
  ASSERT_TRUE(env.client->Open());
  env.sim.InjectInteraction({.name = "slow", .guild_id = kGuild, .channel_id = "1001"});
  ASSERT_TRUE(hold.WaitFor([&] { return first_in; }));
  EXPECT_EQ(env.client->Drain(50ms), 1);  // still under way at the limit
  env.sim.InjectInteraction({.name = "late", .guild_id = kGuild, .channel_id = "1001"});
  // The late one arrives while the first is held (200 ms more): it is not started.
  std::thread releaser([&] {
    std::this_thread::sleep_for(200ms);
    hold.Release();
  });
  EXPECT_EQ(env.client->Drain(10s), 0);
  releaser.join();
  EXPECT_EQ(env.client->GetStatus().shards_connected, 1);
  EXPECT_EQ(calls, 1);
}

TEST(Client, ReportsAnUnmendableCloseOnce) {
  Signal fatals;
  std::string text;
  Env env;
  env.client->OnFatal([&](const Error& e) {
    text = e.message();
    fatals.Add();
  });
  ASSERT_TRUE(env.client->Open());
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
