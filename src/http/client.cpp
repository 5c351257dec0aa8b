/*
 * Carries a request to one answer or one error value. Do turns away what it can judge locally,
 * then runs the call's coroutine on the pool's strand. There an outer loop walks redirects, and an
 * inner loop leases a connection, exchanges over whichever protocol it speaks and goes round again
 * while Repeat allows. The flag `sent` runs through both loops and only ever turns true: it
 * decides whether an error tells the caller that a server may have acted.
 */
#include "http/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/h1.hpp"
#include "http/h2.hpp"
#include "http/pool.hpp"
#include "http/retry.hpp"
#include "http/url.hpp"
#include "http/wire.hpp"

namespace fcb::http {

namespace net = boost::asio;

namespace {

// One call, from its lease to its answer. `what` ("METHOD shown-url") starts every error text.
net::awaitable<Result> Run(std::shared_ptr<Pool> pool, Request request, Url url, std::string what) {
  // Refers into the pool, which this coroutine's own shared_ptr keeps alive even once the client
  // is gone.
  const ClientOptions& o = pool->options();
  const auto limit = request.timeout.value_or(o.timeout);
  const auto deadline = Clock::now() + limit;
  const auto timed_out = [&](bool sent) { return std::unexpected(Error::TimedOut(what + ": timed out after " + Millis(limit), sent)); };
  const auto closed = [&](bool sent) {
    const std::string why = what + ": the HTTP client was closed";
    return std::unexpected(sent ? Error::Failed(why) : Error::NotSent(why));
  };
  bool sent = false;  // an attempt may have reached the server, or one was answered
  for (long redirects = 0;; ++redirects) {
    std::optional<Response> answer;
    bool repeat = false;
    int refusals = 0;
    while (!answer) {
      Attempt attempt;
      std::string why;
      {
        auto lease = co_await pool->Take(url, deadline, repeat);
        if (!lease) {
          // A lease that ran out of time at the call's deadline gets the call's own timeout text;
          // one that timed out earlier keeps its own below.
          if (lease.error().IsTimedOut() && Clock::now() >= deadline) co_return timed_out(sent);
          if (pool->closed()) co_return closed(sent);
          co_return std::unexpected((sent ? lease.error().Sent() : lease.error()).Prefixed(what + ": "));
        }
        if (H2Session* s = lease->session()) {
          auto out = co_await s->Exchange(EncodeH2(request, url, o), deadline);
          attempt = out.attempt;
          why = std::move(out.why);
          answer = std::move(out.response);
        } else {
          Connection& c = *lease->connection();
          // The encoded request is passed by reference and lives until this full expression ends,
          // so the exchange must be awaited right here.
          auto out = co_await ExchangeH1(c, EncodeH1(request, url, o), request.method == "HEAD", o.max_response_bytes, deadline);
          attempt = out.attempt;
          why = std::move(out.why);
          answer = std::move(out.response);
          if (out.keep) lease->Keep();
        }
      }  // the lease goes back before any repeat takes another
      if (answer) break;
      attempt.idempotent = IsIdempotent(request.method);
      attempt.repeated = repeat;
      // Counted before this attempt is added: the first refusal sees 0, the second sees 1.
      attempt.refusals_before = refusals;
      refusals += attempt.refused ? 1 : 0;
      // Must come before the two exits below, whose errors report it.
      sent = sent || MayHaveActed(attempt);
      if (pool->closed()) co_return closed(sent);
      if (attempt.timed_out || Clock::now() >= deadline) co_return timed_out(sent);
      if (Repeat(attempt)) {
        repeat = true;
        continue;
      }
      const std::string text = what + ": " + why;
      co_return std::unexpected(sent ? Error::Failed(text) : Error::NotSent(text));
    }
    // From here even a failed connection to a redirect's target counts as sent.
    sent = true;
    if (o.accept_gzip && EqualsIgnoreCase(answer->header("Content-Encoding"), "gzip")) {
      std::string plain;
      // The size limit applies again to the unpacked body, since a small gzip body can expand far
      // beyond it.
      switch (Gunzip(answer->body, o.max_response_bytes, plain)) {
        case Gunzipped::kOk: answer->body = std::move(plain); break;
        case Gunzipped::kBroken: co_return std::unexpected(Error::Failed(what + ": invalid gzip body"));
        case Gunzipped::kTooLarge:
          co_return std::unexpected(Error::Failed(what + ": response body larger than " + std::to_string(o.max_response_bytes) + " bytes"));
      }
    }
    // With a limit of 0 a redirect answer goes to the caller as it is.
    if (o.max_redirects > 0) {
      if (auto next = FollowRedirect(request, url, answer->status, answer->header("Location"))) {
        if (!*next) co_return std::unexpected(Error::Failed(what + ": " + next->error()));
        // With a limit of 3, redirects 0, 1 and 2 are followed and the fourth redirect answer
        // fails.
        if (redirects >= o.max_redirects)
          co_return std::unexpected(Error::Failed(what + ": Maximum (" + std::to_string(o.max_redirects) + ") redirects followed"));
        request = std::move((*next)->request);
        url = std::move((*next)->url);
        continue;
      }
    }
    co_return std::move(*answer);
  }
}

}  // namespace

AsyncClient::AsyncClient(net::io_context& io, ClientOptions options) : AsyncClient(net::make_strand(io), std::move(options)) {}

AsyncClient::AsyncClient(Strand strand, ClientOptions options)
    : pool_(std::make_shared<Pool>(std::move(strand), std::move(options))) {}

AsyncClient::~AsyncClient() { pool_->Close(); }

const Strand& AsyncClient::strand() const { return pool_->strand(); }

// The coroutine starts only when awaited, so the client must still exist then; Run holds its own
// reference to the pool.
net::awaitable<Result> AsyncClient::Do(Request request) {
  // Never the URL's user part, should one be there: it may be a password.
  std::string what = request.method + " " + (request.error_url.empty() ? WithoutUserInfo(request.url) : request.error_url);
  if (auto why = Refusal(request)) co_return std::unexpected(Error::NotSent(what + ": " + *why));
  auto url = ParseUrl(request.url);
  if (!url)
    co_return std::unexpected(Error::NotSent(
        what + ": unsupported or malformed URL (http or https, no user part, no space or control character)"));
  try {
    co_return co_await runtime::RunOn(pool_->strand(), Run(pool_, std::move(request), std::move(*url), std::move(what)));
  } catch (...) {
  }
  // `what` was moved into Run, so this text cannot name the request. Failed, not NotSent, because
  // the exception may have come after bytes left.
  co_return std::unexpected(Error::Failed("HTTP client: unexpected failure"));
}

}  // namespace fcb::http
