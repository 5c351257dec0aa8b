// The simulator's network layer: one listener, TLS or plain TCP; an HTTP upgrade becomes a gateway
// WebSocket, anything else is a REST request, over HTTP/1.1 or (TLS with ALPN "h2") HTTP/2. All
// protocol decisions are made in sim_logic.cpp.

#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <array>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>
#include <thread>

#include "net_util.hpp"
#include "sim_impl.hpp"

namespace sim::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Runs `fn` on `ex` after `delay` (at once for none) without holding a thread meanwhile.
template <class Executor, class Fn>
void After(const Executor& ex, Ms delay, Fn fn) {
  if (delay.count() <= 0) return fn();
  auto timer = std::make_shared<net::steady_timer>(ex, delay);
  timer->async_wait([timer, fn = std::move(fn)](beast::error_code ec) mutable {
    if (!ec) fn();
  });
}

// The WebSocket side is framed here rather than by Beast so that every frame queued while a write was
// in flight goes out in one gathered write: that is what lets the simulator push far more dispatches
// per second than a client can take in. Client frames are parsed per RFC 6455 (masked, fragmented,
// control frames answered).
template <class Stream>
class WsSession : public Link, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, Simulator::Impl& impl, std::string leftover)
      : stream_(std::move(stream)), impl_(impl), timer_(stream_.get_executor()), rbuf_(std::move(leftover)) {}

  void Start(http::request<http::string_body> req) {
    beast::get_lowest_layer(stream_).expires_never();
    std::string key(req[http::field::sec_websocket_key]);
    auto res = std::make_shared<http::response<http::empty_body>>();
    res->version(11);
    if (key.empty() || req[http::field::sec_websocket_version] != "13") {
      res->result(http::status::bad_request);
      res->keep_alive(false);
      http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code, std::size_t) {});
      return;
    }
    res->result(http::status::switching_protocols);
    res->set(http::field::upgrade, "websocket");
    res->set(http::field::connection, "Upgrade");
    res->set(http::field::sec_websocket_accept, AcceptKey(key));
    res->set(http::field::server, "cloudflare");
    target_ = std::string(req.target());
    host_ = std::string(req[http::field::host]);
    After(stream_.get_executor(), impl_.opt.rtt, [self = this->shared_from_this(), res] {
      http::async_write(self->stream_, *res, [self, res](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->OnOpen();
      });
    });
  }

  void Send(std::shared_ptr<const std::string> payload, bool dispatch, bool binary, bool bypass) override {
    {
      std::lock_guard lk(inbox_mu_);
      inbox_.push_back({std::move(payload), dispatch, binary, bypass, 0});
      if (drain_scheduled_) return;
      drain_scheduled_ = true;
    }
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->Pump(); });
  }

  void Close(int code, std::string reason) override {
    net::post(stream_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)] {
      self->QueueClose(code, reason);
    });
  }

  void Abort() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->aborted_by_us_ = true;
      self->Shut();
    });
  }

 private:
  struct Out {
    std::shared_ptr<const std::string> payload;
    bool dispatch, binary, bypass;
    int opcode;  // 0: text/binary from the flags; otherwise a control opcode
  };

  static std::string AcceptKey(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  }

  void OnOpen() {
    auto q = target_.find('?');
    std::string query = q == std::string::npos ? std::string() : target_.substr(q + 1);
    if (("&" + query + "&").find("&compress=zlib-stream&") != std::string::npos) deflate_.emplace();
    open_ = true;
    id_ = impl_.OnGatewayOpen(this->shared_from_this(), target_, host_);
    if (!rbuf_.empty()) Parse();
    if (!shut_) DoRead();
  }

  // ---- reading ----
  void DoRead() {
    if (shut_) return;
    std::size_t old = rbuf_.size();
    rbuf_.resize(old + 65536);
    stream_.async_read_some(net::buffer(rbuf_.data() + old, 65536),
                            [self = this->shared_from_this(), old](beast::error_code ec, std::size_t n) {
                              self->rbuf_.resize(old + n);
                              if (ec) return self->OnReadError();
                              self->Parse();
                              self->DoRead();
                            });
  }

  void OnReadError() {
    bool aborted = !close_received_ && !close_sent_;
    Finish(aborted || aborted_by_us_);
  }

  void Finish(bool aborted) {
    if (finished_) return;
    finished_ = true;
    Shut();
    impl_.OnGatewayClosed(id_, client_code_, aborted);
  }

  void Protocol(int code) {
    QueueClose(code, "protocol error");
  }

  void Parse() {
    for (;;) {
      if (close_received_ || shut_) return;
      const auto* b = reinterpret_cast<const unsigned char*>(rbuf_.data()) + rpos_;
      std::size_t avail = rbuf_.size() - rpos_;
      if (avail < 2) break;
      bool fin = b[0] & 0x80;
      int opcode = b[0] & 0x0F;
      bool masked = b[1] & 0x80;
      std::uint64_t len = b[1] & 0x7F;
      std::size_t hdr = 2;
      if (len == 126) {
        if (avail < 4) break;
        len = (std::uint64_t(b[2]) << 8) | b[3];
        hdr = 4;
      } else if (len == 127) {
        if (avail < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
        hdr = 10;
      }
      if ((b[0] & 0x70) || !masked) return Protocol(1002);
      if (len > (64u << 20)) return Protocol(1009);
      if (avail < hdr + 4 + len) break;
      const unsigned char* mask = b + hdr;
      std::string payload(reinterpret_cast<const char*>(b + hdr + 4), static_cast<std::size_t>(len));
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      rpos_ += hdr + 4 + static_cast<std::size_t>(len);
      if (opcode >= 8) {
        if (!fin || len > 125) return Protocol(1002);
        if (opcode == 8) {
          close_received_ = true;
          if (payload.size() >= 2)
            client_code_ = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
          else
            client_code_ = 1005;
          if (close_sent_) return Finish(false);  // the answer to our close
          // Echo the code, then drop the TCP connection once the echo is out.
          std::string echo = payload.size() >= 2 ? payload.substr(0, 2) : std::string();
          Enqueue({std::make_shared<const std::string>(std::move(echo)), false, false, true, 8});
          close_sent_ = true;
          shut_after_write_ = true;
          return;
        }
        if (opcode == 9) Enqueue({std::make_shared<const std::string>(std::move(payload)), false, false, true, 10});
        continue;
      }
      if (opcode == 0) {
        if (!in_message_) return Protocol(1002);
      } else if (opcode == 1 || opcode == 2) {
        if (in_message_) return Protocol(1002);
        in_message_ = true;
        message_.clear();
      } else {
        return Protocol(1002);
      }
      message_ += payload;
      if (fin) {
        in_message_ = false;
        std::string text = std::move(message_);
        message_.clear();
        if (!close_sent_) impl_.OnGatewayMessage(id_, std::move(text));
      }
    }
    if (rpos_ > 0) {
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
    }
  }

  // ---- writing ----
  void Enqueue(Out o) {
    queue_.push_back(std::move(o));
    if (!writing_) DoWrite();
  }

  void Pump() {
    {
      std::lock_guard lk(inbox_mu_);
      drain_scheduled_ = false;
      if (!close_sent_ && !shut_)
        for (auto& o : inbox_) queue_.push_back(std::move(o));
      inbox_.clear();
    }
    if (!writing_) DoWrite();
  }

  void QueueClose(int code, const std::string& reason) {
    if (close_sent_ || shut_) return;
    std::string p;
    p += static_cast<char>((code >> 8) & 0xFF);
    p += static_cast<char>(code & 0xFF);
    p += reason.substr(0, 123);
    Pump();  // frames queued before the close still go out first
    close_sent_ = true;
    Enqueue({std::make_shared<const std::string>(std::move(p)), false, false, true, 8});
  }

  static void Header(std::string& h, int opcode, std::size_t len) {
    h += static_cast<char>(0x80 | opcode);
    if (len < 126) {
      h += static_cast<char>(len);
    } else if (len < 65536) {
      h += static_cast<char>(126);
      h += static_cast<char>((len >> 8) & 0xFF);
      h += static_cast<char>(len & 0xFF);
    } else {
      h += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) h += static_cast<char>((static_cast<std::uint64_t>(len) >> (8 * i)) & 0xFF);
    }
  }

  void DoWrite() {
    if (shut_) return;
    if (queue_.empty()) {
      writing_ = false;
      if (shut_after_write_) Shut();
      return;
    }
    writing_ = true;
    // Everything queued (up to a few MiB) goes out in one contiguous write.
    wbuf_.clear();
    batch_dispatches_ = 0;
    std::size_t n = 0;
    bool wrote_close = false;
    for (; n < queue_.size() && (n == 0 || wbuf_.size() < (4u << 20)); ++n) {
      Out& o = queue_[n];
      int opcode = o.opcode ? o.opcode : (o.binary ? 2 : 1);
      if (deflate_ && !o.bypass && o.opcode == 0) {
        std::string z = deflate_->Run(*o.payload);
        Header(wbuf_, 2, z.size());
        wbuf_ += z;
      } else {
        Header(wbuf_, opcode, o.payload->size());
        wbuf_ += *o.payload;
      }
      if (o.dispatch) ++batch_dispatches_;
      if (opcode == 8) wrote_close = true;
    }
    net::async_write(stream_, net::buffer(wbuf_), [self = this->shared_from_this(), n, wrote_close](beast::error_code ec, std::size_t) {
      if (ec || self->shut_) {
        self->writing_ = false;
        self->queue_.clear();
        return;
      }
      self->impl_.dispatches_sent.fetch_add(self->batch_dispatches_, std::memory_order_relaxed);
      self->queue_.erase(self->queue_.begin(), self->queue_.begin() + static_cast<std::ptrdiff_t>(n));
      if (wrote_close && !self->shut_after_write_) {
        // Wait a little for the client's answer, then drop the connection anyway.
        self->timer_.expires_after(std::chrono::seconds(3));
        self->timer_.async_wait([self](beast::error_code e) {
          if (!e) self->Shut();
        });
      }
      self->DoWrite();
    });
  }

  void Shut() {
    if (shut_) return;
    shut_ = true;
    timer_.cancel();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    {
      std::lock_guard lk(inbox_mu_);
      inbox_.clear();
    }
    if (!writing_) queue_.clear();  // an in-flight write still points into the queue
  }

  Stream stream_;
  Simulator::Impl& impl_;
  net::steady_timer timer_;
  std::string target_, host_;
  std::uint64_t id_ = 0;
  bool open_ = false;
  // reading
  std::string rbuf_;
  std::size_t rpos_ = 0;
  bool in_message_ = false;
  std::string message_;
  bool close_received_ = false;
  std::optional<int> client_code_;
  // writing
  std::mutex inbox_mu_;
  std::deque<Out> inbox_;
  bool drain_scheduled_ = false;
  std::deque<Out> queue_;
  bool writing_ = false;
  std::string wbuf_;
  std::size_t batch_dispatches_ = 0;
  bool close_sent_ = false;
  bool shut_after_write_ = false;
  bool shut_ = false;
  bool finished_ = false;
  bool aborted_by_us_ = false;
  std::optional<Deflater> deflate_;
};

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Simulator::Impl& impl, std::uint64_t id)
      : stream_(std::move(stream)), impl_(impl), id_(id), timer_(stream_.get_executor()) {}

  void Run() { DoRead(); }
  auto executor() { return stream_.get_executor(); }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->body_limit(64u << 20);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::minutes(10));
    http::async_read_header(stream_, buf_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  // A client that sent "Expect: 100-continue" (libcurl does for bodies over 1 KiB) would otherwise wait
  // a second before sending the body.
  void OnHeader(beast::error_code ec) {
    if (ec) return;
    auto expect = parser_->get()[http::field::expect];
    if (!beast::iequals(expect, "100-continue")) return ReadBody();
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, parser_->get().version());
    After(stream_.get_executor(), impl_.opt.rtt, [self = this->shared_from_this(), cont] {
      http::async_write(self->stream_, *cont, [self, cont](beast::error_code ec, std::size_t) {
        if (!ec) self->ReadBody();
      });
    });
  }

  void ReadBody() {
    http::async_read(stream_, buf_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) return;
    auto req = parser_->release();
    if (websocket::is_upgrade(req)) {
      std::string leftover = beast::buffers_to_string(buf_.data());
      std::make_shared<WsSession<Stream>>(std::move(stream_), impl_, std::move(leftover))->Start(std::move(req));
      return;
    }
    Headers headers;
    for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    RestAnswer a = impl_.OnRest(id_, std::string(req.method_string()), std::string(req.target()), std::move(headers),
                                std::move(req.body()));
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status), req.version());
    res->set(http::field::server, "cloudflare");
    for (const auto& [k, v] : a.headers) res->insert(k, v);
    res->body() = std::move(a.body);
    res->keep_alive(req.keep_alive());
    res->prepare_payload();
    if (a.delay.count() > 0) {
      timer_.expires_after(a.delay);
      timer_.async_wait([self = this->shared_from_this(), res](beast::error_code ec) {
        if (!ec) self->Write(res);
      });
    } else {
      Write(res);
    }
  }

  void Write(std::shared_ptr<http::response<http::string_body>> res) {
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (res->keep_alive()) self->DoRead();
      else {
        beast::error_code e;
        beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_send, e);
      }
    });
  }

  Stream stream_;
  Simulator::Impl& impl_;
  std::uint64_t id_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// HTTP/2 for the REST API, behind the TLS relay when the client chose "h2". nghttp2 keeps the
// protocol state; this class only moves bytes between it and the socket. Everything runs on the
// connection's strand, and each stream's answer waits on a timer of its own, so one slow answer
// holds no other stream.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(tcp::socket sock, Simulator::Impl& impl, std::uint64_t id)
      : sock_(std::move(sock)), impl_(impl), id_(id) {}
  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  auto executor() { return sock_.get_executor(); }

  void Run() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return Close();
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::OnStreamClose);
    int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return Close();
    }
    // As nginx does: each stream a 64 KB window, the connection all a 32-bit window allows, so that a
    // burst of requests on one connection is held back by the wire, not by WINDOW_UPDATEs.
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, impl_.opt.h2_streams},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65536}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 0x7fffffff);
    Flush();
    DoRead();
  }

 private:
  static constexpr std::size_t kBodyLimit = 64u << 20;  // as for HTTP/1.1

  struct Stream {
    explicit Stream(net::any_io_executor ex) : timer(std::move(ex)) {}
    std::string method, target, authority;
    Headers headers;
    std::string body;
    bool expect_continue = false;
    bool answered = false;
    RestAnswer answer;
    std::size_t sent = 0;  // of answer.body
    net::steady_timer timer;
  };

  static H2Session& Self(void* user_data) { return *static_cast<H2Session*>(user_data); }

  Stream* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Session& self = Self(user_data);
    self.streams_[frame->hd.stream_id] = std::make_unique<Stream>(self.sock_.get_executor());
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    Stream* st = Self(user_data).Find(frame->hd.stream_id);
    if (!st || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not kept
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") st->method = std::move(v);
    else if (n == ":path") st->target = std::move(v);
    else if (n == ":authority") st->authority = std::move(v);
    else if (!n.empty() && n[0] == ':') return 0;
    else {
      if (n == "expect" && beast::iequals(v, "100-continue")) st->expect_continue = true;
      st->headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                    std::size_t len, void* user_data) {
    H2Session& self = Self(user_data);
    Stream* st = self.Find(stream_id);
    if (!st) return 0;
    if (st->body.size() + len > kBodyLimit) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
      self.streams_.erase(stream_id);
      return 0;
    }
    st->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    H2Session& self = Self(user_data);
    std::int32_t id = frame->hd.stream_id;
    Stream* st = self.Find(id);
    if (!st || st->answered) return 0;
    if (st->method == "CONNECT") {
      // No WebSocket or tunnel over HTTP/2 here: Discord's gateway is reached over HTTP/1.1.
      st->answer = {405, {{"Content-Type", "application/json"}}, R"({"message": "405: Method Not Allowed", "code": 0})",
                    self.impl_.opt.rtt};
      self.Answer(id, *st);
    } else if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      self.Dispatch(id, *st);
    } else if (frame->hd.type == NGHTTP2_HEADERS && st->expect_continue) {
      self.Continue(id, *st);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    // Also the client's RST_STREAM: the stream's timer goes with it, its answer is never sent.
    Self(user_data).streams_.erase(stream_id);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    std::size_t n = std::min(length, st->answer.body.size() - st->sent);
    std::memcpy(buf, st->answer.body.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->answer.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // A client waiting for "100 Continue" gets it one RTT later, as over HTTP/1.1.
  void Continue(std::int32_t id, Stream& st) {
    st.timer.expires_after(impl_.opt.rtt);
    st.timer.async_wait([self = shared_from_this(), id](beast::error_code ec) {
      Stream* s = ec || self->closed_ ? nullptr : self->Find(id);
      if (!s || s->answered) return;
      nghttp2_nv nv[] = {Nv(":status", "100")};
      nghttp2_submit_headers(self->session_, NGHTTP2_FLAG_NONE, id, nullptr, nv, std::size(nv), nullptr);
      self->Flush();
    });
  }

  void Dispatch(std::int32_t id, Stream& st) {
    Headers headers;
    // HTTP/1.1 requests carry Host; the records keep it under the same name.
    if (!st.authority.empty() && !FindHeader(st.headers, "host")) headers.emplace_back("host", st.authority);
    for (auto& h : st.headers) headers.push_back(std::move(h));
    st.answer = impl_.OnRest(id_, std::move(st.method), std::move(st.target), std::move(headers), std::move(st.body));
    Answer(id, st);
  }

  // Sends the stream's answer after its delay, which already holds the RTT.
  void Answer(std::int32_t id, Stream& st) {
    st.answered = true;
    st.timer.expires_after(st.answer.delay);  // also drops a pending 100 Continue
    st.timer.async_wait([self = shared_from_this(), id](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (Stream* s = self->Find(id)) self->Submit(id, *s);
    });
  }

  // Points into `name` and `value`, which must outlive the submit call (nghttp2 copies them there).
  static nghttp2_nv Nv(std::string_view name, std::string_view value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
  }

  static bool ConnectionSpecific(const std::string& lower) {
    return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
           lower == "transfer-encoding" || lower == "upgrade";
  }

  void Submit(std::int32_t id, Stream& st) {
    const RestAnswer& a = st.answer;
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(a.status));
    fields.emplace_back("server", "cloudflare");
    for (const auto& [k, v] : a.headers) {
      std::string name = k;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!ConnectionSpecific(name) && name != "content-length") fields.emplace_back(std::move(name), v);
    }
    bool bodiless = a.status == 204 || a.status == 304;
    if (!bodiless) fields.emplace_back("content-length", std::to_string(a.body.size()));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [k, v] : fields) nva.push_back(Nv(k, v));
    nghttp2_data_provider body{};
    body.source.ptr = &st;
    body.read_callback = &H2Session::ReadBody;
    bool with_body = !bodiless && !a.body.empty();
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), with_body ? &body : nullptr);
    Flush();
  }

  void DoRead() {
    sock_.async_read_some(net::buffer(rbuf_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec || self->closed_) return self->Close();
      ssize_t rv = nghttp2_session_mem_recv(self->session_, reinterpret_cast<const std::uint8_t*>(self->rbuf_.data()), n);
      if (rv < 0) {
        // A bad preface or a flood: GOAWAY goes out with what is queued, then the connection closes.
        nghttp2_session_terminate_session(self->session_, NGHTTP2_PROTOCOL_ERROR);
        self->draining_ = true;
        return self->Flush();
      }
      self->Flush();
      if (!self->closed_) self->DoRead();
    });
  }

  // Writes whatever nghttp2 has queued; closes once it wants neither to read nor to write (after a
  // GOAWAY either way, with its streams done).
  void Flush() {
    if (closed_ || writing_) return;
    wbuf_.clear();
    while (wbuf_.size() < (1u << 20)) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return Close();
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (wbuf_.empty()) {
      if (draining_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) Close();
      return;
    }
    writing_ = true;
    net::async_write(sock_, net::buffer(wbuf_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->Close();
      self->Flush();
    });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, st] : streams_) st->timer.cancel();
    streams_.clear();
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  tcp::socket sock_;
  Simulator::Impl& impl_;
  std::uint64_t id_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::array<char, 65536> rbuf_{};
  std::string wbuf_;
  bool writing_ = false;
  bool draining_ = false;  // nothing more is read: close once the queue is out
  bool closed_ = false;
};

// TLS is terminated in front of the plain listener: the sessions above then exist for one stream type
// only, which halves the largest part of this file's compile time, and a TLS connection behaves like a
// plain one in everything the simulator does. Either side closing closes both, as a TCP close does.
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

class SimNet : public NetServer {
 public:
  SimNet(Simulator::Impl& impl, const Options& o)
      : impl_(impl), acceptor_(ioc_), tls_acceptor_(ioc_), h2_acceptor_(ioc_), http2_(o.http2),
        connect_delay_(2 * o.rtt) {
    if (o.tls) {
      ssl_.emplace(ssl::context::tls_server);
      ssl_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      ssl_->use_certificate_chain_file(o.tls->cert_file);
      ssl_->use_private_key_file(o.tls->key_file, ssl::context::pem);
      SSL_CTX_set_alpn_select_cb(ssl_->native_handle(), &SimNet::SelectAlpn, &http2_);
    }
    tcp::endpoint ep(net::ip::make_address(o.host), o.port);
    // With TLS the plain listener is internal, on an ephemeral port of the same address.
    Listen(acceptor_, ssl_ ? tcp::endpoint(ep.address(), 0) : ep);
    port_ = acceptor_.local_endpoint().port();
    DoAccept(acceptor_, &SimNet::StartSession);
    if (ssl_) {
      if (http2_) {
        Listen(h2_acceptor_, tcp::endpoint(ep.address(), 0));
        inner_h2_ = h2_acceptor_.local_endpoint();
        DoAccept(h2_acceptor_, &SimNet::StartH2);
      }
      Listen(tls_acceptor_, ep);
      inner_ = acceptor_.local_endpoint();
      port_ = tls_acceptor_.local_endpoint().port();
      DoAccept(tls_acceptor_, &SimNet::StartRelay);
    }
    for (int i = 0; i < std::max(1, o.threads); ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  ~SimNet() override {
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      tls_acceptor_.close(ec);
      h2_acceptor_.close(ec);
    });
    ioc_.stop();
    for (auto& t : threads_) t.join();
    // Links hold sockets of this io_context: drop them while it still exists.
    std::vector<std::shared_ptr<Link>> links;
    {
      std::lock_guard lk(impl_.mu);
      for (auto& [id, c] : impl_.conns) {
        if (c.link) links.push_back(std::move(c.link));
        c.info.open = false;
      }
    }
    links.clear();
  }

  std::uint16_t port() const override { return port_; }

 private:
  // "h2" when allowed and offered, else "http/1.1" when offered, else no ALPN at all: the gateway
  // clients offer none and must get the TLS connection they had before ALPN was answered.
  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned inlen, void* arg) {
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

  static void Listen(tcp::acceptor& a, const tcp::endpoint& ep) {
    a.open(ep.protocol());
    a.set_option(net::socket_base::reuse_address(true));
    a.bind(ep);
    a.listen(net::socket_base::max_listen_connections);
  }

  // Accepts on `a` until it is closed, handing each connection (without Nagle) to `start`.
  void DoAccept(tcp::acceptor& a, void (SimNet::*start)(tcp::socket)) {
    a.async_accept(net::make_strand(ioc_), [this, &a, start](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        if (ec == net::error::operation_aborted) return;
      } else {
        sock.set_option(tcp::no_delay(true), ec);
        (this->*start)(std::move(sock));
      }
      if (a.is_open()) DoAccept(a, start);
    });
  }

  // A far client's connection costs the TCP and the TLS handshake's round trips before its first
  // request; behind the TLS relay the inner connection is local and pays nothing.
  void StartSession(tcp::socket sock) {
    auto session = std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)), impl_, next_id_++);
    After(session->executor(), ssl_ ? Ms(0) : connect_delay_, [session] { session->Run(); });
  }

  // Behind the relay only, like the HTTP/1.1 sessions there: the relay paid for the connection.
  void StartH2(tcp::socket sock) {
    auto session = std::make_shared<H2Session>(std::move(sock), impl_, next_id_++);
    net::post(session->executor(), [session] { session->Run(); });
  }

  void StartRelay(tcp::socket sock) {
    auto relay = std::make_shared<TlsRelay>(std::move(sock), *ssl_, inner_, inner_h2_);
    After(relay->executor(), connect_delay_, [relay] { relay->Start(); });
  }

  Simulator::Impl& impl_;
  std::optional<ssl::context> ssl_;  // outlives the io_context and the streams it still holds
  net::io_context ioc_;
  tcp::acceptor acceptor_;      // the sessions' listener: public, or internal behind the TLS relay
  tcp::acceptor tls_acceptor_;  // the public listener when TLS is on
  tcp::acceptor h2_acceptor_;   // internal, behind the TLS relay, for connections that chose "h2"
  tcp::endpoint inner_, inner_h2_;
  bool http2_;
  Ms connect_delay_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> next_id_{1};
  std::vector<std::thread> threads_;
};

}  // namespace

std::unique_ptr<NetServer> StartSimulatorNet(Simulator::Impl& impl, const Options& options) {
  return std::make_unique<SimNet>(impl, options);
}

}  // namespace sim::detail
