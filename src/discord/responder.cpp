#include "discord/responder.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discord/rest/api.hpp"
#include "log/log.hpp"
#include "runtime/strand.hpp"

namespace fcb::discord {

namespace net = boost::asio;
using Step = ResponsePlan::Step;
using Clock = std::chrono::steady_clock;

Step ResponsePlan::AnswerReady() {
  switch (state_) {
    case State::kPending:
      state_ = State::kResponded;
      return Step::kRespond;
    case State::kDeferring: return Step::kWait;
    case State::kDeferred:
    case State::kResponded: return Step::kEdit;
    case State::kDeferFailed: return Step::kGiveUp;
    case State::kCancelled: return Step::kNothing;
  }
  return Step::kNothing;
}

Step ResponsePlan::DeferDue() {
  if (state_ != State::kPending) return Step::kNothing;
  state_ = State::kDeferring;
  return Step::kDefer;
}

void ResponsePlan::DeferralDone(Deferral outcome) {
  if (state_ == State::kDeferring) state_ = outcome == Deferral::kRefused ? State::kDeferFailed : State::kDeferred;
}

void ResponsePlan::Cancel() {
  if (state_ == State::kPending) state_ = State::kCancelled;
}

ResponsePlan::Deferral ResponsePlan::OutcomeOf(const ApiError& error) {
  return error.MayHaveActed() ? Deferral::kUnanswered : Deferral::kRefused;
}

namespace {

bool IsSnowflake(std::string_view id) {
  return !id.empty() && id.size() <= 20 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Discord's command names: 1 to 32 lower-case letters, digits, '-' or '_' (in English, as ours are).
bool IsCommandName(std::string_view name) {
  return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

std::string Fate(std::string_view step, const ApiError& error) {
  std::string text(step);
  if (error.IsTimedOut())
    text += error.IsNotSent() ? " timed out before it was sent" : " timed out";
  else if (error.IsHeldBack())
    text += error.IsNotSent() ? " was refused locally, not sent"
                              : " was refused locally after an attempt without an answer";
  else if (error.IsUnanswered())
    text += " got no answer";
  else if (error.IsRefused())
    text += " was refused by Discord";
  else
    text += " failed";
  return text + ": " + error.message();
}

std::string LossLine(std::string_view interaction_id, std::string_view command, Left left, std::string_view cause) {
  std::string line = "discord: interaction ";
  line += IsSnowflake(interaction_id) ? std::string(interaction_id) : std::string("with an invalid ID");
  line += IsCommandName(command) ? " (/" + std::string(command) + ")" : std::string(" (an unknown command)");
  switch (left) {
    case Left::kNothing: line += " got no answer"; break;
    case Left::kThinking: line += " was left at \"thinking...\""; break;
    case Left::kNothingOrThinking: line += " got no answer, or was left at \"thinking...\""; break;
    case Left::kPerhapsAnswered: line += " may have got no answer"; break;
    case Left::kPart: line += " got only part of its answer"; break;
  }
  return line + ": " + std::string(cause);
}

// Everything of one interaction's responses runs on the REST strand, as the calls they make do: the
// plan, the deferral timer, the wait of an answer that comes while the deferral is on its way, and
// what has been told of it need no lock, and a call goes out without a hop.
struct Responder::State : std::enable_shared_from_this<State> {
  State(rest::Api& a, const Interaction& i, std::string app, Clock::time_point window_start,
        const InteractionTiming& timing)
      : api(a),
        strand(a.strand()),
        defer_timer(strand),
        deferral_done(strand),
        interaction_id(i.id),
        command(i.data.name),
        token(i.token),
        application_id(std::move(app)),
        due(window_start + timing.window),
        token_end(window_start + timing.token_life) {}

  // Owns its state: the answer may finish, and its Responder go, while the deferral is on its way.
  static net::awaitable<void> Defer(std::shared_ptr<State> self) { co_await self->DeferOnce(); }

  // The one line of this interaction's loss; nothing after the first.
  void Lost(Left left, std::string_view cause) {
    if (told) return;
    told = true;
    fcb::log::Print(LossLine(interaction_id, command, left, cause));
  }

  // The deferral's fate, for a loss after it: empty when it was accepted.
  std::string DeferralFate() const { return defer_error ? Fate("its deferral", *defer_error) + "; " : std::string(); }
  Left AfterDeferral() const { return defer_error ? Left::kNothingOrThinking : Left::kThinking; }

  net::awaitable<void> DeferOnce() {
    if (plan.DeferDue() != Step::kDefer) co_return;
    InteractionResponse deferred;
    deferred.type = 5;
    auto sent = co_await api.RespondInteraction(interaction_id, token, deferred, due);
    auto outcome = ResponsePlan::Deferral::kAccepted;
    if (!sent) {
      outcome = ResponsePlan::OutcomeOf(sent.error());
      defer_error = sent.error();
      // Nothing can answer the interaction any more.
      if (outcome == ResponsePlan::Deferral::kRefused) Lost(Left::kNothing, Fate("its deferral", *defer_error));
    }
    plan.DeferralDone(outcome);
    deferral_done.cancel();
    if (dropped) LeftWithout();
  }

  // The Responder went without an answer (or the deferral it was waiting for is done since).
  void LeftWithout() {
    if (answered || plan.deferring()) return;
    if (plan.pending()) Lost(Left::kNothing, "no answer was sent (the handler ended without one)");
    else if (plan.deferred())
      Lost(AfterDeferral(), DeferralFate() + "no answer followed the deferral (the handler ended without one)");
  }

  net::awaitable<Result<void>> Send(MessageSend message) {
    auto sent = co_await SendOnce(std::move(message));
    answered = answered || sent.has_value();
    co_return sent;
  }

  net::awaitable<Result<void>> SendOnce(MessageSend message) {
    const bool after_answer = plan.responded();  // a second Send: no deferral before this edit
    for (;;) {
      switch (plan.AnswerReady()) {
        case Step::kWait: {
          // The deferral's own call ends by the window's end; the slack covers its last answer.
          deferral_done.expires_at(due + std::chrono::seconds(5));
          boost::system::error_code ec;
          co_await deferral_done.async_wait(net::redirect_error(net::use_awaitable, ec));
          if (plan.deferring()) {
            ApiError e = ApiError::Unanswered("the deferred response got no answer");
            Lost(Left::kNothingOrThinking, Fate("its deferral", e));
            co_return std::unexpected(std::move(e));
          }
          continue;
        }
        case Step::kRespond: {
          InteractionResponse response;
          response.type = 4;
          response.data = std::move(message);
          auto responded = co_await api.RespondInteraction(interaction_id, token, response, due);
          if (!responded)
            Lost(responded.error().MayHaveActed() ? Left::kPerhapsAnswered : Left::kNothing,
                 Fate("its first response", responded.error()));
          co_return responded;
        }
        case Step::kEdit: {
          // After a deferral the edit waits out Discord's short-lived "unknown webhook".
          const bool deferred = !after_answer;
          auto edited = co_await api.EditOriginalResponse(application_id, token, message,
                                                          deferred ? std::optional(token_end) : std::nullopt);
          if (!edited) {
            if (deferred)
              Lost(AfterDeferral(), DeferralFate() + Fate("the edit of its deferred response", edited.error()));
            else
              Lost(Left::kPart, Fate("the edit of its first response", edited.error()));
            co_return std::unexpected(edited.error());
          }
          co_return Result<void>{};
        }
        case Step::kGiveUp: co_return std::unexpected(*defer_error);  // told when the deferral failed
        case Step::kDefer:
        case Step::kNothing: co_return std::unexpected(ApiError::Other("the interaction is no longer answered"));
      }
    }
  }

  net::awaitable<Result<Message>> Followup(MessageSend message) {
    auto sent = co_await api.CreateFollowup(application_id, token, std::move(message));
    if (!sent) Lost(Left::kPart, Fate("a follow-up", sent.error()));
    co_return sent;
  }

  rest::Api& api;
  net::strand<net::io_context::executor_type> strand;
  net::steady_timer defer_timer;
  net::steady_timer deferral_done;  // cancelled when the deferral has its answer
  const std::string interaction_id;
  const std::string command;  // as Discord named it; LossLine checks it
  const std::string token;    // a secret: never logged
  const std::string application_id;
  const Clock::time_point due;        // the end of Discord's window for the first response
  const Clock::time_point token_end;  // the end of the interaction token's life
  ResponsePlan plan;
  std::optional<ApiError> defer_error;  // why the deferral failed or got no answer
  bool answered = false;  // Send's answer landed
  bool told = false;      // the interaction's loss is in the log
  bool dropped = false;   // the Responder is gone
  std::shared_ptr<void> task;  // tells the client that work of its is still under way
};

Clock::time_point WindowStart(std::string_view interaction_id, Clock::time_point received,
                              std::chrono::system_clock::time_point now_system, Clock::time_point now,
                              const InteractionTiming& timing) {
  constexpr std::int64_t kDiscordEpochMs = 1420070400000;  // 2015-01-01T00:00:00Z
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(interaction_id.data(), interaction_id.data() + interaction_id.size(), id);
  if (ec != std::errc{} || end != interaction_id.data() + interaction_id.size() || id == 0) return received;
  const std::chrono::system_clock::time_point created{
      std::chrono::milliseconds(static_cast<std::int64_t>(id >> 22) + kDiscordEpochMs)};
  // Its age when it was received.
  const auto age = std::chrono::duration_cast<Clock::duration>(now_system - created) - (now - received);
  if (age <= Clock::duration::zero()) return received;
  // Trusted up to the deferral time: an older interaction is deferred at once all the same, and a
  // larger age (a system clock far ahead of Discord's, or a replay Discord has already given up on)
  // would only shorten the time the deferral's own call gets. At worst, then, a wrong clock defers
  // every interaction at once, and each answer still arrives as the edit.
  return received - std::min<Clock::duration>(age, timing.defer_after);
}

Responder Responder::Begin(rest::Api& api, const Interaction& interaction,
                         std::string application_id, const InteractionTiming& timing, std::shared_ptr<void> task) {
  auto received = interaction.received;
  const auto now = Clock::now();
  if (received == Clock::time_point{}) received = now;
  const auto start = WindowStart(interaction.id, received, std::chrono::system_clock::now(), now, timing);
  auto state = std::make_shared<State>(api, interaction, std::move(application_id), start, timing);
  state->task = std::move(task);
  net::dispatch(state->strand, [state, at = start + timing.defer_after] {
    state->defer_timer.expires_at(at);
    state->defer_timer.async_wait([state](boost::system::error_code ec) {
      if (!ec) net::co_spawn(state->strand, State::Defer(state), net::detached);
    });
  });
  return Responder(std::move(state));
}

Responder::Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
Responder::Responder(Responder&&) noexcept = default;
Responder& Responder::operator=(Responder&&) noexcept = default;

Responder::~Responder() {
  if (!state_) return;
  net::dispatch(state_->strand, [state = state_] {
    state->plan.Cancel();
    state->defer_timer.cancel();  // frees the state early; a deferral already running goes on
    state->dropped = true;
    state->LeftWithout();  // or, for a deferral on its way, once it is done
  });
}

net::awaitable<Result<void>> Responder::Send(MessageSend message) {
  auto state = state_;
  co_return co_await runtime::RunOn(state->strand, state->Send(std::move(message)));
}

net::awaitable<Result<Message>> Responder::Followup(MessageSend message) {
  auto state = state_;
  co_return co_await runtime::RunOn(state->strand, state->Followup(std::move(message)));
}

}  // namespace fcb::discord
