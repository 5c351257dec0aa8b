#pragma once
// Decoding of gateway payloads: the envelope, and of the dispatches only the fields the client uses.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discord/types/model.hpp"

namespace fcb::discord::gateway {

// The gateway's opcodes: those it sends (dispatch, heartbeat request, reconnect, invalid session,
// Hello, heartbeat ACK) and those the client sends (heartbeat, identify, resume). Any other value
// the gateway sends is kept as it is and ignored.
enum class Opcode : int {
  kDispatch = 0,
  kHeartbeat = 1,
  kIdentify = 2,
  kResume = 6,
  kReconnect = 7,
  kInvalidSession = 9,
  kHello = 10,
  kHeartbeatAck = 11,
};

enum class Event { kOther, kReady, kResumed, kGuildCreate, kGuildDelete, kVoiceStateUpdate, kInteractionCreate };

// One decoded payload. The decoder reuses the object, so its buffers keep their capacity.
struct Frame {
  Opcode op = Opcode::kDispatch;
  std::optional<std::int64_t> seq;
  Event event = Event::kOther;

  std::int64_t heartbeat_interval = 0;  // Hello
  bool resumable = false;               // invalid session

  Ready ready;  // READY
  std::string resume_gateway_url;

  Snowflake guild_id;  // GUILD_CREATE, GUILD_DELETE, VOICE_STATE_UPDATE
  bool unavailable = false;
  std::vector<VoiceState> voice_states;  // GUILD_CREATE
  Snowflake user_id, channel_id;         // VOICE_STATE_UPDATE

  InteractionCreate interaction;  // INTERACTION_CREATE
};

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // `data` holds `size` bytes followed by readable padding up to `capacity` (at least 64 bytes).
  // On failure the frame is unusable and `error` names the fault (never any of the payload's text).
  bool Decode(const char* data, std::size_t size, std::size_t capacity, Frame& frame, std::string& error);
  // Whether the last failure was for lack of memory (the parser's or the frame's), not a fault of
  // the payload's: under an address-space limit a large payload can fail so.
  bool FailedForMemory() const { return failed_for_memory_; }

  // After a payload larger than this, the parser's and the frame's buffers are given back (see
  // Inflater::kKeep); smaller ones keep theirs, which spares every ordinary payload an allocation.
  static constexpr std::size_t kKeep = std::size_t{1} << 20;
  // True when it gave any back.
  bool GiveBack(Frame& frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool failed_for_memory_ = false;
};

}  // namespace fcb::discord::gateway
