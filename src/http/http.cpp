#include "http/http.hpp"

#include "http/transfer.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <utility>

namespace fcb::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(c); });
}

// Header values may hold tabs but no other control character: CR or LF would start a new header.
bool IsSafeValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool IsSafeUrl(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f;
  });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<detail::Transfer*>(user);
  std::size_t n = size * count;
  if (t->response.body.size() + n > t->max_bytes) {
    t->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  t->response.body.append(data, n);
  return n;
}

// Called once per header line of every answer, including interim ones (100) and redirects: a status
// line starts a fresh set, so the last answer's headers are what remains.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<detail::Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    t->response.reason.clear();
    line = Trim(line);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) t->response.reason = std::string(Trim(line.substr(sp2 + 1)));
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->response.headers.push_back(
      {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  return n;
}

}  // namespace

std::string_view Response::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (EqualsIgnoreCase(it->name, name)) return it->value;
  return {};
}

namespace detail {

std::optional<Error> Prepare(CURL* h, const Request& request, const ClientOptions& options, Transfer& t) {
  const std::string& shown = request.error_url.empty() ? request.url : request.error_url;
  t.what = request.method + " " + shown;
  auto fail = [&](std::string why) { return Error{t.what + ": " + why, false, true}; };

  if (!IsToken(request.method)) return fail("invalid method");
  if (!IsSafeUrl(request.url)) return fail("URL with a control character or space");
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t.headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)t.headers.release();
    t.headers.reset(next);
    return true;
  };
  for (const Header& hd : request.headers) {
    // The value is never echoed: it may be a credential.
    if (!IsToken(hd.name) || !IsSafeValue(hd.value)) return fail("header " + hd.name + " refused: invalid characters");
    // "Name;" is curl's way to send a header with an empty value.
    if (!add_header(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value)) return fail("out of memory");
  }
  // Never wait for 100-continue: bodies are small and the wait only adds latency.
  if (!add_header("Expect:")) return fail("out of memory");

  t.max_bytes = options.max_response_bytes;
  t.errbuf[0] = '\0';
  t.url = request.url;
  t.method = request.method;
  t.body = request.body;
  long timeout_ms = static_cast<long>(request.timeout.value_or(options.timeout).count());

  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.max_redirects);
  }
  if (options.accept_gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  if (t.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (t.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (t.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    if (t.method == "POST" || !t.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body.data());
    }
  }
  return std::nullopt;
}

std::expected<Response, Error> Finish(CURL* h, CURLcode rc, Transfer& t, const ClientOptions& options) {
  // Error texts must not outlive the transfer's buffer inside a pooled handle.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    // No request bytes on the wire and no redirect taken: the server cannot have acted on it.
    long request_size = 0, redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    std::string why;
    if (t.too_large)
      why = "response body larger than " + std::to_string(options.max_response_bytes) + " bytes";
    else
      why = t.errbuf[0] != '\0' ? std::string(Trim(t.errbuf)) : curl_easy_strerror(rc);
    Error error{t.what + ": " + why, rc == CURLE_OPERATION_TIMEDOUT, request_size == 0 && redirects == 0};
    error.tls_refused = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
                        rc == CURLE_SSL_CERTPROBLEM || rc == CURLE_SSL_ISSUER_ERROR;
    return std::unexpected(std::move(error));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

}  // namespace detail

std::string PathSegment(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                 c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace fcb::http
