/*
 * Feeds literal voice states and backend records to the functions that build the team answer and
 * compares the results exactly. ChannelMembers picks the users who share the caller's channel,
 * AskedFor filters the records that came back for them, and TeamMessages turns records into
 * Discord messages, with friend codes in the escaped form that ShownFriendCode gives. The tests
 * keep no state between them, so they can run in any order. Order matters inside the data, though:
 * members, records and allowed users all follow the order of their input.
 */
#include "commands/team.hpp"

#include <gtest/gtest.h>

namespace {

using fcb::backend::userStruct;
using fcb::commands::AskedFor;
using fcb::commands::ChannelMembers;
using fcb::commands::ShownFriendCode;
using fcb::commands::TeamMessages;
using fcb::discord::Snowflake;
using fcb::discord::VoiceState;

// Each pair is user ID, then channel ID. The list order is kept, because ChannelMembers answers in
// that order and lets a later state of the caller replace an earlier one.
std::vector<VoiceState> States(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<VoiceState> out;
  for (auto [user, channel] : list) out.push_back({Snowflake(user), Snowflake(channel)});
  return out;
}

// The caller's channel is settled before members are collected. In the row with two states for
// user 1, the later state gives channel 20; users 2 and 1 have a state there, and user 3 in
// channel 10 is left out, hence {"2", "1"}. The caller counts as a member and keeps its place in
// the list.
TEST(ChannelMembers, Table) {
  struct Case {
    const char* name;
    std::vector<VoiceState> states;
    const char* caller;
    std::vector<std::string> want;
  } cases[] = {
      {"alone", States({{"1", "10"}}), "1", {"1"}},
      {"list order, other channels left out", States({{"2", "10"}, {"3", "20"}, {"1", "10"}, {"4", "10"}}), "1",
       {"2", "1", "4"}},
      {"caller in no channel", States({{"2", "10"}, {"3", "20"}}), "1", {}},
      {"the last state of the caller wins", States({{"1", "10"}, {"2", "20"}, {"1", "20"}, {"3", "10"}}), "1",
       {"2", "1"}},
      {"empty caller", States({{"2", "10"}}), "", {}},
      {"IDs compared as text", States({{"01", "10"}, {"1", "20"}}), "1", {"1"}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which row failed.
  for (const auto& c : cases) EXPECT_EQ(ChannelMembers(c.states, c.caller), c.want) << c.name;
}

std::vector<std::string> Contents(const std::vector<fcb::discord::MessageSend>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.content);
  return out;
}

// The third field decides: a record with an empty ID gives no line, even if it has a code, while
// an ID with an empty code still gives one. An ID that is not a number is printed as it stands but
// kept out of the allowed users.
TEST(TeamMessages, OneLinePerRecordWithAnId) {
  std::vector<userStruct> records = {
      {7, "2024-01-01", "222", "AAAA-BBBB"},
      {0, "", "", "skipped"},
      {0, "", "111", ""},
      {0, "", "@everyone", "x"},
  };
  auto ms = TeamMessages(records);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].content, "<@222>: AAAA-BBBB\n<@111>: \n<@@everyone>: x\n");
  // Must hold before the dereferences below. Without allowed_mentions Discord pings whatever the
  // content mentions; with an empty parse list, just the IDs in users are pinged.
  ASSERT_TRUE(ms[0].allowed_mentions.has_value());
  EXPECT_TRUE(ms[0].allowed_mentions->parse.empty());
  // Only what looks like a Discord ID may be pinged.
  EXPECT_EQ(ms[0].allowed_mentions->users, (std::vector<std::string>{"222", "111"}));
}

// The result is an empty list, not one message with empty content, so a caller must be ready for
// no messages at all.
TEST(TeamMessages, NothingWhenNoRecordHasAnId) {
  EXPECT_TRUE(TeamMessages({}).empty());
  EXPECT_TRUE(TeamMessages({{1, "", "", "code"}}).empty());
}

// Two separate guards are checked: zero-width spaces break up the mention syntax inside the code,
// and allowed_mentions names just the user of the line itself.
TEST(TeamMessages, FriendCodeCannotPingAnyone) {
  auto ms = TeamMessages({{0, "", "5", "@everyone <@&99> @here"}});
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].content, "<@5>: @\u200Beveryone <\u200B@\u200B&99> @\u200Bhere\n");
  EXPECT_TRUE(ms[0].allowed_mentions->parse.empty());
  EXPECT_EQ(ms[0].allowed_mentions->users, std::vector<std::string>{"5"});
}

// What the backend answers, against what was asked: only the asked-for users, each once, in the
// backend's order.
TEST(AskedFor, Table) {
  // The number and the date stay the same in each record, so rows differ in ID and code alone
  // although whole records are compared.
  auto R = [](const char* id, const char* code) { return userStruct{0, "", id, code}; };
  struct Case {
    const char* name;
    std::vector<userStruct> records;
    std::vector<std::string> asked;
    // Repeats are recognised by ID, not by the whole record: {"1", "C"} is dropped after {"1",
    // "A"} although its code differs.
    std::vector<userStruct> want;
  } cases[] = {
      {"a stranger's record", {R("1", "A"), R("999", "X"), R("2", "B")}, {"1", "2"}, {R("1", "A"), R("2", "B")}},
      {"only strangers", {R("999", "X")}, {"1"}, {}},
      {"a record three times: the first is kept",
       {R("1", "A"), R("1", "A"), R("2", "B"), R("1", "C")},
       {"1", "2"},
       {R("1", "A"), R("2", "B")}},
      {"the backend's order, not the request's", {R("3", "C"), R("1", "A"), R("2", "B")}, {"1", "2", "3"},
       {R("3", "C"), R("1", "A"), R("2", "B")}},
      {"IDs compared as text", {R("01", "X"), R("1 ", "X"), R("1", "A")}, {"1"}, {R("1", "A")}},
      {"an empty ID was never asked for", {R("", "X"), R("1", "A")}, {"1"}, {R("1", "A")}},
      {"nobody asked", {R("1", "A")}, {}, {}},
  };
  for (auto& c : cases) EXPECT_EQ(AskedFor(c.records, c.asked), c.want) << c.name;
}

// Valid control, separator and bidirectional characters become one U+FFFD each, so the two-byte
// U+0085 gives one. Malformed UTF-8 gives one per bad byte: the encoded surrogate ED A0 80 gives
// three. Mention syntax keeps its visible text and gets a zero-width space after the '<' and after
// an '@'.
TEST(ShownFriendCode, Table) {
  struct Case {
    const char* name;
    // A std::string can hold a NUL. The row with one passes its length, 8, because construction
    // from a plain literal would stop after the fifth character.
    std::string code;
    std::string shown;
  } cases[] = {
      {"an ordinary code, unchanged", "SUCVS-FADA", "SUCVS-FADA"},
      {"letters, digits, spaces and other text, unchanged", "AbC 12_3 \xC3\xA9\xF0\x9F\x98\x80 #1 &x >",
       "AbC 12_3 \xC3\xA9\xF0\x9F\x98\x80 #1 &x >"},
      {"empty", "", ""},
      {"a line break forging a line", "AAA\n<@999>: FORGED", "AAA\uFFFD<\u200B@\u200B999>: FORGED"},
      {"CR, tab, NUL, DEL", std::string("a\rb\tc\0d\x7F", 8), "a\uFFFDb\uFFFDc\uFFFDd\uFFFD"},
      {"escape sequence and C1 controls", "\x1B[2J\xC2\x85\xC2\x9B", "\uFFFD[2J\uFFFD\uFFFD"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\uFFFDb\uFFFDc"},
      {"bidirectional overrides and isolates", "a\u202Eb\u2066c\u200Fd\u061C", "a\uFFFDb\uFFFDc\uFFFDd\uFFFD"},
      {"malformed UTF-8", "a\xFF\xC3(\xED\xA0\x80", "a\uFFFD\uFFFD(\uFFFD\uFFFD\uFFFD"},
      {"a user mention", "<@80351110224678912>", "<\u200B@\u200B80351110224678912>"},
      {"a nickname mention", "<@!1>", "<\u200B@\u200B!1>"},
      {"a role mention", "<@&165511591545143296>", "<\u200B@\u200B&165511591545143296>"},
      {"a channel mention", "<#103735883630395392>", "<\u200B#103735883630395392>"},
      {"a slash command mention", "</airhorn:816437322781949972>", "<\u200B/airhorn:816437322781949972>"},
      {"guild navigation", "<id:customize>", "<\u200Bid:customize>"},
      {"custom emoji and time stamps", "<:mmLol:216154654256398347><a:b:1><t:1618953630:d>",
       "<\u200B:mmLol:216154654256398347><\u200Ba:b:1><\u200Bt:1618953630:d>"},
      {"@everyone and @here", "@everyone @here", "@\u200Beveryone @\u200Bhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownFriendCode(c.code), c.shown) << c.name;
}

TEST(TeamMessages, EachUserIsAllowedOncePerMessage) {
  // Discord refuses a repeated ID in allowed_mentions.users, and with it the whole answer.
  auto ms = TeamMessages({{0, "", "1", "A"}, {0, "", "1", "A"}, {0, "", "2", "B"}});
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].allowed_mentions->users, (std::vector<std::string>{"1", "2"}));
}

// Three-digit rows take 32 bytes a line, so about 62 lines fill 2000 bytes. The byte limit
// therefore cuts before the limit of 100 mentions is reached; the next test covers that other
// limit.
TEST(TeamMessages, SplitsAtLineEndsWithinTheLimits) {
  std::vector<userStruct> records;
  std::string whole;
  for (int i = 0; i < 300; ++i) {
    std::string id = std::to_string(100000000000000000 + i);
    records.push_back({0, "", id, "CODE-" + std::to_string(i)});
    whole += "<@" + id + ">: CODE-" + std::to_string(i) + "\n";
  }
  auto ms = TeamMessages(records);
  ASSERT_GT(ms.size(), 1u);
  std::string joined;
  size_t mentions = 0;
  for (const auto& m : ms) {
    // Counted in bytes, which are at least as many as the characters, so the text also fits
    // Discord's limit of 2000 characters.
    EXPECT_LE(m.content.size(), 2000u);
    EXPECT_EQ(m.content.back(), '\n');  // every cut is at a line end
    EXPECT_LE(m.allowed_mentions->users.size(), 100u);
    // Each message allows exactly the users its lines mention.
    for (const auto& u : m.allowed_mentions->users) EXPECT_NE(m.content.find("<@" + u + ">"), std::string::npos);
    mentions += m.allowed_mentions->users.size();
    joined += m.content;
  }
  // Equality with the unsplit text shows that no line was lost, repeated or moved by a cut. As all
  // 300 IDs differ, the mention counts must also add up to the number of records.
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(mentions, records.size());
}

// Five lines of 8 bytes are far below max_bytes, so the mention limit alone makes the cuts: two,
// two and one.
TEST(TeamMessages, MentionLimitStartsANewMessage) {
  std::vector<userStruct> records;
  for (int i = 0; i < 5; ++i) records.push_back({0, "", std::to_string(i + 1), "c"});
  auto ms = TeamMessages(records, {.max_bytes = 2000, .max_mentions = 2});
  EXPECT_EQ(Contents(ms), (std::vector<std::string>{"<@1>: c\n<@2>: c\n", "<@3>: c\n<@4>: c\n", "<@5>: c\n"}));
}

// The line is 6 bytes of mention, 12 of text and a line break, 19 in all, so with 10 bytes a
// message it needs at least two.
TEST(TeamMessages, OverlongLineIsCutOnACharacterBoundary) {
  // "é" is two bytes; a byte cut at 10 would fall inside one.
  auto ms = TeamMessages({{0, "", "1", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}}, {.max_bytes = 10});
  std::string joined;
  for (const auto& m : ms) {
    EXPECT_LE(m.content.size(), 10u);
    // In UTF-8 a continuation byte has the form 10xxxxxx, which this mask reduces to 0x80.
    EXPECT_NE(static_cast<unsigned char>(m.content[0]) & 0xC0, 0x80) << "starts inside a character";
    joined += m.content;
  }
  EXPECT_EQ(joined, "<@1>: \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n");
  EXPECT_EQ(ms[0].allowed_mentions->users, std::vector<std::string>{"1"});
  // The second piece holds the rest of the code and no mention, so it must not allow the user
  // again.
  EXPECT_TRUE(ms[1].allowed_mentions->users.empty());
}

}  // namespace
