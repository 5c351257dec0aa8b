// The gateway's transport compressors.

#include "gateway_compress.hpp"

#include <zlib.h>
#include <zstd.h>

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

  // A full flush first: what this stream sends after the spliced bytes refers to nothing before
  // them, since the peer's window holds the spliced output and this one's does not.
  std::string Splice(std::string_view compressed) override {
    std::string out = Flush(Z_FULL_FLUSH);
    out += compressed;
    return out;
  }

 private:
  std::string Flush(int how) {
    char buf[64];
    z_.next_in = nullptr;
    z_.avail_in = 0;
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    deflate(&z_, how);
    return std::string(buf, sizeof buf - z_.avail_out);
  }

  z_stream z_{};
};

// One zstd stream per connection, as Discord's zstd-stream transport: every message is flushed but
// does not end the frame, so the next one goes on in the same window.
class ZstdStream final : public GatewayCompressor {
 public:
  ZstdStream() { ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, 1); }
  ~ZstdStream() override { ZSTD_freeCCtx(c_); }
  ZstdStream(const ZstdStream&) = delete;
  ZstdStream& operator=(const ZstdStream&) = delete;

  std::string Compress(std::string_view in) override { return Step(in, ZSTD_e_flush); }
  // The frame under way ends, a whole frame of its own follows, and the next message starts a new one.
  std::string Splice(std::string_view compressed) override {
    std::string out = Step({}, ZSTD_e_end);
    out += compressed;
    return out;
  }

 private:
  std::string Step(std::string_view in, ZSTD_EndDirective how) {
    std::string out(ZSTD_compressBound(in.size()) + 64, '\0');
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    for (;;) {
      const std::size_t left = ZSTD_compressStream2(c_, &output, &input, how);
      if (ZSTD_isError(left) || left == 0) break;
      if (output.pos == output.size) {
        out.resize(out.size() * 2);
        output.dst = out.data();
        output.size = out.size();
      }
    }
    out.resize(output.pos);
    return out;
  }

  ZSTD_CCtx* c_ = ZSTD_createCCtx();
};

// A whole zstd frame of its own, for a ZstdStream's Splice.
std::string ZstdBomb(std::size_t inflated_bytes, std::int64_t seq) {
  ZSTD_CCtx* z = ZSTD_createCCtx();
  std::string out;
  auto feed = [&](std::string_view in, ZSTD_EndDirective how) {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    char buf[1 << 16];
    for (;;) {
      ZSTD_outBuffer output{buf, sizeof buf, 0};
      const std::size_t left = ZSTD_compressStream2(z, &output, &input, how);
      out.append(buf, output.pos);
      if (ZSTD_isError(left) || (input.pos == input.size && (how == ZSTD_e_continue || left == 0))) break;
    }
  };
  feed("{\"op\":0,\"t\":\"SIM_LARGE\",\"s\":" + std::to_string(seq) + ",\"d\":{\"_pad\":\"", ZSTD_e_continue);
  const std::string chunk(1 << 20, 'x');
  for (std::size_t n = 0; n < inflated_bytes; n += chunk.size())
    feed(std::string_view(chunk).substr(0, std::min(chunk.size(), inflated_bytes - n)), ZSTD_e_continue);
  feed("\"}}", ZSTD_e_end);
  ZSTD_freeCCtx(z);
  return out;
}

// Raw deflate from a fresh compressor: its back-references stay inside it, so it inflates in any
// zlib stream after a flush, which every message of the stream ends with.
std::string ZlibBomb(std::size_t inflated_bytes, std::int64_t seq) {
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

}  // namespace

bool KnownGatewayCompression(std::string_view name) {
  return name.empty() || name == "zlib-stream" || name == "zstd-stream";
}

std::unique_ptr<GatewayCompressor> MakeGatewayCompressor(std::string_view name) {
  if (name == "zlib-stream") return std::make_unique<ZlibStream>();
  if (name == "zstd-stream") return std::make_unique<ZstdStream>();
  return nullptr;
}

std::string InflateBomb(std::string_view compression, std::size_t inflated_bytes, std::int64_t seq) {
  return compression == "zstd-stream" ? ZstdBomb(inflated_bytes, seq) : ZlibBomb(inflated_bytes, seq);
}

}  // namespace sim::detail
