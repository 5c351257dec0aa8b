#pragma once
// Inside the HTTP client: the rules of the wire that need no socket. What a request may carry, how it
// is written for HTTP/1.1 and for an HTTP/2 stream, gzip, and redirects. Pure, so each is tested alone.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "http/url.hpp"

namespace fcb::http {

// An answer's header block, in bytes, at the most; over HTTP/1.1 the interim (1xx) answers before
// the final one count together.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Why a request is refused before anything is sent; nothing when it may go. Header values are never
// named: they may be credentials.
std::optional<std::string> Refusal(const Request& request);

// The request as HTTP/1.1 puts it on the wire, in one buffer so that it leaves in one write.
std::string EncodeH1(const Request& request, const Url& url, const ClientOptions& options);

// One request as an HTTP/2 stream carries it: header names in lower case, none of HTTP/1.1's
// connection-specific ones, Host as :authority.
struct H2Request {
  std::string method, authority, path;
  std::vector<Header> headers;
  std::string body;
};
H2Request EncodeH2(const Request& request, const Url& url, const ClientOptions& options);

enum class Gunzipped { kOk, kBroken, kTooLarge };
Gunzipped Gunzip(std::string_view in, std::size_t max_bytes, std::string& out);

// Safe by RFC 9110's definition: sending it twice has the effect of sending it once.
bool IsIdempotent(std::string_view method);

// Where a redirect answer leads and what is sent there; nothing when `status` is no redirect or it
// has no Location. An error text when it leads nowhere the client may go.
struct Redirect {
  Url url;
  Request request;
};
std::optional<std::expected<Redirect, std::string>> FollowRedirect(const Request& request, const Url& url, long status,
                                                                   std::string_view location);

}  // namespace fcb::http
