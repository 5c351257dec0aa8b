// HTTP/2 framing by nghttp2, driven through its memory interface: bytes read are fed in, bytes it
// wants sent are gathered into one write. Everything touching the nghttp2 session runs on the
// client's strand, as its pool and its calls do: the two loops, the timers, the callers' streams and
// what the session tells the pool are plain calls.

#include "http/h2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/oneshot.hpp"
#include "http/patience.hpp"

namespace fcb::http {

namespace {

namespace net = boost::asio;
using boost::system::error_code;

// Generous windows: a burst of answers on one connection must not wait for WINDOW_UPDATEs.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;

std::string_view View(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

using Waiter = std::shared_ptr<OneShot<H2Outcome>>;

class Nghttp2Session final : public H2Session, public std::enable_shared_from_this<Nghttp2Session> {
 public:
  Nghttp2Session(std::shared_ptr<Connection> c, std::weak_ptr<H2Owner> owner, H2Limits limits)
      : c_(std::move(c)),
        owner_(std::move(owner)),
        limits_(limits),
        wake_(c_->strand()),
        ping_timer_(c_->strand()),
        patience_timer_(c_->strand()),
        keepalive_timer_(c_->strand()),
        stall_timer_(c_->strand()) {}

  ~Nghttp2Session() override {
    if (h2_) nghttp2_session_del(h2_);
  }

  net::awaitable<H2Outcome> Exchange(H2Request request, Clock::time_point deadline) override {
    auto self = shared_from_this();
    auto waiter = std::make_shared<OneShot<H2Outcome>>(c_->strand());
    const std::int32_t id = Open(std::move(request), waiter);
    if (auto got = co_await waiter->Wait(deadline)) co_return std::move(*got);
    // The deadline: the stream is reset, and the outcome says whether its request had left.
    co_return Expire(id, waiter);
  }

  void Check() override { StartCheck(); }

  void Close() override {
    if (ended_ || !h2_ || closing_) return;
    closing_ = true;
    GoingAway();
    nghttp2_session_terminate_session(h2_, NGHTTP2_NO_ERROR);
    Wake();  // the GOAWAY goes, then nghttp2 wants nothing more and the connection ends
  }

  Clock::time_point LastHeard() const override { return last_heard_; }

 private:
  struct Stream {
    Waiter waiter;  // empty once the caller has its outcome
    std::string body;  // the request's, sent from `sent`
    std::size_t sent = 0;
    H2Outcome outcome;
    std::size_t header_bytes = 0;
    bool too_large = false;
    Clock::time_point submitted;
    bool body_waiting = false;  // part of the body is not sent yet
  };

  static Nghttp2Session& Of(void* user) { return *static_cast<Nghttp2Session*>(user); }

 public:
  // Called once, by Start: at once, so that a stream lent before the next handler finds it begun.
  void Launch() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Nghttp2Session::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Nghttp2Session::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Nghttp2Session::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Nghttp2Session::OnFrame);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Nghttp2Session::OnFrameSent);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, &Nghttp2Session::OnFrameNotSent);
    const int rc = nghttp2_session_client_new(&h2_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rc != 0) {
      h2_ = nullptr;
      // Told once Start has returned, when the pool has the session in its list.
      net::post(c_->strand(), [self = shared_from_this()] { self->End("HTTP/2 session could not start"); });
      return;
    }
    const std::array<nghttp2_settings_entry, 2> settings{{{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                                          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}}};
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    settings_sent_ = Clock::now();  // its ACK is the first round trip measured
    if (limits_.keepalive > Clock::duration::zero()) KeepAlive();
    net::co_spawn(c_->strand(), ReadLoop(shared_from_this()), net::detached);
    net::co_spawn(c_->strand(), WriteLoop(shared_from_this()), net::detached);
  }

 private:
  // The stream's id, or 0 when it failed at once (its waiter has the outcome).
  std::int32_t Open(H2Request r, Waiter waiter) {
    auto stream = std::make_unique<Stream>();
    stream->waiter = std::move(waiter);
    stream->submitted = Clock::now();
    stream->outcome.attempt.reused = completed_ > 0;
    if (ended_ || closing_ || going_away_ || !h2_) {
      stream->outcome.attempt.refused = true;
      stream->outcome.why = "the HTTP/2 connection was closing";
      Finish(std::move(stream));
      return 0;
    }
    std::vector<nghttp2_nv> nv;
    nv.reserve(4 + r.headers.size());
    nv.push_back(Nv(":method", r.method));
    nv.push_back(Nv(":scheme", "https"));
    nv.push_back(Nv(":authority", r.authority));
    nv.push_back(Nv(":path", r.path));
    for (const Header& h : r.headers) nv.push_back(Nv(h.name, h.value));
    stream->body = std::move(r.body);
    nghttp2_data_provider provider{};
    provider.read_callback = &Nghttp2Session::ReadBody;
    // An empty body ends the stream with the HEADERS frame; its content-length, where due, says 0.
    const std::int32_t id = nghttp2_submit_request(h2_, nullptr, nv.data(), nv.size(),
                                                   stream->body.empty() ? nullptr : &provider, stream.get());
    if (id < 0) {
      // Stream ids used up, or the session is failing: the request never left.
      stream->outcome.attempt.refused = true;
      stream->outcome.why = std::string("HTTP/2: ") + nghttp2_strerror(id);
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) GoingAway();
      Finish(std::move(stream));
      Wake();
      return 0;
    }
    if (!stream->body.empty()) {
      stream->body_waiting = true;
      ++bodies_waiting_;
    }
    streams_.emplace(id, std::move(stream));
    Wake();
    return id;
  }

  // The caller's deadline passed: it hears now, the stream is reset, and the session is suspect.
  // Stream ids are never reused on a connection, so an id whose stream is gone has ended.
  H2Outcome Expire(std::int32_t id, const Waiter& waiter) {
    H2Outcome o;
    o.why = "timed out";
    Stream* s = id > 0 ? Find(id) : nullptr;
    if (!s || s->waiter != waiter) {
      o.attempt.timed_out = true;
      o.attempt.written = true;  // not known: the server may have it
      return o;
    }
    s->waiter.reset();
    o.attempt = s->outcome.attempt;
    o.attempt.timed_out = true;
    if (h2_ && !ended_) nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    // A write that has not finished since before this stream was sent will not finish: the
    // connection is dead or the server has stopped reading.
    if (writing_ && write_started_ <= s->submitted) {
      End("HTTP/2 connection stalled: a write did not finish within the call's time limit");
      return o;
    }
    StartCheck();
    Wake();
    return o;
  }

  void StartCheck() {
    if (ping_out_ || ended_ || !h2_) return;
    // A session that cannot even be asked is not one to wait on.
    if (nghttp2_submit_ping(h2_, NGHTTP2_FLAG_NONE, nullptr) != 0) return End("HTTP/2: a PING could not be sent");
    ping_out_ = true;
    ping_sent_ = Clock::now();
    if (auto o = owner_.lock()) o->Checking(this);
    patience_timer_.expires_after(Patience());
    patience_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || !self->ping_out_ || self->ended_) return;
      if (auto o = self->owner_.lock()) o->Slow(self.get());
    });
    ping_timer_.expires_after(limits_.ping_timeout);
    ping_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || !self->ping_out_) return;
      self->End("HTTP/2 connection lost: no answer to a PING within " + Millis(self->limits_.ping_timeout));
    });
    Wake();
  }

  // How long calls wait on a PING: a few round trips as measured here, at least ping_patience (a
  // loaded machine answers late too), at most ping_timeout.
  Clock::duration Patience() const { return http::Patience(rtt_, limits_.ping_patience, limits_.ping_timeout); }

  void Measured(Clock::duration sample) { rtt_ = Smoothed(rtt_, sample, 8); }

  // A PING whenever nothing has arrived for `keepalive`: one timer, woken once per interval.
  void KeepAlive() {
    const auto now = Clock::now();
    auto next = LastHeard() + limits_.keepalive;
    if (next <= now) next = now + limits_.keepalive;
    keepalive_timer_.expires_at(next);
    keepalive_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->ended_ || self->closing_ || self->going_away_) return;
      if (Clock::now() - self->LastHeard() >= self->limits_.keepalive) self->StartCheck();
      if (!self->ended_) self->KeepAlive();
    });
  }

  // Called as the writer runs out of bytes: a body waits on a window the server keeps shut (a stream
  // window of 0, or a connection window used up) past window_stall, and no later call goes here.
  void WatchWindow() {
    if (bodies_waiting_ == 0 || !WindowShut()) {
      shut_since_.reset();
      return;
    }
    if (shut_since_) return;
    shut_since_ = Clock::now();
    stall_timer_.expires_after(limits_.window_stall);
    stall_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->ended_ || !self->shut_since_ || self->bodies_waiting_ == 0 || !self->WindowShut()) return;
      self->GoingAway();  // the streams under way keep their time; then the connection closes
      self->RetireIfDone();
    });
  }

  bool WindowShut() {
    if (nghttp2_session_get_remote_window_size(h2_) <= 0) return true;
    // A stream still queued behind the server's stream limit has no window yet: not shut.
    for (const auto& [id, s] : streams_)
      if (s->body_waiting && s->outcome.attempt.written && nghttp2_session_get_stream_remote_window_size(h2_, id) <= 0)
        return true;
    return false;
  }

  static ssize_t ReadBody(nghttp2_session* h2, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(h2, id));
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, s->body.size() - s->sent);
    std::memcpy(buf, s->body.data() + s->sent, n);
    s->sent += n;
    // The window let bytes out: a slow upload that the server keeps granting is no stall.
    if (n > 0) Of(user).shut_since_.reset();
    if (s->sent == s->body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      Of(user).BodySent(*s);
    }
    return static_cast<ssize_t>(n);
  }

  void BodySent(Stream& s) {
    if (!s.body_waiting) return;
    s.body_waiting = false;
    --bodies_waiting_;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    Nghttp2Session& self = Of(user);
    Stream* s = self.Find(frame->hd.stream_id);
    if (!s || frame->hd.type != NGHTTP2_HEADERS) return 0;
    s->outcome.attempt.answer_began = true;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > kMaxHeaderBytes) {
      s->outcome.why = "answer headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    auto n = View(name, namelen);
    auto v = View(value, valuelen);
    if (!s->outcome.response) s->outcome.response.emplace();
    Response& r = *s->outcome.response;
    if (n == ":status") {
      // A new status starts a new header block: what came with an interim 1xx answer goes.
      r.headers.clear();
      r.status = 0;
      if (v.size() == 3 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        r.status = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
      if (r.status < 100) {
        s->outcome.why = "invalid HTTP/2 status";
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      return 0;
    }
    if (!n.empty() && n.front() == ':') return 0;
    r.headers.push_back({std::string(n), std::string(v)});
    return 0;
  }

  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* user) {
    Nghttp2Session& self = Of(user);
    Stream* s = self.Find(id);
    if (!s || s->too_large) return 0;
    s->outcome.attempt.answer_began = true;
    if (!s->outcome.response) s->outcome.response.emplace();
    std::string& body = s->outcome.response->body;
    if (body.size() + len > self.limits_.max_body) {
      s->too_large = true;
      nghttp2_submit_rst_stream(self.h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session* h2, const nghttp2_frame* frame, void* user) {
    Nghttp2Session& self = Of(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) && !self.settings_acked_) {
      self.settings_acked_ = true;
      self.Measured(Clock::now() - self.settings_sent_);
    } else if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      const auto limit = nghttp2_session_get_remote_settings(h2, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
      if (auto o = self.owner_.lock()) o->StreamLimit(&self, limit);
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      self.GoingAway();  // streams past its last id are closed as refused by nghttp2
      self.RetireIfDone();
    } else if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) && self.ping_out_) {
      self.ping_out_ = false;
      self.Measured(Clock::now() - self.ping_sent_);
      self.ping_timer_.cancel();
      self.patience_timer_.cancel();
      if (auto o = self.owner_.lock()) o->Alive(&self);
    }
    return 0;
  }

  static int OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (Stream* s = Of(user).Find(frame->hd.stream_id)) s->outcome.attempt.written = true;
    return 0;
  }

  static int OnFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (Stream* s = Of(user).Find(frame->hd.stream_id)) s->outcome.attempt.refused = !s->outcome.attempt.written;
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    Nghttp2Session& self = Of(user);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    auto stream = std::move(it->second);
    self.streams_.erase(it);
    H2Outcome& o = stream->outcome;
    if (stream->too_large) {
      o.response.reset();
      o.why = "response body larger than " + std::to_string(self.limits_.max_body) + " bytes";
    } else if (error == NGHTTP2_REFUSED_STREAM) {
      o.response.reset();
      o.attempt.refused = true;
      o.why = "the server refused the HTTP/2 stream";
    } else if (error != NGHTTP2_NO_ERROR || !o.response || o.response->status < 200) {
      o.response.reset();
      if (o.why.empty())
        o.why = error == NGHTTP2_NO_ERROR ? "HTTP/2 stream ended without an answer"
                                          : std::string("HTTP/2 stream reset: ") + nghttp2_http2_strerror(error);
    }
    self.Finish(std::move(stream));
    return 0;
  }

  Stream* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The stream's one way out: its caller hears, unless it already has at its deadline.
  void Finish(std::unique_ptr<Stream> s) {
    BodySent(*s);
    if (s->outcome.response) ++completed_;
    if (s->waiter) s->waiter->Set(std::move(s->outcome));
    RetireIfDone();
  }

  // Out of the pool and with nothing left to carry: closed rather than left for the server to close.
  void RetireIfDone() {
    if (!going_away_ || !streams_.empty() || ended_ || closing_ || !h2_) return;
    closing_ = true;
    nghttp2_session_terminate_session(h2_, NGHTTP2_NO_ERROR);
    Wake();
  }

  void GoingAway() {
    if (going_away_) return;
    going_away_ = true;
    if (auto o = owner_.lock()) o->Ended(this);
  }

  void Wake() { wake_.cancel(); }

  static net::awaitable<void> ReadLoop(std::shared_ptr<Nghttp2Session> self) {
    std::array<char, 16384> buffer;
    for (;;) {
      error_code ec;
      const std::size_t n = co_await self->c_->With([&](auto& stream) {
        return stream.async_read_some(net::buffer(buffer), net::redirect_error(net::use_awaitable, ec));
      });
      if (self->ended_) co_return;
      if (ec) co_return self->End(self->closing_ ? "the HTTP/2 connection was closed" : "HTTP/2 connection lost: " + ec.message());
      self->last_heard_ = Clock::now();
      const auto used = nghttp2_session_mem_recv(self->h2_, reinterpret_cast<const std::uint8_t*>(buffer.data()), n);
      if (used < 0) co_return self->End(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(used)));
      self->Wake();
    }
  }

  static net::awaitable<void> WriteLoop(std::shared_ptr<Nghttp2Session> self) {
    std::string out;
    while (!self->ended_) {
      out.clear();
      const std::uint8_t* data = nullptr;
      for (;;) {
        const auto n = nghttp2_session_mem_send(self->h2_, &data);
        if (n < 0) co_return self->End(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n)));
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out.size() >= 64 * 1024) break;
      }
      error_code ec;
      if (out.empty()) {
        if (!nghttp2_session_want_read(self->h2_) && !nghttp2_session_want_write(self->h2_))
          co_return self->End("the HTTP/2 connection was closed");
        self->WatchWindow();
        self->wake_.expires_at(Clock::time_point::max());
        co_await self->wake_.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      self->writing_ = true;
      self->write_started_ = Clock::now();
      co_await self->c_->With([&](auto& stream) {
        return net::async_write(stream, net::buffer(out), net::redirect_error(net::use_awaitable, ec));
      });
      self->writing_ = false;
      if (ec && !self->ended_) co_return self->End("HTTP/2 connection lost while sending: " + ec.message());
    }
  }

  // The one teardown: the connection closes and every open stream fails with `why`.
  void End(const std::string& why) {
    if (ended_) return;
    ended_ = true;
    c_->Close();
    Wake();
    ping_timer_.cancel();
    patience_timer_.cancel();
    keepalive_timer_.cancel();
    stall_timer_.cancel();
    GoingAway();
    auto open = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : open) {
      s->outcome.response.reset();
      if (s->outcome.why.empty()) s->outcome.why = why;
      Finish(std::move(s));
    }
  }

  std::shared_ptr<Connection> c_;
  std::weak_ptr<H2Owner> owner_;
  const H2Limits limits_;
  nghttp2_session* h2_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  net::steady_timer wake_;        // the writer waits on it for bytes to send
  net::steady_timer ping_timer_;  // a PING's answer is due
  net::steady_timer patience_timer_;  // ... or the calls waiting on it go elsewhere
  net::steady_timer keepalive_timer_;
  net::steady_timer stall_timer_;  // the send window has been shut since shut_since_
  Clock::time_point last_heard_ = Clock::now();
  Clock::time_point write_started_{}, ping_sent_{}, settings_sent_{};
  Clock::duration rtt_{};  // smoothed, from the SETTINGS ACK and PING ACKs; zero until measured
  std::optional<Clock::time_point> shut_since_;
  std::size_t bodies_waiting_ = 0;
  bool settings_acked_ = false;
  std::size_t completed_ = 0;
  bool writing_ = false, ended_ = false, closing_ = false, going_away_ = false, ping_out_ = false;
};

}  // namespace

std::shared_ptr<H2Session> H2Session::Start(std::shared_ptr<Connection> connection, std::weak_ptr<H2Owner> owner, H2Limits limits) {
  auto s = std::make_shared<Nghttp2Session>(std::move(connection), std::move(owner), limits);
  s->Launch();
  return s;
}

}  // namespace fcb::http
