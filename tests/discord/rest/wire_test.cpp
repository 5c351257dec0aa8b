/*
 * Checks the conversions between the REST types and their text, with no connection or event loop:
 * HttpError builds an ApiError from a status, reason and body, the Encode functions write request
 * bodies, and the Decode functions read answers. Bodies and messages are compared as exact
 * strings, so a change in key order, spacing or escaping fails a case even where the JSON means
 * the same.
 */
#include "discord/rest/wire.hpp"

#include <gtest/gtest.h>

namespace fcb::discord::rest {
namespace {

TEST(RestWire, ErrorTextsCarryStatusReasonAndDiscordsBody) {
  const std::string kPage = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n";  // 53 bytes
  struct Case {
    long status;
    std::string reason, body, message;
    int code;
  };
  // An empty reason is filled in from the status, as 404 gives "Not Found", and the newline ending
  // that body is dropped. The code comes from the JSON body and is 0 where there is none. With an
  // empty body the comma goes too. For the long page, 53 bytes of kPage and 147 of the x's make
  // the 200 kept, while the mark counts all 453.
  const Case cases[] = {
      {401, "Unauthorized", R"({"message": "401: Unauthorized", "code": 0})",
       R"(HTTP 401 Unauthorized, {"message": "401: Unauthorized", "code": 0})", 0},
      {403, "Forbidden", R"({"message": "Cannot send messages to this user", "code": 50007})",
       R"(HTTP 403 Forbidden, {"message": "Cannot send messages to this user", "code": 50007})", 50007},
      {404, "", R"({"message": "Unknown interaction", "code": 10062})" "\n",
       R"(HTTP 404 Not Found, {"message": "Unknown interaction", "code": 10062})", 10062},
      {502, "Bad Gateway", "", "HTTP 502 Bad Gateway", 0},
      {500, "Internal Server Error", "<html>oops</html>", "HTTP 500 Internal Server Error, <html>oops</html>", 0},
      // An edge's page, not JSON: its first 200 bytes and a mark (line breaks are the log's to escape).
      {502, "Bad Gateway", kPage + std::string(400, 'x'),
       "HTTP 502 Bad Gateway, " + kPage + std::string(200 - kPage.size(), 'x') + "... (453 bytes, not JSON)", 0},
      // Never cut inside a UTF-8 character: 199 bytes and then a two-byte one.
      {503, "", std::string(199, 'y') + "\xc3\xa9 and more", "HTTP 503 Service Unavailable, " + std::string(199, 'y') + "... (210 bytes, not JSON)", 0},
      // Pretty-printed JSON is Discord's own and kept whole.
      {400, "", "{\n  \"message\": \"Invalid Form Body\",\n  \"code\": 50035\n}",
       "HTTP 400 Bad Request, {\n  \"message\": \"Invalid Form Body\",\n  \"code\": 50035\n}", 50035},
  };
  for (const Case& c : cases) {
    ApiError e = HttpError(c.status, c.reason, c.body);
    EXPECT_EQ(e.message(), c.message);
    // Holds for each status in the table, the 5xx ones included.
    EXPECT_TRUE(e.IsRefused());
    EXPECT_EQ(e.http_status(), c.status);
    EXPECT_EQ(e.code(), c.code);
  }
  // These x's are not JSON, so the 200-byte cut applies and the message comes to about 250 bytes;
  // the bound only has to show that a huge body cannot flood it.
  ApiError huge = HttpError(400, "Bad Request", std::string(100000, 'x'));
  EXPECT_LT(huge.message().size(), 3000u);
}

TEST(RestWire, RequestBodiesHoldOnlyWhatIsSet) {
  // The ids and the version are set here so that the next check can show they are left out of the
  // body.
  ApplicationCommand full{.id = "1", .application_id = "2", .guild_id = "3", .type = 1, .name = "show-team",
                          .description = "Shows <codes> & \"more\"", .version = "4"};
  // The characters <, > and & stay as they are and only the quotes are escaped. The second command
  // sets no type, yet is sent with type 1.
  EXPECT_EQ(EncodeCommands({full, {.name = "link-steam", .description = "Link"}}),
            R"([{"type":1,"name":"show-team","description":"Shows <codes> & \"more\""},)"
            R"({"type":1,"name":"link-steam","description":"Link"}])");
  // An empty list has to be an array, not null: it is the body that leaves no commands registered.
  EXPECT_EQ(EncodeCommands({}), "[]");

  struct Case {
    std::string name;
    std::string got, want;
  };
  // Unset allowed_mentions is left out, while an empty AllowedMentions is written with "parse":[],
  // which tells Discord to ping nobody. The flags sit beside data in the struct but inside it in
  // the JSON. The byte 0xff, never valid in UTF-8, becomes U+FFFD, the bytes ef bf bd.
  const Case cases[] = {
      {"plain message", EncodeMessage({.content = "hi"}), R"({"content":"hi"})"},
      {"no pings", EncodeMessage({.content = "x", .allowed_mentions = AllowedMentions{}}),
       R"({"content":"x","allowed_mentions":{"parse":[]}})"},
      {"one user", EncodeMessage({.content = "<@7>", .allowed_mentions = AllowedMentions{.parse = {}, .users = {"7"}}}),
       R"({"content":"<@7>","allowed_mentions":{"parse":[],"users":["7"]}})"},
      {"reply", EncodeInteractionResponse({.type = 4, .data = {.content = "line\nnext"}}),
       R"({"type":4,"data":{"content":"line\nnext"}})"},
      {"ephemeral reply",
       EncodeInteractionResponse({.type = 4, .data = {.content = "x", .allowed_mentions = AllowedMentions{.parse = {"users"}}}, .flags = 64}),
       R"({"type":4,"data":{"content":"x","allowed_mentions":{"parse":["users"]},"flags":64}})"},
      {"recipient", EncodeRecipient("42"), R"({"recipient_id":"42"})"},
      {"invalid utf-8", EncodeMessage({.content = "a\xff"}), "{\"content\":\"a\xef\xbf\xbd\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RestWire, AnswersAreDecodedOrNamedAsUnexpected) {
  auto user = DecodeUser(R"({"id":"100","username":"bot","bot":true,"avatar":null})");
  // Asserted, not expected, since the lines below dereference the result and must not run without
  // a value.
  ASSERT_TRUE(user);
  EXPECT_EQ(user->id, "100");
  EXPECT_EQ(user->username, "bot");
  EXPECT_TRUE(user->bot);

  // The fields of the nested session_start_limit are read into the flat GatewayBot; reset_after
  // stays in milliseconds, so 14400000 is four hours.
  auto gw = DecodeGatewayBot(
      R"({"url":"wss://gateway.discord.gg","shards":2,"session_start_limit":{"total":1000,"remaining":999,"reset_after":14400000,"max_concurrency":16}})");
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->url, "wss://gateway.discord.gg");
  EXPECT_EQ(gw->shards, 2);
  EXPECT_EQ(gw->session_start_remaining, 999);
  EXPECT_EQ(gw->session_start_reset_after_ms, 14400000);
  EXPECT_EQ(gw->max_concurrency, 16);

  auto cmds = DecodeCommands(
      R"([{"id":"9","application_id":"100","guild_id":null,"type":1,"name":"show-team","description":"d","version":"5"}])");
  ASSERT_TRUE(cmds);
  ASSERT_EQ(cmds->size(), 1u);
  EXPECT_EQ((*cmds)[0].id, "9");
  // A null guild_id reads as an empty string and does not fail the decoding.
  EXPECT_EQ((*cmds)[0].guild_id, "");
  EXPECT_EQ((*cmds)[0].name, "show-team");

  auto dm = DecodeChannel(R"({"id":"55","type":1})");
  ASSERT_TRUE(dm);
  EXPECT_EQ(dm->id, "55");
  EXPECT_EQ(dm->type, 1);

  // In turn: no text, JSON null, an object without an id, an array, an id that is a number, and
  // text that is not JSON. Each must give an error, not an object with empty fields.
  for (std::string bad : {"", "null", "{}", "[1]", R"({"id":5})", "<html>"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeUser(bad));
    EXPECT_FALSE(DecodeChannel(bad));
    EXPECT_FALSE(DecodeMessage(bad));
  }
  // A single object is not taken for a list of one, and an element that is no object fails the
  // whole list.
  EXPECT_FALSE(DecodeCommands(R"({"id":"1"})"));
  EXPECT_FALSE(DecodeCommands("[1]"));
}

}  // namespace
}  // namespace fcb::discord::rest
