#pragma once
// One shard's states and the transitions between them, held as data: the shard changes state only
// through a check against this table. And why a connection ends, as a value.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "discord/types/error.hpp"

namespace fcb::discord::gateway {

// In the order of the shard's state variant (shard.cpp), which is checked there.
enum class Phase {
  kDisconnected,   // waiting to connect
  kConnecting,     // TCP, TLS and WebSocket handshakes, then Hello
  kIdentifying,    // waiting for the identify slot, then for READY
  kResuming,       // waiting for RESUMED; replayed dispatches come first
  kActive,         // the session is up
  kFatallyClosed,  // a close code that reconnecting cannot mend, or an unusable gateway address
  kStopped,        // for good: Stop, or handed over to a re-shard
};

struct Transition {
  Phase from, to;
  std::string_view when;
};

// Every transition a shard may make; any other is refused.
std::span<const Transition> Transitions();
bool Allowed(Phase from, Phase to);
std::string_view PhaseName(Phase phase);

// Why a connection ended: who ended it, and how. Log lines and the status text are written from it;
// what follows is decided from its fields, never from its text.
struct Reason {
  enum class Kind {
    kStopping,         // the shard is stopped
    kCannotConnect,    // TCP, TLS or the WebSocket handshake failed: `detail`
    kNoHello,          // the gateway said no Hello in time
    kNoAnswer,         // nor answered identify or resume
    kNoHeartbeatAck,   // nor acknowledged the last heartbeat
    kBadStream,        // the compressed stream broke: `detail`
    kGaveUpPayload,    // a payload too large to read ended the connection: `detail`
    kLost,             // the connection dropped without a close frame: `detail`
    kClosedByGateway,  // a close frame with `code`
    kReconnectAsked,   // the gateway asked for a reconnect
    kInvalidSession,   // the gateway invalidated the session; `resumable` says whether it lives on
  };
  Kind kind = Kind::kStopping;
  int code = 0;
  bool resumable = false;
  std::string detail{};

  // "the gateway closed the connection with 4000 (unknown error)", "no Hello from the gateway", ...
  std::string Text() const;
};

// What follows the end of a connection.
enum class Then {
  kResume,      // reconnect and resume the session (or identify, when there is none)
  kNewSession,  // reconnect and identify anew
  kFatal,       // stop and report: reconnecting cannot help
  kReshard,     // stop; the gateway starts over with more shards
  kStop,        // stop for good
};

// Decided from the reason's fields alone, and whether the shard has a session to resume.
Then ThenAfter(const Reason& why, bool has_session);

// Open's answer from one shard, from what happens to its first attempts: the first connection that
// cannot be made, kAttempts connections without a session, or the first dispatch after identify.
// Each call returns the answer when it is due, once; nothing before it and nothing after.
class OpenVerdict {
 public:
  static constexpr int kAttempts = 5;
  // Connection attempt `attempt` (from 1) could not be made.
  std::optional<Result<void>> CannotConnect(int attempt, const std::string& why);
  // A connection ended, after `attempts` in all; `why` is the reason's text.
  std::optional<Result<void>> Ended(int attempts, const std::string& why);
  // A dispatch arrived; `after_identify` when it is the first since identify was sent.
  std::optional<Result<void>> Dispatched(bool after_identify, bool ready);

 private:
  std::optional<Result<void>> Give(Result<void> answer);
  bool given_ = false;
};

}  // namespace fcb::discord::gateway
