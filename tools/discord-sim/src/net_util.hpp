#pragma once
// zlib and zstd helpers of the simulator's servers.

#include <zlib.h>
#include <zstd.h>

#include <string>
#include <string_view>

namespace sim::detail {

// One zlib-wrapped deflate stream per gateway connection; every message ends with a sync flush
// (00 00 ff ff), as Discord's zlib-stream transport does.
class Deflater {
 public:
  Deflater() { deflateInit(&z_, Z_BEST_SPEED); }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Later messages may refer back to earlier ones, so the receiver must inflate them all, in
  // order, with one stream.
  std::string Run(std::string_view in) {
    std::string out(deflateBound(&z_, static_cast<uLong>(in.size())) + 64, '\0');
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    std::size_t have = 0;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      z_.avail_out = static_cast<uInt>(out.size() - have);
      deflate(&z_, Z_SYNC_FLUSH);
      have = out.size() - z_.avail_out;
      // Space left over means the flush is complete. A full buffer may hide pending output, so it
      // is doubled and deflate called again.
      if (z_.avail_out != 0) break;
      out.resize(out.size() * 2);
    }
    out.resize(have);
    return out;
  }

 private:
  z_stream z_{};
};

// One zstd stream per gateway connection, as Discord's zstd-stream transport: every message is
// flushed but does not end the frame, so the next one goes on with the same window.
class ZstdStream {
 public:
  ZstdStream() { ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, 1); }
  ~ZstdStream() { ZSTD_freeCCtx(c_); }
  ZstdStream(const ZstdStream&) = delete;
  ZstdStream& operator=(const ZstdStream&) = delete;

  std::string Run(std::string_view in) { return Step(in, ZSTD_e_flush); }
  // Ends the frame, so that a whole frame of its own (SendInflateBomb's) may follow; the next
  // message starts a new frame.
  std::string EndFrame() { return Step({}, ZSTD_e_end); }

 private:
  std::string Step(std::string_view in, ZSTD_EndDirective how) {
    std::string out(ZSTD_compressBound(in.size()) + 64, '\0');
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    while (ZSTD_compressStream2(c_, &output, &input, how) != 0) {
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

inline std::string Gzip(std::string_view in) {
  z_stream z{};
  // 15 selects the 32 KiB window and adding 16 selects a gzip wrapper instead of zlib's.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace sim::detail
