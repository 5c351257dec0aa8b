#pragma once
// End-to-end setting inside the test namespace (see scripts/netns-run): the simulator on
// 127.0.0.1:443 with TLS (discord.com, gateway.discord.gg and the resume host all resolve there),
// the backend on 8383, and the unchanged bot binary in a temporary working directory.
//
//   sim::E2E env;                                // starts Simulator and Backend
//   env.discord().AddGuild({...});
//   env.backend().AddUser("42", "ABCD");
//   ASSERT_TRUE(env.StartBot());                 // writes config.yaml and runs friendcode-bot
//   ASSERT_TRUE(env.bot().WaitForOutput("Bot is up!", 10s));
//
// Link the test with discord_sim_e2e_main so each case runs in its own fresh namespace.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/backend.hpp"
#include "sim/process.hpp"
#include "sim/simulator.hpp"

namespace sim {

inline constexpr const char* kResumeHost = "gateway-us-east1-c.discord.gg";

struct E2EOptions {
  Options discord{};            // tls, port, gateway URLs are filled in by E2E
  BackendOptions backend{};     // port 8383 is filled in
  bool require_namespace = true;  // refuse to run outside scripts/netns-run
  std::vector<std::pair<std::string, std::string>> bot_env{};  // added to the bot's environment
  // A command the bot runs under, its arguments ending where the bot's begin ({"prlimit", "--as=N", "--"}).
  std::vector<std::string> bot_wrapper{};
  // Where the simulator listens (empty: 127.0.0.1), and the network namespace the backend listens in
  // (a path such as /proc/PID/ns/net; empty: this one): with the bot in a namespace of its own behind
  // a delayed wire, Discord is across the wire and the backend still on the bot's 127.0.0.1.
  std::string discord_host{};
  std::string backend_netns{};
  // The simulator on a plain, ephemeral port of 127.0.0.1, behind a front (nginx) that speaks TLS and
  // HTTP/2 for it on 443.
  bool behind_front = false;
};

class E2E {
 public:
  explicit E2E(E2EOptions options = {});  // throws std::runtime_error when it cannot start
  ~E2E();                                 // kills the bot, removes the working directory

  Simulator& discord();
  Backend& backend();
  const std::filesystem::path& workdir() const;

  // Writes config.yaml (the simulator's token unless `config_yaml` is given) and starts the bot
  // with `args` in workdir. Any previous bot process is killed first.
  bool StartBot(std::vector<std::string> args = {}, std::optional<std::string> config_yaml = std::nullopt);
  Process& bot();  // valid after StartBot

  // True inside scripts/netns-run.
  static bool InNamespace();
  // The bot binary this build knows (empty when the bot target was not part of the build).
  static std::string BotBinary();

 private:
  E2EOptions options_{};
  std::filesystem::path workdir_{};
  std::unique_ptr<Simulator> discord_{};
  std::unique_ptr<Backend> backend_{};
  std::unique_ptr<Process> bot_{};
};

}  // namespace sim
