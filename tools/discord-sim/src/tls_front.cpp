// The TLS front: TLS is terminated in front of the plain listeners, and ALPN picks which one a
// connection is relayed to.

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include <array>
#include <cstring>
#include <string_view>

#include "net.hpp"

namespace sim::detail {
namespace {

namespace ssl = net::ssl;

// TLS is terminated in front of the plain listener: the sessions then exist for one stream type
// only, which halves their compile time, and a TLS connection behaves like a plain one in
// everything the simulator does. Either side closing closes both, as a TCP close does.
// A client that chose "h2" through ALPN is relayed to the HTTP/2 listener instead.
class TlsRelay : public std::enable_shared_from_this<TlsRelay> {
 public:
  TlsRelay(tcp::socket outer, ssl::context& ctx, tcp::endpoint inner, tcp::endpoint inner_h2)
      : tls_(std::move(outer), ctx), plain_(tls_.get_executor()), inner_(inner), inner_h2_(inner_h2) {}

  auto executor() { return tls_.get_executor(); }

  void Start() {
    beast::get_lowest_layer(tls_).expires_after(std::chrono::seconds(30));
    tls_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Close();
      beast::get_lowest_layer(self->tls_).expires_never();
      const unsigned char* proto = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(self->tls_.native_handle(), &proto, &len);
      bool h2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
      self->plain_.async_connect(h2 ? self->inner_h2_ : self->inner_, [self](beast::error_code e) {
        if (e) return self->Close();
        self->plain_.set_option(tcp::no_delay(true), e);
        self->Pump(self->tls_, self->plain_, self->up_);
        self->Pump(self->plain_, self->tls_, self->down_);
      });
    });
  }

 private:
  template <class From, class To>
  void Pump(From& from, To& to, std::array<char, 65536>& buf) {
    from.async_read_some(net::buffer(buf), [self = shared_from_this(), &from, &to, &buf](beast::error_code ec, std::size_t n) {
      if (ec) return self->Close();
      net::async_write(to, net::buffer(buf.data(), n), [self, &from, &to, &buf](beast::error_code e, std::size_t) {
        if (e) return self->Close();
        self->Pump(from, to, buf);
      });
    });
  }

  void Close() {
    beast::error_code ec;
    for (tcp::socket* s : {&beast::get_lowest_layer(tls_).socket(), &plain_}) {
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
  }

  beast::ssl_stream<beast::tcp_stream> tls_;
  tcp::socket plain_;
  tcp::endpoint inner_, inner_h2_;
  std::array<char, 65536> up_{}, down_{};
};

// "h2" when allowed and offered, else "http/1.1" when offered, else no ALPN at all: the gateway
// clients offer none and must get the TLS connection they had before ALPN was answered.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const bool http2 = *static_cast<const bool*>(arg);
  const unsigned char* h11 = nullptr;
  for (unsigned i = 0; i < inlen;) {
    unsigned n = in[i];
    if (n == 0 || i + 1 + n > inlen) break;
    std::string_view p(reinterpret_cast<const char*>(in + i + 1), n);
    if (http2 && p == "h2") {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    if (p == "http/1.1" && !h11) h11 = in + i + 1;
    i += 1 + n;
  }
  if (!h11) return SSL_TLSEXT_ERR_NOACK;
  *out = h11;
  *outlen = 8;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void ConfigureTls(ssl::context& ctx, const TlsFiles& files, const bool* http2) {
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx.use_certificate_chain_file(files.cert_file);
  ctx.use_private_key_file(files.key_file, ssl::context::pem);
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), &SelectAlpn, const_cast<bool*>(http2));
}

void StartTlsRelay(tcp::socket sock, ssl::context& ctx, tcp::endpoint inner, tcp::endpoint inner_h2, Ms delay) {
  auto relay = std::make_shared<TlsRelay>(std::move(sock), ctx, inner, inner_h2);
  After(relay->executor(), delay, [relay] { relay->Start(); });
}

}  // namespace sim::detail
