// REST: what Discord does around every route (faults a test asked for, authorization, the global
// limit, buckets and their headers, the invalid-request ban, the body's JSON); the routes
// themselves are the table in rest_routes.cpp.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "rest.hpp"

namespace sim {

using nlohmann::json;
using detail::Err;
using detail::RestAnswer;
using Impl = Simulator::Impl;

namespace {


// What Discord's edge (Cloudflare) answers while an address is banned: not the API's rate-limit answer
// (no retry_after, no X-RateLimit-* headers), in one of the shapes seen in production.
RestAnswer EdgeBanAnswer(EdgeBan shape) {
  switch (shape) {
    case EdgeBan::kJson429:
      return {429,
              {{"Content-Type", "application/json"}},
              R"({"code": 0, "message": "You are being blocked from accessing our API temporarily due to exceeding )"
              R"(our rate limits frequently. Please read our docs at https://discord.com/developers/docs/topics/)"
              R"(rate-limits to prevent this moving forward."})",
              Ms(0)};
    case EdgeBan::kText429:
      return {429, {{"Content-Type", "text/plain; charset=UTF-8"}}, "error code: 1015", Ms(0)};
    case EdgeBan::kHtml403:
      break;
  }
  return {403,
          {{"Content-Type", "text/html; charset=UTF-8"}},
          "<!DOCTYPE html>\n<html><head><title>Access denied | discord.com used Cloudflare to restrict access</title>"
          "</head><body><h1>Error 1015</h1><h2>You are being rate limited</h2><p>The owner of this website "
          "(discord.com) has banned you temporarily from accessing this website.</p></body></html>\n",
          Ms(0)};
}

// The route's template and major parameter, which name its bucket.
struct RouteKey {
  std::string key;    // "POST /channels/{id}/messages"
  std::string major;  // the channel, guild or webhook the bucket is per
  bool needs_auth = true;
};

RouteKey Classify(const std::string& m, const std::vector<std::string>& seg) {
  RouteKey k;
  if (seg.size() == 4 && seg[0] == "interactions" && seg[3] == "callback") {
    k.key = m + " /interactions/{id}/{token}/callback";
    k.major = seg[1] + "/" + seg[2];
    k.needs_auth = false;
  } else if (!seg.empty() && seg[0] == "webhooks" && seg.size() >= 3) {
    k.key = m + " /webhooks/{id}/{token}" + (seg.size() > 3 ? "/..." : "");
    k.major = seg[1] + "/" + seg[2];
    k.needs_auth = false;
  } else if (!seg.empty() && (seg[0] == "channels" || seg[0] == "guilds") && seg.size() >= 2) {
    k.key = m + " /" + seg[0] + "/{id}";
    for (std::size_t i = 2; i < seg.size(); ++i) k.key += "/" + (std::all_of(seg[i].begin(), seg[i].end(), ::isdigit) ? std::string("{id}") : seg[i]);
    k.major = seg[1];
  } else {
    k.key = m + " ";
    for (auto& s : seg) k.key += "/" + (std::all_of(s.begin(), s.end(), ::isdigit) && !s.empty() ? std::string("{id}") : s);
    if (seg.size() >= 4 && seg[0] == "applications" && seg[2] == "guilds") k.major = seg[3];
  }
  return k;
}

// What the faults a test asked for make of a request: an answer instead of the route's, an answer
// lost after the route acted, and a delay.
struct FaultOutcome {
  std::optional<RestAnswer> answer;
  std::optional<RestAnswer> lost;
  Ms delay{0};
};

RestAnswer FaultRateLimit(Impl& I, const RateLimitSpec& rl, const RouteKey& k) {
  json b = {{"message", "You are being rate limited."}, {"retry_after", rl.retry_after_s}, {"global", rl.global}};
  if (rl.global) b["code"] = 0;
  RestAnswer a{429, {}, b.dump(), Ms(0)};
  a.headers.emplace_back("Retry-After", std::to_string(static_cast<long>(std::ceil(rl.retry_after_s))));
  if (rl.global) a.headers.emplace_back("X-RateLimit-Global", "true");
  a.headers.emplace_back("X-RateLimit-Scope", rl.global ? "global" : rl.scope);
  if (!rl.global) I.AddRateHeaders(a, k.key, k.major, nullptr, true, rl.retry_after_s);
  return a;
}

// Every matching delay adds up; the first fail or rate limit answers; a lost answer only when no
// fault answered before it. Each fault used counts down its times.
FaultOutcome ApplyFaults(Impl& I, const RestRequest& r, const RouteKey& k) {
  FaultOutcome out;
  for (auto it = I.faults.begin(); it != I.faults.end();) {
    if (!Matches(it->match, r.method, r.path)) {
      ++it;
      continue;
    }
    bool used = false;
    if (it->kind == Impl::Fault::kDelay) {
      out.delay += it->delay;
      used = true;
    } else if (it->kind == Impl::Fault::kLoseAnswer) {
      if (!out.lost && !out.answer) {
        out.lost = RestAnswer{it->status, {}, it->body, Ms(0)};
        used = true;
      }
    } else if (!out.answer) {
      used = true;
      out.answer = it->kind == Impl::Fault::kFail ? RestAnswer{it->status, {}, it->body, Ms(0)}
                                                  : FaultRateLimit(I, it->rl, k);
    }
    if (used && it->times > 0 && --it->times == 0) it = I.faults.erase(it);
    else ++it;
  }
  return out;
}

// "Bot <token>" on every route but the interaction-token ones, where it is optional.
std::optional<RestAnswer> Authorize(Impl& I, const RestRequest& r, const RouteKey& k) {
  auto auth = r.header("Authorization");
  if ((k.needs_auth || auth) && auth != "Bot " + I.opt.token) {
    if (auth && auth->rfind("Bot ", 0) != 0) I.Violation("Authorization header without the \"Bot \" prefix");
    return Err(401, 0, "401: Unauthorized");
  }
  if (!r.header("User-Agent")) I.Violation("REST request without User-Agent: " + r.method + " " + k.key);
  return std::nullopt;
}

// The global limit counts every request that carries the bot token, interaction routes included
// (there the token is optional, and without it they are exempt).
std::optional<RestAnswer> GlobalLimit(Impl& I, const RestRequest& r, const RouteKey& k) {
  if (!r.header("Authorization") || I.opt.global_rate_limit <= 0) return std::nullopt;
  auto& sent = I.global_sent;
  while (!sent.empty() && r.time - sent.front() >= I.opt.global_rate_window) sent.pop_front();
  if (sent.size() < static_cast<std::size_t>(I.opt.global_rate_limit)) {
    sent.push_back(r.time);
    return std::nullopt;
  }
  double retry = std::max(0.001, std::chrono::duration<double>(sent.front() + I.opt.global_rate_window - r.time).count());
  I.Violation("request over the global rate limit of " + std::to_string(I.opt.global_rate_limit) + " per " +
              std::to_string(I.opt.global_rate_window.count()) + " ms: " + k.key);
  json b = {{"message", "You are being rate limited."}, {"retry_after", std::round(retry * 1000) / 1000}, {"global", true}, {"code", 0}};
  RestAnswer a{429, {}, b.dump(), Ms(0)};
  a.headers.emplace_back("Retry-After", std::to_string(static_cast<long>(std::ceil(retry))));
  a.headers.emplace_back("X-RateLimit-Global", "true");
  a.headers.emplace_back("X-RateLimit-Scope", "global");
  return a;
}

const Impl::BucketRule* FindBucketRule(const Impl& I, const RestRequest& r) {
  const Impl::BucketRule* rule = nullptr;
  for (const auto& b : I.bucket_rules)
    if (Matches(b.match, r.method, r.path)) rule = &b;
  return rule;
}

// Real bucket enforcement, where a test configured a bucket.
std::optional<RestAnswer> BucketLimit(Impl& I, const RestRequest& r, const RouteKey& k, const Impl::BucketRule* rule) {
  if (!rule) return std::nullopt;
  auto& st = I.bucket_state[rule->bucket + "|" + k.major];
  auto now = Clock::now();
  if (st.window_start.time_since_epoch().count() == 0 || now - st.window_start >= rule->window) {
    st.window_start = now;
    st.count = 0;
  }
  if (st.count < rule->limit) return std::nullopt;
  double retry = std::chrono::duration<double>(st.window_start + rule->window - now).count();
  I.Violation("request over the rate limit of bucket " + rule->bucket + ": " + r.method + " " + r.path);
  json b = {{"message", "You are being rate limited."}, {"retry_after", retry}, {"global", false}};
  RestAnswer a{429, {}, b.dump(), Ms(0)};
  a.headers.emplace_back("Retry-After", std::to_string(static_cast<long>(std::ceil(retry))));
  a.headers.emplace_back("X-RateLimit-Scope", "user");
  I.AddRateHeaders(a, k.key, k.major, rule, true, retry);
  return a;
}

// POST, PUT and PATCH carry JSON; an answer when they do not.
std::optional<RestAnswer> ReadBody(Impl& I, const RestRequest& r, json& body) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return std::nullopt;
  auto ct = r.header("Content-Type").value_or("");
  if (ct.rfind("application/json", 0) != 0) {
    I.Violation("REST body without Content-Type application/json: " + r.method + " " + r.path);
    return Err(400, 50035, "Invalid Form Body");
  }
  body = json::parse(r.body, nullptr, false);
  if (body.is_discarded()) return Err(400, 50109, "The request body contains invalid JSON.");
  return std::nullopt;
}

// A request under /api/v9 (its path relative to it), through faults and limits to its route.
RestAnswer ServeApi(Impl& I, RestRequest& r) {
  auto seg = detail::Split(r.path);
  for (auto& s : seg) s = detail::PercentDecode(s);
  const RouteKey k = Classify(r.method, seg);
  FaultOutcome f = ApplyFaults(I, r, k);
  if (f.answer) {
    f.answer->delay = f.delay;
    return *f.answer;
  }
  auto finish = [&](RestAnswer a) {
    if (f.lost) a = *f.lost;
    a.delay = f.delay;
    return a;
  };
  if (auto refused = Authorize(I, r, k)) return finish(*refused);
  if (auto limited = GlobalLimit(I, r, k)) return finish(*limited);
  const Impl::BucketRule* rule = FindBucketRule(I, r);
  if (auto limited = BucketLimit(I, r, k, rule)) return finish(*limited);
  json body;
  RestAnswer a;
  if (auto bad = ReadBody(I, r, body)) {
    a = *bad;
  } else {
    detail::RestCall call{I, r, seg, body};
    a = detail::Dispatch(call);
  }
  I.AddRateHeaders(a, k.key, k.major, rule, false, 0);
  return finish(a);
}

}  // namespace

namespace detail {

namespace {
std::string ErrorBody(int code, std::string_view message) {
  return "{\"message\":" + JsonQuote(message) + ",\"code\":" + std::to_string(code) + "}";
}

}  // namespace

RestAnswer Err(int status, int code, std::string_view message) { return {status, {}, ErrorBody(code, message), Ms(0)}; }

// Discord nests a field's errors by its path: "data.allowed_mentions" is
// {"data": {"allowed_mentions": {"_errors": [...]}}}; "_errors" is the body itself.
RestAnswer FormError(std::string_view field, std::string_view err_code, std::string_view message) {
  json errors = {{"_errors", json::array({{{"code", err_code}, {"message", message}}})}};
  std::string path = field == "_errors" ? std::string() : std::string(field);
  while (!path.empty()) {
    auto dot = path.rfind('.');
    std::string key = dot == std::string::npos ? path : path.substr(dot + 1);
    errors = json{{key, std::move(errors)}};
    path = dot == std::string::npos ? std::string() : path.substr(0, dot);
  }
  json j = {{"message", "Invalid Form Body"}, {"code", 50035}, {"errors", std::move(errors)}};
  return {400, {}, j.dump(), Ms(0)};
}

}  // namespace detail

void Impl::AddRateHeaders(RestAnswer& a, const std::string& route_key, const std::string& major,
                          const BucketRule* rule, bool limited, double retry_after) {
  std::string bucket = rule ? rule->bucket : std::to_string(std::hash<std::string>{}(route_key) & 0xffffffffffffULL);
  int limit = rule ? rule->limit : opt.default_bucket_limit;
  Ms window = rule ? rule->window : opt.default_bucket_window;
  auto now = Clock::now();
  auto& st = bucket_state[bucket + "|" + major];
  if (st.window_start.time_since_epoch().count() == 0 || now - st.window_start >= window) {
    st.window_start = now;
    st.count = 0;
  }
  if (!limited) ++st.count;
  double reset_after = std::chrono::duration<double>(st.window_start + window - now).count();
  if (reset_after < 0) reset_after = 0;
  double epoch = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char buf[64];
  a.headers.emplace_back("X-RateLimit-Limit", std::to_string(limit));
  a.headers.emplace_back("X-RateLimit-Remaining", std::to_string(std::max(0, limit - st.count)));
  std::snprintf(buf, sizeof buf, "%.3f", epoch + reset_after);
  a.headers.emplace_back("X-RateLimit-Reset", buf);
  std::snprintf(buf, sizeof buf, "%.3f", limited ? retry_after : reset_after);
  a.headers.emplace_back("X-RateLimit-Reset-After", buf);
  a.headers.emplace_back("X-RateLimit-Bucket", bucket);
}

void Impl::CountInvalid(const RestAnswer& a, Clock::time_point now) {
  if (opt.invalid_request_limit <= 0) return;
  // A 429 of a shared resource limit is not the client's fault and does not count [RL].
  bool counts = a.status == 401 || a.status == 403 ||
                (a.status == 429 && FindHeader(a.headers, "X-RateLimit-Scope").value_or("") != "shared");
  if (!counts) return;
  invalid.push_back(now);
  while (!invalid.empty() && now - invalid.front() >= opt.invalid_request_window) invalid.pop_front();
  if (invalid.size() < static_cast<std::size_t>(opt.invalid_request_limit)) return;
  invalid.clear();
  banned_until = now + opt.invalid_request_ban;
  Violation(std::to_string(opt.invalid_request_limit) + " invalid requests (401, 403, 429) within " +
            std::to_string(opt.invalid_request_window.count()) + " ms: every request is refused for " +
            std::to_string(opt.invalid_request_ban.count()) + " ms");
}

RestAnswer Impl::OnRest(std::uint64_t conn, std::string method, std::string target, Headers headers,
                        std::string body) {
  std::unique_lock lk(mu);
  RestRequest r;
  r.connection = conn;
  r.method = std::move(method);
  r.target = target;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.time = Clock::now();
  auto q = target.find('?');
  std::string full_path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  constexpr std::string_view kPrefix = "/api/v9";
  RestAnswer a;
  const bool in_api = full_path.compare(0, kPrefix.size(), kPrefix) == 0 &&
                      (full_path.size() == kPrefix.size() || full_path[kPrefix.size()] == '/');
  r.path = in_api ? full_path.substr(kPrefix.size()) : full_path;
  if (r.path.empty()) r.path = "/";
  if (opt.invalid_request_limit > 0 && r.time < banned_until) {
    a = EdgeBanAnswer(opt.edge_ban);  // not counted: the ban runs its time from when it began
  } else {
    if (!in_api) {
      a = Err(404, 0, "404: Not Found");
      if (full_path.rfind("/api/v", 0) == 0) Violation("REST request outside /api/v9: " + full_path);
    } else {
      a = ServeApi(*this, r);
    }
    if (a.body.empty() && a.status != 204) a.body = "{}";
    if (a.status != 204) a.headers.emplace_back("Content-Type", "application/json");
    CountInvalid(a, r.time);
  }
  a.delay += opt.rtt;
  r.status = a.status;
  r.response_body = a.body;
  requests.push_back(std::move(r));
  Bump();
  return a;
}

}  // namespace sim
