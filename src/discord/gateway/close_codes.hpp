#pragma once
// Discord's gateway close codes in one table: what each means and what the shard does next. The log
// text, the reconnect decision and re-sharding all read it.

#include <string>
#include <string_view>

namespace fcb::discord::gateway {

enum class CloseAction {
  kResume,      // reconnect and resume the session
  kNewSession,  // reconnect and identify anew
  kFatal,       // reconnecting cannot help: stop and report
  kReshard,     // too many guilds for the shard count: start over with more shards
};

struct CloseCode {
  int code;
  std::string_view name;
  CloseAction action;
};

// The entry for a code; codes not in the table (no close frame, 4900, ...) resume.
CloseCode LookUpCloseCode(int code);
// "4004 (authentication failed: the bot token is not valid)"; just the number for unknown codes.
std::string CloseCodeText(int code);

// Our own close when the session should live on: 1000 and 1001 would end it.
inline constexpr int kResumableCloseCode = 4900;

}  // namespace fcb::discord::gateway
