/*
 * Writes a request out for HTTP/1.1 or HTTP/2, unpacks compressed bodies and builds the request
 * that follows a redirect. The encoders check nothing themselves, so a request must have passed
 * Refusal first. Both drop a caller's length and take it from the body, which is why
 * FollowRedirect can empty a body and leave the headers alone. No state is kept between calls.
 */
#include "http/wire.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace fcb::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool OwnsHeader(const Request& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(), [&](const Header& h) { return EqualsIgnoreCase(h.name, name); });
}

}  // namespace

std::optional<std::string> Refusal(const Request& r) {
  if (!IsToken(r.method)) return "invalid method";
  // A line break left in a value would end that header in EncodeH1 and begin another. The name is
  // quoted only when it is a token, so a malformed one stays out of the error text.
  for (const Header& h : r.headers)
    if (!IsToken(h.name) || HasControl(h.value, /*allow_tab=*/true)) return "header " + (IsToken(h.name) ? h.name : std::string("name")) + " refused: invalid characters";
  return std::nullopt;
}

std::string EncodeH1(const Request& r, const Url& url, const ClientOptions& o) {
  std::string w;
  w.reserve(160 + r.body.size() + r.headers.size() * 48);
  w.append(r.method).append(" ").append(url.target).append(" HTTP/1.1\r\nHost: ").append(url.Authority()).append("\r\n");
  if (!o.user_agent.empty() && !OwnsHeader(r, "User-Agent")) w.append("User-Agent: ").append(o.user_agent).append("\r\n");
  if (o.accept_gzip) w.append("Accept-Encoding: gzip\r\n");
  for (const Header& h : r.headers) {
    // The length is the body's own, never a caller's claim: a wrong one desynchronises the connection.
    if (EqualsIgnoreCase(h.name, "Content-Length") || EqualsIgnoreCase(h.name, "Transfer-Encoding")) continue;
    w.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  if (SendsBody(r)) w.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
  w.append("\r\n").append(r.body);
  return w;
}

H2Request EncodeH2(const Request& r, const Url& url, const ClientOptions& o) {
  H2Request m{r.method, url.Authority(), url.target, {}, r.body};
  m.headers.reserve(r.headers.size() + 3);
  bool own_agent = false;
  for (const Header& h : r.headers) {
    std::string name = h.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Compared after lower-casing, so "Host" is caught too. The host already travels in authority,
    // the length is added again below, and the others concern a single HTTP/1.1 connection.
    if (name == "host" || name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
        name == "transfer-encoding" || name == "upgrade" || name == "te" || name == "content-length")
      continue;
    own_agent = own_agent || name == "user-agent";
    // HTTP/1.1 servers drop the whitespace around a value; HTTP/2 ones refuse the stream for it
    // (RFC 9113, 8.2.1), as for "Bot " with an empty token. Sent as HTTP/1.1 would mean it.
    std::string_view value = h.value;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    m.headers.push_back({std::move(name), std::string(value)});
  }
  if (!o.user_agent.empty() && !own_agent) m.headers.push_back({"user-agent", o.user_agent});
  if (o.accept_gzip) m.headers.push_back({"accept-encoding", "gzip"});
  if (SendsBody(r)) m.headers.push_back({"content-length", std::to_string(r.body.size())});
  return m;
}

// Appends to out, and max_bytes counts what out already holds. After a failure the chunks decoded
// so far stay there, so the result must be looked at before out is used.
Gunzipped Gunzip(std::string_view in, std::size_t max_bytes, std::string& out) {
  z_stream z{};
  // 15 is the largest window; adding 32 makes zlib tell a gzip header from a zlib one by itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return Gunzipped::kBroken;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char chunk[16384];
  int rc = Z_OK;
  Gunzipped outcome = Gunzipped::kOk;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    // Input that runs out early lands here as Z_BUF_ERROR once inflate can make no progress; empty
    // input does so on the first turn.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      outcome = Gunzipped::kBroken;
      break;
    }
    std::size_t n = sizeof chunk - z.avail_out;
    // Checked before the append, so no chunk takes out past the limit. With a limit of 20000 and
    // an empty out, a first chunk of 16384 fits; a second full one would make 32768 and is dropped
    // whole.
    if (out.size() + n > max_bytes) {
      outcome = Gunzipped::kTooLarge;
      break;
    }
    out.append(chunk, n);
    if (rc == Z_OK && n == 0 && z.avail_in == 0) {  // the stream ends before its end
      outcome = Gunzipped::kBroken;
      break;
    }
  }
  inflateEnd(&z);
  return outcome;
}

bool IsIdempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS" || m == "TRACE";
}

std::optional<std::expected<Redirect, std::string>> FollowRedirect(const Request& request, const Url& url, long status,
                                                                   std::string_view location) {
  if (location.empty() || !(status == 301 || status == 302 || status == 303 || status == 307 || status == 308))
    return std::nullopt;
  auto next = ResolveLocation(url, location);
  if (!next) return std::unexpected(std::string("redirect to an unsupported URL"));
  Redirect r{std::move(*next), request};
  // As browsers do: a 303 asks for a GET, and a POST answered by 301 or 302 becomes one.
  if ((status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST")) {
    // A PUT answered by 302 keeps its method and body, as does a POST answered by 307.
    r.request.method = "GET";
    r.request.body.clear();
  }
  // The origin includes scheme and port, so a move from https to http on the same host drops them
  // too.
  if (r.url.Origin() != url.Origin())  // credentials stay with the origin they were meant for
    std::erase_if(r.request.headers, [](const Header& h) {
      return EqualsIgnoreCase(h.name, "Authorization") || EqualsIgnoreCase(h.name, "Cookie");
    });
  return r;
}

}  // namespace fcb::http
