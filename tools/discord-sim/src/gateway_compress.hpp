#pragma once
// Transport compression of the gateway's outgoing messages, chosen by the URL's `compress=`; one
// compressor per connection, fed every text or binary message in order. Adding a transport is a
// class in gateway_compress.cpp and a line in MakeGatewayCompressor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sim::detail {

class GatewayCompressor {
 public:
  virtual ~GatewayCompressor() = default;
  // One gateway message in; out, the payload of the binary frame that carries it.
  virtual std::string Compress(std::string_view message) = 0;
  // Bytes compressed elsewhere in this transport (InflateBomb's) in; out, the frame's payload that
  // carries them, such that the messages after them still decode.
  virtual std::string Splice(std::string_view compressed) = 0;
};

// Whether the gateway offers `name` ("" is no compression).
bool KnownGatewayCompression(std::string_view name);
// nullptr for no compression and for names it does not offer.
std::unique_ptr<GatewayCompressor> MakeGatewayCompressor(std::string_view name);

// SendInflateBomb's SIM_LARGE dispatch of sequence `seq` in the transport `compression`: a few MiB
// that inflate to `inflated_bytes` and more, for a connection's Splice.
std::string InflateBomb(std::string_view compression, std::size_t inflated_bytes, std::int64_t seq);

}  // namespace sim::detail
