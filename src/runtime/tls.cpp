#include "runtime/tls.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fcb::runtime {

namespace ssl = boost::asio::ssl;

std::string SetUpTlsClient(ssl::context& context, const std::string& ca_file) {
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context.set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (ca_file.empty()) context.set_default_verify_paths(ec);
  else context.load_verify_file(ca_file, ec);
  if (ec)
    return "cannot read the trusted certificates" + (ca_file.empty() ? "" : " in " + ca_file) + ": " + ec.message();
  // OpenSSL decodes a certificate's extensions on first use and reads them unlocked: two handshakes
  // verifying against the same trusted certificate at once race there. Decoded here, before any.
  if (STACK_OF(X509_OBJECT)* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.native_handle())))
    for (int i = 0; i < sk_X509_OBJECT_num(trusted); ++i)
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i))) X509_check_purpose(cert, -1, 0);
  return {};
}

}  // namespace fcb::runtime
