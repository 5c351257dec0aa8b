#pragma once
// Answering an interaction inside Discord's window. Discord drops an interaction whose first response
// has not arrived 3 s after it sent the event ("The application did not respond"). An answer ready in
// time goes out as one channel message (type 4); when it is not ready by the deferral time, the client
// acknowledges on its own with a deferred response (type 5) and the answer then edits that response.
// An interaction whose answer did not land is told of in one log line, here and nowhere else.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "discord/types/error.hpp"
#include "discord/types/model.hpp"
#include "discord/types/options.hpp"

namespace fcb::discord {

// The order of one interaction's responses, free of threads and clocks, so that every interleaving of
// "the answer is ready" and "the deferral is due" can be tested on its own.
class ResponsePlan {
 public:
  enum class Step {
    kRespond,  // send the answer as the first response (type 4)
    kDefer,    // send the deferred response (type 5)
    kEdit,     // edit the original response (after a deferral, or a second answer)
    kWait,     // the deferral is on its way: ask again once it is done
    kGiveUp,   // the deferral was refused: the interaction is gone
    kNothing,
  };
  enum class Deferral {
    kAccepted,
    kRefused,
    // No answer came (a time-out, a lost connection): it may have landed all the same, so the
    // answer goes as the edit, which Discord refuses if it did not.
    kUnanswered,
  };
  // What a failed deferral means: one that cannot have landed (refused by Discord, held back here,
  // never sent) leaves nothing to edit; one that may have landed is followed by the edit.
  static Deferral OutcomeOf(const ApiError& error);

  Step AnswerReady();
  Step DeferDue();
  void DeferralDone(Deferral outcome);
  // No answer will come: a deferral not yet sent is called off.
  void Cancel();
  bool deferring() const { return state_ == State::kDeferring; }
  // A deferral went out and did not fail: the member sees "thinking..." until the edit.
  bool deferred() const { return state_ == State::kDeferred; }
  // The answer went out as the first response.
  bool responded() const { return state_ == State::kResponded; }
  // Nothing has gone out yet.
  bool pending() const { return state_ == State::kPending || state_ == State::kCancelled; }

 private:
  enum class State { kPending, kResponded, kDeferring, kDeferred, kDeferFailed, kCancelled };
  State state_ = State::kPending;
};

// Where Discord's window for an interaction's first response began. Discord starts it when it
// creates the interaction, the time its ID carries, so a replay after a resume arrives with part of
// it gone: the start is the earlier of the receipt and that time, each clock read now (the system's
// for the ID, the steady one for the receipt). A system clock ahead of Discord's only brings the
// deferral forward; one behind it, or an ID that is no snowflake, leaves the receipt.
std::chrono::steady_clock::time_point WindowStart(std::string_view interaction_id,
                                                  std::chrono::steady_clock::time_point received,
                                                  std::chrono::system_clock::time_point now_system,
                                                  std::chrono::steady_clock::time_point now,
                                                  const InteractionTiming& timing);

// What a member whose interaction was lost was left with.
enum class Left {
  kNothing,             // "The application did not respond"
  kThinking,            // the deferral's "thinking...", never replaced
  kNothingOrThinking,   // the deferral got no answer: either of the two
  kPerhapsAnswered,     // the answer got no answer back: it may have landed
  kPart,                // the start of the answer, not the rest
};
// The cause of a loss in words, from the kind of error: "its first response timed out: POST …".
std::string Fate(std::string_view step, const ApiError& error);
// The one line of a lost interaction: its ID, its command, what the member was left with and why,
// e.g. `discord: interaction 1234 (/show-team) got no answer: its first response timed out: …`.
// Only a snowflake ID and a command name of Discord's form are shown as they came.
std::string LossLine(std::string_view interaction_id, std::string_view command, Left left, std::string_view cause);

namespace rest {
class Api;
}

// One interaction's responses, from Client::BeginResponse. Movable; dropping it without a Send calls
// off a deferral that has not gone out yet, and tells of the interaction left unanswered. Its calls
// are coroutines on the client's event loop. Each interaction whose answer did not land (the first
// response, the deferral and its edit, a follow-up, or no Send at all) is logged once, by LossLine.
class Responder {
 public:
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();

  // The answer: the first response while none went out, otherwise an edit of the deferred (or
  // earlier) response.
  boost::asio::awaitable<Result<void>> Send(MessageSend message);
  // A further message, after Send.
  boost::asio::awaitable<Result<Message>> Followup(MessageSend message);

 private:
  friend class Client;
  struct State;
  // Arms the deferral on the REST strand. `task` is held until the last of its work is over.
  static Responder Begin(rest::Api& api, const Interaction& interaction,
                        std::string application_id, const InteractionTiming& timing, std::shared_ptr<void> task);
  explicit Responder(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace fcb::discord
