// The packaged service under a real systemd as PID 1: a container booted with systemd-nspawn from a
// root file system of its own (tests/service/stage.sh builds it), inside the test namespace, so
// that the simulator and the sample backend on this namespace's loopback are Discord and the backend
// for the bot in the container. The checks run in order on one container, as an operator would:
// the README's steps, the commands, an outage, a wedged bot, a restart, a stop, a start-up outage,
// configuration errors, the README's steps once more, the README's removal of the commands, and what
// the journal says of it all.
//
// systemd never boots on this machine's own root: only on the overlay built here over the cached
// root file system, which Boot checks before it starts the container.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/e2e.hpp"
#include "sim/process.hpp"
#include "support/sample.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::Ms;

using sample::kAlice;
using sample::kGuild;
using sample::kText;
constexpr const char* kVoice = sample::kGeneral;
constexpr const char* kUnit = "friendcode-bot.service";
// A token of Discord's shape, so that a leak into the journal cannot hide among ordinary words.
constexpr const char* kToken = "MTAwMDAwMDAwMDAwMDAwMDAx.GsimTk.c2VjcmV0LXRva2VuLWZvci10ZXN0cw";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Ran {
  int code = -1;  // -1: killed or timed out
  std::string out, err;
};

Ran Run(std::vector<std::string> argv, Ms timeout = 60s) {
  auto p = sim::Process::Start({.argv = std::move(argv)});
  if (!p) return {.err = p.error()};
  auto status = (*p)->WaitExitOrKill(timeout);
  return {status.exited ? status.code : -1, (*p)->Stdout(), (*p)->Stderr()};
}

bool WaitUntil(const std::function<bool()>& done, Ms timeout, Ms every = 200ms) {
  auto end = sim::Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (sim::Clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The shell lines of a ```sh block of the README's "Running as a service" that holds `needle`, without
// a journalctl that follows the log for ever.
std::string ReadmeBlock(const std::string& needle) {
  std::ifstream f(Env("FCB_README"));
  std::string line, block;
  bool in_section = false, in_block = false;
  std::vector<std::string> blocks;
  while (std::getline(f, line)) {
    if (line.starts_with("## ")) in_section = line == "## Running as a service";
    if (!in_section) continue;
    if (!in_block && line == "```sh") {
      in_block = true;
      block.clear();
    } else if (in_block && line == "```") {
      in_block = false;
      blocks.push_back(block);
    } else if (in_block && !line.starts_with("journalctl ")) {
      block += line + "\n";
    }
  }
  for (const auto& b : blocks)
    if (b.find(needle) != std::string::npos) return b;
  return {};
}

// The service set-up: the block that installs config.yaml.
std::string ReadmeSetUp() { return ReadmeBlock("/etc/friendcode-bot/config.yaml"); }

// A booted container on an overlay of the cached root: what is written here stays in the test
// namespace's memory and goes with it.
class Container {
 public:
  ~Container() { Stop(); }

  // Empty on success, else why the container could not be booted (the machine, not the bot).
  std::string Boot() {
    const std::string rootfs = Env("FCB_CONTAINER_ROOTFS");
    if (rootfs.empty() || !fs::exists(fs::path(rootfs) / "usr/lib/systemd/systemd"))
      return "no root file system in FCB_CONTAINER_ROOTFS (tests/service/stage.sh builds it)";
    if (Env("FCB_IN_NETNS") != "1" || Env("FCB_TEST_TMP").empty()) return "not inside scripts/netns-run";
    base_ = fs::path(Env("FCB_TEST_TMP")) / "container";
    root_ = base_ / "root";
    // The namespace's mounts are private to it and end with it; /run/systemd too, where nspawn
    // keeps what it shares with the container.
    std::string setup = "set -e; d=" + base_.string() + "; mkdir -p $d; mount -t tmpfs -o mode=0755,size=1g tmpfs $d;"
                        " mkdir $d/upper $d/work $d/root;"
                        " mount -t overlay overlay -o lowerdir=" + rootfs + ",upperdir=$d/upper,workdir=$d/work $d/root;"
                        " mkdir -p /run/systemd; mount -t tmpfs -o mode=0755,size=16m tmpfs /run/systemd";
    if (auto r = Run({"sh", "-c", setup}); r.code != 0) return "cannot mount the container's root: " + r.err;
    mounted_ = true;
    if (auto why = MakeCgroups(); !why.empty()) return why;

    // Never the machine's own root: the directory must be the overlay mounted just now.
    std::error_code ec;
    if (fs::canonical(root_, ec) == fs::path("/") || ec || !IsOverlayMount(root_))
      return "refusing to boot: " + root_.string() + " is not the container's own root";

    WriteFile(root_ / "usr/local/bin/sudo", "#!/bin/sh\nexec \"$@\"\n");  // the README's commands as root
    fs::permissions(root_ / "usr/local/bin/sudo", fs::perms::owner_all | fs::perms::group_read |
                                                   fs::perms::group_exec | fs::perms::others_read |
                                                   fs::perms::others_exec);
    fs::copy_file(Env("FCB_CONTAINER_DEB"), root_ / "root/friendcode-bot.deb");
    if (!Env("FCB_CONTAINER_DROPIN").empty()) {
      fs::create_directories(root_ / "etc/systemd/system/friendcode-bot.service.d");
      fs::copy_file(Env("FCB_CONTAINER_DROPIN"), root_ / "etc/systemd/system/friendcode-bot.service.d/zz-trial.conf");
    }

    std::string enter;
    for (const auto& d : cgroups_) enter += "echo $$ > " + d.string() + "/cgroup.procs; ";
    // The container halts (nspawn's answer to SIGTERM) should this test die without a word.
    auto p = sim::Process::Start(
        {.argv = {"sh", "-c",
                  enter + "exec setpriv --pdeathsig TERM systemd-nspawn --quiet --boot --directory=" + root_.string() +
                      " --machine=fcb-check --register=no --keep-unit --console=passive --link-journal=no"
                      " --bind-ro=/etc/hosts --bind-ro=" + Env("FCB_TEST_CA") + ":/etc/ssl/certs/ca-certificates.crt"}});
    if (!p) return "cannot start systemd-nspawn: " + p.error();
    nspawn_ = std::move(*p);
    if (!WaitUntil([&] { return FindInit(); }, 30s))
      return "systemd-nspawn started no systemd: " + nspawn_->Stderr();
    std::string state;
    WaitUntil(
        [&] {
          state = Exec("systemctl is-system-running --wait", 30s).out;
          return state.starts_with("running") || state.starts_with("degraded") || !nspawn_->Running();
        },
        120s, 1s);
    if (!state.starts_with("running") && !state.starts_with("degraded"))
      return "the container did not finish booting (" + state + "): " + nspawn_->Stderr() +
             Exec("systemctl --failed --no-pager; journalctl -b --no-pager | tail -30").out;
    return {};
  }

  // A shell command as root inside the container.
  Ran Exec(const std::string& command, Ms timeout = 60s) const {
    return Run({"nsenter", "--target", std::to_string(init_), "--mount", "--uts", "--ipc", "--pid", "--cgroup",
                "--root", "--wd", "env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/root",
                "sh", "-c", command},
               timeout);
  }

  std::map<std::string, std::string> Show() const {
    std::map<std::string, std::string> props;
    std::istringstream in(Exec(std::string("systemctl show --no-pager ") + kUnit).out);
    for (std::string line; std::getline(in, line);)
      if (auto eq = line.find('='); eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    return props;
  }
  std::string Show(const std::string& property) const { return Show()[property]; }
  std::string Journal() const { return Exec(std::string("journalctl --no-pager -o cat -u ") + kUnit).out; }

  const fs::path& root() const { return root_; }

 private:
  // A cgroup of its own in each hierarchy nspawn uses, so that what the container creates there
  // stays below it and goes with it.
  std::string MakeCgroups() {
    std::ifstream in("/proc/self/cgroup");
    const std::string name = "fcb-container-" + std::to_string(::getpid());
    for (std::string line; std::getline(in, line);) {
      auto a = line.find(':'), b = line.find(':', a + 1);
      std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
      fs::path mount;
      if (controllers == "name=systemd") mount = "/sys/fs/cgroup/systemd";
      else if (controllers.empty()) mount = fs::exists("/sys/fs/cgroup/unified") ? "/sys/fs/cgroup/unified" : "/sys/fs/cgroup";
      else continue;
      fs::path dir = mount / fs::path(path).relative_path() / name;
      std::error_code ec;
      if (!fs::exists(mount / "cgroup.procs") || !fs::create_directory(dir, ec))
        return "cannot make a cgroup for the container in " + mount.string();
      cgroups_.push_back(dir);
    }
    if (cgroups_.empty()) return "no cgroup hierarchy for systemd";
    return {};
  }

  static bool IsOverlayMount(const fs::path& dir) {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string id, parent, dev, root, point;
      f >> id >> parent >> dev >> root >> point;
      if (point == dir.string() && line.find(" - overlay ") != std::string::npos) return true;
    }
    return false;
  }

  bool FindInit() {
    std::ifstream children("/proc/" + std::to_string(nspawn_->pid()) + "/task/" + std::to_string(nspawn_->pid()) +
                           "/children");
    for (int pid; children >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (comm >> name && name == "systemd") {
        init_ = pid;
        return true;
      }
    }
    return false;
  }

  void Stop() {
    if (nspawn_) {
      nspawn_->Signal(SIGTERM);  // nspawn halts the container
      if (!nspawn_->WaitExit(60s)) {
        if (init_ > 0) ::kill(init_, SIGKILL);  // the end of a PID namespace's init ends all of it
        nspawn_->WaitExitOrKill(10s);
      }
      nspawn_.reset();
    }
    if (mounted_) {
      ::umount2(root_.c_str(), MNT_DETACH);
      ::umount2("/run/systemd", MNT_DETACH);
      ::umount2(base_.c_str(), MNT_DETACH);
    }
    for (const auto& d : cgroups_) RemoveCgroup(d);
  }

  // Children first; a cgroup goes once its last process has.
  static void RemoveCgroup(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> dirs;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_directory(ec)) dirs.push_back(it->path());
    dirs.push_back(dir);
    std::sort(dirs.begin(), dirs.end(), [](auto& a, auto& b) { return a.string().size() > b.string().size(); });
    for (const auto& d : dirs) WaitUntil([&] { return ::rmdir(d.c_str()) == 0 || errno == ENOENT; }, 10s, 100ms);
  }

  fs::path base_, root_;
  bool mounted_ = false;
  std::vector<fs::path> cgroups_;
  std::unique_ptr<sim::Process> nspawn_;
  int init_ = -1;
};

class ServiceInContainer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim::E2EOptions o;
    o.discord.token = kToken;
    env_ = new sim::E2E(o);
    env_->discord().AddGuild({.id = kGuild, .name = "CS:GO Squad", .channels = {{kText, 0, "lobby"}, {kVoice, 2, "General"}}});
    env_->discord().SetVoiceState(kGuild, {.user_id = kAlice, .channel_id = kVoice});
    env_->backend().AddUser(kAlice, "AAAA-1111");
    container_ = new Container;
    if (std::string why = container_->Boot(); !why.empty()) {
      // The machine, not the bot: CTest counts the stage as skipped, with the reason.
      std::cout << "systemd_container skipped: the container cannot boot here: " << why << std::endl;
      TearDownTestSuite();
      std::exit(77);
    }
    auto installed = container_->Exec("apt-get install -y -q --no-install-recommends /root/friendcode-bot.deb", 300s);
    if (installed.code != 0) *install_error_ = installed.out + installed.err;
  }
  static void TearDownTestSuite() {
    delete container_;
    container_ = nullptr;
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(install_error_->empty()) << "the package does not install: " << *install_error_; }

  static sim::Simulator& discord() { return env_->discord(); }
  static Container& box() { return *container_; }

  // The README's steps with this config.yaml; true when every step succeeded.
  static bool FollowReadme(const std::string& config, std::string* output = nullptr) {
    std::string steps = ReadmeSetUp();
    EXPECT_FALSE(steps.empty()) << "no set-up steps for /etc/friendcode-bot/config.yaml in the README";
    WriteFile(box().root() / "root/setup/config.yaml", config);
    auto r = box().Exec("cd /root/setup && set -e\n" + steps, 300s);
    if (output) *output = r.out + r.err;
    return r.code == 0;
  }
  static std::string GoodConfig() { return std::string("config:\n  DISCORD_TOKEN: \"") + kToken + "\"\n"; }

  // Waits for the unit to be running with a status that starts with `status`.
  static bool WaitRunning(const std::string& status, Ms timeout) {
    return WaitUntil(
        [&] {
          auto p = box().Show();
          return p["ActiveState"] == "active" && p["SubState"] == "running" && p["StatusText"].starts_with(status);
        },
        timeout, 250ms);
  }
  static std::string Describe() {
    auto p = box().Show();
    std::string s;
    for (const char* k : {"ActiveState", "SubState", "Result", "ExecMainCode", "ExecMainStatus", "NRestarts", "StatusText"})
      s += std::string(k) + "=" + p[k] + " ";
    std::string journal = box().Journal();
    auto from = journal.size() > 3000 ? journal.size() - 3000 : 0;
    return s + "\njournal:\n" + journal.substr(from);
  }

  static sim::E2E* env_;
  static Container* container_;
    static std::string* install_error_;
};

sim::E2E* ServiceInContainer::env_ = nullptr;
Container* ServiceInContainer::container_ = nullptr;
std::string* ServiceInContainer::install_error_ = new std::string;

// The README's steps start the service, which counts as started only once the commands are there:
// the restart they end with waits for READY=1.
TEST_F(ServiceInContainer, ReadmeStepsStartItActiveOnlyOnceRegistered) {
  std::string output;
  ASSERT_TRUE(FollowReadme(GoodConfig(), &output)) << output << Describe();
  ASSERT_FALSE(discord().Requests({"PUT", "/applications/**"}).empty())
      << "the steps returned before the commands were registered\n" << Describe();
  auto p = box().Show();
  EXPECT_EQ(p["ActiveState"], "active") << Describe();
  EXPECT_TRUE(p["StatusText"].starts_with("Bot is up: 1/1 shards connected")) << Describe();
  EXPECT_EQ(box().Show("UnitFileState"), "enabled");
}

TEST_F(ServiceInContainer, BothCommandsAnswered) {
  ASSERT_TRUE(WaitRunning("Bot is up: 1/1 shards connected, 1 guild cached", 30s)) << Describe();
  auto team = discord().InjectInteraction({.name = "show-team", .guild_id = kGuild, .channel_id = kText, .user_id = kAlice});
  auto link = discord().InjectInteraction({.name = "link-steam", .guild_id = kGuild, .channel_id = kText, .user_id = kAlice});
  auto team_answer = discord().WaitForCallback(team.id, 10s);
  auto link_answer = discord().WaitForCallback(link.id, 10s);
  ASSERT_TRUE(team_answer && link_answer) << Describe();
  EXPECT_EQ(team_answer->content, std::string("<@") + kAlice + ">: AAAA-1111\n");
  EXPECT_EQ(link_answer->content, sample::kLinkSentReply);
  EXPECT_EQ(team_answer->status, 204);
  EXPECT_EQ(link_answer->status, 204);
}

// The status says so while the gateway is down and once it is back, well before the 15-second tick.
TEST_F(ServiceInContainer, StatusFollowsAnOutage) {
  ASSERT_TRUE(WaitRunning("Bot is up", 30s)) << Describe();
  discord().CloseNewConnections(4000);
  discord().AbortGateway();
  EXPECT_TRUE(WaitRunning("Reconnecting: 0/1 shards connected, 1 guild cached; last gateway fault: ", 10s))
      << Describe();
  discord().CloseNewConnections(std::nullopt);
  EXPECT_TRUE(WaitRunning("Bot is up: 1/1 shards connected, 1 guild cached; last gateway fault: ", 60s)) << Describe();
}

// SIGSTOP silences the watchdog: after WatchdogSec systemd kills the bot, and RestartSec later the
// unit is back with a new process.
TEST_F(ServiceInContainer, WatchdogRestartsAStoppedBot) {
  ASSERT_TRUE(WaitRunning("Bot is up", 30s)) << Describe();
  const std::string pid = box().Show("MainPID");
  ASSERT_EQ(box().Exec(std::string("systemctl kill --kill-who=main --signal=SIGSTOP ") + kUnit).code, 0);
  EXPECT_TRUE(WaitUntil([&] { return box().Journal().find("Watchdog timeout") != std::string::npos; }, 90s, 1s))
      << Describe();
  EXPECT_TRUE(WaitUntil([&] { return box().Show("MainPID") != pid && WaitRunning("Bot is up", 1s); }, 120s, 1s))
      << Describe();
  EXPECT_NE(box().Journal().find("Failed with result 'watchdog'"), std::string::npos) << Describe();
}

// The commands by name, with their IDs.
std::map<std::string, std::string> CommandIds(const sim::Simulator& discord) {
  std::map<std::string, std::string> ids;
  for (const auto& c : discord.Commands()) ids[c.name] = c.id;
  return ids;
}

std::string Format(const std::map<std::string, std::string>& ids) {
  std::string s;
  for (const auto& [name, id] : ids) s += (s.empty() ? "" : ", ") + name + "=" + id;
  return s;
}

// A restart keeps both commands with their IDs, to which Discord ties the permissions admins set
// for each. An interaction every 100 ms through `systemctl restart` measures the gap it leaves:
// how long until one is answered again, and how many sent meanwhile go unanswered.
TEST_F(ServiceInContainer, RestartKeepsTheCommandIds) {
  ASSERT_TRUE(WaitRunning("Bot is up", 30s)) << Describe();
  const auto before = CommandIds(discord());
  ASSERT_EQ(before.size(), 2u) << Describe();
  const auto puts = discord().Requests({"PUT", "/applications/**"}).size();
  const auto deletes = discord().Requests({"DELETE", "/applications/**"}).size();
  const std::string pid = box().Show("MainPID");

  struct Sent {
    std::string id;
    sim::Clock::time_point at;
  };
  std::vector<Sent> sent;  // the stream's thread alone until it is joined
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    while (!stop) {
      auto at = sim::Clock::now();
      sent.push_back({discord().InjectInteraction({.name = "show-team", .guild_id = kGuild, .channel_id = kText,
                                                   .user_id = kAlice})
                          .id,
                      at});
      std::this_thread::sleep_for(100ms);
    }
  });
  // Past Discord's 5 s between two identifies of a bucket: a restart moments after a start would
  // measure that wait (the new identify is answered op 9 and tried again), not the restart's.
  std::this_thread::sleep_for(6s);
  const auto restart_at = sim::Clock::now();
  auto restarted = box().Exec(std::string("systemctl restart ") + kUnit, 120s);
  const auto ready_at = sim::Clock::now();  // the new bot's READY=1: the commands registered
  // Long enough after the new bot's READY=1 for a steady run of answers.
  std::this_thread::sleep_for(3s);
  stop = true;
  stream.join();
  ASSERT_EQ(restarted.code, 0) << restarted.err << Describe();
  // An answer still on its way.
  discord().WaitForCallback(sent.back().id, 10s);

  std::map<std::string, sim::Clock::time_point> answered;
  for (const auto& cb : discord().Callbacks()) answered.emplace(cb.interaction_id, cb.time);
  // The gap ends with the first answer to an interaction sent after the last one left unanswered
  // (with none unanswered, after the restart began).
  std::size_t first_after_gap = sent.size(), unanswered = 0, during = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].at >= restart_at) {
      ++during;
      if (first_after_gap == sent.size()) first_after_gap = i;
    }
    if (!answered.count(sent[i].id)) {
      ++unanswered;
      first_after_gap = i + 1;
    }
  }
  ASSERT_LT(first_after_gap, sent.size()) << "no interaction answered after the restart\n" << Describe();
  auto again = answered[sent[first_after_gap].id];
  for (std::size_t i = first_after_gap; i < sent.size(); ++i) again = std::min(again, answered[sent[i].id]);
  const auto after = CommandIds(discord());
  std::cout << "restart gap: " << std::chrono::duration_cast<Ms>(again - restart_at).count()
            << " ms from `systemctl restart` until an interaction was answered again (the restart returned after "
            << std::chrono::duration_cast<Ms>(ready_at - restart_at).count() << " ms); " << unanswered << " of "
            << during << " interactions sent since the restart (one every 100 ms) unanswered\n"
            << "command IDs before the restart: " << Format(before) << "\ncommand IDs after it:          "
            << Format(after) << std::endl;

  EXPECT_NE(box().Show("MainPID"), pid) << "no new process\n" << Describe();
  EXPECT_GT(discord().Requests({"PUT", "/applications/**"}).size(), puts) << "the new bot registered nothing";
  EXPECT_EQ(discord().Requests({"DELETE", "/applications/**"}).size(), deletes) << "a command was deleted";
  EXPECT_EQ(after, before) << Describe();
}

// SIGINT runs the orderly shutdown: the bot exits with 0 and the commands stay, IDs unchanged.
TEST_F(ServiceInContainer, StopKeepsTheCommandsAndSucceeds) {
  ASSERT_TRUE(WaitRunning("Bot is up", 30s)) << Describe();
  const auto before = CommandIds(discord());
  ASSERT_EQ(before.size(), 2u) << Describe();
  ASSERT_EQ(box().Exec(std::string("systemctl stop ") + kUnit, 120s).code, 0);
  EXPECT_EQ(CommandIds(discord()), before) << Describe();
  auto p = box().Show();
  EXPECT_EQ(p["ActiveState"], "inactive");
  EXPECT_EQ(p["Result"], "success");
  EXPECT_EQ(p["ExecMainCode"], "1") << "the bot did not exit by itself\n" << Describe();  // CLD_EXITED
  EXPECT_EQ(p["ExecMainStatus"], "0") << Describe();
}

// Discord failing at start-up for longer than any start limit allows: the unit keeps trying (every
// second here, by a drop-in of the test's; every RestartSec as installed) and comes up once Discord
// answers again.
TEST_F(ServiceInContainer, AStartUpOutageIsRiddenOut) {
  constexpr int kFailedStarts = 12;  // systemd's default limit allows five, the unit's had allowed ten
  // In the container's /run, a tmpfs of its own.
  const std::string dropin = "/run/systemd/system/friendcode-bot.service.d/restart-sooner.conf";
  ASSERT_EQ(box().Exec("mkdir -p $(dirname " + dropin + ") && printf '[Service]\\nRestartSec=1\\n' > " + dropin +
                       " && systemctl daemon-reload")
                .code,
            0);
  const int restarts = std::atoi(box().Show("NRestarts").c_str());
  discord().FailRoute({"GET", "/users/@me"}, 503, R"({"message": "upstream connect error", "code": 0})", -1);
  ASSERT_EQ(box().Exec(std::string("systemctl start --no-block ") + kUnit).code, 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto p = box().Show();
        return std::atoi(p["NRestarts"].c_str()) >= restarts + kFailedStarts || p["ActiveState"] == "failed";
      },
      240s, 500ms));
  EXPECT_NE(box().Show("ActiveState"), "failed") << Describe();
  discord().ClearFaults();
  EXPECT_TRUE(WaitRunning("Bot is up", 60s)) << Describe();
  ASSERT_EQ(box().Exec("rm " + dropin + " && systemctl daemon-reload").code, 0);
}

// A configuration error is the operator's to mend: the unit fails at once and stays failed.
TEST_F(ServiceInContainer, AConfigurationErrorIsNotRestarted) {
  struct Case {
    const char* name;
    const char* prepare;  // in the container
    const char* status;   // the main process's exit status
  };
  const Case cases[] = {
      {"config.yaml invalid", "printf 'config: [\\n' > /etc/friendcode-bot/config.yaml", "2"},
      {"config.yaml missing", "rm -f /etc/friendcode-bot/config.yaml", "243"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(box().Exec(c.prepare).code, 0);
    EXPECT_NE(box().Exec(std::string("systemctl restart ") + kUnit, 120s).code, 0);
    // A restart to come would show as auto-restart for the 30 s of RestartSec.
    auto p = box().Show();
    EXPECT_EQ(p["ActiveState"], "failed") << Describe();
    EXPECT_EQ(p["SubState"], "failed") << Describe();
    EXPECT_EQ(p["ExecMainStatus"], c.status) << Describe();
  }
}

// The same steps again put a new config.yaml in place after the service has run (and failed).
TEST_F(ServiceInContainer, ReadmeStepsAgain) {
  std::string output;
  ASSERT_TRUE(FollowReadme(GoodConfig(), &output)) << output << Describe();
  EXPECT_TRUE(WaitRunning("Bot is up: 1/1 shards connected", 10s)) << Describe();
  EXPECT_EQ(discord().Commands().size(), 2u);
}

// The README's steps that remove the commands for good: the unit stopped and disabled, no command
// left, and the unit as installed again.
TEST_F(ServiceInContainer, ReadmeStepsRemoveTheCommands) {
  ASSERT_TRUE(WaitRunning("Bot is up", 30s)) << Describe();
  ASSERT_EQ(discord().Commands().size(), 2u);
  std::string steps = ReadmeBlock("disable --now");
  ASSERT_FALSE(steps.empty()) << "no steps that remove the commands in the README";
  auto r = box().Exec("set -e\n" + steps, 300s);
  ASSERT_EQ(r.code, 0) << r.out << r.err << Describe();
  EXPECT_TRUE(discord().Commands().empty()) << Describe();
  auto p = box().Show();
  EXPECT_EQ(p["ActiveState"], "inactive") << Describe();
  EXPECT_EQ(p["UnitFileState"], "disabled");
  EXPECT_EQ(p["DropInPaths"], Env("FCB_CONTAINER_DROPIN").empty() ? "" : "/etc/systemd/system/friendcode-bot.service.d/zz-trial.conf");
  EXPECT_NE(p["ExecStart"].find("-rmcmd=false"), std::string::npos) << p["ExecStart"];
}

// What the journal kept of the whole run: no system call refused by the filter, no file the
// sandbox kept from the bot, and never the token.
TEST_F(ServiceInContainer, JournalShowsNoRefusalAndNoToken) {
  std::string journal = box().Exec("journalctl --no-pager -o cat").out;
  EXPECT_EQ(journal.find("status=31/SYS"), std::string::npos) << Describe();
  EXPECT_EQ(box().Journal().find("Permission denied"), std::string::npos) << Describe();
  EXPECT_EQ(journal.find(kToken), std::string::npos) << "the token is in the journal";
  auto security = box().Exec(std::string("systemd-analyze security --no-pager ") + kUnit);
  auto last = security.out.rfind("Overall exposure level");
  if (last != std::string::npos) std::cout << "systemd-analyze security: " << security.out.substr(last);
  else std::cout << "systemd-analyze security: " << security.out << security.err;
}

}  // namespace
