// The backend calls against a local server: request shape, answers, redirects, reuse, failures.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/backend.hpp"
#include "runtime/loop.hpp"
#include "print.hpp"
#include "test_server.hpp"

namespace fcb::backend {
namespace {

using testing::Answer;
using testing::Received;
using testing::Reply;
using testing::TestServer;

// The slash at the end counts: the handlers cut the ID out with substr(kTokenPath.size()), 14
// characters, so "/api/v1/token/111" leaves "111".
constexpr std::string_view kTokenPath = "/api/v1/token/";

// The client on a loop of its own behind blocking calls, so that each case reads as a request and
// its answer. Calls from several threads still run side by side on the loop.
class Blocking {
 public:
  // The limit is in milliseconds; the silent-backend case passes a short one so that it needn't
  // wait out the default.
  explicit Blocking(std::string url, std::int64_t limit = kCallLimitMs) : client_(loop_.context(), std::move(url), limit) {}
  std::expected<std::string, CallError> GetToken(std::string id) { return Run(client_.GetToken(std::move(id))); }
  std::expected<std::vector<userStruct>, CallError> GetFriendCodes(std::vector<std::string> users) {
    return Run(client_.GetFriendCodes(std::move(users)));
  }

 private:
  // Starts the coroutine on the loop and blocks the calling thread on its future. An exception
  // that leaves the coroutine is rethrown here by get(). It must not be called from one of the
  // loop's own threads, which would then wait for work it may have to run itself.
  template <class T>
  T Run(boost::asio::awaitable<T> call) {
    return boost::asio::co_spawn(loop_.context(), std::move(call), boost::asio::use_future).get();
  }
  // Declared before client_, which takes this loop's context in its constructor; members are
  // destroyed in reverse, so the client goes while the loop still exists. Two threads let handlers
  // of concurrent calls truly run in parallel.
  runtime::EventLoop loop_{2};
  AccountLink client_;
};

// The token for a path: "tok-" and the ID as it arrived, so each caller can tell its own answer.
Reply TokenFor(const Received& r) {
  // A path outside the token prefix gets a 404, which the cases see as "failed" rather than as an
  // odd token. For ID 111 the body is "tok-111" with its double quotes, so the client's quote
  // removal is exercised too.
  if (!r.target.starts_with(kTokenPath)) return Answer(404, "no such path");
  return Answer(200, "\"tok-" + r.target.substr(kTokenPath.size()) + "\"");
}

TEST(BackendClient, TokenRequestHasTheAgreedShape) {
  TestServer server(TokenFor);
  Blocking client(server.url());
  ASSERT_EQ(client.GetToken("111").value_or("failed"), "tok-111");

  // The server stores a request before it hands back the reply, so once the call has returned its
  // request is in this copy. The size is asserted before the element is taken.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Received& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v1/token/111");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.values("Host"), std::vector<std::string>{server.url().substr(7)});
  EXPECT_EQ(r.header("User-Agent"), "friendcode-bot/0.1.0");
  EXPECT_NE(r.header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST(BackendClient, TheIdCannotChangeThePath) {
  struct Case {
    std::string id;
    std::string target;
  };
  // Each byte that could act as URL syntax must arrive percent-encoded. The percent sign is
  // encoded as well, so "%41 b" becomes "%2541%20b" and decodes to the ID as given, not to "A b".
  // A two-byte character gives two escapes, and ".." is escaped because a plain one is a dot
  // segment that URL handling may resolve away. An empty ID still makes a request.
  const Case cases[] = {
      {"80351110224678912", "/api/v1/token/80351110224678912"},
      {"a-b_c~", "/api/v1/token/a-b_c~"},
      {"..", "/api/v1/token/%2E%2E"},
      {"../../users", "/api/v1/token/%2E%2E%2F%2E%2E%2Fusers"},
      {"1?admin=1#x", "/api/v1/token/1%3Fadmin%3D1%23x"},
      {"%41 b", "/api/v1/token/%2541%20b"},
      {"1\r\nX-Evil: 1", "/api/v1/token/1%0D%0AX-Evil%3A%201"},
      {"\xC3\xA9", "/api/v1/token/%C3%A9"},
      {"", "/api/v1/token/"},
  };
  TestServer server([](const Received&) { return Answer(200, "t"); });
  Blocking client(server.url());
  for (const auto& c : cases) {
    EXPECT_TRUE(client.GetToken(c.id).has_value()) << c.target;
  }
  // The calls ran one after another, so request i belongs to case i; the size check keeps the
  // indexing below in range and shows that no ID caused an extra request.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].target, cases[i].target);
    // Had the CR LF in that ID gone out raw, the server would have read the rest of it as a header
    // of its own.
    EXPECT_TRUE(requests[i].values("X-Evil").empty());
  }
}

TEST(BackendClient, TokenIsTheBodyWithoutDoubleQuotesOrTheSpaceAround) {
  struct Case {
    std::string body;
    std::string token;
  };
  const Case cases[] = {
      {"\"abc\"", "abc"},
      // The white space around it only ever ended the link.
      {"\"abc\"\n", "abc"},
      {"  bare token \r\n", "bare token"},
      {"a\"b\"\"c", "abc"},
      {R"("x\"y\\z\u0041")", R"(x\y\\z\u0041)"},
      // Nothing but white space once the quotes are gone: no token, a failed request.
      {"", "failed"},
      {"\"\"", "failed"},
      {"\" \"\r\n\t", "failed"},
      // A JSON value that is no string: the backend saying it has no token.
      {"null", "failed"},
      {R"({"error":"user not found"})", "failed"},
  };
  for (const auto& c : cases) {
    TestServer server([&](const Received&) { return Answer(200, c.body); });
    // The temporary client and its loop end with this statement; the result is held by value and
    // outlives them.
    auto token = Blocking(server.url()).GetToken("1");
    // No case has "failed" as a real token, so the word can stand for an error here.
    EXPECT_EQ(token.value_or("failed"), c.token) << c.body;
    if (!token) {
      EXPECT_EQ(token.error().message, "backend: GET " + server.url() + "/api/v1/token/1: the answer holds no token");
    }
  }
}

TEST(BackendClient, FriendCodesRequestHasTheAgreedShape) {
  struct Case {
    std::vector<std::string> users;
    std::string body;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(std::to_string(100000000000000000 + i));
  // Every field of a record is sent, with 0 or an empty string where nothing is known, and an
  // empty list goes out as null, not as []. In the large case the expected body comes from
  // EncodeUsers itself, so that case checks how a body of about 3,000 bytes travels, while the two
  // literals pin the encoding.
  const Case cases[] = {
      {{"111", "222"},
       R"([{"id":0,"created_at":"","discord_id":"111","friend_code":""},)"
       R"({"id":0,"created_at":"","discord_id":"222","friend_code":""}])"},
      {{}, "null"},
      // Large enough that a client asking for a 100 Continue would wait for it first.
      {many, EncodeUsers([&] {
         // Just the ID is set; the other fields keep their defaults, as in the literal case above.
         std::vector<userStruct> v(many.size());
         for (std::size_t i = 0; i < many.size(); ++i) v[i].DiscordId = many[i];
         return v;
       }())},
  };
  TestServer server([](const Received&) { return Answer(200, "[]"); });
  Blocking client(server.url());
  for (const auto& c : cases) {
    EXPECT_TRUE(client.GetFriendCodes(c.users).has_value());
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Received& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/v1/users");
    EXPECT_EQ(r.values("Content-Type"), std::vector<std::string>{"application/json; charset=utf-8"});
    // One Content-Length with the exact size: a chunked body would have none, and a repeated
    // header would make the list longer.
    EXPECT_EQ(r.values("Content-Length"), std::vector<std::string>{std::to_string(cases[i].body.size())});
    EXPECT_TRUE(r.values("Expect").empty());
    EXPECT_EQ(r.body, cases[i].body);
  }
}

TEST(BackendClient, FriendCodesAreTheDecodedAnswer) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<userStruct> want;
  };
  // Keys match whatever their case, and a field left out becomes 0 or empty. The first case asks
  // for 111 then 222 and gets 222 first, so a caller must match records by ID, not by position. A
  // 200 answer that is no array counts as a success with no records.
  const Case cases[] = {
      {"records for some users, in the backend's order",
       R"([{"id":7,"created_at":"2024-05-01","discord_id":"222","friend_code":"AB-CD"},{"DISCORD_ID":"111","Friend_Code":"X"}])",
       {{7, "2024-05-01", "222", "AB-CD"}, {0, "", "111", "X"}}},
      {"empty array", "[]", {}},
      {"null", "null", {}},
      {"HTML page", "<html>oops</html>", {}},
      {"object", R"({"discord_id":"111"})", {}},
  };
  for (const auto& c : cases) {
    TestServer server([&](const Received&) { return Answer(200, c.body, "Content-Type: application/json\r\n"); });
    auto got = Blocking(server.url()).GetFriendCodes({"111", "222"});
    // Asserted, not expected, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(BackendClient, GzipAnswersAreDecompressed) {
  const std::string records = R"([{"id":1,"created_at":"","discord_id":"111","friend_code":"GZ"}])";
  TestServer server([&](const Received& r) {
    // A client that doesn't offer gzip gets a 400, so the test fails when compression isn't asked
    // for as well as when the answer isn't unpacked.
    if (r.header("Accept-Encoding").find("gzip") == std::string::npos) return Answer(400, "gzip not offered");
    const std::string body = r.method == "POST" ? records : "\"zipped-token\"";
    return Answer(200, testing::Gzip(body), "Content-Encoding: gzip\r\n");
  });
  Blocking client(server.url());
  EXPECT_EQ(client.GetToken("1").value_or("failed"), "zipped-token");
  auto got = client.GetFriendCodes({"111"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<userStruct>{{1, "", "111", "GZ"}}));
}

TEST(BackendClient, FollowsTenRedirectsAndRefusesTheEleventh) {
  // /api/v1/token/rN answers with a redirect to rN-1, and r0 with the token.
  TestServer server([](const Received& r) {
    // The extra 1 skips the "r": "/api/v1/token/r10" gives 10.
    const int n = std::stoi(r.target.substr(kTokenPath.size() + 1));
    if (n == 0) return Answer(200, "\"arrived\"");
    // Location holds a path without scheme or host, so the client also has to resolve it against
    // the URL it asked.
    return Answer(302, "", "Location: " + std::string(kTokenPath) + "r" + std::to_string(n - 1) + "\r\n");
  });
  Blocking client(server.url());
  // r10 takes ten redirects to reach r0, so the server sees eleven requests. r11 would need one
  // more: the redirect from r1 to r0 is its eleventh and must be refused.
  EXPECT_EQ(client.GetToken("r10").value_or("failed"), "arrived");
  auto eleven = client.GetToken("r11");
  ASSERT_FALSE(eleven.has_value());
  // Without its first letter the word matches both "Redirect" and "redirect".
  EXPECT_NE(eleven.error().message.find("edirect"), std::string::npos) << eleven.error().message;
}

TEST(BackendClient, LoopbackNeverGoesThroughAProxy) {
  // A proxy that is not there: a call routed through it would fail.
  struct ProxyEnv {
    explicit ProxyEnv(const std::string& proxy) {
      for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, proxy.c_str(), 1);
      // An exemption for loopback already in the environment would keep the call off the proxy by
      // itself, and the test would then prove nothing.
      for (const char* name : {"no_proxy", "NO_PROXY"}) ::unsetenv(name);
    }
    ~ProxyEnv() {
      for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
    }
  };
  TestServer server(TokenFor);
  // Set before the client is built, so the variables are in place whether they are read at
  // construction or at the call.
  const ProxyEnv env("http://127.0.0.2:" + std::to_string(testing::ClosedPort()));
  EXPECT_EQ(Blocking(server.url()).GetToken("1").value_or("failed"), "tok-1");
}

TEST(BackendClient, ConnectionsAreReusedAcrossCallsAndThreads) {
  TestServer server([](const Received& r) { return r.method == "POST" ? Answer(200, "[]") : TokenFor(r); });
  Blocking client(server.url());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(client.GetToken("1").has_value());
    EXPECT_TRUE(client.GetFriendCodes({"1"}).has_value());
  }
  // Each thread is joined before the next starts, so no two calls overlap and one connection can
  // carry all nine, GET and POST alike.
  for (int i = 0; i < 3; ++i) {
    std::thread([&] { EXPECT_TRUE(client.GetToken("2").has_value()); }).join();
  }
  EXPECT_EQ(server.accepted(), 1);
}

TEST(BackendClient, ConcurrentCallersEachGetTheirOwnToken) {
  TestServer server(TokenFor);
  Blocking client(server.url());
  constexpr int kCallers = 20;
  std::vector<std::string> got(kCallers);
  // Holds every thread until the last has arrived, so that the calls overlap instead of each
  // finishing before the next thread is up.
  std::latch start(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element of a vector that is already at full size, so no lock is
      // needed; the elements are read after the joins.
      got[i] = client.GetToken("user" + std::to_string(i)).value_or("failed");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], "tok-user" + std::to_string(i));
  // A second round finds the connections of the first open. A connection the kernel completed for
  // the first round may not have reached the server's accept yet: it counts once the count holds.
  int before = server.accepted();
  // Waits until the count has stood still for 100 ms, for at most 20 rounds or about two seconds.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (server.accepted() == before) break;
    before = server.accepted();
  }
  EXPECT_EQ(client.GetToken("again").value_or("failed"), "tok-again");
  EXPECT_EQ(server.accepted(), before);
}

TEST(BackendClient, NonSuccessStatusIsAnErrorWithoutTheBody) {
  // A redirect without a Location is a final answer too, and not a 2xx.
  for (int status : {301, 404, 500, 503}) {
    TestServer server([&](const Received&) { return Answer(status, "\"secret-looking-body\""); });
    Blocking client(server.url());
    auto token = client.GetToken("111");
    auto codes = client.GetFriendCodes({"111"});
    ASSERT_FALSE(token.has_value()) << status;
    ASSERT_FALSE(codes.has_value()) << status;
    // Both calls must name the status and keep the body out, since a token answer's body can be a
    // secret and messages end up in logs.
    for (const std::string& message : {token.error().message, codes.error().message}) {
      EXPECT_NE(message.find(std::to_string(status)), std::string::npos) << message;
      EXPECT_EQ(message.find("secret-looking-body"), std::string::npos) << message;
    }
    EXPECT_NE(token.error().message.find("/api/v1/token/111"), std::string::npos) << token.error().message;
    EXPECT_NE(codes.error().message.find("/api/v1/users"), std::string::npos) << codes.error().message;
  }
}

// The reason phrase is the backend's own text: a long one is cut as Discord's text bodies are, not
// inside a character, and the log line stays short.
TEST(BackendClient, ALongReasonPhraseIsCut) {
  // The bound is 200 bytes, and the number in brackets is the full length before the cut. In the
  // last case 199 + 2 + 100 makes 301 bytes; a cut at 200 would split the two-byte character, so
  // it moves back to 199.
  struct Case {
    std::string reason, shown;
  } cases[] = {
      {"Internal Server Error", "500 Internal Server Error"},
      {std::string(7000, 'x'), "500 " + std::string(200, 'x') + "... (7000 bytes)"},
      // 199 bytes, then a two-byte character across the bound.
      {std::string(199, 'y') + "\xc3\xa9" + std::string(100, 'z'), "500 " + std::string(199, 'y') + "... (301 bytes)"},
  };
  for (const auto& c : cases) {
    TestServer server([&](const Received&) {
      // Written by hand, because Answer makes up its own reason phrase.
      return Reply{"HTTP/1.1 500 " + c.reason + "\r\nContent-Length: 0\r\n\r\n"};
    });
    Blocking client(server.url());
    auto token = client.GetToken("111");
    ASSERT_FALSE(token.has_value());
    const std::string& message = token.error().message;
    // Just the end is compared, as the text before it names the request. The failure output is
    // kept to 300 bytes in case the phrase was not cut.
    EXPECT_TRUE(message.ends_with(": " + c.shown)) << message.substr(0, 300);
  }
}

TEST(BackendClient, UnreachableBackendIsAnError) {
  // Nothing listens on that port, so the connection itself fails and no HTTP answer exists; the
  // messages must still say which request it was.
  Blocking client("http://127.0.0.1:" + std::to_string(testing::ClosedPort()));
  auto token = client.GetToken("111");
  auto codes = client.GetFriendCodes({"111"});
  ASSERT_FALSE(token.has_value());
  ASSERT_FALSE(codes.has_value());
  EXPECT_NE(token.error().message.find("/api/v1/token/111"), std::string::npos) << token.error().message;
  EXPECT_NE(codes.error().message.find("/api/v1/users"), std::string::npos) << codes.error().message;
}

TEST(BackendClient, SilentBackendIsCutOffWithinTheLimit) {
  // With hang set the server keeps the connection open without a byte, so neither a close nor an
  // error ends the wait: the client's own limit has to.
  TestServer server([](const Received&) { return Reply{.raw = {}, .hang = true}; });
  constexpr std::int64_t kLimitMs = 500;
  Blocking client(server.url(), kLimitMs);
  const auto started = std::chrono::steady_clock::now();
  // Starts out holding an empty list, which counts as a value, so the check below passes just when
  // the call really stored an error. It is read after the join.
  std::expected<std::vector<userStruct>, CallError> codes;
  // Both calls wait side by side, so the test takes about one limit, not two.
  std::thread other([&] { codes = client.GetFriendCodes({"111"}); });
  auto token = client.GetToken("111");
  other.join();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(token.has_value());
  EXPECT_FALSE(codes.has_value());
  // Room for a slow machine, far below what a held handler would take.
  EXPECT_GE(elapsed, std::chrono::milliseconds(kLimitMs));
  // With a limit of 500 ms this allows up to 4.5 seconds.
  EXPECT_LT(elapsed, std::chrono::milliseconds(kLimitMs + 4'000));
}

}  // namespace
}  // namespace fcb::backend
