#pragma once
// Where the client connects and how it paces itself. The defaults are Discord's rules; library-level
// tests shorten the times and point the client elsewhere.

#include <chrono>
#include <string>

namespace fcb::discord {

// Gateway pacing.
struct GatewayTiming {
  std::chrono::milliseconds identify_interval{5000};  // one identify per max_concurrency bucket per interval
  std::chrono::milliseconds invalid_session_min{1000};  // wait before identifying anew after op 9 with d=false
  std::chrono::milliseconds invalid_session_max{5000};
  std::chrono::milliseconds backoff_base{1000};  // reconnect back-off: base doubling up to the cap, with jitter,
  std::chrono::milliseconds backoff_cap{60000};  // growing only while attempts get no session
  std::chrono::milliseconds stable_after{5000};  // a session this old is followed by an immediate reconnect,
                                                 // a shorter one by at most the base step
  // No connection by then (from the lookup to the WebSocket handshake), no Hello by then after it,
  // or no answer to identify or resume: reconnect.
  std::chrono::milliseconds hello_timeout{30000};
  std::chrono::milliseconds close_timeout{2000};  // a closing handshake not answered by then: drop the socket
  // The Hello's heartbeat interval is kept inside these bounds (Discord sends 41250 ms). The floor:
  // one heartbeat a second takes half of the 120 sends a minute Discord allows, and leaves the ACK a
  // second to come back before the connection counts as dead. The ceiling: a dead connection is
  // found within two intervals, well inside the few minutes a session stays resumable; beating more
  // often than asked costs only sends.
  std::chrono::milliseconds min_heartbeat{1000};
  std::chrono::milliseconds max_heartbeat{60000};
};

// Answering interactions, counted from the event's receipt. Discord's clock started earlier, when it
// sent the event, and a first response needs a round trip (and perhaps a retry) to arrive: deferring
// at 2 s leaves about a second for both.
struct InteractionTiming {
  std::chrono::milliseconds defer_after{2000};
  std::chrono::milliseconds window{3000};  // a first response sent later is refused anyway
  std::chrono::milliseconds token_life{15 * 60 * 1000};  // the interaction token's, and its webhook's
};

struct Endpoints {
  std::string rest_base = "https://discord.com/api/v9";
  std::string ca_file;  // empty: the system trust store
  GatewayTiming timing;
  InteractionTiming interactions;
};

}  // namespace fcb::discord
