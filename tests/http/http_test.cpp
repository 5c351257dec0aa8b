/*
 * Runs the HTTP clients against servers started inside the test process and judges them by what
 * both sides saw. A test gives LocalServer a handler that turns a RawRequest into raw answer text,
 * sends requests to server.url(), then compares the result with the server's counts of
 * connections, closes or handshakes. The earlier tests call through TestClient and get the result
 * back directly; the later ones start AsyncClient coroutines on an event loop and wait for their
 * completions. Handlers capture test locals by reference, so those locals are declared before the
 * server and outlive it.
 */
#include "http/http.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "http/client.hpp"
#include "runtime/loop.hpp"
#include "local_server.hpp"
#include "no_descriptors.hpp"
#include "test_client.hpp"
#include "test_certs.hpp"

namespace fcb::http {
namespace {

using fcb::testing::HttpAnswer;
using fcb::testing::LocalServer;
using fcb::testing::RawRequest;
using namespace std::chrono_literals;

// Compresses the whole text in a single deflate call into a buffer sized up front, then cuts the
// buffer to the bytes written.
std::string Gzip(const std::string& text) {
  // Zeroing the struct leaves the allocator hooks null, which makes zlib use its default
  // allocators.
  z_stream z{};
  // 15 asks for the largest window, 32 KiB; adding 16 selects a gzip header and trailer instead of
  // the zlib wrapper, to match the Content-Encoding the test server sends.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // compressBound allows for the zlib wrapper; the extra 64 bytes leave room for gzip's larger
  // header and trailer, 18 bytes together.
  std::string out(compressBound(text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  struct Case {
    std::string method;
    std::string body;
  };
  const Case cases[] = {{"GET", ""}, {"POST", "{\"a\":1}"}, {"POST", ""}, {"PUT", "[]"}, {"PATCH", "{}"}, {"DELETE", ""}};
  // The handler echoes the request it parsed, so one comparison of the body checks method, target,
  // headers and body together. The two rate-limit headers differ in case and value to test how
  // duplicates are read.
  LocalServer server([](const RawRequest& r) -> std::optional<std::string> {
    return HttpAnswer(201, "Created Here", r.method + "|" + r.target + "|" + r.header("x-test") + "|" +
                                              r.header("user-agent") + "|" + r.body,
                      {"x-RateLimit-Bucket: first", "X-Ratelimit-bucket: last"});
  });
  TestClient client({.user_agent = "fcb-test/1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The target must arrive as written: %2F stays encoded, since decoding it to a slash would
    // change the path.
    auto r = client.Do({.method = c.method, .url = server.url("/p/a%2Fb?q=1"), .headers = {{"X-Test", "v 1"}}, .body = c.body});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->reason, "Created Here");
    EXPECT_EQ(r->body, c.method + "|/p/a%2Fb?q=1|v 1|fcb-test/1|" + c.body);
    // Header lookup ignores case, and where a name is repeated the last value wins; a missing
    // header reads as an empty string.
    EXPECT_EQ(r->header("X-RATELIMIT-BUCKET"), "last");
    EXPECT_EQ(r->header("absent"), "");
  }
}

TEST(HttpClient, ReusesConnectionsAcrossCallsAndThreads) {
  LocalServer server([](const RawRequest&) -> std::optional<std::string> { return HttpAnswer(200, "OK", "x"); });
  TestClient client({});
  // These calls run one after another, so each finds the previous call's connection idle and the
  // count stays at 1.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.Do({.url = server.url()}));
  EXPECT_EQ(server.connections(), 1);

  std::vector<std::future<bool>> calls;
  for (int t = 0; t < 4; ++t)
    calls.push_back(std::async(std::launch::async, [&] {
      // The lambda returns a value, which rules out gtest's ASSERT macros; a failed call is
      // reported through the future instead.
      for (int i = 0; i < 20; ++i)
        if (!client.Do({.url = server.url()})) return false;
      return true;
    }));
  for (auto& c : calls) EXPECT_TRUE(c.get());
  // At most one connection per concurrently busy handle, not one per call.
  EXPECT_LE(server.connections(), 5);
}

TEST(HttpClient, FollowsRedirectsUpToTheLimit) {
  // The path holds the number of hops left: /2 redirects to /1, then to /0, which answers 200.
  LocalServer server([](const RawRequest& r) -> std::optional<std::string> {
    int left = std::atoi(r.target.substr(1).c_str());
    if (left == 0) return HttpAnswer(200, "OK", "arrived");
    return HttpAnswer(302, "Found", "", {"Location: /" + std::to_string(left - 1)});
  });
  TestClient client({.max_redirects = 10});
  struct Case {
    int hops;
    bool ok;
  };
  // Ten hops use up the limit exactly and still arrive. The eleventh redirect makes the call fail;
  // the caller does not get the last 302 as a result.
  for (Case c : {Case{0, true}, Case{10, true}, Case{11, false}}) {
    SCOPED_TRACE(c.hops);
    auto r = client.Do({.url = server.url(std::string("/").append(std::to_string(c.hops)))});
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->body, "arrived");
    }
  }
  // With default options a redirect is not followed: the 302 itself is the result.
  TestClient no_follow({});
  auto r = no_follow.Do({.url = server.url("/1")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
}

TEST(HttpClient, DecompressesGzipWhenAsked) {
  const std::string text(5000, 'z');
  LocalServer server([&](const RawRequest& r) -> std::optional<std::string> {
    // Compresses only for a client that announces gzip, so the body "plain" further down also
    // proves that a default client did not ask for it.
    if (r.header("accept-encoding").find("gzip") == std::string::npos) return HttpAnswer(200, "OK", "plain");
    return HttpAnswer(200, "OK", Gzip(text), {"Content-Encoding: gzip"});
  });
  auto gz = TestClient({.accept_gzip = true}).Do({.url = server.url()});
  ASSERT_TRUE(gz) << gz.error().message();
  EXPECT_EQ(gz->body, text);
  auto plain = TestClient({}).Do({.url = server.url()});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "plain");
}

TEST(HttpClient, ErrorsNameTheCallerChosenUrlAndRefuseUnsafeInput) {
  LocalServer server([](const RawRequest&) -> std::optional<std::string> { return HttpAnswer(200, "OK", "x"); });
  TestClient client({});
  const std::string secret = "s3cr3t-token";
  struct Case {
    std::string name;
    Request request;
  };
  // Each request is malformed in one place and carries an error_url, which has to stand in for the
  // real URL in the error text.
  const Case cases[] = {
      {"line break in a header", {.url = server.url("/" + secret), .headers = {{"Authorization", "Bot " + secret + "\r\nX: y"}}, .error_url = "/[redacted]"}},
      {"control character in a header", {.url = server.url("/" + secret), .headers = {{"Authorization", secret + "\x01"}}, .error_url = "/[redacted]"}},
      {"bad header name", {.url = server.url("/"), .headers = {{"Bad Name", "v"}}, .error_url = "/[redacted]"}},
      {"bad method", {.method = "GET /x", .url = server.url("/" + secret), .error_url = "/[redacted]"}},
      {"line break in the URL", {.url = server.url("/" + secret + "\r\nHost: x"), .error_url = "/[redacted]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.Do(c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
    // The message names the method as given, then error_url: the bad-method case must contain "GET
    // /x /[redacted]: ".
    EXPECT_NE(r.error().message().find(c.request.method + " /[redacted]: "), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().IsNotSent());
  }
  // No connection at all shows that the input is checked before the client connects.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, TransportFailuresSayWhetherTheRequestWasSent) {
  int closed_port;
  {
    // Started just to obtain a port number; the server is gone at the end of the block, so
    // connecting to that port is refused.
    LocalServer gone([](const RawRequest&) -> std::optional<std::string> { return std::nullopt; });
    closed_port = gone.port();
  }
  TestClient client({.timeout = 300ms});
  auto refused = client.Do({.method = "POST", .url = "http://127.0.0.1:" + std::to_string(closed_port) + "/x", .body = "b"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().IsNotSent());
  EXPECT_FALSE(refused.error().IsTimedOut());
  EXPECT_NE(refused.error().message().find("POST http://127.0.0.1:"), std::string::npos);

  // Returning nullopt leaves the request unanswered with the connection open, so the call can end
  // only by its timeout.
  LocalServer silent([](const RawRequest&) -> std::optional<std::string> { return std::nullopt; });
  auto start = std::chrono::steady_clock::now();
  // The request's own 200ms is given alongside the client's 300ms default.
  auto hung = client.Do({.method = "POST", .url = silent.url("/x"), .body = "b", .timeout = 200ms});
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().IsTimedOut());
  // The server had the request when time ran out, so the error must not claim it was unsent; a
  // caller repeating the POST could make it act twice.
  EXPECT_FALSE(hung.error().IsNotSent());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  LocalServer big([](const RawRequest&) -> std::optional<std::string> { return HttpAnswer(200, "OK", std::string(4096, 'b')); });
  auto too_big = TestClient({.max_response_bytes = 1000}).Do({.url = big.url()});
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().message().find("larger than 1000 bytes"), std::string::npos);

  // Out of file descriptors: the cause by name, not the "Operation canceled" Asio's connect makes of it.
  LocalServer fine([](const RawRequest&) -> std::optional<std::string> { return HttpAnswer(200, "OK", "x"); });
  // Declared outside the block so that the checks run after descriptors are available again. The
  // server is started before the block because it needs descriptors itself.
  std::expected<Response, Error> no_fd;
  {
    fcb::testing::NoFreeDescriptors none;
    no_fd = client.Do({.url = fine.url("/x")});
  }
  ASSERT_FALSE(no_fd);
  EXPECT_TRUE(no_fd.error().IsNotSent());
  EXPECT_NE(no_fd.error().message().find("Too many open files"), std::string::npos) << no_fd.error().message();
}

TEST(HttpClient, VerifiesTheCertificateChainAndTheHostName) {
  fcb::testing::TestCerts certs;
  struct Case {
    std::string cert;
    bool ok;
  };
  // A new server and client for each certificate, so no kept connection or session from one case
  // can affect the next.
  for (const Case& c : {Case{"good", true}, Case{"untrusted", false}, Case{"wrong-host", false}}) {
    SCOPED_TRACE(c.cert);
    LocalServer server([](const RawRequest&) -> std::optional<std::string> { return HttpAnswer(200, "OK", "tls"); },
                       LocalServer::Tls{certs.cert(c.cert), certs.key(c.cert)});
    auto r = TestClient({.timeout = 5s, .ca_file = certs.ca()}).Do({.method = "POST", .url = server.url("/m"), .body = "x"});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (!c.ok) {
      // The certificate is refused during the handshake, before the POST is written, so the error
      // can say that nothing was sent.
      EXPECT_TRUE(r.error().IsNotSent()) << r.error().message();
      EXPECT_TRUE(r.error().IsTlsRefused()) << r.error().message();
    }
  }
}

TEST(HttpClient, KeptConnectionsTheServerClosedAreRepeatedOnlyWhereThatIsSafe) {
  // A connection found closed before the request went costs nothing; one that the server closed as
  // the request came is repeated only for an idempotent method: a POST may have been acted on.
  struct Case {
    const char* name;
    const char* method;
    bool drop_idle;       // the server closed its idle connections before the next request
    bool close_on_first;  // the server closes the kept connection as the next request arrives
    bool answered;
    int requests_seen;
  };
  // In the GET case, request 1 is answered on connection 1, request 2 is dropped there, and the
  // repeat on connection 2 is answered: three seen. The POST case stops at two with an error.
  // Closed while idle, the POST goes straight to connection 2, also making two.
  const Case cases[] = {
      {"closed while idle", "POST", true, false, true, 2},
      {"closed as a GET came", "GET", false, true, true, 3},
      {"closed as a POST came", "POST", false, true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    LocalServer server([&](const RawRequest& r) -> std::optional<std::string> {
      ++seen;
      // An empty string closes the connection without an answer, unlike nullopt, which keeps it
      // open. Testing for connection 1 and the second request lets the repeat through.
      if (c.close_on_first && r.connection == 1 && seen == 2) return std::string();
      return HttpAnswer(200, "OK", "n" + std::to_string(r.connection));
    });
    TestClient client({});
    ASSERT_TRUE(client.Do({.url = server.url()}));
    if (c.drop_idle) {
      server.DropConnections();
      // Waits up to two seconds for the close to be counted, so the next request meets a
      // connection that is already closed.
      for (int i = 0; i < 200 && server.closed() < 1; ++i) std::this_thread::sleep_for(10ms);
    }
    auto r = client.Do({.method = c.method, .url = server.url(), .body = "b"});
    EXPECT_EQ(seen, c.requests_seen);
    ASSERT_EQ(r.has_value(), c.answered) << (r ? r->body : r.error().message());
    if (r) {
      EXPECT_EQ(r->body, "n2");
      EXPECT_EQ(server.connections(), 2);
    } else {
      EXPECT_FALSE(r.error().IsNotSent());
    }
  }
}

TEST(HttpClient, ClosesIdleConnectionsAfterTheIdleTime) {
  LocalServer server([](const RawRequest&) -> std::optional<std::string> { return HttpAnswer(200, "OK", "x"); });
  TestClient client({.idle_timeout = 1s});
  ASSERT_TRUE(client.Do({.url = server.url()}));
  EXPECT_EQ(server.closed(), 0);
  // Closed by the client on its own, with no request to find it stale.
  for (int i = 0; i < 1000 && server.closed() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.closed(), 1);
}

TEST(HttpClient, RefusesChunkedBodiesPastTheLimit) {
  LocalServer server([](const RawRequest&) -> std::optional<std::string> {
    std::string chunk(600, 'c');
    // Chunk sizes are hexadecimal: 258 is 600 bytes, so two chunks make 1200. With no
    // Content-Length to check in advance, the limit has to be applied as the body arrives: the
    // first chunk fits in 1000, the second does not.
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n";
  });
  auto small = TestClient({.max_response_bytes = 1000}).Do({.url = server.url()});
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().message().find("larger than 1000 bytes"), std::string::npos) << small.error().message();
  // The limit is inclusive: 1200 bytes pass a limit of 1200.
  auto fits = TestClient({.max_response_bytes = 1200}).Do({.url = server.url()});
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->body.size(), 1200u);
}

TEST(HttpClient, KeepsTlsConnectionsWithTicketsWaitingAndResumesSessions) {
  fcb::testing::TestCerts certs;
  std::atomic<int> seen{0};
  // Lets the handler reach the server it belongs to. It is set after construction and before the
  // first request, and is atomic because handlers run on the server's side, off the test's thread.
  std::atomic<LocalServer*> self{nullptr};
  LocalServer server(
      [&](const RawRequest&) -> std::optional<std::string> {
        // The second request is answered only once the third has made the client open a connection,
        // so that the two are surely at the client at once.
        if (++seen == 2)
          for (int i = 0; i < 2000 && self.load()->connections() < 2; ++i) std::this_thread::sleep_for(10ms);
        return HttpAnswer(200, "OK", "tls");
      },
      LocalServer::Tls{certs.cert("good"), certs.key("good"), /*hold_second_handshake=*/true});
  self = &server;
  TestClient client({.timeout = 10s, .ca_file = certs.ca()});
  ASSERT_TRUE(client.Do({.url = server.url()}));
  // Two at once: the second is served by the first connection once it is free, not held for the
  // handshake of the one opened for it (held by the server until both are answered), which then
  // goes idle with its session tickets still unread.
  auto other = std::async(std::launch::async, [&] { return client.Do({.url = server.url()}); });
  ASSERT_TRUE(client.Do({.url = server.url()}));
  ASSERT_TRUE(other.get());
  // Both calls were answered while the second handshake was still held, so the first connection
  // served them both.
  EXPECT_EQ(server.handshakes(), 1);
  server.ReleaseSecondHandshake();
  for (int i = 0; i < 3000 && server.handshakes() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);  // the client's side of it done too; if not, it is only waited for
  EXPECT_EQ(server.resumed(), 1);  // it resumed the first connection's session
  // Waiting TLS records are no sign of a closed connection: both are used, none is opened.
  auto third = std::async(std::launch::async, [&] { return client.Do({.url = server.url()}); });
  ASSERT_TRUE(client.Do({.url = server.url()}));
  ASSERT_TRUE(third.get());
  EXPECT_EQ(server.connections(), 2);
  // Connections dropped without a close_notify leave the kept session usable.
  server.DropConnections();
  // Both connections must be gone before the next call, which then has to open a third and resume
  // the kept session again.
  for (int i = 0; i < 3000 && server.closed() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(client.Do({.url = server.url()}));
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(server.resumed(), 2);
}

TEST(AsyncClient, HoldsNoThreadWhileRequestsWait) {
  // The server answers none until all are in: only requests that wait without a thread get there.
  constexpr int kRequests = 100;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  LocalServer server([&](const RawRequest&) -> std::optional<std::string> {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // Waiting releases the mutex, so other handlers can count themselves in. If some requests
    // never arrive, the 20s limit yields 503 and the ok count falls short.
    bool all = cv.wait_for(lock, 20s, [&] { return arrived >= kRequests; });
    return HttpAnswer(all ? 200 : 503, "OK", "x");
  });
  runtime::EventLoop loop(2);
  // The cap equals the number of requests; a lower one would queue some in the client, and the
  // server would never see all 100 at once.
  AsyncClient client(loop.context(), {.max_connections_per_host = kRequests});
  std::atomic<int> ok{0}, done{0};
  for (int i = 0; i < kRequests; ++i)
    boost::asio::co_spawn(loop.context(), client.Do({.url = server.url()}), [&](std::exception_ptr, Result r) {
      if (r && r->status == 200) ++ok;
      ++done;
      cv.notify_all();
    });
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return done == kRequests; }));
  EXPECT_EQ(ok, kRequests);
}

TEST(AsyncClient, ACallResumesOnItsCallersExecutorAndOnTheOwnersStrandNeedsNoLock) {
  LocalServer server([](const RawRequest&) -> std::optional<std::string> { return HttpAnswer(200, "OK", "x"); });
  runtime::EventLoop loop(2);
  const Strand owner = boost::asio::make_strand(loop.context());
  const Strand other = boost::asio::make_strand(loop.context());
  AsyncClient client(owner, {.max_connections_per_host = 2});
  // Touched only by the owner's coroutines, with no lock: ThreadSanitizer finds any step off the strand.
  int answered = 0;
  // The coroutines use this lambda's captures and hold the strand by reference, so both must
  // outlive them; the test waits on the futures before leaving the scope.
  auto caller = [&](const Strand& on, bool shares) -> boost::asio::awaitable<bool> {
    bool stayed = true;
    for (int i = 0; i < 5; ++i) {
      Request request{.url = server.url()};  // named: GCC 12 destroys a braced temporary in a co_await twice
      auto r = co_await client.Do(std::move(request));
      // Checked after every co_await: the client works on the owner's strand, yet a caller from
      // the other strand must resume on its own.
      stayed = stayed && on.running_in_this_thread();
      if (r && r->status == 200 && shares) ++answered;
    }
    co_return stayed;
  };
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(boost::asio::co_spawn(owner, caller(owner, true), boost::asio::use_future));
    calls.push_back(boost::asio::co_spawn(other, caller(other, false), boost::asio::use_future));
  }
  for (auto& c : calls) {
    // A bounded wait turns a stuck coroutine into a failure instead of a hang in get().
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(c.get());
  }
  // Reads the counter on the owner's strand too, keeping every access there. Four owner coroutines
  // with five requests each make 20.
  EXPECT_EQ(boost::asio::co_spawn(owner, [&]() -> boost::asio::awaitable<int> { co_return answered; }, boost::asio::use_future).get(), 20);
}

TEST(AsyncClient, QueuesRequestsBeyondTheConnectionCapOnWarmConnections) {
  LocalServer server([](const RawRequest&) -> std::optional<std::string> {
    // The delay keeps connections busy long enough for the 40 requests to overlap and queue behind
    // the cap of 4.
    std::this_thread::sleep_for(5ms);
    return HttpAnswer(200, "OK", "x");
  });
  runtime::EventLoop loop(2);
  AsyncClient client(loop.context(), {.max_connections_per_host = 4});
  constexpr int kRequests = 40;
  std::mutex m;
  std::condition_variable cv;
  int ok = 0, done = 0;
  for (int i = 0; i < kRequests; ++i)
    boost::asio::co_spawn(loop.context(), client.Do({.url = server.url()}), [&](std::exception_ptr, Result r) {
      // Completions can run on either loop thread; the mutex guards the plain counters and pairs
      // with the wait below.
      std::lock_guard lock(m);
      ok += r && r->status == 200;
      ++done;
      cv.notify_all();
    });
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return done == kRequests; }));
  EXPECT_EQ(ok, kRequests);
  EXPECT_LE(server.connections(), 4);
}

}  // namespace
}  // namespace fcb::http
