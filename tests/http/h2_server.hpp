#pragma once
// An HTTP/2 server over TLS on 127.0.0.1 for client tests whose handler decides per request: an
// answer, or a fault a real server shows (a refused stream, a reset, a GOAWAY, a dropped connection, no
// answer at all). It is a script on hostile_server.hpp's HTTP/2 peer (ALPN "h2" only, one thread per
// connection, framing by nghttp2), so that the tests have one HTTP/2 server, not two.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hostile_server.hpp"

namespace fcb::testing {

struct H2Reply {
  // For acts other than kAnswer the remaining fields are ignored. kRefuse and kReset end one
  // stream, kGoaway announces the end of the connection, kDrop cuts it, and kHold leaves the
  // stream open without a reply.
  enum class Act { kAnswer, kRefuse, kReset, kGoaway, kDrop, kHold };
  Act act = Act::kAnswer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};  // names lower-cased
  std::string body{};
  bool batched = true;  // waits for the server's batch (see Options::batch)
};

class H2Server {
 public:
  using Handler = std::function<H2Reply(const RawRequest&)>;
  struct Options {
    std::string cert_file, key_file;
    std::uint32_t max_streams = 100;
    // Answers wait until this many requests are held across all connections, then all go, and later
    // ones at once: proof that the client had them in flight together, without a clock.
    std::size_t batch = 1;
  };

  H2Server(Handler handler, Options o)
      : handler_(std::move(handler)),
        batch_(o.batch),
        server_({.proto = Proto::kH2, .cert_file = o.cert_file, .key_file = o.key_file, .h2_max_streams = o.max_streams},
                nullptr, [this](H2Peer& peer) { Serve(peer); }) {}

  std::string url(const std::string& path = "/") const { return server_.url(path); }
  int connections() const { return server_.connections(); }
  int requests() const { return requests_; }
  // The most answers held at once: requests the client had in flight together.
  std::size_t most_open() const {
    std::lock_guard lock(mutex_);
    return most_open_;
  }

 private:
  // One connection; returning closes it without a close_notify.
  void Serve(H2Peer& peer) {
    std::vector<std::pair<H2Req, H2Reply>> held;  // answers waiting for the batch
    while (!peer.Finished()) {
      if (released_ && !held.empty()) {
        for (auto& [r, reply] : held) Answer(peer, r, std::move(reply));
        held.clear();
      }
      auto r = peer.Next(std::chrono::milliseconds(50));  // and again, to see whether the batch went
      if (!r) {
        if (peer.ended()) return;
        continue;
      }
      ++requests_;
      H2Reply reply = handler_(*r);
      switch (reply.act) {
        case H2Reply::Act::kRefuse: peer.Refuse(*r); continue;
        case H2Reply::Act::kReset: peer.Reset(*r); continue;
        case H2Reply::Act::kGoaway: peer.Goaway(r->stream - 2); continue;
        case H2Reply::Act::kDrop: return;
        case H2Reply::Act::kHold: continue;
        case H2Reply::Act::kAnswer: break;
      }
      if (!reply.batched || released_) {
        Answer(peer, *r, std::move(reply));
        continue;
      }
      held.emplace_back(std::move(*r), std::move(reply));
      std::lock_guard lock(mutex_);
      most_open_ = std::max(most_open_, ++held_);
      if (held_ >= batch_) released_ = true;
    }
  }
  static void Answer(H2Peer& peer, const H2Req& r, H2Reply reply) {
    peer.Answer(r, reply.status, std::move(reply.body), std::move(reply.headers));
  }

  Handler handler_;
  std::size_t batch_;
  std::atomic<int> requests_{0};
  std::size_t most_open_ = 0, held_ = 0;  // under mutex_
  std::atomic<bool> released_{false};
  mutable std::mutex mutex_;
  HostileServer server_;  // last: its connections' threads use the members above, and stop first
};

}  // namespace fcb::testing
