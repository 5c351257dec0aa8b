#pragma once
// What a failed connection attempt really was, where Asio and OpenSSL say less. Shared by the HTTP
// client and the gateway, so that both name a fault the same way.

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace fcb::runtime {

// Boost 1.74's range connect reports a socket it could not open ("Too many open files") as
// "Operation canceled". Opening one of the same kind tells that from a real cancellation.
inline boost::system::error_code ConnectCause(boost::system::error_code ec, const boost::asio::ip::tcp::endpoint& to) {
  if (ec != boost::asio::error::operation_aborted) return ec;
  int fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {errno, boost::system::system_category()};
  ::close(fd);
  return ec;
}

// After a failed handshake: why the peer's certificate was refused, or empty when it was not.
inline std::string CertificateRefusal(const SSL* ssl) {
  long verdict = SSL_get_verify_result(ssl);
  if (verdict == X509_V_OK) return {};
  return std::string("TLS: the server's certificate was refused: ") + X509_verify_cert_error_string(verdict);
}

}  // namespace fcb::runtime
