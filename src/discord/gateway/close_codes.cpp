/*
 * Maps a gateway close code to its name and the shard's next step by searching one constant table,
 * and builds the log text from the same lookup, so text and decision cannot disagree.
 */
#include "discord/gateway/close_codes.hpp"

#include <array>

namespace fcb::discord::gateway {
namespace {

using enum CloseAction;

// Codes must stay unique, since the first match wins. Names are string literals, so the views in
// returned copies never dangle.
constexpr std::array kCloseCodes = {
    CloseCode{1000, "normal closure", kNewSession},
    // Discord's edge going away when it restarts: the session lives on.
    CloseCode{1001, "going away", kResume},
    CloseCode{4000, "unknown error", kResume},
    CloseCode{4001, "unknown opcode", kResume},
    CloseCode{4002, "decode error", kResume},
    // "or this session has been invalidated": a resume of it would be refused.
    CloseCode{4003, "not authenticated", kNewSession},
    CloseCode{4004, "authentication failed: the bot token is not valid", kFatal},
    CloseCode{4005, "already authenticated", kResume},
    CloseCode{4007, "invalid seq", kNewSession},
    CloseCode{4008, "rate limited", kResume},
    CloseCode{4009, "session timed out", kNewSession},
    CloseCode{4010, "invalid shard", kFatal},
    CloseCode{4011, "sharding required", kReshard},
    CloseCode{4012, "invalid API version", kFatal},
    CloseCode{4013, "invalid intents", kFatal},
    CloseCode{4014, "disallowed intents: a privileged intent is not enabled for this bot", kFatal},
};

}  // namespace

CloseCode LookUpCloseCode(int code) {
  for (const CloseCode& c : kCloseCodes)
    if (c.code == code) return c;
  // The empty name marks an unlisted code: 4900 gives {4900, "", kResume}.
  return CloseCode{code, {}, kResume};
}

std::string CloseCodeText(int code) {
  CloseCode c = LookUpCloseCode(code);
  std::string text = std::to_string(code);
  // 4008 becomes "4008 (rate limited)"; 4900 has no name and stays "4900".
  if (!c.name.empty()) text += " (" + std::string(c.name) + ")";
  return text;
}

}  // namespace fcb::discord::gateway
