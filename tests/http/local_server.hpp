#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for client tests: keep-alive, optional TLS. The handler sees
// each request and returns the raw answer bytes, or nothing to hold the connection open without
// answering until the client sends more or closes, or the server stops. It is a script on
// hostile_server.hpp's HTTP/1.1 peer, so that the tests read HTTP/1.1 requests in one place.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "hostile_server.hpp"

namespace fcb::testing {

class LocalServer {
 public:
  using Handler = std::function<std::optional<std::string>(const RawRequest&)>;
  struct Tls {
    std::string cert_file;
    std::string key_file;
    // The second connection's handshake waits for ReleaseSecondHandshake(), as a far server's is late.
    bool hold_second_handshake = false;
  };

  explicit LocalServer(Handler handler, std::optional<Tls> tls = std::nullopt)
      : handler_(std::move(handler)), server_(Options(tls), [this](H1Peer& peer) { Serve(peer); }, nullptr) {}

  int port() const { return server_.port(); }
  std::string url(const std::string& path = "/") const { return server_.url(path); }
  int connections() const { return server_.connections(); }
  int closed() const { return closed_; }
  int resumed() const { return server_.resumed(); }  // TLS handshakes that resumed a session
  int handshakes() const { return server_.handshakes(); }  // TLS handshakes completed
  void ReleaseSecondHandshake() { server_.ReleaseHandshake(); }
  // Closes every connection at once, as a server dropping its idle ones does.
  void DropConnections() { server_.DropConnections(); }

 private:
  static HostileOptions Options(const std::optional<Tls>& tls) {
    if (!tls) return {};
    return {.proto = Proto::kH1Tls,
            .cert_file = tls->cert_file,
            .key_file = tls->key_file,
            .held_handshake = tls->hold_second_handshake ? 2 : 0};
  }
  void Serve(H1Peer& peer) {
    while (auto request = peer.Read()) {
      std::optional<std::string> answer = handler_(*request);
      if (!answer) {
        peer.AwaitClient();
        break;
      }
      if (answer->empty() || !peer.Write(*answer)) break;  // an empty answer: closed unanswered
    }
    ++closed_;
  }

  Handler handler_;
  std::atomic<int> closed_{0};
  HostileServer server_;  // last: its connections' threads use the members above, and stop first
};

}  // namespace fcb::testing
