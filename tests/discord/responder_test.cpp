// Answering inside Discord's window: the order of responses as a plan, then against the simulator
// with a short deferral time.

#include "discord/responder.hpp"

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <functional>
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

// A failed deferral is followed by the edit only where it may have landed; one that cannot have
// (refused by Discord, held back here, out of time before it left) leaves nothing to edit.
TEST(ResponsePlan, AFailedDeferralIsEditedOnlyWhereItMayHaveLanded) {
  using Deferral = ResponsePlan::Deferral;
  const std::string cb = "POST https://discord.com/api/v9/interactions/1/***/callback";
  struct Case {
    const char* name;
    ApiError error;
    Deferral outcome;
  };
  const Case cases[] = {
      {"too late for Discord", ApiError::Refused("HTTP 404 Not Found, {\"code\": 10062}", 404, 10062), Deferral::kRefused},
      {"held back during an edge block", ApiError::NotSent("rate limited (edge): the wait would pass the call's time limit"),
       Deferral::kRefused},
      {"never left the transport", ApiError::NotSent(cb + ": Failed to connect"), Deferral::kRefused},
      {"out of time before it left", ApiError::TimedOut(cb + ": timed out after 900 ms", false), Deferral::kRefused},
      {"out of time after it left", ApiError::TimedOut(cb + ": timed out after 900 ms", true), Deferral::kUnanswered},
      {"its answer lost", ApiError::Unanswered(cb + ": Connection reset by peer"), Deferral::kUnanswered},
      {"Discord's front failing", ApiError::Refused("HTTP 502 Bad Gateway", 502, 0), Deferral::kUnanswered},
      {"held back after an attempt without an answer",
       ApiError::NotSent("rate limited (edge): the wait would pass the call's time limit").Sent(), Deferral::kUnanswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ResponsePlan::OutcomeOf(c.error), c.outcome);
  }
}

TEST(ResponseLoss, OneLineSaysWhichInteractionWhatTheMemberWasLeftWithAndWhy) {
  const std::string cb = "POST https://discord.com/api/v9/interactions/1234/***/callback";
  const std::string edit = "PATCH /webhooks/99/***/messages/@original";
  struct Case {
    const char* name;
    std::string id, command;
    Left left;
    std::string step;
    ApiError error;
    std::string line;
  };
  const Case cases[] = {
      {"a first response out of time", "1234", "show-team", Left::kPerhapsAnswered, "its first response",
       ApiError::TimedOut(cb + ": timed out after 2999 ms", true),
       "discord: interaction 1234 (/show-team) may have got no answer: its first response timed out: " + cb +
           ": timed out after 2999 ms"},
      {"a first response held back", "1234", "link-steam", Left::kNothing, "its first response",
       ApiError::NotSent("POST /interactions/1234/***/callback: rate limited (edge): the wait would pass the call's time limit"),
       "discord: interaction 1234 (/link-steam) got no answer: its first response was refused locally, not sent: POST "
       "/interactions/1234/***/callback: rate limited (edge): the wait would pass the call's time limit"},
      {"a first response out of time before it left", "1234", "show-team", Left::kNothing, "its first response",
       ApiError::TimedOut(cb + ": timed out waiting for a connection", false),
       "discord: interaction 1234 (/show-team) got no answer: its first response timed out before it was sent: " + cb +
           ": timed out waiting for a connection"},
      {"an edit refused", "1234", "show-team", Left::kThinking, "the edit of its deferred response",
       ApiError::Refused(edit + ": HTTP 404 Not Found, {\"code\": 10015}", 404, 10015),
       "discord: interaction 1234 (/show-team) was left at \"thinking...\": the edit of its deferred response was "
       "refused by Discord: " + edit + ": HTTP 404 Not Found, {\"code\": 10015}"},
      {"a deferral without an answer", "1234", "show-team", Left::kNothingOrThinking, "its deferral",
       ApiError::Unanswered(cb + ": Connection reset by peer"),
       "discord: interaction 1234 (/show-team) got no answer, or was left at \"thinking...\": its deferral got no "
       "answer: " + cb + ": Connection reset by peer"},
      {"a follow-up", "1234", "show-team", Left::kPart, "a follow-up", ApiError::Other("unexpected answer from Discord: x"),
       "discord: interaction 1234 (/show-team) got only part of its answer: a follow-up failed: unexpected answer "
       "from Discord: x"},
      // What Discord sent is shown only in the form Discord gives it.
      {"an ID that is no snowflake", "12a^J", "show-team", Left::kNothing, "its first response",
       ApiError::NotSent("x"), "discord: interaction with an invalid ID (/show-team) got no answer: its first response was "
                            "refused locally, not sent: x"},
      {"a name not of Discord's form", "1234", "Show Team\n", Left::kNothing, "its first response", ApiError::NotSent("x"),
       "discord: interaction 1234 (an unknown command) got no answer: its first response was refused locally, not sent: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LossLine(c.id, c.command, c.left, Fate(c.step, c.error)), c.line);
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
    i.data.name = "show-team";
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

TEST(Responder, AFastAnswerIsOneChannelMessage) {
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

TEST(Responder, ASlowAnswerIsDeferredThenEditedAndFollowedUp) {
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

TEST(Responder, AnAnswerDuringTheDeferralWaitsForItThenEdits) {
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
TEST(Responder, ADeferralWithoutAnAnswerIsStillFollowedByTheEdit) {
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

TEST(Responder, DroppedWithoutAnAnswerSendsNothing) {
  Env env;
  auto i = env.Inject();
  { auto response = env.client->BeginResponse(i); }
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(env.sim.Callbacks().empty());
}

TEST(Responder, AMissedWindowIsReportedNotHidden) {
  Env env;
  auto i = env.Inject();
  i.received -= 5s;  // the event sat somewhere for longer than Discord waits
  auto response = env.client->BeginResponse(i);
  auto sent = env.Run(response.Send(Text("too late")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message().find(i.token), std::string::npos);
}

// The lines of the log that speak of this interaction, from stderr captured meanwhile.
std::vector<std::string> LinesAbout(const std::string& err, const Interaction& i) {
  std::vector<std::string> lines;
  const std::string about = "discord: interaction " + i.id + " ";
  for (std::size_t at = err.find(about); at != std::string::npos; at = err.find(about, at + 1))
    lines.push_back(err.substr(at, err.find('\n', at) - at));
  return lines;
}

// Every way an interaction's answer can fail to land is told in one line, with the interaction's ID,
// its command and the cause, and never its token.
TEST(Responder, EachLostInteractionIsLoggedOnceWithItsCause) {
  const std::string html = "<html><body>Access denied | Error 1015</body></html>";
  struct Case {
    const char* name;
    std::function<void(Env&)> fault;
    // What the handler does: its answer, then its follow-up, or nothing (the Responder dropped).
    std::function<void(Env&, Responder&, const Interaction&)> act;
    std::string line;  // what the line holds after the interaction and its command
  };
  auto answer = [](Env& env, Responder& r, const Interaction&) { (void)env.Run(r.Send(Text("the answer"))); };
  auto after_deferral = [](Env& env, Responder& r, const Interaction& i) {
    ASSERT_TRUE(env.sim.WaitForCallback(i.id, 3s));
    (void)env.Run(r.Send(Text("the answer")));
  };
  const Case cases[] = {
      {"a first response out of time", [](Env& env) { env.sim.DelayRoute({"POST", "/interactions/*/*/callback"}, 5s); },
       answer, "(/show-team) may have got no answer: its first response timed out: POST "},
      {"a first response held back during an edge block",
       [&](Env& env) {
         env.sim.FailRoute({"POST", "/channels/*/messages"}, 403, html);
         (void)env.Run(env.client->SendMessage("5", Text("blocked")));
       },
       answer, "(/show-team) got no answer: its first response was refused locally, not sent: POST /interactions/"},
      {"a first response refused", [](Env& env) {
         env.sim.FailRoute({"POST", "/interactions/*/*/callback"}, 404, R"({"message": "Unknown interaction", "code": 10062})");
       },
       answer, "(/show-team) got no answer: its first response was refused by Discord: POST /interactions/"},
      {"a deferral refused", [](Env& env) {
         env.sim.FailRoute({"POST", "/interactions/*/*/callback"}, 404, R"({"message": "Unknown interaction", "code": 10062})");
       },
       [](Env& env, Responder& r, const Interaction&) {
         std::this_thread::sleep_for(1s);  // past the deferral, which is refused
         (void)env.Run(r.Send(Text("the answer")));
       },
       "(/show-team) got no answer: its deferral was refused by Discord: POST /interactions/"},
      {"an edit refused after the deferral", [](Env& env) {
         env.sim.FailRoute({"PATCH", "/webhooks/*/*/messages/@original"}, 400, R"({"message": "Invalid Form Body", "code": 50035})");
       },
       after_deferral,
       "(/show-team) was left at \"thinking...\": the edit of its deferred response was refused by Discord: PATCH "
       "/webhooks/"},
      {"a follow-up refused", [](Env& env) {
         env.sim.FailRoute({"POST", "/webhooks/*/*"}, 401, R"({"message": "Invalid Webhook Token", "code": 50027})");
       },
       [](Env& env, Responder& r, const Interaction&) {
         ASSERT_TRUE(env.Run(r.Send(Text("the answer"))));
         EXPECT_FALSE(env.Run(r.Followup(Text("the rest"))));
       },
       "(/show-team) got only part of its answer: a follow-up was refused by Discord: POST /webhooks/"},
      {"dropped before anything went out", [](Env&) {}, [](Env&, Responder&, const Interaction&) {},
       "(/show-team) got no answer: no answer was sent"},
      {"dropped after the deferral", [](Env&) {},
       [](Env& env, Responder&, const Interaction& i) { ASSERT_TRUE(env.sim.WaitForCallback(i.id, 3s)); },
       "(/show-team) was left at \"thinking...\": no answer followed the deferral"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    Interaction i;
    {
      Env env;
      c.fault(env);
      i = env.Inject();
      ::testing::internal::CaptureStderr();
      {
        auto response = env.client->BeginResponse(i);
        c.act(env, response, i);
      }
      std::this_thread::sleep_for(800ms);  // a second line, or the dropped Responder's, comes by then
      err = ::testing::internal::GetCapturedStderr();
    }
    auto lines = LinesAbout(err, i);
    ASSERT_FALSE(lines.empty()) << err;
    EXPECT_EQ(lines.size(), 1u) << err;  // once, though several calls failed
    EXPECT_EQ(lines[0].find("discord: interaction " + i.id + " " + c.line), 0u) << lines[0];
    EXPECT_EQ(err.find(i.token), std::string::npos) << "the interaction token is in the log";
    EXPECT_EQ(err.find(kToken), std::string::npos) << "the bot token is in the log";
  }
}

// Right after a deferral Discord may not know the webhook for a few seconds: the edit is tried
// again, the member gets the answer, and nothing is told as lost.
TEST(Responder, AnUnknownWebhookRightAfterTheDeferralIsWaitedOut) {
  Env env;
  env.sim.UnknownWebhookAfterDeferral(1);
  auto i = env.Inject();
  auto response = env.client->BeginResponse(i);
  ASSERT_TRUE(env.sim.WaitForCallback(i.id, 3s));
  ::testing::internal::CaptureStderr();
  auto sent = env.Run(response.Send(Text("after the 404")));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sent) << sent.error().message();
  auto edits = env.Edits();
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].status, 404);
  EXPECT_EQ(edits[1].status, 200);
  EXPECT_GE(edits[1].time - edits[0].time, 900ms);
  EXPECT_TRUE(LinesAbout(err, i).empty()) << err;
}

}  // namespace
}  // namespace fcb::discord
