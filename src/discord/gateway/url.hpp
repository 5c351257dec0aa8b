#pragma once
// Gateway addresses: Discord hands out ws(s) URLs; the client always rebuilds the query itself.

#include <string>
#include <string_view>

#include "discord/gateway/inflate.hpp"
#include "discord/types/error.hpp"

namespace fcb::discord::gateway {

struct GatewayAddress {
  std::string host;    // a DNS name or an IP literal (without brackets)
  std::string port;    // decimal
  std::string target;  // path plus "?v=9&encoding=json&compress=zstd-stream" (or zlib-stream)
  std::string host_header;
};

// Refuses anything but wss:// with a plain host: the gateway is never spoken to without TLS.
Result<GatewayAddress> ParseGatewayUrl(std::string_view url, Compression compression = Compression::kZstdStream);

}  // namespace fcb::discord::gateway
