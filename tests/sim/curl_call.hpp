#pragma once
// One REST request to the simulator as an outside client sends it, through libcurl: status, body,
// headers and how long it took.

#include <curl/curl.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sim/simulator.hpp"

namespace sim_test {

struct CurlRequest {
  std::string method = "GET";
  std::string path;
  std::string body;  // sent, as JSON, unless the method is GET or DELETE
  std::optional<std::string> auth = "Bot tok";
  bool expect_continue = false;
  long timeout_ms = 5000;
};

struct CurlReply {
  long status = 0;
  std::string body;
  sim::Headers headers;
  sim::Clock::duration took{};
  std::optional<std::string> header(std::string_view n) const { return sim::FindHeader(headers, n); }
  int code() const {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
  }
};

// On `c`, which keeps its connection for the next request, or on a handle of its own when null.
inline CurlReply CurlCall(CURL* c, const sim::Simulator& s, const CurlRequest& q) {
  CurlReply r;
  CURL* own = c ? nullptr : curl_easy_init();
  if (own) c = own;
  std::string url = s.rest_base() + q.path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, q.timeout_ms);
  curl_slist* h = nullptr;
  if (q.auth) h = curl_slist_append(h, ("Authorization: " + *q.auth).c_str());
  h = curl_slist_append(h, "User-Agent: DiscordBot (test, 1)");
  if (q.expect_continue) h = curl_slist_append(h, "Expect: 100-continue");
  if (q.method != "GET" && q.method != "DELETE") {
    h = curl_slist_append(h, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, q.body.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);  // drops a body a kept handle had
  }
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, q.method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, n);
    return n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t, size_t n, void* u) {
    std::string line(p, n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      auto v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
      static_cast<sim::Headers*>(u)->emplace_back(line.substr(0, colon), v);
    }
    return n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  auto t0 = sim::Clock::now();
  curl_easy_perform(c);
  r.took = sim::Clock::now() - t0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(h);
  if (own) curl_easy_cleanup(own);
  return r;
}

}  // namespace sim_test
