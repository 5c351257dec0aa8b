// The simulator at a distance (Options::rtt): what a far client pays per answer and per connection,
// that waiting answers hold no thread of the simulator, and that the callback deadline counts the trip.
// Only lower bounds on time, and upper bounds many times above what is expected, so that a loaded
// machine passes and a serialised or missing delay does not.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "curl_call.hpp"
#include "sim/process.hpp"
#include "sim/simulator.hpp"
#include "sim/ws_client.hpp"
#include "temp_certs.hpp"

namespace {

using namespace std::chrono_literals;
using sim::Clock;

using Timed = sim_test::CurlReply;

// One request on `c`, which keeps its connection for the next.
Timed Call(CURL* c, const sim::Simulator& s, const std::string& method, const std::string& path,
           const std::string& body = {}, bool expect_continue = false, long http_version = CURL_HTTP_VERSION_NONE,
           const std::string& ca_file = {}) {
  return sim_test::CurlCall(c, s, {.method = method, .path = path, .body = body, .expect_continue = expect_continue,
                                   .timeout_ms = 20000, .http_version = http_version, .ca_file = ca_file});
}

struct Handle {
  CURL* c = curl_easy_init();
  ~Handle() { curl_easy_cleanup(c); }
};

sim::Options Far(sim::Ms rtt) {
  sim::Options o;
  o.token = "tok";
  o.rtt = rtt;
  return o;
}

TEST(Distance, AnAnswerTakesOneRoundTripAndANewConnectionTwoMore) {
  const auto rtt = 150ms;
  sim_test::TempCerts certs;
  ASSERT_TRUE(certs) << certs.error;
  struct Case {
    const char* name;
    bool tls;
    long version;
  };
  for (const Case& c : {Case{"plain", false, CURL_HTTP_VERSION_1_1}, Case{"TLS, HTTP/1.1", true, CURL_HTTP_VERSION_1_1},
                        Case{"TLS, HTTP/2", true, CURL_HTTP_VERSION_2TLS}}) {
    SCOPED_TRACE(c.name);
    sim::Options o = Far(rtt);
    if (c.tls) o.tls = sim::TlsFiles{certs->cert_file, certs->key_file};
    sim::Simulator s(o);
    Handle h;
    const std::string ca = c.tls ? certs->ca_file : "";
    auto first = Call(h.c, s, "GET", "/gateway/bot", {}, false, c.version, ca);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.http_version, c.version == CURL_HTTP_VERSION_2TLS ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_GE(first.took, 3 * rtt);
    auto again = Call(h.c, s, "GET", "/users/@me", {}, false, c.version, ca);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_GE(again.took, rtt);
    // A body sent after "100 Continue" waits for that answer too; without one, curl would wait 10 s.
    auto cont = Call(h.c, s, "POST", "/users/@me/channels", R"({"recipient_id":"200000000000000001"})", true,
                     c.version, ca);
    EXPECT_EQ(cont.status, 200) << cont.body;
    EXPECT_GE(cont.took, 2 * rtt);
    EXPECT_LT(cont.took, 5s);
    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].connection, reqs[1].connection);  // the later ones did not pay for a connection
    EXPECT_EQ(reqs[1].connection, reqs[2].connection);
  }
}

TEST(Distance, WaitingAnswersHoldNoThreadOfTheSimulator) {
  const auto rtt = 300ms;
  const int clients = 16;
  sim::Options o = Far(rtt);
  o.threads = 1;
  sim::Simulator s(o);
  std::vector<Timed> got(clients);
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&, i] {
      Handle h;
      got[static_cast<std::size_t>(i)] = Call(h.c, s, "GET", "/users/@me");
    });
  for (auto& t : ts) t.join();
  auto all = Clock::now() - t0;
  for (const auto& g : got) {
    EXPECT_EQ(g.status, 200);
    EXPECT_GE(g.took, 3 * rtt);
  }
  // Waits taken one after another on the one thread would need clients * 3 RTTs (14.4 s).
  EXPECT_LT(all, 6s);
}

TEST(Distance, TheGatewayHelloComesThreeRoundTripsAfterConnecting) {
  const auto rtt = 150ms;
  sim::Simulator s(Far(rtt));
  auto t0 = Clock::now();
  auto ws = sim::WsClient::Connect(s.gateway_url() + "/?v=9&encoding=json");
  ASSERT_TRUE(ws) << ws.error();
  auto hello = (*ws)->Receive(10s);
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->text.find("\"op\":10"), std::string::npos);
  EXPECT_GE(Clock::now() - t0, 3 * rtt);
}

TEST(Distance, TheTlsHandshakeCompletesTwoRoundTripsAfterConnecting) {
  const auto rtt = 150ms;
  sim_test::TempCerts certs;
  ASSERT_TRUE(certs) << certs.error;
  sim::Options o = Far(rtt);
  o.tls = sim::TlsFiles{certs->cert_file, certs->key_file};
  sim::Simulator s(o);
  // Both versions: the HTTP/2 side pays the same round trips.
  for (const char* version : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(version);
    auto curl = sim::Process::Start({.argv = {"curl", "-sS", version, "-o", "/dev/null", "--max-time", "20", "--cacert",
                                              certs->ca_file, "-w", "%{time_appconnect} %{time_total}", "-H",
                                              "Authorization: Bot tok", s.rest_base() + "/gateway/bot"}});
    ASSERT_TRUE(curl);
    EXPECT_EQ((*curl)->WaitExitOrKill(30s).code, 0) << (*curl)->Stderr();
    double appconnect = 0, total = 0;
    ASSERT_EQ(std::sscanf((*curl)->Stdout().c_str(), "%lf %lf", &appconnect, &total), 2) << (*curl)->Stdout();
    const double r = std::chrono::duration<double>(rtt).count();
    EXPECT_GE(appconnect, 2 * r);
    EXPECT_GE(total, 3 * r);
  }
}

TEST(Distance, RequestsMultiplexedOverHttp2ShareOneConnectionAndOneRoundTrip) {
  const auto rtt = 300ms;
  sim_test::TempCerts certs;
  ASSERT_TRUE(certs) << certs.error;
  sim::Options o = Far(rtt);
  o.tls = sim::TlsFiles{certs->cert_file, certs->key_file};
  sim::Simulator s(o);
  sim_test::CurlRequest me{.path = "/users/@me", .timeout_ms = 30000, .ca_file = certs->ca_file};
  sim_test::CurlMulti multi;
  auto opened = multi.Run(s, {me});  // pays for the connection
  ASSERT_EQ(opened[0].status, 200) << curl_easy_strerror(opened[0].result);
  ASSERT_EQ(opened[0].http_version, CURL_HTTP_VERSION_2_0);
  const std::size_t n = 20;
  auto t0 = Clock::now();
  auto got = multi.Run(s, std::vector<sim_test::CurlRequest>(n, me));
  auto all = Clock::now() - t0;
  for (const auto& g : got) {
    EXPECT_EQ(g.status, 200) << curl_easy_strerror(g.result);
    EXPECT_GE(g.took, rtt);
  }
  // One after another they would take n RTTs (6 s).
  EXPECT_LT(all, 5 * rtt);
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), n + 1);
  for (const auto& r : reqs) EXPECT_EQ(r.connection, reqs[0].connection);
}

TEST(Distance, TheCallbackDeadlineCountsTheRoundTrip) {
  const auto rtt = 100ms;
  sim::Options o = Far(rtt);
  o.interaction_deadline = 1500ms;
  sim::Simulator s(o);
  Handle h;
  ASSERT_EQ(Call(h.c, s, "GET", "/users/@me").status, 200);  // the connection is open before the clock starts
  const std::string reply = R"({"type":4,"data":{"content":"hi"}})";
  auto soon = s.InjectInteraction({.name = "show-team"});
  auto ok = Call(h.c, s, "POST", "/interactions/" + soon.id + "/" + soon.token + "/callback", reply);
  EXPECT_EQ(ok.status, 204) << ok.body;
  // Within the deadline by the simulator's own clock, past it once the trip there and back counts.
  auto late = s.InjectInteraction({.name = "show-team"});
  std::this_thread::sleep_for(o.interaction_deadline - rtt / 2);
  auto missed = Call(h.c, s, "POST", "/interactions/" + late.id + "/" + late.token + "/callback", reply);
  EXPECT_EQ(missed.status, 404);
  EXPECT_EQ(missed.code(), 10062) << missed.body;
}

}  // namespace
