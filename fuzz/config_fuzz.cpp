// config.yaml decoding: any bytes give a Config or an error text, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = fcb::DecodeConfig(text);
  // An error is always something a person can read in the log.
  if (!decoded && decoded.error().empty()) std::abort();
  return 0;
}
