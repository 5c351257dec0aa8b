#include "discord/gateway/url.hpp"

#include "http/url.hpp"

namespace fcb::discord::gateway {

Result<GatewayAddress> ParseGatewayUrl(std::string_view url, Compression compression) {
  auto parsed = http::ParseUrl(url, http::Schemes::kWebSocket);
  if (!parsed)
    return std::unexpected(ApiError::Other("invalid gateway URL: not a ws(s):// address with a host, a port and a path"));
  if (!parsed->tls) return std::unexpected(ApiError::Other("invalid gateway URL: not a wss:// address"));
  GatewayAddress a;
  a.host = parsed->host;
  a.port = std::to_string(parsed->port);
  a.host_header = parsed->Authority();
  // Whatever query Discord's URL carried, the connection asks for exactly this.
  a.target = parsed->target.substr(0, parsed->target.find('?')) + "?v=9&encoding=json&compress=" +
             (compression == Compression::kZstdStream ? "zstd-stream" : "zlib-stream");
  // Without a '?', find gives npos and substr keeps the whole target, so "/" becomes
  // "/?v=9&encoding=json&compress=...".
  return a;
}

}  // namespace fcb::discord::gateway
