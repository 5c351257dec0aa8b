#include "discord/gateway/shard.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "discord/gateway/events.hpp"
#include "discord/gateway/inflate.hpp"
#include "log/log.hpp"

namespace fcb::discord::gateway {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Closing with 1000 or 1001 would end the session; any other code keeps it resumable.
constexpr int kReconnectCloseCode = 4900;
// Discord allows 120 gateway sends per connection per 60 s.
constexpr std::size_t kSendLimit = 120;
constexpr auto kSendWindow = std::chrono::seconds(60);
// Before the first READY, this many failed attempts end Open with an error.
constexpr int kOpenAttempts = 5;

std::string CloseCodeText(int code) {
  const char* name = nullptr;
  switch (code) {
    case 1000: name = "normal closure"; break;
    case 1001: name = "going away"; break;
    case 4000: name = "unknown error"; break;
    case 4001: name = "unknown opcode"; break;
    case 4002: name = "decode error"; break;
    case 4003: name = "not authenticated"; break;
    case 4004: name = "authentication failed: the bot token is not valid"; break;
    case 4005: name = "already authenticated"; break;
    case 4007: name = "invalid seq"; break;
    case 4008: name = "rate limited"; break;
    case 4009: name = "session timed out"; break;
    case 4010: name = "invalid shard"; break;
    case 4011: name = "sharding required"; break;
    case 4012: name = "invalid API version"; break;
    case 4013: name = "invalid intents"; break;
    case 4014: name = "disallowed intents: a privileged intent is not enabled for this bot"; break;
    default: break;
  }
  std::string text = std::to_string(code);
  if (name) text += std::string(" (") + name + ")";
  return text;
}

bool Unmendable(int code) { return code == 4004 || code == 4010 || code == 4012 || code == 4013 || code == 4014; }
// A received 1001 is Discord's edge going away (a restart): the session lives on and is resumed.
bool NeedsNewSession(int code) { return code == 4007 || code == 4009 || code == 1000; }

// One WebSocket connection and what belongs to it alone.
struct Conn {
  explicit Conn(std::shared_ptr<Transport> t) : transport(std::move(t)) {}
  std::shared_ptr<Transport> transport;
  Inflater inflater;
  boost::beast::flat_buffer buffer;
  std::deque<std::pair<std::string, bool>> out;  // text, is a heartbeat
  std::string writing;
  std::deque<Clock::time_point> sent;
  bool write_in_flight = false;
  bool heartbeat_queued = false;
  bool connected = false;
  bool closing = false;
  int close_after_write = 0;
  std::function<void()> on_closed;
  bool to_resume_url = false;
};

class ShardImpl final : public Shard, public std::enable_shared_from_this<ShardImpl> {
 public:
  ShardImpl(const ShardContext& c, int id, int count)
      : ctx_(c),
        timing_(c.options.timing),
        id_(id),
        count_(count),
        strand_(net::make_strand(c.io)),
        heartbeat_timer_(strand_),
        hello_timer_(strand_),
        identify_timer_(strand_),
        reconnect_timer_(strand_),
        send_timer_(strand_),
        rng_(std::random_device{}()) {}

  void Start(milliseconds delay) override {
    net::post(strand_, [self = shared_from_this(), delay] {
      if (delay.count() <= 0) return self->Connect();
      self->state_ = State::kReconnectWait;
      self->reconnect_timer_.expires_after(delay);
      self->reconnect_timer_.async_wait([self](ErrorCode e) {
        if (!e && self->state_ == State::kReconnectWait) self->Connect();
      });
    });
  }

  void Stop(std::function<void()> done) override {
    net::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable { self->DoStop(std::move(done)); });
  }

 private:
  enum class State { kIdle, kConnecting, kHello, kIdentifyWait, kAwaitReady, kAwaitResumed, kRunning, kReconnectWait, kStopped };

  void Log(const std::string& message) { fcb::log::Print("gateway shard " + std::to_string(id_) + ": " + message); }

  void Connect() {
    if (state_ == State::kStopped) return;
    bool to_resume = !session_id_.empty() && !resume_url_.empty() && !resume_url_failed_;
    std::string url = to_resume ? resume_url_ : ctx_.host.GatewayUrl();
    auto address = ParseGatewayUrl(url);
    if (!address) {
      if (to_resume) {
        Log(address.error().message + "; resuming on the gateway address instead");
        resume_url_failed_ = true;
        return Connect();
      }
      state_ = State::kStopped;
      return ctx_.host.Fatal(id_, address.error());
    }
    ++attempts_;
    auto conn = std::make_shared<Conn>(
        MakeTransport(strand_, ctx_.tls, ctx_.options.max_message));
    conn->to_resume_url = to_resume;
    conn_ = conn;
    state_ = State::kConnecting;
    conn->transport->Connect(*address, milliseconds(timing_.hello_timeout_ms),
                             [self = shared_from_this(), conn](ErrorCode ec) { self->OnConnect(conn, ec); });
  }

  void OnConnect(const std::shared_ptr<Conn>& conn, ErrorCode ec) {
    if (conn != conn_ || state_ == State::kStopped) return;
    if (ec) {
      if (conn->to_resume_url) resume_url_failed_ = true;
      last_failure_ = "cannot connect to the gateway: " + ec.message();
      Log(last_failure_);
      conn_.reset();
      if (!opened_reported_ && attempts_ == 1) {
        opened_reported_ = true;
        ctx_.host.Opened(id_, std::unexpected(Error{last_failure_}));
      }
      return ScheduleReconnect(milliseconds(0));
    }
    conn->connected = true;
    state_ = State::kHello;
    hello_timer_.expires_after(milliseconds(timing_.hello_timeout_ms));
    hello_timer_.async_wait([self = shared_from_this(), conn](ErrorCode e) {
      if (e || conn != self->conn_ || self->state_ != State::kHello) return;
      self->last_failure_ = "no Hello from the gateway";
      self->Log(self->last_failure_ + "; reconnecting");
      self->Reconnect(true, milliseconds(0));
    });
    ReadNext(conn);
  }

  void ReadNext(const std::shared_ptr<Conn>& conn) {
    conn->transport->Read(conn->buffer, [self = shared_from_this(), conn](ErrorCode ec, std::size_t) {
      self->OnRead(conn, ec);
    });
  }

  void OnRead(const std::shared_ptr<Conn>& conn, ErrorCode ec) {
    if (conn != conn_ || state_ == State::kStopped) return;
    if (ec) return OnDisconnect(conn, ec);
    auto data = conn->buffer.cdata();
    auto fed = conn->inflater.Feed({static_cast<const std::uint8_t*>(data.data()), data.size()});
    conn->buffer.consume(conn->buffer.size());
    if (!fed) {
      last_failure_ = fed.error().message;
      Log(last_failure_ + "; reconnecting");
      return Reconnect(true, milliseconds(0));
    }
    if (*fed) {
      std::string error;
      Inflater& in = conn->inflater;
      if (decoder_.Decode(in.data(), in.size(), in.capacity(), frame_, error)) {
        Handle(conn);
      } else {
        Log("dropped a malformed message of " + std::to_string(in.size()) + " bytes: " + error);
      }
    }
    if (conn == conn_ && state_ != State::kStopped) ReadNext(conn);
  }

  void Handle(const std::shared_ptr<Conn>& conn) {
    switch (frame_.op) {
      case 0: return OnDispatch();
      case 1: return SendHeartbeat(conn);
      case 7:
        Log("the gateway asked for a reconnect");
        return Reconnect(true, milliseconds(0));
      case 9: return OnInvalidSession();
      case 10: return OnHello(conn);
      case 11: heartbeat_acked_ = true; return;
      default: return;
    }
  }

  void OnHello(const std::shared_ptr<Conn>& conn) {
    if (state_ != State::kHello) return;
    hello_timer_.cancel();
    interval_ = milliseconds(frame_.heartbeat_interval > 0 ? frame_.heartbeat_interval : 41250);
    heartbeat_acked_ = true;
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    ScheduleHeartbeat(conn, milliseconds(static_cast<std::int64_t>(interval_.count() * jitter(rng_))));
    if (!session_id_.empty()) return SendResume(conn);
    state_ = State::kIdentifyWait;
    milliseconds wait = ctx_.host.ReserveIdentify(id_);
    if (wait.count() <= 0) return SendIdentify(conn);
    identify_timer_.expires_after(wait);
    identify_timer_.async_wait([self = shared_from_this(), conn](ErrorCode e) {
      if (e || conn != self->conn_ || self->state_ != State::kIdentifyWait) return;
      self->SendIdentify(conn);
    });
  }

  void ScheduleHeartbeat(const std::shared_ptr<Conn>& conn, milliseconds delay) {
    heartbeat_timer_.expires_after(delay);
    heartbeat_timer_.async_wait([self = shared_from_this(), conn](ErrorCode e) {
      if (e || conn != self->conn_) return;
      if (!self->heartbeat_acked_) {
        self->last_failure_ = "no heartbeat ACK";
        self->Log("no heartbeat ACK since the last heartbeat; reconnecting");
        return self->Reconnect(true, milliseconds(0));
      }
      self->heartbeat_acked_ = false;
      self->SendHeartbeat(conn);
      self->ScheduleHeartbeat(conn, self->interval_);
    });
  }

  void SendHeartbeat(const std::shared_ptr<Conn>& conn) {
    if (conn->heartbeat_queued) return;
    std::string text = seq_ < 0 ? std::string(R"({"op":1,"d":null})") : R"({"op":1,"d":)" + std::to_string(seq_) + "}";
    Queue(conn, std::move(text), true);
  }

  void SendIdentify(const std::shared_ptr<Conn>& conn) {
    nlohmann::json d = {
        {"token", ctx_.options.token},
        {"intents", ctx_.options.intents},
        {"properties", {{"os", "linux"}, {"browser", "friendcode-bot"}, {"device", "friendcode-bot"}}},
    };
    if (count_ > 1) d["shard"] = {id_, count_};
    Queue(conn, nlohmann::json{{"op", 2}, {"d", std::move(d)}}.dump(), false);
    state_ = State::kAwaitReady;
    AwaitSession(conn);
  }

  // A gateway that takes an identify or resume and then sends nothing is given up on like one that
  // never said Hello; replayed dispatches count as an answer.
  void AwaitSession(const std::shared_ptr<Conn>& conn) {
    dispatches_ = 0;
    hello_timer_.expires_after(milliseconds(timing_.hello_timeout_ms));
    hello_timer_.async_wait([self = shared_from_this(), conn](ErrorCode e) {
      if (e || conn != self->conn_ || self->dispatches_ > 0) return;
      if (self->state_ != State::kAwaitReady && self->state_ != State::kAwaitResumed) return;
      self->last_failure_ = "no answer to identify or resume";
      self->Log(self->last_failure_ + "; reconnecting");
      self->Reconnect(true, milliseconds(0));
    });
  }

  void SendResume(const std::shared_ptr<Conn>& conn) {
    nlohmann::json d = {{"token", ctx_.options.token}, {"session_id", session_id_}};
    if (seq_ >= 0) d["seq"] = seq_;
    else d["seq"] = nullptr;
    Queue(conn, nlohmann::json{{"op", 6}, {"d", std::move(d)}}.dump(), false);
    state_ = State::kAwaitResumed;
    AwaitSession(conn);
  }

  void OnInvalidSession() {
    if (frame_.resumable && !session_id_.empty()) {
      Log("session invalidated, resumable; resuming");
      return Reconnect(true, milliseconds(0));
    }
    Log("session invalidated; identifying anew");
    std::uniform_int_distribution<int> wait(timing_.invalid_session_min_ms,
                                            std::max(timing_.invalid_session_min_ms, timing_.invalid_session_max_ms));
    last_failure_ = "session invalidated";
    Reconnect(false, milliseconds(wait(rng_)));
  }

  void OnDispatch() {
    ++dispatches_;
    if (frame_.seq) seq_ = *frame_.seq;
    bool first = !opened_reported_ && state_ == State::kAwaitReady;
    switch (frame_.event) {
      case Event::kReady: {
        Ready& ready = frame_.ready;
        ready.shard_id = id_;
        ready.shard_count = count_;
        session_id_ = ready.session_id;
        resume_url_ = frame_.resume_gateway_url;
        resume_url_failed_ = false;
        ctx_.cache.NewSession(ready);
        state_ = State::kRunning;
        established_ = Clock::now();
        ctx_.sink.OnReady(ready);
        break;
      }
      case Event::kResumed:
        state_ = State::kRunning;
        established_ = Clock::now();
        resume_url_failed_ = false;  // a failed resume URL gets another chance next time
        Log("resumed");
        break;
      case Event::kGuildCreate:
        if (!frame_.unavailable && !frame_.guild_id.empty()) ctx_.cache.GuildCreate(frame_.guild_id, frame_.voice_states);
        break;
      case Event::kGuildDelete:
        if (!frame_.guild_id.empty()) ctx_.cache.GuildDelete(frame_.guild_id, frame_.unavailable);
        break;
      case Event::kVoiceStateUpdate:
        if (!frame_.guild_id.empty() && !frame_.user_id.empty())
          ctx_.cache.VoiceStateUpdate(frame_.guild_id, frame_.user_id, frame_.channel_id);
        break;
      case Event::kInteractionCreate:
        frame_.interaction.interaction.received = Clock::now();
        ctx_.sink.OnInteraction(std::move(frame_.interaction));
        break;
      case Event::kOther:
        break;
    }
    if (first) {
      opened_reported_ = true;
      if (frame_.event == Event::kReady) ctx_.host.Opened(id_, {});
      else ctx_.host.Opened(id_, std::unexpected(Error{"the first gateway event after identify was not READY"}));
    }
  }

  void OnDisconnect(const std::shared_ptr<Conn>& conn, ErrorCode ec) {
    int code = conn->transport->PeerCloseCode();
    conn->connected = false;
    std::string why = code ? "the gateway closed the connection with " + CloseCodeText(code)
                           : "the gateway connection was lost: " + ec.message();
    last_failure_ = why;
    if (Unmendable(code)) {
      Retire(0);
      state_ = State::kStopped;
      return ctx_.host.Fatal(id_, Error{"Discord " + why.substr(4) + "; reconnecting cannot help"});
    }
    if (code == 4011) {
      Log(why);
      Retire(0);
      state_ = State::kIdle;
      return ctx_.host.ShardingRequired(id_);
    }
    bool keep = !NeedsNewSession(code);
    Log(why + (keep && !session_id_.empty() ? "; resuming" : "; reconnecting"));
    Reconnect(keep, milliseconds(0));
  }

  // Leaves the current connection (closing it with a code that keeps the session) and connects anew.
  void Reconnect(bool keep_session, milliseconds min_delay) {
    Retire(kReconnectCloseCode);
    if (!keep_session) {
      session_id_.clear();
      resume_url_.clear();
      seq_ = -1;
    }
    ScheduleReconnect(min_delay);
  }

  void CancelTimers() {
    heartbeat_timer_.cancel();
    hello_timer_.cancel();
    identify_timer_.cancel();
    send_timer_.cancel();
  }

  // Detaches the current connection; with a code, closes it with that code, else drops it.
  void Retire(int code, std::function<void()> closed = {}) {
    CancelTimers();
    auto conn = std::exchange(conn_, nullptr);
    if (!conn) {
      if (closed) closed();
      return;
    }
    if (conn->connected && code != 0 && !conn->closing) {
      conn->closing = true;
      conn->on_closed = closed;
      if (conn->write_in_flight) {
        conn->close_after_write = code;
      } else {
        conn->transport->Close(code, [conn](ErrorCode) {
          if (auto f = std::exchange(conn->on_closed, nullptr)) f();
        });
      }
      // Whatever the peer does, the socket is gone after the close timeout.
      auto timer = std::make_shared<net::steady_timer>(strand_, milliseconds(timing_.close_timeout_ms));
      timer->async_wait([conn, timer](ErrorCode) {
        conn->transport->Abort();
        if (auto f = std::exchange(conn->on_closed, nullptr)) f();
      });
    } else {
      conn->transport->Abort();
      if (closed) closed();
    }
  }

  void ScheduleReconnect(milliseconds min_delay) {
    if (state_ == State::kStopped) return;
    auto now = Clock::now();
    // A session that came up was no failed attempt: after a stable one the client reconnects at once,
    // after a short one it waits the first step only, so that a gateway closing every session at once
    // is not hammered. Only attempts that never got a session make the wait grow.
    if (established_) failures_ = now - *established_ >= milliseconds(timing_.stable_after_ms) ? 0 : 1;
    established_.reset();
    milliseconds delay(0);
    if (failures_ > 0) {
      double step = timing_.backoff_base_ms * std::pow(2.0, std::min(failures_ - 1, 30));
      step = std::min(step, static_cast<double>(timing_.backoff_cap_ms));
      std::uniform_real_distribution<double> jitter(0.5, 1.0);
      delay = milliseconds(static_cast<std::int64_t>(step * jitter(rng_)));
    }
    ++failures_;
    delay = std::max(delay, min_delay);
    if (!opened_reported_ && attempts_ >= kOpenAttempts) {
      opened_reported_ = true;
      ctx_.host.Opened(id_, std::unexpected(Error{"the gateway kept failing before READY: " + last_failure_}));
    }
    state_ = State::kReconnectWait;
    reconnect_timer_.expires_after(delay);
    reconnect_timer_.async_wait([self = shared_from_this()](ErrorCode e) {
      if (e || self->state_ != State::kReconnectWait) return;
      self->Connect();
    });
  }

  void Queue(const std::shared_ptr<Conn>& conn, std::string text, bool heartbeat) {
    if (conn->closing) return;
    if (heartbeat) conn->heartbeat_queued = true;
    conn->out.emplace_back(std::move(text), heartbeat);
    Pump(conn);
  }

  void Pump(const std::shared_ptr<Conn>& conn) {
    if (conn->write_in_flight || conn->closing || conn->out.empty() || conn != conn_) return;
    auto now = Clock::now();
    while (!conn->sent.empty() && now - conn->sent.front() >= kSendWindow) conn->sent.pop_front();
    if (conn->sent.size() >= kSendLimit) {
      send_timer_.expires_at(conn->sent.front() + kSendWindow);
      send_timer_.async_wait([self = shared_from_this(), conn](ErrorCode e) {
        if (!e) self->Pump(conn);
      });
      return;
    }
    conn->sent.push_back(now);
    auto [text, heartbeat] = std::move(conn->out.front());
    conn->out.pop_front();
    if (heartbeat) conn->heartbeat_queued = false;
    conn->writing = std::move(text);
    conn->write_in_flight = true;
    conn->transport->Write(conn->writing, [self = shared_from_this(), conn](ErrorCode ec) { self->OnWrite(conn, ec); });
  }

  void OnWrite(const std::shared_ptr<Conn>& conn, ErrorCode ec) {
    conn->write_in_flight = false;
    if (int code = std::exchange(conn->close_after_write, 0)) {
      conn->transport->Close(code, [conn](ErrorCode) {
        if (auto f = std::exchange(conn->on_closed, nullptr)) f();
      });
      return;
    }
    if (!ec) Pump(conn);
  }

  void DoStop(std::function<void()> done) {
    bool was_stopped = state_ == State::kStopped;
    state_ = State::kStopped;
    reconnect_timer_.cancel();
    if (was_stopped && !conn_) return done();
    Retire(1000, std::move(done));
  }

  ShardContext ctx_;
  const GatewayTiming& timing_;
  const int id_;
  const int count_;
  Strand strand_;
  net::steady_timer heartbeat_timer_, hello_timer_, identify_timer_, reconnect_timer_, send_timer_;
  std::mt19937_64 rng_;
  Decoder decoder_;
  Frame frame_;

  State state_ = State::kIdle;
  std::shared_ptr<Conn> conn_;
  std::string session_id_, resume_url_;
  bool resume_url_failed_ = false;
  std::int64_t seq_ = -1;
  milliseconds interval_{41250};
  bool heartbeat_acked_ = true;
  int failures_ = 0;
  int attempts_ = 0;
  std::uint64_t dispatches_ = 0;  // since the last identify or resume
  std::optional<Clock::time_point> established_;
  bool opened_reported_ = false;
  std::string last_failure_;
};

}  // namespace

std::shared_ptr<Shard> MakeShard(const ShardContext& context, int shard_id, int shard_count) {
  return std::make_shared<ShardImpl>(context, shard_id, shard_count);
}

}  // namespace fcb::discord::gateway
