// The userStruct wire form: what the bot writes, byte for byte, and what it makes of what it reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "print.hpp"

namespace fcb::backend {
namespace {

// Builds records the way a request for friend codes carries them: only DiscordId is set, the rest
// stay at 0 and empty.
std::vector<userStruct> Requests(std::vector<std::string> ids) {
  std::vector<userStruct> out;
  for (auto& id : ids) {
    userStruct u;
    u.DiscordId = std::move(id);
    out.push_back(std::move(u));
  }
  return out;
}

struct EncodeCase {
  const char* name;
  std::vector<userStruct> users;
  std::string want;
};

TEST(EncodeUsers, WritesExactBytes) {
  const EncodeCase cases[] = {
      {"two requests",
       Requests({"111", "222"}),
       R"([{"id":0,"created_at":"","discord_id":"111","friend_code":""},)"
       R"({"id":0,"created_at":"","discord_id":"222","friend_code":""}])"},
      {"one request", Requests({"42"}), R"([{"id":0,"created_at":"","discord_id":"42","friend_code":""}])"},
      {"no users", {}, "null"},
      {"all fields, negative id",
       {{-9223372036854775807 - 1, "2024-01-02T03:04:05Z", "7", "AB1CD-EFGH"}},
       R"([{"id":-9223372036854775808,"created_at":"2024-01-02T03:04:05Z","discord_id":"7",)"
       R"("friend_code":"AB1CD-EFGH"}])"},
      {"HTML-safe escapes",
       {{0, "<b>", "a&b", "</script>"}},
       R"([{"id":0,"created_at":"\u003cb\u003e","discord_id":"a\u0026b","friend_code":"\u003c/script\u003e"}])"},
      {"quotes, backslashes and control characters",
       {{0, "say \"hi\"\\", std::string("\b\f\n\r\t\x01\x1f\x7f") + '\0', ""}},
       R"([{"id":0,"created_at":"say \"hi\"\\","discord_id":"\b\f\n\r\t\u0001\u001f)"
       "\x7f"
       R"(\u0000","friend_code":""}])"},
      {"non-ASCII UTF-8 kept as is, slash unescaped",
       {{0, "h\xC3\xA9/\xE2\x82\xAC", "\xF0\x9F\x8E\xAE", "\xE2\x80\xA8"}},
       "[{\"id\":0,\"created_at\":\"h\xC3\xA9/\xE2\x82\xAC\",\"discord_id\":\"\xF0\x9F\x8E\xAE\","
       "\"friend_code\":\"\xE2\x80\xA8\"}]"},
      {"malformed UTF-8 becomes U+FFFD per byte",
       {{0, "a\xFF" "b", "\xC3", "\xED\xA0\x80"}},
       R"([{"id":0,"created_at":"a\ufffdb","discord_id":"\ufffd","friend_code":"\ufffd\ufffd\ufffd"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeUsers(c.users), c.want) << c.name;
  }
  // Each record with a three-digit ID takes 60 bytes; two of them, a comma and the two brackets
  // make 123.
  EXPECT_EQ(EncodeUsers(Requests({"111", "222"})).size(), 123u);
}

// DecodeUsers reports no reason for a failure, so an empty `want` stands both for a valid answer
// without records and for a body that was refused.
struct DecodeCase {
  const char* name;
  std::string body;
  std::vector<userStruct> want;
};

// Two kinds of bad input behave differently. A value of the wrong type or out of range leaves its
// field as it was and decoding goes on: "id":7 followed by "id":"8" keeps 7. A syntax error, even
// deep inside an unknown key or after the closing bracket, discards every record, including those
// already read. An id must be written as a plain integer, so 1e2 leaves 0 and not 100. When a key
// repeats, in whatever case, the last value of the right type wins.
TEST(DecodeUsers, ReadsRecordsOrNothing) {
  // What an element gives when nothing in it can be used. Elements that are not objects keep their
  // place as such a record, so the result has as many records as the array has elements.
  const userStruct zero{};
  const DecodeCase cases[] = {
      // Keys.
      {"exact keys",
       R"([{"id":5,"created_at":"2024","discord_id":"111","friend_code":"ABC"}])",
       {{5, "2024", "111", "ABC"}}},
      {"keys ignoring case", R"([{"DISCORD_ID":"111","Friend_Code":"ABC","ID":3,"Created_At":"t"}])", {{3, "t", "111", "ABC"}}},
      {"escaped key", R"([{"\u0064iscord_id":"9"}])", {{0, "", "9", ""}}},
      {"long s and Kelvin sign fold", "[{\"di\xC5\xBF" "cord_id\":\"1\",\"friend_code\":\"2\"}]", {{0, "", "1", "2"}}},
      {"near misses are unknown", R"([{"discord-id":"1","discordid":"2","friend_code ":"3","i d":4}])", {zero}},
      {"unknown keys of any shape skipped",
       R"([{"x":{"discord_id":"no"},"y":[1,{"id":2}],"discord_id":"1","z":null}])",
       {{0, "", "1", ""}}},
      {"repeated key keeps the later value", R"([{"discord_id":"1","discord_id":"2","id":1,"id":2}])", {{2, "", "2", ""}}},
      {"repeated key across case", R"([{"friend_code":"a","FRIEND_CODE":"b"}])", {{0, "", "", "b"}}},
      {"later wrong type does not erase", R"([{"discord_id":"1","discord_id":null,"id":7,"id":"8"}])", {{7, "", "1", ""}}},
      // Value types.
      {"number for a string field", R"([{"discord_id":111,"friend_code":"F"}])", {{0, "", "", "F"}}},
      {"other wrong types", R"([{"discord_id":true,"friend_code":{},"created_at":[],"id":false}])", {zero}},
      {"null everywhere", R"([{"id":null,"created_at":null,"discord_id":null,"friend_code":null}])", {zero}},
      {"string for id", R"([{"id":"5","discord_id":"1"}])", {{0, "", "1", ""}}},
      {"fraction and exponent for id", R"([{"id":1.0},{"id":1e2},{"id":-0.5},{"id":-0}])", {zero, zero, zero, zero}},
      {"id at the int64 limits",
       R"([{"id":9223372036854775807},{"id":-9223372036854775808}])",
       {{9223372036854775807, "", "", ""}, {-9223372036854775807 - 1, "", "", ""}}},
      {"huge numbers leave the field and the rest decodes",
       R"([{"id":9223372036854775808,"discord_id":"1"},{"id":-9223372036854775809},)"
       R"({"id":123456789012345678901234567890,"x":1e400,"discord_id":"2"}])",
       {{0, "", "1", ""}, zero, {0, "", "2", ""}}},
      {"string escapes",
       R"([{"friend_code":"a\"\\\/\b\f\n\r\t\u00e9\ud83c\udfae<"}])",
       {{0, "", "", "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x8E\xAE<"}}},
      {"lone surrogate escape becomes U+FFFD", R"([{"friend_code":"\ud800x\udc00"}])", {{0, "", "", "\xEF\xBF\xBD" "x\xEF\xBF\xBD"}}},
      // Elements and the document.
      {"order kept, records for only some users",
       R"([{"discord_id":"3"},{"discord_id":"1"}])",
       {{0, "", "3", ""}, {0, "", "1", ""}}},
      {"non-object elements are zero records", R"([1,"x",null,[],{"discord_id":"1"},true])", {zero, zero, zero, zero, {0, "", "1", ""}, zero}},
      {"empty array", "[]", {}},
      {"white space around", " \t\r\n[ {\"discord_id\" : \"1\" } ] \n\t\r ", {{0, "", "1", ""}}},
      {"null", "null", {}},
      {"object", R"({"discord_id":"1"})", {}},
      {"string", R"("[{\"discord_id\":\"1\"}]")", {}},
      {"number", "42", {}},
      {"boolean", "true", {}},
      {"empty body", "", {}},
      {"HTML error page", "<html><body>502 Bad Gateway</body></html>", {}},
      // Invalid bodies decode to nothing at all.
      {"trailing garbage", R"([{"discord_id":"1"}]x)", {}},
      {"second value", R"([{"discord_id":"1"}][])", {}},
      {"trailing form feed is not white space", "[{\"discord_id\":\"1\"}]\f", {}},
      {"unclosed array", R"([{"discord_id":"1"})", {}},
      {"missing comma", R"([{"discord_id":"1"} {"discord_id":"2"}])", {}},
      {"trailing comma", R"([{"discord_id":"1"},])", {}},
      {"colon in an array", R"(["discord_id":"1"])", {}},
      {"bad literal deep in an unknown key", R"([{"discord_id":"1","x":[tru]}])", {}},
      {"bad number", R"([{"discord_id":"1","id":01}])", {}},
      {"bad escape", R"([{"discord_id":"\x"}])", {}},
      {"raw control character in a string", "[{\"discord_id\":\"1\n\"}]", {}},
      {"invalid UTF-8", "[{\"discord_id\":\"\xFF\"}]", {}},
      {"single quotes", "[{'discord_id':'1'}]", {}},
  };
  for (const auto& c : cases) {
    // EXPECT and the case name let the other cases run after a failure and show which one broke.
    EXPECT_EQ(DecodeUsers(c.body), c.want) << c.name;
  }
}

// Covers the characters that are escaped on writing, a control character, raw UTF-8 and a negative
// id. The strings must be valid UTF-8: malformed bytes are written as U+FFFD and would not come
// back equal.
TEST(DecodeUsers, ReadsWhatEncodeUsersWrites) {
  const std::vector<userStruct> users{{1, "<&>", "\"q\"\\", "\x01\xC3\xA9"}, {-2, "", "", ""}};
  EXPECT_EQ(DecodeUsers(EncodeUsers(users)), users);
}

TEST(DecodeUsers, RefusesNestingBeyondItsLimit) {
  // Well-formed JSON: an outer array with one element. Without a depth limit it would decode to
  // one zero record, so the empty result shows that the nesting was refused.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(DecodeUsers(deep).empty());
  // The other side of the limit: 101 levels are accepted, and the single nested array counts as
  // one element that is not an object, hence one record.
  EXPECT_EQ(DecodeUsers("[" + std::string(100, '[') + std::string(100, ']') + "]").size(), 1u);
}

}  // namespace
}  // namespace fcb::backend
