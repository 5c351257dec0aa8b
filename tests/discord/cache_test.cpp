// The voice-state cache's update rules, and the Snowflake type it is built on.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "discord/cache/state_cache.hpp"

namespace fcb::discord {
namespace {

using States = std::vector<std::pair<std::string, std::string>>;  // user, channel

// One step of a scenario, written with plain strings so that the case table stays readable. Apply
// turns it into Snowflakes and makes the matching cache call. Which fields count depends on the
// kind: a new session reads the shard pair and ignores guild and states, while the other kinds use
// guild and ignore the shard pair.
struct Op {
  enum Kind { kCreate, kUpdate, kDelete, kOutage, kNewSession } kind;
  std::string guild;
  States states;  // kCreate: the list; kUpdate: one (user, channel)
  // The defaults, shard 0 of 1, describe a bot with a single shard, to which every guild belongs.
  int shard = 0, shard_count = 1;
};

Op Create(std::string g, States s) { return {Op::kCreate, std::move(g), std::move(s)}; }
// Apply reads states[0] without a check, so an update must carry its one pair even when the user
// leaves, which is written as an empty channel.
Op Update(std::string g, std::string u, std::string c) { return {Op::kUpdate, std::move(g), {{std::move(u), std::move(c)}}}; }
Op Delete(std::string g) { return {Op::kDelete, std::move(g), {}}; }
Op Outage(std::string g) { return {Op::kOutage, std::move(g), {}}; }
Op NewSession(int shard = 0, int count = 1) { return {Op::kNewSession, "", {}, shard, count}; }

// Replays one step on the cache. A test calls it in list order on the same cache, since the rules
// are about what a later event does to the state left by earlier ones.
void Apply(cache::StateCache& cache, const Op& op) {
  Snowflake g(op.guild);
  switch (op.kind) {
    case Op::kCreate: {
      std::vector<VoiceState> list;
      for (auto& [u, c] : op.states) list.push_back({Snowflake(u), Snowflake(c)});
      cache.GuildCreate(g, list);
      break;
    }
    case Op::kUpdate:
      cache.VoiceStateUpdate(g, Snowflake(op.states[0].first), Snowflake(op.states[0].second));
      break;
    // A removal and an outage go through the same call and differ only in the flag: with false the
    // cases expect the guild to be gone, with true its last known states stay readable.
    case Op::kDelete: cache.GuildDelete(g, false); break;
    case Op::kOutage: cache.GuildDelete(g, true); break;
    // The shard pair decides which guilds are forgotten. With 1 of 2, kG goes and kH stays; with
    // the default 0 of 1, both would go.
    case Op::kNewSession: {
      Ready r;
      r.user.id = "1";
      r.shard_id = op.shard;
      r.shard_count = op.shard_count;
      cache.NewSession(r);
      break;
    }
  }
}

// Two guilds that route to different shards of two: (id >> 22) % 2 is 0 and 1.
const std::string kG = "4194304";       // 1 << 22: shard 1 of 2
// Shifted right by 22 this is 19403645698, an even number, hence shard 0. The two guilds must stay
// on different shards, or the cases about a shard's new session prove nothing.
const std::string kH = "81384788765712384";  // shard 0 of 2

// Each case starts from an empty cache, replays its steps and then looks at one guild.
TEST(StateCache, UpdateRules) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::string guild;
    std::optional<States> want;  // nullopt: not found
  };
  // The order inside want counts, because the vectors are compared element by element. Moving user
  // 2 of 1, 2, 3 to another channel must leave that user in second place, not at the end.
  const std::vector<Case> cases = {
      {"create fills in order", {Create(kG, {{"1", "10"}, {"2", "20"}})}, kG, States{{"1", "10"}, {"2", "20"}}},
      {"create replaces the whole list",
       {Create(kG, {{"1", "10"}, {"2", "20"}}), Create(kG, {{"3", "30"}})}, kG, States{{"3", "30"}}},
      {"update replaces in place",
       {Create(kG, {{"1", "10"}, {"2", "20"}, {"3", "10"}}), Update(kG, "2", "30")}, kG,
       States{{"1", "10"}, {"2", "30"}, {"3", "10"}}},
      {"update appends a new user", {Create(kG, {{"1", "10"}}), Update(kG, "2", "10")}, kG,
       States{{"1", "10"}, {"2", "10"}}},
      {"empty channel removes, keeping the order",
       {Create(kG, {{"1", "10"}, {"2", "20"}, {"3", "30"}}), Update(kG, "2", "")}, kG,
       States{{"1", "10"}, {"3", "30"}}},
      {"leaving when not in voice changes nothing", {Create(kG, {{"1", "10"}}), Update(kG, "9", "")}, kG,
       States{{"1", "10"}}},
      {"update for an unknown guild is dropped", {Update(kG, "1", "10")}, kG, std::nullopt},
      {"update for one guild leaves another alone",
       {Create(kG, {{"1", "10"}}), Create(kH, {{"1", "50"}}), Update(kH, "1", "")}, kG, States{{"1", "10"}}},
      {"delete removes", {Create(kG, {{"1", "10"}}), Delete(kG)}, kG, std::nullopt},
      {"delete then updates stay dropped", {Create(kG, {{"1", "10"}}), Delete(kG), Update(kG, "2", "10")}, kG,
       std::nullopt},
      {"outage keeps the stale copy", {Create(kG, {{"1", "10"}}), Outage(kG)}, kG, States{{"1", "10"}}},
      {"create after an outage replaces", {Create(kG, {{"1", "10"}}), Outage(kG), Create(kG, {{"2", "20"}})}, kG,
       States{{"2", "20"}}},
      {"outage of an unknown guild adds nothing", {Outage(kG)}, kG, std::nullopt},
      {"a new session forgets every guild", {Create(kG, {{"1", "10"}}), NewSession()}, kG, std::nullopt},
      {"a shard's new session forgets its own guilds",
       {Create(kG, {{"1", "10"}}), Create(kH, {{"2", "20"}}), NewSession(1, 2)}, kG, std::nullopt},
      {"a shard's new session keeps other shards' guilds",
       {Create(kG, {{"1", "10"}}), Create(kH, {{"2", "20"}}), NewSession(1, 2)}, kH, States{{"2", "20"}}},
      {"an empty guild is still known", {Create(kG, {})}, kG, States{}},
      {"IDs are compared as text", {Create("0123", {{"01", "10"}}), Update("0123", "1", "20")}, "0123",
       States{{"01", "10"}, {"1", "20"}}},
      {"an empty ID is never found", {Create(kG, {{"1", "10"}})}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache::StateCache cache;
    for (const Op& op : c.ops) Apply(cache, op);
    auto got = cache.Guild(c.guild);
    // Not found and known but empty are different answers: nullopt wants an error, while States{}
    // wants a guild without voice states.
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      // The error may be read only when there is one, so a wrongly found guild fails the check
      // above without touching it.
      if (!got) {
        EXPECT_FALSE(got.error().message().empty());
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    States states;
    // Back to text, so that an ID such as "01" has to come out exactly as it went in.
    for (const VoiceState& v : got->voice_states) states.emplace_back(v.user_id.str(), v.channel_id.str());
    EXPECT_EQ(states, *c.want);
    EXPECT_TRUE(got->id == c.guild);
  }
}

TEST(StateCache, KeepsShardZerosReadyAndCopiesUnderTheLock) {
  cache::StateCache cache;
  EXPECT_FALSE(cache.ReadyState());
  Ready r0;
  r0.user.id = "100";
  r0.application_id = "200";
  r0.shard_count = 2;
  cache.NewSession(r0);
  // The second session differs in its user, which shows whether it overwrote the Ready kept from
  // shard 0.
  Ready r1 = r0;
  r1.user.id = "other";
  r1.shard_id = 1;
  cache.NewSession(r1);
  ASSERT_TRUE(cache.ReadyState());
  EXPECT_EQ(cache.ReadyState()->user.id, "100");
  EXPECT_EQ(cache.ReadyState()->application_id, "200");

  // Added after both sessions, because kG is on shard 1 of 2 and that shard's new session would
  // have dropped it.
  cache.GuildCreate(Snowflake(kG), std::vector<VoiceState>{{Snowflake("1"), Snowflake("10")}});
  auto copy = cache.Guild(kG);
  // Leaving empties the cache's own list; a result that shared this list would then have size 0
  // below.
  cache.VoiceStateUpdate(Snowflake(kG), Snowflake("1"), Snowflake());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->voice_states.size(), 1u);  // the copy does not follow later updates
}

TEST(Snowflake, TextSemantics) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"81384788765712384", "81384788765712384", true},
      {"81384788765712384", "81384788765712385", false},
      {"0", "0", true},
      {"01", "1", false},  // opaque text: a leading zero is a different ID
      {"18446744073709551615", "18446744073709551615", true},  // beyond the compact range
      {"18446744073709551614", "18446744073709551615", false},
      {"99999999999999999999999", "99999999999999999999999", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"", "", true},
      {"", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    Snowflake a(c.a), b(c.b);
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(a == std::string_view(c.b), c.equal);
    EXPECT_EQ(a.str(), c.a);
    // The move takes from the copy, since a is still needed for the comparison.
    Snowflake copied = a, moved = std::move(copied);
    EXPECT_TRUE(moved == a);
    // Hashes are compared for equal IDs only: unequal ones may collide by chance.
    if (c.equal) {
      EXPECT_EQ(a.hash(), b.hash());
    }
  }
  // A number exists only where it stands for the text exactly; "01" has none, as 1 would lose the
  // zero.
  EXPECT_EQ(Snowflake("4194304").number(), 4194304u);
  EXPECT_FALSE(Snowflake("01").number());
  // Bounds the cost of one cached voice state, which holds two IDs.
  EXPECT_LE(sizeof(VoiceState), 32u);
}

}  // namespace
}  // namespace fcb::discord
