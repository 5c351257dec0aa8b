// Fault soak: the unchanged bot against the simulator and the sample backend for a while, with faults
// injected at random (from a printed seed) while a steady stream of interactions comes in.
//
// Every interaction must be answered exactly once (one first response; a deferred one followed by the
// edit that carries the answer), with its normal reply or, when a fault touched it, its failure reply; no reply may go to another interaction or user; the process must survive, and
// its threads, descriptors and memory must stay flat.
//
//   FCB_SOAK_SECONDS   how long faults and interactions go on (default 120)
//   FCB_SOAK_SEED      the seed to replay a run (default: a random one, printed)
//   FCB_SOAK_RATE      interactions per second (default 4)
//   FCB_SOAK_LOG       a file to write the bot's standard error to at the end

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/verification_site.hpp"
#include "sim/e2e.hpp"
#include "support/sample.hpp"

namespace {

using namespace std::chrono_literals;
using sim::Clock;
using sim::Ms;

using sample::kGuild;
using sample::kText;
const std::vector<std::string> kVoice = {sample::kGeneral, sample::kMatch, sample::kLounge};
constexpr const char* kLinkBase = FCB_VERIFICATION_BASE_URL;  // the build setting
using sample::kLinkFailedReply;
using sample::kLinkHereReply;
using sample::kLinkSentReply;
using sample::kNoCodesReply;
using sample::kTeamFailedReply;
constexpr const char* kGarbage = "<html><body>\"502\" Bad Gateway</body></html>";

long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

std::string User(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2000000000000001%02d", n);
  return buf;
}

// Users 0..2 in the first voice channel, 3..4 in the second, 5 alone in the third (no record),
// 6..11 in no channel. Users 0..4 and 6..9 have friend codes.
constexpr int kUsers = 12;
std::optional<int> VoiceOf(int u) {
  if (u <= 2) return 0;
  if (u <= 4) return 1;
  if (u == 5) return 2;
  return std::nullopt;
}
bool HasRecord(int u) { return u != 5 && u < 10; }
std::string Code(int u) { return "CODE-" + std::to_string(1000 + u); }

std::string TeamReply(int caller) {
  auto v = VoiceOf(caller);
  std::string out;
  if (v)
    for (int u = 0; u < kUsers; ++u)
      if (VoiceOf(u) == v && HasRecord(u)) out += "<@" + User(u) + ">: " + Code(u) + "\n";
  return out.empty() ? std::string(kNoCodesReply) : out;
}

// ---- the process's health -----------------------------------------------------------------------

struct Health {
  long threads = 0, fds = 0, rss_kb = 0;
};

std::optional<Health> Sample(int pid) {
  Health h;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) h.threads = std::strtol(line.c_str() + 8, nullptr, 10);
    if (line.rfind("VmRSS:", 0) == 0) h.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++h.fds;
  return h;
}

// The process's descriptors by kind; sockets by the port of their peer (from the namespace's tables).
std::map<std::string, int> Descriptors(int pid) {
  std::map<std::string, std::string> peer_of_inode;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      const auto lport = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
      const auto rport = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
      peer_of_inode[inode] = "tcp:" + std::to_string(rport ? rport : lport) + (st == "01" ? "" : "/st" + st);
    }
  }
  for (const char* table : {"udp", "udp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      peer_of_inode[inode] = std::string("udp");
    }
  }
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/unix");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string num, refs, proto, flags, type, st, inode;
      f >> num >> refs >> proto >> flags >> type >> st >> inode;
      peer_of_inode[inode] = "unix";
    }
  }
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) {
      auto p = peer_of_inode.find(target.substr(8, target.size() - 9));
      target = p == peer_of_inode.end() ? "socket(closed tcp)" : p->second;
    } else if (target.find(':') != std::string::npos) {
      target = target.substr(0, target.find(':'));
    }
    ++kinds[target];
  }
  return kinds;
}

std::string Show(const std::map<std::string, int>& kinds) {
  std::string out;
  for (const auto& [k, n] : kinds) out += " " + k + "=" + std::to_string(n);
  return out;
}

long Count(const std::map<std::string, int>& kinds, std::string_view prefix) {
  long n = 0;
  for (const auto& [k, v] : kinds)
    if (k.starts_with(prefix)) n += v;
  return n;
}

std::string Show(const Health& h) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "threads %ld, fds %ld, RSS %.1f MiB", h.threads, h.fds, h.rss_kb / 1024.0);
  return buf;
}

// ---- faults -------------------------------------------------------------------------------------

// What a fault may disturb, so that a failure reply can be told from a fault of the bot.
enum Touches : unsigned {
  kGateway = 1,   // late delivery only
  kBackend = 2,   // failure replies of both commands; garbage answers
  kDmRoute = 4,   // link-steam's failure reply
  kCallback = 8,  // a refused (or repeated after 429) callback
  kMessages = 16, // a refused link message
};

struct Window {
  std::string kind;
  unsigned touches = 0;
  Clock::time_point from, to;
  // How long after its end a fault may still show: a gateway fault until the session is back
  // (back-off and identify spacing included), anything else about one handler's time.
  Ms tail{3000};
};

struct Interaction {
  enum Kind { kTeam, kLinkGuild, kLinkDM } kind;
  int user = 0;
  sim::InjectedInteraction sent;
  Clock::time_point at;
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::E2EOptions options;
    options.discord.heartbeat_interval_ms = 3000;  // missed ACKs are noticed within seconds
    env_ = std::make_unique<sim::E2E>(options);
    sim::GuildInfo guild{.id = kGuild, .name = "soak", .channels = {{.id = kText, .type = 0, .name = "text"}}};
    for (std::size_t c = 0; c < kVoice.size(); ++c)
      guild.channels.push_back({.id = kVoice[c], .type = 2, .name = "voice" + std::to_string(c)});
    for (int u = 0; u < kUsers; ++u) {
      guild.members.push_back({User(u), "player" + std::to_string(u)});
      if (auto v = VoiceOf(u)) guild.voice_states.push_back({.user_id = User(u), .channel_id = kVoice[*v]});
      if (HasRecord(u)) env_->backend().AddUser(User(u), Code(u));
    }
    env_->discord().AddGuild(guild);
  }

  sim::Simulator& discord() { return env_->discord(); }
  sim::Backend& backend() { return env_->backend(); }

  bool SessionUsable() {
    for (const auto& s : discord().Sessions())
      if (s.valid) return true;
    return false;
  }

  std::unique_ptr<sim::E2E> env_;
};

TEST_F(Soak, EveryInteractionIsAnsweredOnceThroughFaults) {
  const long seconds = EnvLong("FCB_SOAK_SECONDS", 120);
  const long rate = std::max(1L, EnvLong("FCB_SOAK_RATE", 4));
  const std::uint64_t seed = static_cast<std::uint64_t>(EnvLong("FCB_SOAK_SEED", std::random_device{}()));
  std::printf("soak: seed %llu, %ld s, %ld interactions/s (replay with FCB_SOAK_SEED=%llu)\n",
              static_cast<unsigned long long>(seed), seconds, rate, static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };

  ASSERT_TRUE(env_->StartBot());
  ASSERT_TRUE(env_->bot().WaitForOutput("Bot is up!", 20s)) << env_->bot().Stderr();
  ASSERT_TRUE(discord().WaitUntil([&] { return !discord().Commands().empty(); }, 20s));
  const int pid = env_->bot().pid();

  std::vector<Interaction> sent;
  std::vector<Window> windows;
  std::map<std::string, int> faults;
  std::vector<Health> samples;
  std::optional<Health> first;
  std::map<std::string, int> first_kinds;
  long skipped = 0;

  // One fault of each area at a time; each is undone when its window ends.
  std::optional<Window> gateway, rest, back;
  auto end_window = [&](std::optional<Window>& w, Clock::time_point now) {
    if (!w || now < w->to) return;
    if (w->kind == "missed_acks") discord().SetHeartbeatAcks(true);
    if (w->kind == "backend_down") backend().SetDown(false);
    if (w->touches & (kDmRoute | kCallback | kMessages)) discord().ClearFaults();
    if (w->touches & kBackend) backend().ClearOverrides();
    w->to = now;
    windows.push_back(*w);
    w.reset();
  };
  auto open_window = [&](std::optional<Window>& w, std::string kind, unsigned touches, Ms length) {
    const auto now = Clock::now();
    w = Window{kind, touches, now, now + length, touches & kGateway ? Ms(20'000) : Ms(3000)};
    ++faults[kind];
  };

  auto start_gateway_fault = [&] {
    switch (pick(9)) {
      case 0: discord().AbortGateway(); open_window(gateway, "gateway_abort", kGateway, 1ms); break;
      case 1: discord().CloseGateway(4000); open_window(gateway, "close_resumable_4000", kGateway, 1ms); break;
      case 2: discord().CloseGateway(4008); open_window(gateway, "close_resumable_4008", kGateway, 1ms); break;
      case 3: discord().CloseGateway(4009); open_window(gateway, "close_fresh_4009", kGateway, 1ms); break;
      case 4: discord().SendReconnect(); open_window(gateway, "op7_reconnect", kGateway, 1ms); break;
      case 5: discord().InvalidateSession(true); open_window(gateway, "op9_resumable", kGateway, 1ms); break;
      case 6: discord().InvalidateSession(false); open_window(gateway, "op9_fresh", kGateway, 1ms); break;
      case 7: discord().RequestHeartbeat(); open_window(gateway, "op1_heartbeat_request", kGateway, 1ms); break;
      default:
        discord().SetHeartbeatAcks(false);
        open_window(gateway, "missed_acks", kGateway, Ms(4000 + pick(4000)));
        break;
    }
  };
  const std::vector<std::pair<std::string, unsigned>> routes = {
      {"/interactions/*/*/callback", kCallback}, {"/users/@me/channels", kDmRoute}, {"/channels/*/messages", kMessages}};
  auto start_rest_fault = [&] {
    const auto& [path, touches] = routes[pick(static_cast<int>(routes.size()))];
    const std::string name = path == routes[0].first ? "callback" : path == routes[1].first ? "dm_channel" : "message";
    const int times = 1 + pick(3);
    switch (pick(3)) {
      case 0:
        discord().RateLimitRoute({"POST", path}, {.retry_after_s = 0.1 + pick(6) / 10.0, .global = false}, times);
        open_window(rest, "rest_429_" + name, touches, 6s);
        break;
      case 1:
        discord().RateLimitRoute({"POST", path}, {.retry_after_s = 0.1 + pick(4) / 10.0, .global = true}, times);
        open_window(rest, "rest_429_global_" + name, touches, 6s);
        break;
      default: {
        static constexpr int kStatus[] = {500, 502, 503, 504};
        discord().FailRoute({"POST", path}, kStatus[pick(4)], "<html>upstream error</html>", times);
        open_window(rest, "rest_5xx_" + name, touches, 6s);
        break;
      }
    }
  };
  auto start_backend_fault = [&] {
    const Ms length(2000 + pick(4000));
    switch (pick(5)) {
      case 0:
        backend().Override({"*", "/api/v1/**"}, 500 + pick(4), "internal error");
        open_window(back, "backend_5xx", kBackend, length);
        break;
      case 1:
        backend().Delay({"*", "/api/v1/**"}, Ms(200 + pick(1000)));
        open_window(back, "backend_slow", kBackend, length);
        break;
      case 2:
        backend().NeverAnswer({"*", "/api/v1/**"});
        open_window(back, "backend_hangs", kBackend, length);
        break;
      case 3:
        backend().SetDown(true);
        open_window(back, "backend_down", kBackend, length);
        break;
      default:
        backend().Override({"*", "/api/v1/**"}, 200, kGarbage, -1, "text/html");
        open_window(back, "backend_garbage", kBackend, length);
        break;
    }
  };

  const auto start = Clock::now();
  const auto stop = start + std::chrono::seconds(seconds);
  const auto period = Ms(1000 / rate);
  auto next_interaction = start;
  auto next_gateway = start + Ms(3000 + pick(5000));
  auto next_rest = start + Ms(2000 + pick(4000));
  auto next_backend = start + Ms(2000 + pick(4000));
  auto next_sample = start + std::max<Ms>(Ms(10'000), Ms(seconds * 1000 / 10));

  for (auto now = Clock::now(); now < stop; now = Clock::now()) {
    ASSERT_TRUE(env_->bot().Running()) << "the bot died:\n" << env_->bot().Stderr();
    end_window(gateway, now);
    end_window(rest, now);
    end_window(back, now);
    if (!gateway && now >= next_gateway) {
      start_gateway_fault();
      next_gateway = now + Ms(4000 + pick(8000));
    }
    if (!rest && now >= next_rest) {
      start_rest_fault();
      next_rest = now + Ms(6000 + pick(6000));
    }
    if (!back && now >= next_backend) {
      start_backend_fault();
      next_backend = now + Ms(3000 + pick(7000));
    }
    if (now >= next_sample) {
      if (auto h = Sample(pid)) {
        samples.push_back(*h);
        if (!first) {
          first = h;
          first_kinds = Descriptors(pid);
        }
        std::printf("soak: %3lds  %zu interactions  %s\n",
                    static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count()),
                    sent.size(), Show(*h).c_str());
        std::fflush(stdout);
      }
      next_sample = now + std::max<Ms>(Ms(10'000), Ms(seconds * 1000 / 10));
    }
    if (now >= next_interaction) {
      next_interaction += period;
      // Discord delivers to a live session or keeps it for a resume; with no session at all it
      // would not deliver, so there is nothing to send to.
      if (!SessionUsable()) {
        ++skipped;
      } else {
        Interaction i;
        i.user = pick(kUsers);
        const int k = pick(10);
        i.kind = k < 5 ? Interaction::kTeam : k < 8 ? Interaction::kLinkGuild : Interaction::kLinkDM;
        sim::InteractionSpec spec{.name = i.kind == Interaction::kTeam ? "show-team" : "link-steam",
                                  .guild_id = i.kind == Interaction::kLinkDM ? "" : kGuild,
                                  .channel_id = i.kind == Interaction::kLinkDM ? "" : kText,
                                  .user_id = User(i.user),
                                  .username = "player" + std::to_string(i.user)};
        i.at = Clock::now();
        i.sent = discord().InjectInteraction(spec);
        sent.push_back(std::move(i));
      }
    }
    std::this_thread::sleep_for(5ms);
  }

  // Faults off; everything in flight gets its chance to finish.
  for (auto* w : {&gateway, &rest, &back})
    if (*w) {
      (*w)->to = Clock::now();
      end_window(*w, Clock::now());
    }
  discord().SetHeartbeatAcks(true);
  discord().ClearFaults();
  backend().ClearOverrides();
  auto callbacks_of = [&] {
    std::map<std::string, std::vector<sim::RestRequest>> by_id;
    for (auto& r : discord().Requests({"POST", "/interactions/*/*/callback"})) {
      const auto a = r.path.find('/', 1), b = r.path.find('/', a + 1);
      by_id[r.path.substr(a + 1, b - a - 1)].push_back(std::move(r));
    }
    return by_id;
  };
  // The edits of deferred responses, by interaction token (the path's last but two segments hold it).
  auto edits_of = [&] {
    std::map<std::string, std::vector<sim::RestRequest>> by_token;
    for (auto& r : discord().Requests({"PATCH", "/webhooks/*/*/messages/@original"})) {
      const auto a = r.path.find('/', 1), b = r.path.find('/', a + 1), c = r.path.find('/', b + 1);
      by_token[r.path.substr(b + 1, c - b - 1)].push_back(std::move(r));
    }
    return by_token;
  };
  auto deferred = [](const std::vector<sim::RestRequest>& callbacks) {
    for (const auto& r : callbacks)
      if (r.status >= 200 && r.status < 300) return nlohmann::json::parse(r.body, nullptr, false).value("type", 0) == 5;
    return false;
  };
  // A backend that hangs holds a deferred answer for its whole time limit.
  for (const auto settle = Clock::now() + 30s; Clock::now() < settle; std::this_thread::sleep_for(500ms)) {
    auto by_id = callbacks_of();
    auto edits = edits_of();
    if (std::all_of(sent.begin(), sent.end(), [&](const Interaction& i) {
          auto it = by_id.find(i.sent.id);
          return it != by_id.end() && (!deferred(it->second) || edits.count(i.sent.token) > 0);
        }))
      break;
  }
  ASSERT_TRUE(env_->bot().Running()) << "the bot died:\n" << env_->bot().Stderr();
  std::this_thread::sleep_for(3s);  // link messages after their replies, idle connections settle
  const auto last = Sample(pid);
  ASSERT_TRUE(last.has_value());

  // ---- the verdict ------------------------------------------------------------------------------
  auto touched = [&](const Interaction& i, Clock::time_point until, unsigned mask) {
    for (const auto& w : windows)
      if ((w.touches & mask) && w.from <= until && i.at <= w.to + w.tail) return true;
    return false;
  };
  const auto by_id = callbacks_of();
  const auto edits = edits_of();
  const auto messages = discord().Requests({"POST", "/channels/*/messages"});
  std::map<std::string, std::string> user_of_dm;
  for (int u = 0; u < kUsers; ++u)
    if (auto ch = discord().DMChannelOf(User(u))) user_of_dm[*ch] = User(u);

  long answered = 0, normal = 0, failure = 0, refused = 0, late = 0, lost = 0, duplicated = 0, wrong = 0;
  long links = 0, links_refused = 0, links_missing = 0;
  std::vector<long> late_ms;
  // A resumable fault costs a reconnect and a resume, a dead connection up to two heartbeat intervals
  // more; an interaction waiting longer than this for a session has waited for nothing.
  constexpr Ms kLateBound{8000};
  long too_late = 0;
  std::vector<std::string> problems;
  auto problem = [&](const Interaction& i, const std::string& what) {
    if (problems.size() < 20)
      problems.push_back("interaction " + i.sent.id + " (" + (i.kind == Interaction::kTeam ? "show-team" : "link-steam") +
                         " by user " + std::to_string(i.user) + "): " + what);
  };
  std::set<std::string> ids;
  for (const auto& i : sent) ids.insert(i.sent.id);
  for (const auto& [id, reqs] : by_id)
    if (!ids.count(id)) {
      ++wrong;
      problems.push_back("a callback for interaction " + id + ", which was never sent");
    }

  for (const auto& i : sent) {
    auto it = by_id.find(i.sent.id);
    if (it == by_id.end()) {
      ++lost;
      problem(i, "never answered");
      continue;
    }
    std::vector<const sim::RestRequest*> accepted;
    for (const auto& r : it->second) {
      if (r.path.find(i.sent.token) == std::string::npos) {
        ++wrong;
        problem(i, "answered with another interaction's token");
      }
      if (r.status >= 200 && r.status < 300) accepted.push_back(&r);
    }
    const auto answer_time = it->second.back().time;
    if (accepted.size() > 1) {
      ++duplicated;
      problem(i, "answered " + std::to_string(accepted.size()) + " times");
      continue;
    }
    if (accepted.empty()) {
      // Discord refused every attempt: an injected failure, or the answer came after its 3 seconds
      // because the gateway was down when the interaction was sent.
      const int status = it->second.back().status;
      const bool is_late = status == 404 && it->second.back().response_body.find("10062") != std::string::npos;
      const auto delay = std::chrono::duration_cast<Ms>(answer_time - i.at);
      if (is_late && touched(i, answer_time, kGateway | kBackend | kCallback)) {
        ++late;
        late_ms.push_back(delay.count());
        if (delay > kLateBound) {
          ++too_late;
          problem(i, "answered " + std::to_string(delay.count()) + " ms after it was sent");
        }
      } else if (!is_late && touched(i, answer_time, kCallback)) {
        ++refused;
      } else {
        ++lost;
        problem(i, "every answer refused (HTTP " + std::to_string(status) + ") with no fault to explain it");
      }
      continue;
    }
    const auto body = nlohmann::json::parse(accepted[0]->body, nullptr, false);
    const int type = body.is_object() ? body.value("type", 0) : 0;
    if ((type != 4 && type != 5) || (body.contains("data") && body["data"].contains("flags"))) {
      ++wrong;
      problem(i, "neither a plain channel-message reply nor a deferral: " + accepted[0]->body);
      continue;
    }
    // The answer's text, and when the member got it: the reply itself, or the edit of a deferral.
    std::string content;
    auto answered_at = accepted[0]->time;
    if (type == 4) {
      if (body.contains("data") && body["data"].contains("content") && body["data"]["content"].is_string())
        content = body["data"]["content"].get<std::string>();
    } else {
      const sim::RestRequest* edit = nullptr;
      if (auto e = edits.find(i.sent.token); e != edits.end())
        for (const auto& r : e->second)
          if (r.status == 200) edit = &r;
      if (!edit) {
        ++lost;
        problem(i, "deferred, but the answer never came");
        continue;
      }
      content = nlohmann::json::parse(edit->body, nullptr, false).value("content", "");
      answered_at = edit->time;
    }
    ++answered;
    const bool backend_fault = touched(i, answer_time, kBackend) || touched(i, answered_at, kBackend);
    if (i.kind == Interaction::kTeam) {
      if (content == TeamReply(i.user)) {
        ++normal;
      } else if (backend_fault && (content == kTeamFailedReply || content == kNoCodesReply)) {
        ++failure;
      } else {
        ++wrong;
        problem(i, "show-team answered \"" + content + "\", expected \"" + TeamReply(i.user) + "\"");
      }
      continue;
    }
    const bool in_dm = i.kind == Interaction::kLinkDM;
    if (content == (in_dm ? kLinkHereReply : kLinkSentReply)) {
      ++normal;
      const std::string channel = in_dm ? i.sent.channel_id : discord().DMChannelOf(User(i.user)).value_or("?");
      // In a DM the link follows the reply; in a server the reply says the link was delivered.
      std::optional<sim::RestRequest> link;
      for (const auto& m : messages)
        if (m.path == "/channels/" + channel + "/messages" && m.time >= i.at &&
            (in_dm ? m.time >= answered_at : m.time <= answered_at && m.status >= 200 && m.status < 300)) {
          link = m;
          break;
        }
      if (!link) {
        if (in_dm && touched(i, answered_at + 2s, kMessages)) {
          ++links_refused;
        } else {
          ++links_missing;
          problem(i, in_dm ? "no link message after the reply" : "told the link was sent, but it was not delivered");
        }
      } else if (!(link->status >= 200 && link->status < 300) && touched(i, link->time, kMessages)) {
        ++links_refused;
      } else {
        ++links;
      }
    } else if (content == kLinkFailedReply && (backend_fault || touched(i, answered_at, kDmRoute | kMessages))) {
      ++failure;
    } else {
      ++wrong;
      problem(i, "link-steam answered \"" + content + "\"");
    }
  }

  // Every link went to its own user, with that user's token (or the garbage a faulty backend gave).
  for (const auto& m : messages) {
    const auto body = nlohmann::json::parse(m.body, nullptr, false);
    const std::string content = body.is_object() ? body.value("content", "") : "";
    const std::string channel = m.path.substr(10, m.path.size() - 10 - 9);
    auto owner = user_of_dm.find(channel);
    if (owner == user_of_dm.end()) {
      ++wrong;
      problems.push_back("a message to channel " + channel + ", which belongs to no user");
      continue;
    }
    // kGarbage, its quotes removed and the rest percent-encoded as a link carries it.
    const std::string garbage = "%3Chtml%3E%3Cbody%3E502%20Bad%20Gateway%3C%2Fbody%3E%3C%2Fhtml%3E";
    const std::string own = kLinkBase + backend().TokenOf(owner->second).value_or("?");
    if (content != own && content != kLinkBase + garbage) {
      ++wrong;
      problems.push_back("channel of user " + owner->second + " got \"" + content + "\"");
    }
  }

  std::printf("soak: seed %llu, %ld s\n", static_cast<unsigned long long>(seed), seconds);
  std::printf("soak: interactions sent %zu (skipped %ld with no session), answered %ld (normal %ld, failure reply %ld),"
              " refused by injected fault %ld, late after a fault %ld (%ld of them later than %lld ms), lost %ld, duplicated %ld, wrong %ld\n",
              sent.size(), skipped, answered, normal, failure, refused, late, too_late,
              static_cast<long long>(kLateBound.count()), lost, duplicated, wrong);
  std::printf("soak: links delivered %ld, refused by injected fault %ld, missing %ld\n", links, links_refused,
              links_missing);
  std::printf("soak: faults:");
  for (const auto& [k, n] : faults) std::printf(" %s=%d", k.c_str(), n);
  std::printf("\nsoak: gateway connections %zu, identifies %zu, resumes %zu\n", discord().Connections().size(),
              discord().Identifies().size(), discord().Resumes().size());
  // What the bot did that Discord's rules refuse (the global limit, identify spacing, late heartbeats...):
  // each was answered as Discord would, so the verdict above already holds what it cost.
  std::map<std::string, int> broken;
  for (const auto& v : discord().Violations()) ++broken[v.substr(0, v.find_first_of("0123456789:("))];
  std::printf("soak: rules the simulator enforced on the bot:%s", broken.empty() ? " none broken" : "");
  for (const auto& [rule, n] : broken) std::printf(" [%s] %d", rule.c_str(), n);
  std::printf("\n");
  if (first) std::printf("soak: start  %s\n", Show(*first).c_str());
  std::printf("soak: end    %s\n", Show(*last).c_str());
  const auto last_kinds = Descriptors(pid);
  std::printf("soak: descriptors at the start:%s\n", Show(first_kinds).c_str());
  std::printf("soak: descriptors at the end:%s\n", Show(last_kinds).c_str());
  if (!late_ms.empty()) {
    std::sort(late_ms.begin(), late_ms.end());
    std::printf("soak: late answers came %ld..%ld ms after the interaction (median %ld)\n", late_ms.front(),
                late_ms.back(), late_ms[late_ms.size() / 2]);
  }
  for (const auto& p : problems) std::printf("soak: problem: %s\n", p.c_str());
  if (const char* log = std::getenv("FCB_SOAK_LOG"); log && *log) std::ofstream(log) << env_->bot().Stderr();
  std::fflush(stdout);

  EXPECT_GT(sent.size(), 0u);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(links_missing, 0);
  EXPECT_EQ(too_late, 0);
  EXPECT_EQ(answered + refused + late, static_cast<long>(sent.size()));
  ASSERT_TRUE(first.has_value());
  // Flat. Both HTTP clients keep up to 64 idle handles, each with its own connection and wake-up
  // socket pair, so their descriptors rise to what the busiest moment needed and stay there: they are
  // held to the pools' capacity, everything else to where it started. A leaked gateway socket (there
  // are hundreds of reconnects) would break the bound on connections to 443.
  // A pooled connection the peer reset (the backend going down) stays open, out of every table, until
  // its handle is used again.
  constexpr long kPoolHandles = 64;
  auto pooled = [](const std::map<std::string, int>& kinds) {
    return Count(kinds, "tcp:443") + Count(kinds, "tcp:8383") + Count(kinds, "socket(closed tcp)") +
           Count(kinds, "unix");
  };
  const long to_discord = Count(last_kinds, "tcp:443"), to_backend = Count(last_kinds, "tcp:8383");
  const long reset = Count(last_kinds, "socket(closed tcp)"), wakeups = Count(last_kinds, "unix");
  EXPECT_LE(to_discord, kPoolHandles + 2) << Show(last_kinds);  // the REST pool, the gateway and one closing
  EXPECT_LE(to_backend, kPoolHandles) << Show(last_kinds);
  EXPECT_LE(to_discord + to_backend + reset, 2 * kPoolHandles + 2) << Show(last_kinds);
  EXPECT_LE(wakeups, 2 * kPoolHandles * 2) << Show(last_kinds);
  EXPECT_LE(last->fds - pooled(last_kinds), first->fds - pooled(first_kinds) + 4)
      << Show(first_kinds) << " ->" << Show(last_kinds);
  EXPECT_LE(last->threads, first->threads + 4) << Show(*first) << " -> " << Show(*last);
  EXPECT_LE(last->rss_kb, first->rss_kb + std::max(first->rss_kb / 2, 32L * 1024)) << Show(*first) << " -> " << Show(*last);
  if (seconds >= 600 && samples.size() >= 4) {
    const Health& mid = samples[samples.size() / 2];
    EXPECT_LE(last->threads, mid.threads + 2) << Show(mid) << " -> " << Show(*last);
    EXPECT_LE(last->rss_kb, mid.rss_kb + 16L * 1024) << Show(mid) << " -> " << Show(*last);
  }

  // And it still shuts down in order.
  env_->bot().Signal(SIGINT);
  const auto exit = env_->bot().WaitExitOrKill(20s);
  EXPECT_TRUE(exit.exited && exit.code == 0) << env_->bot().Stderr().substr(0, 4000);
}

}  // namespace
