// The sample account-link backend over plain HTTP/1.1. The request bytes are fed to the parser by
// hand so that each request is recorded exactly as it arrived.

#include "sim/backend.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "net_util.hpp"

namespace sim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

// What Handle decides for one request. Conn turns it into an HTTP response, sent once delay has
// passed; with hold set, the other fields go unused and nothing is written.
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  Ms delay{0};
  bool hold = false;
};

// A connection as SetDown sees it: something to drop.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void Close() = 0;
};

// One scripted deviation from the normal answers. Handle walks the rules in the order they were
// added; status, body and content_type matter only for kOverride, delay only for kDelay.
struct Rule {
  enum Kind { kOverride, kDelay, kHold } kind;
  RouteMatch match;
  // A positive count drops by one per request the rule is applied to, and the rule is erased when
  // it reaches 0. A rule that starts at 0 or below never expires.
  int times;
  int status = 0;
  std::string body, content_type;
  Ms delay{0};
};

}  // namespace

// State shared by the io threads and the test's threads. While the threads run, mu guards the
// request log, users, tokens and rules, and the acceptor is touched only on accept_strand.
struct Backend::Impl {
  BackendOptions opt;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<BackendRequest> requests;
  std::vector<BackendUser> users;  // in insertion order
  std::map<std::string, std::string> token_answer;
  std::map<std::string, std::string> tokens;
  std::vector<Rule> rules;
  std::mt19937_64 rng{std::random_device{}()};
  std::int64_t next_user_id = 1;

  net::io_context ioc;
  // The acceptor's handlers and SetDown's listen/close run in this order, whatever the thread count.
  net::strand<net::io_context::executor_type> accept_strand = net::make_strand(ioc);
  tcp::acceptor acceptor{accept_strand};
  // Keeps the threads running while the backend is down and nothing else is pending.
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  std::uint16_t port = 0;
  std::vector<std::thread> threads;
  // Declared after ioc, so these sockets are destroyed before the io_context they depend on.
  std::vector<std::shared_ptr<Closable>> held;  // connections that are never answered
  // Weak pointers, so that this list does not keep finished connections alive.
  std::vector<std::weak_ptr<Closable>> open;    // every accepted connection, for SetDown
  bool down = false;

  Answer Handle(BackendRequest req);
  void Listen(tcp::endpoint ep);
  void Accept();
};

namespace {

// Serves one client connection, one request at a time: Read appends bytes to raw_, Parse feeds
// them to the parser and asks Impl::Handle for an answer, Write sends it and goes back to Read or
// Parse. The pending handler's shared_ptr is what keeps the object alive, so a path that starts no
// new operation ends the connection unless something else holds it.
class Conn : public Closable, public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket s, Backend::Impl& impl) : sock_(std::move(s)), impl_(impl), timer_(sock_.get_executor()) {}
  void Start() {
    NewParser();
    Read();
  }
  void Close() override {
    // SetDown calls this from a foreign thread. Posting to the socket's strand keeps the close
    // from running alongside a read or write handler, and cancelling the timer makes a delayed
    // answer's handler see an error and write nothing.
    net::post(sock_.get_executor(), [self = shared_from_this()] {
      beast::error_code e;
      self->timer_.cancel();
      self->sock_.close(e);
    });
  }

 private:
  // A parser handles a single message, so each request needs a new one. Eager mode lets one put()
  // go on from the header into the body; a body above 64u << 20 = 67108864 bytes makes put() fail,
  // which closes the connection.
  void NewParser() {
    parser_.emplace();
    parser_->eager(true);
    parser_->body_limit(64u << 20);
  }

  void Read() {
    sock_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return;
      self->raw_.append(self->chunk_.data(), n);
      self->Parse();
    });
  }

  // raw_ begins at the first byte of the current request, and consumed_ counts how many of its
  // bytes the parser has accepted. Each way out of here either starts the next asynchronous step
  // or gives the connection up.
  void Parse() {
    while (consumed_ < raw_.size()) {
      beast::error_code ec;
      std::size_t n = parser_->put(net::buffer(raw_.data() + consumed_, raw_.size() - consumed_), ec);
      consumed_ += n;
      if (ec == http::error::need_more) {
        // libcurl waits a second for "100 Continue" before sending a body over 1 KiB.
        if (parser_->is_header_done() && !continued_ &&
            beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
          continued_ = true;
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          net::async_write(sock_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) self->Read();
          });
          return;
        }
        // The parser can leave part of an incomplete header unconsumed. Those bytes stay in raw_
        // after consumed_, and the next put() gets them again together with what Read appends.
        break;
      }
      if (ec) {
        beast::error_code e;
        sock_.close(e);
        return;
      }
      if (parser_->is_done()) {
        auto req = parser_->release();
        BackendRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        r.body = req.body();
        // Only the bytes of this request are recorded. If raw_ holds 300 bytes and the request
        // took 200, the other 100 stay as the start of the next request, which Write's handler
        // parses once this answer is out.
        r.raw = raw_.substr(0, consumed_);
        r.time = Clock::now();
        raw_.erase(0, consumed_);
        consumed_ = 0;
        continued_ = false;
        bool keep = req.keep_alive();
        bool gzip_ok = false;
        if (auto ae = r.header("Accept-Encoding")) gzip_ok = ae->find("gzip") != std::string::npos;
        Answer a = impl_.Handle(std::move(r));
        if (a.hold) {
          std::lock_guard lk(impl_.mu);
          // No operation is pending from here on, so this reference alone keeps the socket open;
          // without it the client would see the connection close instead of waiting.
          impl_.held.push_back(shared_from_this());
          return;
        }
        // Shared because the response must outlive this call: the timer and write handlers both
        // hold it until the last byte is sent.
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(a.status), req.version());
        res->set(http::field::content_type, a.content_type);
        res->set(http::field::date, "Mon, 01 Jan 2026 00:00:00 GMT");
        bool gzip;
        {
          // SetGzip may change the option from another thread, so it is read under the lock, while
          // the compression itself runs outside it.
          std::lock_guard lk(impl_.mu);
          gzip = impl_.opt.gzip && gzip_ok;
        }
        if (gzip) {
          res->set(http::field::content_encoding, "gzip");
          res->body() = detail::Gzip(a.body);
        } else {
          res->body() = std::move(a.body);
        }
        res->keep_alive(keep);
        // Sets Content-Length from the body, so it has to come after the body has its final,
        // possibly compressed, form.
        res->prepare_payload();
        NewParser();
        if (a.delay.count() > 0) {
          timer_.expires_after(a.delay);
          timer_.async_wait([self = shared_from_this(), res](beast::error_code ec) {
            if (!ec) self->Write(res);
          });
        } else {
          Write(res);
        }
        return;
      }
    }
    Read();
  }

  void Write(std::shared_ptr<http::response<http::string_body>> res) {
    http::async_write(sock_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Without keep-alive only the sending side is shut down and no new read starts. The socket
      // closes when this handler releases the last reference.
      if (!res->keep_alive()) {
        beast::error_code e;
        self->sock_.shutdown(tcp::socket::shutdown_send, e);
        return;
      }
      // Bytes of a following request may already be here. Waiting for a read first could hang,
      // since the client may have nothing more to send.
      if (self->raw_.empty()) self->Read();
      else self->Parse();
    });
  }

  tcp::socket sock_;
  Backend::Impl& impl_;
  net::steady_timer timer_;
  std::array<char, 16384> chunk_{};
  std::string raw_;
  std::size_t consumed_ = 0;
  bool continued_ = false;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Derives a stable date from the id, with the day between 1 and 28 for ids from 0 up: id 1 gives
// 2024-05-02, id 27 gives 2024-05-28 and id 28 wraps to 2024-05-01.
std::string Timestamp(std::int64_t id) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2024-05-%02lld 12:00:00.000000+00:00", static_cast<long long>(1 + id % 28));
  return buf;
}

}  // namespace

// Applies the rules, logs the request, then builds the normal answer unless a rule replaced it.
// The lock is held throughout, so requests from several connections are handled one after another
// and r stays valid although it points into the vector.
Answer Backend::Impl::Handle(BackendRequest req) {
  std::lock_guard lk(mu);
  Answer a;
  std::string path = req.target.substr(0, req.target.find('?'));
  Ms delay{0};
  bool overridden = false;
  for (auto it = rules.begin(); it != rules.end();) {
    if (!Matches(it->match, req.method, path)) {
      ++it;
      continue;
    }
    bool used = true;
    if (it->kind == Rule::kHold) a.hold = true;
    else if (it->kind == Rule::kDelay) delay += it->delay;
    else if (!overridden) {
      overridden = true;
      a.status = it->status;
      a.body = it->body;
      a.content_type = it->content_type;
    } else used = false;
    if (used && it->times > 0 && --it->times == 0) it = rules.erase(it);
    else ++it;
  }
  a.delay = delay;
  // Logged before any answer is sent, held and overridden requests included, so WaitForRequests
  // can return before the client has its response.
  requests.push_back(std::move(req));
  cv.notify_all();
  const BackendRequest& r = requests.back();
  if (a.hold || overridden) return a;

  constexpr std::string_view kToken = "/api/v1/token/";
  if (r.method == "GET" && path.rfind(kToken, 0) == 0 && path.size() > kToken.size()) {
    std::string id = path.substr(kToken.size());
    auto ans = token_answer.find(id);
    if (ans == token_answer.end()) ans = token_answer.find("");
    // A configured answer goes out exactly as given, and no token is created for it.
    if (ans != token_answer.end()) {
      a.body = ans->second;
      return a;
    }
    // The first request for an id creates its entry and later ones find it filled, so an id keeps
    // its token. A new one is "tok-" plus 24 hex digits, 28 characters in all.
    auto& tok = tokens[id];
    if (tok.empty()) {
      static constexpr char kHex[] = "0123456789abcdef";
      tok = "tok-";
      for (int i = 0; i < 24; ++i) tok += kHex[rng() % 16];
    }
    a.body = json(tok).dump();
    return a;
  }
  if (r.method == "POST" && path == "/api/v1/users") {
    // With exceptions turned off, a malformed body comes back as a discarded value and gets a 400
    // rather than throwing on an io thread.
    json body = json::parse(r.body, nullptr, false);
    if (body.is_discarded()) {
      a.status = 400;
      a.content_type = "text/plain; charset=utf-8";
      a.body = "invalid JSON\n";
      return a;
    }
    json out = json::array();
    if (body.is_array()) {
      for (const auto& e : body) {
        // Entries without a string discord_id are skipped and unknown ids yield no record, so the
        // result may be shorter than the request. Valid JSON that is not an array is answered with
        // an empty list.
        if (!e.is_object() || !e.contains("discord_id") || !e["discord_id"].is_string()) continue;
        std::string id = e["discord_id"];
        for (const auto& u : users)
          if (u.discord_id == id) {
            json rec;
            rec["id"] = u.id;
            rec["created_at"] = u.created_at;
            rec["discord_id"] = u.discord_id;
            rec["friend_code"] = u.friend_code;
            out.push_back(std::move(rec));
            break;
          }
      }
    }
    // Keys in the record's own order: id, created_at, discord_id, friend_code.
    std::string s = "[";
    // A json object sorts its keys, so dumping the records whole would put created_at before id.
    // Dumping each value by itself still gives correct quoting and escaping.
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i) s += ',';
      s += "{\"id\":" + out[i]["id"].dump() + ",\"created_at\":" + out[i]["created_at"].dump() +
           ",\"discord_id\":" + out[i]["discord_id"].dump() + ",\"friend_code\":" + out[i]["friend_code"].dump() + "}";
    }
    s += "]";
    a.body = s;
    return a;
  }
  a.status = 404;
  a.content_type = "text/plain; charset=utf-8";
  a.body = "404 page not found\n";
  return a;
}

// Errors are thrown. Storing the bound port matters when port 0 was asked for: the system picks
// one, and SetDown(false) must bind that same one again. reuse_address lets this work while old
// connections linger in TIME_WAIT.
void Backend::Impl::Listen(tcp::endpoint ep) {
  acceptor.open(ep.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  port = acceptor.local_endpoint().port();
}

void Backend::Impl::Accept() {
  // Each accepted socket gets its own strand, so the handlers of one connection never overlap
  // while different connections can run in parallel.
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      auto conn = std::make_shared<Conn>(std::move(s), *this);
      {
        std::lock_guard lk(mu);
        if (down) return;  // accepted just before going down: dropped with the acceptor
        std::erase_if(open, [](const std::weak_ptr<Closable>& c) { return c.expired(); });
        open.push_back(conn);
      }
      conn->Start();
    }
    if (acceptor.is_open()) Accept();
  });
}

// Listening starts before any thread does, so the port is known, and a bind error is thrown,
// before the constructor returns.
Backend::Backend(BackendOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opt = std::move(options);
  impl_->Listen(tcp::endpoint(net::ip::make_address(impl_->opt.host), impl_->opt.port));
  impl_->Accept();
  for (int i = 0; i < std::max(1, impl_->opt.threads); ++i) impl_->threads.emplace_back([p = impl_.get()] { p->ioc.run(); });
}

// Setting the flag under the lock first makes a connection accepted meanwhile get dropped in
// Accept. Asking for the current state does nothing.
void Backend::SetDown(bool down) {
  std::vector<std::shared_ptr<Closable>> drop;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->down == down) return;
    impl_->down = down;
    if (down) {
      for (auto& c : impl_->open)
        if (auto p = c.lock()) drop.push_back(std::move(p));
      impl_->open.clear();
      impl_->held.clear();
    }
  }
  for (auto& c : drop) c->Close();
  std::promise<void> done;
  net::post(impl_->accept_strand, [p = impl_.get(), down, &done] {
    try {
      beast::error_code ec;
      if (down) {
        p->acceptor.close(ec);
      } else {
        // The same port again, so the bot's fixed address works once more.
        p->Listen(tcp::endpoint(net::ip::make_address(p->opt.host), p->port));
        p->Accept();
      }
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  // Waits until the acceptor is closed or listening again and rethrows a failure from Listen.
  // Calling this on the only io thread would block forever, as that thread has to run the posted
  // handler.
  done.get_future().get();
}

Backend::~Backend() {
  net::post(impl_->accept_strand, [p = impl_.get()] {
    beast::error_code ec;
    p->acceptor.close(ec);
  });
  // stop() makes run() return despite the work guard. The threads must be joined before Impl goes
  // away, because their handlers use it.
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->held.clear();
}

std::uint16_t Backend::port() const { return impl_->port; }
std::string Backend::base_url() const { return "http://" + impl_->opt.host + ":" + std::to_string(impl_->port); }

// A known discord_id is replaced in place and keeps its position. The id is assigned before that
// lookup, so adding the same user twice with id 0 moves it from id 1 to id 2.
void Backend::AddUser(BackendUser user) {
  std::lock_guard lk(impl_->mu);
  if (user.id == 0) user.id = impl_->next_user_id++;
  if (user.created_at.empty()) user.created_at = Timestamp(user.id);
  for (auto& u : impl_->users)
    if (u.discord_id == user.discord_id) {
      u = std::move(user);
      return;
    }
  impl_->users.push_back(std::move(user));
}

void Backend::AddUser(std::string discord_id, std::string friend_code) {
  AddUser(BackendUser{0, {}, std::move(discord_id), std::move(friend_code)});
}

void Backend::SetTokenAnswer(std::string_view discord_id, std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->token_answer[std::string(discord_id)] = std::move(body);
}

std::optional<std::string> Backend::TokenOf(std::string_view discord_id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->tokens.find(std::string(discord_id));
  if (it == impl_->tokens.end()) return std::nullopt;
  return it->second;
}

void Backend::Override(RouteMatch match, int status, std::string body, int times, std::string content_type) {
  std::lock_guard lk(impl_->mu);
  impl_->rules.push_back({Rule::kOverride, std::move(match), times, status, std::move(body), std::move(content_type), Ms(0)});
}

void Backend::Delay(RouteMatch match, Ms delay, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->rules.push_back({Rule::kDelay, std::move(match), times, 0, {}, {}, delay});
}

// Turning it off removes the hold rules whose method and path text equal the given ones, not those
// that merely match the same requests. Connections already held stay unanswered.
void Backend::NeverAnswer(RouteMatch match, bool on) {
  std::lock_guard lk(impl_->mu);
  if (on) {
    impl_->rules.push_back({Rule::kHold, std::move(match), -1, 0, {}, {}, Ms(0)});
  } else {
    std::erase_if(impl_->rules, [&](const Rule& r) {
      return r.kind == Rule::kHold && r.match.method == match.method && r.match.path == match.path;
    });
  }
}

void Backend::SetGzip(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->opt.gzip = on;
}

// Drops delays and holds as well as overrides; token answers set by SetTokenAnswer stay.
void Backend::ClearOverrides() {
  std::lock_guard lk(impl_->mu);
  impl_->rules.clear();
}

std::vector<BackendRequest> Backend::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

// Counts the requests logged since the last ClearRecords, and returns false if the timeout passes
// first. Handle wakes the waiters after each request.
bool Backend::WaitForRequests(std::size_t count, Ms timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= count; });
}

void Backend::ClearRecords() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

}  // namespace sim
