#pragma once
// One transfer's set-up on a curl handle and the reading of its outcome: input checks, options, and
// errors that say whether the request may have reached the server.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "http/http.hpp"

namespace fcb::http::detail {

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Owns everything curl reads or writes during the transfer, so it must outlive it.
struct Transfer {
  Response response;
  std::size_t max_bytes = 0;
  bool too_large = false;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::string what;  // "METHOD shown-url", for error texts
  std::string url, method, body;
};

// Checks the request and sets it up on the handle; an error (never sent) when it is refused.
std::optional<Error> Prepare(CURL* h, const Request& request, const ClientOptions& options, Transfer& t);
// The answer, or the error with whether the request may have reached the server.
std::expected<Response, Error> Finish(CURL* h, CURLcode rc, Transfer& t, const ClientOptions& options);

}  // namespace fcb::http::detail
