#pragma once
// What a REST call does after one attempt's answer: the rules for 401s, 429s, retries after 5xx
// answers and lost answers, and repeats whose earlier attempt landed. Pure, so that the rules are
// tested without a server or a clock; Api::Impl::Send carries the decision out.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "discord/types/error.hpp"
#include "discord/rest/api.hpp"
#include "discord/rest/ratelimit.hpp"
#include "http/http.hpp"

namespace fcb::discord::rest {

// What came back: an HTTP answer, or the transport's error when none did.
using Answer = std::expected<http::Response, http::Error>;

// A call as it stands when an answer comes: what kind of call it is, and what its attempts met so far.
struct CallState {
  // Creates something: repeated only when the request surely never reached Discord.
  bool once_only = false;
  // Acknowledges an interaction, which Discord takes only once: safe to send again after a 5xx or a
  // lost answer, and "already acknowledged" (40060) on a repeat means an earlier attempt landed.
  bool acknowledges = false;
  // Deletes: a repeat answered "unknown" (10063) means an earlier attempt landed.
  bool deletes = false;
  // Authenticated by the interaction token in the path, not by the bot token: its 401 (50027, an
  // expired or unknown interaction) says nothing about the bot token.
  bool interaction_token = false;
  bool webhook = false;  // goes to an interaction webhook
  // The edit of a deferred response. Right after a deferral Discord has been seen to answer 404
  // Unknown Webhook (10015) for a few seconds before the webhook works; such a 404 is waited out a
  // few times (the call's deadline is then the interaction token's end) before the webhook counts
  // as gone.
  bool after_deferral = false;
  // The request as the HTTP client names it at the start of its error texts ("POST <shown url>").
  std::string_view request{};

  int retries = 0;             // back-offs taken so far
  int rate_limit_retries = 0;  // 429s waited out so far
  int webhook_retries = 0;     // 404s right after a deferral waited out so far
  // An earlier attempt may have reached Discord (it left and got no answer, or a 5xx): what this one
  // meets then does not say that the call never acted.
  bool sent_before = false;
  Clock::duration left{};      // until the call's deadline, as of the answer
};

struct Decision {
  enum class Then {
    kReturnAnswer,  // a success: the answer is the result
    kReturnTaken,   // an earlier attempt landed: succeed with an empty 204
    kReturnError,   // give up with `error`
    kBackOff,       // sleep `pause`, then send again; one more retry
    kAwaitLimiter,  // send again once the limiter lets the request out; one more rate-limit retry
    kAwaitWebhook,  // sleep `pause`, then send again; one more webhook retry
  };
  Then then = Then::kReturnError;
  ApiError error = ApiError::Other({});  // kReturnError
  Clock::duration pause{};         // kBackOff, kAwaitWebhook

  // What the answer changes for other calls, to be applied before `then`:
  std::optional<RateLimitedBody> rate_limited{};  // the ticket completes as a 429 with this wait
  std::optional<Clock::duration> block_all{};     // an edge-network block: every request stops this long
  bool token_refused = false;  // the bot token was refused: nothing more is sent
  bool webhook_dead = false;   // the webhook is gone: not called again
  std::string note{};          // for the log, after the call's name; empty for none
};

Decision Decide(const Answer& answer, const CallState& attempt, const Limits& limits);

}  // namespace fcb::discord::rest
