#include "service/notify.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "log/log.hpp"

namespace fcb::service {
namespace {

void Notify(const std::string& state) { (void)sd_notify(0, state.c_str()); }

// A status may carry outside text (an error body): a line break in it would start another field of
// the message (READY=1), and the token must not reach `systemctl status`.
std::string StatusField(std::string_view status) { return "STATUS=" + fcb::log::Shown(status); }

}  // namespace

void Ready(std::string_view status) { Notify("READY=1\n" + StatusField(status)); }

void Status(std::string_view status) { Notify(StatusField(status)); }

void ExtendTimeout(std::chrono::microseconds more) {
  // Clamped to at least 1, so a zero or negative duration still goes out as a positive number: -5
  // is sent as 1.
  Notify("EXTEND_TIMEOUT_USEC=" + std::to_string(std::max<std::int64_t>(1, more.count())));
}

void Stopping() { Notify("STOPPING=1\nSTATUS=Shutting down"); }

std::optional<std::chrono::microseconds> WatchdogInterval() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

void Alive() { Notify("WATCHDOG=1"); }

}  // namespace fcb::service
