#include "discord/response.hpp"

#include <condition_variable>
#include <mutex>
#include <string>

#include "discord/rest/api.hpp"
#include "discord/scheduler.hpp"
#include "log/log.hpp"

namespace fcb::discord {

using Step = ResponsePlan::Step;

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

void ResponsePlan::DeferralDone(bool accepted) {
  if (state_ == State::kDeferring) state_ = accepted ? State::kDeferred : State::kDeferFailed;
}

void ResponsePlan::Cancel() {
  if (state_ == State::kPending) state_ = State::kCancelled;
}

struct Response::State {
  State(rest::Api& a, const Interaction& i, std::string app, Scheduler::Clock::time_point window_end)
      : api(a), interaction_id(i.id), token(i.token), application_id(std::move(app)), due(window_end) {}

  void Defer() {
    {
      std::lock_guard lock(mutex);
      if (plan.DeferDue() != Step::kDefer) return;
    }
    InteractionResponse deferred;
    deferred.type = 5;
    auto sent = api.RespondInteraction(interaction_id, token, deferred, due);
    if (!sent) fcb::log::Print(sent.error().message);
    {
      std::lock_guard lock(mutex);
      plan.DeferralDone(sent.has_value());
      if (!sent) defer_error = sent.error();
    }
    done.notify_all();
  }

  rest::Api& api;
  const std::string interaction_id;
  const std::string token;  // a secret: never logged
  const std::string application_id;
  const Scheduler::Clock::time_point due;  // the end of Discord's window for the first response

  std::mutex mutex;  // guards plan and defer_error
  ResponsePlan plan;
  Error defer_error;
  std::condition_variable done;  // the deferral has its answer
};

Response Response::Begin(rest::Api& api, Scheduler& scheduler, const Interaction& interaction,
                         std::string application_id, const InteractionTiming& timing) {
  auto received = interaction.received;
  if (received == Scheduler::Clock::time_point{}) received = Scheduler::Clock::now();
  auto state = std::make_shared<State>(api, interaction, std::move(application_id), received + timing.window);
  scheduler.At(received + timing.defer_after, [state] { state->Defer(); });
  return Response(std::move(state));
}

Response::Response(std::shared_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

Response::~Response() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->plan.Cancel();
}

Result<void> Response::Send(const MessageSend& message) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  for (;;) {
    switch (s.plan.AnswerReady()) {
      case Step::kWait:
        // The deferral's own call ends by the window's end; the slack covers its last answer.
        if (!s.done.wait_until(lock, s.due + std::chrono::seconds(5), [&] { return !s.plan.deferring(); }))
          return std::unexpected(Error{"the deferred response got no answer"});
        continue;
      case Step::kRespond: {
        lock.unlock();
        InteractionResponse response;
        response.type = 4;
        response.data = message;
        return s.api.RespondInteraction(s.interaction_id, s.token, response, s.due);
      }
      case Step::kEdit: {
        lock.unlock();
        auto edited = s.api.EditOriginalResponse(s.application_id, s.token, message);
        if (!edited) return std::unexpected(edited.error());
        return {};
      }
      case Step::kGiveUp: return std::unexpected(s.defer_error);
      case Step::kDefer:
      case Step::kNothing: return std::unexpected(Error{"the interaction is no longer answered"});
    }
  }
}

Result<Message> Response::Followup(const MessageSend& message) {
  return state_->api.CreateFollowup(state_->application_id, state_->token, message);
}

}  // namespace fcb::discord
