// The client against servers that misbehave: one table, each row a server's behaviour, the calls made
// against it and what each must end with, and what the server must have seen (how often it processed
// each request and on which connection, how many connections it was given, which the client closed).
// Every row runs under each protocol it names, rows side by side, each with a server of its own.
// The comment above a row says what curl 7.88 (Debian's) does against the same server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "hostile_server.hpp"
#include "http/backlog.hpp"
#include "http/client.hpp"
#include "runtime/loop.hpp"
#include "test_certs.hpp"

namespace fcb::http {
namespace {

using fcb::testing::H1Peer;
using fcb::testing::H2Peer;
using fcb::testing::HostileOptions;
using fcb::testing::HostileServer;
using fcb::testing::HttpAnswer;
using fcb::testing::OkAnswer;
using fcb::testing::OkBody;
using fcb::testing::Proto;
using fcb::testing::TestCerts;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kH1 = 1, kH1Tls = 2, kH2 = 4;
constexpr unsigned kBothH1 = kH1 | kH1Tls, kTls = kH1Tls | kH2, kAll = kH1 | kH1Tls | kH2;

// What a call ends with.
struct Outcome {
  enum class Kind { kAnswer, kError, kAnswerOrError } kind = Kind::kAnswer;
  long status = 200;
  std::optional<std::string> body{};  // unset: the server's own answer to this call
  bool timed_out = false, not_sent = false, tls_refused = false;
  std::string hidden{};  // never in the error's text
};

Outcome Answered(long status = 200, std::optional<std::string> body = std::nullopt) {
  return {Outcome::Kind::kAnswer, status, std::move(body)};
}
// The answer, or an error that is neither a time limit nor slow in coming.
Outcome AnsweredOrError(long status, std::string body) { return {Outcome::Kind::kAnswerOrError, status, std::move(body)}; }
Outcome Failed(bool not_sent = false) { return {.kind = Outcome::Kind::kError, .not_sent = not_sent}; }
Outcome TimedOut(bool not_sent) { return {.kind = Outcome::Kind::kError, .timed_out = true, .not_sent = not_sent}; }
Outcome TlsRefused() { return {.kind = Outcome::Kind::kError, .not_sent = true, .tls_refused = true}; }

struct Call {
  enum class Start {
    kAfterPrevious,  // once every call before it has ended (and `quiet` more)
    kWithPrevious,   // at once, the calls before it still running
    kOnAck,          // as soon as the client acknowledged the first connection's SETTINGS
  };
  std::string method = "GET";
  std::size_t body = 0;  // bytes
  std::chrono::milliseconds timeout = 5s;
  Start start = Start::kAfterPrevious;
  std::chrono::milliseconds quiet{0};
  Outcome outcome = Answered();
  // The connections the server processed it on, in order; 0 stands for any one.
  std::vector<int> processed_on{};
  // When set, it ended inside this: what an interaction's 3 seconds allow it.
  std::chrono::milliseconds within{0};
};

struct ServerKnobs {
  std::string cert = "good";  // "cn-only": the host name in the subject's CN, no subjectAltName
  bool tls12_only = false;
  std::uint32_t h2_max_streams = 100;
  std::int32_t h2_window = 65535;
  int receive_buffer = 0;
  int hung_handshakes = 0;
  bool h2_no_window_updates = false;
  std::int32_t h2_first_window = -1;
};

struct Row {
  std::string name;
  unsigned protocols = 0;
  HostileServer::H1Script h1{};
  HostileServer::H2Script h2{};
  ServerKnobs server{};
  ClientOptions client{.timeout = 10s};
  std::string host = "127.0.0.1", userinfo{};
  std::vector<Call> calls{};
  int connections = -1;  // the server was given exactly these many, when set
  std::vector<int> closed{};  // connections the client must have closed by the end
  std::function<std::string(const HostileServer&)> check{};  // what else must hold: "" when it does
};

// ---- scripts ---------------------------------------------------------------------------------------

void ServeH1(H1Peer& p) { p.ServeAll(); }
void ServeH2(H2Peer& p) { p.ServeAll(); }

// The first connection answers its first request, then `then` (the connection closes when it returns);
// later connections serve normally.
HostileServer::H1Script FirstAnswersThen(std::function<void(H1Peer&)> then) {
  return [then](H1Peer& p) {
    if (p.number() > 1) return p.ServeAll();
    if (auto r = p.Read()) p.Write(OkAnswer(*r));
    then(p);
  };
}
HostileServer::H2Script FirstAnswersThen(std::function<void(H2Peer&)> then) {
  return [then](H2Peer& p) {
    if (p.number() > 1) return p.ServeAll();
    if (auto r = p.Next()) p.Ok(*r);
    then(p);
  };
}

// The first connection's first answer is `bytes`, whatever they hold; then it serves normally, as
// do later connections.
HostileServer::H1Script FirstWrites(std::string bytes) {
  return [bytes](H1Peer& p) {
    if (p.number() == 1)
      if (p.Read()) p.Write(bytes);
    p.ServeAll();
  };
}

const std::string kStale = HttpAnswer(200, "OK", "leftover");

std::string Flood() {
  std::string h;
  for (int i = 0; h.size() < (96u << 10); ++i) h += "X-Flood-" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
  return h;
}
std::vector<H2Peer::Header> FloodH2() {
  std::vector<H2Peer::Header> h;
  for (int i = 0; i < 1500; ++i) h.emplace_back("x-flood-" + std::to_string(i), std::string(60, 'v'));
  return h;
}

std::string TwoResumed(const HostileServer& s) {
  return s.resumed() == 2 ? std::string() : std::to_string(s.resumed()) + " of 3 handshakes resumed, not 2";
}

std::vector<Row> Rows() {
  std::vector<Call> six_at_once(6, Call{.start = Call::Start::kWithPrevious, .processed_on = {1}});
  six_at_once[0].start = Call::Start::kAfterPrevious;

  return {
      // ---- HTTP/2 liveness -------------------------------------------------------------------------
      // curl --http2: call 2 ends at its -m limit (exit 28); call 3 goes on the same wedged
      // connection and ends at its limit too (one connection in all). Ours must answer call 3.
      {.name = "wedged after an answer: a timed-out stream retires the connection",
       .protocols = kH2,
       .h2 = FirstAnswersThen([](H2Peer& p) { p.Silent(); }),
       .client = {.timeout = 10s, .ping_timeout = 1s},
       .calls = {{.processed_on = {1}},
                 {.timeout = 500ms, .outcome = TimedOut(false), .processed_on = {1}},
                 {.processed_on = {2}}},
       .connections = 2,
       .closed = {1}},
      // curl --http2 (--rate 2/s for the quiet gap): the POST goes on the silent connection
      // unchecked, the server processes it there, and curl waits until its -m limit (exit 28).
      // Ours must check the quiet connection first.
      {.name = "wedged while idle: a quiet connection is PINGed before it carries a POST",
       .protocols = kH2,
       .h2 = FirstAnswersThen([](H2Peer& p) { p.Silent(); }),
       .client = {.timeout = 10s, .quiet_check = 200ms, .ping_timeout = 300ms},
       .calls = {{.processed_on = {1}}, {.method = "POST", .body = 16, .quiet = 400ms, .processed_on = {2}}},
       .connections = 2,
       .closed = {1}},
      // curl --http2: the 16 MiB POST ends at its -m limit (exit 28), but the next call goes on
      // the same stuck connection and ends at its limit too (one connection in all).
      {.name = "stops reading: a large POST ends at its limit",
       .protocols = kH2,
       .h2 = [](H2Peer& p) {
         if (p.number() > 1) return p.ServeAll();
         p.AwaitSettingsAck();
         p.Deaf();
       },
       .server = {.h2_window = 1 << 30, .receive_buffer = 64 << 10},
       .calls = {{.method = "POST", .body = 16u << 20, .timeout = 500ms, .outcome = TimedOut(false)},
                 {.processed_on = {2}}},
       .connections = 2},

      // The rows from here to the stream limits run at the client's own liveness settings, the ones
      // Discord's calls run at, but where a row says otherwise. curl --http2 (calls 3 s or 12 s
      // apart): as above, the POST goes on the silent connection unchecked and waits until its -m limit.
      {.name = "silent while idle, PINGed in the background each second: a call 3 s later goes on a new connection",
       .protocols = kH2,
       .h2 = FirstAnswersThen([](H2Peer& p) { p.Silent(); }),
       .client = {.timeout = 10s, .keepalive = 1s},
       .calls = {{.processed_on = {1}},
                 {.method = "POST", .body = 16, .quiet = 3s, .processed_on = {2}, .within = 1500ms}},
       .connections = 2,
       .closed = {1}},
      {.name = "silent while idle, a call 12 s later: its check waits a few round trips, then a new connection",
       .protocols = kH2,
       .h2 = FirstAnswersThen([](H2Peer& p) { p.Silent(); }),
       .calls = {{.processed_on = {1}},
                 {.method = "POST", .body = 16, .quiet = 12s, .processed_on = {2}, .within = 1500ms}},
       .connections = 2,
       .closed = {1}},
      // curl not tried against this one. The upload uses the connection's window up; PINGs are still
      // answered, so only the window tells the connection is of no use.
      {.name = "send window used up by an upload and never reopened: later calls go on a new connection",
       .protocols = kH2,
       .h2 = ServeH2,
       .server = {.h2_no_window_updates = true},
       .calls = {{.method = "POST", .body = 100'000, .timeout = 2s, .outcome = TimedOut(false)},
                 {.method = "POST", .body = 16, .processed_on = {2}}},
       .connections = 2},
      {.name = "stream windows of 0 on the first connection, never opened: later calls go on a new connection",
       .protocols = kH2,
       .h2 = ServeH2,
       .server = {.h2_first_window = 0},
       .calls = {{.processed_on = {1}},
                 {.method = "POST", .body = 16, .timeout = 2s, .outcome = TimedOut(false)},
                 {.method = "POST", .body = 16, .processed_on = {2}}},
       .connections = 2},
      // curl (a process per call): the first ends at its -m limit, the second opens a connection of
      // its own and is answered.
      {.name = "a handshake that hangs, its call given up: the next call does not wait on it",
       .protocols = kTls,
       .h1 = ServeH1,
       .h2 = ServeH2,
       .server = {.hung_handshakes = 1},
       .calls = {{.timeout = 500ms, .outcome = TimedOut(true)}, {.processed_on = {2}, .within = 1500ms}},
       .connections = 2},
      // curl --connect-timeout 5: ends at that limit (exit 28), never tries another connection.
      {.name = "a handshake that hangs: the waiting call opens another once it is late",
       .protocols = kTls,
       .h1 = ServeH1,
       .h2 = ServeH2,
       .server = {.hung_handshakes = 1},
       .calls = {{.processed_on = {2}, .within = 2500ms}},
       .connections = 2},
      // A thousand calls at once before the origin's first connection has said what it speaks, as at a
      // start-up: as many connections as HTTP/2 at a first flight of streams each needs, not one per
      // call up to the cap (Discord's, 256), nor the few the server's 100 streams each would pack them
      // on, each held up by its TCP slow start.
      {.name = "a thousand calls at a cold start: a few connections, each carrying streams",
       .protocols = kH2,
       .h2 = ServeH2,
       .client = {.timeout = 20s, .max_connections_per_host = 256},
       .calls = std::vector<Call>(1000, Call{.timeout = 20s, .start = Call::Start::kWithPrevious, .processed_on = {0}}),
       .check = [](const HostileServer& s) {
         const auto n = static_cast<std::size_t>(s.connections());
         return n <= 1000 / kFirstFlight + 4 && n >= 1000 / kFirstFlight / 2
                    ? std::string()
                    : std::to_string(s.connections()) + " connections for 1000 calls at " + std::to_string(kFirstFlight) + " streams each";
       }},
      // curl (a process per call): six connections. The origin turns out to speak HTTP/1.1: the calls
      // counted on HTTP/2 are given connections of their own.
      {.name = "six calls at a cold start on an origin speaking HTTP/1.1 over TLS: all answered",
       .protocols = kH1Tls,
       .h1 = [](H1Peer& p) {
         while (auto r = p.Read()) {
           std::this_thread::sleep_for(30ms);
           if (!p.Write(OkAnswer(*r))) return;
         }
       },
       .calls = std::vector<Call>(6, Call{.start = Call::Start::kWithPrevious, .processed_on = {0}, .within = 3s})},

      // ---- HTTP/2 stream limits ----------------------------------------------------------------------
      // curl --http2 -Z (three at once): each request goes out before the SETTINGS, is refused,
      // and is tried again on a new connection; all three fail at once with exit 56 ("Connection
      // died, tried 5 times"), after twelve connections.
      {.name = "no streams allowed: waiting calls end unsent, on one connection",
       .protocols = kH2,
       .h2 = ServeH2,
       .server = {.h2_max_streams = 0},
       .calls = {{.timeout = 1s, .outcome = TimedOut(true)},
                 {.timeout = 500ms, .start = Call::Start::kOnAck, .outcome = TimedOut(true)},
                 {.timeout = 500ms, .start = Call::Start::kWithPrevious, .outcome = TimedOut(true)}},
       .connections = 1},
      // curl --http2: refused before the SETTINGS, tried again on a new connection each time,
      // exit 56 after six connections: never there when the limit is raised.
      {.name = "no streams allowed, then a SETTINGS raising the limit: the waiting call goes",
       .protocols = kH2,
       .h2 = [](H2Peer& p) {
         p.AwaitSettingsAck();
         p.Settings(10);
         p.ServeAll();
       },
       .server = {.h2_max_streams = 0},
       .calls = {{.processed_on = {1}}},
       .connections = 1},
      // curl --http2 -Z, six at once: all answered, on six connections of one stream each.
      {.name = "one stream at a time: six calls at once, never two streams open",
       .protocols = kH2,
       .h2 = [](H2Peer& p) { p.ServeAll(30ms); },
       .server = {.h2_max_streams = 1},
       .client = {.timeout = 10s, .max_connections_per_host = 1},
       .calls = six_at_once,
       .connections = 1,
       .check = [](const HostileServer& s) {
         const int v = s.log().violations();
         return v == 0 ? std::string() : std::to_string(v) + " stream(s) opened past the acknowledged limit";
       }},

      // ---- what may be repeated ----------------------------------------------------------------------
      // curl --http2: exit 18 ("stream 3 was not closed cleanly"), not repeated.
      {.name = "GOAWAY covering the POST, then closed: an error, not repeated",
       .protocols = kH2,
       .h2 = FirstAnswersThen([](H2Peer& p) {
         if (auto r = p.Next()) p.Goaway(r->stream);
       }),
       .calls = {{.processed_on = {1}}, {.method = "POST", .body = 4, .outcome = Failed(), .processed_on = {1}}},
       .connections = 1},
      // curl --http2: exit 16 ("Error in the HTTP2 framing layer"), not repeated: the call fails
      // though the server said it never processed it. Ours must repeat it.
      {.name = "GOAWAY below the POST: repeated on a new connection",
       .protocols = kH2,
       .h2 = FirstAnswersThen([](H2Peer& p) {
         if (auto r = p.Next()) p.Goaway(r->stream - 2);
       }),
       .calls = {{.processed_on = {1}}, {.method = "POST", .body = 4, .processed_on = {2}}},
       .connections = 2},
      // curl --http2: repeated on a new connection and answered.
      {.name = "REFUSED_STREAM: repeated and answered",
       .protocols = kH2,
       .h2 = FirstAnswersThen([](H2Peer& p) {
         if (auto r = p.Next()) p.Refuse(*r);
         p.ServeAll();
       }),
       .calls = {{.processed_on = {1}}, {.method = "POST", .body = 4, .processed_on = {0}}}},
      // curl --http1.1 (plain, TLS): the POST is sent again on a new connection, processed twice,
      // and the second answer returned. curl --http2: exit 18, not repeated. Ours must not repeat.
      {.name = "kept connection lost after the POST was written: an error, not repeated",
       .protocols = kAll,
       .h1 = FirstAnswersThen([](H1Peer& p) { p.Read(); }),
       .h2 = FirstAnswersThen([](H2Peer& p) { p.Next(); }),
       .calls = {{.processed_on = {1}}, {.method = "POST", .body = 4, .outcome = Failed(), .processed_on = {1}}},
       .connections = 1},
      // curl --http1.1 (plain, TLS): repeated on a new connection and answered.
      // curl --http2: exit 18, not repeated. Ours must repeat it over HTTP/2 as well.
      {.name = "kept connection closed before any answer byte: a GET is repeated once",
       .protocols = kAll,
       .h1 = FirstAnswersThen([](H1Peer& p) { p.Read(); }),
       .h2 = FirstAnswersThen([](H2Peer& p) { p.Next(); }),
       .calls = {{.processed_on = {1}}, {.processed_on = {1, 2}}},
       .connections = 2},
      // curl --http1.1 (plain, TLS): repeats, then exit 7 ("Failed to connect"), which says
      // nothing of the first attempt. curl --http2: exit 18, no repeat.
      {.name = "written, then the repeat cannot connect: the error says it was sent",
       .protocols = kAll,
       .h1 = FirstAnswersThen([](H1Peer& p) {
         if (p.Read()) p.CloseListener();
       }),
       .h2 = FirstAnswersThen([](H2Peer& p) {
         if (p.Next()) p.CloseListener();
       }),
       .calls = {{.processed_on = {1}}, {.outcome = Failed(), .processed_on = {1}}},
       .connections = 1},

      // ---- HTTP/1.1 framing ------------------------------------------------------------------------
      // curl --http1.1 (plain, TLS): call 1 gets "hello"; "Excess found in a read", the connection
      // is closed; call 2 gets its own answer on a new one.
      {.name = "answer longer than its Content-Length, a whole answer behind it",
       .protocols = kBothH1,
       .h1 = FirstWrites("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello" + kStale),
       .calls = {{.outcome = AnsweredOrError(200, "hello"), .processed_on = {1}}, {.processed_on = {2}}},
       .connections = 2,
       .closed = {1}},
      // curl --http1.1 (plain, TLS): as above, "Excess found in a read" (2 bytes), closed; call 2
      // gets its own answer on a new connection.
      {.name = "stray CRLF after a whole answer",
       .protocols = kBothH1,
       .h1 = FirstWrites(HttpAnswer(200, "OK", "ok /1") + "\r\n"),
       .calls = {{.processed_on = {1}}, {.processed_on = {2}}},
       .connections = 2,
       .closed = {1}},
      // curl --http1.1 (plain, TLS): call 1 gets the 204, no body; "Excess found ... (zero-length
      // body)": curl drops the 46 bytes and REUSES the connection, and call 2 gets its own answer
      // only because all of them had come in one read. Ours closes it.
      {.name = "204 carrying a body that is itself an answer",
       .protocols = kBothH1,
       .h1 = FirstWrites("HTTP/1.1 204 No Content\r\nContent-Length: " + std::to_string(kStale.size()) + "\r\n\r\n" + kStale),
       .calls = {{.outcome = AnsweredOrError(204, ""), .processed_on = {1}}, {.processed_on = {2}}},
       .connections = 2,
       .closed = {1}},
      // The server stops after 256 KiB of them and holds the connection: a client that gives up
      // only at its limit fails the row. curl --http1.1 (plain, TLS): takes them all, then waits
      // until its -m limit (exit 28).
      {.name = "interim answers without end: an error well before the limit",
       .protocols = kBothH1,
       .h1 = [](H1Peer& p) {
         if (!p.Read()) return;
         std::string flood;
         while (flood.size() < (256u << 10)) flood += "HTTP/1.1 100 Continue\r\n\r\n";
         if (p.Write(flood)) p.Hold();
       },
       .calls = {{.timeout = 20s, .outcome = Failed(), .processed_on = {1}}},
       .connections = 1},

      // ---- TLS ---------------------------------------------------------------------------------------
      // curl (both protocols): accepted, answered: curl 7.88 falls back to the CN when there is no
      // subjectAltName. Ours must refuse: RFC 9110 (4.3.4) rules the CN out, as browsers do.
      {.name = "certificate naming the host only in its CN",
       .protocols = kTls,
       .h1 = ServeH1,
       .h2 = ServeH2,
       .server = {.cert = "cn-only"},
       .host = "localhost",
       .calls = {{.outcome = TlsRefused()}},
       .connections = 1},
      // curl (both protocols): sends user:secret as Basic credentials; answered.
      {.name = "user part in the URL: refused, the password not repeated",
       .protocols = kTls,
       .h1 = ServeH1,
       .h2 = ServeH2,
       .userinfo = "user:secret@",
       .calls = {{.outcome = {.kind = Outcome::Kind::kError, .not_sent = true, .hidden = "secret"}}},
       .connections = 0},
      // curl --http1.1, three URLs: the 2nd and 3rd resume. curl --http2: none resumes.
      {.name = "TLS 1.2 tickets, each connection closed with a close_notify: the next ones resume",
       .protocols = kTls,
       .h1 = [](H1Peer& p) {
         if (auto r = p.Read()) p.Write(HttpAnswer(200, "OK", OkBody(r->target), {"Connection: close"}));
         p.CloseNotify();
       },
       .h2 = [](H2Peer& p) {
         if (auto r = p.Next()) {
           p.Ok(*r);
           p.Goaway(r->stream);
         }
         p.CloseNotify();
       },
       .server = {.tls12_only = true},
       .calls = {{.processed_on = {1}}, {.processed_on = {2}}, {.processed_on = {3}}},
       .connections = 3,
       .check = TwoResumed},
      // curl (both protocols), three URLs: none resumes (OpenSSL 3 marks a session unusable when
      // its connection ends without a close_notify, and curl offers no other).
      {.name = "TLS 1.2 tickets, each connection closed without a close_notify: the next ones resume",
       .protocols = kTls,
       .h1 = [](H1Peer& p) {
         if (auto r = p.Read()) p.Write(HttpAnswer(200, "OK", OkBody(r->target), {"Connection: close"}));
       },
       .h2 = [](H2Peer& p) {
         if (auto r = p.Next()) {
           p.Ok(*r);
           p.Goaway(r->stream);
         }
       },
       .server = {.tls12_only = true},
       .calls = {{.processed_on = {1}}, {.processed_on = {2}}, {.processed_on = {3}}},
       .connections = 3,
       .check = TwoResumed},

      // ---- slow, lying and oversized answers ---------------------------------------------------------
      // curl (all three): answered, in 0.5 s (HTTP/2) to 0.9 s.
      {.name = "answer dripped a byte every 20 ms, done inside the limit",
       .protocols = kAll,
       .h1 = [](H1Peer& p) {
         if (auto r = p.Read()) p.Drip(OkAnswer(*r), 20ms);
         p.ServeAll();
       },
       .h2 = [](H2Peer& p) {
         if (auto r = p.Next()) {
           p.Drip(20ms);
           p.Ok(*r);
         }
         p.ServeAll();
       },
       .calls = {{.timeout = 20s, .processed_on = {1}}}},
      // curl (all three): exit 28 at its -m limit.
      {.name = "answer dripped past the limit: timed out at the limit",
       .protocols = kAll,
       .h1 = [](H1Peer& p) {
         if (p.Read()) p.Drip(HttpAnswer(200, "OK", std::string(2000, 'd')), 20ms);
       },
       .h2 = [](H2Peer& p) {
         if (auto r = p.Next()) {
           p.Drip(20ms);
           p.Answer(*r, 200, std::string(2000, 'd'));
         }
       },
       .calls = {{.timeout = 500ms, .outcome = TimedOut(false), .processed_on = {1}}}},
      // curl --http1.1: exit 18 ("transfer closed with 95 bytes remaining to read").
      // curl --http2: exit 92 (the stream reset with PROTOCOL_ERROR by nghttp2's length check).
      {.name = "Content-Length larger than what comes",
       .protocols = kAll,
       .h1 = [](H1Peer& p) {
         if (p.Read()) p.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
       },
       .h2 = [](H2Peer& p) {
         if (auto r = p.Next()) p.Answer(*r, 200, "short", {{"content-length", "100"}});
         p.ServeAll();  // the connection stays: the length alone must fail the call
       },
       .calls = {{.outcome = Failed(), .processed_on = {1}}}},
      // curl --http2: exit 92, as above.
      {.name = "HTTP/2 content-length smaller than its DATA",
       .protocols = kH2,
       .h2 = [](H2Peer& p) {
         if (auto r = p.Next()) p.Answer(*r, 200, "a longer body", {{"content-length", "2"}});
         p.ServeAll();
       },
       .calls = {{.outcome = Failed(), .processed_on = {1}}}},
      // curl (all three): answered; its own limit is larger than these 96 KiB.
      {.name = "more than 64 KiB of answer headers",
       .protocols = kAll,
       .h1 = FirstWrites("HTTP/1.1 200 OK\r\n" + Flood() + "Content-Length: 5\r\n\r\nok /1"),
       .h2 = [](H2Peer& p) {
         if (auto r = p.Next()) p.Answer(*r, 200, OkBody(r->target), FloodH2());
         p.ServeAll();
       },
       .calls = {{.outcome = Failed(), .processed_on = {1}}}},
      // curl --max-filesize 4096 (all three): answered, all 8 KiB: curl 7.88 checks only an
      // announced length.
      {.name = "body past max_response_bytes, its length not announced",
       .protocols = kAll,
       .h1 = [](H1Peer& p) {
         if (p.Read()) p.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" + std::string(8192, 'x') + "\r\n0\r\n\r\n");
         p.ServeAll();
       },
       .h2 = [](H2Peer& p) {
         if (auto r = p.Next()) p.Answer(*r, 200, std::string(8192, 'x'));
         p.ServeAll();
       },
       .client = {.timeout = 10s, .max_response_bytes = 4096},
       .calls = {{.outcome = Failed(), .processed_on = {1}}}},
  };
}

// ---- running a row ---------------------------------------------------------------------------------

// The certificates every row uses: TestCerts' CA and "good", and one of the CA's naming the host in
// its CN only.
struct Certs {
  Certs() {
    dir = std::filesystem::path(certs.ca()).parent_path().string();
    const std::string key = dir + "/cn-only.key", csr = dir + "/cn-only.csr", pem = dir + "/cn-only.pem";
    const std::string cmd = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key + " -out " + csr +
                            " -subj /CN=localhost >/dev/null 2>&1 && openssl x509 -req -in " + csr + " -CA " + certs.ca() +
                            " -CAkey " + certs.key("ca") + " -set_serial 7 -days 2 -out " + pem + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make the CN-only certificate");
  }
  std::string cert(const std::string& name) const { return name == "cn-only" ? dir + "/cn-only.pem" : certs.cert(name); }
  std::string key(const std::string& name) const { return name == "cn-only" ? dir + "/cn-only.key" : certs.key(name); }

  TestCerts certs;
  std::string dir;
};

const Certs& SharedCerts() {
  static const Certs certs;
  return certs;
}

runtime::EventLoop& Loop() {
  static runtime::EventLoop loop(4);
  return loop;
}

std::string Target(std::size_t i) { return "/" + std::to_string(i + 1); }

std::string Show(const std::vector<int>& v) {
  std::string s = "{";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "}";
}

// The error's text, with what the row says must not be in it masked (the failure is reported, the
// word itself is not).
std::string Text(const Error& e, const std::string& hidden) {
  std::string t = e.message();
  if (!hidden.empty())
    for (std::size_t at; (at = t.find(hidden)) != std::string::npos;) t.replace(at, hidden.size(), "<" + std::to_string(hidden.size()) + " hidden chars>");
  return t;
}

std::string Judge(const Call& c, const std::string& target, const Result& r, Clock::duration took) {
  const Outcome& want = c.outcome;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  const std::string body = want.body.value_or(OkBody(target));
  const std::string took_text = " after " + std::to_string(ms) + " ms";
  if (c.within.count() > 0 && took > c.within)
    return "ended" + took_text + ", not within " + std::to_string(c.within.count()) + " ms";
  if (r) {
    if (want.kind == Outcome::Kind::kError) return "answered " + std::to_string(r->status) + " \"" + r->body.substr(0, 40) + "\", not an error";
    if (r->status != want.status || r->body != body)
      return "answered " + std::to_string(r->status) + " \"" + r->body.substr(0, 40) + "\", not " + std::to_string(want.status) + " \"" + body + "\"";
    return "";
  }
  const Error& e = r.error();
  const std::string said = " (\"" + Text(e, want.hidden) + "\"" + took_text + ")";
  if (want.kind == Outcome::Kind::kAnswer) return "an error, not the answer" + said;
  if (want.kind == Outcome::Kind::kAnswerOrError) return e.IsTimedOut() ? "timed out, not answered nor failed at once" + said : "";
  std::string wrong;
  if (e.IsTimedOut() != want.timed_out) wrong += want.timed_out ? " not timed out;" : " timed out;";
  if (e.IsNotSent() != want.not_sent) wrong += want.not_sent ? " said sent;" : " said not sent;";
  if (e.IsTlsRefused() != want.tls_refused) wrong += want.tls_refused ? " not a TLS refusal;" : " a TLS refusal;";
  if (!want.hidden.empty() && e.message().find(want.hidden) != std::string::npos) wrong += " the text repeats what it must not;";
  if (want.timed_out && took < c.timeout) wrong += " ended before its limit;";
  return wrong.empty() ? "" : "error" + wrong + said;
}

struct Pending {
  std::size_t index;
  std::future<std::pair<Result, Clock::duration>> result;
};

// Runs one row under one protocol; what went wrong, one line each.
std::vector<std::string> RunRow(const Row& row, Proto proto) {
  std::vector<std::string> wrong;
  const Certs& certs = SharedCerts();
  HostileOptions o{.proto = proto,
                   .cert_file = certs.cert(row.server.cert),
                   .key_file = certs.key(row.server.cert),
                   .tls12_only = row.server.tls12_only,
                   .h2_max_streams = row.server.h2_max_streams,
                   .h2_window = row.server.h2_window,
                   .receive_buffer = row.server.receive_buffer,
                   .hung_handshakes = row.server.hung_handshakes,
                   .h2_no_window_updates = row.server.h2_no_window_updates,
                   .h2_first_window = row.server.h2_first_window};
  HostileServer server(o, row.h1, row.h2);
  ClientOptions options = row.client;
  options.ca_file = certs.certs.ca();
  // After the server: destroyed first, so that a call left hanging ends with the server's sockets.
  AsyncClient client(Loop().context(), options);

  std::vector<Pending> running;
  auto await_all = [&] {
    for (Pending& p : running) {
      const Call& c = row.calls[p.index];
      const std::string name = "call " + std::to_string(p.index + 1) + " (" + c.method + " " + Target(p.index) + ")";
      if (p.result.wait_for(c.timeout + 5s) != std::future_status::ready) {
        wrong.push_back(name + ": still running " + std::to_string((c.timeout + 5s).count()) + " ms after it started");
        continue;
      }
      auto [result, took] = p.result.get();
      if (std::string w = Judge(c, Target(p.index), result, took); !w.empty()) wrong.push_back(name + ": " + w);
    }
    running.clear();
  };

  for (std::size_t i = 0; i < row.calls.size(); ++i) {
    const Call& c = row.calls[i];
    if (c.start == Call::Start::kAfterPrevious) {
      await_all();
      if (c.quiet.count() > 0) std::this_thread::sleep_for(c.quiet);
    }
    if (c.start == Call::Start::kOnAck && !server.log().AwaitAck(1, 5s)) wrong.push_back("the client never acknowledged the SETTINGS");
    Request request{.method = c.method,
                    .url = server.url(Target(i), row.host, row.userinfo),
                    .body = std::string(c.body, 'b'),
                    .timeout = c.timeout};
    std::promise<std::pair<Result, Clock::duration>> promise;
    running.push_back({i, promise.get_future()});
    boost::asio::co_spawn(Loop().context(), client.Do(std::move(request)),
                          [p = std::move(promise), t0 = Clock::now()](std::exception_ptr, Result r) mutable {
                            p.set_value({std::move(r), Clock::now() - t0});
                          });
  }
  await_all();

  for (std::size_t i = 0; i < row.calls.size(); ++i) {
    const std::vector<int>& want = row.calls[i].processed_on;
    const bool once_anywhere = want.size() == 1 && want[0] == 0;
    auto match = [&](const std::vector<int>& got) { return once_anywhere ? got.size() == 1 : got == want; };
    const std::vector<int> got = server.log().AwaitProcessedOn(Target(i), match, 1s);
    if (!match(got))
      wrong.push_back("call " + std::to_string(i + 1) + ": processed on connections " + Show(got) + ", not " +
                      (once_anywhere ? std::string("exactly once") : Show(want)));
  }
  if (row.connections >= 0 && server.connections() != row.connections)
    wrong.push_back(std::to_string(server.connections()) + " connections, not " + std::to_string(row.connections));
  for (int c : row.closed)
    if (!server.log().AwaitClosed(c, 5s)) wrong.push_back("connection " + std::to_string(c) + " not closed by the client");
  if (row.check)
    if (std::string w = row.check(server); !w.empty()) wrong.push_back(w);
  return wrong;
}

// Every row that runs under `proto`, side by side; a failure is reported per row.
void RunTable(Proto proto, unsigned bit) {
  const std::vector<Row> rows = Rows();
  std::vector<std::future<std::vector<std::string>>> results;
  std::vector<const Row*> ran;
  for (const Row& row : rows)
    if (row.protocols & bit) {
      ran.push_back(&row);
      results.push_back(std::async(std::launch::async, [&row, proto] { return RunRow(row, proto); }));
    }
  for (std::size_t i = 0; i < ran.size(); ++i) {
    const std::vector<std::string> wrong = results[i].get();
    std::cout << (wrong.empty() ? "[   ok   ] " : "[ FAILED ] ") << ran[i]->name << "\n";
    for (const std::string& w : wrong) ADD_FAILURE() << ran[i]->name << ": " << w;
  }
}

TEST(HostileServers, Http1) { RunTable(Proto::kH1, kH1); }
TEST(HostileServers, Http1OverTls) { RunTable(Proto::kH1Tls, kH1Tls); }
TEST(HostileServers, Http2) { RunTable(Proto::kH2, kH2); }

}  // namespace
}  // namespace fcb::http
