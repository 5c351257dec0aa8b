#pragma once
// Where each REST call goes. The path, its shown form and its rate-limit key are built by the same
// steps, so that a call cannot be counted in another route's or another channel's bucket.

#include <string>
#include <string_view>

#include "discord/types/error.hpp"
#include "discord/rest/ratelimit.hpp"

namespace fcb::discord::rest {

struct Target {
  std::string method{};
  std::string path{};   // percent-encoded, relative to the API base, query included
  std::string shown{};  // the path with interaction tokens replaced, for error texts and log lines
  // Its route is the method and the path's template; `interaction` is set when the path carries an
  // interaction token, which then authenticates the call in place of the bot token.
  RouteKey key{};
  std::string webhook{};  // "application/token" of an interaction webhook; empty for other routes
};

// Appends literal parts and outside values, each value one path segment. A value that follows one
// of Discord's top-level collections (channels, guilds, webhooks, interactions) becomes the route's
// major parameter; a webhook's or interaction's token after its ID joins it.
class PathBuilder {
 public:
  explicit PathBuilder(std::string_view method);
  PathBuilder& Lit(std::string_view part);
  PathBuilder& Id(std::string_view value);
  // Hidden in the shown path; makes the call one authenticated by the interaction's token.
  PathBuilder& InteractionToken(std::string_view value);
  PathBuilder& Query(std::string_view query);  // "wait=true": in the path, not in the route
  // Refuses a path with an empty value (it would turn into "//"), naming `values` in the error.
  Result<Target> Build(std::string_view values) const;

 private:
  void Value(std::string_view value, std::string_view shown);

  Target target_;
  int major_left_ = -1;  // values still to join the major parameter; -1 until it started
  bool webhook_ = false;
  bool empty_ = false;
};

// The calls of rest::Api.
namespace routes {
Result<Target> CurrentUser();
Result<Target> GetGatewayBot();
Result<Target> BulkOverwriteCommands(std::string_view application_id, std::string_view guild_id);
Result<Target> DeleteCommand(std::string_view application_id, std::string_view guild_id,
                             std::string_view command_id);
Result<Target> RespondInteraction(std::string_view interaction_id, std::string_view interaction_token);
Result<Target> CreateFollowup(std::string_view application_id, std::string_view interaction_token);
Result<Target> EditOriginalResponse(std::string_view application_id, std::string_view interaction_token);
Result<Target> CreateDM();
Result<Target> SendMessage(std::string_view channel_id);
}  // namespace routes

}  // namespace fcb::discord::rest
