/*
 * Pins down two pure functions: one picks the users who share the caller's voice channel, the
 * other turns user records into Discord messages of one "<@id>: code" line each. The message tests
 * look at both halves of a message, the text and the allowed_mentions that decide who is pinged.
 * They also cover how long output is split by bytes, by mentions and, for a single overlong line,
 * inside the line. Helpers build voice states from text pairs and pull out message texts for
 * comparison.
 */
#include "commands/team.hpp"

#include <gtest/gtest.h>

namespace {

using fcb::backend::userStruct;
using fcb::commands::ChannelMembers;
using fcb::commands::TeamMessages;
using fcb::discord::Snowflake;
using fcb::discord::VoiceState;

// Keeps the order of the list and any repeats, since the table below tests both.
std::vector<VoiceState> States(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<VoiceState> out;
  for (auto [user, channel] : list) out.push_back({Snowflake(user), Snowflake(channel)});
  return out;
}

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
  // In the row where the last state wins, the caller "1" is first in 10 and then in 20, so the
  // channel is 20 and the result is {"2", "1"}, in list order. User "3" in 10 is left out.
  for (const auto& c : cases) EXPECT_EQ(ChannelMembers(c.states, c.caller), c.want) << c.name;
}

std::vector<std::string> Contents(const std::vector<fcb::discord::MessageSend>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.content);
  return out;
}

TEST(TeamMessages, OneLinePerRecordWithAnId) {
  std::vector<userStruct> records = {
      {7, "2024-01-01", "222", "AAAA-BBBB"},
      {0, "", "", "skipped"},
      {0, "", "111", ""},
      {0, "", "@everyone", "x"},
  };
  auto ms = TeamMessages(records);
  // An ASSERT, because ms[0] is read next and would be out of range on an empty result.
  ASSERT_EQ(ms.size(), 1u);
  // The record with an empty ID gives no line, while the one with an empty code still does.
  EXPECT_EQ(ms[0].content, "<@222>: AAAA-BBBB\n<@111>: \n<@@everyone>: x\n");
  ASSERT_TRUE(ms[0].allowed_mentions.has_value());
  EXPECT_TRUE(ms[0].allowed_mentions->parse.empty());
  // Only what looks like a Discord ID may be pinged.
  EXPECT_EQ(ms[0].allowed_mentions->users, (std::vector<std::string>{"222", "111"}));
}

TEST(TeamMessages, NothingWhenNoRecordHasAnId) {
  EXPECT_TRUE(TeamMessages({}).empty());
  EXPECT_TRUE(TeamMessages({{1, "", "", "code"}}).empty());
}

TEST(TeamMessages, FriendCodeCannotPingAnyone) {
  auto ms = TeamMessages({{0, "", "5", "@everyone <@&99> @here"}});
  ASSERT_EQ(ms.size(), 1u);
  // The code reaches the text unchanged; only the empty parse list and the single listed user keep
  // it from pinging.
  EXPECT_EQ(ms[0].content, "<@5>: @everyone <@&99> @here\n");
  EXPECT_TRUE(ms[0].allowed_mentions->parse.empty());
  EXPECT_EQ(ms[0].allowed_mentions->users, std::vector<std::string>{"5"});
}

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
    EXPECT_LE(m.content.size(), 2000u);
    EXPECT_EQ(m.content.back(), '\n');  // every cut is at a line end
    EXPECT_LE(m.allowed_mentions->users.size(), 100u);
    // Each message allows exactly the users its lines mention.
    for (const auto& u : m.allowed_mentions->users) EXPECT_NE(m.content.find("<@" + u + ">"), std::string::npos);
    mentions += m.allowed_mentions->users.size();
    joined += m.content;
  }
  EXPECT_EQ(joined, whole);
  EXPECT_EQ(mentions, records.size());
}

TEST(TeamMessages, MentionLimitStartsANewMessage) {
  std::vector<userStruct> records;
  for (int i = 0; i < 5; ++i) records.push_back({0, "", std::to_string(i + 1), "c"});
  auto ms = TeamMessages(records, {.max_bytes = 2000, .max_mentions = 2});
  // Five records at two mentions a message give 2 + 2 + 1, though the bytes would fit in one.
  EXPECT_EQ(Contents(ms), (std::vector<std::string>{"<@1>: c\n<@2>: c\n", "<@3>: c\n<@4>: c\n", "<@5>: c\n"}));
}

TEST(TeamMessages, OverlongLineIsCutOnACharacterBoundary) {
  // "é" is two bytes; a byte cut at 10 would fall inside one.
  auto ms = TeamMessages({{0, "", "1", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}}, {.max_bytes = 10});
  std::string joined;
  for (const auto& m : ms) {
    EXPECT_LE(m.content.size(), 10u);
    // UTF-8 continuation bytes have the top bits 10: 0xa9 & 0xC0 is 0x80, while the lead byte 0xc3
    // gives 0xC0.
    EXPECT_NE(static_cast<unsigned char>(m.content[0]) & 0xC0, 0x80) << "starts inside a character";
    joined += m.content;
  }
  EXPECT_EQ(joined, "<@1>: \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n");
  EXPECT_EQ(ms[0].allowed_mentions->users, std::vector<std::string>{"1"});
  // The line is 6 + 12 + 1 = 19 bytes, so a second message must exist. The mention stands in the
  // first piece, and the rest must not repeat it.
  EXPECT_TRUE(ms[1].allowed_mentions->users.empty());
}

}  // namespace
