// zlib-stream transport compression, then payload decoding, as on one gateway connection.
//
// First byte even: the rest is raw WebSocket messages, each a length byte and that many bytes (a
// broken or hostile stream), fed to a zlib-stream inflater and to a zstd-stream one. Odd: the rest is payloads separated by NUL bytes, compressed here into
// one stream with a sync flush after each and cut into up to three messages; every payload must come
// out whole, at its last message, byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "discord/gateway/payload.hpp"
#include "discord/gateway/inflate.hpp"

namespace {

namespace gw = fcb::discord::gateway;

void Require(bool ok) {
  if (!ok) std::abort();
}

void DecodeOut(gw::Inflater& inflater, gw::Decoder& decoder, gw::Frame& frame) {
  Require(inflater.capacity() >= inflater.size() + gw::Inflater::kPadding);
  std::string error;
  decoder.Decode(inflater.data(), inflater.size(), inflater.capacity(), frame, error);
}

bool EndsWithFlush(const std::vector<std::uint8_t>& m, std::size_t end) {
  return end >= 4 && m[end - 4] == 0 && m[end - 3] == 0 && m[end - 2] == 0xff && m[end - 1] == 0xff;
}

void Raw(const std::uint8_t* data, std::size_t size, gw::Compression compression) {
  gw::Inflater inflater(compression);
  gw::Decoder decoder;
  gw::Frame frame;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t len = std::min<std::size_t>(data[at], size - at - 1);
    auto fed = inflater.Feed(std::span<const std::uint8_t>(data + at + 1, len));
    at += 1 + len;
    if (!fed) return;  // the stream is unusable from here on
    if (*fed == gw::Inflater::Fed::kPayload) DecodeOut(inflater, decoder, frame);
    if (*fed != gw::Inflater::Fed::kPart) {
      inflater.GiveBack();
      decoder.GiveBack(frame);
    }
  }
}

void Compressed(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> payloads;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size && payloads.size() < 16; ++i) {
    if (i == size || data[i] == 0) {
      payloads.emplace_back(reinterpret_cast<const char*>(data) + start, i - start);
      start = i + 1;
    }
  }
  z_stream z{};
  Require(deflateInit(&z, static_cast<int>(size % 10)) == Z_OK);
  gw::Inflater inflater(gw::Compression::kZlibStream);
  gw::Decoder decoder;
  gw::Frame frame;
  std::uint32_t cut = 2166136261u;
  for (std::string_view p : payloads) {
    if (p.empty()) continue;  // a flush with nothing new is no payload (deflate refuses it)
    std::vector<std::uint8_t> message(deflateBound(&z, p.size()) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p.data()));
    z.avail_in = static_cast<uInt>(p.size());
    z.next_out = message.data();
    z.avail_out = static_cast<uInt>(message.size());
    Require(deflate(&z, Z_SYNC_FLUSH) == Z_OK && z.avail_in == 0);
    message.resize(message.size() - z.avail_out);
    Require(EndsWithFlush(message, message.size()));

    // Cut points from the payload's bytes; a part never ends in the flush suffix by accident.
    for (char c : p) cut = (cut ^ static_cast<std::uint8_t>(c)) * 16777619u;
    std::vector<std::size_t> ends;
    for (int k = 0; k < 2; ++k) {
      const std::size_t e = message.size() > 1 ? 1 + (cut >> (k * 11)) % (message.size() - 1) : 0;
      if (e > 0 && (ends.empty() || e > ends.back()) && !EndsWithFlush(message, e)) ends.push_back(e);
    }
    ends.push_back(message.size());
    std::size_t from = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      auto fed = inflater.Feed(std::span<const std::uint8_t>(message.data() + from, ends[i] - from));
      from = ends[i];
      Require(fed.has_value());  // a well-formed stream never breaks
      if (i + 1 < ends.size()) Require(*fed == gw::Inflater::Fed::kPart);
      else Require(*fed == (p.size() > gw::Inflater::kMaxOutput ? gw::Inflater::Fed::kSkipped : gw::Inflater::Fed::kPayload));
    }
    Require(inflater.size() == p.size() && std::memcmp(inflater.data(), p.data(), p.size()) == 0);
    DecodeOut(inflater, decoder, frame);
  }
  deflateEnd(&z);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    Raw(data + 1, size - 1, gw::Compression::kZlibStream);
    Raw(data + 1, size - 1, gw::Compression::kZstdStream);
  } else {
    Compressed(data + 1, size - 1);
  }
  return 0;
}
