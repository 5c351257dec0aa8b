// HTTP on Asio: each call is one object on a strand of its own, a chain of on_* steps that ends in
// exactly one End; connections are kept per origin, handed from a finished call to a waiting one
// under the pool's lock. An HTTP/1.1 connection is never touched by two calls at once; an HTTP/2
// one (h2.cpp) carries as many streams as its server allows, and the pool counts them.

#include "http/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/connection.hpp"
#include "http/h2.hpp"
#include "http/threads.hpp"
#include "http/url.hpp"

namespace fcb::http {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// ---- pieces of a call -----------------------------------------------------------------------------

namespace {

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Header values may hold tabs but no other control character: CR or LF would start a new header.
bool IsSafeValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Why a request is refused before anything is sent; nothing when it may go. Values are never
// named: they may be credentials.
std::optional<std::string> Refusal(const Request& r) {
  if (!IsToken(r.method)) return "invalid method";
  for (const Header& h : r.headers)
    if (!IsToken(h.name) || !IsSafeValue(h.value)) return "header " + h.name + " refused: invalid characters";
  return std::nullopt;
}

// PUT and PATCH need a length even when empty (a 411 otherwise); GET, HEAD and a bare DELETE none.
bool SendsLength(const Request& r) {
  return !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
}

// The request as it goes on the wire, in one buffer so that it leaves in one write (one TLS record).
std::string Wire(const Request& r, const Url& url, const ClientOptions& o) {
  std::string w;
  w.reserve(160 + r.body.size() + r.headers.size() * 48);
  w.append(r.method).append(" ").append(url.target).append(" HTTP/1.1\r\nHost: ").append(url.Authority()).append("\r\n");
  bool own_agent = std::any_of(r.headers.begin(), r.headers.end(), [](const Header& h) { return EqualsIgnoreCase(h.name, "User-Agent"); });
  if (!o.user_agent.empty() && !own_agent) w.append("User-Agent: ").append(o.user_agent).append("\r\n");
  if (o.accept_gzip) w.append("Accept-Encoding: gzip\r\n");
  for (const Header& h : r.headers) w.append(h.name).append(": ").append(h.value).append("\r\n");
  if (SendsLength(r))
    w.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
  w.append("\r\n").append(r.body);
  return w;
}

// The same request for an HTTP/2 stream: names in lower case, Host as :authority, and none of the
// headers HTTP/2 forbids (they are HTTP/1.1's connection management).
H2Request H2Message(const Request& r, const Url& url, const ClientOptions& o) {
  H2Request m{r.method, url.Authority(), url.target, {}, r.body};
  m.headers.reserve(r.headers.size() + 3);
  bool own_agent = false;
  for (const Header& h : r.headers) {
    std::string name = h.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "host" || name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
        name == "transfer-encoding" || name == "upgrade" || name == "te" || name == "content-length")
      continue;
    own_agent = own_agent || name == "user-agent";
    m.headers.push_back({std::move(name), h.value});
  }
  if (!o.user_agent.empty() && !own_agent) m.headers.push_back({"user-agent", o.user_agent});
  if (o.accept_gzip) m.headers.push_back({"accept-encoding", "gzip"});
  if (SendsLength(r)) m.headers.push_back({"content-length", std::to_string(r.body.size())});
  return m;
}

enum class Gunzipped { kOk, kBroken, kTooLarge };

Gunzipped Gunzip(const std::string& in, std::size_t max_bytes, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return Gunzipped::kBroken;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char chunk[16384];
  int rc = Z_OK;
  Gunzipped outcome = Gunzipped::kOk;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      outcome = Gunzipped::kBroken;
      break;
    }
    std::size_t n = sizeof chunk - z.avail_out;
    if (out.size() + n > max_bytes) {
      outcome = Gunzipped::kTooLarge;
      break;
    }
    out.append(chunk, n);
    if (rc == Z_OK && n == 0 && z.avail_in == 0) {  // the stream ends before its end
      outcome = Gunzipped::kBroken;
      break;
    }
  }
  inflateEnd(&z);
  return outcome;
}

bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A kept connection the server has closed is not worth a request: without this, every idle close on
// the server's side would cost a failed attempt first. Bytes waiting unasked end a plain connection;
// under TLS they are what a server sends after the handshake (session tickets), read with the answer.
bool StillOpen(int fd, bool tls) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  return n > 0 && tls;
}

}  // namespace

struct Call;
struct Opener;

// ---- the pool -------------------------------------------------------------------------------------

// Connections per origin. A call takes an idle one or queues; while the queue is longer than the
// connections being opened and the cap allows, another is opened, and whichever connection is ready
// first (a fresh one, or one a call has finished with) serves the head of the queue. So a burst is
// carried by the warm connections at once and by the new ones as they come, never waiting for a
// handshake a free connection would have spared it. An HTTP/2 connection is a free stream rather
// than a free connection: a call takes one on the fullest connection with room, and a new connection
// is opened only for as many waiting calls as one carries (its origin's last stream limit).
struct AsyncClient::Impl : H2Owner, std::enable_shared_from_this<Impl> {
  Impl(net::io_context& context, ClientOptions o);
  ~Impl() override;

  // An HTTP/2 connection and how many of its streams the pool has handed out.
  struct H2Entry {
    std::shared_ptr<H2Session> session;
    std::size_t active = 0;
    std::size_t limit = kH2AssumedStreams;
    Clock::time_point idle_since{};
  };

  struct Host {
    Url url;
    std::vector<std::unique_ptr<Connection>> idle;  // the most recently used last
    std::size_t open = 0;                           // idle, busy and being opened: what the cap counts
    std::size_t opening = 0;
    std::deque<std::shared_ptr<Call>> waiting;
    std::vector<H2Entry> h2;
    // Its last new connection chose HTTP/2: one connection opened serves many waiting calls, as
    // many as the origin's servers last allowed.
    bool speaks_h2 = false;
    std::size_t h2_limit = kH2AssumedStreams;
    std::vector<tcp::endpoint> endpoints;  // the name's addresses, kept for a minute as a resolver cache would
    Clock::time_point resolved{};
    SSL_SESSION* session = nullptr;  // the latest ticket: a new connection resumes instead of verifying again
  };

  // What a call is handed: a connection of its own, or a stream on a shared HTTP/2 one.
  struct Lease {
    std::unique_ptr<Connection> connection;
    std::shared_ptr<H2Session> session;
    explicit operator bool() const { return connection || session; }
  };

  // What to do once the lock is released.
  struct Then {
    std::vector<std::pair<std::shared_ptr<Call>, Lease>> served;
    std::shared_ptr<Call> failed;
    Failure failure;
    std::vector<std::shared_ptr<Opener>> openers;
  };

  // A kept connection or a free stream at once, or nothing: the call waits in the queue (at its head
  // when it is trying again) until one is handed to it. `closed` says the client has ended.
  Lease Take(const Url& url, const std::string& origin, const std::shared_ptr<Call>& call, bool at_head, bool& closed);
  void Give(const std::string& origin, std::unique_ptr<Connection> connection);  // free again
  void Return(const std::string& origin, Lease lease);                           // handed out, not used
  void Lost(const std::string& origin);                                          // closed: its slot is free
  void Opened(const std::string& origin, std::unique_ptr<Connection> connection);
  void OpenedH2(const std::string& origin, std::shared_ptr<H2Session> session);
  // From the sessions.
  void StreamEnded(const std::string& origin, const void* session) override;
  void SessionEnded(const std::string& origin, const void* session) override;
  void StreamLimit(const std::string& origin, const void* session, std::size_t limit) override;
  void OpenFailed(const std::string& origin, Failure failure);
  bool Unwait(const std::string& origin, const Call* call);
  void Remember(const std::shared_ptr<Call>& call);
  void Forget(const Call* call);
  void Forget(const Opener* opener);
  std::optional<std::vector<tcp::endpoint>> Endpoints(const std::string& origin);
  void Resolved(const std::string& origin, std::vector<tcp::endpoint> endpoints);
  void Resume(const std::string& origin, SSL* ssl);
  void Keep(const std::string& origin, SSL_SESSION* session);
  void Close();

  // Under the lock.
  void GiveLocked(Host& h, std::unique_ptr<Connection> connection, Then& then);
  void ServeLocked(Host& h, H2Entry& e, Then& then);
  H2Entry* FindLocked(const std::string& origin, const void* session);
  void OpenForWaitersLocked(Host& h, const std::string& origin, Then& then);
  void SweepLater(Clock::time_point when);
  // Without it.
  void Sweep();
  void Run(Then then);

  net::io_context& io;
  ClientOptions options;
  ssl::context tls{ssl::context::tls_client};
  std::string tls_broken;  // set when the trust store could not be read: every https call fails

  std::mutex m;  // guards what follows
  bool closed = false;
  std::unordered_map<std::string, Host> hosts;
  // To end them when the client goes.
  std::unordered_map<const Call*, std::weak_ptr<Call>> calls;
  std::unordered_map<const Opener*, std::weak_ptr<Opener>> openers;
  net::steady_timer sweeper;
  bool sweep_armed = false;
};

namespace {

// Our own slots: Asio keeps its verification callback in the context's app data.
int ConnectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
int PoolIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// ---- opening a connection -------------------------------------------------------------------------

// One connection opened for an origin's queue: its addresses (kept or resolved), TCP, the TLS
// handshake offering the kept session, then into the pool; a failure goes to the first waiter.
struct Opener : std::enable_shared_from_this<Opener> {
  using Impl = AsyncClient::Impl;

  Opener(std::shared_ptr<Impl> pool, Url u, std::string o)
      : impl(std::move(pool)), strand(net::make_strand(impl->io)), timer(strand), url(std::move(u)), origin(std::move(o)) {}

  template <class F>
  auto Bind(F&& f) {
    return net::bind_executor(strand, std::forward<F>(f));
  }

  void Start() {
    if (url.tls && !impl->tls_broken.empty()) return Fail({impl->tls_broken, true, true});
    connection = std::make_unique<Connection>(impl->io, url.tls ? &impl->tls : nullptr, origin);
    timer.expires_after(impl->options.connect_timeout);
    timer.async_wait(Bind([self = shared_from_this()](error_code ec) {
      if (ec || self->finished) return;
      self->timed_out = true;
      self->Cancel();
    }));
    error_code ec;
    auto address = net::ip::make_address(url.host, ec);
    if (!ec) return Connect({tcp::endpoint(address, url.port)});
    if (auto known = impl->Endpoints(origin)) return Connect(std::move(*known));
    resolver.emplace(strand);
    resolver->async_resolve(url.host, std::to_string(url.port),
                            Bind([self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                              if (self->Stopped()) return;
                              if (ec || results.empty()) return self->Fail({"Could not resolve host: " + self->url.host, true});
                              std::vector<tcp::endpoint> endpoints;
                              for (const auto& r : results) endpoints.push_back(r.endpoint());
                              self->impl->Resolved(self->origin, endpoints);
                              self->Connect(std::move(endpoints));
                            }));
  }

  void Cancel() {
    if (resolver) resolver->cancel();
    if (connection) connection->Close();
  }

  // A time limit or the client's end, once the operation under way has returned.
  bool Stopped() {
    if (timed_out) {
      Fail({"Connection timed out after " + std::to_string(impl->options.connect_timeout.count()) + " ms", true, false, true});
      return true;
    }
    if (aborted) {
      Fail({"the HTTP client was closed", true});
      return true;
    }
    return false;
  }

  void Connect(std::vector<tcp::endpoint> endpoints) {
    net::async_connect(connection->Lowest(), endpoints, Bind([self = shared_from_this()](error_code ec, const tcp::endpoint&) {
      self->OnConnect(ec);
    }));
  }

  void OnConnect(error_code ec) {
    if (Stopped()) return;
    if (ec) return Fail({"Failed to connect to " + url.Authority() + ": " + ec.message(), true});
    error_code ignored;
    connection->Lowest().set_option(tcp::no_delay(true), ignored);
    if (!connection->tls) return Done();
    SSL* s = connection->tls->native_handle();
    SSL_set_ex_data(s, ConnectionIndex(), connection.get());
    auto* param = SSL_get0_param(s);
    error_code not_ip;
    (void)net::ip::make_address(url.host, not_ip);
    if (!not_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(s, url.host.c_str());  // names only: SNI carries no addresses
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size());
    }
    impl->Resume(origin, s);
    connection->tls->async_handshake(ssl::stream_base::client, Bind([self = shared_from_this()](error_code ec) {
      self->OnHandshake(ec);
    }));
  }

  void OnHandshake(error_code ec) {
    if (Stopped()) return;
    if (ec) {
      long verdict = SSL_get_verify_result(connection->tls->native_handle());
      if (verdict != X509_V_OK)
        return Fail({std::string("TLS: the server's certificate was refused: ") + X509_verify_cert_error_string(verdict), true, true});
      return Fail({"TLS handshake failed: " + ec.message(), true});
    }
    Done();
  }

  void Done() {
    finished = true;
    timer.cancel();
    impl->Forget(this);
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    if (connection->tls) SSL_get0_alpn_selected(connection->tls->native_handle(), &protocol, &length);
    if (length == 2 && std::memcmp(protocol, "h2", 2) == 0)
      return impl->OpenedH2(origin, StartH2Session(impl->io, std::move(connection), impl, impl->options.max_response_bytes));
    impl->Opened(origin, std::move(connection));
  }

  void Fail(Failure failure) {
    finished = true;
    timer.cancel();
    resolver.reset();
    if (connection) connection->Close();
    connection.reset();
    impl->Forget(this);
    impl->OpenFailed(origin, std::move(failure));
  }

  std::shared_ptr<Impl> impl;
  net::strand<net::io_context::executor_type> strand;
  net::steady_timer timer;
  Url url;
  std::string origin;
  std::optional<tcp::resolver> resolver;
  std::unique_ptr<Connection> connection;
  bool finished = false, timed_out = false, aborted = false;
};

// ---- one call -------------------------------------------------------------------------------------

struct Call : std::enable_shared_from_this<Call> {
  using Impl = AsyncClient::Impl;

  Call(std::shared_ptr<Impl> pool, Request r, Url u, std::move_only_function<void(Result)> d)
      : impl(std::move(pool)),
        strand(net::make_strand(impl->io)),
        timer(strand),
        request(std::move(r)),
        url(std::move(u)),
        origin(url.Origin()),
        what(request.method + " " + (request.error_url.empty() ? request.url : request.error_url)),
        done(std::move(d)) {}

  enum class Phase { kWaiting, kExchanging, kDone };

  template <class F>
  auto Bind(F&& f) {
    return net::bind_executor(strand, std::forward<F>(f));
  }

  void Begin() {
    timer.expires_after(request.timeout.value_or(impl->options.timeout));
    timer.async_wait(Bind([self = shared_from_this()](error_code ec) {
      if (ec || self->phase == Phase::kDone) return;
      self->timed_out = true;
      self->Interrupt();
    }));
    Acquire(false);
  }

  void Abort() {
    if (phase == Phase::kDone) return;
    aborted = true;
    Interrupt();
  }

  // A time limit or the client's end: a waiting call ends at once, a busy one when its operation
  // returns from the closed socket or the reset stream.
  void Interrupt() {
    if (phase == Phase::kWaiting) {
      impl->Unwait(origin, this);
      // Not found: a connection or a failure is on its way, and will find this call done.
      return End(std::nullopt);
    }
    if (session) session->Cancel(this);
    if (connection) connection->Close();
  }

  void Acquire(bool at_head) {
    phase = Phase::kWaiting;
    bool closed = false;
    auto lease = impl->Take(url, origin, shared_from_this(), at_head, closed);
    if (closed) return Fail({"the HTTP client is closed", false});
    if (lease) OnConnection(std::move(lease));
  }

  // From the pool: a connection or a stream, or why none could be opened.
  void OnConnection(Impl::Lease lease) {
    if (phase != Phase::kWaiting) return impl->Return(origin, std::move(lease));
    if (lease.session) {
      session = std::move(lease.session);
      return ExchangeH2();
    }
    connection = std::move(lease.connection);
    reused = !connection->fresh;
    Exchange();
  }

  void ExchangeH2() {
    phase = Phase::kExchanging;
    wrote = true;  // once the session has it, the server may act on it
    session->Submit(this, H2Message(request, url, impl->options), [self = shared_from_this()](H2Outcome o) mutable {
      auto& strand = self->strand;
      net::post(strand, [self = std::move(self), o = std::move(o)]() mutable { self->OnH2(std::move(o)); });
    });
  }

  void OnH2(H2Outcome o) {
    session.reset();  // its slot went back to the pool with the stream's end
    if (Stopped()) return;
    if (!o.response) {
      if (o.unprocessed) wrote = false;
      // Refused, or sent on a connection the server had given up as idle: once more, as for HTTP/1.1.
      if (!retried && (o.unprocessed || (o.lost && o.reused && !o.got_some))) return Retry();
      return Fail(std::move(o.failure));
    }
    const auto status = static_cast<unsigned>(o.response->status);
    Finish(std::move(*o.response), status);
  }
  void OnOpenFailed(Failure failure) {
    if (phase != Phase::kWaiting) return;
    Fail(std::move(failure));
  }

  void Exchange() {
    phase = Phase::kExchanging;
    connection->fresh = false;
    wire = Wire(request, url, impl->options);
    connection->With([&](auto& stream) {
      net::async_write(stream, net::buffer(wire), Bind([self = shared_from_this()](error_code ec, std::size_t n) {
        self->OnWrite(ec, n);
      }));
    });
  }

  void OnWrite(error_code ec, std::size_t written) {
    if (written > 0) wrote = true;
    if (Stopped()) return;
    if (ec) {
      if (reused && !retried) return Retry();
      return LoseConnection(Failure{"connection lost while sending: " + ec.message()});
    }
    Read();
  }

  void Read() {
    parser.emplace();
    parser->header_limit(64 * 1024);
    parser->body_limit(impl->options.max_response_bytes);
    if (request.method == "HEAD") parser->skip(true);
    // The header alone first: Beast checks a Content-Length against the body limit only when the
    // header is parsed on its own, not in the eager parse a whole-message read does.
    connection->With([&](auto& stream) {
      bhttp::async_read_header(stream, connection->buffer, *parser, Bind([self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->OnRead(ec);
        self->connection->With([&](auto& s) {
          bhttp::async_read(s, self->connection->buffer, *self->parser, self->Bind([self](error_code ec, std::size_t) {
            self->OnRead(ec);
          }));
        });
      }));
    });
  }

  void OnRead(error_code ec) {
    if (Stopped()) return;
    if (ec) {
      if (ec == bhttp::error::body_limit)
        return LoseConnection(Failure{"response body larger than " + std::to_string(impl->options.max_response_bytes) + " bytes"});
      // A kept connection the server closed as the request went: once more on a fresh one.
      if (reused && !retried && !parser->got_some()) return Retry();
      return LoseConnection(Failure{(parser->got_some() ? "invalid or cut answer: " : "no answer: ") + ec.message()});
    }
    auto& message = parser->get();
    const unsigned status = message.result_int();
    if (status >= 100 && status < 200 && status != 101) return Read();  // interim: the answer follows

    Response response;
    response.status = static_cast<long>(status);
    response.reason = std::string(message.reason());
    response.headers.reserve(16);
    for (const auto& field : message)
      response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    response.body = std::move(message.body());
    const bool keep = parser->keep_alive();
    parser.reset();
    if (keep) impl->Give(origin, std::move(connection));
    else LoseConnection(std::nullopt);
    Finish(std::move(response), status);
  }

  // An answer, by either protocol: decompressed, followed when it redirects, else the call's result.
  void Finish(Response response, unsigned status) {
    if (impl->options.accept_gzip && EqualsIgnoreCase(response.header("Content-Encoding"), "gzip")) {
      std::string plain;
      switch (Gunzip(response.body, impl->options.max_response_bytes, plain)) {
        case Gunzipped::kOk: response.body = std::move(plain); break;
        case Gunzipped::kBroken: return Fail({"invalid gzip body"});
        case Gunzipped::kTooLarge:
          return Fail({"response body larger than " + std::to_string(impl->options.max_response_bytes) + " bytes"});
      }
    }
    if (impl->options.max_redirects > 0 && IsRedirect(status) && !response.header("Location").empty())
      return Redirect(status, std::string(response.header("Location")));
    End(std::move(response));
  }

  void Redirect(unsigned status, const std::string& location) {
    if (redirects >= impl->options.max_redirects)
      return Fail({"Maximum (" + std::to_string(impl->options.max_redirects) + ") redirects followed"});
    auto next = ResolveLocation(url, location);
    if (!next) return Fail({"redirect to an unsupported URL"});
    ++redirects;
    // As browsers do: a 303 asks for a GET, and a POST answered by 301 or 302 becomes one.
    if ((status == 303 && request.method != "HEAD") || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
    }
    if (next->Origin() != origin)  // credentials stay with the origin they were meant for
      std::erase_if(request.headers, [](const Header& h) { return EqualsIgnoreCase(h.name, "Authorization") || EqualsIgnoreCase(h.name, "Cookie"); });
    url = std::move(*next);
    origin = url.Origin();
    retried = false;
    Acquire(false);
  }

  // The connection was kept, and the server closed it as the request went (or just before): the
  // request is repeated once, first in the queue, as a browser would.
  void Retry() {
    retried = true;
    wrote = false;
    LoseConnection(std::nullopt);
    Acquire(true);
  }

  // A time limit or the client's end, once the operation under way has returned.
  bool Stopped() {
    if (!timed_out && !aborted) return false;
    LoseConnection(std::nullopt);
    End(std::nullopt);
    return true;
  }

  // The connection goes (and its slot with it); the call fails too when there is a reason.
  void LoseConnection(std::optional<Failure> failure) {
    if (connection) {
      connection->Close();
      connection.reset();
      impl->Lost(origin);
    }
    if (failure) Fail(std::move(*failure));
  }

  void Fail(Failure f) {
    const bool unsent = f.not_sent && !wrote && redirects == 0;
    Error e = f.tls_refused ? Error::TlsRefused(what + ": " + f.why)
              : f.timed_out ? Error::TimedOut(what + ": " + f.why, !unsent)
              : unsent      ? Error::NotSent(what + ": " + f.why)
                            : Error::Failed(what + ": " + f.why);
    End(std::unexpected(std::move(e)));
  }

  // The one way out. Nothing stands for a time limit or the client's end, worded here.
  void End(std::optional<Result> result) {
    if (phase == Phase::kDone) return;
    phase = Phase::kDone;
    timer.cancel();
    if (!result) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout.value_or(impl->options.timeout));
      const bool unsent = !wrote && redirects == 0;
      if (aborted) result = std::unexpected(unsent ? Error::NotSent(what + ": the HTTP client was closed") : Error::Failed(what + ": the HTTP client was closed"));
      else result = std::unexpected(Error::TimedOut(what + ": timed out after " + std::to_string(ms.count()) + " ms", !unsent));
    }
    impl->Forget(this);
    auto callback = std::move(done);
    callback(std::move(*result));
  }

  std::shared_ptr<Impl> impl;
  net::strand<net::io_context::executor_type> strand;
  net::steady_timer timer;
  Request request;
  Url url;
  std::string origin;
  const std::string what;  // "METHOD shown-url", for error texts
  std::move_only_function<void(Result)> done;

  Phase phase = Phase::kWaiting;
  std::unique_ptr<Connection> connection;  // HTTP/1.1: ours while the exchange lasts
  std::shared_ptr<H2Session> session;      // HTTP/2: the connection our stream is on
  std::string wire;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  bool reused = false, retried = false;
  bool wrote = false;  // request bytes went out on this attempt: the server may have acted
  int redirects = 0;
  bool timed_out = false, aborted = false;
};

// ---- the pool's bookkeeping -----------------------------------------------------------------------

AsyncClient::Impl::Impl(net::io_context& context, ClientOptions o)
    : io(context), options(std::move(o)), sweeper(net::make_strand(io)) {
  options.max_connections_per_host = std::max<std::size_t>(options.max_connections_per_host, 1);
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls.set_verify_mode(ssl::verify_peer);
  error_code ec;
  if (options.ca_file.empty()) tls.set_default_verify_paths(ec);
  else tls.load_verify_file(options.ca_file, ec);
  if (ec) tls_broken = "cannot read the trusted certificates" + (options.ca_file.empty() ? "" : " in " + options.ca_file) + ": " + ec.message();
  // OpenSSL decodes a certificate's extensions on first use and reads them unlocked: two handshakes
  // verifying against the same trusted certificate at once race there. Decoded here, before any.
  if (STACK_OF(X509_OBJECT)* trusted = X509_STORE_get0_objects(SSL_CTX_get_cert_store(tls.native_handle())))
    for (int i = 0; i < sk_X509_OBJECT_num(trusted); ++i)
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i))) X509_check_purpose(cert, -1, 0);
  // Tickets arrive after the handshake, while a call reads its answer: they are kept per origin so
  // that the next connection skips the certificate chain's verification, as curl and browsers do.
  SSL_CTX* ctx = tls.native_handle();
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  if (options.http2) {
    static constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
  }
  SSL_CTX_set_ex_data(ctx, PoolIndex(), this);
  SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* session) -> int {
    auto* c = static_cast<Connection*>(SSL_get_ex_data(ssl, ConnectionIndex()));
    auto* self = static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), PoolIndex()));
    if (c == nullptr || self == nullptr) return 0;
    // A copy: the connection's own session is marked unusable by OpenSSL when the connection ends
    // without a close_notify, as kept connections do.
    if (SSL_SESSION* copy = SSL_SESSION_dup(session)) self->Keep(c->origin, copy);
    return 0;
  });
}

AsyncClient::Impl::~Impl() {
  for (auto& [origin, h] : hosts)
    if (h.session) SSL_SESSION_free(h.session);
}

AsyncClient::Impl::Lease AsyncClient::Impl::Take(const Url& url, const std::string& origin, const std::shared_ptr<Call>& call,
                                                 bool at_head, bool& was_closed) {
  Then then;
  std::unique_ptr<Connection> got;
  {
    std::lock_guard lock(m);
    if (closed) {
      was_closed = true;
      return {};
    }
    Host& h = hosts[origin];
    // The fullest session with room first: the others go idle and are closed in time.
    H2Entry* best = nullptr;
    for (H2Entry& e : h.h2)
      if (e.active < e.limit && (!best || e.active > best->active)) best = &e;
    if (best) {
      ++best->active;
      return {nullptr, best->session};
    }
    const auto now = Clock::now();
    while (!h.idle.empty() && !got) {
      auto c = std::move(h.idle.back());
      h.idle.pop_back();
      if (now - c->idle_since < options.idle_timeout && StillOpen(c->Lowest().native_handle(), c->tls.has_value())) {
        got = std::move(c);
      } else {
        c->Close();
        --h.open;
      }
    }
    if (got) return {std::move(got), nullptr};
    h.url = url;
    if (at_head) h.waiting.push_front(call);
    else h.waiting.push_back(call);
    OpenForWaitersLocked(h, origin, then);
  }
  Run(std::move(then));
  return {};
}

void AsyncClient::Impl::OpenForWaitersLocked(Host& h, const std::string& origin, Then& then) {
  const std::size_t serves = h.speaks_h2 ? h.h2_limit : 1;  // calls one new connection will take
  while (h.opening * serves < h.waiting.size() && h.open < options.max_connections_per_host) {
    ++h.open;
    ++h.opening;
    auto opener = std::make_shared<Opener>(shared_from_this(), h.url, origin);
    openers.emplace(opener.get(), opener);
    then.openers.push_back(std::move(opener));
  }
}

void AsyncClient::Impl::GiveLocked(Host& h, std::unique_ptr<Connection> c, Then& then) {
  if (closed) {
    c->Close();
    --h.open;
    return;
  }
  if (h.waiting.empty()) {
    c->idle_since = Clock::now();
    h.idle.push_back(std::move(c));
    SweepLater(Clock::now() + options.idle_timeout);
    return;
  }
  then.served.emplace_back(std::move(h.waiting.front()), Lease{std::move(c), nullptr});
  h.waiting.pop_front();
}

// Hands the session's free streams to the queue, oldest first.
void AsyncClient::Impl::ServeLocked(Host& h, H2Entry& e, Then& then) {
  while (!h.waiting.empty() && e.active < e.limit) {
    ++e.active;
    then.served.emplace_back(std::move(h.waiting.front()), Lease{nullptr, e.session});
    h.waiting.pop_front();
  }
  if (e.active == 0) {
    e.idle_since = Clock::now();
    SweepLater(e.idle_since + options.idle_timeout);
  }
}

AsyncClient::Impl::H2Entry* AsyncClient::Impl::FindLocked(const std::string& origin, const void* session) {
  auto it = hosts.find(origin);
  if (it == hosts.end()) return nullptr;
  for (H2Entry& e : it->second.h2)
    if (e.session.get() == session) return &e;
  return nullptr;
}

void AsyncClient::Impl::OpenedH2(const std::string& origin, std::shared_ptr<H2Session> session) {
  Then then;
  {
    std::lock_guard lock(m);
    Host& h = hosts[origin];
    --h.opening;
    h.speaks_h2 = true;
    if (closed) {
      session->Close();
      --h.open;
      return;
    }
    h.h2.push_back({std::move(session), 0, h.h2_limit});
    ServeLocked(h, h.h2.back(), then);
  }
  Run(std::move(then));
}

void AsyncClient::Impl::Return(const std::string& origin, Lease lease) {
  if (lease.connection) return Give(origin, std::move(lease.connection));
  if (lease.session) StreamEnded(origin, lease.session.get());
}

void AsyncClient::Impl::StreamEnded(const std::string& origin, const void* session) {
  Then then;
  {
    std::lock_guard lock(m);
    H2Entry* e = FindLocked(origin, session);
    if (!e) return;  // gone from the pool already
    --e->active;
    ServeLocked(hosts[origin], *e, then);
  }
  Run(std::move(then));
}

// A GOAWAY, a broken connection or our own close: no new streams; those open finish on their own.
void AsyncClient::Impl::SessionEnded(const std::string& origin, const void* session) {
  Then then;
  {
    std::lock_guard lock(m);
    auto it = hosts.find(origin);
    if (it == hosts.end()) return;
    Host& h = it->second;
    auto e = std::find_if(h.h2.begin(), h.h2.end(), [&](const H2Entry& x) { return x.session.get() == session; });
    if (e == h.h2.end()) return;
    h.h2.erase(e);
    --h.open;
    if (!closed) OpenForWaitersLocked(h, origin, then);
  }
  Run(std::move(then));
}

void AsyncClient::Impl::StreamLimit(const std::string& origin, const void* session, std::size_t limit) {
  Then then;
  {
    std::lock_guard lock(m);
    H2Entry* e = FindLocked(origin, session);
    if (!e) return;
    // "Unlimited" is 2^31 - 1: past a thousand, more streams on one connection only queue in it.
    Host& h = hosts[origin];
    e->limit = h.h2_limit = std::clamp<std::size_t>(limit, 1, 1000);
    ServeLocked(h, *e, then);
  }
  Run(std::move(then));
}

void AsyncClient::Impl::Give(const std::string& origin, std::unique_ptr<Connection> c) {
  Then then;
  {
    std::lock_guard lock(m);
    GiveLocked(hosts[origin], std::move(c), then);
  }
  Run(std::move(then));
}

void AsyncClient::Impl::Opened(const std::string& origin, std::unique_ptr<Connection> c) {
  Then then;
  {
    std::lock_guard lock(m);
    Host& h = hosts[origin];
    --h.opening;
    h.speaks_h2 = false;
    GiveLocked(h, std::move(c), then);
  }
  Run(std::move(then));
}

void AsyncClient::Impl::Lost(const std::string& origin) {
  Then then;
  {
    std::lock_guard lock(m);
    Host& h = hosts[origin];
    --h.open;
    if (!closed) OpenForWaitersLocked(h, origin, then);
  }
  Run(std::move(then));
}

// The first waiter learns why: each call fails with the error of a connection opened for it, as it
// would have alone. The others keep their openers (or get new ones).
void AsyncClient::Impl::OpenFailed(const std::string& origin, Failure failure) {
  Then then;
  {
    std::lock_guard lock(m);
    Host& h = hosts[origin];
    --h.opening;
    --h.open;
    if (!h.waiting.empty()) {
      then.failed = std::move(h.waiting.front());
      h.waiting.pop_front();
      then.failure = std::move(failure);
    }
    if (!closed) OpenForWaitersLocked(h, origin, then);
  }
  Run(std::move(then));
}

void AsyncClient::Impl::Run(Then then) {
  for (auto& [call, lease] : then.served) {
    auto strand = call->strand;
    net::post(strand, [call = std::move(call), l = std::move(lease)]() mutable { call->OnConnection(std::move(l)); });
  }
  if (auto call = std::move(then.failed)) {
    auto strand = call->strand;
    net::post(strand, [call = std::move(call), f = std::move(then.failure)]() mutable { call->OnOpenFailed(std::move(f)); });
  }
  for (auto& o : then.openers) net::post(o->strand, [o] { o->Start(); });
}

bool AsyncClient::Impl::Unwait(const std::string& origin, const Call* call) {
  std::lock_guard lock(m);
  auto& w = hosts[origin].waiting;
  auto it = std::find_if(w.begin(), w.end(), [&](const auto& c) { return c.get() == call; });
  if (it == w.end()) return false;
  w.erase(it);
  return true;
}

void AsyncClient::Impl::Remember(const std::shared_ptr<Call>& call) {
  std::lock_guard lock(m);
  calls.emplace(call.get(), call);
}

void AsyncClient::Impl::Forget(const Call* call) {
  std::lock_guard lock(m);
  calls.erase(call);
}

void AsyncClient::Impl::Forget(const Opener* opener) {
  std::lock_guard lock(m);
  openers.erase(opener);
}

std::optional<std::vector<tcp::endpoint>> AsyncClient::Impl::Endpoints(const std::string& origin) {
  std::lock_guard lock(m);
  Host& h = hosts[origin];
  if (h.endpoints.empty() || Clock::now() - h.resolved > std::chrono::seconds(60)) return std::nullopt;
  return h.endpoints;
}

void AsyncClient::Impl::Resolved(const std::string& origin, std::vector<tcp::endpoint> endpoints) {
  std::lock_guard lock(m);
  Host& h = hosts[origin];
  h.endpoints = std::move(endpoints);
  h.resolved = Clock::now();
}

void AsyncClient::Impl::Resume(const std::string& origin, SSL* ssl) {
  std::lock_guard lock(m);
  if (SSL_SESSION* s = hosts[origin].session) SSL_set_session(ssl, s);
}

void AsyncClient::Impl::Keep(const std::string& origin, SSL_SESSION* session) {
  std::lock_guard lock(m);
  SSL_SESSION*& kept = hosts[origin].session;
  if (kept) SSL_SESSION_free(kept);
  kept = session;
}

void AsyncClient::Impl::SweepLater(Clock::time_point when) {
  if (sweep_armed) return;
  sweep_armed = true;
  sweeper.expires_at(when);
  sweeper.async_wait([weak = weak_from_this()](error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->Sweep();
  });
}

// Idle connections past their time are closed here, not only when a call would have used them.
void AsyncClient::Impl::Sweep() {
  std::lock_guard lock(m);
  sweep_armed = false;
  if (closed) return;
  const auto now = Clock::now();
  std::optional<Clock::time_point> oldest;
  for (auto& [origin, h] : hosts) {
    auto old = std::partition(h.idle.begin(), h.idle.end(), [&](const auto& c) { return now - c->idle_since < options.idle_timeout; });
    for (auto it = old; it != h.idle.end(); ++it) (*it)->Close();
    h.open -= static_cast<std::size_t>(h.idle.end() - old);
    h.idle.erase(old, h.idle.end());
    for (const auto& c : h.idle) oldest = std::min(oldest.value_or(c->idle_since), c->idle_since);
    auto spent = std::partition(h.h2.begin(), h.h2.end(), [&](const H2Entry& e) { return e.active > 0 || now - e.idle_since < options.idle_timeout; });
    for (auto it = spent; it != h.h2.end(); ++it) it->session->Close();
    h.open -= static_cast<std::size_t>(h.h2.end() - spent);
    h.h2.erase(spent, h.h2.end());
    for (const auto& e : h.h2)
      if (e.active == 0) oldest = std::min(oldest.value_or(e.idle_since), e.idle_since);
  }
  if (oldest) SweepLater(*oldest + options.idle_timeout);
}

void AsyncClient::Impl::Close() {
  std::vector<std::shared_ptr<Call>> ending;
  std::vector<std::shared_ptr<Opener>> stopping;
  {
    std::lock_guard lock(m);
    if (closed) return;
    closed = true;
    for (auto& [origin, h] : hosts) {
      for (auto& c : h.idle) c->Close();
      h.open -= h.idle.size();
      h.idle.clear();
      for (auto& e : h.h2) e.session->Close();
      h.open -= h.h2.size();
      h.h2.clear();
    }
    for (auto& [p, weak] : calls)
      if (auto c = weak.lock()) ending.push_back(std::move(c));
    for (auto& [p, weak] : openers)
      if (auto o = weak.lock()) stopping.push_back(std::move(o));
    sweeper.cancel();
  }
  for (auto& c : ending) net::post(c->strand, [c] { c->Abort(); });
  for (auto& o : stopping)
    net::post(o->strand, [o] {
      if (o->finished) return;
      o->aborted = true;
      o->Cancel();
    });
}

// ---- the client -----------------------------------------------------------------------------------

AsyncClient::AsyncClient(net::io_context& io, ClientOptions options)
    : io_(io), impl_(std::make_shared<Impl>(io, std::move(options))) {}

AsyncClient::~AsyncClient() { impl_->Close(); }

void AsyncClient::Start(Request request, std::move_only_function<void(Result)> done) {
  // A refusal too is told on the loop, never inside this call.
  auto refuse = [&](std::string why) {
    const std::string& shown = request.error_url.empty() ? request.url : request.error_url;
    net::post(io_, [done = std::move(done), e = Error::NotSent(request.method + " " + shown + ": " + why)]() mutable {
      done(std::unexpected(std::move(e)));
    });
  };
  if (auto why = Refusal(request)) return refuse(std::move(*why));
  auto url = ParseUrl(request.url);
  if (!url) return refuse("unsupported or malformed URL (http or https, no user part, no space or control character)");
  auto call = std::make_shared<Call>(impl_, std::move(request), std::move(*url), std::move(done));
  impl_->Remember(call);
  net::post(call->strand, [call] {
    if (call->phase != Call::Phase::kDone) call->Begin();  // not ended by the client's end meanwhile
  });
}

}  // namespace fcb::http
