// config.yaml decoding: any bytes give a Config or an error text, never a crash or a hang, also at
// limits small enough for the fuzzer's inputs to reach.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

namespace {

// Every error is one or more lines a person can read in the log: none empty.
void CheckError(const std::string& error) {
  if (error.empty()) std::abort();
  if (error.front() == '\n' || error.back() == '\n' || error.find("\n\n") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = fcb::config::DecodeConfig(text);
  if (!decoded) CheckError(decoded.error());

  // The last byte picks limits the input may exceed; within them, the answer is the same as above.
  const std::uint8_t pick = size ? data[size - 1] : 0;
  const fcb::config::ConfigLimits small{.max_bytes = 16u + (pick & 0x0f) * 64u, .max_depth = 1u + (pick >> 4)};
  auto limited = fcb::config::DecodeConfig(text, small);
  if (!limited) {
    CheckError(limited.error());
  } else {
    if (size > small.max_bytes) std::abort();
    if (!decoded || decoded->DISCORD_TOKEN != limited->DISCORD_TOKEN || decoded->STEAM_KEY != limited->STEAM_KEY)
      std::abort();
  }
  return 0;
}
