// The gateway's transport compressors.

#include "gateway_compress.hpp"

#include <zlib.h>

#include <algorithm>

namespace sim::detail {
namespace {

// One zlib-wrapped deflate stream per connection; every message ends with a sync flush
// (00 00 ff ff), as Discord's zlib-stream transport does.
class ZlibStream final : public GatewayCompressor {
 public:
  ZlibStream() { deflateInit(&z_, Z_BEST_SPEED); }
  ~ZlibStream() override { deflateEnd(&z_); }
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;

  std::string Compress(std::string_view in) override {
    std::string out(deflateBound(&z_, static_cast<uLong>(in.size())) + 64, '\0');
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    std::size_t have = 0;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      z_.avail_out = static_cast<uInt>(out.size() - have);
      deflate(&z_, Z_SYNC_FLUSH);
      have = out.size() - z_.avail_out;
      if (z_.avail_out != 0) break;
      out.resize(out.size() * 2);
    }
    out.resize(have);
    return out;
  }

 private:
  z_stream z_{};
};

}  // namespace

bool KnownGatewayCompression(std::string_view name) { return name.empty() || name == "zlib-stream"; }

std::unique_ptr<GatewayCompressor> MakeGatewayCompressor(std::string_view name) {
  if (name == "zlib-stream") return std::make_unique<ZlibStream>();
  return nullptr;
}

// Raw deflate from a fresh compressor: its back-references stay inside it, so it inflates in any
// zlib stream after a sync flush, which every message of the stream ends with.
std::string InflateBomb(std::size_t inflated_bytes, std::int64_t seq) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  auto feed = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[1 << 16];
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed("{\"op\":0,\"t\":\"SIM_LARGE\",\"s\":" + std::to_string(seq) + ",\"d\":{\"_pad\":\"", Z_NO_FLUSH);
  const std::string chunk(1 << 20, 'x');
  for (std::size_t n = 0; n < inflated_bytes; n += chunk.size())
    feed(std::string_view(chunk).substr(0, std::min(chunk.size(), inflated_bytes - n)), Z_NO_FLUSH);
  feed("\"}}", Z_SYNC_FLUSH);
  deflateEnd(&z);
  return out;
}

}  // namespace sim::detail
