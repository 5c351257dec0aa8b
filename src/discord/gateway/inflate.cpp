#include "discord/gateway/inflate.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace fcb::discord::gateway {

namespace {
// One step past the limit, so that a full buffer always means a payload over it.
constexpr std::size_t kMaxBuffer = Inflater::kMaxOutput + 4096;
}  // namespace

// A zlib-stream never ends, so its Adler-32 trailer is never checked; computing the checksum anyway
// was the largest single cost of ingest. The stream is inflated raw after its RFC 1950 header,
// which is checked by hand.
struct Inflater::Stream {
  z_stream z{};
  bool ok = false;
  bool header_seen = false;
  Stream() { ok = inflateInit2(&z, -MAX_WBITS) == Z_OK; }
  ~Stream() {
    if (ok) inflateEnd(&z);
  }
};

// The window a frame may ask for stays at the library's default bound (128 MiB), which refuses the
// larger windows of its long-distance mode; the frame is never finished, so its checksum (if it
// carries one) is never reached either.
struct Inflater::Zstd {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ~Zstd() { ZSTD_freeDCtx(d); }
};

Inflater::Inflater(Compression compression) {
  if (compression == Compression::kZstdStream) zstd_ = std::make_unique<Zstd>();
  else z_ = std::make_unique<Stream>();
}
Inflater::~Inflater() = default;

namespace {
bool EndsWithFlush(std::span<const std::uint8_t> m) {
  return m.size() >= 4 && m[m.size() - 4] == 0 && m[m.size() - 3] == 0 && m[m.size() - 2] == 0xff &&
         m[m.size() - 1] == 0xff;
}
}  // namespace

Result<Inflater::Fed> Inflater::Feed(std::span<const std::uint8_t> message) {
  // zstd-stream: a message is always a whole payload, bounded by the WebSocket message limit.
  if (zstd_) return Decompress(message.data(), message.size());
  if (pending_.empty() && EndsWithFlush(message)) {
    // The usual case: one message, one payload; inflate straight from the read buffer.
    return Inflate(message.data(), message.size());
  }
  pending_.insert(pending_.end(), message.begin(), message.end());
  if (pending_.size() > kMaxOutput) {
    gave_up_ = true;
    return std::unexpected(ApiError::Other("gave up a payload of over " + std::to_string(kMaxOutput >> 20) +
                                        " MiB compressed"));
  }
  if (!EndsWithFlush(pending_)) return Fed::kPart;
  auto r = Inflate(pending_.data(), pending_.size());
  pending_.clear();
  return r;
}

bool Inflater::GiveBack() {
  bool gave = false;
  if (out_cap_ > kKeep + kPadding) {
    out_.reset();
    out_cap_ = out_size_ = 0;
    gave = true;
  }
  if (pending_.capacity() > kKeep) {
    std::vector<std::uint8_t>().swap(pending_);
    gave = true;
  }
  return gave;
}

bool Inflater::Grow() {
  if (out_cap_ == 0) {
    out_cap_ = (std::size_t{64} << 10) + kPadding;
    out_.reset(new char[out_cap_]);
  }
  std::size_t room = out_cap_ - kPadding - out_size_;
  if (room >= 4096) return true;
  if (out_cap_ - kPadding >= kMaxBuffer) return room > 0;
  std::size_t cap = std::min((out_cap_ - kPadding) * 2, kMaxBuffer);
  std::unique_ptr<char[]> bigger(new char[cap + kPadding]);
  std::memcpy(bigger.get(), out_.get(), out_size_);
  out_ = std::move(bigger);
  out_cap_ = cap + kPadding;
  return true;
}

Result<Inflater::Fed> Inflater::Finish(std::size_t total, bool skipping) {
  if (skipping || total > kMaxOutput) {
    skipped_ = total;
    out_size_ = 0;
    std::memset(out_.get(), 0, kPadding);
    return Fed::kSkipped;
  }
  std::memset(out_.get() + out_size_, 0, kPadding);
  return Fed::kPayload;
}

namespace {
ApiError GaveUpInflated() {
  return ApiError::Other("gave up a payload of over " + std::to_string(Inflater::kMaxSkipped >> 20) + " MiB inflated");
}
}  // namespace

Result<Inflater::Fed> Inflater::Inflate(const std::uint8_t* in, std::size_t n) {
  if (!z_->ok) return std::unexpected(ApiError::Other("zlib initialisation failed"));
  if (!z_->header_seen) {
    // Deflate (method 8), window at most 32 KiB, no preset dictionary, check bits valid.
    bool valid = n >= 2 && (in[0] & 0x0f) == 8 && (in[0] >> 4) <= 7 && (in[1] & 0x20) == 0 &&
                 ((in[0] << 8) | in[1]) % 31 == 0;
    if (!valid) return std::unexpected(ApiError::Other("zlib stream broken"));
    in += 2;
    n -= 2;
    z_->header_seen = true;
  }
  z_stream& z = z_->z;
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(n);
  out_size_ = 0;
  std::size_t total = 0;  // inflated, the part overwritten while skipping included
  bool skipping = false;
  for (;;) {
    if (!Grow()) {
      skipping = true;
      out_size_ = 0;
    }
    std::size_t room = out_cap_ - kPadding - out_size_;
    z.next_out = reinterpret_cast<Bytef*>(out_.get() + out_size_);
    z.avail_out = static_cast<uInt>(room);
    int rc = inflate(&z, Z_SYNC_FLUSH);
    out_size_ += room - z.avail_out;
    total += room - z.avail_out;
    if (total > kMaxSkipped) {
      gave_up_ = true;
      return std::unexpected(GaveUpInflated());
    }
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(ApiError::Other("zlib stream broken"));
    if (z.avail_in == 0 && z.avail_out != 0) break;
    if (rc == Z_BUF_ERROR && z.avail_out != 0) break;
  }
  return Finish(total, skipping);
}

// The message does not end the frame, so ZSTD_decompressStream rarely returns 0: the payload is
// whole once the input is used up and the decoder left room in the output (nothing held back).
// A message may also end one frame and start the next; the context moves on by itself.
Result<Inflater::Fed> Inflater::Decompress(const std::uint8_t* in, std::size_t n) {
  if (!zstd_->d) return std::unexpected(ApiError::Other("zstd initialisation failed"));
  ZSTD_inBuffer input{in, n, 0};
  out_size_ = 0;
  std::size_t total = 0;
  bool skipping = false;
  for (;;) {
    if (!Grow()) {
      skipping = true;
      out_size_ = 0;
    }
    std::size_t room = out_cap_ - kPadding - out_size_;
    ZSTD_outBuffer output{out_.get() + out_size_, room, 0};
    std::size_t rc = ZSTD_decompressStream(zstd_->d, &output, &input);
    if (ZSTD_isError(rc))
      return std::unexpected(ApiError::Other(std::string("zstd stream broken: ") + ZSTD_getErrorName(rc)));
    out_size_ += output.pos;
    total += output.pos;
    if (total > kMaxSkipped) {
      gave_up_ = true;
      return std::unexpected(GaveUpInflated());
    }
    if (input.pos == input.size && output.pos < output.size) break;
  }
  return Finish(total, skipping);
}

}  // namespace fcb::discord::gateway
