// Discord's edge ban end to end, in each shape it comes in: past the invalid-request limit every
// request is answered by the edge, not the API. The bot pauses every request (interactions included)
// for its least pause of 30 s, says so once, tells of each interaction it could not answer, and goes on
// once the pause is over and the ban has ended.

#include <algorithm>
#include <thread>

#include "e2e_support.hpp"

namespace e2e {
namespace {

struct Shape {
  const char* name;
  sim::EdgeBan ban;
  long status;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

constexpr int kLimit = 3;  // invalid requests that start the ban
// The bot's least pause after an edge answer (rest::Limits::edge_block); the ban is shorter, so that
// what ends the wait is the bot's own pause.
constexpr auto kPause = 30s;

class EdgeBan : public BotTest, public ::testing::WithParamInterface<Shape> {
 protected:
  void SetUp() override {
    options_.discord.invalid_request_limit = kLimit;
    options_.discord.invalid_request_ban = 3s;
    options_.discord.edge_ban = GetParam().ban;
    BotTest::SetUp();
    StartBot();
  }
  // Lines of the bot's log holding `text`.
  std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> out;
    for (auto& line : Lines(bot().Stderr()))
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
};

TEST_P(EdgeBan, EveryRequestPausesTheBlockIsLoggedOnceAndTheBotGoesOnAfterIt) {
  const std::string block_line = "from Discord's edge network, not its API; pausing all requests for 30000 ms";
  // Refused answers (403 Missing Access) that reach the invalid-request limit.
  discord().FailRoute({"POST", "/interactions/*/*/callback"}, 403, R"({"message": "Missing Access", "code": 50001})",
                      kLimit);
  for (int n = 0; n < kLimit; ++n) {
    auto i = Command("show-team", kAlice);
    ASSERT_TRUE(discord().WaitUntil([&] { return !discord().Requests({"POST", "/interactions/" + i.id + "/**"}).empty(); }, 5s));
  }
  ASSERT_TRUE(discord().WaitUntil([&] { return LinesWith("was refused by Discord").size() == kLimit; }, 5s))
      << bot().Stderr();

  // Banned now: a few commands at once meet the edge's answer, told of as one block.
  std::vector<sim::InjectedInteraction> banned;
  for (int n = 0; n < 4; ++n) banned.push_back(Command("show-team", kAlice));
  auto edge_answered = [&] {
    std::vector<sim::RestRequest> out;
    for (auto& r : discord().Requests())
      if (r.status == GetParam().status && r.response_body.find("Missing Access") == std::string::npos)
        out.push_back(r);
    return out;
  };
  ASSERT_TRUE(discord().WaitUntil([&] { return !edge_answered().empty(); }, 5s)) << bot().Stderr();
  const auto ban_met = edge_answered().front().time;
  ASSERT_TRUE(discord().WaitUntil([&] { return LinesWith("got no answer").size() >= kLimit + banned.size(); }, 5s))
      << bot().Stderr();

  // During the pause: commands go unanswered, each told of, with nothing sent to Discord.
  std::this_thread::sleep_for(2s);
  auto held = Command("show-team", kAlice);
  ExpectNoAnswer(held);
  ASSERT_TRUE(discord().WaitUntil(
      [&] {
        return !LinesWith("interaction " + held.id + " (/show-team) got no answer: its first response was refused "
                          "locally, not sent")
                    .empty();
      },
      5s))
      << bot().Stderr();
  auto sent_in_pause = [&] {
    std::vector<std::string> out;
    for (auto& r : discord().Requests())
      if (r.time > ban_met + 1s && r.time < ban_met + kPause - 1s) out.push_back(r.method + " " + r.path.substr(0, 14));
    return out;
  };
  EXPECT_EQ(sent_in_pause(), std::vector<std::string>{}) << "requests reached Discord during the pause";

  // Once the pause is over (the ban ended long before) commands are answered again.
  std::this_thread::sleep_until(ban_met + kPause + 500ms);
  auto after = Command("show-team", kAlice);
  EXPECT_EQ(Answer(after).content, kNoCodesReply);
  EXPECT_EQ(sent_in_pause(), std::vector<std::string>{}) << "requests reached Discord during the pause";
  EXPECT_EQ(LinesWith(block_line).size(), 1u) << bot().Stderr();
  EXPECT_EQ(Interrupt().code, 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, EdgeBan,
                         ::testing::Values(Shape{"JsonTooManyRequests", sim::EdgeBan::kJson429, 429},
                                           Shape{"CloudflareText1015", sim::EdgeBan::kText429, 429},
                                           Shape{"HtmlForbidden", sim::EdgeBan::kHtml403, 403}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
