#pragma once
// A throw-away CA and a server certificate for TLS tests outside the namespace (the namespace runner
// makes its own). Made with the openssl command.

#include <expected>
#include <filesystem>
#include <string>

namespace sim {

struct TestCertificates {
  std::string ca_file;    // PEM of the CA, to trust
  std::string cert_file;  // server certificate chain: localhost, 127.0.0.1, discord.com, *.discord.gg
  std::string key_file;
};

// Writes the files into `dir` (which must exist).
std::expected<TestCertificates, std::string> MakeTestCertificates(const std::filesystem::path& dir);

}  // namespace sim
