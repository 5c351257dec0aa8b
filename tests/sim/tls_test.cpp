// TLS mode outside the namespace: REST and gateway on one TLS listener, verified against a test CA;
// REST over HTTP/2 when ALPN chose "h2", answered as over HTTP/1.1.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "curl_call.hpp"
#include "sim/process.hpp"
#include "sim/simulator.hpp"
#include "sim/ws_client.hpp"
#include "support/sample.hpp"
#include "temp_certs.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

sim::Options TlsOptions(const sim_test::TempCerts& certs) {
  sim::Options o;
  o.token = "tok";
  o.tls = sim::TlsFiles{certs->cert_file, certs->key_file};
  return o;
}

TEST(Tls, RestAndGatewayShareOneVerifiedListener) {
  sim_test::TempCerts certs;
  ASSERT_TRUE(certs) << certs.error;
  sim::Options o = TlsOptions(certs);
  o.gateway_url = "";  // wss://127.0.0.1:PORT
  sim::Simulator s(o);
  EXPECT_EQ(s.rest_base().rfind("https://127.0.0.1:", 0), 0u);
  auto curl = sim::Process::Start({.argv = {"curl", "-sS", "--max-time", "10", "--cacert", certs->ca_file,
                                            "-H", "Authorization: Bot tok", s.rest_base() + "/gateway/bot"}});
  ASSERT_TRUE(curl);
  EXPECT_EQ((*curl)->WaitExitOrKill(15s).code, 0) << (*curl)->Stderr();
  EXPECT_NE((*curl)->Stdout().find("\"url\":\"wss://127.0.0.1:"), std::string::npos) << (*curl)->Stdout();

  auto ws = sim::WsClient::Connect(s.gateway_url() + "/?v=9&encoding=json", certs->ca_file);
  ASSERT_TRUE(ws) << ws.error();
  auto hello = (*ws)->Receive(3s);
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->text.find("\"op\":10"), std::string::npos);
}

// ALPN picks the version: h2 unless turned off. The gateway client offers no ALPN and connects either way.
TEST(Tls, AlpnChoosesHttp2UnlessTurnedOffAndTheGatewayConnectsEitherWay) {
  sim_test::TempCerts certs;
  ASSERT_TRUE(certs) << certs.error;
  for (auto [http2, want] : {std::pair{true, long(CURL_HTTP_VERSION_2_0)}, std::pair{false, long(CURL_HTTP_VERSION_1_1)}}) {
    SCOPED_TRACE(http2 ? "http2 on" : "http2 off");
    sim::Options o = TlsOptions(certs);
    o.http2 = http2;
    sim::Simulator s(o);
    auto r = sim_test::CurlCall(nullptr, s, {.path = "/users/@me", .ca_file = certs->ca_file});
    EXPECT_EQ(r.result, CURLE_OK) << curl_easy_strerror(r.result);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.http_version, want);
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("id", ""), o.bot_user.id) << r.body;

    auto ws = sim::WsClient::Connect(s.gateway_url() + "/?v=9&encoding=json", certs->ca_file);
    ASSERT_TRUE(ws) << ws.error();
    auto hello = (*ws)->Receive(3s);
    ASSERT_TRUE(hello);
    EXPECT_NE(hello->text.find("\"op\":10"), std::string::npos);
  }
}

TEST(Tls, RestAnswersTheSameOverHttp1AndHttp2) {
  sim_test::TempCerts certs;
  ASSERT_TRUE(certs) << certs.error;
  sim::Simulator s(TlsOptions(certs));
  s.AddGuild({.id = sample::kGuild, .channels = {{sample::kText, 0, "general"}}});
  const std::string app = s.options().bot_user.id;
  // Megabytes each way: the command's options come back as sent.
  const std::string big(3u << 20, 'o');
  const std::string big_command =
      json::array({{{"type", 1}, {"name", "big"}, {"description", "x"},
                    {"options", json::array({{{"type", 3}, {"name", "o"}, {"description", big}}})}}})
          .dump();
  struct Case {
    const char* name;  // printed instead of the path, which may hold a token
    std::string method;
    std::function<std::string()> path;
    std::string body;
    std::optional<std::string> auth;
    long status;
    std::string field;  // JSON pointer into the answer; empty: no body
    json want;
  };
  auto fixed = [](std::string p) { return [p] { return p; }; };
  const std::vector<Case> cases = {
      {"me", "GET", fixed("/users/@me"), "", "Bot tok", 200, "/id", app},
      {"gateway", "GET", fixed("/gateway/bot"), "", "Bot tok", 200, "/shards", 1},
      {"no token", "GET", fixed("/users/@me"), "", std::nullopt, 401, "/message", "401: Unauthorized"},
      {"message", "POST", fixed(std::string("/channels/") + sample::kText + "/messages"), R"({"content":"hello"})", "Bot tok", 200,
       "/content", "hello"},
      {"unknown channel", "POST", fixed("/channels/1/messages"), R"({"content":"x"})", "Bot tok", 404, "/code", 10003},
      {"callback", "POST",
       [&] {
         auto i = s.InjectInteraction({.name = "show-team"});
         return "/interactions/" + i.id + "/" + i.token + "/callback";
       },
       R"({"type":4,"data":{"content":"hi"}})", std::nullopt, 204, "", nullptr},
      {"large command", "PUT", fixed("/applications/" + app + "/commands"), big_command, "Bot tok", 200,
       "/0/options/0/description", big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<sim_test::CurlReply> got;
    std::vector<std::string> paths;
    for (long version : {long(CURL_HTTP_VERSION_1_1), long(CURL_HTTP_VERSION_2TLS)}) {
      paths.push_back(c.path());
      got.push_back(sim_test::CurlCall(nullptr, s, {.method = c.method, .path = paths.back(), .body = c.body,
                                                    .auth = c.auth, .timeout_ms = 20000, .http_version = version,
                                                    .ca_file = certs->ca_file}));
      const auto& r = got.back();
      EXPECT_EQ(r.result, CURLE_OK) << curl_easy_strerror(r.result);
      EXPECT_EQ(r.status, c.status);
      if (c.field.empty()) {
        EXPECT_EQ(r.body, "");
      } else {
        auto j = json::parse(r.body, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r.body.substr(0, 200);
        json::json_pointer at(c.field);
        EXPECT_EQ(j.contains(at) ? j.at(at) : json(), c.want);
      }
      EXPECT_EQ(r.header("Server"), "cloudflare");
    }
    EXPECT_EQ(got[0].http_version, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(got[1].http_version, CURL_HTTP_VERSION_2_0);
    for (const char* h : {"Content-Type", "X-RateLimit-Limit", "X-RateLimit-Bucket"})
      EXPECT_EQ(got[0].header(h), got[1].header(h)) << h;
    if (c.status < 300) {
      EXPECT_TRUE(got[1].header("X-RateLimit-Remaining"));
    }
    // What the simulator recorded does not depend on the version either.
    auto reqs = s.Requests();
    ASSERT_GE(reqs.size(), 2u);
    const auto& h1 = reqs[reqs.size() - 2];
    const auto& h2 = reqs.back();
    EXPECT_NE(h1.connection, h2.connection);
    EXPECT_EQ(h1.method, h2.method);
    EXPECT_TRUE(h1.path == paths[0] && h2.path == paths[1]);  // not printed: tokens
    EXPECT_TRUE(h1.body == h2.body);  // not printed: megabytes
    for (const char* h : {"Host", "Content-Type", "Authorization", "User-Agent"})
      EXPECT_EQ(h1.header(h), h2.header(h)) << h;
  }
  EXPECT_TRUE(s.Violations().empty()) << s.Violations().front();
}

// A transfer given up by the client resets only its own stream: the other streams on the connection
// are answered, and the connection keeps serving past the moment the reset answer was due.
TEST(Tls, AStreamTheClientResetsLeavesItsConnectionServing) {
  sim_test::TempCerts certs;
  ASSERT_TRUE(certs) << certs.error;
  sim::Simulator s(TlsOptions(certs));
  // Far longer than the client's 200 ms limit, so that no stall of a loaded machine lets it through.
  s.DelayRoute({"GET", "/gateway/bot"}, 3000ms, 1);
  s.DelayRoute({"GET", "/gateway"}, 3400ms, 1);
  auto req = [&](std::string path, long timeout_ms) {
    return sim_test::CurlRequest{.path = std::move(path), .timeout_ms = timeout_ms, .ca_file = certs->ca_file};
  };
  sim_test::CurlMulti multi;
  // The connection is up before any transfer's clock is short.
  ASSERT_EQ(multi.Run(s, {req("/users/@me", 10000)})[0].status, 200);
  auto first = multi.Run(s, {req("/gateway/bot", 200), req("/users/@me", 10000), req("/users/@me", 10000)});
  EXPECT_EQ(first[0].result, CURLE_OPERATION_TIMEDOUT);
  for (std::size_t i = 1; i < first.size(); ++i) {
    EXPECT_EQ(first[i].result, CURLE_OK) << curl_easy_strerror(first[i].result);
    EXPECT_EQ(first[i].status, 200);
    EXPECT_EQ(first[i].http_version, CURL_HTTP_VERSION_2_0);
  }
  auto second = multi.Run(s, {req("/gateway", 10000), req("/users/@me", 10000)});
  for (const auto& r : second) {
    EXPECT_EQ(r.result, CURLE_OK) << curl_easy_strerror(r.result);
    EXPECT_EQ(r.status, 200);
  }
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  for (const auto& r : reqs) EXPECT_EQ(r.connection, reqs[0].connection) << r.path;
}

// A client that chose "h2" but sends HTTP/1.1: SETTINGS, then GOAWAY with PROTOCOL_ERROR, then the
// connection closes (openssl exits by itself); others are served as before.
TEST(Tls, AClientBreakingHttp2GetsGoawayAndIsDisconnected) {
  sim_test::TempCerts certs;
  ASSERT_TRUE(certs) << certs.error;
  sim::Simulator s(TlsOptions(certs));
  // Prints the bytes received in hex, then whether openssl had to be stopped (124).
  std::string cmd = "printf 'GET / HTTP/1.1\\r\\n\\r\\n' | timeout 10 openssl s_client -alpn h2 -quiet -connect 127.0.0.1:" +
                    std::to_string(s.port()) + " -CAfile " + certs->ca_file +
                    " 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'; echo \" ${PIPESTATUS[1]}\"";
  auto p = sim::Process::Start({.argv = {"bash", "-c", cmd}});
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->WaitExitOrKill(15s).code, 0);
  std::string out = (*p)->Stdout();
  EXPECT_EQ(out.find(" 124"), std::string::npos) << "the connection stayed open";
  // Frame header: length 8, type 7 (GOAWAY), stream 0; then last stream 0, error 1 (PROTOCOL_ERROR).
  EXPECT_NE(out.find("000008070000000000" "00000000" "00000001"), std::string::npos) << out;
  EXPECT_EQ(sim_test::CurlCall(nullptr, s, {.path = "/users/@me", .ca_file = certs->ca_file}).status, 200);
}

}  // namespace
