#pragma once
// zlib-stream transport compression: one inflate context per connection; a payload is complete when
// a WebSocket message ends with the Z_SYNC_FLUSH suffix 00 00 ff ff.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "discord/types/error.hpp"

namespace fcb::discord::gateway {

class Inflater {
 public:
  // Bytes readable after the end of every output document (what the JSON reader needs).
  static constexpr std::size_t kPadding = 64;
  // Larger payloads are refused; the connection's stream is then unusable.
  static constexpr std::size_t kMaxOutput = std::size_t{512} << 20;

  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Takes one WebSocket message. True when a whole payload is ready in data()/size(); false when the
  // message was only a part of one. An error means the stream is broken.
  Result<bool> Feed(std::span<const std::uint8_t> message);

  char* data() { return out_.get(); }
  std::size_t size() const { return out_size_; }
  std::size_t capacity() const { return out_cap_; }  // including the padding

 private:
  Result<void> Inflate(const std::uint8_t* in, std::size_t n);

  struct Stream;
  std::unique_ptr<Stream> z_;
  std::vector<std::uint8_t> pending_;
  std::unique_ptr<char[]> out_;
  std::size_t out_cap_ = 0;
  std::size_t out_size_ = 0;
};

}  // namespace fcb::discord::gateway
