#pragma once
// Shared set-up of the end-to-end cases: a guild with voice channels, the bot started against it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "commands/verification_site.hpp"
#include "sim/e2e.hpp"
#include "support/sample.hpp"

namespace e2e {

using namespace std::chrono_literals;

using namespace sample;  // the guild, its channels and members, the bot's answers
inline constexpr const char* kLinkBase = FCB_VERIFICATION_BASE_URL;  // the build setting

class BotTest : public ::testing::Test {
 protected:
  // Starts the simulator (one guild, two voice channels) and the backend; the bot starts in StartBot.
  void SetUp() override;
  // Fails the case if the bot's token ever reached its output.
  void TearDown() override;

  // Starts the bot and waits until it has registered its commands.
  void StartBot(std::vector<std::string> args = {});
  // Starts the bot without waiting for anything.
  void LaunchBot(std::vector<std::string> args = {}, std::optional<std::string> config = std::nullopt) {
    ASSERT_TRUE(env_->StartBot(std::move(args), std::move(config)));
    started_ = true;
  }
  // SIGINT, then the exit status.
  sim::ExitStatus Interrupt();
  // SIGINT only, once the bot catches it.
  void SendInterrupt();

  sim::InjectedInteraction Command(const std::string& name, const std::string& user,
                                   const std::string& guild = kGuild, const std::string& channel = kText);
  // The callback of an interaction, which must arrive within Discord's three seconds.
  sim::CallbackInfo Answer(const sim::InjectedInteraction& i);
  // No callback for this interaction within a while.
  void ExpectNoAnswer(const sim::InjectedInteraction& i);
  // What the member finally reads: the first response's text, or after a deferral (type 5) the text
  // of the edit of the original response, which has until `edit_within` to come.
  struct Final {
    sim::CallbackInfo first;
    std::string content;
  };
  Final FinalAnswer(const sim::InjectedInteraction& i, std::chrono::milliseconds edit_within = 15s);

  sim::Simulator& discord() { return env_->discord(); }
  sim::Backend& backend() { return env_->backend(); }
  sim::Process& bot() { return env_->bot(); }

  std::unique_ptr<sim::E2E> env_;
  sim::E2EOptions options_;
  bool started_ = false;
  std::vector<std::string> interaction_tokens_;
};

nlohmann::json Json(const std::string& text);
// The log's lines without their time stamps.
std::vector<std::string> Lines(const std::string& log);

}  // namespace e2e
