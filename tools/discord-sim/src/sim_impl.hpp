#pragma once
// The simulator's state and the calls between its protocol logic (model, gateway, REST; no
// sockets) and its network layer (net_*). Private to the library; one lock, `mu`, guards it all.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sim/simulator.hpp"
#include "util.hpp"

namespace sim::detail {

// One gateway WebSocket connection. Every method only queues work on the connection's strand, so it
// may be called with the simulator's lock held; frames go out in the order they were queued.
struct Link {
  // How a payload meets the connection's transport compression.
  enum class Coding {
    kCompress,  // through the connection's compressor, when it has one
    kAsIs,      // the bytes as they are (SendRaw's)
    kSplice,    // compressed elsewhere in the connection's format (SendInflateBomb's): spliced into its stream
  };
  virtual ~Link() = default;
  virtual void Send(std::shared_ptr<const std::string> payload, bool dispatch, bool binary = false,
                    Coding coding = Coding::kCompress) = 0;
  virtual void Close(int code, std::string reason) = 0;
  virtual void Abort() = 0;
};

struct RestAnswer {
  int status = 200;
  Headers headers;
  std::string body;
  Ms delay{0};
};

class NetServer {
 public:
  virtual ~NetServer() = default;
  virtual std::uint16_t port() const = 0;
};

std::unique_ptr<NetServer> StartSimulatorNet(Simulator::Impl& impl, const Options& options);

}  // namespace sim::detail

namespace sim {

struct Simulator::Impl {
  struct GuildState {
    GuildInfo info;
    std::uint64_t num = 0;
    bool unavailable = false;
    mutable std::shared_ptr<const std::string> create_cache;
  };
  struct Session {
    std::string id;
    int shard_id = 0, shard_count = 1;
    std::uint64_t intents = 0;
    std::uint64_t conn = 0;
    bool valid = true;
    std::int64_t seq = 0;
    struct Logged {
      std::int64_t seq;
      std::shared_ptr<const std::string> frame;
      // Already compressed in this transport (SendInflateBomb's), spliced into a connection's stream
      // of the same; empty for a plain payload.
      std::string spliced{};
      std::shared_ptr<const std::string> zstd_frame{};  // the same as a whole zstd frame
    };
    std::deque<Logged> log;
    Clock::time_point detached{};  // when it last lost its connection
  };
  struct Conn {
    ConnectionInfo info;
    std::shared_ptr<detail::Link> link;
    std::string compression;  // the URL's compress=, "" for none
    bool identified = false;  // identified or resumed
    bool closing = false;
    Clock::time_point last_heartbeat;  // or Hello
    std::int64_t heartbeat_interval_ms = 0;  // as the Hello said; 0 before it
    std::deque<Clock::time_point> recent;  // client frames of the last 60 s
  };
  struct InteractionState {
    std::string id, token, channel_id, guild_id;
    Clock::time_point created;
    bool acknowledged = false;
    bool loading = false;  // deferred (type 5) and not yet edited: a follow-up edits the original
    int unknown_webhook_calls = 0;  // webhook requests still to answer 404 10015 (a fault)
    std::string original_message_id;
    std::string dispatch;  // the INTERACTION_CREATE's d, for a redelivery
  };
  struct Fault {
    enum Kind { kFail, kRateLimit, kDelay, kLoseAnswer } kind;
    RouteMatch match;
    int times;
    int status = 0;
    std::string body;
    RateLimitSpec rl;
    Ms delay{0};
  };
  struct BucketRule {
    RouteMatch match;
    std::string bucket;
    int limit;
    Ms window;
  };
  struct BucketState {
    Clock::time_point window_start;
    int count = 0;
  };

  explicit Impl(Options o);  // gateway.cpp, with the watchdog
  ~Impl();

  // Called by the network layer (gateway.cpp, rest.cpp).
  std::uint64_t OnGatewayOpen(std::shared_ptr<detail::Link> link, std::string target, std::string host);
  void OnGatewayMessage(std::uint64_t conn, std::string text);
  void OnGatewayClosed(std::uint64_t conn, std::optional<int> client_code, bool aborted);
  detail::RestAnswer OnRest(std::uint64_t conn, std::string method, std::string target, Headers headers,
                            std::string body);

  // Everything below runs with mu held.
  void Bump() {
    ++generation;
    cv.notify_all();
    if (opt.max_records) {
      Trim(requests);
      Trim(client_frames);
      Trim(callbacks);
      Trim(messages);
    }
  }
  template <class V>
  void Trim(V& v) {
    if (v.size() > opt.max_records) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2));
  }

  // model.cpp
  std::string NewId();
  std::string RandomToken(std::size_t n);
  const std::string& GuildCreate(const GuildState& g) const;
  void UpsertVoice(GuildState& g, const VoiceStateInfo& vs);
  std::string MemberJson(const std::string& guild_id, const std::string& user_id) const;
  std::string UserJson(const std::string& id, const std::string& username, bool bot) const;
  std::string VoiceStateJson(const std::string& guild_id, const VoiceStateInfo& vs, bool with_guild) const;
  std::string MessageJson(const MessageInfo& m) const;
  std::string DMChannelFor(const std::string& user_id);
  InjectedInteraction InjectInteraction(const InteractionSpec& spec);
  std::string InteractionCreate(const InteractionSpec& spec, const InjectedInteraction& out, const std::string& cmd_id);

  // gateway.cpp
  void Violation(std::string what);
  void SendOp(Conn& c, int op, std::string d);
  void CloseConn(Conn& c, int code, std::string reason = {});
  std::size_t DispatchLocked(std::string_view event, const std::string& d, const std::string* guild_id);
  void DispatchToSession(Session& s, std::string_view event, const std::string& d);
  void SendLogged(Conn& c, const Session::Logged& entry);
  bool SessionOnShard(const Session& s, const std::string* guild_id) const;
  int ShardOf(const std::string& guild_id, int count) const;
  std::vector<Conn*> TargetConns(int shard);
  bool AcksFor(int shard) const;
  std::string WithPort(std::string url) const;  // "{port}" replaced by the listener's port
  std::string GatewayUrl() const;
  std::string ResumeUrl() const;
  int RecommendedShards() const;
  // Drops connections whose heartbeat is late and ends sessions detached past the resume window;
  // returns when to look again.
  Clock::time_point Watch(Clock::time_point now);
  void StartWatchdog();
  void StopWatchdog();

  // gateway_session.cpp
  void HandleIdentify(Conn& c, const std::string& text);
  void HandleResume(Conn& c, const std::string& text);
  void AnswerResume(Conn& c, const std::string& text);
  void RenewSessionStarts(Clock::time_point now);

  // rest.cpp
  // Counts an answer toward the invalid-request limit; starts the ban when it reaches the limit.
  void CountInvalid(const detail::RestAnswer& a, Clock::time_point now);
  void AddRateHeaders(detail::RestAnswer& a, const std::string& route_key, const std::string& major,
                      const BucketRule* rule, bool enforced_429, double retry_after);

  Options opt;
  // When the session start budget renews (opt.session_start_reset_after_ms after the start, then
  // daily), under `mu`.
  Clock::time_point session_starts_renew{};
  std::uint16_t port = 0;
  std::unique_ptr<detail::NetServer> net;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::uint64_t generation = 0;
  std::atomic<std::uint64_t> dispatches_sent{0};
  std::mt19937_64 rng;
  std::uint64_t id_counter = 0;
  std::uint64_t next_conn = 1;

  std::vector<std::string> guild_order;
  std::unordered_map<std::string, GuildState> guilds;
  std::unordered_map<std::string, std::string> channel_guild;  // guild channel -> guild
  std::unordered_map<std::string, std::string> user_names;
  std::unordered_map<std::string, std::string> dm_of_user, user_of_dm;
  std::set<std::string> refused_dm;          // messages to their DM channel: 403, 50007
  std::set<std::string> refused_dm_channel;  // the DM channel itself: 400, 50007

  std::unordered_map<std::string, Session> sessions;
  std::vector<std::string> session_order;
  std::map<std::uint64_t, Conn> conns;
  std::map<int, Clock::time_point> identify_bucket_time;
  bool acks_all = true;
  std::optional<int> close_new;  // CloseNewConnections
  struct HeldResume {  // DelayResumes
    std::uint64_t conn;
    std::string text;
    Clock::time_point due;
  };
  Ms resume_delay{0};
  int resume_delays_left = 0;
  std::vector<HeldResume> held_resumes;
  std::map<int, bool> acks_shard;

  std::unordered_map<std::string, InteractionState> interactions;
  std::unordered_map<std::string, std::string> interaction_by_token;
  std::map<std::string, std::vector<StoredCommand>> commands;  // scope ("" global) -> commands

  std::deque<Clock::time_point> global_sent;  // bot-token requests inside the global window
  std::deque<Clock::time_point> invalid;      // invalid answers inside their window
  Clock::time_point banned_until{};

  std::thread watchdog;
  std::condition_variable watchdog_cv;
  bool stopping = false;

  std::vector<Fault> faults;
  int unknown_webhook_calls = 0;  // UnknownWebhookAfterDeferral: per deferral, for so many deferrals
  int unknown_webhook_deferrals = 0;
  std::vector<BucketRule> bucket_rules;
  std::map<std::string, BucketState> bucket_state;

  std::vector<RestRequest> requests;
  std::vector<ClientFrame> client_frames;
  std::deque<ServerFrame> server_frames;
  std::vector<IdentifyInfo> identifies;
  std::vector<ResumeInfo> resumes;
  std::vector<CallbackInfo> callbacks;
  std::vector<MessageInfo> messages;
  std::vector<std::string> violations;
};

}  // namespace sim
