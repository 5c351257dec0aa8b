// The sample backend: what the bot's backend client is tested against must answer in the agreed
// forms and record the request bytes as they arrived.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "sim/backend.hpp"

namespace {

using namespace std::chrono_literals;

// A connected socket to the loopback port with a read time limit, or -1.
int Dial(std::uint16_t port, timeval read_limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

// One request over a raw socket; returns the whole answer (the backend closes on Connection: close).
std::string Raw(std::uint16_t port, const std::string& request) {
  int fd = Dial(port, {5, 0});
  if (fd < 0) return {};
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string Body(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

TEST(Backend, TokensAreQuotedAndStablePerUserRecordsFollowRequestOrder) {
  sim::Backend b;
  b.AddUser("111", "AAAA-BBBB");
  b.AddUser("333", "CCCC-DDDD");
  auto get = [&](const std::string& id) {
    return Body(Raw(b.port(), "GET /api/v1/token/" + id + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  };
  std::string t1 = get("111");
  ASSERT_GE(t1.size(), 3u);
  EXPECT_EQ(t1.front(), '"');
  EXPECT_EQ(t1.back(), '"');
  EXPECT_EQ(get("111"), t1);
  EXPECT_NE(get("222"), t1);
  EXPECT_EQ("\"" + b.TokenOf("111").value() + "\"", t1);

  std::string body =
      R"([{"id":0,"created_at":"","discord_id":"333","friend_code":""},{"id":0,"created_at":"","discord_id":"222","friend_code":""},)"
      R"({"id":0,"created_at":"","discord_id":"111","friend_code":""}])";
  std::string req = "POST /api/v1/users HTTP/1.1\r\nHost: 127.0.0.1:8383\r\nContent-Type: application/json; charset=utf-8\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::string res = Body(Raw(b.port(), req));
  EXPECT_EQ(res.find("333"), res.find("\"discord_id\":\"333\"") + 14);
  EXPECT_LT(res.find("CCCC-DDDD"), res.find("AAAA-BBBB"));
  EXPECT_EQ(res.find("222"), std::string::npos);
  EXPECT_EQ(res.rfind("[{\"id\":", 0), 0u);
  EXPECT_EQ(b.Requests().back().raw, req);
  EXPECT_EQ(Body(Raw(b.port(), "POST /api/v1/users HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnull")), "[]");
}

TEST(Backend, OverridesAndTheNeverAnsweringMode) {
  sim::Backend b;
  b.Override({"GET", "/api/v1/token/*"}, 404, "not here\n", 1);
  b.SetTokenAnswer("7", "plain-token\n");
  std::string r = Raw(b.port(), "GET /api/v1/token/7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(Body(r), "not here\n");
  EXPECT_EQ(Body(Raw(b.port(), "GET /api/v1/token/7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")), "plain-token\n");
  b.NeverAnswer({"POST", "/api/v1/users"});
  int fd = Dial(b.port(), {0, 300000});
  ASSERT_GE(fd, 0);
  std::string req = "POST /api/v1/users HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n[]";
  (void)!::write(fd, req.data(), req.size());
  char c;
  EXPECT_LT(::read(fd, &c, 1), 0);  // nothing, not even a close
  ::close(fd);
  EXPECT_TRUE(b.WaitForRequests(3, 1s));
}

// Down means what an absent backend means to a client: refused connections, kept-alive ones dropped.
TEST(Backend, GoingDownDropsConnectionsAndRefusesNewOnesUntilUpAgain) {
  sim::Backend b;
  const std::string get = "GET /api/v1/token/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  int kept = Dial(b.port(), {5, 0});
  ASSERT_GE(kept, 0);
  const std::string keep_alive = "GET /api/v1/token/1 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(kept, keep_alive.data(), keep_alive.size()), static_cast<ssize_t>(keep_alive.size()));
  char answer[4096];
  ASSERT_GT(::read(kept, answer, sizeof answer), 0);  // answered and kept open

  b.SetDown(true);
  char c;
  EXPECT_EQ(::read(kept, &c, 1), 0);  // closed by the backend, not timed out
  ::close(kept);
  EXPECT_EQ(Raw(b.port(), get), "");  // refused
  std::this_thread::sleep_for(200ms);   // down a while, with nothing at all pending
  b.SetDown(false);
  EXPECT_EQ(Raw(b.port(), get).rfind("HTTP/1.1 200", 0), 0u);
}

}  // namespace
