/*
 * Keeps a Discord ID in one integer where it can and as heap text otherwise. Zero means empty, the
 * top value marks text held in text_, and anything else is the number plus one, so "0" is stored
 * as 1 and differs from empty. Since a given text has just one stored form, equality and hashing
 * work on the integer and read text_ only for the marker.
 */
#include "discord/types/model.hpp"

#include <limits>

namespace fcb::discord {
namespace {

constexpr std::uint64_t kOther = std::numeric_limits<std::uint64_t>::max();

// The value of a canonical decimal (no sign, no leading zero, fits with room for the +1 bias).
std::optional<std::uint64_t> ParseCanonical(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, so v * 10 + d stays at or below kOther - 2 and the stored
    // value + 1 never reaches the marker.
    if (v > (kOther - 2 - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

Snowflake::Snowflake(std::string_view text) {
  if (text.empty()) return;
  if (auto v = ParseCanonical(text)) {
    value_ = *v + 1;
  } else {
    value_ = kOther;
    text_ = new std::string(text);
  }
}

Snowflake::Snowflake(const Snowflake& o) : value_(o.value_), text_(o.text_ ? new std::string(*o.text_) : nullptr) {}

Snowflake::Snowflake(Snowflake&& o) noexcept : value_(o.value_), text_(o.text_) {
  o.value_ = 0;
  o.text_ = nullptr;
}

Snowflake& Snowflake::operator=(const Snowflake& o) {
  // The copy is made first, so an allocation that throws leaves this object as it was.
  if (this != &o) *this = Snowflake(o);
  return *this;
}

Snowflake& Snowflake::operator=(Snowflake&& o) noexcept {
  if (this != &o) {
    delete text_;
    value_ = o.value_;
    text_ = o.text_;
    o.value_ = 0;
    o.text_ = nullptr;
  }
  return *this;
}

Snowflake::~Snowflake() { delete text_; }

bool Snowflake::empty() const { return value_ == 0; }

std::string Snowflake::str() const {
  if (value_ == 0) return {};
  if (value_ == kOther) return *text_;
  return std::to_string(value_ - 1);
}

std::optional<std::uint64_t> Snowflake::number() const {
  if (value_ == 0 || value_ == kOther) return std::nullopt;
  return value_ - 1;
}

std::size_t Snowflake::hash() const {
  if (value_ == kOther) return std::hash<std::string>{}(*text_);
  // Snowflakes' low bits are a per-process counter; mixing keeps hash buckets even.
  std::uint64_t x = value_;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<std::size_t>(x);
}

bool operator==(const Snowflake& a, const Snowflake& b) {
  if (a.value_ != b.value_) return false;
  return a.value_ != kOther || *a.text_ == *b.text_;
}

bool operator==(const Snowflake& a, std::string_view b) {
  if (a.value_ == kOther) return *a.text_ == b;
  if (a.value_ == 0) return b.empty();
  // Only canonical text can match a stored number: "007" fails to parse and so differs from 7.
  auto v = ParseCanonical(b);
  return v && *v + 1 == a.value_;
}

}  // namespace fcb::discord
