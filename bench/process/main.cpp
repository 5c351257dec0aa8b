// Whole-process benchmarks: the production bot and the comparison bot (discord.js) driven through the
// local Discord simulator, one after the other, with the same guilds and the same interactions.
// Runs inside scripts/netns-run. Prints one table: figure, bot, peer, ratio, target.
//
//   fcb_process_bench [--full] [--runs N] [--only ingest,latency,memory,idle,far] [--no-peer]
//                     [--cpus N] [--rtt MS] [--http1] [--far-as pinned,unpinned] [--far-streams 128,256]
//                     [--far-gap S] [--far-front nginx|sim] [--micro results.json]

#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nginx_front.hpp"
#include "proc.hpp"
#include "sim/e2e.hpp"
#include "sim/process.hpp"
#include "sim/simulator.hpp"

namespace {

using namespace std::chrono_literals;
using sim::Clock;
using sim::Ms;

// ---- settings ------------------------------------------------------------------------------------

struct Settings {
  // Picks the larger variant of every stage: the second number given to Runs(), more latency
  // samples, a 60 s idle window instead of 20 s, and an extra far burst of 5000.
  bool full = false;
  int runs = 0;  // 0: per benchmark default
  std::set<std::string> only;
  // Cleared by --no-peer, and by main when the peer's packages are absent, so the stages only have
  // to test this one flag.
  bool peer = true;
  int cpus = 1;  // CPUs the measured process may use
  int rtt_ms = 80;  // Discord's distance in the far scenario
  bool http2 = true;  // the far simulator offers HTTP/2, as Discord's front does
  // Path of a Google Benchmark JSON report whose figures join the table; empty means no micro
  // rows.
  std::string micro_json;
  // Filled in by main once the arguments are read. driver_cpus stays empty when the machine has no
  // more CPUs than the subject was given; both then share all of them.
  std::vector<int> subject_cpus, driver_cpus, all_cpus;
  // The far stage runs the bot on the subject's CPUs, and also as a service runs, on all of them.
  bool far_pinned = true, far_unpinned = true;
  // HTTP/2 streams a connection, as Discord's front might allow them (nginx's default is 128).
  std::vector<std::uint32_t> far_streams = {128, 256};
  // Counted from the start of the first burst, not its end: a first burst that outlasts the gap is
  // followed by the second at once.
  Ms far_gap{60000};  // from the first far burst to the second
  bool far_nginx = false;  // Debian's nginx as the front, the simulator behind it

  // An empty set means that --only was not given, so every stage runs.
  bool Wants(const std::string& b) const { return only.empty() || only.count(b); }
  // --runs beats both defaults. Runs(3, 5) gives 3 normally, 5 with --full, and 2 with --runs 2
  // whether or not --full is set.
  int Runs(int quick, int full_runs) const { return runs > 0 ? runs : full ? full_runs : quick; }
};

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not take it in this position on a definition.
void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Progress and diagnostics go to standard error, so that standard output holds nothing but the
// table.
void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// NaN stands for "not measured" and is dropped first: it compares false with everything, which
// would break the ordering std::sort relies on. An even count averages the middle two, so {1, 2,
// 4, 9} gives 3. With nothing left the result is NaN, which the table prints as a dash.
double Median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Nearest-rank percentile.
double Percentile(std::vector<double> v, double q) {
  // Infinities may be in the input and sort to the end, so unanswered interactions push the high
  // percentiles to infinity. NaN must not be, as it is not filtered here.
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  // With q = 0.5 and five values the rank is ceil(2.5) = 3, the element at index 2. The clamp
  // below keeps q = 0 on the first value and a rank rounded past the end on the last.
  std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// ---- the table -----------------------------------------------------------------------------------

enum class Better { kHigher, kLower, kNone };

// One row of the table. Runs append their values to the two vectors, and only Print reduces them
// to medians.
struct Figure {
  std::string name;
  // Decides which way the ratio is divided; kNone is for rows that are information only and get no
  // ratio.
  Better better = Better::kLower;
  std::string target;                          // as printed
  // Called with the two medians. The peer's may be NaN, and an empty result means that no verdict
  // is printed.
  std::function<std::optional<bool>(double, double)> check;  // (bot, peer) -> met?
  std::vector<double> bot, peer;
};

// Collects figures by name while the stages run and prints them at the end. Rows appear in the
// order in which their names were first used, so the order of the Add calls is the layout of the
// table.
class Table {
 public:
  // Finds the row or creates it. Direction, target and check are taken from the first call for a
  // name; later calls with the same name leave them as they are. The reference holds only until
  // the next new row, because the vector may then move its elements.
  Figure& Get(const std::string& name, Better better, std::string target = {},
              std::function<std::optional<bool>(double, double)> check = {}) {
    auto it = index_.find(name);
    if (it != index_.end()) return figures_[it->second];
    // Recorded before the push, while the size still equals the index the new row is about to get.
    index_[name] = figures_.size();
    figures_.push_back({name, better, std::move(target), std::move(check), {}, {}});
    return figures_.back();
  }
  // Appends one run's value to the bot's or the peer's column. A NaN from a failed run may be
  // passed in: the median leaves it out, so the failure costs a sample and not the row.
  void Add(const std::string& name, bool peer, double value, Better better, std::string target = {},
           std::function<std::optional<bool>(double, double)> check = {}) {
    Figure& f = Get(name, better, std::move(target), std::move(check));
    (peer ? f.peer : f.bot).push_back(value);
  }

  // Reduces every row to its two medians, then works out ratio and verdict from those, not run by
  // run.
  void Print(const Settings& s) const {
    std::printf("\nfriendcode-bot vs discord.js peer, median of the runs; subject pinned to %d CPU%s.\n", s.cpus,
                s.cpus == 1 ? "" : "s");
    if (s.Wants("far") && s.far_unpinned && s.all_cpus != s.subject_cpus)
      std::printf("far \"unpinned\" rows: the bot on all %zu CPUs, shared with the simulator and the driver.\n",
                  s.all_cpus.size());
    std::printf("ratio: how many times better the bot is (peer/bot for costs, bot/peer for rates).\n\n");
    std::printf("%-60s %12s %12s %9s  %-34s %s\n", "figure", "bot", "peer", "ratio", "target", "");
    std::printf("%s\n", std::string(136, '-').c_str());
    for (const auto& f : figures_) {
      double b = Median(f.bot), p = Median(f.peer);
      // Stays NaN, shown as a dash, unless both medians exist and the divisor is above zero. Both
      // directions are arranged so that more than 1 favours the bot: 20 ms against the peer's 100
      // ms gives 5x, and 300 MB/s against 30 gives 10x.
      double ratio = NAN;
      if (!std::isnan(b) && !std::isnan(p) && f.better != Better::kNone) {
        if (f.better == Better::kHigher && p > 0) ratio = b / p;
        if (f.better == Better::kLower && b > 0) ratio = p / b;
      }
      // Three states: met, missed, or unset, which prints an empty column. It is unset when the
      // row has no check, the bot has no value, or the check itself declines to judge.
      std::optional<bool> met;
      if (f.check && !std::isnan(b)) met = f.check(b, p);
      std::printf("%-60s %12s %12s %9s  %-34s %s\n", f.name.c_str(), Num(b).c_str(), Num(p).c_str(),
                  std::isnan(ratio) ? "-" : (Num(ratio) + "x").c_str(), f.target.c_str(),
                  met ? (*met ? "ok" : "MISSED") : "");
    }
  }

 private:
  // Gives fewer decimals the larger the value: 1234.6 becomes 1235, 256.78 becomes 256.8 and
  // 0.0421 becomes 0.042. Infinity takes the first branch and prints as inf, which is how a burst
  // with unanswered interactions shows up.
  static std::string Num(double v) {
    if (std::isnan(v)) return "-";
    char buf[32];
    double a = std::fabs(v);
    if (a >= 1000) std::snprintf(buf, sizeof buf, "%.0f", v);
    else if (a >= 100) std::snprintf(buf, sizeof buf, "%.1f", v);
    else if (a >= 1) std::snprintf(buf, sizeof buf, "%.2f", v);
    else std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
  }

  std::vector<Figure> figures_;
  // Maps a name to a position rather than a pointer, since positions survive the growth of
  // figures_.
  std::map<std::string, std::size_t> index_;
};

// The absolute bound always applies, the one relative to the peer only when there is a peer
// figure. AtLeast(300, 10) with a bot at 900 is met against a peer at 80 (800 needed) and missed
// against one at 100 (1000 needed).
std::function<std::optional<bool>(double, double)> AtLeast(double min, double times_peer = 0) {
  return [=](double b, double p) -> std::optional<bool> {
    bool ok = b >= min;
    if (times_peer > 0 && !std::isnan(p)) ok = ok && b >= times_peer * p;
    return ok;
  };
}
// For costs: the maximum itself already misses, while the bound against the peer is inclusive.
// Below(1, 5) with a bot at 0.8 is met against a peer at 4.5, since 0.8 x 5 = 4, and missed
// against one at 3.
std::function<std::optional<bool>(double, double)> Below(double max, double times_peer = 0) {
  return [=](double b, double p) -> std::optional<bool> {
    bool ok = b < max;
    if (times_peer > 0 && !std::isnan(p)) ok = ok && b * times_peer <= p;
    return ok;
  };
}
// Like Below, except that a value equal to the maximum still passes.
std::function<std::optional<bool>(double, double)> AtMost(double max, double times_peer = 0) {
  return [=](double b, double p) -> std::optional<bool> {
    bool ok = b <= max;
    if (times_peer > 0 && !std::isnan(p)) ok = ok && b * times_peer <= p;
    return ok;
  };
}
// Has no absolute bound, so without a peer figure there is nothing to judge and the verdict stays
// open.
std::function<std::optional<bool>(double, double)> TimesBelowPeer(double times) {
  return [=](double b, double p) -> std::optional<bool> {
    if (std::isnan(p)) return std::nullopt;
    return b * times <= p;
  };
}

// ---- the measured process ------------------------------------------------------------------------

enum class Kind { kBot, kPeer };
// Used in the notes and in the names of the profile files, so the two must stay distinct and fit
// for a file name.
const char* Name(Kind k) { return k == Kind::kBot ? "bot" : "peer"; }

std::string PeerDir() { return FCB_PEER_DIR; }
// Looks for the installed package, not just the peer's directory, because the sources can be there
// without their dependencies.
bool PeerInstalled() { return std::filesystem::exists(PeerDir() + "/node_modules/discord.js/package.json"); }

// One simulated Discord, backend and bot process. The process runs on `cpus` (default: the subject's).
class Setting {
 public:
  // Adjusts the options before the environment is built from them. The wrapper is copied out
  // first, in the initialiser list, because options is moved away at the end and the peer, which
  // this class starts itself, needs the same wrapper as the bot.
  Setting(Kind kind, const Settings& s, sim::E2EOptions options, const std::vector<int>* cpus = nullptr)
      : kind_(kind), settings_(s), cpus_(cpus ? *cpus : s.subject_cpus), wrapper_(options.bot_wrapper) {
    options.discord.interaction_deadline = Ms(10 * 60 * 1000);  // late answers still count as answers
    // Applies only while the limit stands at 2500 and one shard is recommended; options that ask
    // for several shards keep their limit.
    if (options.discord.max_guilds_per_shard == 2500 && options.discord.recommended_shards == 1)
      options.discord.max_guilds_per_shard = 0;  // an unsharded run of any size
    // The simulator and the backend must never be what a figure measures.
    if (options.backend.threads < 4) options.backend.threads = 4;
    // The environment variable is taken as given, even below eight, so that the simulator's own
    // thread count can be varied.
    if (const char* t = std::getenv("FCB_BENCH_SIM_THREADS")) options.discord.threads = std::atoi(t);
    else if (options.discord.threads < 8) options.discord.threads = 8;
    env_ = std::make_unique<sim::E2E>(std::move(options));
  }

  sim::Simulator& discord() { return env_->discord(); }
  sim::Backend& backend() { return env_->backend(); }

  // Launches the process and returns without waiting for it to be ready; callers wait for its
  // output, an identify or an answer. False means it could not be started.
  bool Start(bool peer_auto_shards = false) {
    // Born on its CPUs, as under taskset or systemd's CPUAffinity=: the event loop counts them when it
    // starts, and pinning it afterwards would leave it with threads sized for the driver's CPUs.
    bench::CallerOn born(cpus_);
    if (kind_ == Kind::kBot) {
      if (!env_->StartBot()) return false;
      // Borrowed: the bot belongs to env_, the peer to peer_. The rest of the class goes through
      // process_ and need not know which of them runs.
      process_ = &env_->bot();
    } else {
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the peer starts in this directory.
      std::ofstream(env_->workdir() / "config.yaml") << "DISCORD_TOKEN: " << discord().options().token << "\n";
      const char* ca = std::getenv("FCB_TEST_CA");
      sim::ProcessOptions o;
      // The wrapper comes first and node follows as its arguments, so the peer runs under the same
      // namespace and hosts file as the bot does in the far stage.
      o.argv = wrapper_;
      o.argv.insert(o.argv.end(), {"node", PeerDir() + "/index.js"});
      o.cwd = env_->workdir().string();
      // Node adds the certificates in this file to its built-in roots, which is how the peer can
      // accept a test authority without turning verification off.
      o.env = {{"NODE_EXTRA_CA_CERTS", ca ? ca : ""}};
      if (peer_auto_shards) o.env.emplace_back("FCB_PEER_SHARDS", "auto");
      auto p = sim::Process::Start(o);
      if (!p) {
        Note("peer: %s", p.error().c_str());
        return false;
      }
      peer_ = std::move(*p);
      process_ = peer_.get();
    }
    return true;
  }

  // Needs a successful Start, as process() does; Running and Tail also work before one.
  pid_t pid() const { return process_->pid(); }
  sim::Process& process() { return *process_; }
  bool Running() { return process_ && process_->Running(); }

  // The last whole lines of its standard error, with interaction tokens masked where a URL shows
  // them; masked before the cut, so that no URL is cut before its route.
  std::string Tail() const {
    std::string e = process_ ? process_->Stderr() : std::string();
    if (e.size() > 4000) e = e.substr(e.size() - 4000);
    for (const char* route : {"/interactions/", "/webhooks/"}) {
      // After a match the search goes on one character further, so several URLs in the output are
      // all handled.
      for (std::size_t p = e.find(route); p != std::string::npos; p = e.find(route, p + 1)) {
        std::size_t id_end = e.find('/', p + std::strlen(route));
        if (id_end == std::string::npos) break;
        std::size_t tok_end = e.find_first_of("/? \t\r\n\"'", id_end + 1);
        if (tok_end == std::string::npos) tok_end = e.size();
        if (tok_end > id_end + 1) e.replace(id_end + 1, tok_end - id_end - 1, "***");
      }
    }
    if (e.size() > 1500) {
      e = e.substr(e.size() - 1500);
      // The cut usually lands inside a line, so the text up to the first newline goes too. Without
      // a newline nothing more is removed, as that would leave nothing to show.
      e.erase(0, e.find('\n') == std::string::npos ? 0 : e.find('\n') + 1);
    }
    return e;
  }

 private:
  Kind kind_;
  // A reference: the Settings object in main has to outlive every Setting.
  const Settings& settings_;
  std::vector<int> cpus_;
  std::vector<std::string> wrapper_;  // what the measured process runs under
  std::unique_ptr<sim::E2E> env_;
  // Declared after env_ and so destroyed before it: the peer's handle goes while the simulator and
  // its working directory are still there.
  std::unique_ptr<sim::Process> peer_;
  sim::Process* process_ = nullptr;
};

// With FCB_BENCH_PERF=DIR, `perf record` (DWARF call graphs) of the subject while this object lives.
class Profile {
 public:
  // Must be made after the subject has started, since perf attaches to its pid. Without the
  // variable the object does nothing.
  Profile(Setting& st, const std::string& what) {
    const char* dir = std::getenv("FCB_BENCH_PERF");
    if (!dir || !*dir) return;
    sim::ProcessOptions o;
    const char* hz = std::getenv("FCB_BENCH_PERF_HZ");
    o.argv = {"perf", "record", "--call-graph", "dwarf,32768", "-F", hz && *hz ? hz : "1000", "-o", std::string(dir) + "/" + what + ".data", "-p",
              std::to_string(st.pid())};
    if (auto p = sim::Process::Start(o)) perf_ = std::move(*p);
    // Gives perf time to attach before the work of interest begins. The callers take their first
    // timestamps after this constructor, so the pause is in no figure.
    std::this_thread::sleep_for(500ms);
  }
  ~Profile() {
    if (!perf_) return;
    // SIGINT is perf record's normal way to stop: it then finishes writing its data file. Large
    // DWARF stacks take a while to write out, hence the long wait before a kill.
    perf_->Signal(SIGINT);
    perf_->WaitExitOrKill(30s);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

 private:
  std::unique_ptr<sim::Process> perf_;
};

// Polls `done` every 50 ms (cheap on the simulator's lock) while the process lives.
bool Await(Setting& st, const std::function<bool()>& done, Ms limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    // The process is gone, but the condition may have come true just before it went, so it is
    // looked at once more.
    if (!st.Running()) return done();
    std::this_thread::sleep_for(50ms);
  }
  // A last look, so that something which happened during the final sleep is not reported as a
  // timeout.
  return done();
}

// ---- guilds --------------------------------------------------------------------------------------

// Deterministic, so bot and peer see the same guilds.
struct Rng {
  // State of a xorshift generator. It must not be zero, because zero shifted and xored stays zero
  // for good.
  std::uint64_t s;
  std::uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
  // is at least 0 and below 1.
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
  // Both ends are included, and hi must not be below lo. Between(2, 15) is 2 plus a remainder of 0
  // to 13.
  std::size_t Between(std::size_t lo, std::size_t hi) { return lo + Next() % (hi - lo + 1); }
};

// A class of guild sizes. The shares are probabilities that add up to 1; the ranges bound the
// payload size and the number of people in voice.
struct Tier {
  const char* label;
  double share;
  std::size_t min_bytes, max_bytes, min_voice, max_voice;
};
// Most guilds are small; a few large ones carry most of the bytes.
constexpr Tier kTiers[] = {
    {"2-8 KB, 0-3 in voice", 0.60, 2 << 10, 8 << 10, 0, 3},
    {"8-64 KB, 2-15 in voice", 0.25, 8 << 10, 64 << 10, 2, 15},
    {"64-256 KB, 10-35 in voice", 0.12, 64 << 10, 256 << 10, 10, 35},
    {"256 KB-1 MB, 30-50 in voice", 0.03, 256 << 10, 1 << 20, 30, 50},
};

// Discord's own rule: the ID without its low 22 bits, modulo the number of shards. ID 20971520 is
// 5 x 2^22, so with four shards it belongs to shard 1. An ID that is not a number makes stoull
// throw.
int ShardOf(const std::string& id, int shards) {
  return shards <= 1 ? 0 : static_cast<int>((std::stoull(id) >> 22) % static_cast<std::uint64_t>(shards));
}

// Made once per ingest figure and used for all its runs, so that bot and peer are fed the same
// bytes.
struct GuildSet {
  std::vector<sim::GuildInfo> guilds;
  std::vector<std::size_t> probes;  // index of the last guild of each shard
  std::size_t voice_states = 0;
  std::string mix;
};

// Fixes the IDs first, because a guild's shard follows from its ID and the probe guilds must be
// known before the voice states are drawn. shards must be at least 1.
GuildSet MixedGuilds(std::size_t n, int shards) {
  GuildSet set;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(sim::MakeSnowflake(i + 1));
  // Later guilds overwrite earlier ones, which leaves the last index for each shard. A shard that
  // no guild falls on stays empty and gets no probe.
  std::vector<std::optional<std::size_t>> last(static_cast<std::size_t>(shards));
  for (std::size_t i = 0; i < n; ++i) last[static_cast<std::size_t>(ShardOf(ids[i], shards))] = i;
  for (auto& l : last)
    if (l) set.probes.push_back(*l);
  // Seeded from the number of guilds alone, so a run of 10,000 guilds has the same sizes on one
  // shard as on four.
  Rng rng{0x9e3779b97f4a7c15ULL ^ n};
  std::size_t count[4] = {}, bytes[4] = {};
  for (std::size_t i = 0; i < n; ++i) {
    // Walks the cumulative shares: u = 0.7 is not below 0.60 but is below 0.85, so it picks the
    // second tier. The loop stops at index 3, so the last tier takes whatever is left, rounding of
    // the shares included.
    double u = rng.Unit(), acc = 0;
    std::size_t t = 0;
    for (; t < 3; ++t) {
      acc += kTiers[t].share;
      if (u < acc) break;
    }
    // A draw of 0.5 in the 2-8 KB tier gives the geometric middle, 4 KB, not the arithmetic 5 KB,
    // so small guilds dominate within a tier as well.
    const Tier& tier = kTiers[t];
    // Log-uniform within the tier.
    double b = std::exp(std::log(double(tier.min_bytes)) +
                        rng.Unit() * (std::log(double(tier.max_bytes)) - std::log(double(tier.min_bytes))));
    // Drawn for probe guilds too, even if the value is then raised: skipping the draw would shift
    // the random sequence, and every later guild would depend on the number of shards.
    std::size_t voice = rng.Between(tier.min_voice, tier.max_voice);
    bool probe = std::find(set.probes.begin(), set.probes.end(), i) != set.probes.end();
    if (probe) voice = std::max<std::size_t>(voice, 6);  // a channel with several people to list
    set.guilds.push_back(sim::MakeGuild(ids[i], voice, static_cast<std::size_t>(b)));
    set.voice_states += voice;
    ++count[t];
    // Adds up the sizes asked for, which is enough for the note about the mix. The throughput
    // figures use the bytes of the frames really sent.
    bytes[t] += static_cast<std::size_t>(b);
  }
  char buf[512];
  std::string mix;
  for (std::size_t t = 0; t < 4; ++t) {
    std::snprintf(buf, sizeof buf, "%s%zu x %s (%.1f MB)", t ? "; " : "", count[t], kTiers[t].label,
                  double(bytes[t]) / 1e6);
    mix += buf;
  }
  set.mix = mix;
  return set;
}

// The caller of a probe show-team and the people it must list: the first voice state's channel.
struct ProbeSpec {
  // caller stays empty when nobody in the guild is in a voice channel.
  std::string guild, text_channel, caller;
  // Includes the caller. When empty, the right answer is the "No friend codes found" text.
  std::vector<std::string> expected;
};

// Takes the first channel of type 0, a text channel in Discord's API, as the place of the command,
// and everyone who shares the first voice state's channel as the expected list.
ProbeSpec ProbeOf(const sim::GuildInfo& g) {
  ProbeSpec p;
  p.guild = g.id;
  for (const auto& c : g.channels)
    if (c.type == 0 && p.text_channel.empty()) p.text_channel = c.id;
  if (!g.voice_states.empty()) {
    p.caller = g.voice_states.front().user_id;
    for (const auto& v : g.voice_states)
      if (v.channel_id == g.voice_states.front().channel_id) p.expected.push_back(v.user_id);
  }
  return p;
}

// Gives everyone expected a friend code, since people the backend does not know could not appear
// in the reply. The code is built from the last six characters of the ID, so IDs must have at
// least that many.
void KnowProbe(sim::Backend& backend, const ProbeSpec& p) {
  for (const auto& u : p.expected) backend.AddUser(u, "FC-" + u.substr(u.size() - 6));
}

// Looks for each expected member as a mention. The closing bracket is part of the search, so an ID
// cannot match as the beginning of a longer one.
bool ProbeAnswered(const sim::CallbackInfo& cb, const ProbeSpec& p) {
  if (p.expected.empty()) return cb.content == "No friend codes found";
  for (const auto& u : p.expected)
    if (cb.content.find("<@" + u + ">") == std::string::npos) return false;
  return true;
}

sim::InjectedInteraction Inject(sim::Simulator& d, const std::string& name, const std::string& guild,
                                const std::string& channel, const std::string& user) {
  sim::InteractionSpec spec;
  spec.name = name;
  spec.guild_id = guild;
  spec.channel_id = channel;
  spec.user_id = user;
  return d.InjectInteraction(spec);
}

// ---- 1. start-up ingest --------------------------------------------------------------------------

struct IngestOutcome {
  bool ok = false;
  // NaN until measured: a run that stops early hands these on as they are, and the medians skip
  // them.
  double seconds = NAN, cpu = NAN, mb = NAN, hwm_mb = NAN, sent_seconds = NAN;
};

// Runs one fresh process from start to fully cached and times it from outside. The clock starts at
// the first READY the simulator sent and stops when the last probe, one per shard, has been
// answered correctly.
IngestOutcome IngestOnce(Kind kind, const Settings& s, const GuildSet& set, int shards, Ms limit) {
  IngestOutcome out;
  sim::E2EOptions o;
  if (shards > 1) {
    o.discord.recommended_shards = shards;
    // Lets all shards identify at the same moment; with a lower value Discord's identify limit
    // would spread them out and the pause would count as ingest time.
    o.discord.max_concurrency = shards;
  } else {
    o.discord.max_guilds_per_shard = 0;
  }
  Setting st(kind, s, o);
  // Guilds and backend users have to be in place before the process starts, because the
  // GUILD_CREATEs follow its identify straight away.
  st.discord().AddGuilds(set.guilds);
  std::vector<ProbeSpec> probes;
  for (std::size_t i : set.probes) {
    probes.push_back(ProbeOf(set.guilds[i]));
    KnowProbe(st.backend(), probes.back());
  }
  if (!st.Start(shards > 1)) return out;
  // Declared after st, so it is destroyed first and perf stops while the subject still exists.
  Profile profile(st, std::string(Name(kind)) + "-ingest-" + std::to_string(set.guilds.size()) + "-" + std::to_string(shards));
  const std::size_t sessions = static_cast<std::size_t>(std::max(shards, 1));
  // CPU time counts from the first identify: what the process spends before is start-up, not ingest.
  if (!st.discord().WaitForIdentifies(1, 30s)) {
    Note("%s: no identify\n%s", Name(kind), st.Tail().c_str());
    return out;
  }
  double cpu0 = bench::CpuSeconds(st.pid());
  if (!st.discord().WaitForIdentifies(sessions, 60s)) {
    Note("%s: %zu identifies not seen\n%s", Name(kind), sessions, st.Tail().c_str());
    return out;
  }
  // One READY for each session and one GUILD_CREATE for each guild.
  const std::uint64_t expected = sessions + set.guilds.size();
  if (!Await(st, [&] { return st.discord().DispatchesSent() >= expected; }, limit)) {
    Note("%s: the simulator could not send every GUILD_CREATE in time (%llu sent)\n%s", Name(kind),
         static_cast<unsigned long long>(st.discord().DispatchesSent()), st.Tail().c_str());
    return out;
  }
  // Seen by polling, so it may be up to about 50 ms later than the real last write.
  auto sent = Clock::now();
  std::vector<sim::InjectedInteraction> injected;
  // Each probe follows the guilds of its shard on the same ordered connection and asks about the
  // last of them. A correct answer therefore shows that everything before it was taken in too.
  for (const auto& p : probes) injected.push_back(Inject(st.discord(), "show-team", p.guild, p.text_channel, p.caller));
  Clock::time_point done{};
  for (std::size_t i = 0; i < probes.size(); ++i) {
    auto cb = st.discord().WaitForCallback(injected[i].id, limit);
    if (!cb) {
      Note("%s: no answer to the probe in guild %s\n%s", Name(kind), probes[i].guild.c_str(), st.Tail().c_str());
      return out;
    }
    if (!ProbeAnswered(*cb, probes[i])) {
      Note("%s: the probe in guild %s did not list its channel: %s", Name(kind), probes[i].guild.c_str(),
           cb->content.c_str());
      return out;
    }
    // The slowest shard decides, so the latest answer is kept, whatever order they are waited for
    // in.
    done = std::max(done, cb->time);
  }
  // Read after the last probe, so the few answers are part of the CPU figure.
  double cpu1 = bench::CpuSeconds(st.pid());
  Clock::time_point ready{};
  std::size_t bytes = 0;
  for (const auto& f : st.discord().ServerFrames()) {
    // With several shards the earliest READY counts; a default time point means that none was seen
    // yet.
    if (f.event == "READY" && (ready == Clock::time_point{} || f.time < ready)) ready = f.time;
    if (f.event == "GUILD_CREATE") bytes += f.bytes;
  }
  out.ok = true;
  out.seconds = Seconds(done - ready);
  out.sent_seconds = Seconds(sent - ready);
  out.cpu = cpu1 - cpu0;
  out.mb = static_cast<double>(bytes) / 1e6;
  // The kernel's high-water mark of resident memory since the process started, so a short peak
  // between two looks is not missed.
  out.hwm_mb = static_cast<double>(bench::StatusBytes(st.pid(), "VmHWM")) / 1e6;
  auto conns = st.discord().Connections();
  // Tests one flag on all connections. The check for an empty list is needed because all_of is
  // true for no elements.
  auto all = [&](bool sim::ConnectionInfo::*flag) {
    return !conns.empty() && std::all_of(conns.begin(), conns.end(), [&](const auto& c) { return c.*flag; });
  };
  Note("%s: %.1f MB in %.2f s (the simulator finished writing after %.2f s), %.2f CPU s, peak RSS %.0f MB, %s",
       Name(kind), out.mb, out.seconds, out.sent_seconds, out.cpu, out.hwm_mb,
       all(&sim::ConnectionInfo::zstd_stream)   ? "zstd-stream"
       : all(&sim::ConnectionInfo::zlib_stream) ? "zlib-stream"
                                                : "no transport compression");
  return out;
}

void Ingest(const Settings& s, Table& t, std::size_t n, int shards, int runs) {
  char label[64];
  if (shards > 1) std::snprintf(label, sizeof label, "ingest %zuk, %d shards", n / 1000, shards);
  else std::snprintf(label, sizeof label, "ingest %zuk", n / 1000);
  GuildSet set = MixedGuilds(n, std::max(shards, 1));
  Note("== %s: %zu guilds, %zu voice states; size mix: %s", label, n, set.voice_states, set.mix.c_str());
  // Grows with the number of guilds: 120 s for 1000 and 660 s for 10,000. The wait for the
  // dispatches and the wait for each probe both get this much.
  const Ms limit = Ms(n * 60 + 60000);
  for (int r = 0; r < runs; ++r) {
    for (Kind k : {Kind::kBot, Kind::kPeer}) {
      if (k == Kind::kPeer && !s.peer) continue;
      // A failed run is not tried again. Its NaN values still go into the rows below, so the rows
      // exist even if every run failed.
      IngestOutcome o = IngestOnce(k, s, set, shards, limit);
      bool peer = k == Kind::kPeer;
      std::string L = label;
      t.Add(L + ": s from READY to all cached", peer, o.seconds, Better::kLower);
      t.Add(L + ": MB/s decompressed JSON (wall)", peer, o.mb / o.seconds, Better::kHigher);
      // Near zero: the process kept up and the wall figures measure the simulator's sending.
      t.Add(L + ": s behind the simulator's last write", peer, o.seconds - o.sent_seconds, Better::kLower);
      t.Add(L + ": MB per CPU-second", peer, o.mb / o.cpu, Better::kHigher, ">= 300 and >= 10x peer",
            AtLeast(300, 10));
      t.Add(L + ": CPU seconds", peer, o.cpu, Better::kLower);
      t.Add(L + ": peak RSS MB", peer, o.hwm_mb, Better::kLower);
    }
  }
}

// ---- 2. interaction latency ----------------------------------------------------------------------

struct LatencySetup {
  sim::GuildInfo guild;
  ProbeSpec probe;
  std::vector<sim::GuildInfo> others;
};

// One guild that is asked about, with 20 people in voice, among 1000 small ones with 0 to 6. It is
// built once, so all runs and both programs see the same.
LatencySetup MakeLatencySetup() {
  LatencySetup l;
  l.guild = sim::MakeGuild(sim::MakeSnowflake(424242), 20, 64 << 10);
  l.probe = ProbeOf(l.guild);
  // These use numbers 1 to 1000, well apart from the 424242 of the guild asked about, so no ID
  // occurs twice.
  for (std::size_t i = 0; i < 1000; ++i) l.others.push_back(sim::MakeGuild(sim::MakeSnowflake(i + 1), i % 7, 4 << 10));
  return l;
}

struct Stats {
  double p50 = NAN, p99 = NAN, max = NAN;
};
Stats Of(const std::vector<double>& v) {
  // No samples give NaN for all three, since max_element of an empty range must not be
  // dereferenced.
  return {Percentile(v, 0.5), Percentile(v, 0.99), v.empty() ? NAN : *std::max_element(v.begin(), v.end())};
}

// The targets belong to the show-team burst only. Other callers pass false and get rows with an
// empty check, hence without a verdict.
void AddStats(Table& t, const std::string& label, bool peer, const Stats& st, bool burst_targets) {
  t.Add(label + " p50 ms", peer, st.p50, Better::kLower, burst_targets ? "< 1 ms and >= 5x below peer" : "",
        burst_targets ? Below(1, 5) : nullptr);
  t.Add(label + " p99 ms", peer, st.p99, Better::kLower, burst_targets ? "< 5 ms and >= 5x below peer" : "",
        burst_targets ? Below(5, 5) : nullptr);
  t.Add(label + " max ms", peer, st.max, Better::kLower);
}

// Callers keep their ranges apart through n: single link-steam calls start at 100000 and the burst
// at 200000, so no user comes up twice in a process.
std::string UserId(std::uint64_t n) { return std::to_string(300000000000000000ULL + n); }

// Takes one process through four measurements in a fixed order: single show-teams, a show-team
// burst, single link-steams and a link-steam burst. The simulator's logs only grow, so each step
// remembers where they stood before it.
void LatencyOnce(Kind kind, const Settings& s, Table& t, const LatencySetup& l) {
  const bool peer = kind == Kind::kPeer;
  const std::size_t singles = s.full ? 1000 : 200, burst = 1000;
  const std::size_t link_singles = s.full ? 300 : 100, link_burst = s.full ? 1000 : 200;
  Setting st(kind, s, {});
  st.discord().AddGuilds(l.others);
  // Added last, so that an answer about this guild means the thousand before it have very likely
  // been handled as well.
  st.discord().AddGuild(l.guild);
  KnowProbe(st.backend(), l.probe);
  if (!st.Start() || !st.process().WaitForOutput("Bot is up!", 120s)) {
    Note("%s: did not come up\n%s", Name(kind), st.Tail().c_str());
    return;
  }
  // Commands registered and the last guild cached: the probe answers.
  if (!st.discord().WaitUntil([&] { return !st.discord().Commands().empty(); }, 60s)) Note("%s: no commands", Name(kind));
  auto& d = st.discord();
  auto probe = [&] { return Inject(d, "show-team", l.probe.guild, l.probe.text_channel, l.probe.caller); };
  {
    // Not measured: it pays for the first connections, and its backend request falls before the
    // count taken below.
    auto first = probe();
    auto cb = d.WaitForCallback(first.id, 60s);
    if (!cb || !ProbeAnswered(*cb, l.probe)) {
      Note("%s: show-team not answered as expected%s%s", Name(kind), cb ? ": " : "", cb ? cb->content.c_str() : "");
      return;
    }
  }

  // One at a time, split at the backend request: gateway leg (simulator send, TLS, inflate, decode,
  // hand-off to a handler, the HTTP request) and REST leg (backend answer, reply, TLS).
  std::vector<double> lat, to_backend, from_backend;
  // The i-th backend request after this point is matched with the i-th probe. That holds because
  // one show-team makes one backend request and the next is injected only after the answer to the
  // last.
  const std::size_t backend_before = st.backend().Requests().size();
  std::vector<Clock::time_point> starts, ends;
  for (std::size_t i = 0; i < singles; ++i) {
    auto t0 = Clock::now();
    auto in = probe();
    auto cb = d.WaitForCallback(in.id, 10s);
    // Stops instead of skipping: after a missing answer the backend requests could no longer be
    // matched by position.
    if (!cb) break;
    lat.push_back(Millis(cb->time - t0));
    starts.push_back(t0);
    ends.push_back(cb->time);
  }
  auto breqs = st.backend().Requests();
  for (std::size_t i = 0; i < starts.size() && backend_before + i < breqs.size(); ++i) {
    to_backend.push_back(Millis(breqs[backend_before + i].time - starts[i]));
    from_backend.push_back(Millis(ends[i] - breqs[backend_before + i].time));
  }
  std::set<std::uint64_t> conns;
  std::size_t callbacks = 0;
  for (const auto& r : d.Requests())
    if (r.path.find("/callback") != std::string::npos) {
      conns.insert(r.connection);
      ++callbacks;
    }
  // The legs are percentiles of their own samples, so they need not add up exactly to the first
  // number.
  Note("%s: show-team one at a time: p50 %.2f ms = gateway leg %.2f + REST leg %.2f; %zu callbacks on %zu connections",
       Name(kind), Percentile(lat, 0.5), Percentile(to_backend, 0.5), Percentile(from_backend, 0.5), callbacks, conns.size());
  AddStats(t, "show-team, one at a time:", peer, Of(lat), false);

  // A burst: every interaction is injected at once, each timed from its own injection.
  auto burst_of = [&](const std::string& name, std::size_t n, std::uint64_t user_base, bool link,
                      std::vector<double>& callbacks, std::vector<double>& links) {
    // With link set, every interaction also ends in a direct message, and its time goes into
    // links. Both output vectors are appended to, so the caller hands over empty ones.
    Profile profile(st, std::string(Name(kind)) + "-" + name + "-burst");
    const std::size_t callbacks_before = d.Callbacks().size(), messages_before = d.Messages().size();
    const double cpu0 = bench::CpuSeconds(st.pid());
    std::vector<std::pair<sim::InjectedInteraction, Clock::time_point>> in;
    in.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      // A link burst uses a different user each time, because the user's DM channel is the only
      // way back from a message to its interaction. A show-team burst repeats the one caller whose
      // channel is known.
      std::string user = link ? UserId(user_base + i) : l.probe.caller;
      in.emplace_back(Inject(d, name, l.probe.guild, l.probe.text_channel, user), t0);
    }
    const double inject_ms = Millis(Clock::now() - in.front().second);
    const std::size_t requests_before = d.Requests().size();
    // 260 s for a burst of 1000: long enough for the rate limits to be worked off, so that slow
    // answers are measured and not cut.
    Ms limit = Ms(60000 + 200 * n);
    if (!Await(st, [&] { return d.Callbacks().size() >= callbacks_before + n; }, limit))
      Note("%s: %s burst: only %zu of %zu answered", Name(kind), name.c_str(), d.Callbacks().size() - callbacks_before, n);
    std::map<std::string, Clock::time_point> cb_time;
    // Only the first callback of an interaction counts, should there be several.
    for (const auto& cb : d.Callbacks())
      if (!cb_time.count(cb.interaction_id)) cb_time[cb.interaction_id] = cb.time;
    for (auto& [i, t0] : in)
      if (auto it = cb_time.find(i.id); it != cb_time.end()) callbacks.push_back(Millis(it->second - t0));
    {
      std::set<std::uint64_t> conns;
      auto reqs = d.Requests();
      std::size_t limited = 0, global = 0;
      Clock::time_point first{}, last{};
      for (std::size_t r = requests_before; r < reqs.size(); ++r) {
        conns.insert(reqs[r].connection);
        limited += reqs[r].status == 429;
        // Interaction and webhook routes are not bound by Discord's global limit, so they are left
        // out of the rate. The 429s were counted just before, on all routes.
        if (reqs[r].path.find("/interactions/") == 0 || reqs[r].path.find("/webhooks/") == 0) continue;
        if (!global++) first = reqs[r].time;
        last = reqs[r].time;
      }
      // A rate needs two requests: n of them span n - 1 intervals, so 11 requests within 2 s are 5
      // per second.
      if (global > 1)
        Note("%s: %s burst: %zu requests under the global limit at %.1f/s, %zu answered 429", Name(kind), name.c_str(),
             global, static_cast<double>(global - 1) / Seconds(last - first), limited);
      Note("%s: %s burst of %zu: injected in %.1f ms; callbacks p50 %.1f ms, max %.1f ms; %.0f us CPU each; REST on %zu connections",
           Name(kind), name.c_str(), n, inject_ms, Percentile(callbacks, 0.5), Of(callbacks).max,
           (bench::CpuSeconds(st.pid()) - cpu0) * 1e6 / static_cast<double>(n), conns.size());
    }
    if (!link) return;
    if (!Await(st, [&] { return d.Messages().size() >= messages_before + n; }, limit))
      Note("%s: %s burst: only %zu of %zu links sent", Name(kind), name.c_str(), d.Messages().size() - messages_before, n);
    for (std::size_t i = 0; i < n; ++i) {
      auto ch = d.DMChannelOf(UserId(user_base + i));
      if (!ch) continue;
      auto msgs = d.Messages(*ch);
      // in[i] and UserId(user_base + i) belong together because the injection loop used the same
      // index for both.
      if (!msgs.empty()) links.push_back(Millis(msgs.front().time - in[i].second));
    }
  };

  std::vector<double> cbs, links;
  burst_of("show-team", burst, 0, false, cbs, links);
  AddStats(t, "show-team, burst of " + std::to_string(burst) + ":", peer, Of(cbs), true);

  // link-steam: a new user each time, so every call opens a DM as a first-time user's would.
  std::vector<double> lcb, llink;
  for (std::size_t i = 0; i < link_singles; ++i) {
    std::string user = UserId(100000 + i);
    // Both link-steam figures run from this moment, so the time of the link message includes the
    // callback before it.
    auto t0 = Clock::now();
    auto in = Inject(d, "link-steam", l.probe.guild, l.probe.text_channel, user);
    auto cb = d.WaitForCallback(in.id, 10s);
    if (!cb) break;
    lcb.push_back(Millis(cb->time - t0));
    std::optional<std::string> ch;
    // The condition also stores the channel it finds, so ch is set exactly when the wait
    // succeeded.
    d.WaitUntil([&] { return (ch = d.DMChannelOf(user)).has_value(); }, 10s);
    if (!ch) break;
    auto m = d.WaitForMessage(*ch, 10s);
    if (!m) break;
    llink.push_back(Millis(m->time - t0));
  }
  AddStats(t, "link-steam, one at a time: callback", peer, Of(lcb), false);
  AddStats(t, "link-steam, one at a time: link message", peer, Of(llink), false);

  // burst_of appends, so the show-team samples must go before the vectors are used again.
  cbs.clear();
  links.clear();
  burst_of("link-steam", link_burst, 200000, true, cbs, links);
  AddStats(t, "link-steam, burst of " + std::to_string(link_burst) + ": callback", peer, Of(cbs), false);
  AddStats(t, "link-steam, burst of " + std::to_string(link_burst) + ": link message", peer, Of(links), false);
  Note("%s: latency runs done", Name(kind));
}

void Latency(const Settings& s, Table& t, int runs) {
  Note("== interaction latency (instant backend; Discord's rate limits as the simulator reports them)");
  LatencySetup l = MakeLatencySetup();
  for (int r = 0; r < runs; ++r)
    for (Kind k : {Kind::kBot, Kind::kPeer})
      if (k == Kind::kBot || s.peer) LatencyOnce(k, s, t, l);
}

// ---- 3. memory -----------------------------------------------------------------------------------

double RssAfterStartup(Kind kind, const Settings& s, std::size_t guilds, std::size_t voice_per_guild) {
  // Starts a fresh process, waits until the last guild answers a probe and returns its resident
  // memory in bytes, or NaN if any step fails. guilds must be at least 1, as the last one is the
  // probe; with no voice states the expected answer is the empty one.
  std::vector<sim::GuildInfo> gs;
  for (std::size_t i = 0; i < guilds; ++i) gs.push_back(sim::MakeGuild(sim::MakeSnowflake(i + 1), voice_per_guild, 4 << 10));
  ProbeSpec probe = ProbeOf(gs.back());
  Setting st(kind, s, {});
  st.discord().AddGuilds(gs);
  KnowProbe(st.backend(), probe);
  if (!st.Start() || !st.discord().WaitForIdentifies(1, 60s)) return NAN;
  // One READY plus the guilds. The limit is 260 s for 10,000 of them.
  if (!Await(st, [&] { return st.discord().DispatchesSent() >= 1 + guilds; }, Ms(guilds * 20 + 60000))) return NAN;
  auto in = Inject(st.discord(), "show-team", probe.guild, probe.text_channel, probe.caller);
  auto cb = st.discord().WaitForCallback(in.id, Ms(guilds * 20 + 60000));
  if (!cb || !ProbeAnswered(*cb, probe)) {
    Note("%s: memory probe not answered\n%s", Name(kind), st.Tail().c_str());
    return NAN;
  }
  std::this_thread::sleep_for(2s);  // let start-up's transient buffers go
  // The present size, not the peak: this stage asks what the cache costs to keep, not what loading
  // it took.
  double rss = static_cast<double>(bench::StatusBytes(st.pid(), "VmRSS"));
  Note("%s: %zu guilds, %zu voice states: RSS %.1f MB", Name(kind), guilds, guilds * voice_per_guild, rss / 1e6);
  return rss;
}

// Measures three fresh processes per round, so that no size inherits memory from another.
// Differences between them cancel the fixed cost of the program: 20 MB at 5,000 guilds and 22 MB
// at 10,000 make 2,000,000 / 5000 = 400 bytes per guild.
void Memory(const Settings& s, Table& t, int runs) {
  Note("== memory: RSS after start-up; slopes over 5,000 -> 10,000 guilds and 0 -> 100,000 voice states");
  for (int r = 0; r < runs; ++r) {
    for (Kind k : {Kind::kBot, Kind::kPeer}) {
      if (k == Kind::kPeer && !s.peer) continue;
      bool peer = k == Kind::kPeer;
      double g5 = RssAfterStartup(k, s, 5000, 0);
      double g10 = RssAfterStartup(k, s, 10000, 0);
      // 10,000 guilds with 10 people each are the 100,000 voice states that the slope below
      // divides by.
      double v100 = RssAfterStartup(k, s, 10000, 10);
      t.Add("memory: RSS MB, 10k guilds + 100k voice states", peer, v100 / 1e6, Better::kLower, ">= 10x below peer",
            TimesBelowPeer(10));
      t.Add("memory: bytes per voice state", peer, (v100 - g10) / 100000, Better::kLower, "< 64", Below(64));
      t.Add("memory: bytes per guild", peer, (g10 - g5) / 5000, Better::kLower, "< 512", Below(512));
    }
  }
}

// ---- 4. idle -------------------------------------------------------------------------------------

void Idle(const Settings& s, Table& t, int runs) {
  const int heartbeat_ms = 10000;
  // The window has to hold at least a couple of heartbeats; at one every 10 s the short one sees
  // about two.
  const auto window = s.full ? 60s : 20s;
  Note("== idle: %lld s with heartbeats every %d ms and nothing else", static_cast<long long>(window.count()), heartbeat_ms);
  for (int r = 0; r < runs; ++r) {
    for (Kind k : {Kind::kBot, Kind::kPeer}) {
      if (k == Kind::kPeer && !s.peer) continue;
      bool peer = k == Kind::kPeer;
      sim::E2EOptions o;
      o.discord.heartbeat_interval_ms = heartbeat_ms;
      Setting st(k, s, o);
      std::vector<sim::GuildInfo> gs;
      for (std::size_t i = 0; i < 100; ++i) gs.push_back(sim::MakeGuild(sim::MakeSnowflake(i + 1), i % 6, 8 << 10));
      st.discord().AddGuilds(gs);
      if (!st.Start() || !st.process().WaitForOutput("Bot is up!", 60s) ||
          !st.discord().WaitUntil([&] { return !st.discord().Commands().empty(); }, 60s)) {
        Note("%s: did not come up\n%s", Name(k), st.Tail().c_str());
        // Gives up on this program in this round only; the others still run.
        continue;
      }
      // Lets work left over from start-up finish, so that it does not count as idle activity.
      std::this_thread::sleep_for(3s);
      auto heartbeats = [&] {
        std::size_t n = 0;
        // Opcode 1 is the gateway's heartbeat.
        for (const auto& f : st.discord().ClientFrames()) n += f.op == 1;
        return n;
      };
      // The counters are read in the same order before and after the sleep, so the spans they
      // cover are nearly equal.
      auto sw0 = bench::Switches(st.pid());
      double cpu0 = bench::CpuSeconds(st.pid());
      std::size_t hb0 = heartbeats();
      auto t0 = Clock::now();
      std::this_thread::sleep_for(window);
      auto sw1 = bench::Switches(st.pid());
      double cpu1 = bench::CpuSeconds(st.pid());
      std::size_t hb1 = heartbeats();
      // Taken from the clock, not from the nominal window, since the sleep and the reads run a
      // little over.
      double minutes = Seconds(Clock::now() - t0) / 60;
      // A context switch stands for a wake-up here: a thread that sleeps and is woken by a timer
      // or a socket is switched out and in again.
      double wakeups = static_cast<double>(bench::TotalSwitches(sw1) - bench::TotalSwitches(sw0)) / minutes;
      double hb = static_cast<double>(hb1 - hb0) / minutes;
      std::string who;
      for (const auto& a : sw1) {
        // Stays 0 for a thread that was not there in the first sample, so a new thread's switches
        // all count.
        std::uint64_t before = 0;
        for (const auto& b : sw0)
          if (b.tid == a.tid) before = b.voluntary + b.involuntary;
        std::uint64_t d = a.voluntary + a.involuntary - before;
        if (d) who += " " + a.name + "=" + std::to_string(d);
      }
      Note("%s: %.0f wake-ups/min, %.0f heartbeats/min, %.1f ms CPU/min; per thread:%s", Name(k), wakeups, hb,
           (cpu1 - cpu0) * 1000 / minutes, who.c_str());
      // Each heartbeat costs a few switches (timer, send, the ACK); anything well beyond is polling.
      t.Add("idle: wake-ups per minute", peer, wakeups, Better::kLower, "heartbeat/timer wake-ups only",
            [hb](double b, double) -> std::optional<bool> { return b <= 8 * hb + 12; });
      // Helps to read the row above: at 6 heartbeats a minute its limit is 8 x 6 + 12 = 60
      // switches.
      t.Add("idle: heartbeats per minute", peer, hb, Better::kNone);
      t.Add("idle: CPU ms per minute", peer, (cpu1 - cpu0) * 1000 / minutes, Better::kLower);
    }
  }
}

// ---- 5. far Discord ------------------------------------------------------------------------------

// Discord at a distance, on a real delayed wire: bench/process/far-wire puts the bot in a network
// namespace of its own, joined to this one (the simulator's) by vde's wirefilter, which holds every
// Ethernet frame half the RTT in each direction. TCP and TLS handshakes, requests, answers and gateway
// frames all cross it; the simulator adds no delay of its own. The backend listens in the bot's
// namespace, on its 127.0.0.1, as a backend beside the bot would. The simulator's clock is Discord's
// now: a dispatch leaves it at injection and a callback counts at its arrival, so the figures are
// what a member would see, the whole RTT in them, and the 3 s window is checked on them as they are.
class Wire {
 public:
  // Starts the script and waits until it reports that the wire is up. Null means no wire, with the
  // reason already noted; the destructor copes with an object whose script never started.
  static std::unique_ptr<Wire> Up(int rtt_ms) {
    // The constructor is private, which make_unique cannot get past, hence the plain new.
    auto w = std::unique_ptr<Wire>(new Wire);
    const char* tmp = std::getenv("FCB_TEST_TMP");
    w->dir_ = std::string(tmp ? tmp : "/tmp") + "/far-wire";
    std::filesystem::create_directories(w->dir_);
    sim::ProcessOptions o;
    // The script takes the delay for one direction. The division is on integers, so an odd RTT
    // loses a millisecond: 81 becomes 40 each way.
    o.argv = {std::string(FCB_BENCH_DIR) + "/process/far-wire", w->dir_, std::to_string(rtt_ms / 2)};
    auto p = sim::Process::Start(o);
    if (!p) {
      Note("far: no wire: %s", p.error().c_str());
      return nullptr;
    }
    w->proc_ = std::move(*p);
    if (!w->proc_->WaitForOutput("ready ", 30s, 1, true)) {
      Note("far: the wire did not come up\n%s", w->proc_->Stderr().c_str());
      return nullptr;
    }
    std::string out = w->proc_->Stdout();
    // The number after "ready " is the pid of the process that holds the bot's network namespace
    // open; stoi stops at the first character that is not a digit.
    w->holder_ = std::stoi(out.substr(out.find("ready ") + 6));
    // Discord's names lead across the wire, in a mount namespace of the bot's own.
    w->hosts_ = w->dir_ + "/hosts";
    std::ofstream(w->hosts_) << "127.0.0.1 localhost\n10.80.0.1 discord.com gateway.discord.gg gateway-us-east1-c.discord.gg\n";
    return w;
  }
  ~Wire() {
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    proc_->WaitExitOrKill(10s);
  }

  // The path leads to the namespace only while the holder lives, so nothing may use it after this
  // object is gone.
  std::string netns() const { return "/proc/" + std::to_string(holder_) + "/ns/net"; }
  // What the measured process runs under: the far namespace, and its own /etc/hosts. Each step execs
  // the next, so the process keeps the pid it was started with.
  std::vector<std::string> Wrapper() const {
    // nsenter joins the network namespace, and unshare makes a private mount namespace, so that
    // the bind mount over /etc/hosts stays invisible outside. The shell takes the hosts file as $0
    // and the command appended after it as "$@".
    return {"nsenter", "--net=" + netns(), "--", "unshare", "-m", "--propagation", "private", "--", "sh", "-c",
            "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts_};
  }

  // The process's TCP connections to Discord's address, by their port on its side.
  static std::set<unsigned> Connections() {
    // Read on the simulator's side of the wire, where Discord's address is the local one and the
    // bot's port the remote one. It goes by address, not by process.
    std::set<unsigned> ports;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    // Skips the heading line.
    std::getline(in, line);
    while (std::getline(in, line)) {
      unsigned sl, la, lp, ra, rp, st;
      if (std::sscanf(line.c_str(), " %u: %X:%X %X:%X %X", &sl, &la, &lp, &ra, &rp, &st) != 6) continue;
      // The kernel prints the address as one 32-bit number in host byte order, so on a
      // little-endian machine its bytes read backwards. State 1 is an established connection.
      if (la == 0x0100500A && lp == 443 && st == 1) ports.insert(rp);  // 10.80.0.1:443, established
    }
    return ports;
  }

 private:
  Wire() = default;
  std::string dir_, hosts_;
  int holder_ = 0;
  std::unique_ptr<sim::Process> proc_;
};

struct FarOutcome {
  bool ok = false;
  std::vector<double> first, deferred_final;  // ms from injection; never: infinity
  // within counts first responses in time, whatever they said; answered and wrong judge the final
  // text instead, so the two do not add up with it.
  std::size_t within = 0, deferred = 0, answered = 0, wrong = 0;
  double all_s = NAN, last_s = NAN, cpu_s = NAN, cpu_ms_each = NAN, threads = NAN, rss_mb = NAN;
  double connections = NAN, new_connections = NAN;
};

// The same test as ProbeAnswered, but on plain text, because the final answer may be the message
// after a deferral and not the callback.
bool ListsProbe(const std::string& content, const ProbeSpec& p) {
  if (p.expected.empty()) return content == "No friend codes found";
  for (const auto& u : p.expected)
    if (content.find("<@" + u + ">") == std::string::npos) return false;
  return true;
}

// Injects n show-teams at once, then polls the simulator's logs until they are settled, sampling
// threads, memory and connections on the way. The verdict on each interaction comes afterwards,
// from the collected first responses and edits.
FarOutcome FarBurst(Kind kind, Setting& st, const ProbeSpec& probe, std::size_t n, const std::string& what) {
  FarOutcome out;
  auto& d = st.discord();
  Profile profile(st, std::string(Name(kind)) + "-far-" + what);
  // The connections left from earlier work; a port not in here at the end counts as new.
  const auto before = Wire::Connections();
  const double cpu0 = bench::ProcessCpuSeconds(st.pid());
  std::map<std::string, Clock::time_point> sent;
  auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    sent[Inject(d, "show-team", probe.guild, probe.text_channel, probe.caller).id] = t0;
  }
  // Peaks of samples taken about every 20 ms, so anything shorter can slip between two of them.
  std::uint64_t threads = 0, rss = 0;
  std::set<unsigned> seen_ports = before;
  // Final answers: a type 4 callback, or a type 5 and then a message through the interaction's token.
  std::map<std::string, sim::CallbackInfo> firsts;
  std::map<std::string, sim::MessageInfo> edits;
  // Can be called again and again: it adds what is new, ignores interactions of earlier bursts and
  // keeps the first entry for each ID.
  auto collect = [&] {
    for (auto& cb : d.Callbacks())
      if (sent.count(cb.interaction_id) && !firsts.count(cb.interaction_id)) firsts.emplace(cb.interaction_id, std::move(cb));
    for (auto& m : d.Messages())
      if (sent.count(m.via_interaction) && !edits.count(m.via_interaction)) edits.emplace(m.via_interaction, std::move(m));
    std::size_t done = 0;
    // Settled means refused, answered directly, or deferred with its edit seen. Only a deferral
    // still waiting for its edit stays open.
    for (const auto& [id, cb] : firsts) done += cb.status >= 400 || cb.type != 5 || edits.count(id);
    return done;
  };
  // Until everything is answered, or nothing more came for a while from a process that is not busy
  // either: what is left never will be. A process still working through the burst gets its time.
  const auto limit = Ms(30000 + 40 * n), stall = Ms(15000);
  std::size_t done = 0, seen = 0;
  auto progress = start;
  double progress_cpu = cpu0;
  while (Clock::now() - start < limit && st.Running()) {
    threads = std::max(threads, bench::StatusNumber(st.pid(), "Threads"));
    rss = std::max(rss, bench::StatusBytes(st.pid(), "VmRSS"));
    for (unsigned p : Wire::Connections()) seen_ports.insert(p);
    if ((done = collect()) >= n) break;
    const double cpu = bench::ProcessCpuSeconds(st.pid());
    if (firsts.size() + edits.size() > seen) {
      seen = firsts.size() + edits.size();
      progress = Clock::now();
      progress_cpu = cpu;
    } else if (Clock::now() - progress >= stall) {
      // Less than a tenth of one CPU over the window, 1.5 s out of 15, counts as idle, and the
      // burst is given up.
      if (cpu - progress_cpu < 0.1 * Seconds(stall)) break;
      progress = Clock::now();  // busy: another window
      progress_cpu = cpu;
    }
    std::this_thread::sleep_for(20ms);
  }
  // A process that has gone can no longer be asked, so the CPU figures become NaN instead of
  // something misleading.
  const double cpu1 = st.Running() ? bench::ProcessCpuSeconds(st.pid()) : NAN;
  if (done < n) {
    std::size_t refused = 0;
    for (const auto& [id, cb] : firsts) refused += cb.status >= 400;
    Note("%s: far burst of %zu: %zu settled after %.0f s (%zu first responses, %zu refused, %zu edits)\n%s", Name(kind), n,
         done, Seconds(Clock::now() - start), firsts.size(), refused, edits.size(), st.Tail().c_str());
  }
  Clock::time_point last{};
  for (const auto& [id, cb] : firsts) {
    const auto t0 = sent[id];
    // Left out here, a refused callback becomes one of the infinite entries added after the loop.
    if (cb.status >= 400) continue;
    out.first.push_back(Millis(cb.time - t0));
    if ((cb.type == 4 || cb.type == 5) && cb.time - t0 <= 3s) ++out.within;
    std::string final_content = cb.content;
    Clock::time_point final_time = cb.time;
    if (cb.type == 5) {
      ++out.deferred;
      auto e = edits.find(id);
      if (e == edits.end()) {
        // A deferral without an edit is neither answered nor wrong, but infinitely late in its own
        // percentile.
        out.deferred_final.push_back(INFINITY);
        continue;
      }
      out.deferred_final.push_back(Millis(e->second.time - t0));
      final_content = e->second.content;
      final_time = e->second.time;
    }
    if (!ListsProbe(final_content, probe)) {
      ++out.wrong;
      continue;
    }
    ++out.answered;
    last = std::max(last, final_time);
  }
  // What was never answered is infinitely late, not left out of the percentiles.
  out.first.resize(n, INFINITY);
  out.ok = true;
  if (last != Clock::time_point{}) out.last_s = Seconds(last - start);
  // One missing or wrong answer makes this infinite, while last_s still tells when the last
  // correct one came.
  out.all_s = out.answered < n ? INFINITY : out.last_s;
  out.cpu_s = cpu1 - cpu0;
  // Divides by the correct answers, so work spent on failed ones raises the cost of the rest; with
  // none, the figure stays NaN.
  if (out.answered) out.cpu_ms_each = out.cpu_s * 1000 / static_cast<double>(out.answered);
  out.threads = static_cast<double>(threads);
  out.rss_mb = static_cast<double>(rss) / 1e6;
  out.connections = static_cast<double>(seen_ports.size());
  std::size_t fresh = 0;
  for (unsigned p : seen_ports) fresh += !before.count(p);
  out.new_connections = static_cast<double>(fresh);
  return out;
}

// Writes one burst in full to the notes and its main figures to the table. The infinite entries
// are kept on purpose: a p99 of inf shows that more than one in a hundred went unanswered.
void FarRows(Table& t, bool peer, const std::string& L, std::size_t n, const FarOutcome& f) {
  Stats first_s = Of(f.first), final_s = Of(f.deferred_final);
  Note("%s: %s: first responses from %.0f ms, p10 %.0f, p50 %.0f ms, p99 %.0f ms, %zu within 3 s; %zu deferred (edits p50 %.0f ms, p99 %.0f ms); "
       "%zu answered (%zu wrong), the last after %.2f s; %.2f s CPU, %.3f ms each; %.0f connections (%.0f new); "
       "%.0f threads, %.0f MB RSS",
       peer ? "peer" : "bot", L.c_str(), f.first.empty() ? NAN : *std::min_element(f.first.begin(), f.first.end()),
       Percentile(f.first, 0.1), first_s.p50, first_s.p99, f.within, f.deferred, final_s.p50, final_s.p99,
       f.answered, f.wrong, f.last_s, f.cpu_s, f.cpu_ms_each, f.connections, f.new_connections, f.threads, f.rss_mb);
  t.Add(L + ": answered within 3 s", peer, static_cast<double>(f.within), Better::kHigher,
        "= " + std::to_string(n) + "/" + std::to_string(n), AtLeast(static_cast<double>(n)));
  t.Add(L + ": first response p50 ms", peer, first_s.p50, Better::kLower);
  t.Add(L + ": first response p99 ms", peer, first_s.p99, Better::kLower);
  t.Add(L + ": deferred (type 5)", peer, static_cast<double>(f.deferred), Better::kNone);
  t.Add(L + ": deferred, to the edit p99 ms", peer, final_s.p99, Better::kLower);
  t.Add(L + ": s until all answered", peer, f.all_s, Better::kLower);
  t.Add(L + ": CPU ms per answered show-team", peer, f.cpu_ms_each, Better::kLower, "<= 0.15 ms", AtMost(0.15));
  t.Add(L + ": connections to Discord (new)", peer, f.new_connections, Better::kNone);
  t.Add(L + ": threads (peak)", peer, f.threads, Better::kLower);
  t.Add(L + ": RSS MB (peak)", peer, f.rss_mb, Better::kLower);
}

// The far Discord's options: across the wire, the backend on the bot's side, `streams` HTTP/2 streams a
// connection; with --far-front nginx, Debian's nginx on 10.80.0.1:443 in front of a plain simulator.
sim::E2EOptions FarOptions(const Settings& s, const Wire& wire, std::uint32_t streams) {
  sim::E2EOptions o;
  o.discord.http2 = s.http2;
  o.discord.h2_streams = streams;
  o.discord_host = "10.80.0.1";
  o.backend_netns = wire.netns();
  o.bot_wrapper = wire.Wrapper();
  o.behind_front = s.far_nginx;
  return o;
}

std::unique_ptr<e2e::NginxFront> FarFront(const Settings& s, Setting& st, std::uint32_t streams) {
  // Without nginx the simulator itself faces the wire, and the caller holds a null pointer.
  if (!s.far_nginx) return nullptr;
  // Gives every front started in this process its own directory, so that none finds the files of
  // the one before.
  static int serial = 0;
  const char* tmp = std::getenv("FCB_TEST_TMP");
  const char* cert = std::getenv("FCB_TEST_CERT");
  const char* key = std::getenv("FCB_TEST_KEY");
  e2e::FrontOptions f{.dir = std::string(tmp ? tmp : "/tmp") + "/far-nginx-" + std::to_string(++serial),
                      .upstream_port = st.discord().port(),
                      .cert_file = cert ? cert : "",
                      .key_file = key ? key : "",
                      .http_directives = streams == 128 ? "" : "  http2_max_concurrent_streams " + std::to_string(streams) + ";\n",
                      .address = "10.80.0.1"};
  // Needs the simulator's port, so the Setting must exist already, and must come before its
  // process starts, as that connects through the front.
  auto front = e2e::NginxFront::Start(std::move(f));
  // Thrown rather than noted: main then ends the remaining stages and prints what has been
  // measured so far.
  if (!front) throw std::runtime_error("nginx: " + front.error());
  return std::move(*front);
}

// The floor: a minimal client on the bot's side of the same wire, its connections opened and warm
// before the burst, each on a libcurl multi handle of its own so that the burst is spread over all of
// them, answering every interaction with a fixed callback the moment it is injected. It skips the
// gateway: it is handed the interactions at injection, so half an RTT (the dispatch's way across) is
// added to its figures.
std::vector<double> FloorBurst(const Wire& wire, sim::Simulator& d, const ProbeSpec& probe, std::size_t n,
                               std::size_t connections, Ms rtt) {
  const char* ca = std::getenv("FCB_TEST_CA");
  const std::string resolve = "discord.com:443:10.80.0.1";
  const std::string base = "https://discord.com/api/v9";
  // One list for each client thread. The driver fills them under the mutex before it sets go, and
  // a thread reads its own only after seeing go, so no further locking is needed.
  std::vector<std::vector<sim::InjectedInteraction>> share(connections);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t warm = 0, failed = 0;
  std::string why;
  bool go = false;
  // Shared by all threads, which only read it, and freed after they have been joined.
  curl_slist* json = curl_slist_append(nullptr, "Content-Type: application/json");
  auto easy = [&](curl_slist* hosts, const std::string& url, const std::string* body) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, hosts);
    if (ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
    // Makes a transfer wait for the connection already there and share it, instead of opening
    // another.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 20000L);
    // Throws the response body away. The plus sign turns the lambda into a function pointer, which
    // is what a variadic call must be given.
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t a, size_t b, void*) { return a * b; });
    if (body) {
      // libcurl keeps this pointer and does not copy the text, so the string has to live until the
      // transfer is over; the callback body outlives all the threads.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, json);
    }
    return e;
  };
  auto run = [](CURLM* m) {
    int running = 1;
    while (running) {
      curl_multi_perform(m, &running);
      if (running) curl_multi_poll(m, nullptr, 0, 100, nullptr);
    }
    while (CURLMsg* msg = [&] { int q; return curl_multi_info_read(m, &q); }()) {
      curl_multi_remove_handle(m, msg->easy_handle);
      curl_easy_cleanup(msg->easy_handle);
    }
  };
  const std::string body = R"({"type":4,"data":{"content":"floor"}})";
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < connections; ++c)
    threads.emplace_back([&, c] {
      // setns moves only the calling thread, so each client enters the bot's namespace by itself
      // while the simulator and the driver stay where they are. It must happen before the first
      // socket is opened, as a socket keeps the namespace it was made in.
      int fd = ::open(wire.netns().c_str(), O_RDONLY | O_CLOEXEC);
      bool in = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      curl_slist* hosts = curl_slist_append(nullptr, resolve.c_str());
      CURLM* m = curl_multi_init();
      curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
      // One connection per multi handle, with the requests multiplexed on it, so the number of
      // threads is the number of connections.
      curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
      long status = 0;
      CURLcode rc = CURLE_FAILED_INIT;
      curl_slist* auth = curl_slist_append(nullptr, ("Authorization: Bot " + d.options().token).c_str());
      if (in) {
        // A plain request whose only purpose is to get the TCP and TLS handshakes done before the
        // burst.
        CURL* e = easy(hosts, base + "/gateway", nullptr);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, auth);
        curl_multi_add_handle(m, e);
        int running = 1;
        while (running) {
          curl_multi_perform(m, &running);
          if (running) curl_multi_poll(m, nullptr, 0, 100, nullptr);
        }
        int q;
        if (CURLMsg* msg = curl_multi_info_read(m, &q)) rc = msg->data.result;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(m, e);
        curl_easy_cleanup(e);  // the connection stays with the multi handle
      }
      {
        std::unique_lock lk(mu);
        // Counted for failures too: the driver waits for all the threads, and one that stayed
        // silent would hold it for ever.
        ++warm;
        if (status != 200) {
          ++failed;
          why = in ? std::string(curl_easy_strerror(rc)) + ", HTTP " + std::to_string(status) : "cannot enter the bot's namespace";
        }
        cv.notify_all();
        // The condition covers both a wake-up without cause and a go that was set before this
        // thread began to wait.
        cv.wait(lk, [&] { return go; });
      }
      for (const auto& i : share[c]) curl_multi_add_handle(m, easy(hosts, base + "/interactions/" + i.id + "/" + i.token + "/callback", &body));
      run(m);
      curl_multi_cleanup(m);
      curl_slist_free_all(hosts);
      curl_slist_free_all(auth);
    });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return warm == connections; });
  }
  if (failed) Note("floor: %zu of %zu connections did not warm up (%s)", failed, connections, why.c_str());
  std::map<std::string, Clock::time_point> sent;
  {
    std::lock_guard lk(mu);
    for (std::size_t i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      auto in = Inject(d, "show-team", probe.guild, probe.text_channel, probe.caller);
      sent[in.id] = t0;
      // Dealt out in turn: with 32 connections, interaction 33 goes to thread 1.
      share[i % connections].push_back(std::move(in));
    }
    go = true;
  }
  cv.notify_all();
  // Every transfer is over after this, so the header list can be freed and the callbacks read.
  for (auto& t : threads) t.join();
  curl_slist_free_all(json);
  std::vector<double> first;
  std::size_t refused = 0;
  for (const auto& cb : d.Callbacks())
    if (auto it = sent.find(cb.interaction_id); it != sent.end()) {
      // With an RTT of 80 ms, 40 ms are added to the measured time.
      if (cb.status < 400) first.push_back(Millis(cb.time - it->second + rtt / 2));
      else ++refused;
    }
  if (refused) Note("floor: %zu callbacks refused", refused);
  // Refused and missing answers become infinite, as in FarBurst, which keeps the two comparable.
  first.resize(n, INFINITY);
  return first;
}

// Builds the same surroundings as a far run but starts no bot; Kind::kBot is there only because
// the constructor wants a kind. The figures go into the bot's column without a direction, so they
// get no ratio.
void FloorOnce(const Settings& s, Table& t, const LatencySetup& l, const Wire& wire, std::size_t n, std::uint32_t streams) {
  Setting st(Kind::kBot, s, FarOptions(s, wire, streams));
  auto front = FarFront(s, st, streams);
  st.discord().AddGuild(l.guild);
  constexpr std::size_t kConnections = 32;
  Stats f = Of(FloorBurst(wire, st.discord(), l.probe, n, kConnections, Ms(s.rtt_ms)));
  const std::string L = "burst " + std::to_string(n) + " far, " + std::to_string(streams) + " streams, floor (" +
                        std::to_string(kConnections) + " warm connections)";
  Note("floor: %s: p50 %.0f ms, p99 %.0f ms", L.c_str(), f.p50, f.p99);
  t.Add(L + ": p50 ms", false, f.p50, Better::kNone);
  t.Add(L + ": p99 ms", false, f.p99, Better::kNone);
}

// A fresh process per run: after its warm-up answer, a first burst of `n` on the pool that one answer
// left, then, a minute after the first began, a second on what the first left.
void FarOnce(Kind kind, const Settings& s, Table& t, const LatencySetup& l, const Wire& wire, std::size_t n,
             std::uint32_t streams, bool pinned) {
  const bool peer = kind == Kind::kPeer;
  Setting st(kind, s, FarOptions(s, wire, streams), pinned ? &s.subject_cpus : &s.all_cpus);
  // Declared after st and therefore stopped before the simulator behind it.
  auto front = FarFront(s, st, streams);
  st.discord().AddGuilds(l.others);
  st.discord().AddGuild(l.guild);
  KnowProbe(st.backend(), l.probe);
  if (!st.Start() || !st.process().WaitForOutput("Bot is up!", 120s) ||
      !st.discord().WaitUntil([&] { return !st.discord().Commands().empty(); }, 60s)) {
    Note("%s: did not come up\n%s", Name(kind), st.Tail().c_str());
    return;
  }
  // One answer first, as a bot that has been running would have given.
  auto first = Inject(st.discord(), "show-team", l.probe.guild, l.probe.text_channel, l.probe.caller);
  // Any callback will do here, a deferral included; the content is judged in the bursts.
  auto cb = st.discord().WaitForCallback(first.id, 60s);
  if (!cb) {
    Note("%s: show-team not answered\n%s", Name(kind), st.Tail().c_str());
    return;
  }
  std::this_thread::sleep_for(3s);  // a deferred first answer has its edit by now
  const std::string L = "burst " + std::to_string(n) + " far, " + std::to_string(streams) + " streams" +
                        (pinned ? "" : ", unpinned");
  const auto began = Clock::now();
  FarOutcome f1 = FarBurst(kind, st, l.probe, n, std::to_string(n) + "-" + std::to_string(streams) + "-first");
  if (!f1.ok) return;
  FarRows(t, peer, L + ", first", n, f1);
  // Returns at once if the first burst took longer than the gap.
  std::this_thread::sleep_until(began + s.far_gap);
  FarOutcome f2 = FarBurst(kind, st, l.probe, n, std::to_string(n) + "-" + std::to_string(streams) + "-second");
  if (!f2.ok) return;
  FarRows(t, peer, L + ", second", n, f2);
}

void Far(const Settings& s, Table& t, int runs) {
  std::vector<std::size_t> bursts = {1000};
  if (s.full) bursts.push_back(5000);
  Note("== far Discord: %d ms RTT on a delayed wire (both directions, handshakes and gateway frames), show-team bursts "
       "a minute apart, REST over %s", s.rtt_ms, s.http2 ? "HTTP/2 where offered" : "HTTP/1.1 only");
  auto wire = Wire::Up(s.rtt_ms);
  // Only this stage is dropped; the others keep their rows.
  if (!wire) return;
  LatencySetup l = MakeLatencySetup();
  // When the subject already has every CPU, an unpinned run would repeat the pinned one under
  // another name.
  const bool unpinned = s.far_unpinned && s.all_cpus != s.subject_cpus;
  if (s.far_unpinned && !unpinned) Note("the subject has every CPU already: no unpinned rows");
  // Pinned and unpinned take turns, so that a change in the machine's load falls on both. The peer is
  // compared on the pinned rows only.
  for (std::size_t n : bursts)
    for (std::uint32_t streams : s.far_streams)
      for (int r = 0; r < runs; ++r) {
        if (s.far_pinned)
          for (Kind k : {Kind::kBot, Kind::kPeer})
            if (k == Kind::kBot || s.peer) FarOnce(k, s, t, l, *wire, n, streams, true);
        if (unpinned) FarOnce(Kind::kBot, s, t, l, *wire, n, streams, false);
        FloorOnce(s, t, l, *wire, n, streams);
      }
}

// ---- micro-benchmark rows ------------------------------------------------------------------------

void Micro(const std::string& path, Table& t) {
  // A file that is missing or not valid JSON adds no rows and is no error, so the process figures
  // are printed either way.
  std::ifstream in(path);
  if (!in) return;
  nlohmann::json j;
  try {
    in >> j;
  } catch (const std::exception&) {
    return;
  }
  for (const auto& b : j.value("benchmarks", nlohmann::json::array())) {
    std::string name = b.value("name", "");
    // With repetitions the report also holds mean, deviation and the like; of these aggregates
    // only the median is wanted. Rows of single runs pass.
    if (b.value("run_type", "") == "aggregate" && b.value("aggregate_name", "") != "median") continue;
    double ns = b.value("real_time", 0.0);
    std::string unit = b.value("time_unit", "ns");
    // Brings the time to nanoseconds: 1.5 us becomes 1500.
    if (unit == "us") ns *= 1e3;
    if (unit == "ms") ns *= 1e6;
    // "BM_X/10_median" becomes "BM_X/10". A name without the suffix stays whole, since substr
    // accepts a length beyond the end.
    auto base = name.substr(0, name.find("_median"));
    // Tested before the broader BM_Decode prefix below, so guild decoding is shown as throughput
    // and the small events as time. Names that match neither list are left out of the table.
    if (b.contains("bytes_per_second") &&
        (base.find("BM_DecodeGuildCreate") == 0 || base.find("BM_Inflate") == 0 || base.find("BM_Zlib") == 0))
      t.Add("micro " + base + " MB/s", false, b["bytes_per_second"].get<double>() / 1e6, Better::kHigher);
    else if (base.find("BM_Decode") == 0 || base.find("BM_Cache") == 0 || base.find("BM_Guild") == 0 ||
             base.find("BM_EncodeUsers") == 0 || base.find("BM_ShowTeam") == 0)
      t.Add("micro " + base + " ns", false, ns, Better::kLower);
  }
}

// Splits at commas and drops empty parts, so "a,,b," gives a and b. The result is a set:
// duplicates merge, and the order is that of the text, with "1024" before "128".
std::set<std::string> List(const std::string& v) {
  std::set<std::string> out;
  for (std::size_t p = 0; p <= v.size();) {
    auto q = v.find(',', p);
    if (q == std::string::npos) q = v.size();
    if (q > p) out.insert(v.substr(p, q - p));
    p = q + 1;
  }
  return out;
}

// The CPUs this process is allowed to use, not all the machine has, so a limit set from outside is
// kept. It has to be called before PinSelf narrows the list.
std::vector<int> Cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> v;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) v.push_back(c);
  return v;
}

}  // namespace

// Reads the arguments, divides the CPUs, runs the chosen stages in a fixed order and prints one
// table. The exit status is 2 for wrong usage or a missing namespace and 0 otherwise, even when
// targets were missed or a stage stopped early.
int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument as this option's value and moves i past it, so the loop does
    // not read it as an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--full") s.full = true;
    else if (a == "--runs") s.runs = std::stoi(next());
    else if (a == "--no-peer") s.peer = false;
    else if (a == "--cpus") s.cpus = std::stoi(next());
    else if (a == "--micro") s.micro_json = next();
    else if (a == "--rtt") s.rtt_ms = std::stoi(next());
    else if (a == "--http1") s.http2 = false;
    else if (a == "--far-streams") {
      // The given values replace the defaults instead of joining them.
      s.far_streams.clear();
      for (const auto& v : List(next())) s.far_streams.push_back(static_cast<std::uint32_t>(std::stoul(v)));
    } else if (a == "--far-gap") s.far_gap = Ms(std::stoi(next()) * 1000);
    else if (a == "--far-front") {
      const std::string front = next();
      if (front != "nginx" && front != "sim") {
        std::fprintf(stderr, "--far-front takes nginx or sim\n");
        return 2;
      }
      s.far_nginx = front == "nginx";
    }
    else if (a == "--only") s.only = List(next());
    else if (a == "--far-as") {
      auto as = List(next());
      // erase returns how many elements it removed, 0 or 1, which doubles as the flag. Whatever is
      // still in the set afterwards is an unknown word.
      s.far_pinned = as.erase("pinned");
      s.far_unpinned = as.erase("unpinned");
      if (!as.empty() || !(s.far_pinned || s.far_unpinned)) {
        std::fprintf(stderr, "--far-as takes pinned, unpinned or both: pinned,unpinned\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--full] [--runs N] [--only ingest,latency,memory,idle,far] [--no-peer] [--cpus N] [--rtt MS] [--http1] [--far-as pinned,unpinned] [--far-streams 128,256] [--far-gap S] [--far-front nginx|sim] [--micro FILE]\n", argv[0]);
      return 2;
    }
  }
  if (!sim::E2E::InNamespace()) {
    std::fprintf(stderr, "run me through scripts/netns-run\n");
    return 2;
  }
  if (s.peer && !PeerInstalled()) {
    Note("the peer's packages are not installed (npm ci in %s): bot only", PeerDir().c_str());
    s.peer = false;
  }
  // The measured process gets the last CPUs, the simulator and this driver the others.
  auto cpus = Cpus();
  s.all_cpus = cpus;
  // With 8 CPUs and --cpus 1, the subject gets the last one and the driver the other seven. With
  // no CPU to spare nobody is pinned apart, and the figures include the competition.
  if (static_cast<int>(cpus.size()) > s.cpus) {
    s.subject_cpus.assign(cpus.end() - s.cpus, cpus.end());
    s.driver_cpus.assign(cpus.begin(), cpus.end() - s.cpus);
    // Done before any simulator exists, because threads and child processes inherit the CPUs of
    // the thread that starts them.
    bench::PinSelf(s.driver_cpus);
  } else {
    s.subject_cpus = cpus;
  }
  // A subject that closes its connection while the simulator writes must lead to a failed write,
  // not to the end of the whole benchmark.
  std::signal(SIGPIPE, SIG_IGN);

  Table t;
  try {
    if (s.Wants("ingest")) {
      Ingest(s, t, 1000, 1, s.Runs(3, 5));
      Ingest(s, t, 10000, 1, s.Runs(1, 3));
      Ingest(s, t, 10000, 4, s.Runs(1, 3));
    }
    if (s.Wants("latency")) Latency(s, t, s.Runs(1, 3));
    if (s.Wants("memory")) Memory(s, t, s.Runs(1, 3));
    if (s.Wants("idle")) Idle(s, t, s.Runs(1, 1));
    if (s.Wants("far")) Far(s, t, s.Runs(1, 3));
  } catch (const std::exception& e) {
    // An exception ends the remaining stages, but the rows gathered so far are still printed
    // below.
    Note("benchmark stopped: %s", e.what());
  }
  if (!s.micro_json.empty()) Micro(s.micro_json, t);
  t.Print(s);
  return 0;
}
