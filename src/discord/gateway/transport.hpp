#pragma once
// One WebSocket connection over TLS behind one interface, so that the shard's state machine is
// written once. Every completion runs on the strand the transport was made with. It dials as the
// REST client does (http::Dial): the same certificate checks, one deadline from the lookup on.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "discord/gateway/url.hpp"
#include "http/dial.hpp"

namespace fcb::discord::gateway {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using ErrorCode = boost::system::error_code;
using Endpoints = http::Endpoints;
// The addresses of the gateway's host, kept between connections as the REST client keeps its own.
using http::KeptAddresses;

class Transport {
 public:
  using Done = std::function<void(ErrorCode)>;
  using ReadDone = std::function<void(ErrorCode, std::size_t)>;
  virtual ~Transport() = default;

  // Resolves (unless `kept` has addresses), connects, runs TLS (chain and host name verified, the
  // name in the subjectAltName), then the WebSocket handshake, all within `timeout`.
  virtual void Connect(const GatewayAddress& address, std::chrono::milliseconds timeout, Endpoints kept,
                       Done done) = 0;
  virtual void Read(boost::beast::flat_buffer& buffer, ReadDone done) = 0;
  // `text` must stay alive until `done` runs. One write or close at a time.
  virtual void Write(const std::string& text, Done done) = 0;
  virtual void Close(int code, Done done) = 0;
  // Drops the socket at once; pending operations finish with an error.
  virtual void Abort() = 0;
  // The close code the peer sent, 0 when none.
  virtual int PeerCloseCode() const = 0;
  // What made Connect fail, in words: a refused certificate with OpenSSL's reason, a step that ran
  // out of time, or `ec`'s text.
  virtual std::string ConnectFailure(ErrorCode ec) = 0;
  // After Connect succeeded: the addresses it used, to keep.
  virtual const Endpoints& Addresses() const = 0;
};

std::shared_ptr<Transport> MakeTransport(const Strand& strand, boost::asio::ssl::context& tls,
                                         std::size_t max_message);

}  // namespace fcb::discord::gateway
