// Inside the test namespace a plain client reaches the simulator as discord.com and the gateway
// hosts over TLS, trusting only the test CA.

#include <gtest/gtest.h>

#include "sim/e2e.hpp"
#include "sim/ws_client.hpp"

namespace {

using namespace std::chrono_literals;

// The curl child gets neither an address nor a CA option, so both name resolution and trust must
// come from the namespace it runs in. The reply and the simulator's own request log are checked,
// so an answer from anywhere else would fail.
TEST(Namespace, CurlReachesDiscordComAndTheGatewayHostsOverTls) {
  sim::E2E env;
  // curl gives up by itself after 10 s, before the 15 s kill below, so a hang still leaves its
  // reason on stderr.
  auto curl = sim::Process::Start({.argv = {"curl", "-sS", "--max-time", "10", "https://discord.com/api/v9/users/@me",
                                            "-H", "Authorization: Bot " + env.discord().options().token}});
  ASSERT_TRUE(curl);
  auto st = (*curl)->WaitExitOrKill(15s);
  EXPECT_TRUE(st.exited && st.code == 0) << (*curl)->Stderr();
  EXPECT_NE((*curl)->Stdout().find(env.discord().options().bot_user.id), std::string::npos) << (*curl)->Stdout();
  auto req = env.discord().WaitForRequest({"GET", "/users/@me"}, 1s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->header("Host"), "discord.com");

  for (std::string url : {env.discord().gateway_url(), env.discord().resume_gateway_url()}) {
    auto ws = sim::WsClient::Connect(url + "/?v=9&encoding=json");
    ASSERT_TRUE(ws) << ws.error();
    auto hello = (*ws)->Receive(3s);
    ASSERT_TRUE(hello);
    EXPECT_NE(hello->text.find("\"op\":10"), std::string::npos);
  }
  // Both clients are gone by now, yet their connections stay listed in the order they were made:
  // index 1 is the resume host.
  auto conns = env.discord().Connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[1].host, sim::kResumeHost);
}

TEST(Namespace, BackendListensOnItsFixedPort) {
  sim::E2E env;
  // The request sends an empty friend_code, so "FC-42" in the output can only come from this user.
  env.backend().AddUser("42", "FC-42");
  auto curl = sim::Process::Start(
      {.argv = {"curl", "-sS", "--max-time", "10", "-d", R"([{"id":0,"created_at":"","discord_id":"42","friend_code":""}])",
                "http://127.0.0.1:8383/api/v1/users"}});
  ASSERT_TRUE(curl);
  EXPECT_EQ((*curl)->WaitExitOrKill(15s).code, 0);
  EXPECT_NE((*curl)->Stdout().find("FC-42"), std::string::npos) << (*curl)->Stdout();
}

}  // namespace
