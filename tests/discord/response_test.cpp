// Answering inside Discord's window: the order of responses as a plan, then against the simulator
// with a short deferral time.

#include "discord/response.hpp"

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sim_tls.hpp"
#include "discord/client.hpp"
#include "runtime/loop.hpp"
#include "sim/simulator.hpp"

namespace fcb::discord {
namespace {

using namespace std::chrono_literals;
using Step = ResponsePlan::Step;

TEST(ResponsePlan, EveryInterleavingOfAnswerAndDeferral) {
  enum Event { kAnswer, kDue, kAccepted, kRefused, kUnanswered, kCancel };
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<Step> steps;  // what AnswerReady / DeferDue said, in order (the others say nothing)
  };
  const Case cases[] = {
      {"answer in time", {kAnswer, kDue}, {Step::kRespond, Step::kNothing}},
      {"answer again edits", {kAnswer, kAnswer}, {Step::kRespond, Step::kEdit}},
      {"deferred, then the answer", {kDue, kAccepted, kAnswer}, {Step::kDefer, Step::kEdit}},
      {"answer while deferring", {kDue, kAnswer, kAccepted, kAnswer}, {Step::kDefer, Step::kWait, Step::kEdit}},
      {"deferral refused", {kDue, kRefused, kAnswer}, {Step::kDefer, Step::kGiveUp}},
      // It may have landed (a time-out): the edit finds out.
      {"deferral unanswered", {kDue, kUnanswered, kAnswer}, {Step::kDefer, Step::kEdit}},
      {"answer while an unanswered deferral is on its way", {kDue, kAnswer, kUnanswered, kAnswer},
       {Step::kDefer, Step::kWait, Step::kEdit}},
      {"due twice", {kDue, kDue}, {Step::kDefer, Step::kNothing}},
      {"dropped without an answer", {kCancel, kDue}, {Step::kNothing}},
      {"dropped after the answer", {kAnswer, kCancel, kDue}, {Step::kRespond, Step::kNothing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponsePlan plan;
    std::vector<Step> steps;
    for (Event e : c.events) {
      switch (e) {
        case kAnswer: steps.push_back(plan.AnswerReady()); break;
        case kDue: steps.push_back(plan.DeferDue()); break;
        case kAccepted: plan.DeferralDone(ResponsePlan::Deferral::kAccepted); break;
        case kRefused: plan.DeferralDone(ResponsePlan::Deferral::kRefused); break;
        case kUnanswered: plan.DeferralDone(ResponsePlan::Deferral::kUnanswered); break;
        case kCancel: plan.Cancel(); break;
      }
    }
    EXPECT_EQ(steps, c.steps);
  }
}

constexpr const char* kToken = "response-test-token-0123456789";

// A client without a gateway (REST alone needs none) that defers after 300 ms.
struct Env {
  Env() : sim(Options()) {
    Endpoints ep;
    ep.rest_base = sim.rest_base();
    ep.ca_file = TestCerts().ca();
    ep.interactions.defer_after = 300ms;
    auto created = Client::Create(loop.context(), std::string("Bot ") + kToken, ep);
    EXPECT_TRUE(created) << created.error().message();
    client = std::move(*created);
  }
  static sim::Options Options() {
    sim::Options o = TlsSimOptions(kToken);
    return o;
  }
  Interaction Inject() {
    auto injected = sim.InjectInteraction({.name = "show-team"});
    Interaction i;
    i.id = injected.id;
    i.token = injected.token;
    i.application_id = sim.options().bot_user.id;
    i.type = 2;
    i.received = std::chrono::steady_clock::now();
    return i;
  }
  // Runs a response's coroutine on the client's loop and waits for it.
  template <class T>
  T Run(boost::asio::awaitable<T> call) {
    return boost::asio::co_spawn(loop.context(), std::move(call), boost::asio::use_future).get();
  }
  std::vector<sim::RestRequest> Edits() const { return sim.Requests({"PATCH", "/webhooks/*/*/messages/@original"}); }
  sim::Simulator sim;
  runtime::EventLoop loop{2};  // before the client, which runs on it
  std::unique_ptr<Client> client;
};

MessageSend Text(std::string content) {
  MessageSend m;
  m.content = std::move(content);
  return m;
}

// The window starts at the interaction's creation (its ID's time) when that is before its receipt,
// trusted for at most the deferral time.
TEST(ResponseWindow, StartsAtTheEarlierOfReceiptAndTheIdsTime) {
  using std::chrono::milliseconds;
  const InteractionTiming timing;  // deferral at 2 s, window 3 s
  const auto now_system = std::chrono::system_clock::time_point(milliseconds(1766700000000));  // Dec 2025
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  // An ID created `before` ms before now_system.
  auto id = [&](std::int64_t before) {
    auto ms = std::chrono::duration_cast<milliseconds>(now_system.time_since_epoch()).count() - before;
    return std::to_string(static_cast<std::uint64_t>(ms - 1420070400000) << 22 | 0x1234);
  };
  struct Case {
    const char* name;
    std::string id;
    milliseconds received_ago;  // before now
    milliseconds start_ago;     // the window's start, before now
  };
  const Case cases[] = {
      {"live: created as received", id(5), 5ms, 5ms},
      {"a replay 1.6 s late", id(1700), 100ms, 1700ms},
      {"received a while ago, created just before", id(1300), 1200ms, 1300ms},
      {"older than the deferral time: trusted up to it", id(60000), 100ms, 2100ms},
      {"an ID from the future (a clock behind Discord's)", id(-5000), 100ms, 100ms},
      {"not a snowflake", "abc", 100ms, 100ms},
      {"empty", "", 100ms, 100ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = WindowStart(c.id, now - c.received_ago, now_system, now, timing);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(now - start), c.start_ago);
  }
}

TEST(Response, AFastAnswerIsOneChannelMessage) {
  Env env;
  auto i = env.Inject();
  auto response = env.client->BeginResponse(i);
  ASSERT_TRUE(env.Run(response.Send(Text("right away"))));
  std::this_thread::sleep_for(600ms);  // past the deferral time: nothing more goes out
  auto callbacks = env.sim.Callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].type, 4);
  EXPECT_EQ(callbacks[0].content, "right away");
  EXPECT_TRUE(env.Edits().empty());
}

TEST(Response, ASlowAnswerIsDeferredThenEditedAndFollowedUp) {
  Env env;
  auto i = env.Inject();
  auto response = env.client->BeginResponse(i);
  auto deferred = env.sim.WaitForCallback(i.id, 3s);
  ASSERT_TRUE(deferred);
  EXPECT_EQ(deferred->type, 5);
  EXPECT_EQ(deferred->status, 204);
  ASSERT_TRUE(env.Run(response.Send(Text("at last"))));
  ASSERT_TRUE(env.Run(response.Followup(Text("and more"))));
  auto edits = env.Edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].status, 200);
  EXPECT_NE(edits[0].body.find("at last"), std::string::npos);
  EXPECT_EQ(env.sim.Callbacks().size(), 1u);
  EXPECT_EQ(env.sim.Messages().size(), 2u);  // the edited response and the follow-up
}

TEST(Response, AnAnswerDuringTheDeferralWaitsForItThenEdits) {
  Env env;
  env.sim.DelayRoute({"POST", "/interactions/*/*/callback"}, 800ms);
  auto i = env.Inject();
  auto response = env.client->BeginResponse(i);
  std::this_thread::sleep_for(550ms);  // the deferral is on its way, not yet answered
  ASSERT_TRUE(env.Run(response.Send(Text("after the deferral"))));
  auto callbacks = env.sim.Callbacks();
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].type, 5);
  ASSERT_EQ(env.Edits().size(), 1u);
  EXPECT_LT(callbacks[0].time, env.Edits()[0].time);
}

// The deferral lands but its answer never comes back in time (a slow edge): the answer still goes,
// as the edit, instead of leaving the member at "thinking...".
TEST(Response, ADeferralWithoutAnAnswerIsStillFollowedByTheEdit) {
  Env env;
  env.sim.DelayRoute({"POST", "/interactions/*/*/callback"}, 5s);
  auto i = env.Inject();
  auto response = env.client->BeginResponse(i);
  ASSERT_TRUE(env.sim.WaitUntil([&] { return env.sim.Callbacks().size() == 1; }, 3s));
  auto sent = env.Run(response.Send(Text("despite the silence")));
  ASSERT_TRUE(sent) << sent.error().message();
  auto edits = env.Edits();
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].status, 200);
  EXPECT_NE(edits[0].body.find("despite the silence"), std::string::npos);
}

TEST(Response, DroppedWithoutAnAnswerSendsNothing) {
  Env env;
  auto i = env.Inject();
  { auto response = env.client->BeginResponse(i); }
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(env.sim.Callbacks().empty());
}

TEST(Response, AMissedWindowIsReportedNotHidden) {
  Env env;
  auto i = env.Inject();
  i.received -= 5s;  // the event sat somewhere for longer than Discord waits
  auto response = env.client->BeginResponse(i);
  auto sent = env.Run(response.Send(Text("too late")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message().find(i.token), std::string::npos);
}

}  // namespace
}  // namespace fcb::discord
