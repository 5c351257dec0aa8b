#pragma once
// Throw-away certificates made with the openssl command: a test CA, a server certificate it signed for
// 127.0.0.1/localhost, one it signed for another host name, one naming localhost only in its CN, one
// for gate*.fcb.test (a partial wildcard), and a self-signed one nobody trusts.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fcb::testing {

class TestCerts {
 public:
  TestCerts() {
    char tmpl[] = "/tmp/fcb-certs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const std::string d = dir_.string();
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    Run("openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=fcb-test-ca");
    Sign("good", "DNS:localhost,IP:127.0.0.1");
    Sign("wrong-host", "DNS:other.example");
    Sign("cn-only", "", "localhost");
    Sign("partial-wildcard", "DNS:gate*.fcb.test");
    Run("openssl req -x509" + key + " -keyout " + d + "/untrusted.key -out " + d +
        "/untrusted.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
  }
  ~TestCerts() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  std::string ca() const { return file("ca.pem"); }
  std::string cert(const std::string& name) const { return file(name + ".pem"); }
  std::string key(const std::string& name) const { return file(name + ".key"); }

 private:
  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  static void Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  // No subjectAltName when `san` is empty.
  void Sign(const std::string& name, const std::string& san, const std::string& cn = "") {
    const std::string d = dir_.string();
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/" + name +
        ".key -out " + d + "/" + name + ".csr -subj /CN=" + (cn.empty() ? name : cn));
    std::ofstream(d + "/" + name + ".ext") << (san.empty() ? "" : "subjectAltName=" + san) << "\n";
    Run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
  }

  std::filesystem::path dir_;
};

}  // namespace fcb::testing
