#pragma once
// Transport compression: one decompression context per connection. zstd-stream: every WebSocket
// message is one whole payload, flushed but not ending the zstd frame. zlib-stream: a payload is
// complete when a WebSocket message ends with the Z_SYNC_FLUSH suffix 00 00 ff ff.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "discord/types/error.hpp"

namespace fcb::discord::gateway {

// What the connection asks for in its URL's `compress`. zstd-stream is the default: its decoder
// takes well under half of zlib's CPU for the same payloads, and inflating was the largest part of
// the ingest's CPU.
enum class Compression { kZstdStream, kZlibStream };

class Inflater {
 public:
  // Bytes readable after the end of every output document (what the JSON reader needs).
  static constexpr std::size_t kPadding = 64;
  // A payload that inflates to more is skipped. Discord's largest real GUILD_CREATEs are tens of MB;
  // at 64 MiB one payload's buffer and its parse stay well under half the unit's MemoryHigh (256M),
  // where a 200 MB payload of an unknown event would otherwise take the bot past MemoryMax.
  static constexpr std::size_t kMaxOutput = std::size_t{64} << 20;
  // A skipped payload is still inflated, into the same buffer, so that the stream stays in step and
  // the connection goes on (a resume would only have the payload replayed). Past this much, about
  // half a second of the loop's time, the stream is given up (deflate reaches 1000:1 and zstd far
  // more, so a 64 MiB message could otherwise hold minutes of inflating).
  static constexpr std::size_t kMaxSkipped = std::size_t{1} << 30;
  // Capacity kept from one payload to the next; after a larger one the buffers are given back, so
  // that one outsized GUILD_CREATE does not cost its size for the rest of the process's life.
  static constexpr std::size_t kKeep = std::size_t{1} << 20;

  enum class Fed {
    kPart,     // the message was only a part of a payload (zlib-stream only)
    kPayload,  // a whole payload is ready in data()/size()
    kSkipped,  // a whole payload was inflated past kMaxOutput and dropped (see skipped())
  };

  explicit Inflater(Compression compression = Compression::kZstdStream);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Takes one WebSocket message. An error means the stream cannot go on: broken, or given up in the
  // middle of a payload too large to inflate (gave_up()).
  Result<Fed> Feed(std::span<const std::uint8_t> message);
  // The last error was a payload given up for its size (kMaxSkipped inflated, or kMaxOutput still
  // compressed), not a broken stream: a resume would only have it replayed.
  bool gave_up() const { return gave_up_; }

  char* data() { return out_.get(); }
  std::size_t size() const { return out_size_; }
  std::size_t capacity() const { return out_cap_; }  // including the padding
  std::size_t skipped() const { return skipped_; }    // inflated size of the last skipped payload

  // Once the payload has been read: gives back buffers grown past kKeep. True when it gave any back.
  bool GiveBack();

 private:
  Result<Fed> Inflate(const std::uint8_t* in, std::size_t n);
  Result<Fed> Decompress(const std::uint8_t* in, std::size_t n);
  // Makes room for at least 4096 more bytes while under the limit; false when the buffer is at it.
  bool Grow();
  Result<Fed> Finish(std::size_t total, bool skipping);

  struct Stream;
  struct Zstd;
  std::unique_ptr<Stream> z_;
  std::unique_ptr<Zstd> zstd_;
  std::vector<std::uint8_t> pending_;
  std::unique_ptr<char[]> out_;
  std::size_t out_cap_ = 0;
  std::size_t out_size_ = 0;
  std::size_t skipped_ = 0;
  bool gave_up_ = false;
};

}  // namespace fcb::discord::gateway
