/*
 * Answers three questions about a gateway session as plain lookups and decisions, with no I/O:
 * whether a phase change is legal, what should follow the end of a connection, and when the first
 * outcome of opening is settled. A Reason gives both a readable text and, through ThenAfter, the
 * next step; close codes are looked up in the close code table. Only OpenVerdict keeps state, a
 * single flag, so its three entry points compete and the first one due wins.
 */
#include "discord/gateway/states.hpp"

#include <algorithm>
#include <array>

#include "discord/gateway/close_codes.hpp"

namespace fcb::discord::gateway {
namespace {

using P = Phase;

// A pair without a row is refused. Staying in a phase needs a row too: kDisconnected and
// kConnecting may follow themselves, while kActive to kActive is refused. kStopped has no row
// leading out, and kFatallyClosed leads only to kStopped, so neither can reconnect.
constexpr Transition kTransitions[] = {
    {P::kDisconnected, P::kDisconnected, "started with a delay: the reconnect timer waits"},
    {P::kDisconnected, P::kConnecting, "the reconnect timer fired"},
    {P::kConnecting, P::kIdentifying, "Hello, no session: the identify slot, then identify"},
    {P::kConnecting, P::kResuming, "Hello with a session: resume sent"},
    {P::kIdentifying, P::kActive, "READY"},
    {P::kResuming, P::kActive, "RESUMED"},
    // A connection that ends: lost, closed, a reconnect asked for, the session invalidated, a
    // payload given up, a time-out. Back to waiting, or, when no pause is due, straight to the next
    // connection.
    {P::kConnecting, P::kDisconnected, "the connection ended"},
    {P::kIdentifying, P::kDisconnected, "the connection ended"},
    {P::kResuming, P::kDisconnected, "the connection ended"},
    {P::kActive, P::kDisconnected, "the connection ended"},
    {P::kConnecting, P::kConnecting, "the connection ended, reconnecting at once"},
    {P::kIdentifying, P::kConnecting, "the connection ended, reconnecting at once"},
    {P::kResuming, P::kConnecting, "the connection ended, reconnecting at once"},
    {P::kActive, P::kConnecting, "the connection ended, reconnecting at once"},
    // A close code that reconnecting cannot mend, or a gateway address that cannot be used.
    {P::kDisconnected, P::kFatallyClosed, "the gateway address is unusable"},
    {P::kConnecting, P::kFatallyClosed, "a fatal close code, or an unusable address"},
    {P::kIdentifying, P::kFatallyClosed, "a fatal close code, or an unusable address"},
    {P::kResuming, P::kFatallyClosed, "a fatal close code, or an unusable address"},
    {P::kActive, P::kFatallyClosed, "a fatal close code, or an unusable address"},
    // Stop, or a close code asking for more shards (the re-shard starts new shards).
    {P::kDisconnected, P::kStopped, "Stop"},
    {P::kConnecting, P::kStopped, "Stop, or a re-shard"},
    {P::kIdentifying, P::kStopped, "Stop, or a re-shard"},
    {P::kResuming, P::kStopped, "Stop, or a re-shard"},
    {P::kActive, P::kStopped, "Stop, or a re-shard"},
    {P::kFatallyClosed, P::kStopped, "Stop after the fatal close"},
};

}  // namespace

// The span points into a constant with static storage, so callers may keep it.
std::span<const Transition> Transitions() { return kTransitions; }

// Compares the two phases only; the text in `when` plays no part.
bool Allowed(Phase from, Phase to) {
  return std::any_of(std::begin(kTransitions), std::end(kTransitions),
                     [&](const Transition& t) { return t.from == from && t.to == to; });
}

std::string_view PhaseName(Phase phase) {
  // Indexed by the enum's numeric value, so the order must match Phase: kActive is 4 and gives
  // "active". A new phase needs its name at the same position, or the lookup names the wrong one
  // or runs past the end.
  static constexpr std::array<std::string_view, 7> kNames = {
      "disconnected", "connecting", "identifying", "resuming", "active", "fatally closed", "stopped"};
  return kNames[static_cast<std::size_t>(phase)];
}

// Which fields count depends on the kind: `code` only for a close by the gateway, `resumable` only
// for an invalidated session.
std::string Reason::Text() const {
  switch (kind) {
    case Kind::kStopping: return "stopping";
    case Kind::kCannotConnect: return "cannot connect to the gateway: " + detail;
    case Kind::kNoHello: return "no Hello from the gateway";
    case Kind::kNoAnswer: return "no answer to identify or resume";
    case Kind::kNoHeartbeatAck: return "no heartbeat ACK since the last heartbeat";
    // Here and in the next case the detail is the whole text, so whoever fills it must write a
    // phrase that stands alone.
    case Kind::kBadStream: return detail;
    case Kind::kGaveUpPayload: return detail;
    case Kind::kLost: return "the gateway connection was lost: " + detail;
    case Kind::kClosedByGateway: return "the gateway closed the connection with " + CloseCodeText(code);
    case Kind::kReconnectAsked: return "the gateway asked for a reconnect";
    case Kind::kInvalidSession: return resumable ? "session invalidated, resumable" : "session invalidated";
  }
  // Reached only by a value outside the enum. With no default label, a compiler can warn when a
  // new kind has no text.
  return "unknown";
}

// `has_session` matters only for an invalidated session; the other kinds may give kResume even
// when there is none.
Then ThenAfter(const Reason& why, bool has_session) {
  switch (why.kind) {
    case Reason::Kind::kStopping: return Then::kStop;
    case Reason::Kind::kClosedByGateway:
      switch (LookUpCloseCode(why.code).action) {
        case CloseAction::kResume: return Then::kResume;
        case CloseAction::kNewSession: return Then::kNewSession;
        case CloseAction::kFatal: return Then::kFatal;
        case CloseAction::kReshard: return Then::kReshard;
      }
      // Covers an action value outside the four cases, and keeps control from running on into the
      // next kind.
      return Then::kResume;
    // Both must hold: resumable without a session to resume gives kNewSession.
    case Reason::Kind::kInvalidSession: return why.resumable && has_session ? Then::kResume : Then::kNewSession;
    // A resume would replay the payload, to be given up again, and every event behind it with it.
    case Reason::Kind::kGaveUpPayload: return Then::kNewSession;
    // A kind added later lands here unless it gets its own case.
    default: return Then::kResume;  // the connection failed, not the session
  }
}

// An empty optional means no answer is due; a filled one is the answer, good or bad. The first
// answer uses up the flag, so a success cannot follow a reported failure.
std::optional<Result<void>> OpenVerdict::Give(Result<void> answer) {
  if (given_) return std::nullopt;
  given_ = true;
  return answer;
}

// Only the very first attempt counts: attempt 1 gives the error at once, attempt 2 gives nothing
// here.
std::optional<Result<void>> OpenVerdict::CannotConnect(int attempt, const std::string& why) {
  if (attempt != 1) return std::nullopt;
  return Give(std::unexpected(ApiError::Other(why)));
}

// With kAttempts at 5, a count of 4 gives nothing and 5 gives the error. The words "before READY"
// hold because an earlier READY has already used up the answer in Give.
std::optional<Result<void>> OpenVerdict::Ended(int attempts, const std::string& why) {
  if (attempts < kAttempts) return std::nullopt;
  return Give(std::unexpected(ApiError::Other("the gateway kept failing before READY: " + why)));
}

// Other dispatches return before Give and so leave the answer open.
std::optional<Result<void>> OpenVerdict::Dispatched(bool after_identify, bool ready) {
  if (!after_identify) return std::nullopt;
  if (ready) return Give({});
  return Give(std::unexpected(ApiError::Other("the first gateway event after identify was not READY")));
}

}  // namespace fcb::discord::gateway
