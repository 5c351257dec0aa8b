#include "sim/e2e.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <exception>
#include <stdexcept>
#include <thread>

namespace sim {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

bool E2E::InNamespace() { return Env("FCB_IN_NETNS") == "1"; }

std::string E2E::BotBinary() {
#ifdef FCB_BOT_BINARY
  return FCB_BOT_BINARY;
#else
  return {};
#endif
}

E2E::E2E(E2EOptions options) : options_(std::move(options)) {
  if (options_.require_namespace && !InNamespace())
    throw std::runtime_error("E2E needs the test namespace: run the test through scripts/netns-run");
  Options& d = options_.discord;
  if (InNamespace()) {
    d.host = options_.discord_host.empty() || options_.behind_front ? "127.0.0.1" : options_.discord_host;
    d.port = options_.behind_front ? 0 : 443;
    if (!options_.behind_front) d.tls = TlsFiles{Env("FCB_TEST_CERT"), Env("FCB_TEST_KEY")};
    if (d.gateway_url.empty()) d.gateway_url = "wss://gateway.discord.gg";
    if (d.resume_gateway_url.empty()) d.resume_gateway_url = std::string("wss://") + kResumeHost;
    options_.backend.host = "127.0.0.1";
    if (options_.backend.port == 0) options_.backend.port = 8383;  // another port: no backend on 8383
  }
  // Inside the namespace the working directory lives on its tmpfs, so even a killed test leaves nothing.
  std::string base = Env("FCB_TEST_TMP").empty() ? "/tmp" : Env("FCB_TEST_TMP");
  std::string tmpl = base + "/fcb-e2e-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  workdir_ = tmpl;
  discord_ = std::make_unique<Simulator>(d);
  if (options_.backend_netns.empty()) {
    backend_ = std::make_unique<Backend>(options_.backend);
    return;
  }
  // A socket belongs to the namespace its creator thread was in: the listener is made on a thread
  // that entered the bot's namespace, and serves from any thread.
  std::exception_ptr failed;
  std::thread([&] {
    int fd = ::open(options_.backend_netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      failed = std::make_exception_ptr(std::runtime_error("cannot enter " + options_.backend_netns));
      return;
    }
    ::close(fd);
    try {
      backend_ = std::make_unique<Backend>(options_.backend);
    } catch (...) {
      failed = std::current_exception();
    }
  }).join();
  if (failed) std::rethrow_exception(failed);
}

E2E::~E2E() {
  // The bot goes before the servers it talks to, and the directory last, since it is the bot's
  // working directory.
  bot_.reset();
  backend_.reset();
  discord_.reset();
  std::error_code ec;
  std::filesystem::remove_all(workdir_, ec);
}

Simulator& E2E::discord() { return *discord_; }
Backend& E2E::backend() { return *backend_; }
const std::filesystem::path& E2E::workdir() const { return workdir_; }

// Can be called again to restart: the previous process is released before its config is rewritten.
// Returns false if no binary path was built in or the process cannot be started.
bool E2E::StartBot(std::vector<std::string> args, std::optional<std::string> config_yaml) {
  bot_.reset();
  std::string bin = BotBinary();
  if (bin.empty()) return false;
  {
    std::ofstream f(workdir_ / "config.yaml");
    f << config_yaml.value_or("config:\n  DISCORD_TOKEN: " + discord_->options().token + "\n");
  }
  ProcessOptions po;
  // The wrapper's words come first, so a wrapper {"w", "-x"} with args {"run"} executes w -x <bot>
  // run.
  po.argv = options_.bot_wrapper;
  po.argv.push_back(bin);
  for (auto& a : args) po.argv.push_back(std::move(a));
  po.cwd = workdir_.string();
  po.env = options_.bot_env;
  auto p = Process::Start(std::move(po));
  if (!p) return false;
  bot_ = std::move(*p);
  return true;
}

Process& E2E::bot() {
  if (!bot_) throw std::logic_error("the bot was not started");
  return *bot_;
}

}  // namespace sim
