// HTTP/2 framing by nghttp2, driven through its memory interface: bytes read are fed in, bytes it
// wants sent are gathered into one write. Everything touching the nghttp2 session runs on one strand.

#include "http/h2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace fcb::http {

namespace {

namespace net = boost::asio;
using boost::system::error_code;

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;  // as for HTTP/1.1 answers
// Generous windows: a burst of answers on one connection must not wait for WINDOW_UPDATEs.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;

std::string_view View(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

class Session final : public H2Session, public std::enable_shared_from_this<Session> {
 public:
  Session(net::io_context& io, std::unique_ptr<Connection> c, std::shared_ptr<H2Owner> owner, std::size_t max_body)
      : strand_(net::make_strand(io)), connection_(std::move(c)), owner_(std::move(owner)), max_body_(max_body) {}

  ~Session() override {
    if (h2_) nghttp2_session_del(h2_);
  }

  void Launch() {
    net::post(strand_, [self = shared_from_this()] { self->Begin(); });
  }

  void Submit(const void* key, H2Request request, std::move_only_function<void(H2Outcome)> done) override {
    net::post(strand_, [self = shared_from_this(), key, r = std::move(request), done = std::move(done)]() mutable {
      self->Open(key, std::move(r), std::move(done));
    });
  }

  void Cancel(const void* key) override {
    net::post(strand_, [self = shared_from_this(), key] {
      auto it = self->by_key_.find(key);
      if (it == self->by_key_.end() || !self->h2_) return;
      nghttp2_submit_rst_stream(self->h2_, NGHTTP2_FLAG_NONE, it->second, NGHTTP2_CANCEL);
      self->Flush();
    });
  }

  void Close() override {
    net::post(strand_, [self = shared_from_this()] {
      if (self->ended_ || !self->h2_) return;
      self->closing_ = true;
      nghttp2_session_terminate_session(self->h2_, NGHTTP2_NO_ERROR);
      self->Flush();  // the GOAWAY goes, then nghttp2 wants nothing more and the connection ends
    });
  }

 private:
  void Begin() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::OnFrame);
    const int rc = nghttp2_session_client_new(&h2_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rc != 0) {
      h2_ = nullptr;
      return End("HTTP/2 session could not start");
    }
    const std::array<nghttp2_settings_entry, 2> settings{{{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                                          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}}};
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    Read();
    Flush();
  }

  struct Stream {
    const void* key = nullptr;
    std::string body;  // the request's, sent from `sent`
    std::size_t sent = 0;
    H2Outcome outcome;
    std::size_t header_bytes = 0;
    bool too_large = false;
    std::move_only_function<void(H2Outcome)> done;
  };

  static Session& Of(void* user) { return *static_cast<Session*>(user); }
  const void* Id() const { return static_cast<const H2Session*>(this); }

  void Open(const void* key, H2Request r, std::move_only_function<void(H2Outcome)> done) {
    auto stream = std::make_unique<Stream>();
    stream->key = key;
    stream->done = std::move(done);
    stream->outcome.reused = completed_ > 0;
    if (ended_ || closing_ || going_away_) {
      stream->outcome.unprocessed = true;
      stream->outcome.failure = {"the HTTP/2 connection was closing", true};
      return Finish(std::move(stream));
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
    provider.read_callback = &Session::ReadBody;
    // An empty body ends the stream with the HEADERS frame; its content-length, where due, says 0.
    const std::int32_t id = nghttp2_submit_request(h2_, nullptr, nv.data(), nv.size(),
                                                   stream->body.empty() ? nullptr : &provider, stream.get());
    if (id < 0) {
      // Stream ids used up, or the session is failing: the request never left.
      stream->outcome.unprocessed = true;
      stream->outcome.failure = {std::string("HTTP/2: ") + nghttp2_strerror(id), true};
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) GoingAway();
      Finish(std::move(stream));
      return Flush();
    }
    by_key_[key] = id;
    streams_.emplace(id, std::move(stream));
    Flush();
  }

  static ssize_t ReadBody(nghttp2_session* h2, std::int32_t id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void*) {
    auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(h2, id));
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, s->body.size() - s->sent);
    std::memcpy(buf, s->body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    Session& self = Of(user);
    Stream* s = self.Find(frame->hd.stream_id);
    if (!s || frame->hd.type != NGHTTP2_HEADERS) return 0;
    s->outcome.got_some = true;
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > kMaxHeaderBytes) {
      s->outcome.failure = {"answer headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes"};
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
        s->outcome.failure = {"invalid HTTP/2 status"};
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      return 0;
    }
    if (!n.empty() && n.front() == ':') return 0;
    r.headers.push_back({std::string(n), std::string(v)});
    return 0;
  }

  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* user) {
    Session& self = Of(user);
    Stream* s = self.Find(id);
    if (!s || s->too_large) return 0;
    s->outcome.got_some = true;
    if (!s->outcome.response) s->outcome.response.emplace();
    std::string& body = s->outcome.response->body;
    if (body.size() + len > self.max_body_) {
      s->too_large = true;
      nghttp2_submit_rst_stream(self.h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session* h2, const nghttp2_frame* frame, void* user) {
    Session& self = Of(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      const auto limit = nghttp2_session_get_remote_settings(h2, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
      self.owner_->StreamLimit(self.connection_->origin, self.Id(), limit);
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      self.GoingAway();  // streams past its last id are closed as refused by nghttp2
      self.RetireIfDone();
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    Session& self = Of(user);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    auto stream = std::move(it->second);
    self.streams_.erase(it);
    H2Outcome& o = stream->outcome;
    if (stream->too_large) {
      o.response.reset();
      o.failure = {"response body larger than " + std::to_string(self.max_body_) + " bytes"};
    } else if (error == NGHTTP2_REFUSED_STREAM) {
      o.response.reset();
      o.unprocessed = true;
      o.failure = {"the server refused the HTTP/2 stream", true};
    } else if (error != NGHTTP2_NO_ERROR || !o.response || o.response->status < 200) {
      o.response.reset();
      if (o.failure.why.empty())
        o.failure = {error == NGHTTP2_CANCEL ? "HTTP/2 stream cancelled"
                                             : std::string("HTTP/2 stream reset: ") + nghttp2_http2_strerror(error)};
    }
    self.Finish(std::move(stream));
    return 0;
  }

  Stream* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // The stream's one way out: its caller hears, then the pool may give its slot to another.
  void Finish(std::unique_ptr<Stream> s) {
    if (auto k = by_key_.find(s->key); k != by_key_.end() && !streams_.count(k->second)) by_key_.erase(k);
    if (s->outcome.response) ++completed_;
    auto done = std::move(s->done);
    done(std::move(s->outcome));
    owner_->StreamEnded(connection_->origin, Id());
    RetireIfDone();
  }

  // Out of the pool and with nothing left to carry: closed rather than left for the server to close.
  void RetireIfDone() {
    if (!going_away_ || !streams_.empty() || ended_ || closing_ || !h2_) return;
    closing_ = true;
    nghttp2_session_terminate_session(h2_, NGHTTP2_NO_ERROR);  // sent by the next Flush
  }

  void GoingAway() {
    if (going_away_) return;
    going_away_ = true;
    owner_->SessionEnded(connection_->origin, Id());
  }

  void Read() {
    connection_->With([&](auto& stream) {
      stream.async_read_some(net::buffer(rbuf_), net::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t n) {
        self->OnRead(ec, n);
      }));
    });
  }

  void OnRead(error_code ec, std::size_t n) {
    if (ended_) return;
    if (ec) return End(closing_ ? "the HTTP/2 connection was closed" : "HTTP/2 connection lost: " + ec.message());
    const auto used = nghttp2_session_mem_recv(h2_, reinterpret_cast<const std::uint8_t*>(rbuf_.data()), n);
    if (used < 0) {
      Flush();  // the GOAWAY nghttp2 queued for the protocol error
      return End(std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(used)));
    }
    Flush();
    if (!ended_) Read();
  }

  void Flush() {
    if (writing_ || ended_ || !h2_) return;
    wbuf_.clear();
    const std::uint8_t* data = nullptr;
    for (;;) {
      const auto n = nghttp2_session_mem_send(h2_, &data);
      if (n < 0) return End(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (wbuf_.size() >= 64 * 1024) break;
    }
    if (wbuf_.empty()) {
      if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) End("the HTTP/2 connection was closed");
      return;
    }
    writing_ = true;
    connection_->With([&](auto& stream) {
      net::async_write(stream, net::buffer(wbuf_), net::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec) return self->End("HTTP/2 connection lost while sending: " + ec.message());
        self->Flush();
      }));
    });
  }

  // The one teardown: the connection closes and every open stream fails with `why`.
  void End(const std::string& why) {
    if (ended_) return;
    ended_ = true;
    connection_->Close();
    GoingAway();
    auto open = std::move(streams_);
    streams_.clear();
    by_key_.clear();
    for (auto& [id, s] : open) {
      s->outcome.response.reset();
      s->outcome.lost = true;
      if (s->outcome.failure.why.empty()) s->outcome.failure = {why};
      Finish(std::move(s));
    }
  }

  net::strand<net::io_context::executor_type> strand_;
  std::unique_ptr<Connection> connection_;
  std::shared_ptr<H2Owner> owner_;
  const std::size_t max_body_;
  nghttp2_session* h2_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::unordered_map<const void*, std::int32_t> by_key_;
  std::array<char, 16384> rbuf_{};
  std::string wbuf_;
  std::size_t completed_ = 0;
  bool writing_ = false, ended_ = false, closing_ = false, going_away_ = false;
};

}  // namespace

std::shared_ptr<H2Session> StartH2Session(net::io_context& io, std::unique_ptr<Connection> connection,
                                          std::shared_ptr<H2Owner> owner, std::size_t max_response_bytes) {
  auto s = std::make_shared<Session>(io, std::move(connection), std::move(owner), max_response_bytes);
  s->Launch();
  return s;
}

}  // namespace fcb::http
