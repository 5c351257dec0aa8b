// URLs and redirect Locations: a server's Location header is outside input that chooses where the
// next request goes. Whatever is accepted must be a URL the client can send without surprise.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/url.hpp"

namespace {

void Check(const fcb::http::Url& u) {
  if (u.host.empty() || u.port == 0 || u.target.empty() || u.target[0] != '/') std::abort();
  for (char c : u.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '#') std::abort();
  // What goes on the wire reads back as the same place.
  auto again = fcb::http::ParseUrl(u.Text());
  if (!again || again->Text() != u.Text() || again->Authority() != u.Authority()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = fcb::http::ParseUrl(text)) Check(*u);
  static const fcb::http::Url base = *fcb::http::ParseUrl("http://127.0.0.1:8383/api/v1/users?x=1");
  if (auto u = fcb::http::ResolveLocation(base, text)) Check(*u);
  return 0;
}
