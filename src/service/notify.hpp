#pragma once
// Telling systemd how the service is doing (sd_notify). Without NOTIFY_SOCKET, as when run by hand,
// every call does nothing.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace fcb::service {

// Start-up is over: the session is open and the commands are registered.
void Ready(std::string_view status);
// A line `systemctl status` shows.
void Status(std::string_view status);
// The start (or the stop) goes on for at least `more`, beyond the unit's timeout if need be.
void ExtendTimeout(std::chrono::microseconds more);
// The orderly shutdown has begun.
void Stopping();

// How often systemd wants to hear that the service is alive, when the unit sets WatchdogSec=.
std::optional<std::chrono::microseconds> WatchdogInterval();
void Alive();

}  // namespace fcb::service
