/*
 * Builds the target of each REST call in one pass: every append writes the encoded path, the
 * printable path and the rate-limit key together. A function in `routes` starts a builder with the
 * HTTP method, adds literals and values in path order, and ends with Build, where an empty value
 * becomes an error. The order of calls matters, because Value recognizes a major parameter by the
 * template text written just before it.
 */
#include "discord/rest/route.hpp"

#include "http/http.hpp"

namespace fcb::discord::rest {
namespace {

constexpr std::string_view kHidden = "***";  // stands in for interaction tokens in texts

// Discord keeps a route's limits apart per value of its top-level resource. Webhooks count per
// webhook and token; callbacks are kept apart per interaction the same way.
struct MajorResource {
  std::string_view collection;
  int values;  // the ID, and for webhooks and interactions the token after it
  bool webhook;
};
// Matched as suffixes of the template, slashes included, so "/users/@me/channels" starts no major
// parameter.
constexpr MajorResource kMajorResources[] = {
    {"/channels/", 1, false},
    {"/guilds/", 1, false},
    {"/webhooks/", 2, true},
    {"/interactions/", 2, false},
};

}  // namespace

PathBuilder::PathBuilder(std::string_view method) {
  target_.method = std::string(method);
  target_.key.route = std::string(method) + " ";
}

PathBuilder& PathBuilder::Lit(std::string_view part) {
  target_.path += part;
  target_.shown += part;
  target_.key.route += part;
  return *this;
}

// `major_left_` drives this: -1 until a collection matches, then the number of values still to
// join, then 0, after which later values no longer touch the major. After "/webhooks/", "12" gives
// major "12" with 1 left, and "ab" makes it "12/ab" with 0 left.
void PathBuilder::Value(std::string_view value, std::string_view shown) {
  empty_ |= value.empty();
  RouteKey& key = target_.key;
  if (major_left_ > 0) {
    key.major += "/";
    key.major += value;
    --major_left_;
  } else if (major_left_ < 0) {
    for (const MajorResource& r : kMajorResources) {
      // Must run before "{}" is appended below, while the template still ends with the
      // collection's name.
      if (!key.route.ends_with(r.collection)) continue;
      key.major = std::string(value);
      major_left_ = r.values - 1;
      webhook_ = r.webhook;
      break;
    }
  }
  target_.path += http::PathSegment(value);
  target_.shown += shown;
  key.route += "{}";
}

PathBuilder& PathBuilder::Id(std::string_view value) {
  Value(value, http::PathSegment(value));
  return *this;
}

// Only `shown` hides the token: the key's major, and for webhooks Target::webhook, still carry it
// in full.
PathBuilder& PathBuilder::InteractionToken(std::string_view value) {
  Value(value, kHidden);
  target_.key.interaction = true;
  return *this;
}

// The text is appended as it is, so it must already be encoded, and a second call would add a
// second "?".
PathBuilder& PathBuilder::Query(std::string_view query) {
  target_.path += "?";
  target_.path += query;
  target_.shown += "?";
  target_.shown += query;
  return *this;
}

Result<Target> PathBuilder::Build(std::string_view values) const {
  if (empty_) return std::unexpected(ApiError::NotSent("cannot call Discord: empty " + std::string(values)));
  Target target = target_;
  // The major is complete only once all values are in, so it is copied here rather than in Value.
  if (webhook_) target.webhook = target.key.major;
  return target;
}

namespace routes {

Result<Target> CurrentUser() { return PathBuilder("GET").Lit("/users/@me").Build(""); }

Result<Target> GetGatewayBot() { return PathBuilder("GET").Lit("/gateway/bot").Build(""); }

Result<Target> BulkOverwriteCommands(std::string_view application_id, std::string_view guild_id) {
  PathBuilder p("PUT");
  p.Lit("/applications/").Id(application_id);
  // "/applications/" is not in the table, so the guild ID becomes the major parameter; without a
  // guild the major stays empty.
  if (!guild_id.empty()) p.Lit("/guilds/").Id(guild_id);
  return p.Lit("/commands").Build("application ID");
}

Result<Target> DeleteCommand(std::string_view application_id, std::string_view guild_id,
                             std::string_view command_id) {
  PathBuilder p("DELETE");
  p.Lit("/applications/").Id(application_id);
  if (!guild_id.empty()) p.Lit("/guilds/").Id(guild_id);
  return p.Lit("/commands/").Id(command_id).Build("application or command ID");
}

Result<Target> RespondInteraction(std::string_view interaction_id, std::string_view interaction_token) {
  return PathBuilder("POST")
      .Lit("/interactions/")
      .Id(interaction_id)
      .Lit("/")
      .InteractionToken(interaction_token)
      .Lit("/callback")
      .Build("interaction ID or token");
}

Result<Target> CreateFollowup(std::string_view application_id, std::string_view interaction_token) {
  return PathBuilder("POST")
      .Lit("/webhooks/")
      .Id(application_id)
      .Lit("/")
      .InteractionToken(interaction_token)
      .Query("wait=true")
      .Build("application ID or interaction token");
}

Result<Target> EditOriginalResponse(std::string_view application_id, std::string_view interaction_token) {
  return PathBuilder("PATCH")
      .Lit("/webhooks/")
      .Id(application_id)
      .Lit("/")
      .InteractionToken(interaction_token)
      .Lit("/messages/@original")
      .Build("application ID or interaction token");
}

Result<Target> CreateDM() { return PathBuilder("POST").Lit("/users/@me/channels").Build(""); }

Result<Target> SendMessage(std::string_view channel_id) {
  return PathBuilder("POST").Lit("/channels/").Id(channel_id).Lit("/messages").Build("channel ID");
}

}  // namespace routes
}  // namespace fcb::discord::rest
