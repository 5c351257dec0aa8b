#include "http/pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/backlog.hpp"
#include "http/patience.hpp"

namespace fcb::http {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// A kept connection the server has closed is not worth a request: without this, every idle close on
// the server's side would cost a failed attempt first. Bytes waiting unasked end it too: they would
// be read as the next answer. Only a TLS connection that has carried no answer yet may have some, the
// session tickets sent after its handshake.
bool StillOpen(Connection& c) {
  char byte;
  ssize_t n = ::recv(c.Lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  return n > 0 && c.Tls() && !c.carried_answer;
}

}  // namespace

// ---- leases ---------------------------------------------------------------------------------------

void Lease::Release() {
  if (!connection_ && !session_) return;
  auto pool = pool_.lock();
  if (!pool) {
    connection_.reset();  // closed as it goes
    session_.reset();
    return;
  }
  OnStrand(pool->strand_, [pool, origin = std::move(origin_), c = std::move(connection_), s = std::move(session_),
                           keep = keep_]() mutable {
    if (c) pool->Returned(origin, std::move(c), keep);
    if (s) pool->StreamReturned(origin, s.get());
  });
}

// ---- the pool -------------------------------------------------------------------------------------

Pool::Pool(Strand strand, ClientOptions options)
    : options_(std::move(options)), strand_(std::move(strand)), tls_(options_), sweeper_(strand_) {}

Pool::~Pool() = default;

net::awaitable<std::expected<Lease, Error>> Pool::Take(const Url& url, Clock::time_point deadline, bool repeat) {
  if (closed_) co_return std::unexpected(Error::NotSent("the HTTP client was closed"));
  const std::string origin = url.Origin();
  Host& h = hosts_[origin];
  h.url = url;
  if (h.waiting.empty())
    if (auto lease = TryLend(h, origin)) co_return std::move(*lease);
  auto shot = std::make_shared<OneShot<std::expected<Lease, Error>>>(strand_);
  if (repeat) h.waiting.push_front(shot);
  else h.waiting.push_back(shot);
  Serve(h, origin);
  OpenForWaiters(h, origin);
  if (auto got = co_await shot->Wait(deadline)) co_return std::move(*got);
  shot->Abandon();  // a lease that comes after all goes straight back
  Withdraw(origin, shot);
  co_return std::unexpected(Error::TimedOut("timed out waiting for a connection", false));
}

// A call gave up. When no call is left waiting, the connections being opened were opened for calls
// that are gone: the next ones do not wait on them (they may be hanging in a handshake).
void Pool::Withdraw(const std::string& origin, const Shot& shot) {
  auto it = hosts_.find(origin);
  if (it == hosts_.end()) return;
  Host& h = it->second;
  std::erase(h.waiting, shot);
  if (h.waiting.empty())
    for (auto& [key, d] : h.dialling) d.orphan = true;
}

std::optional<Lease> Pool::TryLend(Host& h, const std::string& origin) {
  const auto now = Clock::now();
  // The fullest session with room first, up to a first flight: the others go idle and are closed in time.
  H2Entry* best = nullptr;
  std::vector<std::shared_ptr<H2Session>> quiet;
  const bool may_open = MayOpen(h.Open(), options_.max_connections_per_host,
                                std::any_of(h.dialling.begin(), h.dialling.end(), [](const auto& d) { return d.second.late; }),
                                now - h.dial_failed);
  for (H2Entry& e : h.h2) {
    if (e.checking || e.slow || !Takes(e.active, e.limit, may_open)) continue;
    if (now - e.session->LastHeard() >= options_.quiet_check) {
      // Quiet for a while: a lost NAT entry or a dead peer look like this. Asked before it carries
      // anything more, so that a request is not lost with it.
      e.checking = true;
      quiet.push_back(e.session);
      continue;
    }
    if (!best || Prefer(e.active, best->active)) best = &e;
  }
  if (best) {
    Lease lease = LendStream(*best, origin);
    for (auto& s : quiet) s->Check();  // after the loop: a session that fails at once leaves h2
    return lease;
  }
  for (auto& s : quiet) s->Check();
  while (!h.idle.empty()) {
    auto c = std::move(h.idle.back());
    h.idle.pop_back();
    if (now - c->idle_since < options_.idle_timeout && StillOpen(*c)) return LendConnection(h, std::move(c), origin);
    c->Close();
  }
  return std::nullopt;
}

Lease Pool::LendStream(H2Entry& e, const std::string& origin) {
  ++e.active;
  Lease l;
  l.pool_ = weak_from_this();
  l.origin_ = origin;
  l.session_ = e.session;
  return l;
}

Lease Pool::LendConnection(Host& h, std::shared_ptr<Connection> c, const std::string& origin) {
  h.lent.emplace(c.get(), c);
  Lease l;
  l.pool_ = weak_from_this();
  l.origin_ = origin;
  l.connection_ = std::move(c);
  return l;
}

// Hands what is free to the queue, oldest first.
void Pool::Serve(Host& h, const std::string& origin) {
  while (!h.waiting.empty()) {
    auto lease = TryLend(h, origin);
    if (!lease) break;
    auto shot = std::move(h.waiting.front());
    h.waiting.pop_front();
    shot->Set(std::move(*lease));
  }
  if (!h.waiting.empty()) OpenForWaiters(h, origin);  // calls past the connections' first flights wait on new ones
}

// Calls one new connection will take. An origin not heard from yet is taken at its word when ALPN
// offers HTTP/2: a thousand calls at a cold start open a first flight's worth, not the cap's.
std::size_t Pool::CallsPerConnection(const Host& h) const {
  if (h.speaks == Speaks::kH2 || (h.speaks == Speaks::kUnknown && h.url.tls && options_.http2)) return h.h2_limit;
  return 1;
}

// A few times what openings to this origin have taken, at least dial_patience (a first handshake
// verifies the chain), never past the connect limit.
Clock::duration Pool::DialPatience(const Host& h) const {
  return Patience(h.dial_time, options_.dial_patience, options_.connect_timeout);
}

void Pool::OpenForWaiters(Host& h, const std::string& origin) {
  if (closed_) return;
  std::size_t serves = CallsPerConnection(h);
  if (serves == 0) {
    // The origin's servers allow no streams now: a new connection would say the same. Its SETTINGS
    // may change that; one connection is kept to hear them.
    if (h.Open() > 0) return;
    serves = 1;
  }
  // Calls a session being checked will take once it answers: not worth a connection yet, unless the
  // answer is late.
  std::size_t pending = 0;
  for (const H2Entry& e : h.h2)
    if (e.checking && !e.slow && e.active < e.limit) pending += std::max(std::min(e.limit, kFirstFlight), e.active) - e.active;
  std::size_t dials = 0;
  for (const auto& [key, d] : h.dialling) dials += !d.late && !d.orphan;
  for (std::size_t n = ToOpen({h.waiting.size(), pending, dials, serves, h.Open(), options_.max_connections_per_host}); n > 0; --n)
    StartOpening(h, origin);
}

void Pool::DialLate(const std::string& origin, const Connection* dialled) {
  auto it = hosts_.find(origin);
  if (it == hosts_.end()) return;
  auto d = it->second.dialling.find(dialled);
  if (d == it->second.dialling.end()) return;
  d->second.late = true;
  Serve(it->second, origin);  // what room there is past the first flights, and openings for the rest
}

void Pool::StartOpening(Host& h, const std::string& origin) {
  auto c = std::make_shared<Connection>(strand_, h.url.tls ? &tls_.context() : nullptr, origin);
  c->on_ticket = [weak = weak_from_this(), origin](SSL_SESSION* s) {
    std::shared_ptr<SSL_SESSION> ticket(s, SSL_SESSION_free);
    auto self = weak.lock();
    if (!self) return;
    if (auto it = self->hosts_.find(origin); it != self->hosts_.end()) it->second.ticket = std::move(ticket);
  };
  DialPlan plan{h.url, std::nullopt, h.ticket, Clock::now() + options_.connect_timeout, tls_.broken()};
  if (auto kept = h.addresses.For(h.url.host, Clock::now()); !kept.empty()) plan.endpoints = std::move(kept);
  const Connection* key = c.get();
  auto patience = std::make_shared<net::steady_timer>(strand_, DialPatience(h));
  patience->async_wait([weak = weak_from_this(), origin, key](error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->DialLate(origin, key);
  });
  h.dialling.emplace(key, Dialling{c, Clock::now(), std::move(patience)});
  net::co_spawn(strand_, Dial(std::move(c), std::move(plan)),
                [weak = weak_from_this(), origin, key](std::exception_ptr e, std::expected<Dialled, Error> result) {
                  auto self = weak.lock();  // on the strand
                  if (!self) return;
                  if (e) result = std::unexpected(Error::NotSent("could not open a connection"));
                  self->Opened(origin, key, std::move(result));
                });
}

// The first waiter learns why a connection failed: each call fails with the error of a connection
// opened for it, as it would have alone. The others keep their openers (or get new ones).
// A late or orphaned opening that fails tells no one, unless it was the calls' last hope: others were
// opened for them.
void Pool::Opened(const std::string& origin, const Connection* dialled, std::expected<Dialled, Error> result) {
  Host& h = hosts_[origin];
  bool counted = true;
  if (auto d = h.dialling.find(dialled); d != h.dialling.end()) {
    counted = !d->second.late && !d->second.orphan;
    if (d->second.patience) d->second.patience->cancel();
    if (result) {
      h.dial_time = Smoothed(h.dial_time, Clock::now() - d->second.started, 4);
    }
    h.dialling.erase(d);
  }
  if (!result) {
    h.dial_failed = Clock::now();
    h.addresses.Forget();
    if (!h.waiting.empty() && (counted || h.dialling.empty())) {
      auto shot = std::move(h.waiting.front());
      h.waiting.pop_front();
      shot->Set(std::unexpected(std::move(result.error())));
    }
    return Serve(h, origin);  // what room there is past the first flights, and openings for the rest
  }
  if (!result->endpoints.empty()) h.addresses.Keep(h.url.host, std::move(result->endpoints), Clock::now());
  if (closed_) {
    result->connection->Close();
    return;
  }
  if (result->h2) {
    h.speaks = Speaks::kH2;
    auto session = H2Session::Start(std::move(result->connection), weak_from_this(),
                                    {options_.max_response_bytes, options_.ping_timeout, options_.ping_patience,
                                     options_.keepalive, options_.window_stall});
    h.h2.push_back({std::move(session), 0, h.h2_limit, Clock::now()});
  } else {
    h.speaks = Speaks::kH1;
    result->connection->idle_since = Clock::now();
    h.idle.push_back(std::move(result->connection));
  }
  Serve(h, origin);
  OpenForWaiters(h, origin);  // calls counted on HTTP/2 that came to HTTP/1.1 need connections of their own
  if (h.waiting.empty()) SweepLater(Clock::now() + options_.idle_timeout);
}

void Pool::Returned(const std::string& origin, std::shared_ptr<Connection> c, bool keep) {
  Host& h = hosts_[origin];
  h.lent.erase(c.get());
  if (!keep || closed_) {
    c->Close();
    return OpenForWaiters(h, origin);
  }
  c->idle_since = Clock::now();
  h.idle.push_back(std::move(c));
  Serve(h, origin);
  if (!h.idle.empty()) SweepLater(Clock::now() + options_.idle_timeout);
}

void Pool::StreamReturned(const std::string& origin, const H2Session* session) {
  Host& h = hosts_[origin];
  auto it = std::find_if(h.h2.begin(), h.h2.end(), [&](const H2Entry& x) { return x.session.get() == session; });
  if (it == h.h2.end()) return;  // gone from the pool already
  H2Entry* e = &*it;
  --e->active;
  if (e->active == 0) {
    e->idle_since = Clock::now();
    SweepLater(e->idle_since + options_.idle_timeout);
  }
  Serve(h, origin);
}

Pool::H2Entry* Pool::Find(const H2Session* session, std::string* origin) {
  for (auto& [o, h] : hosts_)
    for (H2Entry& e : h.h2)
      if (e.session.get() == session) {
        if (origin) *origin = o;
        return &e;
      }
  return nullptr;
}

void Pool::StreamLimit(const H2Session* session, std::size_t limit) {
  std::string origin;
  H2Entry* e = Find(session, &origin);
  if (!e) return;
  // "Unlimited" is 2^31 - 1: past a thousand, more streams on one connection only queue in it. A
  // limit of 0 is kept as it is: no stream is lent until the server allows one.
  Host& h = hosts_[origin];
  e->limit = h.h2_limit = std::min<std::size_t>(limit, 1000);
  Serve(h, origin);
  OpenForWaiters(h, origin);
}

void Pool::Checking(const H2Session* session) {
  if (H2Entry* e = Find(session)) e->checking = true;  // the session asks for itself after a stream timed out
}

void Pool::Alive(const H2Session* session) {
  std::string origin;
  H2Entry* e = Find(session, &origin);
  if (!e) return;
  e->checking = e->slow = false;
  Serve(hosts_[origin], origin);
}

void Pool::Slow(const H2Session* session) {
  std::string origin;
  H2Entry* e = Find(session, &origin);
  if (!e || !e->checking) return;
  e->slow = true;
  OpenForWaiters(hosts_[origin], origin);
}

// A GOAWAY, a broken connection or our own close: no new streams; those open finish on their own.
void Pool::Ended(const H2Session* session) {
  std::string origin;
  if (!Find(session, &origin)) return;
  Host& h = hosts_[origin];
  std::erase_if(h.h2, [&](const H2Entry& e) { return e.session.get() == session; });
  OpenForWaiters(h, origin);
}

void Pool::SweepLater(Clock::time_point when) {
  if (sweep_armed_ || closed_) return;
  sweep_armed_ = true;
  sweeper_.expires_at(when);
  sweeper_.async_wait([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->Sweep();
  });
}

// Idle connections past their time are closed here, not only when a call would have used them.
void Pool::Sweep() {
  sweep_armed_ = false;
  if (closed_) return;
  const auto now = Clock::now();
  std::optional<Clock::time_point> oldest;
  for (auto& [origin, h] : hosts_) {
    auto old = std::partition(h.idle.begin(), h.idle.end(), [&](const auto& c) { return now - c->idle_since < options_.idle_timeout; });
    for (auto it = old; it != h.idle.end(); ++it) (*it)->Close();
    h.idle.erase(old, h.idle.end());
    for (const auto& c : h.idle) oldest = std::min(oldest.value_or(c->idle_since), c->idle_since);
    auto spent = std::partition(h.h2.begin(), h.h2.end(), [&](const H2Entry& e) { return e.active > 0 || now - e.idle_since < options_.idle_timeout; });
    // Out of the list before they close: a closing session tells the pool it has ended.
    std::vector<H2Entry> closing(std::make_move_iterator(spent), std::make_move_iterator(h.h2.end()));
    h.h2.erase(spent, h.h2.end());
    for (auto& e : closing) e.session->Close();
    for (const auto& e : h.h2)
      if (e.active == 0) oldest = std::min(oldest.value_or(e.idle_since), e.idle_since);
  }
  if (oldest) SweepLater(*oldest + options_.idle_timeout);
}

void Pool::Close() {
  OnStrand(strand_, [self = shared_from_this()] { self->CloseNow(); });
}

void Pool::CloseNow() {
  if (closed_) return;
  closed_ = true;
  for (auto& [origin, h] : hosts_) {
    for (auto& c : h.idle) c->Close();
    h.idle.clear();
    for (auto& e : std::exchange(h.h2, {})) e.session->Close();
    for (auto& [p, weak] : h.lent)
      if (auto c = weak.lock()) c->Close();
    h.lent.clear();
    for (auto& [p, d] : h.dialling) {
      if (auto c = d.connection.lock()) c->Close();
      if (d.patience) d.patience->cancel();
    }
    h.dialling.clear();
    for (auto& shot : h.waiting) shot->Set(std::unexpected(Error::NotSent("the HTTP client was closed")));
    h.waiting.clear();
  }
  sweeper_.cancel();
}

}  // namespace fcb::http
