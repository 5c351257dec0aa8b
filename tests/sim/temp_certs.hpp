/*
 * The constructor leaves either the certificate paths or an error text, so callers test the object
 * before reaching the paths through the arrow.
 */
#pragma once
// A throw-away CA and server certificate in a temporary directory that goes with the object.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "sim/certs.hpp"

namespace sim_test {

struct TempCerts {
  TempCerts() {
    char tmpl[] = "/tmp/fcb-sim-certs-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error = "mkdtemp failed";
      return;
    }
    // Set before generation, so a failed generation still gets its directory removed.
    dir = tmpl;
    auto made = sim::MakeTestCertificates(dir);
    if (made) files = *made;
    else error = made.error();
  }
  ~TempCerts() {
    std::error_code ec;
    // Empty after a failed mkdtemp; the error code keeps removal failures from throwing.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  // A copy's destructor would delete files the other still names.
  TempCerts(const TempCerts&) = delete;
  TempCerts& operator=(const TempCerts&) = delete;

  explicit operator bool() const { return files.has_value(); }
  const sim::TestCertificates* operator->() const { return &*files; }

  std::filesystem::path dir;
  std::optional<sim::TestCertificates> files;
  std::string error;
};

}  // namespace sim_test
