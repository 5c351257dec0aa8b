#pragma once
// The client tests' simulator over TLS: one test CA for the whole binary, and the simulator's
// options for a token.

#include <string>

#include "../http/test_certs.hpp"
#include "sim/simulator.hpp"

namespace fcb::discord {

inline const fcb::testing::TestCerts& TestCerts() {
  static const fcb::testing::TestCerts certs;
  return certs;
}

inline sim::Options TlsSimOptions(std::string token) {
  sim::Options o;
  o.tls = sim::TlsFiles{TestCerts().cert("good"), TestCerts().key("good")};
  o.token = std::move(token);
  return o;
}

}  // namespace fcb::discord
