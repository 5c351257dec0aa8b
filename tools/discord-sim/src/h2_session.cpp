// HTTP/2 for the REST API, through nghttp2.

#include <nghttp2/nghttp2.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <array>
#include <cctype>
#include <cstring>
#include <map>

#include "net.hpp"

namespace sim::detail {
namespace {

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

}  // namespace

void StartH2Session(tcp::socket sock, Simulator::Impl& impl, std::uint64_t id) {
  auto session = std::make_shared<H2Session>(std::move(sock), impl, id);
  net::post(session->executor(), [session] { session->Run(); });
}

}  // namespace sim::detail
