#pragma once
// Inside the HTTP client: the connections kept per origin, with one owner. The pool runs on the
// client's strand, an actor: the client's calls run there too and ask it for a lease, at once when
// one is free; connections, sessions and leases tell it what happened there. No lock, and nothing
// of the pool runs on another strand. One strand for a client, since one event loop thread measured
// best: a lease handed from the pool to a call, and back, costs no hop.
//
// A call takes a free stream on the fullest HTTP/2 connection with room, up to a first flight of
// streams (backlog.hpp), or an idle HTTP/1.1 connection, or waits in its origin's queue. While the
// queue is longer than the connections being opened will carry (an HTTP/2 one a first flight, or what
// its origin's last SETTINGS allowed if that is less), and the cap allows, another is opened;
// whichever is ready first serves the head of the queue. Before an
// origin's first connection has said whether it speaks HTTP/2, one offered it through ALPN is counted
// as doing so: a burst at a cold start opens a few connections, not one per call.
//
// No call waits on what will not serve it in time: a connection being opened counts for the calls
// waiting only for a few of the origin's measured opening times (and not once the calls it was
// opened for gave up), a PING for a few of its connection's round trips; past that, another is opened.

#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <utility>  // before Boost 1.74's awaitable.hpp, which forgets it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/connection.hpp"
#include "http/dial.hpp"
#include "http/error.hpp"
#include "http/h2.hpp"
#include "http/http.hpp"
#include "http/oneshot.hpp"
#include "http/url.hpp"

namespace fcb::http {

class Pool;

// A connection or a stream lent to one call. Dropped, it goes back: an HTTP/2 stream's slot is free
// again; an HTTP/1.1 connection is kept for the next call only after Keep(), and closed otherwise.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept {
    Release();
    pool_ = std::move(other.pool_);
    origin_ = std::move(other.origin_);
    connection_ = std::move(other.connection_);
    session_ = std::move(other.session_);
    keep_ = other.keep_;
    return *this;
  }
  ~Lease() { Release(); }

  Connection* connection() const { return connection_.get(); }  // HTTP/1.1
  H2Session* session() const { return session_.get(); }         // HTTP/2
  void Keep() { keep_ = true; }

 private:
  friend class Pool;
  void Release();

  std::weak_ptr<Pool> pool_;
  std::string origin_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<H2Session> session_;
  bool keep_ = false;
};

class Pool final : public H2Owner, public std::enable_shared_from_this<Pool> {
 public:
  Pool(Strand strand, ClientOptions options);
  ~Pool() override;

  const ClientOptions& options() const { return options_; }

  // The strand the client's calls, the pool and its connections run on.
  const Strand& strand() const { return strand_; }

  // From a call's coroutine, on the strand: a lease on `url`'s origin by `deadline`, or why none came
  // (the error of the connection opened for this call, the client's end, or TimedOut). A repeat
  // queues first.
  boost::asio::awaitable<std::expected<Lease, Error>> Take(const Url& url, Clock::time_point deadline, bool repeat);

  // From any thread: idle connections close, sessions close, calls waiting fail, HTTP/1.1 exchanges
  // under way are cut off.
  void Close();
  bool closed() const { return closed_; }  // on the strand

 private:
  friend class Lease;
  using Shot = std::shared_ptr<OneShot<std::expected<Lease, Error>>>;

  struct H2Entry {
    std::shared_ptr<H2Session> session;
    std::size_t active = 0;
    std::size_t limit = kH2AssumedStreams;
    Clock::time_point idle_since{};
    // A PING is out (the session was quiet, or a stream on it timed out): no new streams until it is
    // answered. The calls waiting count on it meanwhile, until it is `slow`: then the pool opens another.
    bool checking = false;
    bool slow = false;
  };

  // A connection being opened.
  struct Dialling {
    std::weak_ptr<Connection> connection;
    Clock::time_point started;
    std::shared_ptr<boost::asio::steady_timer> patience;  // makes it late
    // Not counted as room for the calls waiting: it has taken longer than openings here take, or the
    // calls it was opened for all gave up on it.
    bool late = false, orphan = false;
  };

  enum class Speaks { kUnknown, kH1, kH2 };

  struct Host {
    Url url;
    std::vector<std::shared_ptr<Connection>> idle;  // the most recently used last
    // HTTP/1.1 connections out with a call, and connections being opened: cut off when the client
    // closes.
    std::unordered_map<const Connection*, std::weak_ptr<Connection>> lent;
    std::unordered_map<const Connection*, Dialling> dialling;
    std::deque<Shot> waiting;
    std::vector<H2Entry> h2;
    // What its last new connection chose: over HTTP/2, one connection opened serves many waiting
    // calls, as many as the origin's servers last allowed.
    Speaks speaks = Speaks::kUnknown;
    std::size_t h2_limit = kH2AssumedStreams;
    Clock::duration dial_time{};  // smoothed, of the openings that succeeded; zero until one did
    Clock::time_point dial_failed{};  // the last opening that failed
    KeptAddresses addresses;
    std::shared_ptr<SSL_SESSION> ticket;  // the latest: a new connection resumes instead of verifying again

    // What the cap counts: every connection of the origin, whatever it is doing.
    std::size_t Open() const { return idle.size() + lent.size() + dialling.size() + h2.size(); }
  };

  // All on the strand.
  void Withdraw(const std::string& origin, const Shot& shot);
  std::optional<Lease> TryLend(Host& h, const std::string& origin);
  Lease LendStream(H2Entry& e, const std::string& origin);
  Lease LendConnection(Host& h, std::shared_ptr<Connection> c, const std::string& origin);
  void Serve(Host& h, const std::string& origin);
  void OpenForWaiters(Host& h, const std::string& origin);
  std::size_t CallsPerConnection(const Host& h) const;
  Clock::duration DialPatience(const Host& h) const;
  void DialLate(const std::string& origin, const Connection* dialled);
  void StartOpening(Host& h, const std::string& origin);
  void Opened(const std::string& origin, const Connection* dialled, std::expected<Dialled, Error> result);
  void Returned(const std::string& origin, std::shared_ptr<Connection> c, bool keep);
  void StreamReturned(const std::string& origin, const H2Session* session);
  H2Entry* Find(const H2Session* session, std::string* origin = nullptr);
  void SweepLater(Clock::time_point when);
  void Sweep();
  void CloseNow();

  // H2Owner: from a session, on the strand they share.
  void StreamLimit(const H2Session* session, std::size_t limit) override;
  void Checking(const H2Session* session) override;
  void Slow(const H2Session* session) override;
  void Alive(const H2Session* session) override;
  void Ended(const H2Session* session) override;

  const ClientOptions options_;
  Strand strand_;
  TlsContext tls_;
  std::unordered_map<std::string, Host> hosts_;
  boost::asio::steady_timer sweeper_;
  bool sweep_armed_ = false;
  bool closed_ = false;
};

}  // namespace fcb::http
