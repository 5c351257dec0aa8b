#include "discord/gateway/shard.hpp"

#include <malloc.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <random>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <nlohmann/json.hpp>

#include "discord/gateway/close_codes.hpp"
#include "discord/gateway/inflate.hpp"
#include "discord/gateway/pacing.hpp"
#include "discord/gateway/payload.hpp"
#include "discord/gateway/states.hpp"
#include "log/log.hpp"

// jemalloc's control call, present when the process allocates with it (the bot does).
extern "C" int mallctl(const char* name, void* old, std::size_t* old_len, void* value, std::size_t len)
    __attribute__((weak));

namespace fcb::discord::gateway {
namespace {

namespace net = boost::asio;
using std::chrono::milliseconds;

// Freed pages go back to the system now: jemalloc's decay would keep them resident for seconds, and
// only purges them as further allocations come by. Without jemalloc, glibc returns what it can.
void ReturnFreedPages() {
  if (mallctl != nullptr) mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);  // 4096: every arena
  else ::malloc_trim(0);
}

// What a resume needs. A session lives across connections until Discord or a close code ends it.
struct Session {
  std::string id;
  std::string resume_url;
  std::int64_t seq = -1;           // of the last dispatch; -1 before the first
  bool resume_url_failed = false;  // then resume through the gateway address
};

// One WebSocket connection and all that belongs to it alone, its timers included: retiring it
// cancels them together, so no timer outlives the connection it times.
struct Link {
  Link(const Strand& strand, std::shared_ptr<Transport> t, bool resume_url, Compression compression)
      : transport(std::move(t)),
        to_resume_url(resume_url),
        inflater(compression),
        heartbeat_timer(strand),
        hello_timer(strand),
        answer_timer(strand),
        identify_timer(strand),
        send_timer(strand),
        close_timer(strand) {}

  void CancelTimers() {
    heartbeat_timer.cancel();
    hello_timer.cancel();
    answer_timer.cancel();
    identify_timer.cancel();
    send_timer.cancel();
  }

  std::shared_ptr<Transport> transport;
  const bool to_resume_url;
  bool open = false;  // the handshakes are done and the peer has not closed
  Inflater inflater;
  boost::beast::flat_buffer buffer;
  HeartbeatClock heartbeat;

  SendWindow sends;
  std::deque<std::pair<std::string, bool>> out;  // text, is a heartbeat
  std::string writing;
  bool write_in_flight = false;
  bool heartbeat_queued = false;
  bool closing = false;
  int close_after_write = 0;
  std::function<void()> on_closed;

  net::steady_timer heartbeat_timer;
  net::steady_timer hello_timer;     // Hello must come
  net::steady_timer answer_timer;    // an identify or resume must be answered
  net::steady_timer identify_timer;  // the identify slot
  net::steady_timer send_timer;      // room in the send window
  net::steady_timer close_timer;     // our closing handshake must end
};
using LinkPtr = std::shared_ptr<Link>;

// The shard's states, each with the data that only it has, in the order of Phase: the transitions
// between them are the table in states.cpp, and Enter() alone changes the state. `failures` counts
// the attempts in a row before this one that got no session: it sets the back-off.
namespace state {
struct Disconnected {  // waiting to connect
  int reconnect_attempts = 0;
};
struct Connecting {  // TCP, TLS and WebSocket handshakes, then Hello
  int failures = 0;
};
struct Identifying {  // waiting for the identify slot, then for READY
  int failures = 0;
  bool sent = false;
};
struct Resuming {  // waiting for RESUMED; replayed dispatches come first
  int failures = 0;
};
struct Active {
  Clock::time_point since;
};
struct FatallyClosed {
  ApiError error;
};
struct Stopped {};
}  // namespace state

using ShardState = std::variant<state::Disconnected, state::Connecting, state::Identifying, state::Resuming,
                                state::Active, state::FatallyClosed, state::Stopped>;
static_assert(std::variant_size_v<ShardState> == static_cast<std::size_t>(Phase::kStopped) + 1);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Phase::kActive), ShardState>, state::Active>);

Phase PhaseOf(const ShardState& s) { return static_cast<Phase>(s.index()); }

// A payload the client sends: its opcode and data.
std::string Payload(Opcode op, nlohmann::json d) {
  return nlohmann::json{{"op", static_cast<int>(op)}, {"d", std::move(d)}}.dump();
}

class ShardImpl final : public Shard, public std::enable_shared_from_this<ShardImpl> {
 public:
  ShardImpl(const ShardContext& c, int id, int count)
      : ctx_(c),
        timing_(c.options.timing),
        id_(id),
        count_(count),
        strand_(net::make_strand(c.io)),
        reconnect_timer_(strand_),
        rng_(std::random_device{}()) {}

  void Start(milliseconds delay) override {
    net::post(strand_, [self = shared_from_this(), delay] { self->ConnectAfter(delay, 0); });
  }

  void Stop(std::function<void()> done) override {
    net::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
      self->Disconnect(Reason{Reason::Kind::kStopping}, milliseconds(0), std::move(done));
    });
  }

 private:
  void Log(const std::string& message) { fcb::log::Print("gateway shard " + std::to_string(id_) + ": " + message); }

  // The one way the state changes: an edge missing from the transition table is refused, and the
  // shard stays where it is.
  bool Enter(ShardState next) {
    const Phase from = PhaseOf(state_), to = PhaseOf(next);
    if (!Allowed(from, to)) {
      Log("refused a state change from " + std::string(PhaseName(from)) + " to " + std::string(PhaseName(to)));
      return false;
    }
    state_ = std::move(next);
    return true;
  }

  bool Ended() const {
    return std::holds_alternative<state::Stopped>(state_) || std::holds_alternative<state::FatallyClosed>(state_);
  }
  bool Current(const LinkPtr& conn) const { return conn == conn_ && !Ended(); }
  // Attempts in a row that got no session, counting the one now ending.
  int FailuresSoFar() const {
    struct {
      int operator()(const state::Disconnected& s) const { return s.reconnect_attempts; }
      int operator()(const state::Connecting& s) const { return s.failures; }
      int operator()(const state::Identifying& s) const { return s.failures; }
      int operator()(const state::Resuming& s) const { return s.failures; }
      int operator()(const state::Active& s) const { return FailuresAfterSession(s.since, Clock::now(), timing); }
      int operator()(const state::FatallyClosed&) const { return 0; }
      int operator()(const state::Stopped&) const { return 0; }
      const GatewayTiming& timing;
    } failures{timing_};
    return std::visit(failures, state_);
  }
  double Jitter() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

  // ---- connecting ---------------------------------------------------------------------------------

  void ConnectAfter(milliseconds delay, int failures) {
    if (Ended()) return;
    if (delay.count() <= 0) return Connect(failures);
    if (!Enter(state::Disconnected{failures})) return;
    reconnect_timer_.expires_after(delay);
    reconnect_timer_.async_wait([self = shared_from_this(), failures](ErrorCode e) {
      if (!e && std::holds_alternative<state::Disconnected>(self->state_)) self->Connect(failures);
    });
  }

  void Connect(int failures) {
    if (Ended()) return;
    // A spent budget is waited out before connecting: Discord may not keep a connection that does
    // not identify for hours.
    if (!session_ && !start_held_) {
      start_held_ = true;
      if (milliseconds wait = ctx_.host.TakeSessionStart(id_); wait.count() > 0) {
        if (!Enter(state::Disconnected{failures})) return;
        reconnect_timer_.expires_after(wait);
        reconnect_timer_.async_wait([self = shared_from_this(), failures](ErrorCode e) {
          if (!e && std::holds_alternative<state::Disconnected>(self->state_)) self->Connect(failures);
        });
        return;
      }
    }
    bool to_resume = session_ && !session_->resume_url.empty() && !session_->resume_url_failed;
    auto address = ParseGatewayUrl(to_resume ? session_->resume_url : ctx_.host.GatewayUrl(), ctx_.options.compression);
    if (!address) {
      if (to_resume) {
        Log(address.error().message() + "; resuming on the gateway address instead");
        session_->resume_url_failed = true;
        return Connect(failures);
      }
      if (!Enter(state::FatallyClosed{address.error()})) return;
      return ctx_.host.Fatal(id_, address.error());
    }
    if (!Enter(state::Connecting{failures})) return;
    ++connects_;
    auto conn = std::make_shared<Link>(strand_, MakeTransport(strand_, ctx_.tls, ctx_.options.max_message),
                                       to_resume, ctx_.options.compression);
    conn_ = conn;
    conn->transport->Connect(*address, timing_.hello_timeout, addresses_.For(address->host, Clock::now()),
                             [self = shared_from_this(), conn, host = address->host](ErrorCode ec) {
                               self->OnConnect(conn, host, ec);
                             });
  }

  void OnConnect(const LinkPtr& conn, const std::string& host, ErrorCode ec) {
    if (!Current(conn)) return;
    if (ec) addresses_.Forget();
    else addresses_.Keep(host, conn->transport->Addresses(), Clock::now());
    if (ec) {
      if (conn->to_resume_url && session_) session_->resume_url_failed = true;
      Reason why{Reason::Kind::kCannotConnect, 0, false, conn->transport->ConnectFailure(ec)};
      if (auto verdict = open_verdict_.CannotConnect(connects_, why.Text())) ctx_.host.Opened(id_, std::move(*verdict));
      return Disconnect(why);
    }
    conn->open = true;
    conn->hello_timer.expires_after(timing_.hello_timeout);
    conn->hello_timer.async_wait([self = shared_from_this(), conn](ErrorCode e) {
      if (!e && self->Current(conn)) self->Disconnect(Reason{Reason::Kind::kNoHello});
    });
    ReadNext(conn);
  }

  // ---- reading ------------------------------------------------------------------------------------

  void ReadNext(const LinkPtr& conn) {
    conn->transport->Read(conn->buffer, [self = shared_from_this(), conn](ErrorCode ec, std::size_t) {
      self->OnRead(conn, ec);
    });
  }

  void OnRead(const LinkPtr& conn, ErrorCode ec) {
    if (!Current(conn)) return;
    if (ec) return OnPeerGone(conn, ec);
    auto data = conn->buffer.cdata();
    auto fed = conn->inflater.Feed({static_cast<const std::uint8_t*>(data.data()), data.size()});
    conn->buffer.consume(conn->buffer.size());
    if (!fed) {
      const auto kind = conn->inflater.gave_up() ? Reason::Kind::kGaveUpPayload : Reason::Kind::kBadStream;
      return Disconnect(Reason{kind, 0, false, fed.error().message()});
    }
    Inflater& in = conn->inflater;
    if (*fed == Inflater::Fed::kPayload) {
      std::string error;
      if (decoder_.Decode(in.data(), in.size(), in.capacity(), frame_, error)) {
        Handle(conn);
      } else {
        if (decoder_.FailedForMemory())
          Log("dropped a message of " + std::to_string(in.size()) + " bytes: not enough memory to read it");
        else
          Log("dropped a malformed message of " + std::to_string(in.size()) + " bytes: " + error);
      }
    } else if (*fed == Inflater::Fed::kSkipped) {
      Log("skipped a payload of " + std::to_string(in.skipped()) + " bytes inflated, more than the " +
          std::to_string(Inflater::kMaxOutput >> 20) + " MiB one may have");
    }
    if (*fed != Inflater::Fed::kPart) GiveBack(conn);
    if (Current(conn)) ReadNext(conn);
  }

  // After an outsized payload, what it grew goes back (see Inflater::kKeep), and on to the system.
  void GiveBack(const LinkPtr& conn) {
    bool gave = conn->inflater.GiveBack();
    gave = decoder_.GiveBack(frame_) || gave;
    if (conn->buffer.capacity() > Inflater::kKeep) {
      conn->buffer.shrink_to_fit();
      gave = true;
    }
    if (gave) ReturnFreedPages();
  }

  void OnPeerGone(const LinkPtr& conn, ErrorCode ec) {
    conn->open = false;
    if (ec == boost::beast::websocket::error::message_too_big)
      return Disconnect(Reason{Reason::Kind::kGaveUpPayload, 0, false,
                               "gave up a message of over " + std::to_string(ctx_.options.max_message >> 20) + " MiB"});
    int code = conn->transport->PeerCloseCode();
    if (code == 0) return Disconnect(Reason{Reason::Kind::kLost, 0, false, ec.message()});
    Disconnect(Reason{Reason::Kind::kClosedByGateway, code});
  }

  void Handle(const LinkPtr& conn) {
    switch (frame_.op) {
      case Opcode::kDispatch: return OnDispatch(conn);
      case Opcode::kHeartbeat: return SendHeartbeat(conn);  // the gateway asks for one now
      case Opcode::kReconnect: return Disconnect(Reason{Reason::Kind::kReconnectAsked});
      case Opcode::kInvalidSession: return OnInvalidSession();
      case Opcode::kHello: return OnHello(conn);
      case Opcode::kHeartbeatAck: return conn->heartbeat.Acked();
      default: return;  // ours to send (identify, resume), or unknown
    }
  }

  // ---- the session --------------------------------------------------------------------------------

  void OnHello(const LinkPtr& conn) {
    auto* connecting = std::get_if<state::Connecting>(&state_);
    if (!connecting) return;
    const int failures = connecting->failures;
    conn->hello_timer.cancel();
    // A hostile or broken interval would beat past the send limit, or never.
    const milliseconds interval = HeartbeatInterval(frame_.heartbeat_interval, timing_);
    ScheduleHeartbeat(conn, conn->heartbeat.Start(interval, Clock::now(), Jitter()));
    if (session_) {
      if (!Enter(state::Resuming{failures})) return;
      nlohmann::json d = {{"token", ctx_.options.token}, {"session_id", session_->id}};
      if (session_->seq >= 0) d["seq"] = session_->seq;
      else d["seq"] = nullptr;
      Queue(conn, Payload(Opcode::kResume, std::move(d)), false);
      return AwaitAnswer(conn);
    }
    if (!Enter(state::Identifying{failures, false})) return;
    milliseconds wait = ctx_.host.ReserveIdentify(id_);
    if (wait.count() <= 0) return SendIdentify(conn);
    conn->identify_timer.expires_after(wait);
    conn->identify_timer.async_wait([self = shared_from_this(), conn](ErrorCode e) {
      if (!e && self->Current(conn) && std::holds_alternative<state::Identifying>(self->state_))
        self->SendIdentify(conn);
    });
  }

  void SendIdentify(const LinkPtr& conn) {
    nlohmann::json d = {
        {"token", ctx_.options.token},
        {"intents", ctx_.options.intents},
        {"properties", {{"os", "linux"}, {"browser", "friendcode-bot"}, {"device", "friendcode-bot"}}},
    };
    if (count_ > 1) d["shard"] = {id_, count_};
    Queue(conn, Payload(Opcode::kIdentify, std::move(d)), false);
    start_held_ = false;  // spent: Discord counts the identify, answered or not
    std::get<state::Identifying>(state_).sent = true;
    AwaitAnswer(conn);
  }

  // A gateway that takes an identify or resume and then sends nothing is given up on like one that
  // never said Hello; any dispatch, a replayed one too, is an answer.
  void AwaitAnswer(const LinkPtr& conn) {
    conn->answer_timer.expires_after(timing_.hello_timeout);
    conn->answer_timer.async_wait([self = shared_from_this(), conn](ErrorCode e) {
      if (!e && self->Current(conn)) self->Disconnect(Reason{Reason::Kind::kNoAnswer});
    });
  }

  void OnInvalidSession() {
    // Resumable only when there is a session to resume.
    const Reason why{Reason::Kind::kInvalidSession, 0, frame_.resumable && session_.has_value()};
    if (ThenAfter(why, session_.has_value()) == Then::kResume) return Disconnect(why);
    // A new session waits a moment first, as Discord asks.
    std::uniform_int_distribution<milliseconds::rep> wait(
        timing_.invalid_session_min.count(), std::max(timing_.invalid_session_min, timing_.invalid_session_max).count());
    Disconnect(why, milliseconds(wait(rng_)));
  }

  void OnDispatch(const LinkPtr& conn) {
    conn->answer_timer.cancel();
    const auto* identifying = std::get_if<state::Identifying>(&state_);
    const bool after_identify = identifying && identifying->sent;
    if (frame_.seq && session_) session_->seq = *frame_.seq;
    const auto now = Clock::now();
    switch (frame_.event) {
      case Event::kReady: {
        if (!Enter(state::Active{now})) break;
        Ready ready = frame_.ready;
        ready.shard_id = id_;
        ready.shard_count = count_;
        session_ = Session{ready.session_id, frame_.resume_gateway_url, frame_.seq.value_or(-1)};
        ctx_.host.SessionChanged(id_, true, {});
        ctx_.sink.OnEvent(std::move(ready));
        break;
      }
      case Event::kResumed:
        if (!Enter(state::Active{now})) break;
        ctx_.host.SessionChanged(id_, true, {});
        if (session_) session_->resume_url_failed = false;  // a failed resume URL gets another chance
        Log("resumed");
        break;
      case Event::kGuildCreate:
        if (!frame_.unavailable && !frame_.guild_id.empty())
          ctx_.sink.OnEvent(GuildCreate{frame_.guild_id, frame_.voice_states});
        break;
      case Event::kGuildDelete:
        if (!frame_.guild_id.empty()) ctx_.sink.OnEvent(GuildDelete{frame_.guild_id, frame_.unavailable});
        break;
      case Event::kVoiceStateUpdate:
        if (!frame_.guild_id.empty() && !frame_.user_id.empty())
          ctx_.sink.OnEvent(VoiceStateUpdate{frame_.guild_id, frame_.user_id, frame_.channel_id});
        break;
      case Event::kInteractionCreate:
        frame_.interaction.interaction.received = now;
        ctx_.sink.OnEvent(std::move(frame_.interaction));
        break;
      case Event::kOther:
        break;
    }
    if (auto verdict = open_verdict_.Dispatched(after_identify, frame_.event == Event::kReady))
      ctx_.host.Opened(id_, std::move(*verdict));
  }

  // ---- heartbeats and writes ----------------------------------------------------------------------

  void ScheduleHeartbeat(const LinkPtr& conn, Clock::time_point at) {
    conn->heartbeat_timer.expires_at(at);
    conn->heartbeat_timer.async_wait([self = shared_from_this(), conn](ErrorCode e) {
      if (e || !self->Current(conn)) return;
      if (conn->heartbeat.Due(Clock::now()) == HeartbeatClock::Beat::kZombie)
        return self->Disconnect(Reason{Reason::Kind::kNoHeartbeatAck});
      self->SendHeartbeat(conn);
      self->ScheduleHeartbeat(conn, conn->heartbeat.next());
    });
  }

  void SendHeartbeat(const LinkPtr& conn) {
    if (conn->heartbeat_queued) return;
    std::int64_t seq = session_ ? session_->seq : -1;
    std::string text = seq < 0 ? std::string(R"({"op":1,"d":null})") : R"({"op":1,"d":)" + std::to_string(seq) + "}";
    Queue(conn, std::move(text), true);
  }

  void Queue(const LinkPtr& conn, std::string text, bool heartbeat) {
    if (conn->closing) return;
    if (heartbeat) conn->heartbeat_queued = true;
    conn->out.emplace_back(std::move(text), heartbeat);
    Pump(conn);
  }

  void Pump(const LinkPtr& conn) {
    if (conn->write_in_flight || conn->closing || conn->out.empty() || conn != conn_) return;
    if (auto until = conn->sends.TrySend(Clock::now())) {
      conn->send_timer.expires_at(*until);
      conn->send_timer.async_wait([self = shared_from_this(), conn](ErrorCode e) {
        if (!e) self->Pump(conn);
      });
      return;
    }
    auto [text, heartbeat] = std::move(conn->out.front());
    conn->out.pop_front();
    if (heartbeat) conn->heartbeat_queued = false;
    conn->writing = std::move(text);
    conn->write_in_flight = true;
    conn->transport->Write(conn->writing, [self = shared_from_this(), conn](ErrorCode ec) { self->OnWrite(conn, ec); });
  }

  void OnWrite(const LinkPtr& conn, ErrorCode ec) {
    conn->write_in_flight = false;
    if (int code = std::exchange(conn->close_after_write, 0)) return CloseTransport(conn, code);
    if (!ec) Pump(conn);
  }

  // ---- teardown: the one way a connection ends ----------------------------------------------------

  // Leaves the current connection and picks the next state from the reason: reconnect (keeping or
  // dropping the session), stop for good, or hand over to a re-shard. `stopped` runs once the socket
  // is gone.
  void Disconnect(const Reason& why, milliseconds min_delay = milliseconds(0), std::function<void()> stopped = {}) {
    const Then then = ThenAfter(why, session_.has_value());
    if (then != Then::kStop && Ended()) return;
    const int failures = FailuresSoFar();
    const bool had_session = session_.has_value();
    const std::string text = why.Text();
    Retire(then == Then::kStop ? 1000 : kResumableCloseCode, std::move(stopped));
    if (then != Then::kStop) ctx_.host.SessionChanged(id_, false, text);
    switch (then) {
      case Then::kStop:
        reconnect_timer_.cancel();
        if (!std::holds_alternative<state::Stopped>(state_)) Enter(state::Stopped{});
        return;
      case Then::kFatal: {
        // Only a close code is fatal.
        ApiError error = ApiError::Other("Discord gateway closed the connection with " + CloseCodeText(why.code) +
                                   "; reconnecting cannot help");
        if (!Enter(state::FatallyClosed{error})) return;
        return ctx_.host.Fatal(id_, error);
      }
      case Then::kReshard:
        Log(text);
        if (!Enter(state::Stopped{})) return;
        return ctx_.host.ShardingRequired(id_);
      case Then::kNewSession:
        session_.reset();
        Log(text + (had_session ? "; identifying anew" : "; reconnecting"));
        break;
      case Then::kResume:
        Log(text + (had_session ? "; resuming" : "; reconnecting"));
        break;
    }
    if (auto verdict = open_verdict_.Ended(connects_, text)) ctx_.host.Opened(id_, std::move(*verdict));
    ConnectAfter(std::max(ReconnectDelay(failures, timing_, Jitter()), min_delay), failures + 1);
  }

  // Detaches the current connection: a closing handshake with `code` when it is open, else the socket
  // is dropped. Whatever the peer does, the socket is gone after the close time-out.
  void Retire(int code, std::function<void()> closed) {
    auto conn = std::exchange(conn_, nullptr);
    if (!conn) {
      if (closed) closed();
      return;
    }
    conn->CancelTimers();
    if (!conn->open || conn->closing) {
      conn->transport->Abort();
      if (closed) closed();
      return;
    }
    conn->closing = true;
    conn->on_closed = std::move(closed);
    if (conn->write_in_flight) conn->close_after_write = code;
    else CloseTransport(conn, code);
    conn->close_timer.expires_after(timing_.close_timeout);
    conn->close_timer.async_wait([conn](ErrorCode) {
      conn->transport->Abort();
      if (auto f = std::exchange(conn->on_closed, nullptr)) f();
    });
  }

  static void CloseTransport(const LinkPtr& conn, int code) {
    conn->transport->Close(code, [conn](ErrorCode) {
      conn->close_timer.cancel();
      if (auto f = std::exchange(conn->on_closed, nullptr)) f();
    });
  }

  ShardContext ctx_;
  const GatewayTiming& timing_;
  const int id_;
  const int count_;
  Strand strand_;
  net::steady_timer reconnect_timer_;  // the shard's own: it runs between connections
  std::mt19937_64 rng_;
  Decoder decoder_;
  Frame frame_;

  ShardState state_ = state::Disconnected{};
  std::optional<Session> session_;
  bool start_held_ = false;        // a session start taken and not yet spent on an identify
  LinkPtr conn_;
  KeptAddresses addresses_;
  int connects_ = 0;  // every attempt, for Open's verdict
  OpenVerdict open_verdict_;
};

}  // namespace

std::shared_ptr<Shard> MakeShard(const ShardContext& context, int shard_id, int shard_count) {
  return std::make_shared<ShardImpl>(context, shard_id, shard_count);
}

}  // namespace fcb::discord::gateway
