#pragma once
// The TLS client settings every connection of the process shares, the HTTP client's and the
// gateway's alike: peers verified against the system store or a CA file, TLS 1.2 at the least.

#include <string>

#include <boost/asio/ssl/context.hpp>

namespace fcb::runtime {

// Sets `context` up as a verifying TLS 1.2+ client trusting `ca_file` (empty: the system store).
// Empty when that worked; else why the trusted certificates could not be read, and then every
// handshake through `context` fails.
std::string SetUpTlsClient(boost::asio::ssl::context& context, const std::string& ca_file);

}  // namespace fcb::runtime
