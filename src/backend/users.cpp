// The userStruct wire form. Writing is by hand so every byte is fixed. Reading checks the whole body
// against the JSON grammar first and then walks it with simdjson's On-Demand API, reading numbers and
// strings from their raw tokens: a number out of range only leaves its field zero.

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/backend.hpp"

namespace fcb::backend {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at s[i], or 0 (overlong forms, surrogates and code points
// above U+10FFFF are not well formed).
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  const unsigned char b = byte(i);
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    const unsigned char b1 = byte(i + 1);
    if (b == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b == 0xED && b1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const unsigned char b1 = byte(i + 1);
    if (b == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Malformed bytes become U+FFFD one by one, so the output is always valid UTF-8.
      const std::size_t n = Utf8Length(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // <, > and & too (HTML-safe), so the text can be pasted into a page unchanged.
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// ---- reading ----

namespace od = simdjson::ondemand;

std::string_view TrimRight(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  return t;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?  Sets *integer when there is neither fraction nor
// exponent.
bool IsNumber(std::string_view t, bool* integer) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  *integer = true;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
    *integer = false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
    *integer = false;
  }
  return i == t.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint32_t> Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const int h = HexValue(s[k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  return v;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text of a JSON string literal, quotes included; nullopt when it is not one. A \u escape of a
// lone surrogate is valid JSON and becomes U+FFFD. (Raw bytes were checked as UTF-8 by simdjson.)
std::optional<std::string> Unquote(std::string_view t) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  const std::string_view s = t.substr(1, t.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto unit = Hex4(s, i);
        if (!unit) return std::nullopt;
        i += 4;
        std::uint32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          auto low = Hex4(s, i + 2);
          if (!low) return std::nullopt;
          if (*low >= 0xDC00 && *low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        AppendUtf8(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The raw key of a field, quotes included. simdjson has already found its closing quote, so the scan
// stays inside the document.
std::string_view RawKey(od::field& f) {
  const char* start = f.key().raw();
  std::size_t n = 0;
  while (start[n] != '"') n += start[n] == '\\' ? 2 : 1;
  return {start - 1, n + 2};
}

// Strict RFC 8259 grammar over the whole body (UTF-8 is checked apart). simdjson's On-Demand API
// reads only what it is asked for, and its DOM parser refuses grammatical numbers out of range, so
// validity is settled here and simdjson then walks a body known to be valid.
class Grammar {
 public:
  explicit Grammar(std::string_view s) : s_(s) {}

  bool Document() {
    Space();
    if (!Value(0)) return false;
    Space();
    return i_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 1000;  // below simdjson's own limit of 1024

  bool Value(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return Container(depth, '}', true);
      case '[': return Container(depth, ']', false);
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }

  bool Container(int depth, char close, bool object) {
    if (depth >= kMaxDepth) return false;
    ++i_;
    Space();
    if (Peek(close)) return ++i_, true;
    for (;;) {
      if (object) {
        if (!Peek('"') || !String()) return false;
        Space();
        if (!Peek(':')) return false;
        ++i_;
        Space();
      }
      if (!Value(depth + 1)) return false;
      Space();
      if (Peek(close)) return ++i_, true;
      if (!Peek(',')) return false;
      ++i_;
      Space();
    }
  }

  bool String() {
    ++i_;
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        if (!Hex4(s_, i_)) return false;
        i_ += 4;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool Number() {
    const std::size_t start = i_;
    while (i_ < s_.size() && std::string_view("+-.eE0123456789").find(s_[i_]) != std::string_view::npos) ++i_;
    bool integer = false;
    return i_ > start && IsNumber(s_.substr(start, i_ - start), &integer);
  }

  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }

  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Case-insensitive comparison by Unicode simple case folding; of the non-ASCII letters only U+017F
// (long s) and U+212A (Kelvin sign) fold onto the ASCII letters of the field names.
bool EqualFold(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    const char lower = (n >= 'A' && n <= 'Z') ? static_cast<char>(n - 'A' + 'a') : n;
    char k = key[i];
    if (k >= 'A' && k <= 'Z') k = static_cast<char>(k - 'A' + 'a');
    if (k == lower) {
      ++i;
    } else if (lower == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (lower == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

enum class Field { Id, CreatedAt, DiscordId, FriendCode, None };

constexpr std::array<std::pair<std::string_view, Field>, 4> kFields{{
    {"id", Field::Id},
    {"created_at", Field::CreatedAt},
    {"discord_id", Field::DiscordId},
    {"friend_code", Field::FriendCode},
}};

Field Match(std::string_view key) {
  for (const auto& [name, field] : kFields) {
    if (key == name) return field;
  }
  for (const auto& [name, field] : kFields) {
    if (EqualFold(key, name)) return field;
  }
  return Field::None;
}

// One object into a record; a value of the wrong type (or null) is not assigned. The body is known
// to be valid, so whatever is not read is skipped safely.
void DecodeRecord(od::value& v, userStruct& record) {
  od::object o;
  if (v.get_object().get(o)) return;
  for (auto field : o) {
    od::field f;
    if (std::move(field).get(f)) return;
    // Keys without escapes (all of a well-behaved backend's) are matched where they lie.
    const std::string_view raw = RawKey(f);
    std::optional<std::string> unescaped;
    std::string_view key = raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string_view();
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"' || key.find('\\') != std::string_view::npos) {
      unescaped = Unquote(raw);
      if (!unescaped) return;
      key = *unescaped;
    }
    const Field target = Match(key);
    if (target == Field::None) continue;
    od::value& value = f.value();
    od::json_type type;
    if (value.type().get(type)) return;
    const std::string_view token = TrimRight(value.raw_json_token());

    if (target == Field::Id) {
      bool integer = false;
      std::int64_t n = 0;
      if (type == od::json_type::number && IsNumber(token, &integer) && integer) {
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
        if (ec == std::errc() && end == token.data() + token.size()) record.Id = n;
      }
      continue;
    }
    if (type != od::json_type::string) continue;
    auto text = Unquote(token);
    if (!text) continue;
    switch (target) {
      case Field::CreatedAt: record.CreatedAt = std::move(*text); break;
      case Field::DiscordId: record.DiscordId = std::move(*text); break;
      case Field::FriendCode: record.FriendCode = std::move(*text); break;
      default: break;
    }
  }
}

}  // namespace

std::string EncodeUsers(const std::vector<userStruct>& users) {
  if (users.empty()) return "null";
  std::string out;
  out.reserve(users.size() * 64);
  out += '[';
  for (const userStruct& u : users) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    out += std::to_string(u.Id);
    out += ",\"created_at\":";
    AppendString(out, u.CreatedAt);
    out += ",\"discord_id\":";
    AppendString(out, u.DiscordId);
    out += ",\"friend_code\":";
    AppendString(out, u.FriendCode);
    out += '}';
  }
  out += ']';
  return out;
}

std::optional<std::string> TokenFromAnswer(std::string_view body) {
  if (simdjson::validate_utf8(body.data(), body.size()) && Grammar(body).Document()) {
    // A bare number may be a numeric token sent without quotes; any other value but a string is no token.
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    if (std::string_view("{[ntf").find(body[first]) != std::string_view::npos) return std::nullopt;
  }
  std::string token(body);
  std::erase(token, '"');
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t begin = token.find_first_not_of(kSpace);
  if (begin == std::string::npos) return std::nullopt;
  token = token.substr(begin, token.find_last_not_of(kSpace) + 1 - begin);
  if (token.size() > kMaxTokenBytes || token == "." || token == "..") return std::nullopt;
  return token;
}

std::vector<userStruct> DecodeUsers(std::string_view body) {
  if (!simdjson::validate_utf8(body.data(), body.size()) || !Grammar(body).Document()) return {};
  const simdjson::padded_string json(body);
  // Kept per thread: a parser's buffers are allocated on first use and reused for every answer.
  thread_local od::parser parser;
  od::document doc;
  od::array array;
  if (parser.iterate(json).get(doc) || doc.get_array().get(array)) return {};  // not an array: nothing

  std::vector<userStruct> users;
  for (auto element : array) {
    od::value v;
    if (std::move(element).get(v)) return {};
    od::json_type type;
    if (v.type().get(type)) return {};
    userStruct& record = users.emplace_back();
    if (type == od::json_type::object) DecodeRecord(v, record);
  }
  return users;
}

}  // namespace fcb::backend
