#pragma once
// Inside the HTTP client: how long calls wait on what may never come (a PING's answer, a connection
// being opened) before another connection is opened for them. Pure: what was measured in, the wait
// out. An interaction has 3 seconds for its first response; a wait not bounded by what the path
// measured spends them on a dead one.

#include <algorithm>

#include "http/connection.hpp"

namespace fcb::http {

// A few of the measured times (zero when none was measured yet), at least `floor` (a loaded machine
// is late too, and a first handshake verifies a chain), at most `limit`, past which the thing waited
// on is given up anyway.
inline Clock::duration Patience(Clock::duration measured, Clock::duration floor, Clock::duration limit) {
  return std::clamp<Clock::duration>(4 * measured, floor, std::max(limit, floor));
}

// A running average that moves a `1/weight` of the way to each sample; the first sample as it is.
inline Clock::duration Smoothed(Clock::duration average, Clock::duration sample, int weight) {
  return average == Clock::duration::zero() ? sample : ((weight - 1) * average + sample) / weight;
}

}  // namespace fcb::http
