#include "discord/response.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "discord/rest/api.hpp"
#include "log/log.hpp"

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

// Everything of one interaction's responses runs on its own strand: the plan, the deferral timer and
// the wait of an answer that comes while the deferral is on its way need no lock.
struct Response::State : std::enable_shared_from_this<State> {
  State(rest::Api& a, net::io_context& io, const Interaction& i, std::string app, Clock::time_point window_end)
      : api(a),
        strand(net::make_strand(io)),
        defer_timer(strand),
        deferral_done(strand),
        interaction_id(i.id),
        token(i.token),
        application_id(std::move(app)),
        due(window_end) {}

  // Owns its state: the answer may finish, and its Response go, while the deferral is on its way.
  static net::awaitable<void> Defer(std::shared_ptr<State> self) { co_await self->DeferOnce(); }

  net::awaitable<void> DeferOnce() {
    if (plan.DeferDue() != Step::kDefer) co_return;
    InteractionResponse deferred;
    deferred.type = 5;
    auto sent = co_await api.RespondInteraction(interaction_id, token, deferred, due);
    auto outcome = ResponsePlan::Deferral::kAccepted;
    if (!sent) {
      // A refusal is logged by the REST layer; what never got an answer is told here.
      const bool unanswered = sent.error().http_status == 0;
      if (unanswered) fcb::log::Print(sent.error().message);
      outcome = unanswered ? ResponsePlan::Deferral::kUnanswered : ResponsePlan::Deferral::kRefused;
      defer_error = sent.error();
    }
    plan.DeferralDone(outcome);
    deferral_done.cancel();
  }

  net::awaitable<Result<void>> Send(MessageSend message) {
    for (;;) {
      switch (plan.AnswerReady()) {
        case Step::kWait: {
          // The deferral's own call ends by the window's end; the slack covers its last answer.
          deferral_done.expires_at(due + std::chrono::seconds(5));
          boost::system::error_code ec;
          co_await deferral_done.async_wait(net::redirect_error(net::use_awaitable, ec));
          if (plan.deferring()) co_return std::unexpected(Error{"the deferred response got no answer"});
          continue;
        }
        case Step::kRespond: {
          InteractionResponse response;
          response.type = 4;
          response.data = std::move(message);
          co_return co_await api.RespondInteraction(interaction_id, token, response, due);
        }
        case Step::kEdit: {
          auto edited = co_await api.EditOriginalResponse(application_id, token, message);
          if (!edited) co_return std::unexpected(edited.error());
          co_return Result<void>{};
        }
        case Step::kGiveUp: co_return std::unexpected(defer_error);
        case Step::kDefer:
        case Step::kNothing: co_return std::unexpected(Error{"the interaction is no longer answered"});
      }
    }
  }

  rest::Api& api;
  net::strand<net::io_context::executor_type> strand;
  net::steady_timer defer_timer;
  net::steady_timer deferral_done;  // cancelled when the deferral has its answer
  const std::string interaction_id;
  const std::string token;  // a secret: never logged
  const std::string application_id;
  const Clock::time_point due;  // the end of Discord's window for the first response
  ResponsePlan plan;
  Error defer_error;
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

Response Response::Begin(rest::Api& api, net::io_context& io, const Interaction& interaction,
                         std::string application_id, const InteractionTiming& timing, std::shared_ptr<void> task) {
  auto received = interaction.received;
  const auto now = Clock::now();
  if (received == Clock::time_point{}) received = now;
  const auto start = WindowStart(interaction.id, received, std::chrono::system_clock::now(), now, timing);
  auto state = std::make_shared<State>(api, io, interaction, std::move(application_id), start + timing.window);
  state->task = std::move(task);
  net::post(state->strand, [state, at = start + timing.defer_after] {
    state->defer_timer.expires_at(at);
    state->defer_timer.async_wait([state](boost::system::error_code ec) {
      if (!ec) net::co_spawn(state->strand, State::Defer(state), net::detached);
    });
  });
  return Response(std::move(state));
}

Response::Response(std::shared_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

Response::~Response() {
  if (!state_) return;
  net::post(state_->strand, [state = state_] {
    state->plan.Cancel();
    state->defer_timer.cancel();  // frees the state early; a deferral already running goes on
  });
}

net::awaitable<Result<void>> Response::Send(MessageSend message) {
  auto state = state_;
  co_return co_await net::co_spawn(state->strand, state->Send(std::move(message)), net::use_awaitable);
}

net::awaitable<Result<Message>> Response::Followup(MessageSend message) {
  auto state = state_;
  co_return co_await state->api.CreateFollowup(state->application_id, state->token, std::move(message));
}

}  // namespace fcb::discord
