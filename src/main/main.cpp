// friendcode-bot: start-up, the wait for an interrupt, and the orderly shutdown.

#include <cstdio>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/options.hpp"
#include "log/log.hpp"

namespace {

// Set once before the gateway opens; read-only afterwards.
std::string GuildID;
bool RemoveCommands = true;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = fcb::ParseOptions(args);
  if (!options) {
    std::string usage = fcb::Usage("friendcode-bot");
    if (options.error().help) {
      std::fputs(usage.c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "%s\n%s", options.error().message.c_str(), usage.c_str());
    return 2;
  }
  GuildID = options->GuildID;
  RemoveCommands = options->RemoveCommands;

  auto config = fcb::ReadConfig();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return 2;
  }
  return 0;
}
