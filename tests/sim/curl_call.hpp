#pragma once
// REST requests to the simulator as an outside client sends them, through libcurl: status, body,
// headers, the HTTP version spoken and how long it took. One at a time on an easy handle, or many at
// once on a multi handle that multiplexes them over HTTP/2.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sim/simulator.hpp"

namespace sim_test {

struct CurlRequest {
  std::string method = "GET";
  std::string path;
  std::string body;  // sent, as JSON, unless the method is GET or DELETE
  std::optional<std::string> auth = "Bot tok";
  bool expect_continue = false;
  long timeout_ms = 5000;
  long http_version = CURL_HTTP_VERSION_NONE;  // libcurl's default: HTTP/2 when TLS offers it
  std::string ca_file;                        // to trust, for a TLS simulator
};

struct CurlReply {
  CURLcode result = CURLE_OK;
  long status = 0;
  long http_version = 0;  // CURL_HTTP_VERSION_* spoken
  std::string body;
  sim::Headers headers;
  sim::Clock::duration took{};
  std::optional<std::string> header(std::string_view n) const { return sim::FindHeader(headers, n); }
  int code() const {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
  }
};

// A request set up on an easy handle (its own when `c` is null); Finish() reads the answer once the
// transfer is done.
class CurlTransfer {
 public:
  CurlTransfer(CURL* c, const sim::Simulator& s, const CurlRequest& q) : own_(c ? nullptr : curl_easy_init()) {
    c_ = own_ ? own_ : c;
    url_ = s.rest_base() + q.path;
    body_ = q.body;
    curl_easy_setopt(c_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c_, CURLOPT_TIMEOUT_MS, q.timeout_ms);
    curl_easy_setopt(c_, CURLOPT_HTTP_VERSION, q.http_version);
    if (!q.ca_file.empty()) curl_easy_setopt(c_, CURLOPT_CAINFO, q.ca_file.c_str());
    if (q.auth) h_ = curl_slist_append(h_, ("Authorization: " + *q.auth).c_str());
    h_ = curl_slist_append(h_, "User-Agent: DiscordBot (test, 1)");
    if (q.expect_continue) {
      h_ = curl_slist_append(h_, "Expect: 100-continue");
      // Far beyond curl's one second, so that a missing "100 Continue" shows.
      curl_easy_setopt(c_, CURLOPT_EXPECT_100_TIMEOUT_MS, 10000L);
    }
    if (q.method != "GET" && q.method != "DELETE") {
      h_ = curl_slist_append(h_, "Content-Type: application/json");
      curl_easy_setopt(c_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(c_, CURLOPT_POSTFIELDS, body_.c_str());
    } else {
      curl_easy_setopt(c_, CURLOPT_HTTPGET, 1L);  // drops a body a kept handle had
    }
    curl_easy_setopt(c_, CURLOPT_CUSTOMREQUEST, q.method.c_str());
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, h_);
    curl_easy_setopt(c_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, n);
      return n;
    });
    curl_easy_setopt(c_, CURLOPT_WRITEDATA, &r_.body);
    curl_easy_setopt(c_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t, size_t n, void* u) {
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
    curl_easy_setopt(c_, CURLOPT_HEADERDATA, &r_.headers);
  }
  ~CurlTransfer() {
    curl_easy_setopt(c_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(h_);
    if (own_) curl_easy_cleanup(own_);
  }
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  CURL* handle() const { return c_; }

  CurlReply Finish(CURLcode result) {
    r_.result = result;
    curl_easy_getinfo(c_, CURLINFO_RESPONSE_CODE, &r_.status);
    curl_easy_getinfo(c_, CURLINFO_HTTP_VERSION, &r_.http_version);
    curl_off_t us = 0;
    curl_easy_getinfo(c_, CURLINFO_TOTAL_TIME_T, &us);
    r_.took = std::chrono::microseconds(us);
    return std::move(r_);
  }

 private:
  CURL* own_;
  CURL* c_;
  std::string url_, body_;
  curl_slist* h_ = nullptr;
  CurlReply r_;
};

// On `c`, which keeps its connection for the next request, or on a handle of its own when null.
inline CurlReply CurlCall(CURL* c, const sim::Simulator& s, const CurlRequest& q) {
  CurlTransfer t(c, s, q);
  auto t0 = sim::Clock::now();
  CURLcode rc = curl_easy_perform(t.handle());
  auto took = sim::Clock::now() - t0;
  CurlReply r = t.Finish(rc);
  r.took = took;
  return r;
}

// Requests sent together; they wait for one connection and share it when it speaks HTTP/2. The
// handle's connections are kept from one Run to the next.
class CurlMulti {
 public:
  CurlMulti() {
    curl_multi_setopt(m_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  }
  ~CurlMulti() { curl_multi_cleanup(m_); }
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Returns when every transfer is done; each ends by its own timeout_ms at the latest.
  std::vector<CurlReply> Run(const sim::Simulator& s, const std::vector<CurlRequest>& qs) {
    std::vector<std::unique_ptr<CurlTransfer>> ts;
    std::vector<std::optional<CurlReply>> out(qs.size());
    for (std::size_t i = 0; i < qs.size(); ++i) {
      ts.push_back(std::make_unique<CurlTransfer>(nullptr, s, qs[i]));
      curl_easy_setopt(ts.back()->handle(), CURLOPT_PIPEWAIT, 1L);
      curl_easy_setopt(ts.back()->handle(), CURLOPT_PRIVATE, reinterpret_cast<void*>(i));
      curl_multi_add_handle(m_, ts.back()->handle());
    }
    int running = 1;
    while (running > 0) {
      if (curl_multi_perform(m_, &running) != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* p = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
        auto i = reinterpret_cast<std::size_t>(p);
        out[i] = ts[i]->Finish(msg->data.result);
        curl_multi_remove_handle(m_, msg->easy_handle);
      }
      if (running > 0) curl_multi_poll(m_, nullptr, 0, 100, nullptr);
    }
    std::vector<CurlReply> replies;
    for (std::size_t i = 0; i < qs.size(); ++i) {
      if (!out[i]) {
        curl_multi_remove_handle(m_, ts[i]->handle());
        out[i] = CurlReply{.result = CURLE_GOT_NOTHING};
      }
      replies.push_back(std::move(*out[i]));
    }
    return replies;
  }

 private:
  CURLM* m_ = curl_multi_init();
};

}  // namespace sim_test
