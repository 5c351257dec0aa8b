#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "h2_server.hpp"
#include "http/http.hpp"
#include "test_certs.hpp"
#include "test_client.hpp"

namespace fcb::http {
namespace {

using fcb::testing::H2Reply;
using fcb::testing::H2Server;
using fcb::testing::RawRequest;
using fcb::testing::TestCerts;
using namespace std::chrono_literals;

using Act = H2Reply::Act;

H2Reply Echo(const RawRequest& r) {
  return {Act::kAnswer, 201,
          {{"x-ratelimit-bucket", "b1"}, {"content-type", "text/plain"}},
          r.method + "|" + r.target + "|" + r.header("x-test") + "|" + r.header("user-agent") + "|" +
              r.header("content-length") + "|" + r.header("connection") + "|" + r.body};
}

TEST(Http2Client, NegotiatedThroughAlpnCarriesMethodHeadersAndBodies) {
  TestCerts certs;
  H2Server server(Echo, {certs.cert("good"), certs.key("good")});
  TestClient client({.user_agent = "fcb-test/1", .timeout = 10s, .ca_file = certs.ca()});
  struct Case {
    std::string method, body, content_length;
  };
  const Case cases[] = {{"GET", "", ""}, {"POST", "{\"a\":1}", "7"}, {"POST", "", "0"}, {"PUT", "[]", "2"}, {"DELETE", "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = client.Do({.method = c.method,
                        .url = server.url("/p/a%2Fb?q=1"),
                        .headers = {{"X-Test", "v 1"}, {"Connection", "keep-alive"}},
                        .body = c.body});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 201);
    // Header names arrive in lower case, HTTP/1.1's connection header is not sent.
    EXPECT_EQ(r->body, c.method + "|/p/a%2Fb?q=1|v 1|fcb-test/1|" + c.content_length + "||" + c.body);
    EXPECT_EQ(r->header("X-RateLimit-Bucket"), "b1");
  }
  EXPECT_EQ(server.connections(), 1);  // every call on the one connection
}

TEST(Http2Client, CarriesABurstOnOneConnectionAndSpreadsPastTheServersStreamLimit) {
  TestCerts certs;
  {
    // The server answers only once fifty are open: the burst was in flight at once, on one connection.
    H2Server server(Echo, {certs.cert("good"), certs.key("good"), 100, 50});
    TestClient client({.timeout = 20s, .ca_file = certs.ca(), .max_connections_per_host = 8});
    std::vector<std::future<std::expected<Response, Error>>> calls;
    for (int i = 0; i < 50; ++i)
      calls.push_back(std::async(std::launch::async, [&, i] { return client.Do({.url = server.url("/" + std::to_string(i))}); }));
    for (int i = 0; i < 50; ++i) {
      auto r = calls[i].get();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, "GET|/" + std::to_string(i) + "|||||");
    }
    EXPECT_EQ(server.most_open(), 50u);
  }
  {
    // Ten streams a connection, and nothing answered until thirty are open: the client must spread
    // them over connections rather than queue them behind one.
    H2Server server(
        [](const RawRequest& r) {
          H2Reply reply = Echo(r);
          reply.batched = r.target != "/warm";
          return reply;
        },
        {certs.cert("good"), certs.key("good"), 10, 30});
    TestClient client({.timeout = 20s, .ca_file = certs.ca(), .max_connections_per_host = 4});
    std::vector<std::future<std::expected<Response, Error>>> calls;
    // The origin's limit is known from here on, and assumed for its new connections too.
    for (int i = 0; i < 10; ++i) calls.push_back(std::async(std::launch::async, [&] { return client.Do({.url = server.url("/warm")}); }));
    for (auto& c : calls) ASSERT_TRUE(c.get());
    calls.clear();
    for (int i = 0; i < 30; ++i) calls.push_back(std::async(std::launch::async, [&] { return client.Do({.url = server.url()}); }));
    for (auto& c : calls) {
      auto r = c.get();
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(server.most_open(), 30u);  // and the server refuses an eleventh stream: three connections at least
    EXPECT_GE(server.connections(), 3);
  }
}

// The server's faults: what is retried is what the server surely did not act on, or what a kept
// connection lost before any answer, once, where the method is idempotent.
TEST(Http2Client, RetriesOnlyWhatTheServerDidNotActOn) {
  struct Case {
    const char* name;
    Act first;                // the reply to the first attempt of the second request
    bool answered;            // the caller gets the answer, else an error saying it may have been acted on
    int requests_seen;        // by the server, the warm-up included
  };
  const Case cases[] = {
      {"refused stream", Act::kRefuse, true, 3},
      {"GOAWAY before it", Act::kGoaway, true, 3},
      {"kept connection dropped", Act::kDrop, false, 2},  // a POST: it may have been acted on
      {"stream reset", Act::kReset, false, 2},
  };
  TestCerts certs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> n{0};
    H2Server server(
        [&](const RawRequest& r) {
          if (++n == 2) return H2Reply{c.first};
          return Echo(r);
        },
        {certs.cert("good"), certs.key("good")});
    TestClient client({.timeout = 10s, .ca_file = certs.ca()});
    ASSERT_TRUE(client.Do({.url = server.url()}));  // the connection is a kept one now
    auto r = client.Do({.method = "POST", .url = server.url("/x"), .body = "b"});
    EXPECT_EQ(r.has_value(), c.answered) << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(r->body, "POST|/x|||1||b");
    } else {
      EXPECT_FALSE(r.error().IsNotSent());
    }
    EXPECT_EQ(server.requests(), c.requests_seen);
  }
}

TEST(Http2Client, AFreshConnectionLostIsAnErrorAndALateStreamIsResetAlone) {
  TestCerts certs;
  H2Server server(
      [](const RawRequest& r) {
        if (r.target == "/drop") return H2Reply{Act::kDrop};
        if (r.target == "/hold") return H2Reply{Act::kHold};
        if (r.target == "/big") return H2Reply{Act::kAnswer, 200, {}, std::string(5000, 'x')};
        return Echo(r);
      },
      {certs.cert("good"), certs.key("good")});
  {
    TestClient client({.timeout = 10s, .ca_file = certs.ca(), .max_response_bytes = 4096});
    auto lost = client.Do({.url = server.url("/drop")});
    ASSERT_FALSE(lost);
    EXPECT_EQ(server.requests(), 1);  // not sent again: the connection was new
    auto big = client.Do({.url = server.url("/big")});
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().message().find("larger than 4096 bytes"), std::string::npos) << big.error().message();
  }
  TestClient client({.timeout = 10s, .ca_file = certs.ca()});
  ASSERT_TRUE(client.Do({.url = server.url()}));
  const int before = server.connections();
  auto late = client.Do({.url = server.url("/hold"), .timeout = 300ms});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().IsTimedOut());
  auto next = client.Do({.url = server.url("/after")});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(server.connections(), before);  // the stream went, the connection stayed
}

}  // namespace
}  // namespace fcb::http
