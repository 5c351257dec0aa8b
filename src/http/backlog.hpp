#pragma once
// Inside the HTTP client: how many connections a backlog opens at once, and which connection a call
// takes. Pure: the counts in, the decision out.
//
// A new connection does not carry its server's whole stream limit at first: TCP sends ten segments in
// its first round trip and doubles from there, so a hundred requests of a kilobyte take it three or
// four round trips where four connections take one. A backlog is therefore counted at kFirstFlight
// calls a new connection (at most the server's limit), and the connections it opens share it out.

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "http/connection.hpp"

namespace fcb::http {

// Calls a new HTTP/2 connection is counted for while a backlog waits: what its first round trips
// carry, measured on a burst of interaction answers 80 ms away.
inline constexpr std::size_t kFirstFlight = 32;

struct Backlog {
  std::size_t waiting = 0;  // calls in the queue
  std::size_t pending = 0;  // of them, those a connection being checked will take once it answers
  std::size_t dialling = 0;  // connections being opened, still counted on
  std::size_t serves = 1;   // calls one new connection takes: 1 over HTTP/1.1, the stream limit over HTTP/2
  std::size_t open = 0;     // every connection of the origin, whatever it is doing
  std::size_t cap = 1;      // connections per origin at the most
};

// Connections to start now: enough that those being opened, counted at their first flight, carry the
// calls no connection will take, within the cap.
inline std::size_t ToOpen(const Backlog& b) {
  const std::size_t each = std::max<std::size_t>(1, std::min(b.serves, kFirstFlight));
  const std::size_t uncovered = b.waiting > b.pending ? b.waiting - b.pending : 0;
  const std::size_t wanted = (uncovered + each - 1) / each;
  const std::size_t room = std::max<std::size_t>(b.cap, 1) > b.open ? std::max<std::size_t>(b.cap, 1) - b.open : 0;
  return std::min(wanted > b.dialling ? wanted - b.dialling : 0, room);
}

// After an opening failed or was late, calls take what room there is on the connections open, past
// their first flights, for this long: a new one may not come.
inline constexpr Clock::duration kOpeningDoubt = std::chrono::seconds(10);

// Whether a call past the connections' first flights waits for a new connection: within the cap, and
// no opening late now or failed within kOpeningDoubt.
inline bool MayOpen(std::size_t open, std::size_t cap, bool late, Clock::duration since_failure) {
  return open < std::max<std::size_t>(cap, 1) && !late && since_failure >= kOpeningDoubt;
}

// Whether an HTTP/2 connection with `active` of its `limit` streams in use takes another call. Past its
// first flight it leaves the call to a new connection while one may be opened: a burst goes out over
// as many connections as it fills.
inline bool Takes(std::size_t active, std::size_t limit, bool may_open) {
  return active < limit && (active < kFirstFlight || !may_open);
}

// Which of two HTTP/2 connections with room a call takes, by their streams in use: below the first
// flight the fuller, so that light traffic stays on one connection and the others go idle and close
// in time; past it the emptier, so that a burst spreads over the connections it opened.
inline bool Prefer(std::size_t active, std::size_t other) {
  const bool light = active < kFirstFlight, other_light = other < kFirstFlight;
  if (light != other_light) return light;
  return light ? active > other : active < other;
}

}  // namespace fcb::http
