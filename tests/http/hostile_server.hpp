#pragma once
// A server on 127.0.0.1 whose every connection follows a script, for testing the client against
// servers that misbehave: HTTP/1.1 (plain or TLS) written byte by byte, HTTP/2 over TLS framed by
// nghttp2's server session with the knobs a real server's faults need (no PING ACK, any stream limit,
// GOAWAY at any last-stream-id, refused streams, silence, a socket no longer read). A script runs on
// its connection's thread and blocks; the connection closes when it returns (under TLS without a
// close_notify, as a lost connection ends, unless the script sends one). What the server received
// is logged per request target with the connection it came on, for the tests to check.

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "server_base.hpp"

namespace fcb::testing {

enum class Proto { kH1, kH1Tls, kH2 };

struct HostileOptions {
  Proto proto = Proto::kH1;
  std::string cert_file{}, key_file{};  // for the TLS protocols
  bool tls12_only = false;              // TLS 1.2 at the most: tickets come inside the handshake
  std::uint32_t h2_max_streams = 100;   // SETTINGS_MAX_CONCURRENT_STREAMS first sent
  std::int32_t h2_window = 65535;       // the stream windows first sent, and the connection's when larger
  int receive_buffer = 0;               // SO_RCVBUF of accepted sockets; 0: the kernel's own tuning
  int hung_handshakes = 0;              // TLS: the first these many connections never answer the ClientHello
  bool h2_no_window_updates = false;    // HTTP/2: no WINDOW_UPDATE ever, so an upload uses the windows up
  std::int32_t h2_first_window = -1;    // HTTP/2: the first connection's stream windows, when set
  int held_handshake = 0;               // TLS: this connection's handshake waits for ReleaseHandshake()
};

// The server's own answer to a request: what a call expects when nothing went wrong.
inline std::string OkBody(const std::string& target) { return "ok " + target; }
inline std::string OkAnswer(const RawRequest& r) { return HttpAnswer(200, "OK", OkBody(r.target)); }

// What the server saw, shared by its connections' threads and read by the test.
class HostileLog {
 public:
  void Received(const std::string& target, int connection, std::int32_t stream) {
    std::lock_guard lock(m_);
    seen_.push_back({target, connection, stream, true});
    cv_.notify_all();
  }
  // The server declares these unprocessed (a GOAWAY below them, a refused stream).
  void Decline(int connection, std::int32_t above, std::int32_t only = 0) {
    std::lock_guard lock(m_);
    for (Seen& s : seen_)
      if (s.connection == connection && (only != 0 ? s.stream == only : s.stream > above)) s.processed = false;
  }
  void Closed(int connection) {
    std::lock_guard lock(m_);
    closed_.insert(connection);
    cv_.notify_all();
  }
  void Acked(int connection) {
    std::lock_guard lock(m_);
    ++acks_[connection];
    cv_.notify_all();
  }
  void Violation() {
    std::lock_guard lock(m_);
    ++violations_;
  }

  // The connections that processed a request for `target`, in the order they did.
  std::vector<int> ProcessedOn(const std::string& target) const {
    std::lock_guard lock(m_);
    return ProcessedOnLocked(target);
  }
  // The same, once `done` holds for it or `limit` passed: a request a client sent can be logged
  // after the call ended (when the client took an answer from bytes left over by another).
  std::vector<int> AwaitProcessedOn(const std::string& target, const std::function<bool(const std::vector<int>&)>& done,
                                    std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return done(ProcessedOnLocked(target)); });
    return ProcessedOnLocked(target);
  }
  bool AwaitClosed(int connection, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return closed_.count(connection) > 0; });
  }
  bool AwaitAck(int connection, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return acks_.count(connection) > 0; });
  }
  int violations() const {
    std::lock_guard lock(m_);
    return violations_;
  }

 private:
  std::vector<int> ProcessedOnLocked(const std::string& target) const {
    std::vector<int> on;
    for (const Seen& s : seen_)
      if (s.target == target && s.processed) on.push_back(s.connection);
    return on;
  }

  struct Seen {
    std::string target;
    int connection;
    std::int32_t stream;
    bool processed;
  };
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::set<int> closed_;
  std::map<int, int> acks_;
  int violations_ = 0;
};

// One accepted socket, plain or TLS, read and written with the server's stop in view.
class Wire {
 public:
  using Clock = std::chrono::steady_clock;
  Wire(int fd, SSL* ssl, const std::atomic<bool>& stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}

  // Bytes read (> 0), 0 when the peer closed or failed, -1 when the deadline passed or the server stops.
  int Read(char* buf, int n, Clock::time_point deadline = Clock::time_point::max()) {
    for (;;) {
      if (stopping_) return -1;
      if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
        const auto now = Clock::now();
        if (now >= deadline) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 20)));
        if (r == 0 || (r < 0 && errno == EINTR)) continue;
        if (r < 0) return 0;
      }
      const int got = ssl_ ? SSL_read(ssl_, buf, n) : static_cast<int>(::recv(fd_, buf, static_cast<std::size_t>(n), 0));
      if (got > 0) return got;
      if (ssl_ && SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ) continue;
      return 0;
    }
  }
  bool Write(std::string_view s) {
    std::size_t off = 0;
    while (off < s.size()) {
      if (stopping_) return false;
      const int n = ssl_ ? SSL_write(ssl_, s.data() + off, static_cast<int>(s.size() - off))
                         : static_cast<int>(::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // A byte at a time, `gap` apart: each its own segment (and TLS record).
  bool Drip(std::string_view s, std::chrono::milliseconds gap) {
    for (char c : s)
      if (!Write(std::string_view(&c, 1)) || !Sleep(gap)) return false;
    return true;
  }
  // False when the server stops meanwhile.
  bool Sleep(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (stopping_) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(10)));
    }
    return !stopping_;
  }
  // TLS: a close_notify, as a server closing politely sends before its FIN.
  void CloseNotify() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }
  bool stopping() const { return stopping_; }

 private:
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
};

// An HTTP/1.1 connection as a script sees it.
class H1Peer {
 public:
  H1Peer(Wire& wire, int number, HostileLog& log, std::function<void()> close_listener)
      : wire_(wire), number_(number), log_(log), close_listener_(std::move(close_listener)) {}

  int number() const { return number_; }  // 1 for the first connection accepted
  // The next whole request (head and Content-Length body); nothing once the client closed.
  std::optional<RawRequest> Read() {
    for (;;) {
      const std::size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        RawRequest req = ParseHead(buffer_.substr(0, end), number_);
        const std::size_t length = std::strtoul(req.header("content-length").c_str(), nullptr, 10);
        while (buffer_.size() < end + 4 + length)
          if (!Fill()) return std::nullopt;
        req.body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        log_.Received(req.target, number_, 0);
        return req;
      }
      if (!Fill()) return std::nullopt;
    }
  }
  bool Write(std::string_view bytes) { return wire_.Write(bytes); }
  bool Drip(std::string_view bytes, std::chrono::milliseconds gap) { return wire_.Drip(bytes, gap); }
  // Neither reads nor writes again, until the server stops.
  void Hold() {
    while (wire_.Sleep(std::chrono::milliseconds(20))) {
    }
  }
  // Until the client sends more or closes, or the server stops: a request held unanswered.
  void AwaitClient() {
    char c;
    if (wire_.Read(&c, 1) == 0) log_.Closed(number_);
  }
  // Every request answered as it should be, until the client closes.
  void ServeAll() {
    while (auto r = Read())
      if (!Write(OkAnswer(*r))) return;
  }
  void CloseNotify() { wire_.CloseNotify(); }
  // New connections are refused from here on.
  void CloseListener() { close_listener_(); }

 private:
  bool Fill() {
    char chunk[16384];
    for (;;) {
      const int n = wire_.Read(chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) log_.Closed(number_);
      return false;
    }
  }
  Wire& wire_;
  int number_;
  HostileLog& log_;
  std::function<void()> close_listener_;
  std::string buffer_;
};

struct H2Req : RawRequest {
  std::int32_t stream = 0;
};

// An HTTP/2 connection as a script sees it: nghttp2 frames, the script decides what goes out and when.
// PINGs are acknowledged by the peer itself, not by nghttp2, so that a script can withhold the ACK
// (AckPings(false)); nothing at all is written while the script is silent.
class H2Peer {
 public:
  using Header = std::pair<std::string, std::string>;

  H2Peer(Wire& wire, int number, HostileLog& log, const HostileOptions& o, std::function<void()> close_listener)
      : wire_(wire), number_(number), log_(log), close_listener_(std::move(close_listener)) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &H2Peer::OnBeginFrame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Peer::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Peer::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Peer::OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Peer::OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Peer::OnStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_ping_ack(opt, 1);
    if (o.h2_no_window_updates) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_send_header_block_length(opt, 1u << 20);  // header floods go out whole
    nghttp2_session_server_new2(&h2_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const std::int32_t window = number == 1 && o.h2_first_window >= 0 ? o.h2_first_window : o.h2_window;
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.h2_max_streams},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(window)}};
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, iv, 2);
    limits_sent_.push_back(o.h2_max_streams);
    if (o.h2_window > 65535) nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, o.h2_window);
    Flush();
  }
  ~H2Peer() { nghttp2_session_del(h2_); }
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  int number() const { return number_; }
  // The next whole request, the session run meanwhile (what nghttp2 queues is sent); nothing once
  // the connection ended (ended() says so) or, when given, `patience` passed first.
  std::optional<H2Req> Next(std::chrono::milliseconds patience = std::chrono::milliseconds::max()) {
    const auto now = Wire::Clock::now();
    const auto until = patience >= std::chrono::hours(24) ? Wire::Clock::time_point::max() : now + patience;
    while (ready_.empty()) {
      if (ended_ || !Pump()) {
        ended_ = true;
        return std::nullopt;
      }
      if (Wire::Clock::now() >= until) return std::nullopt;
    }
    H2Req r = std::move(ready_.front());
    ready_.pop_front();
    return r;
  }
  bool ended() const { return ended_; }
  // nghttp2 wants neither to read nor to write: a GOAWAY went out and its last streams are closed.
  bool Finished() const { return !nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_); }
  void Answer(const H2Req& r, int status, std::string body, std::vector<Header> headers = {}) {
    std::vector<std::string> keep{":status", std::to_string(status)};
    for (auto& [n, v] : headers) keep.insert(keep.end(), {n, v});
    std::vector<nghttp2_nv> nv;
    for (std::size_t i = 0; i < keep.size(); i += 2)
      nv.push_back({reinterpret_cast<std::uint8_t*>(keep[i].data()), reinterpret_cast<std::uint8_t*>(keep[i + 1].data()),
                    keep[i].size(), keep[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
    const bool empty = body.empty();
    bodies_[r.stream] = {std::move(body), 0};
    nghttp2_data_provider p{};
    p.read_callback = &H2Peer::ReadBody;
    nghttp2_submit_response(h2_, r.stream, nv.data(), nv.size(), empty ? nullptr : &p);
    Flush();
  }
  void Ok(const H2Req& r) { Answer(r, 200, OkBody(r.target)); }
  // RST_STREAM REFUSED_STREAM: the server says it did not process it.
  void Refuse(const H2Req& r) {
    log_.Decline(number_, 0, r.stream);
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, r.stream, NGHTTP2_REFUSED_STREAM);
    Flush();
  }
  // RST_STREAM INTERNAL_ERROR: the server may have acted on it.
  void Reset(const H2Req& r) {
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, r.stream, NGHTTP2_INTERNAL_ERROR);
    Flush();
  }
  // Streams above `last` are declared unprocessed, as the frame says.
  void Goaway(std::int32_t last) {
    log_.Decline(number_, last);
    nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR, nullptr, 0);
    Flush();
  }
  void Settings(std::uint32_t max_streams) {
    const nghttp2_settings_entry iv{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams};
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, &iv, 1);
    limits_sent_.push_back(max_streams);
    Flush();
  }
  // Runs the session until the client acknowledged every SETTINGS sent (and so knows the limit).
  bool AwaitSettingsAck() {
    const auto until = Wire::Clock::now() + std::chrono::seconds(10);
    while (acks_ < limits_sent_.size())
      if (!Pump() || Wire::Clock::now() > until) return false;
    return true;
  }
  void AckPings(bool on) { ack_pings_ = on; }
  // What goes out from here on goes a byte at a time.
  void Drip(std::chrono::milliseconds gap) { drip_ = gap; }
  // Reads (and logs requests) but never writes again: no answer, no PING ACK, no WINDOW_UPDATE.
  void Silent() {
    silent_ = true;
    while (Pump()) {
    }
  }
  // Neither reads nor writes again, until the server stops.
  void Deaf() {
    while (wire_.Sleep(std::chrono::milliseconds(20))) {
    }
  }
  // Every request answered as it should be (after `hold`, to let overlapping streams show).
  void ServeAll(std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    while (auto r = Next()) {
      if (hold.count() > 0 && !wire_.Sleep(hold)) return;
      Ok(*r);
    }
  }
  void CloseNotify() { wire_.CloseNotify(); }
  void CloseListener() { close_listener_(); }

 private:
  // Writes what nghttp2 has queued, then waits for bytes (20 ms at the most) and feeds them in.
  bool Pump() {
    if (!Flush()) return false;
    char buf[16384];
    const int n = wire_.Read(buf, sizeof buf, Wire::Clock::now() + std::chrono::milliseconds(20));
    if (n < 0) return !wire_.stopping();
    if (n == 0) {
      log_.Closed(number_);
      return false;
    }
    if (nghttp2_session_mem_recv(h2_, reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0) {
      Flush();
      return false;
    }
    return true;
  }
  bool Flush() {
    if (silent_) return true;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(h2_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      const std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (!(drip_.count() > 0 ? wire_.Drip(bytes, drip_) : wire_.Write(bytes))) return false;
    }
  }

  static H2Peer& Of(void* user) { return *static_cast<H2Peer*>(user); }

  // A new stream past the limit the client has acknowledged is the client's fault; before the
  // acknowledgement nghttp2 refuses it, which the client may retry.
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    H2Peer& self = Of(user);
    if (hd->type != NGHTTP2_HEADERS || (hd->stream_id & 1) == 0 || hd->stream_id <= self.highest_) return 0;
    self.highest_ = hd->stream_id;
    if (self.acks_ > 0 && self.open_ >= self.limits_sent_[self.acks_ - 1]) self.log_.Violation();
    return 0;
  }
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    H2Peer& self = Of(user);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self.arriving_[f->hd.stream_id].connection = self.number_;
    self.counted_.insert(f->hd.stream_id);
    ++self.open_;
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl, const std::uint8_t* v,
                      std::size_t vl, std::uint8_t, void* user) {
    auto it = Of(user).arriving_.find(f->hd.stream_id);
    if (it == Of(user).arriving_.end()) return 0;
    std::string name(reinterpret_cast<const char*>(n), nl), value(reinterpret_cast<const char*>(v), vl);
    if (name == ":method") it->second.method = value;
    else if (name == ":path") it->second.target = value;
    else it->second.headers.emplace_back(name, value);
    return 0;
  }
  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t n, void* user) {
    auto it = Of(user).arriving_.find(id);
    if (it != Of(user).arriving_.end()) it->second.body.append(reinterpret_cast<const char*>(d), n);
    return 0;
  }
  static int OnFrame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    H2Peer& self = Of(user);
    if (f->hd.type == NGHTTP2_SETTINGS && (f->hd.flags & NGHTTP2_FLAG_ACK)) {
      if (self.acks_ < self.limits_sent_.size()) ++self.acks_;
      self.log_.Acked(self.number_);
      return 0;
    }
    if (f->hd.type == NGHTTP2_PING && !(f->hd.flags & NGHTTP2_FLAG_ACK)) {
      if (self.ack_pings_) nghttp2_submit_ping(s, NGHTTP2_FLAG_ACK, f->ping.opaque_data);
      return 0;
    }
    if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto it = self.arriving_.find(f->hd.stream_id);
    if (it == self.arriving_.end()) return 0;
    H2Req r;
    static_cast<RawRequest&>(r) = std::move(it->second);
    r.stream = f->hd.stream_id;
    self.arriving_.erase(it);
    self.log_.Received(r.target, self.number_, r.stream);
    self.ready_.push_back(std::move(r));
    return 0;
  }
  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    H2Peer& self = Of(user);
    if (self.counted_.erase(id)) --self.open_;
    self.arriving_.erase(id);
    self.bodies_.erase(id);
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto& [body, off] = Of(user).bodies_[id];
    const std::size_t n = std::min(len, body.size() - off);
    std::memcpy(buf, body.data() + off, n);
    off += n;
    if (off == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  Wire& wire_;
  int number_;
  HostileLog& log_;
  std::function<void()> close_listener_;
  nghttp2_session* h2_ = nullptr;
  std::map<std::int32_t, RawRequest> arriving_;
  std::deque<H2Req> ready_;
  std::map<std::int32_t, std::pair<std::string, std::size_t>> bodies_;
  std::set<std::int32_t> counted_;
  std::uint32_t open_ = 0;
  std::int32_t highest_ = 0;
  std::vector<std::uint32_t> limits_sent_;
  std::size_t acks_ = 0;
  bool ack_pings_ = true, silent_ = false, ended_ = false;
  std::chrono::milliseconds drip_{0};
};

class HostileServer {
 public:
  using H1Script = std::function<void(H1Peer&)>;
  using H2Script = std::function<void(H2Peer&)>;

  HostileServer(HostileOptions o, H1Script h1, H2Script h2) : o_(std::move(o)), h1_(std::move(h1)), h2_(std::move(h2)) {
    std::signal(SIGPIPE, SIG_IGN);
    if (o_.proto != Proto::kH1) {
      // HTTP/1.1 over TLS: no ALPN answer at all, as an old server gives.
      ctx_ = ServerTlsContext(o_.cert_file, o_.key_file, o_.proto == Proto::kH2);
      if (o_.tls12_only) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    }
    const int listen_fd = ListenOnLoopback(port_, [this](int fd) {
      const int one = 1;  // CloseListener's placeholder shares the port
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      if (o_.receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o_.receive_buffer, sizeof o_.receive_buffer);
    });
    threads_.Start(listen_fd, [this](int fd, int number) { Serve(fd, number); });
  }

  ~HostileServer() {
    threads_.Stop();
    if (placeholder_ >= 0) ::close(placeholder_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string url(const std::string& path, const std::string& host = "127.0.0.1", const std::string& userinfo = "") const {
    return std::string(o_.proto == Proto::kH1 ? "http" : "https") + "://" + userinfo + host + ":" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  int connections() const { return threads_.accepted(); }
  int handshakes() const { return handshakes_; }
  int resumed() const { return resumed_; }  // TLS handshakes that resumed a session
  const HostileLog& log() const { return log_; }
  void ReleaseHandshake() { handshake_released_ = true; }
  // Every connection ends at once, as a server dropping its idle ones does.
  void DropConnections() { threads_.ShutdownConnections(); }

  // Refuses new connections from here on. The port stays bound (by a socket that does not listen),
  // so that no other server of the test binary is given it and a connection attempt is refused.
  void CloseListener() {
    std::lock_guard lock(mutex_);
    if (placeholder_ >= 0) return;
    placeholder_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(placeholder_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr = LoopbackAddress(port_);
    ::bind(placeholder_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    threads_.StopAccepting();
  }

 private:
  void Serve(int fd, int number) {
    SSL* ssl = nullptr;
    if (ctx_ != nullptr && number <= o_.hung_handshakes) {
      // Accepted by the kernel, never by the server: the handshake hangs until the server stops.
      Wire(fd, nullptr, threads_.stopping()).Sleep(std::chrono::hours(1));
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (number == o_.held_handshake)
        while (!threads_.stopping() && !handshake_released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      ++handshakes_;
      if (SSL_session_reused(ssl)) ++resumed_;
    }
    Wire wire(fd, ssl, threads_.stopping());
    auto close_listener = [this] { CloseListener(); };
    if (o_.proto == Proto::kH2) {
      H2Peer peer(wire, number, log_, o_, close_listener);
      if (h2_) h2_(peer);
    } else {
      H1Peer peer(wire, number, log_, close_listener);
      if (h1_) h1_(peer);
    }
    if (ssl != nullptr) SSL_free(ssl);
    ::shutdown(fd, SHUT_RDWR);  // the client sees the end; the descriptor is closed with the server
  }

  HostileOptions o_;
  H1Script h1_;
  H2Script h2_;
  HostileLog log_;
  SSL_CTX* ctx_ = nullptr;
  int port_ = 0, placeholder_ = -1;  // placeholder_ under mutex_
  std::atomic<int> handshakes_{0}, resumed_{0};
  std::atomic<bool> handshake_released_{false};
  std::mutex mutex_;
  ConnectionThreads threads_;
};

}  // namespace fcb::testing
