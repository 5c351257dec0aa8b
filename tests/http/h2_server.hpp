/*
 * Each connection runs Serve on its own thread, which moves bytes between OpenSSL and an nghttp2
 * session. The session calls back into the static functions with the connection's Conn: the header
 * and data callbacks assemble a RawRequest, and OnFrame passes it to the handler once the client
 * has ended the stream. The reply is then turned into a fault, answered, or held on the Conn until
 * the batch is released. A Conn belongs to its thread alone; the threads share the handler, the
 * counters and the release flag. Submitting a frame just queues it, and the next pass of Serve's
 * loop sends it.
 */
#pragma once
// A small HTTP/2 server over TLS on 127.0.0.1 for client tests: ALPN "h2" only, one thread per
// connection, framing by nghttp2. The handler decides per request: an answer, or a fault a real server
// shows (a refused stream, a reset, a GOAWAY, a dropped connection, no answer at all).

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "local_server.hpp"

namespace fcb::testing {

struct H2Reply {
  // For acts other than kAnswer the remaining fields are ignored. kRefuse and kReset end one
  // stream, kGoaway announces the end of the connection, kDrop cuts it, and kHold leaves the
  // stream open without a reply.
  enum class Act { kAnswer, kRefuse, kReset, kGoaway, kDrop, kHold };
  Act act = Act::kAnswer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};  // names lower-cased
  std::string body{};
  bool batched = true;  // waits for the server's batch (see Options::batch)
};

class H2Server {
 public:
  using Handler = std::function<H2Reply(const RawRequest&)>;
  struct Options {
    std::string cert_file, key_file;
    std::uint32_t max_streams = 100;
    // Answers wait until this many requests are held across all connections, then all go, and later
    // ones at once: proof that the client had them in flight together, without a clock.
    std::size_t batch = 1;
  };

  // Throws if the certificate or key cannot be loaded. SIGPIPE is ignored for the whole process,
  // since a write to a connection the client has closed would otherwise kill the test.
  H2Server(Handler handler, Options o) : handler_(std::move(handler)), o_(std::move(o)) {
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, o_.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, o_.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load the test certificate");
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
          // The client's list is a run of names, each after a length byte. For 8 "http/1.1" 2 "h2"
          // the index goes from 0 to 9, where the match is found. The result points into the
          // client's list, so nothing is allocated.
          for (unsigned i = 0; i + 1 <= inlen; i += 1u + in[i])
            if (in[i] == 2 && i + 3 <= inlen && std::memcmp(in + i + 1, "h2", 2) == 0) {
              *out = in + i + 1;
              *outlen = 2;
              return SSL_TLSEXT_ERR_OK;
            }
          // A list without h2 fails the handshake instead of falling back to another protocol.
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        },
        nullptr);
    // Started last, because a connection may be served at once and needs the finished context.
    threads_.Start(ListenOnLoopback(port_), [this](int fd, int number) { Serve(fd, number); });
  }

  ~H2Server() {
    // The threads stop before the context is freed, as Serve creates its SSL objects from it.
    threads_.Stop();
    SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path = "/") const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return threads_.accepted(); }
  int requests() const { return requests_; }
  // The most answers held at once: requests the client had in flight together.
  std::size_t most_open() const {
    std::lock_guard lock(mutex_);
    return most_open_;
  }

 private:
  struct Conn {
    H2Server* server;
    SSL* ssl;
    int fd;
    int number;
    std::map<std::int32_t, RawRequest> open;             // requests still arriving
    std::vector<std::pair<std::int32_t, H2Reply>> held;  // answers waiting for the batch
    // Body and bytes already sent, by stream. The text has to outlive Answer, since nghttp2
    // fetches it piece by piece later.
    std::map<std::int32_t, std::pair<std::string, std::size_t>> bodies;
    bool drop = false;
  };

  static ssize_t Send(nghttp2_session*, const std::uint8_t* data, std::size_t n, int, void* user) {
    auto* c = static_cast<Conn*>(user);
    int w = SSL_write(c->ssl, data, static_cast<int>(n));
    // The error makes nghttp2_session_send fail, which ends the loop in Serve.
    return w <= 0 ? NGHTTP2_ERR_CALLBACK_FAILURE : w;
  }
  static int OnBegin(nghttp2_session*, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<Conn*>(user);
    // Creates the entry the later callbacks fill, marked with its connection so that a handler can
    // tell which one carried the request.
    if (f->hd.type == NGHTTP2_HEADERS) c->open[f->hd.stream_id].connection = c->number;
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl, const std::uint8_t* v,
                      std::size_t vl, std::uint8_t, void* user) {
    auto* c = static_cast<Conn*>(user);
    RawRequest& r = c->open[f->hd.stream_id];
    std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
    if (name == ":method") r.method = value;
    else if (name == ":path") r.target = value;
    else r.headers.emplace_back(name, value);
    return 0;
  }
  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t n, void* user) {
    static_cast<Conn*>(user)->open[id].body.append(reinterpret_cast<const char*>(d), n);
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    // Called again until the end flag is set, each time from the saved offset: with room for 16384
    // bytes, a body of 40000 goes out as 16384, 16384 and 7232.
    auto& [body, off] = static_cast<Conn*>(user)->bodies[id];
    std::size_t n = std::min(len, body.size() - off);
    std::memcpy(buf, body.data() + off, n);
    off += n;
    if (off == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int OnFrame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<Conn*>(user);
    // A request without a body ends on its HEADERS frame, one with a body on its last DATA frame;
    // other frames need no action here.
    if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto it = c->open.find(f->hd.stream_id);
    if (it == c->open.end()) return 0;
    RawRequest req = std::move(it->second);
    c->open.erase(it);
    ++c->server->requests_;
    // Runs on the connection's thread without a lock: a slow handler stalls the other streams of
    // this connection, and a handler with shared state must guard it, as several connections can
    // call it together.
    H2Reply reply = c->server->handler_(req);
    const std::int32_t id = f->hd.stream_id;
    switch (reply.act) {
      // REFUSED_STREAM tells the client the request was not processed, so repeating it is
      // harmless; the INTERNAL_ERROR below gives no such promise.
      case H2Reply::Act::kRefuse: nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM); return 0;
      case H2Reply::Act::kReset: nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR); return 0;
      // Client streams have odd numbers, so id - 2 names the one before: for stream 5 the GOAWAY
      // says 3, which marks 5 as not processed.
      case H2Reply::Act::kGoaway: nghttp2_submit_goaway(s, NGHTTP2_FLAG_NONE, id - 2, NGHTTP2_NO_ERROR, nullptr, 0); return 0;
      case H2Reply::Act::kDrop: c->drop = true; return 0;
      case H2Reply::Act::kHold: return 0;
      case H2Reply::Act::kAnswer: break;
    }
    H2Server& server = *c->server;
    if (!reply.batched || server.released_) {
      Answer(s, c, id, std::move(reply));
      return 0;
    }
    // If another connection releases the batch between the check above and this line, nothing is
    // lost: Serve looks at the flag again on its next pass.
    c->held.emplace_back(id, std::move(reply));
    std::lock_guard lock(server.mutex_);
    // held_ is not lowered again, as the release is final. With a batch of 3 the third held
    // request, on whichever connection, sets the flag for them all.
    server.most_open_ = std::max(server.most_open_, ++server.held_);
    if (server.held_ >= server.o_.batch) server.released_ = true;
    return 0;
  }
  static void Answer(nghttp2_session* s, Conn* c, std::int32_t id, H2Reply r) {
    // The status comes first because HTTP/2 wants pseudo-headers before ordinary ones. The name
    // and value pointers are taken in a second loop, once this vector has stopped growing, since
    // growth would move the strings.
    std::vector<std::string> keep{":status", std::to_string(r.status)};
    for (auto& [n, v] : r.headers) keep.insert(keep.end(), {n, v});
    std::vector<nghttp2_nv> nv;
    for (std::size_t i = 0; i < keep.size(); i += 2)
      nv.push_back({reinterpret_cast<std::uint8_t*>(keep[i].data()), reinterpret_cast<std::uint8_t*>(keep[i + 1].data()),
                    keep[i].size(), keep[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
    c->bodies[id] = {std::move(r.body), 0};
    nghttp2_data_provider p{};
    p.read_callback = &ReadBody;
    // Without a provider nghttp2 ends the stream on the HEADERS frame, which suits an empty body.
    nghttp2_submit_response(s, id, nv.data(), nv.size(), c->bodies[id].first.empty() ? nullptr : &p);
  }

  void Serve(int fd, int number) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      Conn c{this, ssl, fd, number, {}, {}, {}, false};
      nghttp2_session_callbacks* cbs;
      nghttp2_session_callbacks_new(&cbs);
      nghttp2_session_callbacks_set_send_callback(cbs, &Send);
      nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBegin);
      nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrame);
      nghttp2_session* s;
      nghttp2_session_server_new(&s, cbs, &c);
      // The session has its own copy of the callbacks, so the table can go now.
      nghttp2_session_callbacks_del(cbs);
      nghttp2_settings_entry iv{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o_.max_streams};
      // The server's SETTINGS must be the first frame it sends, so it is queued before the loop
      // starts.
      nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, &iv, 1);
      char buf[16384];
      for (;;) {
        // Answers are submitted here, on the connection's own thread, because an nghttp2 session
        // must not be used from several threads at once.
        if (released_ && !c.held.empty()) {
          for (auto& [sid, r] : c.held) Answer(s, &c, sid, std::move(r));
          c.held.clear();
        }
        // A dropped connection is left before the send, so frames still queued do not reach the
        // client.
        if (threads_.stopping() || c.drop || nghttp2_session_send(s) != 0 ||
            !(nghttp2_session_want_read(s) || nghttp2_session_want_write(s)))
          break;
        // Bytes OpenSSL has already decrypted do not show up in poll, so waiting while some are
        // pending could stall a request that has arrived. The 50 ms limit lets an idle connection
        // notice a release or a stop.
        if (SSL_pending(ssl) == 0) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 50) == 0) continue;
        }
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 || nghttp2_session_mem_recv(s, reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0) break;
      }
      nghttp2_session_del(s);
    }
    // SSL_free neither closes the descriptor nor sends a TLS close, so the client sees the end
    // through the shutdown below.
    SSL_free(ssl);
    ::shutdown(fd, SHUT_RDWR);
  }

  Handler handler_;
  Options o_;
  SSL_CTX* ctx_ = nullptr;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::size_t most_open_ = 0, held_ = 0;  // under mutex_
  std::atomic<bool> released_{false};
  mutable std::mutex mutex_;
  ConnectionThreads threads_;
};

}  // namespace fcb::testing
