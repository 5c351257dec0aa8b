// A plain synchronous-looking gateway client for tests: each call runs its own io_context for at most
// the given time, so a read left pending by a timeout simply completes on a later call.

#include "sim/ws_client.hpp"

#include <zlib.h>
#include <zstd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace sim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

struct Url {
  bool tls = false;
  std::string host, port, target;
};

std::optional<Url> ParseUrl(const std::string& url) {
  Url u;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    u.tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    return std::nullopt;
  }
  auto slash = rest.find_first_of("/?");
  std::string hostport = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.target[0] == '?') u.target = "/" + u.target;
  auto colon = hostport.rfind(':');
  if (colon != std::string::npos) {
    u.host = hostport.substr(0, colon);
    u.port = hostport.substr(colon + 1);
  } else {
    u.host = hostport;
    u.port = u.tls ? "443" : "80";
  }
  return u;
}

// Hides the stream type, so that Impl can hold a TLS or a plain WebSocket behind one pointer.
struct AnyWs {
  virtual ~AnyWs() = default;
  virtual void AsyncRead(beast::flat_buffer& b, std::function<void(beast::error_code)> h) = 0;
  virtual void Write(const std::string& s, beast::error_code& ec) = 0;
  virtual void AsyncClose(int code, std::function<void(beast::error_code)> h) = 0;
  virtual void Abort() = 0;
  virtual int CloseCode() = 0;
};

template <class Stream>
struct Ws : AnyWs {
  template <class... A>
  explicit Ws(A&&... a) : ws(std::forward<A>(a)...) {}
  void AsyncRead(beast::flat_buffer& b, std::function<void(beast::error_code)> h) override {
    ws.async_read(b, [h = std::move(h)](beast::error_code ec, std::size_t) { h(ec); });
  }
  void Write(const std::string& s, beast::error_code& ec) override {
    ws.text(true);
    ws.write(net::buffer(s), ec);
  }
  void AsyncClose(int code, std::function<void(beast::error_code)> h) override {
    websocket::close_reason r;
    r.code = static_cast<std::uint16_t>(code);
    ws.async_close(r, [h = std::move(h)](beast::error_code ec) { h(ec); });
  }
  // Drops the TCP connection without a close frame. Errors are ignored because the peer may
  // already be gone. A pending read then fails, but its handler runs only when the io_context is
  // next run.
  void Abort() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
  int CloseCode() override { return ws.reason().code; }
  websocket::stream<Stream> ws;
};

}  // namespace

// Members are destroyed in reverse order, so ioc and ctx must stay declared before ws, whose
// stream uses both.
struct WsClient::Impl {
  net::io_context ioc;
  std::optional<ssl::context> ctx;
  std::unique_ptr<AnyWs> ws;
  beast::flat_buffer buf;
  // True from the start of a read until Receive takes its result. It may span several calls, and
  // it prevents a second read on the stream while one is outstanding.
  bool read_pending = false;
  bool read_done = false;
  beast::error_code read_ec;
  bool zlib = false;
  z_stream z{};
  ZSTD_DCtx* zstd = nullptr;  // zstd-stream: one context for the connection, every message a payload
  // Compressed bytes collected until a message ends with a sync flush.
  std::string zbuf;
  std::optional<int> close_code;
  // Once set it stays set: Send, Receive, Close and Abort then return without touching the stream.
  bool dead = false;
  ~Impl() {
    if (zlib) inflateEnd(&z);
    ZSTD_freeDCtx(zstd);
  }
};

std::expected<std::unique_ptr<WsClient>, std::string> WsClient::Connect(const std::string& url, const std::string& ca_file) {
  auto u = ParseUrl(url);
  if (!u) return std::unexpected("not a ws:// or wss:// URL");
  auto impl = std::make_unique<Impl>();
  // The decoder is chosen from the same query that is sent to the server, so both ends agree on
  // the compression.
  impl->zlib = u->target.find("compress=zlib-stream") != std::string::npos;
  if (impl->zlib) inflateInit(&impl->z);
  if (u->target.find("compress=zstd-stream") != std::string::npos) impl->zstd = ZSTD_createDCtx();
  try {
    tcp::resolver resolver(impl->ioc);
    auto results = resolver.resolve(u->host, u->port);
    std::string host_header = u->host + ":" + u->port;
    if (u->tls) {
      impl->ctx.emplace(ssl::context::tls_client);
      impl->ctx->set_verify_mode(ssl::verify_peer);
      if (ca_file.empty()) impl->ctx->set_default_verify_paths();
      else impl->ctx->load_verify_file(ca_file);
      auto ws = std::make_unique<Ws<beast::ssl_stream<beast::tcp_stream>>>(impl->ioc, *impl->ctx);
      auto& ss = ws->ws.next_layer();
      // The first call names the host to the server during the handshake (SNI). The second makes
      // verification compare the certificate's name with the host, which verify_peer alone doesn't
      // do.
      SSL_set_tlsext_host_name(ss.native_handle(), u->host.c_str());
      SSL_set1_host(ss.native_handle(), u->host.c_str());
      beast::get_lowest_layer(ws->ws).expires_after(std::chrono::seconds(10));
      beast::get_lowest_layer(ws->ws).connect(results);
      ss.handshake(ssl::stream_base::client);
      // The expiry set above would otherwise still stand and end a later asynchronous read.
      beast::get_lowest_layer(ws->ws).expires_never();
      // The port is left out of the Host header when it is the default one for wss.
      ws->ws.handshake(u->port == "443" ? u->host : host_header, u->target);
      impl->ws = std::move(ws);
    } else {
      auto ws = std::make_unique<Ws<beast::tcp_stream>>(impl->ioc);
      beast::get_lowest_layer(ws->ws).expires_after(std::chrono::seconds(10));
      beast::get_lowest_layer(ws->ws).connect(results);
      beast::get_lowest_layer(ws->ws).expires_never();
      ws->ws.handshake(host_header, u->target);
      impl->ws = std::move(ws);
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("connect ") + url + ": " + e.what());
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Aborting makes a pending read complete, and poll() runs its handler while Impl still exists; the
// handler holds a raw pointer to it. restart() is needed because a stopped io_context would run
// nothing.
WsClient::~WsClient() {
  if (impl_->ws && !impl_->dead) impl_->ws->Abort();
  impl_->ioc.restart();
  impl_->ioc.poll();
}

bool WsClient::Send(const std::string& text) {
  if (impl_->dead) return false;
  beast::error_code ec;
  impl_->ws->Write(text, ec);
  return !ec;
}

// nullopt means either a timeout or the end of the connection. After a timeout the read stays
// pending, and the next call goes on waiting for it, so no message is lost.
std::optional<WsMessage> WsClient::Receive(Ms timeout) {
  auto& I = *impl_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (I.dead) return std::nullopt;
    if (!I.read_pending) {
      I.read_pending = true;
      I.read_done = false;
      I.ws->AsyncRead(I.buf, [p = &I](beast::error_code ec) {
        p->read_done = true;
        p->read_ec = ec;
      });
    }
    // An io_context that ran out of work stays stopped until it is restarted.
    I.ioc.restart();
    while (!I.read_done && Clock::now() < deadline) I.ioc.run_one_until(deadline);
    if (!I.read_done) return std::nullopt;
    I.read_pending = false;
    if (I.read_ec) {
      I.dead = true;
      // Only a closing handshake carries a code; after a dropped connection close_code stays
      // empty.
      if (I.read_ec == websocket::error::closed) I.close_code = I.ws->CloseCode();
      return std::nullopt;
    }
    WsMessage m;
    std::string data = beast::buffers_to_string(I.buf.data());
    // async_read appends to the buffer, so the old message must be removed before the next read.
    I.buf.consume(I.buf.size());
    m.wire_bytes = data.size();
    m.wire = data;
    if (I.zstd) {
      ZSTD_inBuffer in{data.data(), data.size(), 0};
      char chunk[65536];
      for (;;) {
        ZSTD_outBuffer out{chunk, sizeof chunk, 0};
        std::size_t rc = ZSTD_decompressStream(I.zstd, &out, &in);
        if (ZSTD_isError(rc)) {
          // A message that can't be decompressed is still returned, with its wire bytes and an
          // empty text.
          m.text.clear();
          return m;
        }
        m.text.append(chunk, out.pos);
        // A full chunk may mean that the context holds more output, so the loop ends only when the
        // input is used up and the chunk has room left.
        if (in.pos == in.size && out.pos < out.size) break;
      }
      return m;
    }
    if (!I.zlib) {
      m.text = std::move(data);
      return m;
    }
    // A zlib sync flush ends in these four bytes. The length is given explicitly because the
    // literal starts with zero bytes.
    m.ends_with_sync_flush = data.size() >= 4 && data.compare(data.size() - 4, 4, std::string("\0\0\xff\xff", 4)) == 0;
    I.zbuf += data;
    if (!m.ends_with_sync_flush) return m;  // text stays empty until the flush arrives
    std::string out;
    I.z.next_in = reinterpret_cast<Bytef*>(I.zbuf.data());
    I.z.avail_in = static_cast<uInt>(I.zbuf.size());
    char chunk[65536];
    // Repeats while the chunk comes back full: 100000 bytes of text arrive as 65536 and then
    // 34464. z isn't reset between messages, since later ones may refer back to earlier data.
    do {
      I.z.next_out = reinterpret_cast<Bytef*>(chunk);
      I.z.avail_out = sizeof chunk;
      int rc = inflate(&I.z, Z_SYNC_FLUSH);
      // Z_BUF_ERROR only means that no progress was possible. It occurs when the text exactly
      // filled the last chunk and the extra round finds nothing left.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        m.text.clear();
        I.zbuf.clear();
        return m;
      }
      out.append(chunk, sizeof chunk - I.z.avail_out);
    } while (I.z.avail_out == 0);
    I.zbuf.clear();
    m.text = std::move(out);
    return m;
  }
}

// With a non-empty t the event name decides and op is ignored; with an empty t only op is
// compared. Messages that don't match are consumed and not kept.
std::optional<WsMessage> WsClient::ReceiveUntil(const std::string& t, int op, Ms timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Passes on only the time that is left, so skipped messages don't extend the total wait.
    auto m = Receive(std::chrono::duration_cast<Ms>(deadline - Clock::now()));
    if (!m) return std::nullopt;
    // Parsing without exceptions lets an empty text, such as that of a partial zlib message, be
    // skipped.
    auto j = nlohmann::json::parse(m->text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    if (!t.empty() && j.contains("t") && j["t"].is_string() && j["t"] == t) return m;
    if (t.empty() && j.contains("op") && j["op"] == op) return m;
  }
  return std::nullopt;
}

void WsClient::Close(int code) {
  if (impl_->dead) return;
  // A handshake: wait (briefly) for the server's answer; a pending read completes with it.
  auto done = std::make_shared<bool>(false);
  // The handler shares ownership of the flag because it may still run after Close has given up and
  // returned.
  impl_->ws->AsyncClose(code, [done](beast::error_code) { *done = true; });
  auto deadline = Clock::now() + Ms(2000);
  impl_->ioc.restart();
  while (!*done && Clock::now() < deadline) impl_->ioc.run_one_until(deadline);
  if (!*done) impl_->ws->Abort();
  impl_->ioc.poll();
  // Receive returns at once from here on, and it is the only place that records a code, so
  // close_code stays empty after a Close from this side.
  impl_->dead = true;
}

void WsClient::Abort() {
  if (impl_->dead) return;
  impl_->ws->Abort();
  // The handler of a pending read hasn't run yet; the destructor's poll() takes care of it.
  impl_->dead = true;
}

std::optional<int> WsClient::close_code() const { return impl_->close_code; }

}  // namespace sim
