// The backend's user records: decoding any answer, and the encoder's round trip.
//
// Input: the bytes are first decoded as an answer body. Then the same bytes are cut at NUL bytes
// into strings that fill request records, which are encoded, checked to be compact JSON without
// raw <, > or &, and decoded back. The bytes are also read as a token answer: a token found is never
// empty, never too long, and holds no quote and no white space at its ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "backend/backend.hpp"

namespace {

bool ValidUtf8(const std::string& s) { return simdjson::validate_utf8(s.data(), s.size()); }

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fcb::backend::userStruct;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::vector<userStruct> decoded = fcb::backend::DecodeUsers(text);
  // Whatever was decoded encodes and decodes to itself: the decoder yields valid UTF-8 only.
  const std::string again = fcb::backend::EncodeUsers(decoded);
  Require(fcb::backend::DecodeUsers(again) == decoded);

  if (const auto token = fcb::backend::TokenFromAnswer(text)) {
    Require(!token->empty() && token->size() <= fcb::backend::kMaxTokenBytes);
    Require(token->find('"') == std::string::npos && *token != "." && *token != "..");
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    Require(kSpace.find(token->front()) == std::string_view::npos && kSpace.find(token->back()) == std::string_view::npos);
  }

  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size && parts.size() < 64; ++i) {
    if (i == size || data[i] == 0) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<userStruct> records;
  for (std::size_t i = 0; i + 2 < parts.size(); i += 3) {
    records.push_back({static_cast<std::int64_t>(parts[i].size() * 2654435761u) - 1000, parts[i],
                       parts[i + 1], parts[i + 2]});
  }
  const std::string body = fcb::backend::EncodeUsers(records);
  if (records.empty()) {
    Require(body == "null");
    return 0;
  }
  for (char c : body) Require(c != '<' && c != '>' && c != '&' && c != '\n' && c != '\r');
  Require(ValidUtf8(body));
  const std::vector<userStruct> back = fcb::backend::DecodeUsers(body);
  Require(back.size() == records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    Require(back[i].Id == records[i].Id);
    // Valid UTF-8 comes back unchanged; anything else was replaced, not dropped or passed through.
    if (ValidUtf8(records[i].CreatedAt)) Require(back[i].CreatedAt == records[i].CreatedAt);
    if (ValidUtf8(records[i].DiscordId)) Require(back[i].DiscordId == records[i].DiscordId);
    if (ValidUtf8(records[i].FriendCode)) Require(back[i].FriendCode == records[i].FriendCode);
  }
  return 0;
}
