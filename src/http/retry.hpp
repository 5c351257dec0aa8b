#pragma once
// Inside the HTTP client: whether a request that got no answer is sent once more, and whether the
// server may have acted on it. Pure: the facts of one attempt in, the verdict out.

namespace fcb::http {

// What happened to one attempt that ended without a whole answer.
struct Attempt {
  bool idempotent = false;    // the method's repeat acts as once (GET, PUT, DELETE...)
  bool reused = false;        // the connection had carried an answer before: the server may have closed it as idle
  bool written = false;       // bytes of the request may have left
  bool answer_began = false;  // a byte of the answer came
  // The server said it did not act: REFUSED_STREAM, or a stream above a GOAWAY's last-stream-id
  // (RFC 9113 §8.7). A stream at or below it "might have been processed".
  bool refused = false;
  bool timed_out = false;
  bool repeated = false;  // this attempt was already the one repeat
  int refusals_before = 0;  // earlier attempts of the request that the server refused
};

// A front that closes connection after connection (a GOAWAY every hundred requests) refuses the
// streams in flight each time, and a repeat may meet the next one: refusals are repeated this often.
inline constexpr int kRefusalRepeats = 3;

// The server may have acted on the request.
inline bool MayHaveActed(const Attempt& a) { return a.written && !a.refused; }

// Once more, on another connection: when the request surely did not reach the server, or when it is
// idempotent and a kept connection died under it before any answer (a server closing an idle
// connection as the request went, which RFC 9112 §9.3.1 lets a client repeat). Never twice (but for
// the server's refusals, up to kRefusalRepeats), never after the time limit, never a request the
// server may have acted on that a repeat could act on again.
inline bool Repeat(const Attempt& a) {
  if (a.timed_out) return false;
  if (a.refused) return a.refusals_before < kRefusalRepeats;
  if (a.repeated) return false;
  if (!MayHaveActed(a)) return true;
  return a.idempotent && a.reused && !a.answer_began;
}

}  // namespace fcb::http
