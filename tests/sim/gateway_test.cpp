// The simulator's gateway where a fault in it would hide one in the bot: Resume replays exactly the
// dispatches the client missed, zlib-stream is one zlib-wrapped stream with a sync flush per
// message, intents filter events as Discord does, identify checks and shard routing.

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sim/simulator.hpp"
#include "sim/ws_client.hpp"
#include "support/sample.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kGuild = sample::kGuild;
const std::string kVoice = sample::kGeneral;
const std::string kVoice2 = sample::kMatch;

// Builds an Identify frame (op 2). The token goes in bare, unlike the REST header's "Bot tok". A
// shard pair becomes the array [id, count]; with no pair the key is left out altogether, so the
// gateway sees an unsharded client.
std::string Identify(const std::string& token, std::uint64_t intents, std::optional<std::pair<int, int>> shard = {}) {
  json d = {{"token", token}, {"intents", intents}, {"properties", {{"os", "linux"}, {"browser", "t"}, {"device", "t"}}}};
  if (shard) d["shard"] = {shard->first, shard->second};
  return json({{"op", 2}, {"d", d}}).dump();
}

// One client connection that has already read its Hello. The constructor connects and consumes
// that first frame, so the first Next() returns whatever comes after it. Identify, resume and
// heartbeats are left to the test, which sends them through client().
class Gw {
 public:
  // Takes zlib as a bool. A string literal converts to bool in preference to std::string, so Gw(s,
  // "zstd-stream") would land here and ask for zlib; a caller that names its compression has to
  // pass a real std::string.
  explicit Gw(const sim::Simulator& s, bool zlib = false, std::string url = {})
      : Gw(s, std::string(zlib ? "zlib-stream" : ""), std::move(url)) {}
  Gw(const sim::Simulator& s, const std::string& compress, std::string url = {}) {
    if (url.empty()) url = s.gateway_url();
    auto c = sim::WsClient::Connect(url + "/?v=9&encoding=json" + (compress.empty() ? "" : "&compress=" + compress));
    if (!c) throw std::runtime_error(c.error());
    c_ = std::move(*c);
    hello_ = Next();
  }
  // Reads one message and parses it. A timeout or a closed connection gives a null value, and text
  // that is not JSON gives a discarded one, because parse is told not to throw; neither is an
  // object, so callers can loop on is_object(). On a failed read last_ keeps the previous message.
  json Next(sim::Ms timeout = 3s) {
    auto m = c_->Receive(timeout);
    if (!m) return json();
    last_ = *m;
    return json::parse(m->text, nullptr, false);
  }
  // Dispatch names (and their seq) up to and including the event named `until`.
  std::vector<std::pair<std::string, std::int64_t>> EventsUntil(const std::string& until) {
    // Frames other than dispatches, such as a heartbeat ACK (op 11), are skipped. The timeout
    // applies to one message at a time, not to the whole call. If the awaited event does not come,
    // the list simply ends without it, so callers check the list's size or contents.
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (json j = Next(); j.is_object(); j = Next()) {
      if (j["op"] != 0) continue;
      out.emplace_back(j["t"].get<std::string>(), j["s"].get<std::int64_t>());
      if (out.back().first == until) break;
    }
    return out;
  }
  sim::WsClient& client() { return *c_; }
  const json& hello() const { return hello_; }
  const sim::WsMessage& last() const { return last_; }

 private:
  std::unique_ptr<sim::WsClient> c_;
  json hello_;
  sim::WsMessage last_;
};

// Heartbeats are pushed out of the way: at 600000 ms one falls due after about 901 s (an interval
// and a half and a second), so tests that send none are not dropped for it.
sim::Options Opts() {
  sim::Options o;
  o.token = "tok";
  o.heartbeat_interval_ms = 600000;
  return o;
}

sim::GuildInfo OneGuild() {
  sim::GuildInfo g;
  g.id = kGuild;
  g.channels = {{kVoice, 2, "Lobby"}, {kVoice2, 2, "Match"}};
  g.voice_states = {{"300000000000000001", kVoice, "", false, false}};
  return g;
}

// ---- resume ----------------------------------------------------------------------------------------

struct ResumeCase {
  const char* name;
  int read_before_drop;  // dispatches the client read before the TCP connection dropped
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class ResumeReplay : public ::testing::TestWithParam<ResumeCase> {};

// Sequence numbers run through the whole test: READY 1, GUILD_CREATE 2, three SIM_TEST 3 to 5
// while connected, two more 6 and 7 while detached, and RESUMED 8. Where the client stopped
// reading decides how much of 3 to 7 has to come again.
TEST_P(ResumeReplay, ReplaysExactlyTheDispatchesAfterTheClientsSeqThenResumed) {
  sim::Simulator s(Opts());
  s.AddGuild(OneGuild());
  Gw a(s);
  a.client().Send(Identify("tok", 129));
  auto first = a.EventsUntil("GUILD_CREATE");  // READY s=1, GUILD_CREATE s=2
  ASSERT_EQ(first.size(), 2u);
  for (int i = 0; i < 3; ++i) s.Dispatch("SIM_TEST", "{\"n\":" + std::to_string(i) + "}", std::string());
  std::int64_t seq = 2;
  // The client's own position, as it would report it: after reading 2 of the 3 it stands at 4, and
  // with none read it stays at 2 although the simulator has already dispatched up to 5.
  for (int i = 0; i < GetParam().read_before_drop; ++i) seq = a.Next()["s"].get<std::int64_t>();
  a.client().Abort();
  // The simulator notices the drop in its own time. Waiting until the session has no connection
  // makes sure that the next two dispatches fall in the gap and are not written to the old
  // connection.
  ASSERT_TRUE(s.WaitUntil([&] { return s.Sessions().at(0).connection == 0; }, 3s));
  // Two more while nobody is connected.
  s.Dispatch("SIM_TEST", "{\"n\":3}", std::string());
  s.Dispatch("SIM_TEST", "{\"n\":4}", std::string());

  Gw b(s, false, s.resume_gateway_url());
  std::string sid = s.Sessions().at(0).session_id;
  b.client().Send(json({{"op", 6}, {"d", {{"token", "tok"}, {"session_id", sid}, {"seq", seq}}}}).dump());
  auto got = b.EventsUntil("RESUMED");
  std::vector<std::pair<std::string, std::int64_t>> want;
  // With seq 4 this expects 5, 6 and 7; with seq 2, 3 to 7. Comparing whole lists catches a gap, a
  // repeat and a wrong order alike.
  for (std::int64_t k = seq + 1; k <= 7; ++k) want.emplace_back("SIM_TEST", k);
  want.emplace_back("RESUMED", 8);
  EXPECT_EQ(got, want);
  s.Dispatch("SIM_TEST", "{}", std::string());
  EXPECT_EQ(b.Next()["s"], 9);
  ASSERT_EQ(s.Resumes().size(), 1u);
  EXPECT_TRUE(s.Resumes()[0].accepted);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResumeReplay,
                         ::testing::Values(ResumeCase{"ReadNothingMore", 0}, ResumeCase{"ReadSome", 2},
                                           ResumeCase{"ReadAllSent", 3}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Resume, RefusedSessionsAnswerInvalidSessionOrCloseWithInvalidSeq) {
  sim::Options o = Opts();
  o.reject_fast_identify = false;  // three sessions at once
  o.resume_window = 300ms;
  sim::Simulator s(o);
  // Identifies and returns the new session's id. It takes the last session in the list, so the
  // calls have to run one after another; each waits for its READY before returning. No guild was
  // added, so READY is the first dispatch and the list has one entry.
  auto start = [&](Gw& g) {
    g.client().Send(Identify("tok", 129));
    EXPECT_EQ(g.EventsUntil("READY").size(), 1u);
    return s.Sessions().back().session_id;
  };
  Gw a(s), gone(s), live(s);
  // Declarators are initialized left to right, so the sessions stand in the list as 0 ended, 1
  // expired, 2 live, which the indexes below rely on.
  std::string ended = start(a), expired = start(gone), live_sid = start(live);
  a.client().Close(1000);  // ends the session, as Discord does
  gone.client().Abort();   // keeps it, for the resume window only
  ASSERT_TRUE(s.WaitUntil([&] { return !s.Sessions().at(0).valid && s.Sessions().at(1).connection == 0; }, 3s));
  // Past the window, however long the machine takes to get there.
  ASSERT_TRUE(s.WaitUntil([&] { return !s.Sessions().at(1).valid; }, 5s));

  struct Case {
    const char* name;
    std::string session;
    std::int64_t seq;
    bool op9;
    int close;
  };
  // The last case is a session that exists and is still connected. It has dispatched just READY
  // (seq 1), so a claimed 99 is impossible and costs the client its connection, where an unusable
  // session is answered with op 9.
  for (const Case& c : {Case{"unknown", "nope", 1, true, 0}, Case{"ended by 1000", ended, 1, true, 0},
                        Case{"detached past the resume window", expired, 1, true, 0},
                        Case{"seq ahead", live_sid, 99, false, 4007}}) {
    Gw b(s);
    b.client().Send(json({{"op", 6}, {"d", {{"token", "tok"}, {"session_id", c.session}, {"seq", c.seq}}}}).dump());
    json j = b.Next();
    if (c.op9) {
      EXPECT_EQ(j["op"], 9) << c.name;
      EXPECT_EQ(j["d"], false) << c.name;
    } else {
      EXPECT_TRUE(j.is_discarded() || j.is_null()) << j.dump();
      EXPECT_EQ(b.client().close_code(), c.close);
    }
  }
}

// ---- zlib-stream -----------------------------------------------------------------------------------

TEST(ZlibStream, EveryMessageEndsWithSyncFlushOfOneZlibStream) {
  sim::Simulator s(Opts());
  s.AddGuild(OneGuild());
  Gw a(s, true);
  ASSERT_EQ(a.hello()["op"], 10);
  sim::WsMessage hello = a.last();
  EXPECT_TRUE(hello.ends_with_sync_flush);
  EXPECT_EQ(static_cast<unsigned char>(hello.wire[0]), 0x78);  // zlib header, once per connection
  a.client().Send(Identify("tok", 129));
  json ready = a.Next();
  EXPECT_EQ(ready["t"], "READY");
  sim::WsMessage second = a.last();
  EXPECT_TRUE(second.ends_with_sync_flush);
  // The second message continues the stream: on its own it is not a zlib stream.
  z_stream z{};
  // A fresh inflater has not seen the first message, so it looks for a zlib header at the start of
  // the second and fails there with Z_DATA_ERROR. If the simulator began a new stream per message,
  // this call would succeed instead.
  inflateInit(&z);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(second.wire.data());
  z.avail_in = static_cast<uInt>(second.wire.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_DATA_ERROR);
  inflateEnd(&z);

  a.Next();  // GUILD_CREATE
  s.SendLargeDispatch(3u << 20);
  json big = a.Next();
  EXPECT_EQ(big["t"], "SIM_LARGE");
  // The 64 bytes are room for the envelope: the padding may fall that short of the size asked for.
  EXPECT_GE(big["d"]["_pad"].get<std::string>().size(), (3u << 20) - 64);
  EXPECT_TRUE(a.last().ends_with_sync_flush);
}

// The URL's version, encoding and transport compression are checked before Hello; one the
// gateway does not offer closes the connection with Discord's code.
TEST(GatewayUrl, WhatItDoesNotOfferIsClosedBeforeHelloWhatItOffersGetsHello) {
  sim::Simulator s(sim::Options{.token = "tok"});
  struct Case {
    const char* name;
    std::string query;
    std::optional<int> close;  // none: Hello
    bool compressed = false;
  };
  const Case cases[] = {
      {"no version", "/?encoding=json", 4012},
      {"version 8", "/?v=8&encoding=json", 4012},
      {"etf", "/?v=9&encoding=etf", 4002},
      {"unknown compression", "/?v=9&encoding=json&compress=lz4-stream", 4002},
      {"plain", "/?v=9&encoding=json", std::nullopt},
      {"zlib-stream", "/?v=9&encoding=json&compress=zlib-stream", std::nullopt, true},
      {"zstd-stream", "/?v=9&encoding=json&compress=zstd-stream", std::nullopt},
  };
  for (const Case& c : cases) {
    auto ws = sim::WsClient::Connect(s.gateway_url() + c.query);
    ASSERT_TRUE(ws) << c.name << ": " << ws.error();
    auto m = (*ws)->Receive(3s);
    if (c.close) {
      EXPECT_FALSE(m) << c.name;
      EXPECT_EQ((*ws)->close_code(), c.close) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(json::parse(m->text)["op"], 10) << c.name;
    // compressed stands for zlib alone. A zstd message has no zlib sync flush, so its row leaves
    // the flag false and is told apart by the query's ending below.
    EXPECT_EQ(m->ends_with_sync_flush, c.compressed) << c.name;
    EXPECT_EQ(s.Connections().back().zlib_stream, c.compressed) << c.name;
    EXPECT_EQ(s.Connections().back().zstd_stream, c.query.ends_with("zstd-stream")) << c.name;
  }
}

// ---- zstd-stream -----------------------------------------------------------------------------------

TEST(ZstdStream, EveryMessageIsFlushedInOneFrameOfOneStream) {
  sim::Simulator s(Opts());
  s.AddGuild(OneGuild());
  Gw a(s, std::string("zstd-stream"));
  ASSERT_EQ(a.hello()["op"], 10);
  const std::string magic("\x28\xb5\x2f\xfd", 4);
  EXPECT_EQ(a.last().wire.substr(0, 4), magic);  // the frame starts once per connection
  a.client().Send(Identify("tok", 129));
  EXPECT_EQ(a.Next()["t"], "READY");
  sim::WsMessage second = a.last();
  // The second message goes on in the same frame: on its own it is not a zstd stream.
  EXPECT_NE(second.wire.substr(0, 4), magic);
  // A new context knows nothing of the open frame, so it expects a frame header at the start of
  // the second message and must report an error.
  ZSTD_DCtx* d = ZSTD_createDCtx();
  std::string out(1 << 16, '\0');
  ZSTD_inBuffer in{second.wire.data(), second.wire.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  EXPECT_TRUE(ZSTD_isError(ZSTD_decompressStream(d, &o, &in)));
  ZSTD_freeDCtx(d);
  EXPECT_EQ(s.Connections().at(0).zstd_stream, true);
  EXPECT_TRUE(s.Violations().empty());

  a.Next();  // GUILD_CREATE
  s.SendLargeDispatch(3u << 20);
  json big = a.Next();
  EXPECT_EQ(big["t"], "SIM_LARGE");
  EXPECT_GE(big["d"]["_pad"].get<std::string>().size(), (3u << 20) - 64);
}

// A hostile gateway's inflate bomb: small on the wire, large inflated, in the session's log like any
// dispatch, so that a resume replays it; it inflates wherever it comes in a zlib stream, and in a
// zstd stream as a frame of its own after the stream's frame is ended.
TEST(InflateBomb, InflatesFarPastItsSizeAndIsReplayedOnAResume) {
  for (const std::string compress : {"zlib-stream", "zstd-stream"}) {
    SCOPED_TRACE(compress);
    sim::Simulator s(Opts());
    s.AddGuild(OneGuild());
    Gw a(s, compress);
    a.client().Send(Identify("tok", 129));
    ASSERT_EQ(a.EventsUntil("GUILD_CREATE").size(), 2u);  // READY s=1, GUILD_CREATE s=2
    s.Dispatch("SIM_TEST", "{}", std::string());          // s=3
    ASSERT_EQ(a.Next()["s"], 3);
    constexpr std::size_t kInflated = 8u << 20;
    s.SendInflateBomb(kInflated);
    // Reads the bomb and one dispatch after it, for the first delivery and for the replay alike.
    // The bomb's sequence number is 4 both times, since a replay repeats the logged numbers. The
    // longer timeout leaves room for inflating and parsing 8 MiB.
    auto expect_bomb = [&](Gw& gw) {
      json bomb = gw.Next(10s);
      EXPECT_EQ(bomb["t"], "SIM_LARGE");
      EXPECT_EQ(bomb["s"], 4);
      EXPECT_GE(bomb["d"]["_pad"].get<std::string>().size(), kInflated);
      EXPECT_LT(gw.last().wire.size(), kInflated / 100);
      EXPECT_EQ(gw.last().ends_with_sync_flush, compress == "zlib-stream");
      // The stream goes on after it: the zstd one in a new frame, the zlib one after a full flush,
      // since the client's window holds what the bomb put in and the simulator's does not.
      s.Dispatch("SIM_AFTER", "{}", std::string());
      json after = gw.Next();
      EXPECT_TRUE(after.is_object() && after["t"] == "SIM_AFTER") << gw.last().text.substr(0, 200);
    };
    {
      SCOPED_TRACE("sent");
      expect_bomb(a);
    }
    a.client().Abort();
    ASSERT_TRUE(s.WaitUntil([&] { return s.Sessions().at(0).connection == 0; }, 3s));
    Gw b(s, compress, s.resume_gateway_url());
    // Claims seq 3 although the old connection read on to SIM_AFTER (5), so that the replay begins
    // with the bomb (4).
    b.client().Send(
        json({{"op", 6}, {"d", {{"token", "tok"}, {"session_id", s.Sessions().at(0).session_id}, {"seq", 3}}}}).dump());
    SCOPED_TRACE("replayed on a new connection");
    // Here the dispatch read after the bomb is the replayed SIM_AFTER with seq 5; the one the
    // helper sends itself queues up behind it.
    expect_bomb(b);
  }
}

// ---- intents ---------------------------------------------------------------------------------------

struct IntentCase {
  std::uint64_t intents;
  std::vector<std::string> events;  // between READY and the sentinel
};

void PrintTo(const IntentCase& c, std::ostream* os) { *os << c.intents; }

class Intents : public ::testing::TestWithParam<IntentCase> {};

TEST_P(Intents, DeliverOnlyTheEventsOfTheIdentifiedIntents) {
  sim::Simulator s(Opts());
  s.AddGuild(OneGuild());
  Gw a(s);
  a.client().Send(Identify("tok", GetParam().intents));
  // The Identify is handled on the simulator's side after Send returns; changes made before the
  // session exists would not come to it as events.
  ASSERT_TRUE(s.WaitForSessions(1, 3s));
  s.SetVoiceState(kGuild, {"300000000000000001", kVoice2, "", false, false});
  s.InjectInteraction({.name = "show-team", .guild_id = kGuild, .channel_id = kVoice});
  s.RemoveGuild(kGuild, true);
  // A dispatch that passes whatever the intents are. Once it arrives the list before it is
  // complete, so an event that was wrongly withheld shows as missing without waiting for a
  // timeout.
  s.Dispatch("SIM_SENTINEL", "{}", std::string());
  std::vector<std::string> got;
  for (auto& [t, seq] : a.EventsUntil("SIM_SENTINEL"))
    if (t != "READY" && t != "SIM_SENTINEL") got.push_back(t);
  EXPECT_EQ(got, GetParam().events);
}

// Intent value 1 carries the guild's create and delete, 128 its voice states, and 129 is both.
// INTERACTION_CREATE stands in each row, 0 included, because it does not depend on an intent.
INSTANTIATE_TEST_SUITE_P(
    Table, Intents,
    ::testing::Values(IntentCase{0, {"INTERACTION_CREATE"}},
                      IntentCase{1, {"GUILD_CREATE", "INTERACTION_CREATE", "GUILD_DELETE"}},
                      IntentCase{128, {"VOICE_STATE_UPDATE", "INTERACTION_CREATE"}},
                      IntentCase{129, {"GUILD_CREATE", "VOICE_STATE_UPDATE", "INTERACTION_CREATE", "GUILD_DELETE"}}),
    [](const auto& i) { return "Intents" + std::to_string(i.param.intents); });

// A repeat carries the interaction's own payload again, under a sequence number of its own.
TEST(Redelivery, TheSameInteractionComesAgainWhole) {
  sim::Simulator s(Opts());
  s.AddGuild(OneGuild());
  Gw a(s);
  a.client().Send(Identify("tok", 0));
  ASSERT_TRUE(s.WaitForSessions(1, 3s));
  auto i = s.InjectInteraction({.name = "show-team", .guild_id = kGuild, .channel_id = kVoice});
  ASSERT_EQ(s.RedeliverInteraction(i.id), 1u);
  std::vector<json> got;
  for (json j = a.Next(); j.is_object(); j = a.Next()) {
    if (j["op"] == 0 && j["t"] == "INTERACTION_CREATE") got.push_back(j);
    if (got.size() == 2) break;
  }
  ASSERT_EQ(got.size(), 2u) << a.last().text;
  EXPECT_EQ(got[0]["d"]["id"], i.id);
  EXPECT_EQ(got[1]["d"], got[0]["d"]);
  EXPECT_NE(got[1]["s"], got[0]["s"]);
}

TEST(Model, VoiceChangesReachTheNextGuildCreate) {
  sim::Simulator s(Opts());
  s.AddGuild(OneGuild());
  s.SetVoiceState(kGuild, {"300000000000000002", kVoice2, "", false, false});
  // An empty channel id takes the user out of voice. Starting from the user ending in 1 in the
  // Lobby, adding the one ending in 2 and removing the first leaves one voice state.
  s.SetVoiceState(kGuild, {"300000000000000001", "", "", false, false});  // left
  Gw a(s);
  a.client().Send(Identify("tok", 129));
  a.EventsUntil("READY");
  json gc = a.Next();
  ASSERT_EQ(gc["t"], "GUILD_CREATE");
  ASSERT_EQ(gc["d"]["voice_states"].size(), 1u);
  EXPECT_EQ(gc["d"]["voice_states"][0]["user_id"], "300000000000000002");
  EXPECT_EQ(gc["d"]["voice_states"][0]["channel_id"], kVoice2);
  EXPECT_FALSE(gc["d"]["voice_states"][0].contains("guild_id"));
}

// ---- identify --------------------------------------------------------------------------------------

struct RefusedIdentify {
  const char* name;
  std::string frame;
  int close;
};

void PrintTo(const RefusedIdentify& c, std::ostream* os) { *os << c.name; }

class IdentifyChecks : public ::testing::TestWithParam<RefusedIdentify> {};

TEST_P(IdentifyChecks, CloseWithDiscordsCode) {
  sim::Options o = Opts();
  // One guild per shard makes the shard count matter: with two shards the first two guilds share
  // one, and the Identify is refused with 4011. Several cases aimed at another check ask for three
  // shards to stay clear of it.
  o.max_guilds_per_shard = 1;
  sim::Simulator s(o);
  s.AddGuild({.id = sim::MakeSnowflake(0)});
  s.AddGuild({.id = sim::MakeSnowflake(2)});  // same shard as the first with two shards
  s.AddGuild({.id = sim::MakeSnowflake(1)});
  Gw a(s);
  a.client().Send(GetParam().frame);
  EXPECT_FALSE(a.client().Receive(3s));
  EXPECT_EQ(a.client().close_code(), GetParam().close);
}

// Shard 2 of 2 is out of range since ids run 0 to 1; 129 | 2 is 131, one privileged bit added to
// an accepted set. The 5000 leading spaces are legal JSON whitespace before a well-formed
// Identify, so that frame is refused for its length alone.
INSTANTIATE_TEST_SUITE_P(
    Table, IdentifyChecks,
    ::testing::Values(RefusedIdentify{"WrongToken", Identify("other", 129, std::pair{0, 3}), 4004},
                      RefusedIdentify{"BotPrefixedToken", Identify("Bot tok", 129, std::pair{0, 3}), 4004},
                      RefusedIdentify{"ShardOutOfRange", Identify("tok", 129, std::pair{2, 2}), 4010},
                      RefusedIdentify{"PrivilegedIntent", Identify("tok", 129 | 2, std::pair{0, 3}), 4014},
                      RefusedIdentify{"NoIntents", R"({"op":2,"d":{"token":"tok","properties":{}}})", 4013},
                      RefusedIdentify{"TooManyGuildsOnOneShard", Identify("tok", 129, std::pair{0, 2}), 4011},
                      RefusedIdentify{"NotJson", "{op:2", 4002},
                      RefusedIdentify{"OverSizeLimit", std::string(5000, ' ') + Identify("tok", 129), 4002}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Sharding, GuildEventsGoToTheirShardAndGuildlessOnesToShardZero) {
  sim::Options o = Opts();
  o.recommended_shards = 2;
  o.max_concurrency = 2;
  sim::Simulator s(o);
  std::string g0 = sim::MakeSnowflake(0), g1 = sim::MakeSnowflake(1);
  // Discord's routing rule is (guild id >> 22) % shards. The test needs one guild per shard, so it
  // checks that premise before building on it.
  ASSERT_NE((std::stoull(g0) >> 22) % 2, (std::stoull(g1) >> 22) % 2);
  std::string on0 = (std::stoull(g0) >> 22) % 2 == 0 ? g0 : g1, on1 = on0 == g0 ? g1 : g0;
  s.AddGuild({.id = on0});
  s.AddGuild({.id = on1});
  Gw a(s), b(s);
  a.client().Send(Identify("tok", 129, std::pair{0, 2}));
  b.client().Send(Identify("tok", 129, std::pair{1, 2}));
  json ra = a.Next(), rb = b.Next();
  ASSERT_EQ(ra["d"]["guilds"].size(), 1u);
  EXPECT_EQ(ra["d"]["guilds"][0]["id"], on0);
  EXPECT_EQ(rb["d"]["guilds"][0]["id"], on1);
  EXPECT_EQ(rb["d"]["shard"], json::array({1, 2}));
  EXPECT_EQ(a.Next()["d"]["id"], on0);  // GUILD_CREATE
  EXPECT_EQ(b.Next()["d"]["id"], on1);
  s.SetVoiceState(on1, {"300000000000000001", "1", "", false, false});
  s.InjectInteraction({.name = "link-steam"});  // a DM
  // One sentinel for each shard: without a guild it goes to shard 0, with on1 to shard 1. Each
  // client reads up to its own, so an event that strayed to the wrong shard shows up in that
  // client's list.
  s.Dispatch("SIM_SENTINEL", "{}", std::string());
  s.Dispatch("SIM_SENTINEL", "{}", on1);
  std::vector<std::string> ta, tb;
  for (auto& [t, seq] : a.EventsUntil("SIM_SENTINEL")) ta.push_back(t);
  for (auto& [t, seq] : b.EventsUntil("SIM_SENTINEL")) tb.push_back(t);
  EXPECT_EQ(ta, (std::vector<std::string>{"INTERACTION_CREATE", "SIM_SENTINEL"}));
  EXPECT_EQ(tb, (std::vector<std::string>{"VOICE_STATE_UPDATE", "SIM_SENTINEL"}));
  // Different buckets (0 % 2, 1 % 2): starting both at once is within max_concurrency.
  EXPECT_TRUE(s.Violations().empty()) << s.Violations().front();
}

TEST(Sharding, AnIdentifyWithinFiveSecondsOfItsBucketIsAnsweredWithInvalidSession) {
  sim::Simulator s(Opts());  // max_concurrency 1: one bucket
  Gw a(s);
  a.client().Send(Identify("tok", 129, std::pair{0, 2}));
  ASSERT_EQ(a.Next()["t"], "READY");
  Gw b(s);
  // Another shard, but with max_concurrency 1 the buckets are 0 % 1 and 1 % 1, both 0, so this
  // Identify comes too soon after the first.
  b.client().Send(Identify("tok", 129, std::pair{1, 2}));
  json j = b.Next();
  EXPECT_EQ(j["op"], 9);
  EXPECT_EQ(j["d"], false);
  EXPECT_EQ(s.Sessions().size(), 1u);
  ASSERT_EQ(s.Violations().size(), 1u);
  EXPECT_NE(s.Violations()[0].find("bucket 0"), std::string::npos) << s.Violations()[0];
}

TEST(Heartbeat, ALateOneDropsTheConnectionAndTheSessionStaysResumable) {
  sim::Options o = Opts();
  o.heartbeat_interval_ms = 200;  // due within 1.3 s: the interval and a half and a second
  sim::Simulator s(o);
  Gw a(s);
  EXPECT_EQ(a.hello()["d"]["heartbeat_interval"], 200);
  a.client().Send(Identify("tok", 129));
  ASSERT_EQ(a.EventsUntil("READY").size(), 1u);
  // No heartbeat at all: dropped without a close frame.
  ASSERT_TRUE(s.WaitUntil([&] { return !s.Connections().at(0).open; }, 10s));
  EXPECT_TRUE(s.Connections().at(0).aborted);
  EXPECT_FALSE(s.Connections().at(0).server_close_code.has_value());
  ASSERT_FALSE(s.Violations().empty());
  EXPECT_NE(s.Violations()[0].find("no heartbeat"), std::string::npos) << s.Violations()[0];

  Gw b(s, false, s.resume_gateway_url());
  b.client().Send(R"({"op":1,"d":1})");  // this one heartbeats in time
  std::string sid = s.Sessions().at(0).session_id;
  // READY was seq 1 and nothing followed, so the resume has nothing to replay. The heartbeat's ACK
  // is not a dispatch, and EventsUntil passes over it.
  b.client().Send(json({{"op", 6}, {"d", {{"token", "tok"}, {"session_id", sid}, {"seq", 1}}}}).dump());
  std::vector<std::string> got;
  for (auto& [t, seq] : b.EventsUntil("RESUMED")) got.push_back(t);
  EXPECT_EQ(got, std::vector<std::string>{"RESUMED"});
  ASSERT_EQ(s.Resumes().size(), 1u);
  EXPECT_TRUE(s.Resumes()[0].accepted);
}

TEST(Heartbeat, AckedUnlessTurnedOffAndServerRequestsReachTheClient) {
  sim::Simulator s(Opts());
  Gw a(s);
  a.client().Send(R"({"op":1,"d":null})");
  EXPECT_EQ(a.Next()["op"], 11);
  s.SetHeartbeatAcks(false);
  a.client().Send(R"({"op":1,"d":null})");
  s.RequestHeartbeat();
  EXPECT_EQ(a.Next()["op"], 1);  // the request, and no ACK before it
  EXPECT_TRUE(s.WaitForClientFrame(1, 2, 2s));
}

}  // namespace
