// What a call does after each kind of answer, decided without a server or a clock.

#include "discord/rest/decide.hpp"

#include <gtest/gtest.h>

namespace fcb::discord::rest {
namespace {

using namespace std::chrono_literals;
using Then = Decision::Then;

// The expected pauses follow from these numbers: the back-off is 100 ms doubled per retry, so 100,
// 200, 400 and 800 ms. edge_block is a floor, not a fixed length. The webhook limits are not set
// here; the cases rely on their defaults of a 1 s first pause and 3 retries.
const Limits kLimits{.max_retries = 3, .max_rate_limit_retries = 3, .retry_backoff = 100ms, .edge_block = 30s};
// Used both as the call's name in its state and as the prefix of transport errors, so the tests
// can tell whether a text repeats it.
constexpr std::string_view kRequest = "POST https://discord.test/api/v9/channels/5/messages";

// The calls' kinds, as rest::Api sends them.
const CallState kRead{};  // GET, PUT of commands, opening a DM
// A second copy would be visible, so a lost answer or a 5xx ends the call. An attempt known not to
// have left may still be repeated.
const CallState kMessage{.once_only = true};
// Also once_only, but acknowledges lifts the ban on repeating: a second reply is refused with
// 40060 instead of shown, and after a failed attempt that code counts as success.
const CallState kReply{.once_only = true, .acknowledges = true, .interaction_token = true};
// The flag gives 10063 its second meaning: on a repeat, the command being unknown shows that the
// earlier delete worked.
const CallState kDelete{.deletes = true};
const CallState kFollowup{.once_only = true, .interaction_token = true, .webhook = true};
// Not once_only, since writing the same content again changes nothing; lost answers and 5xx are
// therefore retried, unlike those of a follow-up.
const CallState kEdit{.interaction_token = true, .webhook = true};
// Differs from kEdit in one flag, so a pair of cases with the same 404 shows what after_deferral
// changes.
const CallState kDeferredEdit{.interaction_token = true, .webhook = true, .after_deferral = true};

// Takes the kind by value and fills in how far the call has got, so the shared constants stay as
// they are. left is the time until the deadline, given as a plain duration, which is why no clock
// is needed.
CallState After(CallState a, int retries, int rate_limit_retries = 0, Clock::duration left = 5s) {
  a.request = kRequest;
  a.retries = retries;
  a.rate_limit_retries = rate_limit_retries;
  a.left = left;
  return a;
}
// After `n` 404s right after the deferral were waited out.
CallState AfterUnknownWebhooks(CallState a, int n, Clock::duration left = 10s) {
  // Ordinary retries stay at 0 because webhook waits are counted separately: neither count uses up
  // the other's allowance or lengthens its pause.
  a = After(a, 0, 0, left);
  a.webhook_retries = n;
  return a;
}
// An attempt after one that left and got no answer.
CallState AfterALostAttempt(CallState a, int retries, Clock::duration left = 5s) {
  a = After(a, retries, 0, left);
  // The retry count alone does not say this. After three attempts that never left, the call still
  // counts as not sent; after one that left without an answer, it may have reached Discord
  // whatever happens to the next attempt.
  a.sent_before = true;
  return a;
}

// Sets no reason phrase. Where a text is expected to read "HTTP 400 Bad Request", the phrase has
// to come from the status.
Answer Http(long status, std::string body = "", std::vector<http::Header> headers = {}) {
  return http::Response{.status = status, .headers = std::move(headers), .body = std::move(body)};
}

// The transport's error as the HTTP client words it: the request's name first.
Answer Lost(const http::Error& e) { return std::unexpected(e.Prefixed(std::string(kRequest) + ": ")); }
// The same text for every kind of transport error, so that a decision can depend only on the kind
// (failed, not sent, timed out, TLS refused) and not on the wording.
constexpr const char* kReset = "Connection reset by peer";

// Discord's error shape with a fixed message, leaving the code as the only thing that differs
// between cases.
std::string Coded(int code) { return R"({"message": "m", "code": )" + std::to_string(code) + "}"; }
// std::to_string writes six decimals, so 0.3 goes into the JSON as 0.300000 and is read back as a
// number.
std::string Limited(double retry_after, bool global = false) {
  return R"({"message": "You are being rate limited.", "retry_after": )" + std::to_string(retry_after) +
         R"(, "global": )" + (global ? "true" : "false") + "}";
}

// Turns a step into words so that a failed comparison is readable. The switch has no default
// label, which lets compilers that warn about unhandled enumerators point at one added later.
const char* Name(Then t) {
  switch (t) {
    case Then::kReturnAnswer: return "return the answer";
    case Then::kReturnTaken: return "return taken";
    case Then::kReturnError: return "return the error";
    case Then::kBackOff: return "back off";
    case Then::kAwaitLimiter: return "await the limiter";
    case Then::kAwaitWebhook: return "await the webhook";
  }
  return "?";
}

// What the error says became of the request.
enum class Fate { kAny, kRefused, kHeldBack, kUnanswered, kTimedOut };

// Many cases fill this by position, as in {kReturnError, {}, 429, 0, 30.0, false, 30s}, so a new
// field belongs at the end. Defaults are expectations too: a case that does not mention block_all,
// token_refused or webhook_dead asserts that none of them is set.
struct Want {
  Then then;
  Clock::duration pause{};  // kBackOff
  int status = 0;           // kReturnError: the error's HTTP status and Discord code
  int code = 0;
  std::optional<double> rate_limited{};  // the wait the ticket completes with
  bool global = false;
  std::optional<Clock::duration> block_all{};
  bool token_refused = false;
  bool webhook_dead = false;
  // kAny switches off the check of the fate and, with it, the check of sent.
  Fate fate = Fate::kAny;  // kReturnError
  bool sent = true;        // kReturnError: whether the call may have reached Discord
};

// The first predicate that holds decides. kAny here means that the error fits none of the four,
// which a case naming a fate will report as a mismatch.
Fate FateOf(const ApiError& e) {
  if (e.IsRefused()) return Fate::kRefused;
  if (e.IsHeldBack()) return Fate::kHeldBack;
  if (e.IsUnanswered()) return Fate::kUnanswered;
  if (e.IsTimedOut()) return Fate::kTimedOut;
  return Fate::kAny;
}

TEST(RestDecide, EachAnswerLeadsToItsNextStep) {
  // Each case is one call to Decide: an answer, the state of the call when it came, and the whole
  // decision expected. Nothing carries over between cases, so they can be added or reordered
  // freely.
  struct Case {
    std::string name;
    Answer answer;
    CallState attempt;
    Want want;
  };
  const std::string html = "<html>error code: 1015</html>";
  // The edge's ban as it comes: a 429 with the API's JSON error (code 0, no retry_after) and no
  // rate-limit headers, or Cloudflare's text.
  const std::string blocked =
      R"({"code": 0, "message": "You are being blocked from accessing our API temporarily due to exceeding our )"
      R"(rate limits frequently. Please read our docs at https://discord.com/developers/docs/topics/rate-limits )"
      R"(to prevent this moving forward."})";
  // The header asks for 1 s and the bodies used with it for 0.3 s. The cases expect 0.3, so the
  // body's more exact wait wins over Retry-After.
  const std::vector<http::Header> shared = {{"X-RateLimit-Scope", "shared"}, {"Retry-After", "1"}};
  // Pairs of cases mark the edges. A pause must end strictly before the deadline: 100 ms fits into
  // 101 ms but not into 100. Requests that never left ignore max_retries, so a fourth attempt
  // after 800 ms is allowed with 1 s left and refused with 800 ms. An edge block lasts the longer
  // of 30 s and Retry-After: 1 becomes 30, 60 stays 60. Global and shared 429s are bound by the
  // deadline and not by the retry count.
  const Case cases[] = {
      {"a success", Http(200, "{}"), After(kRead, 0), {Then::kReturnAnswer}},
      {"an empty success", Http(204), After(kReply, 1), {Then::kReturnAnswer}},
      {"a 4xx", Http(400, Coded(50035)), After(kRead, 0),
       {.then = Then::kReturnError, .status = 400, .code = 50035, .fate = Fate::kRefused}},

      // Lost answers: repeated only where a repeat cannot act twice.
      {"a read's lost answer", Lost(http::Error::Failed(kReset)), After(kRead, 0), {Then::kBackOff, 100ms}},
      {"the back-off doubles", Lost(http::Error::Failed(kReset)), After(kRead, 2), {Then::kBackOff, 400ms}},
      {"a message's lost answer", Lost(http::Error::Failed(kReset)), After(kMessage, 0),
       {.then = Then::kReturnError, .fate = Fate::kUnanswered}},
      {"a message never sent", Lost(http::Error::NotSent(kReset)), After(kMessage, 0), {Then::kBackOff, 100ms}},
      {"a reply's lost answer", Lost(http::Error::Failed(kReset)), After(kReply, 0), {Then::kBackOff, 100ms}},
      {"a follow-up's lost answer", Lost(http::Error::Failed(kReset)), After(kFollowup, 0),
       {.then = Then::kReturnError, .fate = Fate::kUnanswered}},
      {"an edit's lost answer", Lost(http::Error::Failed(kReset)), After(kEdit, 0), {Then::kBackOff, 100ms}},
      {"a time limit", Lost(http::Error::TimedOut(kReset, true)), After(kRead, 0),
       {.then = Then::kReturnError, .fate = Fate::kTimedOut}},
      {"a time limit before the request left", Lost(http::Error::TimedOut(kReset, false)), After(kReply, 0),
       {.then = Then::kReturnError, .fate = Fate::kTimedOut, .sent = false}},
      {"a time limit after an attempt without an answer", Lost(http::Error::TimedOut(kReset, false)),
       AfterALostAttempt(kReply, 1), {.then = Then::kReturnError, .fate = Fate::kTimedOut}},
      {"a refused certificate", Lost(http::Error::TlsRefused(kReset)), After(kRead, 0),
       {.then = Then::kReturnError, .fate = Fate::kHeldBack, .sent = false}},
      {"no retries left", Lost(http::Error::Failed(kReset)), After(kRead, 3),
       {.then = Then::kReturnError, .fate = Fate::kUnanswered}},
      {"never sent: tried while there is time", Lost(http::Error::NotSent(kReset)), After(kReply, 3, 0, 1s),
       {Then::kBackOff, 800ms}},
      {"never sent, and no time for the pause", Lost(http::Error::NotSent(kReset)), After(kReply, 3, 0, 800ms),
       {.then = Then::kReturnError, .fate = Fate::kHeldBack, .sent = false}},
      {"never sent after an attempt without an answer, and no time", Lost(http::Error::NotSent(kReset)),
       AfterALostAttempt(kReply, 3, 800ms), {.then = Then::kReturnError, .fate = Fate::kUnanswered}},
      {"a back-off to the deadline", Lost(http::Error::Failed(kReset)), After(kRead, 0, 0, 100ms),
       {.then = Then::kReturnError, .fate = Fate::kUnanswered}},
      {"a back-off just inside", Lost(http::Error::Failed(kReset)), After(kRead, 0, 0, 101ms), {Then::kBackOff, 100ms}},

      // 5xx: the same, and an answer's status says it was received.
      {"a read's 5xx", Http(502, "<html>bad gateway</html>"), After(kRead, 0), {Then::kBackOff, 100ms}},
      {"an edit's 5xx", Http(503), After(kEdit, 1), {Then::kBackOff, 200ms}},
      {"a delete's 5xx", Http(500), After(kDelete, 0), {Then::kBackOff, 100ms}},
      {"a reply's 5xx", Http(502), After(kReply, 0), {Then::kBackOff, 100ms}},
      {"a message's 5xx", Http(502), After(kMessage, 0), {Then::kReturnError, {}, 502}},
      {"a follow-up's 5xx", Http(500), After(kFollowup, 0), {Then::kReturnError, {}, 500}},
      {"a 5xx with no retries left", Http(502), After(kRead, 3), {Then::kReturnError, {}, 502}},
      {"a 5xx whose back-off passes the deadline", Http(502), After(kRead, 1, 0, 150ms), {Then::kReturnError, {}, 502}},
      {"a retried 5xx is not an earlier attempt's", Http(502, Coded(40060)), After(kReply, 1), {Then::kBackOff, 200ms}},

      // 429: Discord's own waits in the limiter; its edge network's stops everything.
      {"a 429", Http(429, Limited(0.3)), After(kRead, 0), {Then::kAwaitLimiter, {}, 0, 0, 0.3}},
      {"a global 429", Http(429, Limited(2, true)), After(kMessage, 0), {Then::kAwaitLimiter, {}, 0, 0, 2.0, true}},
      {"a 429 on a reply", Http(429, Limited(0.3)), After(kReply, 0), {Then::kAwaitLimiter, {}, 0, 0, 0.3}},
      {"a 429 after 5xx retries", Http(429, Limited(0.3)), After(kRead, 3), {Then::kAwaitLimiter, {}, 0, 0, 0.3}},
      {"a 429 with no retries left", Http(429, Limited(0.3)), After(kRead, 0, 3), {Then::kReturnError, {}, 429, 0, 0.3}},
      {"a global 429 after many", Http(429, Limited(0.3, true)), After(kMessage, 0, 10),
       {Then::kAwaitLimiter, {}, 0, 0, 0.3, true}},
      {"a global 429 to the deadline", Http(429, Limited(0.3, true)), After(kMessage, 0, 10, 300ms),
       {Then::kReturnError, {}, 429, 0, 0.3, true}},
      {"a 429 to the deadline", Http(429, Limited(0.3)), After(kRead, 0, 0, 300ms), {Then::kReturnError, {}, 429, 0, 0.3}},
      {"an edge block", Http(429, html, {{"Retry-After", "1"}}), After(kRead, 0),
       {Then::kReturnError, {}, 429, 0, 30.0, false, 30s}},
      {"an edge block without Retry-After", Http(429, html), After(kReply, 0),
       {Then::kReturnError, {}, 429, 0, 30.0, false, 30s}},
      {"an edge block longer than the least", Http(429, html, {{"Retry-After", "60"}}), After(kRead, 0),
       {Then::kReturnError, {}, 429, 0, 60.0, false, 60s}},
      {"an edge block with retries left", Http(429, "", {{"Retry-After", "1"}}), After(kRead, 0, 0, 1h),
       {Then::kReturnError, {}, 429, 0, 30.0, false, 30s}},
      {"the edge's JSON ban", Http(429, blocked), After(kRead, 0, 0, 1h), {Then::kReturnError, {}, 429, 0, 30.0, false, 30s}},
      {"the edge's JSON ban on a reply", Http(429, blocked), After(kReply, 0), {Then::kReturnError, {}, 429, 0, 30.0, false, 30s}},
      {"Cloudflare's 1015 ban", Http(429, "error code: 1015", {{"Content-Type", "text/plain; charset=UTF-8"}}),
       After(kMessage, 0), {Then::kReturnError, {}, 429, 0, 30.0, false, 30s}},
      {"Cloudflare's 1015 ban with its Retry-After", Http(429, "error code: 1015", {{"Retry-After", "30"}}),
       After(kRead, 0), {Then::kReturnError, {}, 429, 0, 30.0, false, 30s}},
      // A shared 429 is the resource's limit, not this bot's pace: waited out while the call has time.
      {"a shared 429", Http(429, Limited(0.3), shared), After(kRead, 0), {Then::kAwaitLimiter, {}, 0, 0, 0.3}},
      {"a shared 429 after many", Http(429, Limited(0.3), shared), After(kRead, 0, 3),
       {Then::kAwaitLimiter, {}, 0, 0, 0.3}},
      {"a shared 429 to the deadline", Http(429, Limited(0.3), shared), After(kRead, 0, 10, 300ms),
       {Then::kReturnError, {}, 429, 0, 0.3}},
      {"a user 429 with no retries left", Http(429, Limited(0.3), {{"X-RateLimit-Scope", "user"}}), After(kRead, 0, 3),
       {Then::kReturnError, {}, 429, 0, 0.3}},

      // 403: Discord's own is the request's; its edge network's ban (an HTML page) stops everything.
      {"a 403", Http(403, Coded(50007)), After(kMessage, 0), {Then::kReturnError, {}, 403, 50007}},
      {"an edge ban", Http(403, html), After(kReply, 0), {Then::kReturnError, {}, 403, 0, std::nullopt, false, 30s}},
      {"an edge ban with Retry-After", Http(403, html, {{"Retry-After", "120"}}), After(kRead, 0),
       {Then::kReturnError, {}, 403, 0, std::nullopt, false, 120s}},

      // 401: only the bot token's stops the client.
      {"the bot token refused", Http(401, Coded(0)), After(kRead, 0), {.then = Then::kReturnError, .status = 401, .token_refused = true}},
      {"the bot token refused on a retry", Http(401, Coded(0)), After(kMessage, 2),
       {.then = Then::kReturnError, .status = 401, .token_refused = true}},
      {"an expired interaction", Http(401, Coded(50027)), After(kReply, 0), {Then::kReturnError, {}, 401, 50027}},
      {"an expired webhook token", Http(401, Coded(50027)), After(kFollowup, 0), {Then::kReturnError, {}, 401, 50027}},

      // 404: a webhook that is gone stays gone.
      {"a gone follow-up webhook", Http(404, Coded(10015)), After(kFollowup, 0),
       {.then = Then::kReturnError, .status = 404, .code = 10015, .webhook_dead = true}},
      {"a gone edit webhook", Http(404, Coded(10015)), After(kEdit, 1),
       {.then = Then::kReturnError, .status = 404, .code = 10015, .webhook_dead = true}},
      {"an unknown channel", Http(404, Coded(10003)), After(kMessage, 0), {Then::kReturnError, {}, 404, 10003}},

      // Right after a deferral Discord has been seen to answer 404 Unknown Webhook for a few seconds:
      // waited out a few times while the token lives, then the webhook counts as gone.
      {"an edit's unknown webhook right after the deferral", Http(404, Coded(10015)), AfterUnknownWebhooks(kDeferredEdit, 0),
       {Then::kAwaitWebhook, 1000ms}},
      {"the webhook's pause doubles", Http(404, Coded(10015)), AfterUnknownWebhooks(kDeferredEdit, 2),
       {Then::kAwaitWebhook, 4000ms}},
      {"after 5xx retries", Http(404, Coded(10015)), After(kDeferredEdit, 3, 0, 10s), {Then::kAwaitWebhook, 1000ms}},
      {"no webhook retries left", Http(404, Coded(10015)), AfterUnknownWebhooks(kDeferredEdit, 3),
       {.then = Then::kReturnError, .status = 404, .code = 10015, .webhook_dead = true, .fate = Fate::kRefused}},
      {"a webhook pause past the token's end", Http(404, Coded(10015)), AfterUnknownWebhooks(kDeferredEdit, 0, 1s),
       {.then = Then::kReturnError, .status = 404, .code = 10015, .webhook_dead = true}},
      {"an unknown message right after the deferral", Http(404, Coded(10008)), AfterUnknownWebhooks(kDeferredEdit, 0),
       {.then = Then::kReturnError, .status = 404, .code = 10008, .webhook_dead = true}},
      {"an edit's unknown webhook after a first response", Http(404, Coded(10015)), AfterUnknownWebhooks(kEdit, 0),
       {.then = Then::kReturnError, .status = 404, .code = 10015, .webhook_dead = true}},

      // A repeat refused as done means that an earlier attempt landed.
      {"a repeated reply already acknowledged", Http(400, Coded(40060)), After(kReply, 1), {Then::kReturnTaken}},
      {"a first reply already acknowledged", Http(400, Coded(40060)), After(kReply, 0), {Then::kReturnError, {}, 400, 40060}},
      {"a reply already acknowledged after a 429", Http(400, Coded(40060)), After(kReply, 0, 1),
       {Then::kReturnError, {}, 400, 40060}},
      {"a repeated delete of an unknown command", Http(404, Coded(10063)), After(kDelete, 1), {Then::kReturnTaken}},
      {"a first delete of an unknown command", Http(404, Coded(10063)), After(kDelete, 0),
       {Then::kReturnError, {}, 404, 10063}},
      {"a repeated delete already acknowledged", Http(400, Coded(40060)), After(kDelete, 1),
       {Then::kReturnError, {}, 400, 40060}},
      {"a repeated reply of an unknown command", Http(404, Coded(10063)), After(kReply, 1),
       {Then::kReturnError, {}, 404, 10063}},
      {"a repeated edit already acknowledged", Http(400, Coded(40060)), After(kEdit, 1),
       {Then::kReturnError, {}, 400, 40060}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = Decide(c.answer, c.attempt, kLimits);
    const Want& w = c.want;
    // One side is made a std::string on purpose: two const char* values would be compared by
    // address and not by content.
    EXPECT_EQ(Name(d.then), std::string(Name(w.then)));
    // Only these two steps carry their pause in the decision. For kAwaitLimiter the wait is in
    // rate_limited, checked below.
    if (w.then == Then::kBackOff || w.then == Then::kAwaitWebhook) {
      EXPECT_EQ(d.pause, w.pause);
    }
    if (w.then == Then::kReturnError) {
      EXPECT_EQ(d.error.http_status(), w.status);
      EXPECT_EQ(d.error.code(), w.code);
      if (w.fate != Fate::kAny) {
        // Compared as numbers because a scoped enum has no stream output; on a failure, count
        // through Fate from 0 to find the name.
        EXPECT_EQ(static_cast<int>(FateOf(d.error)), static_cast<int>(w.fate));
        // want.sent is phrased the other way round from IsNotSent, hence the negation. A time
        // limit shows why it is separate from the fate: the same kTimedOut can come with the
        // request sent or not.
        EXPECT_EQ(!d.error.IsNotSent(), w.sent);
      }
      // No response means a transport error. Its text already starts with the request's name, so
      // it must come through unchanged, without a second prefix.
      if (!c.answer) {
        EXPECT_EQ(d.error.message(), c.answer.error().message());  // the transport's own text
      }
    }
    // Checked for every step, since a 429 that ends the call still has to tell the limiter how
    // long to wait. It is an ASSERT because the lines below read both optionals, so a mismatch
    // here ends the test and later cases do not run.
    ASSERT_EQ(d.rate_limited.has_value(), w.rate_limited.has_value());
    if (d.rate_limited) {
      EXPECT_DOUBLE_EQ(d.rate_limited->retry_after_s, *w.rate_limited);
      EXPECT_EQ(d.rate_limited->global, w.global);
    }
    // The last three are compared in every case, so an ordinary error that paused all requests, or
    // marked the token or webhook as dead, would fail here.
    EXPECT_EQ(d.block_all, w.block_all);
    EXPECT_EQ(d.token_refused, w.token_refused);
    EXPECT_EQ(d.webhook_dead, w.webhook_dead);
  }
}

// The transport error in the first case is prefixed with the request's name, yet the expected note
// holds only "Recv failure". The caller can therefore put the name in front of any note without it
// appearing twice.
TEST(RestDecide, LogNotesSayWhyWithoutRepeatingTheRequest) {
  struct Case {
    std::string name;
    Answer answer;
    CallState attempt;
    std::string note;
  };
  // Waits are written in milliseconds whatever their source: 0.25 s from a body gives 250, the 30
  // s floor gives 30000, and one earlier webhook wait doubles 1 s to 2000. An ordinary error
  // leaves the note empty, since the returned error already tells the caller everything.
  const Case cases[] = {
      {"lost answer", Lost(http::Error::Failed("Recv failure")), After(kRead, 1), "no answer (Recv failure), retrying in 200 ms"},
      {"5xx", Http(503), After(kRead, 0), "HTTP 503, retrying in 100 ms"},
      {"429", Http(429, Limited(0.25)), After(kRead, 0), "rate limited (HTTP 429), retrying in 250 ms"},
      {"global 429", Http(429, Limited(1, true)), After(kRead, 0), "rate limited (HTTP 429, global), retrying in 1000 ms"},
      {"edge block", Http(429, "<html></html>"), After(kRead, 0),
       "HTTP 429 from Discord's edge network, not its API; pausing all requests for 30000 ms"},
      {"edge ban as JSON", Http(429, R"({"code": 0, "message": "You are being blocked"})"), After(kRead, 0),
       "HTTP 429 from Discord's edge network, not its API; pausing all requests for 30000 ms"},
      {"shared 429", Http(429, Limited(0.5), {{"X-RateLimit-Scope", "shared"}}), After(kRead, 0),
       "rate limited (HTTP 429, shared), retrying in 500 ms"},
      {"taken", Http(400, Coded(40060)), After(kReply, 1), R"(an earlier attempt was taken (HTTP 400 Bad Request, {"message": "m", "code": 40060}))"},
      {"edge ban", Http(403, "<html></html>"), After(kRead, 0),
       "HTTP 403 from Discord's edge network, not its API; pausing all requests for 30000 ms"},
      {"plain error", Http(403, Coded(50001)), After(kRead, 0), ""},
      {"unknown webhook after the deferral", Http(404, Coded(10015)), AfterUnknownWebhooks(kDeferredEdit, 1),
       "HTTP 404 Unknown Webhook right after the deferral, retrying in 2000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole note is compared and not searched for a fragment, so a change of wording in Decide
    // has to be made here as well.
    EXPECT_EQ(Decide(c.answer, c.attempt, kLimits).note, c.note);
  }
}

}  // namespace
}  // namespace fcb::discord::rest
