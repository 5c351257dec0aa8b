// The link a member gets for each kind of token answer: the backend's rule for what holds a token,
// then the link built from it.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/backend.hpp"
#include "commands/commands.hpp"

namespace {

using fcb::backend::kMaxTokenBytes;
using fcb::backend::TokenFromAnswer;
using fcb::commands::VerificationLink;
using fcb::commands::verificationBaseURL;

// Chains the two steps as a member's request does: an answer that holds no token yields no link,
// and VerificationLink sees just what TokenFromAnswer let through. The reason for a refusal is
// dropped, so the table tells refused from accepted and no more.
std::optional<std::string> LinkFor(std::string_view body) {
  auto token = TokenFromAnswer(body);
  if (!token) return std::nullopt;
  return VerificationLink(*token);
}

TEST(VerificationLink, FromTokenAnswers) {
  const std::string base(verificationBaseURL);
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> link;  // none: a failed token request
  };
  // Null, booleans, objects and arrays are refused, but a bare number passes as a token. Accepted
  // tokens are encoded byte by byte, so the malformed byte FF becomes %FF and "%2e" becomes
  // "%252e". The NUL case gives its length, 7 with both quotes, because the string would otherwise
  // end at the NUL. One or two dots alone would be a path segment with a meaning of its own; three
  // are plain text. The size bound is inclusive.
  const Case cases[] = {
      {"a normal token, unchanged", "\"tok-a10ec91c_2722.c649~dd7b\"", base + "tok-a10ec91c_2722.c649~dd7b"},
      {"a bare token, unchanged", "tok-bare", base + "tok-bare"},
      {"null", "null", none},
      {"null among white space", " null\r\n", none},
      {"an object", R"({"error":"user not found"})", none},
      {"an array", R"(["tok"])", none},
      {"true", "true", none},
      {"false", "false", none},
      {"a number, a bare numeric token", "123456", base + "123456"},
      {"a space inside", "\"tok abc\"", base + "tok%20abc"},
      {"a NUL byte", std::string("\"tok\0x\"", 7), base + "tok%00x"},
      {"a path, query and fragment", "\"../../evil?x=1#\"", base + "..%2F..%2Fevil%3Fx%3D1%23"},
      {"percent signs stay literal", "%2e%2e%2f", base + "%252e%252e%252f"},
      {"non-ASCII UTF-8", "\"t\xC3\xA9k\xE2\x82\xAC\"", base + "t%C3%A9k%E2%82%AC"},
      {"malformed UTF-8", "\"t\xFF\"", base + "t%FF"},
      {"a line break after the JSON string", "\"tok\"\n", base + "tok"},
      {"white space around a bare token", "  tok \r\n", base + "tok"},
      {"a dot segment", "\"..\"", none},
      {"a single dot", ".", none},
      {"dots inside a token", "\"...\"", base + "..."},
      {"as long as a token may be", std::string(kMaxTokenBytes, 'a'), base + std::string(kMaxTokenBytes, 'a')},
      {"longer than a token may be: never cut", std::string(kMaxTokenBytes + 1, 'a'), none},
      {"too long once quoted, still too long", "\"" + std::string(kMaxTokenBytes + 1, 'a') + "\"", none},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkFor(c.body), c.link) << c.name;
}

}  // namespace
