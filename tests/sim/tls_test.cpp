// TLS mode outside the namespace: REST and gateway on one TLS listener, verified against a test CA.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "sim/certs.hpp"
#include "sim/process.hpp"
#include "sim/simulator.hpp"
#include "sim/ws_client.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Tls, RestAndGatewayShareOneVerifiedListener) {
  char tmpl[] = "/tmp/fcb-sim-tls-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  std::filesystem::path dir = tmpl;
  auto certs = sim::MakeTestCertificates(dir);
  ASSERT_TRUE(certs) << certs.error();
  sim::Options o;
  o.token = "tok";
  o.tls = sim::TlsFiles{certs->cert_file, certs->key_file};
  o.gateway_url = "";  // wss://127.0.0.1:PORT
  {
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
  std::filesystem::remove_all(dir);
}

}  // namespace
