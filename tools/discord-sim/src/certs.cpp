/*
 * Creates a throwaway CA and a server certificate signed by it, running the openssl command line
 * tool for each step. The steps hand their results on as files in the given directory, so their
 * order is fixed, and the first failure ends the sequence with an error text.
 */
#include "sim/certs.hpp"

#include <fstream>

#include "sim/process.hpp"

namespace sim {

namespace {
// Only a normal exit with code 0 counts as success; otherwise the error carries what openssl wrote
// to stderr.
std::expected<void, std::string> Run(std::vector<std::string> argv) {
  auto p = Process::Start({.argv = std::move(argv)});
  if (!p) return std::unexpected(p.error());
  auto st = (*p)->WaitExitOrKill(Ms(30000));
  if (!st.exited || st.code != 0) return std::unexpected("openssl failed: " + (*p)->Stderr());
  return {};
}
}  // namespace

std::expected<TestCertificates, std::string> MakeTestCertificates(const std::filesystem::path& dir) {
  auto f = [&](const char* n) { return (dir / n).string(); };
  {
    // The enclosing block closes the stream, so the file is complete on disk before openssl reads
    // it.
    std::ofstream ext(f("server.ext"));
    ext << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:discord.com,DNS:gateway.discord.gg,DNS:*.discord.gg\n";
  }
  // Shared by both key generations. -nodes leaves the keys unencrypted, so no passphrase prompt
  // can stall the run.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"openssl", "req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-days", "2", "-subj", "/CN=friendcode-bot test CA", "-addext",
                       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                       "-keyout", f("ca.key"), "-out", f("ca.crt")});
  if (auto r = Run(ca); !r) return std::unexpected(r.error());
  std::vector<std::string> csr = {"openssl", "req", "-new"};
  csr.insert(csr.end(), ec.begin(), ec.end());
  csr.insert(csr.end(), {"-subj", "/CN=localhost", "-keyout", f("server.key"), "-out", f("server.csr")});
  if (auto r = Run(csr); !r) return std::unexpected(r.error());
  if (auto r = Run({"openssl", "x509", "-req", "-in", f("server.csr"), "-CA", f("ca.crt"), "-CAkey", f("ca.key"),
                    "-CAcreateserial", "-days", "2", "-extfile", f("server.ext"), "-out", f("server.crt")});
      !r)
    return std::unexpected(r.error());
  return TestCertificates{f("ca.crt"), f("server.crt"), f("server.key")};
}

}  // namespace sim
