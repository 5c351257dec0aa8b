/*
 * Checks how REST calls become request targets: the method, the path sent, the path shown in
 * texts, and the key the rate limiter groups by. Two table tests run the route functions, one on
 * usable values and one on empty ones, and compare the resulting target or error text. The last
 * test drives the path builder directly, to pin down which ID of a path with several becomes the
 * major parameter.
 */
#include "discord/rest/route.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace fcb::discord::rest {
namespace {

// A stand-in: the texts below compare it, and a failure prints it.
const std::string kToken = "interaction-token";

TEST(RestRoute, EachCallHasItsPathShownPathAndBucketKey) {
  struct Case {
    std::string name;
    // The route functions run while the table is being built, so every row already holds its
    // target or error before the loop checks the first one.
    Result<Target> target;
    std::string method, path, shown, route, major;
    bool interaction;
    // Filled only for calls under /webhooks, where it equals the major parameter. The callback row
    // is an interaction too, yet leaves it empty.
    std::string webhook;
  };
  // The application ID is not a major parameter: application 100 with guild 81 gives "81", and
  // without a guild the major stays empty. An empty guild ID is valid input here and selects the
  // global path. Interaction calls use ID and token together, as in "300/interaction-token", while
  // the shown path masks the token as ***. The query ?wait=true is part of both paths but not of
  // the route.
  const Case cases[] = {
      {"current user", routes::CurrentUser(), "GET", "/users/@me", "/users/@me", "GET /users/@me", "", false, ""},
      {"gateway", routes::GetGatewayBot(), "GET", "/gateway/bot", "/gateway/bot", "GET /gateway/bot", "", false, ""},
      {"global commands", routes::BulkOverwriteCommands("100", ""), "PUT", "/applications/100/commands",
       "/applications/100/commands", "PUT /applications/{}/commands", "", false, ""},
      {"guild commands", routes::BulkOverwriteCommands("100", "81"), "PUT", "/applications/100/guilds/81/commands",
       "/applications/100/guilds/81/commands", "PUT /applications/{}/guilds/{}/commands", "81", false, ""},
      {"delete global", routes::DeleteCommand("100", "", "9"), "DELETE", "/applications/100/commands/9",
       "/applications/100/commands/9", "DELETE /applications/{}/commands/{}", "", false, ""},
      {"delete in guild", routes::DeleteCommand("100", "81", "9"), "DELETE", "/applications/100/guilds/81/commands/9",
       "/applications/100/guilds/81/commands/9", "DELETE /applications/{}/guilds/{}/commands/{}", "81", false, ""},
      {"callback", routes::RespondInteraction("300", kToken), "POST", "/interactions/300/" + kToken + "/callback",
       "/interactions/300/***/callback", "POST /interactions/{}/{}/callback", "300/" + kToken, true, ""},
      {"follow-up", routes::CreateFollowup("100", kToken), "POST", "/webhooks/100/" + kToken + "?wait=true",
       "/webhooks/100/***?wait=true", "POST /webhooks/{}/{}", "100/" + kToken, true, "100/" + kToken},
      {"edit original", routes::EditOriginalResponse("100", kToken), "PATCH",
       "/webhooks/100/" + kToken + "/messages/@original", "/webhooks/100/***/messages/@original",
       "PATCH /webhooks/{}/{}/messages/@original", "100/" + kToken, true, "100/" + kToken},
      {"open DM", routes::CreateDM(), "POST", "/users/@me/channels", "/users/@me/channels", "POST /users/@me/channels",
       "", false, ""},
      {"send", routes::SendMessage("5"), "POST", "/channels/5/messages", "/channels/5/messages",
       "POST /channels/{}/messages", "5", false, ""},
      // Encoded on the wire, but the bucket is still the channel's own.
      {"hostile ID", routes::SendMessage("5/../x"), "POST", "/channels/5%2F%2E%2E%2Fx/messages",
       "/channels/5%2F%2E%2E%2Fx/messages", "POST /channels/{}/messages", "5/../x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the test at a failed row, because the next line dereferences the result.
    ASSERT_TRUE(c.target) << c.target.error().message();
    const Target& t = *c.target;
    EXPECT_EQ(t.method, c.method);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.shown, c.shown);
    EXPECT_EQ(t.key.route, c.route);
    EXPECT_EQ(t.key.major, c.major);
    EXPECT_EQ(t.key.interaction, c.interaction);
    EXPECT_EQ(t.webhook, c.webhook);
  }
}

TEST(RestRoute, AnEmptyValueIsRefusedAndNamed) {
  struct Case {
    std::string name;
    Result<Target> target;
    std::string error;
  };
  // The text names the group of values a call needs, not which of them was empty. In the command
  // row the guild is empty too, but the empty command ID causes the refusal: the same call with
  // command "9" succeeds in the table above.
  const Case cases[] = {
      {"channel", routes::SendMessage(""), "cannot call Discord: empty channel ID"},
      {"application", routes::BulkOverwriteCommands("", "81"), "cannot call Discord: empty application ID"},
      {"command", routes::DeleteCommand("100", "", ""), "cannot call Discord: empty application or command ID"},
      {"interaction token", routes::RespondInteraction("300", ""), "cannot call Discord: empty interaction ID or token"},
      {"webhook token", routes::CreateFollowup("100", ""),
       "cannot call Discord: empty application ID or interaction token"},
      {"webhook application", routes::EditOriginalResponse("", kToken),
       "cannot call Discord: empty application ID or interaction token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.target);
    EXPECT_EQ(c.target.error().message(), c.error);
  }
}

TEST(RestRoute, OnlyTheFirstTopLevelResourceIsTheMajorParameter) {
  // "5" follows the first resource and becomes the major parameter; "77" leaves only a {} in the
  // route, so edits of different messages in channel 5 share one key.
  auto t = PathBuilder("PATCH").Lit("/channels/").Id("5").Lit("/messages/").Id("77").Build("IDs");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->key.route, "PATCH /channels/{}/messages/{}");
  EXPECT_EQ(t->key.major, "5");
  // The guild comes first here, so channel 5 does not replace 81 as the major parameter.
  auto nested = PathBuilder("GET").Lit("/guilds/").Id("81").Lit("/channels/").Id("5").Build("IDs");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->key.major, "81");
}

}  // namespace
}  // namespace fcb::discord::rest
