#include "discord/gateway/inflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace fcb::discord::gateway {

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

Inflater::Inflater() : z_(std::make_unique<Stream>()) {}
Inflater::~Inflater() = default;

namespace {
bool EndsWithFlush(std::span<const std::uint8_t> m) {
  return m.size() >= 4 && m[m.size() - 4] == 0 && m[m.size() - 3] == 0 && m[m.size() - 2] == 0xff &&
         m[m.size() - 1] == 0xff;
}
}  // namespace

Result<Inflater::Fed> Inflater::Feed(std::span<const std::uint8_t> message) {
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

Result<Inflater::Fed> Inflater::Inflate(const std::uint8_t* in, std::size_t n) {
  if (!z_->ok) return std::unexpected(ApiError::Other("zlib initialisation failed"));
  // One step past the limit, so that a full buffer always means a payload over it.
  constexpr std::size_t kMaxBuffer = kMaxOutput + 4096;
  if (out_cap_ == 0) {
    out_cap_ = (std::size_t{64} << 10) + kPadding;
    out_.reset(new char[out_cap_]);
  }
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
    std::size_t room = out_cap_ - kPadding - out_size_;
    if (room < 4096 && out_cap_ - kPadding < kMaxBuffer) {
      std::size_t cap = std::min((out_cap_ - kPadding) * 2, kMaxBuffer);
      std::unique_ptr<char[]> bigger(new char[cap + kPadding]);
      std::memcpy(bigger.get(), out_.get(), out_size_);
      out_ = std::move(bigger);
      out_cap_ = cap + kPadding;
      room = cap - out_size_;
    }
    if (room == 0) {
      skipping = true;
      out_size_ = 0;
      room = out_cap_ - kPadding;
    }
    z.next_out = reinterpret_cast<Bytef*>(out_.get() + out_size_);
    z.avail_out = static_cast<uInt>(room);
    int rc = inflate(&z, Z_SYNC_FLUSH);
    out_size_ += room - z.avail_out;
    total += room - z.avail_out;
    if (total > kMaxSkipped) {
      gave_up_ = true;
      return std::unexpected(ApiError::Other("gave up a payload of over " + std::to_string(kMaxSkipped >> 20) +
                                          " MiB inflated"));
    }
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(ApiError::Other("zlib stream broken"));
    if (z.avail_in == 0 && z.avail_out != 0) break;
    if (rc == Z_BUF_ERROR && z.avail_out != 0) break;
  }
  if (skipping || total > kMaxOutput) {
    skipped_ = total;
    out_size_ = 0;
    std::memset(out_.get(), 0, kPadding);
    return Fed::kSkipped;
  }
  std::memset(out_.get() + out_size_, 0, kPadding);
  return Fed::kPayload;
}

}  // namespace fcb::discord::gateway
