#pragma once
// A bare synchronous gateway client for testing the simulator itself (and for raw protocol tests):
// it does exactly what it is told, inflating zlib-stream messages when the URL asks for them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "sim/common.hpp"

namespace sim {

struct WsMessage {
  std::string text{};              // decoded (inflated) payload
  std::size_t wire_bytes = 0;    // bytes of the WebSocket message as received
  std::string wire{};            // those bytes
  bool ends_with_sync_flush = false;
};

class WsClient {
 public:
  // url: ws://host:port/?v=9&encoding=json[&compress=zlib-stream], or wss:// with ca_file trusted.
  static std::expected<std::unique_ptr<WsClient>, std::string> Connect(const std::string& url,
                                                                       const std::string& ca_file = {});
  ~WsClient();

  bool Send(const std::string& text);
  // The next message; nullopt on timeout or when the connection closed (see close_code()).
  std::optional<WsMessage> Receive(Ms timeout);
  // Receives until a message whose JSON "t" (or, for t == "", op) matches.
  std::optional<WsMessage> ReceiveUntil(const std::string& t, int op, Ms timeout);
  void Close(int code = 1000);
  void Abort();  // drops the TCP connection
  std::optional<int> close_code() const;  // the code the server closed with

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_{};
};

}  // namespace sim
